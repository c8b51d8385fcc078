"""Component building and copying against gdstk, and real-sequence parsing from arrays and lists.

Prints the time of each case and the ratio (peer time / ours; above 1 means faster than the peer).
The real-sequence case compares our own two input forms: list time / array time.
"""

import warnings

import numpy as np

from kelvara import extension as ext
from peers import gdstk
from timing import best_of

COUNT = 100_000


def report(name, ours, peer, peer_name="gdstk"):
    if peer is None:
        print(f"{name:<40} ours {ours * 1e3:9.3f} ms   {peer_name} not available")
        return
    print(f"{name:<40} ours {ours * 1e3:9.3f} ms   {peer_name} {peer * 1e3:9.3f} ms   ratio {peer / ours:6.2f}")


def build_and_copy(technology):
    corners = np.random.default_rng(3).uniform(0, 1000, (COUNT, 2))
    rectangles = [ext.Rectangle(c, c + 1) for c in corners]
    component = ext.Component("bench", technology)

    def build():
        ext.Component("bench", technology).add(*rectangles)

    ours = best_of(build)
    component.add(*rectangles)
    peer = None
    if gdstk:
        shapes = [gdstk.rectangle(c, c + 1) for c in corners]
        peer = best_of(lambda: gdstk.Cell("bench").add(*shapes))
        cell = gdstk.Cell("bench")
        cell.add(*shapes)
    report(f"build {COUNT} rectangles", ours, peer)
    ours = best_of(lambda: component.copy(deep=True))
    peer = best_of(lambda: cell.copy("copy", deep_copy=True)) if gdstk else None
    report("deep copy of that component", ours, peer)


def real_sequences():
    values = np.random.default_rng(4).uniform(-10, 10, 1_000_000)
    as_list = values.tolist()
    # snap_to_grid reads its values through the real-sequence parser; the rest of its work is the
    # same for both input forms.
    from_array = best_of(lambda: ext.snap_to_grid(values))
    from_list = best_of(lambda: ext.snap_to_grid(as_list))
    report("1e6 reals: numpy array (ours) vs list", from_array, from_list, "list")


def main():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = ext.basic_technology()
    build_and_copy(technology)
    real_sequences()


if __name__ == "__main__":
    main()
