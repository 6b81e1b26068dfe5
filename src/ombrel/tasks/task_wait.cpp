// Task: the job process's side of a started task: waiting within the runtime limit and
// the grace period, forcing it to stop and recording why.
#include "ombrel/tasks/tasks.hpp"

#include <optional>

namespace tasks {

namespace {

// join(timeout), which a stop request of the run ends at once: the wait is a safe
// point of a stop, where it raises KeyboardInterrupt. A report server of this process
// that dies meanwhile is started anew at once, so that the tasks that report to it go on.
void join_unless_stopped(py::object self, py::object timeout) {
    py::object sig_handlers = interop::ModuleNames(MODULE)["sig_handlers"];
    py::object report_servers = py::module_::import("zelkor.reporter.server");
    py::object wakeup = sig_handlers.attr("stop_wakeup")();
    py::object popen = interop::getattr_or(self, "_popen", py::none());
    py::object sentinel = popen.is_none() ? py::object(py::none())
                                          : interop::getattr_or(popen, "sentinel", py::none());
    py::list ready = report_servers.attr("death_watch")();
    if (!wakeup.is_none()) {
        ready.append(wakeup);
    }
    // The combined wait is worth it only when something besides the task can wake it, and only
    // when the task's end can wake it too. Without a sentinel, or with neither a server to watch
    // nor a wakeup descriptor, the plain join below does all the waiting.
    if (!sentinel.is_none() && !ready.empty()) {
        ready.append(sentinel);
        // What became ready is not looked at: the two checks that follow run after a timeout as
        // well. A pending stop raises in the first of them, so no report server is started anew
        // for a run that is closing.
        py::module_::import("multiprocessing.connection").attr("wait")(ready, timeout);
        sig_handlers.attr("check_stop")();
        report_servers.attr("revive_dead")();
        // The time has been spent in the wait above. Joining with the full timeout again could
        // double it, while zero still lets join() collect a process that has just ended and give
        // its pipes back.
        timeout = py::float_(0.0);
    }
    self.attr("join")(timeout);
}

// The body of wait(); returns once the task's process is gone or has been stopped.
void wait_for_exit(py::object self, py::object max_runtime, py::object grace_period,
                   py::object poll_interval) {
    if (self.attr("pid").is_none()) {
        interop::raise(interop::builtin("RuntimeError"),
                       "cannot wait() on a task that has not been started");
    }
    // The manager's pair replaces what the caller passed: the limit that holds for this wait, None
    // for no limit, and a reason that is empty when the message should speak of the max runtime.
    py::tuple limit = self.attr("manager").attr("runtime_deadline_timeout")(max_runtime);
    max_runtime = limit[0];
    py::object reason = limit[1];
    std::optional<double> deadline;
    if (!max_runtime.is_none()) {
        // Fixed once, before the loop, so that the number and length of the polls cannot move it.
        deadline = monotonic() + interop::as_double(max_runtime);
    }
    // When this loop first saw `finalized` set, not when the child set it: the grace period counts
    // from there.
    std::optional<double> finalized_at;
    double poll = interop::as_double(poll_interval);

    while (is_alive(self)) {
        interop::check_signals();
        interop::ModuleNames(MODULE)["sig_handlers"].attr("check_stop")();
        py::object timeout = poll_interval;
        if (deadline) {
            // The last poll is cut to what is left. With a poll of 5 seconds and 2 remaining the
            // join gets 2; once the deadline has passed it gets 0.0, never a negative timeout.
            double remaining = *deadline - monotonic();
            if (remaining < poll) {
                timeout = py::float_(remaining > 0 ? remaining : 0.0);
            }
        }
        join_unless_stopped(self, timeout);
        // Looked at again before the deadline: a task that ended during the join is not reported
        // as timed out, even if the deadline passed meanwhile.
        if (!is_alive(self)) {
            break;
        }
        // Checked before the grace period, so a task that has finished its run but lingers past
        // the deadline still ends in TimeoutError.
        if (deadline && monotonic() >= *deadline) {
            std::string message =
                py::bool_(reason)
                    ? quoted_id(self) + " reached " + text(reason) +
                          ". It has been terminated forcefully."
                    : quoted_id(self) + " has exceeded its max runtime of '" +
                          text(max_runtime) + "' seconds. It has been terminated forcefully.";
            // the stop is recorded here, with this message, not by terminate()
            self.attr("_stop_reason") = message;
            // The record is made whether or not the stop succeeds. When the stop raises, that
            // error goes to the caller in place of the TimeoutError.
            try {
                self.attr("_force_terminate")();
            } catch (py::error_already_set&) {
                self.attr("_record_forced_termination")(message);
                throw;
            }
            self.attr("_record_forced_termination")(message);
            interop::raise(interop::builtin("TimeoutError"), message);
        }
        if (py::bool_(self.attr("finalized"))) {
            // The first pass that sees the task finalized only notes the time, so even a grace
            // period of 0 leaves the process one more join before it is stopped.
            if (!finalized_at) {
                finalized_at = monotonic();
            } else if (monotonic() - *finalized_at >= interop::as_double(grace_period)) {
                std::string message =
                    quoted_id(self) + " finished zelkor execution but did not exit within " +
                    text(grace_period) +
                    " seconds. The task process was terminated. This usually indicates leaked "
                    "non-daemon threads or process-exit cleanup blocked in the testscript.";
                // Recorded before the stop here, unlike at the deadline, and the wait then returns
                // normally: the caller learns of it from the task's error and result, not from an
                // exception.
                self.attr("_record_forced_termination")(message);
                self.attr("_force_terminate")();
                return;
            }
        }
    }
    // Reached only when the process ended without being forced by this loop; both forced endings
    // leave above.
    record_unfinished_exit(self);
}

void wait(py::object self, py::object max_runtime, py::object grace_period,
          py::object poll_interval) {
    // Messages that the task's plugins registered reach the e-mail report however the
    // wait ends.
    try {
        wait_for_exit(self, max_runtime, grace_period, poll_interval);
    } catch (py::error_already_set&) {
        self.attr("manager").attr("_publish_messages")();
        throw;
    }
    self.attr("manager").attr("_publish_messages")();
}

void record_forced_termination(py::object self, py::object reason) {
    const interop::ModuleNames g(MODULE);
    py::object result = g["Errored"].attr("clone")(py::arg("reason") = reason);
    // A task that refuses the new attributes must not keep the report from being told. Only
    // ordinary exceptions are passed over: KeyboardInterrupt and SystemExit go on.
    try {
        self.attr("error") = reason;
        self.attr("result") = result;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
    py::object client = report_client(self);
    if (client.is_none()) {
        return;
    }
    try {
        client.attr("finalize_task")(py::arg("id") = self.attr("taskid"),
                                     py::arg("result") = result, py::arg("detail") = reason,
                                     py::arg("testscript") = self.attr("testscript"),
                                     py::arg("key") = report_key(self));
    } catch (py::error_already_set& error) {
        // A report that cannot be updated is logged and no more, so that the caller can go on to
        // its own stop or TimeoutError.
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        interop::log_with_traceback(
            g["logger"], "error",
            percent("Failed to update reporter with forced-termination result for task '%s'",
                    self.attr("taskid")),
            error);
    }
}

// Asks first, then kills. Each of the two joins lasts at most one poll interval, and a process
// that outlives both is only warned about: the call returns normally with it still alive.
void force_terminate(py::object self) {
    const interop::ModuleNames g(MODULE);
    self.attr("terminate")();
    self.attr("join")(g["DEFAULT_TASK_WAIT_POLL_INTERVAL"]);
    if (!is_alive(self)) {
        return;
    }
    // The kill may fail, for one because the process ended in the meantime. What counts is whether
    // the task is alive after the next join.
    try {
        self.attr("kill")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
    self.attr("join")(g["DEFAULT_TASK_WAIT_POLL_INTERVAL"]);
    if (is_alive(self)) {
        warn_abandoned(self);
    }
}

}  // namespace


double monotonic() {
    return interop::ModuleNames(MODULE)["time"].attr("monotonic")().cast<double>();
}

// Goes through the Python method, so a call that finds the process gone also collects it and
// releases its watch pipes.
bool is_alive(py::handle self) {
    return py::bool_(self.attr("is_alive")()).cast<bool>();
}

std::string quoted_id(py::handle self) {
    return "Task '" + text(self.attr("taskid")) + "'";
}

// Only the reporter and its client may be missing; a task without a `runtime` attribute raises.
py::object report_client(py::handle self) {
    py::object reporter = interop::getattr_or(self.attr("runtime"), "reporter", py::none());
    return reporter.is_none() ? py::none() : interop::getattr_or(reporter, "client", py::none());
}

py::object report_key(py::handle self) {
    return interop::getattr_or(self, "_report_key", py::none());
}

// Why a task process that is gone without having finished its run ended.
std::string unfinished_exit_reason(py::handle self, py::handle exitcode) {
    std::string ending;
    long code = exitcode.cast<long>();
    // The process base gives a death by signal as the negated signal number: -9 becomes "killed by
    // SIGKILL". A number that Signals does not know raises ValueError and stays as "signal
    // <number>".
    if (code < 0) {
        std::string signal = "signal " + std::to_string(-code);
        try {
            signal = text(py::module_::import("signal").attr("Signals")(-code).attr("name"));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) {
                throw;
            }
        }
        ending = "its process was killed by " + signal;
    } else {
        // Code 0 comes here too: a clean exit before the run was finalized still counts as
        // unfinished.
        ending = "its process exited with code " + std::to_string(code);
    }
    return quoted_id(self) + " ended without recording its result: " + ending + ".";
}

namespace {

// Whether the report server died at least once in this run.
bool report_server_died(py::handle self) {
    py::object server = interop::getattr_or(self.attr("runtime").attr("reporter"), "server",
                                            py::none());
    return !server.is_none() && interop::is_true(interop::getattr_or(server, "deaths", py::none()));
}

// A task whose own records of its end may be lost (its process ended in an error it could
// not report, or a report server died meanwhile): the job records it with the result it
// knows, errored when its end never reached the report.
void record_known_result(py::handle self) {
    py::object client = report_client(self);
    if (client.is_none()) {
        return;
    }
    const interop::ModuleNames g(MODULE);
    std::string reason = quoted_id(self) +
                         " ended, but its records were lost with the report server that died";
    try {
        // Both results are sent: `result` as the job knows it, and `lost` for a task whose end
        // never reached the report.
        client.attr("finalize_task")(
            py::arg("id") = self.attr("taskid"), py::arg("result") = self.attr("result"),
            py::arg("testscript") = self.attr("testscript"), py::arg("key") = report_key(self),
            py::arg("lost") = g["Errored"].attr("clone")(py::arg("reason") = reason));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        interop::log_with_traceback(
            g["logger"], "error",
            percent("Failed to record the result of task '%s' in the report", self.attr("taskid")),
            error);
    }
}

}  // namespace

void record_unfinished_exit(py::handle self) {
    py::object exitcode = self.attr("exitcode");
    // No exit code means that the process has not started or has not ended. The task is not marked
    // then, so a later call can still look at it.
    if (exitcode.is_none() || interop::is_true(interop::getattr_or(self, "_exit_checked", py::none()))) {
        return;
    }
    // Marked before anything is recorded, so a record that fails is not tried again.
    self.attr("_exit_checked") = true;
    const bool finalized = py::bool_(self.attr("finalized"));
    if (py::bool_(self.attr("error"))) {
        if (!finalized) {
            record_known_result(self);  // the error was the task's own: recording it failed
        }
        return;
    }
    if (finalized) {
        // A finished task without an error has reported for itself; its result is sent again only
        // if a server's death may have lost it.
        if (report_server_died(self)) {
            record_known_result(self);
        }
        return;
    }
    self.attr("_record_forced_termination")(unfinished_exit_reason(self, exitcode));
}

void record_never_started(py::handle self) {
    // The same mark as in record_unfinished_exit(): a task settled by either function is left
    // alone by the other.
    if (interop::is_true(interop::getattr_or(self, "_exit_checked", py::none()))) {
        return;
    }
    self.attr("_exit_checked") = true;
    if (py::bool_(self.attr("error"))) {
        return;
    }
    self.attr("_record_forced_termination")(
        quoted_id(self) + " was built but never started. Did you forget to call task.start()?");
}

void define_task_wait(py::handle cls, py::object process_base, py::object grace_period,
                      py::object poll_interval) {
    // The defaults enter the signature as their repr, so a grace period of 30 reads
    // "post_task_exit_grace_period=30". Both values need a repr that is valid Python.
    std::string signature = "(self, max_runtime=None, post_task_exit_grace_period=" +
                            text(py::repr(grace_period)) +
                            ", poll_interval=" + text(py::repr(poll_interval)) + ")";
    interop::def_method(cls, "wait", signature.c_str(), &wait);
    interop::def_method(cls, "_record_forced_termination", "(self, reason)",
                        &record_forced_termination);
    interop::def_method(cls, "_force_terminate", "(self)", &force_terminate);
    interop::def_method(cls, "terminate", "(self)", [process_base](py::object self) {
        terminate_task(self, process_base);
    });
}

}  // namespace tasks
