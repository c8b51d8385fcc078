"""Section factories and layouts for the automatic routing tests."""
import math
import re

from kelvara import extension as ext

TECHNOLOGY = ext.basic_technology()
SPEC = TECHNOLOGY.ports["Strip"]
RADIUS = 5.0


def _layers(spec):
    return [(width, offset, layer) for width, offset, layer in spec.path_profiles]


def _path_component(name, spec, draw, ports):
    c = ext.Component(name, technology=TECHNOLOGY)
    for width, offset, layer in _layers(spec):
        c.add(layer, draw(ext.Path((0, 0), width, offset)))
    for center, direction in ports:
        c.add_port(ext.Port(center, direction, spec))
    return c


class Factories:
    """Path-based straight and S-bend factories that record their calls."""

    def __init__(self, slow=0.0):
        self.straight_calls = []
        self.s_bend_calls = []
        self.slow = slow

    def straight(self, **kwargs):
        self.straight_calls.append(dict(kwargs))
        if self.slow:
            import time
            time.sleep(self.slow)
        x, y = kwargs["endpoint"]
        angle = math.degrees(math.atan2(y, x))
        return _path_component("straight", kwargs["port_spec"], lambda p: p.segment((x, y)),
                               [((0, 0), angle), ((x, y), angle + 180)])

    def s_bend(self, **kwargs):
        self.s_bend_calls.append(dict(kwargs))
        if self.slow:
            import time
            time.sleep(self.slow)
        length, offset = kwargs["length"], kwargs["offset"]
        return _path_component("s_bend", kwargs["port_spec"], lambda p: p.s_bend((length, offset)),
                               [((0, 0), 0), ((length, offset), 180)])


def bend90(radius=RADIUS, spec=SPEC):
    return _path_component("bend", spec, lambda p: p.arc(-90, 0, radius), [((0, 0), 0), ((radius, radius), 270)])


def crossing(spec=SPEC, half=2.0):
    c = ext.Component("crossing", technology=TECHNOLOGY)
    for width, offset, layer in _layers(spec):
        c.add(layer, ext.Path((-half, 0), width).segment((half, 0)), ext.Path((0, -half), width).segment((0, half)))
    for center, direction in (((-half, 0), 0), ((half, 0), 180), ((0, -half), 90), ((0, half), 270)):
        c.add_port(ext.Port(center, direction, spec))
    return c


def device(top, center, direction, spec=SPEC):
    """A one-port device referenced from `top`; its port faces `direction` (outward)."""
    c = ext.Component("device", technology=TECHNOLOGY)
    c.add((1, 0), ext.Rectangle((center[0] - 1, center[1] - 1), (center[0] + 1, center[1] + 1)))
    c.add_port(ext.Port(center, direction + 180, spec))
    ref = ext.Reference(c)
    top.add_reference(ref)
    return ref


def route_args(component, nets, factories, *, bend=None, crossing_component=None, obstacles=(), radius=RADIUS,
               grid=1.0, layers=((1, 0),), offset=0.0, straight_kwargs=None, s_bend_kwargs=None, refine=True,
               show_progress=False, matching=None, max_rounds=5, s_bends=True):
    """The 33 positional arguments of _route_auto."""
    return [component, nets, bend if bend is not None else bend90(radius), None, crossing_component,
            factories.straight, straight_kwargs if straight_kwargs is not None else {},
            factories.s_bend, s_bend_kwargs if s_bend_kwargs is not None else {}, SPEC, list(obstacles),
            -1, False, radius, grid, 1000000, 1.0, 10.0, 10.0, 50.0, 0.0, 0, 0.0, list(layers), offset, None, -1.0,
            max_rounds, 1.0, s_bends, refine, show_progress, matching]


def route_regions(top, tmp_path, layers=((2, 0), (1, 0))):
    """Per (layer, net), the merged region of the pieces `_route_auto` placed, as the klayout module
    reads them back from GDSII, and the layout's database unit."""
    import klayout.db as klayout_db

    path = tmp_path / "routes.gds"
    top.write_gds(str(path))
    layout = klayout_db.Layout()
    layout.read(str(path))
    regions = {}
    for layer in layers:
        index = layout.layer(*layer)
        for instance in layout.top_cell().each_inst():
            found = re.fullmatch(r"route_auto_(\d+)(_\d+)?", instance.cell.name)
            if found:
                piece = klayout_db.Region(layout.begin_shapes(instance.cell_index, index))
                regions.setdefault((layer, int(found.group(1))), klayout_db.Region()).insert(
                    piece.transformed(instance.cplx_trans))
    return layout.dbu, {key: region.merged() for key, region in regions.items()}
