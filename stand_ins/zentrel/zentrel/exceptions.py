class WebError(Exception):
    """Failure of a remote solver request."""
