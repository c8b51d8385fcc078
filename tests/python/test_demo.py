"""The demo runs from any folder and writes the three pictures it names."""

import os
import pathlib
import subprocess
import sys
import xml.etree.ElementTree as ET

from test_viewer_pictures import read_png

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_demo_writes_its_pictures(tmp_path):
    # This checkout's package, and the solver stand-in after whatever solver package is installed.
    paths = [str(ROOT / "python"), os.environ.get("PYTHONPATH", ""), str(ROOT / "stand_ins" / "zentrel")]
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in paths if path))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], cwd=tmp_path, env=environment,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    last = run.stdout.strip().splitlines()[-1]
    assert last.startswith("pictures: demo_output/routed.svg (routed layout), demo_output/routed_raster.png")
    out = tmp_path / "demo_output"
    layout = ET.parse(out / "routed.svg").getroot()
    assert layout.tag == "{http://www.w3.org/2000/svg}svg"
    width, height, pixels = read_png((out / "routed_raster.png").read_bytes())
    assert width == 512 and pixels[..., 3].any()
    plot = next(out.glob("transmission.*"))
    assert plot.name in last
    if plot.suffix == ".svg":
        assert ET.parse(plot).getroot().find("{http://www.w3.org/2000/svg}polyline") is not None
    else:
        assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
