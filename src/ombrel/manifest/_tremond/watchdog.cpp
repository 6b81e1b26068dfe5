#include "ombrel/manifest/_tremond/watchdog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "ombrel/manifest/_tremond/spawn.hpp"
#include "process/process.hpp"

namespace relay {

namespace {

// How often the watchdog looks whether the job's group is still there.
constexpr int GROUP_POLL_MILLISECONDS = 100;
// The descriptor number of the supervisor's pidfd in the watchdog.
constexpr int SUPERVISOR_FD = 3;

bool supervisor_gone(int supervisor_fd, pid_t supervisor) {
    if (supervisor_fd < 0) {
        return kill(supervisor, 0) < 0 && errno == ESRCH;
    }
    struct pollfd watched = {supervisor_fd, POLLIN, 0};
    return poll(&watched, 1, 0) > 0;
}

// Holds nothing of the run (no terminal, no pipe, no directory), and outlasts the stop
// signals that reach the job.
void detach(int supervisor_fd) {
    for (int signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        signal(signum, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(null_fd, fd);
    }
    if (supervisor_fd >= 0) {
        dup2(supervisor_fd, SUPERVISOR_FD);
    }
    const int first_fd = supervisor_fd >= 0 ? SUPERVISOR_FD + 1 : SUPERVISOR_FD;
    if (syscall(SYS_close_range, first_fd, ~0U, 0) < 0) {
        const long open_max = sysconf(_SC_OPEN_MAX);
        for (long fd = first_fd; fd < open_max; ++fd) {
            close(static_cast<int>(fd));
        }
    }
    if (chdir("/") < 0) {
        _exit(1);
    }
}

[[noreturn]] void watch(pid_t supervisor, pid_t group, int supervisor_fd) {
    detach(supervisor_fd);
    if (supervisor_fd >= 0) {
        supervisor_fd = SUPERVISOR_FD;
    }
    for (;;) {
        if (supervisor_gone(supervisor_fd, supervisor)) {
            killpg(group, SIGKILL);
            _exit(0);
        }
        if (killpg(group, 0) < 0 && errno == ESRCH) {
            _exit(0);
        }
        struct pollfd watched = {supervisor_fd, POLLIN, 0};
        poll(&watched, supervisor_fd >= 0 ? 1 : 0, GROUP_POLL_MILLISECONDS);
    }
}

}  // namespace

void start_watchdog(pid_t supervisor, pid_t group) {
    process::Pidfd supervisor_fd(supervisor);
    if (supervisor_fd.fd() < 0 && errno == ESRCH) {
        throw OsError(ESRCH, "pidfd_open");
    }
    if (getppid() != supervisor) {  // gone before its pidfd was taken
        throw OsError(ESRCH, "getppid");
    }
    // Started twice removed, so that the job's bash has no child it did not start. The
    // starter leaves the job's session first: once the relay goes on, the watchdog is
    // no member of the job's group.
    pid_t starter = fork();
    if (starter < 0) {
        throw_errno("fork");
    }
    if (starter == 0) {
        pid_t watchdog = setsid() < 0 ? -1 : fork();
        if (watchdog == 0) {
            watch(supervisor, group, supervisor_fd.fd());
        }
        _exit(watchdog < 0 ? 1 : 0);
    }
    int status;
    while (waitpid(starter, &status, 0) < 0) {
        if (errno != EINTR) {
            throw_errno("waitpid");
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw OsError(EAGAIN, "fork");
    }
}

}  // namespace relay
