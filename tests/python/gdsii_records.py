"""GDSII byte strings built record by record with struct, for the load tests."""

import struct

HEADER, BGNLIB, LIBNAME, UNITS, ENDLIB, BGNSTR, STRNAME, ENDSTR = range(8)
BOUNDARY, PATH, SREF, AREF, TEXT, LAYER, DATATYPE, WIDTH, XY, ENDEL, SNAME, COLROW = range(8, 20)
TEXTTYPE, PRESENTATION, STRING, STRANS, MAG, ANGLE = 0x16, 0x17, 0x19, 0x1A, 0x1B, 0x1C
PATHTYPE, PROPATTR, PROPVALUE, BOX, BOXTYPE, BGNEXTN, ENDEXTN = 0x21, 0x2B, 0x2C, 0x2D, 0x2E, 0x30, 0x31
NODE, NODETYPE = 0x15, 0x2A

REAL_MILLI = 0x3E4189374BC6A7F0
REAL_NANO = 0x3944B82FA09B5A53


def record(kind, data_type, payload=b""):
    return struct.pack(">HBB", len(payload) + 4, kind, data_type) + payload


def int16(kind, *values):
    return record(kind, 2, struct.pack(f">{len(values)}h", *values))


def int32(kind, *values):
    return record(kind, 3, struct.pack(f">{len(values)}i", *values))


def text(kind, value):
    data = value.encode() if isinstance(value, str) else value
    if len(data) % 2:
        data += b"\0"
    return record(kind, 6, data)


def real(kind, *words):
    return record(kind, 5, b"".join(struct.pack(">Q", w) for w in words))


def library_start(meters=REAL_NANO):
    return (int16(HEADER, 600) + int16(BGNLIB, *([0] * 12)) + text(LIBNAME, "LIB")
            + real(UNITS, REAL_MILLI, meters))


def structure(name, body):
    return int16(BGNSTR, *([0] * 12)) + text(STRNAME, name) + body + record(ENDSTR, 0)


def library(*structures):
    return library_start() + b"".join(structures) + record(ENDLIB, 0)


def element(start, *records):
    return record(start, 0) + b"".join(records) + record(ENDEL, 0)


def boundary(layer, datatype, points, *extra):
    flat = [c for p in points for c in p]
    return element(BOUNDARY, int16(LAYER, layer), int16(DATATYPE, datatype), *extra, int32(XY, *flat))


def sref(name, x, y, *extra):
    return element(SREF, text(SNAME, name), *extra, int32(XY, x, y))


def record_offsets(data):
    """Byte offsets of every record of a well-formed file, and the file's length."""
    offsets, position = [], 0
    while position < len(data):
        offsets.append(position)
        (length,) = struct.unpack_from(">H", data, position)
        position += length
    return offsets + [len(data)]


SQUARE = [(0, 0), (0, 1000), (1000, 1000), (1000, 0), (0, 0)]


def sample_library():
    """A small library with every element kind, transforms, properties, arrays and a cycle."""
    child = structure("CHILD", boundary(1, 0, SQUARE, int16(PROPATTR, 3), text(PROPVALUE, "v")) + element(
        TEXT, int16(LAYER, 2), int16(TEXTTYPE, 0), record(PRESENTATION, 1, b"\x00\x06"),
        record(STRANS, 1, b"\x80\x00"), real(ANGLE, 0x425A000000000000), int32(XY, 5, 5), text(STRING, "x"))
        + element(PATH, int16(LAYER, 3), int16(DATATYPE, 0), int32(WIDTH, -200), int16(PATHTYPE, 4),
                  int32(BGNEXTN, 100), int32(ENDEXTN, 100), int32(XY, 0, 0, 1000, 0, 1000, 1000))
        + element(BOX, int16(LAYER, 4), int16(BOXTYPE, 0), int32(XY, 0, 0, 0, 10, 10, 10, 10, 0, 0, 0))
        + element(NODE, int16(LAYER, 5), int16(NODETYPE, 0), int32(XY, 0, 0, 10, 10)))
    top = structure("TOP", sref("CHILD", 0, 0, record(STRANS, 1, b"\x80\x00"), real(MAG, 0x4120000000000000))
                    + element(AREF, text(SNAME, "CHILD"), int16(COLROW, 3, 2), int32(XY, 0, 0, 3000, 0, 0, 2000))
                    + element(AREF, text(SNAME, "CHILD"), int16(COLROW, 2, 2), real(ANGLE, 0x422D000000000000),
                              int32(XY, 0, 0, 2000, 2000, -2000, 2000)))
    loop = structure("LOOP", sref("LOOP", 5, 5))
    return library(child, top, loop)


# Zero as some writers put it: exponent 64, mantissa 0 (a magnified, unturned reference's ANGLE).
ZERO_WITH_EXPONENT = 0x4000000000000000
LATIN1_NAME = b"T\xe9P"


def peer_library():
    """Records that other tools write: a Latin-1 cell name and label text, a NODE, a path of
    several segments and a magnified reference whose zero angle carries an exponent."""
    child = structure(LATIN1_NAME, boundary(1, 0, SQUARE) + element(
        TEXT, int16(LAYER, 2), int16(TEXTTYPE, 0), int32(XY, 5, 5), text(STRING, b"caf\xe9"))
        + element(NODE, int16(LAYER, 5), int16(NODETYPE, 0), int32(XY, 0, 0, 10, 10))
        + element(PATH, int16(LAYER, 3), int16(DATATYPE, 0), int32(WIDTH, 200),
                  int32(XY, 0, 0, 1000, 0, 1000, 1000, 3000, 1000)))
    top = structure("TOP", sref(LATIN1_NAME, 0, 0, record(STRANS, 1, b"\x00\x00"), real(MAG, 0x4120000000000000),
                                real(ANGLE, ZERO_WITH_EXPONENT)))
    return library(child, top)
