"""``zelkor run job``: its stop requests are recorded from the command's first moment.

The runner's modules take a while to load; a Ctrl+C meanwhile is a request that the
run acts on once it can (``zelkor.ombrel.entry``), not an error in the middle of a
module's initialisation. The job process's move into the run's control group
(``zelkor.ombrel.leftovers``) is made meanwhile too.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence


def main(argv: Sequence[str]) -> int:
    from zelkor.utils import sig_handlers

    sig_handlers.install_stop_handlers()
    from zelkor.ombrel import leftovers

    # the move into the run's control group waits for the kernel while the modules load
    leftovers.start_entering_run_cgroup()
    try:
        from zelkor.ombrel import entry

        return entry.main(argv)
    finally:  # also after a usage error, where the run ends before it is marked
        leftovers.leave_run_cgroup()
