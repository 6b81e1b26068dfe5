// The run's report details as the runner's own readers walk them.
#pragma once

#include "interop/interop.hpp"

namespace ombrel_report {

namespace py = pybind11;

// job.details(), its lists read a page at a time where it is the report server's view
// (a report may hold a million sections); what a job's own `details` gives, as it is.
inline py::object paged_details(py::handle job) {
    return py::module_::import("zelkor.reporter").attr("paged")(job.attr("details")());
}

}  // namespace ombrel_report
