"""OASIS files built byte by byte for the load tests and the fuzz seeds: the integer, string and
real encodings, the records the tests need, and whole files with an END record of 256 bytes and
an optional CRC-32 or byte-sum signature."""

import struct
import zlib

MAGIC = b"%SEMI-OASIS\r\n"


def uint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def sint(value):
    return uint((abs(value) << 1) | (1 if value < 0 else 0))


def string(text):
    data = text.encode() if isinstance(text, str) else bytes(text)
    return uint(len(data)) + data


def real(value):
    """Type 0/1 for integers, type 7 (binary64) otherwise."""
    if isinstance(value, int):
        return uint(0 if value >= 0 else 1) + uint(abs(value))
    return uint(7) + struct.pack("<d", value)


def two_delta(direction, magnitude):
    return uint((magnitude << 2) | direction)


def three_delta(direction, magnitude):
    return uint((magnitude << 3) | direction)


def g_delta(x, y):
    """The second (free) form of a general delta."""
    return uint((abs(x) << 2) | (2 if x < 0 else 0) | 1) + uint((abs(y) << 1) | (1 if y < 0 else 0))


def octangular(direction, magnitude):
    """The first form of a general delta."""
    return uint((magnitude << 4) | (direction << 1))


def start(unit=1000, offsets_in_end=False):
    body = uint(1) + string("1.0") + real(unit) + uint(1 if offsets_in_end else 0)
    if not offsets_in_end:
        body += uint(0) * 12
    return body


def end_record(prefix, scheme=0, offsets_in_end=False, size=256):
    """The END record that follows `prefix` (the file so far), `size` bytes long."""
    head = uint(2) + (uint(0) * 12 if offsets_in_end else b"")
    tail_size = 1 + (4 if scheme else 0)
    pad = size - len(head) - tail_size - 1
    if pad >= 128:
        pad -= 1
    record = head + string(b"\0" * pad) + uint(scheme)
    covered = prefix + record
    if scheme == 1:
        record += struct.pack("<I", zlib.crc32(covered) & 0xFFFFFFFF)
    elif scheme == 2:
        record += struct.pack("<I", sum(covered) % 2**32)
    assert len(record) == size
    return record


def oasis(*records, scheme=0, unit=1000, offsets_in_end=False):
    prefix = MAGIC + start(unit, offsets_in_end) + b"".join(records)
    return prefix + end_record(prefix, scheme, offsets_in_end)


def cell(name):
    return uint(14) + string(name)


def cell_ref(number):
    return uint(13) + uint(number)


def cblock(*records, level=6):
    data = b"".join(records)
    packer = zlib.compressobj(level, zlib.DEFLATED, -15)
    payload = packer.compress(data) + packer.flush()
    return uint(34) + uint(0) + uint(len(data)) + uint(len(payload)) + payload


def repetition_bytes(kind, *fields):
    return uint(kind) + b"".join(fields)


def rectangle(layer, datatype, x, y, w, h, repetition=b""):
    info = 0x40 | 0x20 | 0x10 | 0x08 | 0x02 | 0x01 | (0x04 if repetition else 0)
    return uint(20) + bytes([info]) + uint(layer) + uint(datatype) + uint(w) + uint(h) + sint(x) + sint(y) + repetition


def polygon(layer, datatype, point_list, x, y, repetition=b""):
    info = 0x20 | 0x10 | 0x08 | 0x02 | 0x01 | (0x04 if repetition else 0)
    return uint(21) + bytes([info]) + uint(layer) + uint(datatype) + point_list + sint(x) + sint(y) + repetition


def point_list(kind, deltas):
    """deltas already encoded for the list type."""
    return uint(kind) + uint(len(deltas)) + b"".join(deltas)


def path(layer, datatype, halfwidth, point_list_bytes, x, y, scheme=None, extensions=(), repetition=b""):
    info = 0x40 | 0x20 | 0x10 | 0x08 | 0x02 | 0x01 | (0x04 if repetition else 0) | (0x80 if scheme is not None else 0)
    body = uint(22) + bytes([info]) + uint(layer) + uint(datatype) + uint(halfwidth)
    if scheme is not None:
        body += uint(scheme) + b"".join(sint(e) for e in extensions)
    return body + point_list_bytes + sint(x) + sint(y) + repetition


def trapezoid(record_id, layer, datatype, w, h, x, y, a=0, b=0, vertical=False):
    info = (0x80 if vertical else 0) | 0x40 | 0x20 | 0x10 | 0x08 | 0x02 | 0x01
    deltas = b""
    if record_id != 25:
        deltas += sint(a)
    if record_id != 24:
        deltas += sint(b)
    return uint(record_id) + bytes([info]) + uint(layer) + uint(datatype) + uint(w) + uint(h) + deltas + sint(x) + sint(y)


def ctrapezoid(layer, datatype, kind, x, y, w=None, h=None):
    info = 0x80 | 0x10 | 0x08 | 0x02 | 0x01 | (0x40 if w is not None else 0) | (0x20 if h is not None else 0)
    body = uint(26) + bytes([info]) + uint(layer) + uint(datatype) + uint(kind)
    if w is not None:
        body += uint(w)
    if h is not None:
        body += uint(h)
    return body + sint(x) + sint(y)


def circle(layer, datatype, radius, x, y):
    return uint(27) + bytes([0x20 | 0x10 | 0x08 | 0x02 | 0x01]) + uint(layer) + uint(datatype) + uint(radius) + sint(x) + sint(y)


def text(string_bytes, layer, texttype, x, y, reference=None):
    if reference is not None:
        info = 0x40 | 0x20 | 0x10 | 0x08 | 0x02 | 0x01
        return uint(19) + bytes([info]) + uint(reference) + uint(layer) + uint(texttype) + sint(x) + sint(y)
    info = 0x40 | 0x10 | 0x08 | 0x02 | 0x01
    return uint(19) + bytes([info]) + string(string_bytes) + uint(layer) + uint(texttype) + sint(x) + sint(y)


def placement(name, x, y, rotation=0, flip=False, reference=None, repetition=b""):
    """PLACEMENT 17 with a quarter-turn rotation code."""
    info = 0x80 | 0x20 | 0x10 | (0x40 if reference is not None else 0) | (rotation << 1) | (1 if flip else 0)
    info |= 0x08 if repetition else 0
    cell_field = uint(reference) if reference is not None else string(name)
    return uint(17) + bytes([info]) + cell_field + sint(x) + sint(y) + repetition


def placement18(name, x, y, magnification=None, angle=None, flip=False):
    info = 0x80 | 0x20 | 0x10 | (0x04 if magnification is not None else 0) | (0x02 if angle is not None else 0)
    info |= 1 if flip else 0
    body = uint(18) + bytes([info]) + string(name)
    if magnification is not None:
        body += real(magnification)
    if angle is not None:
        body += real(angle)
    return body + sint(x) + sint(y)


def cellname(name, number=None):
    return uint(3) + string(name) if number is None else uint(4) + string(name) + uint(number)


def textstring(value, number=None):
    return uint(5) + string(value) if number is None else uint(6) + string(value) + uint(number)


def propname(name, number=None):
    return uint(7) + string(name) if number is None else uint(8) + string(name) + uint(number)


def propstring(value, number=None):
    return uint(9) + string(value) if number is None else uint(10) + string(value) + uint(number)


def value_unsigned(n):
    return uint(8) + uint(n)


def value_signed(n):
    return uint(9) + sint(n)


def value_string(text_value, kind=10):
    return uint(kind) + string(text_value)


def value_real(n, d=None):
    return uint(0) + uint(n) if d is None else uint(4) + uint(n) + uint(d)


def value_double(x):
    return uint(7) + struct.pack("<d", x)


def value_propstring(number, kind=13):
    return uint(kind) + uint(number)


def prop(name, *values, reference=None, reuse=False):
    """A PROPERTY record with the name given, by PROPNAME reference, or (name None) the last name."""
    count = len(values)
    uuuu = 0 if reuse else min(count, 15)
    named = name is not None or reference is not None
    info = (uuuu << 4) | (0x08 if reuse else 0) | (0x04 if named else 0) | (0x02 if reference is not None else 0)
    body = uint(28) + bytes([info])
    if reference is not None:
        body += uint(reference)
    elif name is not None:
        body += string(name)
    if not reuse and count >= 15:
        body += uint(count)
    return body + b"".join(values)


LAST_PROPERTY = uint(29)
XYRELATIVE = uint(16)
XYABSOLUTE = uint(15)
PAD = uint(0)
