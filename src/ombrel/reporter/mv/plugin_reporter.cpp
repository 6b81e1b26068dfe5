// MVPluginReporter: the reporter of one run of one plugin at one stage. It reaches the
// report only when started (by the stage method or by a failing stage) and closes the
// plugin's context with the plugin's errors as an Errored result.
#include "ombrel/reporter/mv/mv.hpp"

#include <string>
#include <vector>

namespace mv {

namespace {

constexpr const char* kPassxOnFail = "reporter.plugin.passx_on_fail";

void init(py::object self, py::object plugin, py::object obj, py::tuple args, py::dict kwargs) {
    const interop::ModuleNames g(MODULE);
    // The base initialiser runs first and takes the arguments that this class does not name
    // itself.
    init_base(g["ContextReporter"], self, args, kwargs);
    self.attr("plugin") = plugin;
    self.attr("obj") = obj;
    // Read once per reporter, then handed to the contexts made by report; a later configuration
    // change does not affect this reporter.
    self.attr("passx_on_fail") = g["configuration"].attr("get")(kPassxOnFail);
    // start and stop set this flag but do not test it, so a caller that must not open or close the
    // context twice has to check it.
    self.attr("started") = false;
}

void start(py::object self) {
    const interop::ModuleNames g(MODULE);
    py::object plugin = self.attr("plugin");
    py::object obj = self.attr("obj");
    py::dict fields;
    fields["id"] = py::str(plugin.attr("uid"));
    fields["name"] = plugin.attr("name");
    fields["type"] = plugin.attr("context_type");
    // obj is asked for both identifiers on their own terms: one that has a taskid and a uid sends
    // both, one that has neither sends none, and a false value counts as absent.
    py::object task_id = true_attr(obj, "taskid");
    if (!task_id.is_none()) fields["task_id"] = task_id;
    py::object job_id = true_attr(obj, "uid");
    if (!job_id.is_none()) fields["job_id"] = job_id;
    py::object logfile = true_attr(plugin, "logfile");
    // A plugin without a log file of its own is reported with the current task log's file.
    fields["logfile"] = logfile.is_none()
                            ? g["managed_handlers"].attr("tasklog").attr("logfile")
                            : logfile;
    py::object client = self.attr("client");
    // With no client nothing is sent, yet started still becomes true, so the flag shows that start
    // ran and not that the report holds the plugin.
    if (interop::is_true(client)) {
        client.attr("start_plugin")(**fields);
    }
    self.attr("started") = true;
}

void stop(py::object self) {
    const interop::ModuleNames g(MODULE);
    py::object plugin = self.attr("plugin");
    py::dict fields;
    // There is no fallback to the task log here, unlike in start; without a log file of the
    // plugin's own the key is left out.
    py::object logfile = true_attr(plugin, "logfile");
    if (!logfile.is_none()) fields["logfile"] = logfile;
    py::object errors = plugin.attr("get_errors")();
    // The plugin's errors travel together as the data of one Errored result. With no errors no
    // result keyword is sent, so this call does not claim a pass.
    if (interop::is_true(errors)) {
        fields["result"] = g["Errored"].attr("clone")(py::arg("reason") = "Caught error in Plugin",
                                                      py::arg("data") = errors);
    }
    py::object client = self.attr("client");
    if (interop::is_true(client)) {
        client.attr("stop_plugin")(**fields);
    }
    self.attr("started") = false;
}

// Extra positional arguments are accepted and dropped; other keywords, such as suppress or type_,
// go on to the context.
py::object report(py::object self, py::object name, py::tuple, py::dict kwargs) {
    const interop::ModuleNames g(MODULE);
    // `name` always binds to this method's own parameter; only these two can repeat.
    for (const char* key : {"client", "passx_on_fail"}) {
        if (kwargs.contains(key)) {
            interop::raise(PyExc_TypeError,
                           std::string("zelkor.ombrel.reporter.mv.MVPluginContext() got multiple "
                                       "values for keyword argument '") + key + "'");
        }
    }
    return g["MVPluginContext"](py::arg("name") = name, py::arg("client") = self.attr("client"),
                                py::arg("passx_on_fail") = self.attr("passx_on_fail"),
                                **kwargs);
}

}  // namespace

void define_plugin_reporter(py::module_& m) {
    py::object cls = interop::make_class(MODULE, "MVPluginReporter",
                                         py::make_tuple(m.attr("ContextReporter")));
    interop::def_method(cls, "__init__", "(self, *args, plugin, obj, **kwargs)", &init);
    // The class argument is ignored: the call goes to the module's report_func, looked up at call
    // time.
    interop::def_classmethod(
        cls, "report_func", "(cls, name, suppress=None, type_=None)",
        [](py::object, py::object name, py::object suppress, py::object type_) {
            return interop::ModuleNames(MODULE)["report_func"](name, suppress, type_);
        });
    interop::def_method(cls, "start", "(self)", &start);
    interop::def_method(cls, "stop", "(self)", &stop);
    interop::def_method(cls, "report", "(self, name, *args, **kwargs)", &report);
    interop::def_method(cls, "child", "(self, section)",
                        [](py::object self, py::object section) {
                            return interop::ModuleNames(MODULE)["MVPluginSectionReporter"](
                                section, py::arg("parent") = self);
                        });
    m.attr("MVPluginReporter") = cls;
}

}  // namespace mv
