import inspect
import logging
import sys
import traceback

import pytest

from zelkor._native_tests import toolkit_probe as probe
from zelkor.ombrel.base import Component


@pytest.fixture(scope="module")
def Probe():
    return probe.make_probe_class(Component)


def test_class_is_a_heap_type_with_python_bases(Probe):
    assert Probe.__mro__[1] is Component
    assert (Probe.__module__, Probe.__qualname__, Probe.__doc__) == (
        "zelkor._native_tests.toolkit_probe", "Probe", "A probe.")

    class Sub(Probe):
        pass

    item = Sub.build(3)
    assert type(item) is Sub and item.answer == 3 and item.__dict__ == {"value": 3}


@pytest.mark.parametrize(
    "attribute, parameters",
    [
        ("__init__", ["self", "value"]),
        ("combine", ["self", "other", "scale"]),
        ("double", ["x"]),
    ],
)
def test_functions_show_their_parameters(Probe, attribute, parameters):
    function = getattr(Probe, attribute)
    assert list(inspect.signature(function).parameters) == parameters
    assert inspect.getfullargspec(function).args == parameters


def test_bound_and_class_methods_show_their_parameters(Probe):
    item = Probe(2)
    assert inspect.getfullargspec(item.combine).args == ["self", "other", "scale"]
    assert str(inspect.signature(item.combine)) == "(other, scale=1)"
    assert str(inspect.signature(Probe.build)) == "(value)"
    assert item.combine("x") == (2, "x", 1) and Probe.double(4) == 8


class Odd:
    absent = property(lambda self: self.missing)
    broken = property(lambda self: 1 / 0)


@pytest.mark.parametrize("name, value", [("absent", "fallback"), ("__class__", Odd)])
def test_attribute_reading_where_only_attribute_error_means_absent(name, value):
    assert probe.read(Odd(), name, "fallback") == value
    assert probe.has(Odd(), name) is (value != "fallback")


def test_other_errors_of_an_attribute_pass_on():
    with pytest.raises(ZeroDivisionError):
        probe.read(Odd(), "broken", None)
    with pytest.raises(ZeroDivisionError):
        probe.has(Odd(), "broken")


class Untestable:
    def __bool__(self):
        raise RuntimeError("no truth")


def test_truth_and_unpacking():
    assert (probe.is_true([1]), probe.is_true(0)) == (True, False)
    with pytest.raises(RuntimeError):
        probe.is_true(Untestable())
    assert probe.unpack(iter("ab"), 2) == ["a", "b"]
    for value in ("a", "abc"):
        with pytest.raises(ValueError, match="values to unpack"):
            probe.unpack(value, 2)


def test_named_exception_with_message():
    with pytest.raises(TimeoutError) as caught:
        probe.fail("TimeoutError", "task overran")
    assert caught.value.args == ("task overran",)


def failing_action():
    raise KeyError("device")


def test_log_with_a_real_traceback(caplog):
    with caplog.at_level(logging.ERROR):
        probe.log_failure(logging.getLogger("probe"), failing_action)
    (record,) = caplog.records
    assert record.getMessage() == "action failed"
    assert record.exc_info[0] is KeyError
    assert "in failing_action" in caplog.text and "NoneType: None" not in caplog.text


def test_caught_error_is_the_one_being_handled():
    exc_type, exc, tb = probe.handle_failure(failing_action, sys.exc_info)
    assert exc_type is KeyError and tb is not None and tb is exc.__traceback__

    def raise_while_handling():
        raise OSError("while handling")

    with pytest.raises(OSError) as caught:
        probe.handle_failure(failing_action, raise_while_handling)
    assert isinstance(caught.value.__context__, KeyError)
    assert sys.exc_info() == (None, None, None)


def unpack(data, count):
    """A plain function of probe.unpack's signature: calls that do not fit it get the
    interpreter's own error, whose words differ between releases."""


def type_error_of(call):
    with pytest.raises(TypeError) as caught:
        call()
    return str(caught.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda function: function("ab", "2"), "'str' object cannot be interpreted as an integer"),
        (lambda function: function("ab", 2.0), "'float' object cannot be interpreted as an integer"),
        # None: the error of the plain function, "unpack() missing 1 required positional
        # argument: 'count'" and the like
        (lambda function: function("ab"), None),
        (lambda function: function("ab", 2, 3), None),
        (lambda function: function("ab", counts=2), None),
    ],
)
def test_bad_calls_raise_the_interpreters_type_error(call, message):
    expected = message or type_error_of(lambda: call(unpack))
    assert type_error_of(lambda: call(probe.unpack)) == expected


def test_keyword_calls_and_defaults_come_from_the_signature_text(Probe):
    item = Probe(value=2)
    assert item.combine(other="x") == (2, "x", 1)
    assert Probe.combine(item, scale=3, other="y") == (2, "y", 3)
    assert probe.unpack(count=2, value="ab") == ["a", "b"]


@pytest.mark.parametrize(
    "text, kinds",
    [
        ("(self, job)", "o"),            # a parameter the C++ callable lacks
        ("(self, *args)", "oo"),         # *args where it takes an object
        ("(self, **kwargs)", "ot"),      # **kwargs where it takes a tuple
        ("(self, timeout=DEFAULT)", "oo"),  # a default that is not a literal
        ("self, job", "oo"),             # not a parameter list
    ],
)
def test_a_signature_text_that_disagrees_with_the_cxx_parameters_is_refused(text, kinds):
    from zelkor._native_functions import SignatureError, function

    with pytest.raises(SignatureError):
        function(lambda *args: args, "zelkor.example", "Example.method", text, kinds)


def test_errors_raised_in_cxx_carry_the_frame_of_the_callable():
    with pytest.raises(KeyError) as caught:
        probe.fail("KeyError", "gone")
    frames = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert frames[-1] == "fail"
