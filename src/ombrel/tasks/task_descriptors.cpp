// Task: the file descriptors a start needs. The job holds two for each running task
// (the pipes that watch its process), and every task process inherits the job's; past
// the limit of the job's descriptors a start would fail, and the close of the run could
// not even stop the tasks already running. A task whose start would leave too few free
// waits for a running task to end instead.
#include "ombrel/tasks/tasks.hpp"

#include <dirent.h>
#include <sys/resource.h>

namespace tasks {

namespace {

// The descriptors the job keeps for each running task.
constexpr long TASK_DESCRIPTORS = 2;
// The descriptors left free besides: for the new task's own process (its log, its report
// and shared-state connections, its script's files) and for the close of the run
// (imports, the process table, the report files, the mail).
constexpr long KEPT_FREE = 64;

// The descriptors the process has open, or -1 when it cannot tell.
long open_descriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    long count = 0;
    while (readdir(directory) != nullptr) {
        ++count;
    }
    closedir(directory);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// The soft limit of the process's descriptors, or -1 when there is none.
long descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    return static_cast<long>(limit.rlim_cur);
}

// The started tasks of the job whose processes are alive; asking each collects those
// that ended, and gives their descriptors back.
py::list running_tasks(py::handle manager) {
    py::list running;
    for (py::handle task : manager) {
        if (!task.attr("pid").is_none() && is_alive(task)) {
            running.append(task);
        }
    }
    return running;
}

// Until one of `running` ends, or a stop of the run is pending.
void wait_for_one(py::list running) {
    py::object sig_handlers = interop::ModuleNames(MODULE)["sig_handlers"];
    py::list ready;
    for (py::handle task : running) {
        py::object popen = interop::getattr_or(task, "_popen", py::none());
        py::object sentinel = popen.is_none() ? py::object(py::none())
                                              : interop::getattr_or(popen, "sentinel", py::none());
        if (!sentinel.is_none()) {
            ready.append(sentinel);
        }
    }
    py::object wakeup = sig_handlers.attr("stop_wakeup")();
    if (!wakeup.is_none()) {
        ready.append(wakeup);
    }
    double poll = interop::ModuleNames(MODULE)["DEFAULT_TASK_WAIT_POLL_INTERVAL"].cast<double>();
    py::module_::import("multiprocessing.connection").attr("wait")(ready, poll);
    interop::check_signals();
    sig_handlers.attr("check_stop")();
}

}  // namespace

void wait_for_descriptors(py::handle task) {
    long limit = descriptor_limit();
    if (limit < 0) {
        return;
    }
    while (true) {
        long open = open_descriptors();
        if (open < 0 || limit - open >= TASK_DESCRIPTORS + KEPT_FREE) {
            return;
        }
        py::object manager = task.attr("manager");
        py::list running = running_tasks(manager);
        if (running.empty()) {
            return;  // nothing to wait for: the start tries with what there is
        }
        // said once in a run: a job at its limit waits before many of its starts
        if (!interop::is_true(interop::getattr_or(manager, "_descriptor_wait_said", py::none()))) {
            log("warning",
                quoted_id(task) + " waits for a running task to end: the job has " +
                    std::to_string(open) + " of its " + std::to_string(limit) +
                    " file descriptors open, and each running task holds " +
                    std::to_string(TASK_DESCRIPTORS) + ".");
            manager.attr("_descriptor_wait_said") = true;
        }
        wait_for_one(running);
    }
}

}  // namespace tasks
