"""Time stepper of circuits built from the time steppers of their parts."""

import collections

from ..extension import TimeStepper, _CircuitKernel, _native_entry, register_time_stepper_class

__all__ = ["CircuitTimeStepper"]

_Circuit = collections.namedtuple("_Circuit", "instances connections ports")


def circuit_instances(component, classification, include_virtual_connections=True):
    """The instances, instance-port connections and exposed ports of a circuit component.

    Every instance must place a component that has an active model of ``classification``.

    Returns:
        _Circuit: ``instances`` (one single-repetition ``Reference`` per instance),
        ``connections`` (pairs of (instance, port name, modes) joined mode by mode) and ``ports``
        ((instance, port name, modes) to the name of the component port that exposes it).
    """
    netlist = component.get_netlist(include_virtual_connections=include_virtual_connections)
    instances = netlist["instances"]
    for index, reference in enumerate(instances):
        if reference.component.select_active_model(classification) is None:
            raise RuntimeError(
                f"Reference {index} to component '{reference.component.name}' in circuit '{component.name}' "
                f"has no active {classification} model.")
    connections = list(netlist["connections"]) + list(netlist["virtual connections"])
    # Facing ports of different profiles are joined over the modes they have in common.
    for a, b in netlist["butt couplings"]:
        modes = min(a[2], b[2])
        connections.append(((a[0], a[1], modes), (b[0], b[1], modes)))
    return _Circuit(instances, connections, netlist["ports"])


def _classification(time_step, carrier_frequency):
    """Frequency classification of a time-stepper setup, as components choose their model."""
    if carrier_frequency > 0:
        return "electrical" if carrier_frequency < 6e12 else "optical"
    return "electrical" if 1.0 / time_step < 6e12 else "optical"


def _index_delays(stepper, name, keys):
    """Per-port delays in samples of a stepper's ``input_delay_steps`` or ``output_delay_steps``."""
    value = getattr(stepper, name, None)
    if not value:
        return {}
    positions = {key: index for index, key in enumerate(keys)}
    message = f"'{name}' must map keys to non-negative delays in time steps."
    if not isinstance(value, dict):
        raise ValueError(message)
    result = {}
    for key, delay in value.items():
        delay = int(delay)
        if key not in positions or delay < 0:
            raise ValueError(message)
        if delay > 0:
            result[positions[key]] = delay
    return result


def _paths(stepper, keys):
    """Kernel paths (input, output, delay) of a stepper's ``path_delays``, or None (all paths)."""
    delays = getattr(stepper, "path_delays", None)
    if delays is None:
        return None
    positions = {key: index for index, key in enumerate(keys)}
    inputs = _index_delays(stepper, "input_delay_steps", keys)
    outputs = _index_delays(stepper, "output_delay_steps", keys)
    # The declared delays cover the stepper's delay lines too; the kernel keeps the lines itself
    # and adds them to the body's own delay.
    return [(positions[a], positions[b],
             max(int(d) - inputs.get(positions[a], 0) - outputs.get(positions[b], 0), 0))
            for (a, b), d in delays.items() if a in positions and b in positions]


def _activations(stepper, keys):
    """Kernel activation rows (output, inputs) of a stepper's ``output_activations``.

    A stepper may declare, per output key, the input keys without which that output stays zero
    (an empty tuple: the output is always zero). The circuit then knows which waves never flow,
    for example the backward waves of a unidirectional element, and schedules around them.
    """
    declared = getattr(stepper, "output_activations", None)
    if not declared:
        return []
    positions = {key: index for index, key in enumerate(keys)}
    message = "'output_activations' must map output keys to sequences of input keys."
    if not isinstance(declared, dict):
        raise TypeError(message)
    rows = []
    for output, inputs in declared.items():
        if output not in positions or isinstance(inputs, str) or any(key not in positions for key in inputs):
            raise TypeError(message)
        rows.append((positions[output], [positions[key] for key in inputs]))
    return rows


class _Flat:
    """A circuit flattened down to its leaf time steppers.

    Attributes:
        leaves (list[TimeStepper]): Leaf time steppers, one per kernel instance.
        links (list[tuple]): Joined leaf ports ((leaf, index), (leaf, index)); each link carries
          waves in both directions.
        externals (dict[str, tuple]): The circuit's keys to the leaf port (leaf, index) behind each.
    """

    def __init__(self):
        self.leaves = []
        self.links = []
        self.externals = {}

    def add_leaf(self, stepper):
        """Adds a leaf and returns the map of its keys to leaf ports."""
        leaf = len(self.leaves)
        self.leaves.append(stepper)
        return {key: (leaf, index) for index, key in enumerate(stepper.keys)}

    def add_circuit(self, flat):
        """Inlines a flattened sub-circuit and returns the map of its keys to leaf ports."""
        offset = len(self.leaves)
        self.leaves.extend(flat.leaves)
        self.links.extend(((a + offset, i), (b + offset, j)) for (a, i), (b, j) in flat.links)
        return {key: (leaf + offset, index) for key, (leaf, index) in flat.externals.items()}


class CircuitTimeStepper(TimeStepper):
    """Time stepper of a circuit component, stepped as one circuit of its parts' time steppers.

    Set-up flattens the circuit: every reference's component sets up its own time stepper for the
    same time step and carrier (a sub-circuit is inlined, so a circuit of circuits is stepped as
    one), and the connections of the netlist join the parts port to port, carrying waves in both
    directions. Each sample is stepped in flow order; zero-delay loops between parts are solved
    within the sample. When every part has a native step the whole circuit runs natively, without
    a Python call per sample.

    The keys are "port@mode" of the component's ports that the netlist exposes, in port order.
    Circuits always run on the circuit kernel: the setting ``compile_circuit_time_steppers`` is
    inert, with numba or without.

    Args:
        include_virtual_connections (bool): Join the component's virtual connections as well.
        abs_tolerance (float): Absolute tolerance of zero-delay loop solutions.
        rel_tolerance (float): Relative tolerance of zero-delay loop solutions.
        max_iterations (int): Iteration limit of zero-delay loop solutions (1: loops lag by one
          sample).
        fuse (bool): Step runs of feed-forward native parts through the kernel's fused path.

    Example:
        Two parts that each halve the field, in a row:

        >>> class Half(kr.TimeStepper):
        ...     def setup_state(self, *, component, **kwargs):
        ...         self.keys = ("P0@0", "P1@0")
        ...         self.path_delays = {("P0@0", "P1@0"): 0, ("P1@0", "P0@0"): 0}
        ...     def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        ...         outputs[:] = 0.5 * inputs[::-1]
        >>> class HalfModel(kr.Model):
        ...     def __init__(self):
        ...         super().__init__()
        ...         self.time_stepper = Half()
        >>> technology = kr.basic_technology()
        >>> half = kr.Component("half", technology=technology)
        >>> _ = half.add_port(kr.Port((0, 0), 0, technology.ports["Strip"]), "P0")
        >>> _ = half.add_port(kr.Port((10, 0), 180, technology.ports["Strip"]), "P1")
        >>> _ = half.add_model(HalfModel())
        >>> first, second = kr.Reference(half), kr.Reference(half, (10, 0))
        >>> line = kr.Component("line", technology=technology)
        >>> _ = line.add(first, second)
        >>> _ = line.add_virtual_connection(first, "P1", second, "P0")
        >>> _ = line.add_port(first.get_ports("P0")[0], "in")
        >>> _ = line.add_port(second.get_ports("P1")[0], "out")
        >>> _ = line.add_model(kr.CircuitModel())
        >>> stepper = line.setup_time_stepper(1e-13, carrier_frequency=1.93e14, show_progress=False)
        >>> outputs = stepper.step(kr.TimeSeries({"in@0": [1.0] * 4}, 1e-13), show_progress=False)
        >>> [round(float(abs(value)), 6) for value in outputs["out@0"]]
        [0.25, 0.25, 0.25, 0.25]
    """

    def __init__(self, *, include_virtual_connections=True, abs_tolerance=1e-12, rel_tolerance=1e-10,
                 max_iterations=50, fuse=True):
        super().__init__(include_virtual_connections=include_virtual_connections, abs_tolerance=abs_tolerance,
                         rel_tolerance=rel_tolerance, max_iterations=max_iterations, fuse=fuse)
        self.include_virtual_connections = bool(include_virtual_connections)
        self.abs_tolerance = float(abs_tolerance)
        self.rel_tolerance = float(rel_tolerance)
        self.max_iterations = int(max_iterations)
        self.fuse = bool(fuse)
        self.keys = ()
        self._flat = None
        self._kernel = None

    def setup_state(self, *, component, time_step, carrier_frequency, show_progress, **kwargs):
        """Sets up the time steppers of every part and plans the circuit."""
        classification = _classification(time_step, carrier_frequency)
        circuit = circuit_instances(component, classification, self.include_virtual_connections)
        flat = _Flat()
        port_maps = []
        for reference in circuit.instances:
            stepper = _reference_stepper(reference, time_step, carrier_frequency, classification, kwargs)
            inner = stepper._flat if isinstance(stepper, CircuitTimeStepper) else None
            port_maps.append(flat.add_circuit(inner) if inner is not None else flat.add_leaf(stepper))

        for (i, port_a, modes), (j, port_b, _) in circuit.connections:
            for mode in range(modes):
                a = port_maps[i].get(f"{port_a}@{mode}")
                b = port_maps[j].get(f"{port_b}@{mode}")
                if a is not None and b is not None:
                    flat.links.append((a, b))

        exposed = {}
        for (instance, port_name, modes), name in circuit.ports.items():
            for mode in range(modes):
                target = port_maps[instance].get(f"{port_name}@{mode}")
                if target is not None:
                    exposed[f"{name}@{mode}"] = target
        order = {name: position for position, name in enumerate(component.ports)}
        keys = sorted(exposed, key=lambda k: (order.get(k.rsplit("@", 1)[0], len(order)), k))
        flat.externals = {key: exposed[key] for key in keys}

        kernel = self._build_kernel(flat, keys)
        self._flat, self._kernel, self.keys = flat, kernel, tuple(keys)
        self.path_delays = {(keys[a], keys[b]): delay for (a, b), delay in kernel.path_delays.items()}
        return None

    def _build_kernel(self, flat, keys):
        instances, delays, activations = [], [], []
        for leaf, stepper in enumerate(flat.leaves):
            leaf_keys = tuple(stepper.keys)
            instances.append((stepper.step_single, _native_entry(stepper), len(leaf_keys), _paths(stepper, leaf_keys)))
            inputs = _index_delays(stepper, "input_delay_steps", leaf_keys)
            outputs = _index_delays(stepper, "output_delay_steps", leaf_keys)
            for index in sorted(set(inputs) | set(outputs)):
                delays.append((leaf, index, inputs.get(index, 0), outputs.get(index, 0)))
            activations.extend((leaf, output, inputs) for output, inputs in _activations(stepper, leaf_keys))
        connections = []
        for (a, i), (b, j) in flat.links:
            connections.append((a, i, b, j))
            connections.append((b, j, a, i))
        externals = [(e, *flat.externals[key]) for e, key in enumerate(keys)]
        return _CircuitKernel(instances, [], connections, externals, [], len(keys), self.abs_tolerance,
                              self.rel_tolerance, self.max_iterations, delays=delays, activations=activations,
                              fuse=self.fuse)

    @property
    def _native_step(self):
        """The native step tuple of the whole circuit when every part is native, else None."""
        kernel = self._kernel
        return None if kernel is None else kernel._native_step

    @property
    def _native_series(self):
        """The native block entry of the whole circuit when every part is native, else None."""
        kernel = self._kernel
        return None if kernel is None else kernel._native_series

    @property
    def kernel(self):
        """_CircuitKernel | None: The planned circuit kernel, None before set-up (read only)."""
        return self._kernel

    @property
    def parts(self):
        """list[TimeStepper]: The leaf time steppers of the flattened circuit (read only)."""
        return list(self._flat.leaves) if self._flat is not None else []

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        """Steps every part of the circuit by one sample."""
        if self._kernel is None:
            raise RuntimeError("Circuit time stepper must be set up before stepping.")
        self._kernel.step(inputs, outputs, time_index, update_state, shutdown)

    def reset(self):
        """Restarts the circuit and every part from their initial states."""
        super().reset()
        if self._kernel is not None:
            self._kernel.reset()
        for stepper in self.parts:
            stepper.reset()


def _reference_stepper(reference, time_step, carrier_frequency, classification, kwargs):
    """The set-up time stepper of one instance, with the reference's updates applied meanwhile."""
    stepper_kwargs = dict(kwargs)
    stepper_kwargs.update(reference.time_stepper_kwargs)
    time_step = float(stepper_kwargs.pop("time_step", time_step))
    carrier_frequency = float(stepper_kwargs.pop("carrier_frequency", carrier_frequency))
    stepper_kwargs.pop("show_progress", None)
    stepper_kwargs.pop("component", None)
    has_updates = any((reference.technology_updates, reference.component_updates, reference.model_updates))
    restore = reference.update(classification=classification) if has_updates else []
    try:
        return reference.component.setup_time_stepper(time_step, carrier_frequency=carrier_frequency,
                                                      show_progress=False, time_stepper_kwargs=stepper_kwargs)
    finally:
        # Undo in reverse order, so that shared components and models come back as they were.
        for obj, previous in reversed(restore):
            obj.update(**previous)


register_time_stepper_class(CircuitTimeStepper)
