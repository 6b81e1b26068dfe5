// Exposes each piece of the C++ toolkit to the tests, the way runner modules use it.
#include "interop/interop.hpp"

namespace py = pybind11;

PYBIND11_MODULE(toolkit_probe, m) {
    // Probe(base): a heap type with a method, a class method, a static method and a
    // read-only property, each with its text signature.
    interop::def_function(m, "make_probe_class", "(base)", [](py::object base) {
        py::object cls = interop::make_class("zelkor._native_tests.toolkit_probe", "Probe",
                                             py::make_tuple(base), py::handle(), "A probe.");
        interop::def_method(
            cls, "__init__", "(self, value)",
            [](py::object self, py::object value) { py::setattr(self, "value", value); });
        interop::def_method(
            cls, "combine", "(self, other, scale=1)",
            [](py::object self, py::object other, py::object scale) {
                return py::make_tuple(self.attr("value"), other, scale);
            });
        interop::def_classmethod(
            cls, "build", "(cls, value)",
            [](py::object cls_, py::object value) { return cls_(value); });
        interop::def_staticmethod(
            cls, "double", "(x)", [](py::object x) { return x + x; });
        interop::def_readonly_property(cls, "answer", [](py::object self) {
            return self.attr("value");
        });
        return cls;
    });

    interop::def_function(m, "read", "(obj, name, fallback)",
                          [](py::object obj, py::object name, py::object fallback) {
                              return interop::getattr_or(obj, name, fallback);
                          });
    interop::def_function(m, "has", "(obj, name)", [](py::object obj, py::object name) {
        return interop::has_attribute(obj, std::string(py::str(name)).c_str());
    });
    interop::def_function(m, "is_true", "(value)",
                          [](py::object value) { return interop::is_true(value); });
    interop::def_function(m, "unpack", "(value, count)", [](py::object value, py::object count) {
        py::list items;
        for (py::object& item : interop::unpack(value, interop::as_long(count))) {
            items.append(item);
        }
        return items;
    });
    interop::def_function(m, "fail", "(name, message)", [](py::object name, py::object message) {
        interop::raise(interop::builtin(std::string(py::str(name)).c_str()), py::str(message));
    });

    // Calls `action`; when it raises, logs the error at error level with its traceback.
    interop::def_function(m, "log_failure", "(logger, action)",
                          [](py::object logger, py::object action) {
                              try {
                                  action();
                              } catch (py::error_already_set& error) {
                                  interop::log_with_traceback(logger, "error", "action failed",
                                                              error);
                              }
                          });

    // Calls `action`; when it raises, calls `handler` with that error being handled and
    // returns what it gives.
    interop::def_function(m, "handle_failure", "(action, handler)",
                          [](py::object action, py::object handler) -> py::object {
                              try {
                                  action();
                              } catch (py::error_already_set& error) {
                                  interop::HandlingScope handling(error);
                                  return handler();
                              }
                              return py::none();
                          });
}
