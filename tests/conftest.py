import pytest

from zelkor.configuration import configuration


@pytest.fixture
def config():
    """The framework configuration, restored after the test."""
    saved = {key: value for key, value in configuration.items()}
    yield configuration
    configuration.clear()
    configuration.update(saved)
