import threading

import numpy as np
import pytest
import skrf
from skrf.network import connect as skrf_connect, innerconnect as skrf_innerconnect

from kelvara import extension as ext

connect = ext._connect_s_matrices
F = 7
FREQUENCY = skrf.Frequency(1, F, F, unit="GHz")


def random_s(rng, ports, reciprocal, frequencies=F):
    s = 0.4 * (rng.normal(size=(frequencies, ports, ports)) + 1j * rng.normal(size=(frequencies, ports, ports)))
    if reciprocal:
        s = (s + s.transpose(0, 2, 1)) / 2
    return s


def add_instance(s_dict, instance, s, names=None):
    """Elements of an instance whose port i is names[i]; s[:, output, input] as scikit-rf has it."""
    names = names or [f"p{i}" for i in range(s.shape[1])]
    for i, input_name in enumerate(names):
        for o, output_name in enumerate(names):
            s_dict[(instance, f"{input_name}@0"), (instance, f"{output_name}@0")] = s[:, o, i]
    return names


def to_array(result, ports):
    """The result as an (F, n, n) array over the given (instance, port-mode name) ports."""
    out = np.zeros((F, len(ports), len(ports)), dtype=complex)
    for (input_key, output_key), values in result.items():
        out[:, ports.index(output_key), ports.index(input_key)] = values
    return out


def network(s):
    return skrf.Network(frequency=FREQUENCY, s=s, z0=50)


@pytest.mark.parametrize("reciprocal", [True, False])
@pytest.mark.parametrize("ports_a, ports_b, k, l", [(2, 2, 1, 0), (3, 2, 2, 1), (3, 3, 0, 2), (2, 3, 1, 1)])
def test_two_instances_against_connect(ports_a, ports_b, k, l, reciprocal):
    rng = np.random.default_rng(ports_a * 10 + ports_b + k + 7 * l + reciprocal)
    sa, sb = random_s(rng, ports_a, reciprocal), random_s(rng, ports_b, reciprocal)
    s_dict = {}
    add_instance(s_dict, 0, sa)
    add_instance(s_dict, 1, sb)
    result = connect(s_dict, [((0, f"p{k}", 1), (1, f"p{l}", 1))], 2)
    remaining = [(0, f"p{i}@0") for i in range(ports_a) if i != k] + [(1, f"p{i}@0") for i in range(ports_b) if i != l]
    assert set(key for pair in result for key in pair) == set(remaining)
    assert len(result) == len(remaining) ** 2
    expected = skrf_connect(network(sa), k, network(sb), l).s
    assert np.allclose(to_array(result, remaining), expected, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("reciprocal", [True, False])
@pytest.mark.parametrize("ports, k, l", [(3, 0, 1), (3, 2, 0), (4, 1, 3)])
def test_loop_against_innerconnect(ports, k, l, reciprocal):
    rng = np.random.default_rng(ports + 3 * k + l + 100 * reciprocal)
    s = random_s(rng, ports, reciprocal)
    s_dict = {}
    add_instance(s_dict, 0, s)
    result = connect(s_dict, [((0, f"p{k}", 1), (0, f"p{l}", 1))], 1)
    remaining = [(0, f"p{i}@0") for i in range(ports) if i not in (k, l)]
    expected = skrf_innerconnect(network(s), k, l).s
    assert np.allclose(to_array(result, remaining), expected, rtol=1e-10, atol=1e-12)


def test_two_modes_against_connect_of_two_ports():
    rng = np.random.default_rng(5)
    sa, sb = random_s(rng, 3, False), random_s(rng, 3, False)
    # Port m of A has the modes 0 and 1 (its ports 1 and 2), port n of B too (its ports 0 and 1).
    s_dict = {}
    names_a = ["a@0", "m@0", "m@1"]
    names_b = ["n@0", "n@1", "b@0"]
    for instance, s, names in ((0, sa, names_a), (1, sb, names_b)):
        for i, input_name in enumerate(names):
            for o, output_name in enumerate(names):
                s_dict[(instance, input_name), (instance, output_name)] = s[:, o, i]
    result = connect(s_dict, [((0, "m", 0), (1, "n", 2))], 2)
    expected = skrf_connect(network(sa), 1, network(sb), 0, num=2).s
    assert np.allclose(to_array(result, [(0, "a@0"), (1, "b@0")]), expected, rtol=1e-10, atol=1e-12)


def s_to_abcd(s, z0=50.0):
    s11, s12, s21, s22 = s[:, 0, 0], s[:, 0, 1], s[:, 1, 0], s[:, 1, 1]
    a = ((1 + s11) * (1 - s22) + s12 * s21) / (2 * s21)
    b = z0 * ((1 + s11) * (1 + s22) - s12 * s21) / (2 * s21)
    c = ((1 - s11) * (1 - s22) - s12 * s21) / (2 * s21) / z0
    d = ((1 - s11) * (1 + s22) + s12 * s21) / (2 * s21)
    return np.stack([np.stack([a, b], -1), np.stack([c, d], -1)], -2)


def abcd_to_s(m, z0=50.0):
    a, b, c, d = m[:, 0, 0], m[:, 0, 1], m[:, 1, 0], m[:, 1, 1]
    denominator = a + b / z0 + c * z0 + d
    s = np.empty((len(a), 2, 2), dtype=complex)
    s[:, 0, 0] = (a + b / z0 - c * z0 - d) / denominator
    s[:, 0, 1] = 2 * (a * d - b * c) / denominator
    s[:, 1, 0] = 2 / denominator
    s[:, 1, 1] = (-a + b / z0 - c * z0 + d) / denominator
    return s


def chain(rng, count, reciprocal=False):
    """A chain of 2-ports, its s_dict and connections."""
    matrices = [random_s(rng, 2, reciprocal) for _ in range(count)]
    for s in matrices:  # strong transmission keeps the cascade well conditioned
        s[:, 1, 0] += 1.0
        s[:, 0, 1] += 1.0
    s_dict = {}
    for i, s in enumerate(matrices):
        add_instance(s_dict, i, s, ["in", "out"])
    connections = [((i, "out", 1), (i + 1, "in", 1)) for i in range(count - 1)]
    return matrices, s_dict, connections


def test_chain_against_abcd_cascade():
    rng = np.random.default_rng(11)
    matrices, s_dict, connections = chain(rng, 12)
    result = connect(s_dict, connections, len(matrices))
    total = s_to_abcd(matrices[0])
    for s in matrices[1:]:
        total = total @ s_to_abcd(s)
    expected = abcd_to_s(total)
    assert np.allclose(to_array(result, [(0, "in@0"), (11, "out@0")]), expected, rtol=1e-9, atol=1e-12)


def test_threads_give_the_serial_results():
    rng = np.random.default_rng(3)
    circuits = [chain(rng, 60)[1:] for _ in range(4)]
    serial = [connect(s_dict, connections, 60) for s_dict, connections in circuits]
    results = [None] * 4

    def run(i):
        s_dict, connections = circuits[i]
        for _ in range(3):
            results[i] = connect(s_dict, connections, 60)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for ours, theirs in zip(results, serial):
        assert ours.keys() == theirs.keys()
        assert all(np.array_equal(ours[key], theirs[key]) for key in ours)


def two_port(t=0.9j, r=0.0):
    return {((0, "in@0"), (0, "out@0")): [t], ((0, "out@0"), (0, "in@0")): [t], ((0, "in@0"), (0, "in@0")): [r],
            ((0, "out@0"), (0, "out@0")): [r]}


def test_simple_cases():
    s_dict = two_port()
    s_dict.update({((1, a[1]), (1, b[1])): v for (a, b), v in two_port(0.5).items()})
    result = connect(s_dict, [((0, "out", 1), (1, "in", 1))], 2)
    # Matched lossless through paths: the transmissions multiply.
    assert result[(0, "in@0"), (1, "out@0")].tolist() == [0.9j * 0.5]
    # No modes: nothing changes, untouched instances come back unchanged.
    same = connect(s_dict, [((0, "out", 0), (1, "in", 0))], 3)
    assert same.keys() == s_dict.keys()
    assert all(same[key].tolist() == list(map(complex, value)) for key, value in s_dict.items())
    # Connected port modes without elements: every pair of the group is written, with zeros too.
    empty = connect({((0, "a@0"), (0, "b@0")): [2], ((1, "c@0"), (1, "c@0")): [3]},
                    [((0, "x", 1), (1, "y", 1))], 2)
    assert {key: value.tolist() for key, value in empty.items()} == {
        ((0, "a@0"), (0, "a@0")): [0j], ((0, "a@0"), (0, "b@0")): [2 + 0j], ((0, "a@0"), (1, "c@0")): [0j],
        ((0, "b@0"), (0, "a@0")): [0j], ((0, "b@0"), (0, "b@0")): [0j], ((0, "b@0"), (1, "c@0")): [0j],
        ((1, "c@0"), (0, "a@0")): [0j], ((1, "c@0"), (0, "b@0")): [0j], ((1, "c@0"), (1, "c@0")): [3 + 0j]}
    # A huge number of modes costs no more than the modes used.
    assert {k: v.tolist() for k, v in connect(s_dict, [((0, "out", 2**62), (1, "in", 2**62))], 2).items()} == \
        {k: v.tolist() for k, v in result.items()}
    assert connect({}, [], 0) == {}
    assert connect({((0, "a@0"), (0, "a@0")): []}, [], 1)[(0, "a@0"), (0, "a@0")].tolist() == []


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (({}, []), RuntimeError, "Expected 3 arguments."),
        (({}, [], 1, 2), RuntimeError, "Expected 3 arguments."),
        (([], [], 1), TypeError, "Argument 's_dict' must be a dictionary."),
        (({(0, 1): [1]}, [], 1), TypeError, "'s_dict' key elements must be 2-tuples."),
        (({((0, "a@0"), (0, "b@0"), 1): [1]}, [], 1), TypeError, "'s_dict' key must be 2-tuples."),
        (({"ab": [1]}, [], 1), TypeError, "'s_dict' key must be 2-tuples."),
        (({((0, "a@0"), (0, "b@0")): 5}, [], 1), TypeError, "'s_dict' value must be a sequence."),
        (({((0, "a@0"), 5): 5}, [], 1), TypeError, "'s_dict' value must be a sequence."),
        (({((0, "a@0"), 5): [1]}, [], 1), TypeError, "'s_dict' key elements must be 2-tuples."),
        (({((0, "a@0"), (0, "b@0")): ["x"]}, [], 1), TypeError, None),
        (({((-1, "a@0"), (0, "b@0")): [1]}, [], 1), OverflowError, None),
        (({((0, 1), (0, "b@0")): [1]}, [], 1), TypeError, None),
        (({}, 5, 1), TypeError, "Argument 'connections' must be a sequence."),
        (({}, [(1, 2, 3)], 1), TypeError, "'connections' items must be 2-tuples."),
        (({}, [((0, "a", 1), (1, "b"))], 2), TypeError, "'connections' must be tuples of 3-tuples."),
        (({}, [((0, "a", -1), (1, "b", 1))], 2), OverflowError, None),
        (({}, [], -1), TypeError, "Argument 'num_instances' must be a non-negative integer."),
        (({}, [], 1.5), TypeError, "Argument 'num_instances' must be a non-negative integer."),
        (({((0, "a@0"), (2, "b@0")): [1]}, [], 2), ValueError,
         "Instance index 2 in 's_dict' is not below 'num_instances' (2)."),
        (({}, [((0, "a", 1), (5, "b", 1))], 2), ValueError,
         "Instance index 5 in 'connections' is not below 'num_instances' (2)."),
        (({((0, "a@0"), (0, "b@0")): [1, 2], ((0, "b@0"), (0, "a@0")): [1]}, [], 1), ValueError,
         "Values in 's_dict' must all have the same length: found 2 and 1 values."),
        (({((0, "a@0"), (0, "b@0")): [], ((0, "b@0"), (0, "a@0")): [1]}, [], 1), ValueError,
         "Values in 's_dict' must all have the same length: found 1 and 0 values."),
    ],
)
def test_argument_errors(arguments, error, message):
    with pytest.raises(error) as info:
        connect(*arguments)
    if message is not None:
        assert str(info.value) == message


def test_keywords_are_refused():
    with pytest.raises(TypeError):
        connect(s_dict={}, connections=[], num_instances=0)


@pytest.mark.parametrize("num_instances", [2**33, 2**62])
def test_instance_groups_too_large_for_memory(num_instances):
    with pytest.raises(MemoryError):
        connect(two_port(), [((0, "out", 1), (0, "in", 1))], num_instances)
