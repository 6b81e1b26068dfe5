"""Operations on nested mappings."""

from collections.abc import Mapping


def recursive_update(first, second):
    """Merge `second` into `first`, mapping into mapping at every depth, and return
    `first`. Where both hold a mapping under one key the two are merged; otherwise the
    value of `second` wins."""
    for key, value in second.items():
        current = first.get(key)
        if isinstance(current, Mapping) and isinstance(value, Mapping):
            first[key] = recursive_update(dict(current), value)
        else:
            first[key] = value
    return first
