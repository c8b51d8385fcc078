"""Support of native step kernels."""


def _raised_note(stepper, code):
    """Text appended to the report of a native step that failed with ``code``, or None.

    Args:
        stepper: The time stepper whose native step failed.
        code (int): The failure code returned by the step.

    Returns:
        None: no note is added.
    """
    return None
