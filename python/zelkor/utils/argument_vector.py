"""This process's command line as other local users see it.

Every local user reads a process's command line (``/proc/PID/cmdline``, ``ps``) for as
long as the process lives: the kernel shows the memory the arguments were handed in at
the start. The interpreter works on copies of its own (``sys.argv``, ``sys.orig_argv``),
so that memory may be overwritten once the interpreter runs: the secrets a run's
command line holds (tokens, passwords, the user-info of addresses) are starred out
there as the run's records mask them. Processes forked afterwards (tasks, the report
server) inherit the starred memory.
"""

from __future__ import annotations

import os
import sys

from zelkor.utils.masking import hide_command_line_secrets, may_hold_secrets

# /proc/PID/stat: after the command name in parentheses, the fields from the third (the
# state) on; the argument memory's bounds are the 48th and 49th.
_FIELDS_BEFORE_STATE = 2
_ARG_START_FIELD = 48
_ARG_END_FIELD = 49


def starred(word: bytes, shown: bytes) -> bytes:
    """`word` with what its masked form `shown` does not show replaced by stars, one
    for one: the text between the longest beginning and end the two share. The command
    line keeps its length and its words their places."""
    if word == shown:
        return word
    most = min(len(word), len(shown))
    head = 0
    while head < most and word[head] == shown[head]:
        head += 1
    tail = 0
    while tail < most - head and word[-1 - tail] == shown[-1 - tail]:
        tail += 1
    return word[:head] + b"*" * (len(word) - head - tail) + word[len(word) - tail:]


def _argument_memory() -> tuple[int, int]:
    """(address, size) of this process's argument memory."""
    with open("/proc/self/stat", "rb") as stream:
        fields = stream.read().rpartition(b")")[2].split()
    start = int(fields[_ARG_START_FIELD - 1 - _FIELDS_BEFORE_STATE])
    end = int(fields[_ARG_END_FIELD - 1 - _FIELDS_BEFORE_STATE])
    return start, end - start


def hide_own_secrets() -> bool:
    """Stars out the secrets of this process's command line where other users read it;
    says whether there were any. The memory is changed only when it holds the command
    line the interpreter was started with, word for word."""
    if not any(may_hold_secrets(word) for word in sys.orig_argv):
        return False
    words = [os.fsencode(word) for word in sys.orig_argv]
    shown = [os.fsencode(word) for word in hide_command_line_secrets(sys.orig_argv)]
    if shown == words:
        return False
    original = b"\0".join(words) + b"\0"
    replacement = b"\0".join(starred(word, masked) for word, masked in zip(words, shown, strict=True)) + b"\0"
    address, size = _argument_memory()
    if size != len(original):
        return False
    import ctypes  # loaded for a command line with secrets only

    if ctypes.string_at(address, size) != original:
        return False
    ctypes.memmove(address, replacement, size)
    return True
