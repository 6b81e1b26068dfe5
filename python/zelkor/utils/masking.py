"""Secrets kept out of what a run records: the user-info of addresses (a token, a user
and password) and the values of names and options that commonly hold secrets.

Every command masks its own command line as it starts, so the patterns are compiled
at their first use: a command line with nothing to mask loads no more than this.
"""

from __future__ import annotations

import binascii
import functools
import itertools
import string
import sys
from collections.abc import Mapping

TYPE_CHECKING = False
if TYPE_CHECKING:
    import re
    from collections.abc import Iterable, Iterator
    from typing import Any

MASK = "***"

# Names that commonly hold a secret, in any case: one of whose words, or two neighbouring
# words written as one, ends in one of SECRET_ENDINGS or is one of SECRET_WORDS (SSHPASS,
# db_password, apiKey, x-auth, SESSION_ID), while "author", "keyboard", "passive_mode" and
# "session_limit" hold none. Words are parted by anything but letters and digits, where
# letters meet digits, before a capital that follows a small letter, and before the last
# capital of a run that a small letter follows (APIKey: API, Key). PWD and OLDPWD, the
# shell's working directories, are no secrets.
SECRET_ENDINGS = ("pass", "passwd", "password", "passwords", "passphrase", "pwd", "secret",
                  "secrets", "token", "tokens", "credential", "credentials", "key", "keys",
                  "cookie", "cookies", "auth", "sessionid")
SECRET_WORDS = ("private", "authorization", "passcode")
NOT_SECRET_NAMES = ("PWD", "OLDPWD")
WORD_PATTERN = r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+"
SCHEME_PATTERN = r"[A-Za-z][A-Za-z0-9+.-]*://"
_SCHEME_LETTERS = frozenset(string.ascii_letters)
_SCHEME_CHARACTERS = frozenset(string.ascii_letters + string.digits + "+.-")


@functools.cache
def _compiled(pattern: str) -> re.Pattern[str]:
    import re

    return re.compile(pattern)


def may_hold_secrets(text: str) -> bool:
    """A quick test, without patterns: False for a text in which masking finds nothing
    to hide (no address, no name that may hold a secret, nor the Base64 of either; an
    escape sequence of JSON or YAML could spell either)."""
    lower = text.lower()
    if "://" in text or "\\" in text or any(part in lower for part in SECRET_ENDINGS + SECRET_WORDS):
        return True
    try:
        decoded = binascii.a2b_base64(text, strict_mode=True).decode("utf-8")
    except ValueError:  # no Base64 (binascii.Error), or no UTF-8 text
        return False
    return decoded != "" and may_hold_secrets(decoded)


def split_user_info(address: str) -> tuple[str, str | None]:
    """(`address` without its user-info, the user-info or None), as a URL parser reads
    them (urllib.parse): the authority runs from the "//" to the first "/", "?" or "#",
    and its user-info up to its last "@". A "?", "#" or "/" in a password is written
    %3F, %23 or %2F; unencoded, it ends the authority before the "@", so the address's
    host is the text before it."""
    return _split_user_info(address, "/?#")


def _split_user_info(address: str, ends: str) -> tuple[str, str | None]:
    """`split_user_info` with an authority that ends at the first of `ends`."""
    found = _compiled(SCHEME_PATTERN).match(address)
    if not found:
        return address, None
    start = found.end()
    end = len(address)
    for stop in ends:
        if 0 <= (index := address.find(stop, start)) < end:
            end = index
    user_info, at, _ = address[start:end].rpartition("@")
    if not at:
        return address, None
    return address[:start] + address[start + len(user_info) + 1:], user_info


def hide_user_info(text: object) -> str:
    """`text` with the user-info of every address in it replaced by ``***``. A password
    often holds "?", "#" or "@" unencoded: whatever stands before the last "@" of the
    text up to the address's first "/" is taken for user-info here, so none of it shows
    whichever way the address is read."""
    text = str(text)
    pieces = []
    position = 0
    for start, after_scheme in _schemes(text):
        if start < position:
            continue  # inside the address just handled
        end = after_scheme
        while end < len(text) and not text[end].isspace():
            end += 1
        address = text[start:end]
        bare, user_info = _split_user_info(address, "/")
        if user_info is not None:
            scheme_end = after_scheme - start
            address = bare[:scheme_end] + MASK + "@" + bare[scheme_end:]
        pieces += [text[position:start], address]
        position = end
    pieces.append(text[position:])
    return "".join(pieces)


def _schemes(text: str) -> Iterator[tuple[int, int]]:
    """Where each match of SCHEME_PATTERN in `text` begins and ends, as `finditer` finds
    them, in one pass: from each "://" back to the scheme's first letter (the pattern
    itself would scan every run of letters again from each of its letters)."""
    search = 0
    while (mark := text.find("://", search)) != -1:
        start = mark
        while start > search and text[start - 1] in _SCHEME_CHARACTERS:
            start -= 1
        while start < mark and text[start] not in _SCHEME_LETTERS:
            start += 1
        if start < mark:
            yield start, mark + 3
            search = mark + 3
        else:
            search = mark + 1


def is_secret_name(name: str) -> bool:
    """Whether a name (an environment variable, an option, a key) commonly holds a secret."""
    if name.lstrip("-").upper() in NOT_SECRET_NAMES:
        return False
    words = [word.lower() for word in _compiled(WORD_PATTERN).findall(name)]
    joined = [first + second for first, second in itertools.pairwise(words)]
    return any(word.endswith(SECRET_ENDINGS) or word in SECRET_WORDS for word in words + joined)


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
