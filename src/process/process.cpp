/*
 * Turns wait statuses, the monotonic clock and process descriptors into plain values through
 * direct system calls.
 */
#include "process/process.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

namespace process {

int returncode(int status) {
    // Exit code 3 gives 3; death by signal 9 gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

double monotonic() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Pidfd::Pidfd(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

Pidfd::~Pidfd() {
    close();
}

void Pidfd::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Keeps the destructor from closing a reused descriptor number after an explicit close().
        fd_ = -1;
    }
}

}  // namespace process
