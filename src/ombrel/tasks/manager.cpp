// TaskManager: the job's registry of its tasks.
#include "ombrel/tasks/tasks.hpp"

namespace tasks {

namespace {

py::list task_list(py::handle self) {
    return self.attr("_tasks");
}

void init(py::object self, py::tuple args, py::dict kwargs) {
    interop::ModuleNames(MODULE)["Component"].attr("__init__")(self, *args, **kwargs);
    self.attr("_tasks") = py::list();
    self.attr("skipped_task_count") = 0;
    self.attr("_runtime_deadline") = py::none();
    self.attr("_runtime_deadline_reason") = py::none();
    // Messages the tasks' plugins register for the e-mail report, served by the
    // shared-state manager from the first registration on, so that a task's own
    // process can add to them.
    self.attr("_messages") = py::none();
}

py::object get_item(py::object self, py::object index) {
    py::list tasks = task_list(self);
    if (PyLong_Check(index.ptr()) || PySlice_Check(index.ptr())) {
        return tasks[index];
    }
    for (py::handle task : tasks) {
        if (py::object(task.attr("taskid")).equal(index)) {
            return py::reinterpret_borrow<py::object>(task);
        }
    }
    interop::raise(interop::builtin("ValueError"),
                   percent("No such task known: %s", index));
}

template <typename Test>
py::tuple tasks_where(py::handle self, Test test) {
    py::list chosen;
    for (py::handle task : task_list(self)) {
        if (test(task)) {
            chosen.append(task);
        }
    }
    return py::tuple(chosen);
}

py::object message_store(py::handle self) {
    py::object store = self.attr("_messages");
    if (store.is_none()) {
        store = self.attr("runtime").attr("synchro").attr("dict")();
        self.attr("_messages") = store;
    }
    return store;
}

// Every started task whose process is alive is stopped, all of them together; every
// task that ended without a result of its own gets one.
void terminate(py::object self) {
    py::list running;
    for (py::handle task : task_list(self)) {
        // A task that was never started has no process to stop (the process base
        // refuses to signal or join it).
        if (!task.attr("pid").is_none() && is_alive(task)) {
            running.append(task);
        }
    }
    py::object sig_handlers = interop::ModuleNames(MODULE)["sig_handlers"];
    std::string reason =
        sig_handlers.attr("stop_requested")().is_none()
            ? std::string("Task '%s' was still running at the end of the job. "
                          "It has been terminated forcefully.")
            : "Task '%s' was stopped with the run (" + text(sig_handlers.attr("describe_stop")()) +
                  ").";
    stop_tasks(running, reason.c_str());
    self.attr("record_unfinished")();
    self.attr("_publish_messages")();
}

// Records an Errored result for every started task whose process has ended without
// recording one (killed, crashed, interrupted while nobody waited for it), and for
// every task that was never started.
void record_unfinished(py::object self) {
    for (py::handle task : task_list(self)) {
        if (task.attr("pid").is_none()) {
            record_never_started(task);
        } else if (!is_alive(task)) {
            record_unfinished_exit(task);
        }
    }
}

void register_task(py::object self, py::object task) {
    task_list(self).append(task);
    message_store(self);
}

void register_message(py::object self, py::object message, py::object second) {
    message_store(self)[message] = second;
}

// Moves the messages registered so far into the run's e-mail report, in the job process.
void publish_messages(py::object self) {
    py::object store = self.attr("_messages");
    if (store.is_none()) {
        return;
    }
    py::object report = interop::getattr_or(self.attr("runtime"), "mail_report", py::none());
    py::object contents = interop::getattr_or(report, "contents", py::none());
    if (contents.is_none()) {
        return;
    }
    for (py::handle key : py::list(store.attr("keys")())) {
        contents[key] = store.attr("pop")(key);
    }
}

py::object total_result(py::object self) {
    py::object total = py::int_(0);
    for (py::handle task : task_list(self)) {
        total = total + py::object(task.attr("result"));
    }
    return total;
}

py::object make_task(py::object self, py::tuple args, py::dict kwargs) {
    if (!kwargs.contains("runtime")) {
        kwargs["runtime"] = self.attr("runtime");
    }
    return interop::ModuleNames(MODULE)["Task"](*args, **kwargs);
}

py::object run(py::object self, py::object max_runtime, py::tuple args, py::dict kwargs) {
    if (!kwargs.contains("runtime")) {
        kwargs["runtime"] = self.attr("runtime");
    }
    py::object task = interop::ModuleNames(MODULE)["Task"](*args, **kwargs);
    task.attr("start")();
    task.attr("wait")(max_runtime);
    return task.attr("result");
}

}  // namespace

void define_task_manager(py::handle cls) {
    using interop::def_method;
    def_method(cls, "__init__", "(self, *args, **kwargs)", &init);
    def_method(cls, "__iter__", "(self)",
               [](py::object self) { return py::iter(task_list(self)); });
    def_method(cls, "__len__", "(self)", [](py::object self) { return task_list(self).size(); });
    def_method(cls, "__getitem__", "(self, index)", &get_item);
    interop::def_readonly_property(cls, "error_str", [](py::object self) -> py::object {
        size_t failed = py::len(self.attr("errors"));
        if (failed > 0) {
            return py::str(percent("(%s failed to run)", failed));
        }
        return py::str("");
    });
    interop::def_readonly_property(cls, "count",
                                   [](py::object self) { return task_list(self).size(); });
    def_method(cls, "terminate", "(self)", &terminate);
    def_method(cls, "record_unfinished", "(self)", &record_unfinished);
    def_method(cls, "register", "(self, task)", &register_task);
    def_method(cls, "register_message", "(self, message, second='')", &register_message);
    def_method(cls, "_publish_messages", "(self)", &publish_messages);
    define_deadline_operations(cls);
    interop::def_readonly_property(
        cls, "active", [](py::object self) {
            return tasks_where(self, [](py::handle task) {
                return py::bool_(task.attr("is_alive")()).cast<bool>();
            });
        });
    interop::def_readonly_property(cls, "errors", [](py::object self) {
        return tasks_where(self, [](py::handle task) {
            return py::bool_(task.attr("error")).cast<bool>();
        });
    });
    interop::def_readonly_property(cls, "result", &total_result);
    def_method(cls, "Task", "(self, *args, **kwargs)", &make_task);
    def_method(cls, "run", "(self, *args, max_runtime=None, **kwargs)", &run);
}

}  // namespace tasks
