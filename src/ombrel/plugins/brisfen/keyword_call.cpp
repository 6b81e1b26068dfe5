/*
 * Merges the mapping into a new dict before the call, because pybind11 walks the operand of ** as
 * a dict.
 */
#include "ombrel/plugins/brisfen/keyword_call.hpp"

namespace brisfen {

namespace py = pybind11;

py::object call_with_keywords(py::handle callable, py::tuple args, py::handle keywords) {
    py::dict spread;
    if (PyDict_Merge(spread.ptr(), keywords.ptr(), 1) < 0) {
        // A value without keys() makes PyDict_Merge set AttributeError; errors of other types pass
        // on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        interop::raise(interop::builtin("TypeError"),
                       interop::function_text(callable) +
                           " argument after ** must be a mapping, not " +
                           Py_TYPE(keywords.ptr())->tp_name);
    }
    return callable(*args, **spread);
}

}  // namespace brisfen
