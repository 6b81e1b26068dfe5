// The parts of zelkor.ombrel.plugins.debug: each defines its module functions and
// plugin classes on the module. Names used at call time are read through `g`.
#pragma once

#include "interop/interop.hpp"

namespace debug {

namespace py = pybind11;

inline constexpr const char* MODULE = "zelkor.ombrel.plugins.debug";

// A plugin class of this module derived from BasePlugin.
py::object make_plugin_class(const interop::ModuleNames& g, const char* name, const char* doc);

// The installation check, the env.txt writers and EnvironmentDebugPlugin.
void define_environment_dump(py::module_& m, const interop::ModuleNames& g);

// CopyJobfileToSabrin, CopyManifestFileToSabrin, CopyDatafileToSabrin.
void define_copies(py::module_& m, const interop::ModuleNames& g);

// ConfigDumper with its representers, and ArchiveConfigPlugin.
void define_config_archive(py::module_& m, const interop::ModuleNames& g);

}  // namespace debug
