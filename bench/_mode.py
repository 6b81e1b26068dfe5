"""Sizes of the benchmark runs: full ones, or a smoke run of a few seconds per script.

``BENCH_QUICK=1`` in the environment asks for the smoke run (CI runs the benchmarks
that way, so that a broken benchmark shows); each script picks its sizes through
`sizes`. Files of this directory whose names begin with "_" are helpers, not
benchmarks.
"""

import os

QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")


def sizes(full, quick):
    """`quick` in a smoke run, else `full`."""
    return quick if QUICK else full
