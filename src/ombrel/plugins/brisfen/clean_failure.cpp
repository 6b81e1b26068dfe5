// A clean that was asked for and did not run fails the stage that asked for it, with
// the reason in the error, so the run cannot pass as if the devices had been cleaned.
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

py::object clean_error(const interop::ModuleNames& g, const std::string& reason) {
    return g["CleanError"]("Clean was requested but " + reason + ": nothing was cleaned.");
}

}  // namespace

void raise_clean_error(const interop::ModuleNames& g, const std::string& reason) {
    interop::raise_object(clean_error(g, reason));
}

void raise_clean_error(const interop::ModuleNames& g, const std::string& reason,
                       const py::error_already_set& cause) {
    py::object error = clean_error(g, reason);
    if (cause.trace()) {
        PyException_SetTraceback(cause.value().ptr(), cause.trace().ptr());
    }
    error.attr("__cause__") = cause.value();
    interop::raise_object(error);
}

std::string error_text(const py::error_already_set& error) {
    py::object value = error.value();
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() + ": " +
           py::str(value).cast<std::string>();
}

}  // namespace brisfen
