import random
import warnings

import networkx as nx
import pytest
import shapely
import zentrel
from kelvara import extension as ke

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

WG = ke.PortSpec("wg", 1.0, (-1, 1), path_profiles=[(0.5, 0, (5, 0))])
WIDE = ke.PortSpec("wide", 2.0, (-1, 1), path_profiles=[(1.5, 0, (5, 0))])
KEYS = ["instances", "ports", "terminals", "connections", "butt couplings", "virtual connections", "nets",
        "virtual nets"]
NOT_CONNECTED = "These ports are not connected and will be ignored: "


def metal_technology():
    layers = {
        "m1": ke.LayerSpec((1, 0), "m1", conductive=True),
        "m2": ke.LayerSpec((2, 0), "m2", conductive=True),
        "m3": ke.LayerSpec((3, 0), "m3", conductive=True),
        "ox": ke.LayerSpec((4, 0), "ox"),
    }
    return ke.Technology("T", "1", layers, [], {"wg": WG, "wide": WIDE}, zentrel.Medium(),
                         connected_layers=[((1, 0), (2, 0)), ((2, 0), (3, 0))])


TECHNOLOGY = metal_technology()


def waveguide(length=10.0, spec=WG, name="wg"):
    wg = ke.Component(name, TECHNOLOGY)
    wg.add((5, 0), ke.Rectangle((0, -0.5), (length, 0.5)))
    wg.add_port(ke.Port((0, 0), 0, spec), "P0")
    wg.add_port(ke.Port((length, 0), 180, spec), "P1")
    return wg


def pad(name="pad"):
    c = ke.Component(name, TECHNOLOGY)
    c.add((1, 0), ke.Rectangle((0, 0), (10, 10)))
    c.add_terminal(ke.Terminal((1, 0), ke.Rectangle((1, 1), (2, 2))), "T")
    return c


def netlist(component, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = component.get_netlist(**kwargs)
    return result, [str(w.message) for w in caught]


@pytest.mark.parametrize("count", [1, 2, 5])
@pytest.mark.parametrize("as_array", [False, True])
def test_chain_counts(count, as_array):
    wg = waveguide()
    top = ke.Component("top", TECHNOLOGY)
    if as_array:
        top.add(ke.Reference(wg, columns=count, spacing=(10, 0)))
    else:
        for i in range(count):
            top.add(ke.Reference(wg, (10 * i, 0)))
    result, messages = netlist(top)
    assert list(result) == KEYS
    assert len(result["instances"]) == count
    assert len(result["connections"]) == count - 1
    assert all(a[0] + 1 == b[0] and (a[1], b[1]) == ("P1", "P0") for a, b in result["connections"])
    assert result["ports"] == {} and result["butt couplings"] == []
    assert len(messages) == 1
    last = 10 * count
    assert messages[0] == (NOT_CONNECTED + "'P0' at (0, 0) from reference to 'wg', "
                           f"'P1' at ({last}, 0) from reference to 'wg'.") or messages[0] == (
        NOT_CONNECTED + f"'P1' at ({last}, 0) from reference to 'wg', 'P0' at (0, 0) from reference to 'wg'.")

    # Component ports over both ends expose them and silence the warning.
    top.add_port(ke.Port((0, 0), 0, WG), "in")
    top.add_port(ke.Port((last, 0), 180, WG), "out")
    result, messages = netlist(top)
    assert result["ports"] == {(0, "P0", 1): "in", (count - 1, "P1", 1): "out"}
    assert messages == []


def test_butt_coupling_single_warning_and_suppression():
    top = ke.Component("top", TECHNOLOGY)
    top.add(ke.Reference(waveguide()), ke.Reference(waveguide(spec=WIDE, name="wide"), (10, 0)))
    result, messages = netlist(top)
    assert result["connections"] == []
    assert result["butt couplings"] == [((0, "P1", 1), (1, "P0", 1))]
    assert len(messages) == 1 and messages[0].startswith(NOT_CONNECTED)

    top.add_port(ke.Port((0, 0), 0, WG), "in")
    result, messages = netlist(top)
    assert messages == ["Port 'P1' at (20, 0) from reference to 'wide' is not connected and will be ignored."]
    assert netlist(top, suppress_warnings=True)[1] == []

    # A component port where no reference port lies.
    top.add_port(ke.Port((50, 0), 0, WG), "lost")
    messages = netlist(top)[1]
    assert "Port 'lost' at (50, 0) from component 'top' does not match any reference ports and will be ignored." \
        in messages


def test_empty_component_has_every_key():
    result, messages = netlist(ke.Component("empty", TECHNOLOGY))
    assert result == {key: ({} if key in ("ports", "terminals") else []) for key in KEYS}
    assert messages == []


def test_virtual_connections_in_the_netlist():
    wg = waveguide()
    top = ke.Component("top", TECHNOLOGY)
    a, b = ke.Reference(wg), ke.Reference(wg, (0, 20))
    top.add(a, b)
    top.add_virtual_connection(a, "P1", b, "P0")
    top.add_virtual_connection(a, "P1", b, "P1")  # end already used: dropped silently
    top.add_virtual_connection(a, "none", b, "P1")
    result, messages = netlist(top, suppress_warnings=True)
    assert result["virtual connections"] == [((0, "P1", 1), (1, "P0", 1))]
    # Unusable virtual connections are reported whatever suppress_warnings says.
    assert messages == ["Virtual connection to reference to 'wg' at port 'none' ignored (port not found)."]
    result, _ = netlist(top, include_virtual_connections=False, suppress_warnings=True)
    assert result["virtual connections"] == []


def test_nets_terminals_and_dangling_warnings():
    top = ke.Component("top", TECHNOLOGY)
    top.add(ke.Reference(pad()))
    result, messages = netlist(top)
    assert result["nets"] == [[(0, "T")]]
    assert messages == ["Terminal 'T' from reference to 'pad' is dangling: it forms a net with no other terminal."]

    top.add(ke.Reference(pad(), (20, 0)))
    result, messages = netlist(top)
    assert result["nets"] == [[(0, "T")], [(1, "T")]]
    assert messages == ["These terminals are dangling, each forming a net with no other terminal: "
                        "'T' from reference to 'pad', 'T' from reference to 'pad'."]

    # A boundary terminal drawn over a reference terminal on the same conductor represents it.
    top.add((1, 0), ke.Rectangle((5, 0), (25, 5)))
    top.add_terminal(ke.Terminal((1, 0), ke.Rectangle((21, 1), (22, 2))), "OUT")
    result, messages = netlist(top)
    assert result["nets"] == [[(None, "OUT"), (0, "T"), (1, "T")]]
    assert result["terminals"] == {(1, "T"): "OUT"}
    assert messages == []

    # A declared net joins without geometry; a terminal that matches nothing is reported.
    lone = ke.Component("lone", TECHNOLOGY)
    ref = ke.Reference(pad())
    lone.add(ref)
    lone.add_terminal(ke.Terminal((4, 0), ke.Rectangle((50, 50), (51, 51))), "X")
    lone.add_virtual_net([(ref, "T"), "X"])
    result, messages = netlist(lone, conductive_layers=[(1, 0), (4, 0)])
    assert result["virtual nets"] == [[(0, "T"), (None, "X")]]
    assert messages == []
    messages = netlist(lone, conductive_layers=[(1, 0)])[1]
    assert messages == []
    lone.remove_virtual_net("X")
    messages = netlist(lone, conductive_layers=[(1, 0), (4, 0)])[1]
    assert messages == ["These terminals are dangling, each forming a net with no other terminal: "
                        "'T' from reference to 'pad', 'X' from the component boundary."]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"excluded_layers": None}, TypeError, "Argument 'excluded_layers' must be an iterable of layers."),
    ({"black_boxes": None}, TypeError, "Argument 'black_boxes' must be an iterable of Component instances or names."),
    ({"conductive_components": [1]}, TypeError, "All items in 'conductive_components' must be Component instances "
                                                "or names."),
    ({"black_boxes": ["missing"]}, ValueError, "Argument 'black_boxes' names no component 'missing'."),
    ({"black_boxes": ["top"]}, ValueError, "Argument 'black_boxes' names no component 'top'."),
])
@pytest.mark.parametrize("method", ["get_netlist", "extract_connectivity", "_extract_net_conductors"])
def test_option_refusals(method, kwargs, error, text):
    top = ke.Component("top", TECHNOLOGY)
    top.add(ke.Reference(pad()))
    with pytest.raises(error) as info:
        getattr(top, method)(**kwargs)
    assert str(info.value) == text


def test_options_reach_the_extraction():
    top = ke.Component("top", TECHNOLOGY)
    inner = pad("inner")
    top.add(ke.Reference(inner), ke.Reference(pad(), (5, 5)))  # overlapping pads
    assert len(top.extract_connectivity()) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert len(top.extract_connectivity(black_boxes=["inner"])) == 2
        assert top.extract_connectivity(excluded_layers=["m1"]) == []
    assert top.extract_connectivity(conductive_layers=[]) == []


def test_instance_maps():
    top = ke.Component("top", TECHNOLOGY)
    leaf = pad()
    top.add(ke.Reference(leaf, columns=2, rows=3, spacing=(20, 20)), ke.Reference(leaf, (100, 0)))
    mapping, instances = top.get_instance_maps()
    assert instances == [(0, i) for i in range(6)] + [(1, 0)]
    assert mapping == {key: i for i, key in enumerate(instances)}
    assert all(key is item for key, item in zip(mapping, instances))
    assert len(top.get_netlist(suppress_warnings=True)["instances"]) == 7


def test_reference_ports_side_by_side():
    top = ke.Component("top", TECHNOLOGY)
    wg = waveguide()
    top.add(ke.Reference(wg, (0, 5)), ke.Reference(wg))
    open_ports = top.disconnected_reference_ports()
    assert len(open_ports) == 4
    assert top.add_reference_ports() == ["P0", "P1", "P2", "P3"]
    centres = [tuple(top[name].center) for name in ["P0", "P1", "P2", "P3"]]
    assert centres == [(0, 0), (0, 5), (10, 0), (10, 5)]
    assert top.add_reference_ports() == []
    assert top.disconnected_reference_ports() == []
    with pytest.raises(TypeError, match="Argument 'add_model' must be a Model instance."):
        top.add_reference_ports(add_model=object())


def test_reference_ports_with_a_model():
    def build():
        top = ke.Component("top", TECHNOLOGY)
        top.add(ke.Reference(waveguide()))
        return top

    plain, modelled = build(), build()
    assert plain == modelled
    assert plain.add_reference_ports() == modelled.add_reference_ports(add_model=ke.Model()) == ["P0", "P1"]
    # The model is copied into the component that had no active model.
    assert plain != modelled


def test_reference_ports_of_dependencies_once():
    wg = waveguide()
    middle = ke.Component("middle", TECHNOLOGY)
    middle.add(ke.Reference(wg), ke.Reference(wg, (10, 0)))
    top = ke.Component("top", TECHNOLOGY)
    top.add(ke.Reference(middle), ke.Reference(middle, (0, 10)))
    assert top.add_reference_ports(include_dependencies=True) == ["P0", "P1", "P2", "P3"]
    assert middle.add_reference_ports() == []
    assert [tuple(middle[name].center) for name in ["P0", "P1"]] == [(0, 0), (20, 0)]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"bounds": [(0, 0), (1, 1), (2, 2)]}, TypeError, "'bounds' must be a sequence of exactly 2 points, 3 found."),
    ({"specs": 5}, TypeError, "'specs' must be an iterable of 'PortSpec' instances."),
    ({"specs": [5]}, TypeError, "All items in 'specs' must be strings or instances of 'PortSpec'."),
    ({"specs": ["nope"]}, RuntimeError, "Port specification 'nope' not found in component's technology."),
    ({"on_boundary": "z"}, ValueError, "Argument 'on_boundary' must be one of 'xy', 'x', '+x', '-x', 'y', '-y', "
                                       "'+y'."),
    ({"on_boundary": "x", "boundary_margin": float("nan")}, ValueError,
     "Argument 'boundary_margin' may not be NaN."),
])
def test_detect_ports_refusals(kwargs, error, text):
    with pytest.raises(error) as info:
        waveguide().detect_ports(**kwargs)
    assert str(info.value) == text


def test_detect_ports_runs():
    wg = ke.Component("bare", TECHNOLOGY)
    wg.add((5, 0), ke.Rectangle((0, -0.25), (10, 0.25)))
    assert wg.detect_ports(specs=[]) == []
    found = wg.detect_ports(specs=[WG])
    assert sorted((tuple(p.center), p.input_direction % 360) for p in found) == [((0, 0), 0), ((10, 0), 180)]
    # Strips of zero width on the left and right edges find the same ports; the top edge none.
    assert len(wg.detect_ports(specs=["wg"], on_boundary="x")) == 2
    assert wg.detect_ports(specs=["wg"], on_boundary="+y") == []
    assert len(wg.detect_ports(specs=["wg"], bounds=[(-1, -1), (1, 1)])) == 1


def random_layout(seed):
    rng = random.Random(seed)
    top = ke.Component(f"random{seed}", TECHNOLOGY)
    shapes = []
    for _ in range(30):
        layer = (rng.randint(1, 3), 0)
        x, y = rng.randint(0, 40), rng.randint(0, 40)
        w, h = rng.randint(1, 8), rng.randint(1, 8)
        if rng.random() < 0.3:
            points = [(x, y), (x + w + 3, y), (x + w + 3, y + 2), (x + 2, y + 2), (x + 2, y + h + 3), (x, y + h + 3)]
            top.add(layer, ke.Polygon(points))
            shapes.append((layer, shapely.Polygon(points)))
        else:
            top.add(layer, ke.Rectangle((x, y), (x + w, y + h)))
            shapes.append((layer, shapely.box(x, y, x + w, y + h)))
    terminals = {}
    for i in range(10):
        layer = (rng.randint(1, 3), 0)
        x, y = rng.randint(0, 45) + 0.25, rng.randint(0, 45) + 0.25
        name = f"T{i}"
        top.add_terminal(ke.Terminal(layer, ke.Rectangle((x, y), (x + 0.5, y + 0.5))), name)
        terminals[name] = (layer, shapely.box(x, y, x + 0.5, y + 0.5))
    return top, shapes, terminals


def oracle_partition(shapes, terminals):
    pairs = {((1, 0), (2, 0)), ((2, 0), (3, 0))}
    graph = nx.Graph()
    graph.add_nodes_from(range(len(shapes)))
    for i, (la, a) in enumerate(shapes):
        for j in range(i + 1, len(shapes)):
            lb, b = shapes[j]
            if (la == lb or tuple(sorted((la, lb))) in pairs) and a.intersects(b):
                graph.add_edge(i, j)
    island = {n: k for k, component in enumerate(nx.connected_components(graph)) for n in component}
    nets = {}
    alone = []
    for name, (layer, probe) in terminals.items():
        touched = {island[i] for i, (l, s) in enumerate(shapes) if l == layer and s.intersects(probe)}
        if len(touched) == 1:
            nets.setdefault(touched.pop(), set()).add(name)
        elif not touched:
            alone.append({name})
    return sorted(sorted(n) for n in list(nets.values()) + alone)


@pytest.mark.parametrize("seed", range(8))
def test_extraction_matches_the_oracle(seed):
    top, shapes, terminals = random_layout(seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        nets = top.extract_connectivity()
        conductors = top._extract_net_conductors()
    ours = sorted(sorted(member[1] for member in net) for net in nets)
    assert ours == oracle_partition(shapes, terminals)
    assert len(conductors) == len(nets)
    for net, pieces in zip(nets, conductors):
        if not pieces:
            continue
        for layer in {piece[0] for piece in pieces}:
            ours_area = shapely.union_all([shapely.Polygon(p.vertices) for l, p in pieces if l == layer]).area
            probe_layer, probe = terminals[net[0][1]]
            touched = [s for l, s in shapes if l == layer]
            assert ours_area <= shapely.union_all(touched).area + 1e-9
        # The union of a net's conductors covers each of its terminals on that terminal's layer.
        for member in net:
            layer, probe = terminals[member[1]]
            mine = shapely.union_all([shapely.Polygon(p.vertices) for l, p in pieces if l == layer])
            assert mine.intersects(probe)


def test_caches_fill_evict_and_clear():
    try:
        ke._clear_netlist_caches()
        assert ke._netlist_cache_sizes() == (0, 0)
        ke._set_netlist_cache_capacity(3)
        components = []
        for i in range(5):
            top = ke.Component(f"c{i}", TECHNOLOGY)
            top.add(ke.Reference(pad()))
            components.append(top)
            top.get_netlist(suppress_warnings=True)
        assert ke._netlist_cache_sizes() == (3, 3)
        ke._set_netlist_cache_capacity(0)
        for top in components:
            top.get_netlist(suppress_warnings=True)
        assert ke._netlist_cache_sizes() == (5, 5)
        ke._set_netlist_cache_capacity(1)
        assert ke._netlist_cache_sizes() == (1, 1)
        ke._clear_netlist_caches()
        assert ke._netlist_cache_sizes() == (0, 0)
    finally:
        ke._set_netlist_cache_capacity(64)
    with pytest.raises(TypeError):
        ke._set_netlist_cache_capacity("x")


def test_cached_reports_replay_warnings():
    top = ke.Component("top", TECHNOLOGY)
    ref = ke.Reference(pad())
    top.add(ref)
    for _ in range(2):
        with pytest.warns(RuntimeWarning, match="is dangling"):
            assert top.extract_connectivity() == [[(ref, "T", 0)]]


def test_net_conductors_keep_their_layers():
    top = ke.Component("top", TECHNOLOGY)
    top.add((1, 0), ke.Rectangle((0, 0), (10, 10)), (2, 0), ke.Rectangle((5, 5), (20, 20)))
    top.add_terminal(ke.Terminal((1, 0), ke.Rectangle((1, 1), (2, 2))), "A")
    top.add_terminal(ke.Terminal((2, 0), ke.Rectangle((18, 18), (19, 19))), "B")
    assert top.extract_connectivity() == [[(None, "A", 0), (None, "B", 0)]]
    (pieces,) = top._extract_net_conductors()
    assert [layer for layer, _ in pieces] == [(1, 0), (2, 0)]
    assert [p.area() for _, p in pieces] == [100, 225]
