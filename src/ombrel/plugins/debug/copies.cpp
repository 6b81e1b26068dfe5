// Copies of a run's inputs in its run-information directory: the jobfile and the job's
// manifest (the ".tem" file of the jobfile's stem beside it) before the job, and each
// task's datafile, as the engine reads it, before the task's test script.
#include "ombrel/plugins/debug/debug.hpp"

namespace debug {

namespace {

py::object join(const interop::ModuleNames& g, py::handle directory, py::handle name) {
    return g["os"].attr("path").attr("join")(directory, name);
}

py::object basename(const interop::ModuleNames& g, py::handle path) {
    return g["os"].attr("path").attr("basename")(path);
}

void copy_jobfile(const interop::ModuleNames& g, py::object self, py::object job) {
    py::object directory = self.attr("runtime").attr("directory");
    py::object jobfile = job.attr("file");
    // a jobfile inside the run-information directory is there already, also when a link
    // leads to the one or the other
    if (g["Path"](directory).equal(g["Path"](jobfile).attr("parent"))) {
        return;
    }
    py::object destination = join(g, directory, basename(g, jobfile));
    if (!interop::is_true(g["utils"].attr("same_file")(jobfile, destination))) {
        g["files"].attr("copy_file")(jobfile, destination);
    }
}

void copy_manifest(const interop::ModuleNames& g, py::object self, py::object job) {
    py::object jobfile = g["Path"](job.attr("file"));
    py::object manifest_file =
        g["PurePath"](jobfile.attr("parent").attr("__truediv__")(jobfile.attr("stem")))
            .attr("with_suffix")(".tem");
    py::object destination =
        join(g, self.attr("runtime").attr("directory"), basename(g, manifest_file));
    py::object exists = g["os"].attr("path").attr("exists");
    if (!interop::is_true(exists(manifest_file)) || interop::is_true(exists(destination))) {
        return;
    }
    // Beside a job file in a shared directory, another user's link could make the copy
    // of any file the job's user may read: such a link is not followed.
    if (interop::is_true(g["files"].attr("is_link_of_another_user")(manifest_file))) {
        g["logger"].attr("warning")(interop::percent(
            "Not copying the manifest %s: it is a link of another user", manifest_file));
        return;
    }
    g["files"].attr("copy_file")(manifest_file, destination, py::arg("replace") = false);
}

void copy_datafile(const interop::ModuleNames& g, py::object self, py::object task) {
    py::object datafile = task.attr("kwargs").attr("get")("datafile");
    if (!interop::is_true(datafile)) {
        return;
    }
    try {
        py::object runtime = self.attr("runtime");
        py::object loader = g["DatafileLoader"](py::arg("testbed") = runtime.attr("testbed"));
        py::object data = loader.attr("load")(datafile);
        py::object destination = join(g, runtime.attr("directory"),
                                      interop::percent("%s.datafile.yaml", task.attr("taskid")));
        // a datafile may hold credentials
        interop::with_new_file(destination, "w", [&](py::object file) {
            g["yaml"].attr("dump")(data, file, py::arg("default_flow_style") = false);
        }, interop::NewFile().owner_only().keeping_partial());
    } catch (py::error_already_set& error) {
        if (!interop::matches(error, interop::builtin("Exception"))) {
            throw;
        }
        g["logger"].attr("warning")(
            interop::percent("Failed to copy datafile to sabrin: %s", py::str(error.value())));
    }
}

}  // namespace

void define_copies(py::module_& m, const interop::ModuleNames& g) {
    py::object jobfile = make_plugin_class(g, "CopyJobfileToSabrin",
                                           "Copies the jobfile into the run-information directory.");
    interop::def_method(jobfile, "pre_job", "(self, job)",
                        [g](py::object self, py::object job) { copy_jobfile(g, self, job); });
    m.attr("CopyJobfileToSabrin") = jobfile;

    py::object manifest = make_plugin_class(
        g, "CopyManifestFileToSabrin", "Copies the job's manifest into the run-information directory.");
    interop::def_method(manifest, "pre_job", "(self, job)",
                        [g](py::object self, py::object job) { copy_manifest(g, self, job); });
    m.attr("CopyManifestFileToSabrin") = manifest;

    py::object datafile = make_plugin_class(
        g, "CopyDatafileToSabrin", "Writes each task's datafile into the run-information directory.");
    interop::def_method(datafile, "pre_task", "(self, task)",
                        [g](py::object self, py::object task) { copy_datafile(g, self, task); });
    m.attr("CopyDatafileToSabrin") = datafile;
}

}  // namespace debug
