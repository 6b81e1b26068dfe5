// Stopping tasks: a task's process tree (its descendants first, then its own process),
// one task at a time or all running tasks of the job together.
#include "ombrel/tasks/tasks.hpp"

#include <limits>
#include <optional>

namespace tasks {

namespace {

// Seconds the descendants of the stopped tasks get, in all, between SIGTERM and SIGKILL.
constexpr double DESCENDANTS_GRACE = 1.0;

// psutil's name of a listed process, or nothing when the process has vanished since.
std::optional<std::string> process_name(py::handle process) {
    try {
        return text(process.attr("name")());
    } catch (py::error_already_set& error) {
        if (!error.matches(interop::ModuleNames(MODULE)["psutil"].attr("NoSuchProcess"))) {
            throw;
        }
        return std::nullopt;
    }
}

void signal_quietly(py::handle process, const char* operation) {
    try {
        process.attr(operation)();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
}

// A task's descendants, split in two: the guards of runs that the task started (a
// `zelkor run job` of its own), each of which ends its own run whole, and every other
// process below the task, outside those runs.
struct Descendants {
    py::list runs;
    py::list others;
};

// Only while the task's process is not yet reaped: once it is, its pid may already
// belong to an unrelated process.
Descendants descendants(py::handle task) {
    Descendants found;
    py::object pid = task.attr("pid");
    if (pid.is_none() || !task.attr("exitcode").is_none()) {
        return found;
    }
    py::object psutil = interop::ModuleNames(MODULE)["psutil"];
    py::object is_run = py::module_::import("zelkor.ombrel.guard.tree").attr("is_run");
    py::list parents;
    try {
        parents.append(psutil.attr("Process")(pid));
    } catch (py::error_already_set& error) {
        if (!error.matches(psutil.attr("NoSuchProcess"))) {
            throw;
        }
        return found;
    }
    while (!parents.empty()) {
        py::list below;
        for (py::handle parent : parents) {
            py::list children;
            try {
                children = parent.attr("children")(py::arg("recursive") = false);
            } catch (py::error_already_set& error) {
                if (!error.matches(psutil.attr("NoSuchProcess"))) {
                    throw;
                }
                continue;
            }
            for (py::handle child : children) {
                if (interop::is_true(is_run(child.attr("pid")))) {
                    found.runs.append(child);
                } else {
                    found.others.append(child);
                    below.append(child);
                }
            }
        }
        parents = below;
    }
    return found;
}

// Whether a signalled process still runs. A zombie has ended: only its parent, the
// task's process, has not collected it yet.
bool still_running(py::handle process) {
    py::object psutil = interop::ModuleNames(MODULE)["psutil"];
    try {
        return py::bool_(process.attr("is_running")()).cast<bool>() &&
               !py::object(process.attr("status")()).equal(psutil.attr("STATUS_ZOMBIE"));
    } catch (py::error_already_set& error) {
        if (!error.matches(psutil.attr("NoSuchProcess"))) {
            throw;
        }
        return false;
    }
}

// The signalled processes still running after at most `seconds` in all.
py::list wait_for_end(py::list processes, double seconds) {
    double until = monotonic() + seconds;
    py::list running = processes;
    while (true) {
        py::list still;
        for (py::handle process : running) {
            if (still_running(process)) {
                still.append(process);
            }
        }
        running = still;
        if (running.empty() || monotonic() >= until) {
            return running;
        }
        interop::ModuleNames(MODULE)["time"].attr("sleep")(0.01);
    }
}

// SIGTERM to every descendant of every task; at most one grace in all for them to end;
// SIGKILL to those left. A run that a task started is stopped as any run is: its guard
// gets the stop and ends the run whole, within the bounds of a run's close, and is
// waited for until it has.
void stop_descendants(py::list tasks) {
    py::list signalled;
    py::list owners;  // the task id of each signalled process, for the log
    py::list runs;
    for (py::handle task : tasks) {
        std::string taskid = text(task.attr("taskid"));
        Descendants below = descendants(task);
        for (py::handle child : below.others) {
            std::optional<std::string> child_name = process_name(child);
            if (!child_name) {
                continue;  // already gone
            }
            log("debug", "terminating task " + taskid + " child process: " + *child_name);
            signal_quietly(child, "terminate");
            signalled.append(child);
            owners.append(py::str(taskid));
        }
        for (py::handle run : below.runs) {
            log("info", "Stopping the run that task " + taskid + " started (pid " +
                            text(run.attr("pid")) + ") and waiting for its end");
            signal_quietly(run, "terminate");
            runs.append(run);
        }
    }
    py::list left = wait_for_end(signalled, DESCENDANTS_GRACE);
    for (size_t index = 0; index < py::len(signalled); ++index) {
        py::handle child = signalled[index];
        if (!left.contains(child)) {
            continue;
        }
        std::optional<std::string> child_name = process_name(child);
        if (!child_name) {
            continue;
        }
        log("debug", "killing task " + text(owners[index]) + " child process: " + *child_name);
        signal_quietly(child, "kill");
    }
    wait_for_end(runs, std::numeric_limits<double>::infinity());
}

// The tasks of `tasks` still alive after at most `seconds` in all.
py::list join_together(py::list tasks, double seconds) {
    double until = monotonic() + seconds;
    py::list alive;
    for (py::handle task : tasks) {
        double remaining = until - monotonic();
        task.attr("join")(remaining > 0 ? remaining : 0.0);
        if (is_alive(task)) {
            alive.append(task);
        }
    }
    return alive;
}

void record_stop(py::handle task, const char* reason) {
    if (!py::bool_(task.attr("error"))) {
        task.attr("_record_forced_termination")(percent(reason, task.attr("taskid")));
    }
}

}  // namespace

void warn_abandoned(py::handle task) {
    log("warning", quoted_id(task) + " (pid " + text(task.attr("pid")) +
                       ") is still alive after SIGKILL; abandoning the process to avoid "
                       "blocking.");
}

void terminate_task(py::object task, py::object process_base) {
    bool running = !task.attr("pid").is_none() && task.attr("exitcode").is_none() &&
                   is_alive(task);
    py::list one;
    one.append(task);
    stop_descendants(one);
    process_base.attr("terminate")(task);
    // A caller that stops the task for a reason of its own records that reason.
    if (running && interop::getattr_or(task, "_stop_reason", py::none()).is_none()) {
        record_stop(task, "Task '%s' was terminated before it finished.");
    }
}

void stop_tasks(py::list running, const char* reason) {
    const interop::ModuleNames g(MODULE);
    if (running.empty()) {
        return;
    }
    stop_descendants(running);
    py::object process_base = g["multiprocessing"].attr("Process");
    for (py::handle task : running) {
        process_base.attr("terminate")(task);
    }
    double poll = g["DEFAULT_TASK_WAIT_POLL_INTERVAL"].cast<double>();
    py::list stubborn = join_together(running, poll);
    for (py::handle task : stubborn) {
        signal_quietly(task, "kill");
    }
    for (py::handle task : join_together(stubborn, poll)) {
        warn_abandoned(task);
    }
    for (py::handle task : running) {
        record_stop(task, reason);
    }
}

}  // namespace tasks
