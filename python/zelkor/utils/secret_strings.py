"""Secret strings: texts kept only in encrypted form.

The key is the configuration's ``secrets.string.key`` (a Fernet key); there is no
built-in key, so encrypting without one configured is an error.
"""

from cryptography.fernet import Fernet

from zelkor.configuration import configuration

CNF_SEC = "secrets"
KEY = CNF_SEC + ".string.key"


class SecretString:
    """An encrypted text; `data` is its encrypted form as text."""

    def __init__(self, data):
        self.data = data

    @classmethod
    def from_plaintext(cls, text):
        key = configuration.get(KEY)
        if not key:
            raise ValueError(f"no secret-string key is configured ({KEY})")
        return cls(Fernet(key).encrypt(str(text).encode()).decode())

