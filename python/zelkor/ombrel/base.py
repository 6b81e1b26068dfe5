class Component:
    """Base of the classes bound to a runtime."""

    def __init__(self, runtime):
        self.runtime = runtime
