"""Writes the seed corpus of the fuzz harnesses with the package itself.

Run from the repository (`make fuzz-seeds`): the package of this checkout writes native kvx bytes
and JSON store documents of every record kind (polygons with holes, rectangles, circles, labels,
paths with every section kind, properties, expressions, interpolators, random variables, the
basic technology with its layer, mask, extrusion and port specifications, solids, and 3D ports with
their modes), and
the geometry harnesses get inputs in their own byte form, the GDSII and OASIS readers files built record by
record. Existing seeds are replaced.
"""

import json
import os
import shutil
import struct
import sys
import tempfile
from pathlib import Path

import kelvara as k
import zentrel
from kelvara import extension as ext

HERE = Path(__file__).resolve().parent
SEEDS = HERE / "seeds"
# The GDSII byte strings of the load tests.
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
from gdsii_records import peer_library, sample_library  # noqa: E402
import oasis_records as oas  # noqa: E402
import kvx6_fixtures as kvx6  # noqa: E402
import kvx6_shape_records as k6  # noqa: E402


class SeedModel(k.Model):
    """A model written in Python, as the records of models hold them."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)


def properties(**values):
    return k.Properties(**values)


def objects():
    """(name, objects) pairs: each gives one kvx seed and one store document seed."""
    polygon = k.Polygon([(0, 0), (10, 0), (10, 10), (0, 10)], holes=[[(2, 2), (4, 2), (4, 4)]])
    polygon.properties = properties(name="holey", value=[1, 2.5, "x"])
    rectangle = k.Rectangle((0, 0), (3, 2), rotation=15)
    circle = k.Circle(2, (1, 1), inner_radius=1, sector=(0, 270))
    full_circle = k.Circle(1.5)
    label = k.Label("text", (1, 2), anchor="S", rotation=30, scaling=2, x_reflection=True)
    sections = (
        k.Path((0, 0), 1)
        .segment([(5, 0), (5, 5)], width=(0.5, 1, "smooth"))
        .arc(0, 90, 3)
        .arc(90, 180, (3, 2))
        .arc(180, 90, 4, euler_fraction=0.5)
        .turn(90, 2)
        .s_bend((8, 3), relative=True)
        .bezier([(25, 10), (25, 15), (30, 15)])
        .parametric(("10*u", "3*sin(pi*u)"), ("10", "3*pi*cos(pi*u)"), width=(1, 2, "linear"))
    )
    offset_path = k.Path((0, 0), 2, offset=0.5).segment((4, 0), offset=(0.5, -0.5, "linear")).turn(-90, 3)
    expression = k.Expression("u", [("a", 2), ("b", "u^(a - 1)"), "a * b"])
    interpolator = k.Interpolator([0, 1, 2], [[-1, 1, 1], [0, -1, -2]])
    variable = k.RandomVariable("w", value=0.5, stdev=0.01)
    choice = k.RandomVariable("c", values=[1, 2, 3])
    bag = properties(a=1, b=[1.5, "two", 3], d=b"bytes")
    model = SeedModel(coeff=[1, 2.5, "x"], name="m")
    model.random_variables = [k.RandomVariable("m", value=1.0, stdev=0.1)]
    native = {"nested": (1, 2), "complex": 3 + 4j, "flag": True, "none": None, "list": [1, "x", 2.5]}
    pole_residue = k.PoleResidueMatrix([-1 + 2j, -1 - 2j, -0.5], {
        ("P0@0", "P1@0"): [1 - 1j, 1 + 1j, 0.25, 0.1], ("P1@0", "P0@0"): [0, 0, 0.5, -0.2]},
        ports={"P2": None}, delays={("P0@0", "P1@0"): 1e-12})
    s_matrix = k.SMatrix([1e9, 2e9], {("A@0", "B@0"): [1, 2j], ("B@0", "A@0"): [0.5, -0.5]},
                         {"B": k.GaussianPort((0, 0, 1), (0, 0, -1), 2.5)})
    s_matrix.properties = properties(kind="s")
    terminal = k.Terminal((1, 0), k.Rectangle((0, 0), (1, 1)))
    terminal_matrices = [t([1e9], {("a", "b"): [1 - 1j]}, {"a": terminal, "c": None})
                         for t in (k.YMatrix, k.ZMatrix, k.MNAMatrix)]
    oxide, silicon = zentrel.Medium(permittivity=2.1), zentrel.Medium(permittivity=12.0)
    square = k.Polygon([(0, 0), (1, 0), (1, 1), (0, 1)])
    extruded = k.Extruded(silicon, square, (-1, 1), (0.5, -0.5), "x")
    slab = k.Extruded(oxide, square, (0, 2))
    tetra = k.Polyhedron(oxide, [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
                         [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)])
    solid = k.ConstructiveSolid([extruded, tetra], [slab], "-", oxide)
    fiber = k.FiberPort((0, 0, 2), (1, 0, 0), (3, 4), (-1, 1), [(square, silicon), (square, oxide)], 2, "TM", 1.5, 1)
    gaussian = k.GaussianPort((0, 0, 1), (0, 0, -1), 2.5, 1.0, 45, 1e-3)
    fiber_matrix = k.SMatrix([1e9], {("F@0", "F@1"): [0.5]}, {"F": fiber})
    return [
        ("polygon", [polygon]),
        ("rectangle", [rectangle]),
        ("circles", [circle, full_circle]),
        ("label", [label]),
        ("path_sections", [sections]),
        ("path_offset", [offset_path]),
        ("expression", [expression]),
        ("interpolator", [interpolator]),
        ("pole_residue_matrix", [pole_residue]),
        ("random_variables", [variable, choice]),
        ("properties", [bag]),
        ("native", [native, 7, "text"]),
        ("technology", [k.basic_technology()]),
        ("model", [model]),
        ("s_matrix", [s_matrix]),
        ("terminal_matrices", terminal_matrices),
        ("solids", [extruded, slab, tetra, solid]),
        ("port_modes", [fiber, gaussian, fiber_matrix]),
        ("everything", [polygon, rectangle, circle, label, sections, expression, interpolator, variable, bag]),
    ]


def kvx_bytes(values):
    """Native bytes of the values, through a file written by the package."""
    handle, name = tempfile.mkstemp(suffix=".kvx")
    os.close(handle)
    try:
        k.write_kvx(name, *values)
        return Path(name).read_bytes()
    finally:
        os.unlink(name)


def polygon_bytes(polygons, large):
    """The geometry harnesses' byte form of a polygon set (see fuzz/entries.cpp)."""
    out = bytearray([len(polygons)])
    for rings in polygons:
        exterior, holes = rings[0], rings[1:]
        for index, ring in enumerate([exterior] + holes):
            out.append(len(ring) - 1)
            for x, y in ring:
                for value in (x, y):
                    if large:
                        out.append(0)
                        out += struct.pack("<q", value)
                    else:
                        out.append(1)
                        out += struct.pack("<h", value // 100)
            if index == 0:
                out.append(len(holes))
    return bytes(out)


def geometry_seeds():
    square = [[(0, 0), (100000, 0), (100000, 100000), (0, 100000)]]
    holed = [[(0, 0), (300000, 0), (300000, 300000), (0, 300000)],
             [(100000, 100000), (100000, 200000), (200000, 200000), (200000, 100000)]]
    shifted = [[(50000, 50000), (150000, 50000), (150000, 150000), (50000, 150000)]]
    far = 4 * 10**18
    huge = [[(-far, -far), (far, -far), (far, far), (-far, far)]]
    sliver = [[(-far, 0), (-2575700, 2323300), (-2717200, 2464800), (-far, 0), (-1000000, 0)]]
    small = polygon_bytes([square, holed], False) + polygon_bytes([shifted], False)
    large = polygon_bytes([huge, sliver], True) + polygon_bytes([square], True)
    distance_small = bytes([1]) + struct.pack("<h", 10)
    distance_large = bytes([0]) + struct.pack("<q", 10**17)
    return {
        "boolean": {"small": bytes([0]) + small, "large": bytes([3]) + large},
        "offset": {"small": bytes([1]) + distance_small + small,
                   "large": bytes([0]) + distance_large + large},
        "heal": {"small": distance_small + small, "large": distance_large + large},
        "intersection_test": {"small": small, "large": large},
    }


def mask_expression_seeds():
    """Mask expression texts: every operator, names of the harness's technology, numbers."""
    texts = [
        "",
        "()",
        "(1, 0) - (2, 0)",
        "'A' * (3, 0)**0.5",
        "((1, 0) + (2, 0))**(-0.2)@(1, 2)",
        "(1, 0)@(1e-3, -2) ** 0x1p-2 ^ -'B' + - - \"C\"",
        "((((1, 0)))) * (2, 1) * (2, 1) - (4294967297, 7)",
    ]
    return {f"text_{i}": text.encode() for i, text in enumerate(texts)}


def gdsii_written():
    """A small hierarchy written by the package's own GDSII writer."""
    child = k.Component("CHILD")
    child.add((1, 0), k.Rectangle((0, 0), (2, 1)), k.Circle(2, (10, 10)))
    child.add((2, 0), k.Path((0, 0), 0.5).segment([(5, 0), (5, 5)]))
    child.add((3, 0), k.Label("pin", (1, 0.5), anchor="S", rotation=90))
    top = k.Component("TOP")
    top.add(k.Reference(child, (10, 0), rotation=90, x_reflection=True))
    top.add(k.Reference(child, (0, 20), columns=3, rows=2, spacing=(7, 9)))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "seed.gds")
        ext.write_layout(path, top)
        return Path(path).read_bytes()


def oasis_written():
    """The GDSII seed's hierarchy written by the package's own OASIS writer, compressed and not."""
    child = k.Component("CHILD")
    child.add((1, 0), k.Rectangle((0, 0), (2, 1)), k.Circle(2, (10, 10)))
    child.add((2, 0), k.Path((0, 0), 0.5).segment([(5, 0), (5, 5)]))
    child.add((3, 0), k.Label("pin", (1, 0.5)))
    child.properties = k.Properties(kind="cell", values=[1, 2.5])
    top = k.Component("TOP")
    top.add(k.Reference(child, (10, 0), rotation=90, x_reflection=True))
    top.add(k.Reference(child, (0, 20), columns=3, rows=2, spacing=(7, 9)))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "seed.oas")
        ext.write_layout(path, top)
        return Path(path).read_bytes()


def oasis_peer_names():
    """Names other writers put in OASIS: a space, a non-ASCII byte, and both in a name table."""
    return oas.oasis(oas.cell("a b"), oas.rectangle(1, 0, 0, 0, 5, 5), oas.cell(b"T\xe9P"),
                     oas.placement("a b", 0, 0), oas.placement(None, 10, 0, reference=0),
                     oas.cellname("n\xa0m", 0))


def oasis_records():
    """Rare records built byte by byte: every point-list and repetition type, trapezoids,
    properties with forward names, a compressed block and a signature."""
    u, g = oas.uint, oas.g_delta
    shapes = [
        oas.polygon(1, 0, oas.point_list(0, [oas.sint(10), oas.sint(5)]), 0, 0),
        oas.polygon(1, 0, oas.point_list(3, [oas.three_delta(0, 10), oas.three_delta(5, 5)]), 0, 0),
        oas.polygon(1, 0, oas.point_list(5, [g(1, 0), g(1, 0), g(0, 3)]), 0, 0),
        oas.rectangle(2, 0, 0, 0, 5, 5, oas.repetition_bytes(11, u(1), u(2), g(10, 3), g(-30, 8))),
        oas.rectangle(2, 0, 0, 0, 5, 5, oas.repetition_bytes(5, u(1), u(3), u(10), u(20))),
        oas.rectangle(2, 0, 0, 0, 5, 5, oas.repetition_bytes(0)),
        oas.trapezoid(23, 3, 0, 100, 50, 0, 0, a=20, b=-30),
        oas.ctrapezoid(4, 0, 20, 0, 0, h=3),
        oas.path(5, 0, 5, oas.point_list(2, [oas.two_delta(0, 50)]), 0, 0, scheme=0b1111, extensions=(3, 7)),
        oas.circle(6, 0, 10, 0, 0),
    ]
    records = [
        oas.prop("lib", oas.value_string("x")),
        oas.cell_ref(0),
        oas.prop("p", oas.value_unsigned(2)),
        oas.placement(None, 100, 0, reference=1),
        oas.text(None, 5, 0, 1, 2, reference=0),
        oas.XYRELATIVE,
        *shapes[:3],
        oas.prop(None, oas.value_propstring(4), oas.value_real(1, 3), reference=7),
        oas.LAST_PROPERTY,
        oas.cblock(*shapes[3:]),
        oas.cell("CHILD"),
        oas.cellname("TOP", 0),
        oas.cellname("CHILD", 1),
        oas.textstring("label", 0),
        oas.propname("named", 7),
        oas.propstring("far away", 4),
    ]
    return oas.oasis(*records, scheme=1)
def touchstone_seeds():
    """Touchstone files: both layouts, every data format, triangle matrices, noise data, and a
    file written by the package."""
    texts = {
        "v1_ri": "! two ports\n# MHz S RI R 50\n100 0.1 0 0.2 0 0.3 0 0.4 0\n200 0.5 0 0.6 0 0.7 0 0.8 0\n",
        "v1_noise": "# GHz S MA\n1 1 90 0 0 0 0 1 0\n2 1 0 0 0 0 0 1 0\n1 0.5 10 0.1 1\n",
        "v1_four_ports": "# Hz S DB\n1 " + "\n".join(" ".join("-3 45" for _ in range(4)) for _ in range(4)) + "\n",
        "v2_upper": ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 3\n[Matrix Format] Upper\n"
                     "[Number of Frequencies] 1\n[Reference] 50 50 75\n[Network Data]\n"
                     "5 1 0 2 0 3 0 4 0 5 0 6 0\n[Noise Data]\n1 2 3\n[End]\n"),
        "v2_two_port": ("[Version] 2.0\n# GHz S MA\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n"
                        "[Begin Information]\nx\n[End Information]\n[Network Data]\n1 1 0 2 0 3 0 4 0\n"
                        "2 1 0 2 0 3 0 4 0\n[End]\n"),
    }
    seeds = {name: text.encode() for name, text in texts.items()}
    matrix = k.SMatrix([1e9, 2e9], {("P0@0", "P1@0"): [0.5, 0.25j], ("P1@0", "P0@0"): [1, -1]})
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "seed.s2p")
        matrix.write_snp(path)
        seeds["written"] = Path(path).read_bytes()
    return seeds


def kvx6_seeds():
    """Legacy files (versions 1 to 6): tables, object headers and component records."""
    seeds = {}
    for version in (1, 2, 3, 6):
        writer = kvx6.Kvx6Writer(version, grid=5, tolerance=250)
        technology = writer.record(kvx6.TECHNOLOGY, writer.header())
        writer.list_technology(technology, "T", "1")
        leaf = kvx6.add_component(writer, "leaf", technology, explicit=False,
                                  properties={"k": [1, 2.5, "x", [3, "y"]]})
        kvx6.add_component(writer, "top", technology, models=[("m", leaf)], structures=[((1, 0), [leaf])],
                           active_optical="m", active_electrical="e")
        writer.root_properties = {"note": ["seed"]}
        seeds[f"components_v{version}"] = writer.finish()
    return seeds


def kvx6_shapes_seeds():
    """Legacy record areas (see fuzz/entries.cpp): a version byte, then the first record and the
    records it refers to. The area starts at location 30; the harness holds a medium at location 1
    and a port specification at 3."""
    def area(version, *records):
        return bytes([version - 1]) + b"".join(records)

    def leading(make):
        """The record `make(location)` whose referenced record follows it at `location`."""
        location = 30
        while True:
            record = make(location)
            if 30 + len(record) == location:
                return record
            location = 30 + len(record)

    seeds = {}
    for v in (2, 5, 6):
        seeds[f"rectangle_v{v}"] = area(v, k6.rectangle(v, (10, 20), (-300, 200), 30.0))
        seeds[f"circle_v{v}"] = area(v, k6.circle(v, (50, 40), (7, 8), (20, 10), (90, 30), 15.0, 64))
        seeds[f"polygon_v{v}"] = area(v, k6.polygon(v, [(0, 0), (300, 0), (300, 300)], [[(10, 10), (20, 10), (20, 20)]]))
        expr = k6.expression(["u"], [("x", "10 * u", 0.0), ("y", "u ^ 2", 0.0), ("dx", "10", 0.0), ("dy", "2 * u", 0.0)])
        profile = k6.expression(["u"], [("w", "1 + u", 0.0), ("dw", "1", 0.0)])
        sections = [
            k6.section(v, 0, k6.constant(1000), k6.linear(0, 50), k6.segment_fields([(0, 0), (5000, 0), (5000, 5000)])),
            k6.section(v, 1, k6.smooth(1000, 2000), k6.constant(0), k6.arc_fields((0, 0), (3000, 2000), (0, 0), 0, 90, 10)),
            k6.section(v, 2, k6.parametric(v, profile, 1000.0, 5.0), k6.constant(0), k6.euler_fields((0, 0), (0, 0), 4000.7, 0, 90, 0.4)),
            k6.section(v, 3, k6.slice_of(k6.slice_of(k6.linear(100, 900), 0.2, 0.8), 0, 0.5), k6.constant(0),
                       k6.points([(0, 0), (1000, 0), (1000, 1000), (2000, 1000)])),
            k6.section(v, 4, k6.constant(500), k6.constant(0), k6.parametric_fields(expr, (0, 0), 30, 1, True)),
        ]
        seeds[f"path_v{v}"] = area(v, k6.path(v, sections, (100, 200), 1000, 0, (True, False), True, (10.0, 20.0)))
        seeds[f"polyhedron_v{v}"] = area(v, k6.polyhedron(v, 1, [(0, 0, 0), (10, 0, 0), (0, 10, 0), (0, 0, 10)],
                                                          [(0, 1, 2), (0, 1, 3), (0, 2, 3), (1, 2, 3)]))
        face = k6.rectangle(v, (0, 0), (100, 100))
        solid = leading(lambda at: k6.extruded(v, 1, at, (-5, 5), 2, (1, -1)))
        seeds[f"extruded_v{v}"] = area(v, solid, face)
        operand = k6.polyhedron(v, 1, [(0, 0, 0), (10, 0, 0), (0, 10, 0), (0, 0, 10)], [(0, 1, 2), (0, 1, 3)])
        combined = leading(lambda at: k6.constructive(v, 1, [at, at], [at], 2))
        seeds[f"constructive_v{v}"] = area(v, combined, operand)
        seeds[f"port_v{v}"] = area(v, k6.port(v, (149, 149), 90.0, 3, True, False, -250))
        seeds[f"gaussian_v{v}"] = area(v, k6.gaussian_port(v, (149, -149, 26), (0, 0, 2), 2.5, 1.0, 45.0, 1e-3))
        fiber = leading(lambda at: k6.fiber_port(v, (0, 0, 0), (1, 0, 0), (500, 400), (-10, 10), 1.45, 2, 1, 2,
                                                 [(at, 1)]))
        seeds[f"fiber_v{v}"] = area(v, fiber, face)
    return seeds


class SeedStepper(k.TimeStepper):
    """A time stepper written in Python, as the records of time steppers hold them."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)


def time_series_samples():
    """The series of the time-series tests: the worked example, an empty one, odd values and keys."""
    worked = k.TimeSeries({"P0@0": [0, 1, 2, 3], "T1": [-1, -2, -3]}, 1e-10, time_index=5)
    worked.properties = properties(note="worked")
    return {
        "worked": worked,
        "empty": k.TimeSeries({}, 1.0),
        "odd": k.TimeSeries({"a": [1, 2j], "b": [float("nan"), -0.0], "\u00e9" * 100: [1]}, 1e-12, -(2**53) - 1),
    }


def native_series_record(series):
    """The native record of a series alone (stream without properties)."""
    keys, matrix = series._raw_data
    out = bytearray([30])
    out += varint(len(keys)) + varint(len(series))
    for value in matrix.ravel():
        out += struct.pack("<dd", value.real, value.imag)
    for key in keys:
        data = key.encode()
        out += varint(len(data)) + data
    out += struct.pack("<dd", series.time_step, float(series.time_index))
    return bytes(out)


def varint(value):
    """The native stream's varint, for values below 16512."""
    if value < 128:
        return bytes([value])
    rest = value - 128
    return bytes([0x80 | (rest & 0x3F), rest >> 6])


def time_record_seeds():
    """(harness, name, bytes) seeds of the time-series and time-stepper record harnesses."""
    import json

    stepper = SeedStepper(k=[1, 2.5, "x"], name="s")
    stepper.random_variables = [k.RandomVariable("v", value=1.0, stdev=0.1)]
    k.register_time_stepper_class(SeedStepper)
    seeds = []
    for name, series in time_series_samples().items():
        seeds.append(("time_records", f"{name}.kvx", b"\0" + native_series_record(series)))
        _, document = ext._export(series, filename=None)
        (record,) = [v for v in json.loads(document)["data"].values() if v.get("type") == 30]
        seeds.append(("time_records", f"{name}.json", b"\1" + json.dumps(record).encode()))
        seeds.append(("py_time_records", f"{name}.kvx", b"\0" + kvx_bytes([series, stepper])))
        seeds.append(("py_time_records", f"{name}.json", b"\1" + ext._export(series, stepper, filename=None)[1]))
    _, document = ext._export(stepper, filename=None)
    (record,) = [v for v in json.loads(document)["data"].values() if v.get("type") == 31]
    seeds.append(("time_records", "stepper.json", b"\1" + json.dumps(record).encode()))
    return seeds


def time_domain_model_samples():
    """The models of the time-domain model tests: stepped with poles and a fractional delay, with
    delays of whole steps and a fraction alone, and one without a time step."""
    matrix = k.PoleResidueMatrix([complex(-2e11, 5e11), -3e10], {("in", "out"): [1e11, 2e10, 0.3]},
                                 delays={("in", "out"): 2.4e-12})
    stepped = k.TimeDomainModel(matrix, 1e-12)
    stepped.properties = properties(tag="stored")
    stepped.step(k.TimeSeries({"in": [1.0, -0.5j, 0.25]}, 1e-12), show_progress=False)
    delays = k.PoleResidueMatrix([], {("a", "b"): [2.0], ("b", "a"): [3.0], ("a", "a"): [0.0]},
                                 delays={("b", "a"): 2e-12, ("a", "b"): 0.5e-12})
    delayed = k.TimeDomainModel(delays, 1e-12)
    delayed.step(k.TimeSeries({"a": [1.0, 2.0], "b": [0.0, 1j]}, 1e-12), show_progress=False)
    return {
        "stepped": stepped,
        "delays": delayed,
        "unset": k.TimeDomainModel(k.PoleResidueMatrix([-1e11], {("a", "b"): [1e11, 0.0]}), 0.0),
    }


def time_domain_model_seeds():
    """(harness, name, bytes) seeds of the time-domain model record harnesses."""
    import json

    seeds = []
    for name, model in time_domain_model_samples().items():
        seeds.append(("time_domain_model_records", f"{name}.kvx", b"\0" + kvx_bytes([model])))
        _, document = ext._export(model, filename=None)
        (record,) = [v for v in json.loads(document)["data"].values() if v.get("type") == 29]
        seeds.append(("time_domain_model_records", f"{name}.json", b"\1" + json.dumps(record).encode()))
        seeds.append(("py_time_domain_model", f"{name}.kvx", b"\0" + kvx_bytes([model])))
        seeds.append(("py_time_domain_model", f"{name}.json", b"\1" + document))
    return seeds


def verification_seeds():
    """Results read back from the KLayout dump macros, as the verification tests see them, each
    followed by a NUL byte and the placements of a written schematic."""
    drc = {"description": "checks", "generator": "tests", "top_cell": "TOP",
           "categories": [{"name": "A", "description": "outer"}, {"name": "A.B", "description": ""}],
           "cells": [{"name": "SUB", "variant": "1", "references": [
               {"parent": "TOP", "x": 1.5, "y": 2.25, "rotation": 90.0, "mirror": True, "scale": 1.0}]}],
           "total": 3, "markers": [
               {"kind": "edge_pair", "edges": [[[0, 0], [1, 0]], [[0, 1], [1, 1]]], "symmetric": False,
                "category": "A.B", "cell": "TOP"},
               {"kind": "value", "value": "", "category": "A", "cell": "SUB:1"}]}
    lvs = {"unit": 0.001, "layout": {"top_circuit": "TOP", "circuits": []}, "comparisons": [],
           "messages": [], "extraction_messages": [],
           "schematic": {"top_circuit": None, "circuits": [
               {"name": "LVS_TOP", "subcircuits": [{"id": 1, "name": "0"}, {"id": 2, "name": "1"},
                                                   {"id": 3, "name": "X7"}]},
               {"name": 5, "subcircuits": [{"name": "0"}]}]}}
    placements = {"lvs_top": [{"x": 0.0, "y": 0.0, "rotation": 0.0, "mirror": False, "scale": 1.0}, None]}
    return {
        "drc": json.dumps(drc).encode(),
        "lvs_placements": json.dumps(lvs).encode() + b"\0" + json.dumps(placements).encode(),
        "trailing_text": b'{"a": 1} trailing',
    }


def lvs_database_seeds():
    """LVS database texts as KLayout writes them: a MOS3 extraction compared against a MOS4
    schematic (the verification tests' case), and log entries with every field."""
    mos3 = "#%lvsdb-klayout\nJ(\n W(TOP)\n U(0.001)\n L(l3 '2/0')\n L(l5 '3/0')\n L(l6 '3/1')\n L(l4 '4/0')\n L(l2)\n C(l3 l3)\n C(l5 l5 l6 l4)\n C(l6 l5)\n C(l4 l5 l4 l2)\n C(l2 l4 l2)\n K(NMOS MOS3)\n D(D$NMOS NMOS\n  T(S\n   R(l2 (-1500 -500) (1300 1000))\n  )\n  T(G\n   R(l3 (-200 -500) (400 1000))\n  )\n  T(D\n   R(l2 (200 -500) (1300 1000))\n  )\n )\n X(TOP\n  R((0 -500) (3000 2000))\n  N(1 I(S)\n   R(l5 (0 0) (800 800))\n   J(l6 S (-400 -400))\n   R(l4 (-200 -200) (400 400))\n   R(l2 (-600 -600) (1300 1000))\n  )\n  N(2 I(D)\n   R(l5 (2200 0) (800 800))\n   J(l6 D (-400 -400))\n   R(l4 (-200 -200) (400 400))\n   R(l2 (-1100 -600) (1300 1000))\n  )\n  N(3\n   R(l3 (1300 -500) (400 2000))\n  )\n  P(1 I(S))\n  P(2 I(D))\n  D(1 D$NMOS\n   Y(1500 500)\n   E(L 0.4)\n   E(W 1)\n   E(AS 1.3)\n   E(AD 1.3)\n   E(PS 4.6)\n   E(PD 4.6)\n   T(S 1)\n   T(G 3)\n   T(D 2)\n  )\n )\n)\nH(\n K(NMOS MOS4)\n X(TOP\n  N(1 I(S))\n  N(2 I(D))\n  N(3 I(G))\n  P(1 I(S))\n  P(2 I(D))\n  D(1 NMOS\n   I('1')\n   E(L 400000)\n   E(W 1000000)\n   E(AS 0)\n   E(AD 0)\n   E(PS 0)\n   E(PD 0)\n   T(S 1)\n   T(G 3)\n   T(D 2)\n   T(B 1)\n  )\n )\n)\nZ(\n X(TOP TOP X\n  L(\n   M(E B('Net S is not matching any net from reference netlist'))\n   M(E B('Net D is not matching any net from reference netlist'))\n   M(E B('Net $3 is not matching any net from reference netlist'))\n  )\n  Z(\n   N(() 2 0)\n   N(() 3 0)\n   N(() 1 0)\n   N(3 () 0)\n   N(2 () 0)\n   N(1 () 0)\n   P(() 1 1)\n   P(() 0 1)\n   P(1 () 1)\n   P(0 () 1)\n   D(() 1 0)\n   D(1 () 0)\n  )\n )\n)\n"
    log = "Z(\n X(TOP TOP X\n  L(\n   M(E B('text \\n \\101') C(TOP) N(n1) X(cat 'desc') Q('(0,0;0,1;1,1;1,0/0.2,0.2;0.2,0.4;0.4,0.4)'))\n  )\n )\n)\n"
    return {"mos3.lvsdb": mos3.encode(), "log_entries.lvsdb": log.encode()}


def calibre_database_seeds():
    """The Calibre results databases of the reader's tests, after a limit byte (0: no limit)."""
    import test_verification_calibre_database as tests
    seeds = {"database": tests.DATABASE, "shared": tests.SHARED}
    for number, (text, _, _) in enumerate(tests.DAMAGED):
        seeds[f"damaged_{number}"] = text
    return {name: b"\x00" + text.encode() for name, text in seeds.items()}


def viewport_sidecar_seeds():
    """The sidecar files the viewport writes for the GDSII and OASIS seeds (each opened once into
    an empty cache directory)."""
    layouts = {"gdsii_records.gds": sample_library(), "gdsii_written.gds": gdsii_written(),
               "oasis_records.oas": oasis_records(), "oasis_written.oas": oasis_written()}
    seeds = {}
    with tempfile.TemporaryDirectory() as folder:
        for name, data in layouts.items():
            source = os.path.join(folder, name)
            cache = os.path.join(folder, name + ".cache")
            with open(source, "wb") as out:
                out.write(data)
            try:
                ext._ViewportScene.open(source, cache_dir=cache)
            except RuntimeError:
                continue
            for entry in sorted(os.listdir(cache)):
                if entry.endswith(".qxvs"):
                    with open(os.path.join(cache, entry), "rb") as sidecar:
                        seeds[name.replace(".", "_") + ".qxvs"] = sidecar.read()
    return seeds


def fnv1a(data, state=0xCBF29CE484222325):
    for byte in data:
        state = ((state ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return state


def viewport_direct_field_seeds():
    """The `.qxvl` file of the direct-field harness's scene: a flat top cell with a box over
    [0, 1024000] x [0, 2000] on layer 0 and one over its right half on layer 1, a 1,024 x 2 field
    of two planes. The replay test checks that these bytes are the ones the writer makes."""
    width, height, layers = 1024, 2, [0, 1]
    plane = width * height
    values_at = 112 + 16 * len(layers)
    size = values_at + 4 * plane * len(layers)
    head = b"QXVL" + struct.pack("<HHIIQQQQ4qIIIIQQ", 1, 1, 0x01020304, 112, size, 0x5EED, 0, 0,
                                 0, 0, 1024000, 2000, width, height, len(layers), 1, 112, values_at)
    for p, layer in enumerate(layers):
        head += struct.pack("<IIQ", layer, 0, values_at + 4 * p * plane)
    values = [1.0] * plane + [1.0 if column >= width // 2 else 0.0 for _ in range(height) for column in range(width)]
    data = bytearray(head + struct.pack(f"<{len(values)}f", *values))
    data[32:40] = struct.pack("<Q", fnv1a(data[40:]))
    return {"written.qxvl": bytes(data)}


def write(harness, name, data):
    folder = SEEDS / harness
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    shutil.rmtree(SEEDS, ignore_errors=True)
    for name, values in objects():
        data = kvx_bytes(values)
        write("kvx_stream", name, data)
        if any(isinstance(v, k.Path) for v in values):
            write("path_outline", name, data)
        _, document = ext._export(*values, filename=None)
        write("store_document", name + ".json", document)
    for name, data in kvx6_seeds().items():
        write("kvx6_stream", name, data)
    for name, data in mask_expression_seeds().items():
        write("mask_expression", name, data)
    for harness, seeds in geometry_seeds().items():
        for name, data in seeds.items():
            write(harness, name, data)
    write("gdsii_reader", "records", sample_library())
    write("gdsii_reader", "written", gdsii_written())
    write("gdsii_reader", "peer_records", peer_library())
    write("oasis_reader", "records", oasis_records())
    write("oasis_reader", "written", oasis_written())
    write("oasis_reader", "peer_names", oasis_peer_names())
    for name, data in touchstone_seeds().items():
        write("touchstone_reader", name, data)
    for name, data in kvx6_shapes_seeds().items():
        write("kvx6_shapes", name, data)
    for harness, name, data in time_record_seeds():
        write(harness, name, data)
    for harness, name, data in time_domain_model_seeds():
        write(harness, name, data)
    for name, data in verification_seeds().items():
        write("verification_results", name, data)
    for name, data in calibre_database_seeds().items():
        write("calibre_results_database", name, data)
    for name, data in viewport_sidecar_seeds().items():
        write("viewport_sidecar", name, data)
    for name, data in viewport_direct_field_seeds().items():
        write("viewport_direct_field", name, data)
    for name, data in lvs_database_seeds().items():
        write("py_lvs_database", name, data)
    for harness in sorted(p.name for p in SEEDS.iterdir()):
        print(f"{harness}: {len(list((SEEDS / harness).iterdir()))} seeds")


if __name__ == "__main__":
    main()
