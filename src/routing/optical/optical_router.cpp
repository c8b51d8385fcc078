/*
 * Sets up the router's fixed geometry: the step and clearance tables for the eight directions, the
 * stamps of the bends and the crossing, and the passages through the crossing. The constructor
 * drives all of it in a set order, since the tables need a valid grid size and the passages need
 * the finished crossing stamp. The first problem goes to the error handler and ends construction
 * early, so a caller has to check the handler before using the router.
 */
#include "routing/optical/optical_router.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "hierarchy/component.h"
#include "hierarchy/port.h"

namespace velt {

OpticalRouter::OpticalRouter(std::shared_ptr<Component> bend90, std::shared_ptr<Component> bend45,
                             std::shared_ptr<Component> crossing, SBendFactory s_bend_factory_,
                             int32_t spacing_halo_radius_, int64_t grid_size_, int64_t max_iterations_,
                             double length_cost_, double bend90_cost, double bend45_cost, double crossing_cost,
                             double spacing_halo_cost_, double crossing_halo_cost_,
                             std::vector<Layer>&& collision_layers_, int64_t collision_offset_, int64_t margin_,
                             bool s_bends_enabled_, ErrorHandler& error)
    : grid_size(grid_size_),
      max_iterations(max_iterations_),
      margin(margin_),
      diagonal_allowed(bend45 != nullptr),
      length_cost(length_cost_),
      crossing_halo_cost(crossing_halo_cost_),
      spacing_halo_cost(spacing_halo_cost_),
      spacing_halo_radius(spacing_halo_radius_),
      collision_layers(std::move(collision_layers_)),
      collision_offset(std::max<int64_t>(collision_offset_, 0)),
      s_bends_enabled(s_bends_enabled_),
      s_bend_factory(std::move(s_bend_factory_)) {
    tiles.max_load_factor(1.0f);
    s_bend_stamps.max_load_factor(1.0f);
    failed_s_bend_offsets.max_load_factor(1.0f);
    // Every cell conversion divides by the grid size.
    if (grid_size <= 0) {
        error.error("Routing grid size must be positive.");
        return;
    }
    half_grid = grid_size / 2;
    // The widest clearance band is that of the axis directions: ceil(collision_offset / grid_size).
    const int64_t band = collision_offset / grid_size + (collision_offset % grid_size != 0 ? 1 : 0);
    // The band is rounded up: an offset of 2500 on a grid of 1000 needs 3 cells, one of 2000 needs
    // 2. The limit is tested before build_step_tables allocates lists whose length grows with the
    // band.
    if (band > max_clearance_band_cells) {
        error.error("Collision offset exceeds the routing grid capacity.");
        return;
    }

    // Every cell that turns blocked stamps its halo: a radius beyond any routing use would make
    // each obstacle cell touch millions of neighbours.
    if (spacing_halo_cost != 0.0 && spacing_halo_radius > max_halo_radius) {
        error.error("Spacing halo radius exceeds the routing grid capacity.");
        return;
    }

    build_step_tables();

    if (!bend90) {
        error.error("90° bend must be provided.");
        return;
    }
    // The bend is oriented before it is stamped, because the stamp's cells are taken from the
    // reference as it then stands.
    bend90_stamp.reference.component = bend90;
    if (!orient_bend(bend90_stamp.reference, bend90_port_names.data(), true, error)) return;
    bend90_stamp.cost = bend90_cost;
    if (!create_stamp(bend90_stamp, bend90_port_names.data(), PathEventKind::bend90, error)) return;

    {
        const std::vector<Port> p0 = bend90_stamp.reference.get_ports(bend90_port_names[0], error);
        const std::vector<Port> p1 = bend90_stamp.reference.get_ports(bend90_port_names[1], error);
        if (error.failed()) return;
        if (!p0.empty() && !p1.empty()) {
            const int64_t dx = std::llabs(wrapping_sub(p1[0].center[0], p0[0].center[0]));
            const int64_t dy = std::llabs(wrapping_sub(p1[0].center[1], p0[0].center[1]));
            // The larger of the two port distances counts, so a bend with unequal legs is measured
            // by its longer one.
            bend_size = std::max(dx, dy);
        }
    }

    // The 45° bend is optional; without it, diagonal_allowed was set to false in the initialiser
    // list.
    if (bend45) {
        bend45_stamp.reference.component = bend45;
        if (!orient_bend(bend45_stamp.reference, bend45_port_names.data(), false, error)) return;
        bend45_stamp.cost = bend45_cost;
        if (!create_stamp(bend45_stamp, bend45_port_names.data(), PathEventKind::bend45, error)) return;
    }

    if (crossing) {
        crossing_stamp.reference.component = crossing;
        if (!check_crossing(crossing_stamp.reference, error)) return;
        crossing_stamp.cost = crossing_cost;
        if (!create_stamp(crossing_stamp, crossing_port_names.data(), PathEventKind::crossing, error)) return;
        if (error.failed()) return;
        build_crossing_passages();
    }

    // A halo without cost has no effect on a route, so its radius becomes 0 and no cells are
    // stamped for it. The crossing radius is read from the finished stamp and stays 0 when there
    // is no crossing.
    const int32_t spacing = spacing_halo_cost != 0.0 ? spacing_halo_radius : 0;
    const int32_t crossing_radius =
        crossing_halo_cost != 0.0 ? std::max(crossing_stamp.width, crossing_stamp.height) : 0;
    set_halo_radii(spacing, crossing_radius);
}

void OpticalRouter::build_step_tables() {
    for (int32_t d = 0; d < 360; d += 45) {
        const Cell s = direction_step(d);
        const size_t i = size_t(d / 45);
        step_table[i] = line_footprint(s);

        // A diagonal step is longer by the square root of 2, so fewer steps cover the same offset:
        // 2500 on a grid of 1000 takes 2 diagonal steps but 3 along an axis.
        const bool diagonal = is_diagonal(d);
        const double reach = double(grid_size) * (diagonal ? std::sqrt(2.0) : 1.0);
        const double n_real = std::ceil(double(collision_offset) / reach);
        // Bands wider than any routing area are never useful; this keeps the table bounded.
        const int64_t n = int64_t(std::min(n_real, double(routing_cell_max)));
        CellFootprint& band = clearance_table[i];
        band = CellFootprint{};
        band.exit_offset = s;
        band.cells.reserve(size_t(2 * n + 1 + (diagonal ? 4 : 0)));
        // The band is the line through the next cell at right angles to the travel direction. For
        // step (1, 0) and n = 2 it runs from (1, -2) to (1, 2).
        for (int64_t k = n; k >= -n; --k)
            band.cells.push_back({int32_t(s[0] + k * s[1]), int32_t(s[1] - k * s[0])});
        // Cells on a diagonal line touch only at their corners. The four direct neighbours of the
        // next cell close the gaps around it: for step (1, 1) these are (0, 1), (1, 2), (2, 1) and
        // (1, 0).
        if (diagonal) {
            band.cells.push_back({s[0] - s[1], s[1]});
            band.cells.push_back({s[0], s[0] + s[1]});
            band.cells.push_back({s[0] + s[1], s[1]});
            band.cells.push_back({s[0], s[1] - s[0]});
        }
        index_footprint(band);
    }
}

// Sorts the four ports into left, right, bottom and top, and moves the reference so that the
// centre of the crossing lies at (0, 0). This has to come before the stamp is made, as
// build_crossing_passages looks for the centre lines at coordinate 0.
bool OpticalRouter::check_crossing(Reference& reference, ErrorHandler& error) {
    if (!reference.component || reference.component->ports.size() != 4) {
        error.error("Crossing is expected to have 4 waveguide ports.");
        return false;
    }
    std::vector<std::pair<std::string, IntVec2>> horizontal, vertical;
    for (const auto& [name, port] : reference.component->ports) {
        bool exact = false;
        const int32_t d = round_direction(port->input_direction, exact);
        if (!exact || !is_axis_aligned(d)) {
            error.error("Crossing ports must be axis-aligned.");
            return false;
        }
        (d == 0 || d == 180 ? horizontal : vertical).emplace_back(name, port->center);
    }
    // With four axis-aligned ports in total, two horizontal ones imply two vertical ones.
    if (horizontal.size() != 2) {
        error.error("Crossing must have 2 horizontal and 2 vertical ports.");
        return false;
    }
    // Names are in ascending order: on a tie the later name is left (bottom).
    const auto& left = horizontal[1].second[0] <= horizontal[0].second[0] ? horizontal[1] : horizontal[0];
    // Compares addresses, not values, so right is always the entry that left did not take, even
    // when both are equal.
    const auto& right = &left == &horizontal[1] ? horizontal[0] : horizontal[1];
    const auto& bottom = vertical[1].second[1] <= vertical[0].second[1] ? vertical[1] : vertical[0];
    const auto& top = &bottom == &vertical[1] ? vertical[0] : vertical[1];
    crossing_port_names = {left.first, right.first, bottom.first, top.first};

    // Exact integer tests in 128 bits: the coordinates are arbitrary 64-bit values.
    using Wide = __int128;
    const Wide xl = left.second[0], xr = right.second[0], yb = bottom.second[1], yt = top.second[1];
    const Wide xv = bottom.second[0], yh = left.second[1];
    const Wide arm_x = xr - xl, arm_y = yt - yb;
    // The centre is tested with doubled values to avoid halving: ports at x = 0 and x = 5 have no
    // integer centre, and since 2 * xv cannot be 5 they are rejected.
    if (top.second[0] != bottom.second[0] || right.second[1] != left.second[1] || 2 * xv != xl + xr ||
        2 * yh != yb + yt || (arm_x < 0 ? -arm_x : arm_x) != (arm_y < 0 ? -arm_y : arm_y)) {
        error.error("Crossing must have symmetrically placed ports around the center.");
        return false;
    }
    // The vertical ports give the centre's x and the horizontal ones its y: a centre at (300, 200)
    // gives the origin (-300, -200). The wrapping subtraction keeps the negation defined for the
    // smallest 64-bit value.
    reference.origin = {wrapping_sub(0, bottom.second[0]), wrapping_sub(0, left.second[1])};
    return true;
}

// Describes the four ways through the crossing, relative to the entry port cell. The port indices
// follow the order left, right, bottom, top set by check_crossing, so the rows are rightward,
// upward, leftward and downward.
void OpticalRouter::build_crossing_passages() {
    struct Row {
        int entry, exit, axis;
        uint8_t crossed_class;
    };
    static constexpr Row rows[4] = {{0, 1, 0, 2}, {2, 3, 1, 0}, {1, 0, 0, 2}, {3, 2, 1, 0}};
    for (size_t i = 0; i < 4; ++i) {
        const Row& row = rows[i];
        const Cell entry = crossing_stamp.port_cells[size_t(row.entry)];
        const Cell exit = crossing_stamp.port_cells[size_t(row.exit)];
        CrossingPassage& passage = crossing_passages[i];
        passage = CrossingPassage{};
        passage.delta = {exit[0] - entry[0], exit[1] - entry[1]};
        passage.crossed_class = row.crossed_class;
        passage.crossed_mask = uint8_t(1u << row.crossed_class);
        for (const Cell& c : crossing_stamp.core_cells) {
            passage.cells.push_back({c[0] - entry[0], c[1] - entry[1]});
            // Tested on the cell before it is shifted to the entry, where the centre is still 0. A
            // horizontal passage marks the cells with x = 0, which is the line of the arm it
            // crosses; a vertical one marks y = 0.
            const bool centre = c[size_t(row.axis)] == 0;
            passage.cell_masks.push_back(centre ? passage.crossed_mask : 0);
            passage.on_centre_line.push_back(centre);
        }
        const std::array<Cell, 2> bounds = cell_bounds(passage.cells);
        passage.min_cell = bounds[0];
        passage.max_cell = bounds[1];
        passage.line = line_footprint(passage.delta);
        // For an entry at (-3, 0) and an exit at (3, 0), delta is (6, 0), the line has 6 cells and
        // the centre lies at (3, 0) from the entry.
        passage.centre_offset = {-entry[0], -entry[1]};
    }
}

// The longer side of the stamp in layout units: 5 by 7 cells on a grid of 1000 give 7000. The
// product saturates instead of overflowing on a very large grid size.
int64_t OpticalRouter::bend_extent() const {
    return saturating_signed_mul(grid_size, std::max(bend90_stamp.width, bend90_stamp.height));
}

int64_t OpticalRouter::crossing_extent() const {
    return saturating_signed_mul(grid_size, std::max(crossing_stamp.width, crossing_stamp.height));
}

}  // namespace velt
