// Internals of zelkor.ombrel.manifest._sentrel, the manifest process supervisor.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "interop/interop.hpp"

namespace sentrel {

namespace py = pybind11;

inline constexpr const char* MODULE = "zelkor.ombrel.manifest._sentrel";

using interop::format;
using interop::raise_os_error;

// -------------------------------------------------------------- errors

// The bytes of a path given as text, bytes or path object, as the file system takes
// them: text that came from undecodable bytes gives those bytes back.
std::string file_system_path(py::handle path);

bool is_os_error(const py::error_already_set& error);
bool is_interrupt(const py::error_already_set& error);
bool is_timeout(const py::error_already_set& error);
[[noreturn]] void raise_interrupt();
[[noreturn]] void raise_timeout(py::handle process, py::handle timeout);
// RuntimeError(message) whose cause is the caught error.
[[noreturn]] void raise_runtime_error_from(const std::string& message,
                                          const py::error_already_set& cause);

// -------------------------------------------------------------- waiting

// Waits until fd is readable (or, for fd -1, only sleeps) for at most timeout seconds,
// forever when timeout is negative. Python signal handlers run as soon as a signal
// arrives, and an exception of theirs ends the wait. True when fd became readable.
bool wait_readable(int fd, double timeout);

// -------------------------------------------------------------- the relay's handle

// Adds the child-process handle class to the module.
void register_relay_process(py::module_& m);
// Starts args with the descriptors pass_fds in cwd and returns its handle.
// True when the relay has stopped (a stop signal reached the job's group) since the last
// look; an exit found meanwhile is recorded as by poll().
bool relay_stopped(py::handle process);
py::object start_relay_process(const std::vector<std::string>& args, const std::string& cwd,
                               const std::vector<int>& pass_fds);

// -------------------------------------------------------------- process groups

bool signal_process_group(py::handle process, int signum);
bool process_group_exists(py::handle process);
// Waits until the relay is reaped and its group gone. `timeout` is the value that
// TimeoutExpired carries; the wait ends at `deadline` (monotonic) when one is given,
// else timeout seconds from now.
py::object wait_for_process_group(py::handle process, py::handle timeout,
                                  const std::function<bool()>& stop_waiting = nullptr,
                                  std::optional<double> deadline = std::nullopt);
py::object terminate_starting_relay(py::handle process);

// -------------------------------------------------------------- relay start-up

struct StartedRelay {
    py::object process;
    int notification_fd = -1;
    int command_fd = -1;
};
StartedRelay start_relay(bool interactive, const std::string& jobfile,
                         const std::string& jobpath);

// -------------------------------------------------------------- the job run

py::object run_job(const std::string& jobfile, const std::string& jobpath);

// -------------------------------------------------------------- signals

py::object get_signal(int signum);
void set_signal(int signum, py::handle disposition);
py::object sig_ign();

}  // namespace sentrel
