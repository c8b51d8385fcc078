"""Saved inputs of the Python fuzz harnesses (fuzz/python) replay through the harness entries:
each ends quickly with a result or a clear error, never a crash or a fault-type exception."""

import importlib.util
import sys
import time
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[2] / "fuzz"
HARNESSES = sorted(p.stem for p in (FUZZ / "python").glob("py_*.py"))
SEEDS_OF = {"py_load_kvx": "kvx_stream", "py_import_store": "store_document",
            "py_calibre_database": "calibre_results_database"}


def entry_of(name):
    sys.path.insert(0, str(FUZZ / "python"))
    try:
        spec = importlib.util.spec_from_file_location(f"fuzz_{name}", FUZZ / "python" / f"{name}.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(str(FUZZ / "python"))
    return module.entry


def saved_inputs(name):
    folders = [FUZZ / "seeds" / SEEDS_OF.get(name, name), FUZZ / "regressions" / name]
    return sorted(p for folder in folders if folder.is_dir() for p in folder.iterdir()
                  if p.is_file() and not p.name.startswith("."))


@pytest.fixture
def model_registry():
    """The harnesses register the seeds' model and time-stepper classes; other tests expect the
    registries as they were."""
    from kelvara import extension

    registries = (extension._model_registry, extension._time_stepper_registry)
    saved = [dict(registry) for registry in registries]
    yield
    for registry, entries in zip(registries, saved):
        registry.clear()
        registry.update(entries)


@pytest.mark.parametrize("name", HARNESSES)
def test_saved_inputs_replay(name, model_registry):
    entry = entry_of(name)
    for path in saved_inputs(name):
        start = time.perf_counter()
        entry(path.read_bytes())
        assert time.perf_counter() - start < 5, path


def test_saved_regressions_are_not_fed_back_to_the_fuzzer(tmp_path, monkeypatch):
    """A fault kept before would fire again at every restart of the fuzzer and end its run."""
    spec = importlib.util.spec_from_file_location("fuzz_run", FUZZ / "run.py")
    run = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(run)
    for folder in ("seeds/gdsii_reader", "regressions/gdsii_reader", "seeds/store_document",
                   "regressions/py_import_store"):
        (tmp_path / folder).mkdir(parents=True)
    monkeypatch.setattr(run, "HERE", tmp_path)
    corpus, extra = run.folders("gdsii_reader")
    assert corpus == tmp_path / "corpus" / "gdsii_reader" and corpus.is_dir()
    assert extra == [str(tmp_path / "seeds" / "gdsii_reader")]
    assert run.folders("py_import_store")[1] == [str(tmp_path / "seeds" / "store_document")]
