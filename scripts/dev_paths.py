"""Makes the in-tree package and the solver stand-in importable by this interpreter.

Writes a path file into site-packages (an editable install for development). Path files are read
after site-packages itself, so an installed solver package takes precedence over the stand-in.
"""

import pathlib
import site
import sys

root = pathlib.Path(__file__).resolve().parent.parent
entries = [root / "python", root / "stand_ins" / "zentrel"]
target = pathlib.Path(site.getsitepackages()[0]) / "kelvara-dev.pth"
text = "".join(f"{entry}\n" for entry in entries)
if not target.exists() or target.read_text() != text:
    target.write_text(text)
    print(f"Wrote {target}", file=sys.stderr)
