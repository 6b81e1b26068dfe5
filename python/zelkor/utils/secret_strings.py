"""Secret strings: texts kept only in encrypted form.

The key is the configuration's ``secrets.string.key`` (a Fernet key). There is no
built-in key: without one configured, texts are encrypted with a key made for this
process alone and never stored, so nobody can read them back.
"""

from cryptography.fernet import Fernet

from zelkor.configuration import configuration

CNF_SEC = "secrets"
KEY = CNF_SEC + ".string.key"

_process_key = []  # the key of this process, made on first need


def _key():
    configured = configuration.get(KEY)
    if configured:
        return configured
    if not _process_key:
        _process_key.append(Fernet.generate_key())
    return _process_key[0]


class SecretString:
    """An encrypted text; `data` is its encrypted form as text."""

    def __init__(self, data):
        self.data = data

    @classmethod
    def from_plaintext(cls, text):
        return cls(Fernet(_key()).encrypt(str(text).encode()).decode())
