"""The transformation methods that labels, references, structures and terminals share: one
argument protocol, and each type's own way of refusing a step that leaves the coordinate range."""

import math

import pytest
from kelvara import extension as ke

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

RANGE = "^The transformed coordinates are outside the coordinate range.$"
COORDINATE = "^Coordinates and lengths must be finite numbers within the coordinate range.$"
FAR = 9e13  # beyond half the coordinate range in user units


def label():
    return ke.Label("t", (1, 2))


def reference():
    return ke.Reference(ke.Component("leaf"), (1, 2))


def rectangle():
    return ke.Rectangle((0, 0), (1, 1))


def polygon():
    return ke.Polygon([(0, 0), (1, 0), (0, 1)])


def terminal():
    return ke.Terminal((1, 0), ke.Rectangle((0, 0), (1, 1)))


MAKERS = [label, reference, rectangle, polygon, terminal]
STRUCTURE_MAKERS = [rectangle, polygon, terminal]

CALLS = {
    "transform": lambda o: o.transform((1, 2), 90, 2, True),
    "translate": lambda o: o.translate((1, 1)),
    "rotate": lambda o: o.rotate(90, (1, 1)),
    "scale": lambda o: o.scale(2, center=(1, 1)),
    "mirror": lambda o: o.mirror((0, 1), (1, 0)),
}

BAD_ARGUMENTS = [
    (lambda o: o.translate(None), TypeError, "^'translation' cannot be 'None'.$"),
    (lambda o: o.translate((1,)), TypeError, "^'translation' must be a sequence of 2 numbers.$"),
    (lambda o: o.translate((math.inf, 0)), ValueError, COORDINATE),
    (lambda o: o.transform(rotation=math.nan), ValueError, "^Angles and magnifications must be finite numbers.$"),
    (lambda o: o.transform(scaling=math.inf), ValueError, "^Angles and magnifications must be finite numbers.$"),
    (lambda o: o.mirror(None), TypeError, "^'axis_endpoint' cannot be 'None'.$"),
    (lambda o: o.transform(translation="ab"), RuntimeError, r"^Error parsing item 'translation\[0\]'.$"),
    # A lone angle, as a float, an integer or anything else, and the forms with a center.
    (lambda o: o.rotate(math.nan), ValueError, "^Angles and magnifications must be finite numbers.$"),
    (lambda o: o.rotate(math.inf, (1, 1)), ValueError, "^Angles and magnifications must be finite numbers.$"),
    (lambda o: o.rotate(10**400), OverflowError, None),
    (lambda o: o.rotate("90"), TypeError, None),
    (lambda o: o.rotate(), TypeError, None),
    (lambda o: o.rotate(90, center=5), TypeError, r"^'center' must be a sequence of 2 numbers.$"),
    (lambda o: o.rotate(90, spin=1), TypeError, None),
]


@pytest.mark.parametrize("make", MAKERS, ids=lambda m: m.__name__)
@pytest.mark.parametrize("method", list(CALLS))
def test_each_method_returns_the_object(make, method):
    thing = make()
    assert CALLS[method](thing) is thing


def turned_circle():
    return ke.Circle((2, 1), (5, -3), inner_radius=(0.5, 0.25), sector=(10, 200), rotation=33)


# Every way of giving the angle turns alike: alone (a float, an integer, a numpy number), by
# keyword, and with the origin as the center.
@pytest.mark.parametrize("make", MAKERS + [turned_circle], ids=lambda m: m.__name__)
@pytest.mark.parametrize("call", [lambda o: o.rotate(30), lambda o: o.rotate(30.0), lambda o: o.rotate(rotation=30),
                                  lambda o: o.rotate(30, (0, 0)), lambda o: o.rotate(30, center=(0, 0)),
                                  lambda o: o.rotate(__import__("numpy").float64(30))])
def test_rotation_forms_agree(make, call):
    expected, thing = make().rotate(30, (0, 0)), make()
    assert call(thing) is thing
    assert repr(thing) == repr(expected)
    if hasattr(thing, "bounds"):
        assert [c.tolist() for c in thing.bounds()] == [c.tolist() for c in expected.bounds()]


@pytest.mark.parametrize("make", MAKERS, ids=lambda m: m.__name__)
@pytest.mark.parametrize("call, error, message", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_alike(make, call, error, message):
    with pytest.raises(error, match=message):
        call(make())


# Labels and references read `axis_origin=None` as the origin; structures refuse it.
@pytest.mark.parametrize("make, refused", [(label, False), (reference, False)] + [(m, True) for m in STRUCTURE_MAKERS])
def test_mirror_origin_none(make, refused):
    thing = make()
    if refused:
        with pytest.raises(TypeError, match="^'axis_origin' cannot be 'None'.$"):
            thing.mirror((0, 1), None)
    else:
        assert thing.mirror((0, 1), None) is thing


# A step out of the range is refused and the object stays where it was: a label with a
# RuntimeError, a reference's origin with a ValueError, a structure through its error handler.
@pytest.mark.parametrize(
    "make, error, message, where",
    [
        (label, RuntimeError, RANGE, lambda o: tuple(o.origin)),
        (reference, ValueError, COORDINATE, lambda o: tuple(o.origin)),
        (rectangle, RuntimeError, RANGE, lambda o: tuple(map(tuple, o.bounds()))),
    ],
    ids=["label", "reference", "rectangle"],
)
@pytest.mark.parametrize("step", [lambda o: o.translate((FAR, 0)), lambda o: o.rotate(90, (-FAR, -FAR))],
                         ids=["translate", "rotate"])
def test_steps_out_of_range_leave_the_object(make, error, message, where, step):
    thing = make()
    thing.translate((FAR, FAR))
    before = where(thing)
    with pytest.raises(error, match=message):
        step(thing)
    assert where(thing) == before


# A lone angle turns a structure about the origin in one step: out of the range it is refused
# through the error handler and leaves the structure as it was.
@pytest.mark.parametrize("make", [rectangle, polygon, lambda: ke.Circle(1, (0, 0))],
                         ids=["rectangle", "polygon", "circle"])
def test_turn_out_of_range_leaves_the_structure(make):
    thing = make()
    thing.translate((FAR, FAR))
    before = [c.tolist() for c in thing.bounds()]
    with pytest.raises(RuntimeError, match=RANGE):
        thing.rotate(45)
    assert [c.tolist() for c in thing.bounds()] == before


# An object that was never initialised: structures and terminals report a bad argument before
# the object, labels and references the object first.
@pytest.mark.parametrize(
    "kind, argument_first",
    [(ke.Label, False), (ke.Reference, False), (ke.Rectangle, True), (ke.Polygon, True), (ke.Terminal, True)],
    ids=lambda v: getattr(v, "__name__", str(v)),
)
@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda o: o.translate((1,)), TypeError, "^'translation' must be a sequence of 2 numbers.$"),
        (lambda o: o.transform(translation="ab"), RuntimeError, r"^Error parsing item 'translation\[0\]'.$"),
        (lambda o: o.mirror((0, 1), (math.inf, 0)), ValueError, COORDINATE),
    ],
)
def test_uninitialised_object_and_bad_argument(kind, argument_first, call, error, message):
    thing = kind.__new__(kind)
    if argument_first:
        with pytest.raises(error, match=message):
            call(thing)
    else:
        with pytest.raises(RuntimeError, match="not initialized"):
            call(thing)


def turned_dbu(points, rotation, scaling, x_reflection, translation):
    """The transform's arithmetic in Python floats (the same operations, so the same doubles),
    rounded half away from zero, then snapped to the default grid of 100 database units (halves
    toward +infinity): points in database units."""
    theta = (rotation / 180.0) * math.pi
    c, s = math.cos(theta), math.sin(theta)
    m_y = -scaling if x_reflection else scaling
    tx, ty = (float(round(v * 100000)) for v in translation)

    def nearest(value):
        whole = int(value)
        fraction = value - whole
        return whole + (fraction >= 0.5) - (fraction <= -0.5)

    def snapped(value):
        shifted = value + 50 if value > 0 else value - 49
        return 100 * (abs(shifted) // 100) * (1 if shifted >= 0 else -1)

    result = []
    for x, y in points:
        X, Y = x * scaling, y * m_y
        result.append((snapped(nearest((c * X + tx) - s * Y)), snapped(nearest((s * X + ty) + c * Y))))
    return result[::-1] if x_reflection else result


# One polygon after another, each transform differing from the one before in a single part: none
# may reuse the sine, cosine or quarter turns worked out for another.
SEQUENCE = [(10, 1, False, (0, 0)), (20, 1, False, (0, 0)), (20, 1, True, (0, 0)), (20, 2, True, (0, 0)),
            (20, 2, False, (3, -1)), (90, 1, False, (3, -1)), (90, 1, True, (0, 0)), (10, 1, False, (0, 0)),
            (-0.0, 1, False, (0, 0)), (0.0, 0.5, False, (0, 0)), (1e-9, 1, False, (0, 0))]


@pytest.mark.usefixtures("default_grid")
def test_transform_sequences_match_the_arithmetic():
    dbu = [(12300, 0), (401000, -200), (520100, 330000), (200000, 480100), (-80000, 280000)]
    for rotation, scaling, x_reflection, translation in SEQUENCE:
        for call in ("transform", "rotate"):
            if call == "rotate" and (scaling != 1 or x_reflection or translation != (0, 0)):
                continue
            p = ke.Polygon([(x / 100000, y / 100000) for x, y in dbu])
            if call == "rotate":
                p.rotate(rotation)
            else:
                p.transform(translation, rotation, scaling, x_reflection)
            got = [tuple(int(round(v * 100000)) for v in point) for point in p.vertices]
            assert got == turned_dbu(dbu, rotation, scaling, x_reflection, translation), (call, rotation, scaling,
                                                                                           x_reflection, translation)
