"""Writers of legacy native records (versions 1 to 6) for masks, layers, labels, media, models,
matrices, technologies and references, and of the legacy tagged Python values, built from the
format's tables, over the legacy fixture writer."""

import json
import struct

from kvx6_fixtures import Kvx6Writer, layer, object_header, raw_varint, string  # noqa: F401
from kvx6_fixtures import real as double  # noqa: F401
from kvx6_fixtures import signed as svarint  # noqa: F401
from kvx6_fixtures import unsigned as uvarint  # noqa: F401


class LegacyFile(Kvx6Writer):
    """The fixture writer with the file's version chosen when the bytes are taken (the records
    written here say which versions they are for)."""

    def __init__(self, version=6):
        super().__init__(version=version)

    def add(self, kind, body):
        return self.record(kind, body)

    def technology(self, location, name, version, explicit=True):
        self.list_technology(location, name, version, explicit)

    def component(self, location, name, explicit=True):
        self.list_component(location, name, explicit)

    def bytes(self, version):
        self.version = version
        self.data[8:10] = struct.pack("<H", version)
        return self.finish()


# Tagged Python values ----------------------------------------------------------------------------

def tagged(value):
    """The legacy tagged form of a plain Python value."""
    if value is None:
        return b"\x00"
    if isinstance(value, bool):
        return b"\x01" + bytes([1 if value else 0])
    if isinstance(value, int):
        return b"\x02" + svarint(value)
    if isinstance(value, float):
        return b"\x03" + struct.pack("<d", value)
    if isinstance(value, complex):
        return b"\x04" + struct.pack("<dd", value.real, value.imag)
    if isinstance(value, str):
        data = value.encode()
        return b"\x05" + uvarint(len(data)) + data
    if isinstance(value, bytes):
        return b"\x06" + uvarint(len(value)) + value
    if isinstance(value, dict):
        return b"\x07" + uvarint(len(value)) + b"".join(tagged(k) + tagged(v) for k, v in value.items())
    if isinstance(value, tuple):
        return b"\x08" + uvarint(len(value)) + b"".join(tagged(v) for v in value)
    if isinstance(value, list):
        return b"\x09" + uvarint(len(value)) + b"".join(tagged(v) for v in value)
    raise TypeError(f"no legacy tag for {value!r}")


def stored_object(kind, location):
    """Tag 10: a stored object of legacy kind `kind` at `location`."""
    return b"\x0a" + bytes([kind]) + uvarint(location)


def parametric(function=None, kwargs=None, random_variables=None):
    """The legacy parametric-data record: three tagged values."""
    return b"".join(v if isinstance(v, Raw) else tagged(v) for v in (function, kwargs, random_variables))


def update_kwargs(technology=None, component=None, model=None, s_matrix=None):
    return b"".join(tagged(v) for v in (technology, component, model, s_matrix))


class Raw(bytes):
    """Bytes written as they are where a tagged value is expected."""


# Record bodies from objects built in memory --------------------------------------------------------

PATTERNS = ["solid", "hollow", "\\", "\\\\", "/", "//", "|", "||", "-", "=", "x", "xx", "+", "++", ".", ":"]
OPERATIONS = "+*-^"
POLARIZATIONS = {"": 0, "TE": 1, "TM": 2}


def db(value):
    """Database units of a length in user units."""
    return int(round(float(value) * 100000))


def points(values):
    out = uvarint(len(values))
    x = y = 0
    for px, py in values:
        px, py = db(px), db(py)
        out += svarint(px - x) + svarint(py - y)
        x, y = px, py
    return out


def medium(f, obj, version):
    """A Medium record: the solver object's own bytes from version 4, BJData of its JSON before."""
    import kelvara
    data = kelvara._zentrel_to_bytes(obj)
    if version < 4:
        import bjdata
        assert data[:2] == b"\x00\x00"
        data = bjdata.dumpb(json.loads(data[2:]))
    return f.add(2, uvarint(len(data)) + data)


def media(f, value, version):
    """A media pair: a presence byte (from version 3) and a reference per medium present."""
    if not isinstance(value, dict):
        value = {"optical": value}
    slots = [value.get("optical"), value.get("electrical")]
    presence = sum(1 << i for i, m in enumerate(slots) if m is not None)
    out = bytes([presence]) if version >= 3 else b""
    assert version >= 3 or presence == 1
    for m in slots:
        if m is not None:
            out += uvarint(medium(f, m, version))
    return out


def mask_body(mask):
    dilation = db(mask.dilation)
    tx, ty = (db(v) for v in mask.translation)
    flags = (1 if dilation else 0) | (2 if tx or ty else 0)
    out = bytes([flags, 1 if mask.layer is not None else 0])
    if dilation:
        out += svarint(dilation)
    if tx or ty:
        out += svarint(tx) + svarint(ty)
    if mask.layer is not None:
        return out + layer(*mask.layer)
    out += bytes([OPERATIONS.index(mask.operation)])
    for operands in (mask.operand1, mask.operand2):
        out += uvarint(len(operands)) + b"".join(mask_body(m) for m in operands)
    return out


def mask_spec(f, mask, version):
    return f.add(6, mask_body(mask) + object_header(version))


def layer_spec(f, spec, version):
    body = (b"\x00" + layer(*spec.layer) + string(spec.description) + bytes(int(c) for c in spec.color)
            + bytes([PATTERNS.index(spec.pattern)]) + object_header(version))
    return f.add(4, body)


def extrusion_spec(f, spec, version):
    mask = mask_spec(f, spec.mask_spec, version)
    flags = 1 | 2
    body = bytes([flags]) + media(f, spec.medium, version)
    body += svarint(db(spec.limits[0])) + svarint(db(spec.limits[1]))
    lower, upper = (db(v) for v in spec.limits)
    reference = {"top": upper, "bottom": lower, "middle": (lower + upper) // 2}.get(spec.reference)
    body += double(spec.sidewall_angle) + svarint(db(spec.reference) if reference is None else reference)
    return f.add(5, body + uvarint(mask) + object_header(version))


def port_spec(f, spec, version, polarization=None, num_modes=None):
    """A PortSpec record; `polarization` replaces the stored code, `num_modes` the stored count."""
    electrical = spec.voltage_path is not None
    flags = (1 if spec.added_solver_modes else 0) | (2 if electrical else 0) | (4 if spec.default_radius else 0)
    body = bytes([flags]) + string(spec.description) + svarint(db(spec.width))
    body += svarint(db(spec.limits[0])) + svarint(db(spec.limits[1]))
    if flags & 4:
        body += svarint(db(spec.default_radius))
    body += uvarint(spec.num_modes if num_modes is None else num_modes)
    if flags & 1:
        body += uvarint(spec.added_solver_modes)
    if polarization is None:
        polarization = POLARIZATIONS[spec.polarization or ""]
    body += bytes([polarization]) + double(spec.target_neff or 0.0)
    profiles = spec.path_profiles
    if isinstance(profiles, list):  # unnamed profiles are named by position in legacy files
        profiles = {f"T{i}": profile for i, profile in enumerate(profiles)}
    body += uvarint(len(profiles))
    for name, (width, offset, (number, datatype)) in profiles.items():
        if version >= 3:
            body += string(name)
        body += svarint(db(width)) + svarint(db(offset)) + layer(number, datatype)
    if electrical:
        body += uvarint(f.add(17, points(spec.voltage_path) + points(spec.current_path)))
    return f.add(7, body + object_header(version))


def technology(f, tech, version, parametric_data=None):
    """A Technology record of `tech` with the given parametric-data record (none by default)."""
    body = string(tech.name) + string(tech.version)
    body += uvarint(len(tech.layers))
    for name, spec in tech.layers.items():
        body += string(name) + uvarint(layer_spec(f, spec, version))
    body += uvarint(len(tech.extrusion_specs))
    for spec in tech.extrusion_specs:
        body += uvarint(extrusion_spec(f, spec, version))
    body += uvarint(len(tech.ports))
    for name, spec in tech.ports.items():
        body += string(name) + uvarint(port_spec(f, spec, version))
    if version >= 3:
        connections = tech.connected_layers
        body += uvarint(len(connections))
        for a, b in connections:
            body += layer(*a) + layer(*b)
    body += media(f, tech.background_medium, version)
    # Reading the attributes would give `tech` parametric data, so the data is passed in.
    return f.add(3, body + (parametric_data or parametric()) + object_header(version))


def s_matrix(f, matrix, version, ports=None, ports3d=None):
    """An SMatrix record; `ports` and `ports3d` map names to port record locations, or to None."""
    frequencies = list(matrix.frequencies)
    body = uvarint(len(frequencies)) + b"".join(double(v) for v in frequencies)
    elements = matrix.elements
    body += uvarint(len(elements))
    for (a, b), values in elements.items():
        body += string(a) + string(b) + b"".join(double(v.real) + double(v.imag) for v in values)
    body += port_entries(ports or {}) + port_entries(ports3d or {})
    return f.add(15, body + object_header(version))


def port_entries(ports):
    out = uvarint(len(ports))
    for name, location in ports.items():
        out += string(name) + (b"\x01" + uvarint(location) if location else b"\x00")
    return out


def pole_residue_matrix(f, matrix, version, ports=None, ports3d=None):
    poles = list(matrix.poles)
    body = uvarint(len(poles)) + b"".join(double(p.real) + double(p.imag) for p in poles)
    residues = matrix.residues
    body += uvarint(len(residues))
    for (a, b), values in residues.items():
        body += string(a) + string(b) + b"".join(double(v.real) + double(v.imag) for v in values)
    if version >= 6:
        delays = matrix.delays
        body += uvarint(len(delays))
        for (a, b), delay in delays.items():
            body += string(a) + string(b) + double(delay)
    body += port_entries(ports or {}) + port_entries(ports3d or {}) + double(matrix.frequency_scaling)
    return f.add(16, body + object_header(version))


def reference(f, component, version, origin=(0, 0), rotation=None, scaling=None, x_reflection=False,
              repetition=None, connections=(), updates=None):
    """A Reference record placing the component record at `component`. `repetition` is
    (columns, rows, (dx, dy)); each connection is (second reference location or None for this
    reference, first port, first index, second port, second index)."""
    flags = (1 if x_reflection else 0) | (2 if rotation is not None else 0) | (4 if scaling is not None else 0)
    flags |= 8 if repetition is not None else 0
    body = bytes([flags]) + uvarint(component) + svarint(db(origin[0])) + svarint(db(origin[1]))
    if rotation is not None:
        body += double(rotation)
    if scaling is not None:
        body += double(scaling)
    if repetition is not None:
        columns, rows, (dx, dy) = repetition
        body += uvarint(columns) + uvarint(rows) + svarint(db(dx)) + svarint(db(dy))
    for second, port1, index1, port2, index2 in connections:
        body += b"\x01" + uvarint(second) if second else b"\x02"
        body += string(port1) + uvarint(index1) + string(port2) + uvarint(index2)
    body += b"\x00" + (updates if updates is not None else update_kwargs())
    return f.add(14, body + object_header(version))


# Legacy byte strings that encode one Python object --------------------------------------------------

def under_empty_key(payload):
    """Tagged kwargs {'': value} around the tagged bytes of the value."""
    return Raw(b"\x07" + uvarint(1) + tagged("") + payload)


def object_bytes(kwargs, version=6, technologies=1, f=None):
    """A legacy byte string of explicit technologies whose parametric kwargs are `kwargs` (tagged
    bytes as Raw, or a plain value); `f` may already hold records the value refers to."""
    f = f if f is not None else LegacyFile()
    body = string("") + string("") + uvarint(0) * 3
    if version >= 3:
        body += uvarint(0) + b"\x00"
    else:
        import zentrel
        body += uvarint(medium(f, zentrel.Medium(), version))  # older files always hold the optical medium
    body += parametric(None, kwargs, None) + object_header(version)
    for i in range(technologies):
        f.technology(f.add(3, body), "", str(i))
    return f.bytes(version)


def model(f, class_name, data, version, parametric_data):
    """A Model record: the class name and its own data, then parametric data."""
    body = b"\x00" + string(class_name) + string(data) + parametric_data
    return f.add(1, body + object_header(version))
