/*
 * Turns a placed optical component into a stamp of routing grid cells that covers its body and its
 * clearance zone. A two-port bend is first rotated, mirrored and shifted into a standard pose, and
 * the stamp builder relies on that pose when it decides which way each port cell may move. The
 * builder then snaps port centres to cells, rasterizes the collision polygons and their grown
 * copies over one shared box, trims cells beyond the ports, and derives footprints for 8
 * directions and 2 turns. Failures go to the error handler and end the work with false.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "geometry/polygon_offset.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "routing/optical/optical_router.h"

namespace velt {

// Validates the bend before touching the reference, so a rejected port count or angle leaves its
// transform as it was, although names may already be filled. Port 0 is the first in the
// container's iteration order. On success port 0 has input direction 0 and port 1 has 270 (90°
// bend) or 225 (45° bend).
bool OpticalRouter::orient_bend(Reference& reference, std::string* names, bool is_90, ErrorHandler& error) const {
    if (!reference.component || reference.component->ports.size() != 2) {
        error.error(is_90 ? "90° bend is expected to have 2 waveguide ports."
                          : "45° bend is expected to have 2 waveguide ports.");
        return false;
    }
    auto it = reference.component->ports.begin();
    const Port& port0 = *it->second;
    names[0] = it->first;
    ++it;
    const Port& port1 = *it->second;
    names[1] = it->first;

    bool exact0 = false, exact1 = false;
    const int32_t d0 = round_direction(port0.input_direction, exact0);
    const int32_t d1 = round_direction(port1.input_direction, exact1);
    if (!exact0 || !exact1) {
        error.error("Bend ports bend must be axis- or 45° aligned.");
        return false;
    }
    // Widened to 64 bits so the subtraction cannot overflow. Only the turn from port 0 to port 1
    // matters from here on; for example d0 = 270 and d1 = 0 give -270, which normalizes to 90.
    const int32_t g = normalize_direction(int64_t(d1) - d0);
    if (is_90) {
        if (!is_axis_aligned(d0) || !is_axis_aligned(d1)) {
            error.error("Ports in 90° bend must be axis-aligned.");
            return false;
        }
        if (g != 90 && g != 270) {
            error.error("Ports in 90° bend must have orthogonal directions.");
            return false;
        }
    } else if (g != 135 && g != 225) {
        error.error("Ports in 45° bend must have relative input directions of 135°.");
        return false;
    }

    // A bend turning the other way is mirrored, which negates its angles. With g = 90, port 1
    // lands at -90, that is 270, the same as an unmirrored bend with g = 270; likewise 135 becomes
    // 225.
    const bool reflect = g == 90 || g == 135;
    const double theta0 = port0.input_direction;
    reference.x_reflection = reflect;
    // Port 0 must end at direction 0: unmirrored that is theta0 - theta0, mirrored it is -theta0 +
    // theta0, hence the sign change.
    reference.rotation = reflect ? theta0 : -theta0;
    // The ports are measured with a zero origin first, because the final shift is computed from
    // where rotation and mirroring put them.
    reference.origin = {0, 0};
    const std::vector<Port> placed0 = reference.get_ports(names[0], error);
    const std::vector<Port> placed1 = reference.get_ports(names[1], error);
    if (error.failed()) return false;
    if (placed0.empty() || placed1.empty()) return true;
    // Port 0 is shifted onto y = 0. For 90° port 1 goes onto x = 0, so the two port axes cross at
    // the origin. For 45° port 1 goes onto the diagonal x = y: with p0 = (0, 0) and p1 = (100, 30)
    // the origin is (-70, 0), which puts port 1 at (30, 30).
    const IntVec2 p0 = placed0[0].center, p1 = placed1[0].center;
    if (is_90)
        reference.origin = {wrapping_sub(0, p1[0]), wrapping_sub(0, p0[1])};
    else
        reference.origin = {wrapping_sub(wrapping_sub(p1[1], p0[1]), p1[0]), wrapping_sub(0, p0[1])};
    return true;
}

// Ensures the port cell does not lie inward of the exact port coordinate t along the axis, where
// step points out of the component. The gap left between port and cell is charged as extra length.
// With grid 10, half grid 5, t = 23, cell 2 and step +1, f is floor(33 / 10) = 3, so the cell
// moves to 3 and the cost grows by 0.7 * weight * length_cost.
void OpticalRouter::align_port_cell(Cell& cell, int64_t t, int axis, const Cell& step, double weight, CellBox& box,
                                    double& cost) const {
    const size_t a = size_t(axis);
    if (int64_t(cell[a]) * grid_size == t) return;
    // floor((t + s h + h) / g) in exact integer arithmetic.
    const __int128 numerator = __int128(t) + __int128(step[a]) * half_grid + half_grid;
    __int128 f = numerator / grid_size;
    // Integer division truncates toward zero, so negative values with a remainder need one less to
    // be a floor: -13 / 10 gives -1, corrected to -2.
    if (numerator % grid_size != 0 && numerator < 0) --f;
    if (__int128(cell[a]) != f) {
        // The whole step is applied, so a diagonal step moves both coordinates although only one
        // was tested. The box must grow with it, since the rasters are later laid out over that
        // box.
        cell = {cell[0] + step[0], cell[1] + step[1]};
        box.min = {std::min(box.min[0], cell[0]), std::min(box.min[1], cell[1])};
        box.max = {std::max(box.max[0], cell[0]), std::max(box.max[1], cell[1])};
    }
    // Multiplying by the step's sign makes the gap positive in either direction: t = 23 with cell
    // 2 and step -1 gives (20 - 23) * -1 / 10 = 0.3 cells.
    cost += (double(cell[a]) * double(grid_size) - double(t)) * double(step[a]) / double(grid_size) * weight *
            length_cost;
}

namespace {

// Whether a raster cell belongs to the stamp of this kind, given the aligned port cells.
template <size_t N>
bool stamp_cell_kept(PathEventKind kind, const std::array<Cell, N>& p, const Cell& c) {
    switch (kind) {
        case PathEventKind::bend90: return c[0] >= p[0][0] && c[1] <= p[1][1];
        // The cut at port 1 runs perpendicular to the diagonal, so it compares coordinate sums.
        // With port 1 at (3, 3), cell (4, 2) is kept and (4, 3) is dropped.
        case PathEventKind::bend45:
            return c[0] >= p[0][0] && int64_t(c[0]) + c[1] <= int64_t(p[1][0]) + p[1][1];
        case PathEventKind::s_bend: return p[0][0] <= c[0] && c[0] <= p[1][0];
        // The compile-time test keeps the third and fourth port out of the two-port instantiation,
        // which has no such elements.
        case PathEventKind::crossing:
            if constexpr (N >= 4) return p[0][0] <= c[0] && c[0] <= p[1][0] && p[2][1] <= c[1] && c[1] <= p[3][1];
            return true;
        default: return true;
    }
}

// Appends the raster's set cells that pass the kind's filter, lowest row first, each row from the
// left.
template <size_t N>
void append_stamp_cells(const CellRaster& raster, const CellBox& box, PathEventKind kind,
                        const std::array<Cell, N>& ports, std::vector<Cell>& out) {
    // Both box corners are inclusive, hence the + 1, and the difference is taken in 64 bits so
    // distant corners cannot overflow.
    const uint64_t width = uint64_t(int64_t(box.max[0]) - box.min[0] + 1);
    const uint64_t height = uint64_t(int64_t(box.max[1]) - box.min[1] + 1);
    for (uint64_t i = 0; i < width * height; ++i) {
        if (!raster_bit(raster, i)) continue;
        // Bits run row by row from the box minimum. With minimum (-2, 5) and width 4, bit 6 is
        // column 2 of row 1, cell (0, 6).
        const Cell c{int32_t(box.min[0] + int64_t(i % width)), int32_t(box.min[1] + int64_t(i / width))};
        if (stamp_cell_kept(kind, ports, c)) out.push_back(c);
    }
}

// How many cells append_stamp_cells would list.
template <size_t N>
uint64_t count_stamp_cells(const CellRaster& raster, const CellBox& box, PathEventKind kind,
                           const std::array<Cell, N>& ports) {
    const uint64_t width = uint64_t(int64_t(box.max[0]) - box.min[0] + 1);
    const uint64_t height = uint64_t(int64_t(box.max[1]) - box.min[1] + 1);
    uint64_t count = 0;
    for (uint64_t i = 0; i < width * height; ++i) {
        if (!raster_bit(raster, i)) continue;
        const Cell c{int32_t(box.min[0] + int64_t(i % width)), int32_t(box.min[1] + int64_t(i / width))};
        // Uses the same box, bit order and filter as the listing; the limit check holds only while
        // the two loops agree.
        count += stamp_cell_kept(kind, ports, c) ? 1 : 0;
    }
    return count;
}

// Core and clearance cells of one stamp together, at most: with their footprints they take
// about 17 x 8 bytes each (some 270 MiB at the limit).
constexpr uint64_t max_stamp_cells = uint64_t(1) << 21;

}  // namespace

// Expects N port names in a fixed order: for a bend the entry then the exit, for a crossing left,
// right, bottom, top. The alignment costs are added to whatever stamp.cost already holds. A false
// return can leave the stamp partly filled.
template <size_t N>
bool OpticalRouter::create_stamp(ComponentStamp<N>& stamp, const std::string* port_names, PathEventKind kind,
                                 ErrorHandler& error) const {
    // Ports by name, and the box of their centres.
    const std::unordered_map<std::string, std::vector<Port>> ports = stamp.reference.get_all_ports(error);
    if (error.failed()) return false;
    // Starting from the port centres keeps them inside the box even when there are no polygons at
    // all.
    IntBox box = port_centre_box(ports);

    // Polygons, the warning when there are none, and the polygons grown by the offset.
    std::vector<Polygon> polygons = section_polygons(stamp.reference, error);
    if (error.failed()) return false;
    if (polygons.empty() && !collision_layers.empty())
        error.warning(std::string(path_event_kind_name(kind)) +
                      " contains no polygons in the provided 'collision_layers'. Collisions cannot be "
                      "calculated for this route section.");
    std::vector<Polygon> grown;
    if (!polygons.empty()) grown = offset(polygons, collision_offset, true, error);
    for (Polygon& polygon : grown) box.unite(polygon.bounds(error));

    // The cell box and the port cells.
    CellBox cell_box = to_cell_box(box);
    std::array<IntVec2, N> centres{};
    for (size_t i = 0; i < N; ++i) {
        auto it = ports.find(port_names[i]);
        if (it == ports.end() || it->second.empty()) {
            error.error("Port '" + port_names[i] + "' not found in " + path_event_kind_name(kind) + ".");
            return false;
        }
        // The exact centre is kept beside its cell because alignment measures the distance between
        // the two. Only the first port listed under a name is used.
        centres[i] = it->second[0].center;
        stamp.port_cells[i] = to_cell_point(centres[i]);
    }
    // Cells beyond the packable range can never be routed, and far ones have been clamped: the
    // alignment and the footprints below would overflow on them.
    auto packable = [](const Cell& c) {
        return routing_cell_min <= c[0] && c[0] <= routing_cell_max && routing_cell_min <= c[1] &&
               c[1] <= routing_cell_max;
    };
    bool in_range = packable(cell_box.min) && packable(cell_box.max);
    for (const Cell& c : stamp.port_cells) in_range = in_range && packable(c);
    if (!in_range) {
        error.error(std::string(path_event_kind_name(kind)) + " exceeds packed routing-state key range.");
        return false;
    }

    // Port alignment.
    const double root2 = std::sqrt(2.0);
    bool diagonal_port_moved = false;
    switch (kind) {
        case PathEventKind::bend90:
            align_port_cell(stamp.port_cells[0], centres[0][0], 0, {-1, 0}, 1.0, cell_box, stamp.cost);
            align_port_cell(stamp.port_cells[1], centres[1][1], 1, {0, 1}, 1.0, cell_box, stamp.cost);
            break;
        case PathEventKind::bend45: {
            align_port_cell(stamp.port_cells[0], centres[0][0], 0, {-1, 0}, 1.0, cell_box, stamp.cost);
            const Cell before = stamp.port_cells[1];
            // Port 1 of an oriented 45° bend lies on x = y, so testing x alone is enough. One
            // diagonal step is √2 cells long, which the weight accounts for.
            align_port_cell(stamp.port_cells[1], centres[1][0], 0, {1, 1}, root2, cell_box, stamp.cost);
            diagonal_port_moved = stamp.port_cells[1] != before;
            break;
        }
        case PathEventKind::s_bend:
            align_port_cell(stamp.port_cells[0], centres[0][0], 0, {-1, 0}, 1.0, cell_box, stamp.cost);
            align_port_cell(stamp.port_cells[1], centres[1][0], 0, {1, 0}, 1.0, cell_box, stamp.cost);
            break;
        case PathEventKind::crossing:
            if constexpr (N >= 4) {
                align_port_cell(stamp.port_cells[0], centres[0][0], 0, {-1, 0}, 1.0, cell_box, stamp.cost);
                align_port_cell(stamp.port_cells[1], centres[1][0], 0, {1, 0}, 1.0, cell_box, stamp.cost);
                align_port_cell(stamp.port_cells[2], centres[2][1], 1, {0, -1}, 1.0, cell_box, stamp.cost);
                align_port_cell(stamp.port_cells[3], centres[3][1], 1, {0, 1}, 1.0, cell_box, stamp.cost);
            }
            break;
        default: break;
    }

    // The stamp's box.
    stamp.origin = cell_box.min;
    stamp.width = int32_t(int64_t(cell_box.max[0]) - cell_box.min[0] + 1);
    stamp.height = int32_t(int64_t(cell_box.max[1]) - cell_box.min[1] + 1);

    // Core and clearance cells, each headed by the 45° bend's extra cells and ended by the
    // port cells.
    std::vector<Cell> extra;
    if (diagonal_port_moved) {
        const Cell p1 = stamp.port_cells[1];
        // A diagonal move from (4, 4) to (5, 5) joins cells that touch only at a corner. Adding
        // (5, 4) and (4, 5) closes the gap on both sides.
        extra = {{p1[0], p1[1] - 1}, {p1[0] - 1, p1[1]}};
    }
    stamp.core_cells = extra;
    stamp.clearance_cells = extra;
    if (!polygons.empty()) {
        const CellRaster core = rasterize(polygons, cell_box, error);
        if (error.failed()) return false;
        const CellRaster clearance = rasterize(grown, cell_box, error);
        if (error.failed()) return false;
        // Every cell is kept 17 times (the list and its 16 footprints): the count is checked before
        // anything is listed.
        const uint64_t count = count_stamp_cells(core, cell_box, kind, stamp.port_cells) +
                               count_stamp_cells(clearance, cell_box, kind, stamp.port_cells);
        if (count > max_stamp_cells) {
            error.error(std::string(path_event_kind_name(kind)) + " covers too many routing grid cells.");
            return false;
        }
        append_stamp_cells(core, cell_box, kind, stamp.port_cells, stamp.core_cells);
        append_stamp_cells(clearance, cell_box, kind, stamp.port_cells, stamp.clearance_cells);
    }
    // Port cells bypass the filter and the count, so they are present even without polygons.
    // Duplicates are not removed: one also covered by the raster appears twice.
    for (const Cell& c : stamp.port_cells) {
        stamp.core_cells.push_back(c);
        stamp.clearance_cells.push_back(c);
    }

    // Footprints for every direction and turn.
    for (int32_t d = 0; d < 360; d += 45) {
        for (int32_t turn = 0; turn < 2; ++turn) {
            // Two consecutive slots per direction, 16 in all: d = 135 with turn 1 is slot 2 * 3 +
            // 1 = 7. The footprints are built from the stamp itself, so this loop has to follow
            // every change to its cells.
            const size_t index = size_t(2 * (d / 45) + turn);
            stamp.core_footprints[index] = stamp.footprint(d, turn, false);
            stamp.clearance_footprints[index] = stamp.footprint(d, turn, true);
        }
    }
    return !error.failed();
}

// The template body is visible only in this source, so other sources can link just these two port
// counts; a component with another count needs its own instantiation here.
template bool OpticalRouter::create_stamp<2>(ComponentStamp<2>&, const std::string*, PathEventKind,
                                             ErrorHandler&) const;
template bool OpticalRouter::create_stamp<4>(ComponentStamp<4>&, const std::string*, PathEventKind,
                                             ErrorHandler&) const;

}  // namespace velt
