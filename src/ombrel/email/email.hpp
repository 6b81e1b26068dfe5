// Shared declarations of the e-mail report module's sources.
#pragma once

#include "interop/interop.hpp"

namespace ombrel::email {

namespace py = pybind11;

// The module's names are read through interop::ModuleNames at the moment of the call,
// so rebinding a module constant or an imported name takes effect at once.
inline constexpr const char* MODULE = "zelkor.ombrel.email";

using interop::is_true;

// The text templates: subjects, the crash body and the run summary section.
extern const char* const TEST_RESULT_ROW;
extern const char* const ERROR_SUBJECT;
extern const char* const PLUGIN_ERROR_SUBJECT;
extern const char* const ERROR_BODY;
extern const char* const DEFAULT_SUBJECT;
extern const char* const SUMMARY_TITLE;
extern const char* const SUMMARY_BODY;

// The HTML body of a report's message, rendered from the page template with the
// report's extra sections inserted after the page's marker.
py::object render_html_body(py::handle report);

py::object define_mail_bot(py::module_& module);
py::object define_abstract_report();
py::object define_exception_report(py::handle base);
py::object define_text_report(py::handle base);

}  // namespace ombrel::email
