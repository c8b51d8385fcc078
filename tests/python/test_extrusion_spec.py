import copy
import math

import pytest
import shapely
from zentrel.components.base import Medium

import kelvara
from kelvara import Circle, ExtrusionSpec, MaskSpec, Path, Polygon, Rectangle

COORDINATES = "Coordinates and lengths must be finite numbers within the coordinate range."
SILICON = Medium(permittivity=12.25)
OXIDE = Medium(permittivity=2.25)
METAL = Medium(permittivity=1.0, conductivity=5e7)


def spec(**kwargs):
    arguments = dict(mask_spec=MaskSpec((1, 0)), medium=SILICON, limits=(0, 0.25))
    arguments.update(kwargs)
    return ExtrusionSpec(**arguments)


def test_constructor_fields():
    mask = MaskSpec((1, 0)) + (2, 0)
    extrusion = ExtrusionSpec(mask, SILICON, (0, 0.25), 8)
    assert extrusion.mask_spec is mask
    assert extrusion.medium == SILICON
    assert extrusion.limits.tolist() == [0, 0.25]
    assert extrusion.sidewall_angle == 8
    assert extrusion.reference == "top"
    assert extrusion.mask_layers() == {(1, 0), (2, 0)}
    assert str(extrusion) == "ExtrusionSpec for range 0 to 0.25"
    assert repr(extrusion).startswith("ExtrusionSpec(mask_spec=MaskSpec(operand1=[MaskSpec((1, 0)), ")
    bounds = ExtrusionSpec(None, SILICON, 1j)
    assert repr(bounds.mask_spec) == "MaskSpec(operand1=[], operand2=[], operation='+')"
    assert bounds.mask_layers() == set()
    assert spec(limits=(0.000004, 0.000006)).limits.tolist() == [0, 0.00001]


@pytest.mark.parametrize("reference, expected", [
    ("top", "top"), ("bottom", "bottom"), ("middle", "middle"), (0.25, "top"), (0, "bottom"), (0.125, "middle"),
    (0.1, 0.1), (-3, -3.0), (0.000004, "bottom"),
])
def test_reference_forms(reference, expected):
    assert spec(reference=reference).reference == expected


def test_middle_truncates_toward_zero():
    middle = spec(limits=(0, 0.25001), reference="middle")
    assert middle.reference == "middle"
    assert "reference=\"middle\"" in repr(middle)
    middle.reference = 0.125
    assert middle.reference == "middle"  # 25001 // 2 is 12500 database units
    # -3 and 0 database units: the middle is -1, not -2.
    negative = spec(limits=(-0.00003, 0), reference=-0.00001)
    assert negative.reference == "middle"
    negative.reference = -0.00002
    assert negative.reference == -0.00002


def test_reference_follows_the_limits():
    top = spec(reference="top")
    top.limits = (0.1, 0.3)
    assert top.reference == "top" and top.limits.tolist() == [0.1, 0.3]
    fixed = spec(reference=0.2)
    fixed.limits = (0.1, 0.3)
    assert repr(fixed).endswith('reference="middle")')  # 0.2 stayed, and is now the middle
    fixed.reference = 0.05
    fixed.limits = (0, 1)
    assert fixed.reference == 0.05
    bottom = spec(reference="bottom")
    bottom.limits = (0.3, 0.1)  # the order is not checked here
    assert bottom.limits.tolist() == [0.3, 0.1] and bottom.reference == "bottom"
    middle = spec(reference="middle")
    middle.limits = (1, 2)
    assert middle.reference == "middle"


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(limits=(1, 1), mask_spec=5), ValueError,
     "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'."),
    (dict(limits=(0.3, 0.1)), ValueError, "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'."),
    (dict(limits=(0, math.nan), mask_spec=5), ValueError, COORDINATES),
    (dict(limits=(-math.inf, 0)), ValueError, COORDINATES),
    (dict(limits=None), TypeError, "'limits' cannot be 'None'."),
    (dict(mask_spec=(1, 0), medium=None), TypeError, "Argument 'mask_spec' must be an instance of MaskSpec."),
    (dict(medium=None, reference="side"), TypeError, "'medium' cannot be 'None'."),
    (dict(medium=5), TypeError, "Argument 'medium' is expected to be a Zentrel base model or a dictionary."),
    (dict(medium={"optical": 5}), TypeError, "Dictionary value 'medium['optical']' is expected to be a Zentrel base model."),
    (dict(reference="side"), ValueError,
     "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'."),
    (dict(reference="top\0"), ValueError,
     "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'."),
    (dict(reference=math.nan), ValueError, COORDINATES),
    (dict(reference=1e15), ValueError, COORDINATES),
    (dict(reference=None), TypeError, "must be real number, not NoneType"),
])
def test_constructor_errors(kwargs, error, message):
    extrusion = spec(reference=0.1)
    before = repr(extrusion)
    with pytest.raises(error) as info:
        extrusion.__init__(**dict(dict(mask_spec=None, medium=SILICON, limits=(0, 1)), **kwargs))
    assert str(info.value) == message
    assert repr(extrusion) == before


def test_media():
    pair = spec(medium={"optical": SILICON, "electrical": METAL})
    assert pair.medium == {"optical": SILICON, "electrical": METAL}
    assert pair.get_medium("optical") == SILICON and pair.get_medium("electrical") == METAL
    single = spec()
    assert single.get_medium("electrical") == SILICON
    with pytest.raises(ValueError, match=r"^Argument 'classification' must be one of 'electrical' or 'optical'\.$"):
        single.get_medium("thermal")
    single.medium = {"optical": OXIDE}
    assert single.medium == OXIDE
    with pytest.warns(RuntimeWarning, match="Key 'thermal' in 'medium' is invalid and will be ignored."):
        single.medium = {"optical": SILICON, "thermal": OXIDE}
    assert single.medium == SILICON
    empty = spec(medium={})
    with pytest.raises(RuntimeError, match=r"^Medium for classification 'optical' is not available\.$"):
        empty.get_medium("optical")


@pytest.mark.filterwarnings("ignore:Setting default technology")
def test_mask_spec_member():
    extrusion = spec()
    extrusion.mask_spec = (3, 0)
    assert repr(extrusion.mask_spec) == "MaskSpec((3, 0))"
    shared = MaskSpec((4, 0))
    extrusion.mask_spec = shared
    assert extrusion.mask_spec is shared
    shared.dilation = 0.5
    assert extrusion.mask_spec.dilation == 0.5
    for value in ("NO_SUCH_LAYER", None, 5, (1, -1)):
        with pytest.raises(TypeError,
                           match=r"^Argument 'mask_spec' must be either a layer tuple or an instance of MaskSpec\.$"):
            extrusion.mask_spec = value
    assert extrusion.mask_spec is shared


def test_equality():
    mask = MaskSpec((1, 0))
    a = ExtrusionSpec(mask, {"optical": SILICON}, (0, 0.25), 8)
    b = ExtrusionSpec(MaskSpec((1, 0)), Medium(permittivity=12.25), (0, 0.25), 8.0)
    assert a == b and not (a != b)
    b.sidewall_angle = 8.0000001
    assert a != b
    assert a != ExtrusionSpec(mask, OXIDE, (0, 0.25), 8)
    assert a != ExtrusionSpec(mask, SILICON, (0, 0.25), 8, "bottom")
    assert (a == mask) is False
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        type("Sub", (ExtrusionSpec,), {})


def test_copies():
    extrusion = spec(reference="bottom", sidewall_angle=3)
    extrusion.properties.note = 1
    shallow = extrusion.copy()
    assert shallow == extrusion and shallow._id != extrusion._id and shallow.properties.note == 1
    assert shallow.mask_spec is extrusion.mask_spec
    assert copy.copy(extrusion).mask_spec is extrusion.mask_spec
    for deep in (extrusion.copy(deep=True), copy.deepcopy(extrusion)):
        assert deep == extrusion and deep.mask_spec is not extrusion.mask_spec
        assert deep.mask_spec == extrusion.mask_spec


def test_extrude_argument_errors():
    extrusion = spec()
    rectangle = Rectangle((0, 0), (1, 1))
    with pytest.raises(TypeError, match=r"^Argument 0 is not a planar structure\.$"):
        extrusion.extrude([rectangle])
    with pytest.raises(TypeError, match=r"^Argument 1 is not a planar structure\.$"):
        extrusion.extrude(iter([]), (rectangle,))
    with pytest.raises(TypeError, match=r"^Object is not a planar structure\.$"):
        extrusion.extrude(item for item in (rectangle, 5))
    with pytest.raises(TypeError, match=r"^'extrude\(\)' expects only 'extrusion_tolerance' and 'classification' "
                                        r"keyword arguments\.$"):
        extrusion.extrude(rectangle, tolerance=1)
    with pytest.raises(TypeError, match=r"^Argument 'classification' must be a string\.$"):
        extrusion.extrude(rectangle, classification=1)
    with pytest.raises(ValueError, match=r"^Argument 'classification' must be one of 'electrical' or 'optical'\.$"):
        extrusion.extrude(rectangle, classification="thermal")
    with pytest.raises(ValueError, match=COORDINATES):
        extrusion.extrude(rectangle, extrusion_tolerance=math.nan)
    with pytest.raises(TypeError):
        extrusion.extrude(rectangle, extrusion_tolerance="fine")
    assert extrusion.extrude() == []
    assert extrusion.extrude(iter([]), extrusion_tolerance=0, classification="electrical") == []


def face_area(solid):
    return shapely.Polygon(solid.face.to_polygon().vertices).area


@pytest.mark.parametrize("tolerance", [{}, {"extrusion_tolerance": 0}, {"extrusion_tolerance": -1},
                                       {"extrusion_tolerance": 0.001}])
def test_extrude_faces_limits_and_media(tolerance):
    extrusion = spec(medium={"optical": SILICON, "electrical": METAL}, limits=(-0.5, 0.25))
    path = Path((0, 10), 0.5)
    path.segment((3, 10))
    structures = [Rectangle((0, 0), (2, 1)), Circle(1, (5, 5)), path]
    expected = [2.0, math.pi, 1.5]
    solids = extrusion.extrude(*structures, **tolerance)
    assert len(solids) == 3
    # Disjoint shapes stay separate solids; the extrusion is free to order them.
    solids = sorted(solids, key=face_area)
    for solid, area in zip(solids, sorted(expected)):
        assert isinstance(solid, kelvara.Extruded)
        assert solid.limits.tolist() == [-0.5, 0.25]
        assert solid.medium == SILICON
        assert face_area(solid) == pytest.approx(area, rel=1e-2)  # the circle is a polygon
    electrical = extrusion.extrude(iter(structures), classification="electrical")
    assert [solid.medium for solid in electrical] == [METAL] * 3
    assert sorted(face_area(solid) for solid in electrical) == pytest.approx([face_area(s) for s in solids])


def test_extrude_drains_generators_in_order():
    extrusion = spec()
    rectangles = [Rectangle((5 * i, 0), (5 * i + i + 1, 1)) for i in range(3)]
    polygon = Polygon([(0, 10), (4, 10), (0, 13)])
    solids = extrusion.extrude((r for r in rectangles), polygon)
    assert sorted(face_area(solid) for solid in solids) == pytest.approx([1, 2, 3, 6])
