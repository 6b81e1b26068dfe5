"""Types of the compiled module zelkor.utils._simple_yaml (src/utils/_simple_yaml.cpp)."""


def read(source): ...
