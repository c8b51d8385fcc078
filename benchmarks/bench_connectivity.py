"""Electrical extraction against KLayout's layout-to-netlist on the same layout, in one run, and
port detection over the whole plane against four boundary strips.

The layout is the one benchmarks/connectivity.cpp builds: cells of a horizontal wire, a via and a
vertical wire on three connected layers, device markers cutting some wires, a terminal at the left
end of every row (about 10^5 rectangles). Runs the native program (build it with
-DKELVARA_BENCHMARKS=ON); ratios are peer time / ours.

    python3 benchmarks/bench_connectivity.py [path/to/benchmark_connectivity]
"""

import csv
import io
import subprocess
import sys
from pathlib import Path

from peers import kdb
from timing import best_of

CELLS = 183


def klayout_nets(cells):
    """Builds the layout and extracts it; returns the extraction time and the net count."""
    layout = kdb.Layout()
    layout.dbu = 1e-5
    top = layout.create_cell("top")
    m1, via, m2 = layout.layer(1, 0), layout.layer(2, 0), layout.layer(3, 0)
    device, pins = layout.layer(9, 0), layout.layer(10, 0)
    for row in range(cells):
        for column in range(cells):
            x, y, k = column * 2000, row * 2000, row * cells + column
            reach = 1800 if k % 10 == 9 else 2000
            top.shapes(m1).insert(kdb.Box(x, y, x + reach, y + 400))
            top.shapes(via).insert(kdb.Box(x + 1500, y + 100, x + 1700, y + 300))
            top.shapes(m2).insert(kdb.Box(x + 1400, y, x + 1800, y + reach))
            if k % 7 == 3:
                top.shapes(device).insert(kdb.Box(x + 600, y - 100, x + 800, y + 500))
        top.shapes(pins).insert(kdb.Text(f"T{row}", kdb.Trans(100, row * 2000 + 200)))

    count = [0]

    def run():
        l2n = kdb.LayoutToNetlist(kdb.RecursiveShapeIterator(layout, top, []))
        marker = l2n.make_layer(device, "device")
        metal1 = l2n.make_layer(m1, "m1") - marker
        metal2 = l2n.make_layer(m2, "m2") - marker
        cut = l2n.make_layer(via, "via") - marker
        labels = l2n.make_text_layer(pins, "pins")
        for name, region in (("m1c", metal1), ("m2c", metal2), ("viac", cut)):
            l2n.register(region, name)
        l2n.connect(metal1)
        l2n.connect(cut)
        l2n.connect(metal2)
        l2n.connect(metal1, cut)
        l2n.connect(cut, metal2)
        l2n.connect(metal1, labels)
        l2n.extract_netlist()
        count[0] = sum(1 for _ in l2n.netlist().top_circuit().each_net())

    return best_of(run), count[0]


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "build" / "benchmark_connectivity"
    program = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not program.exists():
        print(f"benchmark program not found: {program}", file=sys.stderr)
        return 1
    output = subprocess.run([str(program), str(CELLS)], check=True, capture_output=True, text=True).stdout
    rows = {row["task"]: row for row in csv.DictReader(io.StringIO(output))}
    for row in rows.values():
        print(f"{row['task']:24} {row['size']:>8} {float(row['seconds']):10.4f} s  {row['note']}")
    whole = float(rows["detect_whole_plane"]["seconds"])
    strips = float(rows["detect_boundary_strips"]["seconds"])
    print(f"port detection: whole plane / boundary strips {whole / strips:.1f}")
    if kdb is None:
        print("klayout: skipped (not installed)")
        return 0
    peer, nets = klayout_nets(CELLS)
    ours = float(rows["extraction"]["seconds"])
    print(f"extraction {rows['extraction']['size']:>8}: klayout layout-to-netlist {peer:.4f} s "
          f"({nets} nets, unlabelled ones included), ratio {peer / ours:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
