import ctypes
import gc
import random
import types
import weakref

import networkx as nx
import numpy as np
import pytest
import scipy.optimize

import kelvara
from kelvara import PoleResidueMatrix, TimeDomainModel, TimeSeries, TimeStepper
from kelvara import extension as ext

Kernel = kelvara._CircuitKernel

STEP = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_bool,
                        ctypes.c_bool, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


def complex_view(address, count):
    return np.ctypeslib.as_array(ctypes.cast(address, ctypes.POINTER(ctypes.c_double)), (2 * count,)).view(complex)


def gain(matrix):
    """A Python step whose outputs are `matrix` @ inputs."""
    matrix = np.atleast_2d(np.asarray(matrix, complex))

    def step(inputs, outputs, time_index, update_state, shutdown):
        outputs[:] = matrix @ inputs

    return step


def native_gain(matrix, code=0):
    """A native step tuple (and the callback to keep alive) computing `matrix` @ inputs."""
    matrix = np.atleast_2d(np.asarray(matrix, complex))
    n = matrix.shape[0]

    @STEP
    def entry(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
        complex_view(outputs, n)[:] = matrix @ complex_view(inputs, n)
        return code

    return (ctypes.cast(entry, ctypes.c_void_p).value, 0, None, None), entry


def build(instances, connections=(), externals=(), monitors=(), num_keys=2, max_iterations=20, **options):
    kernel = Kernel(instances, options.pop("mode_factors", []), list(connections), list(externals), list(monitors),
                    num_keys, 1e-12, 1e-12, max_iterations, **options)
    return kernel


def run(kernel, values, update_state=True):
    outputs = np.zeros(len(values), complex)
    kernel.step(np.asarray(values, complex), outputs, 0, update_state, False)
    return outputs


def chain(count, native=False):
    """`count` one-port gains of 0.5 in a row, from external 0 to external 1."""
    keep = []
    instances = []
    for _ in range(count):
        if native:
            tuple_, entry = native_gain([[0.5]])
            keep.append(entry)
            instances.append((gain([[0.5]]), tuple_, 1, None))
        else:
            instances.append((gain([[0.5]]), None, 1, None))
    connections = [(i, 0, i + 1, 0) for i in range(count - 1)]
    return instances, connections, keep


NOOP = gain([[0]])


@pytest.mark.parametrize("change, error, message", [
    ({"instances": 5}, TypeError, "Expected a sequence of tuples."),
    ({"instances": [[NOOP, None, 1, None]]}, TypeError, "Expected a sequence of tuples."),
    ({"delays": None}, TypeError, "Expected a sequence of tuples."),
    ({"instances": [(NOOP, None, 1, 5)]}, TypeError, "Expected a sequence of tuples."),
    ({"connections": [(0, 0, 1), 5]}, TypeError, "function takes exactly 4 arguments (3 given)"),
    ({"stateless": None}, TypeError, "Expected a sequence of instance indices."),
    ({"num_keys": -1}, ValueError, "Argument 'num_keys' cannot be negative."),
    ({"instances": [(5, None, 1, None)]}, TypeError,
     "Argument 'instances' must hold (callable, native, size, paths) tuples."),
    ({"instances": [(NOOP, None, -1, None)]}, TypeError,
     "Argument 'instances' must hold (callable, native, size, paths) tuples."),
    ({"instances": [(NOOP, None, 2, [(0, 0, -1)])]}, ValueError, "Invalid path (0, 0, -1) for instance 0."),
    ({"delays": [(0, 2, 1, 1)]}, ValueError, "Instance port (0, 2) out of range."),
    ({"delays": [(0, 1, -1, 0)]}, ValueError, "Delays cannot be negative."),
    ({"mode_factors": [(0, 1, 0)]}, ValueError, "Mode factor (0, 1) must be finite and non-zero."),
    ({"mode_factors": [(0, 0, complex("inf"))]}, ValueError, "Mode factor (0, 0) must be finite and non-zero."),
    ({"mode_factors": [(-1, 0, 1)]}, ValueError, "Instance port (-1, 0) out of range."),
    ({"activations": [(0, 0, 3)]}, TypeError, "Activation inputs must be a sequence."),
    ({"activations": [(0, 0, [2])]}, ValueError, "Instance port (0, 2) out of range."),
    ({"stateless": [2]}, ValueError, "Instance port (2, 0) out of range."),
    ({"directs": [(0, np.zeros((3, 3)))]}, TypeError, "Direct matrix of instance 0 must have shape (2, 2) or (4, 4)."),
    ({"connections": [(0, 0, 5, 0)]}, ValueError, "Instance port (5, 0) out of range."),
    ({"externals": [(-1, 0, 0)]}, ValueError, "External index -1 out of range."),
    ({"monitors": [(2, 9, 9, True)]}, ValueError, "External index 2 out of range."),
    ({"instances": [(NOOP, None, 2, [(0, 0, 0)]), (NOOP, None, 1, None), (NOOP, None, 0, None)],
      "directs": [(0, [[0, 0], [1, 0]])]}, ValueError,
     "Instance 0 declares a direct term from input 0 to output 1 without a zero-delay path."),
    ({"connections": [(0, 0, 1, 0), (1, 0, 0, 0)], "directs": [(0, [[1, 0], [0, 0]]), (1, [[1]])]}, ValueError,
     "Zero-delay loop through instances 0, 1 has unit gain and no solution."),
    ({"instances": [(NOOP, None, 2 ** 62, None)]}, MemoryError, ""),
    ({"delays": [(0, 0, 2 ** 62, 0)]}, MemoryError, ""),
])
def test_constructor_messages(change, error, message):
    arguments = {"instances": [(NOOP, None, 2, None), (NOOP, None, 1, None), (NOOP, None, 0, None)],
                 "mode_factors": [], "connections": [], "externals": [], "monitors": [], "num_keys": 2,
                 "abs_tolerance": 1e-9, "rel_tolerance": 1e-9, "max_iterations": 5}
    arguments.update(change)
    with pytest.raises(error) as raised:
        Kernel(**arguments)
    if message:
        assert str(raised.value) == message


class ClearingIndex:
    """An index whose conversion empties the list it was found in."""

    def __init__(self, items):
        self.items = items

    def __index__(self):
        self.items.clear()
        return 0


@pytest.mark.parametrize("table", ["instances", "connections", "paths", "activations", "stateless"])
def test_tables_emptied_while_read_keep_their_rows(table):
    items = []
    arguments = {"instances": [(NOOP, None, 1, None)], "connections": [], "delays": []}
    if table == "instances":
        items.extend((gain([[k]]), None, 1, None) for k in range(40))
        arguments.update(instances=items, delays=[(ClearingIndex(items), 0, 0, 0)])
    elif table == "connections":
        items.extend([(0, ClearingIndex(items), 0, 0)] + [(0, 0, 0, 0)] * 40)
        arguments.update(connections=items)
    elif table == "paths":
        items.extend([(0, ClearingIndex(items), 0)] + [(0, 0, 0)] * 40)
        arguments.update(instances=[(NOOP, None, 1, items)])
    elif table == "activations":
        items.extend([ClearingIndex(items)] + [0] * 40)
        arguments.update(activations=[(0, 0, items)])
    else:
        items.extend([ClearingIndex(items)] + [0] * 40)
        arguments.update(stateless=items)
    kernel = build(**arguments)
    assert not items
    plan = kernel.plan
    if table == "instances":
        assert len(plan["instances"]) == 40
    elif table == "connections":
        assert len(plan["instances"][0]["connections"]) == 41
    elif table == "paths":
        assert len(plan["instances"][0]["paths"]) == 41


def test_uninitialized_kernel():
    kernel = Kernel.__new__(Kernel)
    assert (kernel.plan, kernel.schedule, kernel.failure, kernel.failure_message, kernel.inconsistent,
            kernel.unconverged, kernel._native_step, kernel._native_series) == (None,) * 8
    assert (kernel.evaluations, kernel.path_delays, kernel.activated_by) == (0, {}, {})
    assert kernel.loops == kernel.runs == kernel.applied == kernel.silent_outputs == []
    assert kernel.reset() is None
    with pytest.raises(RuntimeError, match="^Uninitialized _CircuitKernel.$"):
        kernel.step(np.zeros(0, complex), np.zeros(0, complex), 0, True, False)
    for count in (4, 6):
        with pytest.raises(TypeError, match=r"^step\(\) takes exactly 5 arguments.$"):
            kernel.step(*([0] * count))


def test_empty_circuit_and_failed_second_init():
    empty = build([], num_keys=3)
    assert empty._native_step[2:] == (None, None)
    assert list(run(empty, [1, 2, 3])) == [0, 0, 0]

    instances, connections, _ = chain(2)
    kernel = build(instances, connections, [(0, 0, 0)], [(1, 1, 0, True)])
    plan = kernel.plan
    with pytest.raises(ValueError):
        kernel.__init__(instances, [], connections, [(5, 0, 0)], [], 2, 1e-9, 1e-9, 5)
    assert kernel.plan.keys() == plan.keys() and kernel.plan["units"] == plan["units"]
    assert run(kernel, [4, 0])[1] == 1


def test_plan_shape():
    instances = [(NOOP, None, 2, None), (NOOP, None, 1, ())]
    kernel = build(instances, [(0, 1, 1, 0)], [(0, 0, 0)], [(1, 1, 0, False)], max_iterations=0,
                   delays=[(0, 1, 0, 2)], directs=[(0, np.eye(4))], stateless=[0])
    plan = kernel.plan
    assert list(plan) == ["version", "num_keys", "max_iterations", "abs_tolerance", "rel_tolerance", "fuse",
                          "instances", "units", "schedule", "commit_pass", "members", "plain", "line_propagate",
                          "externals", "monitors"]
    assert (plan["version"], plan["max_iterations"], plan["fuse"]) == (1, 1, True)
    first, second = plan["instances"]
    assert list(first) == ["size", "native", "mode_factors", "input_delays", "output_delays", "connections", "paths",
                           "silent", "direct", "stateless", "body_direct", "commit_pass"]
    assert (first["input_delays"], first["output_delays"], second["input_delays"]) == ((0, 0), (0, 2), None)
    assert (first["paths"], second["paths"]) == (None, ())
    assert first["direct"].shape == (4, 4) and first["direct"].dtype == np.float64
    assert np.array_equal(first["body_direct"], np.eye(4))
    # The output delay of port 1 turns its connection into a line entry and zeroes the direct block.
    assert plan["line_propagate"] == ((0, 1, 1, 0),)
    assert np.array_equal(first["direct"], np.diag([1.0, 1.0, 0.0, 0.0]))
    assert plan["units"][0] == (0, (0,), True, True, ())


def test_direct_matrix_forms():
    instances = [(NOOP, None, 2, None)]
    complex_form = build(instances, directs=[(0, [[1 + 2j, complex("inf")], [0, 3]])]).plan["instances"][0]["direct"]
    assert np.array_equal(complex_form[:2, :2], [[1, -2], [2, 1]])
    assert np.isnan(complex_form[:2, 2:]).all()
    real = np.arange(16.0).reshape(4, 4) + 1j
    assert np.array_equal(build(instances, directs=[(0, real)]).plan["instances"][0]["direct"], real.real)
    # A delayed path zeroes its blocks, the infinite one included.
    delayed = build(instances, delays=[(0, 1, 2, 0)], directs=[(0, [[1, complex("inf")], [0, 3]])])
    assert np.array_equal(delayed.plan["instances"][0]["direct"], np.diag([1.0, 1.0, 0.0, 0.0]))
    # Mode factors fold into the direct term; the later row of a port wins.
    scaled = build(instances, mode_factors=[(0, 0, 5), (0, 0, 2j), (0, 1, 4)], directs=[(0, [[1, 0], [1, 0]])])
    folded = scaled.plan["instances"][0]["direct"]
    assert np.allclose(folded[:2, :2], [[1, 0], [0, 1]]) and np.allclose(folded[2:, :2], [[0, -0.5], [0.5, 0]])


def test_units_merge_only_when_unreachable():
    split = [(NOOP, None, 2, [(0, 0, 0), (1, 1, 0)]), (NOOP, None, 1, None)]
    merged = build(split)
    assert merged.plan["units"][-1][:2] == (0, (0, 1)) and len(merged.plan["units"]) == 2
    fed_back = build(split, [(0, 0, 1, 0), (1, 0, 0, 1)])
    assert [unit[:2] for unit in fed_back.plan["units"]] == [(0, (0,)), (0, (1,)), (1, (0,))]
    assert fed_back.schedule == [(0, False, False), (1, True, False), (0, True, False)]


def test_commit_pass_and_silence():
    # Instance 0 has no zero-delay path, so its input is driven from a later entry.
    instances = [(NOOP, None, 1, ()), (NOOP, None, 1, None), (NOOP, None, 2, None)]
    kernel = build(instances, [(0, 0, 1, 0), (1, 0, 0, 0), (2, 0, 1, 0)], [(0, 2, 0), (1, 2, 1)],
                   activations=[(2, 0, []), (2, 1, [1])])
    assert kernel.schedule == [(2, True, False), (0, False, False), (1, True, False), (0, True, False)]
    assert kernel.plan["commit_pass"] == (0,) and kernel.plan["instances"][0]["commit_pass"]
    assert kernel.silent_outputs == [0]
    assert kernel.activated_by == {0: [], 1: [0, 1]}
    assert kernel.plan["instances"][2]["silent"] == (True, False)


def test_activated_by_follows_path_delays():
    adder = (NOOP, None, 3, [(0, 2, 0), (1, 2, 0)])
    kernel = build([adder, (NOOP, None, 2, [(0, 1, 0)])], [(0, 2, 1, 0)], [(0, 0, 0), (2, 0, 1), (1, 1, 1)],
                   num_keys=3, activations=[(0, 2, [0, 1]), (1, 1, [0])])
    assert kernel.activated_by == {1: [0, 2]}
    assert kernel.path_delays == {(0, 1): 0, (2, 1): 0}
    # Without an activation row an output is active on its own.
    assert build([adder], [], [(0, 0, 2)], num_keys=1).activated_by == {}


def test_path_delays():
    instances = [(NOOP, None, 2, [(0, 1, 3)]), (NOOP, None, 1, None)]
    kernel = build(instances, [(0, 1, 1, 0)], [(0, 0, 0)], [(1, 1, 0, True)], num_keys=3, delays=[(1, 0, 1, 1)])
    assert kernel.path_delays == {(0, 1): 5}


@pytest.mark.parametrize("fuse", [True, False])
def test_runs_and_applied(fuse):
    keep = []

    def native(matrix):
        tuple_, entry = native_gain(matrix)
        keep.append(entry)
        return tuple_

    # 0: stateless and applied; 1: stateless with a delayed path, called; 2: a mode factor keeps it
    # plain; 3: a Python instance; 4: fused.
    instances = [(NOOP, native([[2]]), 1, None), (NOOP, native(2 * np.eye(2)), 2, [(0, 0, 0), (1, 1, 1)]),
                 (NOOP, native([[2]]), 1, None), (gain([[2]]), None, 1, None), (NOOP, native([[2]]), 1, None)]
    kernel = build(instances, [(i, 0, i + 1, 0) for i in range(4)], [(0, 0, 0)], [(1, 4, 0, True)],
                   mode_factors=[(2, 0, 1j)], stateless=[0, 1], directs=[(0, [[2]]), (1, [[2, 0], [0, 0]])],
                   fuse=fuse)
    if fuse:
        assert (kernel.runs, kernel.applied) == ([(0, 1), (4,)], [0])
        assert kernel.plan["plain"] == (2, 3)
        assert kernel.plan["members"][0] == (0, True, ((0, 0, 2.0, -0.0, 0.0, 2.0),))
    else:
        assert (kernel.runs, kernel.applied, kernel.plan["members"]) == ([], [], ())
        assert kernel.plan["plain"] == tuple(range(5))
    assert [run(kernel, [1, 0])[1] for _ in range(2)] == [32, 32]
    assert kernel.evaluations == 10


def test_lagged_loops():
    instances, _, _ = chain(2)
    kernel = build(instances, [(0, 0, 1, 0), (1, 0, 0, 0)], max_iterations=0)
    assert kernel.loops == [((0, 1), "lagged")]
    assert kernel.plan["schedule"][0][3] is None and kernel.plan["max_iterations"] == 1


def random_graph(seed):
    rng = random.Random(seed)
    n = rng.randint(1, 12)
    edges = {(rng.randrange(n), rng.randrange(n)) for _ in range(rng.randint(0, 2 * n))}
    return n, sorted(edges)


@pytest.mark.parametrize("seed", range(40))
def test_schedule_matches_networkx(seed):
    n, edges = random_graph(seed)
    kernel = build([(NOOP, None, n, None)] * n, [(i, j, j, i) for i, j in edges])
    plan = kernel.plan
    components = [[plan["units"][u][0] for u in entry[0]] for entry in plan["schedule"]]
    graph = nx.DiGraph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from(edges)
    assert sorted(map(sorted, components)) == sorted(map(sorted, nx.strongly_connected_components(graph)))
    # Every edge between components runs forward, as in a topological order of the condensation.
    position = {node: k for k, component in enumerate(components) for node in component}
    condensation = nx.condensation(graph)
    place = {c: position[min(condensation.nodes[c]["members"])] for c in condensation}
    assert all(place[a] < place[b] for a, b in condensation.edges)
    loops = [tuple(c) for c in components if len(c) > 1 or (c[0], c[0]) in edges]
    assert [members for members, _ in kernel.loops] == loops


def ring(count, native=False):
    """A ring of two-port instances: output 1 = 0.5 * input 1 + input 0; external 0 feeds the first."""
    matrix = [[0, 0], [1, 0.5]]
    keep, instances = [], []
    for _ in range(count):
        tuple_ = None
        if native:
            tuple_, entry = native_gain(matrix)
            keep.append(entry)
        instances.append((gain(matrix), tuple_, 2, None))
    kernel = build(instances, [(i, 1, (i + 1) % count, 1) for i in range(count)], [(0, 0, 0)], [(1, 0, 1, True)],
                   directs=[(i, matrix) for i in range(count)])
    expected = np.linalg.solve(np.eye(count) - 0.5 * np.roll(np.eye(count), 1, axis=0), np.eye(count)[0])
    return kernel, expected[0], keep


@pytest.mark.parametrize("count, sparse", [(2, False), (16, False), (17, True)])
def test_linear_loop_reaches_the_fixed_point_in_one_update(count, sparse):
    kernel, response, _ = ring(count)
    assert kernel.loops == [(tuple(range(count)), "linear")]
    loop = kernel.plan["schedule"][0][3]
    assert loop["use_sparse"] is sparse and loop["affine"] and all(loop["predictable"])
    for value in (1, -3 + 2j, 0.25j):
        for _ in range(2):
            assert run(kernel, [value, 0])[1] == pytest.approx(value * response, abs=1e-12)
    assert kernel.inconsistent is None and kernel.unconverged is None


def tanh_loop(max_iterations):
    """x = 0.5 u + 0.8 tanh(x) through two Python members without direct terms."""
    def first(inputs, outputs, time_index, update_state, shutdown):
        outputs[1] = 0.5 * inputs[0] + 0.8 * inputs[1]

    def second(inputs, outputs, time_index, update_state, shutdown):
        outputs[0] = np.tanh(inputs[0])

    return build([(first, None, 2, None), (second, None, 1, None)], [(0, 1, 1, 0), (1, 0, 0, 1)],
                 [(0, 0, 0)], [(1, 0, 1, True)], max_iterations=max_iterations)


def test_newton_loop_matches_fsolve():
    kernel = tanh_loop(100)
    assert kernel.loops == [((0, 1), "newton")]
    # A loop already at its fixed point takes no Newton step: one call and one commit per member.
    run(kernel, [0, 0])
    assert kernel.evaluations == 4 and kernel.plan["schedule"][0][3]["entries"] == ()
    for u in (0.3, 2.0, -1.5, 0.0):
        expected = scipy.optimize.fsolve(lambda x: x - 0.5 * u - 0.8 * np.tanh(x), 0.0, xtol=1e-14)[0]
        assert run(kernel, [u, 0])[1].real == pytest.approx(expected, abs=1e-9)
    assert kernel.unconverged is None
    assert kernel.plan["schedule"][0][3]["entries"]


def test_unconverged_loop_is_recorded_once():
    kernel = tanh_loop(2)
    run(kernel, [40, 0])
    assert kernel.unconverged == (0, 1) and kernel.failure is None
    run(kernel, [0.1, 0])
    assert kernel.unconverged == (0, 1)
    kernel.reset()
    assert kernel.unconverged is None


def test_inconsistent_direct_term():
    matrix = [[0, 0], [1, 0.5]]
    instances = [(gain([[0, 0], [1, 0.6]]), None, 2, None), (gain(matrix), None, 2, None)]
    kernel = build(instances, [(0, 1, 1, 1), (1, 1, 0, 1)], [(0, 0, 0)], [(1, 0, 1, True)],
                   directs=[(0, matrix), (1, matrix)])
    run(kernel, [1, 0])
    assert kernel.inconsistent == 0
    kernel.reset()
    assert kernel.inconsistent is None


def test_singular_jacobian_failure():
    def offset(inputs, outputs, time_index, update_state, shutdown):
        outputs[0] = inputs[0] + 1

    instances = [(gain([[1]]), None, 1, None), (offset, None, 1, None), (gain([[1, 1]]), None, 2, None)]
    kernel = build(instances, [(0, 0, 2, 0), (2, 0, 1, 0), (1, 0, 2, 1)])
    message = "Newton update of the zero-delay loop through instances 2, 1 has a singular jacobian."
    with pytest.raises(RuntimeError) as raised:
        run(kernel, [0, 0])
    assert str(raised.value) == message
    assert (kernel.failure, kernel.failure_message) == ((None, -1), message)
    kernel.reset()
    assert (kernel.failure, kernel.failure_message) == (None, None)


def test_native_failures():
    keep = []
    instances = []
    for code in (0, 0, 7):
        tuple_, entry = native_gain([[1]], code)
        keep.append(entry)
        instances.append((NOOP, tuple_, 1, None))
    kernel = build(instances, [(0, 0, 1, 0), (1, 0, 2, 0)], [(0, 0, 0)], [(1, 2, 0, True)])
    with pytest.raises(RuntimeError, match=r"^Native step of instance 2 failed with code 7.$"):
        run(kernel, [1, 0])
    assert kernel.failure == (2, 7)
    outputs = np.full(2, 9, complex)
    with pytest.raises(RuntimeError, match="code 7 "):
        ext._native_step_call(kernel._native_step, 2, np.ones(2, complex), outputs, 0, True, False)
    assert list(outputs) == [9, 9]

    def offset(inputs, outputs):
        outputs[0] = inputs[0] + 1

    looped = []
    for matrix in ([[1]], None):
        tuple_, entry = native_gain(matrix) if matrix else (None, None)
        if entry is None:
            @STEP
            def entry(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
                offset(complex_view(inputs, 1), complex_view(outputs, 1))
                return 0
            tuple_ = (ctypes.cast(entry, ctypes.c_void_p).value, 0, None, None)
        keep.append(entry)
        looped.append((NOOP, tuple_, 1, None))
    kernel = build(looped, [(0, 0, 1, 0), (1, 0, 0, 0)])
    with pytest.raises(RuntimeError, match="code -1 "):
        ext._native_step_call(kernel._native_step, 2, np.ones(2, complex), outputs, 0, True, False)


def test_python_views_and_mode_factors():
    seen = []

    def body(inputs, outputs, time_index, update_state, shutdown):
        seen.append((inputs.copy(), outputs.copy(), time_index, update_state, shutdown))
        assert inputs.base is outputs.base and inputs.flags.c_contiguous and outputs.flags.writeable
        outputs[:] = inputs
        return "ignored"

    kernel = build([(body, None, 2, None)], [], [(0, 0, 0), (1, 0, 1)], mode_factors=[(0, 0, 2), (0, 0, 3j)])
    outputs = np.zeros(2, complex)
    kernel.step(np.array([1, 5], complex), outputs, 17, True, True)
    assert list(outputs) == [1, 5]
    inputs, starts, time_index, update, shutdown = seen[0]
    assert list(inputs) == [6j, 5] and not starts.any()
    assert (time_index, update, shutdown) == (17, True, True)


def test_delayed_inputs_and_monitors():
    kernel = build([(gain(np.eye(2)), None, 2, None)], [], [(0, 0, 0)], [(1, 0, 0, False)], delays=[(0, 0, 3, 0)])
    values = [run(kernel, [k + 1, 0]) for k in range(6)]
    assert [v[0] for v in values] == [0, 0, 0, 1, 2, 3]
    assert [v[1] for v in values] == [1, 2, 3, 4, 5, 6]
    kernel.reset()
    assert run(kernel, [9, 0])[0] == 0
    # Without update_state nothing moves.
    assert run(kernel, [9, 0], False)[0] == run(kernel, [9, 0], False)[0] == 0


def test_reinit_while_stepping():
    kernel = Kernel.__new__(Kernel)

    def body(inputs, outputs, time_index, update_state, shutdown):
        kernel.__init__([(gain([[3]]), None, 1, None)], [], [], [(0, 0, 0)], [], 1, 1e-9, 1e-9, 5)
        outputs[0] = 2 * inputs[0]

    kernel.__init__([(body, None, 1, None)], [], [], [(0, 0, 0)], [], 1, 1e-9, 1e-9, 5)
    assert run(kernel, [1])[0] == 2
    assert run(kernel, [1])[0] == 3


def lowpass_model():
    matrix = PoleResidueMatrix([complex(-2e11, 0)], {("a", "a"): [2e11, 0.0]})
    return TimeDomainModel(matrix, 1e-12)


class CircuitStepper(TimeStepper):
    def __init__(self):
        super().__init__()


@pytest.mark.parametrize("fuse", [True, False])
def test_native_circuit_in_the_step_loop(fuse):
    count = 4
    python_models = [lowpass_model() for _ in range(count)]
    native_models = [lowpass_model() for _ in range(count)]
    connections = [(i, 0, i + 1, 0) for i in range(count - 1)]
    reference = build([(m.step_single, None, 1, None) for m in python_models], connections, [(0, 0, 0)],
                      [(1, count - 1, 0, True)], fuse=fuse)
    native = build([(m.step_single, m._native_step, 1, None) for m in native_models], connections, [(0, 0, 0)],
                   [(1, count - 1, 0, True)], fuse=fuse)
    assert reference._native_step is None
    entry, context, state, cstate = native._native_step
    assert (state, cstate) == (None, None)
    assert native.runs == ([tuple(range(count))] if fuse else [])
    stepper = CircuitStepper()
    stepper.bind_native(entry, ("in", "out"), context=context)
    rng = np.random.default_rng(3)
    signal = rng.normal(size=40) + 1j * rng.normal(size=40)
    result = stepper.step(TimeSeries({"in": signal}, 1e-12), show_progress=False)
    expected = [run(reference, [value, 0])[1] for value in signal]
    assert np.allclose(result["out"], expected, rtol=0, atol=1e-13)
    assert np.abs(expected).max() > 0.1


def model_of(form):
    """A time-domain model of one of the shapes the kernel steps its models in."""
    if form == "one pole":
        return lowpass_model()
    if form == "two poles":
        matrix = PoleResidueMatrix([complex(-2e11, 1e11), complex(-3e11, -1e11)],
                                   {("a", "a"): [1e11, 2e11j, 0.25]})
    else:  # two keys, a fractional delay on one path
        matrix = PoleResidueMatrix([complex(-2e11, 0)], {("a", "a"): [2e11, 0.1], ("a", "b"): [1e11, 0.0],
                                                         ("b", "a"): [5e10, 0.5]}, delays={("a", "a"): 1.5e-12})
    return TimeDomainModel(matrix, 1e-12)


class ModelChainStepper(TimeStepper):
    def __init__(self, kernel):
        super().__init__()
        self.series_kernel = kernel
        entry, context, _, _ = kernel._native_step
        self.bind_native(entry, ("in", "out"), context=context)

    @property
    def _native_series(self):
        return self.series_kernel._native_series


def model_chain(form, count=5):
    models = [model_of(form) for _ in range(count)]
    connections = [(i, 0, i + 1, 0) for i in range(count - 1)]
    kernel = build([(m.step_single, m._native_step, len(m.keys), None) for m in models], connections, [(0, 0, 0)],
                   [(1, count - 1, 0, True)])
    return kernel, models


@pytest.mark.parametrize("form", ["one pole", "two poles", "two keys"])
@pytest.mark.parametrize("specials", [None, "huge", "infinite", "nan"])
def test_model_chain_through_the_block_entry_matches_the_step(form, specials):
    blocked, blocked_models = model_chain(form)
    stepped, stepped_models = model_chain(form)
    x = np.random.default_rng(5).normal(size=700) + 1j * np.random.default_rng(6).normal(size=700)
    x[:30] = 0
    x[200] = complex(-0.0, -0.0)
    if specials == "huge":
        x[[300, 301, 302, 303]] = [5e-324, complex(0, -5e-324), 1e308, complex(1e308, -1e308)]
    elif specials == "infinite":
        # Products whose parts both come out NaN, where infinite parts are recovered; the run ends
        # while the first state still shows them.
        x[400] = complex("inf+infj")
        x = x[:402]
    elif specials == "nan":
        x[[500, 600, 650]] = [complex("nan"), complex(0, float("-inf")), complex("inf")]
    result = ModelChainStepper(blocked).step(TimeSeries({"in": x}, 1e-12), show_progress=False)
    expected = np.array([run(stepped, [value, 0])[1] for value in x])
    assert np.abs(expected[:300]).max() > 0.1
    np.testing.assert_array_equal(result["out"].view(float), expected.view(float))
    assert blocked.evaluations == stepped.evaluations
    # The sign of a NaN is not a result: it varies with the order of the operands.
    assert [repr(m).replace("-nan", "nan") for m in blocked_models] == \
        [repr(m).replace("-nan", "nan") for m in stepped_models]


@pytest.mark.parametrize("series", [True, False])
def test_model_without_time_step_fails_its_sample(series):
    kernel, models = model_chain("one pole", 3)
    models[1].time_step = 0
    stepper = ModelChainStepper(kernel) if series else CircuitStepper()
    if not series:
        entry, context, _, _ = kernel._native_step
        stepper.bind_native(entry, ("in", "out"), context=context)
    with pytest.raises(RuntimeError, match=r"native step failed with code 1 at time index 0\.$"):
        stepper.step(TimeSeries({"in": np.ones(10)}, 1e-12), show_progress=False)
    assert kernel.failure == (1, 1)
    assert models[1]._native_error == "Time-stepping requires setting 'time_step' non zero."
    assert models[0]._native_error is None
    with pytest.raises(RuntimeError, match=r"^Native step of instance 1 failed with code 1\.$"):
        run(kernel, [1, 0])


def test_kernel_cycles_are_collected():
    class Holder:
        def step(self, inputs, outputs, time_index, update_state, shutdown):
            outputs[:] = inputs

    holder = Holder()
    holder.kernel = build([(holder.step, None, 1, None)], [], [(0, 0, 0)], [(1, 0, 0, True)])
    assert gc.is_tracked(holder.kernel)
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


def test_native_bindings_keep_their_kernel():
    instances, connections, keep = chain(2, native=True)
    kernel = build(instances, connections, [(0, 0, 0)], [(1, 1, 0, True)])
    entry, context, _, _ = kernel._native_step
    stepper = CircuitStepper()
    stepper.bind_native(entry, ("in", "out"), context=context)
    outer = build([(NOOP, kernel._native_step, 2, None)], [], [(0, 0, 0)], [(1, 0, 1, True)])
    del kernel
    gc.collect()
    result = stepper.step(TimeSeries({"in": [1, 2]}, 1e-12), show_progress=False)
    assert result["out"].tolist() == [0.25, 0.5]
    assert run(outer, [4, 0])[1] == 1

    # The address of a kernel that is gone is refused wherever a native step is read.
    stale = build(instances, connections, [(0, 0, 0)], [(1, 1, 0, True)])._native_step
    gc.collect()
    message = "The context of a circuit kernel's native step must be a live kernel."
    with pytest.raises(ValueError, match=message):
        ext._native_step_call(stale, 2, np.ones(2, complex), np.zeros(2, complex), 0, True, False)
    with pytest.raises(ValueError, match=message):
        CircuitStepper().bind_native(stale[0], ("in", "out"), context=stale[1])
    with pytest.raises(ValueError, match=message):
        build([(NOOP, stale, 2, None)])


class Bound(TimeStepper):
    pass


class SeriesStepper(TimeStepper):
    """Steps a kernel of keys (in, out, monitor) through the kernel's block entry."""

    def __init__(self):
        super().__init__()
        self.keys = ("in", "out", "monitor")
        self.series_kernel = None

    @property
    def _native_series(self):
        return self.series_kernel._native_series


def filter_chain(orders, python_entry_at=None, back=False, fail_at=None):
    """Direct-form filters (input 0, output 1) in a row from key 0 to key 1; key 2 watches the
    input of the middle one. Returns the kernel, the filter state arrays and what to keep alive."""
    instances, states, keep = [], [], []
    for i, (nb, na) in enumerate(orders):
        if i == python_entry_at:
            code = 0 if fail_at is None else 5

            @STEP
            def entry(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
                complex_view(outputs, 2)[:] = [0, 0.5 * complex_view(inputs, 2)[0]]
                return code if time_index == fail_at else 0

            keep.append(entry)
            instances.append((NOOP, (ctypes.cast(entry, ctypes.c_void_p).value, 0, None, None), 2, [(0, 1, 0)]))
            continue
        state = np.zeros(10 + 2 * nb - 1 + 2 * na)
        state[[0, 1, 7, 8]] = (1, 0.5 + 0.1 * i, nb, na)
        state[10:10 + nb + na] = [(0.3 if k < nb else -0.2) / (k + 1) for k in range(nb + na)]
        stepper = Bound()
        stepper.bind_native("filter", ("x", "y"), state=state)
        native = stepper._native_step
        states.append(native[2])
        keep.append(stepper)
        instances.append((NOOP, native, 2, [(0, 1, 0)]))
    last = len(orders) - 1
    connections = [(i, 1, i + 1, 0) for i in range(last)] + [(i + 1, 0, i, 1) for i in range(last)]
    if back:
        connections.append((last, 1, 0, 1))
    activations = [(i, 0, ()) for i in range(len(orders))] + [(i, 1, (0,)) for i in range(len(orders))]
    kernel = build(instances, connections, [(0, 0, 0), (1, last, 1)], [(2, len(orders) // 2, 0, False)],
                   num_keys=3, activations=activations)
    return kernel, states, keep


@pytest.mark.parametrize("options", [
    {},
    # A called member the block forms do not know, and a connection against the member order:
    # both step sample by sample inside the block entry.
    {"python_entry_at": 2},
    {"back": True},
])
def test_block_entry_matches_the_step_sample_by_sample(options):
    orders = [(2, 1), (3, 2), (8, 8), (1, 0), (12, 3)]
    blocked, blocked_states, keep_blocked = filter_chain(orders, **options)
    stepped, stepped_states, keep_stepped = filter_chain(orders, **options)
    assert blocked._native_series[1] == blocked._native_step[1]
    x = np.random.default_rng(7).normal(size=300) + 1j * np.random.default_rng(8).normal(size=300)
    stepper = SeriesStepper()
    stepper.series_kernel = blocked
    result = stepper.step(TimeSeries({"in": x}, 1.0, time_index=40), show_progress=False)
    expected = np.array([run(stepped, [value, 0, 0]) for value in x])
    np.testing.assert_array_equal(result["out"], expected[:, 1])
    np.testing.assert_array_equal(result["monitor"], expected[:, 2])
    assert blocked.evaluations == stepped.evaluations
    for a, b in zip(blocked_states, stepped_states):
        np.testing.assert_array_equal(a, b)
    # The kernels carry on alike.
    np.testing.assert_array_equal(run(blocked, [1, 0, 0]), run(stepped, [1, 0, 0]))


def test_block_entry_reports_the_failing_sample():
    kernel, _, keep = filter_chain([(2, 1), (2, 1), (2, 1)], python_entry_at=1, fail_at=170)
    stepper = SeriesStepper()
    stepper.series_kernel = kernel
    with pytest.raises(RuntimeError, match=r"code 5 at time index 170\."):
        stepper.step(TimeSeries({"in": np.ones(300)}, 1.0), show_progress=False)
    assert kernel.failure == (1, 5)


def test_block_entry_steps_members_sharing_memory_sample_by_sample():
    """A photodiode whose optical factor (its cstate) is the input history of the filter before
    it sees that history move sample by sample, as the per-sample step shows it."""

    def circuit():
        state = np.zeros(19)
        state[[0, 1, 7, 8]] = (1, 1, 3, 2)
        state[10:15] = (0.3, 0.2, 0.1, -0.2, 0.1)
        detector = np.zeros(29)
        detector[[0, 1, 2, 9]] = (1, 0.8, 1, 1)
        steppers = [Bound(), Bound()]
        steppers[0].bind_native("filter", ("x", "y"), state=state)
        steppers[1].bind_native("photodiode", ("x", "y"), state=detector, cstate=state[15:17].view(complex))
        instances = [(NOOP, steppers[0]._native_step, 2, [(0, 1, 0)]),
                     (NOOP, steppers[1]._native_step, 2, [(0, 0, 0), (0, 1, 0)])]
        activations = [(0, 0, ()), (0, 1, (0,)), (1, 0, (0,)), (1, 1, (0,))]
        kernel = build(instances, [(0, 1, 1, 0)], [(0, 0, 0), (1, 1, 0)], [(2, 1, 1, True)], num_keys=3,
                       activations=activations)
        return kernel, steppers

    (blocked, keep_blocked), (stepped, keep_stepped) = circuit(), circuit()
    assert blocked.runs == [(0, 1)]
    x = np.linspace(0.1, 1, 20)
    stepper = SeriesStepper()
    stepper.series_kernel = blocked
    result = stepper.step(TimeSeries({"in": x}, 1.0), show_progress=False)
    expected = np.array([run(stepped, [value, 0, 0]) for value in x])
    np.testing.assert_array_equal(result["out"], expected[:, 1])


class SwappedStepper(SeriesStepper):
    """Offers the kernel's per-sample entry where a block entry is read."""

    @property
    def _native_series(self):
        return self.series_kernel._native_step


def test_kernel_entries_are_refused_in_each_others_place():
    instances, connections, keep = chain(2, native=True)
    kernel = build(instances, connections, [(0, 0, 0)], [(1, 1, 0, True)], num_keys=3)
    series = kernel._native_series
    message = "The block entry of a circuit kernel cannot be used as a native step."
    with pytest.raises(ValueError, match=message):
        ext._native_step_call(series, 3, np.ones(3, complex), np.zeros(3, complex), 0, True, False)
    with pytest.raises(ValueError, match=message):
        CircuitStepper().bind_native(series[0], ("in", "out", "monitor"), context=series[1])
    with pytest.raises(ValueError, match=message):
        build([(NOOP, series, 3, None)])
    stepper = SwappedStepper()
    stepper.series_kernel = kernel
    with pytest.raises(ValueError, match="The native step of a circuit kernel cannot be used as a block entry."):
        stepper.step(TimeSeries({"in": np.ones(3)}, 1.0), show_progress=False)
    assert kernel.evaluations == 0


def test_kernel_entries_bound_with_fewer_keys_than_the_kernel_are_refused():
    # Both entries read and write one value per key the kernel was built with: a binding with
    # fewer keys would let the kernel step past the caller's buffers.
    instances, connections, keep = chain(2, native=True)
    kernel = build(instances, connections, [(0, 0, 0)], [(1, 1, 0, True)], num_keys=3)
    message = "Native step 'circuit kernel' needs at least 3 keys."
    step, series = kernel._native_step, kernel._native_series
    with pytest.raises(ValueError, match=message):
        CircuitStepper().bind_native(step[0], ("in",), context=step[1])
    with pytest.raises(ValueError, match=message):
        ext._native_step_call(step, 1, np.ones(1, complex), np.zeros(1, complex), 0, True, False)
    with pytest.raises(ValueError, match=message):
        build([(NOOP, step, 2, None)])
    CircuitStepper().bind_native(step[0], ("in", "out", "monitor"), context=step[1])
    assert kernel.evaluations == 0


def test_a_built_in_kernel_entry_is_refused_as_a_block_entry():
    # A built-in kernel steps one sample per call: read as a block entry it would take the
    # block's count for its time and the block for one sample's keys.
    state = np.zeros(12)
    state[[0, 1, 7, 8]] = (1, 0.5, 1, 0)
    state[10] = 1.0
    bound = Bound()
    bound.bind_native("filter", ("x", "y"), state=state)
    stepper = SeriesStepper()
    stepper.keys = ("x", "y")
    stepper.series_kernel = types.SimpleNamespace(_native_series=bound._native_step)
    with pytest.raises(ValueError, match="The native step of a built-in kernel cannot be used as a block entry."):
        stepper.step(TimeSeries({"x": np.ones(3)}, 1.0), show_progress=False)
