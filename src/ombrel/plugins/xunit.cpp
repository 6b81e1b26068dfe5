// XunitPlugin: after the job, on request, the run's report details as a JUnit XML file
// (`xunit.xml`: one suite per task, one case per top-level section of the task) and a
// one-row HTML summary for a CI job page (`report.html`), both in the run-information
// directory and, when the option names a directory, written there too.
//
// A CI server reads the files as the verdict of the run, so they follow the final one:
// when a run that did not pass changed its report after post_job wrote them (a later
// plugin failed, the report files could not be written), or its post_job stage never
// reached this plugin or came before the job's report was closed (a failed pre_job
// stage), the runner calls `show_failed_run` at its very end, which writes them anew
// from the final report.
#include "interop/interop.hpp"
#include "interop/lazy_import.hpp"
#include "ombrel/plugins/text_files.hpp"
#include "ombrel/plugins/xunit/xunit.hpp"
#include "ombrel/report_details.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.xunit";
const char* const XML_FILE = "xunit.xml";
const char* const SUMMARY_FILE = "report.html";
// The summary's report icon (a bar chart), which the page carries itself as a data
// address: a CI page shows it wherever it is read, with no web server to serve it.
const char* const ICON_SVG =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 48 48'>"
    "<rect x='2' y='2' width='44' height='44' rx='6' fill='#eef3f8' stroke='#5b7da6' "
    "stroke-width='2'/>"
    "<rect x='10' y='26' width='7' height='14' fill='#3c8d4a'/>"
    "<rect x='20.5' y='16' width='7' height='24' fill='#3c8d4a'/>"
    "<rect x='31' y='9' width='7' height='31' fill='#c0392b'/></svg>";
const char* const MISSING_PACKAGE =
    "Cannot enable xUnit xml generation when junit-xml package is not installed.\n"
    "(hint: pip install junit-xml)";
const char* const INCLUDE_LOGS_HELP = "Include test logs in xunit report";
const char* const NO_SUMMARY =
    "report.html is not written: the run's report could not be read back ({})";
const char* const UNFINISHED_REPORT =
    "The job's report is not closed (its pre_job stage failed): the xUnit report files "
    "are written at the end of the run";
// Set by post_job and show_failed_run: whether the files written show the run failed,
// and the fingerprint of the report they were written from.
const char* const SHOWS_FAILURE = "files_show_failure";
const char* const WRITTEN_FROM = "files_report";

// The summary, a format template of the title, the summary counts (`results`) and the
// report icon's address.
const char* const SUMMARY_TEMPLATE =
    "<style type='text/css'>\n"
    "    div#main-panel-content>table table{{min-width:580px;}}\n"
    "    div#main-panel-content>table table tbody td.tdFirst{{width:141px;}}\n"
    "    div#main-panel-content>table.tblReport {{margin-top: 1em; margin-left: 1em;}}\n"
    "</style>\n"
    "<table class='tblReport'>\n"
    "    <tbody>\n"
    "        <tr>\n"
    "            <td class='tdFirst'>\n"
    "                <img style=\"width: 48px; height: 48px;\n"
    "                           \"src=\n"
    "                           \"{icon}\"\n"
    "                />\n"
    "            </td>\n"
    "            <td>\n"
    "                {title} (P: {results[passed]}, Px: {results[passx]},\n"
    "                         F: {results[failed]},\n"
    "                         S: {results[skipped]}, B: {results[blocked]},\n"
    "                         E: {results[errored]}, A: {results[aborted]})\n"
    "                <br /><b>Success Rate</b>: {results[success_rate]:.2f}%\n"
    "            </td>\n"
    "        </tr>\n"
    "    </tbody>\n"
    "</table>";

using interop::is_true;
using Files = std::vector<std::pair<py::object, py::object>>;

py::object escape(const interop::ModuleNames& g, py::handle text) {
    return g["html"].attr("escape")(py::str(text), py::arg("quote") = true);
}

// The job's name, linked to its log when the log's address is known. Both come from
// the run, so both are escaped and the address is quoted: neither can add markup.
py::object summary_title(const interop::ModuleNames& g, py::handle name, py::handle url) {
    if (is_true(url)) {
        return py::str("<a href=\"{url}\">{name}</a>")
            .format(py::arg("url") = escape(g, url), py::arg("name") = escape(g, name));
    }
    return escape(g, name);
}

py::object summary_html(const interop::ModuleNames& g, py::handle ts, py::handle url) {
    py::object icon = py::str("data:image/svg+xml;base64,") +
                      g["b64encode"](py::str(ICON_SVG).attr("encode")()).attr("decode")();
    return py::str(SUMMARY_TEMPLATE)
        .format(py::arg("title") = summary_title(g, ts.attr("name"), url),
                py::arg("results") = ts.attr("summary"), py::arg("icon") = escape(g, icon));
}

py::object generate_xunit_report_data(const interop::ModuleNames& g, py::object self,
                                      py::object ts, py::object kestrum_url) {
    py::setattr(self, "xunit_include_logs",
                self.attr("runtime").attr("args").attr("xunit_include_logs"));
    return xunit::junit_document(g, ts, ts.attr("name"), kestrum_url,
                                 is_true(self.attr("xunit_include_logs")), nullptr);
}

// The report request: True (run-information directory only), a directory to write
// into as well, or a false value (no report).
py::object requested_report(py::handle args) {
    py::object xunit = args.attr("xunit");
    if (xunit.is_none()) {
        xunit = py::bool_(true);
    }
    if (xunit.is(py::bool_(true)) && interop::has_attribute(args, "xunit_directory")) {
        xunit = args.attr("xunit_directory");
    }
    return xunit;
}

bool junit_xml_available(const interop::ModuleNames& g) {
    try {
        py::module_::import("junit_xml");
        return true;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) {
            throw;
        }
        g["logger"].attr("error")(MISSING_PACKAGE);
        return false;
    }
}

// The request of the run, set on the plugin; false when nothing is to be written.
bool take_request(const interop::ModuleNames& g, py::handle self) {
    py::setattr(self, "xunit", requested_report(self.attr("runtime").attr("args")));
    return is_true(self.attr("xunit")) && junit_xml_available(g);
}

py::object log_url(py::handle runtime) {
    return interop::getattr_or(runtime.attr("sabrin"), "log_url", py::str(""));
}

// The directory asked for besides the run-information directory, or None.
py::object other_directory(const interop::ModuleNames& g, py::handle self) {
    py::object xunit = self.attr("xunit");
    py::object sabrin_dir = self.attr("runtime").attr("sabrin").attr("sabrin_dir");
    // the run-information directory itself, by any name, holds the files already
    if (xunit.is(py::bool_(true)) || is_true(g["utils"].attr("same_file")(xunit, sabrin_dir))) {
        return py::none();
    }
    if (!is_true(g["os"].attr("path").attr("exists")(xunit))) {
        g["utils"].attr("makedirs")(xunit);
    }
    return xunit;
}

// Both files in the directory asked for besides the run-information directory, each
// with its text (None: removed, so that no earlier run's file stays there).
void write_other_copies(const interop::ModuleNames& g, py::handle self, py::object xml,
                        py::object summary) {
    py::object directory = other_directory(g, self);
    if (directory.is_none()) {
        return;
    }
    py::object join = g["os"].attr("path").attr("join");
    ombrel_plugins::write_or_remove(
        {{join(directory, XML_FILE), xml}, {join(directory, SUMMARY_FILE), summary}});
}

void post_job(const interop::ModuleNames& g, py::object self, py::object job) {
    if (!take_request(g, self)) {
        return;
    }
    py::object runtime = self.attr("runtime");
    py::object ts = ombrel_report::paged_details(job);
    if (!is_true(interop::getattr_or(ts, "stoptime", py::none()))) {
        g["logger"].attr("info")(UNFINISHED_REPORT);
        return;
    }
    py::object kestrum_url = log_url(runtime);
    g["logger"].attr("info")("Generating xUnit report files");
    py::object xml = self.attr("generate_xunit_report_data")(ts, kestrum_url);

    py::object join = g["os"].attr("path").attr("join");
    py::object sabrin_dir = runtime.attr("sabrin").attr("sabrin_dir");
    ombrel_plugins::write_or_remove({{join(sabrin_dir, XML_FILE), xml}});
    py::object summary = summary_html(g, ts, kestrum_url);
    ombrel_plugins::write_or_remove({{join(sabrin_dir, SUMMARY_FILE), summary}});
    write_other_copies(g, self, xml, summary);
    py::setattr(self, SHOWS_FAILURE, py::bool_(xunit::shows_failure(g, xml)));
    py::setattr(self, WRITTEN_FROM, ombrel_plugins::report_fingerprint(ts));
}

// The run did not pass (for `reasons` too, the failures its report may not show): the
// files are written anew, from the final report, unless those of this run show a
// failure already and were written from the report as it is. When the report cannot be
// read back, xunit.xml names the job's failure alone and report.html, made of the
// report's counts, is removed.
void show_failed_run(const interop::ModuleNames& g, py::object self, py::object job,
                     py::object reasons) {
    if (!take_request(g, self)) {
        return;
    }
    py::object runtime = self.attr("runtime");
    std::vector<py::object> verdict;
    for (py::handle reason : reasons) {
        verdict.push_back(py::reinterpret_borrow<py::object>(reason));
    }
    py::object ts = py::none();
    std::optional<py::str> unreadable;
    try {
        ts = ombrel_report::paged_details(job);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        // the run's own failure, which stopped the report, says why better than the
        // report's client
        unreadable = verdict.empty() ? interop::error_line(error) : py::str(verdict.front());
    }
    if (verdict.empty() && !unreadable &&
        is_true(interop::getattr_or(self, SHOWS_FAILURE, py::none())) &&
        interop::getattr_or(self, WRITTEN_FROM, py::none())
            .equal(ombrel_plugins::report_fingerprint(ts))) {
        return;
    }
    py::object kestrum_url = log_url(runtime);
    g["logger"].attr("info")("Generating xUnit report files for the run's final result");
    bool include_logs = is_true(runtime.attr("args").attr("xunit_include_logs"));
    py::object xml = xunit::junit_document(g, ts, job.attr("name"), kestrum_url, include_logs,
                                           &verdict);
    py::object summary = ts.is_none() ? py::none() : summary_html(g, ts, kestrum_url);

    py::object join = g["os"].attr("path").attr("join");
    py::object sabrin_dir = runtime.attr("sabrin").attr("sabrin_dir");
    ombrel_plugins::write_or_remove(
        {{join(sabrin_dir, XML_FILE), xml}, {join(sabrin_dir, SUMMARY_FILE), summary}});
    write_other_copies(g, self, xml, summary);
    py::setattr(self, SHOWS_FAILURE, py::bool_(true));
    py::setattr(self, WRITTEN_FROM,
                ts.is_none() ? py::none() : ombrel_plugins::report_fingerprint(ts));
    if (unreadable) {
        interop::raise(PyExc_RuntimeError,
                       py::str(NO_SUMMARY).format(*unreadable).cast<std::string>());
    }
}

py::object configure_parser(const interop::ModuleNames& g, py::object parser,
                            py::object legacy_cli) {
    py::object group = parser.attr("add_argument_group")("xUnit");
    py::object add = group.attr("add_argument");
    if (is_true(legacy_cli)) {
        add("-xunit", py::arg("dest") = "xunit", py::arg("action") = "store_true",
            py::arg("default") = false, py::arg("help") = "Generate xunit report");
        add("-xunit_dir", py::arg("dest") = "xunit_directory", py::arg("type") = interop::builtin("str"),
            py::arg("default") = g["argparse"].attr("SUPPRESS"), py::arg("metavar") = "",
            py::arg("help") = "Specify an alternative location for the xunit file");
        add("-xunit_include_logs", py::arg("dest") = "xunit_include_logs",
            py::arg("action") = "store_true", py::arg("default") = false,
            py::arg("help") = INCLUDE_LOGS_HELP);
    } else {
        add("--xunit", py::arg("dest") = "xunit", py::arg("nargs") = "?",
            py::arg("default") = false, py::arg("metavar") = "DIR",
            py::arg("help") = "Generate xunit report in the provided location. If used as a flag, "
                              "generates xunit reports runtime directory");
        add("--xunit-include-logs", py::arg("dest") = "xunit_include_logs",
            py::arg("action") = "store_true", py::arg("default") = false,
            py::arg("help") = INCLUDE_LOGS_HELP);
    }
    return parser;
}

void define_plugin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls = interop::make_class(MODULE, "XunitPlugin", py::make_tuple(g["BasePlugin"]));
    interop::def_classmethod(
        cls, "configure_parser", "(cls, parser, legacy_cli=True)",
        [g](py::object /*cls*/, py::object parser, py::object legacy_cli) {
            return configure_parser(g, parser, legacy_cli);
        });
    interop::def_method(
        cls, "post_job", "(self, job)",
        [g](py::object self, py::object job) { post_job(g, self, job); });
    interop::def_method(
        cls, "show_failed_run", "(self, job, reasons)",
        [g](py::object self, py::object job, py::object reasons) {
            show_failed_run(g, self, job, reasons);
        });
    interop::def_method(
        cls, "generate_xunit_report_data", "(self, ts, kestrum_url)",
        [g](py::object self, py::object ts, py::object kestrum_url) {
            return generate_xunit_report_data(g, self, ts, kestrum_url);
        });
    m.attr("XunitPlugin") = cls;
}

}  // namespace

PYBIND11_MODULE(xunit, m) {
    m.attr("__ombrel_infra__") = true;
    m.attr("logger") = interop::get_logger(MODULE);
    m.attr("os") = py::module_::import("os");
    interop::lazy_import(m, "html", "html");
    interop::lazy_import(m, "ElementTree", "xml.etree.ElementTree");
    interop::lazy_from_import(m, "zelkor.utils.junit_tree", {"parsed_report"});
    m.attr("Errored") = py::module_::import("zelkor.results").attr("Errored");
    m.attr("argparse") = py::module_::import("zelkor.utils.parser");
    m.attr("b64encode") = py::module_::import("base64").attr("b64encode");
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");

    interop::ModuleNames g(m);
    interop::def_function(m, "pad_number", "(number)", &xunit::pad_number);
    define_plugin(m, g);
}
