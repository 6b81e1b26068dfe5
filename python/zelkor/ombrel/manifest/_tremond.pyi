"""Types of the compiled module zelkor.ombrel.manifest._tremond (src/ombrel/manifest/_tremond.cpp)."""

READY: bytes
SIGINT_RECEIVED: bytes
FORWARD_SIGINT: bytes
FORWARD_SIGTERM: bytes
START: bytes
def run_noninteractive_signal_relay(jobfile, notification_fd): ...
def run_interactive_signal_relay(jobfile, notification_fd, command_fd): ...
RELAY_PROGRAM: str
