"""Types of the compiled module zelkor.utils._simple_yaml (src/utils/_simple_yaml.cpp)."""

from typing import Any

# The one document of a text in the simple form it reads, as a 1-tuple; None for any
# other text, which is left to the safe loader.
def read(source: str | bytes) -> tuple[Any] | None: ...
