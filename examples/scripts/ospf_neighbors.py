"""OSPF neighbors are full (the OSPF testcase is skipped: the lab runs no OSPF)."""

import logging

from zelkor import morvit

log = logging.getLogger(__name__)

# Routing protocols configured on the lab's routers.
PROTOCOLS = {"edge-1": ["static"], "edge-2": ["static"]}


class CommonSetup(morvit.CommonSetup):
    @morvit.subsection
    def check_testbed(self, testbed=None):
        name = getattr(testbed, "name", None) or "no testbed"
        log.info("Running against %s", name)


class OspfNeighbors(morvit.Testcase):
    """Every OSPF neighbor is in state FULL."""

    groups = ["ospf"]

    @morvit.setup
    def need_ospf(self):
        if not any("ospf" in protocols for protocols in PROTOCOLS.values()):
            self.skipped("no router of the lab runs OSPF")

    @morvit.test
    def neighbors_full(self):
        raise AssertionError("not reached: the setup skips this testcase")


class StaticRoutesOnly(morvit.Testcase):
    """Every router runs static routing."""

    groups = ["routing"]

    @morvit.test
    def static_everywhere(self):
        for device, protocols in sorted(PROTOCOLS.items()):
            log.info("%s runs %s", device, ", ".join(protocols))
            assert "static" in protocols, f"{device} has no static routing"


class CommonCleanup(morvit.CommonCleanup):
    @morvit.subsection
    def done(self):
        log.info("Protocol check finished")
