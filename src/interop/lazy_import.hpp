// Imports that a module makes but that a run may need late or never. The module still
// binds what it imports, in its place among its other names; the import itself is
// deferred to the first use, so starting a job does not pay for libraries it never calls.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace interop {

namespace py = pybind11;

// `import name`, deferred: a module object entered in sys.modules at once, whose code runs
// at its first attribute access (the interpreter's lazy loader). An already imported
// module is returned as it is. A module that cannot be found raises ModuleNotFoundError
// here, as the import would. The parent packages of a dotted name that are not imported
// yet are deferred the same way.
py::object lazy_module(const char* name);

// `from source import name, ...` for `module`, deferred: each name is looked up in
// `source` when it is first read from `module` and kept there from then on.
void lazy_from_import(py::module_& module, const char* source,
                      std::initializer_list<const char*> names);

// `attribute = logging.getLogger(logger_name)` for `module`, deferred the same way: the
// logging package is imported when the logger is first read. A program that sets the
// attribute before then (to what stands for the logger there) never imports it.
void lazy_logger(py::module_& module, const char* attribute, const char* logger_name);

}  // namespace interop
