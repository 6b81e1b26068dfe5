import gc

import pytest

from zelkor.ombrel.reporter.context import ContextReporter


class Holder:
    """A parent that offers a client and a property that fails."""

    def __init__(self):
        self.children = []
        self.client = "the-client"

    @property
    def broken(self):
        raise ValueError("broken property")


def test_reporter_without_parent_lacks_client():
    reporter = ContextReporter()
    assert reporter.parent is None
    assert reporter.parents == []
    assert reporter.children == []
    with pytest.raises(AttributeError) as error:
        reporter.client
    assert str(error.value) == "'ContextReporter' object has no attribute 'client'"
    assert not hasattr(reporter, "client")
    assert getattr(reporter, "client", "default") == "default"


def test_three_level_chain_reads_the_tops_client():
    top = Holder()
    first = ContextReporter(parent=top)
    second = first.child()
    third = second.child()
    assert third.client == "the-client"
    assert first.children == [second] and second.children == [third]
    assert type(third) is ContextReporter


def test_parents_lists_ancestors_nearest_first():
    first = ContextReporter()
    second = first.child()
    third = second.child()
    assert third.parents == [second, first]
    assert first.parents == []


def test_missing_name_error_names_the_asking_class():
    class Deep(ContextReporter):
        pass

    reporter = Deep(parent=ContextReporter(parent=Holder()))
    with pytest.raises(AttributeError, match=r"^'Deep' object has no attribute 'nosuch'$"):
        reporter.nosuch


def test_weak_parent_becomes_none_once_the_top_is_gone():
    top = Holder()
    reporter = ContextReporter(parent=top)
    del top
    gc.collect()
    assert reporter.parent is None
    assert not hasattr(reporter, "client")


def test_ancestor_error_other_than_attribute_error_propagates():
    top = Holder()
    reporter = ContextReporter(parent=ContextReporter(parent=top))
    with pytest.raises(ValueError, match="broken property"):
        reporter.broken


def test_children_are_only_ever_added():
    first_parent, second_parent = ContextReporter(), ContextReporter()
    a = ContextReporter(parent=first_parent)
    b = ContextReporter(parent=first_parent)
    assert first_parent.children == [a, b]
    a.parent = second_parent
    assert a.parent is second_parent
    assert first_parent.children == [a, b] and second_parent.children == [a]
    a.parent = None
    assert a.parent is None and second_parent.children == [a]


def test_parent_that_cannot_be_weakly_referenced_changes_nothing():
    reporter = ContextReporter()
    with pytest.raises(TypeError):
        reporter.parent = [1, 2]
    assert reporter.parent is None


def test_child_of_a_subclass_is_a_plain_reporter_with_abstract_start():
    class Sub(ContextReporter):
        def start(self):
            return "started"

    child = Sub().child()
    assert type(child) is ContextReporter
    with pytest.raises(NotImplementedError):
        child.start()
    with pytest.raises(NotImplementedError):
        child.stop()


def test_with_block_calls_start_and_stop_with_the_exit_arguments():
    calls = []

    class Recording(ContextReporter):
        def start(self):
            calls.append("start")

        def stop(self, *exc):
            calls.append(exc[0])
            return exc[0] is KeyError

    with Recording() as bound:
        pass
    assert bound is None
    with Recording():
        raise KeyError("swallowed because stop returned true")
    with pytest.raises(ValueError):
        with Recording():
            raise ValueError
    assert calls == ["start", None, "start", KeyError, "start", ValueError]


def test_with_block_over_the_base_raises_not_implemented():
    with pytest.raises(NotImplementedError):
        with ContextReporter():
            pass

