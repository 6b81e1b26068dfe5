// Shared declarations of the rerun plugin's sources.
#pragma once

#include "interop/interop.hpp"

#include <string>

namespace rerun {

namespace py = pybind11;

inline constexpr const char* MODULE = "zelkor.ombrel.plugins.rerun";

// The section names a restricted task always runs besides its selected testcases.
inline const char* const COMMON_SETUP = "common_setup";
inline const char* const COMMON_CLEANUP = "common_cleanup";

// Calls body(resource) and closes the resource afterwards, also when body fails.
template <typename F>
auto with_closing(py::object resource, F&& body) -> decltype(body(resource)) {
    try {
        auto result = body(resource);
        resource.attr("close")();
        return result;
    } catch (...) {
        resource.attr("close")();
        throw;
    }
}

// Opens `path` for writing as text (replacing an earlier file) and hands it to `write`;
// the file is closed whether or not `write` succeeds.
template <typename F>
void write_file(py::handle path, F&& write) {
    py::object stream = interop::builtin("open")(path, "w", py::arg("encoding") = "utf-8");
    with_closing(stream, [&](py::object opened) {
        write(opened);
        return true;
    });
}

// Matcher (the section filter), and RerunPlugin's stage methods and readers, attached in
// the class's order: configure_parser, the two readers, pre_job, pre_task, post_job.
void define_matcher(py::module_& m);
void define_options(py::handle cls);
void define_report_sources(py::handle cls, const interop::ModuleNames& g);
void define_selection(py::handle cls, const interop::ModuleNames& g);
void define_task_restriction(py::handle cls, const interop::ModuleNames& g);
void define_results_file(py::handle cls, const interop::ModuleNames& g);

}  // namespace rerun
