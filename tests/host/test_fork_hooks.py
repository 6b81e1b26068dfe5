"""The runner's stand-in for os.register_at_fork refuses what os.register_at_fork
refuses, in the same words."""

import os

import pytest

from zelkor.utils import fork_hooks


@pytest.mark.parametrize("hooks", [{}, {"after_in_child": None}, {"before": 1},
                                   {"before": print, "after_in_parent": "not a hook"}],
                         ids=["none", "only None", "a number", "one of two"])
def test_what_is_no_hook_is_refused_as_the_interpreter_refuses_it(hooks):
    with pytest.raises(TypeError) as expected:
        os.register_at_fork(**hooks)
    with pytest.raises(TypeError) as refused:
        fork_hooks.register_at_fork(**hooks)
    assert str(refused.value) == str(expected.value)
