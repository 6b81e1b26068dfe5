// The xunit plugin's JUnit document, built from the run's report details.
#pragma once

#include "interop/interop.hpp"

#include <vector>

namespace xunit {

namespace py = pybind11;

// Width of a case number: cases of a suite sort in their order up to 999.
constexpr int N = 3;

py::object pad_number(py::handle number);

// The JUnit document of the run: a suite per task of the details `ts`, a case per
// top-level section, and a case of its own for a result of a task or of the job that no
// case shows as a failure or error. Without `verdict` it is the document of the report
// as it stands; with one (the reasons the run did not pass that the report may not
// show), it also holds at least one failure or error, naming them. `ts` may then be None
// (the report could not be read back): the document names the job (`job_name`) alone.
py::object junit_document(const interop::ModuleNames& g, py::handle ts, py::handle job_name,
                          py::handle url, bool include_logs,
                          const std::vector<py::object>* verdict);

// True when a document's counts (those of its root) hold a failure or an error.
bool shows_failure(const interop::ModuleNames& g, py::handle document_text);

}  // namespace xunit
