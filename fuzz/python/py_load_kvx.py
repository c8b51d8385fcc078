"""Native kvx bytes through the package's loaders (load_kvx, load_full_kvx and KvxStream)."""

import os
import sys
import tempfile
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import guarded, main, register_seed_model  # noqa: E402


def read_all(name):
    import kelvara as k

    guarded(k.load_kvx, name, False, False)
    guarded(k.load_full_kvx, name, False)

    def stream():
        s = k.KvxStream(name, "r", False)
        try:
            s.contents()
            s.properties
            s.data()
            s.load_technology()
        finally:
            s.close()

    guarded(stream)


def entry(data):
    register_seed_model()
    handle, name = tempfile.mkstemp(suffix=".kvx")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            read_all(name)
    finally:
        os.unlink(name)


if __name__ == "__main__":
    main(entry)
