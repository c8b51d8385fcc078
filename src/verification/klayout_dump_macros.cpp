// The dump macros that KLayout runs in batch mode to write its databases as JSON (see
// klayout_run.h). They are written verbatim into the working directory before each read-back.
#include "verification/klayout_run.h"

namespace velt {

// Two names in the Python text, input and output, are globals that KLayout sets from the -rd
// items, so read_klayout_results must pass exactly these names. max_results is looked up through
// globals() because it may be absent: absent or empty text means no limit, while "0" is a real
// limit that keeps no marker. The limit cuts only the marker list; the loop still visits each item
// to count it. With max_results=2 and five items, the JSON holds two markers and a total of 5, so
// a reader can tell that the list was cut.
const char* const klayout_dump_drc_macro = R"macro(
# Reads a KLayout report database and writes its categories, cells and markers as JSON.
# Run in KLayout batch mode: klayout -b -r dump_drc.py -rd input=<database> -rd output=<json>
# [-rd max_results=<count>].
import json

import pya


def rounded(value):
    return round(float(value), 9)


def point(p):
    return [rounded(p.x), rounded(p.y)]


def edge(e):
    return [[rounded(e.x1), rounded(e.y1)], [rounded(e.x2), rounded(e.y2)]]


def polygon_marker(polygon):
    holes = [[point(p) for p in polygon.each_point_hole(h)] for h in range(polygon.holes())]
    return {"kind": "polygon", "hull": [point(p) for p in polygon.each_point_hull()], "holes": holes}


def placement(trans):
    return {"x": rounded(trans.disp.x), "y": rounded(trans.disp.y), "rotation": rounded(trans.angle),
            "mirror": bool(trans.is_mirror()), "scale": rounded(trans.mag)}


def marker(value):
    if value is None:
        return {"kind": "value", "value": ""}
    if value.is_edge_pair():
        pair = value.edge_pair()
        return {"kind": "edge_pair", "edges": [edge(pair.first), edge(pair.second)],
                "symmetric": bool(pair.symmetric)}
    if value.is_edge():
        return {"kind": "edge", "edge": edge(value.edge())}
    if value.is_polygon():
        return polygon_marker(value.polygon())
    if value.is_box():
        return polygon_marker(pya.DPolygon(value.box()))
    if value.is_path():
        return polygon_marker(value.path().polygon())
    if value.is_text():
        text = value.text()
        return {"kind": "text", "text": text.string, "position": point(text.trans.disp)}
    return {"kind": "value", "value": value.to_s()}


def main():
    database = pya.ReportDatabase("")
    database.load(input)
    limit_text = globals().get("max_results") or ""
    limit = int(limit_text) if limit_text else None

    categories, paths = [], {}

    def walk(category, prefix):
        path = prefix + category.name()
        paths[category.rdb_id()] = path
        categories.append({"name": path, "description": category.description})
        for sub in category.each_sub_category():
            walk(sub, path + ".")

    for category in database.each_category():
        walk(category, "")

    cells, names = [], {}
    for cell in database.each_cell():
        names[cell.rdb_id()] = cell.qname()
    for cell in database.each_cell():
        references = []
        for reference in cell.each_reference():
            entry = {"parent": names.get(reference.parent_cell_id, "")}
            entry.update(placement(reference.trans))
            references.append(entry)
        cells.append({"name": cell.name(), "variant": cell.variant(), "references": references})

    markers, total = [], 0
    for item in database.each_item():
        total += 1
        if limit is not None and len(markers) >= limit:
            continue
        values = list(item.each_value())
        entry = marker(values[0] if values else None)
        entry["category"] = paths.get(item.category_id(), "")
        entry["cell"] = names.get(item.cell_id(), "")
        markers.append(entry)

    results = {"description": database.description, "generator": database.generator,
               "top_cell": database.top_cell_name, "categories": categories, "cells": cells,
               "total": total, "markers": markers}
    # One json.dumps call encodes in C; json.dump would write through the pure-Python encoder.
    with open(output, "w", encoding="utf-8") as file:
        file.write(json.dumps(results))


main()
)macro";

// Data comes from two readings of one file. The pya objects give nets, devices, circuits and
// matched pairs; the text of the database gives layer sources, layer connections, terminal shapes
// of device abstracts, and the descriptions and messages of the comparison. The text is unpacked
// first when it starts with the gzip bytes 1f 8b. It is then split at the line that opens the xref
// record, and the part before that is cut again at its first circuit record, so the tokenizer
// never runs over the circuit bodies. Without an xref record, descriptions stay null and the
// message lists empty.
const char* const klayout_dump_lvs_macro = R"macro(
# Reads a KLayout LVS database and writes both netlists, the comparison and the log entries as JSON.
# Run in KLayout batch mode: klayout -b -r dump_lvs.py -rd input=<database> -rd output=<json>
# [-rd load_shapes=0].
import base64
import gzip
import json
import math
import re

import pya


def rounded(value):
    return round(float(value), 9)


def placement(trans):
    return {"x": rounded(trans.disp.x), "y": rounded(trans.disp.y), "rotation": rounded(trans.angle),
            "mirror": bool(trans.is_mirror()), "scale": rounded(trans.mag)}


def property_value(value):
    if isinstance(value, (bytes, bytearray)):
        return {"bytes": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, float) and not math.isfinite(value):
        return {"float": str(value)}
    if isinstance(value, (list, tuple)):
        return [property_value(v) for v in value]
    if isinstance(value, dict):
        return {"dict": [[property_value(k), property_value(v)] for k, v in value.items()]}
    return value


def properties(obj):
    return [[property_value(key), property_value(obj.property(key))] for key in obj.property_keys()]


SEVERITIES = {"error": "error", "E": "error", "warning": "warning", "W": "warning", "info": "info", "I": "info"}


# -- The database text: keyword records, quoted strings, bare words and bare groups. --------------

class Word(str):
    """A bare word of the database text (quoted strings are plain str)."""


ESCAPES = {"n": "\n", "t": "\t", "r": "\r"}


def unescape(body):
    out, i = bytearray(), 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n in "01234567":
                j = i + 1
                while j < len(body) and j < i + 4 and body[j] in "01234567":
                    j += 1
                out.append(int(body[i + 1:j], 8) & 0xFF)
                i = j
                continue
            out += ESCAPES.get(n, n).encode("utf-8")
            i += 2
            continue
        out += c.encode("utf-8")
        i += 1
    return out.decode("utf-8", "replace")


TOKEN = re.compile(r"""\s+|#[^\n]*|"(?:\\.|[^"\\])*"?|'(?:\\.|[^'\\])*'?|\(|\)|[^\s()"'#]+""", re.S)


def parse_records(text):
    """Lists of the text's records: [keyword or None, items...]; unclosed groups end with the text."""
    root = [None]
    stack = [root]
    previous = None
    for match in TOKEN.finditer(text):
        token = match.group(0)
        if token[0].isspace() or token[0] == "#":
            previous = None
            continue
        top = stack[-1]
        if token == "(":
            if isinstance(previous, Word) and top and top[-1] is previous:
                top.pop()
                group = [str(previous)]
            else:
                group = [None]
            top.append(group)
            stack.append(group)
            previous = None
            continue
        if token == ")":
            if len(stack) > 1:
                stack.pop()
            previous = None
            continue
        if token[0] in "\"'":
            body = token[1:-1] if len(token) > 1 and token[-1] == token[0] else token[1:]
            item = unescape(body)
        else:
            item = Word(token)
        top.append(item)
        previous = item if isinstance(item, Word) and match.end() < len(text) and text[match.end()] == "(" \
            else None
    return root[1:]


def records(items, *keywords):
    return [r for r in items if isinstance(r, list) and r and r[0] in keywords]


def walk(items):
    """Every record below `items`, in pre-order; iterative, so no nesting depth is too deep."""
    stack = [iter(items)]
    while stack:
        item = next(stack[-1], stack)
        if item is stack:
            stack.pop()
        elif isinstance(item, list):
            yield item
            stack.append(iter(item[1:]))


def number(word):
    return None if word == "*" else float(word)


def points_of(items, scale):
    """A running pair from (0, 0): a bare pair of numbers sets it ("*" keeps a coordinate), a
    parenthesised pair adds to it; each step gives the current point."""
    x = y = 0.0
    out, i = [], 0
    while i < len(items):
        item = items[i]
        if isinstance(item, list) and item[0] is None and len(item) == 3:
            x += float(item[1])
            y += float(item[2])
            out.append([x, y])
            i += 1
        elif not isinstance(item, list) and i + 1 < len(items) and not isinstance(items[i + 1], list):
            nx, ny = number(item), number(items[i + 1])
            x = x if nx is None else nx
            y = y if ny is None else ny
            out.append([x, y])
            i += 2
        else:
            i += 1
    return [[scale(px), scale(py)] for px, py in out]


def geometry_of(text):
    contours = []
    for contour in text.strip().strip("()").split("/"):
        points = []
        for pair in contour.split(";"):
            xy = pair.strip().strip("()").split(",")
            if len(xy) == 2:
                points.append([rounded(xy[0]), rounded(xy[1])])
        contours.append(points)
    if not contours or not contours[0]:
        return None
    return {"hull": contours[0], "holes": contours[1:]}


def field(entry, *keywords):
    found = records(entry[1:], *keywords)
    return found[0][1:] if found else None


def text_message(entry):
    severity = next((str(i) for i in entry[1:] if isinstance(i, Word)), None)
    description = field(entry, "description", "B")
    cell = field(entry, "cell", "C")
    net = field(entry, "net", "N")
    category = field(entry, "cat", "X")
    polygon = field(entry, "polygon", "Q")
    return {"severity": SEVERITIES.get(severity), "text": str(description[0]) if description else "",
            "cell": str(cell[0]) if cell else None, "net": str(net[0]) if net else None,
            "category": str(category[0]) if category else None,
            "category_description": str(category[1]) if category and len(category) > 1 else None,
            "geometry": geometry_of(str(polygon[0])) if polygon else None}


def log_messages(items):
    messages = []
    for log in records(items, "log", "L"):
        messages.extend(text_message(entry) for entry in records(log[1:], "entry", "M"))
    return messages


# -- Netlists. ---------------------------------------------------------------------------------

TEMPLATES = [("DeviceClassResistorWithBulk", "RES3"), ("DeviceClassResistor", "RES"),
             ("DeviceClassCapacitorWithBulk", "CAP3"), ("DeviceClassCapacitor", "CAP"),
             ("DeviceClassInductor", "IND"), ("DeviceClassDiode", "DIODE"), ("DeviceClassMOS4Transistor", "MOS4"),
             ("DeviceClassMOS3Transistor", "MOS3"), ("DeviceClassBJT4Transistor", "BJT4"),
             ("DeviceClassBJT3Transistor", "BJT3")]


def template(device_class):
    for name, word in TEMPLATES:
        kind = getattr(pya, name, None)
        if kind is not None and isinstance(device_class, kind):
            return word
    return None


class NetIds:
    """Net identifiers: the cluster identifiers, which `number_schematic_nets` gives the schematic
    nets, since they have none of their own."""

    def __init__(self, schematic):
        self.schematic = schematic

    def of(self, net, circuit):
        return None if net is None else net.cluster_id


def number_schematic_nets(netlist):
    """Schematic nets become 1, 2, 3, ... in each circuit's net order. Numbering the nets
    themselves keeps unnamed nets apart, which share one expanded name."""
    for circuit in netlist.each_circuit():
        for index, net in enumerate(circuit.each_net(), 1):
            net.cluster_id = index


def net_object(lvs, circuit, net, ids, layout, shapes, layers, to_um):
    connections = []
    for ref in net.each_pin():
        pin = ref.pin()
        connections.append({"kind": "pin", "pin": pin.id(), "name": pin.name() or None})
    for ref in net.each_terminal():
        connections.append({"kind": "device_terminal", "device": ref.device().id(),
                            "name": ref.terminal_def().name})
    for ref in net.each_subcircuit_pin():
        pin = ref.pin()
        connections.append({"kind": "subcircuit_pin", "subcircuit": ref.subcircuit().id(), "pin": pin.id(),
                            "name": pin.name() or None})
    net_shapes, labels = {}, []
    if layout and shapes:
        for name, region in layers:
            collected = pya.Shapes()
            lvs.shapes_of_net(net, region, False, collected)
            for shape in collected.each():
                if shape.is_text():
                    text = shape.text
                    labels.append({"layer": name, "text": text.string,
                                   "position": [to_um(text.x), to_um(text.y)]})
                elif shape.is_polygon() or shape.is_box() or shape.is_path() or shape.is_simple_polygon():
                    hull = [[to_um(p.x), to_um(p.y)] for p in shape.polygon.each_point_hull()]
                    net_shapes.setdefault(name, []).append(hull)
    return {"id": ids.of(net, circuit), "name": net.name or None, "connections": connections, "shapes": net_shapes,
            "labels": labels, "properties": properties(net)}


def device_object(circuit, device, ids, layout):
    device_class = device.device_class()
    abstract = device.device_abstract
    terminals = {}
    for definition in device_class.terminal_definitions():
        terminals[definition.name] = ids.of(device.net_for_terminal(definition.id()), circuit)
    routes = []
    for definition in device_class.terminal_definitions():
        for reconnected in device.each_reconnected_terminal_for(definition.id()):
            other = device_class.terminal_definition(reconnected.other_terminal_id)
            routes.append([reconnected.device_index, definition.name, other.name if other else None])
    return {"id": device.id(), "device_class": device_class.name, "name": device.name or None,
            "abstract": abstract.name if abstract else None,
            "placement": placement(device.trans) if layout else None,
            "parameters": {p.name: device.parameter(p.id()) for p in device_class.parameter_definitions()},
            "terminals": terminals,
            "parts": [{"abstract": part.device_abstract.name if part.device_abstract else None,
                       "placement": placement(part.trans)} for part in device.each_combined_abstract()],
            "terminal_routes": routes, "properties": properties(device)}


def subcircuit_object(circuit, subcircuit, ids, layout):
    placed = subcircuit.circuit_ref()
    pins = []
    for pin in placed.each_pin():
        net = subcircuit.net_for_pin(pin.id())
        if net is not None:
            pins.append([pin.id(), ids.of(net, circuit)])
    return {"id": subcircuit.id(), "circuit": placed.name, "name": subcircuit.name or None,
            "placement": placement(subcircuit.trans) if layout else None, "pins": pins,
            "properties": properties(subcircuit)}


def circuit_object(lvs, circuit, ids, layout, shapes, layers, to_um):
    boundary = None
    if layout and circuit.boundary is not None and circuit.boundary.num_points() > 0:
        boundary = [[rounded(p.x), rounded(p.y)] for p in circuit.boundary.each_point_hull()]
    pins = []
    for pin in circuit.each_pin():
        pins.append({"index": pin.id(), "name": pin.name() or None, "net": ids.of(circuit.net_for_pin(pin.id()), circuit),
                     "properties": properties(pin)})
    return {"name": circuit.name, "boundary": boundary,
            "nets": [net_object(lvs, circuit, n, ids, layout, shapes, layers, to_um) for n in circuit.each_net()],
            "pins": pins, "devices": [device_object(circuit, d, ids, layout) for d in circuit.each_device()],
            "subcircuits": [subcircuit_object(circuit, s, ids, layout) for s in circuit.each_subcircuit()],
            "properties": properties(circuit)}


def netlist_object(lvs, netlist, ids, layout, shapes, layers, to_um):
    top = None
    if layout and netlist.top_circuit_count() == 1:
        top = next(iter(netlist.each_circuit_top_down())).name
    classes = []
    for device_class in netlist.each_device_class():
        classes.append({"name": device_class.name, "template": template(device_class),
                        "terminals": [t.name for t in device_class.terminal_definitions()],
                        "parameters": [[p.name, bool(p.is_primary), p.default_value]
                                       for p in device_class.parameter_definitions()]})
    return {"top_circuit": top,
            "circuits": [circuit_object(lvs, c, ids, layout, shapes, layers, to_um) for c in netlist.each_circuit()],
            "device_classes": classes, "device_abstracts": [], "layers": []}


# -- Comparison. -------------------------------------------------------------------------------

def status_word(status):
    xref = pya.NetlistCrossReference
    for value, word in ((xref.Match, "match"), (xref.NoMatch, "nomatch"), (xref.Mismatch, "mismatch"),
                        (xref.MatchWithWarning, "warning"), (xref.Skipped, "skipped")):
        if status == value:
            return word
    return None


def member(pair, name):
    value = getattr(pair, name)
    return value() if callable(value) else value


def pairs(items, key):
    out = []
    for pair in items:
        first, second = member(pair, "first"), member(pair, "second")
        out.append([key(first) if first is not None else None, key(second) if second is not None else None,
                    status_word(member(pair, "status")), None])
    return out


def main():
    shapes = globals().get("load_shapes") != "0"
    lvs = pya.LayoutVsSchematic()
    lvs.read(input)
    number_schematic_nets(lvs.reference)
    unit = lvs.internal_layout().dbu
    inverse = 1.0 / unit
    divisor = round(inverse)
    if divisor > 0 and abs(inverse - divisor) <= 1e-9 * inverse:
        to_um = lambda value: rounded(value / divisor)  # noqa: E731
    else:
        to_um = lambda value: rounded(value * unit)  # noqa: E731

    with open(input, "rb") as file:
        raw = file.read()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    text = raw.decode("utf-8", "replace")
    xref_start = re.search(r"^(?:xref\b|Z\()", text, re.M)
    layout_text = text[:xref_start.start()] if xref_start else text
    circuit_start = re.search(r"^\s*(?:circuit|X)\(", layout_text, re.M)
    layout_items = parse_records(layout_text[:circuit_start.start()] if circuit_start else layout_text)

    layer_names = list(lvs.layer_names())
    layers = {name: {"name": name, "source": None, "connected_to": [], "soft_connected_to": [],
                     "global_nets": [], "soft_global_nets": []} for name in layer_names}
    links = {"connect": "connected_to", "C": "connected_to", "softconnect": "soft_connected_to",
             "CS": "soft_connected_to", "global": "global_nets", "G": "global_nets",
             "softglobal": "soft_global_nets", "GS": "soft_global_nets"}
    abstracts = []
    for record in walk(layout_items):
        keyword = record[0]
        if keyword in ("layer", "L") and len(record) > 2 and str(record[1]) in layers:
            layers[str(record[1])]["source"] = str(record[2])
        elif keyword in links and len(record) > 1 and str(record[1]) in layers:
            layers[str(record[1])][links[keyword]].extend(str(i) for i in record[2:] if not isinstance(i, list))
        elif keyword in ("device", "D") and len(record) > 2 and not isinstance(record[1], list):
            terminal_shapes = {}
            for terminal in records(record[1:], "terminal", "T"):
                by_layer = {}
                if shapes:
                    for shape in records(terminal[2:], "rect", "R", "polygon", "Q"):
                        if len(shape) < 2:
                            continue
                        points = points_of(shape[2:], to_um)
                        if shape[0] in ("rect", "R") and len(points) == 2:
                            (x1, y1), (x2, y2) = points
                            points = [[x1, y1], [x1, y2], [x2, y2], [x2, y1]]
                        by_layer.setdefault(str(shape[1]), []).append(points)
                terminal_shapes[str(terminal[1])] = by_layer
            abstracts.append({"name": str(record[1]), "device_class": str(record[2]),
                              "terminal_shapes": terminal_shapes})

    regions = [(name, lvs.layer_by_name(name)) for name in layer_names] if shapes else []
    layout_netlist = netlist_object(lvs, lvs.netlist(), NetIds(False), True, shapes, regions, to_um)
    layout_netlist["device_abstracts"] = abstracts
    layout_netlist["layers"] = [layers[name] for name in layer_names]
    schematic_ids = NetIds(True)
    schematic = netlist_object(lvs, lvs.reference, schematic_ids, False, False, [], to_um)

    xref_items = parse_records(text[xref_start.start():]) if xref_start else []
    xref_body = []
    for record in xref_items:
        if record[0] in ("xref", "Z"):
            xref_body = record[1:]
            break
    circuit_texts = {}
    for record in records(xref_body, "circuit", "X"):
        names = tuple(None if isinstance(i, list) else str(i) for i in record[1:3])
        description = field(record, "description", "B")
        circuit_texts[names] = (str(description[0]) if description else None, log_messages(record[1:]))

    layout_ids = NetIds(False)
    comparisons = []
    xref = lvs.xref()
    for pair in xref.each_circuit_pair():
        first, second = member(pair, "first"), member(pair, "second")
        names = (first.name if first is not None else None, second.name if second is not None else None)
        description, messages = circuit_texts.get(names, (None, []))
        comparisons.append({
            "layout": names[0], "schematic": names[1], "status": status_word(member(pair, "status")),
            "description": description, "messages": messages,
            "nets": [[layout_ids.of(member(p, "first"), first), schematic_ids.of(member(p, "second"), second),
                      status_word(member(p, "status")), None] for p in xref.each_net_pair(pair)],
            "pins": pairs(xref.each_pin_pair(pair), lambda o: o.id()),
            "devices": pairs(xref.each_device_pair(pair), lambda o: o.id()),
            "subcircuits": pairs(xref.each_subcircuit_pair(pair), lambda o: o.id())})

    extraction = []
    for entry in lvs.each_log_entry():
        geometry = entry.geometry
        net_name = getattr(entry, "net_name", None)
        extraction.append({
            "severity": SEVERITIES.get(str(entry.severity).split(".")[-1].lower()
                                       if not isinstance(entry.severity, str) else entry.severity),
            "text": entry.message or "", "cell": entry.cell_name or None,
            "net": (net_name or None) if net_name is not None else None,
            "category": entry.category_name or None,
            "category_description": entry.category_description or None,
            "geometry": {"hull": [[rounded(p.x), rounded(p.y)] for p in geometry.each_point_hull()],
                         "holes": [[[rounded(p.x), rounded(p.y)] for p in geometry.each_point_hole(h)]
                                   for h in range(geometry.holes())]}
            if geometry is not None and geometry.num_points() > 0 else None})

    results = {"unit": unit, "layout": layout_netlist, "schematic": schematic, "comparisons": comparisons,
               "messages": log_messages(xref_body), "extraction_messages": extraction}
    # One json.dumps call encodes in C; json.dump would write through the pure-Python encoder.
    with open(output, "w", encoding="utf-8") as file:
        file.write(json.dumps(results))


main()
)macro";

}  // namespace velt
