"""Types of the compiled module zelkor.ombrel.manifest._sentrel (src/ombrel/manifest/_sentrel.cpp)."""

import os

MANIFEST_SHUTDOWN_TIMEOUT: int
MANIFEST_KILL_TIMEOUT: int

# The return code of the job script's process.
def run_job(jobfile: str | bytes | os.PathLike[str], jobpath: str | bytes | os.PathLike[str]) -> int: ...
