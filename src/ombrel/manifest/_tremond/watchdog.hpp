// The non-interactive relay's watch over its supervisor. The relay becomes the job's
// bash and so can watch nothing itself; the watchdog, a process of its own, kills the
// job's group once the supervisor has gone without ending it (SIGKILL, a signal it does
// not handle), as the interactive relay does when its command pipe ends.
#pragma once

#include <sys/types.h>

namespace relay {

// Starts the watchdog of the process group `group` (the caller's own) for the
// supervisor `supervisor`, the caller's parent. It belongs to neither's process group or
// session, holds none of their descriptors, and ends by itself once the group is gone.
// Throws OsError when it cannot be started, or when the supervisor has already gone.
void start_watchdog(pid_t supervisor, pid_t group);

}  // namespace relay
