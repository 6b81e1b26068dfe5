// Task: one test script run through the test-script engine in a forked child process.
// Construction, the shared fields and start.
#include "ombrel/tasks/tasks.hpp"

namespace tasks {

namespace {

// start, wait and join of a task that is left out do nothing.
void leave_out(py::handle self) {
    // Set on the instance, these hide the class's methods for this task alone. They accept any
    // arguments, so callers need not know that the task was left out.
    py::object nothing =
        interop::make_function(MODULE, "nothing", "(*args, **kwargs)", [](py::tuple, py::dict) {});
    for (const char* operation : {"join", "start", "wait"}) {
        self.attr(operation) = nothing;
    }
}

// Skipped tasks count too, so leaving tasks out does not shift the numbers of later ones: two
// registered and one skipped give Task-4. It must run before the task itself is counted.
py::object next_default_id(py::handle manager) {
    py::object number = py::object(manager.attr("count")) +
                        py::object(manager.attr("skipped_task_count")) + py::int_(1);
    return py::str(percent("Task-%s", number));
}

void increase_skipped(py::handle manager) {
    manager.attr("skipped_task_count") =
        py::object(manager.attr("skipped_task_count")) + py::int_(1);
}

// A task ends up either registered with the manager or counted as skipped, never both. Whatever
// reads the process base's fields, such as taskid and kwargs, has to come after the base's
// __init__ call.
void init(py::object self, py::object testscript, py::object taskid, py::object test_harness,
          py::object runtime, py::dict kwargs, py::object process_base) {
    const interop::ModuleNames g(MODULE);
    if (runtime.is_none()) {
        runtime = py::module_::import("zelkor.ombrel").attr("runtime");
    }
    self.attr("runtime") = runtime;
    py::object manager = runtime.attr("tasks");
    self.attr("manager") = manager;
    if (!py::bool_(runtime.attr("job"))) {
        interop::raise(interop::builtin("RuntimeError"),
                       "Cannot start a task when no job is running.");
    }
    // Created before the early return below, so that result, error and finalized can be read on a
    // task left out by the filter too.
    self.attr("_shared_ns") = runtime.attr("synchro").attr("Namespace")();
    // Resolved now, so a later change of working directory does not change which script is meant.
    self.attr("testscript") = g["os"].attr("path").attr("abspath")(testscript);
    // Imported in the job process: a bad module name fails at construction, and the forked child
    // inherits the loaded module.
    self.attr("harness") = g["importlib"].attr("import_module")(test_harness);

    if (!py::bool_(taskid)) {
        taskid = next_default_id(manager);
    }
    // Comes before the filter and the rerun check, so both see the changed id: "smoke/basic" is
    // matched as "smoke_basic".
    taskid = taskid.attr("replace")("/", "_");

    py::object task_uids = interop::getattr_or(runtime.attr("args"), "task_uids", py::none());
    if (py::bool_(task_uids) && !py::bool_(task_uids(taskid))) {
        log("debug",
            text(py::str("Task ID {taskid} not matching {task_uids}, not executing task {taskid}")
                     .format(py::arg("taskid") = taskid, py::arg("task_uids") = task_uids)));
        leave_out(self);
        increase_skipped(manager);
        return;
    }

    // Without a rerun_dict nothing is skipped. With one, only the ids among its keys run, so an
    // empty one skips every task.
    bool rerun_skip = false;
    py::object rerun_dict = runtime.attr("job").attr("rerun_dict");
    if (!rerun_dict.is_none()) {
        rerun_skip = true;
        for (py::handle key : rerun_dict) {
            if (key.equal(taskid)) {
                rerun_skip = false;
                break;
            }
        }
    }
    self.attr("rerun_skip") = rerun_skip;

    // Runs for a rerun-skipped task as well, so its taskid, which is the process name, can still
    // be read.
    process_base.attr("__init__")(self, py::arg("name") = taskid, py::arg("kwargs") = kwargs);

    if (rerun_skip) {
        increase_skipped(manager);
        leave_out(self);
        log("info", "%s does not meet rerun conditions. Therefore, it will be skipped.", taskid);
    } else {
        manager.attr("register")(self);
        // Read after registering, so the count includes this task: the first task gets 1.
        self.attr("_report_key") = manager.attr("count");
    }
}

// A property over one field of the task's shared namespace, with its default while unset.
void def_shared_field(py::handle cls, const char* field, py::object (*fallback)()) {
    std::string attribute(field);
    std::string qualname = interop::qualname(cls, field);
    py::object getter = interop::make_function(
        py::str(cls.attr("__module__")), qualname, "(self)", [attribute, fallback](py::object self) {
            return interop::getattr_or(self.attr("_shared_ns"), attribute.c_str(), fallback());
        });
    py::object setter = interop::make_function(
        py::str(cls.attr("__module__")), qualname, "(self, value)", [attribute](py::object self, py::object value) {
            self.attr("_shared_ns").attr(attribute.c_str()) = value;
        });
    interop::def_property(cls, field, getter, setter);
}

}  // namespace

void define_task(py::handle cls, py::object process_base) {
    interop::def_method(
        cls, "__init__",
        "(self, testscript, taskid=None, test_harness='zelkor.morvit', runtime=None, **kwargs)",
        [process_base](py::object self, py::object testscript, py::object taskid,
                       py::object test_harness, py::object runtime, py::dict kwargs) {
            init(self, testscript, taskid, test_harness, runtime, kwargs, process_base);
        });

    interop::def_readonly_property(cls, "kwargs",
                                   [](py::object self) { return self.attr("_kwargs"); });
    interop::def_readonly_property(cls, "taskid",
                                   [](py::object self) { return self.attr("name"); });
    interop::def_readonly_property(
        cls, "uid", [](py::object self) {
            return interop::ModuleNames(MODULE)["TestableId"](self.attr("name"));
        });

    // A task that recorded nothing reads as Passed, which is why the manager's record_unfinished
    // has to give a result to tasks that died or never started.
    def_shared_field(cls, "result", [] { return interop::ModuleNames(MODULE)["Passed"]; });
    def_shared_field(cls, "error", [] { return py::object(py::none()); });
    def_shared_field(cls, "finalized", [] { return py::object(py::bool_(false)); });
}

void define_task_start(py::handle cls, py::object process_base) {
    // A task's start is a safe point of a stop: a stopped run starts no task, and a
    // stop that came while the task was forked (into an at-fork hook) is acted on once
    // the task is started, so that the run stops it with the others.
    interop::def_method(cls, "start", "(self)", [process_base](py::object self) {
        py::object sig_handlers = interop::ModuleNames(MODULE)["sig_handlers"];
        sig_handlers.attr("check_stop")();
        wait_for_descriptors(self);
        self.attr("manager").attr("log_runtime_deadline_before_task_start")(self.attr("taskid"));
        // The fork happens here. The child runs the task and exits inside this call, so the lines
        // after it run in the job process only. From here on pid is set, which is how the manager
        // tells started tasks from others.
        process_base.attr("start")(self);
        py::module_::import("zelkor.ombrel.synchro")
            .attr("open_connection_for_next_task")(self.attr("runtime").attr("synchro"));
        sig_handlers.attr("check_stop")();
    });
}

}  // namespace tasks
