import threading

import pytest

from kelvara import Component, LumpedModel, Model, SMatrix, TimeStepper
from kelvara import extension as ext

TECHNOLOGY = ext.basic_technology()


def matrix(frequencies):
    return SMatrix(list(frequencies), {("P0@0", "P1@0"): [0.5j] * len(frequencies)})


class CircuitModel(Model):
    def __init__(self, *, tag="", runner=None):
        super().__init__(tag=tag)
        self.runner = runner
        self.calls = []

    def start(self, component, frequencies, **kwargs):
        self.calls.append((component, list(frequencies), kwargs))
        return self.runner if self.runner is not None else matrix(frequencies)


class Silent(CircuitModel):
    def start(self, component, frequencies, **kwargs):
        return None


class Recording(TimeStepper):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def setup_state(self, **kwargs):
        self.received = kwargs


def component():
    return Component("c", technology=TECHNOLOGY)


def test_component_without_models():
    c = component()
    assert c.models == {} and c.active_model is None and c.active_model_name is None
    assert c.select_active_model("optical") is None
    with pytest.raises(RuntimeError, match="^No active model found in component 'c'.$"):
        c.s_matrix([1e14])


@pytest.mark.parametrize("set_active, optical, electrical", [
    (True, "m", "m"),
    (False, None, None),
    (None, None, None),
    ("optical", "m", None),
    ("electrical", None, "m"),
])
def test_add_model_set_active(set_active, optical, electrical):
    c = component()
    model = CircuitModel()
    assert c.add_model(model, "m", set_active=set_active) == "m"
    assert c.models == {"m": model}
    assert (c.select_active_model("optical") is model) == (optical == "m")
    assert (c.select_active_model("electrical") is model) == (electrical == "m")
    expected = {k: v for k, v in (("optical", optical), ("electrical", electrical)) if v}
    if optical == electrical:
        expected = optical
    assert c.active_model_name == expected


@pytest.mark.parametrize("set_active", [1, 0, "Optical", "both", 1.0])
def test_add_model_refuses_other_set_active_values_before_adding(set_active):
    c = component()
    with pytest.raises(TypeError, match='^Argument \'set_active\' must be "optical", "electrical", True, or '
                                        'False.$'):
        c.add_model(CircuitModel(), "m", set_active=set_active)
    assert c.models == {}


def test_automatic_names_come_from_the_class_name():
    c = component()
    assert [c.add_model(CircuitModel()) for _ in range(3)] == ["Circuit", "Circuit1", "Circuit2"]

    class Model_(Model):
        pass

    class ShortModel(Model):
        pass

    assert c.add_model(Model_()) == "Model_"
    assert c.add_model([ShortModel(), ShortModel()]) == ["Short", "Short1"]


@pytest.mark.parametrize("base, suffix, noun", [(Model, "Model", "model"), (LumpedModel, "LumpedModel", "lumped model")])
def test_python_models_name_and_copy_by_their_base(base, suffix, noun):
    named = type("Coupler" + suffix, (base,), {})
    whole = type(suffix, (base,), {})

    class Initialised(base):
        def __deepcopy__(self, memo):
            return 3

    class Bare(base):
        def __init__(self, init=True):
            if init:
                super().__init__()

        def __deepcopy__(self, memo):
            return Bare(False)

    c = component()
    assert c.add_model([named(), whole()]) == ["Coupler", suffix]
    c.add_model(Initialised())
    with pytest.raises(TypeError, match=rf"^Method '__deepcopy__' from {noun} did not return a '{suffix}' subclass.$"):
        c.copy(deep=True)
    c = component()
    c.add_model(Bare())
    with pytest.raises(RuntimeError, match=rf"^{suffix} instance is not initialized in '__deepcopy__'. Ensure derived"):
        c.copy(deep=True)


@pytest.mark.parametrize("argument, error, message", [
    ("abc", TypeError, r"^Object 'model\[0\]' is not an instance of Model.$"),
    ({"a": 1}, TypeError, "^Argument 'model' must be a Model instance or a sequence of models.$"),
    (3, TypeError, "^Argument 'model' must be a Model instance or a sequence of models.$"),
])
def test_add_model_argument_errors(argument, error, message):
    with pytest.raises(error, match=message):
        component().add_model(argument, "x")


def test_sequences_are_named_by_index_and_keep_the_items_before_a_bad_one():
    c = component()
    first, second = CircuitModel(), CircuitModel()
    assert c.add_model([first, second], "arm") == ["arm0", "arm1"]
    assert c.active_model is second and c.active_model_name == "arm1"
    assert c.add_model((), "none") == []
    with pytest.raises(TypeError, match=r"^Object 'model\[1\]' is not an instance of Model.$"):
        c.add_model([first, None], "bad")
    assert list(c.models) == ["arm0", "arm1", "bad0"]


def test_active_model_shapes_and_removal():
    c = component()
    m, n = CircuitModel(), CircuitModel()
    c.add_model(m, "x", set_active="electrical")
    c.add_model(n, "y", set_active="optical")
    assert c.active_model_name == {"optical": "y", "electrical": "x"}
    assert c.active_model == {"optical": n, "electrical": m}
    assert c.remove_model("x") is m
    assert c.active_model_name == {"optical": "y"} and c.active_model == {"optical": n}
    assert c.remove_model("x") is None
    assert c.remove_model("y") is n
    assert c.active_model is None and c.active_model_name is None and c.models == {}
    # Different names that name no model give an empty dict.
    c.add_model(m, "z", set_active="optical")
    c.add_model(n, "w", set_active="electrical")
    c.remove_model("z")
    c.remove_model("w")
    assert c.active_model_name is None
    c.add_model(m, "z", set_active="optical")
    c.add_model(n, "w", set_active="electrical")
    c.remove_model("w")
    assert c.active_model_name == {"optical": "z"}


def test_activate_model():
    c = component()
    m, n = CircuitModel(), CircuitModel()
    c.add_model(m, "m")
    c.add_model(n, "n", set_active=False)
    assert c.activate_model("n", "electrical") is n
    assert c.active_model == {"optical": m, "electrical": n}
    assert c.activate_model("n") is n and c.active_model is n
    with pytest.raises(KeyError, match="No model with name 'q' found."):
        c.activate_model("q", 3)
    for bad in (3, "both", b"optical"):
        with pytest.raises(TypeError, match='^Argument \'classification\' must be "optical", "electrical", or '
                                            'None.$'):
            c.activate_model("m", bad)
    for member in (c.select_active_model, c.select_ports):
        with pytest.raises(ValueError, match="^Argument 'classification' must be one of 'electrical' or "
                                             "'optical'.$"):
            member("Optical")


def test_select_ports(restore_config):
    restore_config.default_technology = TECHNOLOGY
    c = component()
    c.add_port(ext.Port((0, 0), 0, "Strip"), "b")
    c.add_port(ext.Port((5, 0), 0, "CPW"), "e")
    beam = ext.GaussianPort((0, 0, 0), (1, 0, 0), 1)
    c.add_port(beam, "a")
    assert list(c.select_ports("optical")) == ["b", "a"] and c.select_ports("optical")["a"] is beam
    assert list(c.select_ports("electrical")) == ["e"]


@pytest.mark.parametrize("frequencies, classification", [
    ([1e9, 2e14], "electrical"),
    ([2e14, 3e14], "optical"),
    ([5.99e12], "electrical"),
    ([6e12], "optical"),
])
def test_s_matrix_uses_the_active_model_of_the_classification(frequencies, classification):
    c = component()
    optical, electrical = CircuitModel(tag="o"), CircuitModel(tag="e")
    c.add_model(optical, "o", set_active="optical")
    c.add_model(electrical, "e", set_active="electrical")
    result = c.s_matrix(frequencies, show_progress=False, model_kwargs={"k": 1})
    assert isinstance(result, SMatrix)
    used = electrical if classification == "electrical" else optical
    other = optical if used is electrical else electrical
    assert used.calls == [(c, frequencies, {"k": 1})] and other.calls == []


class KwargsDict(dict):
    pass


@pytest.mark.parametrize("frequencies, model_kwargs, error, message", [
    ([], {}, RuntimeError, "^Argument 'frequencies' cannot be empty.$"),
    ([1e14], None, TypeError, "^Extra arguments must be passed as a keyword arguments dict with string keys.$"),
    ([1e14], {1: 2}, TypeError, "^Extra arguments must be passed as a keyword arguments dict with string keys.$"),
    ([1e14], KwargsDict(a=1), TypeError,
     "^Extra arguments must be passed as a keyword arguments dict with string keys.$"),
    (None, {}, TypeError, "^'frequencies' cannot be 'None'.$"),
])
def test_s_matrix_argument_errors_come_before_any_run(frequencies, model_kwargs, error, message):
    c = component()
    model = CircuitModel()
    c.add_model(model, "m")
    with pytest.raises(error, match=message):
        c.s_matrix(frequencies, model_kwargs=model_kwargs)
    assert model.calls == []


def test_s_matrix_errors_of_the_models():
    c = component()
    c.add_model(CircuitModel(), "o", set_active="optical")
    with pytest.raises(RuntimeError, match="^No active electrical model found in component 'c'.$"):
        c.s_matrix([1e9])
    # A Python error raised by the model propagates as raised.
    c.add_model(Silent(), "e", set_active="electrical")
    with pytest.raises(AttributeError, match="status"):
        c.s_matrix([1e9], show_progress=False)


@pytest.mark.parametrize("carrier, electrical", [(0.0, True), (2e14, False), (1e9, True)])
def test_setup_time_stepper_classification(carrier, electrical):
    c = component()
    optical, electrical_model = CircuitModel(), CircuitModel()
    optical.time_stepper = Recording(k=1)
    electrical_model.time_stepper = Recording(k=2)
    c.add_model(optical, "o", set_active="optical")
    c.add_model(electrical_model, "e", set_active="electrical")
    stepper = c.setup_time_stepper(1e-12, carrier_frequency=carrier, show_progress=False,
                                   time_stepper_kwargs={"x": 1})
    template = electrical_model.time_stepper if electrical else optical.time_stepper
    assert isinstance(stepper, Recording) and stepper == template and stepper is not template
    assert stepper.received == {"component": c, "time_step": 1e-12, "carrier_frequency": carrier,
                                "show_progress": False, "x": 1}


def test_setup_time_stepper_errors():
    c = component()
    with pytest.raises(RuntimeError, match="^No active electrical model found in component 'c'.$"):
        c.setup_time_stepper(1e-12)
    model = CircuitModel()
    model.time_stepper = Recording()
    c.add_model(model, "m")
    with pytest.raises(TypeError, match="^'kwargs' must be a dictionary.$"):
        c.setup_time_stepper(1e-12, time_stepper_kwargs=[1])


def test_runs_polled_from_two_threads_while_a_third_removes_the_model():
    class Runner:
        def __init__(self):
            self.status = {"message": "running", "progress": 0}
            self.s_matrix = matrix([1e14])

    runners = []

    class Slow(CircuitModel):
        def start(self, component, frequencies, **kwargs):
            runner = Runner()
            runners.append(runner)
            return runner

    c = component()
    c.add_model(Slow(), "m")
    results, errors = [], []

    def request():
        try:
            results.append(c.s_matrix([1e14], show_progress=False))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def remove():
        while len(runners) < 2:
            threading.Event().wait(0.01)
        c.remove_model("m")
        for runner in runners:
            runner.status = {"message": "success", "progress": 100}

    threads = [threading.Thread(target=request), threading.Thread(target=request), threading.Thread(target=remove)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(20)
    assert errors == [] and len(results) == 2 and c.models == {}


@pytest.mark.parametrize("method", ["select_ports", "select_active_model"])
@pytest.mark.parametrize("initialised, argument, error, message", [
    (True, "x", ValueError, r"^Argument 'classification' must be one of 'electrical' or 'optical'.$"),
    (True, 3, TypeError, r"argument 1 must be str, not int$"),
    (False, "x", RuntimeError, r"^'kelvara.Component' object is not initialized.$"),
    (False, 3, TypeError, r"argument 1 must be str, not int$"),
])
def test_selection_argument_errors(method, initialised, argument, error, message):
    c = component() if initialised else Component.__new__(Component)
    with pytest.raises(error, match=message):
        getattr(c, method)(argument)
