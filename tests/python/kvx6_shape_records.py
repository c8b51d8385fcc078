"""Legacy (versions 1 to 6) records of paths, planar and 3D structures and ports, byte by byte,
over the legacy encodings of kvx6_fixtures. Record functions return the kind byte and the body;
references are locations given by the caller.
"""

from kvx6_fixtures import PORT, PORT3D, STRUCTURE, STRUCTURE3D, object_header, points, signed, string, unsigned
from kvx6_fixtures import real as one_real

uv, sv, header = unsigned, signed, object_header


def real(*values):
    return b"".join(one_real(v) for v in values)


# Interpolators and expressions.

def constant(value):
    return b"\x00" + real(value)


def linear(a, b):
    return b"\x01" + real(a, b)


def smooth(a, b):
    return b"\x02" + real(a, b)


def expression(parameters, entries):
    out = uv(len(parameters)) + b"".join(string(p) for p in parameters) + uv(len(entries))
    return out + b"".join(string(name) + string(text) + real(value) for name, text, value in entries)


def parametric(version, expr, scaling, offset=0.0):
    return b"\x03" + expr + real(scaling) + (real(offset) if version >= 5 else b"")


def slice_of(base, a, b):
    return b"\x04" + base + real(a, b)


# Path sections and the path body.

def section(version, kind, width, offset, fields, min_evals=0, max_evals=1000):
    counts = uv(min_evals) + uv(max_evals) if version >= 6 else b""
    return bytes([kind]) + counts + width + offset + fields


def segment_fields(vertices, bevel_join_limit=0.0, round_joins=False):
    return points(vertices) + real(bevel_join_limit) + bytes([round_joins])


def arc_fields(endpoint_delta, radius, center, initial_angle, final_angle, rotation):
    return real(*endpoint_delta, *radius, *center, initial_angle, final_angle, rotation)


def euler_fields(endpoint_delta, origin, radius_eff, initial_angle, final_angle, fraction):
    return real(*endpoint_delta, *origin, radius_eff, initial_angle, final_angle, fraction)


def parametric_fields(expr, origin, rotation, scaling, x_reflection):
    return expr + real(*origin, rotation, scaling) + bytes([x_reflection])


def path(version, sections, end=(0, 0), width=0, offset=0, round_caps=(False, False), scale_profile=False,
         caps=None):
    flags = (caps is not None) | round_caps[0] << 1 | round_caps[1] << 2 | scale_profile << 3
    out = bytes([STRUCTURE, 3, flags]) + sv(end[0]) + sv(end[1]) + sv(width) + sv(offset)
    if caps is not None:
        out += real(*caps)
    return out + uv(len(sections)) + b"".join(sections) + header(version)


# Planar structures.

def rectangle(version, center, size, rotation=None):
    out = bytes([STRUCTURE, 0, rotation is not None]) + sv(center[0]) + sv(center[1]) + sv(size[0]) + sv(size[1])
    return out + (real(rotation) if rotation is not None else b"") + header(version)


def circle(version, radius, center, inner=None, sector=None, rotation=None, min_evals=None):
    flags = (inner is not None) | (sector is not None) << 1 | (rotation is not None) << 2 | (min_evals is not None) << 3
    out = bytes([STRUCTURE, 1, flags]) + sv(radius[0]) + sv(radius[1])
    if inner is not None:
        out += sv(inner[0]) + sv(inner[1])
    out += sv(center[0]) + sv(center[1])
    if sector is not None:
        out += real(*sector)
    if rotation is not None:
        out += real(rotation)
    if min_evals is not None:
        out += uv(min_evals)
    return out + header(version)


def polygon(version, vertices, holes=()):
    return bytes([STRUCTURE, 2, 0]) + points(vertices) + uv(len(holes)) + b"".join(points(h) for h in holes) + header(
        version)


# 3D structures.

def polyhedron(version, medium, vertices, triangles):
    """Triangle indices are stored as steps from the previous triangle's: each column must not
    decrease."""
    if any(b[i] < a[i] for a, b in zip(triangles, triangles[1:]) for i in range(3)):
        raise ValueError("triangle index columns must not decrease")
    out, last = bytearray(bytes([STRUCTURE3D, 0]) + uv(medium) + b"\x00" + uv(len(vertices))), (0, 0, 0)
    for v in vertices:
        out += b"".join(sv(v[i] - last[i]) for i in range(3))
        last = v
    out += uv(len(triangles))
    last = (0, 0, 0)
    for t in triangles:
        out += b"".join(uv(t[i] - last[i]) for i in range(3))
        last = t
    return bytes(out) + header(version)


def extruded(version, medium, face, limits, axis, dilations=None):
    out = bytes([STRUCTURE3D, 1]) + uv(medium) + bytes([dilations is not None]) + uv(face)
    out += sv(limits[0]) + sv(limits[1])
    if dilations is not None:
        out += sv(dilations[0]) + sv(dilations[1])
    return out + bytes([axis]) + header(version)


def constructive(version, medium, first, second, operation):
    out = bytes([STRUCTURE3D, 2]) + uv(medium) + b"\x00"
    for operands in (first, second):
        out += uv(len(operands)) + b"".join(uv(o) for o in operands)
    return out + bytes([operation]) + header(version)


# Ports.

def port(version, center, direction, spec, extended=False, inverted=False, bend_radius=None):
    flags = extended | inverted << 1 | (bend_radius is not None) << 2
    out = bytes([PORT, flags]) + sv(center[0]) + sv(center[1]) + real(direction)
    return out + (sv(bend_radius) if bend_radius is not None else b"") + uv(spec) + header(version)


def gaussian_port(version, center, vector, waist_radius, waist_position, polarization_angle, field_tolerance):
    out = bytes([PORT3D, 0]) + b"".join(sv(c) for c in center) + real(*vector) + b"\x00"
    return out + real(waist_radius, waist_position, polarization_angle, field_tolerance) + header(version)


def fiber_port(version, center, vector, size, extrusion_limits, target_neff, num_modes, added_solver_modes,
               polarization, cross_section):
    """`cross_section`: (structure location, medium location) pairs."""
    out = bytes([PORT3D, 0]) + b"".join(sv(c) for c in center) + real(*vector) + b"\x01"
    out += sv(size[0]) + sv(size[1]) + sv(extrusion_limits[0]) + sv(extrusion_limits[1]) + real(target_neff)
    out += uv(num_modes) + uv(added_solver_modes) + bytes([polarization]) + uv(len(cross_section))
    return out + b"".join(uv(s) + uv(m) for s, m in cross_section) + header(version)
