"""The shared-state manager: a process serving namespaces and dicts to forked tasks.

A proxy of the standard manager takes a new reference on the server in every process
forked after it was made: one connection per live proxy and fork. A job holds a proxy
per task for the whole run, so its N-th task would pay for the N-1 before it. Here a
forked process borrows the proxies it inherits instead: the process that made a proxy
keeps its referent alive for as long as it holds the proxy, and the processes forked
from it read and write the referent through their copy without references of their own.
A proxy handed to another process by pickling takes its reference there as usual.

Making a shared object costs no connection of its own: a factory in the server makes
it at a request over the connection that the process's proxies already share, and the
proxy keeps the reference that making the object took, where the standard manager
opens a connection to create it and two more to take a reference of the proxy's own
and to drop the creator's. Nothing about these proxies is to be redone after a fork,
so they stay out of the after-fork registry, which every forked process walks whole.
"""

from __future__ import annotations

import gc
import multiprocessing
import os
import signal
import threading
from multiprocessing import util
# NamespaceProxy, convert_to_error and dispatch are the module's own, left out of its
# typing stubs.
from multiprocessing.managers import (  # type: ignore[attr-defined]
    BaseProxy, DictProxy, Namespace, NamespaceProxy, SyncManager, convert_to_error, dispatch)

from zelkor.ombrel.guard import link as guard_link
from zelkor.utils import fork_hooks, sig_handlers

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class _BorrowedInForks:
    """Holds its server reference only in the process that built the proxy."""

    def __init__(self, *args, **kwargs):
        self._owner_pid = os.getpid()
        super().__init__(*args, **kwargs)
        registry = util._afterfork_registry
        newest = next(reversed(registry.data), None)
        if newest is not None and newest[1] == id(self):
            del registry[newest]

    def _incref(self):
        if os.getpid() == self._owner_pid:
            super()._incref()

    def _hold_reference(self):
        """Takes over the server reference that created the referent: released, like
        one of its own, when the proxy goes."""
        self._idset.add(self._id)
        state = self._manager and self._manager._state
        self._close = util.Finalize(
            self, BaseProxy._decref,
            args=(self._token, self._authkey, state, self._tls, self._idset, self._Client),
            exitpriority=10,
        )


class SharedNamespace(_BorrowedInForks, NamespaceProxy):
    pass


class SharedDict(_BorrowedInForks, DictProxy):
    pass


class _Factory:
    """In the server: makes the shared objects that proxies ask it for."""

    def Namespace(self, /, *args, **kwargs):
        return Namespace(*args, **kwargs)

    def dict(self, /, *args, **kwargs):
        return dict(*args, **kwargs)


class _FactoryProxy(_BorrowedInForks, BaseProxy):
    def make(self, typeid, args, kwargs):
        """The token and exposed methods of an object of `typeid` that the factory
        made; the caller keeps the one reference that making it took."""
        try:
            connection = self._tls.connection
        except AttributeError:
            self._connect()
            connection = self._tls.connection
        connection.send((self._id, typeid, args, kwargs))
        kind, result = connection.recv()
        if kind != "#PROXY":
            raise convert_to_error(kind, result)
        exposed, token = result
        token.address, token.typeid = self._token.address, typeid
        return token, exposed


class SynchroManager(SyncManager):
    """The standard manager whose namespaces and dicts are cheap to make and to fork."""

    _factory_lock = threading.Lock()

    def _factory(self):
        """The proxy of the server's factory, made on first need; forked processes
        borrow it like any other."""
        factory = self.__dict__.get("_factory_proxy")
        if factory is not None:
            return factory
        with self._factory_lock:
            factory = self.__dict__.get("_factory_proxy")
            if factory is None:
                token, exposed = self._create("_Factory")
                factory = _FactoryProxy(token, self._serializer, manager=self,
                                        authkey=self._authkey, exposed=exposed, incref=False)
                factory._hold_reference()
                self._factory_proxy = factory
            return factory


SynchroManager.register("_Factory", _Factory, _FactoryProxy, create_method=False,
                        method_to_typeid={"Namespace": "_made_Namespace", "dict": "_made_dict"})


def _register_shared(typeid, referent_type, proxy_type):
    SynchroManager.register(typeid, referent_type, proxy_type, create_method=False)
    # what the factory made, entered in the server as it is
    SynchroManager.register("_made_" + typeid, None, proxy_type, create_method=False)

    def create(self, /, *args, **kwargs):
        token, exposed = self._factory().make(typeid, args, kwargs)
        proxy = proxy_type(token, self._serializer, manager=self, authkey=self._authkey,
                           exposed=exposed, incref=False)
        proxy._hold_reference()
        return proxy

    create.__name__ = create.__qualname__ = typeid
    setattr(SynchroManager, typeid, create)


_register_shared("Namespace", Namespace, SharedNamespace)
_register_shared("dict", dict, SharedDict)


# Connections opened by the job for the next task each of its threads starts: thread id
# -> (the job's pid, the manager's address, the connection). A task's process takes the
# one of the thread that forked it, so no two processes ever share one.
_ready: dict[int, tuple[int, Any, Any]] = {}


def open_connection_for_next_task(manager):
    """In the job, once a task has started: opens the connection that the next task
    started by this thread will use, while the job waits for its tasks. The one opened
    before, now the started task's, is closed here."""
    if not isinstance(manager, SynchroManager):
        return
    thread = threading.get_ident()
    previous = _ready.pop(thread, None)
    if previous is not None:
        previous[2].close()
    try:
        connection = manager._Client(manager.address, authkey=manager._authkey)
        dispatch(connection, None, "accept_connection", ("next task",))
    except (OSError, EOFError, multiprocessing.ProcessError):
        return  # a manager out of reach: the task opens its own, and finds out
    _ready[thread] = (os.getpid(), manager.address, connection)


def take_connection_opened_for_this_task():
    """In a task's process, first thing: the connection that the job opened for it
    becomes the one its proxies share. Those opened for other threads' tasks, or by a
    process further up, are closed here."""
    ready = _ready.copy()
    _ready.clear()
    for thread, (owner, address, connection) in ready.items():
        local = BaseProxy._address_to_local.get(address)
        if (thread == threading.get_ident() and owner == os.getppid() and local is not None
                and not hasattr(local[0], "connection")):
            local[0].connection = connection
        else:
            connection.close()


def _leave_inherited_objects_to_their_owner(_manager):
    """In a process forked from the one that started the manager: the objects it
    inherits are left out of its garbage collections, which then walk only what the
    process makes itself (walking the job's objects would also copy their pages)."""
    gc.freeze()


def _end_unstarted(manager):
    """Ends the server process of a manager whose start failed."""
    process = getattr(manager, "_process", None)
    if process is not None and process.pid is not None:
        process.kill()
        process.join()


def _ignore_stops() -> None:
    """In the manager's process: the stops that reach the job's whole process group are
    the job's to act on; the job shuts the manager down once it is done with it."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)


def start_synchro() -> SynchroManager:
    """A started manager of the fork start method. Under a run's guard its socket lies
    in the directory that the guard made for it and removes after the run."""
    directory = guard_link.shared_state_directory()
    address = os.path.join(directory, "synchro") if directory is not None else None
    manager = SynchroManager(address=address, ctx=multiprocessing.get_context("fork"))
    # The stop signals wait until the manager runs: one that ended its start half-way
    # would leave a server (deaf to them) that nothing stops, and whose end the
    # interpreter's exit would wait for.
    with sig_handlers.deferred(), fork_hooks.runners_fork():
        try:
            manager.start(initializer=_ignore_stops)
        except BaseException:
            _end_unstarted(manager)
            raise
    util.register_after_fork(manager, _leave_inherited_objects_to_their_owner)
    return manager
