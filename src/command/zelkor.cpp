// The `zelkor` command. It starts the command's Python half, `zelkor-python` beside its
// own file, whose first line names this installation's interpreter, with the stop
// signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) blocked: a stop that comes while the
// interpreter starts and loads the runner then waits until the runner handles it, and
// the exit status of a run stopped at any moment is the runner's own. A signal the
// caller ignores (nohup) or blocks already is left as it is. The signals it blocked
// are named in ZELKOR_HELD_SIGNALS (numbers, comma-separated), which the Python half
// takes out of its environment and lets go of (zelkor/utils/start_hold.py), so nothing
// that the command starts inherits either.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

constexpr const char* PYTHON_HALF = "zelkor-python";
constexpr const char* HELD_SIGNALS_VARIABLE = "ZELKOR_HELD_SIGNALS";
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int CANNOT_START = 127;  // as a shell's status for a command it cannot run

// The directory of this program's own file (links resolved), with a trailing slash.
bool own_directory(std::string& directory) {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0) {
        return false;
    }
    directory.assign(path, static_cast<size_t>(length));
    directory.erase(directory.rfind('/') + 1);
    return true;
}

[[noreturn]] void fail(const std::string& what) {
    std::string line = "zelkor: " + what + ": " + strerror(errno) + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    _exit(CANNOT_START);
}

}  // namespace

int main(int, char** argv) {
    // Blocked first, before anything that takes time.
    sigset_t caller_mask;
    sigprocmask(SIG_BLOCK, nullptr, &caller_mask);
    sigset_t held;
    sigemptyset(&held);
    std::string held_names;
    for (int signum : STOP_SIGNALS) {
        struct sigaction action {};
        sigaction(signum, nullptr, &action);
        if (action.sa_handler == SIG_IGN || sigismember(&caller_mask, signum) == 1) {
            continue;
        }
        sigaddset(&held, signum);
        held_names += (held_names.empty() ? "" : ",") + std::to_string(signum);
    }
    sigprocmask(SIG_BLOCK, &held, nullptr);

    std::string program;
    if (!own_directory(program)) {
        fail("cannot find its own program file (/proc/self/exe)");
    }
    program += PYTHON_HALF;
    if (setenv(HELD_SIGNALS_VARIABLE, held_names.c_str(), 1) != 0) {
        fail("cannot set " + std::string(HELD_SIGNALS_VARIABLE));
    }
    argv[0] = program.data();
    execv(program.c_str(), argv);
    fail("cannot start " + program);
}
