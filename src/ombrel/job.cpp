// zelkor.ombrel.job: the Job, the one object that stands for the run's job file.
//
// The job checks and names its job file, imports it and calls its main() between the
// pre_job and post_job plugin stages, records what went wrong as sections at the top
// of the e-mail report and as the job's own errors (which its report context and the
// exit status carry), and rolls the run's results up from the report details.
// Module-level names (os, cfg, get_time, FlexImporter, ...) are read through the
// module at call time, so code that replaces one of them is heard.
#include <optional>
#include <string>

#include "interop/interop.hpp"
#include "ombrel/report_details.hpp"
#include "ombrel/user_code.hpp"

namespace py = pybind11;

namespace {

const char* const NOT_ROLLED_UP = "unknown: the results could not be rolled up";

constexpr const char* MODULE = "zelkor.ombrel.job";

using interop::percent;
const std::string SEPARATOR(80, '-');

py::object logger() {
    return interop::ModuleNames(MODULE)["logger"];
}

// "".join(str(part) for part in parts)
py::str join_text(std::initializer_list<py::object> parts) {
    py::list texts;
    for (const py::object& part : parts) {
        texts.append(py::str(part));
    }
    return py::str("").attr("join")(texts);
}

// template % (value,)

// Section texts carry outside text (tracebacks, task errors): the e-mail report must
// show them as written, never format them with the runtime.
py::object verbatim(py::handle text) {
    return interop::ModuleNames(MODULE)["utils"].attr("VerbatimText")(text);
}

void insert_section(py::handle self, py::handle title, py::handle text) {
    self.attr("runtime").attr("mail_report").attr("contents").attr("insert")(
        title, verbatim(text), 0);
}

// A failure of the job itself (not of one of its tasks): an Errored result whose reason
// says what went wrong in one line and whose data is the whole text. The job's report
// context is closed with them, so no report file shows such a run as passed.
void record_error(py::handle self, py::handle reason, py::handle text) {
    const interop::ModuleNames g(MODULE);
    self.attr("errors").attr("append")(
        g["Errored"].attr("clone")(py::arg("reason") = reason, py::arg("data") = text));
}

py::object sig_handlers() {
    return interop::ModuleNames(MODULE)["sig_handlers"];
}

// A failure of the job found once its report context is closed (during the close of the
// run): recorded, and added to the closed testsuite, whose result it still fails. A
// report out of reach (a stopped run gives it up) loses it; the job keeps it.
void record_late_error(py::handle self, py::handle reason, py::handle text) {
    record_error(self, reason, text);
    py::object error = self.attr("errors")[py::int_(-1)];
    try {
        self.attr("runtime").attr("reporter").attr("client").attr("add_testsuite_detail")(
            py::arg("detail") = text, py::arg("result") = error);
    } catch (py::error_already_set& failure) {
        if (!failure.matches(PyExc_Exception)) {
            throw;
        }
        logger().attr("warning")("The error of the job could not reach the report: %s",
                                 failure.value());
    }
}

// "ValueError: message", or the class name alone when the exception has no text.
py::str exception_line(py::handle value) {
    py::str name = py::type::handle_of(value).attr("__name__");
    py::str text(value);
    return interop::is_true(text) ? join_text({name, py::str(": "), text}) : name;
}

// A stop of the run outside the job file (`when`: "during post_job", ...) is an error of
// the job, as one of the job file is.
void record_stop(py::handle self, const char* when, bool late) {
    py::str text = join_text({py::str("Run stopped by "), sig_handlers().attr("describe_stop")(),
                              py::str(" "), py::str(when)});
    logger().attr("warning")(text);
    insert_section(self, py::str("Execution Interrupted"), text);
    if (late) {
        record_late_error(self, text, text);
    } else {
        record_error(self, text, text);
    }
    sig_handlers().attr("stop_recorded")();
}

// A stop that came while the runner's own code ran, which nothing has recorded yet.
void record_unrecorded_stop(py::handle self, const char* when) {
    if (!sig_handlers().attr("unrecorded_stop")().is_none()) {
        record_stop(self, when, false);
    }
}

// A job whose results could not be rolled up: its printable elapsed time, which the mail
// shows, says so (the roll-up makes it), so that the mail still goes out.
void not_rolled_up(py::handle self) {
    if (!interop::has_attribute(self, "formatted_elapsedtime")) {
        self.attr("formatted_elapsedtime") = py::str(NOT_ROLLED_UP);
    }
}

// Rolls the results up from the report. A report that cannot be had costs the report,
// not the rest of the close: the job's error says so (its result then stays as it was,
// and its errors fail it), and the close goes on.
void roll_up(py::handle self) {
    try {
        self.attr("update_job")();
    } catch (py::error_already_set& error) {
        if (!interop::matches(error, interop::ModuleNames(MODULE)["ReportError"])) {
            throw;
        }
        interop::HandlingScope handling(error);
        py::str text = join_text({py::str("The job's results could not be rolled up: "),
                                  exception_line(error.value())});
        logger().attr("error")(text);
        record_late_error(self, text, text);
        not_rolled_up(self);
    }
}

// Closes the job's report context, then rolls the results up, as roll_up does.
void stop_job_reporter(py::handle self, py::handle reporter) {
    try {
        reporter.attr("stop")();
    } catch (py::error_already_set& error) {
        if (!interop::matches(error, interop::ModuleNames(MODULE)["ReportError"])) {
            throw;
        }
        interop::HandlingScope handling(error);
        py::str text = join_text({py::str("The job's report could not be closed: "),
                                  exception_line(error.value())});
        logger().attr("error")(text);
        record_late_error(self, text, text);
        not_rolled_up(self);
        return;
    }
    roll_up(self);
}

// The run's result is final once the job has closed: a stop recorded before then, at
// whatever moment, makes the run stopped; the roll-up then counts it.
void settle_stop(py::object self, const char* when) {
    if (!sig_handlers().attr("settle_stop")().is_none()) {
        record_stop(self, when, true);
        roll_up(self);
    }
}

// ---------------------------------------------------------------- options

py::object configure_parser(py::object /*cls*/, py::object parser, py::object legacy_cli) {
    const interop::ModuleNames g(MODULE);
    const bool legacy = interop::is_true(legacy_cli);
    auto form = [legacy](const char* legacy_form, const char* new_form) {
        return legacy ? legacy_form : new_form;
    };
    py::object argparse = g["argparse"];

    py::object info = parser.attr("add_argument_group")("Job Information");
    info.attr("add_argument")("jobfile", py::arg("nargs") = "?", py::arg("metavar") = "JOBFILE",
                              py::arg("action") = "store", py::arg("default") = py::none(),
                              py::arg("help") = "target jobfile to be launched");
    info.attr("add_argument")(form("-job_uid", "--job-uid"), py::arg("dest") = "job_uid",
                              py::arg("type") = interop::builtin("str"),
                              py::arg("metavar") = "", py::arg("default") = py::none(),
                              py::arg("help") = "Unique ID identifiying this job run");
    info.attr("add_argument")(form("-zelkor_configuration", "--zelkor-configuration"),
                              py::arg("dest") = "zelkor_configuration",
                              py::arg("type") = interop::builtin("str"),
                              py::arg("metavar") = "", py::arg("default") = py::none(),
                              py::arg("help") = "zelkor configuration override file");

    py::object suite = parser.attr("add_argument_group")("Suite Info");
    suite.attr("add_argument")(form("-test_suite", "--test-suite"), py::arg("dest") = "test_suite",
                               py::arg("action") = "store", py::arg("default") = py::none(),
                               py::arg("help") = argparse.attr("SUPPRESS"));
    suite.attr("add_argument")(form("-suite_name", "--suite-name"), py::arg("dest") = "suite_name",
                               py::arg("action") = "store", py::arg("default") = py::none(),
                               py::arg("help") = "the suite name of the script.");

    py::object tasks = parser.attr("add_argument_group")("Tasks");
    tasks.attr("add_argument")(
        form("-task_uids", "--task-uids"), py::arg("dest") = "task_uids",
        py::arg("type") = g["logic_str"], py::arg("metavar") = "LOGIC",
        py::arg("default") = argparse.attr("SUPPRESS"),
        py::arg("help") = "Logic string to match task UIDs to run eg: \"Or('Task-[12]')\"");
    return parser;
}

// ---------------------------------------------------------------- construction

// Reports an unusable job file through the runner's parser, whose error() ends the
// process. Should a parser's error() return all the same, the job is not built.
[[noreturn]] void refuse_jobfile(py::handle runtime, py::handle message) {
    runtime.attr("parser").attr("error")(message);
    interop::raise_object(interop::builtin("ValueError")(message));
}

void check_jobfile(py::handle runtime, py::handle jobfile) {
    py::object os = interop::ModuleNames(MODULE)["os"];
    if (!interop::is_true(jobfile)) {
        refuse_jobfile(runtime, py::str("Did you forget to provide a jobfile?"));
    }
    if (interop::is_true(os.attr("path").attr("isdir")(jobfile))) {
        refuse_jobfile(runtime, percent("The provided jobfile '%s' is a directory, not a file.",
                                        jobfile));
    }
    if (!interop::is_true(os.attr("path").attr("isfile")(jobfile))) {
        refuse_jobfile(runtime, percent("The provided jobfile '%s' does not exist.", jobfile));
    }
    if (!interop::is_true(os.attr("access")(jobfile, os.attr("R_OK")))) {
        refuse_jobfile(runtime,
                       percent("Jobfile '%s' cannot be read: invalid permissions", jobfile));
    }
}

void init_job(py::object self, py::object runtime, py::object jobfile, py::object job_uid) {
    const interop::ModuleNames g(MODULE);
    if (!interop::is_true(jobfile)) {
        jobfile = runtime.attr("args").attr("jobfile");
    }
    if (!interop::is_true(job_uid)) {
        job_uid = runtime.attr("args").attr("job_uid");
    }
    check_jobfile(runtime, jobfile);

    py::object args = runtime.attr("args");
    if (interop::is_true(args.attr("test_suite"))) {
        logger().attr("warning")(
            "DeprecationWarning: --test-suite is deprecated. Use --suite-name instead");
        args.attr("suite_name") = args.attr("test_suite");
    }

    py::object job_class = g["Job"];
    interop::builtin("super")(job_class, self).attr("__init__")(runtime);

    py::object path = g["os"].attr("path");
    self.attr("job_type") = "ombrel";
    self.attr("uid") = interop::is_true(job_uid) ? job_uid : self.attr("generate_uid")(jobfile);
    self.attr("name") = path.attr("splitext")(path.attr("basename")(jobfile))[py::int_(0)];
    py::object suite_name = self.attr("runtime").attr("args").attr("suite_name");
    self.attr("suite_name") = interop::is_true(suite_name) ? suite_name : self.attr("name");
    self.attr("file") = path.attr("abspath")(jobfile);
    self.attr("rerun_dict") = py::none();
    self.attr("rerun_condition") = py::list();
    self.attr("results") = g["ResultCounter"]();
    self.attr("section_results") = g["ResultCounter"]();
    self.attr("errors") = py::list();
    for (const char* field : {"starttime", "stoptime", "elapsedtime", "testbed", "testbed_file",
                              "image", "release", "branch", "meta", "job_result"}) {
        self.attr(field) = py::none();
    }
}

py::object generate_uid(py::object jobfile) {
    const interop::ModuleNames g(MODULE);
    py::object now = g["get_time"]();
    py::object stem = g["pathlib"].attr("Path")(jobfile).attr("stem");
    return join_text({stem, py::str("_"), now.attr("strftime")("%Y%b%d_%H_%M_%S_%f")});
}

// ---------------------------------------------------------------- results roll-up

py::list section_type_filter() {
    py::list names;
    py::object cfg = interop::ModuleNames(MODULE)["cfg"];
    if (interop::is_true(cfg.attr("get")("report.sections"))) {
        for (py::handle name : cfg.attr("get")("report.sections").attr("split")()) {
            names.append(name.attr("lower")());
        }
    }
    return names;
}

bool is_failure(py::handle result) {
    return !result.is_none() &&
           interop::ModuleNames(MODULE)["FAILURES"].contains(result.attr("name"));
}

// Whether results that add up to `shown` show the failure `result`: they hold one at
// least as bad.
bool shows(py::handle shown, py::handle result) {
    return !shown.is_none() &&
           (py::reinterpret_borrow<py::object>(shown) + py::reinterpret_borrow<py::object>(result))
               .equal(shown);
}

// The tasks' results, added up from 0, and with them the testsuite's own result and
// those of the plugin runs outside any task: a failing plugin or job file fails the job
// even when every task passed.
py::object rolled_up_result(py::handle details) {
    py::object total = py::int_(0);
    auto add = [&total](py::handle result) {
        if (!result.is_none()) {
            total = total + py::reinterpret_borrow<py::object>(result);
        }
    };
    for (py::handle task : details.attr("tasks")) {
        add(task.attr("result"));
    }
    add(interop::getattr_or(details, "result", py::none()));
    for (py::handle plugin : interop::getattr_or(details, "plugins", py::tuple())) {
        add(interop::getattr_or(plugin, "result", py::none()));
    }
    return total;
}

void update_job(py::object self) {
    const interop::ModuleNames g(MODULE);
    py::object details = ombrel_report::paged_details(self);
    if (!interop::is_true(details)) {
        return;
    }
    self.attr("results").attr("update")(details.attr("summary"));
    self.attr("starttime") = details.attr("starttime");
    self.attr("stoptime") = details.attr("stoptime");
    self.attr("elapsedtime") = details.attr("runtime");

    py::object seconds = interop::builtin("float")(self.attr("elapsedtime"));
    seconds = g["ceil"](seconds);
    self.attr("formatted_elapsedtime") =
        py::str(g["timedelta"](py::arg("seconds") = seconds));

    self.attr("job_result") = py::str(rolled_up_result(details)).attr("upper")();

    py::list names = section_type_filter();
    logger().attr("debug")(join_text({py::str("Reporting section names: "), names}));

    py::dict counts;
    auto count = [&counts](py::handle result) {
        py::str key(result);
        counts[key] = counts.attr("get")(key, 0) + py::int_(1);
    };
    for (py::handle task : details.attr("tasks")) {
        for (py::handle task_section : task.attr("sections")) {
            // an attempt that a later one superseded counts no more
            if (interop::is_true(
                    interop::getattr_or(task_section, "superseded_by", py::none()))) {
                continue;
            }
            py::object shown = py::none();
            bool filtered_in = false;
            for (py::handle section : task_section.attr("sections")) {
                py::object result = section.attr("result");
                logger().attr("debug")(join_text(
                    {py::str("Section type: "), interop::getattr_or(section, "type", py::none()),
                     py::str(", section result: "), result}));
                if (result.is_none()) {
                    // a section that never ended (its task was killed in it) counts
                    // with its task's result
                    result = task.attr("result");
                }
                if (names.empty() ||
                    names.contains(section.attr("type").attr("lower")())) {
                    count(result);
                    filtered_in = true;
                    if (!result.is_none()) {
                        shown = shown.is_none() ? result : shown + result;
                    }
                }
            }
            // a failure of the section that its own sections do not show (a retried
            // testcase keeps the worst of its attempts) counts once more
            py::object own = interop::getattr_or(task_section, "result", py::none());
            if (filtered_in && is_failure(own) && !shows(shown, own)) {
                count(own);
            }
        }
    }
    self.attr("section_results").attr("update")(counts);
}

// ---------------------------------------------------------------- run

// The job file's import and its main() are entered through safe points of a stop: a
// stop that came while the runner worked ends the job file before its code runs. The
// job file's module is the user's code by its name; main() is marked as such.
void call_main(py::object self) {
    const interop::ModuleNames g(MODULE);
    sig_handlers().attr("check_stop")();
    py::object module = g["FlexImporter"](g["MODULE_PREFIX"])
                            .attr("load")(self.attr("file"));
    if (!interop::has_attribute(module, "main")) {
        interop::raise_object(interop::builtin("RuntimeError")(
            percent("Jobfile '%s' did not define main().\n"
                    "Each jobfile must define a main() function as entry point",
                    self.attr("name"))));
    }
    py::object spec = g["inspect"].attr("getfullargspec")(module.attr("main"));
    py::object names = spec.attr("args") + spec.attr("kwonlyargs");
    sig_handlers().attr("check_stop")();
    py::object returned;
    {
        const ombrel::UserCode user_code;
        returned = names.contains("runtime")
                       ? module.attr("main")(py::arg("runtime") = self.attr("runtime"))
                       : module.attr("main")();
    }
    // An `async def main` returns a coroutine, and none of its body runs.
    if (interop::is_true(g["inspect"].attr("iscoroutine")(returned))) {
        returned.attr("close")();
        interop::raise_object(interop::builtin("TypeError")(
            percent("Jobfile '%s' defines main() with 'async def': its main() returned a "
                    "coroutine, which is never run. Each jobfile must define main() with 'def'",
                    self.attr("name"))));
    }
}

// Why a job file whose main() returned ran no task: the tasks it made were all left
// out, or it made none.
py::str no_task_reason(py::handle self) {
    py::object runtime = self.attr("runtime");
    py::object left_out = runtime.attr("tasks").attr("skipped_task_count");
    if (!interop::is_true(left_out)) {
        return py::str("main() returned without starting a task");
    }
    const bool filtered =
        interop::is_true(interop::getattr_or(runtime.attr("args"), "task_uids", py::none()));
    const bool rerun = !self.attr("rerun_dict").is_none();
    const char* by = filtered && rerun ? "the task filter (--task-uids) or the rerun selection"
                     : filtered        ? "the task filter (--task-uids)"
                                       : "the rerun selection";
    return py::str("every task it made ({}) was left out by {}").format(left_out, by);
}

// A job file that ran no task tested nothing: that is the job's error, with its reason.
void check_tasks_ran(py::handle self) {
    if (interop::is_true(self.attr("runtime").attr("tasks").attr("count"))) {
        return;
    }
    py::str why = no_task_reason(self);
    py::str text = join_text({py::str("Jobfile '"), self.attr("file"), py::str("' ran no task: "),
                              why});
    logger().attr("error")(text);
    insert_section(self, py::str("!!! No Task Run !!!"), text);
    record_error(self, join_text({py::str("Jobfile ran no task: "), why}), text);
}

void on_interrupt(py::handle self) {
    sig_handlers().attr("begin_close")();
    logger().attr("warning")("Ctrl+C keyboard interrupt detected...");
    logger().attr("warning")("Aborting run & cleaning up as fast as possible...");
    py::str text("Jobfile aborted due to Ctrl+C input");
    insert_section(self, py::str("Execution Interrupted"), text);
    record_error(self, text, text);
    sig_handlers().attr("stop_recorded")();
}

void on_exception(py::handle self, const py::error_already_set& error) {
    const interop::ModuleNames g(MODULE);
    py::object traceback = g["utils"].attr("filter_exception")(*interop::exc_info(error));
    py::str text = join_text({py::str("Caught error in jobfile '"), self.attr("file"),
                              py::str("':\n\n"), traceback});
    logger().attr("error")(text);
    insert_section(self, py::str("!!! Exception Occurred !!!"), text);
    record_error(self, join_text({py::str("Caught error in jobfile: "), exception_line(error.value())}),
                 text);
}

// Whether an exit request leaves the exit status to the run's result: sys.exit() with
// no code, None or 0.
bool leaves_status_to_result(const py::error_already_set& error) {
    if (!error.matches(PyExc_SystemExit)) {
        return false;
    }
    py::object code = error.value().attr("code");
    return code.is_none() || (py::isinstance<py::int_>(code) && code.equal(py::int_(0)));
}

// The job file asked for the process's exit (sys.exit(), or another exception that is
// not an Exception). The run still closes normally; the request is passed on afterwards.
// Any request but an exit with no code, None or 0 (which leave the exit status to the
// run's result) is an error of the job.
void on_exit_request(py::handle self, const py::error_already_set& error) {
    py::object value = error.value();
    py::str what = error.matches(PyExc_SystemExit)
                       ? py::str("requested exit with code {!r}").format(value.attr("code"))
                       : join_text({py::str("was ended by "), exception_line(value)});
    py::str text = join_text({py::str("Jobfile '"), self.attr("file"), py::str("' "), what});
    if (leaves_status_to_result(error)) {
        logger().attr("info")(join_text({text, py::str(": the run's result decides its exit status")}));
        return;
    }
    logger().attr("error")(text);
    insert_section(self, py::str("!!! Jobfile Exit Requested !!!"), text);
    record_error(self, join_text({py::str("Jobfile "), what}), text);
}

// The tasks still running when the job file ended: forgotten ones (dangling), or those
// that a stop of the run ended, which are only listed.
void clean_up_tasks(py::handle self) {
    if (interop::is_true(self.attr("runtime").attr("tasks").attr("active"))) {
        const bool stopped = !sig_handlers().attr("stop_requested")().is_none();
        py::list lines;
        py::list ids;
        lines.append(stopped ? "The following tasks were still running when the run was stopped:\n"
                             : "The following dangling tasks have been found:\n");
        for (py::handle task : self.attr("runtime").attr("tasks").attr("active")) {
            lines.append(join_text({py::str("    - "), task.attr("taskid"), py::str(": "),
                                    task.attr("testscript"), py::str("\n")}));
            ids.append(py::str(task.attr("taskid")));
        }
        if (stopped) {
            lines.append(join_text({py::str("\nThese tasks have been stopped with the run ("),
                                    sig_handlers().attr("describe_stop")(), py::str(").")}));
        } else {
            lines.append("\nThese tasks have been forcifully terminated. "
                         "Did you forget to call task.wait()?");
        }
        py::str text = py::str("").attr("join")(lines);
        self.attr("runtime").attr("tasks").attr("terminate")();
        if (stopped) {
            logger().attr("warning")(text);
            insert_section(self, py::str("!!! Tasks Stopped !!!"), text);
        } else {
            logger().attr("error")(text);
            insert_section(self, py::str("!!! Dangling Tasks Detected !!!"), text);
            record_error(self, join_text({py::str("Dangling tasks were terminated: "),
                                          py::str(", ").attr("join")(ids)}),
                         text);
        }
    }
    // tasks whose process ended while nobody waited for it (an interrupted main())
    // count with a result of their own, not as passed
    self.attr("runtime").attr("tasks").attr("record_unfinished")();
    py::object errored = self.attr("runtime").attr("tasks").attr("errors");
    for (py::handle task : interop::builtin("reversed")(errored)) {
        insert_section(self, percent("!!! Exception in Task - %s !!!", task.attr("name")),
                       task.attr("error"));
    }
}

// Every plugin that failed at the job stages given is an error of the job, and gets a
// section naming it and the stage with its error; the sections come in stage order,
// then in load order.
void record_plugin_errors(py::handle self, std::initializer_list<py::object> stages) {
    py::list sections;
    for (const py::object& stage : stages) {
        py::str stage_name(stage.attr("value"));
        py::object failed = self.attr("runtime").attr("plugins").attr("errored_plugins")(
            py::arg("stage") = stage);
        for (py::handle plugin : failed) {
            py::object name = plugin.attr("name");
            py::str text = join_text({py::str("Caught error in plugin '"), name,
                                      py::str("' during "), stage_name, py::str(":\n\n"),
                                      plugin.attr("get_errors")(py::arg("stage") = stage)});
            record_error(self, join_text({py::str("Plugin '"), name, py::str("' failed in "),
                                          stage_name}),
                         text);
            sections.append(py::make_tuple(
                join_text({py::str("!!! Exception in Plugin - "), name, py::str(" ("),
                           stage_name, py::str(") !!!")}),
                text));
        }
    }
    for (py::handle section : interop::builtin("reversed")(sections)) {
        insert_section(self, section[py::int_(0)], section[py::int_(1)]);
    }
}

// Imports the job file and calls its main(). An interrupt and an Exception become
// e-mail sections and end here; an exit request is recorded and handed back, so that
// the run closes before it passes on. The handlers and the clean-up run with the
// caught error as the one being handled, so an error raised there carries it as its
// context, as in a Python except or finally block; such an error leaves at once.
std::optional<py::error_already_set> run_jobfile(py::object self) {
    std::optional<py::error_already_set> exit_request;
    std::optional<py::error_already_set> failure;
    try {
        call_main(self);
        // the job file's return is a safe point: a stop it did not meet ends it now
        sig_handlers().attr("check_stop")();
        check_tasks_ran(self);
    } catch (py::error_already_set& error) {
        interop::HandlingScope handling(error);
        try {
            if (error.matches(PyExc_KeyboardInterrupt)) {
                on_interrupt(self);
            } else if (error.matches(PyExc_Exception)) {
                on_exception(self, error);
            } else {
                exit_request.emplace(error);
                on_exit_request(self, error);
            }
        } catch (py::error_already_set& handler_error) {
            failure.emplace(handler_error);
        }
    }
    // past the job file's last safe point: the run closes
    sig_handlers().attr("begin_close")();
    if (failure) {
        interop::HandlingScope handling(*failure);
        clean_up_tasks(self);
        throw py::error_already_set(*failure);
    }
    if (exit_request) {
        interop::HandlingScope handling(*exit_request);
        clean_up_tasks(self);
    } else {
        clean_up_tasks(self);
    }
    return exit_request;
}

// Closes the job's report context, rolls the results up and runs the post_job stage,
// which always runs whole: a stop that came before it is recorded, never cut it short. A
// post_job plugin that fails, is interrupted or asks for the process's exit fails the
// job, and makes the roll-up run again, so the job's result counts its failed plugin
// context. Gives such an exit request.
std::optional<py::error_already_set> close_run(py::object self, py::object reporter) {
    py::object stages = interop::ModuleNames(MODULE)["PluginStage"];
    record_unrecorded_stop(self, "after the job file's end");
    stop_job_reporter(self, reporter);
    std::optional<py::error_already_set> exit_request;
    try {
        self.attr("runtime").attr("plugins").attr("run")(
            self, py::arg("stage") = stages.attr("post_job"));
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_Exception)) {
            throw;
        }
        if (!error.matches(PyExc_KeyboardInterrupt)) {
            exit_request.emplace(error);
        }
    }
    const size_t errors_before = py::len(self.attr("errors"));
    record_plugin_errors(self, {stages.attr("post_job")});
    if (py::len(self.attr("errors")) != errors_before) {
        roll_up(self);
    }
    settle_stop(self, "during post_job");
    return exit_request;
}

void run(py::object self) {
    logger().attr("info")("Starting job run: %s", self.attr("name"));
    logger().attr("info")("Sabrin directory: %s", self.attr("runtime").attr("directory"));
    logger().attr("info")(SEPARATOR);

    py::object stages = interop::ModuleNames(MODULE)["PluginStage"];
    // A stop, an interrupt or an exit request during the pre_job stage ends it as a
    // failed plugin does (the plugin manager has undone what ran), and is an error of
    // the job; an exit request then passes on once the run is closed.
    std::optional<py::error_already_set> pre_job_ending;
    try {
        self.attr("runtime").attr("plugins").attr("run")(self, py::arg("stage") = stages.attr("pre_job"));
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_Exception)) {
            throw;
        }
        pre_job_ending.emplace(error);
    }

    py::object reporter = self.attr("runtime").attr("reporter").attr("child")();
    reporter.attr("start")(self);

    std::optional<py::error_already_set> exit_request;
    if (pre_job_ending || interop::is_true(self.attr("runtime").attr("plugins").attr("has_errors")(
                              py::arg("stage") = stages.attr("pre_job")))) {
        // The job file is not run: the failed plugins, and any that failed while the
        // pre_job stage was undone, are the job's errors.
        sig_handlers().attr("begin_close")();
        if (pre_job_ending && pre_job_ending->matches(PyExc_KeyboardInterrupt)) {
            record_stop(self, "during pre_job", false);
        } else {
            exit_request = pre_job_ending;
        }
        record_plugin_errors(self, {stages.attr("pre_job"), stages.attr("post_job")});
        record_unrecorded_stop(self, "during pre_job");
        stop_job_reporter(self, reporter);
        settle_stop(self, "during pre_job");
    } else {
        exit_request = run_jobfile(self);
        std::optional<py::error_already_set> post_job_exit;
        if (exit_request) {
            interop::HandlingScope handling(*exit_request);
            post_job_exit = close_run(self, reporter);
        } else {
            post_job_exit = close_run(self, reporter);
        }
        if (!exit_request) {
            exit_request = post_job_exit;
        }
    }

    logger().attr("info")(SEPARATOR);
    logger().attr("info")("Job finished. Wrapping up...");
    if (exit_request) {
        throw py::error_already_set(*exit_request);
    }
}

}  // namespace

PYBIND11_MODULE(job, m) {
    for (const char* name : {"os", "sys", "logging", "inspect", "pathlib", "argparse"}) {
        m.attr(name) = py::module_::import(name);
    }
    m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");
    m.attr("ceil") = py::module_::import("math").attr("ceil");
    m.attr("cfg") = py::module_::import("zelkor.configuration").attr("configuration");
    m.attr("ResultCounter") = py::module_::import("zelkor.results").attr("ResultCounter");
    m.attr("Errored") = py::module_::import("zelkor.results").attr("Errored");
    m.attr("FAILURES") = py::module_::import("zelkor.results").attr("FAILURES");
    py::object metaclass = py::module_::import("zelkor.datastructures").attr("MetaClassFactory");
    m.attr("MetaClassFactory") = metaclass;
    m.attr("FlexImporter") =
        py::module_::import("zelkor.utils.import_utils.flex").attr("FlexImporter");
    m.attr("get_time") = py::module_::import("zelkor.utils.utils").attr("get_time");
    m.attr("logic_str") = py::module_::import("zelkor.datastructures.logic").attr("logic_str");
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("sig_handlers") = py::module_::import("zelkor.utils.sig_handlers");
    m.attr("ReportError") = py::module_::import("zelkor.reporter.store").attr("ReportError");
    m.attr("PluginStage") = py::module_::import("zelkor.ombrel.plugins.stages").attr("PluginStage");
    py::object component = py::module_::import("zelkor.ombrel.base").attr("Component");
    m.attr("Component") = component;

    m.attr("__ombrel_infra__") = true;
    m.attr("logger") = interop::get_logger(MODULE);
    m.attr("MODULE_PREFIX") = "zelkor.ombrel.jobs.";

    py::object job = interop::make_class(MODULE, "Job", py::make_tuple(component), metaclass,
                                         "The run's job file: its identity, run and results.");
    interop::def_readonly_property(job, "report", [](py::object self) {
        return self.attr("runtime").attr("mail_report");
    });
    interop::def_classmethod(job, "configure_parser", "(cls, parser, legacy_cli=True)",
                             &configure_parser);
    interop::def_method(job, "__init__", "(self, runtime, jobfile=None, job_uid=None)", &init_job);
    interop::def_staticmethod(job, "generate_uid", "(jobfile)", &generate_uid);
    interop::def_method(job, "details", "(self)", [](py::object self) {
        return self.attr("runtime").attr("details")();
    });
    interop::def_method(job, "update_job", "(self)", &update_job);
    interop::def_method(job, "run", "(self)", &run);
    m.attr("Job") = job;
}
