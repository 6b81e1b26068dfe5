// Shared pieces of the module zelkor.ombrel.reporter.mv: the top reporter, the job
// reporter, the plugin reporter, the plugin section reporter and the plugin section
// context, each defined by its own source file.
#pragma once

#include "interop/interop.hpp"

namespace mv {

namespace py = pybind11;

// The module's attributes are read through interop::ModuleNames at call time: the
// classes, the imported helpers (report server and client, results, configuration, log
// services ...) and the logger.
inline constexpr const char* MODULE = "zelkor.ombrel.reporter.mv";

// obj.<name> when present and true, else None; only AttributeError means absent.
py::object true_attr(py::handle obj, const char* name);

// Calls base.__init__(self, *args, **kwargs).
void init_base(py::handle base, py::handle self, const py::tuple& args, const py::dict& kwargs);

void define_top_reporter(py::module_& m);
void define_job_reporter(py::module_& m);
void define_plugin_reporter(py::module_& m);
void define_section_reporter(py::module_& m);
void define_plugin_context(py::module_& m);

}  // namespace mv
