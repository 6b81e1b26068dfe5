// Shared declarations of the task module's sources.
#pragma once

#include "interop/interop.hpp"

#include <string>

namespace tasks {

namespace py = pybind11;

// The module zelkor.ombrel.tasks. Its names (constants, imported modules, the logger,
// `Task`, `_parse_runtime_deadline`) are read through interop::ModuleNames at call time,
// so that what a caller rebinds there is what the code uses.
inline constexpr const char* MODULE = "zelkor.ombrel.tasks";

using interop::percent;

// logger.<level>(message, *args) on the module logger.
template <typename... Args>
void log(const char* level, const std::string& message, Args&&... args) {
    interop::ModuleNames(MODULE)["logger"].attr(level)(message, std::forward<Args>(args)...);
}

// str(value)
std::string text(py::handle value);

// Before a task's start: waits while the job has too few file descriptors free to start
// it, as long as a running task may end and give some back (task_descriptors.cpp).
void wait_for_descriptors(py::handle task);

// TaskManager: registry, termination, the deadline operations and the starters.
void define_task_manager(py::handle cls);
void define_deadline_operations(py::handle cls);

// Task: construction, properties and start (task.cpp), the child's side
// (task_run.cpp), join (task_join.cpp), waiting and forced termination (task_wait.cpp).
void define_task(py::handle cls, py::object process_base);
void define_task_run(py::handle cls);
void define_task_start(py::handle cls, py::object process_base);
void define_task_join(py::handle cls, py::object process_base);
void define_task_wait(py::handle cls, py::object process_base, py::object grace_period,
                      py::object poll_interval);

// time.monotonic(), read through the module at call time like the module's other names
// (the manifest supervisor, which has no such name, reads the clock with
// process::monotonic()).
double monotonic();

// task.is_alive()
bool is_alive(py::handle task);

// "Task '<task id>'", how messages name a task.
std::string quoted_id(py::handle task);

// The run's report client, or None when the task's runtime has no reporter or client.
py::object report_client(py::handle task);

// The job's own number for the task (None for a task left out), which tells it apart in
// the report from other tasks of the same id.
py::object report_key(py::handle task);

// A task process that is gone without having set `finalized` (killed, crashed, exited
// early) wrote no result of its own: it is recorded as Errored, like a forced stop, so
// that it does not count as passed. A task already recorded keeps its record. Each
// ended task is looked at once.
void record_unfinished_exit(py::handle task);
// A task built and registered but never started ran nothing: it is recorded as Errored,
// once, so that the report holds every task the job counts.
void record_never_started(py::handle task);

// Stopping process trees (stop.cpp). Task.terminate(): the task's descendants, then
// its own process; a running task that nobody else records is recorded as stopped.
void terminate_task(py::object task, py::object process_base);
// Stops the processes of `running` (started tasks, alive) all at once and waits for
// them together: each stubborn task costs the time of one, not one more each. Every
// task stopped without a recorded error is recorded with `reason` (a %s format of
// the task id).
void stop_tasks(py::list running, const char* reason);
// The warning for a task process that outlived SIGKILL and is left alone.
void warn_abandoned(py::handle task);

// _parse_runtime_deadline(value)
py::object parse_runtime_deadline(py::object value);

}  // namespace tasks
