"""Outlines of a fixed table of paths against digests recorded on grids of 1, 5 and 0.07 database units.

Every section kind, profile form, join and cap appears in the table, so any change in how the
outline is evaluated, snapped or assembled that moves a single vertex changes a digest. Paths that
cannot be outlined record the error message instead.
"""

import hashlib
import warnings

import numpy as np
import pytest

from kelvara.extension import Path


def bench(path):
    for _ in range(3):
        path.segment((5, 0), relative=True, width=0.6).turn(90, 2).segment((0, 5), relative=True).turn(-90, 2)
    return path.s_bend((10, 3), relative=True)


PATHS = {
    "no sections, flat": lambda: Path((1, 2), 0.5),
    "no sections, extended": lambda: Path((1, 2), 0.5, caps=(0.3, 0.7)),
    "no sections, round": lambda: Path((1, 2), 0.5, offset=0.1, caps="round"),
    "benchmark": lambda: bench(Path((0, 7), 0.5)),
    "miter joins": lambda: Path((0, 0), 1).segment([(5, 0), (5, 5), (0, 8), (-3, 2)]),
    "bevel joins": lambda: Path((0, 0), 1, caps=0.5).segment([(5, 0), (6, 4), (0, 8), (9, 9)], join_limit=0.5),
    "round joins": lambda: Path((0, 0), 1.3, caps="round").segment([(5, 0), (5, 5), (-2, 9)], join_limit="round"),
    "segment taper and offset": lambda: Path((0, 0), 1).segment([(5, 1), (9, -2)], width=(2, "smooth"),
                                                                 offset=(0.4, "linear")),
    "segment expressions": lambda: Path((0, 0), 1).segment([(6, 0), (6, 6)], width=("1 + 0.3 * u^2", "0.6 * u"),
                                                            offset=("0.2 * u", "0.2")),
    "circular turns": lambda: Path((0, 0), 0.8).turn(90, 3).turn(-135, 5, width=1.2).turn(200, 2),
    "euler turns": lambda: Path((0, 0), 0.5).turn(90, 4, euler_fraction=0.5).turn(-60, 6, euler_fraction=1.0),
    "elliptic arc": lambda: Path((0, 0), 0.7, caps=(0.2, "round")).arc(-30, 150, (6, 3), rotation=25,
                                                                          offset=(0.3, 0.1, "smooth")),
    "euler arc with offset": lambda: Path((0, 0), 1, offset=0.4).arc(0, 90, 8, euler_fraction=0.4),
    "bezier cubic and quadratic": lambda: Path((0, 0), 0.6).bezier([(4, 0), (4, 5), (9, 5)], relative=True)
    .bezier([(3, 3), (0, 6)], width=(1.5, "linear"), relative=True),
    "s bends": lambda: Path((0, 0), 0.5, caps=0.3).s_bend((20, 4), relative=True)
    .s_bend((15, -6), euler_fraction=0.3, relative=True, width=0.9),
    "parametric with gradient": lambda: Path((0, 0), 0.6).parametric(("8 * u", "2 * sin(pi * u)"),
                                                                      ("8", "2 * pi * cos(pi * u)"),
                                                                      width=("0.6 + 0.4 * u", "0.4")),
    "parametric with offset": lambda: Path((0, 0), 0.4).parametric(("6 * u", "3 * u^3"), ("6", "9 * u^2"),
                                                                    offset=("0.5 * u^2", "u")),
    "mixed with sharp joins": lambda: Path((0, 0), 1.5, caps="round").segment((6, 0)).turn(120, 2)
    .bezier([(2, 5), (-4, 6)], relative=True).segment((0, -5), relative=True, join_limit=0.2),
    "scaled profile transformed": lambda: _transformed(),
    "two-point taper to zero": lambda: Path((0, 0), 2).segment((4, 0), width=0).segment((8, 0), width=1),
    "wide turn": lambda: Path((0, 0), 6).turn(90, 2),
    "far turns to end points": lambda: Path((-91234.5, 70321.25), 0.45, offset=0.1).turn(-90, 3, endpoint=(-91231.4, 70318.3))
    .turn(135, 700).turn(-30, 2, width=0.7).s_bend((40, 11), relative=True, width=(0.4, "linear")),
    "arcs of many turns": lambda: Path((0, 0), 0.5).arc(0, 1000, 3).arc(1000, -2710, 1.5, width=2.5)
    .arc(4000, 4300, 5, offset=0.3),
    # Edges half a grid step wide end every quarter turn on a rounding boundary of the grid.
    "turns ending on grid boundaries": lambda: Path((0, 0), 0.00099).turn(90, 2).turn(-90, 3).turn(180, 1.5)
    .turn(-90, 2.5).turn(90, 7.25).turn(-180, 0.75),
    # Long runs of equal chords on wide circles far from the origin, where the points lie farthest
    # from the line's exact values.
    "long arcs far from the origin": lambda: Path((52000.25, -31000.5), 0.3, offset=0.05).turn(350, 400)
    .turn(-180, 150, width=0.45).turn(300, 900),
}


def _transformed():
    path = bench(Path((0, 0), 0.5))
    path.transform((3, -2), rotation=30, scaling=1.5, x_reflection=True)
    return path


def outline_digest(name):
    h = hashlib.sha256()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            vertices = PATHS[name]().to_polygon().vertices
    except RuntimeError as error:
        return "error: " + str(error)
    h.update(np.ascontiguousarray(vertices, dtype=float).tobytes())
    return f"{len(vertices)} {h.hexdigest()[:16]}"


RECORDED = {
    ('no sections, flat', 0.001): '0 e3b0c44298fc1c14',
    ('no sections, extended', 0.001): '6 4255b9bd2a112e0a',
    ('no sections, round', 0.001): '14 a99f1f9af57098f2',
    ('benchmark', 0.001): '306 459eba80f59794e1',
    ('miter joins', 0.001): '10 fd859584e25c3dc6',
    ('bevel joins', 0.001): '17 e67f2fb179092e29',
    ('round joins', 0.001): '38 c7d98f5771d4916c',
    ('segment taper and offset', 0.001): '24 220a61c1bbbc2bdd',
    ('segment expressions', 0.001): '24 c62e1a26f2378e95',
    ('circular turns', 0.001): '215 0dea5a17bf773fc1',
    ('euler turns', 0.001): '88 cdfac3b7c7ce4d22',
    ('elliptic arc', 0.001): '389 0c5be222d0fdd279',
    ('euler arc with offset', 0.001): '60 d79f0ab86281b6c4',
    ('bezier cubic and quadratic', 0.001): '105 3eacecd6e607581c',
    ('s bends', 0.001): '142 d40e46976c0389f8',
    ('parametric with gradient', 0.001): '50 dd681227f8b00b39',
    ('parametric with offset', 0.001): '50 b3b26dbd265d1f71',
    ('mixed with sharp joins', 0.001): '133 a6be4c216301a7ca',
    ('scaled profile transformed', 0.001): '338 ba78d1bf952ca25b',
    ('two-point taper to zero', 0.001): '10 5cf92bc0cca89a1c',
    ('wide turn', 0.001): '32 01172849330ac1df',
    ('no sections, flat', 0.005): '0 e3b0c44298fc1c14',
    ('no sections, extended', 0.005): '6 4255b9bd2a112e0a',
    ('no sections, round', 0.005): '14 b35610f22f3e7825',
    ('benchmark', 0.005): '258 135fc04c7b7da436',
    ('miter joins', 0.005): '10 9aa24c7afaac57f1',
    ('bevel joins', 0.005): '17 2827ef0a39a22635',
    ('round joins', 0.005): '38 a312d61d2b1c0459',
    ('segment taper and offset', 0.005): '26 29a3d98291524cdd',
    ('segment expressions', 0.005): '24 4613f59ca845016e',
    ('circular turns', 0.005): '220 9f51bc53bdb2787b',
    ('euler turns', 0.005): '88 d6f81757d25ce105',
    ('elliptic arc', 0.005): '389 ff4af5cf06c00f64',
    ('euler arc with offset', 0.005): '62 4379c92a12e42899',
    ('bezier cubic and quadratic', 0.005): '109 0515b6146e163586',
    ('s bends', 0.005): '135 4580d030dc182a50',
    ('parametric with gradient', 0.005): '54 8a30b04d35aa26ab',
    ('parametric with offset', 0.005): '53 9e82b40e2dfc27ca',
    ('mixed with sharp joins', 0.005):
        'error: Unable to find intersection between path sections around (8.38, 3.375) and (8.43, 2.72).',
    ('scaled profile transformed', 0.005): '324 ba81fc5a461d4d7b',
    ('two-point taper to zero', 0.005): '10 5cf92bc0cca89a1c',
    ('wide turn', 0.005): '40 cb159fe191f851c3',
    ('far turns to end points', 0.001): '858 c38f36ed32e27755',
    ('arcs of many turns', 0.001): '3332 8491d996544421a1',
    ('turns ending on grid boundaries', 0.001): '322 61f20957e856413f',
    ('far turns to end points', 0.005): '952 a62f82e5f1d70e76',
    ('arcs of many turns', 0.005): '3351 382ac5917486ee3f',
    ('turns ending on grid boundaries', 0.005): '281 5f3094c3fffc0548',
    ('no sections, flat', 7e-05): '0 e3b0c44298fc1c14',
    ('no sections, extended', 7e-05): '6 a69983ebbf3d932e',
    ('no sections, round', 7e-05): '14 25451eb301f224d6',
    ('benchmark', 7e-05): '324 eb4a33762f830e38',
    ('miter joins', 7e-05): '10 386c0d8f84813a6b',
    ('bevel joins', 7e-05): '17 7212843048dda0c0',
    ('round joins', 7e-05): '38 a834279ccf20bca6',
    ('segment taper and offset', 7e-05): '24 858238c04ee67a9a',
    ('segment expressions', 7e-05): '24 47c69ebe76773381',
    ('circular turns', 7e-05): '215 bda6223c03d43978',
    ('euler turns', 7e-05): '86 34d9345904d4b684',
    ('elliptic arc', 7e-05): '389 79850cbb50d1f2a9',
    ('euler arc with offset', 7e-05): '58 161f6d83a6fed8b4',
    ('bezier cubic and quadratic', 7e-05): '104 a9ae3428236eb9ac',
    ('s bends', 7e-05): '142 0287baa557ccaaf8',
    ('parametric with gradient', 7e-05): '50 7556b560e453a17b',
    ('parametric with offset', 7e-05): '50 d2fc38ac677171c4',
    ('mixed with sharp joins', 7e-05): '133 3eb94ddbc80e7294',
    ('scaled profile transformed', 7e-05): '335 c3bce965282c8900',
    ('two-point taper to zero', 7e-05): '10 0f22afc28b0d4c94',
    ('wide turn', 7e-05): '32 e648e45c16e5ad4e',
    ('far turns to end points', 7e-05): '1109 5789210127a39615',
    ('arcs of many turns', 7e-05): '3342 3785bcf5b2a3ab1e',
    ('turns ending on grid boundaries', 7e-05): '342 32714aa669347419',
    ('long arcs far from the origin', 0.001): '4232 3b2f9e6c13017907',
    ('long arcs far from the origin', 0.005): '4633 4a08a2d19f20b29f',
    ('long arcs far from the origin', 7e-05): '5018 21e48a5b4b3db2fb',
}


@pytest.mark.parametrize("grid", [0.001, 0.005, 0.00007])
@pytest.mark.parametrize("name", PATHS)
def test_outline_keeps_its_recorded_vertices(name, grid, restore_config):
    restore_config.grid = grid
    restore_config.tolerance = 0.005
    assert outline_digest(name) == RECORDED[(name, grid)]
