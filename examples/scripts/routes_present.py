"""The routers know a route to each other's loopback (fails: one is missing)."""

import logging

from zelkor import morvit

log = logging.getLogger(__name__)

# What "ip route" printed on the routers when this example was recorded.
CAPTURED = {
    "edge-1": "10.0.12.0/30 dev eth1 proto kernel\n10.255.0.2 via 10.0.12.2 dev eth1\n",
    "edge-2": "10.0.12.0/30 dev eth1 proto kernel\n",
}
LOOPBACKS = {"edge-1": "10.255.0.1", "edge-2": "10.255.0.2"}


class CommonSetup(morvit.CommonSetup):
    @morvit.subsection
    def collect_routes(self):
        self.parameters["routes"] = {
            device: [line.split()[0] for line in text.splitlines()] for device, text in CAPTURED.items()}


class LoopbackReachability(morvit.Testcase):
    """Each router has a route to the other's loopback."""

    @morvit.setup
    def pick_peers(self):
        self.parameters["peers"] = {"edge-1": "edge-2", "edge-2": "edge-1"}

    @morvit.test
    def route_to_peer_loopback(self, routes, peers, steps):
        for device, peer in sorted(peers.items()):
            with steps.start(f"{device} routes to {peer}'s loopback") as step:
                if LOOPBACKS[peer] not in routes[device]:
                    step.failed(f"{device} has no route to {LOOPBACKS[peer]}")
                log.info("%s reaches %s", device, LOOPBACKS[peer])

    @morvit.cleanup
    def nothing_to_undo(self):
        log.info("The routing tables were only read")


class CommonCleanup(morvit.CommonCleanup):
    @morvit.subsection
    def done(self):
        log.info("Route check finished")
