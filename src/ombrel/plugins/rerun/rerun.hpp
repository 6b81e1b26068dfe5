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

// Hands `write` a new UTF-8 text file that replaces the one at `path` once written, or
// once `write` fails, with what it wrote so far.
template <typename F>
void write_file(py::handle path, F&& write) {
    interop::with_new_file(path, "w", std::forward<F>(write),
                           interop::NewFile().in_encoding("utf-8").keeping_partial());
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
