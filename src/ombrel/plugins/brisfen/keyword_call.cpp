#include "ombrel/plugins/brisfen/keyword_call.hpp"

namespace brisfen {

namespace py = pybind11;

namespace {

// The name the interpreter gives a callable in its call errors: "module.qualname()",
// without the module for builtins, or str(callable) when it has no qualified name.
std::string function_text(py::handle callable) {
    py::object qualname = interop::getattr_or(callable, "__qualname__", py::none());
    if (qualname.is_none()) {
        return py::str(callable);
    }
    py::object module = interop::getattr_or(callable, "__module__", py::none());
    if (module.is_none() || module.equal(py::str("builtins"))) {
        return py::str(qualname).cast<std::string>() + "()";
    }
    return py::str(module).cast<std::string>() + "." + py::str(qualname).cast<std::string>() +
           "()";
}

}  // namespace

py::object call_with_keywords(py::handle callable, py::tuple args, py::handle keywords) {
    py::dict spread;
    if (PyDict_Merge(spread.ptr(), keywords.ptr(), 1) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        interop::raise(interop::builtin("TypeError"),
                       function_text(callable) + " argument after ** must be a mapping, not " +
                           Py_TYPE(keywords.ptr())->tp_name);
    }
    return callable(*args, **spread);
}

}  // namespace brisfen
