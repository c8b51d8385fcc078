import copy
import json

import numpy as np
import pytest
from scipy import signal
from scipy.interpolate import lagrange

import kelvara
from kelvara import PoleResidueMatrix, TimeDomainModel, TimeSeries
from kelvara import extension as ext

TWO_PI = 6.283185307179586


def single_element(poles, residues, delay=None, scaling=TWO_PI):
    delays = {} if delay is None else {("in", "out"): delay}
    return PoleResidueMatrix(poles, {("in", "out"): residues}, frequency_scaling=scaling, delays=delays)


def run_model(model, samples, step):
    series = TimeSeries({"in": samples}, step)
    return model.step(series, show_progress=False)["out"]


def lsim_reference(system, samples, step):
    """First-order-hold simulation started one step before the first sample, from zero."""
    u = np.concatenate([[0.0], samples])
    t = np.arange(len(u)) * step
    _, y, _ = signal.lsim(system, u, t, interp=True)
    return y[1:]


@pytest.mark.parametrize("scaling", [TWO_PI, 1.0])
@pytest.mark.parametrize("z", [0.0, -1e-10, -1e-6, -1e-3, -0.1, -1.0, -10.0, 0.5])
def test_real_pole_matches_first_order_hold(z, scaling):
    step = 1e-12
    pole = z / step * scaling / TWO_PI  # z = p·Δ·2π/h
    residue, constant = 0.7 / step, 0.25
    rng = np.random.default_rng(3)
    u = rng.normal(size=40)
    u[0] = 1.0
    model = TimeDomainModel(single_element([pole], [residue, constant], scaling=scaling), step)
    y = run_model(model, u, step)
    a = pole * TWO_PI / scaling
    r = residue * TWO_PI / scaling
    expected = lsim_reference(signal.StateSpace([[a]], [[1.0]], [[r]], [[constant]]), u, step)
    assert np.allclose(y.imag, 0, atol=1e-12 * np.abs(expected).max())
    assert np.max(np.abs(y.real - expected)) <= 1e-12 * np.abs(expected).max()


@pytest.mark.parametrize("scaling", [TWO_PI, 0.5])
def test_conjugate_pair_matches_real_two_by_two_system(scaling):
    step = 1e-12
    p = complex(-0.05, 0.8) / step * scaling / TWO_PI
    r = complex(0.3, -0.4) / step
    u = np.sin(np.arange(60) * 0.3) + 0.2
    model = TimeDomainModel(single_element([p, p.conjugate()], [r, r.conjugate(), 0.0], scaling=scaling), step)
    y = run_model(model, u, step)
    a, rs = p * TWO_PI / scaling, r * TWO_PI / scaling
    # r/(s - a) + conj(r)/(s - conj(a)) as a real 2x2 system: x = x_r + i·x_i with x' = a·x + u
    # and y = 2·Re(r·x).
    system = signal.StateSpace([[a.real, -a.imag], [a.imag, a.real]], [[1.0], [0.0]],
                               [[2 * rs.real, -2 * rs.imag]], [[0.0]])
    expected = lsim_reference(system, u, step)
    assert np.max(np.abs(y - expected)) <= 1e-12 * np.abs(expected).max()


@pytest.mark.parametrize("steps", [0.5, 1.5, 2.4, 3.0])
def test_fractional_delay_impulse_matches_lagrange_weights(steps):
    model = TimeDomainModel(single_element([], [1.0], delay=steps * 1e-12), 1e-12)
    y = run_model(model, [1.0] + [0.0] * 7, 1e-12).real
    whole, fraction = model._delay_split[("in", "out")]
    expected = np.zeros(8)
    if fraction == 0:
        expected[whole] = 1.0
    elif whole == 0:
        for i in range(2):
            expected[i] = lagrange([0, 1], np.eye(2)[i])(fraction)
    else:
        for i in range(4):
            expected[whole - 1 + i] = lagrange([0, 1, 2, 3], np.eye(4)[i])(fraction + 1)
    assert np.allclose(y, expected, atol=1e-12)
    if steps == 1.5:
        assert model.path_delays == {("in", "out"): 0}
        assert model._direct_matrix[1, 0] == pytest.approx(-0.0625)


def test_views_of_delays_and_direct_term():
    matrix = PoleResidueMatrix([], {("a", "b"): [2.0], ("b", "a"): [3.0], ("a", "a"): [0.0]},
                               delays={("b", "a"): 2e-12})
    model = TimeDomainModel(matrix, 1e-12)
    assert model.keys == ("a", "b")
    assert model.path_delays == {("a", "b"): 0, ("b", "a"): 2}
    assert model._delay_split == {("a", "b"): (0, 0.0), ("b", "a"): (2, 0.0)}
    assert np.array_equal(model._direct_matrix, [[0, 0], [2, 0]])
    assert model._direct_matrix.dtype == np.complex128
    assert model._stateless is False
    stateless = TimeDomainModel(PoleResidueMatrix([], {("a", "b"): [2.0]}), 1e-12)
    assert stateless._stateless is True
    unset = TimeDomainModel(PoleResidueMatrix([], {("a", "b"): [2.0]}), 0.0)
    assert unset._direct_matrix is None and unset._stateless is False
    assert model.pole_residue_matrix is matrix


def test_step_single_arguments_and_errors():
    model = TimeDomainModel(single_element([-1e11], [1e11, 0.5]), 1e-12)
    good = np.zeros(2, complex)
    cases = [
        ([1, 2], TypeError, "Argument 'inputs' must be a numpy array."),
        (np.zeros((2, 1), complex), ValueError, "Array 'inputs' must be 1-dimensional."),
        (np.zeros(3, complex), ValueError, r"Array 'inputs' size \(3\) must match the number of keys \(2\)."),
        (np.zeros(2), TypeError, r"Array 'inputs' must be complex \(np.complex128\)."),
        (np.zeros(4, complex)[::2], ValueError, "Array 'inputs' must be contiguous."),
    ]
    for value, error, message in cases:
        with pytest.raises(error, match=message):
            model.step_single(value, good)
    with pytest.raises(TypeError, match="Argument 'outputs' must be a numpy array."):
        model.step_single(good, None)
    u = np.array([1.0, 0.0], complex)
    first, second = np.zeros(2, complex), np.zeros(2, complex)
    before = repr(model)
    model.step_single(u, first, update_state=False)
    assert repr(model) == before
    model.step_single(u, second)
    assert np.array_equal(first, second) and repr(model) != before
    unset = TimeDomainModel(single_element([], [1.0]), 0.0)
    for call in (lambda: unset.step_single(good, good), lambda: unset.step(steps=1, time_step=1.0)):
        with pytest.raises(TypeError, match="Time-stepping requires the attribute 'time_step' to be positive."):
            call()


def test_construction_and_step_argument_errors():
    matrix = single_element([], [1.0])
    with pytest.raises(TypeError, match="Argument 'pole_residue_matrix' must be a PoleResidueMatrix instance."):
        TimeDomainModel(1, 1e-12)
    with pytest.raises(ValueError, match="Cannot have negative 'time_step'."):
        TimeDomainModel(matrix, -1e-12)
    model = TimeDomainModel(matrix, 1e-12)
    model.time_step = -1e-12
    assert model.time_step == -1e-12
    model.time_step = 1e-12
    with pytest.raises(ValueError, match="The duration of the time step must be positive."):
        model.step(steps=5)
    with pytest.raises(ValueError, match="The number of time steps cannot be negative."):
        model.step(steps=-1, time_step=1.0)
    with pytest.raises(TypeError, match="Argument 'inputs' must be a TimeSeries instance or None."):
        model.step(inputs=1)
    assert len(model.step(steps=0, time_step=1e-12, show_progress=False)["in"]) <= 1
    # A delay too long for the step tables: ValueError, the model unchanged.
    long = TimeDomainModel(single_element([], [1.0], delay=1e-3), 1e-9)
    with pytest.raises(ValueError, match="too long"):
        long.time_step = 1e-30
    assert long.time_step == 1e-9
    with pytest.raises(ValueError, match="too long"):
        TimeDomainModel(single_element([], [1.0], delay=1.0), 1e-300)
    uninitialized = TimeDomainModel.__new__(TimeDomainModel)
    with pytest.raises(RuntimeError):
        uninitialized.reset()


def test_copies_equality_and_reset():
    matrix = single_element([complex(-1e11, 3e11)], [1e11, 0.5], delay=2.5e-12)
    model = TimeDomainModel(matrix, 1e-12)
    model.properties = kelvara.Properties(tag="m")
    assert model == model and model.copy() == model
    model.step(TimeSeries({"in": [1.0, 0.5]}, 1e-12), show_progress=False)
    duplicate = copy.copy(model)
    assert duplicate != model
    assert model.reset() is model and duplicate == model
    deep = copy.deepcopy(model)
    assert deep._id != model._id and deep.properties == model.properties
    assert deep.pole_residue_matrix is not model.pole_residue_matrix
    assert (model == 1) is False
    with pytest.raises(TypeError):
        model < duplicate  # noqa: B015
    assert model.properties is model.properties


def test_native_entry_steps_like_step_single():
    model = TimeDomainModel(single_element([complex(-1e11, 2e11)], [1e11, 0.5], delay=1.5e-12), 1e-12)
    twin = model.copy()
    address, context, state, cstate = model._native_step
    assert (state, cstate) == (None, None)
    inputs = [np.array([v, 0], complex) for v in (1.0, 0.0, 2j, 0.5)]
    for u in inputs:
        a, b = np.zeros(2, complex), np.zeros(2, complex)
        ext._native_step_call(model._native_step, 2, u, a, 0, True, False)
        twin.step_single(u, b)
        assert np.array_equal(a, b)
    assert model._native_error is None


@pytest.mark.parametrize("poles, residues", [
    ([-2e11], [2e11, 0.1]),  # one key, one pole, one path: a low-pass
    ([complex(-2e11, 1e11), -3e11], [1e11, 2e11j, 0.25]),
])
@pytest.mark.parametrize("native", [False, True])
def test_a_step_into_its_own_inputs_reads_them_cleared(poles, residues, native):
    # The outputs are cleared before the inputs are read: with one array for both, every step
    # sees a zero input, and the model stays at rest.
    model = TimeDomainModel(PoleResidueMatrix(poles, {("a", "a"): residues}), 1e-12)
    for k in range(3):
        values = np.array([1.0 + 0.5j])
        if native:
            ext._native_step_call(model._native_step, 1, values, values, k, True, False)
        else:
            model.step_single(values, values, k, True, False)
        assert values[0] == 0
    assert ", state={}, " in repr(model)


def test_text_forms():
    model = TimeDomainModel(single_element([-1e11], [1e11, 0.0]), 1e-12)
    assert str(model) == "Time-domain model with 1 poles and 2 ports"
    model.step_single(np.array([1, 0], complex), np.zeros(2, complex))
    text = repr(model)
    assert text.startswith("TimeDomainModel(pole_residue_matrix=PoleResidueMatrix(poles=")
    assert ", state={in: [" in text and "}, output={('in', 'out'): []}, time_step=1e-12)" in text


def stepped_model():
    matrix = single_element([complex(-2e11, 5e11), -3e10], [1e11, 2e10, 0.3], delay=2.4e-12)
    model = TimeDomainModel(matrix, 1e-12)
    model.properties = kelvara.Properties(tag="stored")
    model.step(TimeSeries({"in": [1.0, -0.5j, 0.25]}, 1e-12), show_progress=False)
    return model


def test_records_continue_stepping_identically(tmp_path):
    model = stepped_model()
    follow = TimeSeries({"in": [0.5, 0.0, 1j, 0.0, 0.0]}, 1e-12)
    _, data = ext._export(model)
    (loaded,) = ext._import(byte_repr=data)[0]
    path = tmp_path / "model.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(model)
    stream.close()
    reader = kelvara.KvxStream(path)
    (native,) = reader.data()
    reader.close()
    for back in (loaded, native):
        assert isinstance(back, TimeDomainModel) and back.properties == model.properties
        assert repr(back) == repr(model)
    expected = model.step(follow, show_progress=False)["out"]
    for back in (loaded, native):
        assert np.array_equal(back.step(follow, show_progress=False)["out"], expected)


@pytest.mark.parametrize("change, message", [
    (lambda v: v.update(type=27), "Expected type 'TimeDomainModel', found 'SMatrix'."),
    (lambda v: v.pop("state"), "state"),
    (lambda v: v.update(time_step="x"), ""),
    (lambda v: v["output"][0].pop(), ""),
    (lambda v: v.update(time_step=1e-300), "too long"),
])
def test_damaged_json_records_are_refused(change, message):
    _, data = ext._export(stepped_model())
    document = json.loads(data)
    (stored,) = [v for v in document["data"].values() if v.get("type") == 29]
    change(stored)
    with pytest.raises(RuntimeError) as caught:
        ext._import(byte_repr=json.dumps(document).encode())
    assert message in str(caught.value)


def test_truncated_native_records_fail_cleanly(tmp_path):
    path = tmp_path / "model.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(stepped_model())
    stream.close()
    data = path.read_bytes()
    for cut in range(0, len(data), max(1, len(data) // 60)):
        damaged = tmp_path / "cut.kvx"
        damaged.write_bytes(data[:cut])
        with pytest.raises(Exception) as caught:
            reader = kelvara.KvxStream(damaged)
            reader.data()
        assert isinstance(caught.value, (RuntimeError, ValueError, OSError, EOFError))


def test_passivity_enforcement_on_the_matrix_leaves_a_built_model_as_it_was():
    matrix = PoleResidueMatrix([-1], {("a@0", "b@0"): [2, 0]}, 1.0)
    model = TimeDomainModel(matrix, 0.1)
    twin = TimeDomainModel(matrix.copy(), 0.1)
    assert matrix.enforce_passivity(np.linspace(-5, 5, 51))
    series = TimeSeries({"a@0": [1.0, 0.5, 0.0, 0.0]}, 0.1)
    assert np.array_equal(model.step(series, show_progress=False)["b@0"],
                          twin.step(series, show_progress=False)["b@0"])


def test_delay_lines_beyond_memory_are_refused_before_any_is_reserved():
    # 64 paths of 2e9 samples each: 2 TB of delay lines.
    matrix = PoleResidueMatrix([], {(f"a{i}", f"b{i}"): [1.0] for i in range(64)},
                               delays={(f"a{i}", f"b{i}"): 2e9 for i in range(64)})
    message = (r"^The delay lines of the time-domain model would take 2\.0 TB, more than the .* of memory this "
               r"process may use\.$")
    with pytest.raises(ValueError, match=message):
        TimeDomainModel(matrix, 1.0)
    model = TimeDomainModel(matrix, 0.0)
    with pytest.raises(ValueError, match=message):
        model.time_step = 1.0
    assert model.time_step == 0
    model.time_step = 1e9
    assert model.path_delays[("a0", "b0")] == 2
