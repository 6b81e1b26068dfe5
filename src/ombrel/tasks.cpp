// zelkor.ombrel.tasks: test scripts run as forked task processes, the task manager
// and the runtime deadline.
#include "ombrel/tasks/tasks.hpp"

#include "interop/lazy_import.hpp"

namespace tasks {

// Goes through Python's str(), so numbers and None are accepted as well as strings; an exception
// raised by the object's own __str__ propagates to the caller.
std::string text(py::handle value) {
    return py::str(value).cast<std::string>();
}

namespace {

// Builds, starts and waits for one task, in that order, then reads the result from the task's
// shared namespace. A task left out by the task-id filter or the rerun check takes the same path:
// its start and wait do nothing, so the result read is the default, Passed.
py::object run(py::object max_runtime, py::tuple args, py::dict kwargs) {
    // This only warns: testbed stays in kwargs and is still passed on to the task.
    if (kwargs.contains("testbed")) {
        log("warning",
            "Attempting to run task with testbed argument inside jobfile. This may result in "
            "pre-job plugins using a different testbed than intended.\n"
            "Use --testbed-file argument to ensure consistency.");
    }
    py::object task = interop::ModuleNames(MODULE)["Task"](*args, **kwargs);
    task.attr("start")();
    task.attr("wait")(max_runtime);
    return task.attr("result");
}

// The names bound here are looked up through ModuleNames(MODULE) when the functions run, such as
// timezone, cfg and sig_handlers. Renaming one means changing its lookups too, and a missed lookup
// shows at the call, not when the module loads.
void import_names(py::module_& m) {
    for (const char* library : {"os", "sys", "time", "math", "logging", "inspect", "importlib"}) {
        m.attr(library) = py::module_::import(library);
    }
    // psutil serves the stopping of tasks alone: loaded when a task is stopped
    interop::lazy_import(m, "psutil", "psutil");
    m.attr("Mapping") = py::module_::import("collections.abc").attr("Mapping");
    py::module_ datetime = py::module_::import("datetime");
    for (const char* type : {"datetime", "timedelta", "timezone"}) {
        m.attr(type) = datetime.attr(type);
    }
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("Component") = py::module_::import("zelkor.ombrel.base").attr("Component");
    m.attr("PluginStage") =
        py::module_::import("zelkor.ombrel.plugins.stages").attr("PluginStage");
    py::module_ results = py::module_::import("zelkor.results");
    for (const char* result : {"Errored", "Blocked", "Passed"}) {
        m.attr(result) = results.attr(result);
    }
    m.attr("TestableId") = py::module_::import("zelkor.results.context").attr("TestableId");
    m.attr("cfg") = py::module_::import("zelkor.configuration").attr("configuration");
    m.attr("sig_handlers") = py::module_::import("zelkor.utils.sig_handlers");
}

}  // namespace

}  // namespace tasks

PYBIND11_MODULE(tasks, m) {
    using namespace tasks;
    import_names(m);

    // Every process class taken through this context forks, whatever the interpreter's
    // default start method is.
    m.attr("multiprocessing") = py::module_::import("multiprocessing").attr("get_context")("fork");
    m.attr("__ombrel_infra__") = true;
    m.attr("logger") = interop::get_logger(MODULE);

    m.attr("DEFAULT_TASK_WAIT_POLL_INTERVAL") = 1;
    m.attr("DEFAULT_POST_TASK_EXIT_GRACE_PERIOD") = 5;
    // In seconds: a reservation ending at 12:00 gives a deadline of 11:30 unless another guard is
    // passed or configured.
    m.attr("DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS") = 1800;
    m.attr("RUNTIME_DEADLINE_GUARD_SECONDS_CFG") = "ombrel.runtime_deadline.guard_seconds";

    py::object manager = interop::make_class(MODULE, "TaskManager",
                                             py::make_tuple(m.attr("Component")));
    define_task_manager(manager);
    m.attr("TaskManager") = manager;

    // The base comes from the fork context set above, so Task inherits that start method. It is
    // also handed to the define functions, so that Task's own __init__ and start can call the
    // base's versions.
    py::object process_base = m.attr("multiprocessing").attr("Process");
    py::object task = interop::make_class(MODULE, "Task",
                                          py::make_tuple(process_base));
    define_task(task, process_base);
    define_task_run(task);
    define_task_start(task, process_base);
    define_task_join(task, process_base);
    // wait's defaults are the constants as they stand when the class is defined.
    define_task_wait(task, process_base, m.attr("DEFAULT_POST_TASK_EXIT_GRACE_PERIOD"),
                     m.attr("DEFAULT_TASK_WAIT_POLL_INTERVAL"));
    m.attr("Task") = task;

    interop::def_function(m, "_parse_runtime_deadline", "(value)", &parse_runtime_deadline);
    interop::def_function(m, "run", "(*args, max_runtime=None, **kwargs)", &run);
}
