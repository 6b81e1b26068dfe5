// Starting the relay program and its READY handshake, in either mode.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "ombrel/manifest/_sentrel/supervisor.hpp"

namespace sentrel {

namespace {

// The two relay modes share one start-up path and differ in these texts: the first becomes the
// RuntimeError when READY does not come, the second is logged when cleaning up after a failed
// start fails as well.
struct Mode {
    const char* start_failure;
    const char* termination_warning;
};

constexpr Mode NONINTERACTIVE{"Non-interactive manifest signal relay did not start.",
                              "Unable to terminate the non-interactive manifest signal relay."};
constexpr Mode INTERACTIVE{"Interactive manifest job signal relay did not start.",
                           "Unable to terminate the interactive manifest job."};

// Closes an end if present and marks it absent; close errors are raised.
void close_end(int& fd) {
    // The descriptor is marked absent before close is tried, so a later cleanup pass cannot close
    // the same number again even if this close raises.
    if (fd >= 0) {
        int closing = fd;
        fd = -1;
        if (close(closing) < 0) {
            raise_os_error(errno);
        }
    }
}

void close_end_quietly(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void make_pipe(int& read_end, int& write_end) {
    int ends[2];
    // Close-on-exec: the relay gets its ends explicitly, no other child gets any.
    if (pipe2(ends, O_CLOEXEC) < 0) {
        raise_os_error(errno);
    }
    read_end = ends[0];
    write_end = ends[1];
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        raise_os_error(errno);
    }
}

// Owned by start_relay, so its handlers can see which ends exist however far the start got; -1
// means not opened or already closed.
struct Ends {
    int notification_read = -1;
    int notification_write = -1;
    int command_read = -1;
    int command_write = -1;
};

// Steps from the pipes to the verdict on the first byte; the mask is restored by the caller.
void start_and_handshake(bool interactive, const Mode& mode, const std::string& jobfile,
                         const std::string& jobpath, Ends& ends, py::object& process,
                         sigset_t& previous_mask, bool& masked) {
    const interop::ModuleNames g(MODULE);
    make_pipe(ends.notification_read, ends.notification_write);
    if (interactive) {
        make_pipe(ends.command_read, ends.command_write);
    }
    sigset_t sigint_only;
    sigemptyset(&sigint_only);
    sigaddset(&sigint_only, SIGINT);
    // The relay unblocks SIGINT itself once its own disposition is set. Here the block also covers
    // the wait for READY, since wait_readable waits with the mask it was called under.
    int error = pthread_sigmask(SIG_BLOCK, &sigint_only, &previous_mask);
    if (error != 0) {
        raise_os_error(error);
    }
    // Set only once previous_mask has been filled, as the caller restores from it whenever this is
    // true.
    masked = true;

    std::string program = g["_tremond"].attr("RELAY_PROGRAM").cast<std::string>();
    std::vector<std::string> args{program};
    // The relay learns its descriptors by number from the arguments, so each number there must
    // also be in pass_fds to be open in the child.
    std::vector<int> pass_fds{ends.notification_write};
    if (interactive) {
        args.insert(args.end(), {jobfile, std::to_string(ends.notification_write),
                                 std::to_string(ends.command_read)});
        pass_fds.push_back(ends.command_read);
    } else {
        // The order is fixed by relay_main: with the flag in argv[1], the job file is argv[2] and
        // the descriptor argv[3]. The interactive form has no flag, so the job file moves to
        // argv[1].
        args.insert(args.end(),
                    {"--start-process-group", jobfile, std::to_string(ends.notification_write)});
    }
    process = start_relay_process(args, jobpath, pass_fds);
    // With this copy closed, a relay that exits early leaves no writer, and the wait below ends
    // with end of file instead of lasting the whole timeout.
    close_end(ends.notification_write);
    if (interactive) {
        close_end(ends.command_read);
    }

    double kill_timeout = g["MANIFEST_KILL_TIMEOUT"].cast<double>();
    char first = 0;
    bool ready = false;
    if (wait_readable(ends.notification_read, kill_timeout)) {
        ssize_t count;
        do {
            count = read(ends.notification_read, &first, 1);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            raise_os_error(errno);
        }
        std::string expected = g["_tremond"].attr("READY").cast<std::string>();
        // A timeout, end of file (count 0) and any byte other than READY all leave ready false and
        // end in the same start failure.
        ready = count == 1 && first == expected.at(0);
    }
    if (!ready) {
        interop::raise(interop::builtin("RuntimeError"), mode.start_failure);
    }
}

}  // namespace

StartedRelay start_relay(bool interactive, const std::string& jobfile,
                         const std::string& jobpath) {
    const interop::ModuleNames g(MODULE);
    const Mode& mode = interactive ? INTERACTIVE : NONINTERACTIVE;
    Ends ends;
    py::object process = py::none();
    sigset_t previous_mask;
    bool masked = false;
    try {
        try {
            start_and_handshake(interactive, mode, jobfile, jobpath, ends, process,
                                previous_mask, masked);
            // Clearing masked afterwards keeps the handler below from restoring the mask a second
            // time if set_nonblocking raises.
            pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
            masked = false;
            if (interactive) {
                // Each end of a pipe has its own status flags, so the relay's ends keep their
                // mode.
                set_nonblocking(ends.notification_read);
                set_nonblocking(ends.command_write);
            }
        } catch (...) {
            if (masked) {
                pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
                masked = false;
            }
            std::exception_ptr replacement;
            // None means that no handle was returned, so there is nothing to terminate.
            if (!process.is_none()) {
                try {
                    terminate_starting_relay(process);
                } catch (py::error_already_set& error) {
                    // An OS error or timeout during termination is only logged, so the caller
                    // still gets the original start failure. Any other Python exception, such as
                    // an interrupt, takes its place, but only after the descriptors below are
                    // closed.
                    if (is_os_error(error) || is_timeout(error)) {
                        interop::log_with_traceback(g["logger"], "warning",
                                                    mode.termination_warning, error);
                    } else {
                        replacement = std::current_exception();
                    }
                }
            }
            if (interactive) {
                // Closed quietly so that a close error cannot hide the failure being reported. The
                // relay's ends are left to the outer handler.
                close_end_quietly(ends.notification_read);
                close_end_quietly(ends.command_write);
            }
            if (replacement) {
                std::rethrow_exception(replacement);
            }
            throw;
        }
    } catch (...) {
        if (interactive) {
            close_end(ends.notification_write);
            close_end(ends.command_read);
        } else {
            close_end(ends.notification_read);
            close_end(ends.notification_write);
        }
        throw;
    }
    StartedRelay started;
    started.process = process;
    if (interactive) {
        close_end(ends.notification_write);
        close_end(ends.command_read);
        started.notification_fd = ends.notification_read;
        started.command_fd = ends.command_write;
    } else {
        // The non-interactive relay writes nothing after READY, so the pipe is finished with and
        // both descriptors in the result stay -1. In interactive mode the caller takes over the
        // two open ends.
        close_end(ends.notification_read);
        close_end(ends.notification_write);
    }
    return started;
}

}  // namespace sentrel
