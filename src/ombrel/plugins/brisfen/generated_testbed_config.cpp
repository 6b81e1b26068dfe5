// Publication of the testbed that clean generated: the fragments and the job's testbed
// merged with them are written into the run-information directory, the merged
// configuration is loaded, and only then does it become the job's testbed.
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

using namespace pybind11::literals;

// run_clean calls this after do_clean, once the engine is stored on the plugin. The job is changed
// only by the last two statements, so an error at an earlier step leaves its testbed and testbed
// file as they were.
void apply_generated_testbed_config(const interop::ModuleNames& g, py::object self,
                                    py::object task) {
    py::object content =
        interop::getattr_or(self.attr("engine"), "output_testbed_config", py::none());
    // An engine without the attribute yields None, which fails the type check; an empty collector
    // also stops here, before a path is computed or a file written.
    if (!py::isinstance(content, g["TestbedConfigCollector"]) || !is_true(content)) {
        return;
    }
    py::object job = self.attr("runtime").attr("job");
    py::object testbed = job.attr("testbed");
    std::vector<py::object> paths = interop::unpack(
        g["generated_testbed_artifact_paths"](self.attr("runtime").attr("directory"),
                                              "taskid"_a = interop::getattr_or(task, "taskid",
                                                                               py::none())),
        2);
    const py::object& generated_path = paths[0];
    const py::object& merged_path = paths[1];

    // Stays a null handle until the load succeeds. The catch block leaves only by throwing, so the
    // assignment to the job cannot see it null.
    py::object merged_testbed;
    try {
        g["write_generated_testbed_config"](content, generated_path);
        py::object merged = g["merge_testbed_config"](testbed.attr("raw_config"), content,
                                                      "lcl_logger"_a = g["logger"]);
        g["write_merged_testbed_config"](merged, merged_path);
        merged_testbed = g["loader"].attr("load")(merged);
    } catch (py::error_already_set& error) {
        // TestbedConfigError passes unwrapped, as do KeyboardInterrupt and SystemExit, which are
        // not Exception subclasses; a ValueError from the loader, say, is wrapped below.
        if (error.matches(g["TestbedConfigError"]) || !error.matches(PyExc_Exception)) {
            throw;
        }
        interop::HandlingScope handling(error);
        py::object wrapped = g["TestbedConfigError"](
            py::str("Unable to apply clean-generated testbed config: {}").format(error.value()));
        // Does by hand what Python's `raise ... from error` does, keeping the original error
        // reachable.
        wrapped.attr("__cause__") = error.value();
        interop::raise_object(wrapped);
    }
    job.attr("testbed") = merged_testbed;
    job.attr("testbed_file") = merged_path;
}

}  // namespace

void define_generated_testbed_config(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "apply_generated_testbed_config", "(self, task=None)",
        [g](py::object self, py::object task) { apply_generated_testbed_config(g, self, task); });
}

}  // namespace brisfen
