/*
 * Implements the non-template half of the glue between C++ and Python objects: building classes
 * and functions, reading attributes, converting arguments, raising errors and describing caught
 * ones. Failures travel one way throughout: a C API call reports through Python's error indicator,
 * and the code either clears it or throws py::error_already_set, which takes the error over. Going
 * back, caught_traceback rebuilds what an except block would see, and exc_info, HandlingScope,
 * exit_new_file and log_with_traceback depend on it. These functions touch Python objects, so the
 * caller must hold the GIL.
 */
#include "interop/interop.hpp"

#include <cerrno>
#include <cstring>

namespace interop {

py::object make_class(const char* module, const char* name, py::tuple bases,
                      py::handle metaclass, const char* doc) {
    py::handle meta = metaclass ? metaclass : py::handle(reinterpret_cast<PyObject*>(&PyType_Type));
    py::dict namespace_;
    namespace_["__module__"] = module;
    namespace_["__qualname__"] = name;
    if (doc) {
        namespace_["__doc__"] = doc;
    }
    return meta(name, bases, namespace_);
}

std::string qualname(py::handle cls, const char* name) {
    return std::string(py::str(cls.attr("__qualname__"))) + "." + name;
}

// The result is only the name pybind11 sees. make_function passes the full qualified name to
// python_function separately, so "Job.__init__" is built as "_init" but still described as
// "Job.__init__". Other names come back as the same pointer, valid only as long as the caller's
// string.
const char* internal_name(const char* name) {
    if (std::strcmp(name, "__init__") == 0) {
        return "_init";
    }
    if (std::strcmp(name, "__setstate__") == 0) {
        return "_setstate";
    }
    return name;
}

py::object def_property(py::handle cls, const char* name, py::object getter, py::object setter) {
    py::object property = py::module_::import("builtins").attr("property");
    // Testing `setter` checks for a null handle, not for None. With one argument, property leaves
    // its setter unset and assignment raises AttributeError.
    py::object value = setter ? property(getter, setter) : property(getter);
    py::setattr(cls, name, value);
    return value;
}

namespace detail {

py::object python_function(py::cpp_function cxx, const std::string& module,
                           const std::string& qualname, const char* params,
                           const std::string& kinds, const char* doc) {
    py::object make = py::module_::import("zelkor._native_functions").attr("function");
    py::object doc_text = doc ? py::object(py::str(doc)) : py::object(py::none());
    return make(cxx, module, qualname, params, kinds, doc_text);
}

}  // namespace detail

void update_abstract_methods(py::handle cls) {
    py::module_::import("abc").attr("update_abstractmethods")(cls);
}

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    return getattr_or(obj, py::str(name), fallback);
}

py::object getattr_or(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) {
        return py::reinterpret_steal<py::object>(value);
    }
    // The error indicator must be cleared before returning normally; left set, it would surface in
    // some later, unrelated Python call.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    throw py::error_already_set();
}

bool has_attribute(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

// PyImport_GetModule returns a new reference, which module_ takes over. A null result has two
// meanings, told apart by the error indicator: the lookup itself failed, or the module is just not
// in sys.modules and has to be imported.
ModuleNames::ModuleNames(const char* module_name) {
    // sys.modules first: cheaper than an import statement on paths that run per call.
    PyObject* found = PyImport_GetModule(py::str(module_name).ptr());
    if (found != nullptr) {
        module_ = py::reinterpret_steal<py::module_>(found);
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    } else {
        module_ = py::module_::import(module_name);
    }
}

bool is_true(py::handle obj) {
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

long as_long(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    long result = PyLong_AsLong(index.ptr());
    // -1 is both a valid value and the error marker, so the indicator decides: as_long(-1) returns
    // -1, while an integer too large for a long also yields -1 but with OverflowError set.
    if (result == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return result;
}

double as_double(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return result;
}

std::string as_path(py::handle value) {
    py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
    if (!path) {
        throw py::error_already_set();
    }
    // PyOS_FSPath also lets bytes through, so bytes paths are refused here with a TypeError naming
    // the type received.
    if (!PyUnicode_Check(path.ptr())) {
        raise(builtin("TypeError"), "expected str or os.PathLike object giving str, not " +
                                        std::string(Py_TYPE(path.ptr())->tp_name));
    }
    return path.cast<std::string>();
}

std::vector<py::object> unpack(py::handle value, size_t count) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(value)) {
        // Checked before storing, so iteration stops at the first surplus item and even an endless
        // iterator ends. With count 2 and [1, 2, 3], the third item finds size 2 and raises; with
        // [1], the loop ends and the check below reports "expected 2, got 1".
        if (items.size() == count) {
            raise(builtin("ValueError"),
                  "too many values to unpack (expected " + std::to_string(count) + ")");
        }
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < count) {
        raise(builtin("ValueError"), "not enough values to unpack (expected " +
                                         std::to_string(count) + ", got " +
                                         std::to_string(items.size()) + ")");
    }
    return items;
}

// Tries the most specific form first: a method `Job.run` of module `jobs` gives "jobs.Job.run()",
// the built-in `len` gives "len()", and an object with no __qualname__ gives its str() with no
// parentheses added.
std::string function_text(py::handle callable) {
    py::object qualname = getattr_or(callable, "__qualname__", py::none());
    if (qualname.is_none()) {
        return py::str(callable);
    }
    py::object module = getattr_or(callable, "__module__", py::none());
    if (module.is_none() || module.equal(py::str("builtins"))) {
        return std::string(py::str(qualname)) + "()";
    }
    return std::string(py::str(module)) + "." + std::string(py::str(qualname)) + "()";
}

void raise(py::handle exc_type, const std::string& message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw py::error_already_set();
}

py::str error_line(const py::error_already_set& error) {
    py::object value = error.value();
    return py::str("{}: {}").format(py::type::handle_of(value).attr("__name__"), py::str(value));
}

void raise_object(py::handle exception) {
    // The exception's own type is paired with the instance, so Python raises that very object and
    // does not call its constructor again.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

void raise_os_error(int code, const std::string& filename) {
    // PyErr_SetFromErrno reads the code from errno, so nothing that might change errno may come
    // between this line and those calls.
    errno = code;
    if (filename.empty()) {
        PyErr_SetFromErrno(PyExc_OSError);
    } else {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    }
    throw py::error_already_set();
}

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object caught_traceback(const py::error_already_set& error) {
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame) {
        return error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
    }
    // PyTraceBack_Here puts the frame in front of the traceback of the error being set.
    PyErr_Restore(py::object(error.type()).release().ptr(), py::object(error.value()).release().ptr(),
                  error.trace() ? py::object(error.trace()).release().ptr() : nullptr);
    PyTraceBack_Here(frame);
    PyObject *type, *value, *traceback;
    // Takes the error back out, leaving the indicator clear. It hands over three owned references:
    // type and value are dropped, and the traceback, now headed by the current frame, is returned.
    PyErr_Fetch(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    return traceback ? py::reinterpret_steal<py::object>(traceback) : py::none();
}

py::tuple exc_info(const py::error_already_set& error) {
    return py::make_tuple(error.type(), error.value(), caught_traceback(error));
}

// Accepts a tuple of exception classes as well as a single class, as an except clause does.
bool matches(const py::error_already_set& error, py::handle exc_type) {
    return PyErr_GivenExceptionMatches(error.type().ptr(), exc_type.ptr()) != 0;
}

// previous_ is an owned reference, null when nothing was being handled, and is taken before the
// new exception is installed. The extended traceback is also stored on the exception object
// itself, so it outlasts the scope.
HandlingScope::HandlingScope(const py::error_already_set& error)
    : previous_(PyErr_GetHandledException()) {
    py::object traceback = caught_traceback(error);
    if (PyException_SetTraceback(error.value().ptr(), traceback.ptr()) < 0) {
        PyErr_Clear();
    }
    PyErr_SetHandledException(error.value().ptr());
}

HandlingScope::~HandlingScope() {
    // PyErr_SetHandledException takes its own reference, so the one held since construction is
    // still dropped afterwards. Nested scopes must end in reverse order, as local variables do,
    // for each to restore the right exception.
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

namespace detail {

std::pair<py::object, py::object> enter_new_file(py::handle path, const char* mode,
                                                  const NewFile& how) {
    py::object encoding = how.encoding ? py::object(py::str(how.encoding)) : py::object(py::none());
    py::object context = py::module_::import("zelkor.utils.files")
                             .attr("new_file")(path, mode, how.permissions,
                                               py::arg("encoding") = encoding,
                                               py::arg("replace") = how.replace,
                                               py::arg("keep_partial") = how.keep_partial);
    py::object file = context.attr("__enter__")();
    return {context, file};
}

// The return value of __exit__ is ignored, so a context cannot suppress the error: with_new_file
// rethrows it. An exception raised by __exit__ itself propagates from here and replaces the
// original.
void exit_new_file(py::handle context, const py::error_already_set* error) {
    py::object exit = context.attr("__exit__");
    if (error == nullptr) {
        exit(py::none(), py::none(), py::none());
        return;
    }
    py::tuple info = exc_info(*error);
    exit(info[0], info[1], info[2]);
}

}  // namespace detail

py::object get_logger(const char* name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

void log_with_traceback(py::handle logger, const char* level, const std::string& message,
                        const py::error_already_set& error) {
    // The message goes without formatting arguments, so logging leaves any % signs in it as they
    // are.
    logger.attr(level)(message, py::arg("exc_info") = exc_info(error));
}

void check_signals() {
    // Python runs signal handlers only in the main thread; on other threads this call does nothing
    // and returns 0.
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

}  // namespace interop
