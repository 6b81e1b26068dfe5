"""The Python functions that stand for the callables of the compiled modules.

A callable written in C++ is attached as a plain Python function whose parameters are
the ones its signature text names, so the interpreter binds positional and keyword
arguments, fills in defaults, words the errors of a bad call, and introspection reads
the function's code object like any other. The function hands its parameters on to the
C++ callable by position, in the order of the code object's variables: the positional
parameters, then the keyword-only ones, then the tuple of extra positional arguments and
the dict of extra keyword arguments where the signature has them.
"""

from __future__ import annotations

import builtins
import functools
import types

# For the annotations alone: every job and manifest run imports this module, and typing
# is slow to import.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

_LITERALS = {"None": None, "True": True, "False": False}


class SignatureError(ValueError):
    """A signature text that is not a parameter list of literal defaults."""


@functools.cache
def _template(argcount: int, posonlycount: int, kwonlycount: int, varargs: bool,
              varkw: bool) -> types.CodeType:
    # One code object per shape of parameter list; the names are put in per function.
    names = [f"p{index}" for index in range(argcount + kwonlycount + varargs + varkw)]
    listed = names[:argcount]
    if posonlycount:
        listed.insert(posonlycount, "/")
    if varargs:
        listed.append("*" + names[argcount + kwonlycount])
    elif kwonlycount:
        listed.append("*")
    listed.extend(names[argcount:argcount + kwonlycount])
    if varkw:
        listed.append("**" + names[-1])
    source = (f"def outer(cxx):\n"
              f"    def inner({', '.join(listed)}):\n"
              f"        return cxx({', '.join(names)})\n"
              f"    return inner\n")
    namespace: dict[str, Any] = {}
    exec(compile(source, "<signature>", "exec"), namespace)
    return next(const for const in namespace["outer"].__code__.co_consts
                if isinstance(const, types.CodeType))


def _split(text: str) -> list[str]:
    """The comma-separated items of a parameter list, commas in quotes or brackets kept."""
    items, depth, quote, start = [], 0, "", 0
    for index, char in enumerate(text):
        if quote:
            if char == quote and text[index - 1] != "\\":
                quote = ""
        elif char in "'\"":
            quote = char
        elif char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif char == "," and depth == 0:
            items.append(text[start:index].strip())
            start = index + 1
    last = text[start:].strip()
    if last:
        items.append(last)
    return items


def _default(text: str) -> Any:
    if text in _LITERALS:
        return _LITERALS[text]
    import ast  # seldom needed: most defaults are None, True or False

    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError) as error:
        raise SignatureError(f"default is not a literal: {text}") from error


class Parameters:
    """A parsed signature text: the names in code-object order and the defaults.

    Shared between the functions of one text (see parameters()): never changed.
    """

    def __init__(self, text: str) -> None:
        text = text.strip()
        if not (text.startswith("(") and text.endswith(")")):
            raise SignatureError(f"not a parameter list: {text}")
        positional: list[str] = []
        keyword_only: list[str] = []
        self.defaults: list[Any] = []
        self.kwdefaults: dict[str, Any] = {}
        self.posonlycount = 0
        self.varargs = self.varkw = ""
        star_seen = False
        for item in _split(text[1:-1]):
            if item == "/":
                self.posonlycount = len(positional)
                continue
            if item.startswith("**"):
                self.varkw = item[2:]
                continue
            if item.startswith("*"):
                star_seen = True
                self.varargs = item[1:]
                continue
            name, has_default, default = (part.strip() for part in item.partition("="))
            if not name.isidentifier():
                raise SignatureError(f"not a parameter name: {name!r} in {text}")
            if star_seen:
                keyword_only.append(name)
                if has_default:
                    self.kwdefaults[name] = _default(default)
            else:
                positional.append(name)
                if has_default:
                    self.defaults.append(_default(default))
                elif self.defaults:
                    raise SignatureError(f"parameter without default after defaults: {text}")
        self.argcount = len(positional)
        self.kwonlycount = len(keyword_only)
        self.names = tuple(positional + keyword_only +
                           [name for name in (self.varargs, self.varkw) if name])


@functools.cache
def parameters(text: str) -> Parameters:
    return Parameters(text)


@functools.cache
def _module_globals(module: str) -> dict[str, Any]:
    return {"__name__": module, "__builtins__": builtins}


def _check_kinds(parameters: Parameters, kinds: str, qualname: str, text: str) -> None:
    # What the C++ callable takes, one letter a parameter: "o" an object, "t" the tuple
    # of extra positional arguments, "d" the dict of extra keyword arguments.
    expected = "o" * (parameters.argcount + parameters.kwonlycount)
    expected += "t" * bool(parameters.varargs) + "d" * bool(parameters.varkw)
    if kinds != expected:
        raise SignatureError(f"{qualname}{text} does not match its C++ parameters: "
                             f"takes {kinds!r}, the text gives {expected!r}")


def function(cxx: Callable[..., Any], module: str, qualname: str, text: str, kinds: str,
             doc: str | None = None) -> types.FunctionType:
    """The Python function with the parameters of `text` that calls `cxx` by position.

    `kinds` describes the parameters of `cxx` (see _check_kinds); a text that does not
    match them raises SignatureError, so a mismatch stops the module's import.
    """
    parameters_ = parameters(text)
    _check_kinds(parameters_, kinds, qualname, text)
    name = qualname.rpartition(".")[2]
    code = _template(parameters_.argcount, parameters_.posonlycount, parameters_.kwonlycount,
                     bool(parameters_.varargs), bool(parameters_.varkw))
    code = code.replace(co_name=name, co_qualname=qualname, co_varnames=parameters_.names,
                        co_filename=f"<{module}>")
    result = types.FunctionType(code, _module_globals(module), name,
                                tuple(parameters_.defaults) or None,
                                (types.CellType(cxx),))
    result.__kwdefaults__ = dict(parameters_.kwdefaults) or None
    result.__doc__ = doc
    return result

