"""Runs one run_job case in a process of its own and prints what happened.

Usage: python supervisor_driver.py CONFIG_JSON

CONFIG_JSON keys: jobfile, jobpath, shutdown_timeout, kill_timeout,
relay_program
(replaces the relay program), zombie ("supervisor" or "other": a process that joins the
job's group, whose pid the job writes to pgid_file, and ends as a zombie of that parent),
take_terminal (acquire standard input as the controlling
terminal first), sigpipe_default (the default action for SIGPIPE, as a caller may have
set it), sigchld_ignored (SIGCHLD ignored, as a caller may have set it).
Log records are written to standard error as they come; the last line of output is
RESULT: followed by a JSON object.
"""

import fcntl
import json
import logging
import os
import signal
import sys
import termios
import time

class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append([record.levelname, record.getMessage()])


def snapshot():
    return {
        "handlers": [repr(signal.getsignal(signum))
                     for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGTTOU,
                                    signal.SIGHUP, signal.SIGQUIT)],
        "fds": sorted(os.listdir("/proc/self/fd")),
        "foreground": os.tcgetpgrp(0) if os.isatty(0) else None,
        "sigmask": sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])),
        "modes": termios.tcgetattr(0) if os.isatty(0) else None,
    }


def start_zombie_maker(pgid_file, parent):
    """Forks a process that joins the job's group and exits without being reaped."""

    def join_and_exit():
        os.setpgid(0, read_group(pgid_file))
        open(pgid_file + ".joined", "w").close()
        os._exit(0)

    pid = os.fork()
    if pid == 0:
        if parent == "supervisor":
            join_and_exit()
        if os.fork() == 0:
            join_and_exit()
        signal.pause()  # a parent that never reaps
        os._exit(0)
    return pid


def read_group(pgid_file):
    while not os.path.exists(pgid_file) or not open(pgid_file).read().strip():
        time.sleep(0.01)
    return int(open(pgid_file).read())


def main():
    config = json.loads(sys.argv[1])
    if config.get("take_terminal"):
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    from zelkor.ombrel.manifest import _sentrel

    for name, key in (("MANIFEST_SHUTDOWN_TIMEOUT", "shutdown_timeout"),
                      ("MANIFEST_KILL_TIMEOUT", "kill_timeout")):
        if key in config:
            setattr(_sentrel, name, config[key])
    if "relay_program" in config:
        _sentrel._tremond.RELAY_PROGRAM = config["relay_program"]
    collect = Collect()
    logger = logging.getLogger("zelkor.ombrel.manifest._sentrel")
    logger.addHandler(collect)
    live = logging.StreamHandler(sys.stderr)  # lets the test follow the run
    live.setFormatter(logging.Formatter("LOG %(levelname)s %(message)s"))
    logger.addHandler(live)
    logger.setLevel(logging.DEBUG)

    helper = None
    if config.get("zombie"):
        helper = start_zombie_maker(config["pgid_file"], config["zombie"])
    if config.get("sigchld_ignored"):
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)

    if config.get("sigpipe_default"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    before = snapshot()
    result = {"status": None, "error": None, "message": None, "cause": None}
    started = time.monotonic()
    try:
        result["status"] = _sentrel.run_job(config["jobfile"], config["jobpath"])
    except BaseException as error:  # report whatever left run_job
        result.update(error=type(error).__name__, message=str(error),
                      cause=type(error.__cause__).__name__ if error.__cause__ else None)
    result["seconds"] = time.monotonic() - started
    if helper is not None and config["zombie"] == "other":
        os.kill(helper, signal.SIGKILL)
        os.waitpid(helper, 0)
    after = snapshot()
    result["restored"] = {key: before[key] == after[key] for key in before}
    result["logs"] = collect.records
    print("RESULT:" + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
