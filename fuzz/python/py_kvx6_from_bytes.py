"""Legacy byte strings (native format versions 1 to 6) through the legacy Python value decoder."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import guarded, main, register_seed_model  # noqa: E402


def entry(data):
    from kelvara import extension

    register_seed_model()
    guarded(extension._kvx6_from_bytes, bytes(data))


if __name__ == "__main__":
    main(entry)
