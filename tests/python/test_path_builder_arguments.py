"""How the Path builder methods take their arguments: positions, keywords and the errors of both."""

import sys

import numpy as np
import pytest

from kelvara.extension import Path

P = ((1, 0),)
CONTROLS = ([(1, 0), (2, 0)],)
CURVE = (("u", "0"),)
SEGMENT_KEYWORDS = ("endpoint", "width", "offset", "join_limit", "relative", "min_evals", "max_evals")


@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        ("segment", (), {}, TypeError, "segment() missing required argument 'endpoint' (pos 1)"),
        ("segment", (), {"foo": 1}, TypeError, "segment() missing required argument 'endpoint' (pos 1)"),
        ("segment", P, {"foo": 1}, TypeError, "'foo' is an invalid keyword argument for segment()"),
        ("segment", P, {"endpoint": (2, 0)}, TypeError,
         "argument for segment() given by name ('endpoint') and position (1)"),
        ("segment", P + (None,) * 7, {}, TypeError, "segment() takes at most 7 arguments (8 given)"),
        ("segment", (), dict.fromkeys(SEGMENT_KEYWORDS + ("extra",)), TypeError,
         "segment() takes at most 7 keyword arguments (8 given)"),
        ("segment", P, {"width": 1, "offset": 0, "join_limit": 1, "relative": 0, "min_evals": 0, "max_evals": 100,
                        "foo": 1}, TypeError, "segment() takes at most 7 arguments (8 given)"),
        ("segment", P, {"min_evals": "x"}, TypeError, "'str' object cannot be interpreted as an integer"),
        ("segment", P, {"max_evals": 1.5}, TypeError, "'float' object cannot be interpreted as an integer"),
        ("segment", P, {"min_evals": 2**70}, OverflowError, "int too big to convert"),
        ("segment", P, {"relative": np.ones(2)}, ValueError, "The truth value of an array with more than one"),
        # A value that cannot be read is reported before a keyword that does not exist.
        ("segment", P, {"max_evals": "x", "foo": 1}, TypeError, "'str' object cannot be interpreted as an integer"),
        ("arc", (0,), {}, TypeError, "arc() missing required argument 'final_angle' (pos 2)"),
        ("arc", ("a", 90), {}, TypeError, "must be real number, not str"),
        ("arc", (0, 90), {"rotation": "r"}, TypeError, "must be real number, not str"),
        ("arc", (0, 90), {"final_angle": 1}, TypeError,
         "argument for arc() given by name ('final_angle') and position (2)"),
        ("arc", (0,) * 11, {}, TypeError, "arc() takes at most 10 arguments (11 given)"),
        ("turn", (), {"radius": 2}, TypeError, "turn() missing required argument 'angle' (pos 1)"),
        ("turn", (90, 2), {"radius": 3, "angle": 1}, TypeError,
         "argument for turn() given by name ('angle') and position (1)"),
        ("turn", (90,), {"radius": 2, "Radius": 3}, TypeError, "'Radius' is an invalid keyword argument for turn()"),
        ("turn", (90,) * 9, {}, TypeError, "turn() takes at most 8 arguments (9 given)"),
        ("s_bend", ((1, 1),), {"direction": (1, 0), "bogus": 1}, TypeError,
         "'bogus' is an invalid keyword argument for s_bend()"),
        ("s_bend", ((1, 1),), {"relative": np.ones(2), "bogus": 1}, ValueError,
         "The truth value of an array with more than one"),
        ("bezier", CONTROLS, {"relatively": True}, TypeError, "'relatively' is an invalid keyword argument for bezier()"),
        ("bezier", CONTROLS + (None,) * 6, {}, TypeError, "bezier() takes at most 6 arguments (7 given)"),
        ("parametric", CURVE, {"relative": 0, "controls": 1}, TypeError,
         "'controls' is an invalid keyword argument for parametric()"),
        ("parametric", CURVE * 8, {}, TypeError, "parametric() takes at most 7 arguments (8 given)"),
        ("parametric", (), {"gradient": (1, 0)}, TypeError, "parametric() missing required argument 'position' (pos 1)"),
    ],
)
def test_argument_errors(method, args, kwargs, error, message):
    path = Path((0, 0), 1)
    before = path.spine()
    with pytest.raises(error) as raised:
        getattr(path, method)(*args, **kwargs)
    assert str(raised.value).startswith(message)
    assert np.array_equal(path.spine(), before)


@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("segment", ((5, 1),), {"width": 0.6, "offset": 0.1, "join_limit": 0.5, "relative": True, "min_evals": 3,
                                "max_evals": 200}),
        ("arc", (0, 90), {"radius": (3, 2), "rotation": 10, "euler_fraction": None, "endpoint": None, "width": 0.4,
                          "offset": None, "min_evals": 0, "max_evals": 10000}),
        ("turn", (-60,), {"radius": 2, "euler_fraction": 0.5, "endpoint": None, "width": (0.5, "smooth"),
                          "offset": None, "min_evals": 4, "max_evals": 500}),
        ("s_bend", ((10, 3),), {"euler_fraction": 0.2, "direction": (1, 0), "width": None, "offset": 0.2,
                                "relative": True, "min_evals": 0, "max_evals": 10000}),
        ("bezier", ([(5, 0), (5, 3), (10, 3)],), {"width": 0.7, "offset": None, "relative": True, "min_evals": 2,
                                                  "max_evals": 300}),
        ("parametric", (("5 * u", "2 * u^2"),), {"gradient": (5, "4 * u"), "width": None, "offset": None,
                                                "relative": False, "min_evals": 0, "max_evals": 10000}),
    ],
)
def test_keywords_and_positions_build_the_same_section(method, args, kwargs):
    names = list(kwargs)
    by_keyword = getattr(Path((0, 0), 0.5), method)(*args, **kwargs)
    by_position = getattr(Path((0, 0), 0.5), method)(*args, *kwargs.values())
    # Every keyword from its position on, the earlier ones by position.
    split = len(names) // 2
    mixed = getattr(Path((0, 0), 0.5), method)(*args, *[kwargs[k] for k in names[:split]],
                                                **{k: kwargs[k] for k in names[split:]})
    # Keyword names made at run time are not the interned ones of the source text.
    made = getattr(Path((0, 0), 0.5), method)(*args, **{"".join(list(k)): v for k, v in kwargs.items()})
    assert by_keyword == by_position == mixed == made
    assert np.array_equal(by_keyword.to_polygon().vertices, mixed.to_polygon().vertices)


def test_builders_give_back_every_argument_reference():
    # Read, refused and left-over arguments alike: the parser only borrows them.
    end, width, junk = (5, 1), 0.5, object()
    calls = [
        lambda p: p.segment(end, width, relative=True), lambda p: p.segment(end, width=width, junk=junk),
        lambda p: p.segment(junk), lambda p: p.arc(0, 90, end, width=width), lambda p: p.arc(0, 90, junk),
        lambda p: p.turn(90, 2, euler_fraction=junk), lambda p: p.bezier([end, end], min_evals=junk),
        lambda p: p.s_bend(end, endpoint=junk), lambda p: p.parametric(junk),
    ]
    watched = (end, width, junk)
    before = [sys.getrefcount(o) for o in watched]
    for call in calls:
        for _ in range(20):
            try:
                call(Path((0, 0), 1))
            except TypeError:
                pass
    assert [sys.getrefcount(o) for o in watched] == before
