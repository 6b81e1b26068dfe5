// Run-information plugins: while a job runs, a symbolic link named after the job
// stands beside the run-information directory and points at it, and a `taskresults`
// folder exists inside that directory; both are gone after the job. Each removes only
// what a run made: a link or folder of the user's own of that name stays. What this
// run made goes into the ledger of its run directory's lock, where the next run finds
// what a killed run left (zelkor.ombrel.sabrin.lock).
#include "interop/interop.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE = "zelkor.ombrel.plugins.sabrin";
const char* const TASK_RESULTS = "taskresults";
// Instance attributes: the identity of the link and of the folder this run made.
const char* const LINK_MADE = "_sabrin_symlink_made";
const char* const FOLDER_MADE = "_taskresults_made";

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

// What tells the link or folder at `path` itself (not what a link leads to) from one
// put in its place: its device, inode number and file type, and a link's target. An
// inode number alone may be given again to what replaced it.
py::object identity(const interop::ModuleNames& g, py::handle path) {
    py::object os = g["os"];
    py::object found = os.attr("lstat")(path);
    py::object type = g["stat"].attr("S_IFMT")(found.attr("st_mode"));
    bool link = interop::is_true(g["stat"].attr("S_ISLNK")(found.attr("st_mode")));
    return py::make_tuple(found.attr("st_dev"), found.attr("st_ino"), type,
                          link ? py::object(os.attr("readlink")(path)) : py::object(py::none()));
}

// Whether `path` is still the link or folder this run made (its identity `made`).
bool still_made(const interop::ModuleNames& g, py::handle path, py::handle made) {
    return !made.is_none() && interop::is_true(g["os"].attr("path").attr("lexists")(path)) &&
           identity(g, path).equal(made);
}

// A link that a run of the job left: it leads to this run's directory, or to a run
// directory whose ledger records it (one a killed run left), or to a run directory of
// the job beside itself (runs/<job> -> runs/<job>_<time>, or <job>.<time>), there or
// gone. A link of the user's own to anywhere else is not one.
bool left_by_a_run(const interop::ModuleNames& g, py::handle link, py::handle sabrin_dir,
                   py::handle job_name) {
    py::object path = g["os"].attr("path");
    if (!interop::is_true(path.attr("islink")(link))) {
        return false;
    }
    py::object directory = path.attr("dirname")(path.attr("abspath")(link));
    py::object target = path.attr("normpath")(path.attr("join")(directory, g["os"].attr("readlink")(link)));
    if (target.equal(path.attr("abspath")(sabrin_dir)) ||
        interop::is_true(g["lock"].attr("left_by_a_run")(target, "link", link, identity(g, link)))) {
        return true;
    }
    py::object name = path.attr("basename")(target);
    return path.attr("dirname")(target).equal(directory) &&
           (interop::is_true(name.attr("startswith")(py::str(job_name) + py::str("_"))) ||
            interop::is_true(name.attr("startswith")(py::str(job_name) + py::str("."))));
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
                if (left_by_a_run(g, link, sabrin_dir, job.attr("name"))) {
                    g["os"].attr("unlink")(link);
                }
                g["os"].attr("symlink")(sabrin_dir, link);
                py::setattr(self, LINK_MADE, identity(g, link));
                g["lock"].attr("note_made")("link", link, self.attr(LINK_MADE));
            });
        });

    // Another run of the same job may have taken the link over since: it is left to
    // that run.
    interop::def_method(cls, "post_job", "(self)", [g](py::object self) {
        tolerate_link_failure(g, "Caught error removing sabrin symlink:", [&] {
            py::object link = self.attr("sabrin_symlink");
            if (still_made(g, link, interop::getattr_or(self, LINK_MADE, py::none()))) {
                g["os"].attr("unlink")(link);
            }
        });
    });

    m.attr("SabrinSymlinkPlugin") = cls;
}

void define_task_results_plugin(py::module_& m, const interop::ModuleNames& g) {
    py::object cls =
        interop::make_class(MODULE, "TaskResultsPlugin", py::make_tuple(g["BasePlugin"]));

    // A folder of that name that was there before (the user's own data, when the run
    // directory is a project's) is used and left as it is; one that a killed run made
    // and left, with what was put into it then, is removed and made anew.
    interop::def_method(
        cls, "pre_job", "(self, job)",
        [g](py::object self, py::object /*job*/) {
            py::object sabrin_dir = self.attr("runtime").attr("sabrin").attr("sabrin_dir");
            py::object folder = g["os"].attr("path").attr("join")(sabrin_dir, TASK_RESULTS);
            if (interop::is_true(g["os"].attr("path").attr("lexists")(folder)) &&
                interop::is_true(g["lock"].attr("left_by_a_run")(sabrin_dir, TASK_RESULTS, folder,
                                                                 identity(g, folder)))) {
                g["shutil"].attr("rmtree")(folder);
            }
            if (interop::is_true(g["utils"].attr("makedirs")(sabrin_dir, TASK_RESULTS))) {
                py::setattr(self, FOLDER_MADE, identity(g, folder));
                g["lock"].attr("note_made")(TASK_RESULTS, folder, self.attr(FOLDER_MADE));
            }
        });

    interop::def_method(
        cls, "post_job", "(self, job)",
        [g](py::object self, py::object /*job*/) {
            py::object folder = g["os"].attr("path").attr("join")(
                self.attr("runtime").attr("sabrin").attr("sabrin_dir"), TASK_RESULTS);
            if (still_made(g, folder, interop::getattr_or(self, FOLDER_MADE, py::none()))) {
                g["shutil"].attr("rmtree")(folder);
            }
        });

    m.attr("TaskResultsPlugin") = cls;
}

}  // namespace

PYBIND11_MODULE(sabrin, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("stat") = py::module_::import("stat");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("utils") = py::module_::import("zelkor.ombrel.utils");
    m.attr("lock") = py::module_::import("zelkor.ombrel.sabrin.lock");
    m.attr("BasePlugin") = py::module_::import("zelkor.ombrel.plugins.bases").attr("BasePlugin");
    m.attr("logger") = interop::get_logger(MODULE);

    interop::ModuleNames g(m);
    define_symlink_plugin(m, g);
    define_task_results_plugin(m, g);
}
