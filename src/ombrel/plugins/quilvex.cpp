// QuilvexPlugin: after the job, on request, one HTML page with the run's report
// details and, for every section inside a task's sections, its slice of the task log.
//
// The slices are found only through the log entries of the report details; the page
// is rendered from the package's "log_view_template.html" and written into the
// run-information directory, then copied into the directory the option names.
#include "interop/interop.hpp"
#include "interop/lazy_import.hpp"
#include "ombrel/plugins/text_files.hpp"

#include <array>

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.quilvex";
const char* const TEMPLATE_NAME = "log_view_template.html";
const char* const PAGE_NAME = "TaskLog.%s.html";
const char* const OPTION_HELP =
    "Directory to generate HTML logs in addition to any existing log files. \n"
    "Note - will increase archive size due to log duplication.";
// pixels per line of a log slice's box, counted with two lines of margin
constexpr int LINE_HEIGHT = 14;
constexpr std::array<const char*, 4> METADATA_KEYS = {"swversion", "hwversion", "fwversion",
                                                      "tstversion"};

using interop::is_true;

// Passed, plus every kind of result that the summary counts at least once.
py::object get_overall_result(const interop::ModuleNames& g, py::handle summary) {
    static constexpr std::array<std::pair<const char*, const char*>, 5> kCounted = {{
        {"failed", "Failed"},
        {"errored", "Errored"},
        {"aborted", "Aborted"},
        {"blocked", "Blocked"},
        {"skipped", "Skipped"},
    }};
    py::object result = g["Passed"];
    for (const auto& [count, name] : kCounted) {
        if (py::object(summary.attr(count)).not_equal(py::int_(0))) {
            result = result + g[name];
        }
    }
    return result;
}

// The text of timedelta(0, seconds) without its fraction of a second.
py::object convert_seconds_to_hhmmss(const interop::ModuleNames& g, py::handle seconds) {
    py::str text(g["timedelta"](0, seconds));
    return text.attr("split")(".")[py::int_(0)];
}

// Those of the version keys that the section's `extra` holds, in the keys' order.
py::dict section_metadata(py::handle section) {
    py::object extra = section.attr("extra");
    py::dict metadata;
    for (const char* key : METADATA_KEYS) {
        if (extra.contains(key)) {
            metadata[key] = extra[key];
        }
    }
    return metadata;
}

// Sets the entry of `section.fullid` in `logs` to the section's log slice: the first
// section of a fullid gives the entry its place, the last its slice.
void add_log_entry(const interop::ModuleNames& g, py::handle runtime, py::dict& logs,
                   py::handle section) {
    py::object slice = section.attr("logs");
    py::object path = g["os"].attr("path").attr("join")(runtime.attr("directory"), slice["file"]);
    py::object data = ombrel_plugins::read_log_slice(path, slice["begin"], slice["size"]);
    py::object entry = logs.attr("setdefault")(section.attr("fullid"), py::dict());
    entry["data"] = data;
    entry["height"] = (data.attr("count")("\n") + py::int_(2)) * py::int_(LINE_HEIGHT);
}

py::dict collect_logs(const interop::ModuleNames& g, py::handle runtime, py::handle testsuite) {
    py::dict logs;
    for (py::handle task : testsuite.attr("tasks")) {
        for (py::handle section : task.attr("sections")) {
            py::dict metadata = section_metadata(section);
            if (!metadata.empty()) {
                py::setattr(section, "metadata", metadata);
            }
            for (py::handle nested : section.attr("sections")) {
                if (interop::has_attribute(nested, "logs")) {
                    add_log_entry(g, runtime, logs, nested);
                }
            }
        }
    }
    return logs;
}

py::dict render_context(const interop::ModuleNames& g, py::handle testsuite, py::dict logs) {
    py::object summary = testsuite.attr("summary");
    py::dict context;
    context["testsuite"] = testsuite;
    context["logs"] = logs;
    context["date"] = py::str(testsuite.attr("stoptime").attr("date")());
    // the report's own result: the counts alone miss what failed outside the sections
    py::object overall = interop::getattr_or(testsuite, "result", py::none());
    if (overall.is_none()) {
        overall = get_overall_result(g, summary);
    }
    context["overall_result"] = py::str(overall).attr("upper")();
    context["total_pass"] = summary.attr("passed") + summary.attr("passx");
    context["total_fail"] = summary.attr("failed") + summary.attr("errored") +
                            summary.attr("aborted") + summary.attr("blocked");
    return context;
}

py::object render_page(const interop::ModuleNames& g, py::dict context) {
    // The module imports Environment and PackageLoader on their first read.
    py::object environment = g["Environment"](
        py::arg("loader") = g["PackageLoader"]("zelkor.ombrel", "templates"));
    environment.attr("filters")["runtime_formatter"] = g["convert_seconds_to_hhmmss"];
    return environment.attr("get_template")(TEMPLATE_NAME).attr("render")(context);
}

// The page's file name: "TaskLog.<job name>.html", unless a task's log has that name (a
// task id "<job name>.html"). The page never replaces a log: it then goes to the first of
// "TaskLog.<job name>.view.html", "TaskLog.<job name>.view2.html", ... that no task
// log has.
py::object page_name(const interop::ModuleNames& g, py::handle job, py::handle testsuite) {
    py::set task_logs;
    for (py::handle task : testsuite.attr("tasks")) {
        py::object task_id = interop::getattr_or(task, "id", py::none());
        if (!task_id.is_none()) {
            task_logs.add(py::str("TaskLog.") + py::str(task_id));
        }
    }
    py::object job_name = job.attr("name");
    py::object usual = interop::percent(PAGE_NAME, job_name);
    py::object name = usual;
    for (int number = 1; task_logs.contains(name); ++number) {
        std::string view = number == 1 ? ".view" : ".view" + std::to_string(number);
        name = py::str("TaskLog.{}{}.html").format(job_name, view);
    }
    if (!name.is(usual)) {
        g["logger"].attr("warning")(
            py::str("A task's log is named {}: the HTML log view is written as {}")
                .format(usual, name));
    }
    return name;
}

void post_job(const interop::ModuleNames& g, py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    py::object html_logs = runtime.attr("args").attr("html_logs");
    if (html_logs.is_none()) {
        html_logs = py::bool_(true);
    }
    py::setattr(self, "html_logs", html_logs);
    if (!is_true(html_logs)) {
        return;
    }
    g["logger"].attr("info")("Generating HTML report file");

    py::object testsuite = job.attr("details")();
    py::dict logs = collect_logs(g, runtime, testsuite);
    py::object page = render_page(g, render_context(g, testsuite, logs));

    py::object path = g["os"].attr("path");
    py::object name = page_name(g, job, testsuite);
    py::object written = path.attr("join")(runtime.attr("directory"), name);
    ombrel_plugins::write_text_file(written, page);

    if (html_logs.is(py::bool_(true))) {
        return;
    }
    py::object target = path.attr("join")(html_logs, name);
    py::object directory = path.attr("dirname")(target);
    if (!is_true(path.attr("exists")(directory))) {
        g["utils"].attr("makedirs")(directory);
    }
    if (!is_true(g["utils"].attr("same_file")(written, target))) {  // DIR is the run's directory
        g["files"].attr("copy_file")(written, target);
    }
}

py::object configure_parser(py::object /*cls*/, py::object parser, py::object legacy_cli) {
    py::object group = parser.attr("add_argument_group")("HTML Logging");
    group.attr("add_argument")(is_true(legacy_cli) ? "-html_logs" : "--html-logs",
                               py::arg("dest") = "html_logs", py::arg("nargs") = "?",
                               py::arg("metavar") = "DIR", py::arg("default") = false,
                               py::arg("help") = OPTION_HELP);
    return parser;
}

void define_plugin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls =
        interop::make_class(MODULE, "QuilvexPlugin", py::make_tuple(g["BasePlugin"]));
    interop::def_classmethod(cls, "configure_parser", "(cls, parser, legacy_cli=True)",
                             &configure_parser);
    interop::def_method(
        cls, "post_job", "(self, job)",
        [g](py::object self, py::object job) { post_job(g, self, job); });
    m.attr("QuilvexPlugin") = cls;
}

}  // namespace

PYBIND11_MODULE(quilvex, m) {
    m.attr("__ombrel_infra__") = true;
    m.attr("os") = py::module_::import("os");
    m.attr("files") = py::module_::import("zelkor.utils.files");
    m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");
    interop::lazy_from_import(m, "jinja2", {"Environment", "PackageLoader"});
    py::module_ results = py::module_::import("zelkor.results");
    for (const char* name : {"Passed", "Failed", "Errored", "Aborted", "Blocked", "Skipped"}) {
        m.attr(name) = results.attr(name);
    }
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    m.attr("logger") = interop::get_logger(MODULE);

    interop::ModuleNames g(m);
    interop::def_function(
        m, "get_overall_result", "(summary)",
        [g](py::object summary) { return get_overall_result(g, summary); });
    interop::def_function(
        m, "convert_seconds_to_hhmmss", "(seconds)",
        [g](py::object seconds) { return convert_seconds_to_hhmmss(g, seconds); });
    define_plugin(m, g);
}
