import ctypes
import sys
import warnings

import numpy as np
import pytest

import kelvara
import kelvara.time_steppers.native

from kelvara import PoleResidueMatrix, TimeDomainModel, TimeSeries, TimeStepper
from kelvara import extension as ext

STEP = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_bool,
                        ctypes.c_bool, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
BLOCK = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64,
                         ctypes.c_bool, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                         ctypes.POINTER(ctypes.c_int64))


def complex_view(address, count):
    return np.ctypeslib.as_array(ctypes.cast(address, ctypes.POINTER(ctypes.c_double)), (2 * count,)).view(complex)


def filter_model():
    matrix = PoleResidueMatrix([complex(-1e11, 4e11)], {("a", "b"): [2e11, 0.5], ("b", "a"): [1e10, 0.0]},
                               delays={("a", "b"): 1.5e-12})
    return TimeDomainModel(matrix, 1e-12)


class PythonPath(TimeStepper):
    def __init__(self):
        super().__init__()
        self.model = filter_model()
        self.keys = self.model.keys

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        self.model.step_single(inputs, outputs, time_index, update_state, shutdown)


class Bound(TimeStepper):
    def __init__(self):
        super().__init__()


class BlockPath(TimeStepper):
    _native_series = None

    def __init__(self):
        super().__init__()


def bound_to_model():
    stepper = Bound()
    model = filter_model()
    stepper.bind_native(model._native_step[0], model.keys, context=model)
    del model  # the binding keeps its context alive
    return stepper


def bound_to_ctypes():
    model = filter_model()

    @STEP
    def entry(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
        model.step_single(complex_view(inputs, 2), complex_view(outputs, 2), time_index, update_state, shutdown)
        return 0

    stepper = Bound()
    stepper.entry = entry
    stepper.bind_native(ctypes.cast(entry, ctypes.c_void_p).value, model.keys)
    return stepper


def block_stepper():
    model = filter_model()

    @BLOCK
    def entry(inputs, outputs, count, time_index, shutdown, context, state, cstate, error_offset):
        source, target = complex_view(inputs, 2 * count), complex_view(outputs, 2 * count)
        for j in range(count):
            out = np.zeros(2, complex)
            model.step_single(source[2 * j:2 * j + 2].copy(), out)
            target[2 * j:2 * j + 2] = out
        return 0

    stepper = BlockPath()
    stepper.entry = entry
    stepper.keys = model.keys
    stepper._native_series = (ctypes.cast(entry, ctypes.c_void_p).value, 0, None, None)
    return stepper


def test_every_path_gives_the_same_outputs():
    rng = np.random.default_rng(5)
    series = TimeSeries({"a": rng.normal(size=30) + 1j * rng.normal(size=30), "b": rng.normal(size=30)}, 1e-12, 4)
    model = filter_model()
    expected = model.step(series, show_progress=False)
    for stepper in (PythonPath(), bound_to_model(), bound_to_ctypes(), block_stepper()):
        result = stepper.step(series, show_progress=False)
        assert result.time_index == 4
        for key in ("a", "b"):
            assert np.allclose(result[key], expected[key], rtol=0, atol=1e-14), type(stepper).__name__


def test_native_entry_rule_follows_the_method_order():
    stepper = bound_to_model()
    assert ext._native_entry(stepper) == stepper._native_step

    class Overrides(Bound):
        def step_single(self, inputs, outputs, time_index, update_state, shutdown):
            outputs[:] = 1

    child = Overrides()
    model = filter_model()
    child.bind_native(model._native_step[0], model.keys, context=model)
    assert ext._native_entry(child) is None
    assert np.all(child.step(steps=2, time_step=1.0, show_progress=False)["a"] == 1)
    assert ext._native_entry(Bound()) is None


class Delayed(TimeStepper):
    keys = ("a", "b")

    def __init__(self, delay):
        super().__init__()
        self.input_delay_steps = {"a": delay}
        self.output_delay_steps = {"b": delay}

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        outputs[0] = inputs[0]
        outputs[1] = inputs[1]


class NativeDelayed(TimeStepper):
    """Passes its inputs through a bound model, with the delays of Delayed."""

    def __init__(self, delay):
        super().__init__()
        self.input_delay_steps = {"a": delay}
        self.output_delay_steps = {"b": delay}
        model = TimeDomainModel(PoleResidueMatrix([], {("a", "a"): [1.0], ("b", "b"): [1.0]}), 1.0)
        self.bind_native(model._native_step[0], model.keys, context=model)


@pytest.mark.parametrize("kind", [Delayed, NativeDelayed])
@pytest.mark.parametrize("delay", [0, 1, 2])
def test_delay_lines_continue_between_runs_and_reset(delay, kind):
    stepper = kind(delay)
    u = np.arange(1, 6, dtype=float)
    series = TimeSeries({"a": u, "b": 10 * u}, 1.0)
    shifted = np.concatenate([np.zeros(delay), u])
    first = stepper.step(series, show_progress=False)
    assert np.array_equal(first["a"], shifted[:5]) and np.array_equal(first["b"], 10 * shifted[:5])
    second = stepper.step(series, show_progress=False)
    continued = np.concatenate([u[5 - delay:], u])[:5] if delay else u
    assert np.array_equal(second["a"], continued)
    stepper.reset()
    again = stepper.step(series, show_progress=False)
    assert np.array_equal(again["a"], shifted[:5])


def test_bad_delay_declarations_and_keys():
    class Bad(TimeStepper):
        keys = ("a",)

        def __init__(self, delays):
            super().__init__()
            self.input_delay_steps = delays

        def step_single(self, *args):
            pass

    for delays in ({"z": 1}, {"a": -1}, [1], {1: 1}):
        with pytest.raises(ValueError, match="'input_delay_steps' must map keys to non-negative delays"):
            Bad(delays).step(steps=1, time_step=1.0, show_progress=False)
    with pytest.raises(TypeError):
        Bad({"a": 1.5}).step(steps=1, time_step=1.0, show_progress=False)
    # Delay lines are sized against the memory the process may use before any is reserved.
    lines = r"^The delay lines of the time stepper would take {}, more than the .* of memory this process may use\.$"
    for delay, size in ((10**11, "1.6 TB"), (2**63 - 1, "18.4 EB")):
        with pytest.raises(MemoryError, match=lines.format(size)):
            Bad({"a": delay}).step(steps=1, time_step=1.0, show_progress=False)
    assert len(Bad({"a": 10**5}).step(steps=1, time_step=1.0, show_progress=False)) == 1

    class Keys(TimeStepper):
        def __init__(self, keys):
            super().__init__()
            self.keys = keys

    with pytest.raises(TypeError, match="'keys' must return a tuple."):
        Keys(["a"]).step(steps=1, time_step=1.0, show_progress=False)
    with pytest.raises(TypeError, match="Keys must be strings."):
        Keys((1,)).step(steps=1, time_step=1.0, show_progress=False)


def test_python_loop_warnings_and_shutdown(capfd):
    calls = []

    class Recorder(TimeStepper):
        keys = ("a", "a", "b")

        def step_single(self, inputs, outputs, time_index, update_state, shutdown):
            assert np.all(outputs == 0)
            calls.append((inputs.copy(), time_index, update_state, shutdown))
            outputs[:] = [1, 2, 3]
            return outputs

    stepper = Recorder()
    series = TimeSeries({"z": [5, 5, 5], "a": [1, 2, 3], "y": [0]}, 1.0, 7)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = stepper.step(series)
    texts = [str(w.message) for w in caught]
    assert "Input keys not in 'keys' are being ignored: [a, y, z]" not in texts
    assert "Input keys not in 'keys' are being ignored: [y, z]" in texts
    assert sum("'step_single' returned an array" in t for t in texts) == 1
    assert [c[1] for c in calls] == [7, 8, 9] and [c[3] for c in calls] == [False, False, True]
    # A repeated key: the later position reads the input and gives the output.
    assert [c[0][1] for c in calls] == [1, 2, 3] and [c[0][0] for c in calls] == [0, 0, 0]
    assert np.array_equal(result["a"], [2, 2, 2])
    out = capfd.readouterr().out
    assert out.startswith("Starting\u2026\rProgress: 0/3\r") and out.endswith("Progress: 3/3\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stepper.step(series, show_progress=False)
    assert capfd.readouterr().out == ""


def test_native_failures_report_the_time_index(monkeypatch):
    @STEP
    def failing(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
        return 5 if time_index == 12 else 0

    stepper = Bound()
    stepper.entry = failing
    stepper.bind_native(ctypes.cast(failing, ctypes.c_void_p).value, ("a",))
    series = TimeSeries({"a": [0] * 5}, 1.0, 10)
    with pytest.raises(RuntimeError, match=r"^Bound: native step failed with code 5 at time index 12\.$"):
        stepper.step(series, show_progress=False)
    stepper._native_error = "broken"
    with pytest.raises(RuntimeError, match="at time index 12. broken$"):
        stepper.step(series, show_progress=False)

    @STEP
    def raising(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
        return -2

    stepper.entry = raising
    stepper.bind_native(ctypes.cast(raising, ctypes.c_void_p).value, ("a",))
    stepper._native_error = ""
    with pytest.raises(RuntimeError, match=r"code -2 at time index 10\.$"):
        stepper.step(series, show_progress=False)
    monkeypatch.setattr(kelvara.time_steppers.native, "_raised_note", lambda s, c: f"note {c} {s is stepper}")
    with pytest.raises(RuntimeError, match=r"code -2 at time index 10\. note -2 True$"):
        stepper.step(series, show_progress=False)

    @BLOCK
    def failing_block(inputs, outputs, count, time_index, shutdown, context, state, cstate, error_offset):
        error_offset[0] = 3
        return 4

    block = BlockPath()
    block.entry = failing_block
    block.keys = ("a",)
    block._native_series = (ctypes.cast(failing_block, ctypes.c_void_p).value, 0, None, None)
    with pytest.raises(RuntimeError, match="code 4 at time index 13"):
        block.step(series, show_progress=False)

    model = TimeDomainModel(PoleResidueMatrix([], {("a", "b"): [1.0]}), 1e-12)
    model.time_step = 0.0
    holder = Bound()
    holder.bind_native(model._native_step[0], model.keys, context=model)
    with pytest.raises(RuntimeError, match="native step failed with code 1 at time index 0"):
        holder.step(steps=2, time_step=1.0, show_progress=False)
    assert model._native_error == "Time-stepping requires setting 'time_step' non zero."


def test_after_native_run_is_called_also_without_samples():
    calls = []

    class Hooked(Bound):
        def _after_native_run(self):
            calls.append(1)

    stepper = Hooked()
    model = filter_model()
    stepper.bind_native(model._native_step[0], model.keys, context=model)
    stepper.step(steps=0, time_step=1.0, show_progress=False)
    stepper.step(steps=3, time_step=1.0, show_progress=False)
    assert calls == [1, 1]


def test_bind_native_arguments():
    stepper = Bound()
    for name in ("Ring", "ring\0"):
        with pytest.raises(ValueError) as error:
            stepper.bind_native(name, ("a",))
        assert str(error.value) == f"Unknown native step '{name}'."
    model = filter_model()
    state = np.array([0.5])
    stepper.bind_native(model._native_step[0], ["a", "b"], state=state, context=model)
    assert stepper.keys == ("a", "b")
    assert stepper._native_state == (state, None) and stepper._native_body is None
    for bad in (np.array([0.5], np.float32), np.zeros((1, 1)), np.zeros(4)[::2]):
        with pytest.raises(TypeError, match="Native step 'state' must be None or a contiguous 1-D float64 array."):
            stepper.bind_native(model._native_step[0], ["a"], state=bad)
    read_only = np.zeros(1)
    read_only.flags.writeable = False
    with pytest.raises(TypeError, match="Native step 'state'"):
        stepper.bind_native(model._native_step[0], ["a"], state=read_only)
    with pytest.raises(ValueError, match="Native step address cannot be null."):
        stepper.bind_native(0, ["a"])
    assert stepper._native_step[2] is state and stepper.keys == ("a", "b")
    state[0] = 3.0
    stepper.reset()
    assert state[0] == 0.5

    class Address:
        address = model._native_step[0]

    body = Address()
    stepper.bind_native(body, ("a", "b"), context=model)
    assert stepper._native_body is body
    with pytest.raises(AttributeError, match="'_native_step' can only be cleared by assigning None"):
        stepper._native_step = (1, 0, None, None)
    stepper._native_step = None
    assert stepper._native_step is None and stepper._native_state is None
    with pytest.raises(NotImplementedError, match="Classes derived from TimeStepper must implement"):
        stepper.step_single(None, None, 0, True, False)


def test_default_step_single_and_native_step_call():
    stepper = bound_to_model()
    twin = filter_model()
    u = np.array([1.0, 0.5j])
    a, b = np.zeros(2, complex), np.zeros(2, complex)
    stepper.step_single(u, a, 0, True, False)
    twin.step_single(u, b)
    assert np.array_equal(a, b)
    with pytest.raises(ValueError, match="Argument 'size' cannot be negative."):
        ext._native_step_call(twin._native_step, -1, u, a, 0, True, False)
    with pytest.raises(TypeError, match=r"Array 'outputs' must be complex \(np.complex128\)"):
        ext._native_step_call(twin._native_step, 2, u, np.zeros(2), 0, True, False)
    with pytest.raises(TypeError, match=r"'_native_step' must be a tuple \(address, context, state, cstate\)."):
        ext._native_step_call([1, 2, 3, 4], 2, u, a, 0, True, False)


def test_setup_inside_a_run_keeps_the_runs_delay_lines():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        component = kelvara.Component("c")

    class Resetting(Delayed):
        def step_single(self, inputs, outputs, time_index, update_state, shutdown):
            if time_index == 1:
                self.setup(component, 1.0, show_progress=False)  # frees the stepper's delay lines
            super().step_single(inputs, outputs, time_index, update_state, shutdown)

    stepper = Resetting(2)
    u = np.arange(1, 6, dtype=float)
    series = TimeSeries({"a": u}, 1.0)
    assert np.array_equal(stepper.step(series, show_progress=False)["a"], [0, 0, 1, 2, 3])
    # The set-up freed the lines: the next run starts from fresh ones.
    assert np.array_equal(stepper.step(series, show_progress=False)["a"], [0, 0, 1, 2, 3])


def test_expression_and_model_contexts_stay_alive_with_the_binding():
    @STEP
    def reads_context(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
        return 0 if context else 9

    expression = kelvara.Expression("u", "2 * u")
    stepper = Bound()
    stepper.entry = reads_context
    before = sys.getrefcount(expression)
    stepper.bind_native(ctypes.cast(reads_context, ctypes.c_void_p).value, ("a",), context=expression)
    assert sys.getrefcount(expression) == before + 1 and stepper._native_step[1] != 0
    stepper.step(steps=2, time_step=1.0, show_progress=False)
    stepper._native_step = None
    assert sys.getrefcount(expression) == before
    with pytest.raises(TypeError):
        stepper.bind_native(ctypes.cast(reads_context, ctypes.c_void_p).value, ("a",), context="text")


def test_keys_changed_after_the_delay_lines_were_made_are_refused():
    stepper = Delayed(1)
    stepper.step(steps=2, time_step=1.0, show_progress=False)
    stepper.keys = ("a", "b", "c")
    with pytest.raises(RuntimeError, match="keys changed since its delay lines were made"):
        stepper.step(steps=2, time_step=1.0, show_progress=False)


def test_binding_keeps_the_context_model_it_was_given_when_the_model_is_reinitialised():
    stepper = Bound()
    model = filter_model()
    stepper.bind_native(model._native_step[0], model.keys, context=model)
    model.__init__(PoleResidueMatrix([], {("x", "y"): [1.0]}), 1e-12)
    series = TimeSeries({"a": np.linspace(0, 1, 50), "b": np.ones(50)}, 1e-12)
    expected = filter_model().step(series, show_progress=False)
    result = stepper.step(series, show_progress=False)
    for key in ("a", "b"):
        assert np.array_equal(result[key], expected[key])


# A block form's result is zeroed a block at a time, before the kernel writes it: an output it does
# not write, and a run without samples, are zero after earlier results of the same size were freed.
@pytest.mark.parametrize("keys, steps", [(("in", "out", "zz"), 5000), (("in", "out"), 0)])
def test_results_of_block_forms_start_from_zero(keys, steps):
    state = np.zeros(26)
    state[[0, 1, 2, 9]] = (1, 0.8, 1, 1)
    stepper = Bound()
    stepper.bind_native("photodiode", keys, state=state, cstate=np.array([0.5 + 0j]))
    columns = {"in": np.full(5000, 2 + 1j), "zz": np.full(5000, 3j)}
    inputs = TimeSeries({key: columns[key] for key in keys if key in columns}, 1.0)
    for _ in range(3):
        stepper.step(inputs, show_progress=False)
    result = stepper.step(inputs if steps else None, steps=steps, time_step=1.0, show_progress=False)
    expected = {"in": 0.5 * (2 + 1j), "out": 0.8 * 5 + 0j, "zz": 0j} if steps else dict.fromkeys(keys, 0j)
    for key in keys:
        np.testing.assert_array_equal(result[key], np.full(max(steps, 1), expected[key]))


# A photodiode writes both its ports at every sample, so its result is written in place without
# zeros ahead of it: results of the same size freed before it, holding other values, leave nothing
# in it (the last block short of the others included).
@pytest.mark.parametrize("steps", [1, 1024, 1025, 5000])
def test_results_written_whole_by_block_forms_hold_only_their_samples(steps):
    def run(value):
        state = np.zeros(26)
        state[[0, 1, 2, 9]] = (1, 0.8, 1, 1)
        stepper = Bound()
        stepper.bind_native("photodiode", ("in", "out"), state=state, cstate=np.array([0.5 + 0j]))
        return stepper.step(TimeSeries({"in": np.full(steps, value)}, 1.0), show_progress=False)

    for _ in range(3):
        run(np.nan)
    result = run(2 + 1j)
    np.testing.assert_array_equal(result["in"], np.full(steps, 0.5 * (2 + 1j)))
    np.testing.assert_array_equal(result["out"], np.full(steps, 0.8 * 5 + 0j))
