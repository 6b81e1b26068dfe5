// Imports that a module makes but that a run may need late or never. The module still
// binds what it imports, in its place among its other names; the import itself is
// deferred to the first use, so starting a job does not pay for libraries it never calls.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace interop {

namespace py = pybind11;

// `import name as attribute` for `module`, deferred: `name` is imported when `attribute`
// is first read from `module`, by a plain import, and kept there from then on. The import
// system's own locks keep it whole for every reader: threads, a signal handler and a child
// forked meanwhile see the finished module or none, and a library that fails to import
// raises its own error at every read, as a plain import would.
void lazy_import(py::module_& module, const char* attribute, const char* name);

// `from source import name, ...` for `module`, deferred: each name is looked up in
// `source` when it is first read from `module` and kept there from then on.
void lazy_from_import(py::module_& module, const char* source,
                      std::initializer_list<const char*> names);

// `attribute = logging.getLogger(logger_name)` for `module`, deferred the same way: the
// logging package is imported when the logger is first read. A program that sets the
// attribute before then (to what stands for the logger there) never imports it.
void lazy_logger(py::module_& module, const char* attribute, const char* logger_name);

}  // namespace interop
