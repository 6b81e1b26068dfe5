"""Stand-ins for the report client and the top reporter."""

import argparse


class RecordingClient:
    """A report client that records every call with its keyword arguments."""

    def __init__(self, section=None):
        self.calls = []
        self.section = {} if section is None else section

    def __getattr__(self, name):
        def call(*args, **kwargs):
            assert not args, f"{name} takes keyword arguments only"
            self.calls.append((name, kwargs))
            return self.section if name == "get_section" else None

        return call

    def names(self):
        return [name for name, _ in self.calls]


class Top:
    """The top of a reporter tree as the reporters below it see it."""

    parent = None

    def __init__(self, client):
        self.children = []
        self.client = client


METADATA = ("image", "release", "branch", "product", "component", "feature", "owner",
            "label", "meta", "source_id")


def make_args(**values):
    args = argparse.Namespace(**dict.fromkeys(METADATA), no_xml_report=False,
                              submitter="alice", suite_name=None)
    vars(args).update(values)
    return args
