"""Decoder of the viewer packets returned by _ViewportScene: the container (header and section
table), the four sections of the assets packet (kind 1) and the raster section of kind 3."""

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


def _records(fmt, body, at, count, names):
    layout = struct.Struct(fmt)
    return [dict(zip(names, layout.unpack_from(body, at + layout.size * k))) for k in range(count)], \
        at + layout.size * count


def decode_meshes(body):
    """Section 1 of an assets packet: per-slot vertex ranges, slot records, vertices and runs."""
    slots, tv, ev = struct.unpack_from("<3I", body, 0)
    at = 12
    triangle_ranges = [struct.unpack_from("<2I", body, at + 8 * k) for k in range(slots)]
    at += 8 * slots
    edge_ranges = [struct.unpack_from("<2I", body, at + 8 * k) for k in range(slots)]
    at += 8 * slots
    records, at = _records("<2d8f", body, at, slots, ("cx", "cy", "x0", "y0", "x1", "y1", "half", "r", "g", "b"))

    def floats(count, width):
        nonlocal at
        values = np.frombuffer(body, "<f4", count * width, at).reshape(count, width)
        at += 4 * count * width
        return values

    triangle_xy, triangle_rgb = floats(tv, 2), floats(tv, 3)
    edge_xy, edge_rgb = floats(ev, 2), floats(ev, 3)
    (run_total,) = struct.unpack_from("<I", body, at)
    run_counts = list(struct.unpack_from(f"<{slots}I", body, at + 4))
    at += 4 + 4 * slots
    runs, at = _records("<4I", body, at, run_total, ("layer", "datatype", "triangle_vertices", "edge_vertices"))
    assert at == len(body) == 16 + 68 * slots + 20 * (tv + ev) + 16 * run_total
    assert sum(run_counts) == run_total
    out = []
    first_run = 0
    for k in range(slots):
        slot_runs = runs[first_run:first_run + run_counts[k]]
        first_run += run_counts[k]
        (tf, tc), (ef, ec) = triangle_ranges[k], edge_ranges[k]
        assert sum(r["triangle_vertices"] for r in slot_runs) == tc
        assert sum(r["edge_vertices"] for r in slot_runs) == ec
        out.append({**records[k], "runs": slot_runs,
                    "triangles": triangle_xy[tf:tf + tc], "triangle_colours": triangle_rgb[tf:tf + tc],
                    "edges": edge_xy[ef:ef + ec], "edge_colours": edge_rgb[ef:ef + ec]})
    return out


def decode_overlay(body):
    """Section 4: cell, label, port and connection records with their strings resolved."""
    c, l, p, k, *sizes, n, b, z0, z1 = struct.unpack_from("<12I", body, 0)
    assert sizes == [32, 64, 80, 96] and (z0, z1) == (0, 0)
    assert len(body) == 48 + 32 * c + 64 * l + 80 * p + 96 * k + 8 * n + b
    at = 48
    cells, at = _records("<8I", body, at, c, ("name", "label_first", "label_count", "port_first", "port_count",
                                               "connection_first", "connection_count", "slot"))
    labels, at = _records("<4I4d2IQ", body, at, l, ("cell", "layer", "text", "x_reflection", "x", "y", "rotation",
                                                   "scaling", "anchor", "zero", "reserved"))
    ports, at = _records("<4I3d3d2d", body, at, p, ("cell", "name", "kind", "flags", "x", "y", "z", "vx", "vy", "vz",
                                                    "width", "bend_radius"))
    connections, at = _records("<5I12x8d", body, at, k, ("cell", "definition_id", "name0", "name1", "coincident",
                                                         "x0", "y0", "nx0", "ny0", "x1", "y1", "nx1", "ny1"))
    entries = [struct.unpack_from("<2I", body, at + 8 * j) for j in range(n)]
    data = body[at + 8 * n:]
    offset = 0
    strings = []
    for start, length in entries:
        assert start == offset
        strings.append(data[start:start + length].decode("utf-8"))
        offset += length
    assert offset == b
    named = ((cells, ("name",)), (labels, ("text",)), (ports, ("name",)), (connections, ("name0", "name1")))
    for record, keys in named:
        for r in record:
            for key in keys:
                r[key] = strings[r[key]]
    return {"cells": cells, "labels": labels, "ports": ports, "connections": connections, "strings": strings}


def decode_atlas(body):
    """Section 6: cell records, recipe placements and included explicit offsets."""
    c, p, o, *constants = struct.unpack_from("<10I", body, 0)
    assert constants == [72, 112, 16, 4096, 65536, 4096, 65536]
    assert len(body) == 40 + 72 * c + 112 * p + 16 * o
    cells, at = _records("<4d3IB3x2IQfI", body, 40, c, ("x0", "y0", "x1", "y1", "slot", "layer", "datatype", "flags",
                                                        "first", "count", "geometry_count", "coverage", "zero"))
    placements, at = _records("<8I4d2d2d2d", body, at, p,
                              ("child", "kind", "availability", "offset_first", "offset_count", "offsets_count",
                               "columns", "rows", "m00", "m10", "m01", "m11", "x", "y", "cx", "cy", "rx", "ry"))
    offsets = np.frombuffer(body, "<f8", 2 * o, at).reshape(o, 2)
    return {"cells": cells, "placements": placements, "offsets": offsets}


def decode_edges(body):
    """Section 10: nonresident cells with their runs and edges."""
    c, r, e, *constants = struct.unpack_from("<8I", body, 0)
    assert constants == [40, 24, 16, 65536, 8388608]
    assert len(body) == 32 + 40 * c + 24 * r + 16 * e <= 8388608
    cells, at = _records("<6I2d", body, 32, c, ("cell", "one", "run_first", "run_count", "edge_first", "edge_count",
                                               "cx", "cy"))
    runs, at = _records("<6I", body, at, r, ("layer", "datatype", "edge_first", "edge_count", "colour", "zero"))
    edges = np.frombuffer(body, "<f4", 4 * e, at).reshape(e, 4)
    return {"cells": cells, "runs": runs, "edges": edges}


def decode_assets(packet):
    """(header dict, sections decoded field by field) of an assets packet."""
    head, sections = decode_packet(packet)
    assert head["kind"] == 1 and head["flags"] == 0 and list(sections) == [1, 4, 6, 10]
    return head, {"meshes": decode_meshes(sections[1]), "overlay": decode_overlay(sections[4]),
                  "atlas": decode_atlas(sections[6]), "edges": decode_edges(sections[10])}
