// Shared pieces of the module zelkor.ombrel.plugins.logs: the log-file and warning
// plugins, and the live log viewer plugin, each defined by its own source file.
#pragma once

#include "interop/interop.hpp"

namespace logs {

namespace py = pybind11;

inline constexpr const char* MODULE = "zelkor.ombrel.plugins.logs";

// A new plugin class of this module named `name`, derived from BasePlugin.
py::object plugin_class(const interop::ModuleNames& g, const char* name);

// TaskLogPlugin, JobLogPlugin and LogWarnings, in that order.
void define_log_file_plugins(py::module_& m, const interop::ModuleNames& g);

// LiveviewPlugin.
void define_liveview_plugin(py::module_& m, const interop::ModuleNames& g);

}  // namespace logs
