// XunitPlugin: after the job, on request, the run's report details as a JUnit XML file
// (`xunit.xml`: one suite per task, one case per top-level section of the task) and a
// one-row HTML summary for a CI job page (`report.html`), both in the run-information
// directory and, when the option names a directory, copied there.
//
// A CI server reads the file's counts alone, so a failure that no section shows (a task
// that ended before or between its sections, a job file or job plugin that failed) gets
// a case of its own, numbered 000: the task's, first in its suite, or the job's, in a
// suite numbered 0 before the tasks' suites.
#include "interop/interop.hpp"
#include "interop/lazy_import.hpp"
#include "ombrel/plugins/text_files.hpp"

#include <array>
#include <optional>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.xunit";
const char* const XML_FILE = "xunit.xml";
const char* const SUMMARY_FILE = "report.html";
// The configuration key naming the web host that serves the summary's report icon.
const char* const ICON_HOST_KEY = "ombrel.xunit.icon_host";
const char* const ICON_HOST_DEFAULT = "localhost";
const char* const MISSING_PACKAGE =
    "Cannot enable xUnit xml generation when junit-xml package is not installed.\n"
    "(hint: pip install junit-xml)";
const char* const STDERR_TEXT = "# FIXME: fill this with the STDERR of the test run";
const char* const OUTPUT_TEXT = " Please see the kestrum link to view the log: {}";
const char* const UNREADABLE_LOG =
    "Could not access the log file of {section.name} testcase due to following reasons:";
const char* const INCLUDE_LOGS_HELP = "Include test logs in xunit report";
// Width of a case number: cases of a suite sort in their order up to 999.
constexpr int N = 3;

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

py::object pad_number(py::handle number) {
    return py::str(number).attr("zfill")(N);
}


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

py::object summary_html(const interop::ModuleNames& g, py::handle title, py::handle results) {
    py::object host = g["configuration"].attr("get")(ICON_HOST_KEY, ICON_HOST_DEFAULT);
    py::object icon = interop::format("http://{}/jenkins/reports.png", host);
    return py::str(SUMMARY_TEMPLATE).format(py::arg("title") = title, py::arg("results") = results,
                                            py::arg("icon") = escape(g, icon));
}

// The section's log slice; nothing (after two warnings) when it cannot be read.
std::optional<py::object> section_log(const interop::ModuleNames& g, py::handle section) {
    py::object path = section.attr("logfile");
    py::object logs = section.attr("logs");
    py::object begin = logs.attr("get")("begin", 0);
    py::object size = logs.attr("get")("size", -1);
    try {
        return ombrel_plugins::read_log_slice(path, begin, size);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        py::object logger = g["logger"];
        logger.attr("warning")(py::str(UNREADABLE_LOG).format(py::arg("section") = section));
        logger.attr("warning")(py::str(error.value()));
        return std::nullopt;
    }
}

// Adds the failure, error or skipped entry that the result calls for; false when it
// calls for none.
bool add_result_info(py::handle test_case, py::handle result, py::handle output) {
    static constexpr std::array<std::pair<const char*, const char*>, 5> kOperations = {{
        {"failed", "add_failure_info"},
        {"errored", "add_error_info"},
        {"aborted", "add_error_info"},
        {"skipped", "add_skipped_info"},
        {"blocked", "add_skipped_info"},
    }};
    py::str result_text(result);
    for (const auto& [text, operation] : kOperations) {
        if (result_text.equal(py::str(text))) {
            test_case.attr(operation)(py::arg("message") = interop::percent("Test %s", result_text),
                                      py::arg("output") = output);
            return true;
        }
    }
    return false;
}

py::object result_of(py::handle node) {
    return interop::getattr_or(node, "result", py::none());
}

// A case of its own for the first of `results` that calls for a failure, error or
// skipped entry while none of the cases beside it shows that result (`shown`: their
// result texts); nothing when there is none.
std::optional<py::object> unexplained_result_case(py::module_& junit_xml, py::handle name,
                                                  const std::vector<py::object>& results,
                                                  const py::set& shown, py::handle elapsed,
                                                  py::handle url) {
    for (const py::object& result : results) {
        if (result.is_none() || shown.contains(py::str(result))) {
            continue;
        }
        py::object test_case = junit_xml.attr("TestCase")(
            py::str("{}_{}").format(pad_number(py::int_(0)), py::str(name)),
            py::arg("classname") = py::none(), py::arg("elapsed_sec") = elapsed,
            py::arg("stdout") = py::none(), py::arg("stderr") = STDERR_TEXT);
        py::object reason = interop::getattr_or(result, "reason", py::none());
        py::str output = interop::format(OUTPUT_TEXT, url);
        if (is_true(reason)) {
            output = py::str(py::str(reason) + output);
        }
        if (add_result_info(test_case, result, output)) {
            return test_case;
        }
    }
    return std::nullopt;
}

py::object generate_xunit_report_data(const interop::ModuleNames& g, py::object self,
                                      py::object ts, py::object kestrum_url) {
    py::module_ junit_xml = py::module_::import("junit_xml");
    py::setattr(self, "xunit_include_logs",
                self.attr("runtime").attr("args").attr("xunit_include_logs"));
    bool include_logs = is_true(self.attr("xunit_include_logs"));

    py::list suites;
    py::ssize_t task_number = 0;
    py::set task_results;
    for (py::handle task : ts.attr("tasks")) {
        ++task_number;
        py::list cases;
        py::set section_results;
        py::ssize_t section_number = 0;
        for (py::handle section : task.attr("sections")) {
            ++section_number;
            section_results.add(py::str(section.attr("result")));
            py::object log = py::none();
            if (include_logs) {
                std::optional<py::object> slice = section_log(g, section);
                if (!slice) {
                    continue;  // the section gets no case; later ones keep their numbers
                }
                log = *slice;
            }
            py::object name = py::str("{}_{}").format(pad_number(py::int_(section_number)),
                                                      py::str(section.attr("name")));
            py::object test_case = junit_xml.attr("TestCase")(
                name, py::arg("classname") = py::none(),
                py::arg("elapsed_sec") = section.attr("runtime"), py::arg("stdout") = log,
                py::arg("stderr") = STDERR_TEXT);
            add_result_info(test_case, section.attr("result"),
                            interop::format(OUTPUT_TEXT, kestrum_url));
            cases.append(test_case);
        }
        py::object task_result = result_of(task);
        task_results.add(py::str(task_result));
        std::optional<py::object> task_case = unexplained_result_case(
            junit_xml, task.attr("name"), {task_result}, section_results,
            interop::getattr_or(task, "runtime", py::none()), kestrum_url);
        if (task_case) {
            cases.insert(0, *task_case);
        }
        py::object suite_name = py::str("{}_{}").format(task_number, py::str(task.attr("name")));
        suites.append(junit_xml.attr("TestSuite")(suite_name, cases));
    }

    std::vector<py::object> job_results = {result_of(ts)};
    for (py::handle plugin : interop::getattr_or(ts, "plugins", py::tuple())) {
        job_results.push_back(result_of(plugin));
    }
    std::optional<py::object> job_case = unexplained_result_case(
        junit_xml, ts.attr("name"), job_results, task_results,
        interop::getattr_or(ts, "runtime", py::none()), kestrum_url);
    if (job_case) {
        py::object suite_name = py::str("0_{}").format(py::str(ts.attr("name")));
        py::list job_cases;
        job_cases.append(*job_case);
        suites.insert(0, junit_xml.attr("TestSuite")(suite_name, job_cases));
    }
    return junit_xml.attr("to_xml_report_string")(suites, py::arg("encoding") = "UTF-8");
}

// The report request: True (run-information directory only), a directory to copy
// into, or a false value (no report).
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

void post_job(const interop::ModuleNames& g, py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    py::setattr(self, "xunit", requested_report(runtime.attr("args")));
    py::object xunit = self.attr("xunit");
    if (!is_true(xunit) || !junit_xml_available(g)) {
        return;
    }

    py::object ts = job.attr("details")();
    py::object sabrin = runtime.attr("sabrin");
    py::object kestrum_url = interop::getattr_or(sabrin, "log_url", py::str(""));
    g["logger"].attr("info")("Generating xUnit report files");
    py::object xml = self.attr("generate_xunit_report_data")(ts, kestrum_url);

    py::object path = g["os"].attr("path");
    py::object xml_path = path.attr("join")(sabrin.attr("sabrin_dir"), XML_FILE);
    ombrel_plugins::write_text_file(xml_path, xml);
    py::object summary = summary_html(g, summary_title(g, ts.attr("name"), kestrum_url),
                                      ts.attr("summary"));
    py::object summary_path = path.attr("join")(sabrin.attr("sabrin_dir"), SUMMARY_FILE);
    ombrel_plugins::write_text_file(summary_path, summary);

    // the run-information directory itself, by any name, holds the files already
    if (xunit.is(py::bool_(true)) ||
        is_true(g["utils"].attr("same_file")(xunit, sabrin.attr("sabrin_dir")))) {
        return;
    }
    if (!is_true(path.attr("exists")(xunit))) {
        g["utils"].attr("makedirs")(xunit);
    }
    py::object copy_file = g["files"].attr("copy_file");
    copy_file(xml_path, path.attr("join")(xunit, XML_FILE));
    copy_file(summary_path, path.attr("join")(xunit, SUMMARY_FILE));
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
    m.attr("files") = py::module_::import("zelkor.utils.files");
    interop::lazy_import(m, "html", "html");
    m.attr("argparse") = py::module_::import("zelkor.utils.parser");
    m.attr("configuration") = py::module_::import("zelkor.configuration").attr("configuration");
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");

    interop::ModuleNames g(m);
    interop::def_function(m, "pad_number", "(number)", &pad_number);
    define_plugin(m, g);
}
