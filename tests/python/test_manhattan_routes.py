"""Manhattan routes from section factories (_route) and Manhattan point paths (_manhatan_path)."""
import math
import random
import warnings

import numpy as np
import pytest

from kelvara import extension as ext

TECHNOLOGY = ext.basic_technology()
SPEC = TECHNOLOGY.ports["Strip"]
RADIUS = 10.0
COORDINATE_MESSAGE = r"^Coordinates and lengths must be finite numbers within the coordinate range\.$"


def ported(name, ports):
    c = ext.Component(name, technology=TECHNOLOGY)
    for center, direction in ports:
        c.add_port(ext.Port(center, direction, SPEC))
    return c


class Sections:
    """Section factories whose components carry only their two ports; each call is recorded."""

    def __init__(self, bend_radius=RADIUS):
        self.calls = []
        self.made = {}
        self.bend_radius = bend_radius

    def _keep(self, component, kind, *values):
        self.calls.append((kind, *values))
        self.made[id(component)] = (component, kind, values)
        return component

    def straight(self, **kwargs):
        length = kwargs["length"]
        return self._keep(ported("straight", [((0, 0), 0), ((length, 0), 180)]), "straight", length)

    def bend(self, **kwargs):
        angle, r = kwargs["angle"], self.bend_radius
        t = math.radians(abs(angle))
        end = (r * math.sin(t), math.copysign(r * (1 - math.cos(t)), angle))
        return self._keep(ported("bend", [((0, 0), 0), (end, angle + 180)]), "bend", angle)

    def s_bend(self, **kwargs):
        length, offset = kwargs["length"], kwargs["offset"]
        return self._keep(ported("s_bend", [((0, 0), 0), ((length, offset), 180)]), "s_bend", length, offset)

    def args(self, component, radius=RADIUS, waypoints=(), straight_kwargs=None):
        return [component, radius, list(waypoints), self.straight, {} if straight_kwargs is None else straight_kwargs,
                self.bend, {}, self.s_bend, {}]

    def placed(self, component):
        return [self.made[id(r.component)] for r in component.references]


def route_component(start, start_direction, end, end_direction):
    return ported("route", [(start, start_direction), (end, end_direction)])


def turned(port):
    return ext.Port(port.center, port.input_direction + 180, port.spec, inverted=not port.inverted)


def section_chain(component):
    """The placed sections walked port to port from the start port to the end port."""
    ports = component.ports
    current = turned(ports["P0"])
    end = turned(ports["P1"])
    left = list(component.references)
    walk = []
    while not current.is_connected_to(end):
        for ref in left:
            a, b = ref.get_ports("P0")[0], ref.get_ports("P1")[0]
            if a.is_connected_to(current) or b.is_connected_to(current):
                walk.append((a, b))
                current = b if a.is_connected_to(current) else a
                left.remove(ref)
                break
        else:
            raise AssertionError(f"route breaks at {current.center} after {len(walk)} sections")
    assert not left, "sections left out of the chain"
    return walk


# (start, direction, end, direction): facing pairs with small and large offsets, same-direction
# pairs that turn back, and perpendicular pairs on both sides.
FAMILY_CASES = [
    ((0, 0), 0, (100, 0), 180),
    ((0, 0), 0, (100, 3), 180),
    ((0, 0), 0, (100, -60), 180),
    ((0, 0), 0, (15, 12), 180),
    ((0, 0), 0, (-40, 30), 180),
    ((0, 0), 0, (-40, 5), 180),
    ((0, 0), 0, (60, 40), 0),
    ((0, 0), 0, (60, 5), 0),
    ((0, 0), 0, (-60, -40), 0),
    ((0, 0), 0, (5, 0), 0),
    ((0, 0), 0, (-30, 0), 0),
    ((0, 0), 0, (80, 90), 270),
    ((0, 0), 0, (80, -90), 90),
    ((0, 0), 0, (-50, 70), 270),
    ((0, 0), 0, (5, 5), 270),
    ((0, 0), 90, (-70, 40), 0),
]


@pytest.mark.parametrize("start,d0,end,d1", FAMILY_CASES)
def test_sections_join_the_two_ports(start, d0, end, d1):
    sections = Sections()
    c = route_component(start, d0, end, d1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ext._route(*sections.args(c)) is c
    walk = section_chain(c)
    for a, b in walk:
        assert a.input_direction % 90 == pytest.approx(0, abs=1e-9)
        assert b.input_direction % 90 == pytest.approx(0, abs=1e-9)
    # Every distinct section is made once per call.
    assert len(sections.calls) == len(set(sections.calls))


@pytest.mark.parametrize("end,expected", [
    ((100, 0), [("straight", 100.0)]),
    ((13.23, 5), [("s_bend", 13.23, 5.0)]),
    ((100, 5), [("s_bend", 13.229, 5.0), ("straight", 86.771)]),
])
def test_facing_ports_take_straights_and_s_bends(end, expected):
    sections = Sections()
    c = route_component((0, 0), 0, end, 180)
    ext._route(*sections.args(c))
    placed = [(kind, *values) for _, kind, values in sections.placed(c)]
    assert placed == expected
    along = sum(values[0] for _, kind, values in sections.placed(c))
    assert along == pytest.approx(end[0])


def test_s_bend_length_rounds_up_to_the_configured_grid(restore_config):
    restore_config.grid = 0.01
    sections = Sections()
    c = route_component((0, 0), 0, (100, 5), 180)
    ext._route(*sections.args(c))
    assert [(kind, *values) for _, kind, values in sections.placed(c)] == [("s_bend", 13.23, 5.0),
                                                                          ("straight", 86.77)]


@pytest.mark.parametrize("direction,start_bend,travel", [(30, -30.0, 0), (45, -45.0, 0), (-45, -45.0, 270)])
def test_off_grid_start_gets_a_bend(direction, start_bend, travel):
    sections = Sections()
    c = route_component((0, 0), direction, (200, 150), 180)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ext._route(*sections.args(c))
    first = c.references[0]
    assert sections.made[id(first.component)][1:] == ("bend", (start_bend,))
    exit_port = first.get_ports("P1")[0]
    assert (exit_port.input_direction + 180) % 360 == pytest.approx(travel)
    assert sections.calls[:3] == [("bend", start_bend), ("bend", 90.0), ("bend", -90.0)]


def test_off_grid_end_gets_a_bend_of_plus_d():
    sections = Sections()
    c = route_component((0, 0), 0, (200, 150), 210)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ext._route(*sections.args(c))
    assert sections.calls[0] == ("bend", 30.0)


def test_waypoint_angle_is_chosen_and_straights_are_cached():
    sections = Sections()
    c = route_component((0, 0), 0, (200, 100), 180)
    straight_kwargs = {"extra": 1}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ext._route(*sections.args(c, waypoints=[(100, 100, -1)], straight_kwargs=straight_kwargs))
    section_chain(c)
    # The route travels along +y through the waypoint.
    at_waypoint = [p for ref in c.references for p in ref.get_ports().values()
                   if np.allclose(p[0].center, (100, 100))]
    assert sorted(round(p[0].input_direction % 360) for p in at_waypoint) == [90, 270]
    straights = [call for call in sections.calls if call[0] == "straight"]
    assert len(straights) == len(set(straights))
    assert sum(1 for _, kind, values in sections.placed(c) if (kind, values) == ("straight", (90.0,))) == 2
    assert straight_kwargs == {"extra": 1, "length": straights[-1][1]}


def test_extended_flags_follow_a_turn_back():
    sections = Sections()
    c = route_component((0, 0), 0, (-30, 0), 0)
    c.ports["P0"].extended = True
    c.ports["P1"].extended = True
    ext._route(*sections.args(c))
    section_chain(c)
    assert c.ports["P0"].extended is False and c.ports["P1"].extended is True


@pytest.mark.parametrize("end", [(5, 0), (-30, 0), (30, 0)])
def test_failed_turn_back_keeps_extended_flags(end):
    sections = Sections()
    sections.bend = lambda **kwargs: named_section(1.0)
    c = route_component((0, 0), 0, end, 0)
    c.ports["P0"].extended = True
    c.ports["P1"].extended = True
    with pytest.raises(RuntimeError):
        ext._route(*sections.args(c))
    assert c.ports["P0"].extended is True and c.ports["P1"].extended is True


def test_unjoined_leg_warns_with_both_points():
    sections = Sections(bend_radius=7.0)
    c = route_component((0, 0), 0, (80, 90), 270)
    with pytest.warns(RuntimeWarning, match=r"^Routing unable to connect the required ports\. Disconnection "
                                            r"between ports at \(\S+, \S+\) and \(\S+, \S+\)\.$"):
        ext._route(*sections.args(c))


def test_endless_case_analysis_is_bounded():
    sections = Sections()
    # A "bend" that does not turn never lets the two ports meet.
    sections.bend = lambda **kwargs: sections._keep(ported("flat", [((0, 0), 0), ((0, 0), 180)]), "bend",
                                                    kwargs["angle"])
    c = route_component((0, 0), 0, (60, 40), 0)
    with pytest.raises(RuntimeError, match=r"^Manhattan route between ports 'P0' and 'P1' did not settle"):
        ext._route(*sections.args(c))


def bad(sections, index, value):
    args = sections.args(route_component((0, 0), 0, (100, 0), 180))
    args[index] = value
    return args


@pytest.mark.parametrize("index,value,error,message", [
    (0, "route", TypeError, r"Argument 'component' must be a Component instance\."),
    (0, ext.Component.__new__(ext.Component), TypeError, r"Argument 'component' must be a Component instance\."),
    (0, ported("one", [((0, 0), 0)]), TypeError, r"Component expected to have 2 ports\."),
    (0, ported("three", [((0, 0), 0), ((1, 0), 0), ((2, 0), 0)]), TypeError, r"Component expected to have 2 ports\."),
    (1, "10", TypeError, r"Argument 'radius' must be a float\."),
    (1, -0.00001, ValueError, r"Argument 'radius' cannot be negative\."),
    (1, math.nan, ValueError, COORDINATE_MESSAGE[1:-1]),
    (1, 1e300, ValueError, COORDINATE_MESSAGE[1:-1]),
    (2, None, TypeError, r"'waypoints' cannot be 'None'\."),
    (2, 5, TypeError, r"'waypoints' must be a sequence\."),
    (2, [(1, 2)], RuntimeError, r"Error parsing item 'waypoints\[0\]'\."),
    (2, [(math.inf, 2, 0)], ValueError, COORDINATE_MESSAGE[1:-1]),
    (3, None, ValueError, r"Argument 'straight_fn' must be callable\."),
    (4, [], ValueError, r"Argument 'straight_kwargs' must be a dictionary\."),
    (5, 1, ValueError, r"Argument 'bend_fn' must be callable\."),
    (6, None, ValueError, r"Argument 'bend_kwargs' must be a dictionary\."),
    (7, "f", ValueError, r"Argument 's_bend_fn' must be callable\."),
    (8, (), ValueError, r"Argument 's_bend_kwargs' must be a dictionary\."),
    (3, lambda **kw: None, TypeError, r"Expected Component instance from 'straight_fn' call\."),
    (5, lambda **kw: 1, TypeError, r"Expected Component instance from 'bend_fn' call\."),
])
def test_argument_errors(index, value, error, message):
    sections = Sections()
    with pytest.raises(error, match="^" + message + "$"):
        ext._route(*bad(sections, index, value))


def named_section(length):
    c = ext.Component("wrong_names", technology=TECHNOLOGY)
    c.add_port(ext.Port((0, 0), 0, SPEC), "P0")
    c.add_port(ext.Port((length, 0), 180, SPEC), "Q")
    return c


def test_argument_count_and_section_checks():
    sections = Sections()
    with pytest.raises(RuntimeError):
        ext._route(*bad(sections, 0, "not looked at"), None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ext._route(*bad(Sections(bend_radius=0.0), 1, -0.000001))  # rounds to 0
    args = bad(sections, 3, lambda **kw: named_section(kw["length"]))
    with pytest.raises(RuntimeError, match=r"^Expected a port with name 'P1' in route section\.$"):
        ext._route(*args)
    args = bad(sections, 3, None)
    args[3] = lambda **kw: args[0]
    with pytest.raises(RuntimeError, match="dependency cycle"):
        ext._route(*args)


# ---- _manhatan_path ----

PATH_CASES = [
    ((0, 0), (10, 5), -1, -1, [], [(0, 0), (10, 0), (10, 5)]),
    ((0, 0), (0, 7), -1, -1, [], [(0, 0), (0, 7)]),
    ((0, 0), (10, 10), 0, 0, [], [(0, 0), (10, 0), (10, 10)]),
    ((0, 0), (10, 10), 0, 0, [(5, 5)], [(0, 0), (5, 0), (5, 10), (10, 10)]),
    ((0, 0), (0, 3), 0, -1, [(10, 0), (5, 3)], [(0, 0), (10, 0), (10, 3), (0, 3)]),
    ((0, 0), (10, 10), 5, -1, [], [(0, 0), (0, 10), (10, 10)]),
    ((0, 0), (10, 10), -3, -1, [], [(0, 0), (10, 0), (10, 10)]),
    ((0, 0), (10, 10), -1, 0, [4], [(0, 0), (4, 0), (4, 10), (10, 10)]),
    ((0, 0), (10, 10), 0, -1, [4, 6], [(0, 0), (4, 0), (4, 6), (10, 6), (10, 10)]),
    ((0, 0), (0.000004, 7), -1, -1, [], [(0, 0), (0, 7)]),
]


@pytest.mark.parametrize("s,e,a1,a2,waypoints,expected", PATH_CASES)
def test_path_cases(s, e, a1, a2, waypoints, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        points = ext._manhatan_path(s, e, a1, a2, waypoints)
    assert points.dtype == np.float64 and points.shape == (len(expected), 2)
    np.testing.assert_allclose(points, expected, atol=1e-9)


def test_fold_back_point_is_skipped_with_a_warning():
    with pytest.warns(RuntimeWarning, match=r"^Skipped point \(10, 0\) from route$"):
        points = ext._manhatan_path((0, 0), (20, 0), 0, -1, [(10, 0), (5, 0)])
    np.testing.assert_allclose(points, [(0, 0), (20, 0)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            ext._manhatan_path((0, 0), (20, 0), 0, -1, [(10, 0), (5, 0)])


@pytest.mark.parametrize("args,error,message", [
    (((0, 0), (1, 1), 0, 0), RuntimeError, r"Expected 5 arguments\."),
    (((0, 0), 5, 0, 0, []), TypeError, r"'center2' must be a sequence of 2 numbers\."),
    (((0, 0), (1, 1), 0.5, 0, []), TypeError, None),
    (((0, 0), (1, 1), 0, 0, [(1, 2, 3)]), RuntimeError, r"Error parsing item 'waypoints\[0\]'\."),
    (((math.nan, 0), (1, 1), 0, 0, []), ValueError, COORDINATE_MESSAGE[1:-1]),
    (((0, 0), (1, 1), 0, 0, [1e300]), ValueError, COORDINATE_MESSAGE[1:-1]),
    (((0, 0), (1, 1), 0, 0, [(math.inf, 0)]), ValueError, COORDINATE_MESSAGE[1:-1]),
])
def test_path_errors(args, error, message):
    with pytest.raises(error, match=None if message is None else "^(" + message + ")$"):
        ext._manhatan_path(*args)


def test_random_paths_are_manhattan_and_pass_their_waypoints():
    rng = random.Random(7)
    for _ in range(200):
        s = (rng.randint(-20, 20), rng.randint(-20, 20))
        e = (rng.randint(-20, 20), rng.randint(-20, 20))
        a1, a2 = rng.choice([-1, 0, 1]), rng.choice([-1, 0, 1])
        waypoints = [(rng.randint(-20, 20), rng.randint(-20, 20)) for _ in range(rng.randint(1, 4))]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            points = ext._manhatan_path(s, e, a1, a2, waypoints)
        assert points[0] == pytest.approx(s) and points[-1] == pytest.approx(e)
        points = np.round(points, 9)
        steps = np.diff(points, axis=0)
        assert np.all((steps[:, 0] == 0) | (steps[:, 1] == 0))
        skipped = len([w for w in caught if "Skipped point" in str(w.message)])

        def on_path(p):
            return any(min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])
                       for a, b in zip(points[:-1], points[1:]))
        missed = [p for p in waypoints if not on_path(p)]
        assert len(missed) <= skipped
