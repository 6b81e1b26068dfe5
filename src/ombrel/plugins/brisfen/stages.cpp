// The stage hooks: by the clean scope read at every call, the plugin works once around
// the job (in the job process) or around every task (in the task's own process).
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

using namespace pybind11::literals;

// `scope` is looked up by name in the module and compared with Python's ==. A clean_scope equal to
// neither constant makes pre_job, pre_task and post_job return at once.
bool in_scope(const interop::ModuleNames& g, py::handle self, const char* scope) {
    return py::object(self.attr("runtime").attr("args").attr("clean_scope")).equal(g[scope]);
}

// May be None: pre_job tests for that before it takes the base name, while pre_task stores the
// value whole, as it is.
py::object tasklog_file(const interop::ModuleNames& g) {
    return g["managed_handlers"].attr("tasklog").attr("logfile");
}

void pre_job(const interop::ModuleNames& g, py::object self, py::object job,
             py::object reporter) {
    if (!in_scope(g, self, "JOB_SCOPE")) {
        return;
    }
    // prepare_clean sets clean_config, clean_devices and the file names on self, so they are in
    // place when the clean logic starts. With no task passed the names get no suffix:
    // testbed.clean.extended.yaml.
    self.attr("prepare_clean")("job"_a = job, "reporter"_a = reporter);
    // without a task-log file (no log plugin before this one) there is no name to give
    py::object logfile = tasklog_file(g);
    self.attr("logfile") =
        logfile.is_none() ? logfile : g["os"].attr("path").attr("basename")(logfile);
    self.attr("do_bringup_clean_logic")("reporter"_a = reporter);
}

void pre_task(const interop::ModuleNames& g, py::object self, py::object task,
              py::object reporter) {
    if (!in_scope(g, self, "TASK_SCOPE")) {
        return;
    }
    // Passing the task lets its own clean_files and logical_testbed_file win over the command
    // line's, and puts its id into the file names: Task-1 gives
    // testbed_Task-1.clean.extended.yaml.
    self.attr("prepare_clean")("task"_a = task, "reporter"_a = reporter);
    self.attr("logfile") = tasklog_file(g);
    self.attr("do_bringup_clean_logic")("task"_a = task, "reporter"_a = reporter);
}

// Usage data is added whatever the scope; the drawing and then the teardown follow in task scope.
// An Exception from either of the first two calls is held here, so the teardown is still reached.
void post_task(const interop::ModuleNames& g, py::object self, py::object task) {
    if (is_true(g["INTERNAL"])) {
        try {
            g["add_clean_usage_data"](self, task);
        } catch (py::error_already_set& error) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so a stop of the run
            // passes through this test and the same ones below.
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            g["logger"].attr("debug")(
                "Encountered an unexpected error while adding clean telemetry data: %s",
                error.value());
        }
    }

    if (in_scope(g, self, "TASK_SCOPE")) {
        try {
            self.attr("create_topology_graph")(task.attr("taskid"));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            if (is_true(task)) {
                task.attr("manager").attr("register_message")(
                    py::str("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION {} !!!")
                        .format(error.value()));
            }
        }
    }

    try {
        if (in_scope(g, self, "TASK_SCOPE")) {
            self.attr("undo_bringup_if_required")();
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        if (is_true(task)) {
            interop::HandlingScope handling(error);
            task.attr("manager").attr("register_message")("!!! Bringup Teardown Failed !!!", "");
        }
        // The registered message only adds to the task's report; the failure itself still reaches
        // the caller.
        throw;
    }
}

void post_job(const interop::ModuleNames& g, py::object self, py::object job) {
    if (!in_scope(g, self, "JOB_SCOPE")) {
        return;
    }
    py::object logger = g["logger"];
    try {
        self.attr("create_topology_graph")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        interop::log_with_traceback(logger, "exception", "!!! UNABLE TO MAP NETWORK TOPOLOGY !!!",
                                    error);
    }

    // A missing rate counts as 0, so with skip_teardown_on_failure set such a job is treated as
    // failed. A rate of 100.0 equals 100 and leaves the teardown alone; 99.9 does not.
    py::object success_rate = job.attr("results").attr("get")("success_rate", 0);
    if (is_true(self.attr("runtime").attr("args").attr("skip_teardown_on_failure")) &&
        success_rate.not_equal(py::int_(100))) {
        logger.attr("warning")(
            py::str("Skipping teardown due to failure(s) in the job. Success rate: ") +
            py::str(success_rate));
        // undo_bringup_if_required is still called below, so the mark must be on the bringup
        // object before that; with a falsy bringup there is nothing to mark.
        if (is_true(self.attr("bringup"))) {
            self.attr("bringup").attr("set_skip_teardown")();
        }
    }
    self.attr("undo_bringup_if_required")();
}

}  // namespace

void define_stages(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "pre_job", "(self, job, reporter)",
        [g](py::object self, py::object job, py::object reporter) {
            pre_job(g, self, job, reporter);
        });
    interop::def_method(
        cls, "post_job", "(self, job)",
        [g](py::object self, py::object job) { post_job(g, self, job); });
    interop::def_method(
        cls, "pre_task", "(self, task, reporter)",
        [g](py::object self, py::object task, py::object reporter) {
            pre_task(g, self, task, reporter);
        });
    interop::def_method(
        cls, "post_task", "(self, task)",
        [g](py::object self, py::object task) { post_task(g, self, task); });
}

}  // namespace brisfen
