// Signalling, probing and waiting for the job's process group, which the relay leads.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "ombrel/manifest/_sentrel/supervisor.hpp"

namespace sentrel {

namespace {

constexpr double POLL_INTERVAL = 0.1;

pid_t group_of(py::handle process) {
    return process.attr("pid").cast<pid_t>();
}

// Members of the group that are this process's own children (adopted as a subreaper)
// stay in the group as zombies until reaped here; they must not keep it "alive".
void reap_own_zombies(py::handle process, pid_t group) {
    if (process.attr("returncode").is_none()) {
        return;  // never take the relay's own status away from its handle
    }
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

bool signal_process_group(py::handle process, int signum) {
    if (killpg(group_of(process), signum) == 0) {
        return true;
    }
    int error = errno;
    if (error == ESRCH) {
        return false;
    }
    if (error == EPERM && !process.attr("poll")().is_none()) {
        return false;
    }
    raise_os_error(error);
}

bool process_group_exists(py::handle process) {
    pid_t group = group_of(process);
    reap_own_zombies(process, group);
    if (killpg(group, 0) == 0) {
        return true;
    }
    int error = errno;
    if (error == ESRCH) {
        return false;
    }
    if (error == EPERM) {
        return process.attr("poll")().is_none();
    }
    raise_os_error(error);
}

py::object wait_for_process_group(py::handle process, py::handle timeout,
                                  const std::function<bool()>& stop_waiting,
                                  std::optional<double> deadline) {
    const double end = deadline ? *deadline : monotonic() + interop::as_double(timeout);
    for (;;) {
        py::object status = process.attr("poll")();
        if (!status.is_none() && !process_group_exists(process)) {
            return status;
        }
        if (stop_waiting && stop_waiting()) {
            raise_interrupt();
        }
        double remaining = end - monotonic();
        if (remaining <= 0) {
            raise_timeout(process, timeout);
        }
        wait_readable(-1, std::min(remaining, POLL_INTERVAL));
    }
}

py::object terminate_starting_relay(py::handle process) {
    py::object kill_timeout = module().attr("MANIFEST_KILL_TIMEOUT");
    if (signal_process_group(process, SIGKILL)) {
        return wait_for_process_group(process, kill_timeout);
    }
    if (process.attr("poll")().is_none()) {
        try {
            process.attr("kill")();
        } catch (py::error_already_set& error) {
            if (!interop::matches(error, PyExc_ProcessLookupError)) {
                throw;
            }
        }
    }
    py::object status = process.attr("wait")(py::arg("timeout") = kill_timeout);
    if (signal_process_group(process, SIGKILL)) {
        return wait_for_process_group(process, kill_timeout);
    }
    return status;
}

}  // namespace sentrel
