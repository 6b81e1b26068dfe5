"""Byte-compiles a package's modules beside their sources: ``compile_bytecode.py DIR``.

The byte code is checked against the source's hash when imported, not against its time
stamp and size, so an edit in the same second that keeps the size, or one whose time is
put back (``cp -p``, ``tar``, ``rsync -t``), never runs the old code. A module whose byte
code cannot be written (a read-only tree) is left to compile when imported; only a
module that does not compile fails the step.
"""

from __future__ import annotations

import pathlib
import py_compile
import sys

MODE = py_compile.PycInvalidationMode.CHECKED_HASH


def main(directory: str) -> int:
    unwritten = []
    failed = False
    for source in sorted(pathlib.Path(directory).rglob("*.py")):
        try:
            py_compile.compile(str(source), doraise=True, invalidation_mode=MODE)
        except py_compile.PyCompileError as error:
            print(error.msg, file=sys.stderr)
            failed = True
        except OSError as error:
            unwritten.append(f"{source}: {error.strerror or error}")
    if unwritten:
        print(f"{len(unwritten)} modules under {directory} keep no byte code (they compile "
              f"when imported); the first: {unwritten[0]}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} DIRECTORY")
    sys.exit(main(sys.argv[1]))
