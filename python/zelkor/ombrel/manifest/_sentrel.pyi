"""Types of the compiled module zelkor.ombrel.manifest._sentrel (src/ombrel/manifest/_sentrel.cpp)."""


MANIFEST_SHUTDOWN_TIMEOUT: int
MANIFEST_KILL_TIMEOUT: int
MANIFEST_CLOSE_TIMEOUT: int
def run_job(jobfile, jobpath): ...
