from datetime import datetime


def get_time():
    """The current local time."""
    return datetime.now()
