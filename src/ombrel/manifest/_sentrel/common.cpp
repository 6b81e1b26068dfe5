#include <cerrno>

#include "ombrel/manifest/_sentrel/supervisor.hpp"

namespace sentrel {

namespace {

// An imported module, looked up in sys.modules first: cheaper than an import statement
// on the paths that run for every job.
py::module_ loaded_module(const char* name) {
    PyObject* found = PyImport_GetModule(py::str(name).ptr());
    if (found != nullptr) {
        return py::reinterpret_steal<py::module_>(found);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::module_::import(name);
}

}  // namespace

py::module_ module() {
    return loaded_module(MODULE);
}

py::object logger() {
    return module().attr("logger");
}

std::string file_system_path(py::handle path) {
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::bytes>(encoded).cast<std::string>();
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

// The signal module's C core: the same dispositions without the enum conversions.
py::object get_signal(int signum) {
    return loaded_module("_signal").attr("getsignal")(signum);
}

void set_signal(int signum, py::handle disposition) {
    loaded_module("_signal").attr("signal")(signum, disposition);
}

py::object sig_ign() {
    return loaded_module("_signal").attr("SIG_IGN");
}

}  // namespace sentrel
