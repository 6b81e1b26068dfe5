"""``zelkor run job``: the run's processes are set up from the command's first moment.

The command's process forks at once: it becomes the run's guard
(``zelkor.ombrel.guard``), and the child runs the job. The stop signals wait (blocked)
until the job handles them: a Ctrl+C while the runner's modules load is a request that
the run acts on once it can (``zelkor.ombrel.entry``), not an error in the middle of a
module's initialisation. Meanwhile the guard puts the job into the run's control group.
The job's exit status, once it is final, goes to the guard, which ends with it. Fork
hooks that the user's code registers from then on stay out of the runner's own forks
(``zelkor.utils.fork_hooks``).
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence


def main(argv: Sequence[str]) -> int:
    from zelkor.ombrel.guard import link, process

    process.split()
    from zelkor.utils import fork_hooks, sig_handlers

    sig_handlers.install_stop_handlers()
    process.release_stop_signals()
    fork_hooks.install()
    status = 1  # an error that escapes is a traceback and exit status 1
    try:
        from zelkor.ombrel import entry

        status = entry.main(argv)
        return status
    except SystemExit as request:  # a usage error, --help
        status = exit_status(request)
        raise
    finally:
        link.report_exit(status)


def exit_status(request: SystemExit) -> int:
    """The exit status the interpreter gives for `request`."""
    code = request.code
    if code is None:
        return 0
    return code if isinstance(code, int) else 1
