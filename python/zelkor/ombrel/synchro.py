"""The shared-state manager: a process serving namespaces and dicts to forked tasks.

A proxy of the standard manager takes a new reference on the server in every process
forked after it was made: one connection per live proxy and fork. A job holds a proxy
per task for the whole run, so its N-th task would pay for the N-1 before it. Here a
forked process borrows the proxies it inherits instead: the process that made a proxy
keeps its referent alive for as long as it holds the proxy, and the processes forked
from it read and write the referent through their copy without references of their own.
A proxy handed to another process by pickling takes its reference there as usual.
"""

import multiprocessing
import os

from zelkor.ombrel import leftovers
from multiprocessing.managers import DictProxy, Namespace, NamespaceProxy, SyncManager


class _BorrowedInForks:
    """Takes its server reference only in the process that built the proxy."""

    def __init__(self, *args, **kwargs):
        self._owner_pid = os.getpid()
        super().__init__(*args, **kwargs)

    def _incref(self):
        if os.getpid() == self._owner_pid:
            super()._incref()


class SharedNamespace(_BorrowedInForks, NamespaceProxy):
    pass


class SharedDict(_BorrowedInForks, DictProxy):
    pass


class SynchroManager(SyncManager):
    """The standard manager whose namespaces and dicts are cheap to fork."""


SynchroManager.register("Namespace", Namespace, SharedNamespace)
SynchroManager.register("dict", dict, SharedDict)


def start_synchro():
    """A started manager of the fork start method. It guards the run: should the
    process that starts it die without stopping it, it ends the run's processes."""
    manager = SynchroManager(ctx=multiprocessing.get_context("fork"))
    manager.start(initializer=leftovers.guard_run, initargs=(os.getpid(), *leftovers.marker()))
    return manager
