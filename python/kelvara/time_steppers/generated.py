"""Step functions generated for time steppers."""


def _guarded_body(step):
    """Object whose ``address`` is called in place of ``step``, or None to use ``step`` itself.

    Args:
        step: Compiled step object carrying a ``_pyfunc`` attribute.

    Returns:
        None: generated step functions are called as they are.
    """
    return None
