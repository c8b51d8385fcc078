import math
import re

import pytest

import kelvara
from kelvara import Component, Expression, Interpolator, PoleResidueMatrix, Port, TimeStepper
from kelvara import _verilog_a
from kelvara._verilog_a import _Signal

TECHNOLOGY = kelvara.extension.basic_technology()


class Keeper(TimeStepper):
    """Runs `script` with the export's builder; keeps the builder for the test."""

    def __init__(self):
        super().__init__()

    def setup_state(self, **kwargs):
        self.keys = ("u@0",)

    def _verilog_a_emit(self, builder, inputs, prefix, carrier):
        self.builder, self.inputs = builder, inputs
        return [self.script(builder, inputs)]


def export(tmp_path, script):
    stepper = Keeper().setup(Component("c", technology=TECHNOLOGY), 1e-12, show_progress=False)
    stepper.script = script
    path = stepper.write_verilog_a(tmp_path / "m.va")
    return stepper, path.read_text()


@pytest.fixture
def builder(tmp_path):
    """A _VerilogABuilder kept past the export that made it."""
    return export(tmp_path, lambda b, inputs: inputs[0])[0].builder


def test_type_and_input_signals(tmp_path):
    stepper, text = export(tmp_path, lambda b, inputs: inputs[0])
    builder_type = type(stepper.builder)
    assert (builder_type.__name__, builder_type.__module__, builder_type.__doc__) == (
        "_VerilogABuilder", "extension", "Verilog-A module under construction.")
    assert builder_type is kelvara.extension._VerilogABuilder
    with pytest.raises(TypeError):
        builder_type()
    (signal,) = stepper.inputs
    assert type(signal) is _Signal and signal.imag is None and signal.real.startswith("(V(u_0, gnd) + ")


def test_statements_reach_the_module(tmp_path):
    def script(b, inputs):
        assert b.unique("x") == "x" and b.unique("x") == "x_2"
        node = b.node("n")
        assert b.declare("integer k;") is None and b.equation("k = 1;") is None
        b.function("analog function real f;\n    input value;\n    real value;\n    f = value;\nendfunction")
        flag = b.select("k > 0", "1.0", "2.0", "flag")
        v = b.variable("v")
        b.equation(f"{v} = V({node}) + {flag}")
        return b.sum_signals([inputs[0], _Signal(v)])

    stepper, text = export(tmp_path, script)
    lines = text.split("\n")
    for line in ["    electrical n;", "    integer k;", "    real flag;", "    real v;", "        k = 1;",
                 "        if (k > 0) flag = (1.0); else flag = (2.0);", "        v = V(n) + flag;",
                 "    analog function real f;", "        f = value;", "    endfunction"]:
        assert line in lines
    # Nothing kept past the export reaches the written file, but the builder still works.
    assert stepper.builder.unique("x") == "x_3"


@pytest.mark.parametrize("call, expected", [
    (lambda b: b.sum_signals([]), ("0.0",)),
    (lambda b: b.sum_signals([_Signal("a"), _Signal("b", None)]), ("(a) + (b)",)),
    (lambda b: b.sum_signals((_Signal("a", "b"), _Signal("c"))), ("(a) + (c)", "(b)")),
    (lambda b: b.multiply_signal(0, _Signal("a")), ("0.0",)),
    (lambda b: b.multiply_signal(2j, _Signal("a")), ("0.0", "((%.17e)*(a))" % 2.0)),
    (lambda b: b.multiply_dynamic(_Signal("a", "b"), _Signal("c")), ("(a)*(c) - (b)*(0.0)", "(a)*(0.0) + (b)*(c)")),
    (lambda b: b.polar("r", "p"), ("(r)*cos(p)", "(r)*sin(p)")),
    (lambda b: b.delay_signal(_Signal("a"), 0.0, "d"), ("a",)),
])
def test_signal_results(builder, call, expected):
    result = call(builder)
    assert type(result) is _Signal
    assert (result.real,) + (() if result.imag is None else (result.imag,)) == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.multiply_signal(complex(math.nan, 0), _Signal("a")), ValueError,
     "Cannot emit non-finite numeric value nan."),
    (lambda b: b.white_noise(math.inf, "n"), ValueError, "Cannot emit non-finite numeric value inf."),
    (lambda b: b.white_noise(None, "n"), TypeError, None),
    (lambda b: b.low_pass("x", 1.5, 1e-12, "lp"), ValueError,
     "Low-pass coefficient must be finite and between zero and one."),
    (lambda b: b.expression(Expression(["u", "w"], "u + w"), [_Signal("a")], "e"), ValueError,
     "Expression parameters do not match the inputs."),
    (lambda b: b.expression("u + 1", [_Signal("a")], "e"), TypeError, None),
    (lambda b: b.sum_signals(5), TypeError, "Signals must be a sequence."),
    (lambda b: b.sum_signals([object()]), AttributeError, None),
    (lambda b: b.sum_signals([_Signal(1)]), TypeError, None),
    (lambda b: b.sum_signals([_Signal("a", 2)]), TypeError, None),
    (lambda b: b.pole_residue([], 5, PoleResidueMatrix([], {}), [], "p"), TypeError, "Keys must be a sequence."),
    (lambda b: b.pole_residue([], [], PoleResidueMatrix([], {}), 5, "p"), TypeError,
     "Output kinds must be a sequence."),
    (lambda b: b.pole_residue([], [], [], [], "p"), TypeError, None),
    (lambda b: b.interpolate(Interpolator([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 0.0, 1.0], method="pchip"), "x", "f"),
     NotImplementedError, None),
    (lambda b: b.select("a", "b", "c"), TypeError, None),
    (lambda b: b.unique(3), TypeError, None),
])
def test_failures(builder, call, error, message):
    with pytest.raises(error) as raised:
        call(builder)
    if message is not None:
        assert str(raised.value) == message


def test_signal_class_failures_propagate(tmp_path):
    class Broken(_Signal):
        def __init__(self, real, imag=None):
            if real == "0.0":
                raise ArithmeticError("no zero signals")
            super().__init__(real, imag)

    def script(b, inputs):
        b.fit_frequency_range(2.0, 1.0)  # no ordering check
        return inputs[0]

    original = _verilog_a._Signal
    _verilog_a._Signal = Broken
    try:
        stepper, _ = export(tmp_path, script)
    finally:
        _verilog_a._Signal = original
    with pytest.raises(ArithmeticError, match="^no zero signals$"):
        stepper.builder.sum_signals([])


def test_pole_residue_and_expression_blocks(builder):
    matrix = PoleResidueMatrix([-1e9 + 0j], {("a", "b"): [1e9, 0.5]}, frequency_scaling=1.0)
    outputs = builder.pole_residue([_Signal("x"), _Signal("y")], ["a", "b"], matrix, [0, 1], "pr")
    assert type(outputs) is tuple and len(outputs) == 2
    assert outputs[0].real == "0.0" and outputs[1].imag is not None
    with pytest.raises(ValueError):
        builder.pole_residue([_Signal("x")], ["a", "b"], matrix, [0, 1], "pr")
    (value,) = builder.expression(Expression("u", [("out", "if(u, 2*u, -u)")]), [_Signal("s")], "e")
    assert value.imag is None and re.search(r"\be_condition\b", value.real)
