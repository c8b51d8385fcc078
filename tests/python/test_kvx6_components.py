"""Legacy files of components holding every record kind load equal to the same design built in
memory, and every shared record is decoded once."""

import pytest
import zentrel

import kelvara
from kelvara import extension

import kvx6_record_writers as w
import kvx6_shape_records as s
from kvx6_fixtures import add_component

VERSIONS = [2, 3, 5, 6]
DB = 100000


class LegacyComponentModel(kelvara.Model):
    decoded = 0

    def __init__(self, *, coeff=1):
        super().__init__(coeff=coeff)

    def start(self, component, frequencies, **kwargs):
        return kelvara.SMatrix(list(frequencies), {})

    @classmethod
    def _from_kvx6_bytes(cls, data):
        cls.decoded += 1
        return cls(**extension._kvx6_from_bytes(data))


@pytest.fixture
def registry(registry):
    kelvara.register_model_class(LegacyComponentModel)
    return registry


def tagged_dict(items):
    """Tagged dict whose values are tagged bytes already."""
    return w.Raw(b"\x07" + w.uvarint(len(items)) + b"".join(w.tagged(k) + v for k, v in items.items()))


def design(version):
    """The legacy file bytes and the components built in memory: a leaf holding every kind of
    structure, port, label and model, a holder whose parametric data holds 3D structures and an S
    matrix, and a top placing the leaf twice with virtual connections."""
    oxide, silicon = zentrel.Medium(permittivity=2.1), zentrel.Medium(permittivity=12.0)
    strip = kelvara.PortSpec("Strip", 0.5, (-1, 1))
    technology = kelvara.Technology("T", "1", {}, [], {"strip": strip}, oxide)

    expression = kelvara.Expression("u", [("x", "10 * u"), ("y", "2 * u^2"), ("dx", "10"), ("dy", "4 * u")])
    path = kelvara.Path((0, 0), 1, scale_profile=False).segment((10, 0)).arc(-90, 0, 5)
    path.bezier([(20, 5), (20, 10)]).parametric(expression)
    rectangle = kelvara.Rectangle(center=(1, 2), size=(3, 4), rotation=30)
    circle = kelvara.Circle((2, 1), (5, 5), inner_radius=(1, 0.5), sector=(30, 90), rotation=15, min_evals=64)
    polygon = kelvara.Polygon([(0, 0), (10, 0), (10, 10)])
    label = kelvara.Label("text", (3, 4), "SE", 90, 2.5)
    square = kelvara.Polygon([(0, 0), (1, 0), (1, 1), (0, 1)])
    extruded = kelvara.Extruded(silicon, square, (-1, 1), (0.5, -0.5), "x")
    slab = kelvara.Extruded(oxide, square, (0, 2))
    solid = kelvara.ConstructiveSolid([extruded], [slab], "-", oxide)
    s_matrix = kelvara.SMatrix([1e14, 2e14], {("P0@0", "P1@0"): [0.5 + 1j, -0.25j]})
    port = kelvara.Port((0, 0), 180, strip, extended=False, inverted=True, bend_radius=2)
    gaussian = kelvara.GaussianPort((0, 0, 1), (0, 0, -1), 2.5, 1.0, 45, 1e-3)
    fiber = kelvara.FiberPort((0, 0, 2), (1, 0, 0), (3, 4), (-1, 1), [(square, silicon)], 2, "TE", 1.5, 1)
    model = LegacyComponentModel(coeff=3)

    leaf = kelvara.Component("leaf", technology)
    leaf.add((1, 0), rectangle, circle, polygon, path)
    leaf.add((2, 0), label)
    leaf.add_port({"P0": port})
    leaf.add_port({"G": gaussian, "F": fiber})
    leaf.add_model(model, "m", set_active="optical")
    holder = kelvara.Component("holder", technology)
    holder.parametric_kwargs = {"solid": solid, "slab": slab, "s": s_matrix}
    top = kelvara.Component("top", technology)
    first = kelvara.Reference(leaf, (1, 2), 90, 2.0, True, 2, 3, (40, 50))
    second = kelvara.Reference(leaf, (100, 0))
    top.add(first, second)
    top.add_virtual_connection(second, "P0", first, "P0")
    top.add_virtual_connection(second, "G", second, "F")

    f = w.LegacyFile(version)
    tech_location = w.technology(f, technology, version)
    f.technology(tech_location, "T", "1", explicit=False)
    spec = w.port_spec(f, strip, version)
    oxide_at, silicon_at = w.medium(f, oxide, version), w.medium(f, silicon, version)
    width, offset = s.constant(DB), s.constant(0)
    sections = [
        s.section(version, 0, width, offset, s.segment_fields([(0, 0), (10 * DB, 0)], -1.0)),
        s.section(version, 1, width, offset, s.arc_fields((0, 0), (5 * DB, 5 * DB), (10 * DB, 5 * DB), -90, 0, 0)),
        s.section(version, 3, width, offset, s.points([(15 * DB, 5 * DB), (20 * DB, 5 * DB), (20 * DB, 10 * DB)]),
                  max_evals=10000),
        s.section(version, 4, width, offset, s.parametric_fields(
            s.expression(["u"], [("x", "10 * u", 0.0), ("y", "2 * u^2", 0.0), ("dx", "10", 0.0), ("dy", "4 * u", 0.0)]),
            (20 * DB, 10 * DB), 0, 1, False)),
    ]
    end = (30 * DB, 12 * DB)
    structures = [
        f.add(*split(s.rectangle(version, (DB, 2 * DB), (3 * DB, 4 * DB), 30))),
        f.add(*split(s.circle(version, (2 * DB, DB), (5 * DB, 5 * DB), (DB, DB // 2), (30, 90), 15, 64))),
        f.add(*split(s.polygon(version, [(0, 0), (10 * DB, 0), (10 * DB, 10 * DB)]))),
        f.add(*split(s.path(version, sections, end, DB, 0))),
    ]
    label_at = f.add(12, bytes([14]) + w.string("text") + w.svarint(3 * DB) + w.svarint(4 * DB) + w.double(90)
                     + w.double(2.5) + bytes([10]) + w.object_header(version))
    square_at = f.add(*split(s.polygon(version, [(0, 0), (DB, 0), (DB, DB), (0, DB)])))
    extruded_at = f.add(*split(s.extruded(version, silicon_at, square_at, (-DB, DB), 0, (DB // 2, -DB // 2))))
    slab_at = f.add(*split(s.extruded(version, oxide_at, square_at, (0, 2 * DB), 2)))
    solid_at = f.add(*split(s.constructive(version, oxide_at, [extruded_at], [slab_at], 2)))
    s_matrix_at = w.s_matrix(f, s_matrix, version)
    port_at = f.add(*split(s.port(version, (0, 0), 180, spec, False, True, 2 * DB)))
    gaussian_at = f.add(*split(s.gaussian_port(version, (0, 0, DB), (0, 0, -1), 2.5 * DB, DB, 45, 1e-3)))
    fiber_at = f.add(*split(s.fiber_port(version, (0, 0, 2 * DB), (1, 0, 0), (3 * DB, 4 * DB), (-DB, DB), 1.5, 2, 1, 1,
                                         [(square_at, silicon_at)])))
    model_at = w.model(f, "LegacyComponentModel", w.object_bytes({"": {"coeff": 3}}), version,
                       w.parametric(model.parametric_function, model.parametric_kwargs))
    holder_kwargs = tagged_dict({"solid": w.stored_object(9, solid_at), "slab": w.stored_object(9, slab_at),
                                 "s": w.stored_object(15, s_matrix_at)})
    leaf_at = add_component(f, "leaf", tech_location, ports={"P0": port_at}, ports3d={"G": gaussian_at, "F": fiber_at},
                            models={"m": model_at}, active_optical="m", structures=[((1, 0), structures)],
                            labels=[((2, 0), [label_at])])
    add_component(f, "holder", tech_location, parametric_data=w.parametric(None, holder_kwargs, None))
    first_at = w.reference(f, leaf_at, version, (1, 2), 90, 2.0, True, (2, 3, (40, 50)))
    second_at = w.reference(f, leaf_at, version, (100, 0),
                            connections=[(first_at, "P0", 0, "P0", 0), (None, "G", 0, "F", 0)])
    add_component(f, "top", tech_location, references=[first_at, second_at])
    return f.bytes(version), leaf, top, holder


def assert_same_kwargs(loaded, expected):
    """Parametric data compares 3D structures by identity, constructive solids their operands too,
    and S matrices have no value equality: compare the parts."""
    assert loaded["slab"] == expected["slab"]
    solid, expected_solid = loaded["solid"], expected["solid"]
    assert solid.operation == expected_solid.operation and solid.medium == expected_solid.medium
    assert list(solid.operand1) == list(expected_solid.operand1)
    assert list(solid.operand2) == list(expected_solid.operand2)
    assert list(loaded["s"].frequencies) == list(expected["s"].frequencies)
    assert {k: list(v) for k, v in loaded["s"].elements.items()} == {
        k: list(v) for k, v in expected["s"].elements.items()}


def split(record):
    """A shape writer's record as (kind, body)."""
    return record[0], record[1:]


@pytest.mark.parametrize("version", VERSIONS)
def test_components_with_every_record_kind_load_equal(tmp_path, registry, version):
    data, leaf, top, holder = design(version)
    path = tmp_path / "old.kvx"
    path.write_bytes(data)

    stream = kelvara.KvxStream(path)
    assert stream.contents() == {"components": {"leaf", "top", "holder"}, "technologies": set()}
    (loaded_leaf,) = stream.load_component("leaf")
    assert loaded_leaf == leaf
    assert_same_kwargs(stream.load_component("holder")[0].parametric_kwargs, holder.parametric_kwargs)
    (loaded_top,) = stream.load_component("top")
    assert loaded_top == top
    assert loaded_top.references[0].component is loaded_leaf

    loaded = kelvara.load_kvx(path)
    by_name = {c.name: c for c in loaded["components"]}
    assert by_name["leaf"] == leaf and by_name["top"] == top
    a, b = by_name["top"].references
    assert by_name["top"].virtual_connections == [((b, "P0", 0), (a, "P0", 0)), ((b, "G", 0), (b, "F", 0))]


def test_shared_records_are_decoded_once(tmp_path, registry):
    """Three leaves share one model record and one technology; a top places each leaf many times.
    Every location is decoded once: one model decode, one object per leaf and one technology."""
    technology = kelvara.Technology("T", "1", {}, [], {}, zentrel.Medium())
    f = w.LegacyFile(6)
    tech_location = w.technology(f, technology, 6)
    f.technology(tech_location, "T", "1", explicit=False)
    model_at = w.model(f, "LegacyComponentModel", w.object_bytes({"": {"coeff": 2}}), 6, w.parametric())
    leaves = [add_component(f, f"leaf{i}", tech_location, models={"m": model_at}) for i in range(3)]
    references = [w.reference(f, leaves[k % 3], 6, (k, 0)) for k in range(60)]
    add_component(f, "top", tech_location, references=references)
    path = tmp_path / "shared.kvx"
    path.write_bytes(f.bytes(6))

    LegacyComponentModel.decoded = 0
    components = {c.name: c for c in kelvara.load_kvx(path)["components"]}
    assert LegacyComponentModel.decoded == 1
    top = components["top"]
    assert [r.component for r in top.references] == [components[f"leaf{k % 3}"] for k in range(60)]
    assert all(r.component is components[f"leaf{k % 3}"] for k, r in enumerate(top.references))
    technologies = [c.technology for c in components.values()]
    assert all(t is technologies[0] for t in technologies)
    models = [components[f"leaf{i}"].models["m"] for i in range(3)]
    assert all(m is models[0] for m in models)


def test_sections_the_current_format_refuses_are_dropped_on_reading(tmp_path):
    version = 6
    technology = kelvara.basic_technology()
    f = w.LegacyFile(version)
    tech_location = w.technology(f, technology, version)
    f.technology(tech_location, "T", "1", explicit=False)
    width, offset = s.constant(DB), s.constant(0)
    kept = s.section(version, 0, width, offset, s.segment_fields([(0, 0), (10 * DB, 0)], -1.0))
    sections = [
        s.section(version, 0, width, offset, s.segment_fields([(0, 0)], -1.0)),
        kept,
        s.section(version, 3, width, offset, s.points([(15 * DB, 5 * DB), (20 * DB, 5 * DB)])),
        s.section(version, 4, width, offset, s.parametric_fields(
            s.expression(["u"], [("x", "10 * u", 0.0)]), (0, 0), 0, 1, False)),
    ]
    path_at = f.add(*split(s.path(version, sections, (10 * DB, 0), DB, 0)))
    add_component(f, "leaf", tech_location, structures=[((1, 0), [path_at])])
    source = tmp_path / "legacy.kvx"
    source.write_bytes(f.bytes(version))
    with pytest.warns(RuntimeWarning) as caught:
        (leaf,) = kelvara.load_kvx(source)["components"]
    text = " ".join(str(warning.message) for warning in caught)
    for dropped in ("segment section of a path has fewer than 2 vertices",
                    "Bezier section of a path has fewer than 3 control points",
                    "parametric section of a path has an invalid expression"):
        assert dropped in text
    # Saved in the current format, the design reads back as it was loaded.
    saved = tmp_path / "saved.kvx"
    kelvara.write_kvx(saved, leaf)
    (again,) = kelvara.load_kvx(saved)["components"]
    assert again == leaf
    (path,) = again.structures[(1, 0)]
    assert path.size == 1


@pytest.mark.parametrize("counts", [(2**32 + 20, 1000), (0, 2**32 + 1000)])
def test_evaluation_counts_beyond_32_bits_fail_the_load(tmp_path, counts):
    # A stored count is read at full width and refused, not cut to its low 32 bits.
    version = 6
    f = w.LegacyFile(version)
    tech_location = w.technology(f, kelvara.basic_technology(), version)
    f.technology(tech_location, "T", "1", explicit=False)
    section = s.section(version, 0, s.constant(DB), s.constant(0), s.segment_fields([(0, 0), (10 * DB, 0)], -1.0),
                        *counts)
    path_at = f.add(*split(s.path(version, [section], (10 * DB, 0), DB, 0)))
    add_component(f, "leaf", tech_location, structures=[((1, 0), [path_at])])
    source = tmp_path / "legacy.kvx"
    source.write_bytes(f.bytes(version))
    with pytest.raises(RuntimeError, match="^Path section evaluation counts are out of range.$"):
        kelvara.load_kvx(source)
