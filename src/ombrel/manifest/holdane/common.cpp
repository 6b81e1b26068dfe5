/*
 * Turns a mapping's items() into a list of tuples and raises ValueError at the first item without
 * exactly two elements, so callers can index both.
 */
#include "ombrel/manifest/holdane/holdane.hpp"

namespace holdane {

py::list pairs(py::handle mapping) {
    py::list result;
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(item));
        if (pair.size() != 2) {
            interop::raise(interop::builtin("ValueError"),
                           format("not a (name, value) pair: {!r}", item).cast<std::string>());
        }
        result.append(pair);
    }
    return result;
}

}  // namespace holdane
