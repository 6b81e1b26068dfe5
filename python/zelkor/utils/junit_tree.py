"""The element tree of junit_xml's pretty JUnit report, made without its text.

`junit_xml.to_xml_report_string` serialises the suites' elements, takes out the
characters it deems illegal, and reads the text into a DOM to print it again with
indentation; the xunit plugin then reads that text back into an element tree. For a
run of 10,000 tasks, the DOM alone took seconds. `parsed_report` gives the tree that
reading back gives, from the suites' elements themselves, wherever that round trip
would change nothing but the indentation: no character it takes out, no carriage
return (a reader makes it a line break) and no line break or tab in an attribute (a
reader makes it a space). Any other report is left to the round trip.
"""

from __future__ import annotations

import xml.etree.ElementTree as ET

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from types import ModuleType
    from typing import Any

# What an attribute's carriage return, line break and tab are written as.
_ATTRIBUTE_BREAKS = ("&#13;", "&#10;", "&#09;")
_COUNTS = ("disabled", "errors", "failures", "tests")


def parsed_report(test_suites: Sequence[Any], junit_xml: ModuleType) -> ET.Element | None:
    """``ET.fromstring(junit_xml.to_xml_report_string(test_suites, encoding="UTF-8"))``,
    or None for a report whose text would differ from its elements."""
    if not test_suites:
        return None
    root = ET.Element("testsuites")
    totals: dict[str, int | float] = {}
    for suite in test_suites:
        element = suite.build_xml_doc(encoding="UTF-8")
        for key in _COUNTS:
            totals[key] = totals.get(key, 0) + int(element.get(key, 0))
        totals["time"] = totals.get("time", 0) + float(element.get("time", 0))
        root.append(element)
    for key, value in totals.items():
        root.set(key, str(value))
    text = ET.tostring(root, encoding="unicode")
    if ("\r" in text or any(mark in text for mark in _ATTRIBUTE_BREAKS)
            or junit_xml._clean_illegal_xml_chars(text) != text):
        return None
    ET.indent(root, space="\t")
    return root
