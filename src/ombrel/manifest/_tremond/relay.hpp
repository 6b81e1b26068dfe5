// The manifest signal relay: leads the job's process group, speaks the one-byte pipe
// protocol with the supervisor and ends the way the job ended.
//
// Plain POSIX C++ with no Python in it: the same core is compiled into the extension
// module and into the native relay program installed beside it.
#pragma once

#include <string>

namespace relay {

// One-byte messages. The notification pipe carries READY and SIGINT_RECEIVED from the
// relay to the supervisor, the command pipe START and the forwards the other way.
constexpr char READY = 'R';
constexpr char SIGINT_RECEIVED = 'I';
constexpr char FORWARD_SIGINT = 'I';
constexpr char FORWARD_SIGTERM = 'T';
constexpr char START = 'S';

// Mode flags of the program's first argument.
constexpr const char* START_JOB_FLAG = "--start-job";
constexpr const char* START_PROCESS_GROUP_FLAG = "--start-process-group";

// Ends the calling process by the signal that ended the job (returncode < 0), else
// returns returncode for the caller to exit with.
int exit_with_returncode(int returncode);

// The interactive relay's job child: stops itself, then becomes bash on the job script.
// Returns only by throwing.
void start_job(const std::string& jobfile);

// The non-interactive relay: leads a new process group, reports READY and becomes bash.
// Returns only by throwing.
void run_noninteractive_signal_relay(const std::string& jobfile, int notification_fd);

// The interactive relay: holds the job child stopped until START, forwards commands to
// the group and reports terminal SIGINTs. Returns exit_with_returncode(job's code).
int run_interactive_signal_relay(const std::string& jobfile, int notification_fd,
                                 int command_fd);

// Entry dispatch of the relay program.
int relay_main(int argc, char** argv);

}  // namespace relay
