import copy
import math

import numpy as np
import pytest

import kelvara as kv
from kelvara import PoleResidueMatrix, SMatrix


def rational(poles, residues, scaling, frequencies, delay=0.0):
    """The model's element written out in numpy: exp(j·2π·f·d)·(r_N + Σ r_n / (s − p_n))."""
    f = np.asarray(frequencies, dtype=float)
    s = -1j * scaling * f
    value = np.full(f.shape, residues[-1], dtype=complex)
    for p, r in zip(poles, residues[:-1]):
        value = value + r / (s - p)
    return value * np.exp(1j * 2 * np.pi * f * delay)


@pytest.mark.parametrize(
    "poles, residues, scaling, delays, frequency, expected",
    [
        ([-1e9], [2e9, 0.5], 1.0, None, 0.0, 2.5),
        ([-1e9], [2e9, 0.5], 1.0, None, 1e9, 1.5 + 1j),
        ([], [1], 1.0, 0.25, 1.0, 6.123233995736766e-17 + 1j),
        ([], [1], 123.0, 0.25, 1.0, 6.123233995736766e-17 + 1j),
    ],
)
def test_evaluation_examples(poles, residues, scaling, delays, frequency, expected):
    model = PoleResidueMatrix(poles, {("P0@0", "P0@0"): residues}, scaling, delays=delays)
    value = model(frequency)[("P0@0", "P0@0")]
    assert value.shape == (1,)
    assert value[0] == pytest.approx(expected, rel=1e-15, abs=1e-30)


def test_evaluation_against_numpy():
    rng = np.random.default_rng(7)
    poles = -rng.uniform(0.1, 2, 6) + 1j * rng.uniform(-5, 5, 6)
    residues = {("a@0", "b@0"): rng.normal(size=7) + 1j * rng.normal(size=7),
                ("b@0", "a@0"): rng.normal(size=7) + 1j * rng.normal(size=7)}
    frequencies = np.linspace(-3, 4, 31)
    delays = {("a@0", "b@0"): 0.3}
    model = PoleResidueMatrix(poles, residues, 0.7, delays=delays)
    s = model(frequencies)
    assert isinstance(s, SMatrix)
    assert list(s.frequencies) == list(frequencies)
    for key, r in residues.items():
        expected = rational(poles, r, 0.7, frequencies, delays.get(key, 0.0))
        np.testing.assert_allclose(s[key], expected, rtol=1e-12)
    # A pole in the right half-plane is evaluated as stored, without its conjugate.
    unstable = PoleResidueMatrix([0.5 + 1j], {("a@0", "a@0"): [1, 0]}, 1.0)
    np.testing.assert_allclose(unstable(frequencies)[("a@0", "a@0")],
                               rational([0.5 + 1j], [1, 0], 1.0, frequencies), rtol=1e-13)


def test_evaluation_empty_cases():
    model = PoleResidueMatrix([-1], {("a@0", "b@0"): [1, 0]}, 1.0)
    with pytest.raises(RuntimeError, match=r"^Argument 'frequencies' cannot be empty\.$"):
        model([])
    s = model(frequencies=[2])
    assert s.frequencies.shape == (1,)
    no_residues = PoleResidueMatrix([], {}, ports={"x": None})
    s = no_residues([1.0, 2.0])
    assert s.elements == {}
    assert s.ports == {"x": None}


def test_rms_error():
    model = PoleResidueMatrix([], {("A@0", "A@0"): [1], ("B@0", "B@0"): [2]}, 1.0)
    data = SMatrix([1, 2], {("A@0", "A@0"): [1, 1]})
    assert model.get_rms_error(data) == 1.4142135623730951
    assert math.isnan(PoleResidueMatrix([], {}).get_rms_error(SMatrix([1], {})))
    assert math.isnan(model.get_rms_error(SMatrix([], {})))
    with pytest.raises(TypeError, match=r"^Argument 's_matrix' must be an SMatrix instance\.$"):
        model.get_rms_error(model)
    # The model evaluated at the data's frequencies gives zero error against itself.
    fitted = PoleResidueMatrix([-1 + 2j], {("A@0", "B@0"): [1 - 1j, 0.5]}, 2.0)
    assert fitted.get_rms_error(fitted([0.1, 0.5, 3.0])) == 0.0


def test_text_forms():
    model = PoleResidueMatrix([-1 + 2j], {("a@0", "b@0"): [1, 0]}, delays={("a@0", "b@0"): 1e-12})
    assert model.frequency_scaling == 2 * math.pi
    model = PoleResidueMatrix([-1 + 2j], {("a@0", "b@0"): [1, 0]}, ports={},
                              delays={("a@0", "b@0"): 1e-12})
    assert str(model) == "Pole-residue matrix with 1 poles and 2 ports"
    # Without residue keys no ports are implied.
    bare = PoleResidueMatrix([-1 + 2j], {}, delays={("a@0", "b@0"): 1e-12})
    assert str(bare) == "Pole-residue matrix with 1 poles and 0 ports"
    assert repr(model) == (
        "PoleResidueMatrix(poles=[-1+2j], residues={('a@0', 'b@0'): [1+0j, 0j]}, "
        "frequency_scaling=6.28319, ports={'a': None, 'b': None}, delays={('a@0', 'b@0'): 1e-12})")
    assert repr(bare) == (
        "PoleResidueMatrix(poles=[-1+2j], residues={}, frequency_scaling=6.28319, ports={}, "
        "delays={('a@0', 'b@0'): 1e-12})")


@pytest.fixture
def port(restore_config):
    restore_config.default_technology = kv.extension.basic_technology()
    return kv.Port((0, 0), 0, "Strip")


def test_attributes_and_ports(port):
    model = PoleResidueMatrix(
        np.array([-1.0, -2.0]),
        {("P1@0", "x@y@1"): [1, 2, 3], ("@0", "P0@"): np.array([0, 0, 1j])},
        ports={"zz": None, "P1": port})
    assert model.poles.dtype == np.complex128
    assert list(model.poles) == [-1, -2]
    assert list(model.residues) == [("@0", "P0@"), ("P1@0", "x@y@1")]
    assert list(model.residues[("@0", "P0@")]) == [0, 0, 1j]
    assert model.delays == {}
    ports = model.ports
    # Ports known by name only are listed with the planar ports, in name order.
    assert list(ports) == ["@0", "P0@", "P1", "x@y", "zz"]
    assert ports["P1"] is port
    assert ports["zz"] is None
    model.poles[0] = 5  # a copy
    assert model.poles[0] == -1


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"poles": None}, TypeError, "'poles' cannot be 'None'."),
        ({"residues": [1]}, TypeError,
         "Argument 'residues' must be a mapping of port tuples to value arrays."),
        ({"residues": {("a",): [1, 2]}}, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: input, output."),
        ({"residues": {("a", "b"): [1]}}, ValueError, "residues['a', 'b'] has length 1, but 2 expected."),
        ({"ports": []}, TypeError, "Argument 'ports' must be a mapping of port names to port instances."),
        ({"ports": {1: None}}, TypeError, "Keys in 'ports' must be strings."),
        ({"ports": {"p": 1}}, TypeError, "'ports[p]' must be a port instance or None."),
        ({"delays": {("a", "b"): "x"}}, RuntimeError, "Error parsing item 'delays['a', 'b']'."),
        ({"delays": {("a", "b"): -1}}, ValueError,
         "Delays cannot be negative (negative value in 'delays['a', 'b']')."),
        ({"delays": [1]}, TypeError,
         "Argument 'delays' must be a mapping of port tuples to values, or a single number."),
        ({"delays": -1e-12}, ValueError, "Delays cannot be negative."),
    ],
)
def test_constructor_errors_keep_previous_content(kwargs, error, message):
    arguments = {"poles": [-1], "residues": {("a", "b"): [1, 2]}, **kwargs}
    with pytest.raises(error) as info:
        PoleResidueMatrix(**arguments)
    assert str(info.value) == message
    model = PoleResidueMatrix([-3], {("c", "d"): [4, 5]}, 1.5)
    before = repr(model)
    with pytest.raises(error):
        model.__init__(**arguments)
    assert repr(model) == before


def test_delays():
    residues = {("a", "b"): [1], ("b", "a"): [2]}
    assert PoleResidueMatrix([], residues, delays=0.0).delays == {("a", "b"): 0.0, ("b", "a"): 0.0}
    assert PoleResidueMatrix([], residues, delays=2).delays == {("a", "b"): 2.0, ("b", "a"): 2.0}
    assert PoleResidueMatrix([], residues).delays == {}
    model = PoleResidueMatrix([], residues, delays={("x", "y"): 1e-9})
    assert model.delays == {("x", "y"): 1e-9}


def test_equality_and_copies(port):
    model = PoleResidueMatrix([-1 + 1j], {("P@0", "Q@0"): [1, 2]}, ports={"P": port})
    assert model == model
    same = PoleResidueMatrix([-1 + 1j], {("P@0", "Q@0"): [1, 2]}, ports={"P": port}, delays=3.0)
    assert model == same and not model != same
    assert model != PoleResidueMatrix([-1 + 1j], {("P@0", "Q@0"): [1, 3]}, ports={"P": port})
    assert model != PoleResidueMatrix([-1 + 1j], {("P@0", "Q@0"): [1, 2]}, 1.0, ports={"P": port})
    assert (model == 1) is False
    with pytest.raises(TypeError):
        model < same
    nan = PoleResidueMatrix([complex(math.nan, 0)], {("a", "b"): [1, 2]})
    assert nan == nan
    assert nan != nan.copy()
    for duplicate in (model.copy(), copy.copy(model), copy.deepcopy(model)):
        assert duplicate == model and duplicate is not model
        assert duplicate._id != model._id
        assert duplicate.ports["P"] is port


def test_records_round_trip(tmp_path, port):
    model = PoleResidueMatrix([-1 + 2j, -1 - 2j], {("P1@0", "b@0"): [1 + 1e-300j, 2, 0.5]},
                              ports={"P1": port}, delays={("P1@0", "b@0"): 1e-12})
    model.properties.note = 3.5
    path = tmp_path / "model.kvx"
    stream = kv.KvxStream(path, "w")
    stream.write({"model": model})
    stream.close()
    (value,) = kv.KvxStream(path).data()
    back = value["model"]
    assert back == model and back.delays == model.delays
    assert repr(back) == repr(model)
    assert back.properties.note == 3.5
    # The JSON form keeps name-only ports in the planar map, so compare the texts of the rest.
    _, data = kv.extension._export(model, filename=None)
    (stored,), _ = kv.extension._import(byte_repr=data)
    assert isinstance(stored, PoleResidueMatrix)
    assert list(stored.poles) == list(model.poles)
    assert {k: list(v) for k, v in stored.residues.items()} == {k: list(v) for k, v in model.residues.items()}
    assert stored.delays == model.delays and stored.frequency_scaling == model.frequency_scaling
    assert list(stored.ports) == ["P1", "b"] and stored.ports["b"] is None
