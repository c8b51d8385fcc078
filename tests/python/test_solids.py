"""3D structure types: construction, members, copies, equality and the boolean operators."""

import copy
import gc
import uuid

import numpy as np
import pytest
import trimesh
import zentrel

from kelvara import extension as ext

TETRA_VERTICES = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TETRA_TRIANGLES = [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
INVALID = "Polyhedron is invalid. Make sure the mesh is closed and non-overlapping."
CREATED_INVALID = "Created polyhedron is invalid. Make sure the mesh is closed and non-overlapping."
NOT_STRUCTURES = "Operation can only be performed between 3D structures."
COORDINATES = "Coordinates and lengths must be finite numbers within the coordinate range."


def medium(eps=2.0):
    return zentrel.Medium(permittivity=eps)


def box(x=0.0, eps=2.0):
    return ext.Extruded(medium(eps), ext.Rectangle((x, 0), (x + 1, 1)), (0, 1))


def tetra(m=None):
    return ext.Polyhedron(m or medium(), TETRA_VERTICES, TETRA_TRIANGLES)


def members(values):
    return {id(v) for v in values}


def test_types_are_final_and_unhashable():
    for cls in (ext.ConstructiveSolid, ext.Extruded, ext.Polyhedron):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    e, p = box(), tetra()
    with pytest.raises(TypeError):
        hash(e)
    assert (e == p) is False and (e != p) is True
    with pytest.raises(TypeError):
        e < p  # noqa: B015


class TestOperators:
    def test_sum_flattens_and_starts_from_zero(self):
        a, b, c = box(0), box(2), box(4)
        total = sum([a, b, c])
        assert isinstance(total, ext.ConstructiveSolid) and total.operation == "+"
        assert members(total.operand1) == members([a, b, c]) and total.operand2 == []
        assert sum([a]) is a
        assert a + 0 is a and False + a is a

    @pytest.mark.parametrize("other", [1, 0.0, "x", None])
    def test_refuses_other_operands(self, other):
        a = box()
        for op in (lambda: a + other, lambda: a - other, lambda: a * other, lambda: a ^ other):
            with pytest.raises(RuntimeError, match=NOT_STRUCTURES):
                op()
        with pytest.raises(RuntimeError, match=NOT_STRUCTURES):
            a - 0

    def test_equal_operands(self):
        a, twin = box(), box()
        assert a + a is a and a * a is a and a - a is None and (a ^ a) is None
        assert a + twin is a and a * twin is a and a - twin is None and (a ^ twin) is None

    def test_flattening_rules(self):
        a, b, c = box(0), box(2), box(4)
        nested = (a + b) + c
        assert members(nested.operand1) == members([a, b, c])
        diff = a - b
        assert diff.operation == "-" and members(diff.operand1) == members([a])
        chained = diff + c
        assert members(chained.operand1) == members([diff, c])
        removed = (a + b) - a
        assert members(removed.operand1) == members([b]) and members(removed.operand2) == members([a])
        assert (a + b) - (a + b + c) is None
        assert ((a + b) ^ (b + a)) is None

    def test_results_take_the_left_medium(self):
        x = box(0, eps=2.0)
        y = box(2, eps=3.0)
        u, v = x + y, y + x
        assert u.medium is x.medium and v.medium is y.medium
        assert u != v
        product = u * v
        assert product.operation == "+" and product.medium is x.medium
        assert members(product.operand1) == members([x, y])

    def test_intermediate_sums_are_not_changed(self):
        a, b, c = box(0), box(2), box(4)
        ab = a + b
        abc = ab + c
        assert members(ab.operand1) == members([a, b])
        assert members(abc.operand1) == members([a, b, c]) and abc is not ab
        assert members(((a + b) + c).operand1) == members([a, b, c])
        # A sum held only by a container that lends it to the operator stays as it was.
        held = np.empty(1, dtype=object)
        held[0] = a + b
        grown = held + c
        assert members(held[0].operand1) == members([a, b])
        assert members(grown[0].operand1) == members([a, b, c])



class TestGrowingUnions:
    """Unions grown one solid at a time: no result ever changes another or its operands."""

    def test_every_result_keeps_its_own_members(self):
        a, b, c, d, e = (box(x) for x in range(0, 10, 2))
        u = a + b
        uc, ud = u + c, u + d
        ucd, uce = uc + d, uc + e
        expected = [(u, [a, b]), (uc, [a, b, c]), (ud, [a, b, d]), (ucd, [a, b, c, d]), (uce, [a, b, c, e])]
        for union, solids in expected:
            assert members(union.operand1) == members(solids) and union.operand2 == []
        assert uc + c == uc and ud != uc and (uc - c) == ext.ConstructiveSolid([a, b], [c], "-")
        del ucd, uce
        assert members((uc + e).operand1) == members([a, b, c, e])
        # Object arrays lend their elements to the operator with one reference, like sum() does.
        held = np.array([None, None], dtype=object)
        held[0], held[1] = u, uc
        first, second = held + d, held + e
        assert members(held[0].operand1) == members([a, b]) and members(held[1].operand1) == members([a, b, c])
        assert [members(s.operand1) for s in first] == [members([a, b, d]), members([a, b, c, d])]
        assert [members(s.operand1) for s in second] == [members([a, b, e]), members([a, b, c, e])]

    def test_setters_after_sharing(self):
        a, b, c, d = box(0), box(2), box(4), box(6)
        u = a + b
        grown = u + c
        u.operand1 = [a]
        assert members(grown.operand1) == members([a, b, c])
        grown.operand1 = [d]
        assert members(u.operand1) == members([a]) and members((u + c).operand1) == members([a, c])
        # A union given as two sets is flattened into a new set; its own sets stay.
        pair = ext.ConstructiveSolid([a], [b], "+")
        assert members((pair + c).operand1) == members([a, b, c])
        assert members(pair.operand1) == members([a]) and members(pair.operand2) == members([b])

    def test_copies_of_grown_unions(self):
        a, b, c, d = box(0), box(2), box(4), box(6)
        total = sum([a, b, c])
        shallow = copy.copy(total)
        grown = shallow + d
        assert shallow == total and members(total.operand1) == members([a, b, c])
        deep = copy.deepcopy(grown)
        assert members(grown.operand1) == members([a, b, c, d])
        originals = [a, b, c, d]
        assert len(deep.operand1) == 4 and not members(deep.operand1) & members(originals)
        assert {id(next(o for o in originals if o == s)) for s in deep.operand1} == members(originals)


    @pytest.mark.parametrize(
        "read",
        [
            lambda s: sorted(map(id, s.operand1)),
            lambda s: repr(s.to_zentrel()),
            repr,
            lambda s: repr(s.copy(True)),
        ],
        ids=["operand1", "to_zentrel", "repr", "deep copy"],
    )
    def test_operands_replaced_by_python_code_while_read(self, read):
        # Garbage collections while the operands are read let Python code replace them: the read
        # sees one whole operand set, never freed or missing members.
        first, second = [box(2 * i) for i in range(40)], [box(100)]
        solid = ext.ConstructiveSolid(first, [], "+")
        allowed = [read(ext.ConstructiveSolid(members_, [], "+")) for members_ in (first, second)]
        fired = []

        def replace(phase, info):
            if phase == "start" and len(fired) < 100:
                fired.append(True)
                solid.operand1 = second if len(fired) % 2 else first

        threshold = gc.get_threshold()
        gc.callbacks.append(replace)
        gc.collect()
        gc.set_threshold(1)
        try:
            held = [[]]  # noqa: F841 - the next tracked allocation starts a collection
            result = read(solid)
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(replace)
        assert fired and result in allowed


class TestConstructiveSolid:
    def test_construction(self):
        a, b = box(0), box(2)
        with pytest.raises(ValueError, match="ConstructiveSolid requires at least 1 operand."):
            ext.ConstructiveSolid([], [], "+")
        s = ext.ConstructiveSolid(a, [], "-")
        assert s.operation == "-" and members(s.operand1) == members([a])
        s = ext.ConstructiveSolid([a, a, b], [], "+")
        assert members(s.operand1) == members([a, b])
        assert ext.ConstructiveSolid([a, b], [], "+").medium is a.medium
        assert ext.ConstructiveSolid([a, b], [], "+", None).medium is a.medium
        m = medium(5)
        assert ext.ConstructiveSolid([a], [b], "*", m).medium is m

    @pytest.mark.parametrize("operation", ["+-", "", "/", "\0"])
    def test_bad_operation_is_reported_first(self, operation):
        with pytest.raises(ValueError, match="Argument 'operation' must be one of"):
            ext.ConstructiveSolid(5, 5, operation)
        s = ext.ConstructiveSolid(box(), [], "+")
        with pytest.raises(ValueError, match="Argument 'operation' must be one of"):
            s.operation = operation
        with pytest.raises(TypeError):
            s.operation = 1
        assert s.operation == "+"

    @pytest.mark.parametrize("value, message", [
        ("ab", "All items in 'operand1' must be 3D structures."),
        (3, "Argument 'operand1' must be either a 3D structure or an iterable of those."),
        ([1], "All items in 'operand1' must be 3D structures."),
    ])
    def test_bad_operands(self, value, message):
        with pytest.raises(TypeError, match=message):
            ext.ConstructiveSolid(value, [], "+")
        s = ext.ConstructiveSolid(box(), [], "+")
        before = s.operand1
        with pytest.raises(TypeError, match=message):
            s.operand1 = value
        assert members(s.operand1) == members(before)

    def test_operand_setters(self):
        a, b = box(0), box(2)
        s = ext.ConstructiveSolid([a], [b], "-")
        s.operand1 = []
        s.operand2 = []
        assert s.operand1 == [] and s.operand2 == []
        s.operand2 = (x for x in [a, b])
        assert members(s.operand2) == members([a, b])
        with pytest.raises(TypeError):
            del s.operand1

    def test_a_solid_cannot_contain_itself(self):
        a, b = box(0), box(2)
        s = ext.ConstructiveSolid([a], [], "+")
        outer = ext.ConstructiveSolid([s, b], [], "*")
        with pytest.raises(ValueError):
            s.operand1 = [s]
        with pytest.raises(ValueError):
            s.operand2 = [outer]
        assert members(s.operand1) == members([a]) and s.operand2 == []

    def test_copies(self):
        a, b = box(0), box(2)
        s = ext.ConstructiveSolid([a], [b], "-")
        shallow = copy.copy(s)
        assert shallow == s and shallow is not s
        assert members(shallow.operand1) == members([a])
        deep = copy.deepcopy(s)
        # Operands compare by value: a deep copy, with new operands, is equal.
        assert deep == s and deep.medium is s.medium
        (a2,) = deep.operand1
        assert a2 is not a and a2 == a
        assert s.copy(deep=True) == s and s.copy() == s
        # An operand reached twice is copied once.
        shared = ext.ConstructiveSolid([s], [ext.ConstructiveSolid([a], [], "+")], "+")
        deep = shared.copy(True)
        (inner1,) = deep.operand1
        (inner2,) = deep.operand2
        assert inner1.operand1[0] is inner2.operand1[0]


    def test_equality_by_operand_values(self, tmp_path):
        a, b, c = box(0), box(2), box(4)
        s = ext.ConstructiveSolid([a, b], [c], "-")
        nested = ext.ConstructiveSolid([s, copy.deepcopy(s)], [s], "+")
        path = tmp_path / "solids.kvx"
        ext.write_kvx(path, nested)
        reader = ext.KvxStream(path)
        (loaded,) = reader.data()
        reader.close()
        assert loaded == nested and copy.deepcopy(nested) == nested
        # Members match in any order, each once; values, operations and media must agree.
        assert ext.ConstructiveSolid([box(2), box(0)], [box(4)], "-") == s
        for other in ([box(0), box(0)], [box(4)], "-"), ([a, b], [box(5)], "-"), ([a, b], [c], "+"), \
                ([a, b], [box(4, eps=3.0)], "-"), ([a], [c], "-"):
            assert ext.ConstructiveSolid(*other) != s

    def test_equality_of_a_deep_tree_of_shared_operands(self):
        # Every level uses the one below twice: compared pair by pair, not path by path (2^60 paths).
        solid, twin = box(0), box(0)
        for _ in range(60):
            solid = ext.ConstructiveSolid([solid], [solid], "*")
            twin = ext.ConstructiveSolid([twin], [twin], "*")
        assert solid == twin


class TestExtruded:
    def test_members(self):
        face = ext.Rectangle((0, 0), (1, 1))
        m = medium()
        e = ext.Extruded(m, face, (2, -1), (0.5, -0.5), "Y")
        assert e.face is face and e.medium is m and e.axis == "y"
        assert e.limits.tolist() == [-1.0, 2.0] and e.dilations.tolist() == [0.5, -0.5]
        assert ext.Extruded(m, face, 1 + 2j).limits.tolist() == [1.0, 2.0]
        assert ext.Extruded(m, face, (0, 1)).dilations.tolist() == [0.0, 0.0]
        e.limits = (3, 1)
        assert e.limits.tolist() == [1.0, 3.0]
        with pytest.raises(RuntimeError, match=r"Error parsing item 'limits\[0\]'."):
            e.limits = "ab"
        assert e.limits.tolist() == [1.0, 3.0]
        with pytest.raises(TypeError, match="'dilations' cannot be 'None'."):
            e.dilations = None
        with pytest.raises(TypeError, match="'limits' cannot be 'None'."):
            del e.limits
        face.center = (5, 5)
        assert e.face.center.tolist() == [5.0, 5.0]

    @pytest.mark.parametrize("axis", ["w", "xy", ""])
    def test_bad_axis(self, axis):
        message = "Argument 'axis' must be one of 'x', 'y', or 'z'."
        with pytest.raises(ValueError, match=message):
            ext.Extruded(medium(), None, None, None, axis)
        e = box()
        with pytest.raises(ValueError, match=message):
            e.axis = axis
        assert e.axis == "z"

    def test_argument_order(self):
        with pytest.raises(TypeError, match="'limits' cannot be 'None'."):
            ext.Extruded(medium(), None, None, "bad")
        with pytest.raises(TypeError, match="'dilations' must be a sequence"):
            ext.Extruded(medium(), None, (0, 1), "bad")
        with pytest.raises(TypeError):
            ext.Extruded(medium(), 5, (0, 1))
        e = box()
        with pytest.raises(TypeError):
            e.face = 5

    @pytest.mark.parametrize("bad", [float("nan"), float("inf"), 1e15])
    def test_lengths_are_checked_before_conversion(self, bad):
        with pytest.raises(ValueError, match=COORDINATES):
            ext.Extruded(medium(), ext.Rectangle((0, 0), (1, 1)), (0, bad))
        with pytest.raises(ValueError, match=COORDINATES):
            ext.Extruded(medium(), ext.Rectangle((0, 0), (1, 1)), (0, 1), (bad, 0))
        e = box()
        with pytest.raises(ValueError, match=COORDINATES):
            e.dilations = (0, bad)
        assert e.dilations.tolist() == [0, 0]

    def test_copies_share_or_copy_the_face(self):
        e = box()
        shallow = copy.copy(e)
        assert shallow.face is e.face and shallow == e
        deep = copy.deepcopy(e)
        assert deep.face is not e.face and deep.face == e.face and deep == e and deep.medium is e.medium

    def test_reinitialising_an_operand(self):
        e = box()
        s = ext.ConstructiveSolid([e], [], "+")
        e.__init__(medium(), ext.Circle(1), (0, 2))
        (operand,) = s.operand1
        assert operand is not e and isinstance(operand.face, ext.Rectangle)


class TestMediumMember:
    def test_get_set_delete(self):
        e = box()
        for value in (None, 5, medium()):
            e.medium = value
            assert e.medium is value
        del e.medium
        with pytest.raises(RuntimeError, match="Missing base model."):
            e.medium

    def test_equality_by_medium_content(self):
        assert box(eps=2.0) == box(eps=2.0)
        assert box(eps=2.0) != box(eps=3.0)

    def test_a_failing_medium_comparison_raises(self):
        a, b = box(), box()
        a.medium = object()
        with pytest.raises(AttributeError):
            a == b  # noqa: B015
        with pytest.raises(AttributeError):
            a + b

    def test_media_without_objects(self):
        p = tetra()
        s = ext.ConstructiveSolid([p], [], "+")
        s2 = ext.ConstructiveSolid([p], [], "+")
        del p.medium  # the solids keep the medium they captured
        assert s == s2 and s.medium is s2.medium
        a, b = tetra(), tetra()
        del a.medium
        del b.medium
        with pytest.raises(RuntimeError, match="Invalid zentrel base model: no object."):
            a == b  # noqa: B015
        assert a == a


class TestPolyhedron:
    def test_members_and_units(self):
        p = ext.Polyhedron(medium(), [(0.123456, 0, 0)] + TETRA_VERTICES[1:], TETRA_TRIANGLES)
        assert p.vertices[0, 0] == 0.12346
        assert p.triangles.dtype == np.uint64 and p.triangles.shape == (4, 3)
        assert ext.Polyhedron(medium(), [], []).vertices.shape == (0, 3)

    @pytest.mark.parametrize("triangles", [
        [(0, 1, 2)],
        [(0, 1, 2), (0, 1, 3), (0, 3, 2), (1, 2, 3)],
        [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 4)],
        np.array([(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, -3)]),
    ], ids=["single", "flipped", "index-out-of-range", "negative"])
    def test_invalid_meshes(self, triangles):
        with pytest.raises(RuntimeError, match=CREATED_INVALID):
            ext.Polyhedron(medium(), TETRA_VERTICES, triangles)

    @pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64, np.uint8, np.int8])
    def test_integer_arrays(self, dtype):
        p = ext.Polyhedron(medium(), np.array(TETRA_VERTICES, dtype=dtype), np.array(TETRA_TRIANGLES, dtype=dtype))
        assert p.triangles.tolist() == TETRA_TRIANGLES

    @pytest.mark.parametrize("vertices, triangles, message", [
        (np.zeros((4, 2)), TETRA_TRIANGLES, r"Error parsing item 'vertices\[0\]'."),
        (TETRA_VERTICES, [(0, 2, 1), (0, 1.0, 3)], r"Error parsing item 'triangles\[1\]'."),
        (TETRA_VERTICES, [(0, 2, 1), (0, -1, 3)], r"Error parsing item 'triangles\[1\]'."),
        (TETRA_VERTICES, np.array(TETRA_TRIANGLES, dtype=float), r"Error parsing item 'triangles\[0\]'."),
    ])
    def test_parse_errors(self, vertices, triangles, message):
        with pytest.raises(RuntimeError, match=message):
            ext.Polyhedron(medium(), vertices, triangles)

    @pytest.mark.parametrize("bad", [float("nan"), float("-inf"), 1e14])
    def test_vertices_are_checked_before_conversion(self, bad):
        with pytest.raises(ValueError, match=COORDINATES):
            ext.Polyhedron(medium(), [(bad, 0, 0)] + TETRA_VERTICES[1:], TETRA_TRIANGLES)

    def test_setters_store_then_check(self):
        p = tetra()
        with pytest.raises(RuntimeError, match=INVALID):
            p.triangles = [(0, 1, 2)]
        assert p.triangles.tolist() == [[0, 1, 2]]
        p.triangles = TETRA_TRIANGLES
        with pytest.raises(RuntimeError, match=INVALID):
            p.vertices = TETRA_VERTICES[:3]
        assert len(p.vertices) == 3
        p.vertices = TETRA_VERTICES
        with pytest.raises(RuntimeError, match=INVALID):
            p.triangles = np.array([(0, -1, 2)] * 4)
        assert p.triangles.tolist() == TETRA_TRIANGLES
        with pytest.raises(TypeError, match="'vertices' cannot be 'None'."):
            del p.vertices

    def test_copy_and_equality(self):
        p = tetra()
        for q in (p.copy(), copy.copy(p), copy.deepcopy(p)):
            assert q is not p and q == p and q.medium is p.medium

    @pytest.mark.parametrize("triangles, closed", [
        (TETRA_TRIANGLES, True),
        ([(0, 1, 2), (0, 1, 3), (0, 3, 2), (1, 2, 3)], False),
        (TETRA_TRIANGLES[:3], False),
        (TETRA_TRIANGLES + [TETRA_TRIANGLES[0]], False),
    ], ids=["tetrahedron", "flipped-face", "open", "duplicated-face"])
    def test_closed_test_agrees_with_trimesh(self, triangles, closed):
        mesh = trimesh.Trimesh(TETRA_VERTICES, triangles, process=False)
        assert (mesh.is_watertight and mesh.is_winding_consistent) == closed
        if closed:
            ext.Polyhedron(medium(), TETRA_VERTICES, triangles)
        else:
            with pytest.raises(RuntimeError, match=CREATED_INVALID):
                ext.Polyhedron(medium(), TETRA_VERTICES, triangles)

    def test_write_ply(self, tmp_path):
        p = ext.Polyhedron(medium(), [(x * 1.5, y, z) for x, y, z in TETRA_VERTICES], TETRA_TRIANGLES)
        path = tmp_path / "mesh.ply"
        assert p.write_ply(path) is p
        mesh = trimesh.load(path, process=False)
        assert np.allclose(mesh.vertices, p.vertices) and mesh.faces.tolist() == p.triangles.tolist()
        assert mesh.is_watertight and mesh.volume == pytest.approx(1.5 / 6)
        missing = tmp_path / "missing" / "mesh.ply"
        with pytest.raises(RuntimeError, match="Error writing '.*missing/mesh.ply'."):
            p.write_ply(str(missing))


class TestSharedMembers:
    @pytest.mark.parametrize("make", [box, tetra, lambda: box() + box(3)])
    def test_id_and_properties(self, make):
        s = make()
        assert uuid.UUID(s._id).version == 4 and str(uuid.UUID(s._id)) == s._id
        new = uuid.uuid4()
        s._id = str(new).upper()
        assert s._id == str(new)
        s._id = "{" + new.hex + "}"
        assert s._id == str(new)
        with pytest.raises(RuntimeError, match="invalid uuid string"):
            s._id = "123"
        with pytest.raises(TypeError):
            s._id = 5
        s.properties.count = 5
        assert s.properties.count == 5
        with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
            s.properties = {}

    def test_texts(self):
        assert str(box()).startswith("Extruded ") and repr(box()).startswith("Extruded(face=")
        assert str(tetra()).startswith("Polyhedron with ")
        assert repr(tetra()).startswith("Polyhedron(vertices=")
        s = box() + box(3)
        assert str(s).startswith("ConstructiveSolid from ")
        assert repr(s).startswith("ConstructiveSolid(operation='")

    @pytest.mark.parametrize("cls", [ext.ConstructiveSolid, ext.Extruded, ext.Polyhedron])
    def test_uninitialised_objects_refuse(self, cls):
        s = cls.__new__(cls)
        for action in (lambda: s.medium, lambda: s._id, lambda: str(s), lambda: s == s, lambda: s.to_zentrel()):
            with pytest.raises(RuntimeError):
                action()
        with pytest.raises(RuntimeError, match="Unrecognized 3D structure type."):
            copy.copy(s)
        with pytest.raises(RuntimeError, match=NOT_STRUCTURES):
            s + box()
