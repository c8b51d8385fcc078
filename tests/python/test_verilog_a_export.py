import math
import os
import pathlib
import re

import pytest

import kelvara
from kelvara import (Component, Expression, Interpolator, PoleResidueMatrix, Port, PortSpec, TimeDomainModel,
                     TimeStepper)
from kelvara import _verilog_a

openvaf_py = pytest.importorskip("openvaf_py")

TECHNOLOGY = kelvara.extension.basic_technology()
STEP = 1e-12
CARRIER = 1.9e14


def num(value):
    return "%.17e" % value


def component(optical=("P0", "P1"), electrical=()):
    """Optical ports, and electrical ports whose specification has a 50-ohm impedance."""
    c = Component("dut", technology=TECHNOLOGY)
    rf = PortSpec("rf", 10, (0, 1), impedance=50)
    for i, name in enumerate(optical + electrical):
        c.add_port(Port((10 * i, 0), 0, TECHNOLOGY.ports["Strip"] if name in optical else rf), name)
    return c


class Gain(TimeStepper):
    """Reflects each key's incident wave scaled by `gain`."""

    def __init__(self, *, gain=0.5, keys=None):
        super().__init__(gain=gain, keys=keys)

    def setup_state(self, *, component, **kwargs):
        keys = self.parametric_kwargs["keys"]
        self.keys = tuple(keys) if keys is not None else tuple(f"{n}@0" for n in sorted(component.ports))

    def _verilog_a_emit(self, builder, inputs, prefix, carrier):
        gain = self.parametric_kwargs["gain"]
        return [builder.multiply_signal(gain, s) for s in inputs]


class ModelStepper(TimeStepper):
    """Backed by a time-domain model of a pole-residue matrix; shifted per carrier channel."""

    def __init__(self, *, delay=0.0, fitted=None):
        super().__init__(delay=delay, fitted=fitted)

    def setup_state(self, *, component, time_step, **kwargs):
        pole = complex(-2e9, 5e9)
        residues = {("P0@0", "P1@0"): [1e9, 1e9, 0.1], ("P1@0", "P0@0"): [1e9, 1e9, 0.1]}
        delays = {pair: self.parametric_kwargs["delay"] for pair in residues}
        matrix = PoleResidueMatrix([pole, pole.conjugate()], residues, delays=delays)
        self.model = TimeDomainModel(matrix, time_step)
        self.keys = self.model.keys

    def _verilog_a_emit(self, builder, inputs, prefix, carrier):
        for low, high in self.parametric_kwargs["fitted"] or ():
            builder.fit_frequency_range(low, high)
        return builder.pole_residue(inputs, self.keys, self.model.pole_residue_matrix, [True] * len(self.keys),
                                    prefix, None if carrier is None else carrier.variable)


class ExpressionStepper(TimeStepper):
    """Electrical terminals driven by an Expression; memoryless but nonlinear, so never per channel."""

    def __init__(self):
        super().__init__()

    def setup_state(self, **kwargs):
        self.keys = ("in", "out")
        self.expression = Expression(["u", "w"], [("a", "if(u - 0.5, 2*u, -w)"), ("b", "max(u, w)^2")])

    def _verilog_a_emit(self, builder, inputs, prefix, carrier):
        if carrier is not None:
            raise _verilog_a._UnsupportedCarrierExport()
        return builder.expression(self.expression, inputs, prefix)


class BlockStepper(TimeStepper):
    """Electrical terminals through one signal block named by `block`."""

    def __init__(self, *, block="low_pass"):
        super().__init__(block=block)

    def setup_state(self, *, time_step, **kwargs):
        self.keys = ("in", "out")
        self.time_step = time_step

    def _verilog_a_emit(self, builder, inputs, prefix, carrier):
        block, u = self.parametric_kwargs["block"], inputs[0]
        if block == "interpolator":
            curve = Interpolator([0.0, 1.0, 3.0, 4.0], [0.0, 2.0, 1.0, 5.0])
            out = builder.interpolate(curve, u.real, prefix + "_curve")
        elif block == "low_pass":
            out = _verilog_a._Signal(builder.low_pass(u.real, 0.5, self.time_step, prefix + "_lp"))
        else:
            noise = builder.white_noise(1e-20, prefix + "_noise")
            out = builder.sum_signals([u, _verilog_a._Signal(noise)])
        return [builder.multiply_signal(0.0, u), out]


def configured(stepper, c=None, carrier=0.0):
    return stepper.setup(c if c is not None else component(), STEP, carrier_frequency=carrier, show_progress=False)


# ---- modules compiled by an independent front end ----

@pytest.mark.parametrize("stepper", [
    Gain(),
    ModelStepper(delay=3.5e-12),
    ModelStepper(),
    ExpressionStepper(),
    BlockStepper(block="interpolator"),
    BlockStepper(block="low_pass"),
    BlockStepper(block="noise"),
], ids=["gain", "pole_residue_delayed", "pole_residue", "expression", "interpolator", "low_pass", "white_noise"])
def test_travelling_wave_modules_compile(tmp_path, stepper):
    path = configured(stepper, carrier=CARRIER).write_verilog_a(tmp_path / "dut.va", z0=75)
    modules = openvaf_py.compile_va(str(path))
    assert [m.name for m in modules] == ["dut"]
    assert path.read_bytes().isascii()


# ---- structural checks of packed optical modules ----

DECLARATION = re.compile(r"^    (inout|optical|electrical|real|integer|genvar|parameter|localparam)\b(.*);$")


def declared_names(kind, rest):
    rest = rest.strip()
    if kind in ("parameter", "localparam"):
        return [re.match(r"(?:real|integer)\s+(\w+)", rest).group(1)]
    if kind == "real":
        return [re.sub(r"\[.*", "", name).strip() for name in rest.split(",")]
    rest = re.sub(r"^\[[^\]]*\]\s*", "", rest)
    return [name.strip() for name in rest.split(",")]


def check_structure(text):
    """Balanced blocks, names declared once, vector indices in range, one ";" per statement."""
    lines = text.split("\n")
    assert text.endswith("endmodule\n") and text.isascii()
    assert text.count("\nmodule ") == 1 and text.count("\nendmodule\n") == 1
    body = lines[next(i for i, line in enumerate(lines) if line.startswith("module ")):]
    code = "\n".join(line for line in body if not line.lstrip().startswith("//"))
    words = re.findall(r"\b(begin|end|function|endfunction)\b", code)
    assert words.count("begin") == words.count("end")
    assert words.count("function") == words.count("endfunction")
    terminals = re.match(r"module \w+\((.*)\);$", body[0]).group(1).split(", ")
    directions, others = [], []
    for line in body:
        match = DECLARATION.match(line)
        if match:
            names = declared_names(*match.groups())
            (directions if match.group(1) == "inout" else others).extend(names)
    assert sorted(directions) == sorted(terminals)
    assert len(set(others)) == len(others) and set(terminals) <= set(others)
    packed = [t for t in terminals if f"    optical [0:7] {t};" in lines]
    channel = "analog for (channel=0; channel<channels; channel=channel+1) begin" in text
    for index in re.findall(r"E\(\w+\[([^\]]*)\]\)", code):
        if channel:
            for channels in (1, 2, 5):
                value = eval(index, {"__builtins__": {}}, {"modes": 2, "channel": channels - 1,
                                                           "arr_size": 2 * channels})
                assert 0 <= value <= 4 * channels * 2 - 1
        else:
            assert packed and 0 <= int(index) <= 7
    for line in body[1:]:
        stripped = line.strip()
        if stripped and not re.match(r"^(analog\b.*begin|end|endmodule|begin|end else begin)$", stripped):
            assert stripped.endswith(";") and not stripped.endswith(";;"), line
    return lines


@pytest.mark.parametrize("stepper, c, carrier, channel_mode", [
    (Gain(), component(("a", "b", "c")), CARRIER, True),
    (Gain(keys=("a@0", "a@1", "b@0")), component(("a", "b")), CARRIER, True),
    (ModelStepper(delay=2e-12, fitted=[(1.0e14, 2.0e14)]), component(), CARRIER, True),
    (Gain(keys=("a@0", "a@1", "b@0")), component(("a", "b")), 0.0, False),
    (Gain(), component(("a",), ("E",)), CARRIER, False),
], ids=["three_ports", "te_tm", "pole_residue_fitted", "single_carrier", "electrical_port"])
def test_packed_modules_are_well_formed(tmp_path, stepper, c, carrier, channel_mode):
    path = configured(stepper, c, carrier).write_verilog_a(tmp_path / "gf.va", backend="spectre",
                                                          port_convention="gf_45spclo_npe")
    text = path.read_text()
    check_structure(text)
    assert ("genvar channel" in text) == channel_mode


def test_packed_single_carrier_layout(tmp_path):
    c = component(("a", "b"))
    stepper = configured(Gain(keys=("a@1", "b@0", "a@0")), c)
    lines = stepper.write_verilog_a(tmp_path / "gf.va", backend="spectre", port_convention="gf_45spclo_npe",
                                    field_impedance=4).read_text().split("\n")
    assert "module gf(a, b);" in lines
    assert "// Field impedance: " + num(4.0) + " ohm" in lines
    # a has TE and TM: no zero entries; b has TE only.
    assert [line for line in lines if "<+ 0.0" in line] == ["        E(b[6]) <+ 0.0;", "        E(b[7]) <+ 0.0;"]
    assert "    analog begin" in lines


# ---- exact texts ----

def test_empty_port_list(tmp_path):
    text = configured(Gain(keys=())).write_verilog_a(tmp_path / "empty.va").read_text()
    assert "\nmodule empty(gnd);\n    inout gnd;\n    electrical gnd;\n\n    analog begin\n    end\nendmodule\n" in text
    assert text.startswith('`include "disciplines.vams"\n`include "constants.vams"\n\n// Generated by Kelvara')


def test_terminal_names_and_header(tmp_path):
    class Schrödinger(Gain):
        pass

    stepper = configured(Schrödinger(keys=("P1@0#2", "P1@0", "Vé")), component(("P1",)), 2e14)
    text = stepper.write_verilog_a(tmp_path / "Ring 1.VA", z0="75").read_text()
    lines = text.split("\n")
    assert "module Ring_1(P1_0_2_re, P1_0_2_im, P1_0_re, P1_0_im, V__0, gnd);" in lines
    assert "// Time stepper: Schr dinger" in lines and "// Keys: P1@0#2, P1@0, V " in lines
    assert "// Carrier frequency: " + num(2e14) + " Hz" in lines
    assert "// Optical z0: " + num(75.0) + " ohm" in lines
    assert "Field impedance" not in text
    # The electrical key Vé (no impedance of its own) is referenced to z0.
    wave = "(V(V__0, gnd) + (%s)*I(V__0, gnd))/(%s)" % (num(75.0), num(math.sqrt(75) + math.sqrt(75)))
    assert wave in text


def test_fitted_ranges_in_channel_mode(tmp_path):
    stepper = configured(ModelStepper(fitted=[(1.0e14, 2.0e14), (1.5e14, 2.5e14)]), carrier=CARRIER)
    lines = stepper.write_verilog_a(tmp_path / "m.va", backend="spectre",
                                    port_convention="gf_45spclo_npe").read_text().split("\n")
    assert "    localparam real fitted_frequency_min=" + num(1.5e14) + ";" in lines
    assert "    localparam real fitted_frequency_max=" + num(2.0e14) + ";" in lines
    assert "// GF fitted frequency range: " + num(1.5e14) + " to " + num(2.0e14) + " Hz" in lines
    strobes = [line for line in lines if "$strobe" in line]
    assert len(strobes) == 2 and strobes[1].startswith('        if (!analysis("tran") && ((299792458.0/wavelength)')
    # Outside channel mode the recorded ranges are ignored.
    single = configured(ModelStepper(fitted=[(1.0e14, 2.0e14)])).write_verilog_a(
        tmp_path / "s.va", backend="spectre", port_convention="gf_45spclo_npe").read_text()
    assert "fitted_frequency" not in single and "$strobe" not in single


@pytest.mark.parametrize("name, kwargs, message", [
    ("m.va", {"backend": "other"}, "backend must be one of ('openvaf', 'spectre')."),
    ("m.va", {"z0": 0}, "z0 must be a finite positive scalar."),
    ("m.va", {"z0": "abc"}, "z0 must be a finite positive scalar."),
    ("m.va", {"z0": math.inf}, "z0 must be a finite positive scalar."),
    ("m.va", {"field_impedance": 2.0}, "field_impedance is only valid with gf_45spclo_npe."),
    ("m.va", {"port_convention": "gf_45spclo_npe"},
     "port_convention='gf_45spclo_npe' is not supported with backend='openvaf'."),
    ("m.va", {"port_convention": "gf_45spclo_npe", "backend": "spectre", "z0": -1},
     "z0 must be a finite positive scalar."),
    ("m.va", {"port_convention": "gf_45spclo_npe", "backend": "spectre", "field_impedance": "x"},
     "field_impedance must be a finite positive scalar."),
    ("m.va", {"port_convention": "other"}, "port_convention must be one of ('travelling_wave', 'gf_45spclo_npe')."),
    ("m.txt", {}, "Verilog-A output path must use the '.va' extension."),
    ("m.vá", {}, "Verilog-A output path must use the '.va' extension."),
    ("m.va", {"module_name": "2x"}, "module_name must be a valid Verilog-A identifier."),
    ("m.va", {"module_name": "module"}, "module_name must be a valid Verilog-A identifier."),
])
def test_option_checks(tmp_path, name, kwargs, message):
    stepper = configured(Gain())
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        stepper.write_verilog_a(tmp_path / name, **kwargs)
    assert list(tmp_path.iterdir()) == []


def test_accepted_options(tmp_path):
    stepper = configured(Gain())
    path = stepper.write_verilog_a(str(tmp_path / "x.VA"), module_name="ring_2", z0="75")
    assert path == (tmp_path / "x.VA").resolve() and isinstance(path, pathlib.Path)
    assert "\nmodule ring_2(" in path.read_text()
    with pytest.raises(TypeError):
        stepper.write_verilog_a(tmp_path / "x.va", "spectre")
    with pytest.raises(TypeError):
        stepper.write_verilog_a((str(tmp_path), "x.va"))


# ---- the emitter ----

class Scripted(Gain):
    def _verilog_a_emit(self, builder, inputs, prefix, carrier):
        return self.script(builder, inputs, carrier)


class Boom(Exception):
    pass


def raise_boom(builder, inputs, carrier):
    raise Boom("emitter failed")


def unsupported(builder, inputs, carrier):
    raise _verilog_a._UnsupportedCarrierExport()


@pytest.mark.parametrize("script, convention, error, message", [
    (lambda b, inputs, c: list(inputs[1:]), "travelling_wave", ValueError,
     "Time-stepper port metadata does not match its emitted outputs."),
    (raise_boom, "travelling_wave", Boom, "emitter failed"),
    (raise_boom, "gf_45spclo_npe", Boom, "emitter failed"),
    (unsupported, "travelling_wave", _verilog_a._UnsupportedCarrierExport, ""),
    (lambda b, inputs, c: 5, "travelling_wave", TypeError, "Emitted signals must be a sequence."),
    (lambda b, inputs, c: [_verilog_a._Signal("a")] * len(inputs), "travelling_wave", ValueError,
     "Optical output 'P0@0' must be complex."),
    (lambda b, inputs, c: [_verilog_a._Signal("a"), inputs[1]], "gf_45spclo_npe", ValueError,
     "Optical output 'P0@0' must be complex."),
    (lambda b, inputs, c: [_verilog_a._Signal("x", "\u00e9")] * len(inputs), "travelling_wave", ValueError,
     "Generated Verilog-A source must be ASCII."),
])
def test_emitter_failures(tmp_path, script, convention, error, message):
    stepper = configured(Scripted(), carrier=CARRIER)
    stepper.script = script
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        stepper.write_verilog_a(tmp_path / "m.va", backend="spectre", port_convention=convention)
    assert list(tmp_path.iterdir()) == []


def test_unsupported_carrier_falls_back_to_one_carrier(tmp_path):
    contexts = []

    def script(builder, inputs, carrier):
        contexts.append(carrier)
        if carrier is not None:
            builder.declare("real abandoned")
            raise _verilog_a._UnsupportedCarrierExport()
        return list(inputs)

    stepper = configured(Scripted(), carrier=CARRIER)
    stepper.script = script
    text = stepper.write_verilog_a(tmp_path / "m.va", backend="spectre",
                                   port_convention="gf_45spclo_npe").read_text()
    assert contexts[1] is None and len(contexts) == 2
    assert (contexts[0].variable, contexts[0].frequency, contexts[0].reference_frequency) == (
        "carrier_frequency_offset[channel]", CARRIER, CARRIER)
    assert "abandoned" not in text and "GF " not in text and "    optical [0:7] P0;" in text
    check_structure(text)


def test_exporter_contract_errors(tmp_path, monkeypatch):
    never_configured = Gain()
    never_configured.keys = ("P0@0",)
    with pytest.raises(AttributeError, match="_verilog_a_carrier_frequency"):
        never_configured.write_verilog_a(tmp_path / "m.va")
    stepper = configured(Gain())
    monkeypatch.setattr(_verilog_a, "_ports", lambda stepper, prefix: 3)
    with pytest.raises(TypeError, match="^Ports must be a sequence.$"):
        stepper.write_verilog_a(tmp_path / "m.va")
    monkeypatch.setattr(_verilog_a, "_ports", lambda stepper, prefix: [_verilog_a._Port("k", "n", "optical", "0", None)])
    with pytest.raises(TypeError):
        stepper.write_verilog_a(tmp_path / "m.va")
    monkeypatch.delattr(_verilog_a, "_CarrierContext")
    with pytest.raises(AttributeError):
        stepper.write_verilog_a(tmp_path / "m.va")


def test_ports_follow_the_component():
    stepper = configured(Gain(keys=("P0@1", "P1@0#2", "P0@0\n", "V")))
    assert [(p.name, p.classification, p.mode) for p in _verilog_a._ports(stepper, "dut")] == [
        ("P0", "optical", 1), ("P1", "optical", 0), ("P0@0\n", "electrical", 0), ("V", "electrical", 0)]


class Shrinking:
    """Reading `attribute` empties the list it came in, as an adversarial exporter might."""

    def __init__(self, attribute, value, **others):
        self.attribute, self.value, self.others, self.owner = attribute, value, others, None

    def __getattr__(self, name):
        if name == self.attribute:
            self.owner.clear()
            return self.value
        return self.others[name]


def shrinking_list(first, second):
    items = [first, second]
    first.owner = items
    return items


@pytest.mark.parametrize("where", ["ports", "outputs"])
def test_sequences_shrunk_while_read(tmp_path, monkeypatch, where):
    stepper = configured(Scripted())
    if where == "ports":
        port = Shrinking("key", "P0@0", name="P0", classification="optical", mode=0, impedance=None)
        monkeypatch.setattr(_verilog_a, "_ports", lambda stepper, prefix: shrinking_list(
            port, _verilog_a._Port("P1@0", "P1", "optical", 0, None)))
        stepper.script = lambda b, inputs, c: list(inputs)
    else:
        stepper.script = lambda b, inputs, c: shrinking_list(Shrinking("real", "a", imag="b"),
                                                             _verilog_a._Signal("c", "d"))
    text = stepper.write_verilog_a(tmp_path / "m.va").read_text()
    assert "module m(P0_0_re, P0_0_im, P1_0_re, P1_0_im, gnd);" in text


# ---- files ----

def test_missing_folders_are_created_and_files_replaced(tmp_path):
    stepper = configured(Gain())
    target = tmp_path / "a" / "b" / "m.va"
    assert stepper.write_verilog_a(target) == target
    target.write_text("old")
    stepper.write_verilog_a(target)
    assert target.read_text().startswith("`include") and os.listdir(target.parent) == ["m.va"]


def test_unwritable_destination_leaves_nothing_behind(tmp_path):
    target = tmp_path / "m.va"
    target.mkdir()
    with pytest.raises(OSError, match="^Unable to write '" + re.escape(str(target)) + "'.$"):
        configured(Gain()).write_verilog_a(target)
    assert os.listdir(tmp_path) == ["m.va"] and os.listdir(target) == []


def test_planted_temporary_name_is_not_followed(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    (tmp_path / "m.va.tmp").symlink_to(victim)
    path = configured(Gain()).write_verilog_a(tmp_path / "m.va")
    assert victim.read_text() == "keep" and path.read_text().endswith("endmodule\n")
    assert sorted(os.listdir(tmp_path)) == ["m.va", "m.va.tmp", "victim.txt"]
