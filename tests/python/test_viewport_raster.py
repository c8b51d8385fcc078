"""Raster packets of viewport scenes: exact pixels where the composition fixes them, status bits of
every limit and refused request, the argument checks, filters, and coverage masks compared with
klayout regions."""

import itertools
import math

import numpy as np
import pytest
import zentrel

from kelvara import extension as ext
from viewport_packets import decode_raster

try:
    import klayout.db as klayout_db
except ImportError:  # pragma: no cover - the setup installs it
    klayout_db = None

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

Scene = ext._ViewportScene
COLOR = (200, 100, 50, 128)


def technology(*layers):
    """A technology of (name, (layer, datatype), colour, pattern) layers."""
    specs = {name: ext.LayerSpec(layer, name, color, pattern) for name, layer, color, pattern in layers}
    return ext.Technology("T", "1", specs, [], {}, zentrel.Medium(permittivity=1.0))


def solid_technology():
    return technology(("a", (1, 0), COLOR, "solid"), ("b", (2, 0), (0, 0, 255, 255), "hollow"))


def square_scene(pattern_layer=(1, 0)):
    top = ext.Component("top")
    top.add(pattern_layer, ext.Rectangle((0, 0), (10, 10)))
    return Scene.from_component(top, solid_technology())


def raster(scene, window=(0.0, 0.0, 20.0, 20.0), size=20, mode="filled", **options):
    arguments = dict(generation=7, content_width=size, content_height=size, viewport_width=size,
                     viewport_height=size, viewport_pixel_x=0, viewport_pixel_y=0, effective_dpr=1.0,
                     display_mode=mode, max_depth=0, hidden_layers=None)
    arguments.update(options)
    return decode_raster(scene.raster(*window, **arguments))


def lround(value):
    return int(math.floor(value + 0.5))


def boosted(alpha):
    return min(255, max(0, lround((alpha / 255) ** 0.3 * 255)))


def test_solid_fill_away_from_edges_has_the_boosted_colour():
    header, image = raster(square_scene())
    assert header["status"] == 1 and header["generation"] == 7 and header["display_mode"] == 1
    assert (header["image_width"], header["image_height"], header["stride"]) == (22, 22, 88)
    assert (header["image_left"], header["image_bottom"], header["image_right"], header["image_top"]) == (
        -1.0, -1.0, 21.0, 21.0)
    a = boosted(COLOR[3])
    expected = [(a * c + 127) // 255 for c in COLOR[:3]] + [a]
    # Image pixel (c, r) covers world [c - 1, c) x [r - 1, r); row 0 is the lowest.
    assert image[5, 5].tolist() == expected
    assert image[3, 8].tolist() == expected
    assert image[15, 5].tolist() == [0, 0, 0, 0]  # above the square
    assert header["work"] > 0


def test_outline_mode_leaves_fills_out():
    header, image = raster(square_scene(), mode="outline")
    assert header["status"] == 1 and header["display_mode"] == 0
    assert image[5, 5].tolist() == [0, 0, 0, 0]
    # The left edge at x = 0 strokes one of the two sample columns of image columns 0 and 1, opaque
    # in the layer colour, averaged with the unmarked samples.
    for column in (0, 1):
        assert image[5, column].tolist() == [(2 * c + 2) // 4 for c in COLOR[:3]] + [128]


def test_hatched_modes_fill_solid_layers_flat_and_hollow_layers_not_at_all():
    _, image = raster(square_scene(), mode="hatched")
    expected = [(77 * c + 127) // 255 for c in COLOR[:3]] + [77]
    assert image[5, 5].tolist() == expected
    hollow_header, hollow = raster(square_scene((2, 0)), mode="hatched")
    assert hollow_header["status"] == 1
    assert hollow[5, 5].tolist() == [0, 0, 0, 0] and hollow[5, 1, 3] == 128


def test_one_by_one_content_box_gives_a_three_by_three_image():
    header, image = raster(square_scene(), window=(0.0, 0.0, 20.0, 20.0), size=20, content_width=1,
                           content_height=1, viewport_pixel_x=5, viewport_pixel_y=5)
    assert (header["image_width"], header["image_height"], header["stride"]) == (3, 3, 12)
    assert (header["content_width"], header["content_height"]) == (1, 1)
    assert image.shape == (3, 3, 4)
    assert (image[:, :, 3] == boosted(COLOR[3])).all()


@pytest.mark.parametrize("options", [
    dict(window=(1000.0, 1000.0, 1020.0, 1020.0)),
    dict(hidden_layers=[(1, 0)]),
    dict(hidden_cells=[0]),
])
def test_nothing_visible_gives_status_three_without_image(options):
    header, image = raster(square_scene(), **options)
    assert header["status"] == 3 and image is None


def many_layers(count):
    top = ext.Component("top")
    for k in range(count):
        top.add((k + 1, 0), ext.Rectangle((0, 0), (10, 10)))
    return top


def lattice_of(child, columns, rows, spacing):
    top = ext.Component("top")
    top.add(ext.Reference(child, (0, 0), columns=columns, rows=rows, spacing=spacing))
    return top


def status_scene(limit):
    if limit == 0x10:  # a 129th layer
        return Scene.from_component(many_layers(129)), {}
    if limit == 0x20:  # twelve plane-sized triangles: more than 10,000,000 triangle tests
        leaf = ext.Component("leaf")
        leaf.add((1, 0), ext.Polygon([(-1, -1), (600, -1), (-1, 600)]))
        return Scene.from_component(lattice_of(leaf, 12, 1, (0.0001, 0))), dict(size=512, window=(0, 0, 512, 512))
    if limit == 8:  # more than 2,000,000 walk steps over sub-pixel instances
        leaf = ext.Component("leaf")
        leaf.add((1, 0), ext.Rectangle((0, 0), (0.001, 0.001)))
        return Scene.from_component(lattice_of(leaf, 1100, 1000, (0.002, 0.002))), dict(window=(0, 0, 4, 4))
    # 4: more than 5,000,000 geometry visits, on a hidden layer so each visit is cheap
    leaf = ext.Component("leaf")
    leaf.add((2, 0), *[ext.Rectangle((0.01 * k, 0), (0.01 * k + 0.005, 0.005)) for k in range(2600)])
    leaf.add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    return Scene.from_component(lattice_of(leaf, 2000, 1, (0.0001, 0.0))), dict(
        window=(0, 0, 30, 30), hidden_layers=[(2, 0)])


@pytest.mark.parametrize("limit", [4, 8, 0x10, 0x20])
def test_limits_return_a_packet_with_their_status_bit(limit):
    scene, options = status_scene(limit)
    header, image = raster(scene, **options)
    assert header["status"] == limit and image is None
    assert header["work"] > 0


def base_arguments():
    return dict(viewport_world_x0=0.0, viewport_world_y0=0.0, viewport_world_x1=20.0, viewport_world_y1=20.0,
                generation=0, content_width=20, content_height=20, viewport_width=20, viewport_height=20,
                viewport_pixel_x=0, viewport_pixel_y=0, effective_dpr=1.0, display_mode="filled", max_depth=0,
                hidden_layers=None)


@pytest.mark.parametrize("changes, error, message", [
    (dict(content_width=513, viewport_width=16384), ValueError, "Viewport raster dimensions are outside"),
    (dict(viewport_pixel_x=10, viewport_width=100, content_width=91), ValueError, "dimensions are outside"),
    (dict(viewport_pixel_x=21), ValueError, "dimensions are outside"),
    (dict(content_height=0), ValueError, "dimensions are outside"),
    (dict(effective_dpr=math.nan), ValueError, "Viewport raster bounds and DPR must be finite."),
    (dict(viewport_world_x1=math.inf), ValueError, "bounds and DPR must be finite"),
    (dict(effective_dpr=0.0), RuntimeError, "Viewport raster DPR must be finite and in (0, 2]."),
    (dict(effective_dpr=2.0000001), RuntimeError, "DPR must be finite and in (0, 2]"),
    (dict(viewport_world_x1=0.0), RuntimeError, "Viewport raster bounds must be finite and ordered."),
    (dict(max_depth=2 ** 31), ValueError, "Viewport raster depth exceeds the supported range."),
    (dict(display_mode="Filled"), ValueError, "must be outline, filled, or hatched."),
    (dict(generation=-1), OverflowError, ""),
    (dict(content_width=2.0), TypeError, ""),
    (dict(hidden_layers=[(1, 2, 3)]), TypeError, "Each hidden layer must contain 2 integers."),
    (dict(hidden_layers=[itertools.count()]), TypeError, "Each hidden layer must contain 2 integers."),
    (dict(hidden_layers=[(1, 4294967296)]), ValueError, "Hidden layer values must fit uint32."),
    (dict(hidden_layers=[(1, 0)] * 1025), ValueError, "Hidden layers must not contain more than 1024 items."),
    (dict(hidden_cells="ab"), TypeError, "Hidden cells must be a sequence of unsigned integers."),
    (dict(hidden_cells=list(range(1025))), ValueError, "Hidden cells must not contain more than 1024 items."),
    (dict(hidden_cells=[5]), RuntimeError, "Viewport visibility contains an invalid cell ID."),
    (dict(hidden_references=[[]]), RuntimeError, "Viewport visibility contains an empty reference path."),
    (dict(hidden_references="x"), TypeError, "Hidden references must be a sequence of placement paths."),
    (dict(hidden_references=[[0]] * 1025), ValueError, "Hidden references must not contain more than 1024"),
    (dict(hidden_references=[[0] * 1024] * 65), ValueError, "must not contain more than 65536 total IDs."),
])
def test_refused_requests(changes, error, message):
    arguments = base_arguments()
    arguments.update(changes)
    with pytest.raises(error, match=None if not message else message.replace("(", r"\(").replace(")", r"\)")
                       .replace(".", r"\.")):
        square_scene().raster(**arguments)


@pytest.mark.parametrize("changes", [
    dict(effective_dpr=2.0),
    dict(max_depth=2 ** 31 - 1),
    dict(hidden_layers=[(1, 0)] * 1024),
    dict(viewport_width=16384, viewport_height=16384, content_width=512, content_height=512,
         viewport_pixel_x=16384 - 512),
])
def test_accepted_edges(changes):
    arguments = base_arguments()
    arguments.update(changes)
    head, _ = decode_raster(square_scene().raster(**arguments))
    assert head["status"] in (1, 3)


def test_options_beyond_four_positional_arguments_are_keyword_only():
    with pytest.raises(TypeError, match="Viewport raster options are keyword-only."):
        square_scene().raster(0.0, 0.0, 20.0, 20.0, 0)


def hierarchy_scene():
    """top draws (1, 0) itself and places leaf (drawing (3, 0)) twice."""
    leaf = ext.Component("leaf")
    leaf.add((3, 0), ext.Rectangle((0, 0), (4, 4)))
    top = ext.Component("top")
    top.add((1, 0), ext.Rectangle((0, 0), (2, 2)))
    top.add(ext.Reference(leaf, (5, 5)), ext.Reference(leaf, (12, 12)))
    tech = technology(("a", (1, 0), (255, 0, 0, 255), "solid"), ("c", (3, 0), (0, 255, 0, 255), "solid"))
    return Scene.from_component(top, tech)


def alpha_at(image, x, y):
    """Alpha of the pixel holding world point (x, y) of a pitch-1 window starting at 0."""
    return int(image[int(y) + 1, int(x) + 1, 3])


@pytest.mark.parametrize("options, top_drawn, first_drawn, second_drawn", [
    (dict(), True, True, True),
    (dict(max_depth=1), True, False, False),
    (dict(max_depth=2), True, True, True),
    (dict(hidden_cells=[1]), True, False, False),
    (dict(hidden_references=[[0]]), True, False, True),
    (dict(hidden_layers=[(1, 0)]), False, True, True),
])
def test_depth_and_filters(options, top_drawn, first_drawn, second_drawn):
    scene = hierarchy_scene()
    placements = scene.placements()
    assert [p["child_cell"] for p in placements] == [1, 1]
    header, image = raster(scene, **options)
    assert header["status"] == 1
    assert (alpha_at(image, 1, 1) > 0) == top_drawn
    assert (alpha_at(image, 7, 7) > 0) == first_drawn
    assert (alpha_at(image, 14, 14) > 0) == second_drawn


def test_sub_pixel_instances_become_dots_of_their_highest_layer():
    leaf = ext.Component("leaf")
    leaf.add((1, 0), ext.Rectangle((0, 0), (0.05, 0.05)))
    leaf.add((3, 0), ext.Rectangle((0, 0), (0.02, 0.02)))
    top = lattice_of(leaf, 3, 1, (5, 0))
    tech = technology(("a", (1, 0), (255, 0, 0, 255), "solid"), ("c", (3, 0), (0, 255, 0, 255), "solid"))
    scene = Scene.from_component(top, tech)
    header, image = raster(scene)
    assert header["status"] == 1
    lit = np.argwhere(image[:, :, 3] > 0)
    assert len(lit) == 3
    for row, column in lit:
        assert image[row, column, 1] > 0 and image[row, column, 0] == 0  # the green layer (3, 0)


@pytest.mark.parametrize("x", [-3e10, 3e10, 9e13])
def test_small_shapes_far_from_the_origin_become_dots(x):
    # Coordinates beyond 2^51 database units; the window lies wholly out there.
    top = ext.Component("top")
    for k in range(10):
        top.add((1, 0), ext.Rectangle((x + k, 0), (x + k + 0.25, 0.25)))
    header, image = raster(Scene.from_component(top, solid_technology()), window=(x - 5, -5, x + 15, 15))
    assert header["status"] == 1
    assert np.argwhere(image[:, :, 3] > 0).tolist() == [[6, 6 + k] for k in range(10)]


def packet_bytes(scene, **options):
    arguments = base_arguments()
    arguments.update(options)
    return scene.raster(**arguments)


def test_repeated_requests_give_identical_packets():
    scene = hierarchy_scene()
    for mode in ("outline", "filled", "hatched"):
        assert packet_bytes(scene, display_mode=mode) == packet_bytes(scene, display_mode=mode)


@pytest.mark.skipif(klayout_db is None, reason="klayout module not installed")
@pytest.mark.parametrize("mode", ["filled", "hatched"])
def test_coverage_matches_klayout_regions_within_one_sample(mode):
    """Pixels fully inside the shapes shrunk by one sample are covered, pixels beyond the shapes
    grown by one sample are not; the rest must agree by intersection over union."""
    top = ext.Component("top")
    top.add((1, 0), ext.Polygon([(3, 2), (40, 9), (28, 50), (6, 30)]), ext.Circle(9, (45, 45)))
    top.add((1, 0), ext.Rectangle((50, 5), (60, 20)))
    scene = Scene.from_component(top, technology(("a", (1, 0), (255, 0, 0, 255), "solid")))
    size = 64
    _, image = raster(scene, window=(0.0, 0.0, 64.0, 64.0), size=size, mode=mode)
    ours = image[:, :, 3] > 0

    records = scene.geometry()
    unit = 1000  # klayout database units per user unit
    region = klayout_db.Region()
    for record in records["records"]:
        first, count = record["triangle_range"]
        for a, b, c in records["triangles"][first:first + count]:
            points = [klayout_db.Point(round(x * unit), round(y * unit))
                      for x, y in records["mesh_vertices"][[a, b, c]]]
            region.insert(klayout_db.Polygon(points))
    region.merge()
    sample = unit // 2
    inner, outer = region.sized(-sample), region.sized(sample)
    width = size + 2
    expected_full = np.zeros((width, width), bool)
    expected_any = np.zeros((width, width), bool)
    reference = np.zeros((width, width), bool)
    for row in range(width):
        for column in range(width):
            box = klayout_db.Box((column - 1) * unit, (row - 1) * unit, column * unit, row * unit)
            cell = klayout_db.Region(box)
            expected_full[row, column] = (inner & cell).area() == box.area()
            expected_any[row, column] = not (outer & cell).is_empty()
            reference[row, column] = (region & cell).area() > 0
    assert not (expected_full & ~ours).any()
    assert not (ours & ~expected_any).any()
    # Every pixel the shapes touch is covered: its edge passes within the stroke radius of one of
    # its sample centres. Outlines (half a pixel wide) reach across pixel boundaries lying within
    # a quarter pixel of an edge, which is all that keeps the ratio below 1 here.
    assert not (reference & ~ours).any()
    union = (ours | reference).sum()
    assert (ours & reference).sum() / union > 0.9
