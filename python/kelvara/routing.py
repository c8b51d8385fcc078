"""Waveguide and metal routing, and path-length matching of routed nets.

The functions here take ports as users hold them (``Port`` objects or ``(reference, port_name)``
pairs), build the route sections from a port specification, and report what they did:

- :func:`route` joins two ports with a Manhattan route of straights, bends and S-bends;
- :func:`route_auto` routes many nets inside a component around obstacles, optionally
  matching the path lengths of groups of nets (:class:`PathLengthMatching`);
- :func:`route_metal` routes metal nets over routing layers joined by vias;
- :func:`match_path_lengths` lengthens already built routes to common targets;
- :func:`straight_section`, :func:`bend_section` and :func:`s_bend_section` are the default
  section factories; any callable with the same keyword arguments can replace them.
"""

import math
import numbers

from . import extension as _ext

__all__ = [
    "RoutingReport",
    "bend_section",
    "match_path_lengths",
    "route",
    "route_auto",
    "route_metal",
    "s_bend_section",
    "straight_section",
]


# ---------------------------------------------------------------------------------------------
# Argument checks. Every message names the keyword the caller wrote.


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _number(value, name, *, positive=False, non_negative=False, optional=False):
    if value is None and optional:
        return None
    if not _is_number(value):
        raise TypeError(f"Argument '{name}' must be a number{' or None' if optional else ''}, "
                        f"not {type(value).__name__}.")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"Argument '{name}' must be a finite number.")
    if positive and value <= 0:
        raise ValueError(f"Argument '{name}' must be positive.")
    if non_negative and value < 0:
        raise ValueError(f"Argument '{name}' cannot be negative.")
    return value


def _integer(value, name, *, low=None, high=None, optional=False):
    if value is None and optional:
        return None
    if not isinstance(value, numbers.Integral) or isinstance(value, bool):
        raise TypeError(f"Argument '{name}' must be an integer, not {type(value).__name__}.")
    value = int(value)
    if (low is not None and value < low) or (high is not None and value > high):
        raise ValueError(f"Argument '{name}' must be between {low} and {high}.")
    return value


def _callable(value, name, *, optional=False):
    if value is None and optional:
        return None
    if not callable(value):
        raise TypeError(f"Argument '{name}' must be callable, not {type(value).__name__}.")
    return value


def _component(value, name, *, optional=False):
    if value is None and optional:
        return None
    if not isinstance(value, _ext.Component):
        raise TypeError(f"Argument '{name}' must be a Component, not {type(value).__name__}.")
    return value


def _point(value, name):
    try:
        x, y = value
    except (TypeError, ValueError):
        raise TypeError(f"'{name}' must be a point (x, y).") from None
    return (_number(x, f"{name}[0]"), _number(y, f"{name}[1]"))


def _sequence(value, name):
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or not hasattr(value, "__getitem__"):
        raise TypeError(f"Argument '{name}' must be a sequence, not {type(value).__name__}.")
    return list(value)


_OBSTACLE_TYPES = (_ext.Rectangle, _ext.Circle, _ext.Polygon, _ext.Path, _ext.Component, _ext.Reference)


def _obstacles(value, name="obstacles", nested=True):
    """The obstacle list, each item a 2D structure, component, reference or (when ``nested``) a
    sequence of those, flattened: the matching engine plans around top-level items only."""
    if value is None:
        return []
    items = _sequence(value, name)
    expected = "a 2D structure, a Component, a Reference or a sequence of those" if nested \
        else "a 2D structure, a Component or a Reference"
    flat = []

    def collect(item, where, depth):
        # Deeper nesting is left to the engine's own parser, which guards its recursion.
        if isinstance(item, _OBSTACLE_TYPES) or depth >= 32:
            flat.append(item)
            return
        if nested and not isinstance(item, (str, bytes)) and hasattr(item, "__len__") \
                and hasattr(item, "__getitem__"):
            for k, inner in enumerate(item):
                collect(inner, f"{where}[{k}]", depth + 1)
            return
        raise TypeError(f"Argument '{where}' must be {expected}, not {type(item).__name__}.")

    for i, item in enumerate(items):
        collect(item, f"{name}[{i}]", 0)
    return flat


def _technology(technology, *candidates):
    if technology is not None:
        if not isinstance(technology, _ext.Technology):
            raise TypeError(f"Argument 'technology' must be a Technology, not {type(technology).__name__}.")
        return technology
    for candidate in candidates:
        if candidate is not None:
            return candidate
    return _ext.config.default_technology


def _port_spec(port_spec, technology, fallback=None, name="port_spec"):
    """A PortSpec from a PortSpec, a name in the technology, or the fallback when None."""
    if port_spec is None:
        port_spec = fallback
        if port_spec is None:
            raise ValueError(f"Argument '{name}' is needed: the ports carry no port specification.")
    if isinstance(port_spec, str):
        ports = technology.ports if technology is not None else {}
        if port_spec not in ports:
            raise ValueError(f"Argument '{name}': port specification '{port_spec}' is not in the technology.")
        port_spec = ports[port_spec]
    if not isinstance(port_spec, _ext.PortSpec):
        raise TypeError(f"Argument '{name}' must be a PortSpec or the name of one, "
                        f"not {type(port_spec).__name__}.")
    return port_spec


def _radius(radius, port_spec, name="radius"):
    """The bend radius: the argument, else the port specification's default radius."""
    if radius is None:
        radius = port_spec.default_radius
        if not radius > 0:
            raise ValueError(f"Argument '{name}' is needed: the port specification has no default radius.")
        return float(radius)
    return _number(radius, name, positive=True)


# ---------------------------------------------------------------------------------------------
# Default section factories. Each returns a Component with the ports "P0" (entry, at the origin,
# facing +x) and "P1" (exit).


def _profiles(port_spec):
    profiles = port_spec.path_profiles
    if isinstance(profiles, dict):
        profiles = profiles.values()
    return [(width, offset, layer) for width, offset, layer in profiles]


def _section(name, port_spec, technology, draw, exit_point, exit_direction, entry_direction=0):
    component = _ext.Component(name, technology=technology)
    for width, offset, layer in _profiles(port_spec):
        component.add(layer, draw(_ext.Path((0, 0), width, offset)))
    component.add_port(_ext.Port((0, 0), entry_direction, port_spec), "P0")
    component.add_port(_ext.Port(exit_point, exit_direction + 180, port_spec), "P1")
    return component


def straight_section(*, port_spec, length, technology=None):
    """A straight waveguide along +x.

    Args:
        port_spec (PortSpec): Cross-section: one path per path profile.
        length (float): Length in μm.
        technology (Technology): Technology of the component; the default one when None.

    Returns:
        Component: Ports "P0" at the origin and "P1" at ``(length, 0)``.

    Example:
        >>> spec = kr.basic_technology().ports["Strip"]
        >>> c = kr.straight_section(port_spec=spec, length=12)
        >>> sorted(c.ports), c.ports["P1"].center.tolist()
        (['P0', 'P1'], [12.0, 0.0])
    """
    port_spec = _port_spec(port_spec, technology)
    length = _number(length, "length", positive=True)
    return _section("straight", port_spec, _technology(technology), lambda p: p.segment((length, 0)),
                    (length, 0), 0)


def _turn_end(angle, radius):
    """End point of a turn of `angle` degrees from the origin along +x (an Euler turn of the same
    radius ends there too)."""
    t = math.radians(angle)
    return (radius * math.sin(abs(t)), math.copysign(radius * (1 - math.cos(t)), angle))


def bend_section(*, port_spec, angle=90.0, radius=None, euler_fraction=0.0, technology=None):
    """A circular or Euler bend.

    Args:
        port_spec (PortSpec): Cross-section: one path per path profile.
        angle (float): Turn in degrees, positive to the left (counter-clockwise).
        radius (float): Bend radius in μm; the port specification's ``default_radius`` when None.
        euler_fraction (float): Share of the bend made of Euler spiral (0 for a circular arc).
        technology (Technology): Technology of the component; the default one when None.

    Returns:
        Component: Ports "P0" at the origin, entered along +x, and "P1" where the turn ends.

    Example:
        >>> spec = kr.basic_technology().ports["Strip"]
        >>> c = kr.bend_section(port_spec=spec, angle=90, radius=5)
        >>> c.ports["P1"].center.tolist(), c.ports["P1"].input_direction
        ([5.0, 5.0], 270.0)
    """
    port_spec = _port_spec(port_spec, technology)
    angle = _number(angle, "angle")
    if angle == 0 or abs(angle) > 180:
        raise ValueError("Argument 'angle' must be non-zero and at most 180 degrees either way.")
    radius = _radius(radius, port_spec)
    euler = _number(euler_fraction, "euler_fraction", non_negative=True)
    if euler > 1:
        raise ValueError("Argument 'euler_fraction' must be between 0 and 1.")
    end = _turn_end(angle, radius)
    return _section("bend", port_spec, _technology(technology),
                    lambda p: p.turn(angle, radius, euler_fraction=euler or None), end, angle)


def s_bend_section(*, port_spec, length, offset, euler_fraction=0.0, technology=None):
    """An S-bend that shifts the waveguide sideways.

    Args:
        port_spec (PortSpec): Cross-section: one path per path profile.
        length (float): Length along +x in μm.
        offset (float): Sideways shift in μm, positive to the left.
        euler_fraction (float): Share of each arc made of Euler spiral.
        technology (Technology): Technology of the component; the default one when None.

    Returns:
        Component: Ports "P0" at the origin and "P1" at ``(length, offset)``.

    Example:
        >>> spec = kr.basic_technology().ports["Strip"]
        >>> c = kr.s_bend_section(port_spec=spec, length=20, offset=3)
        >>> c.ports["P1"].center.tolist()
        [20.0, 3.0]
    """
    port_spec = _port_spec(port_spec, technology)
    length = _number(length, "length", positive=True)
    offset = _number(offset, "offset")
    euler = _number(euler_fraction, "euler_fraction", non_negative=True)
    return _section("s_bend", port_spec, _technology(technology),
                    lambda p: p.s_bend((length, offset), euler_fraction=euler or None), (length, offset), 0)


# ---------------------------------------------------------------------------------------------
# Factory adapters: the private routing functions call these with their own keywords; each calls
# the user's factory with the documented keywords and checks what comes back.


def _at_end_point(port, x, y):
    """`port`, the far end of a straight turned onto the diagonal toward (x, y), moved onto (x, y)
    when it snapped to a neighbouring grid point.

    A straight drawn along +x ends on the grid point nearest its length; turned by an angle that
    is not a right angle, that end falls between grid points and snaps to one up to a grid step
    away from the end point, which the straight drawn to the length asked for reaches. Further
    off, the straight is not of that length and its port is left where it is.
    """
    cx, cy = (float(v) for v in port.center)
    if (cx, cy) == (x, y) or math.hypot(cx - x, cy - y) > _ext.config.grid:
        return port
    moved = port.copy()
    moved.center = (x, y)
    return moved


class _Sections:
    """Straight, bend and S-bend factories over the user's callables (or the defaults)."""

    def __init__(self, port_spec, radius, technology, straight, bend, s_bend, names=("P0", "P1")):
        self.port_spec = port_spec
        self.radius = radius
        self.technology = technology
        self.straight_fn = straight
        self.bend_fn = bend
        self.s_bend_fn = s_bend
        self.names = names

    def _call(self, factory, keyword, **kwargs):
        if factory is None:
            return None
        result = factory(**kwargs)
        if not isinstance(result, _ext.Component):
            raise TypeError(f"The '{keyword}' factory must return a Component, not {type(result).__name__}.")
        ports = sorted(result.ports)
        if len(ports) != 2:
            raise ValueError(f"The '{keyword}' factory must return a Component with 2 ports; "
                             f"'{result.name}' has {len(ports)}.")
        if tuple(ports) == tuple(self.names):
            return result
        # Ports under other names: the first in name order is the entry.
        wrapper = _ext.Component(result.name, technology=result.technology)
        reference = _ext.Reference(result)
        wrapper.add_reference(reference)
        for port_name, new_name in zip(ports, self.names):
            wrapper.add_port(reference.get_ports(port_name)[0], new_name)
        return wrapper

    def straight(self, length):
        if self.straight_fn is None:
            return straight_section(port_spec=self.port_spec, length=length, technology=self.technology)
        return self._call(self.straight_fn, "straight", port_spec=self.port_spec, length=length)

    def bend(self, angle, radius=None):
        radius = self.radius if radius is None else radius
        if self.bend_fn is None:
            return bend_section(port_spec=self.port_spec, angle=angle, radius=radius, technology=self.technology)
        return self._call(self.bend_fn, "bend", port_spec=self.port_spec, angle=angle, radius=radius)

    def s_bend(self, length, offset, port_spec=None):
        spec = self.port_spec if port_spec is None else port_spec
        if self.s_bend_fn is None:
            return s_bend_section(port_spec=spec, length=length, offset=offset, technology=self.technology)
        return self._call(self.s_bend_fn, "s_bend", port_spec=spec, length=length, offset=offset)

    # The call forms of the private functions.

    def route_straight(self, **kwargs):
        return self.straight(kwargs["length"])

    def route_bend(self, **kwargs):
        return self.bend(kwargs["angle"])

    def route_s_bend(self, **kwargs):
        return self.s_bend(kwargs["length"], kwargs["offset"])

    def auto_straight(self, *, endpoint, port_spec, **_):
        """A straight from the origin to `endpoint`, drawn along that direction."""
        x, y = endpoint
        length = math.hypot(x, y)
        section = self.straight(length) if self.straight_fn is not None else None
        angle = math.degrees(math.atan2(y, x))
        if section is None and x != 0 and y != 0:
            # A straight drawn along +x and turned ends where its length, rounded to the grid,
            # turns to: off the end point of a diagonal. Drawn along the diagonal it ends there.
            return _section("straight", port_spec, self.technology, lambda p: p.segment((x, y)), (x, y), angle,
                            angle)
        if section is None:
            section = straight_section(port_spec=port_spec, length=length, technology=self.technology)
        if abs(angle) < 1e-12:
            return section
        turned = _ext.Component(section.name, technology=section.technology)
        reference = _ext.Reference(section, rotation=angle)
        turned.add_reference(reference)
        for port_name in sorted(section.ports):
            port = reference.get_ports(port_name)[0]
            if port_name == self.names[1] and x != 0 and y != 0:
                port = _at_end_point(port, x, y)
            turned.add_port(port, port_name)
        return turned

    def auto_s_bend(self, *, length, offset, port_spec, **_):
        return self.s_bend(length, offset, port_spec)


# ---------------------------------------------------------------------------------------------
# Ports as users give them.


def _reference_port(value, name):
    """(Reference, port name, repetition) from (Reference, name[, repetition])."""
    if isinstance(value, tuple) and len(value) in (2, 3) and isinstance(value[0], _ext.Reference):
        reference, port_name = value[0], value[1]
        repetition = value[2] if len(value) == 3 else 0
        if not isinstance(port_name, str):
            raise TypeError(f"'{name}' must name its port with a string, not {type(port_name).__name__}.")
        _integer(repetition, f"{name}[2]", low=0, high=2**63 - 1)
        if port_name not in reference.component.ports:
            raise ValueError(f"'{name}': port '{port_name}' is not a port of component "
                             f"'{reference.component.name}'; it has {sorted(reference.component.ports)}.")
        placed = reference.get_ports(port_name)
        if repetition >= len(placed):
            raise ValueError(f"'{name}': repetition {repetition} is out of range ({len(placed)} repetitions).")
        return reference, port_name, int(repetition)
    return None


def _port(value, name):
    """A Port from a Port or a reference port."""
    if isinstance(value, _ext.Port):
        return value
    found = _reference_port(value, name)
    if found is None:
        raise TypeError(f"'{name}' must be a Port or a (Reference, port name[, repetition]) tuple, "
                        f"not {type(value).__name__}.")
    reference, port_name, repetition = found
    return reference.get_ports(port_name)[repetition]


def _finite_port(port, name):
    x, y = (float(v) for v in port.center)
    if not (math.isfinite(x) and math.isfinite(y)):
        raise ValueError(f"'{name}' has a center that is not finite.")
    return port


def _reversed(port):
    """The port that connects to `port`: same place, facing the other way."""
    return _ext.Port(port.center, port.input_direction + 180, port.spec, inverted=not port.inverted)


# ---------------------------------------------------------------------------------------------
# route


def _waypoints(waypoints):
    items = _sequence(waypoints, "waypoints")
    out = []
    for i, item in enumerate(items):
        try:
            values = list(item)
        except TypeError:
            raise TypeError(f"'waypoints[{i}]' must be a point (x, y) or (x, y, direction).") from None
        if len(values) not in (2, 3):
            raise TypeError(f"'waypoints[{i}]' must be a point (x, y) or (x, y, direction).")
        x = _number(values[0], f"waypoints[{i}][0]")
        y = _number(values[1], f"waypoints[{i}][1]")
        direction = -1.0
        if len(values) == 3 and values[2] is not None:
            direction = _number(values[2], f"waypoints[{i}][2]") % 360.0
        out.append((x, y, direction))
    return out


def route(port1, port2, *, port_spec=None, radius=None, waypoints=(), straight=None, bend=None, s_bend=None,
          technology=None, name="route"):
    """A Manhattan route between two ports, made of straights, bends and S-bends.

    The route is decided by where the two ports are and which way they face; there is no obstacle
    avoidance (see :func:`route_auto`). The two ends may be given in either order: the geometry is
    the same and the route's port "P0" is the one at ``port1``.

    Args:
        port1, port2: A ``Port`` or ``(reference, port_name[, repetition])`` each.
        port_spec (PortSpec | str): Cross-section of the route (or its name in the technology);
          that of ``port1`` when None.
        radius (float): Bend radius in μm; the port specification's ``default_radius`` when None.
        waypoints: Points ``(x, y)`` the route passes, or ``(x, y, direction)`` with the direction
          of travel there in degrees.
        straight: Factory ``straight(*, port_spec, length)`` returning a Component with two ports;
          :func:`straight_section` when None.
        bend: Factory ``bend(*, port_spec, angle, radius)``; :func:`bend_section` when None.
        s_bend: Factory ``s_bend(*, port_spec, length, offset)``; :func:`s_bend_section` when None.
          A factory's ports may have any names: the first in name order is the entry.
        technology (Technology): Technology of the route; the default technology when None.
        name (str): Name of the route component.

    Returns:
        Component: The route, with ports "P0" (at ``port1``) and "P1" (at ``port2``).

    Example:
        >>> tech = kr.basic_technology()
        >>> spec = tech.ports["Strip"]
        >>> a = kr.Port((0, 0), 180, spec)  # faces +x: a signal enters it travelling -x
        >>> b = kr.Port((40, 20), 0, spec)
        >>> r = kr.route(a, b, radius=5)
        >>> r.ports["P0"].is_connected_to(a), r.ports["P1"].is_connected_to(b)
        (True, True)
    """
    start = _finite_port(_port(port1, "port1"), "port1")
    end = _finite_port(_port(port2, "port2"), "port2")
    technology = _technology(technology)
    port_spec = _port_spec(port_spec, technology, start.spec)
    radius = _radius(radius, port_spec)
    points = _waypoints(waypoints)
    _callable(straight, "straight", optional=True)
    _callable(bend, "bend", optional=True)
    _callable(s_bend, "s_bend", optional=True)
    if not isinstance(name, str):
        raise TypeError(f"Argument 'name' must be a string, not {type(name).__name__}.")
    # One order for both call orders: the route is walked from the end that sorts first.
    flipped = tuple(float(v) for v in end.center) < tuple(float(v) for v in start.center)
    if flipped:
        start, end = end, start
        points.reverse()
        points = [(x, y, d if d < 0 else (d + 180) % 360) for x, y, d in points]
    component = _ext.Component(name, technology=technology)
    component.add_port(_reversed(start), "P0")
    component.add_port(_reversed(end), "P1")
    sections = _Sections(port_spec, radius, technology, straight, bend, s_bend)
    _ext._route(component, radius, points, sections.route_straight, {}, sections.route_bend, {},
                sections.route_s_bend, {})
    if flipped:
        component.rename_port("P0", "_P0")
        component.rename_port("P1", "P0")
        component.rename_port("_P0", "P1")
    return component


# ---------------------------------------------------------------------------------------------
# route_auto


class RoutingReport:
    """What :func:`route_auto` did.

    Attributes:
        routes (list[list[Reference]]): Per net, in the order given, the references that hold its
          route in the component (empty for a net that was not routed).
        nets (list[dict]): Per net, the router's record ("success", "failure_message",
          "num_crossings", "num_bends_90", ... and its search counters).
        matching (list[dict]): Per matching group, in the order given: "handled", "notes",
          "targets", "lengths", "residuals", "added_bends" and "bend_census".
        statistics (dict): Every figure of the run, as the router returns it.
    """

    def __init__(self, statistics, routes):
        self.statistics = statistics
        self.routes = routes
        self.nets = statistics["routes"]
        self.matching = statistics.get("matching", [])

    @property
    def routed(self):
        """int: Number of nets routed."""
        return self.statistics["successful_nets"]

    @property
    def failed(self):
        """list[tuple[int, str]]: (net position, reason) for every net that was not routed."""
        return [(i, net["failure_message"]) for i, net in enumerate(self.nets) if not net["success"]]

    @property
    def crossings(self):
        """int: Number of waveguide crossings placed."""
        return self.statistics["total_crossings"]

    @property
    def seconds(self):
        """float: Wall-clock time of the routing in seconds."""
        return self.statistics["route_all_time_us"] * 1e-6

    @property
    def matched(self):
        """bool: Every matching group ended within its tolerance."""
        return all(report["handled"] for report in self.matching)

    def __repr__(self):
        text = (f"RoutingReport({self.routed} of {self.statistics['total_nets']} nets routed, "
                f"{self.crossings} crossings")
        if self.matching:
            text += f", {sum(r['handled'] for r in self.matching)} of {len(self.matching)} groups matched"
        return text + ")"


def _find_reference_port(component, port, name):
    """The (reference, port name, repetition) of `component` at which `port` sits."""
    x, y = (float(v) for v in port.center)
    for reference in component.references:
        for port_name, placed in reference.get_ports().items():
            for repetition, candidate in enumerate(placed):
                cx, cy = (float(v) for v in candidate.center)
                if (abs(cx - x) < 1e-9 and abs(cy - y) < 1e-9
                        and abs((candidate.input_direction - port.input_direction + 180) % 360 - 180) < 1e-9):
                    return reference, port_name, repetition
    raise ValueError(f"'{name}' is not a port of any reference in the component.")


def _net_end(component, value, name):
    if isinstance(value, _ext.Port):
        _finite_port(value, name)
        return _find_reference_port(component, value, name)
    found = _reference_port(value, name)
    if found is None:
        raise TypeError(f"'{name}' must be a Port or a (Reference, port name[, repetition]) tuple, "
                        f"not {type(value).__name__}.")
    if not any(found[0] is r for r in component.references):
        raise ValueError(f"'{name}' is a port of a reference that is not in the component.")
    return found


def _nets(component, nets):
    out = []
    for i, net in enumerate(_sequence(nets, "nets")):
        if isinstance(net, (str, bytes)) or not hasattr(net, "__len__") or len(net) != 2:
            raise TypeError(f"'nets[{i}]' must be a pair of ports.")
        out.append((_net_end(component, net[0], f"nets[{i}][0]"), _net_end(component, net[1], f"nets[{i}][1]")))
    return out


def _optical_index(group, name):
    """Objective value per μm of straight for a phase or group-delay group: the group's index
    (n_eff or n_group over curvature) on a straight, so that the objective is an effective length
    in μm, the unit of the group's tolerance."""
    if group.index is None:
        raise ValueError(f"{name}: objective '{group.objective}' needs an index; mode-solving one from "
                         "the frequency is not available here.")
    try:
        n = complex(group.index(0.0)).real
    except (TypeError, ValueError):
        raise ValueError(f"{name}: the index must give one value at curvature 0.") from None
    if not (math.isfinite(n) and n > 0):
        raise ValueError(f"{name}: the index must be positive at curvature 0.")
    return n


def _group_nets(group, count, name, items):
    """The group's net positions, each checked to be below `count`; all of them when it names none."""
    if not group.nets:
        return list(range(count))
    for n in group.nets:
        if not 0 <= n < count:
            raise ValueError(f"{name} names net {n}, but there are {count} {items}.")
    return list(group.nets)


def _matching(groups, port_spec, net_count):
    if groups is None:
        return None
    out = []
    for position, group in enumerate(_sequence(groups, "matching")):
        if not isinstance(group, _ext.PathLengthMatching):
            raise TypeError(f"'matching[{position}]' must be a PathLengthMatching, not {type(group).__name__}.")
        _group_nets(group, net_count, f"'matching[{position}]'", "nets")
        if group.objective == "length":
            scale = 1.0
        else:
            scale = _optical_index(group, f"'matching[{position}]'")

        def measure(component, scale=scale):
            return scale * _ext._route_length(component, None, port_spec)

        out.append((position, group, scale, measure))
    return out


def route_auto(component, nets, *, port_spec=None, radius=None, grid_size=None, bend=None, bend45=None,
               crossing=None, straight=None, s_bend=None, obstacles=None, matching=None, collision_layers=None,
               collision_offset=0.0, max_crossings=None, net_reorder=False, max_iterations=1000000,
               length_cost=1.0, bend_cost=None, bend45_cost=None, crossing_cost=50.0, spacing_halo_cost=0.0,
               spacing_halo_radius=0, crossing_halo_cost=0.0, inner_model=None, search_margin=None,
               max_reroute_rounds=5, reroute_history_cost=1.0, s_bends=True, refine=True, show_progress=False):
    """Route nets between reference ports of a component around obstacles.

    All nets are routed together on a grid, with rip-up and reroute until no two routes overlap;
    then the path lengths of the ``matching`` groups are made equal (or set apart as each group
    says). Short routes of a dense bundle grow together as one nest of trombones on their parallel
    legs or, when one nest is too wide for the legs, as two: the lower routes' trombones reaching
    below the bundle and the upper ones' above it. Nested arms keep a group's ``min_gap`` between
    the routes' outlines on ``collision_layers``; routes that the router laid closer stay as laid
    there. A group that does not fit is left as routed,
    and its "notes" say how much leg the nests need or which nets are in their way. The routes are
    added to ``component`` as references; on any error the component is left as it was.

    Args:
        component (Component): Holds the references whose ports are joined; receives the routes.
        nets: Pairs of ports, each a ``Port`` of a reference in ``component`` or
          ``(reference, port_name[, repetition])``, in either order.
        port_spec (PortSpec | str): Cross-section of the routes; that of the first net's port when None.
        radius (float): Bend radius in μm; the port specification's ``default_radius`` when None.
        grid_size (float): Routing grid pitch in μm; the port specification's width when None.
        bend (Component): 90-degree bend; :func:`bend_section` of ``radius`` when None.
        bend45 (Component): 45-degree bend; no 45-degree turns when None.
        crossing (Component): Crossing with 4 ports; routes do not cross when None.
        straight: Factory ``straight(*, port_spec, length)`` (see :func:`route`). A diagonal is
          the factory's straight turned; its end port, which the turn leaves between grid points,
          is taken to be the diagonal's end point when it lies within one grid step
          (``config.grid``) of it.
        s_bend: Factory ``s_bend(*, port_spec, length, offset)``.
        obstacles: 2D structures, components or references the routes keep clear of.
        matching: :class:`PathLengthMatching` groups; their ``nets`` are positions in ``nets``. A
          "phase" or "group_delay" group measures its routes as effective lengths: length times
          the group's ``index`` at curvature 0.
        collision_layers: Layers on which routes and obstacles must not overlap; the layers of the
          port specification when None.
        collision_offset (float): Extra clearance around obstacles and routes in μm.
        max_crossings (int): Crossings allowed per net; no limit when None.
        net_reorder (bool): Let the router choose the order in which nets are laid.
        max_iterations (int): Search steps per net before it gives up.
        length_cost, bend_cost, bend45_cost, crossing_cost (float): Costs of a grid step of length
          and of each kind of section. A 90-degree bend spans ``radius / grid_size`` steps along
          and as many across for its one cost, so that four bends costing less than those steps
          would zigzag along a straight line: when None, ``bend_cost`` is 10, or the cost of
          ``radius / grid_size`` steps for a bend larger than 10 steps (a design is then laid out
          much as the same design scaled down to a bend of 10 steps). A 45-degree bend spans
          ``radius · sin 45° / grid_size`` steps along (and ``radius · (1 - cos 45°) / grid_size``
          across, which four bends of a zigzag take back): when None, ``bend45_cost`` is 10, or
          the cost of ``radius · sin 45° / grid_size`` steps where that is more.
        spacing_halo_cost, crossing_halo_cost (float): Costs of passing close to other routes.
        spacing_halo_radius (int): Width in grid cells of the spacing halo (0: off).
        inner_model (Model): Model of every route segment.
        search_margin (float): How far outside the ports' box the search may go, in μm; automatic
          when None.
        max_reroute_rounds (int): Rounds of rip-up and reroute.
        reroute_history_cost (float): Cost added to congested cells after each round.
        s_bends (bool): Let the router place S-bends.
        refine (bool): Smooth the routes once laid.
        show_progress (bool): Print a progress line while routing.

    Returns:
        RoutingReport: The routes per net, the router's figures and the matching reports.

    Example:
        >>> tech = kr.basic_technology()
        >>> spec = tech.ports["Strip"]
        >>> pad = kr.Component("pad", technology=tech)
        >>> pad.add_port(kr.Port((0, 0), 180, spec), "P0")
        'P0'
        >>> top = kr.Component("top", technology=tech)
        >>> a = top.add_reference(kr.Reference(pad, (0, 0)))
        >>> b = top.add_reference(kr.Reference(pad, (60, 20), rotation=180))
        >>> report = kr.route_auto(top, [((a, "P0"), (b, "P0"))], radius=5, grid_size=1)
        >>> report
        RoutingReport(1 of 1 nets routed, 0 crossings)
    """
    _component(component, "component")
    parsed_nets = _nets(component, nets)
    technology = component.technology
    fallback = None
    if parsed_nets:
        reference, port_name, repetition = parsed_nets[0][0]
        fallback = reference.get_ports(port_name)[repetition].spec
    port_spec = _port_spec(port_spec, technology, fallback)
    radius = _radius(radius, port_spec)
    grid_size = (float(port_spec.width) if grid_size is None else _number(grid_size, "grid_size", positive=True))
    _component(bend, "bend", optional=True)
    _component(bend45, "bend45", optional=True)
    _component(crossing, "crossing", optional=True)
    _callable(straight, "straight", optional=True)
    _callable(s_bend, "s_bend", optional=True)
    # The router takes a flat list: a nested one would be refused only by the engine.
    obstacle_list = _obstacles(obstacles, nested=False)
    groups = _matching(matching, port_spec, len(parsed_nets))
    if collision_layers is None:
        layers = []
        for _, _, layer in _profiles(port_spec):
            if layer not in layers:
                layers.append(layer)
    else:
        layers = [_layer(v, technology, f"collision_layers[{i}]")
                  for i, v in enumerate(_sequence(collision_layers, "collision_layers"))]
    collision_offset = _number(collision_offset, "collision_offset", non_negative=True)
    max_crossings = -1 if max_crossings is None else _integer(max_crossings, "max_crossings", low=0,
                                                            high=2**63 - 1)
    max_iterations = _integer(max_iterations, "max_iterations", low=1, high=2**63 - 1)
    # By default a bend costs no less than the straight steps it spans along, so that
    # a zigzag of bends never undercuts the straight line it replaces (ties go to fewer bends).
    if bend_cost is None or bend45_cost is None:
        steps = radius / grid_size * _number(length_cost, "length_cost", non_negative=True)
        if bend_cost is None:
            bend_cost = max(10.0, steps)
        if bend45_cost is None:
            bend45_cost = max(10.0, steps * math.sin(math.pi / 4))
    costs = [_number(v, k, non_negative=True) for k, v in (
        ("length_cost", length_cost), ("bend_cost", bend_cost), ("bend45_cost", bend45_cost),
        ("crossing_cost", crossing_cost), ("spacing_halo_cost", spacing_halo_cost))]
    spacing_halo_radius = _integer(spacing_halo_radius, "spacing_halo_radius", low=0, high=2**31 - 1)
    crossing_halo_cost = _number(crossing_halo_cost, "crossing_halo_cost", non_negative=True)
    if inner_model is not None and not isinstance(inner_model, _ext.Model):
        raise TypeError(f"Argument 'inner_model' must be a Model or None, not {type(inner_model).__name__}.")
    search_margin = -1.0 if search_margin is None else _number(search_margin, "search_margin",
                                                               non_negative=True)
    max_reroute_rounds = _integer(max_reroute_rounds, "max_reroute_rounds", low=0, high=2**31 - 1)
    reroute_history_cost = _number(reroute_history_cost, "reroute_history_cost", non_negative=True)

    sections = _Sections(port_spec, radius, technology, straight, None, s_bend)
    if bend is None:
        bend = bend_section(port_spec=port_spec, angle=90, radius=radius, technology=technology)
    before = {id(r) for r in component.references}
    kept = list(component.references)  # keeps the wrappers alive, so that ids stay distinct
    statistics = _ext._route_auto(
        component, parsed_nets, bend, bend45, crossing, sections.auto_straight, {}, sections.auto_s_bend, {},
        port_spec, obstacle_list, max_crossings, bool(net_reorder), radius, grid_size, max_iterations,
        *costs, spacing_halo_radius, crossing_halo_cost, layers, collision_offset, inner_model, search_margin,
        max_reroute_rounds, reroute_history_cost, bool(s_bends), bool(refine), bool(show_progress), groups)
    del kept
    routes = [[] for _ in parsed_nets]
    for reference in component.references:
        if id(reference) in before:
            continue
        name = reference.component.name
        if name.startswith("route_auto_"):
            key = name[len("route_auto_"):].split("_")[0]
            if key.isdigit() and int(key) < len(routes):
                routes[int(key)].append(reference)
    return RoutingReport(statistics, routes)


# ---------------------------------------------------------------------------------------------
# match_path_lengths


# The function name that marks the pieces match_path_lengths splices into routes as sub-routes,
# for the length of the call only.
_SUB_ROUTE_FUNCTION = "kelvara.routing.route"


def _measured(measure, component):
    """The value of `component` in the group's objective, as a float."""
    value = measure(component)
    if not isinstance(value, (str, bytes)):
        try:
            return float(value)
        except (TypeError, ValueError):
            pass
    raise TypeError(f"Argument 'measure' must return a number, not {type(value).__name__}.")


def _container_obstacles(container, routes):
    """The references of `container` other than the routes (and those holding one), as obstacles
    where they are placed. The private function would take each referenced component where it is
    drawn, whatever its placement; a reference placed as drawn is passed as its component, which
    keeps the boxes of its own structures."""
    out = []
    for reference in container.references:
        component = reference.component
        if any(component is r or any(d is r for d in component.dependencies()) for r in routes):
            continue
        as_drawn = (tuple(float(v) for v in reference.origin) == (0.0, 0.0) and reference.rotation % 360 == 0
                    and reference.scaling == 1 and not reference.x_reflection
                    and reference.columns == 1 and reference.rows == 1)
        out.append(component if as_drawn else reference)
    return out


def match_path_lengths(routes, group, *, port_spec=None, radius=None, straight=None, bend=None, s_bend=None,
                       obstacles=(), container=None, spacing=None, reroutable=True, measure=None,
                       straight_index=None):
    """Lengthen built routes so that their path lengths match.

    Short routes get nested trombones where neighbouring routes run side by side, a pushed-out
    U-turn, or a new route over a shared bus, as the group's ``bends`` contract allows. Every change
    is checked for collisions and for the group's ``min_gap``; a group that cannot be matched
    completely is put back as it was, and the reason is in the report's "notes".

    A route short by less than 2·radius + 2 μm gets a shallow bump beside the nest instead of a
    trombone, and the nest then needs 2·(2·radius + 17) μm more of the shared straight; where the
    straight is too short for that, its routes are noted "unmatched". Under ``bends="equal_added"``
    every route gets a trombone and no room is kept for a bump.

    Args:
        routes: Route components, each with the two ports "P0" and "P1" (as :func:`route` makes
          them).
        group (PathLengthMatching): Which routes (``nets`` are positions in ``routes``; all when
          empty), to what target and with which bend contract.
        port_spec (PortSpec | str): Cross-section used to measure and rebuild the routes; that of each
          route's port "P0" when None.
        radius (float | Sequence[float]): Bend radius of the new sections in μm, one for all or one
          per route; taken from each route when None.
        straight, bend, s_bend: Section factories, as for :func:`route`.
        obstacles: 2D structures, components or references the inserts keep clear of.
        container (Component): The component holding the routes (placed as drawn): its other
          references are obstacles where they are placed.
        spacing (float): Pitch between nested inserts in μm; twice the port width when None.
        reroutable (bool | Sequence[bool]): Whether a route may be rebuilt through new waypoints.
        measure: ``measure(component) -> float`` giving a route's value in the group's objective;
          the geometric length for "length" groups when None, times ``straight_index`` for the
          optical objectives.
        straight_index (float): Objective value of one μm of straight; 1 for "length" groups, and
          for "phase" and "group_delay" groups the group's ``index`` at curvature 0 (the objective
          is then an effective length in μm, like the group's tolerance).

    Returns:
        dict: "handled" (all matched), "notes", and per matched route "targets",
        "added_bends", "bend_census", "changed" and "lengths" (the values after the call).

    Example:
        >>> spec = kr.basic_technology().ports["Strip"]
        >>> r1 = kr.route(kr.Port((0, 0), 180, spec), kr.Port((300, 0), 0, spec), radius=5)
        >>> r2 = kr.route(kr.Port((0, 20), 180, spec), kr.Port((300, 20), 0, spec), radius=5)
        >>> report = kr.match_path_lengths([r1, r2], kr.PathLengthMatching(target=340), radius=5)
        >>> report["handled"], [round(v, 2) for v in report["lengths"]]
        (True, [340.0, 340.0])
    """
    members = _sequence(routes, "routes")
    for i, item in enumerate(members):
        if not isinstance(item, _ext.Component):
            raise TypeError(f"'routes[{i}]' must be a Component, not {type(item).__name__}.")
        if sorted(item.ports) != ["P0", "P1"]:
            raise ValueError(f"'routes[{i}]' must have the two ports 'P0' and 'P1'.")
    if not isinstance(group, _ext.PathLengthMatching):
        raise TypeError(f"Argument 'group' must be a PathLengthMatching, not {type(group).__name__}.")
    _callable(straight, "straight", optional=True)
    _callable(bend, "bend", optional=True)
    _callable(s_bend, "s_bend", optional=True)
    _callable(measure, "measure", optional=True)
    obstacle_list = _obstacles(obstacles)
    _component(container, "container", optional=True)
    selected = _group_nets(group, len(members), "Argument 'group'", "routes")
    chosen = [members[n] for n in selected]
    technology = chosen[0].technology if chosen else None
    spec = None if port_spec is None else _port_spec(port_spec, technology)
    specs = [spec if spec is not None else r.ports["P0"].spec for r in chosen]
    if radius is None:
        radii = None
    elif _is_number(radius):
        radii = [_number(radius, "radius", positive=True)] * len(chosen)
    else:
        values = _sequence(radius, "radius")
        if len(values) != len(members):
            raise ValueError("Argument 'radius' must hold one value per route.")
        radii = [_number(values[n], f"radius[{n}]", positive=True) for n in selected]
    if isinstance(reroutable, (bool, numbers.Integral)):
        flags = [int(bool(reroutable))] * len(chosen)
    else:
        values = _sequence(reroutable, "reroutable")
        if len(values) != len(members):
            raise ValueError("Argument 'reroutable' must hold one value per route.")
        flags = [int(bool(values[n])) for n in selected]
    if straight_index is None:
        straight_index = 1.0 if group.objective == "length" or measure is not None else _optical_index(group, "Argument 'group'")
    straight_index = _number(straight_index, "straight_index", positive=True)
    if measure is None:
        if group.objective == "length":
            def measure(component):
                return _ext._route_length(component, None, None)
        else:
            def measure(component, scale=straight_index):
                return scale * _ext._route_length(component, None, None)
    if spacing is None:
        # With no routes there is nothing to space; any positive pitch will do.
        spacing = 2 * max((float(s.width) for s in specs), default=0.5)
    spacing = _number(spacing, "spacing", positive=True)

    current = [_measured(measure, r) for r in chosen]
    targets = list(_ext._match_resolve_targets(current, group.target, group.offsets))

    saved = [list(r.references) for r in chosen]
    technology_of = [r.technology for r in chosen]

    def sections_for(position, bend_radius):
        spec_here = specs[position]
        r = bend_radius if bend_radius and bend_radius > 0 else _radius(None, spec_here)
        return _Sections(spec_here, r, technology_of[position], straight, bend, s_bend), r

    built = []

    def build_route(port_a, port_b, bend_radius):
        position = 0
        for k, r in enumerate(chosen):
            if r.ports["P0"].spec == port_a.spec:
                position = k
                break
        made, r = sections_for(position, bend_radius)
        sub_route = route(port_a, port_b, port_spec=made.port_spec, radius=r, straight=straight, bend=bend,
                          s_bend=s_bend, technology=technology_of[position])
        # The engine counts the bends of a spliced piece (for the bend contracts and the report's
        # "added_bends" and "bend_census") only when the piece names the function that made it.
        # No registered function rebuilds it, so the name is taken off again when the call ends:
        # otherwise a technology update through the design would warn that each piece had been
        # modified after creation.
        sub_route.parametric_function = _SUB_ROUTE_FUNCTION
        built.append(sub_route)
        return sub_route

    def position_of(component):
        ends = [tuple(component.ports[name].center) for name in ("P0", "P1")]
        for k, r in enumerate(chosen):
            if r is component or [tuple(r.ports[name].center) for name in ("P0", "P1")] == ends:
                return k
        return 0

    def reroute(component, waypoints):
        position = position_of(component)
        bend_radius = radii[position] if radii else None
        made, r = sections_for(position, bend_radius)
        component.remove(*component.references)
        _ext._route(component, r, [(x, y, -1.0) for x, y in waypoints], made.route_straight, {},
                    made.route_bend, {}, made.route_s_bend, {})
        return True

    def restore(position):
        route_component = chosen[position]
        route_component.remove(*route_component.references)
        for reference in saved[position]:
            route_component.add_reference(reference)
        return True

    tolerance = group.tolerance
    min_gap = group.min_gap or 0.0
    bends = {"free": 0, "equal_added": 1, "equal": 2}[group.bends]
    if container is not None:
        obstacle_list = obstacle_list + _container_obstacles(container, chosen)
    try:
        report = _ext._match_geometry(chosen, targets, radii, flags, None, obstacle_list, measure,
                                      build_route, reroute, restore, tolerance, straight_index, spacing, bends,
                                      straight_index, min_gap)
    finally:
        for piece in built:
            piece.parametric_function = None
    report["lengths"] = [_measured(measure, r) for r in chosen]
    return report


# ---------------------------------------------------------------------------------------------
# route_metal


def _layer(value, technology, name):
    """(layer, datatype) from a pair of integers or a layer name of the technology."""
    if isinstance(value, str):
        layers = technology.layers if technology is not None else {}
        if value not in layers:
            raise ValueError(f"'{name}': layer '{value}' is not in the technology.")
        return tuple(int(v) for v in layers[value].layer)
    if (isinstance(value, tuple) and len(value) == 2
            and all(isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in value)):
        if not all(0 <= v < 2**32 for v in value):
            raise ValueError(f"'{name}' must hold a layer and a datatype between 0 and 4294967295.")
        return (int(value[0]), int(value[1]))
    raise TypeError(f"'{name}' must be a layer name or a (layer, datatype) pair, not {value!r}.")


def _per_layer(value, count, name, **checks):
    if _is_number(value):
        return [_number(value, name, **checks)] * count
    values = _sequence(value, name)
    if len(values) != count:
        raise ValueError(f"Argument '{name}' must be a number or hold one value per layer.")
    return [_number(v, f"{name}[{i}]", **checks) for i, v in enumerate(values)]


def _metal_end(value, layers, technology, name):
    """(point, routing layer index) of one end of a metal net."""
    if isinstance(value, _ext.Port):
        _finite_port(value, name)
        for _, _, layer in _profiles(value.spec):
            layer = tuple(int(v) for v in layer)
            if layer in layers:
                return tuple(float(v) for v in value.center), layers.index(layer)
        raise ValueError(f"'{name}' has no path profile on a routing layer.")
    if (isinstance(value, tuple) and len(value) == 2 and not _is_number(value[0])
            and not isinstance(value[0], (str, bytes))):
        point = _point(value[0], f"{name}[0]")
        layer = _layer(value[1], technology, f"{name}[1]")
        if layer not in layers:
            raise ValueError(f"'{name}[1]' is not one of the routing layers.")
        return point, layers.index(layer)
    return _point(value, name), 0


def route_metal(component, nets, *, layers, width, spacing, vias=(), obstacles=None, bounds=None, depth=6,
                iterations=4, bundle=False, diagonal=False, allow_partial=False, join_routes=False, via_cost=0.0):
    """Route metal nets over one or more routing layers joined by vias.

    The wires are added to ``component`` as paths of ``width`` on their layers, the vias as
    rectangles on the layers they join.

    Args:
        component (Component): Receives the wires and vias; its technology names the layers.
        nets: Pairs of ends; an end is a ``Port`` (routed on the layer of its path profile), a point
          ``(x, y)`` (on the first layer) or ``((x, y), layer)``.
        layers: Routing layers, each a layer name or ``(layer, datatype)``.
        width (float | Sequence[float]): Wire width in μm, one for all layers or one per layer.
        spacing (float | Sequence[float]): Least gap between wires in μm, likewise.
        vias: Via kinds ``(layer_a, layer_b, size)``: the two routing layers joined and the via's
          size in μm (a number for a square, or ``(width, height)``).
        obstacles: 2D structures, components or references kept clear of on every layer.
        bounds: ``((x_min, y_min), (x_max, y_max))`` of the routing area; the box of the component
          and the net ends, grown by ten pitches, when None.
        depth (int): Refinement depth of the routing mesh (0 to 24).
        iterations (int): Routing passes; the best one is kept.
        bundle (bool): Route the nets as one bundle.
        diagonal (bool): Allow 45-degree wire segments.
        allow_partial (bool): Keep the best pass with a warning when some nets cannot be kept apart.
        join_routes (bool): Let nets join metal they already have.
        via_cost (float): Length in μm that one via costs the search.

    Returns:
        list[dict]: Per net, in the order given: "wires" (list of (layer, points)) and "vias"
        (list of ((x, y), via kind position)).

    Example:
        >>> tech = kr.basic_technology()
        >>> top = kr.Component("top", technology=tech)
        >>> nets = [((0, 0), (40, 10)), ((0, 5), (40, 15))]
        >>> wires = kr.route_metal(top, nets, layers=[(1, 0)], width=1, spacing=1)
        >>> [w["wires"][0][1][0] for w in wires]
        [(0.0, 0.0), (0.0, 5.0)]
    """
    _component(component, "component")
    technology = component.technology
    layer_list = [_layer(v, technology, f"layers[{i}]") for i, v in enumerate(_sequence(layers, "layers"))]
    if not layer_list:
        raise ValueError("Argument 'layers' must name at least one routing layer.")
    if len(set(layer_list)) != len(layer_list):
        raise ValueError("Argument 'layers' names a layer twice.")
    widths = _per_layer(width, len(layer_list), "width", positive=True)
    spacings = _per_layer(spacing, len(layer_list), "spacing", non_negative=True)
    via_cost = _number(via_cost, "via_cost", non_negative=True)
    parsed = []
    for i, net in enumerate(_sequence(nets, "nets")):
        if isinstance(net, (str, bytes)) or not hasattr(net, "__len__") or len(net) != 2:
            raise TypeError(f"'nets[{i}]' must be a pair of ends.")
        a = _metal_end(net[0], layer_list, technology, f"nets[{i}][0]")
        b = _metal_end(net[1], layer_list, technology, f"nets[{i}][1]")
        parsed.append((a[0], a[1], b[0], b[1], [], None, None, via_cost))
    via_kinds = []
    for i, via in enumerate(_sequence(vias, "vias")):
        if not isinstance(via, (tuple, list)) or len(via) != 3:
            raise TypeError(f"'vias[{i}]' must be a tuple (layer_a, layer_b, size).")
        ends = []
        for k in (0, 1):
            layer = _layer(via[k], technology, f"vias[{i}][{k}]")
            if layer not in layer_list:
                raise ValueError(f"'vias[{i}][{k}]' is not one of the routing layers.")
            ends.append(layer_list.index(layer))
        if ends[0] == ends[1]:
            raise ValueError(f"'vias[{i}]' must join two different layers.")
        size = via[2]
        sx, sy = (size, size) if _is_number(size) else _point(size, f"vias[{i}][2]")
        sx = _number(sx, f"vias[{i}][2]", positive=True)
        sy = _number(sy, f"vias[{i}][2]", positive=True)
        via_kinds.append((ends, ends, sx / 2, sy / 2))
    depth = _integer(depth, "depth", low=0, high=24)
    iterations = _integer(iterations, "iterations", low=1, high=2**31 - 1)
    obstacle_list = _obstacles(obstacles)
    if bounds is None:
        xs = [p[0] for net in parsed for p in (net[0], net[2])]
        ys = [p[1] for net in parsed for p in (net[0], net[2])]
        if component.references or component.structures:
            (x0, y0), (x1, y1) = component.bounds()
            xs += [float(x0), float(x1)]
            ys += [float(y0), float(y1)]
        if not xs:
            return []
        margin = 10 * max(w + s for w, s in zip(widths, spacings))
        bounds = ((min(xs) - margin, min(ys) - margin), (max(xs) + margin, max(ys) + margin))
    else:
        try:
            low, high = bounds
        except (TypeError, ValueError):
            raise TypeError("Argument 'bounds' must be ((x_min, y_min), (x_max, y_max)).") from None
        bounds = (_point(low, "bounds[0]"), _point(high, "bounds[1]"))
        if not (bounds[0][0] < bounds[1][0] and bounds[0][1] < bounds[1][1]):
            raise ValueError("Argument 'bounds' must have its lower corner below and left of its upper one.")
    rules = [(layer, w, s) for layer, w, s in zip(layer_list, widths, spacings)]
    found = _ext._electrical_route(rules, [list(obstacle_list) for _ in rules], via_kinds, parsed, bounds, depth,
                                   iterations, int(bool(bundle)), int(bool(diagonal)), int(bool(allow_partial)),
                                   int(bool(join_routes)))
    results = [{"wires": [], "vias": []} for _ in parsed]
    for position, wires, placed in found:
        results[position] = {"wires": [(layer_list[i], [tuple(p) for p in points]) for i, points in wires],
                             "vias": [(tuple(p), kind) for p, kind in placed]}
    # Everything is routed: now the geometry goes into the component.
    for entry in results:
        for layer, points in entry["wires"]:
            if len(points) > 1:
                w = widths[layer_list.index(layer)]
                component.add(layer, _ext.Path(points[0], w).segment(points[1:]))
        for (x, y), kind in entry["vias"]:
            ends, _, hx, hy = via_kinds[kind]
            for index in ends:
                component.add(layer_list[index], _ext.Rectangle((x - hx, y - hy), (x + hx, y + hy)))
    return results
