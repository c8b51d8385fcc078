/*
 * Turns the bends and S bends of a route into placed references, and builds the stamp of an S bend
 * when its offset is first needed. Simple bends are located by the corner between their two ends,
 * S bends by their start. S-bend stamps are kept in the router by offset magnitude, beside a set
 * of magnitudes that failed, and both are consulted before the factory runs. One stamp serves both
 * signs, because placement mirrors it according to the side its end lies on.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/units.h"
#include "geometry/path.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "routing/optical/optical_router.h"

namespace velt {

std::shared_ptr<Reference> OpticalRouter::place_bend(int32_t input_direction, int32_t output_direction,
                                                     const IntVec2& start, const IntVec2& end) const {
    return place_bend_with(bend90_stamp, input_direction, output_direction, start, end, true);
}

std::shared_ptr<Reference> OpticalRouter::place_bend_with(const ComponentStamp<2>& stamp, int32_t input_direction,
                                                          int32_t output_direction, IntVec2 start, IntVec2 end,
                                                          bool corner) const {
    // A 45° bend entered diagonally is placed from its other end.
    if (!is_axis_aligned(input_direction)) {
        // Reversing the travel makes the entry axis-aligned: input 45 with output 90 becomes input
        // 270, starting from the old end.
        input_direction = normalize_direction(int64_t(output_direction) + 180);
        std::swap(start, end);
    }
    auto placed = std::make_shared<Reference>(stamp.reference);
    // With both at zero the origin is the corner of the two legs. Otherwise it is where the
    // diagonal through the end meets the input line: heading 0 from (0, 0) to (30, 10), h is 10
    // and the origin is (20, 0).
    const int64_t h = corner ? 0 : std::llabs(wrapping_sub(end[1], start[1]));
    const int64_t w = corner ? 0 : std::llabs(wrapping_sub(end[0], start[0]));
    switch (input_direction) {
        // In each case the flag is true when the end lies to the right of travel.
        case 0: placed->transform({wrapping_sub(end[0], h), start[1]}, start[1] > end[1], 0, 1); break;
        case 90: placed->transform({start[0], wrapping_sub(end[1], w)}, start[0] < end[0], 90, 1); break;
        case 180: placed->transform({wrapping_add(end[0], h), start[1]}, start[1] < end[1], 180, 1); break;
        case 270: placed->transform({start[0], wrapping_add(end[1], w)}, start[0] > end[0], 270, 1); break;
        default: break;
    }
    return placed;
}

std::shared_ptr<Reference> OpticalRouter::place_at_point(const ComponentStamp<2>& stamp, int32_t direction,
                                                         const IntVec2& start, const IntVec2& end) const {
    auto placed = std::make_shared<Reference>(stamp.reference);
    bool right = false;
    switch (direction) {
        case 0: right = end[1] < start[1]; break;
        case 90: right = end[0] > start[0]; break;
        case 180: right = end[1] > start[1]; break;
        case 270: right = end[0] < start[0]; break;
        default: return placed;
    }
    placed->transform(start, right, double(direction), 1);
    return placed;
}

double OpticalRouter::bend_effective_radius(const std::string& port_name) const {
    // A left turn from +x to +y between (0, 0) and (1, 1) user units has its corner at (1, 0).
    constexpr int64_t one = database_units_per_user_unit;
    // Only the corner matters to this placement, so the one-unit span does not affect the distance
    // measured from it.
    const std::shared_ptr<Reference> bend = place_bend(0, 90, {0, 0}, {one, one});
    if (!bend) return 0.0;
    ErrorHandler unplaced;  // the bend is placed near the origin; a failure gives no radius
    const std::vector<Port> ports = bend->get_ports(port_name, unplaced);
    if (ports.empty() || unplaced.failed()) return 0.0;
    const double dx = double(ports.front().center[0]) - database_units, dy = double(ports.front().center[1]);
    return to_user(std::hypot(dx, dy));
}

std::shared_ptr<Component> OpticalRouter::make_s_bend(int64_t offset) const {
    // The smallest 64-bit value is refused because negating it would overflow.
    if (!s_bend_factory || offset == std::numeric_limits<int64_t>::min()) return nullptr;
    return s_bend_factory(offset < 0 ? -offset : offset);
}

const ComponentStamp<2>* OpticalRouter::s_bend_stamp(int64_t offset) {
    if (offset == 0 || !s_bend_factory) return nullptr;
    // Unsigned negation is defined for every offset, so -500 and 500 both give the key 500.
    const uint64_t o = offset < 0 ? uint64_t(0) - uint64_t(offset) : uint64_t(offset);
    auto cached = s_bend_stamps.find(o);
    if (cached != s_bend_stamps.end()) return &cached->second;
    if (failed_s_bend_offsets.count(o) != 0) return nullptr;
    // The factory takes a non-negative 64-bit offset: |INT64_MIN| has none.
    if (o > uint64_t(std::numeric_limits<int64_t>::max())) {
        failed_s_bend_offsets.insert(o);
        return nullptr;
    }
    const int64_t signed_o = int64_t(o);

    std::shared_ptr<Component> component = s_bend_factory(signed_o);
    if (!component || component->ports.size() != 2) {
        failed_s_bend_offsets.insert(o);
        return nullptr;
    }
    auto first = component->ports.begin();
    auto second = std::next(first);
    // Ports come in container order, so the one further left is taken as the input.
    const bool first_is_input = first->second->center[0] <= second->second->center[0];
    const auto& input = first_is_input ? *first : *second;
    const auto& output = first_is_input ? *second : *first;
    s_bend_port_names = {input.first, output.first};

    bool exact_in = false, exact_out = false;
    const int32_t d_in = round_direction(input.second->input_direction, exact_in);
    const int32_t d_out = round_direction(output.second->input_direction, exact_out);
    const IntVec2 pin = input.second->center, pout = output.second->center;
    // The stamp must enter and leave heading +x and rise by exactly the offset: for 500, ports at
    // (0, 0) and (2000, 500) pass, while (2000, 499) is rejected and remembered as failed. The
    // 128-bit difference cannot overflow.
    if (!exact_in || !exact_out || d_in != 0 || d_out != 180 || pout[0] <= pin[0] ||
        __int128(pout[1]) - __int128(pin[1]) != __int128(signed_o)) {
        failed_s_bend_offsets.insert(o);
        return nullptr;
    }

    ComponentStamp<2> stamp;
    stamp.reference.component = component;
    // This brings the input port to (0, 0), which lets place_at_point use the route's start as the
    // position.
    stamp.reference.origin = {wrapping_sub(0, pin[0]), wrapping_sub(0, pin[1])};

    double cost = 0.0;
    bool measured = false;
    if (!component->structures.empty() && !component->structures.begin()->second.empty()) {
        auto path = std::dynamic_pointer_cast<Path>(component->structures.begin()->second.front());
        if (path) {
            ErrorHandler length_error;
            const double length = path->length(false, length_error);
            if (!length_error.failed() && length != 0.0) {
                cost = length_cost / double(grid_size) * length;
                measured = true;
            }
        }
    }
    // Without a usable path length, the cost is taken from run plus rise: 2000 and 500 on a grid
    // of 100 count as 25 cells.
    if (!measured)
        cost = length_cost * (double(pout[0]) + double(signed_o) - double(pin[0])) / double(grid_size);
    stamp.cost = cost;

    ErrorHandler stamp_error;
    if (!create_stamp(stamp, s_bend_port_names.data(), PathEventKind::s_bend, stamp_error)) {
        failed_s_bend_offsets.insert(o);
        return nullptr;
    }
    // Only a stamp that passed every check is cached; the returned pointer refers to the router's
    // own entry.
    auto inserted = s_bend_stamps.emplace(o, std::move(stamp));
    return &inserted.first->second;
}

bool OpticalRouter::copy_s_bend_stamp(int64_t offset, ComponentStamp<2>& stamp) {
    const ComponentStamp<2>* found = s_bend_stamp(offset);
    if (!found) return false;
    stamp = *found;
    return true;
}

std::shared_ptr<Reference> OpticalRouter::place_s_bend(int32_t direction, int64_t offset, const IntVec2& start,
                                                       const IntVec2& end) {
    ComponentStamp<2> stamp;
    // The offset only selects the stamp; the side comes from start and end. Heading 0 from (0, 0)
    // to (2000, -500) uses the stamp for 500, mirrored.
    if (!copy_s_bend_stamp(offset, stamp)) return nullptr;
    return place_at_point(stamp, direction, start, end);
}

}  // namespace velt
