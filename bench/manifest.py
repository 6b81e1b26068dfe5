"""Manifest supervisor overhead.

Prints the median wall time of run_job on an `exit 0` job against plain `bash job.sh`,
without a terminal and under a pseudo-terminal (the interactive relay), and the time
from a SIGTERM to the supervisor until the job's trap runs.
"""

import os
import pty
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from _mode import sizes

ROUNDS = sizes(100, 5)
SIGNAL_ROUNDS = sizes(10, 2)

# Runs in a child: prints the median seconds of ROUNDS run_job calls and of ROUNDS bare
# bash runs, alternated so that other load on the machine weighs on both alike, under
# whatever standard input the child has.
TIMING = """
import statistics, subprocess, sys, time
from zelkor.ombrel.manifest import _sentrel
jobfile, jobpath, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start
supervised, bare = [], []
for _ in range(rounds):
    supervised.append(timed(lambda: _sentrel.run_job(jobfile, jobpath)))
    bare.append(timed(lambda: subprocess.run(["bash", jobfile], cwd=jobpath)))
print("TIMES", statistics.median(supervised), statistics.median(bare), flush=True)
"""

# Runs in a child: run_job on a job that reports when its trap runs.
SIGNALLED = """
import sys
from zelkor.ombrel.manifest import _sentrel
_sentrel.run_job(sys.argv[1], sys.argv[2])
"""


def timings(jobfile, jobpath, terminal):
    command = [sys.executable, "-c", TIMING, jobfile, jobpath, str(ROUNDS)]
    if not terminal:
        output = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, check=True).stdout
    else:
        master, slave = pty.openpty()
        child = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
             "os.execv(sys.argv[1], sys.argv[1:])", *command],
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        chunks = []
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        child.wait()
        os.close(master)
        output = b"".join(chunks).decode()
    supervised, bare = (float(value) for value in output.split("TIMES", 1)[1].split()[:2])
    return supervised, bare


def signal_to_trap(directory):
    jobfile = os.path.join(directory, "trap.sh")
    marker = os.path.join(directory, "trapped")
    with open(jobfile, "w") as stream:
        stream.write("trap 'echo $EPOCHREALTIME > trapped; exit 0' TERM\ntouch ready\n"
                     "while :; do sleep 0.01; done\n")
    delays = []
    for _ in range(SIGNAL_ROUNDS):
        for name in ("ready", "trapped"):
            if os.path.exists(os.path.join(directory, name)):
                os.remove(os.path.join(directory, name))
        child = subprocess.Popen([sys.executable, "-c", SIGNALLED, jobfile, directory],
                                 stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not os.path.exists(os.path.join(directory, "ready")):
            time.sleep(0.001)
        sent = time.time()
        child.send_signal(signal.SIGTERM)
        child.wait()
        with open(marker) as stream:
            delays.append(float(stream.read()) - sent)
    return statistics.median(delays)


def main():
    with tempfile.TemporaryDirectory() as directory:
        jobfile = os.path.join(directory, "job.sh")
        with open(jobfile, "w") as stream:
            stream.write("exit 0\n")
        print(f"manifest run_job, median of {ROUNDS} runs of an 'exit 0' job:")
        for label, terminal in (("no terminal", False), ("pseudo-terminal", True)):
            supervised, bare = timings(jobfile, directory, terminal)
            print(f"  {label:16} run_job {supervised * 1e3:7.2f} ms   bash {bare * 1e3:7.2f} ms"
                  f"   ratio {supervised / bare:5.2f}")
        delay = signal_to_trap(directory)
        print(f"  SIGTERM to the job's trap: {delay * 1e3:.2f} ms (median of {SIGNAL_ROUNDS})")


if __name__ == "__main__":
    main()
