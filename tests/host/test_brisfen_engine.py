import logging

import pytest

from zelkor.brisfen.engine import STAND_IN_NOTE, BrisfenEngine, CleanError
from zelkor.topology import loader

TESTBED = {"devices": {"R1": {}, "R2": {}, "R3": {}}}


class Client:
    def __init__(self):
        self.extras = []

    def add_extra(self, **fields):
        self.extras.append(fields)


class Reporter:
    def __init__(self):
        self.client = Client()


class Task:
    taskid = "Task-1"


@pytest.fixture
def testbed():
    testbed = loader.load(TESTBED)
    BrisfenEngine.update_testbed(testbed, R1={"images": ["/r1.bin"]}, R2=None, R9={"x": 1})
    return testbed


def history(testbed):
    return {name: getattr(device, "clean_history", None)
            for name, device in testbed.devices.items()}


@pytest.mark.parametrize("cleandef", [None, {"steps": []}, {"devices": "R1"}])
def test_cleaner_definitions_need_a_device_list(cleandef):
    with pytest.raises(CleanError):
        BrisfenEngine.from_cleandefs({"devices": ["R1"]}, cleandef)


def test_update_testbed(testbed):
    assert testbed.devices["R1"].clean == {"images": ["/r1.bin"]}
    assert testbed.devices["R2"].clean == {}
    assert not hasattr(testbed.devices["R3"], "clean")
    BrisfenEngine.update_testbed(None, R1={"images": []})  # no testbed: nothing to update


def test_update_testbed_by_logical_name():
    testbed = loader.load({"devices": {"R1": {}, "lab-R1": {"custom": {"logical_name": "R1"}},
                                       "lab-R2": {"custom": {"logical_name": "R2"}}}})
    BrisfenEngine.update_testbed(testbed, R1={"a": 1}, R2={"b": 2}, **{"lab-R1": {"c": 3}})
    devices = testbed.devices
    assert (devices["R1"].clean, devices["lab-R1"].clean) == ({"a": 1}, {"c": 3})
    assert devices["lab-R2"].clean == {"b": 2}


def test_clean_testbed_cleans_the_devices_the_cleaners_name(testbed, caplog):
    reporter = Reporter()
    engine = BrisfenEngine.from_cleandefs(
        {"devices": ["R1"], "steps": ["reload"]}, {"devices": ["R1", "R2"]}, reporter=reporter)
    with caplog.at_level(logging.INFO):
        engine.clean_testbed(testbed, task=Task())
    assert history(testbed) == {
        "R1": [{"taskid": "Task-1", "steps": ["reload", "connect", "apply_images", "reload"],
                "images": ["/r1.bin"]}],
        "R2": [{"taskid": "Task-1", "steps": ["connect", "apply_images", "reload"],
                "images": []}],
        "R3": None,
    }
    assert reporter.client.extras == [{"clean_recorded_devices": ["R1", "R2"],
                                       "clean_engine": STAND_IN_NOTE}]
    assert engine.output_testbed_config.config == {
        "devices": {"R1": {"custom": {"clean_images": ["/r1.bin"]}}}}
    assert [record.name for record in caplog.records] == ["zelkor.brisfen.engine"] * 2


def test_groups_in_order_with_the_given_logger(testbed, caplog):
    engine = BrisfenEngine.from_cleandefs({"devices": ["R1", "R2", "R3"]}, debug_=True)
    devices = testbed.devices
    own = logging.getLogger("own")
    with caplog.at_level(logging.INFO, logger="own"):
        engine.clean(devices=[[devices["R3"]], [devices["R1"], devices["R2"]]], lcl_logger=own)
    recorded = [record.getMessage() for record in caplog.records if "Recorded" in record.msg]
    assert recorded == [
        f"Recorded clean of device {name} ({STAND_IN_NOTE}): steps "
        f"['connect', 'apply_images', 'reload'], images {images}"
        for name, images in (("R3", []), ("R1", ["/r1.bin"]), ("R2", []))]
    assert not [record for record in caplog.records if "Cleaned" in record.getMessage()], \
        "no device was reached, so none is said to be cleaned"
    assert len([record for record in caplog.records if "Clean step" in record.msg]) == 9
    assert history(testbed)["R3"][0]["taskid"] is None


def test_device_without_cleaner(testbed):
    engine = BrisfenEngine.from_cleandefs({"devices": ["R1"]})
    with pytest.raises(CleanError, match="no cleaner is defined for device R2"):
        engine.clean(devices=[[testbed.devices["R2"]]])


def test_nothing_generated_without_images(testbed):
    engine = BrisfenEngine.from_cleandefs({"devices": ["R2"]})
    engine.clean(devices=[[testbed.devices["R2"]], []])
    assert not engine.output_testbed_config


def test_a_testbed_none_of_whose_devices_a_cleaner_names_is_an_error(testbed):
    engine = BrisfenEngine.from_cleandefs({"devices": ["R7"]})
    with pytest.raises(CleanError, match="no cleaner names a device of the testbed"):
        engine.clean_testbed(testbed)
    assert history(testbed) == {"R1": None, "R2": None, "R3": None}
