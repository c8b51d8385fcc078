"""Loading a legacy (version 6) kvx file against the same design in a version-7 file.

One technology, 100 leaf components and a top component that places them 10^4 times (100
references to each leaf): the legacy reader must decode every shared record once. Prints both
load times, the time per reference and the ratio version-7 time / legacy time (above 1 means the
legacy file loads faster).
"""

import os
import pathlib
import sys
import tempfile

from kelvara import extension as ext
from timing import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
import kvx6_fixtures as kvx6  # noqa: E402

LEAVES = 100
REFERENCES = 10000
# A technology record with no specifications, no connections and no background media.
EMPTY_MEDIA = b"\x00"
# Update dictionaries of a reference without updates: four legacy Python values, each None.
NO_UPDATES = b"\x00" * 4


def technology_body(writer, name):
    body = kvx6.string(name) + kvx6.string("1") + kvx6.unsigned(0) + kvx6.unsigned(0) + kvx6.unsigned(0)
    return body + kvx6.unsigned(0) + EMPTY_MEDIA + kvx6.NO_PARAMETRIC_DATA + writer.header()


def reference_body(writer, component, x, y):
    # Flags 0: no reflection, rotation, scaling or repetition; an empty connection list.
    body = b"\x00" + kvx6.reference(component) + kvx6.signed(x) + kvx6.signed(y) + b"\x00"
    return body + NO_UPDATES + writer.header()


def legacy_design():
    writer = kvx6.Kvx6Writer(6)
    technology = writer.record(kvx6.TECHNOLOGY, technology_body(writer, "bench"))
    writer.list_technology(technology, "bench", "1")
    leaves = [kvx6.add_component(writer, f"leaf{i}", technology) for i in range(LEAVES)]
    references = [writer.record(kvx6.REFERENCE, reference_body(writer, leaves[k % LEAVES], 1000 * k, 0))
                  for k in range(REFERENCES)]
    kvx6.add_component(writer, "top", technology, references=references)
    return writer.finish()


def current_design():
    technology = ext.Technology("bench", "1", {}, [], {}, {})
    leaves = [ext.Component(f"leaf{i}", technology) for i in range(LEAVES)]
    top = ext.Component("top", technology)
    for k in range(REFERENCES):
        top.add(ext.Reference(leaves[k % LEAVES], (0.01 * k, 0)))
    return [technology, top, *leaves]


def report(name, seconds, size):
    print(f"{name:<24} {seconds * 1e3:9.1f} ms  {size / 1e6:7.2f} MB  {seconds / REFERENCES * 1e9:7.0f} ns/ref")


def main():
    with tempfile.TemporaryDirectory() as folder:
        legacy = pathlib.Path(folder) / "legacy.kvx"
        current = os.path.join(folder, "current.kvx")
        legacy.write_bytes(legacy_design())
        ext.write_kvx(current, *current_design())
        loaded = ext.load_kvx(legacy, set_config=False)
        assert len(loaded["components"]) == LEAVES + 1, "the legacy design did not load whole"
        old = best_of(lambda: ext.load_kvx(legacy, set_config=False))
        new = best_of(lambda: ext.load_kvx(current, set_config=False))
        report("version 6 load", old, legacy.stat().st_size)
        report("version 7 load", new, os.path.getsize(current))
        print(f"ratio (version 7 / version 6) {new / old:5.2f}")


if __name__ == "__main__":
    main()
