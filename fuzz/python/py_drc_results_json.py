"""KLayout DRC results JSON (what the dump macro writes) through load_drc_results, which builds the
Python results as the text is parsed, against load_lvs_results, which builds them from the parsed
document: both must give the same objects, keys in the same order, or the same error. The input up
to its first NUL byte is the text; a stand-in KLayout answers the version query and writes it."""

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import main  # noqa: E402

_folder = tempfile.TemporaryDirectory(prefix="fuzz_drc_json_")
_text = os.path.join(_folder.name, "text.json")
_database = os.path.join(_folder.name, "results.lyrdb")
_program = os.path.join(_folder.name, "klayout")


def setup():
    from kelvara import extension as ext

    if ext.config.klayout_executable == _program:
        return
    with open(_program, "w") as file:
        file.write('#!/bin/sh\n[ "$2" = "-v" ] && { echo "KLayout 0.30.1"; exit 0; }\n'
                   'for a in "$@"; do case "$a" in output=*) cp "$FUZZ_TEXT" "${a#output=}";; esac; done\n')
    os.chmod(_program, 0o700)
    open(_database, "w").close()
    os.environ["FUZZ_TEXT"] = _text
    ext.config.klayout_executable = _program


def outcome(load):
    """The results data as (kind, repr), or the clear error as (type name, message)."""
    try:
        data = load(_database, show_progress=False).data
        return ("data", repr(data))
    except RecursionError as error:
        if not str(error).endswith("while converting JSON"):
            raise
        return ("RecursionError", "")
    except RuntimeError as error:
        return ("RuntimeError", str(error).replace("LVS", "DRC"))


def entry(data):
    from kelvara import extension as ext

    setup()
    with open(_text, "wb") as file:
        file.write(bytes(data).split(b"\0", 1)[0])
    assert outcome(ext.load_drc_results) == outcome(ext.load_lvs_results)


if __name__ == "__main__":
    main(entry)
