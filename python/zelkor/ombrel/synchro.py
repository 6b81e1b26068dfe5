"""The shared-state manager: a process serving namespaces and dicts to forked tasks."""

import multiprocessing


def start_synchro():
    """A started manager of the fork start method."""
    return multiprocessing.get_context("fork").Manager()
