"""Geometry functions and constructors with coordinates and sizes from anywhere: small grid
values, values at the edge of the accepted range, and non-finite ones."""

import struct
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import guarded, main  # noqa: E402

EDGES = [0.0, 1.0, -1.0, 0.001, 4e13, -4e13, 9.2e13, -9.2e13, 9.3e13, 1e300, float("inf"),
         float("nan"), 2.0**31 / 1e5, 2.0**32 / 1e5, 43000.0]


class Source:
    def __init__(self, data):
        self.data = bytes(data)
        self.position = 0

    def byte(self):
        if self.position >= len(self.data):
            return 0
        self.position += 1
        return self.data[self.position - 1]

    def number(self):
        mode = self.byte() % 8
        if mode == 0:
            raw = self.data[self.position:self.position + 8].ljust(8, b"\0")
            self.position += 8
            return struct.unpack("<d", raw)[0]
        if mode == 1:
            return EDGES[self.byte() % len(EDGES)] * (1 if self.byte() % 2 else -1)
        return (self.byte() - 128) * 0.5 + (self.byte() % 4) * 0.001

    def points(self):
        return [(self.number(), self.number()) for _ in range(3 + self.byte() % 6)]


def build(source):
    import kelvara as k

    kind = source.byte() % 4
    if kind == 0:
        holes = [source.points() for _ in range(source.byte() % 2)]
        return k.Polygon(source.points(), holes=holes or None)
    if kind == 1:
        return k.Rectangle((source.number(), source.number()), (source.number(), source.number()))
    if kind == 2:
        return k.Circle(abs(source.number()), (source.number(), source.number()),
                        sector=(source.number(), source.number()))
    path = k.Path((source.number(), source.number()), abs(source.number()) or 1)
    path.segment(source.points()[:2])
    if source.byte() % 2:
        path.parametric(("10*u", "3*sin(pi*u)"), ("10", "3*pi*cos(pi*u)"),
                        width=(abs(source.number()) or 1, "constant"))
    else:
        path.arc(source.number(), source.number(), abs(source.number()) or 1)
    return path


def operate(source):
    import kelvara as k

    first = [build(source) for _ in range(1 + source.byte() % 2)]
    second = [build(source) for _ in range(source.byte() % 3)]
    action = source.byte() % 6
    if action == 0:
        k.boolean(first, second, "+-*^"[source.byte() % 4])
    elif action == 1:
        k.offset(first, source.number(), round_joins=bool(source.byte() % 2))
    elif action == 2:
        k.heal(first, source.number())
    elif action == 3:
        k.intersects(first, second)
    elif action == 4:
        for item in first:
            item.area()
            item.bounds()
    else:
        for item in first:
            item.translate((source.number(), source.number()))
            item.area()
            # Inputs that end here keep only the translation.
            turn = source.byte() % 4
            if turn == 1:
                item.rotate(source.number(), center=(source.number(), source.number()))
            elif turn == 2:
                item.scale(source.number(), center=(source.number(), source.number()))
            elif turn == 3:
                item.mirror((source.number(), source.number()), (source.number(), source.number()))
            if turn:
                item.area()


def entry(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        guarded(lambda: operate(Source(data)))


if __name__ == "__main__":
    main(entry)
