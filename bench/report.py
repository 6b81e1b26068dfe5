"""The report service: contexts per second through one client and through 8 forked
clients; then a job of 200 tasks x 5,000 steps (1,000,000 sections): the time to
report it, the time to write results.json and the XML files, and the server's peak
memory. BENCH_QUICK=1 makes every figure small, for a smoke run."""

import contextlib
import os
import tempfile
import time

from _mode import sizes
from zelkor.reporter import ReportClient, ReportServer
from zelkor.results import Passed

CONTEXTS = sizes(20_000, 2_000)
FORKED_CLIENTS = 8
TASKS = sizes(200, 16)
STEPS = sizes(5_000, 50)


def open_and_close(client, task_id, count):
    """`count` contexts: one task holding count - 1 sections."""
    client.start_task(id=task_id, name="bench.py")
    for number in range(count - 1):
        client.start_section(id=f"section_{number}", type="Testcase")
        client.stop_section(result=Passed)
    client.stop_task(result=Passed)


def task_with_steps(client, task_id, steps):
    """A task of one testcase holding `steps` steps: steps + 1 sections."""
    client.start_task(id=task_id, name="bench.py", testscript="/bench/bench.py")
    client.start_section(id="testcase", type="Testcase", name="testcase")
    for number in range(steps):
        client.start_section(id=str(number), type="Step", name=f"step {number}")
        client.stop_section(result=Passed, logs={"file": f"{task_id}.log", "begin": number * 80, "size": 80})
    client.stop_section(result=Passed)
    client.stop_task(result=Passed)


def in_forked_clients(client, work):
    """Runs work(number) in each of FORKED_CLIENTS forked processes; the seconds taken."""
    started = time.perf_counter()
    children = []
    for number in range(FORKED_CLIENTS):
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                work(number)
                status = 0
            finally:
                os._exit(status)
        children.append(pid)
    failed = sum(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0 for pid in children)
    if failed:
        raise SystemExit(f"{failed} forked clients failed")
    return time.perf_counter() - started


def peak_memory_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


@contextlib.contextmanager
def served(directory):
    """A report server in `directory`, and a client that forked processes share."""
    server = ReportServer(runtimedir=directory)
    server.start_server()
    client = ReportClient(socketpath=server._socketpath)
    client.connect()
    client.enable_forked()
    try:
        yield server, client
    finally:
        client.disable_forked()
        client.close()
        server.stop_server()


def throughput(directory):
    with served(directory) as (_, client):
        client.start_testsuite(name="bench")
        started = time.perf_counter()
        open_and_close(client, "Task-single", CONTEXTS)
        print(f"report contexts/second, 1 client:          {CONTEXTS / (time.perf_counter() - started):10.0f}")
        per_client = CONTEXTS // FORKED_CLIENTS
        seconds = in_forked_clients(client, lambda number: open_and_close(client, f"Task-{number}", per_client))
        print(f"report contexts/second, {FORKED_CLIENTS} forked clients: "
              f"{per_client * FORKED_CLIENTS / seconds:10.0f}")
        client.stop_testsuite()


def large_job(directory):
    sections = TASKS * (STEPS + 1)
    with served(directory) as (server, client):
        client.start_testsuite(name="bench")

        def tasks_of(number):
            for task in range(number, TASKS, FORKED_CLIENTS):
                task_with_steps(client, f"Task-{task}", STEPS)

        seconds = in_forked_clients(client, tasks_of)
        client.stop_testsuite()
        print(f"{TASKS} tasks x {STEPS} steps ({sections} sections) reported in {seconds:.1f} s "
              f"({2 * sections / seconds:.0f} requests/s)")
        started = time.perf_counter()
        client.generate_report()
        client.generate_xml()
        print(f"results.json and XML files for {sections} sections: {time.perf_counter() - started:.1f} s")
        print(f"report server peak memory: {peak_memory_mb(server._process.pid):.0f} MB")


def main():
    with tempfile.TemporaryDirectory() as directory:
        throughput(directory)
    with tempfile.TemporaryDirectory() as directory:
        large_job(directory)


if __name__ == "__main__":
    main()
