// The JUnit document of a run, for a CI server that reads its counts.
//
// A case's result entry follows its section's result: failure for failed, error for
// errored and aborted, skipped for skipped and blocked; an attempt that a retry
// superseded (the retry passed) is a skipped case that names its retry; a section that
// never finished (its task's process ended inside it) is an error with its task's
// reason. A failure that no case shows as a failure or error gets a case of its own,
// numbered 000: the task's, first in its suite, or the job's, in a suite numbered 0
// before the tasks' suites. Times are decimals with at most three places.
#include "ombrel/plugins/xunit/xunit.hpp"

#include "ombrel/plugins/text_files.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace xunit {

namespace {

const char* const STDERR_TEXT = "# FIXME: fill this with the STDERR of the test run";
const char* const OUTPUT_TEXT = " Please see the kestrum link to view the log: {}";
const char* const UNREADABLE_LOG =
    "Could not access the log file of {section.name} testcase due to following reasons:";
const char* const UNREADABLE_NOTE = "The log of this testcase could not be read: {}";
const char* const UNFINISHED = "The testcase did not finish";
const char* const SUPERSEDED = "Test {}, superseded by its retry {}";
const char* const NOTHING_PASSED = "No testcase of the run passed";
const char* const NOT_PASSED = "The run did not pass";
const char* const DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

using interop::is_true;

enum class Entry { none, failure, error, skipped };

// The entry of a section's case, by its result text.
Entry section_entry(const py::str& result) {
    static constexpr std::array<std::pair<const char*, Entry>, 5> kEntries = {{
        {"failed", Entry::failure},
        {"errored", Entry::error},
        {"aborted", Entry::error},
        {"skipped", Entry::skipped},
        {"blocked", Entry::skipped},
    }};
    for (const auto& [text, entry] : kEntries) {
        if (result.equal(py::str(text))) {
            return entry;
        }
    }
    return Entry::none;
}

// A result that fails a task: failed, errored, aborted or blocked (any but skipped that
// calls for an entry).
bool failing(py::handle result) {
    if (result.is_none()) {
        return false;
    }
    py::str text(result);
    return section_entry(text) != Entry::none && !text.equal(py::str("skipped"));
}

void add_entry(py::handle test_case, Entry entry, py::handle message, py::handle output) {
    static constexpr std::array<std::pair<Entry, const char*>, 3> kOperations = {{
        {Entry::failure, "add_failure_info"},
        {Entry::error, "add_error_info"},
        {Entry::skipped, "add_skipped_info"},
    }};
    for (const auto& [kind, operation] : kOperations) {
        if (kind == entry) {
            test_case.attr(operation)(py::arg("message") = message, py::arg("output") = output);
        }
    }
}

py::object result_of(py::handle node) {
    return interop::getattr_or(node, "result", py::none());
}

// The section's log slice, or a note saying why it could not be read (after two
// warnings): a section that never finished has no slice at all.
py::object section_log(const interop::ModuleNames& g, py::handle section) {
    try {
        py::object logs = section.attr("logs");
        return ombrel_plugins::read_log_slice(section.attr("logfile"),
                                              logs.attr("get")("begin", 0),
                                              logs.attr("get")("size", -1));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        py::object logger = g["logger"];
        logger.attr("warning")(py::str(UNREADABLE_LOG).format(py::arg("section") = section));
        logger.attr("warning")(py::str(error.value()));
        return py::str(UNREADABLE_NOTE).format(interop::error_line(error));
    }
}

// "<name> (<type>): <reason>" of a failed plugin, as far as the report names it.
py::object plugin_reason(py::handle plugin, py::handle reason) {
    py::object name = interop::getattr_or(plugin, "name", py::none());
    py::object type = interop::getattr_or(plugin, "type", py::none());
    if (!is_true(name)) {
        return py::reinterpret_borrow<py::object>(reason);
    }
    py::str named = is_true(type) ? py::str("{} ({})").format(name, type) : py::str(name);
    return is_true(reason) ? py::str("{}: {}").format(named, reason) : named;
}

// " Please see ... log: <url>", after the reason when there is one.
py::str output_text(py::handle url, py::handle reason) {
    py::str output = interop::format(OUTPUT_TEXT, url);
    return is_true(reason) ? py::str(py::str(reason) + output) : output;
}

class Builder {
public:
    Builder(const interop::ModuleNames& g, py::handle url, bool include_logs)
        : g_(g), junit_xml_(py::module_::import("junit_xml")),
          url_(py::reinterpret_borrow<py::object>(url)),
          include_logs_(include_logs) {}

    void add_task(py::handle task, py::ssize_t number) {
        py::list cases;
        py::set shown;
        py::object task_result = result_of(task);
        py::ssize_t section_number = 0;
        for (py::handle section : task.attr("sections")) {
            ++section_number;
            py::object name = py::str("{}_{}").format(pad_number(py::int_(section_number)),
                                                      py::str(section.attr("name")));
            py::object log = include_logs_ ? section_log(g_, section) : py::none();
            py::object test_case = make_case(name, section.attr("runtime"), log);
            add_section_entry(test_case, section, task_result, shown);
            cases.append(test_case);
        }
        if (failing(task_result) && !shown.contains(py::str(task_result))) {
            py::object reason = interop::getattr_or(task_result, "reason", py::none());
            cases.insert(0, explanation_case(task.attr("name"),
                                             interop::getattr_or(task, "runtime", py::none()),
                                             py::str(task_result), {reason}));
            shown.add(py::str(task_result));
        }
        for (py::handle text : shown) {
            shown_.add(text);
        }
        py::object suite_name = py::str("{}_{}").format(number, py::str(task.attr("name")));
        suites_.append(junit_xml_.attr("TestSuite")(suite_name, cases));
    }

    // The job's case, for the results of the testsuite (which must pass: a skipped one
    // fails the run) and of the job plugins that no case shows, each named with its
    // reason, and, with a verdict, for the reasons the run did not pass.
    void add_job(py::handle ts, py::handle job_name, const std::vector<py::object>* verdict) {
        std::optional<py::str> result_text;
        std::vector<py::object> reasons;
        auto unexplained = [this](py::handle result) {
            return !shown_.contains(py::str(result));
        };
        if (!ts.is_none()) {
            py::object own = result_of(ts);
            bool skipped_run = !own.is_none() && py::str(own).equal(py::str("skipped"));
            py::object own_reason = interop::getattr_or(own, "reason", py::none());
            if ((failing(own) || skipped_run) && unexplained(own)) {
                result_text = py::str(own);
                reasons.push_back(skipped_run && !is_true(own_reason) ? py::str(NOTHING_PASSED)
                                                                      : own_reason);
            }
            for (py::handle plugin : interop::getattr_or(ts, "plugins", py::tuple())) {
                py::object result = result_of(plugin);
                if (!failing(result) || !unexplained(result)) {
                    continue;
                }
                if (!result_text) {
                    result_text = py::str(result);
                }
                py::object reason = interop::getattr_or(result, "reason", py::none());
                if (!reasons.empty() && py::str(reasons.front()).equal(py::str(reason))) {
                    reasons.erase(reasons.begin());  // the testsuite's is this plugin's
                }
                reasons.push_back(plugin_reason(plugin, reason));
            }
        }
        if (verdict != nullptr && (!verdict->empty() || (!result_text && failing_entries_ == 0))) {
            if (!result_text) {
                result_text = py::str("errored");
            }
            reasons.insert(reasons.end(), verdict->begin(), verdict->end());
            if (verdict->empty() && reasons.empty()) {
                reasons.push_back(py::str(NOT_PASSED));
            }
        }
        if (!result_text) {
            return;
        }
        py::object elapsed =
            ts.is_none() ? py::none() : interop::getattr_or(ts, "runtime", py::none());
        py::list job_cases;
        job_cases.append(explanation_case(job_name, elapsed, *result_text, reasons));
        py::object suite_name = py::str("0_{}").format(py::str(job_name));
        suites_.insert(0, junit_xml_.attr("TestSuite")(suite_name, job_cases));
    }

    // The package's pretty report, read back as a tree: made from the suites' elements
    // where that gives the same tree (zelkor.utils.junit_tree), else from its text.
    py::object text() {
        py::object root = g_["parsed_report"](suites_, junit_xml_);
        if (root.is_none()) {
            py::object xml = junit_xml_.attr("to_xml_report_string")(
                suites_, py::arg("encoding") = "UTF-8");
            root = g_["ElementTree"].attr("fromstring")(xml);
        }
        return with_decimal_times(root);
    }

private:
    py::object make_case(py::handle name, py::handle elapsed, py::handle log) {
        return junit_xml_.attr("TestCase")(name, py::arg("classname") = py::none(),
                                           py::arg("elapsed_sec") = elapsed,
                                           py::arg("stdout") = log,
                                           py::arg("stderr") = STDERR_TEXT);
    }

    void add_section_entry(py::handle test_case, py::handle section, py::handle task_result,
                           py::set& shown) {
        py::object result = result_of(section);
        py::object reason = py::none();
        if (result.is_none()) {  // its task's process ended inside it
            result = failing(task_result)
                         ? py::reinterpret_borrow<py::object>(task_result)
                         : g_["Errored"].attr("clone")(py::arg("reason") = UNFINISHED);
            reason = interop::getattr_or(result, "reason", py::none());
            if (!is_true(reason)) {
                reason = py::str(UNFINISHED);
            }
        }
        py::str result_text(result);
        py::object superseded_by = interop::getattr_or(section, "superseded_by", py::none());
        if (is_true(superseded_by)) {
            add_entry(test_case, Entry::skipped,
                      py::str(SUPERSEDED).format(result_text, py::str(superseded_by)),
                      output_text(url_, reason));
            return;
        }
        Entry entry = section_entry(result_text);
        add_entry(test_case, entry, interop::percent("Test %s", result_text),
                  output_text(url_, reason));
        if (entry == Entry::failure || entry == Entry::error) {
            shown.add(result_text);
            ++failing_entries_;
        }
    }

    // A 000 case that carries a result no other case shows, with its reasons: a failure
    // for failed, an error for anything else.
    py::object explanation_case(py::handle name, py::handle elapsed, const py::str& result_text,
                                const std::vector<py::object>& reasons) {
        py::object test_case = make_case(
            py::str("{}_{}").format(pad_number(py::int_(0)), py::str(name)), elapsed, py::none());
        py::list lines;
        for (const py::object& reason : reasons) {
            if (is_true(reason)) {
                lines.append(py::str(reason));
            }
        }
        Entry entry = result_text.equal(py::str("failed")) ? Entry::failure : Entry::error;
        add_entry(test_case, entry, interop::percent("Test %s", result_text),
                  output_text(url_, py::str("\n").attr("join")(lines)));
        ++failing_entries_;
        return test_case;
    }

    // The document with every time written with three decimal places (the package
    // writes six, or a sum's full float text), as JUnit readers' schemas ask.
    py::object with_decimal_times(py::handle root) {
        py::object tree = g_["ElementTree"];
        for (py::handle element : root.attr("iter")()) {
            py::object time = element.attr("get")("time");
            if (!time.is_none()) {
                element.attr("set")("time", py::str("{:.3f}").format(
                                                interop::builtin("float")(time)));
            }
        }
        py::str body = tree.attr("tostring")(root, py::arg("encoding") = "unicode");
        return py::str(DECLARATION) + body + py::str("\n");
    }

    const interop::ModuleNames& g_;
    py::module_ junit_xml_;
    py::object url_;
    bool include_logs_;
    py::list suites_;
    py::set shown_;  // the result texts that some case shows as a failure or error
    long failing_entries_ = 0;
};

}  // namespace

py::object pad_number(py::handle number) {
    return py::str(number).attr("zfill")(N);
}

py::object junit_document(const interop::ModuleNames& g, py::handle ts, py::handle job_name,
                          py::handle url, bool include_logs,
                          const std::vector<py::object>* verdict) {
    Builder builder(g, url, include_logs);
    if (!ts.is_none()) {
        py::ssize_t number = 0;
        for (py::handle task : ts.attr("tasks")) {
            builder.add_task(task, ++number);
        }
    }
    builder.add_job(ts, job_name, verdict);
    return builder.text();
}

bool shows_failure(const interop::ModuleNames& g, py::handle document_text) {
    // only the root's start tag is read: it holds the document's counts
    py::str text(document_text);
    auto start = text.attr("find")("<testsuites").cast<py::ssize_t>();
    auto end = text.attr("find")(">", start).cast<py::ssize_t>();
    if (start < 0 || end < 0) {
        return false;
    }
    py::str tag = py::str(text[py::slice(start, end, 1)]).attr("rstrip")("/");
    py::object root = g["ElementTree"].attr("fromstring")(tag + py::str("/>"));
    return py::int_(root.attr("get")("failures", 0)).cast<long>() +
               py::int_(root.attr("get")("errors", 0)).cast<long>() >
           0;
}

}  // namespace xunit
