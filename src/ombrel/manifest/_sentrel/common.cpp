/*
 * Small helpers that carry errors and signal settings between C++ and Python for the supervisor.
 * Names are looked up in the Python module at each call, so the exceptions tested here are the
 * same objects as those raised here.
 */
#include "ombrel/manifest/_sentrel/supervisor.hpp"

namespace sentrel {

std::string file_system_path(py::handle path) {
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) {
        throw py::error_already_set();
    }
    // The converter hands over a new reference, so it is stolen here; borrowing it would leak the
    // bytes object.
    return py::reinterpret_steal<py::bytes>(encoded).cast<std::string>();
}

bool is_os_error(const py::error_already_set& error) {
    return interop::matches(error, PyExc_OSError);
}

bool is_interrupt(const py::error_already_set& error) {
    return interop::matches(error, interop::ModuleNames(MODULE)["_ManifestInterrupt"]);
}

bool is_timeout(const py::error_already_set& error) {
    return interop::matches(error, interop::ModuleNames(MODULE)["TimeoutExpired"]);
}

void raise_interrupt() {
    PyErr_SetNone(interop::ModuleNames(MODULE)["_ManifestInterrupt"].ptr());
    // The constructor takes the error just set from the interpreter, so the two lines must stay in
    // this order.
    throw py::error_already_set();
}

void raise_timeout(py::handle process, py::handle timeout) {
    const interop::ModuleNames g(MODULE);
    interop::raise_object(g["TimeoutExpired"](process.attr("args"), timeout));
}

void raise_runtime_error_from(const std::string& message, const py::error_already_set& cause) {
    py::object error = interop::builtin("RuntimeError")(message);
    // Setting the cause steals a reference, while `cause` still owns its own, hence the extra one.
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
    interop::raise_object(error);
}

// The signal module's C core: the same dispositions without the enum conversions.
py::object get_signal(int signum) {
    return interop::ModuleNames("_signal")["getsignal"](signum);
}

void set_signal(int signum, py::handle disposition) {
    interop::ModuleNames("_signal")["signal"](signum, disposition);
}

py::object sig_ign() {
    return interop::ModuleNames("_signal")["SIG_IGN"];
}

}  // namespace sentrel
