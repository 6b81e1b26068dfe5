"""Checks a wheel of the package: it holds the extension modules, the host and the
`zelkor` command (its native program and its Python half, whose first line the
installer gives this installation's interpreter), and nothing that exists only for the
tests (the modules of tests/native).

Usage: python check_wheel.py WHEEL
"""

import sys
import zipfile

# A compiled module ships with its stub, and the package says it is typed.
SHIPPED = ("zelkor/ombrel/job.", "zelkor/ombrel/job.pyi", "zelkor/py.typed", "zelkor/ombrel/main.py",
           "zelkor/ombrel/templates/")
TEST_ONLY = "zelkor/_native_tests/"
# The command's two files, among the wheel's scripts, and how each begins.
COMMAND_FILES = {"zelkor": b"\x7fELF", "zelkor-python": b"#!python\n"}


def command_problems(archive):
    """What is wrong with the command's files in the wheel `archive`."""
    scripts = {name.rpartition("/")[2]: name for name in archive.namelist()
               if name.rpartition("/")[0].endswith(".data/scripts")}
    problems = []
    for script, beginning in COMMAND_FILES.items():
        if script not in scripts:
            problems.append(f"no script {script}")
        elif not archive.read(scripts[script]).startswith(beginning):
            problems.append(f"the script {script} does not begin with {beginning!r}")
    return problems


def main(wheel):
    archive = zipfile.ZipFile(wheel)
    names = archive.namelist()
    missing = [prefix for prefix in SHIPPED if not any(name.startswith(prefix) for name in names)]
    test_only = [name for name in names if name.startswith(TEST_ONLY)]
    problems = [f"nothing under {prefix}*" for prefix in missing]
    problems += [f"test-only file {name}" for name in test_only]
    problems += command_problems(archive)
    for problem in problems:
        print(f"{wheel}: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
