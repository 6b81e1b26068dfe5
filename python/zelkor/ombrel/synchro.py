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

The module keeps to the managers' public interface (registering types, starting, the
proxies' constructor and `_callmethod`) but for the few places that say why they cannot.
"""

from __future__ import annotations

import gc
import multiprocessing
import os
import shutil
import signal
import tempfile
import threading
import weakref
from multiprocessing import connection, util
# NamespaceProxy, convert_to_error and dispatch are the module's own, left out of its
# typing stubs.
from multiprocessing.managers import (  # type: ignore[attr-defined]
    BaseProxy, DictProxy, Namespace, NamespaceProxy, SyncManager, convert_to_error, dispatch)

from zelkor.ombrel.guard import link as guard_link
from zelkor.utils import fork_hooks, sig_handlers

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# How the manager and its proxies encode their messages.
SERIALIZER = "pickle"
# The directories of the sockets of the managers that this process started without a
# run's guard.
_own_directories: set[str] = set()


def _authkey() -> bytes:
    """The key that the manager and every process of the run answer with: the manager is
    made with the one of the process that starts it, and forked processes inherit it."""
    return multiprocessing.current_process().authkey


class _BorrowedInForks:
    """A proxy that is left alone in forked processes: it takes no reference there.
    Made by the factory (`manager_owned`), it takes none in the making process either,
    where it keeps the one that making its referent took (see `_give_back_when_gone`)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # The standard proxy enters itself in multiprocessing's after-fork registry,
        # which has no public way out, to take a reference in each forked process: it
        # is its newest entry, taken out at once (one missed takes a reference there).
        registry = util._afterfork_registry
        newest = next(reversed(registry.data), None)
        if newest is not None and newest[1] == id(self):
            del registry[newest]


class SharedNamespace(_BorrowedInForks, NamespaceProxy):
    pass


class SharedDict(_BorrowedInForks, DictProxy):
    pass


def _give_back(address, ident, owner: int) -> None:
    """Drops the server reference of a proxy that the factory made, once the proxy is
    gone from the process that made it (a forked copy going gives back nothing)."""
    if os.getpid() != owner:
        return
    try:
        with connection.Client(address, authkey=_authkey()) as server:
            dispatch(server, None, "decref", (ident,))
    except (OSError, EOFError):
        pass  # the manager has ended, and its objects with it


def _give_back_when_gone(proxy, token) -> None:
    # Not at exit: the manager ends with the job, and its objects with it.
    weakref.finalize(proxy, _give_back, token.address, token.id, os.getpid()).atexit = False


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
        # The request goes over the connection that this thread's proxies share, which
        # only the proxy itself reaches: `_callmethod` would make the returned object's
        # proxy itself, at the cost of two connections more.
        try:
            server = self._tls.connection
        except AttributeError:
            self._connect()
            server = self._tls.connection
        server.send((self._id, typeid, args, kwargs))
        kind, result = server.recv()
        if kind != "#PROXY":
            raise convert_to_error(kind, result)
        exposed, token = result
        token.address, token.typeid = self._token.address, typeid
        return token, exposed


class SynchroManager(SyncManager):
    """The standard manager whose namespaces and dicts are cheap to make and to fork."""

    _factory_lock = threading.Lock()

    # The shutdown of a started manager, which the manager runs as it is collected or
    # as its process exits; no public hook follows it. A server slow to end is killed
    # there (it ignores SIGTERM), so the directory of its socket goes afterwards, and
    # from this side.
    @staticmethod
    def _finalize_manager(process, address, *args):
        SyncManager._finalize_manager(process, address, *args)
        _remove_own_directory(os.path.dirname(address))

    def _factory(self):
        """The proxy of the server's factory, made on first need; forked processes
        borrow it like any other."""
        factory = self.__dict__.get("_factory_proxy")
        if factory is not None:
            return factory
        with self._factory_lock:
            factory = self.__dict__.get("_factory_proxy")
            if factory is None:
                # The manager's own making of an object, without the connections with
                # which its public methods take and drop a reference of the proxy's.
                token, exposed = self._create("_Factory")
                factory = _FactoryProxy(token, SERIALIZER, manager=self, exposed=exposed,
                                        incref=False, manager_owned=True)
                _give_back_when_gone(factory, token)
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
        proxy = proxy_type(token, SERIALIZER, manager=self, exposed=exposed,
                           incref=False, manager_owned=True)
        _give_back_when_gone(proxy, token)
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
        server = connection.Client(manager.address, authkey=_authkey())
        # what a proxy's first request of a thread opens with
        dispatch(server, None, "accept_connection", ("next task",))
    except (OSError, EOFError, multiprocessing.ProcessError):
        return  # a manager out of reach: the task opens its own, and finds out
    _ready[thread] = (os.getpid(), manager.address, server)


def take_connection_opened_for_this_task():
    """In a task's process, first thing: the connection that the job opened for it
    becomes the one its proxies share. Those opened for other threads' tasks, or by a
    process further up, are closed here."""
    ready = _ready.copy()
    _ready.clear()
    for thread, (owner, address, server) in ready.items():
        # The proxies of a manager share their thread's connection through a store that
        # only the proxy class holds.
        local = BaseProxy._address_to_local.get(address)
        if (thread == threading.get_ident() and owner == os.getppid() and local is not None
                and not hasattr(local[0], "connection")):
            local[0].connection = server
        else:
            server.close()


# Managers started by this process. A process forked while one lives leaves the objects
# it inherits out of its garbage collections, which then walk only what the process
# makes itself (walking the job's objects would also copy their pages).
_started: weakref.WeakSet[SynchroManager] = weakref.WeakSet()


def _leave_inherited_objects_to_their_owner() -> None:
    if _started:
        gc.freeze()


os.register_at_fork(after_in_child=_leave_inherited_objects_to_their_owner)


def _ignore_stops() -> None:
    """In the manager's process: the stops that reach the job's whole process group are
    the job's to act on; the job shuts the manager down once it is done with it."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)


def _remove_own_directory(directory: str) -> None:
    if directory in _own_directories:
        _own_directories.discard(directory)
        shutil.rmtree(directory, ignore_errors=True)


def start_synchro() -> SynchroManager:
    """A started manager of the fork start method. Under a run's guard its socket lies
    in the directory that the guard made for the run's sockets and removes after it;
    else in a directory of its own, which goes with the manager's shutdown."""
    directory = guard_link.sockets_directory()
    if directory is None:
        directory = tempfile.mkdtemp(prefix="pymp-")
        _own_directories.add(directory)
    address = os.path.join(directory, "synchro")
    manager = SynchroManager(address=address, authkey=_authkey(), serializer=SERIALIZER,
                             ctx=multiprocessing.get_context("fork"))
    # The stop signals wait until the manager runs: one that ended its start half-way
    # would leave a server (deaf to them) that nothing stops, and whose end the
    # interpreter's exit would wait for.
    with sig_handlers.deferred(), fork_hooks.runners_fork():
        running = set(multiprocessing.active_children())
        try:
            manager.start(initializer=_ignore_stops)
        except BaseException:
            for server in set(multiprocessing.active_children()) - running:
                server.kill()
                server.join()
            _remove_own_directory(directory)
            raise
    _started.add(manager)
    return manager
