"""TimeStepper.write_verilog_a of pole-residue steppers at two sizes, and its file write.

Cases: a stepper backed by a time-domain model of 20 poles x 8 keys and one of 80 poles x 32 keys
(every key to every key, with delays), each exported with travelling-wave ports and with packed
optical ports per carrier channel. Printed: the time per written module line and per byte at
both sizes and their ratios (near 1 when nothing in the export grows faster than the text; the
per-line ratio also grows with the terms that each output line sums, which the larger model has
more of), and the time of the export's file write against writing the same text with
pathlib.Path.write_text (the export's whole time minus the time of building the text, measured
by exporting below a regular file, which fails before anything is written).

Times are the best of three runs.
"""

import pathlib
import tempfile

from kelvara import Component, Port, PoleResidueMatrix, TimeDomainModel, TimeStepper, extension
from timing import best_of

TECHNOLOGY = extension.basic_technology()
STEP = 1e-12
CARRIER = 1.9e14


class ModelStepper(TimeStepper):
    def __init__(self, *, poles=20, keys=8):
        super().__init__(poles=poles, keys=keys)

    def setup_state(self, *, time_step, **kwargs):
        poles, keys = self.parametric_kwargs["poles"], self.parametric_kwargs["keys"]
        names = [f"P{k}@0" for k in range(keys)]
        pole_values = [complex(-1e8 * (j + 1), 3e8 * j) for j in range(poles)]
        residues = {(a, b): [complex(1e7 * (j + 1), -2e6) for j in range(poles)] + [0.1] for a in names for b in names}
        delays = {(a, b): 1e-12 * (i + o) for i, a in enumerate(names) for o, b in enumerate(names)}
        self.model = TimeDomainModel(PoleResidueMatrix(pole_values, residues, delays=delays), time_step)
        self.keys = self.model.keys

    def _verilog_a_emit(self, builder, inputs, prefix, carrier):
        return builder.pole_residue(inputs, self.keys, self.model.pole_residue_matrix, [True] * len(self.keys),
                                    prefix, None if carrier is None else carrier.variable)


def stepper(poles, keys):
    component = Component("dut", technology=TECHNOLOGY)
    for k in range(keys):
        component.add_port(Port((10 * k, 0), 0, TECHNOLOGY.ports["Strip"]), f"P{k}")
    return ModelStepper(poles=poles, keys=keys).setup(component, STEP, carrier_frequency=CARRIER,
                                                       show_progress=False)


def main():
    options = {"travelling wave": {}, "channel mode": {"backend": "spectre", "port_convention": "gf_45spclo_npe"}}
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        (folder / "file").write_text("")
        blocked = folder / "file" / "m.va"
        for label, kwargs in options.items():
            per_line, per_byte = [], []
            for poles, keys in ((20, 8), (80, 32)):
                s = stepper(poles, keys)
                target = folder / "m.va"
                seconds = best_of(lambda: s.write_verilog_a(target, **kwargs))
                text = target.read_text()
                lines = text.count("\n")
                per_line.append(seconds / lines)
                per_byte.append(seconds / len(text))

                def text_only():
                    try:
                        s.write_verilog_a(blocked, **kwargs)
                    except OSError:
                        pass

                building = best_of(text_only)
                plain = best_of(lambda: (folder / "plain.va").write_text(text))
                print(f"{label}, {poles} poles x {keys} keys: {lines} lines, {seconds * 1e3:.2f} ms, "
                      f"{per_line[-1] * 1e6:.3f} us/line; file write {max(seconds - building, 0) * 1e3:.3f} ms "
                      f"vs Path.write_text {plain * 1e3:.3f} ms")
            print(f"{label}: large / small time per line {per_line[1] / per_line[0]:.2f}, "
                  f"per byte {per_byte[1] / per_byte[0]:.2f}")


if __name__ == "__main__":
    main()
