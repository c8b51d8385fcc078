import importlib.util
import pathlib
import sys
import warnings

import pytest

# The solver stand-in of this checkout, unless a real solver package is installed: the shared path
# file of development installs may name the stand-in of another checkout.
_STAND_IN = pathlib.Path(__file__).resolve().parents[2] / "stand_ins" / "zentrel"
_found = importlib.util.find_spec("zentrel")
if _found is None or (_found.origin and "stand_ins" in pathlib.Path(_found.origin).parts
                      and not pathlib.Path(_found.origin).is_relative_to(_STAND_IN)):
    sys.path.insert(0, str(_STAND_IN))

from kelvara import extension  # noqa: E402


class Interrupted(Exception):
    """Raised by the SIGINT handler that `interrupt_later` installs."""


@pytest.fixture
def interrupt_later():
    """`with interrupt_later(seconds) as sent:` installs a SIGINT handler that raises
    `interrupt_later.Interrupted` and has another process send SIGINT after `seconds` (a call that
    holds the interpreter lock lets no thread of this process send it); on exit the handler is
    restored and the sender stopped. `sent()` is the monotonic time at which the signal was sent."""
    import contextlib
    import os
    import signal
    import subprocess

    def handler(signum, frame):
        raise Interrupted()

    @contextlib.contextmanager
    def later(seconds):
        previous = signal.signal(signal.SIGINT, handler)
        sender = subprocess.Popen(
            [sys.executable, "-c", "import os, signal, sys, time; time.sleep(float(sys.argv[2])); "
             "print(time.monotonic(), flush=True); os.kill(int(sys.argv[1]), signal.SIGINT)",
             str(os.getpid()), str(seconds)],
            stdout=subprocess.PIPE, text=True)
        try:
            yield lambda: float(sender.communicate(timeout=30)[0])
        finally:
            if sender.poll() is None:
                sender.kill()
                sender.wait()
            signal.signal(signal.SIGINT, previous)

    later.Interrupted = Interrupted
    return later


@pytest.fixture
def registry():
    """The model class registry, put back as it was after the test."""
    saved = dict(extension._model_registry)
    yield extension._model_registry
    extension._model_registry.clear()
    extension._model_registry.update(saved)


@pytest.fixture
def restore_config():
    """Restores the configuration settings a test changes."""
    config = extension.config
    saved = {name: getattr(config, name) for name in (
        "grid", "tolerance", "default_mesh_refinement", "svg_reference_depth", "svg_label_scaling",
        "svg_ports", "svg_labels", "default_kwargs", "default_time_steppers",
        "compile_circuit_time_steppers", "klayout_executable", "calibre_executable", "default_drc_lvs_engine")}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield config
    for name, value in saved.items():
        setattr(config, name, value)


class ClaimsHugeLength:
    """A sequence whose length claims far more items than it holds."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, index):
        return self.items[index]


@pytest.fixture
def claims_huge_length():
    """The class of sequences that claim a length of sys.maxsize."""
    return ClaimsHugeLength


@pytest.fixture
def default_grid():
    """Runs a test on the default grid and tolerance (0.001 and 0.005), restoring the settings."""
    config = extension.config
    grid, tolerance = config.grid, config.tolerance
    config.grid = 0.001
    config.tolerance = 0.005
    yield config
    config.grid, config.tolerance = grid, tolerance


class ClearsWhenRead:
    """A sequence whose first item, when read, empties the given container and reuses the freed
    memory, as code run from inside a reader may do."""

    def __init__(self, container, items):
        self.container = container
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        if index == 0:
            self.container.clear()
            _ = [[object()] * 3 for _ in range(1000)]
        return self.items[index]


@pytest.fixture
def clears_when_read():
    """The class of sequences that empty a container when their first item is read."""
    return ClearsWhenRead
