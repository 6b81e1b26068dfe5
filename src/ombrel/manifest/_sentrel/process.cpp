// The supervisor's handle of the relay process: pid, args, returncode, poll(), wait()
// and kill(). A pidfd lets wait() sleep until the relay ends, or a signal arrives.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "ombrel/manifest/_sentrel/supervisor.hpp"
#include "ombrel/manifest/_tremond/spawn.hpp"
#include "process/process.hpp"

namespace sentrel {

namespace {

constexpr double FALLBACK_POLL_INTERVAL = 0.005;

// The relay's status can be taken from the kernel once, so `returncode` keeps it and marks the end
// of the pid's use: once it is set, neither waitpid nor kill gets that pid, which the system may
// have given to another process.
class RelayProcess {
public:
    RelayProcess(pid_t process_id, std::vector<std::string> arguments)
        : pid(process_id),
          args(std::move(arguments)),
          pidfd_(process_id) {}

    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    py::object poll() {
        if (!returncode) {
            int status = 0;
            pid_t reaped = waitpid(pid, &status, WNOHANG);
            if (reaped == pid) {
                // A result of 0 means the relay still runs and leaves `returncode` empty, as does
                // EINTR, so the caller sees None and may ask again.
                record(process::returncode(status));
            } else if (reaped < 0 && errno != EINTR) {
                // ECHILD included: a status taken by someone else is not a success.
                raise_os_error(errno);
            }
        }
        return returncode_object();
    }

    // Like poll(), and also true when the relay has stopped since the last look.
    bool poll_stopped() {
        if (returncode) {
            return false;
        }
        int status = 0;
        // The kernel reports a stop once: the first look after a Ctrl-Z returns true, the next
        // false unless the relay has been continued and stopped again.
        pid_t reaped = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (reaped < 0 && errno != EINTR) {
            raise_os_error(errno);
        }
        if (reaped != pid) {
            return false;
        }
        if (WIFSTOPPED(status)) {
            return true;
        }
        // The same call may have reaped an ended relay. Its status must be kept here, or the next
        // poll() would fail with ECHILD.
        record(process::returncode(status));
        return false;
    }

    py::object wait(py::object timeout) {
        const bool bounded = !timeout.is_none();
        // Fixed once, so that repeated short sleeps cannot stretch the timeout.
        const double deadline = bounded ? process::monotonic() + interop::as_double(timeout) : 0;
        for (;;) {
            // Asked before the deadline is checked, so a timeout of 0 still returns the status of
            // a relay that has already ended.
            if (!poll().is_none()) {
                return returncode_object();
            }
            double slice = -1;
            if (bounded) {
                slice = deadline - process::monotonic();
                if (slice <= 0) {
                    raise_timeout(py::cast(this, py::return_value_policy::reference), timeout);
                }
            }
            if (pidfd_.fd() < 0) {
                // Without a pidfd nothing wakes the sleep when the relay ends, so it is cut short:
                // no timeout gives 0.005 s, 2 s left also gives 0.005, and 0.002 s left stays
                // 0.002.
                slice = slice < 0 ? FALLBACK_POLL_INTERVAL
                                  : std::min(slice, FALLBACK_POLL_INTERVAL);
            }
            wait_readable(pidfd_.fd(), slice);
        }
    }

    void kill() {
        // An ended relay that is not yet reaped still holds its pid, so the signal cannot reach a
        // stranger. After reaping this does nothing.
        if (!returncode && ::kill(pid, SIGKILL) < 0) {
            raise_os_error(errno);
        }
    }

    py::object returncode_object() const {
        return returncode ? py::object(py::int_(*returncode)) : py::object(py::none());
    }

    const pid_t pid;
    const std::vector<std::string> args;
    std::optional<int> returncode;

private:
    void record(int code) {
        returncode = code;
        // The descriptor has no use after the end. wait() returns on the recorded status before it
        // would sleep on it again.
        pidfd_.close();
    }

    process::Pidfd pidfd_;
};

}  // namespace

void register_relay_process(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    py::class_<RelayProcess>(m, "_RelayProcess", "Handle of a started signal relay.")
        .def_readonly("pid", &RelayProcess::pid)
        .def_property_readonly(
            "args",
            [](const RelayProcess& self) {
                py::list args;
                for (const std::string& arg : self.args) {
                    args.append(arg);
                }
                return args;
            })
        .def_property_readonly("returncode", &RelayProcess::returncode_object)
        .def("poll", &RelayProcess::poll, "poll(self)\n--\n\n")
        .def("wait", &RelayProcess::wait, py::arg("timeout") = py::none(),
             "wait(self, timeout=None)\n--\n\n")
        .def("kill", &RelayProcess::kill, "kill(self)\n--\n\n");
}

bool relay_stopped(py::handle process) {
    // The cast throws if the object is not a `_RelayProcess`.
    return process.cast<RelayProcess&>().poll_stopped();
}

py::object start_relay_process(const std::vector<std::string>& args, const std::string& cwd,
                               const std::vector<int>& pass_fds) {
    pid_t pid;
    try {
        pid = relay::spawn(args, cwd.c_str(), pass_fds);
    } catch (const relay::OsError& error) {
        raise_os_error(error.code, error.filename);
    }
    // Python owns the handle from here; deleting it neither kills nor reaps the relay.
    return py::cast(new RelayProcess(pid, args), py::return_value_policy::take_ownership);
}

}  // namespace sentrel
