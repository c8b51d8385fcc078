/*
 * Converts between database coordinates, grid cells, the eight routing directions and packed
 * search keys. The functions hold no state and build on one another: angles are first reduced to a
 * direction in whole degrees, which then selects a step, a class or a frame. Input that is not a
 * direction gets a neutral value, false or no result, depending on the function.
 */
#include "routing/optical/routing_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "hierarchy/port.h"

namespace velt {

int32_t grid_cell(int64_t v, int64_t grid) {
    // `grid` must be positive. With grid 10, 14 goes to cell 1 and 15 to cell 2, while -5 goes to
    // cell 0 and -6 to cell -1.
    const double cell = std::floor((double(v) + double(grid / 2)) / double(grid));
    // Far coordinates clamp: converting a double outside the 32-bit range is undefined.
    if (cell <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (cell >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(cell);
}

int32_t normalize_direction(int64_t angle) {
    int64_t a = angle % 360;
    // The remainder takes the sign of the angle, so -45 needs this to become 315.
    if (a < 0) a += 360;
    // A result of 0 can mean either direction 0 or an angle such as 50 that is no direction;
    // callers that care must check first.
    return a % 45 == 0 ? int32_t(a) : 0;
}

int32_t round_direction(double angle, bool& exact) {
    exact = false;
    if (!std::isfinite(angle)) return 0;
    // A whole multiple of 45 degrees, what ports and sections carry, is its own direction; the
    // reduction below gives the same for it.
    if (std::fabs(angle) < 1e9) {
        // The bound above keeps this cast in range. An angle of -90 leaves here as 270, marked
        // exact.
        const int64_t whole = int64_t(angle);
        if (double(whole) == angle && whole % 45 == 0) {
            exact = true;
            const int64_t a = whole % 360;
            return int32_t(a < 0 ? a + 360 : a);
        }
    }
    // Reduced first so that llround stays in range; the remainder of fmod is exact and 360 is a
    // multiple of 45, so the nearest direction is the same.
    double reduced = std::fmod(angle, 360.0);
    // An angle of 100 gives 90, and 359.9 rounds to 360, which normalizes to 0.
    int32_t r = normalize_direction(std::llround(reduced / 45.0) * 45);
    double m = reduced < 0 ? reduced + 360.0 : reduced;
    // From 45 degrees up the tolerance is smaller than the gap between doubles, so only an equal
    // value passes.
    exact = std::fabs(double(r) - m) <= 1e-16;
    return r;
}

Cell direction_step(int32_t direction) {
    switch (direction) {
        case 0: return {1, 0};
        case 45: return {1, 1};
        case 90: return {0, 1};
        case 135: return {-1, 1};
        case 180: return {-1, 0};
        case 225: return {-1, -1};
        case 270: return {0, -1};
        case 315: return {1, -1};
        default: return {0, 0};
    }
}

// Opposite directions share a class because they run along the same line.
int32_t direction_class(int32_t direction) {
    switch (direction) {
        case 0: case 180: return 0;
        case 45: case 225: return 1;
        case 90: case 270: return 2;
        case 135: case 315: return 3;
        default: return 4;
    }
}

// The zero offset is false for every direction. For 135, (-3, 3) holds, while (3, -3) belongs to
// 315.
bool is_forward_step(int32_t direction, int64_t dx, int64_t dy) {
    switch (direction) {
        case 0: return dy == 0 && dx > 0;
        case 90: return dx == 0 && dy > 0;
        case 180: return dy == 0 && dx < 0;
        case 270: return dx == 0 && dy < 0;
        case 45: return dx > 0 && dy == dx;
        case 135: return dy > 0 && dx == -dy;
        case 225: return dx < 0 && dy == dx;
        case 315: return dx > 0 && dy == -dx;
        default: return false;
    }
}

Cell to_direction_frame(int32_t direction, const Cell& offset) {
    // Negating the lowest 32-bit value overflows: it saturates at the highest instead.
    auto negate = [](int64_t v) { return int32_t(std::min<int64_t>(-v, std::numeric_limits<int32_t>::max())); };
    const int32_t dx = offset[0], dy = offset[1];
    switch (direction) {
        case 0: return {dx, dy};
        // Seen from direction 90, the offset (2, 5) becomes (5, -2): five ahead and two to the
        // right.
        case 90: return {dy, negate(dx)};
        case 180: return {negate(dx), negate(dy)};
        case 270: return {negate(dy), dx};
        default: return {0, 0};
    }
}

std::optional<FacingOffset> facing_port_offset(const Port& a, const Port& b) {
    bool exact_a = false, exact_b = false;
    const int32_t da = round_direction(a.input_direction, exact_a);
    const int32_t db = round_direction(b.input_direction, exact_b);
    // Both ports must point exactly along a direction, and B's must be the opposite of A's: 270
    // asks for 90.
    if (!exact_a || !exact_b || normalize_direction(int64_t(da) + 180) != db) return std::nullopt;
    const int64_t dx = wrapping_sub(b.center[0], a.center[0]);
    const int64_t dy = wrapping_sub(b.center[1], a.center[1]);
    constexpr double sqrt2 = 1.4142135623730951;
    FacingOffset result;
    result.direction = da;
    switch (da) {
        // A route leaves against the input direction, here towards -x, hence the signs. With B at
        // (-100, 20) from A, longitudinal is 100 and lateral -20. A negative longitudinal means B
        // lies behind, and is still returned.
        case 0: result.longitudinal = -dx; result.lateral = -dy; break;
        case 180: result.longitudinal = dx; result.lateral = dy; break;
        case 90: result.longitudinal = -dy; result.lateral = dx; break;
        case 270: result.longitudinal = dy; result.lateral = -dx; break;
        case 225:
            // Diagonal ports are accepted only when B lies exactly on A's diagonal, so lateral
            // stays 0. The length is rounded to whole units: dx = 100 gives 141.
            if (dy != dx) return std::nullopt;
            result.longitudinal = std::llround(double(dx) * sqrt2);
            break;
        case 45:
            if (dy != dx) return std::nullopt;
            result.longitudinal = std::llround(-double(dx) * sqrt2);
            break;
        case 135:
            if (dy != -dx) return std::nullopt;
            result.longitudinal = std::llround(double(dx) * sqrt2);
            break;
        case 315:
            if (dy != -dx) return std::nullopt;
            result.longitudinal = std::llround(-double(dx) * sqrt2);
            break;
        default: return std::nullopt;
    }
    return result;
}

bool pack_routing_state(const RoutingState& state, uint64_t& key) {
    constexpr int64_t bias = int64_t(1) << 29;
    constexpr uint64_t limit = (uint64_t(1) << 30) - 1;
    const uint64_t ux = uint64_t(uint32_t(int64_t(state.x) + bias));
    const uint64_t uy = uint64_t(uint32_t(int64_t(state.y) + bias));
    // One comparison catches both ends, since a cell below the range turns negative after the bias
    // and wraps to a large unsigned value.
    if (ux > limit || uy > limit) return false;
    if (state.direction < 0 || state.direction / 45 > 7) return false;
    // Cell (0, 0) with direction 90 packs as 2^63 + 2^33 + 2. A direction between two steps folds
    // down, so 100 is stored as 90.
    key = (ux << 34) | (uy << 4) | uint64_t(state.direction / 45);
    return true;
}

RoutingState unpack_routing_state(uint64_t key) {
    constexpr int64_t bias = int64_t(1) << 29;
    constexpr uint64_t mask = (uint64_t(1) << 30) - 1;
    RoutingState state;
    state.x = int32_t(int64_t((key >> 34) & mask) - bias);
    state.y = int32_t(int64_t((key >> 4) & mask) - bias);
    // Undoes the packing; low bits from 8 to 15, which packing does not produce, wrap round, so 9
    // reads as 45.
    state.direction = normalize_direction(int64_t(key & 15) * 45);
    return state;
}

}  // namespace velt
