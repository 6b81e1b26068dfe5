// The job log, one log per task, and warnings sent to logging.
//
// In the job process the managed task-log handler on the root logger writes the job log
// from pre_job to post_job. A task process, forked with that state, points the same
// handler at its own task log, while the runner's loggers ("zelkor.ombrel" and below)
// stop propagating and write to the job log and the console instead.
#include "ombrel/plugins/logs/logs.hpp"

namespace logs {

namespace {

const char* const RUNNER_LOGGER = "zelkor.ombrel";

py::object root_logger(const interop::ModuleNames& g) {
    return g["logging"].attr("root");
}

py::object managed_handler(const interop::ModuleNames& g, const char* name) {
    return g["managed_handlers"].attr(name);
}

void define_task_log_plugin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls = plugin_class(g, "TaskLogPlugin");

    interop::def_method(cls, "__init__", "(self, *args, **kwargs)",
                        [cls](py::object self, py::tuple args, py::dict kwargs) {
                            interop::builtin("super")(cls, self).attr("__init__")(*args, **kwargs);
                            py::setattr(self, "tasklog_handler", py::none());
                        });

    interop::def_method(
        cls, "pre_task", "(self, task)",
        [g](py::object self, py::object task) {
            py::setattr(self, "tasklog_handler", managed_handler(g, "tasklog"));
            py::object handler = self.attr("tasklog_handler");
            // joined as text: a directory given with a trailing separator keeps it
            handler.attr("changeFile")(py::str("{}/TaskLog.{}").format(
                py::str(self.attr("runtime").attr("directory")), py::str(task.attr("taskid"))));
            handler.attr("enableForked")();
            root_logger(g).attr("addHandler")(handler);
        });

    interop::def_method(
        cls, "post_task", "(self, task)",
        [g](py::object self, py::object /*task*/) {
            py::object handler = self.attr("tasklog_handler");
            handler.attr("disableForked")();
            root_logger(g).attr("removeHandler")(handler);
        });

    m.attr("TaskLogPlugin") = cls;
}

void define_job_log_plugin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls = plugin_class(g, "JobLogPlugin");

    interop::def_method(
        cls, "pre_job", "(self, job)",
        [g](py::object self, py::object job) {
            py::setattr(self, "joblog",
                        g["os"].attr("path").attr("join")(
                            self.attr("runtime").attr("directory"),
                            py::str("JobLog.{job.name}").format(py::arg("job") = job)));
            py::setattr(self, "tasklog_handler", managed_handler(g, "tasklog"));
            py::object handler = self.attr("tasklog_handler");
            handler.attr("changeFile")(self.attr("joblog"));
            root_logger(g).attr("addHandler")(handler);
        });

    interop::def_method(
        cls, "pre_task", "(self, task)",
        [g](py::object self, py::object /*task*/) {
            py::setattr(self, "module_logger", g["logging"].attr("getLogger")(RUNNER_LOGGER));
            py::setattr(self, "task_handler", g["TaskLogHandler"](self.attr("joblog")));
            py::object module_logger = self.attr("module_logger");
            module_logger.attr("addHandler")(self.attr("task_handler"));
            module_logger.attr("addHandler")(managed_handler(g, "screen"));
            py::setattr(module_logger, "propagate", py::bool_(false));
        });

    interop::def_method(
        cls, "post_task", "(self, task)",
        [g](py::object self, py::object /*task*/) {
            py::object task_handler = self.attr("task_handler");
            task_handler.attr("close")();
            py::object module_logger = self.attr("module_logger");
            module_logger.attr("removeHandler")(task_handler);
            module_logger.attr("removeHandler")(managed_handler(g, "screen"));
        });

    interop::def_method(
        cls, "post_job", "(self, job)",
        [g](py::object self, py::object /*job*/) {
            py::object handler = self.attr("tasklog_handler");
            handler.attr("close")();
            root_logger(g).attr("removeHandler")(handler);
        });

    m.attr("JobLogPlugin") = cls;
}

void define_log_warnings(py::module_& m, const interop::ModuleNames& g) {
    py::object cls = plugin_class(g, "LogWarnings");
    interop::def_method(cls, "pre_job", "(self)", [g](py::object /*self*/) {
        g["enable_deprecation_warnings"]();
        g["enable_warnings_to_log"]();
    });
    m.attr("LogWarnings") = cls;
}

}  // namespace

void define_log_file_plugins(py::module_& m, const interop::ModuleNames& g) {
    define_task_log_plugin(m, g);
    define_job_log_plugin(m, g);
    define_log_warnings(m, g);
}

}  // namespace logs
