// BasePlugin: the base class of every plugin of the runner.
//
// A plugin has its 1-based place among the loaded plugins, an on/off switch and an
// error record served by the shared-state manager, so that the job process and every
// forked task process see the same entries. `run` dispatches one stage to the plugin's
// method named after it and records an Exception raised there instead of passing it on.
#include "interop/interop.hpp"
#include "ombrel/plugins/legacy_args.hpp"
#include "ombrel/user_code.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.bases";

using interop::is_true;

std::string stage_message(const char* text, py::handle plugin, py::handle stage) {
    return py::str(text).format(py::arg("plugin") = py::repr(plugin),
                                py::arg("stage") = stage.attr("name"));
}

// Calls the stage method with as many of (obj, reporter) as it declares positional
// parameters after self. Its start is a safe point of a stop of the run: a stop that
// came while the runner prepared the stage ends it before it begins. The method is the
// user's code, which a stop interrupts wherever it waits.
void call_stage_method(const interop::ModuleNames& g, py::handle method, py::handle obj,
                       py::handle reporter) {
    py::object getfullargspec = g["inspect"].attr("getfullargspec");
    const size_t declared = py::len(getfullargspec(method).attr("args"));
    g["sig_handlers"].attr("check_stop_before_start")();
    const ombrel::UserCode user_code;
    if (declared > 2) {
        method(obj, reporter);
    } else if (declared > 1) {
        method(obj);
    } else {
        method();
    }
}

// Opens the plugin's context to carry its failure. A report server out of reach (a
// stopped run gives up on it) costs the report that context, not the failure's record.
void start_for_failure(const interop::ModuleNames& g, py::handle self, py::handle reporter) {
    try {
        reporter.attr("start")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        g["logger"].attr("warning")("The failure of plugin '%s' could not reach the report: %s",
                                    self.attr("name"), error.value());
    }
}

void stop_if_started(py::handle reporter) {
    if (is_true(reporter.attr("started"))) {
        reporter.attr("stop")();
    }
}

void init(py::handle cls, py::object self, py::object runtime) {
    interop::builtin("super")(cls, self).attr("__init__")(runtime);
    py::setattr(self, "index", py::int_(py::len(runtime.attr("plugins")) + 1));
    py::setattr(self, "enabled", py::bool_(true));
    py::setattr(self, "errors", self.attr("runtime").attr("synchro").attr("dict")());
}

py::object name(py::object self) {
    return py::type::of(self).attr("__name__");
}

// The key of a stage's errors: a task stage's is made unique by the task's process id.
py::object fmt_stage_name(const interop::ModuleNames& g, py::object stage) {
    if (stage.attr("scope").is(g["Scope"].attr("task"))) {
        return py::str("{pid}-{stage}").format(py::arg("pid") = g["os"].attr("getpid")(),
                                              py::arg("stage") = stage.attr("value"));
    }
    return stage.attr("value");
}

void error_handler(const interop::ModuleNames& g, py::object self, py::object stage) {
    py::object stage_name = self.attr("fmt_stage_name")(stage);
    py::object errors = self.attr("errors");
    py::tuple info = g["sys"].attr("exc_info")();
    errors[stage_name] = g["utils"].attr("filter_exception")(*info);
    py::object head = py::str("Caught error in plugin '{name}':\n\n")
                          .format(py::arg("name") = self.attr("name"));
    g["logger"].attr("error")(head + py::object(self.attr("errors")[stage_name]));
}

bool has_errors(py::object self, py::object stage) {
    if (stage.is_none()) {
        return is_true(self.attr("errors"));
    }
    py::object key = self.attr("fmt_stage_name")(stage);
    return is_true(self.attr("errors").attr("get")(key, py::none()));
}

py::object get_errors(py::object self, py::object stage) {
    if (!is_true(self.attr("errors"))) {
        return py::none();
    }
    if (stage.is_none()) {
        return py::str(self.attr("errors"));
    }
    py::object key = self.attr("fmt_stage_name")(stage);
    py::str text(self.attr("errors").attr("get")(key, py::str("")));
    return is_true(text) ? py::object(text) : py::object(py::none());
}

void parse_args(const interop::ModuleNames& g, py::object self) {
    if (is_true(self.attr("parser"))) {
        ombrel_plugins::parse_legacy_args(self, g["sys"]);
    }
}

// context_type ("PreJobPlugin", ...) and uid of the plugin's run of `stage`.
void set_context(const interop::ModuleNames& g, py::object self, py::object obj,
                 py::object stage) {
    py::str context_type = py::str("{stage}{scope}Plugin")
        .format(py::arg("stage") = is_true(stage.attr("is_pre")) ? "Pre" : "Post",
                py::arg("scope") = stage.attr("scope").attr("value").attr("capitalize")());
    py::setattr(self, "context_type", context_type);
    py::object id = py::str("{type}-{index}")
                        .format(py::arg("type") = self.attr("context_type"),
                                py::arg("index") = self.attr("index"));
    if (py::object(stage.attr("scope").attr("value")).equal(py::str("task"))) {
        py::setattr(self, "uid", g["TestableId"](id, py::arg("parent") = obj));
    } else {
        py::setattr(self, "uid", g["TestableId"](id));
    }
}

// Calls the stage method; what it raises is recorded by error_handler, and the
// reporter is stopped on every way out. An Exception ends there; an interrupt or an
// exit request (or another exception that is no Exception) is recorded as the stage's
// failure too, as the plugin did not finish its stage, then passes on. A stop acted on
// before the stage began passes on unrecorded: the plugin did nothing.
void call_recording_errors(const interop::ModuleNames& g, py::object self, py::handle method,
                           py::object obj, py::object stage, py::object reporter) {
    try {
        try {
            call_stage_method(g, method, obj, reporter);
        } catch (py::error_already_set& error) {
            if (interop::matches(error, g["sig_handlers"].attr("StoppedBeforeStart"))) {
                throw;
            }
            // the failure reaches the report even when the stage method never
            // opened its plugin context
            interop::HandlingScope handling(error);
            if (!is_true(reporter.attr("started"))) {
                start_for_failure(g, self, reporter);
            }
            self.attr("error_handler")(stage, error.value());
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
        }
    } catch (py::error_already_set& error) {
        interop::HandlingScope handling(error);
        stop_if_started(reporter);
        throw;
    } catch (...) {
        stop_if_started(reporter);
        throw;
    }
    stop_if_started(reporter);
}

void run(const interop::ModuleNames& g, py::object self, py::object obj, py::object stage,
         py::object reporter) {
    py::object logger = g["logger"];
    if (!is_true(self.attr("enabled"))) {
        logger.attr("debug")(
            stage_message("Plugin {plugin} disabled - skipping {stage}", self, stage));
        return;
    }
    stage = g["PluginStage"](stage);
    set_context(g, self, obj, stage);

    py::object method = interop::getattr_or(self, py::object(stage.attr("value")), py::none());
    if (!is_true(method)) {
        return;
    }
    logger.attr("debug")(stage_message("Running plugin {plugin}: {stage}", self, stage));
    call_recording_errors(g, self, method, obj, stage, reporter);
    logger.attr("debug")(stage_message("Finished running plugin {plugin}: {stage}", self, stage));
}

void define_base_plugin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls = interop::make_class(MODULE, "BasePlugin", py::make_tuple(g["Component"]));
    interop::def_method(cls, "__init__", "(self, runtime)",
                        [cls](py::object self, py::object runtime) { init(cls, self, runtime); });
    interop::def_readonly_property(cls, "name", &name);
    interop::def_staticmethod(cls, "fmt_stage_name", "(stage)",
                              [g](py::object stage) { return fmt_stage_name(g, stage); });
    interop::def_method(cls, "error_handler", "(self, stage, e)",
                        [g](py::object self, py::object stage, py::object /*e*/) {
                            error_handler(g, self, stage);
                        });
    interop::def_method(cls, "has_errors", "(self, stage=None)", &has_errors);
    interop::def_method(cls, "get_errors", "(self, stage=None)", &get_errors);
    interop::def_method(cls, "parse_args", "(self)",
                        [g](py::object self) { parse_args(g, self); });
    interop::def_method(
        cls, "run", "(self, obj, stage, reporter)",
        [g](py::object self, py::object obj, py::object stage, py::object reporter) {
            run(g, self, obj, stage, reporter);
        });
    m.attr("BasePlugin") = cls;
}

}  // namespace

PYBIND11_MODULE(bases, m) {
    m.attr("__ombrel_infra__") = true;
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("sig_handlers") = py::module_::import("zelkor.utils.sig_handlers");
    m.attr("Component") = py::module_::import("zelkor.ombrel.base").attr("Component");
    py::module_ stages = py::module_::import("zelkor.ombrel.plugins.stages");
    m.attr("PluginStage") = stages.attr("PluginStage");
    m.attr("Scope") = stages.attr("Scope");
    m.attr("TestableId") = py::module_::import("zelkor.results.context").attr("TestableId");
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("logger") = interop::get_logger(MODULE);

    interop::ModuleNames g(m);
    define_base_plugin(m, g);
}
