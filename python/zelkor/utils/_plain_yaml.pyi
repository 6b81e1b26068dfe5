"""Types of the compiled module zelkor.utils._plain_yaml (src/utils/_plain_yaml.cpp)."""

from typing import Any

# yaml.dump(value) for a value of mappings, lists and plain words; None for any other
# value, which is left to yaml.dump.
def dump(value: Any) -> str | None: ...
