"""The shared-state manager that carries task results: shared across forks, cheap to
make and to fork."""

import gc
import multiprocessing
import os
import subprocess
import sys
from multiprocessing import connection, util

from tasks_support import run_case
from zelkor.ombrel.synchro import start_synchro


def count_connections():
    """Pids of the processes that open a connection to a server, one entry each."""
    opened = []
    original = connection.answer_challenge

    def answer_challenge(conn, authkey):
        opened.append(os.getpid())
        return original(conn, authkey)

    connection.answer_challenge = answer_challenge
    return opened


def case_forked_processes_borrow_proxies():
    synchro = start_synchro()
    opened = count_connections()
    registered = len(util._afterfork_registry)
    namespaces = [synchro.Namespace() for _ in range(50)]
    shared = synchro.dict()
    # one connection to make the server's factory and one that the process's proxies
    # share, over which the factory makes each object; none to pass a reference around
    assert len(opened) == 2, len(opened)
    # the proxies do not swell what every fork walks (the first one of a server adds
    # the two per-server records of the standard proxies)
    assert len(util._afterfork_registry) - registered <= 2
    assert synchro._number_of_objects() == 51 + 1  # and the factory

    def child():
        opened.clear()
        namespaces[7].result = "written in the child"
        shared["key"] = os.getpid()
        made_here = synchro.Namespace()
        made_here.x = 1
        frozen = gc.get_freeze_count() > 0
        # one connection for the child's requests, its namespace made over it too
        os._exit(100 + len(opened) + (10 if frozen else 0))

    process = multiprocessing.get_context("fork").Process(target=child)
    process.start()
    process.join()
    # what the child inherited is left out of its garbage collections
    assert process.exitcode == 111, process.exitcode
    assert namespaces[7].result == "written in the child"
    assert shared["key"] == process.pid and shared.get("missing", 0) == 0
    assert bool(shared) and str(shared) == f"{{'key': {process.pid}}}"
    try:
        namespaces[0].unset
    except AttributeError:
        pass
    else:
        raise AssertionError("an unset attribute must raise AttributeError")
    assert gc.get_freeze_count() == 0  # the job's own collections are untouched

    # the references the job holds go with its proxies; the child's namespace stays,
    # as the child left without releasing it
    objects = synchro._number_of_objects()
    del namespaces[:10]
    gc.collect()
    assert synchro._number_of_objects() == objects - 10
    synchro.shutdown()


def test_forked_processes_borrow_proxies():
    run_case(case_forked_processes_borrow_proxies)


def case_proxy_passed_by_pickling_takes_its_own_reference():
    synchro = start_synchro()
    made = synchro.dict()
    made["n"] = 1
    queue = multiprocessing.get_context("fork").SimpleQueue()

    def child():
        received = queue.get()
        received["n"] = 2
        del received  # the child's own reference goes; the job's keeps the dict
        os._exit(0)

    process = multiprocessing.get_context("fork").Process(target=child)
    process.start()
    queue.put(made)
    process.join()
    assert process.exitcode == 0
    assert made["n"] == 2 and synchro._number_of_objects() == 1 + 1  # and the factory
    del made
    gc.collect()
    assert synchro._number_of_objects() == 1
    synchro.shutdown()


def test_proxy_passed_by_pickling_takes_its_own_reference():
    run_case(case_proxy_passed_by_pickling_takes_its_own_reference)


def case_a_task_takes_the_connection_opened_for_it():
    from zelkor.ombrel.synchro import open_connection_for_next_task, take_connection_opened_for_this_task

    synchro = start_synchro()
    shared = synchro.Namespace()
    open_connection_for_next_task(synchro)  # as the job does once a task has started
    opened = count_connections()

    def grandchild():  # a process of the task's own: not what the connection was opened for
        take_connection_opened_for_this_task()
        shared.grandchild = os.getpid()
        os._exit(len(opened))

    def task():
        take_connection_opened_for_this_task()
        shared.task = os.getpid()
        process = multiprocessing.get_context("fork").Process(target=grandchild)
        process.start()
        process.join()
        os._exit(10 * len(opened) + process.exitcode)

    process = multiprocessing.get_context("fork").Process(target=task)
    process.start()
    open_connection_for_next_task(synchro)
    process.join()
    # the task opened no connection; its own child opened one
    assert process.exitcode == 1, process.exitcode
    assert shared.task == process.pid and shared.grandchild not in (None, process.pid)
    synchro.shutdown()


def test_a_task_takes_the_connection_opened_for_it():
    run_case(case_a_task_takes_the_connection_opened_for_it)


def case_forked_processes_share_state_and_locks():
    synchro = start_synchro()
    counter = synchro.Namespace(total=0)
    lock = synchro.Lock()
    seen = synchro.dict(first=1, second=2)
    copies = [synchro.Namespace()]  # the job's, whose forked copies go in the children
    objects = synchro._number_of_objects()

    def child(number):
        for _ in range(50):
            with lock:  # a lost update shows as a total short of the sum
                total = counter.total
                counter.total = total + 1
        # the child reads the inherited dict whole, its iterator made over its own proxy
        seen[f"child {number}"] = set(seen) == {"first", "second"} | {
            f"child {n}" for n in range(number)}
        own = synchro.dict(made="here")  # the child's own reference, given back as it goes
        assert own["made"] == "here"
        del own
        copies.clear()  # a forked copy going gives back nothing of the job's
        gc.collect()

    for number in range(4):
        # one after the other: each child finds the keys of the ones before
        process = multiprocessing.get_context("fork").Process(target=child, args=(number,))
        process.start()
        process.join()
        assert process.exitcode == 0, process.exitcode
    assert counter.total == 4 * 50
    assert dict(seen) == {"first": 1, "second": 2, **{f"child {n}": True for n in range(4)}}
    assert synchro._number_of_objects() == objects and len(copies) == 1
    del seen, copies[:]
    gc.collect()
    assert synchro._number_of_objects() == objects - 2
    synchro.shutdown()


def case_concurrent_children_exclude_each_other_with_a_shared_lock():
    synchro = start_synchro()
    counter = synchro.Namespace(total=0)
    lock = synchro.Lock()
    start = multiprocessing.get_context("fork").Event()

    def child():
        start.wait()
        for _ in range(200):
            with lock:
                total = counter.total
                counter.total = total + 1

    processes = [multiprocessing.get_context("fork").Process(target=child) for _ in range(4)]
    for process in processes:
        process.start()
    start.set()
    for process in processes:
        process.join()
        assert process.exitcode == 0, process.exitcode
    assert counter.total == 4 * 200
    synchro.shutdown()


def test_forked_processes_share_state_and_locks():
    run_case(case_forked_processes_share_state_and_locks)
    run_case(case_concurrent_children_exclude_each_other_with_a_shared_lock)


def case_a_start_that_fails_half_way_leaves_no_server():
    parent = os.getpid()
    original = connection.Connection.recv
    failed = []

    def recv(self):
        # the job's read of the started server's address
        if os.getpid() == parent and not failed:
            failed.append(True)
            raise KeyboardInterrupt
        return original(self)

    connection.Connection.recv = recv
    try:
        start_synchro()
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("the start must fail")
    finally:
        connection.Connection.recv = original
    assert failed and multiprocessing.active_children() == []


def test_a_start_that_fails_half_way_leaves_no_server():
    run_case(case_a_start_that_fails_half_way_leaves_no_server)


# Starts a manager without a run's guard, kills its server (as the manager's own
# shutdown does with a server slow to end: it ignores SIGTERM) and ends.
KILLED_SERVER = """
import os, signal
from zelkor.ombrel.synchro import start_synchro
manager = start_synchro()
os.kill(manager._process.pid, signal.SIGKILL)
manager._process.join()
"""


def test_a_killed_server_leaves_no_temporary_directory(tmp_path):
    done = subprocess.run([sys.executable, "-c", KILLED_SERVER], env=dict(os.environ, TMPDIR=str(tmp_path)),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert os.listdir(tmp_path) == []
