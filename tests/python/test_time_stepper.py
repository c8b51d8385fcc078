import copy
import gc
import json
import os
import signal
import threading
import weakref

import pytest

import kelvara
from kelvara import Component, Model, SMatrix, TimeStepper
from kelvara import extension as ext

TECHNOLOGY = ext.basic_technology()


class CustomTimeStepper(TimeStepper):
    def __init__(self, *, k=0.5, status=None, extra=None):
        super().__init__(k=k) if extra is None else super().__init__(k=k, extra=extra)
        self.status_object = status
        self.received = None

    def setup_state(self, **kwargs):
        self.received = kwargs
        return self.status_object


class NoSuper(TimeStepper):
    def __init__(self, **kwargs):
        pass


class Raising(TimeStepper):
    def __init__(self, **kwargs):
        raise ValueError("no building here")


class Status:
    """Reports the statuses in order (the last one repeats)."""

    def __init__(self, *statuses):
        self.statuses = statuses
        self.polls = 0

    @property
    def status(self):
        status = self.statuses[min(self.polls, len(self.statuses) - 1)]
        self.polls += 1
        return status


def running(progress):
    return {"message": "running", "progress": progress}


SUCCESS = {"message": "success", "progress": 100}


def component():
    return Component("c", technology=TECHNOLOGY)


@pytest.fixture
def stepper_registry():
    """The time-stepper class registry, put back as it was after the test."""
    registry = ext._time_stepper_registry
    saved = dict(registry)
    yield registry
    registry.clear()
    registry.update(saved)


# ---- the type ----

def test_keyword_only_initialiser_text_forms_and_update():
    with pytest.raises(RuntimeError, match=r"^'TimeStepper.__init__\(\)' takes no positional arguments. Use keyword "
                                           r"arguments only in 'super\(\).__init__\(...\)'.$"):
        TimeStepper(1)
    stepper = CustomTimeStepper()
    assert stepper.parametric_function == "__init__"
    assert stepper.parametric_kwargs == {"k": 0.5}
    assert repr(stepper) == "CustomTimeStepper(k=0.5)" and str(stepper) == "CustomTimeStepper"
    assert stepper.update(k=0.2) is stepper and stepper.parametric_kwargs == {"k": 0.2}
    identity = stepper._id
    stepper.properties = kelvara.Properties(x=1)
    stepper.update(extra=[1])
    assert stepper.parametric_kwargs == {"k": 0.2, "extra": [1]} and stepper._id == identity
    assert stepper.properties == kelvara.Properties(x=1)
    base = TimeStepper()
    assert base.parametric_kwargs == {} and repr(base) == "TimeStepper()" and base.setup_state(x=1) is None
    assert TimeStepper(a=1) == TimeStepper(a=1) != TimeStepper(a=2)


@pytest.mark.parametrize("kwargs, error, message", [
    ({1: 2}, RuntimeError, "Invalid 'parametric_kwargs' key in time stepper."),
    ("not a dict", TypeError, "Value assigned to 'parametric_kwargs' must be a dictionary."),
])
def test_repr_errors(kwargs, error, message):
    stepper = CustomTimeStepper()
    with pytest.raises(error, match="^" + message + "$"):
        stepper.parametric_kwargs = kwargs
        repr(stepper)


def test_repr_of_a_failing_value_repr_raises_its_error():
    class Bad:
        def __repr__(self):
            raise ArithmeticError("no text")

    with pytest.raises(ArithmeticError, match="^no text$"):
        repr(TimeStepper(a=Bad()))


@pytest.mark.parametrize("result", [3, None, b"text"])
def test_repr_of_a_value_repr_that_is_no_str(result):
    class Odd:
        def __repr__(self):
            return result

    for owner in (TimeStepper(a=Odd()), kelvara.Model(a=Odd())):
        with pytest.raises(RuntimeError, match=r"^Invalid value repr\.$"):
            repr(owner)


def test_copies_and_equality():
    stepper = CustomTimeStepper(k=[1, 2])
    stepper.path_delays = {("a", "b"): 1}
    shallow = copy.copy(stepper)
    assert type(shallow) is CustomTimeStepper and shallow is not stepper and shallow == stepper
    assert shallow.parametric_kwargs["k"] is stepper.parametric_kwargs["k"] and shallow.path_delays is None
    memo = {}
    deep = copy.deepcopy(stepper, memo)
    assert deep == stepper and deep.parametric_kwargs["k"] is not stepper.parametric_kwargs["k"]
    assert memo[id(stepper.parametric_kwargs["k"])] is deep.parametric_kwargs["k"]
    with pytest.raises(TypeError, match="^Deepcopy memo must be a dictionary.$"):
        stepper.__deepcopy__([])
    assert stepper != CustomTimeStepper(k=[1, 3])
    assert (stepper == 3) is False and (stepper != 3) is True
    with pytest.raises(TypeError):
        stepper < stepper
    with pytest.raises(TypeError):
        hash(stepper)
    # A class that hands its keywords straight to the base initialiser: the copy stores a dictionary
    # of its own.
    plain = TimeStepper(a=1)
    copy.copy(plain).parametric_kwargs["a"] = 2
    assert plain.parametric_kwargs == {"a": 1}
    # Ids, properties and state do not count.
    other = CustomTimeStepper(k=[1, 2])
    other.properties = kelvara.Properties(a=1)
    other.anything = 4
    assert other == stepper


@pytest.mark.parametrize("use", [
    repr, copy.copy, copy.deepcopy, lambda s: s.update(k=1), lambda s: s == s, lambda s: s.properties,
    lambda s: s._id, lambda s: s.parametric_kwargs, lambda s: s.setup(component(), 1e-12),
])
def test_an_instance_without_core_refuses(use):
    with pytest.raises(RuntimeError, match="not initialized"):
        use(NoSuper())


@pytest.mark.parametrize("name", ["properties", "_id"])
def test_deleting_properties_or_id_is_refused(name):
    stepper = CustomTimeStepper()
    stepper.properties = kelvara.Properties(x=1)
    identity = stepper._id
    with pytest.raises(TypeError):
        delattr(stepper, name)
    assert stepper.properties == kelvara.Properties(x=1) and stepper._id == identity


def test_path_delays():
    stepper = CustomTimeStepper()
    assert stepper.path_delays is None
    delays = {("a", "b"): 0, ("a", "c"): 2}
    stepper.path_delays = delays
    assert stepper.path_delays is delays
    for value, error, message in [
        ({("a", "b"): -1}, ValueError, "'path_delays' values cannot be negative."),
        ({"a": 1}, TypeError, "'path_delays' keys must be (input key, output key) tuples."),
        ({("a", 1): 1}, TypeError, "'path_delays' keys must be (input key, output key) tuples."),
        ({("a", "b", "c"): 1}, TypeError, "'path_delays' keys must be (input key, output key) tuples."),
        ([1], TypeError, "'path_delays' must be None or a dict mapping (input key, output key) tuples to delays "
                         "in time steps."),
        ({("a", "b"): "x"}, TypeError, None),
    ]:
        with pytest.raises(error) as caught:
            stepper.path_delays = value
        if message:
            assert str(caught.value) == message
        assert stepper.path_delays is delays
    del stepper.path_delays
    assert stepper.path_delays is None


def test_collector_frees_a_stepper_held_only_by_itself():
    stepper = CustomTimeStepper()
    stepper.cycle = stepper
    stepper.path_delays = {("a", "b"): 1}
    ref = weakref.ref(stepper)
    del stepper
    gc.collect()
    assert ref() is None

    # A stored keyword argument that refers back to the stepper.
    stepper = CustomTimeStepper(k=[])
    stepper.parametric_kwargs["k"].append(stepper)
    ref = weakref.ref(stepper)
    del stepper
    gc.collect()
    assert ref() is None

    # A model that holds the core keeps its instance alive.
    class Holder(Model):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

    model = Holder()
    kept = CustomTimeStepper(k=[3])
    kept.parametric_kwargs["k"].append(kept)
    model.time_stepper = kept
    ref = weakref.ref(kept)
    del kept
    gc.collect()
    assert ref() is not None and model.time_stepper.parametric_kwargs["k"][0] == 3
    model.time_stepper = None
    gc.collect()
    assert ref() is None


# ---- setup and polling ----

def test_setup_passes_its_arguments_to_setup_state(capfd):
    stepper = CustomTimeStepper()
    target = component()
    assert stepper.setup(target, 1e-12, carrier_frequency=2e14, show_progress=False, x=1, time_step=5) is stepper
    assert stepper.received == {"component": target, "time_step": 1e-12, "carrier_frequency": 2e14,
                                "show_progress": False, "x": 1}
    assert stepper._verilog_a_component is target and stepper._verilog_a_time_step == 1e-12
    assert stepper._verilog_a_carrier_frequency == 2e14
    stepper.setup(component=target, time_step=2e-12)
    assert stepper.received["time_step"] == 2e-12 and stepper.received["show_progress"] is True
    assert stepper.received["carrier_frequency"] == 0.0
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((None, 0), {}, ValueError, "'time_step' must be positive."),
    ((None, -1), {"x": 1}, ValueError, "'time_step' must be positive."),
    ((None,), {}, RuntimeError, "Missing required argument 'time_step'."),
    ((None,), {"x": 1}, RuntimeError, "Missing required argument 'time_step'."),
    ((), {"time_step": 1e-12}, RuntimeError, "Missing required argument 'component'."),
    ((None,), {"carrier_frequency": -1}, ValueError, "'carrier_frequency' cannot be negative."),
    ((3, 1e-12), {}, TypeError, "Argument 'component' must be a Component instance."),
])
def test_setup_argument_errors(args, kwargs, error, message):
    args = tuple(component() if a is None else a for a in args)
    stepper = CustomTimeStepper()
    with pytest.raises(error, match="^" + message + "$"):
        stepper.setup(*args, **kwargs)
    assert stepper.received is None and not hasattr(stepper, "_verilog_a_time_step")


def test_polling_prints_progress_with_the_spinner(capfd):
    status = Status(running(10), running(20.7), running(150), SUCCESS)
    stepper = CustomTimeStepper(status=status)
    stepper.setup(component(), 1e-12)
    assert capfd.readouterr().out == "Progress: 10% /\rProgress: 20% |\rProgress: 100% \\\rProgress: 100% \n"
    assert status.polls == 4
    quiet = Status(running(10), SUCCESS)
    CustomTimeStepper(status=quiet).setup(component(), 1e-12, show_progress=False)
    assert capfd.readouterr().out == "" and quiet.polls == 2


@pytest.mark.parametrize("status, message", [
    ({"message": "done", "progress": 1},
     "Time stepper status 'message' must be one of 'success', 'error', or 'running' (found 'done')."),
    ({"message": "error", "progress": 1, "error": "boom"}, "Time stepper setup resulted in error: boom"),
    ({"message": "error", "progress": 1, "tasks": {"t1": {"error": "bad"}, "t2": {}}},
     "Time stepper setup resulted in error: \nError from task t1: bad"),
    ({"message": "error", "progress": 1}, "Time stepper setup resulted in error."),
])
def test_polling_errors(capfd, status, message):
    stepper = CustomTimeStepper(status=Status(running(5), status))
    with pytest.raises(RuntimeError) as caught:
        stepper.setup(component(), 1e-12)
    assert str(caught.value) == message
    assert capfd.readouterr().out == "Progress: 5% /\rProgress: error\n"
    assert not hasattr(stepper, "_verilog_a_component")


def test_a_malformed_status_ends_the_setup():
    stepper = CustomTimeStepper(status=Status([1]))
    with pytest.raises(TypeError, match="^Model status must be a dictionary.$"):
        stepper.setup(component(), 1e-12, show_progress=False)
    stepper = CustomTimeStepper(status=Status({"message": "running"}))
    with pytest.raises(RuntimeError, match="must contain keys 'message' and 'progress'"):
        stepper.setup(component(), 1e-12, show_progress=False)


def test_an_interrupt_ends_a_setup_that_never_finishes(capfd):
    status = Status(running(1))
    stepper = CustomTimeStepper(status=status)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            stepper.setup(component(), 1e-12)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    assert capfd.readouterr().out.endswith("Progress: error\n")
    assert status.polls < 20 and not hasattr(stepper, "_verilog_a_component")


def test_models_and_components_set_up_through_the_same_call(restore_config):
    class Simple(Model):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

        def start(self, component, frequencies, **kwargs):
            return SMatrix(list(frequencies), {})

    template = CustomTimeStepper(k=2, status=Status(SUCCESS))
    target = component()
    target.add_model(Simple(), "m")
    ext.config.default_time_steppers = {"*": template}
    made = target.setup_time_stepper(1e-12, carrier_frequency=1.9e14, show_progress=False,
                                     time_stepper_kwargs={"x": 2, "time_step": 9})
    assert made == template and made is not template
    assert made.received["x"] == 2 and made.received["time_step"] == 1e-12
    assert made._verilog_a_carrier_frequency == 1.9e14


# ---- registry and records ----

def test_register_time_stepper_class(stepper_registry):
    assert kelvara.register_time_stepper_class() is None
    with pytest.raises(TypeError, match="^Argument 1 is not a subclass of 'TimeStepper'.$"):
        kelvara.register_time_stepper_class(CustomTimeStepper, 3)
    assert stepper_registry["CustomTimeStepper"] is CustomTimeStepper
    with pytest.raises(TypeError, match="^Argument 0 is not a subclass of 'TimeStepper'.$"):
        kelvara.register_time_stepper_class(Model)


def kvx_round_trip(tmp_path, *objects):
    path = tmp_path / "steppers.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(*objects)
    stream.close()
    reader = kelvara.KvxStream(path)
    try:
        return reader.data()
    finally:
        reader.close()


def json_round_trip(*objects):
    _, data = ext._export(*objects)
    return ext._import(byte_repr=data)[0]


@pytest.mark.parametrize("form", ["kvx", "json"])
def test_registered_steppers_round_trip(stepper_registry, tmp_path, form):
    kelvara.register_time_stepper_class(CustomTimeStepper)
    variable = kelvara.RandomVariable("v", value=1.0, stdev=0.1)
    stepper = CustomTimeStepper(k=[1, 2.5, "x"])
    stepper.random_variables = [variable]
    stepper.properties = kelvara.Properties(note="s")
    loaded, again = kvx_round_trip(tmp_path, stepper, [stepper]) if form == "kvx" else json_round_trip(stepper)[:1] * 2
    assert type(loaded) is CustomTimeStepper and loaded is not stepper and loaded == stepper
    assert loaded.parametric_kwargs == {"k": [1, 2.5, "x"]}
    assert [v.name for v in loaded.random_variables] == ["v"]
    assert loaded.properties == kelvara.Properties(note="s")
    if form == "kvx":
        assert again[0] is loaded


def test_json_record_keys(stepper_registry):
    kelvara.register_time_stepper_class(CustomTimeStepper)
    _, data = ext._export(CustomTimeStepper(k=1))
    (stored,) = [v for v in json.loads(data)["data"].values() if v.get("type") == 31]
    assert list(stored) == ["name", "parametric_data", "properties", "type", "type_version"]
    assert stored["name"] == "CustomTimeStepper" and stored["properties"] is None
    assert stored["type_version"] == "0.0"
    assert set(stored["parametric_data"]) == {"function", "kwargs", "random_variables"}


@pytest.mark.parametrize("change, error, message", [
    (lambda v: v.update(type=30), RuntimeError, "Expected type 'TimeStepper', found 'TimeSeries'."),
    (lambda v: v.update(type=99), RuntimeError, "Expected type 'TimeStepper', found ''."),
    (lambda v: v.update(type="x"), RuntimeError, "type must be number"),
    (lambda v: v.update(parametric_data=None), RuntimeError, "Missing parametric data in time stepper."),
    (lambda v: v.update(name="Unknown"), RuntimeError,
     "TimeStepper class 'Unknown' not found in register: use the 'register_time_stepper_class' function to "
     "register the class before loading a kvx file."),
    (lambda v: v.update(name="Raising"), ValueError, "no building here"),
    (lambda v: v.update(name="NoSuper"), RuntimeError, "Object created by 'NoSuper' holds no initialized"),
    (lambda v: v.update(name="NotAStepper"), RuntimeError,
     "Object created by 'NotAStepper' must be an instance of 'TimeStepper'."),
    (lambda v: v.update(name=3), RuntimeError, "type must be string"),
    (lambda v: v.pop("properties"), RuntimeError, "properties"),
    (lambda v: v.update(type_version="9.9"), None, None),
])
def test_damaged_json_records(stepper_registry, change, error, message):
    kelvara.register_time_stepper_class(CustomTimeStepper, Raising, NoSuper)
    stepper_registry["NotAStepper"] = lambda **kwargs: 1
    _, data = ext._export(CustomTimeStepper(k=1))
    document = json.loads(data)
    (stored,) = [v for v in document["data"].values() if v.get("type") == 31]
    change(stored)
    if error is None:
        (loaded,) = ext._import(byte_repr=json.dumps(document).encode())[0]
        assert loaded == CustomTimeStepper(k=1)
        return
    with pytest.raises(error) as caught:
        ext._import(byte_repr=json.dumps(document).encode())
    assert message in str(caught.value)


def test_registry_object_made_at_start_is_used(stepper_registry, tmp_path):
    original = ext._time_stepper_registry
    try:
        ext._time_stepper_registry = {}
        kelvara.register_time_stepper_class(CustomTimeStepper)
        assert ext._time_stepper_registry == {} and original["CustomTimeStepper"] is CustomTimeStepper
        (loaded,) = kvx_round_trip(tmp_path, CustomTimeStepper(k=4))
        assert loaded.parametric_kwargs == {"k": 4}
    finally:
        ext._time_stepper_registry = original


def test_native_record_without_parametric_data_is_refused(stepper_registry, tmp_path):
    kelvara.register_time_stepper_class(CustomTimeStepper)
    path = tmp_path / "s.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(CustomTimeStepper(k=1))
    stream.close()
    data = bytearray(path.read_bytes())
    name = b"\x11CustomTimeStepper\x01"
    at = data.index(name) + len(name) - 1
    data[at] = 0
    path.write_bytes(bytes(data))
    reader = kelvara.KvxStream(path)
    with pytest.raises(RuntimeError, match="^Missing parametric data in time stepper.$"):
        reader.data()
    reader.close()


def test_native_record_with_a_class_name_beyond_the_data_is_refused(stepper_registry, tmp_path):
    kelvara.register_time_stepper_class(CustomTimeStepper)
    path = tmp_path / "s.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(CustomTimeStepper(k=1))
    stream.close()
    data = bytearray(path.read_bytes())
    # The length becomes a 9-byte varint whose value (the next 8 bytes) far exceeds the file.
    data[data.index(b"\x11CustomTimeStepper")] = 0xFF
    path.write_bytes(bytes(data))
    reader = kelvara.KvxStream(path)
    with pytest.raises(RuntimeError, match="^Unexpected end of data in kvx stream: corrupted or invalid file.$"):
        reader.data()
    reader.close()


def small_varint(value):
    """The native stream's varint of a value below 16512."""
    return bytes([value]) if value < 0x80 else bytes([0x80 | ((value - 0x80) & 0x3F), (value - 0x80) >> 6])


def read_small_varint(data, at):
    """(value, next position) of a one- or two-byte varint of the native stream."""
    if data[at] < 0x80:
        return data[at], at + 1
    assert data[at] < 0xC0
    return 0x80 + (data[at] & 0x3F) + (data[at + 1] << 6), at + 2


def test_every_truncation_of_a_native_stepper_record_is_refused(stepper_registry, tmp_path):
    kelvara.register_time_stepper_class(CustomTimeStepper)
    stepper = CustomTimeStepper(k=1)
    path = tmp_path / "s.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(stepper)
    stream.close()
    data = path.read_bytes()
    # Records run from the 26-byte header to the trailer, whose offset is in bytes 18 to 26 (the file
    # size in bytes 10 to 18); the stepper's record comes first. Trailer: root location (0: no
    # properties), type versions, the table of (location, type), the explicit objects, then the
    # configuration block (whose records stay where they are). A cut copy of the stepper's record is
    # appended after the other records, listed in the table and made the explicit object, so that
    # the records end inside it.
    trailer = int.from_bytes(data[18:26], "little")
    assert data[trailer] == 0
    at = trailer + 2 + data[trailer + 1]
    count_at = at
    count, at = read_small_varint(data, at)
    locations = []
    for _ in range(count):
        location, at = read_small_varint(data, at)
        locations.append(location)
        at += 1
    assert data[at:at + 3] == bytes([1, 26, 31])
    record = data[26:min([location for location in locations if location > 26] + [trailer])]

    def file_with(part):
        appended = small_varint(trailer) + b"\x1f"
        tail = (data[trailer:count_at] + small_varint(count + 1) + data[count_at + len(small_varint(count)):at] +
                appended + b"\x01" + appended + data[at + 3:])
        out = bytearray(data[:trailer] + part + tail)
        out[10:18] = len(out).to_bytes(8, "little")
        out[18:26] = (trailer + len(part)).to_bytes(8, "little")
        return bytes(out)

    results = []
    for end in range(len(record) + 1):
        path.write_bytes(file_with(record[:end]))
        reader = kelvara.KvxStream(path)
        try:
            (loaded,) = reader.data()
            results.append(loaded == stepper)
        except RuntimeError as error:
            results.append(str(error))
        finally:
            reader.close()
    # Every cut is refused. Inside the stepper's own part (type byte, properties location, class
    # name, flag) the stream ends; inside the parametric data its reader gives its own message.
    assert results[-1] is True and len(record) > 30
    end_of_data = "Unexpected end of data in kvx stream: corrupted or invalid file."
    own = 2 + 1 + len("CustomTimeStepper") + 1
    assert results[1:own + 1] == [end_of_data] * own
    assert set(results[own + 1:-1]) <= {end_of_data, "Unrecognized serialized data type: invalid or corrupted file."}
    assert isinstance(results[0], str)
