// Starting a child program with an exact set of inherited descriptors, shared by the
// relay (for its job child) and the supervisor (for the relay). Header-only: the
// relay core is built into a program that has no other library to share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace relay {

// An operating-system failure: the errno value and, where one is involved, a file name.
class OsError : public std::runtime_error {
public:
    OsError(int error_code, const std::string& operation, std::string file = std::string())
        : std::runtime_error(operation + ": " + std::strerror(error_code)),
          code(error_code),
          filename(std::move(file)) {}
    int code;
    std::string filename;
};

[[noreturn]] inline void throw_errno(const std::string& operation,
                                     const std::string& filename = std::string()) {
    throw OsError(errno, operation, filename);
}

namespace detail {

// Runs in the forked child: only async-signal-safe calls from here on.
inline void close_on_exec_from(int first, long max_fd) {
    if (syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (long fd = first; fd < max_fd; ++fd) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
}

struct StartFailure {
    int in_chdir;
    int error;
};

// The child's side of spawn: async-signal-safe calls only, and it never returns. Never
// inlined: after vfork the child runs on the parent's stack, and its own frame must not
// overlap the locals of spawn(), which the parent still uses once the child has exec'd.
[[noreturn]] __attribute__((noinline)) inline void run_child(
    char* const* argv, const char* cwd, const int* pass_fds, size_t pass_count, long max_fd,
    int report_fd, const sigset_t* caller_mask) {
    for (int signum = 1; signum < NSIG; ++signum) {
        struct sigaction action;
        if (signum == SIGKILL || signum == SIGSTOP || sigaction(signum, nullptr, &action) < 0) {
            continue;
        }
        if (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            sigaction(signum, &action, nullptr);
        }
    }
    pthread_sigmask(SIG_SETMASK, caller_mask, nullptr);
    close_on_exec_from(3, max_fd);
    for (size_t index = 0; index < pass_count; ++index) {
        fcntl(pass_fds[index], F_SETFD, 0);
    }
    StartFailure failure{1, 0};
    if (cwd == nullptr || chdir(cwd) == 0) {
        execv(argv[0], argv);
        failure.in_chdir = 0;
    }
    failure.error = errno;
    ssize_t ignored = write(report_fd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

}  // namespace detail

// Starts args[0] with the argument vector args in the directory cwd (none: inherited),
// keeping open only standard input, output and error and pass_fds (at their numbers).
// Signal mask, dispositions, environment and process group are inherited. Throws
// OsError (with the directory or program as file name) when the child cannot start.
inline pid_t spawn(const std::vector<std::string>& args, const char* cwd,
                   const std::vector<int>& pass_fds) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0) {
        max_fd = 1024;
    }
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) < 0) {
        throw_errno("pipe");
    }
    // vfork: the child borrows the parent's memory until it execs, so no signal handler
    // of the parent may run in it. All signals stay blocked until the child has put
    // every caught signal back to its default action; then it takes the caller's mask.
    sigset_t all_signals;
    sigset_t caller_mask;
    sigfillset(&all_signals);
    pthread_sigmask(SIG_SETMASK, &all_signals, &caller_mask);
    pid_t pid = vfork();
    if (pid < 0) {
        // Some kernels and sandboxes refuse vfork (EINVAL, ENOSYS) where fork works.
        pid = fork();
    }
    if (pid == 0) {
        detail::run_child(argv.data(), cwd, pass_fds.data(), pass_fds.size(), max_fd,
                          report_pipe[1], &caller_mask);
    }
    int start_error = errno;
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    if (pid < 0) {
        close(report_pipe[0]);
        close(report_pipe[1]);
        throw OsError(start_error, "fork");
    }
    close(report_pipe[1]);
    detail::StartFailure failure{0, 0};
    ssize_t count;
    do {
        count = read(report_pipe[0], &failure, sizeof failure);
    } while (count < 0 && errno == EINTR);
    close(report_pipe[0]);
    if (count == static_cast<ssize_t>(sizeof failure)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (failure.in_chdir) {
            throw OsError(failure.error, "chdir", cwd);
        }
        throw OsError(failure.error, "exec", args[0]);
    }
    return pid;
}

}  // namespace relay
