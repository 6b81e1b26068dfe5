"""Secret strings: texts kept only in encrypted form.

The key is the configuration's ``secrets.string.key`` (a Fernet key). There is no
built-in key: without one configured, texts are encrypted with a key made for this
process alone and never stored, so nobody can read them back.
"""

from __future__ import annotations

from zelkor.configuration import configuration

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Self

CNF_SEC = "secrets"
KEY = CNF_SEC + ".string.key"

_process_key: list[bytes] = []  # the key of this process, made on first need


def _key():
    configured = configuration.get(KEY)
    if configured:
        return configured
    if not _process_key:
        from cryptography.fernet import Fernet  # here and below: loaded on first need

        _process_key.append(Fernet.generate_key())
    return _process_key[0]


class SecretString:
    """An encrypted text; `data` is its encrypted form as text."""

    def __init__(self, data: str) -> None:
        self.data = data

    @classmethod
    def from_plaintext(cls, text: object) -> Self:
        from cryptography.fernet import Fernet

        return cls(Fernet(_key()).encrypt(str(text).encode()).decode())
