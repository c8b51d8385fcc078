"""What the atheris harnesses share: running one input and telling findings from clear errors."""

import sys

# A Python exception with a message is how bad input must end; these types mean a fault instead.
FAULTS = (SystemError, MemoryError, RecursionError)


def guarded(body, *args):
    """Runs body(*args); clear errors are fine, faults propagate to the fuzzer."""
    try:
        body(*args)
    except FAULTS:
        raise
    except Exception:
        pass


def main(entry):
    import atheris

    with atheris.instrument_imports(include=["kelvara"]):
        import kelvara  # noqa: F401
    atheris.Setup(sys.argv, lambda data: entry(data))
    atheris.Fuzz()
