/*
 * Builds ready-made planar shapes out of polygons and rectangles: a cross, a taper, a box with
 * ports on two sides, and two kinds of measuring scale. Each generator checks its sizes first, and
 * for sizes it cannot draw returns a null pointer or leaves the shapes out of its list. The scales
 * build one template per marker type at the origin and place translated copies of it along x.
 * Widths are halved in integers before being laid out about an axis, so an odd width can lose one
 * unit.
 */
#include "geometry/shape_generators.h"

#include <cmath>

#include "geometry/primitives.h"
#include "geometry/rectangle.h"

namespace velt {

namespace {
// Multiplies as unsigned so that an overflowing product wraps around, where a signed overflow
// would be undefined behaviour.
int64_t mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

int64_t side(const SidePair& pair, int index) { return index == 0 ? pair.first : pair.second; }

// Marker template of the given length: a bar standing on y = 0, or a triangle with its tip there.
std::shared_ptr<Structure> marker_template(int64_t length, int64_t half_width, bool triangular) {
    // The tip is the first point and the flat edge lies at y = length, which makes the ring
    // counter-clockwise.
    if (triangular) return make_snapped_polygon({{0, 0}, {half_width, length}, {-half_width, length}});
    // The rectangle is placed by its centre, so half the length lifts its foot to y = 0. An odd
    // length rounds down: 5 puts the centre at 2.
    return std::make_shared<Rectangle>(IntVec2{0, length >> 1}, IntVec2{mul(2, half_width), length}, 0.0);
}

// Leaves the source where it is, so one template can serve every position and each marker is a
// separate object.
std::shared_ptr<Structure> moved_copy(const Structure& source, int64_t dx) {
    ErrorHandler ignored;
    std::shared_ptr<Structure> copy = source.copy();
    copy->translate(dx, 0, ignored);
    return copy;
}
}  // namespace

std::shared_ptr<Polygon> make_snapped_polygon(Ring ring) { return std::make_shared<Polygon>(std::move(ring)); }

std::shared_ptr<Polygon> cross(int64_t a, int64_t b) {
    int64_t c = b / 2;
    // A width below 2 halves to zero, and a half width reaching the arm length would leave no arms
    // sticking out. The arm length counts from the centre: a = 10, b = 4 spans -10 to 10 with arms
    // from -2 to 2.
    if (a <= 0 || b < 2 || c >= a) return nullptr;
    return make_snapped_polygon({{-a, -c}, {-c, -c}, {-c, -a}, {c, -a}, {c, -c}, {a, -c},
                                 {a, c}, {c, c}, {c, a}, {-c, a}, {-c, c}, {-a, c}});
}

std::shared_ptr<Polygon> linear_taper(int64_t length, int64_t w0, int64_t w1) {
    // One end may have zero width, which gives a triangle, but not both, as nothing would be left
    // to fill.
    if (length <= 0 || w0 < 0 || w1 < 0 || (w0 == 0 && w1 == 0)) return nullptr;
    Ring ring{{0, -(w0 / 2)}, {length, -(w1 / 2)}, {length, w1 / 2}, {0, w0 / 2}};
    // At a zero-width end both corners are the same point, so the ring holds a repeat that has to
    // go.
    remove_repeated_points(ring);
    return make_snapped_polygon(std::move(ring));
}

StructureList mmi(int64_t length, int64_t width, SidePair num_ports, SidePair port_length, SidePair port_width,
                  SidePair tapered_width, SidePair port_separation) {
    StructureList result;
    if (length > 0 && width > 0)
        result.push_back(std::make_shared<Rectangle>(IntVec2{0, 0}, IntVec2{length, width}, 0.0));
    for (int index = 0; index < 2; ++index) {
        int64_t sigma = index == 0 ? -1 : 1;
        int64_t n = side(num_ports, index), pl = side(port_length, index), pw = side(port_width, index);
        int64_t tw = side(tapered_width, index), ps = side(port_separation, index);
        // A side needs ports, a port length and at least one positive width; otherwise it is
        // skipped and the other side is still drawn.
        if (n <= 0 || (pw <= 0 && tw <= 0) || pl <= 0) continue;
        // Without a separation the ports share the body width evenly: width 12 with 3 ports gives
        // 4.
        if (ps <= 0) ps = round_to_int64(double(width) / double(n));
        // Centres the row on y = 0: 3 ports 4 apart start at -4 and continue at 0 and 4. The
        // division truncates, so 2 ports 5 apart land at -2 and 3.
        int64_t y0 = mul(1 - n, ps) / 2;
        for (int64_t k = 0; k < n; ++k) {
            int64_t y = wrapping_add(y0, mul(k, ps));
            // Equal widths need no taper, so the port is a plain rectangle touching the body:
            // length 20 and port length 4 give a centre at x = 12, covering 10 to 14.
            if (pw == tw) {
                int64_t x = mul(sigma, wrapping_add(length, pl) / 2);
                result.push_back(std::make_shared<Rectangle>(IntVec2{x, y}, IntVec2{pl, magnitude_of(pw)}, 0.0));
                continue;
            }
            // The tapered width applies at the body edge and the port width at the outer end.
            int64_t x_in = mul(sigma, length / 2), x_out = mul(sigma, wrapping_add(length / 2, pl));
            int64_t p = pw / 2, t = tw / 2;
            // The right side lists its corners in another order because its x values are mirrored;
            // this keeps both rings counter-clockwise.
            Ring ring = index == 0 ? Ring{{x_out, y - p}, {x_in, y - t}, {x_in, y + t}, {x_out, y + p}}
                                   : Ring{{x_out, y + p}, {x_in, y + t}, {x_in, y - t}, {x_out, y - p}};
            result.push_back(make_snapped_polygon(std::move(ring)));
        }
    }
    return result;
}

StructureList ruler(int64_t unit, int32_t num_markers, int32_t major_steps, int32_t medium_steps,
                    int64_t major_length, int64_t medium_length, int64_t minor_length, int64_t marker_width,
                    bool triangular) {
    StructureList result;
    if (num_markers <= 0 || marker_width < 2) return result;
    int64_t h = marker_width >> 1;
    // A template stays null when its length or step count is not positive, and a null template
    // draws nothing.
    std::shared_ptr<Structure> minor, medium, major;
    if (minor_length > 0) minor = marker_template(minor_length, h, triangular);
    if (medium_steps > 0 && medium_length > 0) medium = marker_template(medium_length, h, triangular);
    if (major_steps > 0 && major_length > 0) major = marker_template(major_length, h, triangular);
    result.reserve(static_cast<size_t>(num_markers));
    for (int32_t i = 0; i < num_markers; ++i) {
        const Structure* chosen;
        // Major wins over medium where both fall: steps 10 and 5 give major at 0 and 10, medium at
        // 5, minor elsewhere. The zero test also guards the remainder from dividing by zero.
        if (major_steps != 0 && i % major_steps == 0)
            chosen = major.get();
        else if (medium && i % medium_steps == 0)
            chosen = medium.get();
        else
            chosen = minor.get();
        if (chosen) result.push_back(moved_copy(*chosen, mul(i, unit)));
    }
    return result;
}

std::pair<StructureList, StructureList> vernier_scale(int64_t unit, int32_t divider, int64_t marker_length,
                                                      int64_t marker_width, int64_t gap, bool triangular) {
    std::pair<StructureList, StructureList> result;
    if (unit <= 0 || divider <= 1 || marker_length <= 0 || marker_width < 2) return result;
    int64_t h = marker_width >> 1, q = gap / 2;
    std::shared_ptr<Structure> main_marker, secondary_marker;
    // The main markers point down to y = q and the secondary ones up to y = -q, so the two scales
    // face each other across the gap.
    if (triangular) {
        int64_t far = wrapping_add(q, marker_length);
        main_marker = make_snapped_polygon({{0, q}, {h, far}, {-h, far}});
        secondary_marker = make_snapped_polygon({{0, -q}, {-h, -far}, {h, -far}});
    } else {
        int64_t offset = wrapping_add(marker_length >> 1, q);
        main_marker = std::make_shared<Rectangle>(IntVec2{0, offset}, IntVec2{mul(2, h), marker_length}, 0.0);
        secondary_marker = std::make_shared<Rectangle>(IntVec2{0, -offset}, IntVec2{mul(2, h), marker_length}, 0.0);
    }
    // The secondary scale fits its divider steps into divider - 1 main units: unit 10 and divider
    // 10 give 9, so its last marker, at 90, lines up with main marker 9.
    double spacing = double(mul(divider - 1, unit)) / double(divider);
    result.first.reserve(static_cast<size_t>(divider) + 1);
    result.second.reserve(static_cast<size_t>(divider) + 1);
    result.first.push_back(main_marker);
    result.second.push_back(secondary_marker);
    for (int64_t i = 1; i <= divider; ++i) {
        result.first.push_back(moved_copy(*main_marker, mul(i, unit)));
        // Rounding the full product keeps errors from adding up: unit 10 and divider 3 give 7, 13
        // and 20, where repeated steps of 7 would end at 21.
        result.second.push_back(moved_copy(*secondary_marker, round_to_int64(double(i) * spacing)));
    }
    return result;
}

}  // namespace velt
