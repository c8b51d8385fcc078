"""Viewport raster packets: time and peak resident memory of `_ViewportScene.raster` at 512 x 512
content pixels in the three display modes, against the klayout module's headless
`LayoutView.get_pixels(514, 514)` of the same window in the same run.

The scene is built in memory from a deep hierarchy (eight levels, each placing the next in a 4 x 4
lattice, 4^16 leaf instances of a cell with rectangles and polygons on four layers); the requests
look at it zoomed out (the whole top cell), at a middle zoom and zoomed in. Prints each time, the
ratio (peer time / ours; above 1 means faster than the peer), the peak resident memory of the
process and the share of requests that end on a limit (status other than 1 or 3).

Usage: python bench_viewport_raster.py [--file SIZE]   (SIZE like 100M or 1G)

With --file, the scene is instead the file-backed scene of the sidecar benchmark's generated OASIS
file of about SIZE bytes (mapped from its sidecar), looked at zoomed out, at a middle zoom and at
about 100 um, and the peer view loads the same file.
"""

import resource
import struct
import sys
import tempfile
import time
import warnings

from bench_viewport_open import parse_size
from bench_viewport_sidecar import file_backed_scene
from kelvara import extension as ext

try:
    import klayout.db as kdb
    import klayout.lay as klay
except ImportError:
    kdb = klay = None

LEVELS = 8
FAN = 4
PITCH = 3.0
CONTENT = 512
MODES = ("outline", "filled", "hatched")


def build_components():
    leaf = ext.Component("leaf")
    for k in range(4):
        leaf.add((k + 1, 0), ext.Rectangle((0.2 * k, 0.0), (0.2 * k + 0.15, 2.0)),
                 ext.Polygon([(0.0, 2.2 + 0.1 * k), (1.0, 2.2 + 0.1 * k), (0.5, 2.6 + 0.1 * k)]))
    child, size = leaf, PITCH
    for level in range(LEVELS):
        parent = ext.Component(f"level{level}")
        parent.add(ext.Reference(child, (0, 0), columns=FAN, rows=FAN, spacing=(size, size)))
        child, size = parent, size * FAN
    return child, size


def status_of(packet):
    return struct.unpack_from("<I", packet, 56 + 68)[0]


def ours(scene, window, mode):
    packet = scene.raster(*window, generation=0, content_width=CONTENT, content_height=CONTENT,
                          viewport_width=CONTENT, viewport_height=CONTENT, viewport_pixel_x=0, viewport_pixel_y=0,
                          effective_dpr=1.0, display_mode=mode, max_depth=0, hidden_layers=None)
    return status_of(packet)


def file_view(path):
    """A headless layout view of a layout file, or None without the klayout module."""
    if klay is None:
        return None
    view = klay.LayoutView()
    view.load_layout(path, True)
    view.max_hier()
    return view


def peer_view(top):
    """A headless layout view of the same hierarchy, written to GDSII and loaded."""
    if klay is None:
        return None
    with tempfile.NamedTemporaryFile(suffix=".gds") as handle:
        top.write_gds(handle.name)
        return file_view(handle.name)


def main(argv):
    warnings.simplefilter("ignore")
    if len(argv) == 2 and argv[0] == "--file":
        with tempfile.TemporaryDirectory() as folder:
            scene, path = file_backed_scene(folder, parse_size(argv[1]))
            (x0, y0), (x1, y1) = scene.metadata()["bounds"]
            side = max(x1 - x0, y1 - y0)
            windows = {"zoomed out": (x0, y0, x0 + side, y0 + side),
                       "middle": (x0, y0, x0 + side / 64, y0 + side / 64),
                       "zoomed in": (x0, y0, x0 + 100.0, y0 + 100.0)}
            return run(scene, file_view(path), windows)
    top, extent = build_components()
    windows = {"zoomed out": (0.0, 0.0, extent, extent),
               "middle": (0.0, 0.0, extent / 64, extent / 64),
               "zoomed in": (0.0, 0.0, extent / 4096, extent / 4096)}
    return run(ext._ViewportScene.from_component(top), peer_view(top), windows)


def run(scene, view, windows):
    limited = total = 0
    for name, window in windows.items():
        for mode in MODES:
            start = time.perf_counter()
            status = ours(scene, window, mode)
            elapsed = time.perf_counter() - start
            total += 1
            limited += status not in (1, 3)
            text = f"{name:<11} {mode:<8} ours {elapsed * 1e3:9.2f} ms status {status:#x}"
            if view is not None:
                view.zoom_box(kdb.DBox(*window))
                start = time.perf_counter()
                view.get_pixels(CONTENT + 2, CONTENT + 2)
                peer = time.perf_counter() - start
                text += f"   klayout {peer * 1e3:9.2f} ms (ratio {peer / elapsed:6.2f})"
            print(text, flush=True)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident memory {peak:.1f} MiB; requests ending on a limit {limited}/{total}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
