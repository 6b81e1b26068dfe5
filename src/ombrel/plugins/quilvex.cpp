// QuilvexPlugin: after the job, on request, one HTML page with the run's report
// details and, for every section inside a task's sections, its slice of the task log.
//
// The slices are found only through the log entries of the report details; the page
// is rendered from the package's "log_view_template.html" and written into the
// run-information directory, then into the directory the option names. It shows the
// run's result as the final report has it, and why a run failed: the job's errors and
// failed plugin runs at its top, and for each task that did not pass its reason and
// failed plugin runs. When a run that did not pass changed its report after post_job
// wrote the page (a later plugin failed, the report files could not be written), or its
// post_job stage never reached this plugin or came before the job's report was closed (a
// failed pre_job stage), the runner calls `show_failed_run` at its very end, which
// writes it anew.
#include "interop/interop.hpp"
#include "interop/lazy_import.hpp"
#include "ombrel/plugins/text_files.hpp"
#include "ombrel/report_details.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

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
const char* const NO_PAGE =
    "The HTML log view {} is not written: the run's report could not be read back ({})";
const char* const NOT_PASSED = "The run did not pass";
const char* const UNFINISHED_REPORT =
    "The job's report is not closed (its pre_job stage failed): the HTML log view is "
    "written at the end of the run";
// Kept on the plugin: the pages written, whether they show the run failed, and the
// fingerprint of the report they were written from.
const char* const PAGE_PATHS = "page_paths";
const char* const SHOWS_FAILURE = "files_show_failure";
const char* const WRITTEN_FROM = "files_report";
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

// The tracebacks of an error text: a plugin run's error record (the text of a mapping
// from stage key to traceback) gives each of its tracebacks, any other text itself.
py::list error_texts(const interop::ModuleNames& g, py::handle error) {
    py::list texts;
    if (error.is_none()) {
        return texts;
    }
    py::str text(error);
    if (is_true(text.attr("startswith")("{"))) {
        try {
            py::object record = g["literal_eval"](text);
            if (py::isinstance<py::dict>(record)) {
                for (py::handle traceback : record.attr("values")()) {
                    texts.append(py::str(traceback));
                }
                return texts;
            }
        } catch (py::error_already_set& failure) {
            if (!failure.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    texts.append(text);
    return texts;
}

// An error text's whole, for the page: its tracebacks, a blank line between them.
py::object error_text(const interop::ModuleNames& g, py::handle error) {
    return py::str("\n\n").attr("join")(error_texts(g, error));
}

// What an error text says in one line: the last line of each of its tracebacks (the
// error's type and message).
py::object error_line(const interop::ModuleNames& g, py::handle error) {
    py::list lines;
    for (py::handle text : error_texts(g, error)) {
        py::list own = text.attr("strip")().attr("splitlines")();
        if (py::len(own) > 0) {
            lines.append(own[py::len(own) - 1]);
        }
    }
    return py::str("; ").attr("join")(lines);
}

py::object render_page(const interop::ModuleNames& g, py::dict context) {
    // The module imports Environment and PackageLoader on their first read.
    py::object environment = g["Environment"](
        py::arg("loader") = g["PackageLoader"]("zelkor.ombrel", "templates"));
    environment.attr("filters")["runtime_formatter"] = g["convert_seconds_to_hhmmss"];
    environment.attr("filters")["error_text"] =
        py::cpp_function([g](py::object error) { return error_text(g, error); });
    environment.attr("filters")["error_line"] =
        py::cpp_function([g](py::object error) { return error_line(g, error); });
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

bool passing(py::handle upper_result) {
    py::str text(upper_result);
    return text.equal(py::str("PASSED")) || text.equal(py::str("PASSX"));
}

// Removes the pages this run wrote and, in the directory asked for (when it is not the
// run-information directory, where a task's log may bear the name), a page of the job.
void remove_pages(const interop::ModuleNames& g, py::handle self, py::handle job,
                  py::handle html_logs) {
    std::vector<std::pair<py::object, py::object>> files;
    for (py::handle written : interop::getattr_or(self, PAGE_PATHS, py::list())) {
        files.emplace_back(py::reinterpret_borrow<py::object>(written), py::none());
    }
    py::object runtime_dir = self.attr("runtime").attr("directory");
    if (!html_logs.is(py::bool_(true)) &&
        is_true(g["os"].attr("path").attr("isdir")(html_logs)) &&
        !is_true(g["utils"].attr("same_file")(html_logs, runtime_dir))) {
        files.emplace_back(g["os"].attr("path").attr("join")(
                               html_logs, interop::percent(PAGE_NAME, job.attr("name"))),
                           py::none());
    }
    ombrel_plugins::write_or_remove(files);
}

// The request of the run, set on the plugin: true, a directory to copy into, or false.
py::object take_request(py::handle self) {
    py::object html_logs = self.attr("runtime").attr("args").attr("html_logs");
    if (html_logs.is_none()) {
        html_logs = py::bool_(true);
    }
    py::setattr(self, "html_logs", html_logs);
    return html_logs;
}

// Renders the page of the report details `testsuite` and writes it whole into the
// run-information directory, then into the directory asked for. The paths written are
// kept on the plugin, with whether the page shows the run failed.
void write_page(const interop::ModuleNames& g, py::handle self, py::handle job,
                py::handle testsuite, py::handle html_logs) {
    py::object runtime = self.attr("runtime");
    py::dict logs = collect_logs(g, runtime, testsuite);
    py::dict context = render_context(g, testsuite, logs);
    py::object page = render_page(g, context);

    py::object path = g["os"].attr("path");
    py::object name = page_name(g, job, testsuite);
    py::object written = path.attr("join")(runtime.attr("directory"), name);
    py::list paths;
    paths.append(written);
    py::setattr(self, PAGE_PATHS, paths);
    ombrel_plugins::write_or_remove({{written, page}});

    if (!html_logs.is(py::bool_(true))) {
        py::object target = path.attr("join")(html_logs, name);
        py::object directory = path.attr("dirname")(target);
        if (!is_true(path.attr("exists")(directory))) {
            g["utils"].attr("makedirs")(directory);
        }
        if (!is_true(g["utils"].attr("same_file")(written, target))) {  // DIR is the run's
            paths.append(target);
            ombrel_plugins::write_or_remove({{target, page}});
        }
    }
    py::setattr(self, SHOWS_FAILURE, py::bool_(!passing(context["overall_result"])));
    py::setattr(self, WRITTEN_FROM, ombrel_plugins::report_fingerprint(testsuite));
}

void post_job(const interop::ModuleNames& g, py::object self, py::object job) {
    py::object html_logs = take_request(self);
    if (!is_true(html_logs)) {
        return;
    }
    g["logger"].attr("info")("Generating HTML report file");
    py::object testsuite = ombrel_report::paged_details(job);
    if (testsuite.attr("stoptime").is_none()) {
        g["logger"].attr("info")(UNFINISHED_REPORT);
        return;
    }
    write_page(g, self, job, testsuite, html_logs);
}

// The run did not pass (for `reasons` too, the failures its report may not show): the
// page is written anew from the final report, unless the one of this run shows a
// failure already and was written from the report as it is. A report that says passed
// all the same is shown as errored, with the reasons among the job's errors. When the
// report cannot be read back there is no page to show: those of this run are removed,
// and so is one of an earlier run in the directory asked for.
void show_failed_run(const interop::ModuleNames& g, py::object self, py::object job,
                     py::object reasons) {
    py::object html_logs = take_request(self);
    if (!is_true(html_logs)) {
        return;
    }
    py::object testsuite;
    try {
        testsuite = ombrel_report::paged_details(job);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        remove_pages(g, self, job, html_logs);
        // the run's own failure, which stopped the report, says why better than the
        // report's client
        py::object why = is_true(reasons) ? py::object(py::str(reasons[py::int_(0)]))
                                          : py::object(interop::error_line(error));
        interop::raise(PyExc_RuntimeError,
                       py::str(NO_PAGE)
                           .format(interop::percent(PAGE_NAME, job.attr("name")), why)
                           .cast<std::string>());
    }
    if (!is_true(reasons) && is_true(interop::getattr_or(self, SHOWS_FAILURE, py::none())) &&
        interop::getattr_or(self, WRITTEN_FROM, py::none())
            .equal(ombrel_plugins::report_fingerprint(testsuite))) {
        return;
    }
    g["logger"].attr("info")("Generating HTML report file for the run's final result");
    py::object own = interop::getattr_or(testsuite, "result", py::none());
    if (own.is_none() || passing(py::str(own).attr("upper")())) {
        py::str reason = py::str("\n").attr("join")(reasons);
        if (!is_true(reason)) {
            reason = py::str(NOT_PASSED);
        }
        testsuite["result"] = g["Errored"].attr("clone")(py::arg("reason") = reason);
        py::list details(interop::getattr_or(testsuite, "details", py::list()));
        details.append(reason);
        testsuite["details"] = details;
    }
    write_page(g, self, job, testsuite, html_logs);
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
    interop::def_method(
        cls, "show_failed_run", "(self, job, reasons)",
        [g](py::object self, py::object job, py::object reasons) {
            show_failed_run(g, self, job, reasons);
        });
    m.attr("QuilvexPlugin") = cls;
}

}  // namespace

PYBIND11_MODULE(quilvex, m) {
    m.attr("__ombrel_infra__") = true;
    m.attr("os") = py::module_::import("os");
    m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");
    m.attr("literal_eval") = py::module_::import("ast").attr("literal_eval");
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
