"""Circuits built from the models of their parts.

A component whose references carry models of their own gets its S matrix from them through
:class:`CircuitModel`: the netlist of the component says which instance ports are joined and which
are exposed as the component's ports, every distinct referenced component computes its S matrix
once with its own active model, and the instances are joined into the S matrix of the whole.
The time stepper of the model, :class:`~kelvara.time_steppers.circuit.CircuitTimeStepper`, runs
the same circuit in the time domain.
"""

import sys
import time

from . import extension as _extension
from .extension import Model, SMatrix
from .time_steppers.circuit import CircuitTimeStepper, circuit_instances

__all__ = ["CircuitModel"]

# Progress lines are printed for circuits whose parts take longer than this (in seconds).
_PROGRESS_AFTER = 1.0


class CircuitModel(Model):
    """Model of a component computed from the models of its references.

    The S matrix of every distinct referenced component is computed once, with its own active
    model (a circuit of circuits works the same way), and the instances of the component's netlist
    are joined through their connections. The result's ports are the component's own ports; a
    reference port that nothing connects and that the component does not expose is left out.

    Each reference may adapt its placement through its update dictionaries: the technology,
    component and model updates are applied for the computation of that reference and undone
    afterwards, and its ``s_matrix_kwargs`` reach that reference's S-matrix computation. Keyword
    arguments given to ``s_matrix`` through ``model_kwargs`` reach every leaf model.

    Args:
        include_virtual_connections (bool): Join the component's virtual connections as well.
        show_progress (bool): Print the progress of long circuits as their parts are computed.

    Example:
        Two waveguides of 10 µm (group index 2) in a row, each with a model of its own:

        >>> import numpy
        >>> class Guide(kr.Model):
        ...     def start(self, component, frequencies, **kwargs):
        ...         t = numpy.exp(2j * numpy.pi * numpy.asarray(frequencies) * 20 / kr.C_0)
        ...         return kr.SMatrix(frequencies, {("P0@0", "P1@0"): t, ("P1@0", "P0@0"): t})
        >>> technology = kr.basic_technology()
        >>> guide = kr.Component("guide", technology=technology)
        >>> _ = guide.add_port(kr.Port((0, 0), 0, technology.ports["Strip"]), "P0")
        >>> _ = guide.add_port(kr.Port((10, 0), 180, technology.ports["Strip"]), "P1")
        >>> _ = guide.add_model(Guide())
        >>> first, second = kr.Reference(guide), kr.Reference(guide, (10, 0))
        >>> line = kr.Component("line", technology=technology)
        >>> _ = line.add(first, second)
        >>> _ = line.add_virtual_connection(first, "P1", second, "P0")
        >>> _ = line.add_port(first.get_ports("P0")[0], "in")
        >>> _ = line.add_port(second.get_ports("P1")[0], "out")
        >>> _ = line.add_model(kr.CircuitModel(show_progress=False))
        >>> s = line.s_matrix([kr.C_0 / 1.55], show_progress=False)
        >>> bool(numpy.isclose(s.elements["in@0", "out@0"][0], numpy.exp(2j * numpy.pi * 40 / 1.55)))  # both guides
        True
    """

    def __init__(self, *, include_virtual_connections=True, show_progress=True):
        super().__init__(include_virtual_connections=include_virtual_connections, show_progress=show_progress)
        self.include_virtual_connections = bool(include_virtual_connections)
        self.show_progress = bool(show_progress)
        self.time_stepper = CircuitTimeStepper(include_virtual_connections=include_virtual_connections)

    def start(self, component, frequencies, **kwargs):
        """Computes the S matrix of ``component`` from the S matrices of its references.

        Args:
            component (Component): The circuit component.
            frequencies (Sequence[float]): Frequencies of the computation (Hz).
            **kwargs: Keyword arguments for the models of every reference, recursively.

        Returns:
            SMatrix: The S matrix between the component's own ports.
        """
        frequencies = [float(f) for f in frequencies]
        classification = _extension.frequency_classification(frequencies)
        circuit = circuit_instances(component, classification, self.include_virtual_connections)
        progress = _Progress(len(circuit.instances), self.show_progress)
        computed = {}
        s_dict = {}
        for index, reference in enumerate(circuit.instances):
            elements = _reference_elements(reference, frequencies, classification, kwargs, computed)
            for (first, second), values in elements.items():
                s_dict[(index, first), (index, second)] = values
            progress.advance()
        progress.finish()

        connections = [(a, b) for a, b in circuit.connections]
        joined = _extension._connect_s_matrices(s_dict, connections, len(circuit.instances))

        exposed = {}
        for (instance, port_name, modes), name in circuit.ports.items():
            for mode in range(modes):
                exposed[(instance, f"{port_name}@{mode}")] = f"{name}@{mode}"
        elements = {}
        for (first, second), values in joined.items():
            a = exposed.get(first)
            b = exposed.get(second)
            if a is not None and b is not None:
                elements[(a, b)] = values
        ports = {name: component.ports.get(name) for name in circuit.ports.values()}
        return SMatrix(frequencies, elements, ports)


def _frozen(value):
    """A hashable stand-in of nested dictionaries and sequences, for the result cache."""
    if isinstance(value, dict):
        return tuple(sorted(((repr(k), _frozen(v)) for k, v in value.items())))
    if isinstance(value, (list, tuple)):
        return tuple(_frozen(v) for v in value)
    try:
        hash(value)
    except TypeError:
        return repr(value)
    return value


def _reference_elements(reference, frequencies, classification, kwargs, computed):
    """S-matrix elements of one instance, keyed by ("port@mode", "port@mode") pairs.

    Instances that place the same component with the same update dictionaries share one
    computation (``computed`` maps them to their elements).
    """
    component = reference.component
    updates = {
        "technology_updates": reference.technology_updates,
        "component_updates": reference.component_updates,
        "model_updates": reference.model_updates,
    }
    updates = {name: value for name, value in updates.items() if value}
    s_matrix_kwargs = dict(reference.s_matrix_kwargs)
    key = (id(component), _frozen(updates), _frozen(s_matrix_kwargs))
    found = computed.get(key)
    if found is not None:
        return found[1]

    model_kwargs = dict(kwargs)
    model_kwargs.update(s_matrix_kwargs.pop("model_kwargs", None) or {})
    s_matrix_kwargs.setdefault("show_progress", False)
    restore = reference.update(classification=classification) if updates else []
    try:
        s_matrix = component.s_matrix(frequencies, model_kwargs=model_kwargs, **s_matrix_kwargs)
        elements = s_matrix.elements
    finally:
        # Undo the updates in reverse order, so that shared components and models come back as
        # they were for the other instances.
        for obj, previous in reversed(restore):
            obj.update(**previous)
    computed[key] = (component, elements)
    return elements


class _Progress:
    """Progress lines of a circuit's parts, printed only once the parts take a while."""

    def __init__(self, total, enabled):
        self.total = total
        self.done = 0
        self.enabled = enabled
        self.start = time.monotonic()
        self.next = self.start + _PROGRESS_AFTER
        self.printed = False

    def advance(self):
        self.done += 1
        if not self.enabled:
            return
        now = time.monotonic()
        if now >= self.next:
            sys.stdout.write(f"Circuit: {self.done}/{self.total}\r")
            sys.stdout.flush()
            self.printed = True
            self.next = now + 0.5

    def finish(self):
        if self.printed:
            sys.stdout.write(f"Circuit: {self.total}/{self.total}\n")
            sys.stdout.flush()
