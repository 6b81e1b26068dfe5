// The drawing of the testbed's topology, made by the optional grapher package into the
// run-information directory. A drawing that fails is only warned about.
#include "ombrel/plugins/brisfen/operations.hpp"

namespace brisfen {

namespace {

using namespace pybind11::literals;

// Does nothing, without a message, when the grapher is not available or the job has no testbed.
// TopologyGrapher is looked up only after both tests, so the name is not needed without the
// package.
void create_topology_graph(const interop::ModuleNames& g, py::object self, py::object taskid) {
    if (!is_true(g["grapher_available"])) {
        return;
    }
    py::object runtime = self.attr("runtime");
    try {
        py::object testbed = runtime.attr("job").attr("testbed");
        if (!is_true(testbed)) {
            return;
        }
        py::object grapher =
            g["TopologyGrapher"](testbed, "task_id"_a = taskid, "view_graph"_a = false,
                                 "save_dir"_a = runtime.attr("directory"), "clean_dot"_a = true,
                                 "file_format"_a = "pdf");
        grapher.attr("topo_grapher")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        interop::HandlingScope handling(error);
        // The path names the files by directory and testbed name, without an extension: directory
        // /runs/7 and testbed lab give /runs/7/lab.
        py::object files = g["os"].attr("path").attr("join")(
            runtime.attr("directory"), runtime.attr("job").attr("testbed").attr("name"));
        g["logger"].attr("warning")(
            py::str("The grapher has failed, if any files named {} were created, they are "
                    "corrupted")
                .format(files));
    }
}

}  // namespace

// The default taskid serves post_job, which passes none; post_task passes its task's id. The
// lambda holds its own copy of `g`, so it does not depend on the caller's reference.
void define_topology_graph(py::handle cls, const interop::ModuleNames& g) {
    interop::def_method(
        cls, "create_topology_graph", "(self, taskid='')",
        [g](py::object self, py::object taskid) { create_topology_graph(g, self, taskid); });
}

}  // namespace brisfen
