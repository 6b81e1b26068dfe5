// The operations of BrisfenPlugin, each group attached to the class by its own source.
//
// Every function reads the module's names through `g` at call time (the framework
// functions, the logger, the constants), so rebinding a module attribute takes effect
// at once.
#pragma once

#include "interop/interop.hpp"

namespace brisfen {

namespace py = pybind11;

using interop::is_true;

// The bring-up's just-in-time clean file, directly in the run-information directory.
inline const char* const JIT_CLEAN_FILE = "testbed.jit_clean.yaml";

// Raises the module's CleanError "Clean was requested but <reason>: nothing was cleaned.",
// with the error that caused it, if any, as its cause.
[[noreturn]] void raise_clean_error(const interop::ModuleNames& g, const std::string& reason);
[[noreturn]] void raise_clean_error(const interop::ModuleNames& g, const std::string& reason,
                                    const py::error_already_set& cause);

// "TypeName: text" of a caught error.
std::string error_text(const py::error_already_set& error);

// The items of the config-override option that cannot be applied (no "=", or a value
// that does not convert), as texts.
py::list invalid_overrides(const interop::ModuleNames& g, py::handle self);

// Whether the file at `path` is the just-in-time clean file that this plugin's bring-up
// wrote, and not one left there by an earlier run or another task.
bool written_by_this_bringup(const interop::ModuleNames& g, py::handle self, py::handle path);

// configure_parser: the Clean and Bringup options and those of the bring-up workers.
void define_options(py::handle cls, const interop::ModuleNames& g);

// perform_config_override: command-line changes of single clean configuration values.
void define_config_override(py::handle cls, const interop::ModuleNames& g);

// prepare_clean: clean and logical testbed files checked, copied and loaded.
void define_prepare_clean(py::handle cls, const interop::ModuleNames& g);

// pre_job, post_job, pre_task, post_task.
void define_stages(py::handle cls, const interop::ModuleNames& g);

// do_bringup_clean_logic: bring-up, clean reload, clean run and publication.
void define_bringup_clean_logic(py::handle cls, const interop::ModuleNames& g);

// do_bringup_if_required, load_actual_testbed_configuration, undo_bringup_if_required.
void define_bringup(py::handle cls, const interop::ModuleNames& g);

// create_topology_graph.
void define_topology_graph(py::handle cls, const interop::ModuleNames& g);

// do_clean: the clean engine run on the chosen device groups or the whole testbed.
void define_device_clean(py::handle cls, const interop::ModuleNames& g);

// apply_generated_testbed_config.
void define_generated_testbed_config(py::handle cls, const interop::ModuleNames& g);

}  // namespace brisfen
