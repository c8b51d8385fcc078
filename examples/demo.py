"""A short tour of what kelvara does today; writes its results into demo_output/."""

import copy
import pathlib
import warnings

import numpy
import zentrel

import kelvara

out = pathlib.Path("demo_output")
out.mkdir(exist_ok=True)
print(f"kelvara {kelvara.__version__}")

# Global configuration: lengths in user units, stored on the database grid.
kelvara.config.grid = 0.001
kelvara.config.tolerance = 0.002
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    technology = kelvara.config.default_technology  # created on first use, with a warning
for warning in caught:
    print(f"warning: {warning.message}")

# Shapes and geometry operations: a waveguide stub merged with a ring, grown by an offset.
stub = kelvara.Rectangle(center=(0, 0), size=(10, 0.5))
ring = kelvara.Circle(3, center=(5, 0), inner_radius=2.5)
merged = kelvara.boolean([stub], [ring], "+")
cladding = kelvara.offset(merged, 1.0)
print(f"merged area {merged[0].area():.4f}, cladding area {cladding[0].area():.4f}")
(out / "ring.svg").write_text(merged[0]._repr_svg_())
(out / "cladding.svg").write_text(cladding[0]._repr_svg_())

# Coordinates read back exactly as given, and booleans stay exact far from the origin.
triangle = kelvara.Polygon([(0.1, 0.2), (0.3, 0.2), (0.3, 0.7)])
print(f"triangle vertices {triangle.vertices.tolist()}")
corner = kelvara.Rectangle(center=(4e7, -4e7), size=(20, 20))
far_ring = kelvara.Circle(3, center=(4e7 + 5, -4e7), inner_radius=2.5)
far = kelvara.boolean([corner], [far_ring], "-")
print(f"400 m from the origin: {len(far)} polygons, total area {sum(p.area() for p in far):.4f}, "
      f"x from {min(p.x_min for p in far)} to {max(p.x_max for p in far)}")

# A waveguide path: straight, Euler bend and S bend, turned into its outline polygon.
waveguide = kelvara.Path((0, 0), 0.5).segment((10, 0)).turn(90, radius=5, euler_fraction=0.5)
waveguide.s_bend((20, 30), euler_fraction=0)
outline = waveguide.to_polygon()
print(f"waveguide length {waveguide.length():.4f}, outline with {len(outline.vertices)} vertices")
(out / "waveguide.svg").write_text(waveguide._repr_svg_())

# Parametric generators.
mmi = kelvara.mmi(length=20, width=4, num_ports=(1, 2), port_length=2, port_width=0.5,
                  tapered_width=1, port_separation=2)
print(f"MMI made of {len(mmi)} structures: {', '.join(type(part).__name__ for part in mmi)}")

# Text as polygons from the built-in typefaces, drawn into one SVG picture.
letters = kelvara.text("kelvara", size=10, origin=(0, 0))
xs = [x for polygon in letters for x, _ in polygon.vertices]
ys = [y for polygon in letters for _, y in polygon.vertices]
paths = []
for polygon in letters:
    rings = [polygon.vertices, *polygon.holes]
    d = " ".join("M " + " L ".join(f"{x:.3f} {-y:.3f}" for x, y in ring) + " Z" for ring in rings)
    paths.append(f'<path d="{d}" fill="#2a6f97" fill-rule="evenodd"/>')
view = f"{min(xs) - 1} {-max(ys) - 1} {max(xs) - min(xs) + 2} {max(ys) - min(ys) + 2}"
(out / "text.svg").write_text(
    f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="{view}" height="8rem">{"".join(paths)}</svg>\n')
print(f"text 'kelvara' drawn with {len(letters)} polygons")

# Expressions evaluate named formulas of parameters.
expression = kelvara.Expression("u", [("y", "2 * sin(pi * u)")])
print(f"y(0.25) = {expression(0.25)}")

# Properties: typed values attached to any object, written to native streams and read back.
stub.properties["role"] = "input"
stub.properties.add_gds_property(1, "port stub")
kelvara.write_kvx(str(out / "stub.kvx"), stub)
print(f"native file of the stub: {(out / 'stub.kvx').stat().st_size} bytes")

# S matrices: a lossy 2-port waveguide whose transmission is delayed by 2 ps, made reciprocal,
# with its delay estimated back from the phase.
frequencies = numpy.linspace(190e12, 196e12, 61)
guide = kelvara.SMatrix(frequencies, {("in@0", "out@0"): numpy.full(frequencies.size, 0.9 + 0j)})
guide.apply_time_delay(2e-12).force_symmetric()
delay = guide.estimate_delays()["in@0", "out@0"]
print(f"{guide} ({kelvara.frequency_classification(frequencies)}): "
      f"{len(guide.elements)} elements, estimated delay {delay * 1e12:.3f} ps")

# Masks combine layers; extrusion specifications turn shapes into solids with a solver medium.
mask = (kelvara.MaskSpec((1, 0)) + (2, 0)) - kelvara.MaskSpec((3, 0)) ** 0.1
print(f"mask {mask} uses layers {sorted(mask.get_layers())}")
core = kelvara.ExtrusionSpec(mask_spec=kelvara.MaskSpec((1, 0)), medium=zentrel.Medium(permittivity=12.25),
                             limits=(0, 0.22), sidewall_angle=10)
solids = core.extrude(stub, ring)
print(f"extruded {len(solids)} solids: {', '.join(type(s).__name__ for s in solids)}")
tetra = kelvara.Polyhedron(zentrel.Medium(permittivity=2.25), [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
                           [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)])
both = sum([tetra, *solids])
print(f"{type(both).__name__} of {len(both.operand1)} operands -> solver {type(both.to_zentrel()).__name__}")

# The example technology is parametric: an update rebuilds it in place with new arguments.
thin = kelvara.basic_technology(core_thickness=0.22)
thin.update(core_thickness=0.3)
core_spec = next(spec for spec in thin.extrusion_specs if spec.mask_spec == kelvara.MaskSpec((2, 0)))
print(f"{thin.name}: {len(thin.layers)} layers, {len(thin.extrusion_specs)} extrusions, ports "
      f"{', '.join(thin.ports)}; core limits after the update {core_spec.limits.tolist()}")

# Components hold ports on the grid; their specifications come from the technology.
component = kelvara.Component("taper", technology=technology)
component.add_port(kelvara.Port((0, 0), 0, "Strip"), "in")
names = component.add_port([kelvara.Port((10.0004, 0), 180, "Strip")])
print(f"{component}: ports 'in' and {names}, the second at {component[names[0]].center.tolist()} on the grid")

# References place components, singly or as arrays, and connect by their ports.
component.add((1, 0), kelvara.Rectangle((0, -0.25), (10, 0.25)))
top = kelvara.Component("top", technology=technology)
first = top.add_reference(component)
second = kelvara.Reference(component, columns=1, rows=3, spacing=(0, 5))
top.add(second)
second.connect("in", first["P1"])
print(f"{second}, connected: origin {second.origin.tolist()}, bounds {[b.tolist() for b in second.bounds()]}")
print("ports matching 'P.*' under top:", [p.center.tolist() for p in top.query(None, "P.*")])

# Layout files: the hierarchy goes out as GDSII and OASIS and comes back as components.
kelvara.write_layout(str(out / "top.gds"), top)
kelvara.write_layout(str(out / "top.oas"), top)
loaded = kelvara.load_layout(str(out / "top.gds"), technology=technology)
print(f"GDSII {(out / 'top.gds').stat().st_size} bytes, OASIS {(out / 'top.oas').stat().st_size} bytes; "
      f"read back cells {sorted(loaded)}")

# Whole designs are saved natively with shared sub-components kept shared.
kelvara.write_kvx(str(out / "top.kvx"), top)
print(f"native file of the design: {(out / 'top.kvx').stat().st_size} bytes")

# Netlists list the placed instances and the connections found between their ports; ports left
# unconnected are reported in one warning.
with warnings.catch_warnings(record=True) as unconnected:
    warnings.simplefilter("always")
    netlist = top.get_netlist()
print(f"netlist of top: {len(netlist['instances'])} instances, {len(netlist['connections'])} connections, "
      f"{len(unconnected)} warning about unconnected ports")

# Pictures for notebooks: each placed component is drawn once and placed by use elements.
picture = top._repr_svg_()
print(f"SVG picture of top: {len(picture)} characters, {picture.count('<use')} placements")
(out / "top.svg").write_text(picture)

# 3D ports: a Gaussian beam and its amplitude along the axis below the port.
beam = kelvara.GaussianPort((0, 0, 1), (0, 0, -1), 2.5)
amplitudes = beam.fields([0, 0, 0], [0, 0, 0], [1, 0, -5], 193e12)[0]
print(f"{beam}: |amplitude| along the axis {numpy.abs(amplitudes[:, 0]).round(4).tolist()}")

# Components measure themselves and write their own layout files; OASIS files read back too.
top.write_oas(str(out / "top_own.oas"))
from_oasis = kelvara.load_layout(str(out / "top_own.oas"), technology=technology)
print(f"top: size {top.size().tolist()}, centre {top.center().tolist()}; OASIS read back cells {sorted(from_oasis)}")

# Circuit models written in Python: a component's S matrix comes from its active model.
class Coupler(kelvara.Model):
    def __init__(self, *, centre=193e12):
        super().__init__(centre=centre)
        self.centre = centre

    def start(self, component, frequencies, **kwargs):
        # A resonance 0.5 THz wide, at 193 THz by default.
        t = 0.7 / (1 - 2j * (numpy.asarray(frequencies) - self.centre) / 0.5e12)
        return kelvara.SMatrix(frequencies, {("P0@0", "P1@0"): t, ("P1@0", "P0@0"): t})


frequencies = numpy.linspace(190e12, 196e12, 31)
print(f"model added to {component.name}: {component.add_model(Coupler())}")
s = component.s_matrix(frequencies, show_progress=False)
print(f"S matrix from the model: |S10| = {abs(s['P0@0', 'P1@0'][15]):.4f} at {frequencies[15] / 1e12:g} THz")


def transmission_plot(path, wavelengths, decibels):
    """The transmission over wavelength as a picture: PNG by matplotlib when installed, else SVG."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib import pyplot
    except ImportError:
        pyplot = None
    if pyplot is not None:
        figure, axes = pyplot.subplots(figsize=(6, 3.5))
        axes.plot(wavelengths, decibels)
        axes.set(xlabel="wavelength (µm)", ylabel="transmission (dB)")
        axes.grid(True)
        figure.tight_layout()
        figure.savefig(path.with_suffix(".png"), dpi=120)
        pyplot.close(figure)
        return path.with_suffix(".png")
    width, height, margin = 480, 280, 50
    x0, x1, y0, y1 = min(wavelengths), max(wavelengths), min(decibels) - 1, max(decibels) + 1

    def xy(w, d):
        return margin + (w - x0) / (x1 - x0) * (width - 1.5 * margin), height - margin - (d - y0) / (y1 - y0) * (height - 1.5 * margin)

    line = " ".join(f"{x:.1f},{y:.1f}" for x, y in map(xy, wavelengths, decibels))
    ticks = "".join(f'<text x="{xy(w, y0)[0]:.1f}" y="{height - margin + 16}" text-anchor="middle">{w:.4f}</text>'
                    for w in numpy.linspace(x0, x1, 4))
    ticks += "".join(f'<text x="{margin - 6}" y="{xy(x0, d)[1] + 4:.1f}" text-anchor="end">{d:.0f}</text>'
                     for d in numpy.linspace(y0, y1, 5))
    path = path.with_suffix(".svg")
    path.write_text(
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" '
        f'font-size="11"><rect width="100%" height="100%" fill="white"/>'
        f'<path d="M {margin} {margin / 2} V {height - margin} H {width - margin / 2}" stroke="black" fill="none"/>'
        f'{ticks}<text x="{width / 2}" y="{height - 12}" text-anchor="middle">wavelength (µm)</text>'
        f'<text x="14" y="{height / 2}" text-anchor="middle" transform="rotate(-90 14 {height / 2})">'
        f'transmission (dB)</text><polyline points="{line}" stroke="#2a6f97" stroke-width="2" fill="none"/></svg>\n')
    return path


# The coupler's transmission over wavelength (C_0 is the speed of light in µm/s).
fine = numpy.linspace(192e12, 194e12, 201)
fine_s = component.s_matrix(fine, show_progress=False)
plot = transmission_plot(out / "transmission", kelvara.C_0 / fine,
                         20 * numpy.log10(numpy.abs(fine_s["P0@0", "P1@0"])))

# Corner and Monte-Carlo sweeps: the model is rebuilt for each sample of its random resonance.
variables, samples = kelvara.s_matrix(
    component, frequencies, ("centre", "model", {"value": 193e12, "stdev": 0.1e12}),
    corner_samples=-1, random_samples=3, random_seed=7, show_progress=False)
print("sweep over centre: |S10| at 193 THz = "
      + ", ".join(f"{abs(m['P0@0', 'P1@0'][15]):.3f} ({c / 1e12:.2f} THz)" for c, m in samples))

# Touchstone files, network conversions and pole-residue fits with a passivity check.
s.write_snp(str(out / "coupler.s2p"))
touchstone = kelvara.SMatrix.load_snp(str(out / "coupler.s2p"))
z = kelvara.s_to_z_matrix(touchstone, 50)
fit, error = kelvara.pole_residue_fit(touchstone, max_poles=8, rms_error_tolerance=1e-6)
print(f"Touchstone round trip equal: {numpy.allclose(touchstone['P0@0', 'P1@0'], s['P0@0', 'P1@0'])}; "
      f"{z}; pole-residue fit: {len(fit.poles)} pole(s), RMS error {error:.1e}, passive: {fit.is_passive()}")

# S matrices use the time convention exp(-i 2 pi f t): Touchstone data written with exp(+j omega t)
# is the conjugate, and is conjugated once before fitting; fitted as it is,
# it needs anti-causal poles, which a stable fit cannot place.
def conjugated(matrix):
    return kelvara.SMatrix(matrix.frequencies, {k: numpy.conj(v) for k, v in matrix.elements.items()}, matrix.ports)


plus_convention = conjugated(touchstone)
_, as_is_error = kelvara.pole_residue_fit(plus_convention, max_poles=8, rms_error_tolerance=1e-6, silence_warnings=True)
restored, restored_error = kelvara.pole_residue_fit(conjugated(plus_convention), max_poles=8, rms_error_tolerance=1e-6)
print(f"exp(+j omega t) data: RMS error fitted as is {as_is_error:.1e}, conjugated first {restored_error:.1e} "
      f"(the model of the original data: {restored == fit})")

def stored_copy(value, name):
    """`value` written alone to a native file in the output folder and read back."""
    stream = kelvara.KvxStream(out / name, "w")
    stream.write(value)
    stream.close()
    reader = kelvara.KvxStream(out / name)
    (copy_read,) = reader.data()
    reader.close()
    return copy_read


# Time series: complex signals on named keys at one time step, joined end to end and stored; and a
# time stepper written in Python, registered so that stored copies rebuild it.
first = kelvara.TimeSeries({"in": numpy.exp(0.25j * numpy.arange(4))}, 1e-12)
signal = first + kelvara.TimeSeries({"in": numpy.ones(4)}, 1e-12, time_index=4)
stored = stored_copy(signal, "signal.kvx")
print(f"{signal}: times {signal.times[0]:g} to {signal.times[-1]:g} s; read back equal: {stored == signal}")


class Attenuator(kelvara.TimeStepper):
    keys = ("in", "out")

    def __init__(self, *, loss=0.5):
        super().__init__(loss=loss)

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        outputs[1] = (1 - self.parametric_kwargs["loss"]) * inputs[0]


kelvara.register_time_stepper_class(Attenuator)
stepper = Attenuator(loss=0.25)
attenuated = stepper.step(signal, show_progress=False)
print(f"{stepper!r}; copy equal: {copy.copy(stepper) == stepper}; output {attenuated['out'][:2]}")

# The fitted coupler as a time-domain model: its impulse response, sample by sample, at 10 fs.
model = kelvara.TimeDomainModel(fit, 1e-14)
source = model.keys[0]
impulse = model.step(kelvara.TimeSeries({source: [1.0] + [0.0] * 7}, 1e-14), show_progress=False)
print(f"{model}: keys {model.keys}; delays {model.path_delays}; "
      f"response at {model.keys[-1]}: {numpy.round(impulse[model.keys[-1]][:3], 4)}")

# Viewport scenes: the hierarchy of a component as the live viewer reads it, with the boxes of
# every placed occurrence of a cell.
scene = kelvara.extension._ViewportScene.from_component(top)
facts = scene.metadata()
tree = scene.tree()
print(f"viewport scene of top: {facts['cell_count']} cells, depth {facts['hierarchy_depth']}, "
      f"{facts['geometry_count']} geometry records; occurrences of {tree['references'][0]['child']['name']}: "
      f"{len(scene.cell_bboxes(tree['references'][0]['child']['cell_id']))}")

# The GDSII file written above, opened as a viewer scene: what lies under a point, and a 64 x 64
# raster of the whole layout (a packet for the viewer: status, then the image).
opened = kelvara.extension._ViewportScene.open(str(out / "top.gds"), cache_dir="")
(x0, y0), (x1, y1) = opened.metadata()["bounds"]
hit = opened.pick(0.5 * (x0 + x1), 0.5 * (y0 + y1))
packet = opened.raster(x0, y0, x1, y1, generation=1, content_width=64, content_height=64, viewport_width=64,
                       viewport_height=64, viewport_pixel_x=0, viewport_pixel_y=0, effective_dpr=1.0,
                       display_mode="filled", max_depth=16, hidden_layers=None)
print(f"opened top.gds: {opened.metadata()['cell_count']} cells; at the centre: "
      f"{hit['cell_name'] + ' on ' + str(hit['layer']) if hit else 'nothing'}; raster packet {len(packet)} bytes")
print("top-level components of the loaded file:", [c.name for c in kelvara.extension.find_top_level(*loaded.values())])

# A route between two devices, built from the caller's straight, bend and S-bend sections, drawn as
# an SVG picture and rastered by the viewer into a PNG image (kelvara.viewer decodes its packet).
def section(name, path, end, end_direction):
    part = kelvara.Component(name, technology=technology)
    part.add((2, 0), path)
    part.add_port(kelvara.Port((0, 0), 0, "Strip"))
    part.add_port(kelvara.Port(end, end_direction, "Strip"))
    return part


def straight(*, length, **kwargs):
    return section("straight", kelvara.Path((0, 0), 0.5).segment((length, 0)), (length, 0), 180)


def bend(*, angle, **kwargs):
    t = numpy.radians(abs(angle))
    end = (10 * numpy.sin(t), numpy.copysign(10 * (1 - numpy.cos(t)), angle))
    return section("bend", kelvara.Path((0, 0), 0.5).turn(angle, radius=10), end, angle + 180)


def s_bend(*, length, offset, **kwargs):
    return section("s_bend", kelvara.Path((0, 0), 0.5).s_bend((length, offset)), (length, offset), 180)


device = kelvara.Component("device", technology=technology)
device.add((2, 0), kelvara.Rectangle((-10, -5), (0, 5)))
device.add_port(kelvara.Port((0, 0), 180, "Strip"))
chip = kelvara.Component("chip", technology=technology)
source, sink = chip.add_reference(device), kelvara.Reference(device, origin=(80, 60), rotation=-90)
chip.add(sink)
route = kelvara.Component("route", technology=technology)
route.add_port(kelvara.Port(source["P0"].center, 0, "Strip"))
route.add_port(kelvara.Port(sink["P0"].center, sink["P0"].input_direction + 180, "Strip"))
kelvara.extension._route(route, 10, [], straight, {}, bend, {}, s_bend, {})
chip.add_reference(route)
(out / "routed.svg").write_text(chip._repr_svg_())
routed_scene = kelvara.extension._ViewportScene.from_component(chip)
raster_picture = kelvara.viewer.raster_image(kelvara.viewer.scene_raster(routed_scene, 512))
(out / "routed_raster.png").write_bytes(kelvara.viewer.png_bytes(raster_picture))
print(f"route of {len(route.references)} sections between two devices; viewer raster "
      f"{raster_picture.shape[1]} x {raster_picture.shape[0]} pixels")

# The viewer's reusable drawing data of the opened file: meshes of resident cells, overlay names,
# atlas recipes and outlines, in one packet.
assets = opened.assets(generation=1)
print(f"assets packet of top.gds: {len(assets)} bytes")

# The corner points of a Manhattan path between two centres through two waypoint coordinates.
corners = kelvara.extension._manhatan_path((0, 0), (10, 10), 0, -1, [4, 6])
print(f"Manhattan path corners: {corners.round(6).tolist()}")

# Path-length matching groups: which nets are matched and how, stored with the design.
group = kelvara.PathLengthMatching(nets=(0, 1, 2), objective="length")
stored_group = stored_copy(group, "matching.kvx")
print(f"{group}; read back equal: {stored_group == group}")

# An MZI from its parts: two splitters and two arms whose models are written here, joined by the
# component's netlist into the S matrix of the whole (CircuitModel).
class _PartModel(kelvara.Model):
    """A 1x2 splitter, or an arm whose phase grows over `length` wavelengths at 200 THz."""

    def __init__(self, *, length=None):
        super().__init__(length=length)
        self.length = length

    def start(self, component, frequencies, **kwargs):
        f = numpy.asarray(frequencies)
        if self.length is None:
            r = numpy.full(len(f), 2 ** -0.5, complex)
            pairs = [("P0", "P1"), ("P0", "P2"), ("P1", "P0"), ("P2", "P0")]
            return kelvara.SMatrix(list(f), {(f"{a}@0", f"{b}@0"): r for a, b in pairs})
        t = numpy.exp(-2j * numpy.pi * self.length * f / 2e14)
        return kelvara.SMatrix(list(f), {("P0@0", "P1@0"): t, ("P1@0", "P0@0"): t})


def _circuit_part(name, ports, model):
    part = kelvara.Component(name, technology=technology)
    for i in range(ports):
        part.add_port(kelvara.Port((0, 0) if i == 0 else (10, 3 * i), 0 if i == 0 else 180, "Strip"), f"P{i}")
    part.add_model(model)
    return part


splitter = _circuit_part("splitter", 3, _PartModel())
mzi = kelvara.Component("mzi", technology=technology)
s1, s2 = kelvara.Reference(splitter), kelvara.Reference(splitter, (100, 0))
a1 = kelvara.Reference(_circuit_part("short_arm", 2, _PartModel(length=300.0)), (30, 0))
a2 = kelvara.Reference(_circuit_part("long_arm", 2, _PartModel(length=400.0)), (60, 0))
mzi.add(s1, a1, a2, s2)
for (r, p), (q, o) in [((s1, "P1"), (a1, "P0")), ((s1, "P2"), (a2, "P0")), ((a1, "P1"), (s2, "P1")),
                       ((a2, "P1"), (s2, "P2"))]:
    mzi.add_virtual_connection(r, p, q, o)
mzi.add_port(s1.get_ports("P0")[0], "in")
mzi.add_port(s2.get_ports("P0")[0], "out")
mzi.add_model(kelvara.CircuitModel(show_progress=False))
wavelengths = (1.549, 1.55, 1.551)
mzi_s = mzi.s_matrix([299792458.0 / (w * 1e-6) for w in wavelengths], show_progress=False)
transmission = numpy.abs(mzi_s.elements[("in@0", "out@0")]) ** 2
print("MZI transmission from its parts: " +
      ", ".join(f"{t:.4f} at {w} um" for w, t in zip(wavelengths, transmission)))

# Eight nets fanning out from a 10 um pitch to a 16 um pitch past an obstacle, routed and matched
# in length as one group: the short nets grow as one nest of trombones.
fan = kelvara.Component("fan", technology=technology)
pad = kelvara.Component("pad", technology=technology)
pad.add((1, 0), kelvara.Rectangle((-2, -1), (0, 1)))
pad.add_port(kelvara.Port((0, 0), 180, "Strip"), "P0")
fan_nets = [((fan.add_reference(kelvara.Reference(pad, (0, 10 * i))), "P0"),
             (fan.add_reference(kelvara.Reference(pad, (150, 16 * i), rotation=180)), "P0")) for i in range(8)]
fan_report = kelvara.route_auto(fan, fan_nets, radius=5, grid_size=1, collision_offset=0.5,
                                matching=[kelvara.PathLengthMatching(bends="free")],
                                obstacles=[kelvara.Polygon([(40, -60), (110, -60), (110, -40), (40, -40)])])
fan_lengths = fan_report.matching[0]["lengths"]
print(f"fan of {fan_report.routed} routed nets matched in length: {min(fan_lengths):.3f} to "
      f"{max(fan_lengths):.3f} um")

text = str(kelvara.config)
print(text)
(out / "configuration.txt").write_text(text + "\n")
print(f"wrote {', '.join(sorted(p.name for p in out.iterdir()))} in {out}/")
print(f"pictures: {out / 'routed.svg'} (routed layout), {out / 'routed_raster.png'} (viewer raster), "
      f"{plot} (transmission over wavelength)")
