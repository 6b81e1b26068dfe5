// Task: what a task does inside its own forked child process.
#include "ombrel/tasks/tasks.hpp"

#include <optional>

namespace tasks {

namespace {

bool debugger_requested(py::handle self) {
    if (py::bool_(self.attr("kwargs").attr("get")("pdb", false))) {
        return true;
    }
    py::list argv = interop::ModuleNames(MODULE)["sys"].attr("argv");
    return argv.contains("-pdb") || argv.contains("--pdb");
}

// The debugger reads the terminal: standard input goes back to descriptor 0, which the
// process base pointed elsewhere in the child.
void attach_stdin_for_debugger() {
    py::object sys = interop::ModuleNames(MODULE)["sys"];
    if (sys.attr("stdin").attr("fileno")().cast<long>() == 0) {
        return;
    }
    try {
        sys.attr("stdin") = interop::builtin("open")(0);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) {
            throw;
        }
        log("warning", "stdin could not be opened for pdb");
    }
}

// A post_task plugin may change the task's result: the report hears of the change, and
// keeps the worse of the two results.
void report_changed_result(py::handle self, py::handle reported) {
    py::object result = self.attr("result");
    py::object client = report_client(self);
    if (client.is_none() || result.equal(reported)) {
        return;
    }
    client.attr("finalize_task")(py::arg("id") = self.attr("taskid"), py::arg("result") = result,
                                 py::arg("testscript") = self.attr("testscript"),
                                 py::arg("key") = report_key(self));
}

void run_task(py::object self) {
    py::module_::import("zelkor.ombrel.synchro").attr("take_connection_opened_for_this_task")();
    const interop::ModuleNames g(MODULE);
    g["sig_handlers"].attr("install_task_stop_handlers")();
    py::object taskid = self.attr("taskid");
    // what the task leaves running is named after it when the job ends
    py::module_::import("zelkor.ombrel.guard.tree").attr("mark_task")(taskid);
    log("info", percent("Starting task execution: %s", taskid));
    log("info", percent("    test harness = %s",
                        self.attr("harness").attr("__name__")));
    log("info", percent("    testscript   = %s", self.attr("testscript")));
    self.attr("finalized") = false;
    // what this process reports of its task is told apart from other tasks of its id
    py::object client = report_client(self);
    if (!client.is_none()) {
        client.attr("task_key") = report_key(self);
    }

    if (debugger_requested(self)) {
        attach_stdin_for_debugger();
    }

    py::object plugins = self.attr("runtime").attr("plugins");
    py::object stages = g["PluginStage"];
    plugins.attr("run")(self, py::arg("stage") = stages.attr("pre_task"));
    if (py::bool_(plugins.attr("has_errors")(py::arg("stage") = stages.attr("pre_task")))) {
        self.attr("result") = py::object(self.attr("result")) + g["Blocked"];
    } else {
        std::optional<py::error_already_set> stopped;
        try {
            self.attr("result") = self.attr("_run")(**self.attr("kwargs"));
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_KeyboardInterrupt)) {
                stopped.emplace(error);
            } else if (!error.matches(PyExc_Exception)) {
                throw;
            } else {
                interop::HandlingScope handling(error);
                self.attr("error_handler")(error.value());
            }
        }
        // The task closes: its post_task stage runs whole, also after a stop, which then
        // passes on.
        g["sig_handlers"].attr("begin_close")();
        py::object reported = self.attr("result");
        if (stopped) {
            interop::HandlingScope handling(*stopped);
            plugins.attr("run")(self, py::arg("stage") = stages.attr("post_task"));
            throw py::error_already_set(*stopped);
        }
        plugins.attr("run")(self, py::arg("stage") = stages.attr("post_task"));
        report_changed_result(self, reported);
    }

    log("info", percent("Finished task execution: %s", taskid));
    self.attr("finalized") = true;
}

// A task stopped by Ctrl+C says so in one line and ends as one that recorded no result
// (the job records it); its process prints no traceback.
void run(py::object self) {
    try {
        run_task(self);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyboardInterrupt)) {
            throw;
        }
        log("warning", percent("Task '%s' was stopped (Ctrl+C)", self.attr("taskid")));
        interop::raise_object(interop::builtin("SystemExit")(1));
    }
}

void error_handler(py::object self, py::object /*e*/) {
    const interop::ModuleNames g(MODULE);
    py::tuple info = g["sys"].attr("exc_info")();
    py::object error = g["utils"].attr("filter_exception")(info[0], info[1], info[2]);
    self.attr("error") = error;
    py::object script = g["os"].attr("path").attr("basename")(self.attr("testscript"));
    std::string reason = "Caught error during task execution: " + text(self.attr("taskid")) +
                         ": " + text(script);
    std::string message = reason + "\n" + text(error);
    py::object result =
        g["Errored"].attr("clone")(py::arg("reason") = reason, py::arg("data") = error);
    self.attr("result") = result;
    py::object client = self.attr("runtime").attr("reporter").attr("client");
    client.attr("add_detail")(py::arg("detail") = message);
    // The engine may have failed before it opened the task in the report, or left it
    // with a better result: the report holds the task with the result it ended with.
    client.attr("finalize_task")(py::arg("id") = self.attr("taskid"), py::arg("result") = result,
                                 py::arg("testscript") = self.attr("testscript"),
                                 py::arg("key") = report_key(self));
    log("error", message);
}

// The names a call can give by keyword: positional-or-keyword and keyword-only ones.
py::set declared_parameters(py::handle function) {
    py::object inspect = interop::ModuleNames(MODULE)["inspect"];
    py::object kinds = inspect.attr("Parameter");
    py::set names;
    py::object parameters = inspect.attr("signature")(function).attr("parameters").attr("values")();
    for (py::handle parameter : parameters) {
        py::object kind = parameter.attr("kind");
        if (kind.equal(kinds.attr("POSITIONAL_OR_KEYWORD")) ||
            kind.equal(kinds.attr("KEYWORD_ONLY"))) {
            names.add(parameter.attr("name"));
        }
    }
    return names;
}

void set_default(py::dict& kwargs, const char* key, py::object value) {
    if (!kwargs.contains(key)) {
        kwargs[key] = value;
    }
}

py::object run_script(py::object self, py::dict kwargs) {
    py::object runtime = self.attr("runtime");
    set_default(kwargs, "testbed", runtime.attr("job").attr("testbed"));
    set_default(kwargs, "sabrin_dir", runtime.attr("directory"));
    py::object harness = self.attr("harness");
    py::object reporter = harness.attr("MVReporter")(
        py::arg("client") = runtime.attr("reporter").attr("client"),
        py::arg("sabrin_dir") = runtime.attr("directory"), py::arg("task_id") = self.attr("taskid"));
    py::object main = harness.attr("Main")();
    py::set parameters = declared_parameters(main.attr("run"));
    if (parameters.contains("runtime")) {
        set_default(kwargs, "runtime", runtime);
    }
    if (parameters.contains("uid")) {
        set_default(kwargs, "uid", self.attr("uid"));
    }
    py::object engine_run = main.attr("run");
    // The interpreter names the first argument given twice, in the order of the task's
    // arguments.
    for (auto item : kwargs) {
        py::handle given = item.first;
        if (given.equal(py::str("testable")) || given.equal(py::str("reporter"))) {
            interop::raise(interop::builtin("TypeError"),
                           interop::function_text(engine_run) +
                               " got multiple values for keyword argument '" + text(given) +
                               "'");
        }
    }
    return engine_run(py::arg("testable") = self.attr("testscript"),
                      py::arg("reporter") = reporter, **kwargs);
}

}  // namespace

void define_task_run(py::handle cls) {
    interop::def_method(cls, "run", "(self)", &run);
    interop::def_method(cls, "error_handler", "(self, e)", &error_handler);
    interop::def_method(cls, "_run", "(self, **kwargs)", &run_script);
}

}  // namespace tasks
