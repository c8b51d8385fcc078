"""Package-wide settings."""


class _Logging:
    """Logging settings; `level` is the name of the lowest level reported."""

    def __init__(self):
        self.level = "WARNING"


logging = _Logging()
