// Task: joining a task's process, and the descriptors an ended one gives back.
//
// The process base watches a forked process through two pipes: one that tells the job
// that the process is gone (its end is the sentinel), one that tells the process that
// the job is. Both stay open for as long as the task object lives, and the job keeps
// every task of the run: each process it forks would inherit the pipes of all the
// tasks before it, and fork and exit in a time that grows with them. Once the process
// has been collected, a task whose sentinel nobody was given closes both; should its
// sentinel be asked for later, it gets one that reads as ended, as the sentinel of an
// ended process does, and that is its own until the task is closed.
#include "ombrel/tasks/tasks.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tasks {

namespace {

// The process base's handle of a task's forked process, None for a stand-in.
py::object fork_popen(py::handle self) {
    py::object popen = interop::getattr_or(self, "_popen", py::none());
    if (!py::isinstance(popen, py::module_::import("multiprocessing.popen_fork").attr("Popen"))) {
        return py::none();
    }
    return popen;
}

void release_watch_pipes(py::handle self) {
    py::object popen = fork_popen(self);
    if (popen.is_none() || popen.attr("returncode").is_none() ||
        interop::is_true(interop::getattr_or(self, "_sentinel_given", py::none()))) {
        return;
    }
    py::object finalizer = popen.attr("finalizer");
    if (finalizer.is_none() || !interop::is_true(finalizer.attr("still_active")())) {
        return;
    }
    finalizer();  // closes both pipes, and leaves the registry of exit finalizers
    popen.attr("sentinel") = py::none();
    self.attr("_sentinel") = py::none();
}

// A new descriptor that reads as ended: the read end of a pipe whose write end is closed.
// The task's process handle closes it when the task is closed, or at exit.
py::object ended_sentinel(py::handle popen) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        interop::raise_os_error(errno);
    }
    close(ends[1]);
    py::int_ sentinel(ends[0]);
    py::module_ util = py::module_::import("multiprocessing.util");
    popen.attr("finalizer") = util.attr("Finalize")(popen, util.attr("close_fds"), py::make_tuple(sentinel));
    popen.attr("sentinel") = sentinel;
    return std::move(sentinel);
}

py::object sentinel(py::object self, py::object process_base) {
    py::object given = process_base.attr("sentinel").attr("fget")(self);
    if (given.is_none()) {
        given = ended_sentinel(fork_popen(self));
        self.attr("_sentinel") = given;
    }
    self.attr("_sentinel_given") = true;
    return given;
}

}  // namespace

void define_task_join(py::handle cls, py::object process_base) {
    interop::def_method(cls, "join", "(self, timeout=None)",
                        [process_base](py::object self, py::object timeout) {
                            process_base.attr("join")(self, timeout);
                            release_watch_pipes(self);
                        });
    // Whatever collects the process first gives the pipes back: a wait that finds the
    // process gone through is_alive() never joins it.
    interop::def_method(cls, "is_alive", "(self)", [process_base](py::object self) {
        py::object alive = process_base.attr("is_alive")(self);
        if (!interop::is_true(alive)) {
            release_watch_pipes(self);
        }
        return alive;
    });
    interop::def_readonly_property(cls, "sentinel", [process_base](py::object self) {
        return sentinel(self, process_base);
    });
}

}  // namespace tasks
