// Log plugins: the job log and one log per task, warnings sent to logging, and the live
// log viewer run beside the job. Module names the plugins use (the log services, the
// process and socket modules) are read at call time, so replacing one takes effect.
#include "ombrel/plugins/logs/logs.hpp"

namespace py = pybind11;

namespace logs {

py::object plugin_class(const interop::ModuleNames& g, const char* name) {
    return interop::make_class(MODULE, name, py::make_tuple(g["BasePlugin"]));
}

}  // namespace logs

PYBIND11_MODULE(logs, m) {
    for (const char* name : {"atexit", "logging", "os", "secrets", "socket", "subprocess", "sys"}) {
        m.attr(name) = py::module_::import(name);
    }
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    py::module_ log = py::module_::import("zelkor.log");
    m.attr("managed_handlers") = log.attr("managed_handlers");
    m.attr("TaskLogHandler") = log.attr("TaskLogHandler");
    py::module_ log_warnings = py::module_::import("zelkor.log.warnings");
    m.attr("enable_deprecation_warnings") = log_warnings.attr("enable_deprecation_warnings");
    m.attr("enable_warnings_to_log") = log_warnings.attr("enable_warnings_to_log");
    m.attr("logger") = interop::get_logger(logs::MODULE);

    interop::ModuleNames g(m);
    logs::define_log_file_plugins(m, g);
    logs::define_liveview_plugin(m, g);
}
