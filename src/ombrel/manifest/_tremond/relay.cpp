#include "ombrel/manifest/_tremond/relay.hpp"

#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ombrel/manifest/_tremond/program.hpp"
#include "process/process.hpp"
#include "ombrel/manifest/_tremond/spawn.hpp"
#include "ombrel/manifest/_tremond/watchdog.hpp"

namespace relay {

namespace {

constexpr int COMMAND_POLL_MILLISECONDS = 100;

// Shared with the signal handlers of the interactive relay.
std::atomic<bool> forwarding_sigint{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag is read in a handler");
volatile sig_atomic_t handler_notification_fd = -1;
volatile sig_atomic_t handler_supervisor = 0;

// killpg on the own group, refused unless this process leads it: a relay that is not
// the leader would otherwise signal its starter's group.
int signal_own_group(int signum) {
    if (getpgrp() != getpid()) {
        errno = EPERM;
        return -1;
    }
    return killpg(getpgrp(), signum);
}

void notify_sigint(int) {
    int saved_errno = errno;
    if (!forwarding_sigint.load()) {
        char message = SIGINT_RECEIVED;
        if (write(handler_notification_fd, &message, 1) < 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK) {
            signal_own_group(SIGKILL);
        }
    }
    errno = saved_errno;
}

void ignore_sigterm(int) {}

// A quit from the terminal (Ctrl-\) reaches the job's group, not the supervisor: it is
// handed to the supervisor as the SIGTERM that it makes of a SIGQUIT sent to it, while
// the job's processes ignore it. A relay whose supervisor has gone signals no one.
void quit_as_sigterm(int) {
    int saved_errno = errno;
    if (getppid() == handler_supervisor) {
        kill(handler_supervisor, SIGTERM);
    }
    errno = saved_errno;
}

void set_handler(int signum, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(signum, &action, nullptr) < 0) {
        throw_errno("sigaction");
    }
}

void set_disposition(int signum, sighandler_t disposition) {
    if (signal(signum, disposition) == SIG_ERR) {
        throw_errno("signal");
    }
}

void unblock(int signum) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signum);
    int error = pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (error != 0) {
        throw OsError(error, "pthread_sigmask");
    }
}

void write_message(int fd, char message) {
    ssize_t count;
    do {
        count = write(fd, &message, 1);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        throw_errno("write");
    }
}

void signal_job(int signum) {
    forwarding_sigint.store(signum == SIGINT);
    int result = signal_own_group(signum);
    int error = errno;
    forwarding_sigint.store(false);
    if (result < 0) {
        throw OsError(error, "killpg");
    }
}

[[noreturn]] void exec_bash(const std::string& jobfile) {
    // The supervisor's interpreter ignores SIGPIPE and SIGXFSZ; the job gets the default
    // actions, as from a shell.
    set_disposition(SIGPIPE, SIG_DFL);
    set_disposition(SIGXFSZ, SIG_DFL);
    const char* argv[] = {"bash", jobfile.c_str(), nullptr};
    execvp("bash", const_cast<char* const*>(argv));
    throw_errno("exec", "bash");
}

// Waits for the stopped job child and serves the command pipe until it has ended.
int relay_job_child(pid_t child, int notification_fd, int command_fd) {
    int status;
    while (waitpid(child, &status, WUNTRACED) < 0) {
        if (errno != EINTR) {
            throw_errno("waitpid");
        }
    }
    if (!(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP)) {
        throw std::runtime_error("Interactive manifest job did not stop.");
    }
    write_message(notification_fd, READY);
    // The command loop also wakes when the child ends; without a pidfd the 0.1 s
    // wake-up remains.
    process::Pidfd child_fd(child);
    for (;;) {
        pid_t reaped = waitpid(child, &status, WNOHANG);
        if (reaped == child) {
            return process::returncode(status);
        }
        if (reaped < 0 && errno != EINTR) {
            throw_errno("waitpid");
        }
        struct pollfd watched[2] = {{command_fd, POLLIN, 0}, {child_fd.fd(), POLLIN, 0}};
        int ready = poll(watched, child_fd.fd() >= 0 ? 2 : 1, COMMAND_POLL_MILLISECONDS);
        if (ready < 0 && errno != EINTR) {
            throw_errno("poll");
        }
        if (watched[0].revents & POLLNVAL) {
            throw OsError(EBADF, "poll");
        }
        if (ready <= 0 || !(watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        char command;
        ssize_t count = read(command_fd, &command, 1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("read");
        }
        if (count == 0) {
            // The supervisor has gone: no job outlives it.
            if (signal_own_group(SIGKILL) < 0) {
                throw_errno("killpg");
            }
        } else if (command == START) {
            if (kill(child, SIGCONT) < 0 && errno != ESRCH) {
                throw_errno("kill");
            }
        } else if (command == FORWARD_SIGINT) {
            signal_job(SIGINT);
        } else if (command == FORWARD_SIGTERM) {
            signal_job(SIGTERM);
        }
    }
}

int parse_descriptor(const char* text) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < 0 || value > INT_MAX) {
        throw std::invalid_argument(std::string("not a descriptor number: ") + text);
    }
    return static_cast<int>(value);
}

}  // namespace

int exit_with_returncode(int returncode) {
    if (returncode < 0) {
        int signum = -returncode;
        if (signum != SIGKILL) {
            set_disposition(signum, SIG_DFL);
            unblock(signum);
        }
        if (kill(getpid(), signum) < 0) {
            throw_errno("kill");
        }
    }
    return returncode;
}

void start_job(const std::string& jobfile) {
    // Only the relay acts on a quit from the terminal (see quit_as_sigterm).
    set_disposition(SIGQUIT, SIG_IGN);
    if (kill(getpid(), SIGSTOP) < 0) {
        throw_errno("kill");
    }
    exec_bash(jobfile);
}

void run_noninteractive_signal_relay(const std::string& jobfile, int notification_fd) {
    if (setpgid(0, 0) < 0) {
        throw_errno("setpgrp");
    }
    start_watchdog(getppid(), getpgrp());
    // Ignoring SIGINT before unblocking it discards one that is already pending.
    set_disposition(SIGINT, SIG_IGN);
    unblock(SIGINT);
    set_disposition(SIGINT, SIG_DFL);
    write_message(notification_fd, READY);
    if (close(notification_fd) < 0) {
        throw_errno("close");
    }
    exec_bash(jobfile);
}

int run_interactive_signal_relay(const std::string& jobfile, int notification_fd,
                                 int command_fd) {
    forwarding_sigint.store(false);
    handler_notification_fd = notification_fd;
    handler_supervisor = getppid();
    set_handler(SIGINT, notify_sigint);
    set_handler(SIGTERM, ignore_sigterm);
    set_handler(SIGQUIT, quit_as_sigterm);
    unblock(SIGINT);
    int flags = fcntl(notification_fd, F_GETFL);
    if (flags < 0 || fcntl(notification_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw_errno("fcntl");
    }
    pid_t child = spawn({program_path(), START_JOB_FLAG, jobfile}, nullptr, {});
    try {
        return exit_with_returncode(relay_job_child(child, notification_fd, command_fd));
    } catch (...) {
        if (signal_own_group(SIGKILL) < 0) {
            kill(child, SIGKILL);
        }
        throw;
    }
}

int relay_main(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : "relay";
    // A write to a pipe whose reader has gone must fail, not end the relay.
    signal(SIGPIPE, SIG_IGN);
    try {
        set_program_path_from_self();
        if (argc < 2) {
            throw std::invalid_argument("missing arguments");
        }
        std::string mode = argv[1];
        if (mode == START_JOB_FLAG) {
            if (argc < 3) {
                throw std::invalid_argument("missing job script");
            }
            start_job(argv[2]);
            return 0;
        }
        if (mode == START_PROCESS_GROUP_FLAG) {
            if (argc < 4) {
                throw std::invalid_argument("missing job script or descriptor");
            }
            run_noninteractive_signal_relay(argv[2], parse_descriptor(argv[3]));
            return 0;
        }
        if (setpgid(0, 0) < 0) {
            throw_errno("setpgrp");
        }
        set_disposition(SIGINT, SIG_IGN);
        if (argc < 4) {
            throw std::invalid_argument("missing descriptors");
        }
        return run_interactive_signal_relay(argv[1], parse_descriptor(argv[2]),
                                            parse_descriptor(argv[3]));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", name, error.what());
        return 1;
    }
}

}  // namespace relay
