#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "ombrel/manifest/_sentrel/supervisor.hpp"
#include "process/process.hpp"

namespace sentrel {

bool wait_readable(int fd, double timeout) {
    // SIGINT and SIGTERM are blocked between the check for pending Python handlers and
    // the wait, and unblocked atomically by ppoll: one that arrives in between ends the
    // wait at once instead of being noticed only when the wait is over.
    sigset_t shutdown_signals;
    sigemptyset(&shutdown_signals);
    sigaddset(&shutdown_signals, SIGINT);
    sigaddset(&shutdown_signals, SIGTERM);
    const bool bounded = timeout >= 0;
    const double deadline = bounded ? process::monotonic() + timeout : 0;
    for (;;) {
        sigset_t caller_mask;
        pthread_sigmask(SIG_BLOCK, &shutdown_signals, &caller_mask);
        if (PyErr_CheckSignals() != 0) {
            pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
            throw py::error_already_set();
        }
        struct timespec remaining {};
        if (bounded) {
            double left = std::max(0.0, deadline - process::monotonic());
            remaining.tv_sec = static_cast<time_t>(left);
            remaining.tv_nsec = static_cast<long>((left - std::floor(left)) * 1e9);
        }
        struct pollfd watched {fd, POLLIN, 0};
        int result;
        int error;
        {
            py::gil_scoped_release release;
            result = ppoll(fd >= 0 ? &watched : nullptr, fd >= 0 ? 1 : 0,
                           bounded ? &remaining : nullptr, &caller_mask);
            error = errno;
        }
        pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
        if (result > 0) {
            return true;
        }
        if (result == 0) {
            return false;
        }
        if (error != EINTR) {
            raise_os_error(error);
        }
    }
}

}  // namespace sentrel
