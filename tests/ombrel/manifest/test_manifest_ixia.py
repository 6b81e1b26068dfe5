"""update_runtime_ixia: the Tcl and IXIA library variables of a runtime section."""

import logging
import sys

import pytest

from zelkor.datastructures import NestedAttrDict
from zelkor.ombrel.manifest import holdane


@pytest.fixture
def packages(tmp_path, monkeypatch):
    """Installs the packages given as name -> versions; returns their locations."""

    def install(**versions):
        locations = {}
        for name, names in versions.items():
            package = tmp_path / name
            package.mkdir()
            (package / "__init__.py").write_text(f"versions = {names!r}\n")
            locations[name] = str(package)
        return locations

    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("tcl_qel", "ixia_tcl"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    yield install
    for name in ("tcl_qel", "ixia_tcl"):
        sys.modules.pop(name, None)


def section(environment=None, ixia=None):
    return NestedAttrDict({"source": [], "environment": environment or {},
                           "ixia": ixia if ixia is not None else {"x": 1}})


def test_neither_package_installed(packages):
    runtime = section({"A": "1"}, {"hltapi_version": "9.1"})
    assert holdane.update_runtime_ixia(runtime=runtime) is runtime
    assert runtime.environment == {"A": "1"}


@pytest.mark.parametrize("previous, tcllibpath", [
    (None, "{t}/v1/lib"),
    ("  /pre  ", "/pre   {t}/v1/lib"),
])
def test_the_tcl_library(packages, previous, tcllibpath):
    t = packages(tcl_qel=["v1"])["tcl_qel"]
    environment = {"TCLLIBPATH": previous} if previous is not None else {}
    runtime = holdane.update_runtime_ixia(section(environment))
    assert runtime.environment == {"TCLLIBPATH": tcllibpath.format(t=t), "AUTOTEST": f"{t}/v1",
                                   "ITCL_LIBRARY": f"{t}/v1/lib/itcl3.4"}


@pytest.mark.parametrize("versions", [[], ["v1", "v2"]])
def test_tcl_versions_other_than_one(packages, versions):
    packages(tcl_qel=versions)
    with pytest.raises(ValueError) as raised:
        holdane.update_runtime_ixia(section())
    assert str(raised.value) == "Multiple TCL-QEL versions found"


def test_both_libraries(packages, caplog):
    caplog.set_level(logging.INFO, logger="zelkor.ombrel.manifest.holdane")
    locations = packages(tcl_qel=["v1"], ixia_tcl=["9.0", "9.10.1"])
    t, i = locations["tcl_qel"], locations["ixia_tcl"]
    runtime = holdane.update_runtime_ixia(
        section({"TCLLIBPATH": "/pre", "B": "2"}, {"hltapi_version": "9.10"}))
    assert list(runtime.environment.items()) == [
        ("TCLLIBPATH", f"/pre {t}/v1/lib {i}/9.10.1/lib"),
        ("B", "2"),
        ("AUTOTEST", f"{t}/v1"),
        ("ITCL_LIBRARY", f"{t}/v1/lib/itcl3.4"),
        ("IXIA_HOME", f"{i}/9.10.1"),
        ("IXIA_VERSION", "9.10"),
        ("IXIA_HLTAPI_LIBRARY", f"{i}/9.10.1/lib"),
    ]
    assert [r.getMessage() for r in caplog.records] == [f"Using IXIA path {i}/9.10.1"]


def test_a_given_ixia_version_stays(packages):
    i = packages(ixia_tcl=["9.1"])["ixia_tcl"]
    runtime = holdane.update_runtime_ixia(
        section({"IXIA_VERSION": "custom"}, {"hltapi_version": 9.1}))
    assert runtime.environment == {"IXIA_VERSION": "custom", "IXIA_HOME": f"{i}/9.1",
                                   "IXIA_HLTAPI_LIBRARY": f"{i}/9.1/lib",
                                   "TCLLIBPATH": f"{i}/9.1/lib"}


@pytest.mark.parametrize("requested, message", [
    (9.10, "Multiple matches for ixia HLTAPI version 9.1: ['9.1', '9.10']"),
    ("8.5", "No matches for ixia HLTAPI version 8.5. Available versions: ['9.1', '9.10']"),
])
def test_ixia_version_errors_keep_the_tcl_variables(packages, requested, message):
    t = packages(tcl_qel=["v1"], ixia_tcl=["9.1", "9.10"])["tcl_qel"]
    runtime = section({}, {"hltapi_version": requested})
    with pytest.raises(ValueError) as raised:
        holdane.update_runtime_ixia(runtime)
    assert str(raised.value) == message
    assert runtime.environment == {"AUTOTEST": f"{t}/v1", "TCLLIBPATH": f"{t}/v1/lib",
                                   "ITCL_LIBRARY": f"{t}/v1/lib/itcl3.4"}


@pytest.mark.parametrize("installed, requested", [
    ({"tcl_qel": ["v1"]}, "9.1"),  # no IXIA package
    ({"tcl_qel": ["v1"], "ixia_tcl": ["9.1"]}, 0),  # no version requested
    ({"tcl_qel": ["v1"], "ixia_tcl": ["9.1"]}, ""),
])
def test_the_ixia_half_is_skipped(packages, installed, requested):
    packages(**installed)
    runtime = holdane.update_runtime_ixia(section({}, {"hltapi_version": requested}))
    assert sorted(runtime.environment) == ["AUTOTEST", "ITCL_LIBRARY", "TCLLIBPATH"]
