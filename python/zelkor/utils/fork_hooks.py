"""Fork hooks of the user's code, left out of the runner's own forks.

The job process forks processes of the runner's own (the report server, the shared-state
manager) after the user's modules (plugins, the job file, the libraries they import) may
have registered hooks with ``os.register_at_fork``. Those hooks are the user's: they run
around the forks where the user's code runs (tasks, the job file's own forks), and not
around the runner's own, which a hook could break (a thread started, a descriptor
closed, a device session opened again in the report server). Hooks of the runner's
modules, and those registered before the command installed this (``install()``), run
around every fork.
"""

from __future__ import annotations

import contextlib
import os

from zelkor.utils.user_code import USER_MODULE_PREFIXES

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator

_register_at_fork = os.register_at_fork
# True while this process forks a process of the runner's own, and in that process.
_runners_fork = False


def install() -> None:
    """From now on, hooks that code other than the runner's registers are the user's."""
    os.register_at_fork = register_at_fork  # type: ignore[assignment]


def register_at_fork(**hooks: Callable[[], object]) -> None:
    """``os.register_at_fork`` (`before`, `after_in_child`, `after_in_parent`): a hook of
    the user's runs around every fork but the runner's own."""
    _register_at_fork(**{name: _as_registered(hook) for name, hook in hooks.items()})


def _as_registered(hook: Callable[[], object]) -> Callable[[], object]:
    if not callable(hook) or _runners(hook):
        return hook  # what is no hook is refused as os.register_at_fork refuses it

    def users_hook() -> None:
        if not _runners_fork:
            hook()

    return users_hook


def _runners(hook: Callable[[], object]) -> bool:
    module = getattr(hook, "__module__", None) or ""
    return ((module == "zelkor" or module.startswith("zelkor."))
            and not module.startswith(USER_MODULE_PREFIXES))


@contextlib.contextmanager
def runners_fork() -> Iterator[None]:
    """The fork made in the block makes a process of the runner's own: no hook of the
    user's runs around it, nor around what that process forks in turn."""
    global _runners_fork
    forking = os.getpid()
    _runners_fork = True
    try:
        yield
    finally:
        if os.getpid() == forking:
            _runners_fork = False
