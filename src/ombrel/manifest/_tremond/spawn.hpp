// Starting a child program with an exact set of inherited descriptors, shared by the
// relay (for its job child) and the supervisor (for the relay). Header-only: the
// relay core is built into a program that has no other library to share.
#pragma once

#include <fcntl.h>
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
    OsError(int code, const std::string& operation, std::string filename = std::string())
        : std::runtime_error(operation + ": " + std::strerror(code)),
          code(code),
          filename(std::move(filename)) {}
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
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(report_pipe[0]);
        close(report_pipe[1]);
        throw OsError(error, "fork");
    }
    if (pid == 0) {
        detail::close_on_exec_from(3, max_fd);
        for (int fd : pass_fds) {
            fcntl(fd, F_SETFD, 0);
        }
        detail::StartFailure failure{1, 0};
        if (cwd == nullptr || chdir(cwd) == 0) {
            execv(argv[0], argv.data());
            failure.in_chdir = 0;
        }
        failure.error = errno;
        ssize_t ignored = write(report_pipe[1], &failure, sizeof failure);
        (void)ignored;
        _exit(127);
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
