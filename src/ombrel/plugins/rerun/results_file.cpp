// The post_job stage: the run's own rerun.results, the results of every task's common
// setup, common cleanup and testcases, for a later rerun.
#include "ombrel/plugins/rerun/rerun.hpp"
#include "ombrel/plugins/text_files.hpp"
#include "ombrel/report_details.hpp"

namespace rerun {

namespace {

const char* const RESULTS_FILE = "rerun.results";
const char* const NO_REPORT =
    "rerun.results is not written: the run's report could not be read back ({})";
// Set on the plugin once this run tried to write rerun.results: whether it is written.
const char* const RESULTS_WRITTEN = "results_written";

py::str header(const interop::ModuleNames& g) {
    return py::str(
               "# rerun.results file that contains the information of each task and their\n"
               "# testcases.\n"
               "# Please Check the following link for more information:\n"
               "# {url}\n")
        .format(py::arg("url") = g["DOCUMENTATION_URL"]);
}

py::dict entry(py::handle name, py::handle result) {
    py::dict made;
    made["name"] = name;
    made["result"] = result;
    return made;
}

// A result as the file writes it: its name in upper case.
py::object upper(py::handle result) {
    return py::str(result).attr("upper")();
}

// The worse of two results, either of which may be missing.
py::object worse(py::handle first, py::handle second) {
    if (first.is_none()) {
        return py::reinterpret_borrow<py::object>(second);
    }
    if (second.is_none()) {
        return py::reinterpret_borrow<py::object>(first);
    }
    return py::reinterpret_borrow<py::object>(first) + py::reinterpret_borrow<py::object>(second);
}

// A retried testcase is folded into the entry of its first attempt, which the details
// list right before its retries: the last attempt's result is the one kept.
void add_testcase(const interop::ModuleNames& g, py::list testcases, py::handle section,
                  py::handle result) {
    py::object id = section.attr("id");
    py::object base_id = g["re"].attr("sub")(g["retry"].attr("RETRY_PATTERN"), "", id);
    if (py::len(testcases) > 0) {
        py::object last = testcases[py::len(testcases) - 1];
        if (py::object(last["name"]).equal(base_id)) {
            g["logger"].attr("debug")(
                py::str("Overriding result {existing} for {base_id} with {new} in rerun.results")
                    .format(py::arg("existing") = upper(last["result"]),
                            py::arg("base_id") = base_id, py::arg("new") = upper(result)));
            last["result"] = result;
            return;
        }
    }
    testcases.append(entry(id, result));
}

bool is_failure(const interop::ModuleNames& g, py::handle result) {
    return g["FAILURES"].contains(interop::getattr_or(result, "name", py::none()));
}

// Whether the failure `result` is worse than every failure in `shown`.
bool shows_no(py::handle shown, py::handle result) {
    return shown.is_none() || !worse(shown, result).equal(shown);
}

// The task's record, its results still result objects. A section that never ended (its
// task was killed in it) has no result of its own: it takes its task's. The task's own
// result is kept too, so that a task whose failure no section shows is run again whole.
// A task that did not reach its end (it was killed inside a section, or failed before,
// between or after its sections) is marked `unfinished`: the testcases it never reached
// are in no record, so a rerun runs it whole.
py::dict task_record(const interop::ModuleNames& g, py::handle task) {
    py::object task_result = interop::getattr_or(task, "result", py::none());
    py::dict record;
    py::list testcases;
    record["testcases"] = testcases;
    record["testscript"] = interop::getattr_or(task, "testscript", py::none());
    bool unfinished = false;
    py::object shown = py::none();
    for (py::handle section : task.attr("sections")) {
        py::object type = section.attr("type");
        py::object result = section.attr("result");
        if (result.is_none()) {
            unfinished = true;
            result = task_result;
        } else if (is_failure(g, result)) {
            shown = worse(shown, result);
        }
        if (py::str("CommonSetup").equal(type)) {
            record["commonSetup"] = entry(py::str(COMMON_SETUP), result);
        } else if (py::str("CommonCleanup").equal(type)) {
            record["commonCleanup"] = entry(py::str(COMMON_CLEANUP), result);
        } else if (py::str("Testcase").equal(type)) {
            add_testcase(g, testcases, section, result);
        }
    }
    if (!task_result.is_none()) {
        record["result"] = task_result;
    }
    if (unfinished || (is_failure(g, task_result) && shows_no(shown, task_result))) {
        record["unfinished"] = true;
    }
    return record;
}

// A task is kept when it recorded a result, a common setup, a common cleanup or a
// testcase.
bool recorded_anything(py::dict record) {
    for (const char* key : {"commonSetup", "commonCleanup", "testcases", "result"}) {
        if (interop::is_true(record.attr("get")(key))) {
            return true;
        }
    }
    return false;
}

// Two tasks of one id share its record: the testcases of both, in their order, and the
// worse of their common setups, common cleanups and results.
void merge(py::dict kept, py::dict later) {
    kept["testcases"].attr("extend")(later["testcases"]);
    if (kept["testscript"].is_none()) {
        kept["testscript"] = later["testscript"];
    }
    for (const char* key : {"commonSetup", "commonCleanup"}) {
        if (!later.contains(key)) {
            continue;
        }
        if (kept.contains(key)) {
            kept[key]["result"] = worse(kept[key]["result"], later[key]["result"]);
        } else {
            kept[key] = later[key];
        }
    }
    if (later.contains("result")) {
        kept["result"] = worse(kept.attr("get")("result"), later["result"]);
    }
    if (later.contains("unfinished")) {
        kept["unfinished"] = later["unfinished"];
    }
}

// The record with every result written as the file has it.
void write_results_as_text(py::dict record) {
    for (py::handle testcase : record["testcases"]) {
        testcase["result"] = upper(testcase["result"]);
    }
    for (const char* key : {"commonSetup", "commonCleanup"}) {
        if (record.contains(key)) {
            record[key]["result"] = upper(record[key]["result"]);
        }
    }
    if (record.contains("result")) {
        record["result"] = upper(record["result"]);
    }
}

// The text of rerun.results for the run's report details.
py::object results_text(const interop::ModuleNames& g, py::handle details) {
    py::dict information;
    for (py::handle task : details.attr("tasks")) {
        py::object id = task.attr("id");
        py::dict record = task_record(g, task);
        if (!recorded_anything(record)) {
            continue;
        }
        if (information.contains(id)) {
            merge(information[id], record);
        } else {
            information[id] = record;
        }
    }
    for (auto item : information) {
        write_results_as_text(py::reinterpret_borrow<py::dict>(item.second));
    }
    // yaml.dump's text, made quickly where the records hold only plain words
    py::object text = g["plain_yaml"](information);
    if (text.is_none()) {
        text = g["yaml"].attr("dump")(information);
    }
    return header(g) + text;
}

// Writes rerun.results whole, or leaves none of its name (an earlier run's would drive a
// rerun of other tasks): a file that cannot be written, or a report that cannot be read
// back, is named with why.
void write_results_file(const interop::ModuleNames& g, py::handle self, py::handle job) {
    py::setattr(self, RESULTS_WRITTEN, py::bool_(false));
    py::object path = g["os"].attr("path").attr("join")(
        self.attr("runtime").attr("sabrin").attr("sabrin_dir"), RESULTS_FILE);
    py::object text;
    try {
        text = results_text(g, ombrel_report::paged_details(job));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        interop::HandlingScope handling(error);
        try {
            ombrel_plugins::remove_file(path);
        } catch (py::error_already_set& removal) {
            if (!removal.matches(PyExc_Exception)) {
                throw;
            }
        }
        interop::raise(PyExc_RuntimeError,
                       py::str(NO_REPORT).format(interop::error_line(error)).cast<std::string>());
    }
    ombrel_plugins::write_or_remove({{path, text}});
    py::setattr(self, RESULTS_WRITTEN, py::bool_(true));
}

void post_job(const interop::ModuleNames& g, py::object self, py::object job) {
    write_results_file(g, self, job);
}

// A run that did not pass: rerun.results is written from the final report when this run
// never tried to (its pre_job stage failed, or was stopped, before the post_job stage
// reached this plugin). A run whose job file never ran has no task to record: a rerun
// from its file runs every task.
void show_failed_run(const interop::ModuleNames& g, py::object self, py::object job) {
    if (interop::getattr_or(self, RESULTS_WRITTEN, py::none()).is_none()) {
        write_results_file(g, self, job);
    }
}

}  // namespace

void define_results_file(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "post_job", "(self, job)",
        [g](py::object self, py::object job) { post_job(g, self, job); });
    interop::def_method(
        cls, "show_failed_run", "(self, job, reasons)",
        [g](py::object self, py::object job, py::object /*reasons*/) {
            show_failed_run(g, self, job);
        });
}

}  // namespace rerun
