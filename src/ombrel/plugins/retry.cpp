// RetryPlugin: section retry switched on from the command line.
//
// The -retry option takes the settings as key=value pairs, a YAML file, JSON text or
// Base64-encoded JSON (or nothing, for the defaults). Before the job runs they are
// checked against the test-script engine's retry schema and left on the runtime as
// `retry_data`, where the engine finds them in every task forked afterwards.
#include "interop/interop.hpp"

#include <string>

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.retry";
constexpr const char* RETRY_OFF = "Retry is off: the --retry settings cannot be used: {e}";

// The help lines after the first one line up under the first in the help output.
std::string retry_help() {
    const std::string indent = "\n" + std::string(33, ' ');
    return "Enable section retry, optionally specify retry options" + indent +
           "using either a YAML file, JSON formatted data," + indent +
           "Key/Value Pairs or Base64 encoded JSON." + indent +
           "Options: retries (default: 3), retry_wait (default: 10)," + indent +
           "sections, section_results.";
}

// Logs "<head>{e}" at debug level with the text of the caught error; anything that is
// not an Exception (an interrupt) goes on.
void log_unless_interrupt(const interop::ModuleNames& g, const char* head,
                          const py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
        throw;
    }
    g["log"].attr("debug")(py::str(head).format(py::arg("e") = py::str(error.value())));
}

py::object format_value(py::object value) {
    if (value.contains(",")) {
        return value.attr("split")(",");
    }
    if (interop::is_true(value.attr("isnumeric")())) {
        return interop::builtin("int")(value);
    }
    py::list single;
    single.append(value);
    return single;
}

// key=value pairs: each value split at "=" into exactly a key and a text.
py::dict pairs_of(const interop::ModuleNames& g, py::handle values) {
    py::dict mapping;
    for (py::handle value : py::iter(values)) {
        std::vector<py::object> parts = interop::unpack(value.attr("split")("="), 2);
        mapping[parts[0]] = g["format_value"](parts[1]);
    }
    return mapping;
}

// Takes the first value naming a YAML file out of `values`; None when there is none.
py::object take_file_argument(py::handle values) {
    py::ssize_t position = 0;
    for (py::handle value : py::iter(values)) {
        if (interop::is_true(value.attr("endswith")("yaml")) ||
            interop::is_true(value.attr("endswith")("yml"))) {
            return values.attr("pop")(position);
        }
        ++position;
    }
    return py::none();
}

void pre_job(const interop::ModuleNames& g, py::object self) {
    py::object runtime = self.attr("runtime");
    py::object values = runtime.attr("args").attr("retry");
    if (values.is_none()) {
        return;
    }
    py::object loader = g["DatafileLoader"](g["retry_datafile_schema"]);
    // the settings' own names, as the option gave them, in what they are told
    const char* const SETTINGS = "";
    if (!interop::is_true(values)) {
        runtime.attr("retry_data") = loader.attr("load")(py::dict(), SETTINGS);
        return;
    }
    try {
        runtime.attr("retry_data") = loader.attr("load")(pairs_of(g, values), SETTINGS);
        return;
    } catch (py::error_already_set& error) {
        log_unless_interrupt(g, "Invalid cli args to parse: {e}", error);
    }
    py::object file_argument = take_file_argument(values);
    try {
        py::object mapping =
            file_argument.is_none()
                ? g["load_dict_from_cli"](values, py::arg("process_values") = true)
                : g["load_dict_from_yaml"](py::arg("loadable") = file_argument);
        runtime.attr("retry_data") = loader.attr("load")(
            mapping, file_argument.is_none() ? py::object(py::str(SETTINGS)) : file_argument);
    } catch (py::error_already_set& error) {
        log_unless_interrupt(g, "Invalid retry cli argument: {e}", error);
        // The user asked for retry and gets none: said where the run's progress shows.
        g["log"].attr("warning")(py::str(RETRY_OFF).format(py::arg("e") = py::str(error.value())));
    }
}

void configure_parser(py::object /*cls*/, py::object parser, py::object legacy_cli) {
    py::object group = parser.attr("add_argument_group")("Retry");
    group.attr("add_argument")(
        interop::is_true(legacy_cli) ? "-retry" : "--retry", py::arg("dest") = "retry",
        py::arg("action") = "store", py::arg("type") = interop::builtin("str"),
        py::arg("nargs") = "*", py::arg("metavar") = "YAML, JSON, Key/value Pairs, Base64 encoded JSON",
        py::arg("help") = retry_help());
}

}  // namespace

PYBIND11_MODULE(retry, m) {
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    m.attr("DatafileLoader") =
        py::module_::import("zelkor.morvit.datafile.loader").attr("DatafileLoader");
    m.attr("retry_datafile_schema") =
        py::module_::import("zelkor.morvit.datafile.schema").attr("retry_datafile_schema");
    m.attr("load_dict_from_cli") = py::module_::import("zelkor.cli.utils").attr("load_dict_from_cli");
    m.attr("load_dict_from_yaml") =
        py::module_::import("zelkor.utils.dicts").attr("load_dict_from_yaml");
    m.attr("log") = interop::get_logger(MODULE);

    interop::def_function(m, "format_value", "(value)", &format_value);

    interop::ModuleNames g(m);
    py::object cls = interop::make_class(MODULE, "RetryPlugin", py::make_tuple(g["BasePlugin"]));
    interop::def_method(cls, "configure_parser", "(cls, parser, legacy_cli=True)", &configure_parser);
    interop::def_method(cls, "pre_job", "(self, job)",
                        [g](py::object self, py::object /*job*/) { pre_job(g, self); });
    m.attr("RetryPlugin") = cls;
}
