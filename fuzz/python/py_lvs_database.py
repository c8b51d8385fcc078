"""The LVS database text reader of the LVS dump macro (its records, coordinates, log entries and
polygons), run on any bytes decoded as the macro decodes them. The macro is the text embedded in
src/verification/klayout_dump_macros.cpp; its reading functions run here without KLayout."""

import sys
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import guarded, main  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2] / "src" / "verification" / "klayout_dump_macros.cpp"
_reader = {}


def reader():
    """The macro's functions, without running it (its last line starts the dump)."""
    if not _reader:
        text = SOURCE.read_text().split('klayout_dump_lvs_macro = R"macro(')[1].split(')macro"')[0]
        body = text.rsplit("\nmain()", 1)[0]
        saved = sys.modules.get("pya")
        sys.modules["pya"] = saved or types.ModuleType("pya")
        try:
            exec(compile(body, "dump_lvs.py", "exec"), _reader)
        finally:
            if saved is None:
                del sys.modules["pya"]
    return _reader


def read(text):
    r = reader()
    records = r["parse_records"](text)
    scale = lambda value: r["rounded"](value / 1000)  # noqa: E731
    for record in r["walk"](records):
        keyword = record[0]
        if keyword in ("rect", "R", "polygon", "Q"):
            guarded(r["points_of"], record[2:], scale)
        if keyword in ("entry", "M"):
            guarded(r["text_message"], record)
        if keyword in ("log", "L"):
            guarded(r["log_messages"], [record])
        for item in record[1:]:
            if isinstance(item, str) and ";" in item:
                guarded(r["geometry_of"], item)


def entry(data):
    guarded(read, bytes(data).decode("utf-8", "replace"))


if __name__ == "__main__":
    main(entry)
