// Process helpers in plain POSIX C++, shared by the native relay program (which has no
// Python in it) and the extension modules that start and wait for processes: the
// returncode of a wait status, a child's pidfd, the monotonic clock.
#pragma once

#include <sys/types.h>

namespace process {

// The returncode of a wait status of an ended process, as subprocess gives it: the exit
// code, or -N for a process that signal N ended.
int returncode(int status);

// Seconds on the monotonic clock, the clock of Python's time.monotonic().
double monotonic();

// A pidfd of a child process, owned: readable once the child has ended, closed with the
// object or by close(). fd() is -1 where pidfds are not available (or once closed), so
// waits fall back to polling.
class Pidfd {
public:
    explicit Pidfd(pid_t pid);
    ~Pidfd();
    Pidfd(const Pidfd&) = delete;
    Pidfd& operator=(const Pidfd&) = delete;

    int fd() const { return fd_; }
    void close();

private:
    int fd_;
};

}  // namespace process
