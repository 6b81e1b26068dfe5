// Run-information plugins: while a job runs, a symbolic link named after the job
// stands beside the run-information directory and points at it, and a `taskresults`
// folder exists inside that directory; both are gone after the job.
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.sabrin";
const char* const TASK_RESULTS = "taskresults";

// A link that cannot be made or removed only costs the user a shortcut: it is noted
// at debug level with its traceback and the stage goes on.
template <typename Action>
void tolerate_link_failure(const interop::ModuleNames& g, const char* headline, Action&& action) {
    try {
        action();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        interop::HandlingScope handling(error);
        py::object logger = g["logger"];
        logger.attr("debug")(headline);
        logger.attr("debug")(g["traceback"].attr("format_exc")());
        logger.attr("debug")("Not a big deal...");
    }
}

void remove_link(const interop::ModuleNames& g, py::handle path) {
    py::object os = g["os"];
    if (interop::is_true(os.attr("path").attr("islink")(path))) {
        os.attr("unlink")(path);
    }
}

void define_symlink_plugin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls =
        interop::make_class(MODULE, "SabrinSymlinkPlugin", py::make_tuple(g["BasePlugin"]));

    interop::def_method(
        cls, "pre_job", "(self, job)",
        [g](py::object self, py::object job) {
            py::object path = g["os"].attr("path");
            py::object sabrin_dir = self.attr("runtime").attr("sabrin").attr("sabrin_dir");
            py::setattr(self, "sabrin_symlink",
                        path.attr("join")(path.attr("dirname")(sabrin_dir), job.attr("name")));
            tolerate_link_failure(g, "Caught error creating sabrin symlink:", [&] {
                py::object link = self.attr("sabrin_symlink");
                remove_link(g, link);
                g["os"].attr("symlink")(sabrin_dir, link);
                py::setattr(self, "_sabrin_symlink_target", g["os"].attr("readlink")(link));
            });
        });

    // Another run of the same job may have taken the link over since: it is left to
    // that run.
    interop::def_method(cls, "post_job", "(self)", [g](py::object self) {
        tolerate_link_failure(g, "Caught error removing sabrin symlink:", [&] {
            py::object link = self.attr("sabrin_symlink");
            py::object os = g["os"];
            py::object own = interop::getattr_or(self, "_sabrin_symlink_target", py::none());
            if (!own.is_none() && interop::is_true(os.attr("path").attr("islink")(link)) &&
                py::str(os.attr("readlink")(link)).equal(own)) {
                os.attr("unlink")(link);
            }
        });
    });

    m.attr("SabrinSymlinkPlugin") = cls;
}

void define_task_results_plugin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls =
        interop::make_class(MODULE, "TaskResultsPlugin", py::make_tuple(g["BasePlugin"]));

    interop::def_method(
        cls, "pre_job", "(self, job)",
        [g](py::object self, py::object /*job*/) {
            g["utils"].attr("makedirs")(self.attr("runtime").attr("sabrin").attr("sabrin_dir"),
                                        TASK_RESULTS);
        });

    interop::def_method(
        cls, "post_job", "(self, job)",
        [g](py::object self, py::object /*job*/) {
            py::object path = g["os"].attr("path");
            py::object folder = path.attr("join")(
                self.attr("runtime").attr("sabrin").attr("sabrin_dir"), TASK_RESULTS);
            if (interop::is_true(path.attr("isdir")(folder))) {
                g["shutil"].attr("rmtree")(folder);
            }
        });

    m.attr("TaskResultsPlugin") = cls;
}

}  // namespace

PYBIND11_MODULE(sabrin, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    m.attr("logger") = interop::get_logger(MODULE);

    interop::ModuleNames g(m);
    define_symlink_plugin(m, g);
    define_task_results_plugin(m, g);
}
