"""Manifest jobs: the manifest parser and the ``zelkor run manifest`` command."""
