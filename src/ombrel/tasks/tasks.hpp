// Shared declarations of the task module's sources.
#pragma once

#include "interop/interop.hpp"

#include <string>

namespace tasks {

namespace py = pybind11;

// The module zelkor.ombrel.tasks. Its names (constants, imported modules, the logger,
// `Task`, `_parse_runtime_deadline`) are read through it at call time, so that what a
// caller rebinds there is what the code uses.
py::module_ module();
py::object name(const char* attribute);

// logger.<level>(message, *args) on the module logger.
template <typename... Args>
void log(const char* level, const std::string& message, Args&&... args) {
    name("logger").attr(level)(message, std::forward<Args>(args)...);
}

// str(value)
std::string text(py::handle value);

// format % args, with Python's own %-formatting.
std::string percent(const char* format, py::tuple args);

// TaskManager: registry, termination, the deadline operations and the starters.
void define_task_manager(py::handle cls);
void define_deadline_operations(py::handle cls);

// Task: construction, properties and start (task.cpp), the child's side
// (task_run.cpp), waiting and forced termination (task_wait.cpp).
void define_task(py::handle cls, py::object process_base);
void define_task_run(py::handle cls);
void define_task_start(py::handle cls, py::object process_base);
void define_task_wait(py::handle cls, py::object process_base, py::object grace_period,
                      py::object poll_interval);

// _parse_runtime_deadline(value)
py::object parse_runtime_deadline(py::object value);

}  // namespace tasks
