"""Writer of native files of format versions 1 to 6 for tests.

The core of the legacy layout: integers as LEB128 varints with the low bit folded (an unsigned value
u is stored as 2u, a signed value v as 2v or 2|v| + 1), strings with doubled lengths, the 26-byte
header followed by grid and tolerance, records at known locations introduced by their kind byte,
the component and technology tables and the object header. Record bodies of the other kinds are
written by the modules that import this one.
"""

import struct

MAGIC = b"DORNKVX\0"

# Record kinds.
MODEL, MEDIUM, TECHNOLOGY, LAYER_SPEC, EXTRUSION_SPEC, MASK_SPEC, PORT_SPEC = range(1, 8)
STRUCTURE, STRUCTURE3D, PORT, PORT3D, LABEL, COMPONENT, REFERENCE = range(8, 15)
S_MATRIX, POLE_RESIDUE_MATRIX, ELECTRICAL_SPEC, TERMINAL, TIME_DOMAIN_MODEL = range(15, 20)


def raw_varint(value):
    """LEB128: seven bits a byte, least significant first, bit 7 set on all but the last."""
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        out.append(low | 0x80 if value else low)
        if not value:
            return bytes(out)


def unsigned(value):
    return raw_varint(value << 1)


def signed(value):
    return raw_varint(2 * value if value >= 0 else 2 * -value + 1)


def string(text):
    data = text.encode() if isinstance(text, str) else bytes(text)
    return unsigned(len(data)) + data


def real(value):
    return struct.pack("<d", value)


def layer(number, datatype=0):
    return unsigned(number) + unsigned(datatype)


def points(items):
    """A point list: the count, then each point as its step from the previous one."""
    out = bytearray(unsigned(len(items)))
    x = y = 0
    for px, py in items:
        out += signed(px - x) + signed(py - y)
        x, y = px, py
    return bytes(out)


def reference(location):
    """A reference to a record: its location, read in place."""
    return unsigned(location)


def property_value(value):
    """One typed property value: integer, double, string (str or bytes) or a list of those."""
    if isinstance(value, list):
        return b"\x04" + unsigned(len(value)) + b"".join(property_value(item) for item in value)
    if isinstance(value, int):
        return b"\x01" + signed(int(value))
    if isinstance(value, float):
        return b"\x02" + real(value)
    return b"\x03" + string(value)


def object_header(version, properties=None, names=("", "")):
    """Names (one before version 2, two after) and, from version 6, {key: [values]}."""
    out = bytearray(string(names[0]))
    if version >= 2:
        out += string(names[1])
    if version >= 6:
        items = list((properties or {}).items())
        out += unsigned(len(items))
        for key, values in items:
            out += string(key) + unsigned(len(values))
            out += b"".join(property_value(v) for v in values)
    return bytes(out)


class Kvx6Writer:
    """A legacy file built record by record; `finish` adds the tables and fixes the header."""

    def __init__(self, version=6, grid=100, tolerance=500):
        self.version = version
        self.data = bytearray(MAGIC + struct.pack("<H", version) + bytes(16))
        self.data += unsigned(grid) + unsigned(tolerance)
        self.components = []  # (location, explicit, name)
        self.technologies = []  # (location, explicit, name, version)
        self.root_properties = None

    def record(self, kind, body):
        """Appends a record of `kind` and returns its location."""
        location = len(self.data)
        self.data += bytes([kind]) + bytes(body)
        return location

    def header(self, properties=None, names=("", "")):
        return object_header(self.version, properties, names)

    def list_component(self, location, name, explicit=True):
        self.components.append((location, explicit, name))

    def list_technology(self, location, name, version="", explicit=True):
        self.technologies.append((location, explicit, name, version))

    def finish(self):
        out = bytearray(self.data)
        table_offset = len(out)
        out += unsigned(len(self.components))
        for location, explicit, name in self.components:
            out += unsigned(location) + bytes([1 if explicit else 0]) + string(name)
        out += unsigned(len(self.technologies))
        for location, explicit, name, version in self.technologies:
            out += unsigned(location) + bytes([1 if explicit else 0]) + string(name) + string(version)
        out += self.header(self.root_properties)
        out[10:26] = struct.pack("<QQ", len(out), table_offset)
        return bytes(out)

    def write(self, path):
        path.write_bytes(self.finish())
        return path


# ---- Component records ----

# Parametric data of a component built without a parametric function: three legacy Python values
# (function name, keyword arguments, random variables), each None.
NO_PARAMETRIC_DATA = b"\x00\x00\x00"


def named_references(items):
    """A count, then (name, reference) pairs; `items` maps names to record locations."""
    items = list(items.items()) if isinstance(items, dict) else list(items)
    return unsigned(len(items)) + b"".join(string(name) + reference(at) for name, at in items)


def layer_runs(runs):
    """Runs of references by layer: [((layer, datatype), [locations]), ...]."""
    out = bytearray(unsigned(len(runs)))
    for (number, datatype), locations in runs:
        out += layer(number, datatype) + unsigned(len(locations))
        out += b"".join(reference(at) for at in locations)
    return bytes(out)


def component_body(writer, name, technology, ports=(), ports3d=(), terminals=(), models=(),
                   active_optical="", active_electrical="", structures=(), labels=(),
                   references=(), parametric_data=NO_PARAMETRIC_DATA, properties=None, reserved=0):
    """The body of a component record; members are record locations."""
    out = bytearray(string(name) + reference(technology))
    out += named_references(ports) + named_references(ports3d) + named_references(terminals)
    out += unsigned(reserved) + named_references(models) + string(active_optical)
    if writer.version >= 3:
        out += string(active_electrical)
    out += layer_runs(list(structures)) + layer_runs(list(labels))
    out += unsigned(len(references)) + b"".join(reference(at) for at in references)
    out += parametric_data + writer.header(properties)
    return bytes(out)


def add_component(writer, name, technology, explicit=True, **members):
    """Writes a component record, lists it in the component table and returns its location."""
    location = writer.record(COMPONENT, component_body(writer, name, technology, **members))
    writer.list_component(location, name, explicit)
    return location
