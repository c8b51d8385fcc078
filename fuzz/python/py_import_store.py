"""JSON store documents through the package's import, and the objects written back."""

import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import guarded, main, register_seed_model  # noqa: E402


def import_and_export(data):
    from kelvara import extension as ext

    objects, _ = ext._import(byte_repr=data, set_config=False)
    for item in objects:
        repr(item)
    ext._export(*objects, filename=None)


def entry(data):
    register_seed_model()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        guarded(import_and_export, bytes(data))


if __name__ == "__main__":
    main(entry)
