// PluginManager: the one object per process that owns the run's plugins.
//
// It builds the plugins of the plugin configuration in their order, lets them be found
// by position or by class name, and drives them through a stage: pre stages in load
// order, post stages in reverse. When a plugin fails a pre stage, the plugins after it
// are left out and the counterpart post stage runs at once on it and every plugin
// before it, nearest first, so that what already ran cleans up.
#include "interop/interop.hpp"
#include "ombrel/plugins/legacy_args.hpp"

#include <optional>
#include <string>

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.manager";

using interop::is_true;

std::string legacy_banner_head() {
    const std::string rule(80, '#');
    return "\n" + rule + "\n" + "#" + std::string(26, ' ') + "LEGACY OMBREL PLUGIN DETECTED" +
           std::string(23, ' ') + "#\n" + rule + "\n" + "Warning:\n" + "\n" +
           "  You are using a legacy zelkor Ombrel plugin design that defines Plugin.parser.\n" +
           "The latest design since v5.1 switched to Plugin.configure_parser() api instead.\n" +
           "Please contact the plugin owners to upgrade the following plugins:\n";
}

std::string legacy_banner_foot() {
    return "\n" + std::string(80, '#') + "\n" + std::string(12, ' ');
}

// Runs `stage` on `plugin` with a new plugin reporter from the top reporter.
void run_plugin(py::handle top_reporter, py::handle plugin, py::handle obj, py::handle stage) {
    py::object reporter = top_reporter.attr("plugin")(py::arg("plugin") = plugin,
                                                      py::arg("obj") = obj);
    plugin.attr("run")(py::arg("obj") = obj, py::arg("stage") = stage,
                       py::arg("reporter") = reporter);
}

void init(py::handle cls, py::object self, py::tuple args, py::dict kwargs) {
    interop::builtin("super")(cls, self).attr("__init__")(*args, **kwargs);
    py::setattr(self, "_plugins", py::list());
}

py::iterator iterate(py::object self) {
    return py::iter(self.attr("_plugins"));
}

py::ssize_t length(py::object self) {
    return static_cast<py::ssize_t>(py::len(self.attr("_plugins")));
}

// By position (an index or a slice), else by class name.
py::object get_item(py::object self, py::object key) {
    if (py::isinstance<py::int_>(key) || py::isinstance<py::slice>(key)) {
        return self.attr("_plugins")[key];
    }
    for (py::handle plugin : py::iter(self.attr("_plugins"))) {
        if (py::object(plugin.attr("name")).equal(key)) {
            return py::reinterpret_borrow<py::object>(plugin);
        }
    }
    interop::raise(interop::builtin("ValueError"),
                   interop::percent("No such plugin known: %s", key));
}

// Runs the counterpart post stage of a pre stage on the plugins of `pass` from
// `position` back to the first, nearest first.
void undo(py::handle top_reporter, const py::list& pass, py::ssize_t position, py::handle obj,
          py::handle stage) {
    py::object post_stage = stage.attr("counterpart");
    for (py::ssize_t back = position; back >= 0; --back) {
        run_plugin(top_reporter, pass[back], obj, post_stage);
    }
}

// Each plugin stage is a safe point of a stop of the run. In a pre stage, a stop, and
// an interrupt or exit request out of a plugin, end the pass as a failure does: what
// ran is undone, and the request then passes on. The run's close has begun then, so
// the undoing runs whole. A post stage is never cut short: such a request passes on
// once every plugin has run.
void run(const interop::ModuleNames& g, py::object self, py::object obj, py::object stage) {
    stage = g["PluginStage"](stage);
    py::list plugins = self.attr("_plugins");
    const bool pre = is_true(stage.attr("is_pre"));
    py::list pass = pre ? plugins : py::list(interop::builtin("reversed")(plugins));
    py::object top_reporter = self.attr("runtime").attr("reporter");
    py::object sig_handlers = g["sig_handlers"];

    std::optional<py::error_already_set> held;
    const py::ssize_t count = static_cast<py::ssize_t>(py::len(pass));
    for (py::ssize_t position = 0; position <= count; ++position) {
        if (pre && is_true(sig_handlers.attr("stop_pending")())) {
            sig_handlers.attr("begin_close")();
            undo(top_reporter, pass, position - 1, obj, stage);
            interop::raise_object(interop::builtin("KeyboardInterrupt")());
        }
        if (position == count) {
            break;
        }
        py::object plugin = pass[position];
        py::setattr(self, "current", plugin);
        try {
            run_plugin(top_reporter, plugin, obj, stage);
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_Exception)) {
                throw;
            }
            interop::HandlingScope handling(error);
            if (pre) {
                // a plugin stopped before its stage began has nothing to undo
                const bool began = !interop::matches(error, sig_handlers.attr("StoppedBeforeStart"));
                sig_handlers.attr("begin_close")();
                undo(top_reporter, pass, began ? position : position - 1, obj, stage);
                throw;
            }
            if (!held) {
                held.emplace(error);
            }
            continue;
        }
        if (pre && is_true(plugin.attr("has_errors")(stage))) {
            undo(top_reporter, pass, position, obj, stage);
            break;
        }
    }
    if (held) {
        throw py::error_already_set(*held);
    }
}

py::tuple errored_plugins(py::object self, py::object stage) {
    py::list errored;
    for (py::handle plugin : py::iter(self.attr("_plugins"))) {
        if (is_true(plugin.attr("has_errors")(stage))) {
            errored.append(plugin);
        }
    }
    return py::tuple(errored);
}

bool has_errors(py::object self, py::object stage) {
    for (py::handle plugin : py::iter(self.attr("_plugins"))) {
        if (is_true(plugin.attr("has_errors")(stage))) {
            return true;
        }
    }
    return false;
}

// Parses the options of plugins of the legacy design (a `parser` attribute), and warns
// once about all of them.
void parse_plugin_args(const interop::ModuleNames& g, py::object self) {
    py::list legacy;
    for (py::handle plugin : py::iter(self.attr("_plugins"))) {
        if (interop::has_attribute(plugin, "parser") && is_true(plugin.attr("parser"))) {
            legacy.append(plugin);
            ombrel_plugins::parse_legacy_args(plugin, g["sys"]);
        }
    }
    if (py::len(legacy) == 0) {
        return;
    }
    py::str text(legacy_banner_head());
    for (py::handle plugin : legacy) {
        py::handle plugin_class = py::type::handle_of(plugin);
        text = text + py::str("\n    - ") + plugin_class.attr("__module__") + py::str(".") +
               plugin_class.attr("__qualname__");
    }
    text = text + py::str(legacy_banner_foot());
    g["warnings"].attr("warn")(text, py::arg("category") = interop::builtin("DeprecationWarning"));
}

// The enabled (name, entry) pairs of the plugin configuration, in a stable sort on the
// entries' orders, all read before anything is built.
py::list enabled_in_order(py::object data) {
    py::list enabled;
    for (py::handle item : py::iter(data.attr("items")())) {
        std::vector<py::object> pair = interop::unpack(item, 2);
        if (is_true(pair[1]["enabled"])) {
            enabled.append(py::make_tuple(pair[0], pair[1]));
        }
    }
    py::list orders;
    for (py::handle pair : enabled) {
        orders.append(pair[py::int_(1)]["order"]);
    }
    py::object positions =
        interop::builtin("sorted")(interop::builtin("range")(py::len(enabled)),
                                   py::arg("key") = orders.attr("__getitem__"));
    py::list ordered;
    for (py::handle position : positions) {
        ordered.append(enabled[position]);
    }
    return ordered;
}

void load(const interop::ModuleNames& g, py::object self, py::object data) {
    py::list ordered = enabled_in_order(data);
    for (py::handle pair : ordered) {
        py::object name = pair[py::int_(0)];
        py::object entry = pair[py::int_(1)];
        py::object plugin_class = entry["class"];
        // a copy: the entry's own mapping is never changed
        py::dict kwargs = interop::builtin("dict")(entry["kwargs"]);
        if (!kwargs.contains("runtime")) {
            kwargs["runtime"] = self.attr("runtime");
        }
        py::object plugin;
        try {
            plugin = plugin_class(**kwargs);
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_Exception)) {
                interop::HandlingScope handling(error);
                g["logger"].attr("error")(
                    interop::percent("Caught exception while instanciating %s", name));
            }
            throw;
        }
        self.attr("_plugins").attr("append")(plugin);
    }
    g["logger"].attr("debug")(interop::percent("Instantiated the following plugins: %s", ordered));
}

void define_plugin_manager(py::module_& m, const interop::ModuleNames& g) {
    py::object cls =
        interop::make_class(MODULE, "PluginManager", py::make_tuple(g["Component"]));
    interop::def_method(cls, "__init__", "(self, *args, **kwargs)",
                        [cls](py::object self, py::tuple args, py::dict kwargs) {
                            init(cls, self, args, kwargs);
                        });
    interop::def_method(cls, "__iter__", "(self)", &iterate);
    interop::def_method(cls, "__len__", "(self)", &length);
    interop::def_method(cls, "__getitem__", "(self, key)", &get_item);
    interop::def_method(cls, "run", "(self, obj, stage)",
                        [g](py::object self, py::object obj, py::object stage) {
                            run(g, self, obj, stage);
                        });
    interop::def_method(cls, "errored_plugins", "(self, stage=None)", &errored_plugins);
    interop::def_method(cls, "has_errors", "(self, stage=None)", &has_errors);
    interop::def_method(cls, "parse_plugin_args", "(self)",
                        [g](py::object self) { parse_plugin_args(g, self); });
    interop::def_method(cls, "load", "(self, data)",
                        [g](py::object self, py::object data) { load(g, self, data); });
    m.attr("PluginManager") = cls;
}

}  // namespace

PYBIND11_MODULE(manager, m) {
    m.attr("__ombrel_infra__") = true;
    m.attr("sys") = py::module_::import("sys");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("sig_handlers") = py::module_::import("zelkor.utils.sig_handlers");
    m.attr("Component") = py::module_::import("zelkor.ombrel.base").attr("Component");
    m.attr("PluginStage") =
        py::module_::import("zelkor.ombrel.plugins.stages").attr("PluginStage");
    m.attr("logger") = interop::get_logger(MODULE);

    interop::ModuleNames g(m);
    define_plugin_manager(m, g);
}
