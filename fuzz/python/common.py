"""What the atheris harnesses share: running one input and telling findings from clear errors."""

import inspect
import sys

# A Python exception with a message is how bad input must end; these types mean a fault instead.
FAULTS = (SystemError, MemoryError, RecursionError)


def register_seed_model():
    """Registers the model class of the seeds, so that stored models are rebuilt, not refused."""
    import kelvara

    if "SeedModel" in kelvara.extension._model_registry:
        return

    class SeedModel(kelvara.Model):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

        def start(self, component, frequencies, **kwargs):
            raise RuntimeError("not computed")

    kelvara.register_model_class(SeedModel)


def guarded(body, *args):
    """Runs body(*args); clear errors are fine, faults propagate to the fuzzer."""
    try:
        body(*args)
    except FAULTS:
        raise
    except Exception:
        pass


def load_kvx_or_document(data, use):
    """Loads the input and hands what it holds to use(objects): the first byte picks the form (even:
    native kvx bytes read with KvxStream, odd: a JSON store document imported), the rest is the file."""
    import os
    import tempfile
    import warnings

    import kelvara
    from kelvara import extension as ext

    if not data:
        return
    body = bytes(data[1:])

    def stream(name):
        s = kelvara.KvxStream(name, "r", False)
        try:
            use(s.data())
        finally:
            s.close()

    def document():
        objects, _ = ext._import(byte_repr=body, set_config=False)
        use(objects)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if data[0] % 2:
            guarded(document)
            return
        handle, name = tempfile.mkstemp(suffix=".kvx")
        try:
            with os.fdopen(handle, "wb") as out:
                out.write(body)
            guarded(stream, name)
        finally:
            os.unlink(name)


def main(entry):
    import atheris

    with atheris.instrument_imports(include=["kelvara"]):
        import kelvara  # noqa: F401
    # The fuzz runner loads the fuzz build's extension, instrumented for coverage and built with
    # the sanitizers, so the native code it reaches guides the fuzzer and its memory faults are
    # reported. The harness's own decisions (which shapes and operations an input makes) are
    # instrumented too: they lead to native code, and they are all the guidance there is when the
    # package's own, uninstrumented extension is loaded (no fuzz build, or a run by hand).
    module = sys.modules[entry.__module__]
    for value in list(vars(module).values()):
        functions = vars(value).values() if inspect.isclass(value) else [value]
        for function in functions:
            if inspect.isfunction(function) and function.__module__ == entry.__module__:
                atheris.instrument_func(function)
    atheris.Setup(sys.argv, lambda data: entry(data))
    atheris.Fuzz()
