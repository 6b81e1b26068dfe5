// run_job: one manifest job under the relay, with the terminal handed over when the
// supervisor owns it, a staged shutdown on SIGINT and SIGTERM, and everything put back.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ombrel/manifest/_sentrel/supervisor.hpp"
#include "process/process.hpp"

namespace sentrel {

namespace {

char relay_byte(const char* name) {
    return interop::ModuleNames(MODULE)["_tremond"].attr(name).cast<std::string>().at(0);
}

// Writes one command byte to the relay. SIGPIPE is blocked meanwhile and the one that
// this write raised is taken back, so a relay that has closed its end makes the write
// fail with EPIPE whatever the caller's SIGPIPE disposition is.
ssize_t write_command(int fd, char byte) {
    sigset_t sigpipe;
    sigset_t caller_mask;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, &caller_mask);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t count = write(fd, &byte, 1);
    const int error = errno;
    if (count < 0 && error == EPIPE && !already_pending) {
        const struct timespec no_wait {};
        sigtimedwait(&sigpipe, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    errno = error;
    return count;
}

// Sets a signal to ignored, again when a handler that ran meanwhile raised the
// shutdown interrupt: that interrupt must not leave run_job.
void ignore_signal(int signum) {
    for (;;) {
        try {
            set_signal(signum, sig_ign());
            return;
        } catch (py::error_already_set& error) {
            if (!is_interrupt(error)) {
                throw;
            }
        }
    }
}

// The record of one run and the signal operations bound to it.
class JobRun : public std::enable_shared_from_this<JobRun> {
public:
    py::object run(const std::string& jobfile, const std::string& jobpath);

private:
    using Operation = void (JobRun::*)();

    // A Python signal handler running `operation` on this run. The forwarding handlers
    // take (_signum, _frame); the escalations, also called directly, take them optionally.
    // The run keeps every handler it made until its clean-up: a handler that replaces
    // its own disposition would otherwise free itself while it runs.
    py::object handler(const char* name, const char* params, Operation operation) {
        std::shared_ptr<JobRun> self = shared_from_this();
        py::object function = interop::make_function(
            MODULE, name, params,
            [self, operation](py::object, py::object) { ((*self).*operation)(); });
        installed_handlers.append(function);
        return function;
    }

    pid_t group() const { return process.attr("pid").cast<pid_t>(); }
    py::object kill_timeout() const {
        return interop::ModuleNames(MODULE)["MANIFEST_KILL_TIMEOUT"];
    }

    void restore_terminal();
    void set_sigterm_signals(py::handle disposition);
    void ignore_sigterm_signals();
    bool terminal_sigint_received(double timeout = 0);
    void signal_job(int signum);
    void force_sigint_shutdown();
    [[noreturn]] void start_sigint_shutdown(bool forward = true);
    void forward_sigint();
    void force_sigterm_shutdown();
    [[noreturn]] void start_sigterm_shutdown();
    void forward_sigterm();
    bool stop_waiting();

    py::object supervise(const std::string& jobfile, const std::string& jobpath);
    void hand_off_terminal();
    py::object wait_interactive();
    py::object end_group_left_behind(py::object returncode);
    void suspend();
    bool suspend_while_closing();
    py::object shut_down();
    py::object wait_after_sigkill();
    void clean_up();

    // The run's shared record.
    std::optional<pid_t> terminal_process_group;
    bool terminal_handed_off = false;
    py::object process = py::none();
    bool process_ready = false;
    int notification_fd = -1;
    int command_fd = -1;
    long sigint_count = 0;
    long sigterm_count = 0;
    int shutdown_signal = SIGINT;
    bool force_shutdown = false;
    // Until when (monotonic) a job that a stop signal asked to end may close before
    // SIGKILL; set by shut_down().
    double grace_deadline = 0;
    // The wait was cut short to suspend the run; its deadlines have moved since.
    bool resumed_after_suspend = false;

    // run_job's own values.
    py::object previous_sigint_handler;
    py::object previous_sigterm_handler;
    py::object previous_sigttou_handler = py::none();
    // Hang-up and quit end a job as SIGTERM does, where they would otherwise end only the
    // supervisor and leave its job running: (signal, disposition found) of each.
    std::vector<std::pair<int, py::object>> previous_sigterm_like;
    py::list installed_handlers;
    // The caller's SIGCHLD disposition, when it would let the kernel reap the relay.
    std::optional<struct sigaction> previous_sigchld;
    // The terminal's modes before the run, put back when the supervisor takes it back.
    std::optional<struct termios> terminal_modes;
};

// The relay's status is only seen while SIGCHLD is not ignored: an inherited SIG_IGN (or
// SA_NOCLDWAIT) would have the kernel reap it and throw its status away.
std::optional<struct sigaction> reap_children_here() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) < 0) {
        raise_os_error(errno);
    }
    if (current.sa_handler != SIG_IGN && !(current.sa_flags & SA_NOCLDWAIT)) {
        return std::nullopt;
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    if (sigaction(SIGCHLD, &default_action, nullptr) < 0) {
        raise_os_error(errno);
    }
    return current;
}

// Stops this process's group as a Ctrl-Z on its terminal would, and returns once it has
// been continued. SIGTSTP takes its default action meanwhile, whatever the caller set.
void stop_own_group() {
    struct sigaction default_action {};
    struct sigaction previous {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGTSTP, &default_action, &previous);
    sigset_t tstp;
    sigset_t caller_mask;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, &caller_mask);
    killpg(getpgrp(), SIGTSTP);
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    sigaction(SIGTSTP, &previous, nullptr);
}

void JobRun::restore_terminal() {
    if (!terminal_handed_off) {
        return;
    }
    if (tcsetpgrp(0, *terminal_process_group) < 0) {
        try {
            raise_os_error(errno);
        } catch (py::error_already_set& error) {
            interop::log_with_traceback(interop::ModuleNames(MODULE)["logger"], "debug",
                                        "Unable to restore the manifest terminal process group.",
                                        error);
        }
        return;
    }
    terminal_handed_off = false;
}

bool JobRun::terminal_sigint_received(double timeout) {
    if (notification_fd < 0) {
        return false;
    }
    try {
        if (!wait_readable(notification_fd, timeout)) {
            return false;
        }
    } catch (py::error_already_set& error) {
        if (is_os_error(error)) {
            return false;
        }
        throw;
    }
    char message;
    return read(notification_fd, &message, 1) == 1;
}

void JobRun::signal_job(int signum) {
    if (command_fd < 0) {
        signal_process_group(process, signum);
        return;
    }
    char command;
    if (signum == SIGINT) {
        command = relay_byte("FORWARD_SIGINT");
    } else if (signum == SIGTERM) {
        command = relay_byte("FORWARD_SIGTERM");
    } else {
        interop::raise(interop::builtin("KeyError"), std::to_string(signum));
    }
    if (write_command(command_fd, command) < 0) {
        signal_process_group(process, signum);
    }
}

// SIGTERM and the signals handled as SIGTERM get one disposition.
void JobRun::set_sigterm_signals(py::handle disposition) {
    set_signal(SIGTERM, disposition);
    for (const auto& [signum, previous] : previous_sigterm_like) {
        set_signal(signum, disposition);
    }
}

void JobRun::ignore_sigterm_signals() {
    ignore_signal(SIGTERM);
    for (const auto& [signum, previous] : previous_sigterm_like) {
        ignore_signal(signum);
    }
}

// A repeated signal ends the job's group at once: SIGINT, then SIGKILL.
void JobRun::force_sigint_shutdown() {
    set_signal(SIGINT, sig_ign());
    force_shutdown = true;
    signal_process_group(process, SIGINT);
    interop::ModuleNames(MODULE)["logger"].attr("warning")(format(
        "Additional SIGINT received; sending SIGKILL to manifest process group {}.",
        process.attr("pid")));
    signal_process_group(process, SIGKILL);
}

void JobRun::start_sigint_shutdown(bool forward) {
    shutdown_signal = SIGINT;
    set_signal(SIGINT, handler("force_sigint_shutdown", "(_signum=None, _frame=None)",
                               &JobRun::force_sigint_shutdown));
    interop::ModuleNames(MODULE)["logger"].attr("debug")(
        "PID-%s received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process",
        getpid());
    if (forward) {
        signal_job(SIGINT);
    }
    if (sigint_count > 1 && !force_shutdown) {
        force_sigint_shutdown();
    }
    raise_interrupt();
}

void JobRun::forward_sigint() {
    sigint_count += 1;
    if (process.is_none() || !process_ready) {
        return;
    }
    if (!process.attr("poll")().is_none() && !process_group_exists(process)) {
        return;
    }
    start_sigint_shutdown();
}

// A repeated signal ends the job's group at once, by SIGKILL alone.
void JobRun::force_sigterm_shutdown() {
    set_sigterm_signals(sig_ign());
    force_shutdown = true;
    interop::ModuleNames(MODULE)["logger"].attr("warning")(format(
        "Additional SIGTERM received; sending SIGKILL to manifest process group {}.",
        process.attr("pid")));
    signal_process_group(process, SIGKILL);
}

void JobRun::start_sigterm_shutdown() {
    shutdown_signal = SIGTERM;
    set_sigterm_signals(handler("force_sigterm_shutdown", "(_signum=None, _frame=None)",
                                &JobRun::force_sigterm_shutdown));
    interop::ModuleNames(MODULE)["logger"].attr("debug")(
        "PID-%s received SIGTERM: forwarding SIGTERM to manifest job process group", getpid());
    signal_job(SIGTERM);
    if (sigterm_count > 1 && !force_shutdown) {
        force_sigterm_shutdown();
    }
    raise_interrupt();
}

void JobRun::forward_sigterm() {
    sigterm_count += 1;
    if (process.is_none() || !process_ready) {
        return;
    }
    if (!process.attr("poll")().is_none() && !process_group_exists(process)) {
        return;
    }
    start_sigterm_shutdown();
}

bool JobRun::stop_waiting() {
    if (!process.attr("returncode").is_none()) {
        restore_terminal();
    }
    if (suspend_while_closing()) {
        return true;
    }
    if (force_shutdown) {
        return true;
    }
    // An escalation handler may run inside the read (its own SIGINT to the group comes
    // back from the relay as a notification): never escalate twice.
    if (terminal_sigint_received() && !force_shutdown) {
        force_sigint_shutdown();
    }
    return force_shutdown;
}

py::object JobRun::run(const std::string& jobfile, const std::string& jobpath) {
    if (isatty(0)) {
        pid_t foreground_process_group = tcgetpgrp(0);
        if (foreground_process_group >= 0 && foreground_process_group == getpgrp()) {
            terminal_process_group = foreground_process_group;
        }
    }
    if (terminal_process_group) {
        struct termios modes;
        if (tcgetattr(0, &modes) == 0) {
            terminal_modes = modes;
        }
    }
    previous_sigchld = reap_children_here();
    previous_sigint_handler = get_signal(SIGINT);
    previous_sigterm_handler = get_signal(SIGTERM);
    set_signal(SIGINT, handler("forward_sigint", "(_signum, _frame)", &JobRun::forward_sigint));
    for (int signum : {SIGHUP, SIGQUIT}) {
        py::object previous = get_signal(signum);
        if (previous.equal(py::module_::import("signal").attr("SIG_DFL"))) {
            previous_sigterm_like.emplace_back(signum, previous);
        }
    }
    set_sigterm_signals(
        handler("forward_sigterm", "(_signum, _frame)", &JobRun::forward_sigterm));

    py::object result;
    std::exception_ptr failure;
    try {
        try {
            result = supervise(jobfile, jobpath);
        } catch (py::error_already_set& error) {
            if (!is_interrupt(error)) {
                throw;
            }
            result = shut_down();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    clean_up();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return result;
}

py::object JobRun::supervise(const std::string& jobfile, const std::string& jobpath) {
    StartedRelay started = start_relay(terminal_process_group.has_value(), jobfile, jobpath);
    process = started.process;
    notification_fd = started.notification_fd;
    command_fd = started.command_fd;
    if (terminal_process_group) {
        hand_off_terminal();
    }
    process_ready = true;
    if (sigint_count != 0) {
        start_sigint_shutdown();
    }
    if (sigterm_count != 0) {
        start_sigterm_shutdown();
    }
    if (notification_fd < 0) {
        return end_group_left_behind(process.attr("wait")());
    }
    return end_group_left_behind(wait_interactive());
}

void JobRun::hand_off_terminal() {
    previous_sigttou_handler = get_signal(SIGTTOU);
    set_signal(SIGTTOU, sig_ign());
    terminal_handed_off = true;
    try {
        if (tcsetpgrp(0, group()) < 0) {
            raise_os_error(errno);
        }
        if (command_fd >= 0) {
            if (write_command(command_fd, relay_byte("START")) < 0) {
                raise_os_error(errno);
            }
        }
    } catch (py::error_already_set& handoff_error) {
        if (!is_os_error(handoff_error)) {
            throw;
        }
        if (process.attr("poll")().is_none() || process_group_exists(process)) {
            try {
                signal_process_group(process, SIGKILL);
                wait_for_process_group(process, kill_timeout());
            } catch (py::error_already_set& error) {
                if (!is_timeout(error) && !is_os_error(error)) {
                    throw;
                }
                interop::log_with_traceback(
                    interop::ModuleNames(MODULE)["logger"], "warning",
                    "Unable to terminate the manifest job after terminal handoff failed.", error);
            }
            throw;
        }
    }
}

py::object JobRun::wait_interactive() {
    py::object returncode;
    for (;;) {
        if (terminal_sigint_received(0.1)) {
            sigint_count += 1;
            start_sigint_shutdown(false);
        }
        if (relay_stopped(process)) {
            suspend();
        }
        returncode = process.attr("poll")();
        if (!returncode.is_none()) {
            return returncode;
        }
    }
}

// The job has ended: what it started and left in its group (helpers started with `&`,
// nohup) ends with it, in either mode, so nothing holds the run's output open after it.
py::object JobRun::end_group_left_behind(py::object returncode) {
    if (signal_process_group(process, SIGKILL)) {
        interop::ModuleNames(MODULE)["logger"].attr("warning")(format(
            terminal_process_group
                ? "Interactive manifest signal relay exited while the job process group was "
                  "still running; sending SIGKILL to process group {}."
                : "Non-interactive manifest signal relay exited while the job process group "
                  "was still running; sending SIGKILL to process group {}.",
            process.attr("pid")));
        try {
            wait_for_process_group(process, kill_timeout());
        } catch (py::error_already_set& error) {
            if (!is_timeout(error)) {
                throw;
            }
            raise_runtime_error_from(
                format("Manifest job process group {} did not exit after signal relay failure.",
                       process.attr("pid"))
                    .cast<std::string>(),
                error);
        }
    }
    return returncode;
}

// A stop signal from the terminal (Ctrl-Z) has stopped the job's group, the relay with
// it. The run stops as a whole: the terminal, as it was before the run, goes back to the
// caller's group, which then stops too, so the user's shell takes over. Once continued
// in the foreground (fg) the job gets the terminal and its own modes back; continued in
// the background (bg) it runs on without the terminal.
void JobRun::suspend() {
    std::optional<struct termios> job_modes;
    struct termios modes;
    if (tcgetattr(0, &modes) == 0) {
        job_modes = modes;
    }
    restore_terminal();
    if (terminal_modes) {
        tcsetattr(0, TCSADRAIN, &*terminal_modes);
    }
    stop_own_group();
    if (!terminal_handed_off && tcgetpgrp(0) == getpgrp()) {
        if (job_modes) {
            tcsetattr(0, TCSADRAIN, &*job_modes);
        }
        terminal_handed_off = true;
        tcsetpgrp(0, group());
    }
    signal_process_group(process, SIGCONT);
}

// A Ctrl-Z while the job closes suspends the run as one before the stop does; the time
// spent stopped does not count against the job's grace period.
bool JobRun::suspend_while_closing() {
    if (!terminal_process_group || !relay_stopped(process)) {
        return false;
    }
    const double stopped_at = process::monotonic();
    suspend();
    const double stopped_for = process::monotonic() - stopped_at;
    grace_deadline += stopped_for;
    resumed_after_suspend = true;
    return true;
}

// The grace wait ends with the group, with the grace period, with an escalation (which
// has sent SIGKILL) or with a shutdown of the other kind started meanwhile; but for the
// first, the group gets SIGKILL, once, and the final wait follows.
py::object JobRun::shut_down() {
    if (!force_shutdown) {
        py::object shutdown_timeout = interop::ModuleNames(MODULE)["MANIFEST_SHUTDOWN_TIMEOUT"];
        grace_deadline = process::monotonic() + interop::as_double(shutdown_timeout);
        for (;;) {
            try {
                return wait_for_process_group(process, shutdown_timeout,
                                              [this] { return stop_waiting(); }, grace_deadline);
            } catch (py::error_already_set& error) {
                if (is_timeout(error)) {
                    ignore_signal(SIGINT);
                    ignore_sigterm_signals();
                    interop::ModuleNames(MODULE)["logger"].attr("warning")(
                        py::str("Manifest job did not exit within {} seconds after {}; sending "
                                "SIGKILL to process group {}.")
                            .attr("format")(shutdown_timeout,
                                            shutdown_signal == SIGINT ? "SIGINT" : "SIGTERM",
                                            process.attr("pid")));
                    break;
                }
                if (!is_interrupt(error)) {
                    throw;
                }
                if (!resumed_after_suspend) {
                    break;
                }
                resumed_after_suspend = false;
            }
        }
        if (!force_shutdown) {
            signal_process_group(process, SIGKILL);
        }
    }
    return wait_after_sigkill();
}

// The final wait: a further signal meanwhile does not end it early.
py::object JobRun::wait_after_sigkill() {
    py::object timeout = kill_timeout();
    const double deadline = process::monotonic() + interop::as_double(timeout);
    for (;;) {
        try {
            return wait_for_process_group(process, timeout, nullptr, deadline);
        } catch (py::error_already_set& error) {
            if (is_timeout(error)) {
                raise_runtime_error_from(
                    format("Manifest job process group {} did not exit after SIGKILL.",
                           process.attr("pid"))
                        .cast<std::string>(),
                    error);
            }
            if (!is_interrupt(error)) {
                throw;
            }
        }
    }
}

void JobRun::clean_up() {
    std::exception_ptr first_error;
    auto attempt = [&first_error](const std::function<void()>& step) {
        try {
            step();
        } catch (...) {
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
    };
    attempt([] { ignore_signal(SIGINT); });
    attempt([this] { ignore_sigterm_signals(); });
    attempt([this] { restore_terminal(); });
    attempt([this] {
        if (terminal_modes && !terminal_handed_off) {
            tcsetattr(0, TCSADRAIN, &*terminal_modes);
        }
    });
    attempt([this] {
        if (previous_sigchld) {
            sigaction(SIGCHLD, &*previous_sigchld, nullptr);
        }
    });
    attempt([this] {
        if (!previous_sigttou_handler.is_none()) {
            set_signal(SIGTTOU, previous_sigttou_handler);
        }
    });
    attempt([this] { set_signal(SIGINT, previous_sigint_handler); });
    attempt([this] { set_signal(SIGTERM, previous_sigterm_handler); });
    attempt([this] {
        for (const auto& [signum, previous] : previous_sigterm_like) {
            set_signal(signum, previous);
        }
    });
    for (int* fd : {&notification_fd, &command_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    // No handler of this run is installed or running any more; this also ends the
    // cycle between the run and its handlers.
    installed_handlers = py::list();
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

}  // namespace

py::object run_job(const std::string& jobfile, const std::string& jobpath) {
    // The logger is bound on first read: read it now, so that forwarding a signal
    // never waits for logging to load.
    const interop::ModuleNames g(MODULE);
    g["logger"];
    return std::make_shared<JobRun>()->run(jobfile, jobpath);
}

}  // namespace sentrel
