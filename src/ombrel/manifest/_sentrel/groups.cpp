// Signalling, probing and waiting for the job's process group, which the relay leads.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ombrel/manifest/_sentrel/supervisor.hpp"
#include "process/process.hpp"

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

// The state letter and process group of /proc/<pid>/stat: "pid (comm) S ppid pgrp ...",
// where comm may hold blanks and parentheses.
bool read_state_and_group(const char* pid, char& state, pid_t& group) {
    const std::string path = std::string("/proc/") + pid + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[512];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';
    const char* after_name = std::strrchr(text, ')');
    int parent;
    int process_group;
    if (after_name == nullptr ||
        std::sscanf(after_name + 1, " %c %d %d", &state, &parent, &process_group) != 3) {
        return false;
    }
    group = process_group;
    return true;
}

// /proc describes this process's own pid namespace when its "self" is this pid.
bool proc_is_own() {
    char self[32];
    ssize_t length = readlink("/proc/self", self, sizeof self - 1);
    if (length <= 0) {
        return false;
    }
    self[length] = '\0';
    return std::atoi(self) == getpid();
}

// A process shown as a zombie has ended unless other threads of it still run (its main
// thread ended first): then its task directory lists them.
bool has_running_threads(const char* pid) {
    const std::string path = std::string("/proc/") + pid + "/task";
    DIR* tasks = opendir(path.c_str());
    if (tasks == nullptr) {
        return false;
    }
    int count = 0;
    while (const struct dirent* entry = readdir(tasks)) {
        count += entry->d_name[0] != '.';
    }
    closedir(tasks);
    return count > 1;
}

// A group whose members have all ended is gone, although its zombies, until their parent
// reaps them, still answer a signal probe. Where /proc cannot tell, the probe decides.
bool group_has_live_member(pid_t group) {
    if (!proc_is_own()) {
        return true;
    }
    DIR* directory = opendir("/proc");
    if (directory == nullptr) {
        return true;
    }
    bool live = false;
    while (const struct dirent* entry = readdir(directory)) {
        char state;
        pid_t member_group;
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' &&
            read_state_and_group(entry->d_name, state, member_group) &&
            member_group == group &&
            ((state != 'Z' && state != 'X') || has_running_threads(entry->d_name))) {
            live = true;
            break;
        }
    }
    closedir(directory);
    return live;
}

}  // namespace

bool signal_process_group(py::handle process, int signum) {
    pid_t group = group_of(process);
    // Looked at before the signal can end anyone: a group of zombies takes a signal, but
    // nothing is left to stop.
    const bool live = group_has_live_member(group);
    if (killpg(group, signum) == 0) {
        return live;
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
        return group_has_live_member(group);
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
    const double end = deadline ? *deadline : process::monotonic() + interop::as_double(timeout);
    for (;;) {
        py::object status = process.attr("poll")();
        if (!status.is_none() && !process_group_exists(process)) {
            return status;
        }
        if (stop_waiting && stop_waiting()) {
            raise_interrupt();
        }
        double remaining = end - process::monotonic();
        if (remaining <= 0) {
            raise_timeout(process, timeout);
        }
        wait_readable(-1, std::min(remaining, POLL_INTERVAL));
    }
}

py::object terminate_starting_relay(py::handle process) {
    py::object kill_timeout = interop::ModuleNames(MODULE)["MANIFEST_KILL_TIMEOUT"];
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
