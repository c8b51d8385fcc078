"""Calibre ASCII results databases through load_drc_results, which builds the results as Python
objects straight from the reader's table; the first byte, when there is one, sets max_results."""

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import guarded, main  # noqa: E402

_folder = tempfile.TemporaryDirectory(prefix="fuzz_calibre_")


def load(data, limit, kept):
    from kelvara import extension as ext

    path = os.path.join(_folder.name, "results.db")
    with open(path, "wb") as file:
        file.write(data[1:])
    kept.append(ext.load_drc_results(path, engine="calibre", max_results=limit or None, show_progress=False))


def entry(data):
    data = bytes(data)
    limit = data[0] % 8 if data else 0
    kept = []
    guarded(load, data, limit, kept)
    for results in kept:
        # Outside the guard: results that break the limit or the count are a finding.
        assert results.total >= len(results.markers) and (not limit or len(results.markers) <= limit)
        repr(results)


if __name__ == "__main__":
    main(entry)
