// The post_job stage: the run's own rerun.results, the results of every task's common
// setup, common cleanup and testcases, for a later rerun.
#include "ombrel/plugins/rerun/rerun.hpp"

namespace rerun {

namespace {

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

py::object upper_result(py::handle section) {
    return py::str(section.attr("result")).attr("upper")();
}

// A retried testcase is folded into the entry of its first attempt, which the details
// list right before its retries: the last attempt's result is the one kept.
void add_testcase(const interop::ModuleNames& g, py::list testcases, py::handle section) {
    py::object id = section.attr("id");
    py::object base_id = g["re"].attr("sub")(g["retry"].attr("RETRY_PATTERN"), "", id);
    py::object result = upper_result(section);
    if (py::len(testcases) > 0) {
        py::object last = testcases[py::len(testcases) - 1];
        if (py::object(last["name"]).equal(base_id)) {
            g["logger"].attr("debug")(
                py::str("Overriding result {existing} for {base_id} with {new} in rerun.results")
                    .format(py::arg("existing") = last["result"], py::arg("base_id") = base_id,
                            py::arg("new") = result));
            last["result"] = result;
            return;
        }
    }
    testcases.append(entry(id, result));
}

py::dict task_record(const interop::ModuleNames& g, py::handle task) {
    py::dict record;
    py::list testcases;
    record["testcases"] = testcases;
    record["testscript"] = interop::getattr_or(task, "testscript", py::none());
    for (py::handle section : task.attr("sections")) {
        py::object type = section.attr("type");
        if (py::str("CommonSetup").equal(type)) {
            record["commonSetup"] = entry(py::str(COMMON_SETUP), upper_result(section));
        } else if (py::str("CommonCleanup").equal(type)) {
            record["commonCleanup"] = entry(py::str(COMMON_CLEANUP), upper_result(section));
        } else if (py::str("Testcase").equal(type)) {
            add_testcase(g, testcases, section);
        }
    }
    return record;
}

// A task is kept when it recorded a common setup, a common cleanup or a testcase.
bool recorded_anything(py::dict record) {
    for (const char* key : {"commonSetup", "commonCleanup", "testcases"}) {
        if (interop::is_true(record.attr("get")(key))) {
            return true;
        }
    }
    return false;
}

void post_job(const interop::ModuleNames& g, py::object self, py::object job) {
    py::object path = g["os"].attr("path").attr("join")(
        self.attr("runtime").attr("sabrin").attr("sabrin_dir"), "rerun.results");
    write_file(path, [&](py::object stream) {
        stream.attr("write")(header(g));
        py::object details = job.attr("details")();
        py::dict information;
        for (py::handle task : details.attr("tasks")) {
            py::object id = task.attr("id");
            py::dict record = task_record(g, task);
            if (recorded_anything(record)) {
                information[id] = record;
            } else if (information.contains(id)) {
                information.attr("__delitem__")(id);
            }
        }
        stream.attr("write")(g["yaml"].attr("dump")(information));
    });
}

}  // namespace

void define_results_file(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "post_job", "(self, job)",
        [g](py::object self, py::object job) { post_job(g, self, job); });
}

}  // namespace rerun
