// MVJobReporter: the job's testsuite context. Starting it copies the run's metadata
// and the jobfile's hash onto the job and opens the testsuite with the job's identity,
// the run's environment and the metadata; stopping it adds the request and suite
// identifiers and the job's own errors, and closes the testsuite.
#include "ombrel/reporter/mv/mv.hpp"

#include <array>
#include <vector>

namespace mv {

namespace {

// The same nine names serve three steps: start copies them from the reporter to the job, and
// stop_fields reads them back from the job. start_fields spells out its own names, so a name added
// here alone reaches the stop call but not the start call, and the reporter must have an attribute
// of that name.
constexpr std::array<const char*, 9> kJobMetadata = {
    "image", "release", "branch", "product", "component", "feature", "owner", "label", "meta"};

// Leaves the key out when the value is false in Python's sense (None, an empty string, 0, an empty
// dict), so the client gets no keyword at all instead of an empty one.
void add_if_true(py::dict& fields, const char* key, py::handle value) {
    if (interop::is_true(value)) {
        fields[key] = value;
    }
}

// Depends on start having already put the metadata and file_hash on the job, since both are read
// from there.
py::dict start_fields(py::object self, py::object job) {
    const interop::ModuleNames g(MODULE);
    py::object runtime = self.attr("runtime");
    py::object env = runtime.attr("env");
    py::dict fields;
    fields["job_type"] = job.attr("job_type");
    fields["name"] = job.attr("name");
    fields["id"] = job.attr("uid");
    py::object suite_name = job.attr("suite_name");
    // A job named "smoke" with an empty suite_name is reported with suite_name "smoke", so this
    // field does not go out empty while the job has a name.
    fields["suite_name"] = interop::is_true(suite_name) ? suite_name : job.attr("name");
    fields["cli"] = env.attr("argv").attr("all");
    fields["jobfile"] = job.attr("file");
    fields["jobfile_hash"] = job.attr("file_hash");
    fields["zelkorpath"] = g["sys"].attr("prefix");
    fields["zelkorversion"] = g["zelkor_version"];
    fields["host"] = env.attr("host").attr("name");
    fields["submitter"] = self.attr("submitter");
    fields["user"] = g["getpass"].attr("getuser")();
    fields["archivefile"] = runtime.attr("sabrin").attr("archive_file");

    add_if_true(fields, "testbed", job.attr("testbed_file"));
    add_if_true(fields, "image", self.attr("image"));
    add_if_true(fields, "release", self.attr("release"));
    // Read from the job, while image and release above come from the reporter; the values agree
    // because start has just copied them across.
    for (const char* name : {"branch", "product", "component", "feature", "owner", "label", "meta"}) {
        add_if_true(fields, name, job.attr(name));
    }
    add_if_true(fields, "source_id", self.attr("source_id"));
    return fields;
}

void start(py::object self, py::object job) {
    const interop::ModuleNames g(MODULE);
    self.attr("job") = job;
    // The copy is unconditional: a None on the reporter replaces whatever the job held under that
    // name.
    for (const char* name : kJobMetadata) {
        job.attr(name) = self.attr(name);
    }
    // Has to come before start_fields and the git lookup, which both read file_hash from the job.
    job.attr("file_hash") = g["source_hash"](job.attr("file"));
    py::dict testsuite_args = start_fields(self, job);
    // The true passed to get is the fallback for an unset option, so git information is looked up
    // by default.
    if (interop::is_true(g["configuration"].attr("get")(g["REPORT_GIT_INFO"], true))) {
        py::object git_info = g["get_git_info"](job.attr("file"), job.attr("file_hash"));
        add_if_true(testsuite_args, "xref", git_info);
    }
    self.attr("client").attr("start_testsuite")(**testsuite_args);
}

// Metadata comes from the job here, not from the reporter, so a value changed on the job since the
// start is the one sent at the stop.
py::dict stop_fields(py::object self, py::object job) {
    py::dict fields;
    fields["name"] = job.attr("name");
    fields["num_tasks"] = self.attr("runtime").attr("tasks").attr("count");
    for (const char* name : kJobMetadata) {
        add_if_true(fields, name, job.attr(name));
    }
    py::object testbed = job.attr("testbed");
    // At the start the "testbed" key carries the testbed file; here it carries the testbed's name,
    // and is left out if there is no testbed or its name is empty.
    if (interop::is_true(testbed) && interop::is_true(testbed.attr("name"))) {
        fields["testbed"] = testbed.attr("name");
    }
    return fields;
}

// Each of the job's own errors (its whole text, and its Errored result) goes to the
// testsuite, whose result it thus fails.
void add_error_details(py::object job, py::object client) {
    // true_attr turns a missing or empty errors attribute into None, so one test covers both
    // cases.
    py::object errors = true_attr(job, "errors");
    if (errors.is_none()) {
        return;
    }
    for (py::handle error : errors) {
        client.attr("add_testsuite_detail")(py::arg("detail") = py::str(error.attr("data")),
                                            py::arg("result") = error);
    }
}

void add_identifiers(py::object self, py::object job, py::object client) {
    const interop::ModuleNames g(MODULE);
    std::vector<py::object> pair = interop::unpack(g["get_request_id"](), 2);
    // Sent before the suite identifier is looked up, so the request identifier has already gone
    // out if get_suite_id raises.
    client.attr("add_testsuite_extra")(py::arg("request_id") = pair[0],
                                       py::arg("backend") = pair[1]);
    py::object suite_id = g["get_suite_id"](py::arg("jobfile") = job.attr("file"),
                                            py::arg("runtime") = self.attr("runtime"));
    client.attr("add_testsuite_extra")(py::arg("suite_id") = suite_id);
}

// Python errors from the details or from stop_testsuite are logged and not passed on. One try
// covers both steps, so a detail that cannot be added also skips stop_testsuite, and
// stop_open_contexts does the closing instead.
void close_testsuite(py::object self, py::object client, const py::dict& testsuite_args) {
    try {
        add_error_details(self.attr("job"), client);
        client.attr("stop_testsuite")(**testsuite_args);
    } catch (py::error_already_set& error) {
        interop::log_with_traceback(interop::ModuleNames(MODULE)["logger"], "error",
                                    "Problem stopping testsuite... Stopping all contexts.", error);
        // An error raised by this call is not caught here: it skips the reset of job below and
        // reaches stop, which is why stop has a nested handler.
        client.attr("stop_open_contexts")();
    }
    self.attr("job") = py::none();
}

// The testsuite is closed even when the identifiers cannot be looked up; that failure
// passes on once the testsuite is closed.
void stop(py::object self) {
    py::object job = self.attr("job");
    py::dict testsuite_args = stop_fields(self, job);
    py::object client = self.attr("client");
    try {
        add_identifiers(self, job, client);
    } catch (py::error_already_set& error) {
        try {
            close_testsuite(self, client, testsuite_args);
        } catch (py::error_already_set& close_error) {
            // PyException_SetContext takes over a reference to its second argument, so inc_ref
            // supplies one; without it the first error would be released once too often. The link
            // makes Python show both failures, the lookup's and then the closing's.
            PyException_SetContext(close_error.value().ptr(), error.value().inc_ref().ptr());
            throw;
        }
        throw;
    }
    close_testsuite(self, client, testsuite_args);
}

}  // namespace

void define_job_reporter(py::module_& m) {
    py::object cls = interop::make_class(MODULE, "MVJobReporter",
                                         py::make_tuple(m.attr("ContextReporter")));
    interop::def_method(cls, "start", "(self, job)", &start);
    interop::def_method(cls, "stop", "(self)", &stop);
    // A job reporter has no nested reporter to hand out, so its child is None.
    interop::def_method(cls, "child", "(self)", [](py::object) { return py::none(); });
    m.attr("MVJobReporter") = cls;
}

}  // namespace mv
