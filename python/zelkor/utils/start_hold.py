"""The stop signals that the `zelkor` command holds from its first instant.

The command is a native program that blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT and then
starts the interpreter on the command's Python half, so that a stop while the
interpreter starts and loads the runner waits for the runner to handle it. It names the
signals it blocked (those that the caller had neither blocked nor ignored) in the
environment variable HELD_SIGNALS_VARIABLE. `take` removes that from the environment
first thing, so that nothing the command starts inherits it; the signals stay blocked
until the command lets them go (`release`), or hands them over to the code that does
(`hand_over`). Started otherwise (``python -m zelkor``), the command holds nothing.
"""

from __future__ import annotations

import os
import signal

HELD_SIGNALS_VARIABLE = "ZELKOR_HELD_SIGNALS"
# What the native program may hold: a stray value of the variable names nothing else.
HOLDABLE = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT})

_held: frozenset[int] = frozenset()


def take() -> None:
    """Takes the held signals' names out of this process's environment."""
    global _held
    words = os.environ.pop(HELD_SIGNALS_VARIABLE, "").split(",")
    _held = frozenset(int(word) for word in words if word.isdigit()) & HOLDABLE


def hand_over() -> frozenset[int]:
    """The held signals, for code that lets them go itself; they are no longer this
    module's to release."""
    global _held
    held, _held = _held, frozenset()
    return held


def release() -> None:
    """Lets the held signals go, before a command that has no handler of its own for
    them yet: one that came meanwhile ends the process by its default action, as it
    would have ended it at the start (not as an error out of the command's start)."""
    held = hand_over()
    for signum in held & signal.sigpending():
        signal.signal(signum, signal.SIG_DFL)
    if held:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)
