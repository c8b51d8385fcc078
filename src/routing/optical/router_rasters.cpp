#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/config.h"
#include "geometry/polygon_boolean.h"
#include "geometry/primitives.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "routing/optical/optical_router.h"
#include "technology/port_spec.h"

namespace velt {

// Rasters larger than this many cells are refused rather than allocated.
static constexpr uint64_t max_raster_cells = uint64_t(1) << 30;
// Rasters with more rows and columns together than this are refused: each is a boolean operation.
static constexpr uint64_t max_raster_strips = uint64_t(1) << 16;

std::vector<Polygon> OpticalRouter::section_polygons(const Reference& reference, ErrorHandler& error) const {
    constexpr uint32_t every_level = std::numeric_limits<uint32_t>::max();
    if (collision_layers.empty()) return reference.collect_polygons(false, Layer{}, every_level, NameSet{}, error);
    std::vector<Polygon> result;
    for (const Layer& layer : collision_layers) {
        std::vector<Polygon> found = reference.collect_polygons(true, layer, every_level, NameSet{}, error);
        result.insert(result.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return result;
}

namespace {

// The extent along one axis of what the polygons leave inside a strip; `found` is false when the
// intersection is empty.
struct RasterSpan {
    int64_t lo = 0;
    int64_t hi = 0;
    bool found = false;
};

// The extent along `axis` of what the polygons leave inside each of `count` strips of width `g`
// across the other axis, strip k spanning [first + k g, first + k g + g] there and `frame` along
// `axis`. Strips two apart are disjoint with a gap of `g` between them, so the strips of one
// parity are cut out by one boolean and each piece it returns lies in one strip: a piece is the
// polygons' part inside its strip exactly as that strip's own intersection would give it. The
// results snap to the configured grid, which must move a piece by less than half a strip for its
// strip to be told; on a coarser snapping grid, on very narrow strips and for a strip that a
// polygon touches without overlapping it, a strip has a boolean of its own. Only polygons
// whose boxes overlap a strip with positive area can leave anything inside it; the others are left
// out, and strips that meet none are left out of the boolean.
std::vector<RasterSpan> raster_strip_spans(const std::vector<Polygon>& polygons, const std::vector<IntBox>& bounds,
                                           int64_t frame_lo, int64_t frame_hi, int64_t first, int64_t g,
                                           uint64_t count, int axis) {
    const size_t along = size_t(axis), across = 1 - along;
    std::vector<RasterSpan> spans(static_cast<size_t>(count));
    auto strip_box = [&](uint64_t k) {
        IntBox box;
        box.min[along] = frame_lo;
        box.max[along] = frame_hi;
        box.min[across] = first + int64_t(k) * g;
        box.max[across] = box.min[across] + g;
        return box;
    };
    auto meets = [](const IntBox& a, const IntBox& b) {
        return a.min[0] < b.max[0] && a.max[0] > b.min[0] && a.min[1] < b.max[1] && a.max[1] > b.min[1];
    };
    // A polygon whose box comes within this of a strip's without overlapping it is left out of that
    // strip's own boolean, yet it may still meet the boolean's rounding of the strip's edges where
    // it touches them: such a strip has a boolean of its own.
    constexpr int64_t reach = 2;
    auto near = [&](const IntBox& a, const IntBox& b) {
        return __int128(b.min[0]) - a.max[0] <= reach && __int128(a.min[0]) - b.max[0] <= reach &&
               __int128(b.min[1]) - a.max[1] <= reach && __int128(a.min[1]) - b.max[1] <= reach;
    };
    const int64_t snap = config.grid;
    const bool shared = g > 2 * reach && (snap <= 0 || snap < g / 2);
    // One boolean over `strips` (all of one parity when more than one), each piece given to the
    // strip nearest its middle.
    auto solve = [&](const std::vector<uint64_t>& strips, uint64_t parity) {
        std::vector<Polygon> window;
        std::vector<char> used(polygons.size(), 0);
        for (uint64_t k : strips) {
            const IntBox frame = strip_box(k);
            bool any = false;
            for (size_t i = 0; i < polygons.size(); ++i) {
                if (!meets(bounds[i], frame)) continue;
                used[i] = 1;
                any = true;
            }
            if (any) window.emplace_back(std::vector<IntVec2>{
                         frame.min, {frame.max[0], frame.min[1]}, frame.max, {frame.min[0], frame.max[1]}});
        }
        if (window.empty()) return;
        std::vector<Polygon> subset;
        const bool all = std::find(used.begin(), used.end(), 0) == used.end();
        if (!all) {
            for (size_t i = 0; i < polygons.size(); ++i)
                if (used[i]) subset.push_back(polygons[i]);
        }
        const std::vector<Polygon> pieces = boolean(all ? polygons : subset, window, BooleanIntersection);
        for (const Polygon& piece : pieces) {
            if (piece.vertices.empty()) continue;
            // The strip of a piece is the one of this boolean nearest its middle: its vertices may
            // have been snapped a little beyond its strip's edges.
            __int128 k = __int128(strips.size() == 1 ? strips[0] : parity);
            if (strips.size() > 1) {
                int64_t lo = piece.vertices[0][across], hi = lo;
                for (const IntVec2& v : piece.vertices) {
                    lo = std::min(lo, v[across]);
                    hi = std::max(hi, v[across]);
                }
                const __int128 offset = (__int128(lo) + hi) / 2 - first - __int128(parity) * g + g / 2;
                if (offset < 0) continue;
                k += 2 * (offset / (2 * __int128(g)));
                if (k >= __int128(count)) continue;
            }
            RasterSpan& span = spans[size_t(k)];
            for (const IntVec2& v : piece.vertices) {
                const int64_t c = v[along];
                if (!span.found) {
                    span.lo = span.hi = c;
                    span.found = true;
                } else {
                    span.lo = std::min(span.lo, c);
                    span.hi = std::max(span.hi, c);
                }
            }
        }
    };
    for (uint64_t parity = 0; parity < std::min<uint64_t>(2, count); ++parity) {
        std::vector<uint64_t> together;
        for (uint64_t k = parity; k < count; k += 2) {
            bool alone = !shared;
            if (!alone) {
                const IntBox frame = strip_box(k);
                for (size_t i = 0; i < polygons.size() && !alone; ++i)
                    alone = near(bounds[i], frame) && !meets(bounds[i], frame);
            }
            if (alone)
                solve({k}, parity);
            else
                together.push_back(k);
        }
        if (!together.empty()) solve(together, parity);
    }
    return spans;
}

}  // namespace

CellRaster OpticalRouter::rasterize(const std::vector<Polygon>& polygons, const CellBox& box,
                                    ErrorHandler& error) const {
    if (box.min[0] > box.max[0] || box.min[1] > box.max[1]) return {};
    const int64_t x0 = box.min[0], y0 = box.min[1], x1 = box.max[0], y1 = box.max[1];
    const uint64_t width = uint64_t(x1 - x0 + 1), height = uint64_t(y1 - y0 + 1);
    // Each row and each column costs a boolean operation, so their sum is bounded as well.
    if (width > max_raster_cells / height || width + height > max_raster_strips) {
        error.error("Collision raster exceeds the routing grid capacity.");
        return {};
    }
    // Cell i covers [i g - h, i g - h + g) on either axis; the strips span these squares exactly
    // (an odd grid has no truncated half to lose), computed wide and refused beyond 64 bits.
    const __int128 g = grid_size, h = half_grid;
    const __int128 lo_x = x0 * g - h, hi_x = x1 * g - h + g, lo_y = y0 * g - h, hi_y = y1 * g - h + g;
    constexpr __int128 lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    if (lo_x < lowest || lo_y < lowest || hi_x > highest || hi_y > highest) {
        error.error("Collision raster exceeds the routing grid capacity.");
        return {};
    }
    CellRaster raster((width * height + 63) / 64, 0);
    if (polygons.empty()) return raster;
    std::vector<IntBox> bounds;
    bounds.reserve(polygons.size());
    for (const Polygon& polygon : polygons) bounds.push_back(bounds_of_points(polygon.vertices));

    // Rows: the span of each row's strip, set.
    const std::vector<RasterSpan> rows =
        raster_strip_spans(polygons, bounds, int64_t(lo_x), int64_t(hi_x), int64_t(lo_y), int64_t(g), height, 0);
    for (int64_t y = y0; y <= y1; ++y) {
        const RasterSpan& span = rows[size_t(y - y0)];
        if (!span.found) continue;
        const int64_t lo = std::max<int64_t>(x0, to_cell(span.lo));
        const int64_t hi = std::min<int64_t>(x1, to_cell(span.hi));
        const uint64_t row = uint64_t(y - y0) * width;
        for (int64_t x = lo; x <= hi; ++x) {
            const uint64_t i = row + uint64_t(x - x0);
            raster[i >> 6] |= uint64_t(1) << (i & 63);
        }
    }
    // Columns: everything outside each column's span, cleared.
    const std::vector<RasterSpan> columns =
        raster_strip_spans(polygons, bounds, int64_t(lo_y), int64_t(hi_y), int64_t(lo_x), int64_t(g), width, 1);
    for (int64_t x = x0; x <= x1; ++x) {
        const RasterSpan& span = columns[size_t(x - x0)];
        const int64_t lo = span.found ? std::max<int64_t>(y0, to_cell(span.lo)) : y1 + 1;
        const int64_t hi = span.found ? std::min<int64_t>(y1, to_cell(span.hi)) : y1;
        for (int64_t y = y0; y <= y1; ++y) {
            if (y >= lo && y <= hi) continue;
            const uint64_t i = uint64_t(y - y0) * width + uint64_t(x - x0);
            raster[i >> 6] &= ~(uint64_t(1) << (i & 63));
        }
    }
    return raster;
}

IntBox port_centre_box(const std::unordered_map<std::string, std::vector<Port>>& ports) {
    IntBox box = IntBox::empty();
    for (const auto& [name, list] : ports)
        if (!list.empty()) box.unite(list[0].center);
    return box;
}

int64_t OpticalRouter::section_cells(const Reference& reference, std::vector<Cell>& cells) const {
    cells.clear();
    ErrorHandler error;
    const std::unordered_map<std::string, std::vector<Port>> ports = reference.get_all_ports(error);
    if (error.failed()) return 0;
    IntBox box = port_centre_box(ports);

    std::vector<Polygon> polygons = section_polygons(reference, error);
    if (error.failed()) return 0;
    for (Polygon& polygon : polygons) box.unite(polygon.bounds(error));
    if (!polygons.empty()) {
        const CellBox cell_box = to_cell_box(box);
        const CellRaster raster = rasterize(polygons, cell_box, error);
        if (error.failed()) return 0;
        const uint64_t width = uint64_t(int64_t(cell_box.max[0]) - cell_box.min[0] + 1);
        const uint64_t height = uint64_t(int64_t(cell_box.max[1]) - cell_box.min[1] + 1);
        for (uint64_t i = 0; i < width * height; ++i)
            if (raster_bit(raster, i))
                cells.push_back(
                    {int32_t(cell_box.min[0] + int64_t(i % width)), int32_t(cell_box.min[1] + int64_t(i / width))});
    }
    for (const auto& [name, list] : ports)
        for (const Port& port : list) cells.push_back(to_cell_point(port.center));
    return int64_t(cells.size());
}

namespace {

bool link_profiles_match(const std::shared_ptr<PortSpec>& a, const PortSpec* b) {
    if (!a || !b) return !a && !b;
    return a->profile_matches(*b);
}

// Whether the far port of a direct link lands on B: same place, facing it, same electrical kind
// and fitting specifications.
bool link_lands_on(const Port& far, const Port& b) {
    if (far.center != b.center) return false;
    const bool far_electrical = far.spec && far.spec->electrical();
    const bool b_electrical = b.spec && b.spec->electrical();
    if (far_electrical != b_electrical) return false;
    if (!equal_modulo(far.input_direction - 180.0, b.input_direction, 360.0)) return false;
    if (far.inverted != b.inverted) return link_profiles_match(far.spec, b.spec.get());
    if (far.spec && far.spec->symmetric() && link_profiles_match(far.spec, b.spec.get())) return true;
    if (!b.spec) return !far.spec;
    const PortSpec inverse = b.spec->inverted();
    return link_profiles_match(far.spec, &inverse);
}

}  // namespace

int64_t OpticalRouter::direct_link_cells(const Port& a, const Port& b, const LinkFactory& factory,
                                         std::vector<Cell>& cells) const {
    cells.clear();
    const std::optional<FacingOffset> facing = facing_port_offset(a, b);
    if (!facing || facing->longitudinal < 1) return 0;
    if (facing->lateral == 0) {
        const Cell ca = to_cell_point(a.center), cb = to_cell_point(b.center);
        const int64_t dx = int64_t(cb[0]) - ca[0], dy = int64_t(cb[1]) - ca[1];
        const int64_t sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
        const int64_t n = std::max(std::llabs(dx), std::llabs(dy));
        // A run longer than any routing area is no link the router could use.
        if (uint64_t(n) >= max_raster_cells) return 0;
        cells.reserve(size_t(n + 1));
        for (int64_t k = 0; k <= n; ++k) cells.push_back({int32_t(ca[0] + k * sx), int32_t(ca[1] + k * sy)});
        return n + 1;
    }
    if (!factory) return 0;
    ErrorHandler error;
    std::shared_ptr<Component> s_bend = factory(facing->longitudinal, facing->lateral, a.spec, error);
    if (error.failed() || !s_bend || s_bend->ports.size() != 2) return 0;
    Reference link(s_bend);
    const std::string first_name = s_bend->ports.begin()->first;
    const std::string second_name = std::next(s_bend->ports.begin())->first;
    if (!link.connect(first_name, a, 0, error) || error.failed()) return 0;
    const std::vector<Port> far = link.get_ports(second_name, error);
    if (error.failed() || far.size() != 1 || !link_lands_on(far[0], b)) return 0;
    return section_cells(link, cells);
}

}  // namespace velt
