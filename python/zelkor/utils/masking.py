"""Secrets kept out of what a run records: the user-info of addresses (a token, a user
and password) and the values of names and options that commonly hold secrets.

Every command masks its own command line as it starts, so the patterns are compiled
at their first use: a command line with nothing to mask loads no more than this.
"""

from __future__ import annotations

import binascii
import functools
import sys
from collections.abc import Mapping

TYPE_CHECKING = False
if TYPE_CHECKING:
    import re
    from collections.abc import Iterable
    from typing import Any

MASK = "***"

# Names that commonly hold a secret, in any case, anywhere in the name. PWD and OLDPWD,
# the shell's working directories, are not secrets.
SECRET_NAME_PARTS = ("PASS", "PWD", "SECRET", "TOKEN", "CREDENTIAL", "AUTH", "KEY", "COOKIE",
                     "SESSION", "PRIVATE")
SECRET_NAME_PATTERN = rf"(?i)(?!(OLD)?PWD$).*({'|'.join(SECRET_NAME_PARTS)})"
SCHEME_PATTERN = r"[A-Za-z][A-Za-z0-9+.-]*://"


@functools.cache
def _compiled(pattern: str) -> re.Pattern[str]:
    import re

    return re.compile(pattern)


def may_hold_secrets(text: str) -> bool:
    """A quick test, without patterns: False for a text in which masking finds nothing
    to hide (no address, no name that may hold a secret, nor the Base64 of either; an
    escape sequence of JSON or YAML could spell either)."""
    upper = text.upper()
    if "://" in text or "\\" in text or any(part in upper for part in SECRET_NAME_PARTS):
        return True
    try:
        decoded = binascii.a2b_base64(text, strict_mode=True).decode("utf-8")
    except ValueError:  # no Base64 (binascii.Error), or no UTF-8 text
        return False
    return decoded != "" and may_hold_secrets(decoded)


def split_user_info(address: str) -> tuple[str, str | None]:
    """(`address` without its user-info, the user-info or None).

    The authority runs from the "//" to the first "/"; its user-info is everything up to
    its last "@". Passwords often hold "?", "#" or "@" unencoded, so none of them ends the
    user-info here (a "/" in a password must be written %2F).
    """
    found = _compiled(SCHEME_PATTERN).match(address)
    if not found:
        return address, None
    start = found.end()
    end = address.find("/", start)
    authority = address[start:] if end < 0 else address[start:end]
    user_info, at, _ = authority.rpartition("@")
    if not at:
        return address, None
    return address[:start] + address[start + len(user_info) + 1:], user_info


def hide_user_info(text: object) -> str:
    """`text` with the user-info of every address in it replaced by ``***``."""
    text = str(text)
    pieces = []
    position = 0
    for found in _compiled(SCHEME_PATTERN).finditer(text):
        if found.start() < position:
            continue  # inside the address just handled
        end = found.end()
        while end < len(text) and not text[end].isspace():
            end += 1
        address = text[found.start():end]
        bare, user_info = split_user_info(address)
        if user_info is not None:
            scheme_end = found.end() - found.start()
            address = bare[:scheme_end] + MASK + "@" + bare[scheme_end:]
        pieces += [text[position:found.start()], address]
        position = end
    pieces.append(text[position:])
    return "".join(pieces)


def is_secret_name(name: str) -> bool:
    """Whether a name (an environment variable, an option) commonly holds a secret."""
    return _compiled(SECRET_NAME_PATTERN).match(name.lstrip("-")) is not None


def hide_secrets(value: Any) -> Any:
    """`value` (a mapping, a list, a text, anything) as it may be recorded: in every
    mapping within it, the value under a key whose name holds a secret is ``***`` (a
    mapping there is masked key by key), and every text is masked as `hide_text` masks
    it. Mappings come back as plain dictionaries, lists and tuples as lists, parsed
    options (an argparse namespace) as a namespace masked name by name; other values
    are kept as they are."""
    if isinstance(value, Mapping):
        return {key: (MASK if isinstance(key, str) and is_secret_name(key)
                      and not isinstance(item, Mapping) else hide_secrets(item))
                for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [hide_secrets(item) for item in value]
    if isinstance(value, str):
        return hide_text(value)
    # a namespace exists only where its module is loaded: nothing is loaded for it here
    namespace = getattr(sys.modules.get("argparse"), "Namespace", None)
    if namespace is not None and isinstance(value, namespace):
        return namespace(**hide_secrets(vars(value)))
    return value


def hide_text(text: str) -> str:
    """A text as it may be recorded: one that reads as a mapping holding secrets shown
    as that mapping masked (`hide_mapping_secrets`), any other with the user-info of
    its addresses hidden."""
    masked = hide_mapping_secrets(text)
    return hide_user_info(text) if masked is None else masked


def hide_key_value_secrets(text: str) -> str:
    """A text of ``key=value`` items separated by commas, as it may be recorded: the
    user-info of its addresses hidden (an address may hold a comma), then the value of
    each item whose key holds a secret ``***``."""
    items = hide_user_info(text).split(",")
    for number, item in enumerate(items):
        key, equals, _ = item.partition("=")
        if equals and is_secret_name(key.strip()):
            items[number] = key + equals + MASK
    return ",".join(items)


def hide_command_line_secrets(argv: Iterable[object]) -> list[str]:
    """The words of a command line as it may be recorded: the value of every option
    or ``key=value`` item whose name holds a secret (``--callback-token T``,
    ``--password=P``, ``devices__R1__password=P``) is ``***``, a mapping given as a
    word (``--meta`` JSON or Base64) is shown as the mapping it is read as, masked,
    when it holds a secret, and every address has its user-info hidden."""
    shown = []
    hide_next = False
    for word in map(str, argv):
        if hide_next and not word.startswith("-"):
            shown.append(MASK)
            hide_next = False
            continue
        name, equals, value = word.partition("=")
        hide_next = word.startswith("-") and not equals and is_secret_name(name)
        if (masked := hide_mapping_secrets(word)) is not None:
            shown.append(masked)
        elif equals and "://" not in name and is_secret_name(name):
            shown.append(name + equals + MASK)
        elif equals and "://" not in name and (masked := hide_mapping_secrets(value)) is not None:
            shown.append(name + equals + masked)
        else:
            shown.append(hide_user_info(word))
    return shown


def hide_mapping_secrets(text: str) -> str | None:
    """A text that reads as a mapping with secrets in it, as a dictionary option reads
    it (a JSON object, Base64-encoded JSON or YAML), shown as that mapping masked, in
    JSON; None for any other text. Nothing is fetched or opened."""
    if not may_hold_secrets(text):
        return None
    import json

    if text.lstrip().startswith("{"):
        try:
            mapping = json.loads(text)
        except ValueError:
            return None
    else:
        try:
            decoded = binascii.a2b_base64(text, strict_mode=True).decode("utf-8")
        except ValueError:  # no Base64 (binascii.Error), or no UTF-8 text
            return None
        from zelkor.utils import yaml

        try:
            mapping = yaml.load(decoded)
        except yaml.error_type():
            return None
    if not isinstance(mapping, dict):
        return None
    masked = hide_secrets(mapping)
    return None if masked == mapping else json.dumps(masked, default=str)


def hide_shell_command_secrets(text: str) -> str:
    """A shell command line, as text, as it may be recorded: its words masked as
    `hide_command_line_secrets` masks them, quoted again for the shell."""
    import shlex

    try:
        words = shlex.split(text)
    except ValueError:  # an unbalanced quote: the words as the blanks part them
        return " ".join(hide_command_line_secrets(text.split()))
    return shlex.join(hide_command_line_secrets(words))
