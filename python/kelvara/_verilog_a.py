"""Exporter of configured time steppers as Verilog-A modules.

``TimeStepper.write_verilog_a`` asks this module for the exported ports of a stepper and lets it
emit the stepper's equations. A stepper takes part by defining
``_verilog_a_emit(builder, inputs, prefix, carrier)``: it combines the incident-wave input signals
(one per key, in ``keys`` order) through the builder's methods and returns one outgoing-wave
signal per key. ``carrier`` is None, or a :class:`_CarrierContext` when the module serves every
carrier channel of a multi-carrier analysis; a stepper whose behaviour cannot be written per
channel raises :class:`_UnsupportedCarrierExport` and is written for its one carrier instead.
"""

import collections
import math
import re

__all__ = []

_Port = collections.namedtuple("_Port", "key name classification mode impedance")

_KEY = re.compile(r"^(.*)@([0-9]+)(?:#[0-9]+)?$", re.DOTALL)


class _UnsupportedCarrierExport(Exception):
    """The stepper cannot be written once per carrier channel."""


class _Signal:
    """A Verilog-A signal as expression texts; ``imag`` is None for a real signal."""

    __slots__ = ("real", "imag")

    def __init__(self, real, imag=None):
        self.real = real
        self.imag = imag

    def __repr__(self):
        if self.imag is None:
            return f"_Signal({self.real!r})"
        return f"_Signal({self.real!r}, {self.imag!r})"


class _CarrierContext:
    """The carrier of one channel of a multi-carrier analysis.

    Attributes:
        variable (str): Verilog-A expression of the channel's offset from the configured carrier
          (in hertz), to be used as the frequency shift of carrier-dependent blocks.
        frequency (float): Carrier frequency the stepper was configured with (in hertz).
        reference_frequency (float): Carrier frequency the module's offsets refer to (in hertz).
    """

    __slots__ = ("variable", "frequency", "reference_frequency")

    def __init__(self, variable, frequency, reference_frequency):
        self.variable = variable
        self.frequency = frequency
        self.reference_frequency = reference_frequency


def _split_key(key):
    """Physical port name and mode of a key "name@mode" (optionally followed by "#digits")."""
    match = _KEY.fullmatch(key)
    if match is None:
        return key, 0
    return match.group(1), int(match.group(2))


def _impedance(port):
    """The reference impedance of an electrical port's specification, or None.

    Only a real impedance that does not depend on frequency can serve as the reference of a
    travelling-wave terminal; any other is left to the export's default.
    """
    impedance = getattr(port.spec, "impedance", None)
    if impedance is None:
        return None
    if isinstance(impedance, (int, float, complex)):
        values = [complex(impedance)]
    else:
        values = [complex(v) for output in getattr(impedance, "y", ()) for v in output]
    if not values or any(v != values[0] for v in values) or values[0].imag != 0:
        return None
    return values[0].real


def _ports(stepper, prefix):
    """One port description per key of the stepper, in ``keys`` order.

    A key names a port of the component the stepper was set up for ("name@mode"): its
    classification comes from that port, and an electrical port brings the impedance of its
    specification. Any other key is an electrical terminal without an impedance of its own.
    """
    component = getattr(stepper, "_verilog_a_component", None)
    ports = component.ports if component is not None else {}
    result = []
    for key in stepper.keys:
        name, mode = _split_key(key)
        port = ports.get(name)
        if port is None:
            result.append(_Port(key, name, "electrical", mode, None))
        elif port.classification == "optical":
            result.append(_Port(key, name, "optical", mode, None))
        else:
            result.append(_Port(key, name, "electrical", mode, _impedance(port)))
    return result


def _emit_time_stepper(stepper, builder, inputs, prefix, carrier):
    """Emits the stepper's equations and returns its output signals, one per key."""
    emit = getattr(stepper, "_verilog_a_emit", None)
    if emit is None:
        outputs = _emit_kernel(stepper, builder, inputs, prefix, carrier)
        if outputs is not None:
            return outputs
        raise NotImplementedError(f"Time stepper '{type(stepper).__name__}' has no Verilog-A form.")
    return emit(builder, inputs, prefix, carrier)


# ---- forms of the built-in native step kernels ----
#
# A stepper bound to a built-in kernel (``bind_native`` with the kernel's name) has no Python
# equations of its own: its parameters and state live in its state arrays. The forms below read
# them and write the kernel's per-sample equations as Verilog-A. A sample delay is written as an
# ``absdelay`` of one time step, so the module reproduces the kernel at the sample instants;
# recursions run through electrical nodes. Gaussian draws of a kernel become white-noise sources
# of the same spectral density.

_KERNEL_NAMES = (
    "differential", "integral", "expression", "cw_laser", "optical_noise", "optical_amplifier",
    "electrical_amplifier", "phase_mod", "amplitude_mod", "mzm", "terminated_mod", "photodiode",
    "avalanche_photodiode", "filter", "analytic_waveguide", "polarization_mode_dispersion", "ring",
    "semiconductor_amplifier", "electro_absorption_mod", "optical_pulse", "waveform", "dm_laser",
)

# State slots that must be nonzero for a probe binding of a kernel to be accepted.
_PROBE_SLOTS = {"filter": (5,), "analytic_waveguide": (12, 17, 22, 27), "electro_absorption_mod": (11,),
                "optical_pulse": (12, 13), "waveform": (17,)}

_kernel_addresses = None


class _Probe:
    """Binds throw-away steppers to learn the entry addresses of the built-in kernels."""

    @staticmethod
    def stepper():
        from .extension import TimeStepper

        class Probe(TimeStepper):
            def __init__(self):
                super().__init__()

        return Probe()

    @classmethod
    def bind(cls, name, context=None):
        import numpy

        state = numpy.zeros(400)
        for slot in _PROBE_SLOTS.get(name, ()):
            state[slot] = 1
        probe = cls.stepper()
        probe.bind_native(name, ["k"] * 6, state=state, cstate=numpy.zeros(64, complex), context=context)
        return probe._native_step


def _kernel_name(stepper):
    """Name of the built-in kernel bound to ``stepper``, or None."""
    global _kernel_addresses
    native = getattr(stepper, "_native_step", None)
    if not isinstance(native, tuple) or len(native) != 4:
        return None
    if _kernel_addresses is None:
        from .extension import Expression

        addresses = {}
        for name in _KERNEL_NAMES:
            context = Expression(["x"], ["x"]) if name == "expression" else None
            addresses[_Probe.bind(name, context)[0]] = name
        _kernel_addresses = addresses
    return _kernel_addresses.get(native[0])


def _bound_context(stepper, name, kind):
    """The object of type ``kind`` among the stepper's attributes that is its native context."""
    context = stepper._native_step[1]
    for value in vars(stepper).values():
        if isinstance(value, kind) and _Probe.bind(name, value)[1] == context:
            return value
    return None


def _num(value):
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"Cannot emit non-finite numeric value {value}.")
    return "%.17e" % value


class _Kernel:
    """Writing context of one kernel form: the builder, the state arrays and the time step."""

    def __init__(self, builder, stepper, prefix):
        native = stepper._native_step
        self.builder = builder
        self.prefix = prefix
        self.s = [] if native[2] is None else [float(v) for v in native[2]]
        self.c = [] if native[3] is None else [complex(v) for v in native[3]]
        self.time_step = float(getattr(stepper, "_verilog_a_time_step", 0.0))
        if not self.time_step > 0:
            raise ValueError("The time stepper must be set up with a positive time step before export.")
        self.notes = []

    def name(self, suffix):
        return f"{self.prefix}_{suffix}"

    def slot(self, index, default=0.0):
        return self.s[index] if index < len(self.s) else default

    def count(self, index):
        """A count slot, rounded to the nearest integer (halves away from zero)."""
        value = self.slot(index)
        return int(math.floor(abs(value) + 0.5)) * (1 if value >= 0 else -1)

    def delayed(self, text, samples, suffix):
        """``text`` as it was ``samples`` samples earlier (0 before the first sample)."""
        if samples <= 0:
            return text
        return self.builder.delay_signal(_Signal(text), samples * self.time_step, self.name(suffix)).real

    def recursion(self, suffix, build):
        """A quantity y defined from its own past: ``build(previous)`` gives the expression of y
        from the text of y one sample earlier. Returns the text of y."""
        node = self.builder.node(self.name(suffix))
        value = f"V({node})"
        previous = self.delayed(value, 1, suffix + "_last")
        self.builder.equation(f"V({node}) <+ {build(previous)}")
        return value

    def noise(self, sigma_text, suffix):
        """White-noise source whose samples have the standard deviation ``sigma_text``.

        A sampled white sequence of variance sigma^2 at the time step T has the one-sided
        spectral density 2 sigma^2 T.
        """
        power = f"(2.0*{_num(self.time_step)}*({sigma_text})*({sigma_text}))"
        return self.builder.white_noise(power, self.name(suffix))

    def product(self, factor, signal):
        """A complex factor (real text, imaginary text) times a signal."""
        return self.builder.multiply_dynamic(_Signal(factor[0], factor[1]), signal)

    def constant(self, value, signal):
        return self.builder.multiply_signal(complex(value), signal)


def _zero():
    return _Signal(_num(0.0))


def _real(text):
    return _Signal(text)


def _power(signal):
    if signal.imag is None:
        return f"(({signal.real})*({signal.real}))"
    return f"(({signal.real})*({signal.real}) + ({signal.imag})*({signal.imag}))"


def _saturated(current, limit, sharpness):
    """i / ((|i| / I_s)^p + 1)^(1/p), when the saturation current I_s is positive."""
    if limit <= 0:
        return current
    p = _num(sharpness)
    return f"(({current})/pow(pow(abs({current})/{_num(limit)}, {p}) + 1.0, 1.0/{p}))"


def _polynomial(coefficients, variable):
    terms = [f"{_num(c)}*pow({variable}, {k})" if k > 1 else (f"{_num(c)}*({variable})" if k else _num(c))
             for k, c in enumerate(coefficients) if c != 0]
    return "(" + (" + ".join(terms) if terms else _num(0.0)) + ")"


def _emit_differential(k, inputs):
    x = inputs[0].real
    span = 2 if k.slot(1) > 1 else 1
    previous = k.delayed(x, span, "x_last")
    return [_zero(), _real(f"(({x}) - ({previous}))*{_num(k.slot(0))}")] + [_zero()] * (len(inputs) - 2)


def _emit_integral(k, inputs):
    x = inputs[0].real
    with_reset = k.slot(6) != 0

    def build(previous):
        y = f"({_num(k.slot(0))}*({x}) + {previous})"
        if with_reset:
            r = inputs[2].real
            delta = f"(({r}) - ({k.delayed(r, 1, 'reset_last')}))"
            threshold = _num(k.slot(4))
            mode = k.count(5)
            rising = f"({delta} > {threshold})"
            falling = f"(-{delta} > {threshold})"
            edge = falling if mode == 0 else rising if mode == 1 else f"({rising} || {falling})"
            y = k.builder.select(edge, _num(k.slot(1)), y, k.name("reset"))
        return f"min(max({y}, {_num(k.slot(2))}), {_num(k.slot(3))})"

    y = k.recursion("y", build)
    return [_zero(), _real(y)] + [_zero()] * (len(inputs) - 2)


def _emit_expression(k, inputs, stepper):
    from .extension import Expression

    expression = _bound_context(stepper, "expression", Expression)
    if expression is None:
        raise NotImplementedError("The Expression of an 'expression' kernel must be an attribute of its time stepper "
                                  "to be exported.")
    count = len(expression.parameters) if hasattr(expression, "parameters") else None
    signals = [_real(s.real) for s in inputs[:count]] if count is not None else [_real(s.real) for s in inputs]
    values = list(k.builder.expression(expression, signals, k.prefix))
    outputs = [_zero() for _ in inputs]
    for index, value in enumerate(values[:len(outputs)]):
        outputs[index] = _Signal(value.real)
    return outputs


def _emit_electrical_amplifier(k, inputs):
    s = k.slot
    x = inputs[0].real
    u = k.recursion("u", lambda previous: f"({_num(s(2))}*{previous} + {_num(s(3))}*({x}))")
    v = f"(({u})/sqrt({_num(s(4))}*({u})*({u}) + 1.0))"
    w = f"({v}*max(1.0 - {_num(s(5))}*{v}*{v}, 0.0))"
    if s(6) > 0:
        w = f"({_num(s(6))}*tanh({w}/{_num(s(6))}))"
    terms = [f"{_num(s(1))}*({inputs[1].real})", w]
    if s(7) != 0:
        terms.append(k.noise(_num(s(7)), "noise"))
    outputs = [_real(f"{_num(s(0))}*({x})"), _real("(" + " + ".join(terms) + ")")]
    return outputs + [_zero()] * (len(inputs) - 2)


def _piecewise(k, xs, ys, argument, extrapolate, suffix):
    """Piecewise-linear value of the table (xs, ys) at ``argument``."""
    if len(xs) == 1:
        return _num(ys[0])
    x = argument if extrapolate else f"min(max({argument}, {_num(xs[0])}), {_num(xs[-1])})"
    value = None
    for i in range(len(xs) - 2, -1, -1):
        slope = (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]) if xs[i + 1] != xs[i] else 0.0
        line = f"({_num(ys[i])} + {_num(slope)}*(({x}) - {_num(xs[i])}))"
        value = line if value is None else k.builder.select(f"({x}) < {_num(xs[i + 1])}", line, value,
                                                            k.name(f"{suffix}_{i}"))
    return value


def _emit_filter(k, inputs, stepper):
    s = k.slot
    kind = k.count(0)
    scale = _num(s(1))
    x = inputs[0].real
    if kind == 0:
        n = k.count(5)
        if n == 1:
            corner = _num(s(10 + n))
        else:
            xs = k.s[10:10 + n]
            ys = k.s[10 + n:10 + 2 * n]
            corner = _piecewise(k, xs, ys, f"{_num(s(2))}*({inputs[2].real})", s(6) != 0, "corner")
        h = f"min(exp(-6.283185307179586*({corner})*{_num(s(3))}), 1.0)"
        y = k.recursion("y", lambda previous: f"((1.0 - {h})*({x}) + {h}*{previous})")
        return [_zero(), _real(f"{scale}*({y})"), _zero()] + [_zero()] * (len(inputs) - 3)
    if kind == 1:
        nb, na = k.count(7), k.count(8)
        b = k.s[10:10 + nb]
        a = k.s[10 + nb:10 + nb + na]
        terms = [f"{_num(b[0])}*({x})"] if nb else []
        terms += [f"{_num(b[i])}*({k.delayed(x, i, f'x{i}')})" for i in range(1, nb) if b[i] != 0]

        def build(previous):
            past = [f"{_num(-a[0])}*{previous}"] if na else []
            if na > 1:
                # y[n-1-i] for i >= 1 is the one-sample-old y delayed by i more samples.
                past += [f"{_num(-a[i])}*({k.delayed(previous, i, f'y{i}')})" for i in range(1, na) if a[i] != 0]
            return "(" + " + ".join(terms + past or [_num(0.0)]) + ")"

        y = k.recursion("y", build) if na else build(None)
        return [_zero(), _real(f"{scale}*({y})")] + [_zero()] * (len(inputs) - 2)
    from .extension import TimeDomainModel

    model = _bound_context(stepper, "filter", TimeDomainModel)
    if model is None:
        raise NotImplementedError("The TimeDomainModel of a pole-residue 'filter' kernel must be an attribute of its "
                                  "time stepper to be exported.")
    n = k.count(9)
    ports = [k.count(10 + i) for i in range(n)]
    mapping = [k.count(10 + n + i) for i in range(n)]
    keys = list(model.keys)
    signals = [inputs[p] for p in ports]
    values = k.builder.pole_residue(signals, keys, model.pole_residue_matrix, [True] * n, k.name("pr"))
    outputs = [_zero() for _ in inputs]
    for i in range(n):
        outputs[i] = values[mapping[i]]
    if len(outputs) > 1:
        outputs[1] = k.constant(s(1), outputs[1])
    return outputs


def _smoothed_drive(k, drive, scale, smoothing, suffix):
    """v = (1 - s1) * s0 * drive + s1 * v_last."""
    if smoothing == 0:
        return f"({_num(scale)}*({drive}))"
    return k.recursion(suffix, lambda previous: (
        f"({_num(1.0 - smoothing)}*{_num(scale)}*({drive}) + {_num(smoothing)}*{previous})"))


def _emit_phase_mod(k, inputs):
    s = k.slot
    v = _smoothed_drive(k, inputs[2].real, s(0), s(1), "drive")
    phase = _polynomial([s(2), s(4), s(5), s(6)], v)
    transmission = f"min(pow(10.0, {_polynomial([s(7), s(8), s(9)], v)}), 1.0)"
    amplitude = f"({transmission}*exp({_num(-s(3))}))"
    t = k.builder.polar(amplitude, phase)
    a0, a1 = inputs[0], inputs[1]
    delay = k.count(10)
    if delay > 0:
        a0 = k.builder.delay_signal(a0, delay * k.time_step, k.name("ring0"))
        a1 = k.builder.delay_signal(a1, delay * k.time_step, k.name("ring1"))
    return [k.builder.multiply_dynamic(t, a1), k.builder.multiply_dynamic(t, a0), _zero()] + [_zero()] * (
        len(inputs) - 3)


def _emit_amplitude_mod(k, inputs):
    s = k.slot
    v = _smoothed_drive(k, inputs[2].real, s(0), s(1), "drive")
    a = _polynomial([s(2), s(3), s(4), s(5)], v)
    loss = k.builder.select("1", f"pow(10.0, {_polynomial([s(6), s(7), s(8)], v)})", "1.0", k.name("loss"))
    a = k.builder.select(f"{loss} < 1.0", f"({a})*{loss}", a, k.name("lossy"))
    a = f"min(max({a}, {_num(s(10))}), {_num(s(9))})"
    a = k.builder.select("1", a, a, k.name("amplitude"))
    if s(11) != 0 and s(9) > 0:
        phase = k.builder.select(f"{a} > 0.0", f"{_num(-s(11))}*ln(max({a}, 1e-300)/{_num(s(9))})", "0.0",
                                 k.name("chirp"))
        t = k.builder.polar(a, phase)
    else:
        t = _Signal(a, _num(0.0))
    return [k.builder.multiply_dynamic(t, inputs[1]), k.builder.multiply_dynamic(t, inputs[0]), _zero()] + [
        _zero()] * (len(inputs) - 3)


def _emit_mzm(k, inputs):
    s = k.slot
    dual = s(11) != 0
    v1 = _smoothed_drive(k, inputs[2].real, s(0), s(1), "drive1")
    v2 = _smoothed_drive(k, inputs[3].real, s(0), s(1), "drive2") if dual else v1
    arms = []
    for index, (v, bias, sign) in enumerate(((v1, s(2), 1.0), (v2, 0.0, -1.0))):
        phase = _polynomial([bias, s(3), s(4), s(5)], v)
        amplitude = f"(min(pow(10.0, {_polynomial([s(6), s(7), s(8)], v)}), 1.0)*{_num(s(9 + index))})"
        arms.append(k.builder.polar(amplitude, f"({_num(sign)}*{phase})"))
    t = k.builder.sum_signals(arms)
    outputs = [k.builder.multiply_dynamic(t, inputs[1]), k.builder.multiply_dynamic(t, inputs[0]), _zero()]
    return outputs + [_zero()] * (len(inputs) - 3)


def _emit_photodiode(k, inputs):
    s = k.slot
    c0 = k.c[0] if k.c else 0j
    i = _saturated(f"{_num(s(1))}*{_power(inputs[0])}", s(4), s(5))
    current = i
    o = current
    if s(10) != 0 or s(7) != 0:
        smoothed = k.recursion("smoothed", lambda previous: f"({previous} + {_num(s(8))}*({current} - {previous}))")
        sigma = f"sqrt(max((2.0*{_num(s(10))}*({smoothed} + {_num(s(6))}) + {_num(s(7))})*0.5/{_num(s(9))}, 0.0))"
        o = f"({current} + {k.noise(sigma, 'noise')})"
        if k.count(22) != 0:
            k.notes.append("the coloured-noise taps of the photodiode (the white-noise source stands for them)")
    kind = k.count(11)
    if kind == 1:
        pole = _num(s(12))
        o = k.recursion("filtered", lambda previous: f"({pole}*{previous} + (1.0 - {pole})*({o}))")
    elif kind == 2:
        b0, b1, b2, a1, a2 = (_num(s(12 + j)) for j in range(5))
        # Direct form: y[n] = b0 o[n] + b1 o[n-1] + b2 o[n-2] - a1 y[n-1] - a2 y[n-2].
        o1 = k.delayed(o, 1, "o1")
        o2 = k.delayed(o, 2, "o2")
        o = k.recursion("filtered", lambda previous: (
            f"({b0}*({o}) + {b1}*({o1}) + {b2}*({o2}) - {a1}*{previous} - {a2}*({k.delayed(previous, 1, 'y2')}))"))
    o = f"{_num(s(2))}*({o})"
    if s(3) > 0:
        o = f"({_num(s(3))}*tanh(({o})/{_num(s(3))}))"
    return [k.constant(c0, inputs[0]), _real(f"(({o})/{_num(s(0))})")] + [_zero()] * (len(inputs) - 2)


def _emit_avalanche_photodiode(k, inputs):
    s = k.slot
    c0 = k.c[0] if k.c else 0j
    p = f"{_num(s(7))}*{_power(inputs[0])}"
    i = _saturated(f"(({p} + {_num(s(3))})*{_num(s(8))} + {_num(s(2))})", s(5), s(6))
    if s(12) != 0 or s(4) != 0:
        m2 = s(8) * s(8) * s(9)
        sigma = f"sqrt(max((({_num(m2)}*({p} + {_num(s(3))}) + {_num(s(2))})*2.0*{_num(s(12))} + {_num(s(4))})" \
                f"*0.5/{_num(s(11))}, 0.0))"
        i = f"({i} + {k.noise(sigma, 'noise')})"
    y = k.recursion("y", lambda previous: f"({previous} + {_num(s(10))}*(({i}) - {previous}))")
    return [k.constant(c0, inputs[0]), _real(f"({y}*{_num(s(1) / s(0))})")] + [_zero()] * (len(inputs) - 2)


def _emit_optical_noise(k, inputs):
    c0 = k.c[0] if k.c else 0j
    sigma = _num(k.slot(0))
    noise = _Signal(k.noise(sigma, "noise_re"), k.noise(sigma, "noise_im"))
    return [k.builder.sum_signals([noise, k.constant(c0, inputs[0])])] + [_zero()] * (len(inputs) - 1)


def _emit_optical_amplifier(k, inputs):
    s = k.slot
    terms = [k.constant(s(0), inputs[0])]
    if s(1) != 0:
        terms.append(_Signal(k.noise(_num(s(1)), "noise_re"), k.noise(_num(s(1)), "noise_im")))
    return [_zero(), k.builder.sum_signals(terms)] + [_zero()] * (len(inputs) - 2)


def _emit_cw_laser(k, inputs):
    s = k.slot
    c0 = k.c[0] if k.c else 0j
    power = _num(s(0))
    if s(1) > 0:
        power = f"({power} + {k.noise(_num(s(1)), 'power_noise')})"
    # The phase grows by s[2] per sample from s[8]; phase noise adds a random walk of s[7] per
    # sample, whose increments have the density 2 s[7]^2 / T.
    phase = f"({_num(s(8))} + {_num(s(2) / k.time_step)}*$abstime)"
    if s(7) > 0:
        walk = k.builder.white_noise(f"{_num(2.0 * s(7) * s(7) / k.time_step)}", k.name("phase_noise"))
        phase = f"({phase} + idt({walk}, 0.0))"
    if s(4) != 0:
        k.notes.append("the frequency sweep of the laser")
    field = k.builder.polar(f"sqrt(max({power}, 0.0))", phase)
    return [k.builder.sum_signals([field, k.constant(c0, inputs[0])])] + [_zero()] * (len(inputs) - 1)


def _emit_electro_absorption_mod(k, inputs):
    s = k.slot
    c = f"({_num(s(5))}*({inputs[2].real}) + {_num(s(2))})"
    if s(3) > 0:
        # The committed drive state is c + s3 (d - c) with d = c + s3 (state - c) of the sample
        # before: state = c_last + s3^2 (state_last - c_last).
        c_last = k.delayed(c, 1, "drive_last")
        state = k.recursion("drive", lambda previous: f"({c_last} + {_num(s(3) * s(3))}*({previous} - {c_last}))")
        d = f"({c} + {_num(s(3))}*({state} - {c}))"
    else:
        d = c
    n = k.count(11)
    f = _piecewise(k, k.s[12:12 + n], k.s[12 + n:12 + 2 * n], d, False, "absorption")
    t = k.builder.polar(f"({_num(s(0))}*exp(-0.5*({f})))", f"({_num(0.5 * s(1))}*({f}))")
    a = k.builder.multiply_dynamic(t, inputs[0])
    b = k.builder.multiply_dynamic(t, inputs[1])
    delay = k.count(6)
    if delay > 0:
        a = k.builder.delay_signal(a, delay * k.time_step, k.name("ring_a"))
        b = k.builder.delay_signal(b, delay * k.time_step, k.name("ring_b"))
    current = f"(({_power(inputs[0])} + {_power(inputs[1])})*{_num(s(4) * s(5))}*(exp(-({f})) - 1.0))"
    return [b, a, _real(current)] + [_zero()] * (len(inputs) - 3)


def _soa_gain_step(k, x, power, tag):
    """The integrated gain x advanced over one sample of the optical power (``n`` substeps)."""
    s = k.slot
    n = k.count(3)
    if n <= 0:
        return x
    g0, q = _num(s(0)), _num(s(5))

    def named(text, i, part):
        return k.builder.select("1", text, text, k.name(f"{tag}_{part}{i}"))

    unsaturated = x
    for i in range(n):
        unsaturated = named(f"({g0} + (({unsaturated}) - {g0})*{_num(s(5) * s(5))})", i, "relax")
    if s(2) <= 0:
        return unsaturated
    f = f"exp(-({power})*{_num(s(4) / s(2))})"
    saturated = x
    for i in range(n):
        first = f"({g0} + (({saturated}) - {g0})*{q})"
        depleted = f"(-ln(1.0 + (exp(-{first}) - 1.0)*{f}))"
        saturated = named(f"({g0} + ({depleted} - {g0})*{q})", i, "saturate")
    return k.builder.select(f"({power}) > 0.0", saturated, unsaturated, k.name(f"{tag}_gain"))


def _emit_semiconductor_amplifier(k, inputs):
    s = k.slot
    power = _power(inputs[0])
    power_last = k.delayed(power, 1, "power_last")
    # The committed gain advances twice per sample: h' = G(h, P), then h <- G(h', P).
    state = k.recursion("gain", lambda previous: _soa_gain_step(
        k, _soa_gain_step(k, previous, power_last, "commit_a"), power_last, "commit_b"))
    gain = _soa_gain_step(k, state, power, "now")
    out = k.builder.multiply_dynamic(k.builder.polar(f"exp(0.5*({gain}))", f"({_num(-0.5 * s(1))}*({gain}))"),
                                     inputs[0])
    if s(6) > 0 and s(7) != 0:
        sigma = f"(sqrt(max((exp({gain}) - 1.0)*{_num(s(6))}, 0.0))*{_num(s(7))})"
        out = k.builder.sum_signals([out, _Signal(k.noise(sigma, "noise_re"), k.noise(sigma, "noise_im"))])
    return [_zero(), out] + [_zero()] * (len(inputs) - 2)



def _count(value):
    """A count slot's value rounded to the nearest integer (halves away from zero)."""
    return int(math.floor(abs(value) + 0.5)) * (1 if value >= 0 else -1)


def _table(k, offset, argument, suffix):
    """The pair (a, b) of the interpolation table at ``offset`` of the state, at ``argument``, as
    expression texts; and the table's length in slots."""
    n = _count(k.slot(offset))
    mode = _count(k.slot(offset + 1))
    xs = k.s[offset + 2:offset + 2 + n]
    columns = (k.s[offset + 2 + n:offset + 2 + 2 * n], k.s[offset + 2 + 2 * n:offset + 2 + 3 * n])
    size = 2 + 3 * n
    if n == 1:
        return (_num(columns[0][0]), _num(columns[1][0])), size
    extrapolate = mode & 1 != 0
    if mode & 2:
        x = argument if extrapolate else f"min(max({argument}, {_num(xs[0])}), {_num(xs[-1])})"
        normalised = f"((({x}) - {_num(xs[0])})/{_num(xs[-1] - xs[0])})"
        return tuple(_polynomial(column, normalised) for column in columns), size
    return tuple(_piecewise(k, xs, column, argument, extrapolate, f"{suffix}_{part}")
                 for part, column in zip("ab", columns)), size


def _named(k, text, suffix):
    """``text`` held in a variable of its own, so that later expressions name it instead of
    repeating it."""
    return k.builder.select("1", text, text, k.name(suffix))


def _named_signal(k, signal, suffix):
    imag = None if signal.imag is None else _named(k, signal.imag, suffix + "_im")
    return _Signal(_named(k, signal.real, suffix + "_re"), imag)


def _delayed_signal(k, signal, samples, suffix):
    if samples <= 0:
        return signal
    return k.builder.delay_signal(signal, samples * k.time_step, k.name(suffix))


def _emit_terminated_mod(k, inputs):
    s = k.slot
    v = f"({_num(s(0))}*({inputs[2].real}))"
    u = f"({v} + {_num(s(4))}*{v}*{v} + {_num(s(5))}*{v}*{v}*{v})"
    n = k.count(9)
    terms = [f"{_num(s(10))}*{u}"] + [f"{_num(s(10 + i))}*({k.delayed(u, i, f'u{i}')})"
                                      for i in range(1, n) if s(10 + i) != 0]
    phase = f"({_num(s(3))}*(" + " + ".join(terms) + f") + {_num(s(1))})"
    delay = k.count(7)
    a0 = _delayed_signal(k, inputs[0], delay, "ring0")
    a1 = _delayed_signal(k, inputs[1], delay, "ring1")
    amplitude = s(6) * math.exp(-s(2))
    backward = k.constant(amplitude * complex(math.cos(s(1)), math.sin(s(1))), a1)
    forward = k.builder.multiply_dynamic(k.builder.polar(_num(amplitude), phase), a0)
    return [backward, forward, _zero()] + [_zero()] * (len(inputs) - 3)


def _emit_polarization_mode_dispersion(k, inputs):
    b = k.count(0)
    if len(inputs) < 4:
        raise NotImplementedError("A 'polarization_mode_dispersion' kernel needs four ports to be exported.")
    past = [[_delayed_signal(k, inputs[p], i, f"p{p}_{i}") for p in range(4)] for i in range(b)]
    sums = [[], [], [], []]
    for i in range(b):
        m00, m01, m10, m11 = (k.c[4 * i + j] if 4 * i + j < len(k.c) else 0j for j in range(4))
        a0, a1, b0, b1 = past[i]
        for out, pairs in ((2, ((m00, a0), (m01, a1))), (3, ((m10, a0), (m11, a1))),
                           (0, ((m00, b0), (m10, b1))), (1, ((m01, b0), (m11, b1)))):
            sums[out] += [k.constant(f, x) for f, x in pairs if f != 0]
    outputs = [k.builder.sum_signals(terms) if terms else _zero() for terms in sums]
    return outputs + [_zero()] * (len(inputs) - 4)


def _emit_ring(k, inputs):
    s = k.slot
    drop, tuning = s(4) != 0, s(3) != 0
    c = [k.c[i] if i < len(k.c) else 0j for i in range(4)]
    m = k.count(5)
    electrical = 4 if drop else 2
    v = _smoothed_drive(k, inputs[electrical].real, s(0), s(1), "drive") if tuning else _num(0.0)
    phase = f"({_num(s(8))} + {_num(s(10))}*{v} + {_num(s(12))}*{v}*{v})"
    attenuation = f"({_num(s(9))} + {_num(s(11))}*{v} + {_num(s(13))}*{v}*{v})"
    log_amplitude = f"({_num(s(14))} + {_num(s(15))}*{v} + {_num(s(16))}*{v}*{v})"
    if s(17) != 0:
        k.notes.append("the ring's nonlinear carrier and thermal effects")
    if any(value != 0 for value in k.c[4:4 + 2 * max(m, 0)]):
        k.notes.append("the field stored in the ring at the start (the ring starts empty)")

    def factor(samples):
        """The per-sample factor over ``samples`` samples (taken at the present drive)."""
        return k.builder.polar(f"pow(min(pow(10.0, {log_amplitude}), 1.0), {samples})*exp(-{samples}*{attenuation})",
                               f"({samples}*{phase})")

    zero = _zero()
    in2 = inputs[2] if drop else zero
    in3 = inputs[3] if drop else zero
    if m <= 0:
        q = r = u = w = zero
    else:
        between = (_count(s(6)) - _count(s(7))) % m  # samples from the input to the drop coupler
        # The two circulating values pass the input coupler, wait ``between`` samples, pass the
        # drop coupler and come back after the rest of the round trip.
        nodes = []
        for index, (incident, drop_incident) in enumerate(((inputs[0], in3), (inputs[1], in2))):
            node = k.builder.node(k.name(f"loop{index}_re")), k.builder.node(k.name(f"loop{index}_im"))
            arriving = _Signal(f"V({node[0]})", f"V({node[1]})")
            written = k.builder.sum_signals([k.constant(c[0], incident), k.constant(c[1], arriving)])
            if between > 0:
                at_drop = k.builder.multiply_dynamic(factor(between),
                                                     _delayed_signal(k, written, between, f"half{index}"))
                leaving = k.builder.sum_signals([k.constant(c[2], drop_incident), k.constant(c[3], at_drop)])
            else:
                at_drop = arriving
                leaving = k.builder.sum_signals([k.constant(c[2], drop_incident), k.constant(c[3], written)])
            back = k.builder.multiply_dynamic(factor(m - between),
                                              _delayed_signal(k, leaving, m - between, f"rest{index}"))
            k.builder.equation(f"V({node[0]}) <+ {back.real}")
            k.builder.equation(f"V({node[1]}) <+ {back.imag}")
            nodes.append((arriving, at_drop))
        (q, u), (r, w) = nodes
    outputs = [k.builder.sum_signals([k.constant(c[1], inputs[1]), k.constant(c[0], r)]),
               k.builder.sum_signals([k.constant(c[1], inputs[0]), k.constant(c[0], q)])]
    if drop:
        outputs += [k.builder.sum_signals([k.constant(c[3], inputs[3]), k.constant(c[2], u)]),
                    k.builder.sum_signals([k.constant(c[3], inputs[2]), k.constant(c[2], w)])]
    return outputs + [_zero()] * (len(inputs) - len(outputs))


def _emit_analytic_waveguide(k, inputs):
    s = k.slot
    modes, sections, taps = k.count(7), k.count(6), k.count(8)
    if len(inputs) < 2 * modes:
        raise NotImplementedError("An 'analytic_waveguide' kernel needs two ports per mode to be exported.")
    if s(4) > 0 or s(5) > 0:
        k.notes.append("the evolution of the waveguide's slow states (held at their values at export)")
    if any(value != 0 for value in k.c[2 * sections + taps:]):
        k.notes.append("the dispersion history stored at the start (the sections start empty)")
    offset = 12 + 4 * sections
    tables = []
    for _ in range(4):
        tables.append(offset)
        offset += 2 + 3 * _count(s(offset))
    h = [k.c[2 * sections + i] if 2 * sections + i < len(k.c) else 0j for i in range(taps)]

    def slow(j):
        state = k.c[j] if j < len(k.c) else 0j
        if s(10) == 0:
            return _num(state.real), _num(state.imag)
        return _table(k, tables[3], _num(state.real), f"slow{j}")[0]

    def section(j, waves, forward_power, backward_power, tag):
        beta0, alpha0 = slow(j)
        other = k.c[sections + j] if sections + j < len(k.c) else 0j
        (nf_r, nf_i), _ = _table(k, tables[0], forward_power, f"{tag}_nf")
        (nb_r, nb_i), _ = _table(k, tables[0], backward_power, f"{tag}_nb")
        beta = f"({_num(s(2))} + {beta0} + {_num(other.real)} + {nf_r} + {nb_r})"
        alpha = f"({_num(s(3))} + {alpha0} + {_num(other.imag)} + {nf_i} + {nb_i})"
        factor = _named_signal(k, k.builder.polar(f"({_num(s(0))}*exp(-{_num(s(1))}*{alpha}))",
                                                  f"({_num(s(1))}*{beta})"), f"{tag}_factor")
        result = []
        for mode, wave in enumerate(waves):
            a = k.builder.multiply_dynamic(factor, wave)
            if _count(math.trunc(s(12 + j))) >= 0 and taps > 0:
                terms = [k.constant(h[i], _delayed_signal(k, a, i, f"{tag}_m{mode}_d{i}"))
                         for i in range(taps) if h[i] != 0]
                a = k.builder.sum_signals(terms) if terms else _zero()
            result.append(_named_signal(k, a, f"{tag}_w{mode}"))
        return result

    def power(waves, suffix):
        return _named(k, "(" + " + ".join(_power(w) for w in waves) + ")", suffix) if waves else _num(0.0)

    backward = list(inputs[modes:2 * modes])
    forward = list(inputs[:modes])
    input_power = power(backward, "input_power")
    forward_powers = []
    for j in range(sections):
        forward_powers.append(power(forward, f"fp{j}"))
        last_backward = input_power if j + 1 == sections else None
        backward_power = last_backward
        if backward_power is None:
            # The backward power of a section as the last sample left it.
            backward_power = k.delayed(k.builder.select("1", f"V({k.name(f'bp{j}')})", "0.0", k.name(f"bpv{j}")), 1,
                                       f"bp{j}_last")
        forward = section(j, forward, forward_powers[j], backward_power, f"f{j}")
    backward_nodes = {}
    for j in range(sections - 1, -1, -1):
        p = power(backward, f"bpw{j}")
        backward_nodes[j] = p
        backward = section(j, backward, forward_powers[j], p, f"b{j}")
    for j in range(sections - 1):
        node = k.builder.node(k.name(f"bp{j}"))
        k.builder.equation(f"V({node}) <+ {backward_nodes[j]}")
    outputs = backward + forward
    return outputs + [_zero()] * (len(inputs) - len(outputs))


def _waveform_shape(k, x, tag):
    """The pulse shape of the waveform source at ``x`` periods, as an expression text."""
    s = k.slot
    kind = k.count(5)
    if kind == 0:
        return f"sin(6.283185307179586*({x}))"
    if kind == 1:
        duty = s(6)
        shifted = f"(({x}) + {_num(duty / 2)})"
        xp = _named(k, f"({shifted} - floor({shifted}))", f"{tag}_xp")
        if duty == 0:
            return f"(1.0 - 2.0*{xp})"
        if duty == 1:
            return f"(2.0*{xp} - 1.0)"
        return k.builder.select(f"{xp} < {_num(duty)}", f"(2.0*{xp}/{_num(duty)} - 1.0)",
                                f"(1.0 - 2.0*({xp} - {_num(duty)})/{_num(1 - duty)})", k.name(f"{tag}_triangle"))
    if kind in (2, 3):
        raised = kind == 3
        if s(7) <= 0:
            rising = "1.0"
        elif raised:
            rising = f"(0.5 - 0.5*cos({_num(math.pi / s(7))}*({x})))"
        else:
            rising = f"(({x})/{_num(s(7))})"
        if s(8) > 0:
            falling = (f"(0.5 + 0.5*cos({_num(math.pi / s(8))}*(({x}) - {_num(s(9))})))" if raised
                       else f"(1.0 - (({x}) - {_num(s(9))})/{_num(s(8))})")
            falling = k.builder.select(f"({x}) < {_num(s(10))}", falling, "0.0", k.name(f"{tag}_falling"))
        else:
            falling = "0.0"
        flat = k.builder.select(f"({x}) < {_num(s(9))}", "1.0", falling, k.name(f"{tag}_flat"))
        return k.builder.select(f"({x}) < {_num(s(7))}", rising, flat, k.name(f"{tag}_edge"))
    return f"exp(-pow(abs((({x}) - {_num(s(10) / 2)})*{_num(s(11))}), {_num(2 * s(12))}))"


def _pulse_grid(k, start_slot, period, tag):
    """Phase in periods since the first period start and the index of the present period."""
    start = k.slot(start_slot)
    start = start if math.isfinite(start) else 0.0
    phase = _named(k, f"(($abstime - {_num(start)})/{_num(period)})", f"{tag}_phase")
    return start, phase, _named(k, f"floor({phase})", f"{tag}_index")


def _emit_waveform(k, inputs):
    s = k.slot
    if _count(s(16)) > 0 or k.count(15) != 0:
        k.notes.append("the bit pattern (every bit is a one)")
    if s(14) > 0:
        k.notes.append("the period jitter")
    period = s(1)
    if not period > 0:
        raise NotImplementedError("A 'waveform' kernel needs a positive bit period to be exported.")
    start, phase, index = _pulse_grid(k, 19, period, "bit")
    # The pulses of the last bits overlap while their shape lasts (s[10] periods), at most as many
    # as the pool holds.
    pool = max(k.count(17), 1)
    overlap = min(pool, int(math.ceil(max(s(10), 0.0))) + 1)
    terms = []
    for back in range(overlap):
        x = f"({phase} - {index} + {back})"
        bit_start = f"({_num(start)} + ({index} - {back})*{_num(period)})"
        active = f"({index} >= {back}) && ({x} <= {_num(s(10))}) && ({bit_start} < {_num(s(4))})"
        terms.append(k.builder.select(active, _waveform_shape(k, x, f"pulse{back}"), "0.0", k.name(f"pulse{back}")))
    total = "(" + " + ".join(terms) + ")"
    value = f"({_num(s(3))} + {_num(s(2))}*min(max({total}, -1.0), 1.0))"
    if s(13) > 0:
        value = f"({value} + {k.noise(_num(s(13)), 'noise')})"
    return [_real(value)] + [_zero()] * (len(inputs) - 1)


def _emit_optical_pulse(k, inputs):
    s = k.slot
    c0 = k.c[0] if k.c else 0j
    if k.count(11) != 0:
        k.notes.append("the bit pattern (every pulse is emitted)")
    if s(10) > 0:
        k.notes.append("the timing jitter")
    if s(9) > 0:
        k.notes.append("the phase noise of the pulses")
    period = s(1)
    if not period > 0:
        raise NotImplementedError("An 'optical_pulse' kernel needs a positive period to be exported.")
    start, phase, index = _pulse_grid(k, 15, period, "period")
    length = max(k.count(12), 1)
    table = [s(22 + i) for i in range(length)]
    pool = max(k.count(13), 1)
    terms = []
    for back in range(pool):
        number = f"({index} - {back})"
        centre = f"({_num(start + s(2) / 2)} + {number}*{_num(period)})"
        v = _named(k, f"(($abstime - {centre})*{_num(s(3))})", f"v{back}")
        # Pulse p takes the phase-table entry after the cursor, advanced once per pulse.
        advanced = f"({number} + {_num(s(17) + 1)})"
        slot = _named(k, f"({advanced} - floor({advanced}/{length})*{length})", f"slot{back}")
        theta = _num(table[-1])
        for i in range(length - 2, -1, -1):
            theta = k.builder.select(f"{slot} < {i + 0.5}", _num(table[i]), theta, k.name(f"theta{back}_{i}"))
        amplitude = f"({_num(s(4))}*exp(-pow({v}*{v}, {_num(s(5))})))"
        angle = f"({theta} - ($abstime*{_num(s(7))} + {v}*{v}*{_num(s(6))}))"
        pulse = k.builder.polar(amplitude, angle)
        terms.append(_Signal(k.builder.select(f"{number} >= 0", pulse.real, "0.0", k.name(f"pulse{back}_re")),
                             k.builder.select(f"{number} >= 0", pulse.imag, "0.0", k.name(f"pulse{back}_im"))))
    field = k.builder.sum_signals(terms)
    if s(8) > 0:
        noise = k.noise(_num(s(8)), "amplitude_noise")
        field = k.builder.multiply_dynamic(_Signal(f"sqrt(max(1.0 + {noise}, 0.0))", _num(0.0)), field)
    return [k.builder.sum_signals([field, k.constant(c0, inputs[0])])] + [_zero()] * (len(inputs) - 1)


def _emit_dm_laser(k, inputs):
    s = k.slot
    c0 = k.c[0] if k.c else 0j
    k.notes.append("the fixed Runge-Kutta substeps of the rate equations (the simulator integrates them)")
    if s(12) > 0:
        k.notes.append("the thermal effects of the laser")
    current = f"(({inputs[1].real})/{_num(s(0))})"
    n_node, s_node, p_node = (k.builder.node(k.name(x)) for x in ("carriers", "photons", "phase"))
    n, photons, phi = f"V({n_node})", f"V({s_node})", f"V({p_node})"
    gain = f"({_num(s(11))}/(1.0 + {_num(s(5))}*{photons}))"
    dn = f"({current}/{_num(s(9))} - ({n} - {_num(s(10))})*{gain}*{photons} - {n}/{_num(s(3))})"
    ds = (f"(({_num(s(4))}*{gain}*({n} - {_num(s(10))}) - {_num(1 / s(7))})*{photons}"
          f" + {_num(s(4) * s(8) / s(3))}*{n})")
    dphi = f"({_num(s(6) / 2)}*({_num(s(4) * s(11))}*({n} - {_num(s(10))}) - {_num(1 / s(7))}))"
    # The kernel integrates over s[1] of its own time units per sample; the simulator over the
    # time step in seconds.
    rate = _num(s(1) / k.time_step)
    k.builder.equation(f"V({n_node}) <+ idt({rate}*{dn}, {_num(max(s(25), 0.0))})")
    k.builder.equation(f"V({s_node}) <+ idt({rate}*{ds}, {_num(s(24))})")
    k.builder.equation(f"V({p_node}) <+ idt({rate}*{dphi}, {_num(s(26))})")
    power = f"({photons}*{_num(s(2))})"
    if s(21) > 0:
        power = f"({power}*(1.0 + {k.noise(_num(s(21)), 'amplitude_noise')}))"
    phase = f"(-{phi})"
    if s(22) > 0:
        walk = k.builder.white_noise(f"{_num(2.0 * s(22) * s(22) / k.time_step)}", k.name("phase_noise"))
        phase = f"({phase} - idt({walk}, 0.0))"
    field = k.builder.polar(f"sqrt(max({power}, 0.0))", phase)
    return [k.builder.sum_signals([field, k.constant(c0, inputs[0])]), _zero()] + [_zero()] * (len(inputs) - 2)

_KERNEL_FORMS = {
    "semiconductor_amplifier": _emit_semiconductor_amplifier,
    "electro_absorption_mod": _emit_electro_absorption_mod,
    "cw_laser": _emit_cw_laser,
    "differential": _emit_differential,
    "integral": _emit_integral,
    "electrical_amplifier": _emit_electrical_amplifier,
    "phase_mod": _emit_phase_mod,
    "amplitude_mod": _emit_amplitude_mod,
    "mzm": _emit_mzm,
    "photodiode": _emit_photodiode,
    "avalanche_photodiode": _emit_avalanche_photodiode,
    "optical_noise": _emit_optical_noise,
    "optical_amplifier": _emit_optical_amplifier,
    "terminated_mod": _emit_terminated_mod,
    "polarization_mode_dispersion": _emit_polarization_mode_dispersion,
    "ring": _emit_ring,
    "analytic_waveguide": _emit_analytic_waveguide,
    "waveform": _emit_waveform,
    "optical_pulse": _emit_optical_pulse,
    "dm_laser": _emit_dm_laser,
}

_KERNEL_FORMS_WITH_CONTEXT = {
    "expression": _emit_expression,
    "filter": _emit_filter,
}


def _emit_kernel(stepper, builder, inputs, prefix, carrier):
    """Emits the form of the built-in kernel bound to ``stepper``; None when it has none bound."""
    name = _kernel_name(stepper)
    if name is None:
        return None
    if carrier is not None:
        # The kernels act on one carrier's envelope.
        raise _UnsupportedCarrierExport()
    form = _KERNEL_FORMS.get(name)
    context_form = _KERNEL_FORMS_WITH_CONTEXT.get(name)
    if form is None and context_form is None:
        raise NotImplementedError(f"Native step kernel '{name}' has no Verilog-A form.")
    kernel = _Kernel(builder, stepper, prefix)
    outputs = form(kernel, inputs) if form is not None else context_form(kernel, inputs, stepper)
    for note in kernel.notes:
        builder.declare(f"// Left out of this module: {note}")
    # Light stays complex and electrical signals real, as the ports' signals are.
    result = []
    for signal, output in zip(inputs, outputs):
        if signal.imag is not None and output.imag is None:
            output = _Signal(output.real, _num(0.0))
        elif signal.imag is None and output.imag is not None:
            output = _Signal(output.real)
        result.append(output)
    return result
