import copy
import math
import os
import signal
import threading

import pytest

import kelvara
from kelvara import Component, Model, SMatrix, TimeStepper
from kelvara import extension as ext

FREQUENCIES = [1e14]
TECHNOLOGY = ext.basic_technology()
START = "Starting\u2026\r"


def component():
    return Component("c", technology=TECHNOLOGY)


def matrix(frequencies=FREQUENCIES):
    return SMatrix(list(frequencies), {("P0@0", "P1@0"): [0.5j] * len(frequencies)})


class Runner:
    """Reports the statuses in order (the last one repeats), then its S matrix."""

    def __init__(self, statuses, result=None):
        self.statuses = list(statuses)
        self.polls = 0
        self.s_matrix = matrix() if result is None else result

    @property
    def status(self):
        status = self.statuses[min(self.polls, len(self.statuses) - 1)]
        self.polls += 1
        return status


class CustomModel(Model):
    def __init__(self, *, coeff=1, runner=None):
        super().__init__(coeff=coeff)
        self.runner = runner
        self.received = None

    def start(self, component, frequencies, **kwargs):
        self.received = kwargs
        return self.runner if self.runner is not None else matrix(frequencies)


class Unregistered(Model):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def start(self, component, frequencies, **kwargs):
        return matrix(frequencies)


class NoSuper(Model):
    def __init__(self, **kwargs):
        pass


class Stepper(TimeStepper):
    def __init__(self, *, k=0.5):
        super().__init__(k=k)


def running(progress):
    return {"message": "running", "progress": progress}


SUCCESS = {"message": "success", "progress": 100}


def run(model, show_progress=True):
    return model.s_matrix(component(), FREQUENCIES, show_progress=show_progress)


# ---- progress output of the run protocol ----

def test_direct_s_matrix_prints_start_and_success_without_sleeping(capfd):
    result = run(CustomModel())
    assert result == matrix()
    assert capfd.readouterr().out == START + "Progress: 100% \n"
    assert len(START.encode()) == 12


def test_three_running_polls_turn_the_spinner(capfd):
    model = CustomModel(runner=Runner([running(10), running(20), running(30), SUCCESS]))
    assert run(model) == matrix()
    assert capfd.readouterr().out == (START + "Progress: 10% \\\r" + "Progress: 20% |\r" + "Progress: 30% /\r"
                                      + "Progress: 100% \n")


@pytest.mark.parametrize("progress, shown", [(150.7, 100), (-3, 0), (42.9, 42), (math.nan, 0), (math.inf, 100),
                                             (-math.inf, 0), (1e300, 100)])
def test_progress_is_truncated_and_clamped(capfd, progress, shown):
    run(CustomModel(runner=Runner([running(progress), SUCCESS])))
    assert capfd.readouterr().out == START + f"Progress: {shown}% \\\r" + "Progress: 100% \n"


def test_nothing_is_printed_without_progress(capfd):
    run(CustomModel(runner=Runner([running(5), SUCCESS])), show_progress=False)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "status, error, message, last_line",
    [
        ({"message": "done", "progress": 100}, RuntimeError,
         "Model status 'message' must be one of 'success', 'error', or 'running' (found 'done').",
         "Progress: error\n"),
        ({"message": "running"}, RuntimeError,
         "Model status dictionary must contain keys 'message' and 'progress'.", ""),
        ([], TypeError, "Model status must be a dictionary.", ""),
        ({"message": "running", "progress": "x"}, TypeError,
         "Model status 'progress' must be a number in the range 0-100.", ""),
        ({"message": 3, "progress": 1}, RuntimeError,
         "Model status 'message' must be one of 'success', 'error', or 'running'.", ""),
        ({"message": "error", "progress": 1, "tasks": {"a": {"error": "boom"}, "b": {}}}, RuntimeError,
         "Model run resulted in error: \nError from task a: boom", "Progress: error\n"),
        ({"message": "error", "progress": 1, "error": "bad", "tasks": {"a": {"error": "boom"}}}, RuntimeError,
         "Model run resulted in error: bad", "Progress: error\n"),
        ({"message": "error", "progress": 1}, RuntimeError, "Model run resulted in error.", "Progress: error\n"),
    ],
    ids=["unknown-message", "no-progress", "not-a-dict", "progress-not-number", "message-not-str",
         "task-errors", "error-entry", "no-detail"],
)
def test_run_status_errors(capfd, status, error, message, last_line):
    with pytest.raises(error) as raised:
        run(CustomModel(runner=Runner([status])))
    assert str(raised.value) == message
    assert capfd.readouterr().out == START + last_line


@pytest.mark.parametrize("result", [None, 3])
def test_finished_runner_must_hold_an_s_matrix(result):
    runner = Runner([SUCCESS])
    runner.s_matrix = result
    with pytest.raises(TypeError, match="^Attribute 's_matrix' from model result is not an SMatrix instance.$"):
        run(CustomModel(runner=runner))


def test_start_without_status_propagates_attribute_error(capfd):
    class NoneModel(CustomModel):
        def start(self, component, frequencies, **kwargs):
            return None

    with pytest.raises(AttributeError):
        run(NoneModel())
    assert capfd.readouterr().out == START


def test_keyword_arguments_reach_start_and_must_be_a_dict():
    model = CustomModel()
    model.s_matrix(component(), FREQUENCIES, show_progress=False, model_kwargs={"x": 1})
    assert model.received == {"x": 1}

    class Sub(dict):
        pass

    with pytest.raises(TypeError, match="^Extra arguments must be passed as a keyword arguments dict.$"):
        model.s_matrix(component(), FREQUENCIES, model_kwargs=Sub())


def test_lock_is_released_while_polling():
    # The status is a plain attribute, so reading it runs no Python code: the other thread can only
    # finish the run while the protocol waits without the interpreter lock.
    class Plain:
        status = running(0)
        s_matrix = matrix()

    runner = Plain()
    started = threading.Event()

    def finish():
        started.wait(10)
        runner.status = SUCCESS

    thread = threading.Thread(target=finish)
    thread.start()

    class Model_(CustomModel):
        def start(self, component, frequencies, **kwargs):
            started.set()
            return runner

    try:
        assert run(Model_(), show_progress=False) == matrix()
    finally:
        thread.join(10)


@pytest.mark.parametrize("signum, handler, error", [
    (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
    (signal.SIGUSR1, None, ArithmeticError),
])
def test_a_signal_during_polling_ends_the_run(capfd, signum, handler, error):
    def raise_error(*_):
        raise ArithmeticError("interrupted")

    previous = signal.signal(signum, handler or raise_error)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signum))
    runner = Runner([running(1)])
    try:
        timer.start()
        with pytest.raises(error):
            run(CustomModel(runner=runner))
    finally:
        timer.cancel()
        signal.signal(signum, previous)
    assert capfd.readouterr().out.endswith("Progress: error\n")
    assert runner.polls < 20


class Replacing:
    """Empties `owner` when converted, then makes strings of the size the freed values had, so a
    value read from `owner` before the conversion and used after it would show one of them."""

    made = []

    def __init__(self, owner):
        self.owner = owner

    def replace(self):
        self.owner.clear()
        Replacing.made.extend("".join(["zzzz", "zzz", str(i % 10)]) for i in range(50))

    def __float__(self):
        self.replace()
        return 50.0

    def __str__(self):
        self.replace()
        return "a"


def test_status_values_outlive_the_status_code_they_run():
    status = {"message": "".join(["runn", "ing"])}
    status["progress"] = Replacing(status)
    model = CustomModel(runner=Runner([status, SUCCESS]))
    assert run(model, show_progress=False) == matrix()

    task = {"error": "".join(["bo", "om"])}
    failed = {"message": "error", "progress": 1, "tasks": {Replacing(task): task}}
    with pytest.raises(RuntimeError) as raised:
        run(CustomModel(runner=Runner([failed])), show_progress=False)
    assert str(raised.value) == "Model run resulted in error: \nError from task a: boom"


def test_estimate_cost_sums_task_costs():
    tasks = {"a": {"estimated_cost": 1.5}, "b": {"estimated_cost": 2}, "c": 7, "d": {}}
    model = CustomModel(runner=Runner([running(0), {"message": "success", "progress": 100, "tasks": tasks}]))
    assert model.estimate_cost(component(), FREQUENCIES) == 3.5
    assert model.received == {"cost_estimation": True}
    assert CustomModel().estimate_cost(component(), FREQUENCIES) == 0.0


# ---- the Model type ----

def test_init_is_keyword_only_and_update_reruns_it():
    with pytest.raises(RuntimeError, match=r"^'Model.__init__\(\)' takes no positional arguments. Use keyword "
                                           r"arguments only in 'super\(\).__init__\(...\)'.$"):
        Model(1)
    model = CustomModel(coeff=1)
    stepper = Stepper()
    model.time_stepper = stepper
    identity = model._id
    assert model.parametric_function == "__init__"
    assert model.update(coeff=2) is model
    assert model.parametric_kwargs == {"coeff": 2}
    assert model.time_stepper is stepper and model._id == identity


@pytest.mark.parametrize("member, use", [
    ("s_matrix", lambda m: m.s_matrix(component(), [1])),
    ("setup_time_stepper", lambda m: m.setup_time_stepper(component(), 1e-12)),
    ("update", lambda m: m.update()),
    ("__copy__", copy.copy),
    ("__deepcopy__", copy.deepcopy),
    ("time_stepper", lambda m: m.time_stepper),
    ("properties", lambda m: m.properties),
    ("_id", lambda m: m._id),
])
def test_members_of_an_uninitialized_model_name_themselves(member, use):
    with pytest.raises(RuntimeError) as raised:
        use(NoSuper())
    assert str(raised.value) == (f"Model instance is not initialized in '{member}'. Ensure derived __init__ "
                                 "calls super().__init__(...).")


def test_text_forms_and_uninitialized_comparison():
    model = NoSuper()
    assert repr(model) == "NoSuper(<uninitialized>)" and str(model) == "NoSuper"
    assert model != model and not (model == model)
    assert repr(CustomModel(coeff=1)) == "CustomModel(coeff=1)"
    assert str(CustomModel()) == "CustomModel"
    with pytest.raises(RuntimeError, match="^Model instance is not initialized. Ensure derived"):
        NoSuper().parametric_kwargs


def test_abstract_members_and_argument_checks():
    model = Model()
    with pytest.raises(NotImplementedError, match="^Classes derived from Model must implement a 'start' method.$"):
        model.start(component(), FREQUENCIES)
    with pytest.raises(NotImplementedError, match="'autograd_smatrix' method for autograd.$"):
        model.autograd_smatrix()
    assert model.transform((1, 2), rotation=3) is model
    with pytest.raises(RuntimeError, match="^Argument 'frequencies' cannot be empty.$"):
        model.s_matrix(None, [])
    with pytest.raises(TypeError, match="^'component' must be a Component instance.$"):
        model.s_matrix(None, [1])


def test_equality_compares_class_and_keywords_only():
    a, b = CustomModel(coeff=1), CustomModel(coeff=1)
    a.properties["x"] = 1
    assert a == b and a._id != b._id
    assert a != CustomModel(coeff=2)
    assert a != Unregistered(coeff=1)
    assert (a == 3) is False and (a != 3) is True
    with pytest.raises(TypeError):
        hash(a)


def test_copies_rebuild_the_class_and_copy_the_time_stepper():
    values = [1, 2]
    model = CustomModel(coeff=values)
    model.time_stepper = Stepper(k=0.25)
    model.properties["x"] = 1
    shallow, deep = copy.copy(model), copy.deepcopy(model)
    for other in (shallow, deep):
        assert type(other) is CustomModel and other == model
        assert other.time_stepper is not model.time_stepper and other.time_stepper == model.time_stepper
        assert "x" not in other.properties
    assert shallow.parametric_kwargs["coeff"] is values
    assert deep.parametric_kwargs["coeff"] == values and deep.parametric_kwargs["coeff"] is not values


def test_time_stepper_property_and_defaults(restore_config):
    model, other = CustomModel(), Unregistered()
    first, second = Stepper(k=1), Stepper(k=2)
    ext.config.default_time_steppers = {}
    with pytest.raises(RuntimeError, match="^No default time stepper defined.$"):
        model.time_stepper
    ext.config.default_time_steppers = {"CustomModel": first, "*": second}
    assert model.time_stepper is first and other.time_stepper is second
    with pytest.raises(TypeError, match="^'time_stepper' must be an instance of the TimeStepper class or None.$"):
        model.time_stepper = 3
    model.time_stepper = second
    assert model.time_stepper is second
    model.time_stepper = None
    assert model.time_stepper is first


def test_setup_time_stepper_copies_and_sets_up(restore_config):
    class Recording(TimeStepper):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

        def setup_state(self, **kwargs):
            self.received = kwargs

    model = CustomModel()
    template = Recording(k=3)
    model.time_stepper = template
    target = component()
    first = model.setup_time_stepper(target, 1e-12, carrier_frequency=2e14, time_stepper_kwargs={"x": 1})
    second = model.setup_time_stepper(target, 1e-12)
    assert first is not second and first is not template and first == template
    assert first.received == {"component": target, "time_step": 1e-12, "carrier_frequency": 2e14,
                              "show_progress": True, "x": 1}
    assert not hasattr(template, "received")
    ext.config.default_time_steppers = {}
    with pytest.raises(RuntimeError, match="^No default time stepper provided.$"):
        Unregistered().setup_time_stepper(target, 1e-12)


# ---- registry and records ----

def test_register_model_class(registry):
    class Custom(Model):
        pass

    assert kelvara.register_model_class() is None
    assert kelvara.register_model_class(CustomModel, Custom) is None
    assert registry["CustomModel"] is CustomModel and registry["Custom"] is Custom
    with pytest.raises(TypeError):
        kelvara.register_model_class(CustomModel())
    with pytest.raises(TypeError, match="^Argument 0 is not a subclass of 'Model'.$"):
        kelvara.register_model_class(int)
    del registry["Custom"]
    with pytest.raises(TypeError, match="^Argument 2 is not a subclass of 'Model'.$"):
        kelvara.register_model_class(CustomModel, Custom, int)
    assert registry["Custom"] is Custom


def kvx_round_trip(tmp_path, *objects):
    path = tmp_path / "models.kvx"
    ext.write_kvx(str(path), *objects)
    return ext.load_full_kvx(str(path))


def json_round_trip(*objects):
    _, data = ext._export(*objects)
    loaded, _ = ext._import(byte_repr=data)
    return loaded


@pytest.mark.parametrize("form", ["kvx", "json"])
def test_registered_models_round_trip(registry, tmp_path, form):
    kelvara.register_model_class(CustomModel)
    variable = kelvara.RandomVariable("v", value=1.0, stdev=0.1)
    model = CustomModel(coeff=[1, 2.5, "x"])
    model.random_variables = [variable]
    if form == "kvx":
        (loaded,) = kvx_round_trip(tmp_path, model)
    else:
        (loaded,) = json_round_trip(model)
    assert type(loaded) is CustomModel and loaded is not model
    assert loaded == model and loaded.parametric_kwargs == {"coeff": [1, 2.5, "x"]}
    assert [v.name for v in loaded.random_variables] == ["v"]


def test_loading_uses_the_latest_registration_and_refuses_unknown_classes(registry, tmp_path):
    model = Unregistered(a=1)
    with pytest.raises(RuntimeError, match="^Model class 'Unregistered' not found in register: use the "
                                           "'register_model_class' function"):
        kvx_round_trip(tmp_path, model)

    class Unregistered2(Model):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

    Unregistered2.__name__ = "Unregistered"
    kelvara.register_model_class(Unregistered2)
    (loaded,) = kvx_round_trip(tmp_path, model)
    assert type(loaded) is Unregistered2


@pytest.mark.parametrize("factory, message", [
    (lambda **kwargs: None, "Object created by 'Broken' must be an instance of 'Model'."),
    (lambda **kwargs: NoSuper(), "Object created by 'Broken' holds no initialized model"),
])
def test_registered_class_must_build_a_model(registry, tmp_path, factory, message):
    class Broken(Model):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

    model = Broken(a=1)
    ext._model_registry["Broken"] = factory
    with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        kvx_round_trip(tmp_path, model)


def test_a_stored_model_without_parametric_data_is_refused(registry):
    import json

    kelvara.register_model_class(CustomModel)
    _, data = ext._export(CustomModel(coeff=1))
    document = json.loads(data)
    (stored,) = [value for value in document["data"].values() if value.get("type") == 24]
    stored["parametric_data"] = None
    with pytest.raises(RuntimeError, match="^Model of class 'CustomModel' stored without parametric data cannot "
                                           "be rebuilt.$"):
        ext._import(byte_repr=json.dumps(document).encode())
