"""Installs the package with pip and shows how its build gets on: ``build_progress.py
PIP-INSTALL-ARGUMENTS...``.

A first build compiles every native module, which takes minutes; pip's quiet mode shows
nothing meanwhile, and its verbose mode shows everything. This shows the build's steps
and one line per unit as it is compiled or linked, and the whole output when the
install fails.
"""

from __future__ import annotations

import re
import subprocess
import sys

# The build backend's steps ("*** Building project with Ninja...") and the build tool's
# status lines ("[12/85] Building CXX object CMakeFiles/x.dir/src/x.cpp.o").
SHOWN = re.compile(r"^\s*(\*\*\* .*|\[\d+/\d+\] .*)$")
COMPILED = re.compile(r"^(\[\d+/\d+\]) Building CXX object \S*?\.dir/(\S+)\.o$")


def shown(line: str) -> str | None:
    """What the progress shows of an output line, or None."""
    match = SHOWN.match(line.rstrip("\n"))
    if not match:
        return None
    step = match.group(1)
    compiled = COMPILED.match(step)
    return f"{compiled.group(1)} compiling {compiled.group(2)}" if compiled else step


def main(arguments: list[str]) -> int:
    command = [sys.executable, "-m", "pip", "install", "-v", *arguments]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, errors="replace")
    output = []
    assert process.stdout is not None
    for line in process.stdout:
        output.append(line)
        text = shown(line)
        if text is not None:
            print(text, flush=True)
    status = process.wait()
    if status:
        sys.stdout.writelines(output)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
