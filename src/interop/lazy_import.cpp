#include "interop/lazy_import.hpp"

#include "interop/interop.hpp"

#include <string>
#include <vector>

namespace interop {

py::object lazy_module(const char* name) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(name)) {
        return modules[name];
    }
    py::module_ util = py::module_::import("importlib.util");
    py::object spec = util.attr("find_spec")(name);
    if (spec.is_none()) {
        raise(builtin("ModuleNotFoundError"), "No module named '" + std::string(name) + "'");
    }
    py::object loader = util.attr("LazyLoader")(spec.attr("loader"));
    spec.attr("loader") = loader;
    py::object module = util.attr("module_from_spec")(spec);
    modules[name] = module;
    loader.attr("exec_module")(module);
    // As an import does: a submodule is also an attribute of its package.
    std::string dotted = name;
    size_t dot = dotted.rfind('.');
    if (dot != std::string::npos) {
        modules[py::str(dotted.substr(0, dot))].attr(dotted.substr(dot + 1).c_str()) = module;
    }
    return module;
}

void lazy_from_import(py::module_& module, const char* source,
                      std::initializer_list<const char*> names) {
    std::vector<std::string> deferred(names.begin(), names.end());
    std::string module_name = py::str(module.attr("__name__"));
    std::string source_name = source;
    // A module-level __getattr__ is consulted only for names the module does not hold.
    module.attr("__getattr__") = py::cpp_function(
        [deferred, module_name, source_name](py::str attribute) -> py::object {
            std::string wanted = attribute;
            for (const std::string& name : deferred) {
                if (name == wanted) {
                    py::object value = py::module_::import(source_name.c_str()).attr(attribute);
                    py::module_::import(module_name.c_str()).attr(attribute) = value;
                    return value;
                }
            }
            raise(builtin("AttributeError"),
                  "module '" + module_name + "' has no attribute '" + wanted + "'");
        },
        py::name("__getattr__"));
}

}  // namespace interop
