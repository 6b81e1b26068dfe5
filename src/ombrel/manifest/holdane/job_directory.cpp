// The temporary directory of a manifest job.
#include "ombrel/manifest/holdane/holdane.hpp"

namespace holdane {

py::object make_job_directory() { return py::module_::import("tempfile").attr("mkdtemp")(); }

void remove_job_directory(py::handle directory) {
    // through descriptors of the directories, never following a link: a directory
    // swapped for a link meanwhile is refused, and what the link leads to stays
    py::module_::import("shutil").attr("rmtree")(directory);
}

}  // namespace holdane
