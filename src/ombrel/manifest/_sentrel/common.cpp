#include <cerrno>

#include "ombrel/manifest/_sentrel/supervisor.hpp"

namespace sentrel {

py::module_ module() {
    return py::module_::import(MODULE_NAME);
}

py::object logger() {
    return module().attr("logger");
}

void raise_os_error(int code, const std::string& filename) {
    errno = code;
    if (filename.empty()) {
        PyErr_SetFromErrno(PyExc_OSError);
    } else {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    }
    throw py::error_already_set();
}

bool is_os_error(const py::error_already_set& error) {
    return interop::matches(error, PyExc_OSError);
}

bool is_interrupt(const py::error_already_set& error) {
    return interop::matches(error, module().attr("_ManifestInterrupt"));
}

bool is_timeout(const py::error_already_set& error) {
    return interop::matches(error, module().attr("TimeoutExpired"));
}

void raise_interrupt() {
    PyErr_SetNone(module().attr("_ManifestInterrupt").ptr());
    throw py::error_already_set();
}

void raise_timeout(py::handle process, py::handle timeout) {
    interop::raise_object(module().attr("TimeoutExpired")(process.attr("args"), timeout));
}

void raise_runtime_error_from(const std::string& message, const py::error_already_set& cause) {
    py::object error = interop::builtin("RuntimeError")(message);
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
    interop::raise_object(error);
}

py::object get_signal(int signum) {
    return py::module_::import("signal").attr("getsignal")(signum);
}

void set_signal(int signum, py::handle disposition) {
    py::module_::import("signal").attr("signal")(signum, disposition);
}

py::object sig_ign() {
    return py::module_::import("signal").attr("SIG_IGN");
}

}  // namespace sentrel
