"""The framework command: ``zelkor <command> <subcommand> [arguments]``."""

import importlib
import sys

# (command, subcommand) -> "module:function"; the function takes the remaining
# arguments and returns the exit status.
COMMANDS = {
    ("run", "job"): "zelkor.ombrel.entry:main",
    ("run", "manifest"): "zelkor.manifest.cli:main",
    ("logs", "view"): "zelkor.cli.logs_view:main",
    ("version", "check"): "zelkor.cli.version:check",
}

USAGE = "usage: zelkor {" + ", ".join(" ".join(key) for key in COMMANDS) + "} [arguments]"


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if len(argv) < 2 or tuple(argv[:2]) not in COMMANDS:
        print(USAGE, file=sys.stderr)
        return 2
    module_name, function_name = COMMANDS[tuple(argv[:2])].split(":")
    function = getattr(importlib.import_module(module_name), function_name)
    return function(argv[2:])


if __name__ == "__main__":
    raise SystemExit(main())
