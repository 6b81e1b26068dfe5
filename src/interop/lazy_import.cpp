#include "interop/lazy_import.hpp"

#include "interop/interop.hpp"

#include <functional>
#include <string>
#include <vector>

namespace interop {

namespace {

// The spec of the submodule `name` of a package not imported yet, whose spec is
// `parent_spec`: what the import system's finders give for the package's search
// locations. None when no finder knows it.
py::object submodule_spec(const std::string& name, const std::string& parent,
                          py::handle parent_spec) {
    py::object locations = parent_spec.attr("submodule_search_locations");
    if (locations.is_none()) {
        raise(builtin("ModuleNotFoundError"),
              "No module named '" + name + "'; '" + parent + "' is not a package");
    }
    for (py::handle finder : py::module_::import("sys").attr("meta_path")) {
        py::object find = getattr_or(finder, "find_spec", py::none());
        if (!find.is_none()) {
            py::object spec = find(name, locations);
            if (!spec.is_none()) {
                return spec;
            }
        }
    }
    return py::none();
}

}  // namespace

py::object lazy_module(const char* name) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(name)) {
        return modules[name];
    }
    py::module_ util = py::module_::import("importlib.util");
    // The packages above `name` that are not imported yet are deferred too: their specs
    // are found without running their code, outermost first.
    std::string dotted = name;
    std::vector<std::string> names{dotted};
    for (size_t dot = dotted.rfind('.');
         dot != std::string::npos && !modules.contains(dotted.substr(0, dot));
         dot = dotted.rfind('.', dot - 1)) {
        names.insert(names.begin(), dotted.substr(0, dot));
        if (dot == 0) {
            break;
        }
    }
    std::vector<py::object> specs;
    for (size_t i = 0; i < names.size(); ++i) {
        py::object spec = i == 0 ? util.attr("find_spec")(names[0])
                                 : submodule_spec(names[i], names[i - 1], specs.back());
        if (spec.is_none()) {
            raise(builtin("ModuleNotFoundError"), "No module named '" + names[i] + "'");
        }
        specs.push_back(spec);
    }
    py::object module;
    for (size_t i = 0; i < names.size(); ++i) {
        py::object loader = util.attr("LazyLoader")(specs[i].attr("loader"));
        specs[i].attr("loader") = loader;
        module = util.attr("module_from_spec")(specs[i]);
        modules[py::str(names[i])] = module;
        loader.attr("exec_module")(module);
        // As an import does: a submodule is also an attribute of its package.
        size_t dot = names[i].rfind('.');
        if (dot != std::string::npos) {
            modules[py::str(names[i].substr(0, dot))].attr(names[i].substr(dot + 1).c_str()) = module;
        }
    }
    return module;
}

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
