/*
 * Turns geometry, placements and labels into OASIS records. oasis_write_structure picks the form:
 * a path or circle that its own record can express goes to that writer, and other shapes pass as
 * outlines through oasis_write_polygon and snap_ring to oasis_write_contour. The writers share the
 * modal variables and scratch buffers of the context, so records must reach the stream in the
 * order in which they were encoded. Positions are snapped before the modal state changes; then
 * come the info byte, the fields it announces and last the properties. After a false return a
 * record may be partly written.
 */
#include "layout/oasis_element_records.h"

#include <algorithm>
#include <cmath>

#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/polygon_offset.h"
#include "geometry/triangulation.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/layout_stream.h"

namespace velt::layout {

namespace {

// The modal rule: the field is written (and remembered) unless the variable already holds it.
template <class T>
bool modal_changes(bool& is_set, T& variable, T value) {
    // A true result obliges the caller to write the field, since the variable already holds the
    // new value. From an unset variable, layers 5, 5, 7 give true, false, true, and a reader
    // supplies the second 5 itself.
    if (is_set && variable == value) return false;
    is_set = true;
    variable = value;
    return true;
}

// Layer (bit 0) and datatype (bit 1) bits of a geometry record.
uint8_t geometry_layer_bits(OasWriterContext& context, const Layer& key) {
    // Call this once for a record: a second call with the same key would find both variables up to
    // date and return 0, and the fields would be lost.
    uint8_t bits = 0;
    if (modal_changes(context.layer_set, context.layer, key.layer)) bits |= 0x01;
    if (modal_changes(context.datatype_set, context.datatype, key.datatype)) bits |= 0x02;
    return bits;
}

// Snaps every vertex, dropping repeats of the previous kept vertex; for a closed ring a last
// vertex equal to the first is dropped too (a path's centre line keeps it).
bool snap_ring(OasWriterContext& context, const std::vector<IntVec2>& vertices, std::vector<IntVec2>& out,
               bool closed) {
    // `vertices` must not be the same vector as `out`, which is emptied before the first vertex is
    // read.
    out.clear();
    out.reserve(vertices.size());
    for (const IntVec2& v : vertices) {
        IntVec2 p;
        if (!oasis_snap_coordinate(*context.handler, v[0], p[0]) ||
            !oasis_snap_coordinate(*context.handler, v[1], p[1]))
            return false;
        if (out.empty() || out.back() != p) out.push_back(p);
    }
    // One removal is enough, because the vertex before the last already differs from it. (0,0),
    // (10,0), (10,10), (0,0) comes out as three points, and a ring that snaps onto a single point
    // comes out as one.
    if (closed && out.size() >= 2 && out.back() == out.front()) out.pop_back();
    return true;
}

// Twice the signed area is zero: summed exactly, in 128 bits while they suffice.
bool zero_doubled_area(const std::vector<IntVec2>& ring) {
    // Sums the cross products of neighbouring vertices: the unit square gives 0 + 1 + 1 + 0 = 2.
    // The bow-tie (0,0), (2,2), (2,0), (0,2) gives 0 - 4 + 4 + 0 = 0, so it counts as having no
    // area too.
    __int128 sum = 0;
    bool overflow = false;
    const size_t n = ring.size();
    for (size_t i = 0; i < n && !overflow; ++i) {
        const IntVec2& a = ring[i];
        const IntVec2& b = ring[(i + 1) % n];
        // A single term fits: each product is at most 2^126 in magnitude and their difference
        // stays below 2^127. Only the running sum can overflow.
        __int128 term = (__int128)a[0] * b[1] - (__int128)b[0] * a[1];
        overflow = __builtin_add_overflow(sum, term, &sum);
    }
    if (!overflow) return sum == 0;
    // The overflowed sum is of no use, so the addition starts over from the first edge.
    OasInteger exact = 0;
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& a = ring[i];
        const IntVec2& b = ring[(i + 1) % n];
        exact += OasInteger(a[0]) * b[1] - OasInteger(b[0]) * a[1];
    }
    return exact == 0;
}

// OASIS property records apply to the record before them, so the element writers call this last.
bool write_element_properties(OasWriterContext& context, OutputStream& stream, const Properties* properties) {
    return oasis_write_properties(context, stream, properties, OasPropertyScope::Element);
}

// Needs at least one column and one row, and two or more of one of them; oasis_write_placement
// returns early on a zero count and calls this only for two or more copies. With zero, `columns -
// 1` below would wrap.
bool write_repetition(OasWriterContext& context, OutputStream& stream, const Repetition& repetition) {
    ErrorHandler& error = *context.handler;
    const uint64_t columns = repetition.columns, rows = repetition.rows;
    if (columns * rows > oasis_instance_bound) {
        error.error("OASIS repetition exceeds the configured instance bound");
        return false;
    }
    int64_t sx, sy;
    if (!oasis_snap_coordinate(error, repetition.spacing[0], sx) ||
        !oasis_snap_coordinate(error, repetition.spacing[1], sy))
        return false;
    // The offset of the last copy must fit in 64 bits as well, and is formed in 128 to be tested.
    // Three columns at spacing 2^62 end at 2^63, one past the highest value.
    const __int128 end_x = (__int128)(columns - 1) * sx, end_y = (__int128)(rows - 1) * sy;
    const __int128 low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    if (end_x < low || end_x > high || end_y < low || end_y > high) {
        error.error("OASIS repetition endpoint exceeds the coordinate range");
        return false;
    }
    auto type = [&](uint8_t id, const char* name) { return oasis_write_byte(stream, id, error, name); };
    // Dimensions are stored less two, so 2 is written as 0. A count of 1 would wrap, which is why
    // a single column or row has a branch of its own.
    auto count = [&](uint64_t n, const char* name) { return oasis_write_unsigned(stream, n - 2, error, name); };
    auto space = [&](int64_t s, const char* name) { return oasis_write_unsigned(stream, uint64_t(s), error, name); };
    if (columns == 1) {
        if (sy >= 0)
            return type(3, "OASIS uniform repetition type") && count(rows, "OASIS repetition dimension") &&
                   space(sy, "OASIS repetition space");
        // The uniform types take an unsigned space, so a negative one needs a g-delta: 3 rows at
        // -100 become type 9, dimension 1, delta (0, -100).
        return type(9, "OASIS linear repetition type") && count(rows, "OASIS repetition dimension") &&
               oasis_write_g_delta(stream, 0, sy, error);
    }
    if (rows == 1) {
        if (sx >= 0)
            return type(2, "OASIS uniform repetition type") && count(columns, "OASIS repetition dimension") &&
                   space(sx, "OASIS repetition space");
        return type(9, "OASIS linear repetition type") && count(columns, "OASIS repetition dimension") &&
               oasis_write_g_delta(stream, sx, 0, error);
    }
    if (sx >= 0 && sy >= 0)
        return type(1, "OASIS rectangular repetition type") && count(columns, "OASIS repetition columns") &&
               count(rows, "OASIS repetition rows") && space(sx, "OASIS repetition x-space") &&
               space(sy, "OASIS repetition y-space");
    // Type 8 takes two free vectors, used here along the axes; one negative spacing is enough to
    // need it.
    return type(8, "OASIS regular repetition type") && count(columns, "OASIS repetition columns") &&
           count(rows, "OASIS repetition rows") && oasis_write_g_delta(stream, sx, 0, error) &&
           oasis_write_g_delta(stream, 0, sy, error);
}

}  // namespace

// `ring` must be as snap_ring leaves a closed ring. With a repeated neighbour, the triangle (0,0),
// (0,0), (10,0), (10,10) would pass the rectangle test below.
bool oasis_write_contour(OasWriterContext& context, OutputStream& stream, const std::vector<IntVec2>& ring,
                         const Layer& key, const Properties* properties) {
    ErrorHandler& error = *context.handler;
    // A shape that shrank to one or two points on the grid is left out without an error, and its
    // properties with it. Three or more points without area are reported instead.
    if (ring.size() < 3) return true;
    if (zero_doubled_area(ring)) {
        error.error("OASIS polygon is degenerate after grid quantization");
        return false;
    }
    int64_t min_x = ring[0][0], max_x = ring[0][0], min_y = ring[0][1], max_y = ring[0][1];
    for (const IntVec2& p : ring) {
        min_x = std::min(min_x, p[0]);
        max_x = std::max(max_x, p[0]);
        min_y = std::min(min_y, p[1]);
        max_y = std::max(max_y, p[1]);
    }
    // The order of the corners need not be tested: with neighbours distinct and the area not zero,
    // four vertices on corners of the bounding box can only be the four corners in turn.
    bool rectangle = ring.size() == 4 && max_x > min_x && max_y > min_y;
    for (size_t i = 0; rectangle && i < 4; ++i)
        rectangle = (ring[i][0] == min_x || ring[i][0] == max_x) && (ring[i][1] == min_y || ring[i][1] == max_y);
    if (rectangle) {
        // Unsigned subtraction gives the right extent even where the signed difference would
        // overflow, as from -2^63 to 2^63 - 1.
        const uint64_t width = uint64_t(max_x) - uint64_t(min_x), height = uint64_t(max_y) - uint64_t(min_y);
        const bool square = width == height;
        // 0xC0 announces a square with a width alone, 0x60 a width and a height, 0x18 both
        // coordinates. A 10 by 10 square with layer and datatype unchanged gives 0xD8 and writes
        // 10 once.
        uint8_t info = uint8_t((square ? 0xC0 : 0x60) | 0x18) | geometry_layer_bits(context, key);
        if (!oasis_write_unsigned(stream, 20, error, "OASIS RECTANGLE record") ||
            !oasis_write_byte(stream, info, error, "OASIS RECTANGLE info") ||
            !oasis_write_layer_datatype(context, stream, info, key) ||
            !oasis_write_unsigned(stream, width, error, "OASIS rectangle width") ||
            (!square && !oasis_write_unsigned(stream, height, error, "OASIS rectangle height")) ||
            !oasis_write_xy(context, stream, min_x, min_y, "OASIS rectangle position"))
            return false;
    } else {
        std::vector<IntVec2>& offsets = context.offsets;
        // This can still fail, so it runs before geometry_layer_bits changes the modal state.
        if (!oasis_point_offsets(context, ring, offsets)) return false;
        // 0x38 announces the point list and both coordinates. The position written is the first
        // vertex, from which the point list starts.
        uint8_t info = uint8_t(0x38) | geometry_layer_bits(context, key);
        if (!oasis_write_unsigned(stream, 21, error, "OASIS POLYGON record") ||
            !oasis_write_byte(stream, info, error, "OASIS POLYGON info") ||
            !oasis_write_layer_datatype(context, stream, info, key) ||
            !oasis_write_point_list(stream, offsets, true, error, oasis_vertex_bound) ||
            !oasis_write_xy(context, stream, ring[0][0], ring[0][1], "OASIS polygon position"))
            return false;
    }
    return write_element_properties(context, stream, properties);
}

bool oasis_write_polygon(OasWriterContext& context, OutputStream& stream, const Polygon& polygon, const Layer& key,
                         const Properties* properties) {
    ErrorHandler& error = *context.handler;
    std::vector<IntVec2>& ring = context.ring;
    if (polygon.holes.empty()) {
        return snap_ring(context, polygon.vertices, ring, true) &&
               oasis_write_contour(context, stream, ring, key, properties);
    }
    // A POLYGON record cannot hold holes, so the shape is merged first, and a part that still has
    // holes is cut into triangles. Each piece is an element of its own and carries the full
    // properties.
    std::vector<Polygon> input{Polygon(polygon.vertices, polygon.holes)};
    ErrorHandler merge_error;
    std::vector<Polygon> merged = merge_polygons(input.cbegin(), input.cend(), merge_error);
    if (merged.empty()) {
        error.error("Unable to normalize polygon holes for OASIS export");
        return false;
    }
    for (const Polygon& part : merged) {
        if (part.holes.empty()) {
            if (!snap_ring(context, part.vertices, ring, true) ||
                !oasis_write_contour(context, stream, ring, key, properties))
                return false;
            continue;
        }
        // The ring edges are forced in rather than conformed to: points added on an edge would
        // be rounded off it, so only the rings' own vertices make the triangles, which then
        // tile the polygon exactly.
        RingTriangulation triangulation;
        // A square with a square hole has 8 vertices, which makes 8 triangles and so 8 elements.
        if (!triangulate_rings_exactly(part.vertices, part.holes, triangulation)) {
            error.error("Unable to remove polygon holes for OASIS export");
            return false;
        }
        std::vector<IntVec2> corners(3);
        for (const auto& triangle : triangulation.triangles) {
            for (size_t k = 0; k < 3; ++k) {
                const CdtPoint& p = triangulation.vertices[triangle[k]];
                corners[k] = IntVec2{{p[0], p[1]}};
            }
            // A triangle whose corners coincide on the grid is dropped by oasis_write_contour; one
            // whose three distinct corners fall on a line fails the export.
            if (!snap_ring(context, corners, ring, true) ||
                !oasis_write_contour(context, stream, ring, key, properties))
                return false;
        }
    }
    return true;
}

bool oasis_write_path(OasWriterContext& context, OutputStream& stream, Path& path, const Layer& key) {
    ErrorHandler& error = *context.handler;
    // A PATH record has no round ends, so one round cap is enough to write the outline instead.
    if (path.round_caps[0] || path.round_caps[1]) {
        Polygon outline = path.to_polygon(error);
        if (error.failed()) return false;
        return oasis_write_polygon(context, stream, outline, key, path.properties.get());
    }
    std::vector<IntVec2> centre;
    path.vertices(centre, true, error, 0.0, 1.0);
    if (error.failed()) return false;
    std::vector<IntVec2> points;
    if (!snap_ring(context, centre, points, false)) return false;
    if (points.empty()) return true;
    std::vector<IntVec2>& offsets = context.offsets;
    if (!oasis_point_offsets(context, points, offsets)) return false;
    // Only end_width is read, so the path must have one width throughout; oasis_write_structure
    // checks this before it calls.
    const double width = std::fabs(double(path.end_width));
    int64_t half_width;
    if (!oasis_snap_length(error, half_width, "OASIS path half-width", width * 0.5)) return false;
    const double start = path.cap_extensions[0], end = path.cap_extensions[1];
    // The scheme holds two bits for each end: 1 is flush, 2 the half-width, 3 an explicit length.
    // Hence 5 (0101) for two flush ends, 10 (1010) for two half-widths and 15 (1111) for two
    // lengths.
    uint64_t scheme = 15;
    int64_t start_extension = 0, end_extension = 0;
    // Cap extensions are fractions of the full width, so 0.5 means the half-width. At width 20,
    // caps of 0 and 0.5 match neither pair and go out under scheme 15 as the lengths 0 and 10,
    // each snapped.
    if (start == 0.5 && end == 0.5) {
        scheme = 10;
    } else if (start == 0.0 && end == 0.0) {
        scheme = 5;
    } else if (!oasis_snap_length(error, start_extension, "OASIS path start extension", start * width) ||
               !oasis_snap_length(error, end_extension, "OASIS path end extension", end * width)) {
        return false;
    }
    // 0xF8 announces the extension scheme, half-width, point list and both coordinates, so these
    // never rely on modal values; only layer and datatype may be left out.
    uint8_t info = uint8_t(0xF8) | geometry_layer_bits(context, key);
    if (!oasis_write_unsigned(stream, 22, error, "OASIS PATH record") ||
        !oasis_write_byte(stream, info, error, "OASIS PATH info") || !oasis_write_layer_datatype(context, stream, info, key) ||
        !oasis_write_unsigned(stream, uint64_t(half_width), error, "OASIS path half-width") ||
        !oasis_write_unsigned(stream, scheme, error, "OASIS path extension scheme"))
        return false;
    if (scheme == 15 && (!oasis_write_signed(stream, start_extension, error, "OASIS path start extension") ||
                         !oasis_write_signed(stream, end_extension, error, "OASIS path end extension")))
        return false;
    if (!oasis_write_point_list(stream, offsets, false, error, oasis_vertex_bound) ||
        !oasis_write_xy(context, stream, points[0][0], points[0][1], "OASIS path position"))
        return false;
    return write_element_properties(context, stream, path.properties.get());
}

bool oasis_write_circle(OasWriterContext& context, OutputStream& stream, const Circle& circle, const Layer& key) {
    ErrorHandler& error = *context.handler;
    int64_t x, y, radius;
    // Only the first radius is read; oasis_write_structure sends a circle here when both are
    // equal.
    if (!oasis_snap_coordinate(error, circle.center[0], x) || !oasis_snap_coordinate(error, circle.center[1], y) ||
        !oasis_snap_length(error, radius, "OASIS circle radius", std::fabs(double(circle.radius[0]))))
        return false;
    // A circle whose radius snaps to 0 is left out without an error.
    if (radius == 0) return true;
    uint8_t info = uint8_t(0x38) | geometry_layer_bits(context, key);
    if (!oasis_write_unsigned(stream, 27, error, "OASIS CIRCLE record") ||
        !oasis_write_byte(stream, info, error, "OASIS CIRCLE info") ||
        !oasis_write_layer_datatype(context, stream, info, key) ||
        !oasis_write_unsigned(stream, uint64_t(radius), error, "OASIS circle radius") ||
        !oasis_write_xy(context, stream, x, y, "OASIS circle position"))
        return false;
    return write_element_properties(context, stream, circle.properties.get());
}

bool oasis_write_structure(OasWriterContext& context, OutputStream& stream, Structure& structure, const Layer& key) {
    ErrorHandler& error = *context.handler;
    if (structure.kind == PathKind) {
        Path& path = static_cast<Path&>(structure);
        // The record holds one centre line and one width, so a path that varies, is offset or has
        // other joins goes on to the outline at the end. Two round caps pass this test, and
        // oasis_write_path outlines them itself.
        if (!context.paths_to_polygons && path.round_caps[0] == path.round_caps[1] && path.has_constant_width() &&
            !path.has_offset() && path.has_layout_path_joins())
            return oasis_write_path(context, stream, path, key);
    } else if (structure.kind == CircleKind) {
        const Circle& circle = static_cast<const Circle&>(structure);
        // Only a full disc fits the record: equal radii, no inner radius and a sector whose two
        // ends are equal. Ellipses, rings and slices go on to the outline.
        if (circle.radius[0] == circle.radius[1] && circle.inner_radius[0] == 0 && circle.inner_radius[1] == 0 &&
            circle.sector[0] == circle.sector[1])
            return oasis_write_circle(context, stream, circle, key);
    } else if (structure.kind == PolygonKind) {
        return oasis_write_polygon(context, stream, static_cast<const Polygon&>(structure), key,
                                   structure.properties.get());
    }
    Polygon outline = structure.to_polygon(error);
    if (error.failed()) return false;
    return oasis_write_polygon(context, stream, outline, key, structure.properties.get());
}

bool oasis_write_placement(OasWriterContext& context, OutputStream& stream, const Reference& reference) {
    ErrorHandler& error = *context.handler;
    const Repetition& repetition = reference.repetition;
    // A repetition without columns or rows stands for no copies, so nothing is written and the
    // target is not even looked up.
    if (repetition.columns == 0 || repetition.rows == 0) return true;
    // Two lookups lead to the number written: from the referenced component to its prepared entry,
    // and from that to its place in the cell table.
    auto prepared = context.preparation_map->find(reference.component.get());
    if (!reference.component || prepared == context.preparation_map->end()) {
        error.error("OASIS reference target was not prepared for export");
        return false;
    }
    auto cell = context.cell_index.find(prepared->second.get());
    if (cell == context.cell_index.end()) {
        error.error("OASIS reference target is missing from the cell table");
        return false;
    }
    const double scaling = reference.scaling, rotation = reference.rotation;
    if (!(std::isfinite(scaling) && scaling > 0) || !std::isfinite(rotation)) {
        error.error("OASIS placement transform must have positive finite magnification and finite rotation");
        return false;
    }
    int64_t x, y;
    if (!oasis_snap_coordinate(error, reference.origin[0], x) || !oasis_snap_coordinate(error, reference.origin[1], y))
        return false;
    const bool repeated = repetition.count() >= 2;
    const double turns = std::round(rotation / 90.0);
    // Record 17 holds quarter turns without magnification. Doubles near 90 lie about 1.4e-14
    // apart, so the tolerance accepts only exact multiples there; it makes a difference just for
    // angles next to 0.
    const bool plain = scaling == 1.0 && std::fabs(turns * 90.0 - rotation) < 1e-16;
    uint8_t info = uint8_t(0x30) | (repeated ? 0x08 : 0) | (reference.x_reflection ? 0x01 : 0);
    // 0xC0 announces a cell and that it is given by number. The two bits are set together, so
    // testing 0x80 below covers both.
    if (modal_changes(context.placement_cell_set, context.placement_cell, cell->second)) info |= 0xC0;
    if (plain) {
        // fmod keeps the sign: a rotation of -90 gives -1 turns, which becomes 3, and 450 gives 5,
        // which becomes 1. The value must be from 0 to 3 to fit the two bits.
        double quarter = std::fmod(turns, 4.0);
        if (quarter < 0) quarter += 4.0;
        info |= uint8_t(unsigned(quarter) << 1);
    } else {
        // In record 18 the same two bits are flags rather than a turn count. A magnification left
        // out reads as 1 and an angle left out as 0, so only other values are written.
        if (scaling != 1.0) info |= 0x04;
        if (rotation != 0.0) info |= 0x02;
    }
    if (!oasis_write_unsigned(stream, plain ? 17 : 18, error,
                              plain ? "OASIS PLACEMENT record" : "OASIS transformed PLACEMENT record") ||
        !oasis_write_byte(stream, info, error, plain ? "OASIS PLACEMENT info" : "OASIS transformed PLACEMENT info"))
        return false;
    if ((info & 0x80) && !oasis_write_unsigned(stream, cell->second, error, "OASIS placement CELLNAME reference"))
        return false;
    if (!plain) {
        if ((info & 0x04) && !oasis_write_double(context, stream, "OASIS placement magnification", scaling))
            return false;
        if ((info & 0x02) && !oasis_write_double(context, stream, "OASIS placement angle", rotation)) return false;
    }
    if (!oasis_write_xy(context, stream, x, y, "OASIS placement position")) return false;
    if (repeated && !write_repetition(context, stream, repetition)) return false;
    return write_element_properties(context, stream, reference.properties.get());
}

bool oasis_write_text(OasWriterContext& context, OutputStream& stream, const Label& label, const Layer& key) {
    ErrorHandler& error = *context.handler;
    auto text = context.textstrings.find(label.text);
    if (text == context.textstrings.end()) {
        error.error("OASIS text is missing from its table");
        return false;
    }
    int64_t x, y;
    if (!oasis_snap_coordinate(error, label.origin[0], x) || !oasis_snap_coordinate(error, label.origin[1], y))
        return false;
    uint8_t info = 0x18;
    // 0x60 announces the string and that it is given by its number in the table.
    if (modal_changes(context.text_string_set, context.text_string, text->second)) info |= 0x60;
    // Text has layer and type variables of its own, so labels between shapes do not make the next
    // shape repeat its layer.
    if (modal_changes(context.textlayer_set, context.textlayer, key.layer)) info |= 0x01;
    if (modal_changes(context.texttype_set, context.texttype, key.datatype)) info |= 0x02;
    if (!oasis_write_unsigned(stream, 19, error, "OASIS TEXT record") ||
        !oasis_write_byte(stream, info, error, "OASIS TEXT info"))
        return false;
    // Fields follow in the fixed order string, layer, type, position; a reader has only the info
    // byte to tell which are present.
    if ((info & 0x40) && !oasis_write_unsigned(stream, text->second, error, "OASIS TEXTSTRING reference"))
        return false;
    if ((info & 0x01) && !oasis_write_unsigned(stream, key.layer, error, "OASIS text layer")) return false;
    if ((info & 0x02) && !oasis_write_unsigned(stream, key.datatype, error, "OASIS text type")) return false;
    if (!oasis_write_xy(context, stream, x, y, "OASIS text position")) return false;
    return write_element_properties(context, stream, label.properties.get());
}

}  // namespace velt::layout
