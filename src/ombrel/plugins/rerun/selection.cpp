// The rerun options and the pre_job stage that builds the rerun selection: which task
// ids run, each either whole or restricted to some of its sections.
#include "ombrel/plugins/rerun/rerun.hpp"

namespace rerun {

namespace {

using interop::is_true;

// These names must already be upper case: argparse runs an option's type function on a text
// default but not on a list, so the upper() given to the option never touches them. PASSED is
// absent because pre_job refuses it.
py::list default_condition() {
    py::list condition;
    for (const char* name : {"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"}) {
        condition.append(name);
    }
    return condition;
}

py::object configure_parser(py::object /*cls*/, py::object parser, py::object legacy_cli) {
    const bool legacy = is_true(legacy_cli);
    auto form = [legacy](const char* legacy_form, const char* new_form) {
        return legacy ? legacy_form : new_form;
    };
    // Both sources of a selection sit in one exclusive group, so argparse rejects a command line
    // that gives a file and tasks together.
    py::object group = parser.attr("add_argument_group")("Rerun");
    py::object exclusive = group.attr("add_mutually_exclusive_group")();
    exclusive.attr("add_argument")(
        form("-rerun_file", "--rerun-file"), py::arg("dest") = "rerun_file",
        py::arg("metavar") = "FILE", py::arg("default") = py::none(),
        py::arg("help") = "rerun.results file that contains the information of tasks and testcases");
    // With nargs "+" and "append", every use of the option adds one list of words, so pre_job
    // receives a list of lists. argparse copies the default before appending, which keeps the
    // default list empty.
    exclusive.attr("add_argument")(
        form("-rerun_task", "--rerun-task"), py::arg("dest") = "rerun_tasks", py::arg("nargs") = "+",
        py::arg("action") = "append", py::arg("metavar") = "", py::arg("default") = py::list(),
        py::arg("help") = "TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task to "
                          "rerun. Can be used multiple times for multiple tasks.");
    // The type function runs on each word, so "failed" matches the upper-case results of a report.
    // A second use of the option replaces the first instead of adding to it.
    group.attr("add_argument")(
        form("-rerun_condition", "--rerun-condition"), py::arg("dest") = "rerun_condition",
        py::arg("nargs") = "+", py::arg("type") = interop::builtin("str").attr("upper"),
        py::arg("metavar") = "", py::arg("default") = default_condition(),
        py::arg("help") = "Results type list for the condition of rerun plugin.");
    return parser;
}

// Python's `item in container`, with the error that test raises.
bool is_in(py::handle item, py::handle container) {
    // A negative return means Python has already set an exception, and error_already_set picks it
    // up. The test follows the container: equality in a list, key lookup in a dict, substring in a
    // text.
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// The words of every text entry of the condition option; other entries are passed over.
py::list condition_names(py::handle entries) {
    // A quoted entry may hold several words: ["FAILED ABORTED", "BLOCKED"] gives three names.
    py::list condition;
    for (py::handle entry : entries) {
        if (py::isinstance<py::str>(entry)) {
            for (py::handle word : entry.attr("split")()) {
                condition.append(word);
            }
        }
    }
    return condition;
}

// An entry without a "sections" key stands for the whole task; restricted entries are the ones
// that carry it.
py::dict whole_task(py::handle testscript) {
    py::dict entry;
    entry["testscript"] = testscript;
    return entry;
}

// py::list is a reference, so the caller's own list grows. Both callers pass a list made for this
// purpose. Names already present are not looked for, so one can appear twice.
py::list with_common_sections(py::list sections) {
    sections.append(COMMON_SETUP);
    sections.append(COMMON_CLEANUP);
    return sections;
}

// The testcases whose result calls for a rerun (or that have none), by name.
py::list chosen_testcases(py::handle testcases, py::handle condition) {
    // With condition [FAILED], the testcases a: PASSED, b: FAILED and c without a result give [b,
    // c]. A testcase without a name is left out, since a section is selected by its name.
    py::list sections;
    if (testcases.is_none()) {
        return sections;
    }
    for (py::handle testcase : testcases) {
        if (is_in(py::str("result"), testcase) && !is_in(testcase["result"], condition)) {
            continue;
        }
        if (is_in(py::str("name"), testcase)) {
            sections.append(testcase["name"]);
        }
    }
    return sections;
}

// The readers are looked up on self, so a subclass can replace them. An empty YAML file loads as
// None, which becomes an empty dict here so that the caller can dump and iterate it.
py::object read_report(py::object self, py::object file) {
    const bool over_http = is_true(py::str(file).attr("startswith")("http"));
    py::object report = over_http ? self.attr("get_http_rerun_report")(file)
                                  : self.attr("get_file_rerun_report")(file);
    return is_true(report) ? report : py::dict();
}

// Turns each task record into a whole entry, a restricted entry or none. With FAILED in the
// condition, a passed common setup, tc1 PASSED and tc2 FAILED give the sections [tc2,
// common_setup, common_cleanup].
void select_from_report(py::object self, const interop::ModuleNames& g) {
    py::object report = read_report(self, self.attr("file"));
    g["logger"].attr("debug")(py::str("Rerun info: ") + py::str(report));

    // The report is saved before any record is examined, so the copy exists even when a record
    // without a testscript stops the stage below.
    py::object path = g["os"].attr("path").attr("join")(
        self.attr("runtime").attr("sabrin").attr("sabrin_dir"), "rerun.input.yaml");
    write_file(path, [&](py::object stream) { stream.attr("write")(g["yaml"].attr("dump")(report)); });

    py::object condition = self.attr("condition");
    py::object selection = self.attr("dict");
    for (py::handle key : report) {
        // These keys are not treated as task records: "order" by exact match, the others by
        // containing "Plugin" anywhere.
        if (py::str("order").equal(key) || is_in(py::str("Plugin"), key)) {
            continue;
        }
        py::object record = report[key];
        py::object testscript = record.attr("get")("testscript");
        py::object testcases = record.attr("get")("testcases");
        py::object common_setup = record.attr("get")("commonSetup");
        if (testscript.is_none()) {
            interop::raise(interop::builtin("KeyError"),
                           interop::percent("%s does not contain 'testscript'.", key)
                               .cast<std::string>());
        }
        // A record without a result gives None, which never matches the condition because that
        // list holds texts only.
        py::object result = record.attr("get")("result");
        // a task that did not reach its end left testcases that no record names: it runs
        // again whole when its result calls for it, or when it has none
        const bool unfinished = is_true(record.attr("get")("unfinished")) &&
                                (result.is_none() || is_in(result, condition));
        // A failed common setup reruns the whole task, whatever its testcases say. An empty
        // testcases list is not None, so such a record goes on to the section check below.
        if (unfinished || (testcases.is_none() && common_setup.is_none()) ||
            (!common_setup.is_none() &&
             is_in(common_setup.attr("get")("result"), condition))) {
            selection[key] = whole_task(testscript);
            continue;
        }
        py::list sections = chosen_testcases(testcases, condition);
        // The count has to be taken before the common sections are added, or it would never be
        // zero. The common cleanup's result is not read here, so a failure there counts through
        // the task's own result.
        if (py::len(sections) == 0) {
            // a task whose own result calls for a rerun, which none of its sections
            // shows (it failed before its first one, or between them), runs again whole
            if (is_in(result, condition)) {
                selection[key] = whole_task(testscript);
            }
            continue;
        }
        py::dict entry;
        entry["sections"] = with_common_sections(sections);
        entry["testscript"] = testscript;
        selection[key] = entry;
    }
}

// The words "task1 script.py tc1" select task1 with the sections [tc1, common_setup,
// common_cleanup]; without tc1 the task runs whole. A group that is too short is skipped while the
// others still count, and a repeated task id keeps its last group.
void select_from_tasks(py::object self, const interop::ModuleNames& g) {
    py::object logger = g["logger"];
    py::object selection = self.attr("dict");
    for (py::handle words : self.attr("arg_tasks")) {
        if (py::len(words) < 2) {
            logger.attr("warning")(
                "Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL "
                "SECTIONS...] - instead found:");
            logger.attr("warning")(py::str(" ").attr("join")(words));
            logger.attr("warning")("These arguments will not be parsed.");
            continue;
        }
        py::dict entry = whole_task(words[py::int_(1)]);
        if (py::len(words) > 2) {
            // Slicing copies the words from the third on, so adding the common sections leaves the
            // parsed arguments unchanged.
            py::list sections(words[py::slice(py::ssize_t(2), py::ssize_t(py::len(words)), py::ssize_t(1))]);
            entry["sections"] = with_common_sections(sections);
        }
        selection[words[py::int_(0)]] = entry;
    }
}

// The selection replaces the testcase filter of the command line: the first "--uids"
// and the first "-uids" go, each with the value after it.
void drop_uids_options(const interop::ModuleNames& g) {
    py::object argv = g["sys"].attr("argv");
    for (const char* flag : {"--uids", "-uids"}) {
        if (!is_in(py::str(flag), argv)) {
            continue;
        }
        // For ["run", "--uids", "X", "-v"] the index is 1 and the slice 1 to 3 goes, leaving
        // ["run", "-v"]. A flag at the very end is removed alone, as Python clips the slice. The
        // list is changed in place, so other holders of sys.argv see it too.
        py::int_ at = argv.attr("index")(flag);
        argv.attr("__delitem__")(py::slice(at, at + py::int_(2), py::none()));
    }
}

}  // namespace

void define_options(py::handle cls) {
    interop::def_classmethod(cls, "configure_parser", "(cls, parser, legacy_cli=True)",
                             &configure_parser);
}

void define_selection(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "pre_job", "(self, job)",
        [g](py::object self, py::object job) {
            py::object args = self.attr("runtime").attr("args");
            py::list condition = condition_names(args.attr("rerun_condition"));
            self.attr("condition") = condition;
            // Checked before a report is read or sys.argv is touched, so a refused condition
            // leaves both alone.
            if (is_in(py::str("PASSED"), condition)) {
                interop::raise(interop::builtin("ValueError"),
                               "\"PASSED\" is not an allowed result type for Rerun Plugin.");
            }
            job.attr("rerun_condition") = condition;
            self.attr("file") = args.attr("rerun_file");
            self.attr("arg_tasks") = args.attr("rerun_tasks");
            // Both select functions fill this dict through self, so it must be new before either
            // runs.
            self.attr("dict") = py::dict();

            if (is_true(self.attr("file"))) {
                select_from_report(self, g);
            } else if (is_true(self.attr("arg_tasks"))) {
                select_from_tasks(self, g);
            }

            // An empty selection, for example from an unreadable report or one where nothing
            // matches, leaves the command line's filter in place and sets no rerun_dict.
            if (is_true(self.attr("dict"))) {
                drop_uids_options(g);
                self.attr("runtime").attr("job").attr("rerun_dict") = self.attr("dict");
            }
        });
}

}  // namespace rerun
