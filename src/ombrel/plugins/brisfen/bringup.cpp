// Dynamic topology: when the logical testbed has logical devices, the bring-up worker
// brings them up, the job's testbed becomes the brought-up topology, and the worker's
// just-in-time clean configuration is saved for the clean reload. Leaving the worker
// tears the topology down; the plugin leaves each worker's context once.
#include "ombrel/plugins/brisfen/keyword_call.hpp"
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

using namespace pybind11::literals;

// The plugin's private records: the identity of the just-in-time clean file its
// bring-up wrote, and the worker whose context it has left.
const char* const JIT_CLEAN_IDENTITY = "_jit_clean_identity";
const char* const LEFT_BRINGUP = "_left_bringup";

// What tells one written file from another at the same path (device, inode, size,
// modification time), or None when no regular file is there.
py::object file_identity(const interop::ModuleNames& g, py::handle path) {
    py::object status;
    try {
        status = g["os"].attr("stat")(path);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) {
            throw;
        }
        return py::none();
    }
    if (!is_true(py::module_::import("stat").attr("S_ISREG")(status.attr("st_mode")))) {
        return py::none();
    }
    return py::make_tuple(status.attr("st_dev"), status.attr("st_ino"), status.attr("st_size"),
                          status.attr("st_mtime_ns"));
}

// The clean configuration of the first worker named in the clean configuration's
// `bringup` section, or an empty mapping when there is none to be found.
py::object worker_clean_config(const interop::ModuleNames& g, py::handle clean_config) {
    try {
        py::object section = clean_config[py::str("bringup")];
        py::object keys = interop::builtin("iter")(section.attr("keys")());
        py::object first = interop::builtin("next")(keys);
        return section[first];
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_StopIteration) &&
            !error.matches(PyExc_TypeError) && !error.matches(PyExc_AttributeError)) {
            throw;
        }
        g["logger"].attr("debug")("Could not find bringup configuration.");
        return py::dict();
    }
}

// The bring-up keywords that the plugin always gives, in their fixed order.
py::dict core_keywords(py::handle self, py::handle task, py::handle bringup_clean_config) {
    py::object runtime = self.attr("runtime");
    py::dict keywords;
    keywords["taskid"] = is_true(task) ? py::object(task.attr("taskid")) : py::none();
    keywords["skip_teardown"] = runtime.attr("args").attr("skip_teardown");
    keywords["ombrel"] = true;
    keywords["bringup_clean_config"] = bringup_clean_config;
    keywords["clean_config"] = self.attr("clean_config");
    keywords["testbed_file"] = runtime.attr("job").attr("testbed_file");
    keywords["logical_testbed_file"] = self.attr("logical_testbed_file");
    keywords["sabrin_dir"] = runtime.attr("directory");
    keywords["debug"] = self.attr("debug");
    keywords["cli_args"] = runtime.attr("args");
    return keywords;
}

// The task's own additions to the bring-up keywords, copied: merging into them must
// not change the task's arguments, which its test script receives.
py::object task_overrides(const interop::ModuleNames& g, py::handle task) {
    py::object kwargs = interop::getattr_or(task, "kwargs", py::dict());
    return g["deepcopy"](kwargs.attr("get")("bringup_override_kwargs", py::dict()));
}

void save_jit_clean_config(const interop::ModuleNames& g, py::handle self,
                           py::handle clean_config) {
    py::object logger = g["logger"];
    logger.attr("info")("Just-in-time clean configuration detected.");
    try {
        logger.attr("debug")(g["banner"]("JIT Clean Information"));
        logger.attr("debug")(g["pprint"].attr("pformat")(g["hide_secrets"](clean_config)) +
                             py::str("\n"));
        py::object path = g["os"].attr("path").attr("join")(
            self.attr("runtime").attr("directory"), JIT_CLEAN_FILE);
        // a clean configuration may hold the devices' credentials
        interop::with_new_file(path, "w", [&](py::object stream) {
            g["yaml"].attr("dump")(clean_config, stream);
        }, interop::NewFile().owner_only().keeping_partial());
        py::setattr(self, JIT_CLEAN_IDENTITY, file_identity(g, path));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        std::string message = py::str("Just-in-time clean configuration could not be saved : {}.")
                                  .format(error.value());
        interop::log_with_traceback(logger, "exception", message, error);
    }
}

void do_bringup_if_required(const interop::ModuleNames& g, py::object self, py::object task) {
    py::object logger = g["logger"];
    py::object logical_testbed_file = self.attr("logical_testbed_file");
    if (!is_true(logical_testbed_file)) {
        logger.attr("debug")(
            "Skipping dynamic bringup since no logical testbed has been specified.");
        return;
    }
    if (!is_true(g["testbed_config_contains_logical_routers"](logical_testbed_file))) {
        logger.attr("debug")(
            "Skipping dynamic bringup since the logical testbed contains no logical devices.");
        return;
    }
    py::dict core = core_keywords(self, task, worker_clean_config(g, self.attr("clean_config")));
    py::object keywords = g["recursive_update"](task_overrides(g, task), core);
    // the clean configuration holds the devices' passwords, the options tokens and addresses
    logger.attr("debug")(py::str("BringUp kwargs: ") + py::str(g["hide_secrets"](keywords)));

    self.attr("bringup") = call_with_keywords(g["BringUp"], py::tuple(), keywords);
    py::setattr(self, JIT_CLEAN_IDENTITY, py::none());
    self.attr("bringup").attr("__enter__")();
    self.attr("load_actual_testbed_configuration")();

    py::object jit_clean_config = self.attr("bringup").attr("output_clean_config");
    if (is_true(jit_clean_config)) {
        save_jit_clean_config(g, self, jit_clean_config);
    }
}

void load_actual_testbed_configuration(const interop::ModuleNames& g, py::object self) {
    g["logger"].attr("debug")("Bringup phase complete. Now loading testbed config.");
    py::object runtime = self.attr("runtime");
    runtime.attr("job").attr("testbed") =
        g["loader"].attr("load")(self.attr("bringup").attr("topology_config"));
    runtime.attr("tasks").attr("set_runtime_deadline_from_testbed")();
}

// A failed sequence tears down at once and the post stage asks again: the worker's
// context is left the first time only, whether or not its exit succeeded.
void undo_bringup_if_required(py::object self) {
    py::object bringup = self.attr("bringup");
    if (!is_true(bringup) || interop::getattr_or(self, LEFT_BRINGUP, py::none()).is(bringup)) {
        return;
    }
    py::setattr(self, LEFT_BRINGUP, bringup);
    bringup.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace

bool written_by_this_bringup(const interop::ModuleNames& g, py::handle self, py::handle path) {
    py::object written = interop::getattr_or(self, JIT_CLEAN_IDENTITY, py::none());
    return !written.is_none() && written.equal(file_identity(g, path));
}

void define_bringup(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "do_bringup_if_required", "(self, task=None)",
        [g](py::object self, py::object task) { do_bringup_if_required(g, self, task); });
    interop::def_method(cls, "load_actual_testbed_configuration", "(self)",
                        [g](py::object self) { load_actual_testbed_configuration(g, self); });
    interop::def_method(cls, "undo_bringup_if_required", "(self)",
                        [](py::object self) { undo_bringup_if_required(self); });
}

}  // namespace brisfen
