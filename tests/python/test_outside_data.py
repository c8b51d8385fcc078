"""Readers of outside data apply the checks of the constructors and read what the writers write;
huge angles and distances stay bounded in time and memory."""

import json
import math
import time
import warnings

import numpy
import pytest

import kelvara
from kelvara import extension as ext


@pytest.fixture(autouse=True)
def restore_config():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        saved = (kelvara.config.grid, kelvara.config.tolerance, kelvara.config.default_mesh_refinement,
                 kelvara.config.default_kwargs)
    yield
    kelvara.config.grid, kelvara.config.tolerance = saved[:2]
    kelvara.config.default_mesh_refinement, kelvara.config.default_kwargs = saved[2:]


@pytest.mark.parametrize("sector", [(-9.2e13, 63.5), (42949.67, 32.5), (0, 1e10)])
def test_sectors_beyond_one_turn_draw_one_turn(sector):
    turn = kelvara.Circle(5, sector=(sector[0], sector[0] + 360))
    start = time.perf_counter()
    circle = kelvara.Circle(5, sector=sector)
    vertices = circle.to_polygon().vertices
    assert time.perf_counter() - start < 1
    assert len(vertices) <= len(turn.to_polygon().vertices) + 1
    assert circle.area() == pytest.approx(math.pi * 25, rel=1e-3)


def shape_record(document, shape):
    """The stored record of `shape` (a document may also hold the default technology)."""
    ((key, _),) = document["top_content"]
    return document["data"][key]


def circle_document(**changes):
    circle = kelvara.Circle(5, inner_radius=2)
    _, data = ext._export(circle)
    document = json.loads(data)
    shape_record(document, circle).update(changes)
    return json.dumps(document).encode()


@pytest.mark.parametrize("changes, message", [
    ({"inner_radius": [500000, 100000]}, "Inner radius larger or equal to outer radius."),
    ({"inner_radius": [500000, 500000]}, "Inner radius larger or equal to outer radius."),
    ({"rotation": None}, "Angles and magnifications must be finite numbers."),
    ({"sector": [0.0, None]}, "Angles and magnifications must be finite numbers."),
])
def test_circle_documents_get_the_constructor_checks(changes, message):
    with pytest.raises(RuntimeError, match=message):
        ext._import(byte_repr=circle_document(**changes))


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), [1.5, float("nan")],
                                   complex(float("nan"), 1.0)])
def test_non_finite_floats_read_back(value):
    objects, _ = ext._import(byte_repr=ext._export(value)[1])
    assert repr(objects) == repr([value])


@pytest.mark.parametrize("shape, key", [(kelvara.Rectangle((0, 0), (1, 2), rotation=30), "rotation"),
                                        (kelvara.Label("x", rotation=30), "rotation"),
                                        (kelvara.Label("x", scaling=2), "scaling")])
def test_null_floats_read_as_nan(shape, key):
    """Null reads as NaN, which a placement refuses like its constructor; a NaN setting stays."""
    _, data = ext._export(shape)
    document = json.loads(data)
    record = shape_record(document, shape)
    record[key] = None
    document["config"]["mesh_refinement"] = None
    with pytest.raises(RuntimeError, match="Angles and magnifications must be finite numbers."):
        ext._import(byte_repr=json.dumps(document).encode())
    record[key] = 30 if key == "rotation" else 2
    _, config = ext._import(byte_repr=json.dumps(document).encode())
    assert math.isnan(config["mesh_refinement"])


def test_nan_mesh_refinement_keeps_documents_importable():
    kelvara.config.default_mesh_refinement = float("nan")
    _, data = ext._export(kelvara.Rectangle((0, 0), (1, 2)))
    objects, config = ext._import(byte_repr=data, set_config=True)
    assert objects[0] == kelvara.Rectangle((0, 0), (1, 2))
    assert math.isnan(config["mesh_refinement"])


def kvx_with_kwargs(path, patch):
    """A native file whose default_kwargs record is changed by `patch`, a (old, new) byte pair."""
    kelvara.config.default_kwargs = {"marker_key_zz": "text_QQ_value"}
    kelvara.write_kvx(path)
    data = path.read_bytes()
    assert data.count(patch[0]) == 1
    path.write_bytes(data.replace(*patch))
    return path


def test_kvx_default_kwargs_must_be_a_dictionary(tmp_path):
    # The dictionary's tag and entry count become those of a list of its two texts.
    path = kvx_with_kwargs(tmp_path / "list.kvx", (b"\x08\x01\x06\rmarker", b"\x0a\x02\x06\rmarker"))
    kelvara.config.default_kwargs = {"kept": 1}
    with pytest.raises(RuntimeError, match="'default_kwargs' must be a dictionary."):
        kelvara.KvxStream(path, set_config=True)
    assert kelvara.config.default_kwargs == {"kept": 1}


def test_kvx_texts_end_at_the_first_nul(tmp_path):
    path = kvx_with_kwargs(tmp_path / "nul.kvx", (b"text_QQ_value", b"text\0QQ_value"))
    stream = kelvara.KvxStream(path, set_config=False)
    assert stream.config["default_kwargs"] == {"marker_key_zz": "text"}
    stream.close()


def read_back(road, polygon, tmp_path):
    """`polygon` written and read again through a native file or a store document."""
    if road == "kvx":
        kelvara.write_kvx(tmp_path / "polygon.kvx", polygon)
        return kelvara.load_full_kvx(tmp_path / "polygon.kvx")[0]
    (back,), _ = ext._import(byte_repr=ext._export(polygon)[1])
    return back


# Polygons the package writes itself that its constructor would refuse: a tiny circle's single
# point, a rectangle of no width, and a ring thinner than the chords of its exterior (its hole
# reaches out between them, a small negative area).
@pytest.mark.parametrize("road", ["kvx", "store"])
@pytest.mark.parametrize("shape", [kelvara.Circle(1e-5), kelvara.Rectangle((0, 0), (0, 1)),
                                   kelvara.Circle(7.154, inner_radius=7.154 - 1e-5, rotation=45)])
def test_degenerate_polygons_the_package_writes_read_back(road, shape, tmp_path):
    polygon = shape.to_polygon()
    back = read_back(road, polygon, tmp_path)
    assert back == polygon
    assert back.area() == polygon.area()


SQUARE = [(0, 0), (4, 0), (4, 4), (0, 4)]
INNER = [(1, 1), (1, 2), (2, 2), (2, 1)]


@pytest.mark.parametrize("road", ["kvx", "store"])
def test_holes_far_outside_the_exterior_are_refused(road, tmp_path):
    polygon = kelvara.Polygon(SQUARE, holes=[INNER])
    with pytest.raises(RuntimeError, match="Polygon is invalid"):
        polygon.holes = [[(10, 0), (30, 0), (30, 20)]]  # kept although refused
    with pytest.raises(RuntimeError, match="all holes are inside the exterior boundary"):
        read_back(road, polygon, tmp_path)


@pytest.mark.parametrize("document_type, top_type, message", [
    (1.0, 14, None), (1.9, 14.5, None),  # floats read like integers
    # Numbers outside the table of types are refused, never wrapped onto a type they do not name.
    (257.0, 14, "Type tag 257.0 names no known type"), (1, 270, "Type tag 270 names no known type"),
    (5.5e43, 14, "names no known type"), (1, 5.5e43, "names no known type"), (-255, 14, "names no known type"),
])
def test_store_type_tags_must_name_a_type(document_type, top_type, message):
    _, data = ext._export(kelvara.Polygon([(0, 0), (1, 0), (1, 1)]))
    document = json.loads(data)
    document["type"] = document_type
    document["top_content"][0][1] = top_type
    text = json.dumps(document).encode()
    if message:
        with pytest.raises(RuntimeError, match=message):
            ext._import(byte_repr=text)
        return
    objects, _ = ext._import(byte_repr=text)
    assert len(objects) == 1


def reference_document(**changes):
    leaf = kelvara.Component("LEAF")
    top = kelvara.Component("TOP").add(kelvara.Reference(leaf, columns=2, rows=3))
    _, data = ext._export(top)
    document = json.loads(data)
    shape_record(document, top)["references"][0].update(changes)
    return json.dumps(document).encode()


@pytest.mark.filterwarnings("ignore:Setting default technology")
@pytest.mark.parametrize("changes", [{"columns": -5}, {"rows": 2 ** 32}, {"columns": -1.5e10}])
def test_reference_counts_outside_the_range_are_refused(changes):
    with pytest.raises(RuntimeError, match="Number out of range for '(columns|rows)'"):
        ext._import(byte_repr=reference_document(**changes))
    objects, _ = ext._import(byte_repr=reference_document(columns=4, rows=2 ** 32 - 1))
    assert (objects[0].references[0].columns, objects[0].references[0].rows) == (4, 2 ** 32 - 1)


def test_a_refused_configuration_changes_nothing():
    _, data = ext._export(kelvara.Rectangle((0, 0), (1, 2)))
    document = json.loads(data)
    document["config"]["grid"] = 7
    document["config"]["tolerance"] = "not a number"
    grid = kelvara.config.grid
    with pytest.raises(RuntimeError):
        ext._import(byte_repr=json.dumps(document).encode(), set_config=True)
    assert kelvara.config.grid == grid


# The refusal of a walk whose copies would take more memory than the process may use.
HUGE_COPIES = (r"^Hierarchy would create {} placed copies, taking at least [0-9.]+ [kMGTPE]?B, more than the "
               r"[0-9.]+ [kMGTPE]?B of memory this process may use: refused to protect memory\.$")


@pytest.mark.filterwarnings("ignore:Setting default technology")
def test_huge_arrays_are_refused_before_copying():
    leaf = kelvara.Component("LEAF").add(kelvara.Rectangle((0, 0), (1, 1))).add(kelvara.Label("x", (0, 0)))
    top = kelvara.Component("TOP").add(kelvara.Reference(leaf, columns=65535, rows=65535))
    copies = 65535 * 65535
    for call, count in ((top.flatten, 2 * copies), (top.get_structures, copies), (top.get_labels, copies),
                        (top.references[0].get_labels, copies)):
        start = time.perf_counter()
        with pytest.raises(RuntimeError, match=HUGE_COPIES.format(count)):
            call()
        assert time.perf_counter() - start < 1
    assert len(top.references) == 1 and top.structures == {}


@pytest.mark.filterwarnings("ignore:Setting default technology")
def test_huge_arrays_of_nothing_place_nothing():
    # The copy bound counts items, so arrays of an empty or skipped component pass it at any size
    # and must cost nothing per repetition.
    empty = kelvara.Component("EMPTY")
    skipped = kelvara.Component("SKIPPED").add(kelvara.Rectangle((0, 0), (1, 1)))
    top = kelvara.Component("TOP").add(kelvara.Reference(empty, columns=2 ** 31 - 1, rows=2 ** 31 - 1),
                                       kelvara.Reference(skipped, columns=2 ** 31 - 1, rows=2 ** 31 - 1))
    start = time.perf_counter()
    assert top.get_structures(skip_components=["SKIPPED"]) == {}
    assert top.get_labels() == {}
    assert top.references[0].get_structures() == {}
    assert top.references[1].get_labels() == {}
    with pytest.raises(RuntimeError, match=HUGE_COPIES.format((2 ** 31 - 1) ** 2)):
        top.get_structures()
    flat = kelvara.Component("FLAT").add(kelvara.Reference(empty, columns=2 ** 31 - 1, rows=2 ** 31 - 1))
    flat.flatten()
    assert time.perf_counter() - start < 1
    assert flat.references == [] and flat.structures == {} and flat.labels == {}


@pytest.mark.filterwarnings("ignore:Setting default technology")
@pytest.mark.parametrize("layer", [(2 ** 32 + 1, 7), (7, 2 ** 32), (2 ** 70, 0)])
def test_layer_numbers_beyond_32_bits_are_refused(layer):
    with pytest.raises(RuntimeError, match="Failed parsing expression"):
        kelvara.MaskSpec.parse(str(layer))
    with pytest.raises((TypeError, RuntimeError)):
        kelvara.MaskSpec(layer)
    component = kelvara.Component("C")
    with pytest.raises((TypeError, RuntimeError)):
        component.add(layer, kelvara.Rectangle((0, 0), (1, 1)))
    assert component.structures == {}
    assert kelvara.MaskSpec.parse("(4294967295, 7)") == kelvara.MaskSpec((4294967295, 7))


MESSAGE = "The transformed coordinates are outside the coordinate range."


def paths():
    """One path per section kind, and one with all of them whose profiles scale."""
    def start():
        return kelvara.Path((0, 0), 0.5, offset=0.25)

    everything = start().segment((4, 0)).arc(-90, 0, radius=2).turn(90, radius=2, euler_fraction=0.5)
    everything.bezier([(1, 1), (2, 0)], relative=True).parametric(("u", "u*u"), ("1", "2*u"))
    return [start().segment([(4, 0), (4, 4)]), start().arc(-90, 0, radius=2),
            start().turn(90, radius=2, euler_fraction=0.5), start().bezier([(1, 1), (2, 0), (4, 4)]),
            start().parametric(("10*u", "3*sin(pi*u)"), ("10", "3*pi*cos(pi*u)")), everything]


def shapes():
    return [kelvara.Polygon([(0, 0), (4, 0), (4, 4)]), kelvara.Rectangle((0, 0), (4, 2)),
            kelvara.Circle(2, center=(1, 1)), kelvara.Circle(2, inner_radius=1, sector=(0, 90)),
            kelvara.Label("x", (1, 1))]


def state(shape):
    if isinstance(shape, kelvara.Label):
        return repr(shape), list(shape.origin)
    if isinstance(shape, kelvara.Path):
        return repr(shape), shape.copy(), shape.x_min, shape.y_max
    return repr(shape), shape.x_min, shape.y_max


# Paths mirror about the axis end point and stay in the range on this one (see the last test); the
# other shapes mirror about the axis origin, which the diagonal's far end takes out of the range on
# the way.
DIAGONAL_MIRROR = lambda s: s.mirror((9e13, 9e13), (-9e13, -9e13))  # noqa: E731


@pytest.mark.parametrize("operation", [
    lambda s: s.translate((9e13, 0)),
    lambda s: s.translate((9.2e13, -9.2e13)),
    lambda s: s.transform(translation=(9.2e13, 0), x_reflection=True),
    lambda s: s.transform(scaling=2),
    lambda s: s.transform(rotation=30, scaling=1e300),
    lambda s: s.scale(1e300),
    lambda s: s.scale(-1e13, center=(1, 1)),
    lambda s: s.rotate(45, center=(-9e13, -9e13)),
    lambda s: s.mirror((9.2e13, 0), (9.2e13, 1)),
    DIAGONAL_MIRROR,
])
def test_transformations_leaving_the_range_change_nothing(operation):
    for shape in shapes() + paths():
        if operation is DIAGONAL_MIRROR and isinstance(shape, kelvara.Path):
            continue
        shape.translate((9e13, 0))
        before = state(shape)
        with pytest.raises(RuntimeError, match=MESSAGE):
            operation(shape)
        assert state(shape) == before, shape


@pytest.mark.parametrize("setter, value", [("x_min", 9.2e13), ("y_min", 9.2e13), ("x_max", -9.2e13)])
def test_bound_setters_leaving_the_range_change_nothing(setter, value):
    wide = [kelvara.Polygon([(0, 0), (1e12, 0), (1e12, 1e12)]), kelvara.Rectangle((0, 0), (1e12, 1e12)),
            kelvara.Circle(5e11, center=(5e11, 5e11)), kelvara.Path((0, 0), 1).segment((1e12, 1e12))]
    for shape in wide:
        before = state(shape)
        with pytest.raises(RuntimeError, match=MESSAGE):
            setattr(shape, setter, value)
        assert state(shape) == before


@pytest.mark.parametrize("origin", [(0, 9.2e13), (-9.2e13, -9.2e13)])
def test_path_origin_leaving_the_range_changes_nothing(origin):
    path = kelvara.Path((9e13, 0), 1).segment((9e13, 1e12))
    before = state(path)
    with pytest.raises(RuntimeError, match=MESSAGE):
        path.origin = origin
    assert state(path) == before


def test_transformations_within_the_range_still_apply():
    polygon = kelvara.Polygon([(0, 0), (4, 0), (4, 4)]).translate((9e13, 0)).translate((-9e13, 0))
    assert polygon == kelvara.Polygon([(0, 0), (4, 0), (4, 4)])
    assert polygon.translate((9.2e13, 0)).x_max == pytest.approx(9.2e13 + 4)
    label = kelvara.Label("x", (1, 1)).rotate(90, center=(9e13, 0))
    assert list(label.origin) == [9e13 - 1, 1 - 9e13]
    for path in paths()[:-1]:
        far = path.copy().translate((9e13, 0)).mirror((9e13, 9e13), (-9e13, -9e13))
        near = path.copy().mirror((1, 1)).translate((0, 9e13))
        assert numpy.array(far.bounds()) == pytest.approx(numpy.array(near.bounds()), abs=0.02)
    # Integer points come back exactly.
    for path in (paths()[0], paths()[3]):
        assert path.copy().translate((9e13, 0)).translate((-9e13, 0)) == path
