// The parsing step of a legacy plugin, one that carries its own argument parser: the
// parser takes the arguments it knows from the process's argument vector and the
// vector keeps only those it did not recognise, for the next parser.
#pragma once

#include "interop/interop.hpp"

namespace ombrel_plugins {

namespace py = pybind11;

// plugin.args, unknowns = plugin.parser.parse_known_args(sys.argv[1:])
// sys.argv = sys.argv[:1] + unknowns
inline void parse_legacy_args(py::handle plugin, py::handle sys) {
    py::object arguments = sys.attr("argv")[py::slice(py::ssize_t(1), PY_SSIZE_T_MAX, py::ssize_t(1))];
    py::object parsed = plugin.attr("parser").attr("parse_known_args")(arguments);
    std::vector<py::object> pair = interop::unpack(parsed, 2);
    py::setattr(plugin, "args", pair[0]);
    py::object program = sys.attr("argv")[py::slice(py::ssize_t(0), py::ssize_t(1), py::ssize_t(1))];
    py::setattr(sys, "argv", program + pair[1]);
}

}  // namespace ombrel_plugins
