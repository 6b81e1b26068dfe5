"""Manifest supervisor overhead.

Prints the median wall time of run_job on an `exit 0` job against plain `bash job.sh`,
without a terminal and under a pseudo-terminal (the interactive relay), the time from a
SIGTERM to the supervisor until the job's trap runs, and the whole `zelkor run manifest`
command on a job that exits at once against `python -c pass`, measured alternately in
the same run.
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
COMMAND_ROUNDS = sizes(40, 5)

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


def whole_command(directory):
    """Medians of `zelkor run manifest` on a job that exits at once and of
    `python -c pass`, run alternately."""
    with open(os.path.join(directory, "quick.tem"), "w") as stream:
        stream.write("command: 'exit 0 #'\n")
    zelkor = os.path.join(os.path.dirname(sys.executable), "zelkor")
    commands = {"command": [zelkor, "run", "manifest", "quick.tem"],
                "yardstick": [sys.executable, "-c", "pass"]}
    times = {name: [] for name in commands}
    for _ in range(COMMAND_ROUNDS):
        for name, command in commands.items():
            start = time.perf_counter()
            subprocess.run(command, cwd=directory, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            times[name].append(time.perf_counter() - start)
    return statistics.median(times["command"]), statistics.median(times["yardstick"])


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
        command, yardstick = whole_command(directory)
        print(f"zelkor run manifest, median of {COMMAND_ROUNDS} runs of a job that exits at once:"
              f"\n  command {command * 1e3:7.2f} ms   python -c pass {yardstick * 1e3:7.2f} ms"
              f"   ratio {command / yardstick:5.2f}")


if __name__ == "__main__":
    main()
