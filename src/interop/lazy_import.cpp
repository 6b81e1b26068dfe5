#include "interop/lazy_import.hpp"

#include "interop/interop.hpp"

#include <functional>
#include <string>

namespace interop {

namespace {

// Answers `wanted` on `module` with make(), on its first read, and keeps the value there
// from then on: a module-level __getattr__, consulted only for names the module does not
// hold. A __getattr__ the module had already answers every other name.
void defer_attribute(py::module_& module, const std::string& wanted,
                     std::function<py::object()> make) {
    std::string module_name = py::str(module.attr("__name__"));
    py::object previous = getattr_or(module, "__getattr__", py::none());
    module.attr("__getattr__") = py::cpp_function(
        [wanted, make, module_name, previous](py::str attribute) -> py::object {
            if (std::string(attribute) == wanted) {
                py::object value = make();
                py::module_::import(module_name.c_str()).attr(attribute) = value;
                return value;
            }
            if (!previous.is_none()) {
                return previous(attribute);
            }
            raise(builtin("AttributeError"), "module '" + module_name + "' has no attribute '" +
                                                 std::string(attribute) + "'");
        },
        py::name("__getattr__"));
}

}  // namespace

void lazy_import(py::module_& module, const char* attribute, const char* name) {
    std::string module_name = name;
    defer_attribute(module, attribute,
                    [module_name] { return py::module_::import(module_name.c_str()); });
}

void lazy_from_import(py::module_& module, const char* source,
                      std::initializer_list<const char*> names) {
    std::string source_name = source;
    for (const char* name : names) {
        std::string attribute = name;
        defer_attribute(module, attribute, [source_name, attribute] {
            return py::module_::import(source_name.c_str()).attr(attribute.c_str());
        });
    }
}

void lazy_logger(py::module_& module, const char* attribute, const char* logger_name) {
    std::string name = logger_name;
    defer_attribute(module, attribute, [name] { return get_logger(name.c_str()); });
}

}  // namespace interop
