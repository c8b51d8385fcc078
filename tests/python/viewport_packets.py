"""Decoder of the viewer packets returned by _ViewportScene: the container (header and section
table) and the raster section of kind 3."""

import struct

import numpy as np

HEADER = struct.Struct("<4sHHHHIQQ")
SECTION = struct.Struct("<IIQQ")
RASTER_HEADER = struct.Struct("<4d10IQ")
RASTER_FIELDS = ("image_left", "image_bottom", "image_right", "image_top", "image_width", "image_height",
                 "stride", "one_a", "one_b", "one_c", "content_width", "content_height", "display_mode", "status",
                 "work")


def decode_packet(packet):
    """The container header as a dict and its sections as {section ID: body bytes}."""
    magic, version, reserved, kind, flags, count, generation, size = HEADER.unpack_from(packet, 0)
    assert magic == b"QXLV" and version == 1 and reserved == 0
    assert size == len(packet)
    sections = {}
    offset = HEADER.size
    body_start = HEADER.size + SECTION.size * count
    for k in range(count):
        section_id, zero, body_offset, length = SECTION.unpack_from(packet, offset + SECTION.size * k)
        assert zero == 0 and body_offset == body_start
        sections[section_id] = bytes(packet[body_offset:body_offset + length])
        body_start += length
    assert body_start == size
    return {"kind": kind, "flags": flags, "generation": generation}, sections


def decode_raster(packet):
    """(header dict, image as an (height, width, 4) uint8 array or None) of a raster packet."""
    head, sections = decode_packet(packet)
    assert head["kind"] == 3 and head["flags"] == 0 and list(sections) == [11]
    body = sections[11]
    raster = dict(zip(RASTER_FIELDS, RASTER_HEADER.unpack_from(body, 0)))
    raster["generation"] = head["generation"]
    assert (raster["one_a"], raster["one_b"], raster["one_c"]) == (1, 1, 1)
    assert raster["stride"] == raster["image_width"] * 4
    if raster["status"] != 1:
        assert len(body) == 80
        return raster, None
    width, height = raster["image_width"], raster["image_height"]
    assert len(body) == 80 + width * height * 4
    image = np.frombuffer(body, dtype=np.uint8, offset=80).reshape(height, width, 4)
    return raster, image
