"""Checks a wheel of the package: it holds the extension modules and the host, and
nothing that exists only for the tests (the modules of tests/native).

Usage: python check_wheel.py WHEEL
"""

import sys
import zipfile

# A compiled module ships with its stub, and the package says it is typed.
SHIPPED = ("zelkor/ombrel/job.", "zelkor/ombrel/job.pyi", "zelkor/py.typed", "zelkor/ombrel/main.py",
           "zelkor/ombrel/templates/")
TEST_ONLY = "zelkor/_native_tests/"


def main(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    missing = [prefix for prefix in SHIPPED if not any(name.startswith(prefix) for name in names)]
    test_only = [name for name in names if name.startswith(TEST_ONLY)]
    for prefix in missing:
        print(f"{wheel}: nothing under {prefix}*", file=sys.stderr)
    for name in test_only:
        print(f"{wheel}: test-only file {name}", file=sys.stderr)
    return 1 if missing or test_only else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
