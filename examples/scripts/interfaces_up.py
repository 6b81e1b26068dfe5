"""Interfaces of the edge routers are up and addressed as planned (passes)."""

import logging

from zelkor import morvit

log = logging.getLogger(__name__)

# What "ip -brief address" printed on the routers when this example was recorded.
CAPTURED = {
    "edge-1": "lo UNKNOWN 127.0.0.1/8\neth1 UP 10.0.12.1/30\n",
    "edge-2": "lo UNKNOWN 127.0.0.1/8\neth1 UP 10.0.12.2/30\n",
}


def parse_brief(output):
    """{interface: (state, address)} from 'ip -brief address' output."""
    table = {}
    for line in output.splitlines():
        name, state, address = line.split()
        table[name] = (state, address)
    return table


class CommonSetup(morvit.CommonSetup):
    @morvit.subsection
    def collect_interfaces(self):
        self.parameters["interfaces"] = {device: parse_brief(text) for device, text in CAPTURED.items()}
        log.info("Collected the interfaces of %s", ", ".join(sorted(CAPTURED)))


class InterfaceState(morvit.Testcase):
    """Every link interface is up."""

    groups = ["interfaces", "sanity"]

    @morvit.test
    def link_interfaces_up(self, interfaces, steps):
        for device, table in sorted(interfaces.items()):
            with steps.start(f"eth1 on {device} is up"):
                state, _ = table["eth1"]
                log.info("%s eth1 is %s", device, state)
                assert state == "UP", f"{device} eth1 is {state}"


class InterfaceAddressing(morvit.Testcase):
    """Both ends of the edge link sit in one /30."""

    groups = ["interfaces"]

    @morvit.test
    def same_subnet(self, interfaces):
        networks = {table["eth1"][1].rsplit(".", 1)[0] for table in interfaces.values()}
        log.info("Link networks: %s", sorted(networks))
        assert len(networks) == 1, f"the link ends are in different networks: {sorted(networks)}"


class CommonCleanup(morvit.CommonCleanup):
    @morvit.subsection
    def forget_interfaces(self):
        log.info("Nothing was changed on the routers")
