"""The shared-state manager that carries task results: shared across forks, cheap to fork."""

import multiprocessing
import os
from multiprocessing import managers

from tasks_support import run_case
from zelkor.ombrel.synchro import start_synchro


def case_forked_processes_borrow_proxies():
    synchro = start_synchro()
    namespaces = [synchro.Namespace() for _ in range(50)]
    shared = synchro.dict()
    increfs = []
    original = managers.BaseProxy._incref
    managers.BaseProxy._incref = lambda proxy: (increfs.append(os.getpid()), original(proxy))

    def child():
        namespaces[7].result = "written in the child"
        shared["key"] = os.getpid()
        made_here = synchro.Namespace()
        made_here.x = 1
        os._exit(100 + len(increfs))

    process = multiprocessing.get_context("fork").Process(target=child)
    process.start()
    process.join()
    # no reference taken for the 52 inherited proxies; one for the one made in the child
    assert process.exitcode == 101, process.exitcode
    assert namespaces[7].result == "written in the child"
    assert shared["key"] == process.pid and shared.get("missing", 0) == 0
    assert bool(shared) and str(shared) == f"{{'key': {process.pid}}}"
    try:
        namespaces[0].unset
    except AttributeError:
        pass
    else:
        raise AssertionError("an unset attribute must raise AttributeError")
    synchro.shutdown()


def test_forked_processes_borrow_proxies():
    run_case(case_forked_processes_borrow_proxies)
