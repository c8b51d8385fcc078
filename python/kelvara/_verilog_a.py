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
        raise NotImplementedError(f"Time stepper '{type(stepper).__name__}' has no Verilog-A form.")
    return emit(builder, inputs, prefix, carrier)
