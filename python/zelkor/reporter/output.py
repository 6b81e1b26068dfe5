"""The run's report files: results.json, ResultsDetails.xml and ResultsSummary.xml."""

import os
import xml.etree.ElementTree as ET

from zelkor.reporter import protocol
from zelkor.reporter.store import SUMMARY_COUNTERS

RESULTS_FILE = "results.json"
DETAILS_XML = "ResultsDetails.xml"
SUMMARY_XML = "ResultsSummary.xml"


def _write(path, data):
    """Writes through a temporary file so that readers never see half a file."""
    temporary = f"{path}.tmp"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write(data)
    os.replace(temporary, path)


def write_results(directory, details):
    path = os.path.join(directory, RESULTS_FILE)
    _write(path, protocol.dumps(details))
    return path


def read_results(path):
    with open(path, encoding="utf-8") as stream:
        return protocol.loads(stream.read())


def _text(value):
    return "" if value is None else str(value)


def _result_element(parent, result):
    if result is None:
        return
    if result.reason:
        ET.SubElement(parent, "reason").text = _text(result.reason)
    if result.data is not None:
        data = result.data if isinstance(result.data, str) else protocol.dumps(result.data)
        ET.SubElement(parent, "data").text = data


def _plugin_element(parent, plugin):
    element = ET.SubElement(parent, "plugin", {
        key: _text(plugin.get(key)) for key in ("type", "id", "name", "result", "runtime")})
    _result_element(element, plugin.get("result"))
    for section in plugin["sections"]:
        _section_element(element, section)


def _section_element(parent, section):
    element = ET.SubElement(parent, "section", {
        "type": _text(section.get("type")), "id": _text(section.get("id")),
        "name": _text(section.get("name")), "result": _text(section.get("result")),
        "runtime": _text(section.get("runtime"))})
    _result_element(element, section.get("result"))
    logs = section.get("logs")
    if logs:
        ET.SubElement(element, "logs", {key: _text(logs.get(key)) for key in ("file", "begin", "size")})
    for child in section["sections"]:
        _section_element(element, child)
    for plugin in section.get("plugins", ()):
        _plugin_element(element, plugin)


def _details_tree(details):
    root = ET.Element("testsuite", {
        "name": _text(details.get("name")), "id": _text(details.get("id")),
        "result": _text(details.get("result")), "starttime": _text(details.get("starttime")),
        "stoptime": _text(details.get("stoptime")), "runtime": _text(details.get("runtime"))})
    _result_element(root, details.get("result"))
    for detail in details["details"]:
        ET.SubElement(root, "detail").text = _text(detail)
    for plugin in details["plugins"]:
        _plugin_element(root, plugin)
    for task in details["tasks"]:
        element = ET.SubElement(root, "task", {
            "id": _text(task.get("id")), "name": _text(task.get("name")),
            "result": _text(task.get("result")), "testscript": _text(task.get("testscript")),
            "runtime": _text(task.get("runtime"))})
        _result_element(element, task.get("result"))
        for detail in task["details"]:
            ET.SubElement(element, "detail").text = _text(detail)
        for plugin in task["plugins"]:
            _plugin_element(element, plugin)
        for section in task["sections"]:
            _section_element(element, section)
    return ET.ElementTree(root)


def _summary_tree(details):
    root = ET.Element("summary", {"result": _text(details.get("result"))})
    for name in SUMMARY_COUNTERS:
        ET.SubElement(root, name).text = str(details["summary"][name])
    return ET.ElementTree(root)


def write_xml(directory, details):
    paths = []
    for name, tree in ((DETAILS_XML, _details_tree(details)), (SUMMARY_XML, _summary_tree(details))):
        ET.indent(tree)
        path = os.path.join(directory, name)
        _write(path, ET.tostring(tree.getroot(), encoding="unicode", xml_declaration=True) + "\n")
        paths.append(path)
    return paths
