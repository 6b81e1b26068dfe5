"""Signal handlers of the framework's processes."""

import signal


def restore_sigint_handler():
    """Makes Ctrl+C raise KeyboardInterrupt again in this process.

    A forked process inherits the handler its parent had installed (a job that
    forwards or ignores SIGINT); a task's own process wants the interpreter's.
    """
    signal.signal(signal.SIGINT, signal.default_int_handler)
