import math
import warnings

import numpy as np
import pytest
from scipy import integrate, signal, stats

from kelvara import Expression, PoleResidueMatrix, TimeDomainModel, TimeSeries, TimeStepper
from kelvara import extension as ext

MASK = (1 << 64) - 1
NAN = float("nan")


class Kernel(TimeStepper):
    def __init__(self):
        super().__init__()


def set_generator(state, slot, seed, counter=0):
    state[slot:slot + 2].view(np.uint64)[:] = (seed, counter)


def splitmix(seed, number):
    z = (seed + number * 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def gaussian_draws(seed, count, counter=0):
    draws = []
    for _ in range(count):
        u1 = (splitmix(seed, counter + 1) >> 11) * 2.0**-53
        u2 = (splitmix(seed, counter + 2) >> 11) * 2.0**-53
        draws.append(math.sqrt(-2 * math.log(1 - u1)) * math.cos(2 * math.pi * u2))
        counter += 2
    return draws


def bind(name, keys, state=None, cstate=None, context=None):
    stepper = Kernel()
    if isinstance(keys, int):
        keys = [f"k{i}" for i in range(keys)]
    stepper.bind_native(name, keys, state=state, cstate=cstate, context=context)
    return stepper


def call(stepper, inputs, time_index=0, update=True):
    inputs = np.asarray(inputs, complex)
    outputs = np.zeros(len(stepper.keys), complex)
    stepper.step_single(inputs, outputs, time_index, update, False)
    return outputs


def run(stepper, rows):
    """Outputs of consecutive committed calls, one row of inputs per sample."""
    return np.array([call(stepper, row, t) for t, row in enumerate(rows)])


# ---- minimal valid layouts of every kernel: (keys, state, cstate, context) ----

def expression_context():
    return Expression(["x", "y"], ["x + y"])


def pole_residue_model():
    matrix = PoleResidueMatrix([complex(-1e11, 4e11)], {("in", "out"): [2e11, 0.5]})
    return TimeDomainModel(matrix, 1e-12)


def layout_of(name):
    s, c, context = None, None, None
    if name == "differential":
        return 2, np.array([2.0, 1, 0, 0]), None, None
    if name == "integral":
        s = np.zeros(9)
        s[[0, 2, 3]] = (1, -10, 10)
        return 2, s, None, None
    if name == "expression":
        return 2, np.zeros(2), None, expression_context()
    if name == "cw_laser":
        s = np.zeros(13)
        s[[0, 1, 2, 4, 5, 7]] = (1, 0.1, 0.1, 0.5, 7, 0.1)
        set_generator(s, 11, 5)
        return 1, s, np.array([0.1, 0j]), None
    if name == "optical_noise":
        s = np.array([1.0, 0, 0, 0])
        set_generator(s, 2, 6)
        return 1, s, np.array([0.1, 0j]), None
    if name == "optical_amplifier":
        s = np.array([2.0, 0.1, 0, 0, 0])
        set_generator(s, 3, 7)
        return 2, s, np.zeros(1, complex), None
    if name == "electrical_amplifier":
        s = np.array([0.1, 0.1, 0.5, 1, 0.1, 0.1, 2, 0.01, 0, 0, 0, 0, 0])
        set_generator(s, 11, 8)
        return 2, s, None, None
    if name == "phase_mod":
        s = np.zeros(13)
        s[[0, 1, 2, 4, 7, 8, 10]] = (1, 0.2, 0.3, 0.5, -0.1, 0.01, 3)
        return 3, s, np.zeros(6, complex), None
    if name == "amplitude_mod":
        s = np.zeros(13)
        s[[0, 2, 3, 6, 9, 11]] = (1, 0.5, 0.2, -0.1, 1, 0.3)
        return 3, s, None, None
    if name == "mzm":
        s = np.zeros(14)
        s[[0, 3, 9, 10]] = (1, 0.5, 0.5, 0.5)
        return 3, s, None, None
    if name == "terminated_mod":
        s = np.zeros(15)
        s[[0, 3, 6, 7, 9, 10, 11, 12]] = (1, 0.5, 1, 2, 3, 0.5, 0.3, 0.2)
        return 3, s, np.zeros(4, complex), None
    if name == "photodiode":
        s = np.zeros(29)
        s[[0, 1, 2, 4, 5, 7, 8, 9, 10, 11]] = (1, 0.8, 1, 1, 2, 1e-3, 0.5, 1, 1e-3, 2)
        s[12:17] = (0.5, 0.3, 0.1, -0.2, 0.05)
        s[22] = 2
        set_generator(s, 24, 9)
        s[26:28] = (0.5, 0.25)
        return 2, s, np.array([0.1 + 0j]), None
    if name == "avalanche_photodiode":
        s = np.array([1, 1, 1e-3, 1e-3, 1e-3, 1, 2, 0.8, 10, 2, 0.5, 1, 1e-3, 0, 0, 0, 0, 0])
        set_generator(s, 16, 10)
        return 2, s, np.array([0.1 + 0j]), None
    if name == "filter":
        s = np.zeros(19)
        s[[0, 1, 7, 8]] = (1, 1, 3, 2)
        s[10:15] = (0.2, 0.3, 0.1, -0.5, 0.1)
        return 2, s, None, None
    if name == "analytic_waveguide":
        s = np.zeros(43)
        s[:12] = (1, 1, 0.1, 0.01, 0.1, 0.1, 2, 1, 3, 0, 0, 0)
        s[12:14] = (0, -1)
        s[20:28] = (2, 0, 0, 1, 0.1, 0.2, 0.01, 0.02)  # T1 linear in power
        for offset in (28, 33, 38):
            s[offset:offset + 5] = (1, 0, 0, 0.05, 0.01)
        c = np.zeros(13, complex)
        c[4:7] = (0.6, 0.3, 0.1)
        return 2, s, c, None
    if name == "polarization_mode_dispersion":
        c = np.zeros(16, complex)
        c[0:8] = (1, 0, 0, 1, 0.1, 0, 0, 0.1)
        return 4, np.array([2.0, 0]), c, None
    if name == "ring":
        s = np.zeros(43)
        s[[0, 1, 3, 4, 5, 6, 7, 8, 9, 10]] = (1, 0.1, 1, 1, 4, 0, 2, 0.3, 0.01, 0.1)
        s[[17, 18, 19, 20, 23, 24, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38]] = (
            1, 0.1, 1, 0.1, 1, 1, 1, 1, 1, 0.1, 0.1, 0.1, 0.1, 1, 1, 2)
        s[39:43] = (0, 1, 1, 2)
        c = np.zeros(12, complex)
        c[:4] = (0.5j, 0.866, 0.5j, 0.866)
        return 5, s, c, None
    if name == "semiconductor_amplifier":
        s = np.array([1, 3, 1, 2, 0.1, 0.9, 1, 0.01, 0.5, 0, 0, 0])
        set_generator(s, 10, 11)
        return 2, s, np.zeros(1, complex), None
    if name == "electro_absorption_mod":
        s = np.zeros(16)
        s[[0, 1, 2, 3, 4, 5, 6, 11]] = (1, 0.5, 0.1, 0.2, 1, 1, 2, 2)
        s[12:16] = (0, 1, 0.1, 1.0)
        return 3, s, np.zeros(4, complex), None
    if name == "optical_pulse":
        s = np.zeros(30)
        s[[0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 17, 19]] = (1, 4, 2, 1, 1, 1, 0.1, 0.1, 0.1, 7, 2, 3, -1, 1)
        s[[15, 16]] = NAN
        set_generator(s, 20, 12)
        s[22:24] = (0, 0.5)
        s[24:30] = NAN
        return 1, s, np.zeros(2, complex), None
    if name == "waveform":
        s = np.zeros(31)
        s[[0, 1, 2, 3, 4, 10, 13, 14, 15, 17, 23]] = (1, 4, 1, 0.1, 1e9, 1, 0.01, 0.1, 7, 2, 1)
        s[[19, 20]] = NAN
        set_generator(s, 25, 13)
        s[27:31] = NAN
        return 1, s, None, None
    if name == "dm_laser":
        s = np.zeros(35)
        s[:12] = (1, 0.1, 1, 1, 1, 0.1, 3, 0.5, 1e-3, 1, 1, 2)
        s[[12, 13, 14, 15, 16, 17, 18, 19, 20]] = (1, 10, 0.01, 10, 0.01, 0.01, 0.9, 0.1, 0.1)
        s[[21, 22, 23, 24, 25]] = (0.01, 0.01, 4, 0.1, 1)
        set_generator(s, 33, 14)
        return 2, s, np.zeros(1, complex), None
    raise AssertionError(name)


KERNELS = ["differential", "integral", "expression", "cw_laser", "optical_noise", "optical_amplifier",
           "electrical_amplifier", "phase_mod", "amplitude_mod", "mzm", "terminated_mod", "photodiode",
           "avalanche_photodiode", "filter", "analytic_waveguide", "polarization_mode_dispersion", "ring",
           "semiconductor_amplifier", "electro_absorption_mod", "optical_pulse", "waveform", "dm_laser"]


def sample_inputs(n, salt):
    rng = np.random.default_rng(salt)
    return rng.normal(size=n) * 0.7 + 1j * rng.normal(size=n) * 0.7


@pytest.mark.parametrize("name", KERNELS)
def test_calls_without_update_change_nothing_and_agree(name):
    keys, state, cstate, context = layout_of(name)
    stepper = bind(name, keys, state, cstate, context)
    inputs = sample_inputs(keys, 1)
    for t in range(3):  # commit a few samples so that histories and pools hold values
        call(stepper, sample_inputs(keys, 10 + t), t)
    call(stepper, inputs, 3, update=False)  # may initialise
    saved_state = state.copy()
    saved_cstate = None if cstate is None else cstate.copy()
    first = call(stepper, inputs, 3, update=False)
    second = call(stepper, inputs, 3, update=False)
    np.testing.assert_array_equal(state, saved_state)
    if cstate is not None:
        np.testing.assert_array_equal(cstate, saved_cstate)
    np.testing.assert_array_equal(first, second)
    np.testing.assert_array_equal(call(stepper, inputs, 3, update=True), first)
    assert np.all(np.isfinite(first))


@pytest.mark.parametrize("name", KERNELS)
def test_reset_replays_the_run(name):
    keys, state, cstate, context = layout_of(name)
    stepper = bind(name, keys, state, cstate, context)
    series = TimeSeries({key: sample_inputs(12, 2 + i) for i, key in enumerate(stepper.keys)}, 1.0)
    first = stepper.step(series, show_progress=False).values
    stepper.reset()
    again = stepper.step(series, show_progress=False).values
    for key in first:
        np.testing.assert_array_equal(first[key], again[key])


# ---- damaged layouts ----

STATE_MESSAGE = "Native step '{}' needs a state array of at least {} values for its parameters."
CSTATE_MESSAGE = "Native step '{}' needs a cstate array of at least {} values for its parameters."
KEYS_MESSAGE = "Native step '{}' needs at least {} keys."
SLOT_MESSAGE = "Native step '{}' has an invalid value in state slot {}."


def refused(name, keys, state, cstate, context, message):
    with pytest.raises(ValueError) as error:
        bind(name, keys, state, cstate, context)
    assert str(error.value) == message


@pytest.mark.parametrize("name", KERNELS)
def test_short_arrays_and_keys_are_refused(name):
    keys, state, cstate, context = layout_of(name)
    refused(name, keys, state[:-1].copy(), cstate, context, STATE_MESSAGE.format(name, len(state)))
    refused(name, keys - 1, state, cstate, context, KEYS_MESSAGE.format(name, keys))
    if cstate is not None:
        refused(name, keys, state, cstate[:-1].copy(), context, CSTATE_MESSAGE.format(name, len(cstate)))
        refused(name, keys, state, None, context, CSTATE_MESSAGE.format(name, len(cstate)))


SLOT_CASES = [
    ("filter", 5, 0, {0: 0}),  # corner table of size 0
    ("filter", 7, 0, None),  # no numerator tap
    ("filter", 8, NAN, None),
    ("electro_absorption_mod", 11, 0, None),
    ("analytic_waveguide", 20, 0, None),  # first table of size 0
    ("analytic_waveguide", 9, 3, None),  # ring position beyond the taps
    ("analytic_waveguide", 12, 1e30, None),
    ("analytic_waveguide", 6, -1, None),
    ("optical_pulse", 12, 0, None),
    ("optical_pulse", 13, 0, None),  # pool of size 0 under a modulo
    ("optical_pulse", 17, -2, None),
    ("waveform", 17, 0, None),
    ("waveform", 22, -2, None),
    ("phase_mod", 12, 3, None),  # cursor beyond the delay ring
    ("terminated_mod", 8, -1, None),
    ("ring", 6, 4, None),
    ("ring", 7, -1, None),
    ("ring", 38, -1, None),
    ("ring", 5, math.inf, None),
    ("polarization_mode_dispersion", 1, 2, None),
    ("polarization_mode_dispersion", 0, -1, None),
    ("photodiode", 22, -1, None),
    # Integration substeps per sample past 2^20.
    ("dm_laser", 23, 2**20 + 1, None),
    ("dm_laser", 23, 1e9, None),
    ("semiconductor_amplifier", 3, 1e9, None),
]


@pytest.mark.parametrize("name, slot, value, others", SLOT_CASES)
def test_invalid_count_and_index_slots_are_refused(name, slot, value, others):
    keys, state, cstate, context = layout_of(name)
    for other, other_value in (others or {}).items():
        state[other] = other_value
    state[slot] = value
    refused(name, keys, state, cstate, context, SLOT_MESSAGE.format(name, slot))


@pytest.mark.parametrize("name, slot", [("dm_laser", 23), ("semiconductor_amplifier", 3)])
@pytest.mark.parametrize("substeps", [2**20, 0, -5, NAN])
def test_substep_counts_up_to_the_bound_are_bound(name, slot, substeps):
    keys, state, cstate, context = layout_of(name)
    state[slot] = substeps
    bind(name, keys, state, cstate, context)


def test_explicit_waveform_pattern_cursor_must_name_a_bit():
    keys, state, _, _ = layout_of("waveform")
    state = np.concatenate([state[:27], [1.0, 0.0], state[27:]])
    state[16] = 2
    bind("waveform", keys, state.copy())
    state[23] = 4  # bit 2 of a pattern of 2
    refused("waveform", keys, state, None, None, SLOT_MESSAGE.format("waveform", 23))


def test_pole_residue_filter_checks_its_ports_and_context():
    model = pole_residue_model()
    state = np.zeros(14)
    state[[0, 1, 9]] = (2, 1, 2)
    state[10:14] = (0, 1, 0, 1)
    bind("filter", 2, state, np.zeros(4, complex), model)
    refused("filter", 2, state, np.zeros(3, complex), model, CSTATE_MESSAGE.format("filter", 4))
    damaged = state.copy()
    damaged[11] = 2  # port beyond the keys
    refused("filter", 2, damaged, np.zeros(4, complex), model, SLOT_MESSAGE.format("filter", 11))
    damaged = state.copy()
    damaged[13] = 2  # model output beyond its keys
    refused("filter", 2, damaged, np.zeros(4, complex), model, SLOT_MESSAGE.format("filter", 13))
    message = "Native step 'filter' of the pole-residue kind requires a TimeDomainModel context."
    for context in (None, 12345, expression_context()):
        refused("filter", 2, state, np.zeros(4, complex), context, message)
    # The kind slot may name the pole-residue kind only after binding: a direct-form filter
    # takes no other context either.
    keys, direct, cstate, _ = layout_of("filter")
    for context in (12345, expression_context()):
        refused("filter", keys, direct, cstate, context, message)
    stepper = bind("filter", keys, direct, cstate, 0)
    direct[[0, 9]] = (2, 0)
    with pytest.raises(ValueError) as error:
        stepper.step_single(np.zeros(keys, complex), np.zeros(keys, complex), 0, False, False)
    assert str(error.value) == message


@pytest.mark.parametrize("context", [None, 12345, "pole_residue_model"])
def test_expression_requires_an_expression_context(context):
    if context == "pole_residue_model":
        context = pole_residue_model()
    refused("expression", 2, np.zeros(2), None, context, "Native step 'expression' requires an Expression context.")


def test_every_parse_checks_the_layout():
    keys, state, cstate, _ = layout_of("ring")
    stepper = bind("ring", keys, state, cstate)
    native = stepper._native_step
    inputs, outputs = np.zeros(keys, complex), np.zeros(keys, complex)
    ext._native_step_call(native, keys, inputs, outputs, 0, False, False)
    with pytest.raises(ValueError, match=r"^Native step 'ring' needs at least 5 keys\.$"):
        ext._native_step_call(native, keys - 1, inputs[:-1], outputs[:-1], 0, False, False)
    state[6] = 7  # changed after binding: every later parse refuses it
    message = SLOT_MESSAGE.format("ring", 6)
    with pytest.raises(ValueError) as error:
        ext._native_step_call(native, keys, inputs, outputs, 0, False, False)
    assert str(error.value) == message
    with pytest.raises(ValueError) as error:
        stepper.step(steps=3, time_step=1.0, show_progress=False)
    assert str(error.value) == message
    with pytest.raises(ValueError) as error:
        stepper.step_single(inputs, outputs, 0, False, False)
    assert str(error.value) == message
    address = native[0]
    with pytest.raises(ValueError) as error:
        Kernel().bind_native(address, stepper.keys, state=state, cstate=cstate)
    assert str(error.value) == message
    with pytest.raises(ValueError) as error:
        ext._CircuitKernel([(stepper.step_single, native, keys, None)], [], [], [], [], keys, 1e-12, 1e-12, 20)
    assert str(error.value) == message

    class Block(Kernel):  # a kernel offered as the block entry
        _native_series = (address, 0, np.zeros(10), cstate)

    block = Block()
    block.keys = stepper.keys
    with pytest.raises(ValueError) as error:
        block.step(steps=3, time_step=1.0, show_progress=False)
    assert str(error.value) == STATE_MESSAGE.format("ring", 39)
    with pytest.raises(ValueError, match="requires an Expression context"):
        ext._native_step_call(bind("expression", 2, np.zeros(2), None, expression_context())._native_step[:1] +
                              (0, np.zeros(2), None), 2, np.zeros(2, complex), np.zeros(2, complex), 0, False, False)


# ---- signal processing ----

@pytest.mark.parametrize("lag", [1, 2])
def test_differential_spans_its_lag(lag):
    x = np.array([1.0, 4.0, 2.0, 7.0, 3.0, 5.0])
    stepper = bind("differential", 2, np.array([1.5, lag, 0, 0]))
    out = run(stepper, [[v, 0] for v in x])[:, 1]
    previous = np.concatenate([np.zeros(lag), x[:-lag]])
    np.testing.assert_allclose(out, 1.5 * (x - previous))


@pytest.mark.parametrize("mode, resets", [(0, {4}), (1, {2}), (2, {2, 4})])
def test_integral_reset_edges(mode, resets):
    reset = [0, 0, 1, 1, 0, 0, 0.05]  # the last change stays under the threshold
    state = np.array([1.0, -5, -3, 3.5, 0.1, mode, 1, 0, 0])
    out = run(bind("integral", 3, state), [[1, 0, r] for r in reset])
    expected, y = [], 0.0
    for k in range(len(reset)):
        y = -5 if k in resets else 1 + y
        y = min(max(y, -3), 3.5)
        expected.append(y)
    np.testing.assert_allclose(out[:, 1].real, expected)
    assert np.all(out[:, [0, 2]] == 0)


def test_expression_outputs_its_named_values():
    stepper = bind("expression", 2, np.zeros(2), context=Expression(["x", "y"], ["x + y", "x * y"]))
    np.testing.assert_allclose(call(stepper, [3 + 1j, 4]), [7, 12])


@pytest.mark.parametrize("b, a", [([0.5], []), ([0.2, 0.3, 0.1], [-0.5, 0.1]), ([1.0, -1.0], [0.9])])
def test_direct_form_filter_matches_lfilter(b, a):
    nb, na = len(b), len(a)
    state = np.zeros(10 + 2 * nb - 1 + 2 * na)
    state[[0, 1, 7, 8]] = (1, 2.5, nb, na)
    state[10:10 + nb + na] = b + a
    x = np.random.default_rng(4).normal(size=40)
    out = run(bind("filter", 2, state), [[v, 0] for v in x])[:, 1]
    np.testing.assert_allclose(out.real, 2.5 * signal.lfilter(b, [1] + a, x), atol=1e-12)


@pytest.mark.parametrize("corner", [0.01, 0.2])
def test_first_order_filter_matches_lfilter(corner):
    step = 0.5
    state = np.zeros(12)
    state[[0, 1, 3, 5, 11]] = (0, 1.5, step, 1, corner)
    x = np.random.default_rng(5).normal(size=30)
    out = run(bind("filter", 3, state), [[v, 0, 0] for v in x])[:, 1]
    h = math.exp(-2 * math.pi * corner * step)
    np.testing.assert_allclose(out.real, 1.5 * signal.lfilter([1 - h], [1, -h], x), atol=1e-12)


def test_first_order_filter_corner_follows_its_control_table():
    state = np.zeros(14)
    state[[0, 1, 2, 3, 5]] = (0, 1, 1, 1, 2)
    state[10:14] = (0, 1, 0.0, 1.0)  # corner = control, clamped to [0, 1]
    stepper = bind("filter", 3, state)
    for control in (-1, 0.5, 3):
        state[4] = 0.0
        y = call(stepper, [1, 0, control])[1].real
        g = min(max(control, 0), 1)
        assert y == pytest.approx(1 - math.exp(-2 * math.pi * g))


def test_pole_residue_filter_steps_its_model():
    model, reference = pole_residue_model(), pole_residue_model()
    in_index, out_index = model.keys.index("in"), model.keys.index("out")
    state = np.zeros(14)
    state[[0, 1, 9]] = (2, 0.5, 2)
    state[10 + in_index], state[10 + out_index] = 0, 1
    state[12], state[13] = in_index, out_index
    stepper = bind("filter", ["a", "b"], state, np.zeros(4, complex), model)
    x = np.random.default_rng(6).normal(size=25)
    out = stepper.step(TimeSeries({"a": x}, 1e-12), show_progress=False).values["b"]
    expected = reference.step(TimeSeries({"in": x}, 1e-12), show_progress=False).values["out"]
    np.testing.assert_allclose(out, 0.5 * expected, rtol=1e-12, atol=1e-12)


def test_waveform_repeats_its_pulse_shape_every_bit():
    state = np.zeros(31)
    state[[0, 1, 2, 3, 4, 10, 17]] = (1, 4, 2, 0.5, 1e9, 1, 2)
    state[[19, 20]] = NAN
    state[27:31] = NAN
    out = bind("waveform", 1, state).step(steps=20, time_step=1.0, show_progress=False).values["k0"]
    k = np.arange(20)
    np.testing.assert_allclose(out.real, 0.5 + 2 * np.sin(2 * np.pi * k / 4), atol=1e-12)


def test_waveform_explicit_pattern():
    pattern = [1, 0, 1, 1, 0]
    state = np.zeros(27 + len(pattern) + 4)
    state[[0, 1, 2, 4, 5, 7, 9, 10, 16, 17]] = (1, 2, 1, 1e9, 2, 0, 1, 1, len(pattern), 2)
    state[27:32] = pattern
    state[[19, 20]] = NAN
    state[32:] = NAN
    out = bind("waveform", 1, state).step(steps=20, time_step=1.0, show_progress=False).values["k0"].real
    bits = [pattern[i % len(pattern)] for i in range(10)]
    # A rectangle of one bit: each bit's value shows over its two samples, one sample late.
    np.testing.assert_allclose(out[1::2], bits)


def test_electrical_amplifier_without_noise_compresses_its_input():
    state = np.zeros(13)
    state[[1, 3, 4, 5, 6]] = (0.5, 2, 0.25, 0.1, 1.5)
    set_generator(state, 11, 1)
    x = 0.7
    out = call(bind("electrical_amplifier", 2, state), [x, 0.4])
    u = 2 * x
    v = u / math.sqrt(0.25 * u * u + 1)
    w = 1.5 * math.tanh(v * max(1 - 0.1 * v * v, 0) / 1.5)
    assert out[1].real == pytest.approx(0.5 * 0.4 + w)


# ---- sources ----

def test_optical_noise_reproduces_the_generator():
    state = np.array([0.5, 0, 0, 0])
    set_generator(state, 2, 1234567890123)
    out = bind("optical_noise", 1, state, np.zeros(2, complex)).step(steps=6, time_step=1.0,
                                                                       show_progress=False).values["k0"]
    draws = gaussian_draws(1234567890123, 12)
    np.testing.assert_array_equal(out.real, 0.5 * np.array(draws[0::2]))
    np.testing.assert_array_equal(out.imag, 0.5 * np.array(draws[1::2]))
    assert state[2:4].view(np.uint64)[1] == 2 * 14  # two draws ahead for the next sample


def test_optical_noise_is_normal_and_replayed_by_reset():
    state = np.array([1.0, 0, 0, 0])
    set_generator(state, 2, 2024)
    stepper = bind("optical_noise", 1, state, np.zeros(2, complex))
    out = stepper.step(steps=50000, time_step=1.0, show_progress=False).values["k0"]
    assert stats.kstest(np.concatenate([out.real, out.imag]), "norm").pvalue > 1e-3
    stepper.reset()
    again = stepper.step(steps=50000, time_step=1.0, show_progress=False).values["k0"]
    np.testing.assert_array_equal(out, again)


@pytest.mark.parametrize("power", [2.0, -1.0])
def test_cw_laser_amplitude_and_phase_ramp(power):
    state = np.zeros(13)
    state[[0, 2, 8]] = (power, 0.3, 0.1)
    out = bind("cw_laser", 1, state, np.zeros(2, complex)).step(steps=8, time_step=1.0,
                                                                  show_progress=False).values["k0"]
    expected = math.sqrt(max(power, 0)) * np.exp(1j * (0.1 + 0.3 * np.arange(8)))
    np.testing.assert_allclose(out, expected, atol=1e-12)


def test_cw_laser_sawtooth_sweep_increments():
    state = np.zeros(13)
    state[[0, 2, 4, 5]] = (1, 0.2, 0.7, 5)
    out = bind("cw_laser", 1, state, np.zeros(2, complex)).step(steps=12, time_step=1.0,
                                                                  show_progress=False).values["k0"]
    k = np.arange(11)
    expected = 0.2 + 0.7 * (np.fmod((k + 0.5) / 5, 1) - 0.5)
    np.testing.assert_allclose(np.angle(out[1:] / out[:-1]), expected, atol=1e-12)


def test_optical_pulse_places_one_pulse_per_period():
    state = np.zeros(27)  # a phase table of one value 0, a pool of two entries
    state[[0, 1, 2, 3, 4, 5, 12, 13, 17]] = (1, 8, 4, 0.5, 2, 1, 1, 2, -1)
    state[[15, 16]] = NAN
    state[23:27] = NAN
    out = bind("optical_pulse", 1, state, np.zeros(2, complex)).step(steps=32, time_step=1.0,
                                                                       show_progress=False).values["k0"]
    peaks = np.argmax(np.abs(out).reshape(4, 8), axis=1)
    assert list(peaks) == [2, 2, 2, 2]
    assert abs(out[2]) == pytest.approx(2)


def test_optical_pulse_prbs7_repeats_every_127_pulses():
    state = np.zeros(27)
    state[[0, 1, 2, 3, 4, 5, 11, 12, 13, 17, 19]] = (1, 2, 2, 1, 1, 1, 7, 1, 2, -1, 1)
    state[[15, 16]] = NAN
    state[23:27] = NAN
    out = bind("optical_pulse", 1, state, np.zeros(2, complex)).step(steps=2 * 260, time_step=1.0,
                                                                       show_progress=False).values["k0"]
    bits = np.abs(out[1::2]) > 0.5  # the pulse centres
    np.testing.assert_array_equal(bits[:127], bits[127:254])
    assert bits[:127].sum() == 64


def dm_laser_state(substeps):
    s = np.zeros(35)
    s[:12] = (1, 0.2, 1, 1, 0.8, 0.2, 3, 0.5, 1e-2, 1, 1, 2)
    s[23:27] = (substeps, 0.3, 1.2, 0.1)
    return s


def test_dm_laser_one_sample_matches_solve_ivp():
    drive = 3.0
    state = dm_laser_state(8)
    out = call(bind("dm_laser", 2, state, np.zeros(1, complex)), [0, drive])
    s = dm_laser_state(8)

    def rates(_, y):
        n, p, _phase = y
        g = s[11] / (1 + s[5] * p)
        return [drive / s[9] - (n - s[10]) * g * p - n / s[3],
                (s[4] * g * (n - s[10]) - 1 / s[7]) * p + s[4] * s[8] * n / s[3],
                s[6] / 2 * (s[4] * s[11] * (n - s[10]) - 1 / s[7])]

    reference = integrate.solve_ivp(rates, (0, s[1]), [s[25], s[24], s[26]], method="DOP853", rtol=1e-12,
                                    atol=1e-14).y[:, -1]
    assert state[[25, 24, 26]] == pytest.approx([max(reference[0], 0), reference[1], reference[2]], rel=1e-6)
    expected = math.sqrt(reference[1]) * np.exp(-1j * reference[2])
    assert out[0] == pytest.approx(expected, rel=1e-6)


def test_dm_laser_stays_dark_and_refuses_negative_photons():
    state = dm_laser_state(4)
    state[24:26] = 0
    stepper = bind("dm_laser", 2, state, np.zeros(1, complex))
    out = stepper.step(steps=5, time_step=1.0, show_progress=False).values["k0"]
    assert np.all(out == 0) and state[24] == 0
    state[24] = -1e-3  # a committed state that integrates below zero
    before = state.copy()
    outputs = np.full(2, 9 + 0j)
    with pytest.raises(RuntimeError, match="native step failed with code 2 at time index 0"):
        stepper.step_single(np.zeros(2, complex), outputs, 0, True, False)
    np.testing.assert_array_equal(state, before)
    assert np.all(outputs == 9)


# ---- modulators, amplifiers, detectors ----

@pytest.mark.parametrize("bias", [0.0, 0.4])
@pytest.mark.parametrize("drive", [0.0, 0.3, 1.1])
def test_mzm_push_pull(drive, bias):
    state = np.zeros(14)
    state[[0, 2, 3, 9, 10]] = (1, bias, 1.7, 0.5, 0.5)
    out = call(bind("mzm", 3, state), [1, 2, drive])
    phase = 1.7 * drive
    t = 0.5 * np.exp(1j * (bias + phase)) + 0.5 * np.exp(-1j * phase)
    assert out[1] == pytest.approx(t) and out[0] == pytest.approx(2 * t)
    if bias == 0:
        assert out[1] == pytest.approx(math.cos(phase))


def test_phase_mod_delay_lags_by_its_length():
    state = np.zeros(13)
    state[[2, 10]] = (math.pi / 2, 3)
    x = np.arange(1, 8)
    out = run(bind("phase_mod", 3, state, np.zeros(6, complex)), [[v, -v, 0] for v in x])
    expected = np.concatenate([np.zeros(3), x[:-3]])
    np.testing.assert_allclose(out[:, 1], 1j * expected, atol=1e-12)
    np.testing.assert_allclose(out[:, 0], -1j * expected, atol=1e-12)


@pytest.mark.parametrize("taps", [[1.0], [0.5, 0.3, 0.2]])
def test_terminated_mod_filters_its_drive(taps):
    n = len(taps)
    state = np.zeros(9 + 2 * n)
    state[[0, 1, 3, 6, 9]] = (1, 0.2, 0.5, 0.9, n)
    state[10:10 + n] = taps
    drive = np.array([0.4, -1.0, 2.0, 0.3, 1.5])
    out = run(bind("terminated_mod", 3, state), [[1, 2j, v] for v in drive])
    filtered = np.convolve(drive, taps)[:len(drive)]
    np.testing.assert_allclose(out[:, 1], 0.9 * np.exp(1j * (0.5 * filtered + 0.2)))
    np.testing.assert_allclose(out[:, 0], 0.9 * np.exp(0.2j) * 2j)


@pytest.mark.parametrize("low", [-0.3, 0.0])
def test_amplitude_mod_without_positive_amplitude_has_no_chirp(low):
    state = np.zeros(13)
    state[[2, 6, 9, 10, 11]] = (-1, 0, 1, low, 0.7)
    out = call(bind("amplitude_mod", 3, state), [1j, 1, 0])
    np.testing.assert_array_equal(out, [low, low * 1j, 0])


def test_optical_amplifier_adds_its_generator_noise():
    state = np.array([3.0, 0.25, 0, 0, 0])
    set_generator(state, 3, 99)
    out = bind("optical_amplifier", 2, state, np.zeros(1, complex)).step(
        TimeSeries({"k0": np.full(3, 1 + 1j)}, 1.0), show_progress=False).values["k1"]
    draws = 0.25 * np.array(gaussian_draws(99, 6))
    np.testing.assert_allclose(out, 3 * (1 + 1j) + draws[0::2] + 1j * draws[1::2])


def test_semiconductor_amplifier_relaxes_without_saturation():
    state = np.array([2.0, 0, 0, 3, 0.1, 0.8, 0, 0, 0.5, 0, 0, 0])
    stepper = bind("semiconductor_amplifier", 2, state, np.zeros(1, complex))
    out = call(stepper, [1, 0])
    gain = 2 + (0.5 - 2) * 0.64**3
    assert out[1] == pytest.approx(np.exp(gain / 2))
    assert state[8] == pytest.approx(2 + (gain - 2) * 0.64**3)


@pytest.mark.parametrize("field", [0.0, 0.5, 1 + 2j])
def test_photodiode_without_noise_is_responsivity_times_power(field):
    state = np.zeros(26)
    state[[0, 1, 2, 9]] = (1, 0.8, 1, 1)
    out = call(bind("photodiode", 2, state, np.array([0.2 + 0j])), [field, 0])
    assert out[1] == 0.8 * (field.real**2 + field.imag**2) and out[0] == 0.2 * field


def test_photodiode_biquad_identity_and_avalanche_response():
    state = np.zeros(26)
    state[[0, 1, 2, 9, 11, 12]] = (1, 1, 1, 1, 2, 1)
    out = run(bind("photodiode", 2, state, np.zeros(1, complex)), [[v, 0] for v in (1, 2, 0.5)])
    np.testing.assert_allclose(out[:, 1].real, [1, 4, 0.25])
    apd = np.zeros(18)
    apd[[0, 1, 7, 8, 11]] = (1, 1, 1, 10, 1)
    stepper = bind("avalanche_photodiode", 2, apd, np.zeros(1, complex))
    assert call(stepper, [0, 0])[1] == 0  # s[10] = 0: the output stays at the committed state
    apd[10] = 1
    assert call(stepper, [1, 0])[1].real == pytest.approx(10)


def test_electro_absorption_photocurrent_ignores_the_optical_delay():
    _, state, cstate, _ = layout_of("electro_absorption_mod")
    rows = [[1, 0.5j, 0.3], [0.2, 1, -0.1], [0.7j, 0.1, 0.4]]
    delayed = run(bind("electro_absorption_mod", 3, state.copy(), cstate.copy()), rows)
    state[6] = 0
    direct = run(bind("electro_absorption_mod", 3, state, cstate), rows)
    np.testing.assert_allclose(delayed[:, 2], direct[:, 2])
    np.testing.assert_allclose(delayed[2, :2], direct[0, :2])


# ---- waveguides and resonators ----

def test_polarization_mode_dispersion_identity_taps_are_transparent():
    cstate = np.zeros(16, complex)
    cstate[0:4] = (1, 0, 0, 1)
    state = np.array([2.0, 0])
    stepper = bind("polarization_mode_dispersion", 4, state, cstate)
    rows = sample_inputs(4, 3), sample_inputs(4, 4)
    for row in rows:
        np.testing.assert_allclose(call(stepper, row), row[[2, 3, 0, 1]])
    np.testing.assert_allclose(cstate[8:10 + 2], np.concatenate([rows[0][:2], rows[1][:2]]))


def waveguide_state(sections):
    s = np.zeros(12 + 4 * sections + 20)
    s[:12] = (1, 2.0, 0.3, 0.05, 0, 0, sections, 1, 0, 0, 0, 0)
    s[12:12 + sections] = -1
    for table in range(4):
        s[12 + 4 * sections + 5 * table] = 1
    return s


@pytest.mark.parametrize("sections", [0, 1])
def test_analytic_waveguide_sections(sections):
    stepper = bind("analytic_waveguide", 2, waveguide_state(sections), np.zeros(2 * sections, complex))
    out = call(stepper, [1 + 1j, 0.5])
    factor = 1 if sections == 0 else np.exp(-2.0 * 0.05 + 1j * 2.0 * 0.3)
    np.testing.assert_allclose(out, [0.5 * factor, (1 + 1j) * factor])


@pytest.mark.parametrize("phase", [0.0, 0.4, 0.4 + 2 * math.pi / 5, 1.3])
def test_ring_continuous_wave_steady_state(phase):
    m, kappa, t, loss = 5, 0.6, 0.8, 0.02
    state = np.zeros(39)
    state[[5, 8, 9, 14]] = (m, phase, loss, 0)
    cstate = np.zeros(4 + 2 * m, complex)
    cstate[:4] = (1j * kappa, t, 0, 1)  # without a drop coupler its through factor is 1
    stepper = bind("ring", 2, state, cstate)
    out = stepper.step(TimeSeries({"k0": np.ones(600)}, 1.0), show_progress=False).values["k1"]
    fm = np.exp(m * (-loss + 1j * phase))
    assert out[-1] == pytest.approx((t - fm) / (1 - t * fm), abs=1e-9)


def test_ring_without_memory_passes_through():
    state = np.zeros(39)
    state[[3, 5]] = (1, 0)
    cstate = np.array([0.6j, 0.8, 0, 0])
    stepper = bind("ring", 3, state, cstate)
    out = call(stepper, [1, 2j, 5])
    np.testing.assert_allclose(out, [1.6j, 0.8, 0])


def test_ring_matches_the_comb_filter_of_its_round_trip():
    m, kappa, t, loss, phase = 7, 0.3, math.sqrt(0.91), 1e-3, 0.01
    state = np.zeros(39)
    state[[5, 6, 7, 8, 9]] = (m, 3, 5, phase, loss)
    cstate = np.zeros(4 + 2 * m, complex)
    cstate[:4] = (1j * kappa, t, 0, 1)
    x = np.random.default_rng(7).normal(size=120) + 0j
    out = bind("ring", 2, state, cstate).step(TimeSeries({"k0": x}, 1.0), show_progress=False).values["k1"]
    fm = np.exp(m * (-loss + 1j * phase))
    b, a = np.zeros(m + 1, complex), np.zeros(m + 1, complex)
    b[0], b[m], a[0], a[m] = t, -fm, 1, -t * fm
    np.testing.assert_allclose(out, signal.lfilter(b, a, x), atol=1e-12)


def filter_layouts(case):
    """(keys, state, cstate, context) of a filter, built afresh for each twin."""
    if case == "pole_residue":
        state = np.zeros(14)
        state[[0, 1, 9]] = (2, 1.5, 2)
        state[10:14] = (0, 1, 0, 1)
        return 2, state, np.zeros(4, complex), pole_residue_model()
    if case == "first_order":
        state = np.zeros(12)
        state[:6] = (0, 2.0, 1.0, 0.5, 0, 1)
        state[10:12] = (0, 0.2)
        return 3, state, None, None
    nb, na, keys = case
    rng = np.random.default_rng(nb * 10 + na)
    state = np.zeros(10 + 2 * nb - 1 + 2 * na)
    state[[0, 1, 7, 8]] = (1, 1.5, nb, na)
    state[10:10 + nb + na] = np.concatenate([rng.normal(size=nb) * 0.3, rng.normal(size=na) * 0.05])
    return keys, state, None, None


def photodiode_layouts(case):
    """(keys, state, cstate, context) of a photodiode: without noise (responsivity of either sign,
    or with a drawn deviate standing that is not finite), with white noise, through each output
    filter kind, with dark current and both saturations, and with coloured noise."""
    if case == "coloured":
        return layout_of("photodiode")
    state = np.zeros(29)
    state[[0, 1, 2, 9]] = (1, -0.8 if case == "negative" else 0.8, 1, 1)
    set_generator(state, 24, 11, 6)
    state[21] = 0.25  # a deviate standing from before the run
    if case == "standing_inf":
        state[[21, 23]] = (np.inf, 1)  # drawn already: the run starts from it
    if case in ("white", "kind1", "kind2", "saturated", "cstate_on_deviate"):
        state[[7, 10]] = (1e-3, 1e-3)
    if case == "saturated":
        state[[3, 4, 5, 6]] = (0.3, 0.5, 2, 1e-2)
    if case in ("kind1", "kind2", "cstate_on_filter", "nonfinite_kind1", "nonfinite_kind2"):
        state[11] = 1 if case.endswith("kind1") else 2
        state[12:17] = (0.5, 0.3, 0.1, -0.2, 0.05)
    if case.startswith("nonfinite"):
        state[8] = 0.3  # smoothing: an infinite or missing current stays in the smoothed one
    if case.endswith("divisor"):
        # A quiet run divides by a power of two as a product with its reciprocal, whose exponent
        # here sits at the edge of the range; any other divisor by the division itself.
        state[0] = -(2.0 ** 1023) if case == "power_divisor" else 3.0
        state[8] = 0.3
    if case == "cstate_on_filter":
        # The optical factor is the biquad's state: it moves with every sample.
        return 2, state, state[17:19].view(complex), None
    if case == "cstate_on_deviate":
        # The optical factor is the standing deviate itself: it moves with every sample.
        return 2, state, state[21:23].view(complex), None
    return 2, state, np.array([0.1 + 0.2j]), None


# Filters: direct forms inside and beyond the block forms' table (one with an output key it never
# writes), the first-order kind and the pole-residue kind, which the block form steps through the
# entry. Photodiodes: the block form draws white-noise deviates only where they reach an output.
@pytest.mark.parametrize("name, case", [
    ("filter", (8, 8, 2)), ("filter", (1, 0, 2)), ("filter", (3, 2, 3)), ("filter", (12, 3, 2)),
    ("filter", (2, 9, 2)),
    ("filter", "first_order"), ("filter", "pole_residue"),
    ("photodiode", "quiet"), ("photodiode", "negative"), ("photodiode", "white"), ("photodiode", "kind1"),
    ("photodiode", "kind2"), ("photodiode", "coloured"), ("photodiode", "standing_inf"),
    ("photodiode", "saturated"), ("photodiode", "cstate_on_deviate"), ("photodiode", "cstate_on_filter"),
    ("photodiode", "nonfinite"), ("photodiode", "nonfinite_kind1"), ("photodiode", "nonfinite_kind2"),
    ("photodiode", "power_divisor"), ("photodiode", "nonfinite_power_divisor"), ("photodiode", "odd_divisor"),
])
def test_run_equals_the_calls_sample_by_sample(name, case):
    layouts = filter_layouts if name == "filter" else photodiode_layouts
    keys, state, cstate, context = layouts(case)
    stepper = bind(name, keys, state, cstate, context)
    twin_keys, twin_state, twin_cstate, twin_context = layouts(case)
    twin = bind(name, twin_keys, twin_state, twin_cstate, twin_context)
    samples = 2500  # more than two blocks of the step loop
    rows = np.zeros((samples, keys), complex)
    rows[:, 0] = sample_inputs(samples, 5)
    rows[3::7, 0] = 0  # zero currents take the deviate's sign
    if str(case).startswith("nonfinite"):
        rows[1200::97, 0], rows[1300::89, 0] = np.inf, np.nan
    if keys == 3:
        rows[:, 2] = sample_inputs(samples, 6)
    series = TimeSeries({key: rows[:, i] for i, key in enumerate(stepper.keys)}, 1.0, time_index=-7)
    result = stepper.step(series, show_progress=False)
    expected = np.array([call(twin, row, t - 7) for t, row in enumerate(rows)])
    for i, key in enumerate(stepper.keys):
        np.testing.assert_array_equal(result[key], expected[:, i])
        if name == "photodiode" and i == 1:
            assert np.array_equal(np.signbit(result[key].real), np.signbit(expected[:, i].real))
    # Bit for bit: generator slots hold raw integers.
    np.testing.assert_array_equal(state.view(np.uint64), twin_state.view(np.uint64))
    if cstate is not None:
        np.testing.assert_array_equal(cstate.view(np.uint64), twin_cstate.view(np.uint64))


# The step loop hands a block form the series and the result in place when their keys line up
# with the stepper's (for a photodiode, which reads port 0 alone, when that port's key is the
# series' first: its rows then lie as far apart as the series has keys), and copies rows in and
# out when they do not: a key missing from the series, a series key the stepper does not have,
# keys out of sorted order, a key given twice.
@pytest.mark.parametrize("keys, series_keys", [
    (["k0", "k1"], ["k0", "k1"]), (["k0", "k1"], ["k0"]), (["k1", "k0"], ["k0", "k1"]),
    (["k0", "k1"], ["k0", "k1", "zz"]), (["k1", "k1"], ["k1"]), (["k0", "k1"], ["k0", "zz"]),
    (["k0", "k1"], ["k0", "k00", "zz"]),
])
@pytest.mark.parametrize("name, case", [("filter", (8, 8, 2)), ("photodiode", "white")])
def test_block_forms_follow_the_keys_of_series_and_stepper(name, case, keys, series_keys):
    layouts = filter_layouts if name == "filter" else photodiode_layouts
    _, state, cstate, context = layouts(case)
    _, twin_state, twin_cstate, twin_context = layouts(case)
    stepper = bind(name, keys, state, cstate, context)
    twin = bind(name, keys, twin_state, twin_cstate, twin_context)
    samples = 2500
    columns = {key: sample_inputs(samples, 5 + i) for i, key in enumerate(series_keys)}
    series = TimeSeries(columns, 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = stepper.step(series, show_progress=False)
    # A key given twice takes its input and gives its output at its later place.
    last = {key: k for k, key in enumerate(keys)}
    rows = np.array([[columns[key][t] if key in columns and last[key] == k else 0 for k, key in enumerate(keys)]
                     for t in range(samples)])
    expected = np.array([call(twin, row, t) for t, row in enumerate(rows)])
    for key, k in last.items():
        np.testing.assert_array_equal(result[key], expected[:, k])
    np.testing.assert_array_equal(state.view(np.uint64), twin_state.view(np.uint64))
