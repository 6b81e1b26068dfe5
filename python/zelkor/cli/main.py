"""The framework command: ``zelkor <command> <subcommand> [arguments]``."""

from __future__ import annotations

import importlib
import sys

from zelkor.utils import start_hold
from zelkor.utils.argument_vector import hide_own_secrets

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

# (command, subcommand) -> ("module:function", what it does); the function takes the
# remaining arguments and returns the exit status.
COMMANDS = {
    ("run", "job"): ("zelkor.ombrel.command:main",
                     "run a job file: its tasks, plugins, report and e-mail"),
    ("run", "manifest"): ("zelkor.manifest.cli:main",
                          "run the job a manifest describes, in a process group of its own"),
    ("logs", "view"): ("zelkor.cli.logs_view:main", "serve a run's files read-only over HTTP"),
    ("version", "check"): ("zelkor.cli.version:check", "check that this installation can run jobs"),
}
# Commands that let go of the stop signals the `zelkor` program holds themselves, once
# they handle them; every other command lets go of them before it starts.
HOLDING_COMMANDS = {("run", "job")}
HELP_OPTIONS = ("-h", "--help")

USAGE = "usage: zelkor {" + ", ".join(" ".join(key) for key in COMMANDS) + "} [arguments]"


def help_text() -> str:
    width = max(len(" ".join(key)) for key in COMMANDS)
    lines = [USAGE, "", "The zelkor framework's command.", "", "commands:"]
    lines += [f"  {' '.join(key):<{width}}  {summary}" for key, (_, summary) in COMMANDS.items()]
    lines += ["", "zelkor COMMAND SUBCOMMAND --help shows the options of one command."]
    return "\n".join(lines)


def command_problem(argv: Sequence[str]) -> str | None:
    """What keeps `argv` from naming a command; None when it names one."""
    if not argv:
        return "no command given"
    words = {command for command, _ in COMMANDS}
    if argv[0] in words and (len(argv) < 2 or argv[1].startswith("-")):
        subcommands = ", ".join(" ".join(key) for key in COMMANDS if key[0] == argv[0])
        return f"'{argv[0]}' needs one of the subcommands {subcommands}"
    if tuple(argv[:2]) not in COMMANDS:
        return f"unknown command '{' '.join(argv[:2])}'"
    return None


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command `argv` names (default: this process's command line, whose
    secrets are starred out first where other users read it, and whose stop signals
    the `zelkor` program may hold)."""
    if argv is None:
        start_hold.take()
        hide_own_secrets()
        argv = sys.argv[1:]
    argv = list(argv)
    if len(argv) == 1 and argv[0] in HELP_OPTIONS:
        print(help_text())
        return 0
    problem = command_problem(argv)
    if problem is not None:
        print(f"{USAGE}\nzelkor: error: {problem}", file=sys.stderr)
        return 2
    if (argv[0], argv[1]) not in HOLDING_COMMANDS:
        start_hold.release()
    module_name, function_name = COMMANDS[argv[0], argv[1]][0].split(":")
    function = getattr(importlib.import_module(module_name), function_name)
    return function(argv[2:])


if __name__ == "__main__":
    raise SystemExit(main())
