/*
 * Matches a fan of nets by sending each one over its own track outside the fan. describe_fan
 * recognises the shape, ride_bus_plan picks one common target and solves for the track on which
 * each net reaches it, and ride_bus_arm turns a net's share of the plan into corner points. The
 * vectors of the fan and the plan are all indexed by the position of the net in the entries, so
 * that order must not change between the calls. Tracks stay off-grid in the plan and are snapped
 * when the corners are made.
 */
#include "routing/matching/ride_bus_plan.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/config.h"
#include "core/units.h"

namespace velt {

namespace {

// Along-coordinates of one orientation may differ by this much and still form a line.
constexpr double bus_line_span = 0.001;
// Across-coordinates of neighbouring nets must differ by more than this.
constexpr double bus_distinct_step = 1e-6;
constexpr double bus_default_gap = 5.0;
// Added to the common target, in the group's own units.
constexpr double bus_target_margin = 0.05;
// Candidate targets tried an eighth of a grid step apart.
constexpr int bus_nudge_candidates = 16;

double bus_along_of(const IntVec2& p, int32_t axis) { return to_user(p[axis == 1 ? 1 : 0]); }
double bus_across_of(const IntVec2& p, int32_t axis) { return to_user(p[axis == 1 ? 0 : 1]); }

// Needs at least one value, as the iterators are dereferenced; describe_fan ensures this by
// turning down fewer than three entries.
double bus_span(const std::vector<double>& values) {
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    return *high - *low;
}

// Tests one axis and writes to the fan only on success, so describe_fan can try the second axis
// with the same object.
bool bus_fan_along(const std::vector<CensusEntry>& entries, int32_t axis, Fan& fan) {
    std::vector<double> starts, ends;
    for (const CensusEntry& entry : entries) {
        starts.push_back(bus_along_of(entry.start, axis));
        ends.push_back(bus_along_of(entry.end, axis));
    }
    // The last test also turns down a fan that runs towards lower coordinates along the axis.
    if (bus_span(starts) > bus_line_span || bus_span(ends) > bus_line_span || !(starts[0] < ends[0])) return false;
    std::vector<double> start_across, end_across;
    for (const CensusEntry& entry : entries) {
        start_across.push_back(bus_across_of(entry.start, axis));
        end_across.push_back(bus_across_of(entry.end, axis));
    }
    // Sorts indices and not the coordinates, because the across vectors must keep the order of the
    // entries.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return start_across[a] < start_across[b]; });
    for (size_t k = 1; k < order.size(); ++k) {
        const size_t previous = order[k - 1], current = order[k];
        // Neighbours by start must also rise at their ends. Starts {0, 10, 20} with ends {0, 30,
        // 20} fail at the last pair, since those two nets would cross.
        if (!(start_across[current] - start_across[previous] > bus_distinct_step) ||
            !(end_across[current] - end_across[previous] > bus_distinct_step))
            return false;
    }
    fan.axis = axis;
    fan.start = starts[0];
    fan.end = ends[0];
    fan.start_across = std::move(start_across);
    fan.end_across = std::move(end_across);
    return true;
}

double bus_snap(double value, double grid) { return std::round(value / grid) * grid; }

}  // namespace

bool describe_fan(const std::vector<CensusEntry>& entries, Fan& fan) {
    if (entries.size() < 3) return false;
    return bus_fan_along(entries, 0, fan) || bus_fan_along(entries, 1, fan);
}

RideBusPlan ride_bus_plan(const Fan& fan, const std::vector<CensusEntry>& entries, const BendModel& model,
                          const std::vector<double>& access, double target_floor, double gap) {
    RideBusPlan plan;
    const size_t n = entries.size();
    if (n == 0 || fan.start_across.size() != n || fan.end_across.size() != n ||
        (!access.empty() && access.size() != n)) {
        plan.notes = "ride_bus: fan does not describe this group";
        return plan;
    }
    if (!(gap > 0)) gap = bus_default_gap;
    const std::vector<double> access_value = access.empty() ? std::vector<double>(n, 0.0) : access;
    const std::vector<double>& s = fan.start_across;
    const std::vector<double>& e = fan.end_across;
    const double length = fan.end - fan.start;
    // What four bends add when each leg is counted at full length to its corner. A corner takes
    // one radius off both legs: with straights of 1, radius 10 and a bend value of 15.7, each bend
    // gives 15.7 - 20 = -4.3, and c4 is -17.2.
    const double c4 = 4 * (model.bend_value - (model.straight_x + model.straight_y) * model.radius);
    double lo = s[0], hi = s[0];
    for (size_t k = 0; k < n; ++k) {
        lo = std::min({lo, s[k], e[k]});
        hi = std::max({hi, s[k], e[k]});
    }

    // Up nets end at or above their start; the down nets end below it.
    std::vector<bool> up(n);
    bool any_up = false, any_down = false;
    double up_low = 0, down_high = 0;
    for (size_t k = 0; k < n; ++k) {
        up[k] = s[k] <= e[k];
        if (up[k]) {
            up_low = any_up ? std::min(up_low, std::min(s[k], e[k])) : std::min(s[k], e[k]);
            any_up = true;
        } else {
            down_high = any_down ? std::max(down_high, std::max(s[k], e[k])) : std::max(s[k], e[k]);
            any_down = true;
        }
    }
    // Up nets ride above the fan and down nets below it, so the lowest point of the up nets may
    // not lie under the highest point of the down nets; otherwise risers of one group could run
    // across nets of the other.
    if (any_up && any_down && up_low < down_high) {
        plan.notes = "ride_bus: up/down groups share a transverse band";
        return plan;
    }

    double sx = model.straight_x, sy = model.straight_y;
    if (!(sx > 0) || !(sy > 0)) sx = sy = 1.0;
    const double s_along = fan.axis == 1 ? sy : sx;
    const double s_across = fan.axis == 1 ? sx : sy;

    // The least bus route of each net: a track just beyond the fan's outermost one.
    double least_target = 0.0;
    for (size_t k = 0; k < n; ++k) {
        // Across travel from the start out to the track and back to the end, 2 * track - (s + e)
        // for an up net. With s = 0, e = 10, hi = 20 and gap = 5 the track is at 26 and the travel
        // is 42.
        double excursion = up[k] ? 2 * (gap + hi + 1.0) - (s[k] + e[k]) : (s[k] + e[k]) - 2 * (lo - gap - 1.0);
        excursion = std::max(excursion, 2 * gap);
        const double route = s_along == s_across ? (length + excursion) * s_along
                                                 : s_along * length + s_across * excursion;
        // The largest of the nets' least values wins, because moving a track outwards can only
        // add: a smaller target would pull some net's track in towards the fan.
        least_target = std::max(least_target, route + c4 + access_value[k]);
    }
    const double base = std::max(least_target, target_floor) + bus_target_margin;

    // The target whose bus tracks land closest to the grid, an eighth of a step at a time.
    const double g = to_user(config.grid.load());
    std::vector<double> bus(n), best_bus;
    double best_score = 0.0;
    for (int i = 0; i < bus_nudge_candidates; ++i) {
        // Candidates start at the base and only go up, so none falls below the least target. With
        // s_across = 1 each step moves a track by g / 16, and the 16 candidates sweep 15/16 of a
        // grid step.
        const double candidate = base + i * g / 8;
        double score = 0.0;
        for (size_t k = 0; k < n; ++k) {
            // The route formula solved for the across travel that is left once access, bends and
            // the run along the axis are paid. Travel of 42 with s + e = 10 puts an up track at
            // (10 + 42) / 2 = 26.
            const double x = (candidate - access_value[k] - c4 - s_along * length) / s_across;
            bus[k] = up[k] ? (s[k] + e[k] + x) / 2 : (s[k] + e[k] - x) / 2;
            // Snapping a track changes riser and faller alike, hence the factor 2. The score is
            // the error of the worst net, in the units of the target.
            score = std::max(score, std::fabs(bus_snap(bus[k], g) - bus[k]) * 2 * s_across);
        }
        // The strict comparison keeps the smaller target when two candidates score the same.
        if (i == 0 || score < best_score) {
            best_score = score;
            plan.target = candidate;
            best_bus = bus;
        }
    }
    plan.bus = std::move(best_bus);

    // The outermost bus gets the outermost riser and faller.
    std::vector<size_t> ups, downs;
    for (size_t k = 0; k < n; ++k) (up[k] ? ups : downs).push_back(k);
    std::stable_sort(ups.begin(), ups.end(), [&](size_t a, size_t b) { return plan.bus[a] > plan.bus[b]; });
    std::stable_sort(downs.begin(), downs.end(), [&](size_t a, size_t b) { return plan.bus[a] < plan.bus[b]; });
    // Down nets carry on the step count where the up nets stop, so no two nets share a riser or
    // faller coordinate.
    ups.insert(ups.end(), downs.begin(), downs.end());
    // Leaves room for the first bend's radius plus 2 between the fan's end line and the nearest
    // riser or faller.
    const double reach = model.radius + 2.0;
    plan.rise.assign(n, 0.0);
    plan.fall.assign(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        const double step = static_cast<double>(k) * (gap + 1.5);
        plan.rise[ups[k]] = fan.start + reach + step;
        plan.fall[ups[k]] = fan.end - reach - step;
    }
    const double lowest_fall = *std::min_element(plan.fall.begin(), plan.fall.end());
    const double highest_rise = *std::max_element(plan.rise.begin(), plan.rise.end());
    // The innermost riser and faller must stay more than a gap apart. Three nets with radius 10
    // and gap 5 use 2 * 12 for the reach, 2 * 13 for the steps and 5 for the gap, so the fan has
    // to be longer than 55.
    if (!(lowest_fall > highest_rise + gap)) {
        plan.notes = "ride_bus: x budget exhausted (riser blocks overlap)";
        // Emptying the vectors makes ride_bus_arm return no points for this plan. The target stays
        // filled in, so handled is what tells whether the plan can be used.
        plan.bus.clear();
        plan.rise.clear();
        plan.fall.clear();
        return plan;
    }
    plan.handled = true;
    return plan;
}

std::vector<IntVec2> ride_bus_arm(const Fan& fan, const RideBusPlan& plan, int64_t net) {
    if (net < 0 || static_cast<uint64_t>(net) >= plan.bus.size() || static_cast<uint64_t>(net) >= plan.rise.size() ||
        static_cast<uint64_t>(net) >= plan.fall.size() || static_cast<uint64_t>(net) >= fan.start_across.size() ||
        static_cast<uint64_t>(net) >= fan.end_across.size())
        return {};
    const size_t j = static_cast<size_t>(net);
    // Rounds with the same function and grid setting as the scoring in ride_bus_plan, so the grid
    // should not change between the two calls.
    const double track = bus_snap(plan.bus[j], to_user(config.grid.load()));
    const double s = fan.start_across[j], e = fan.end_across[j];
    return {axis_point(fan.axis, fan.start, s),        axis_point(fan.axis, plan.rise[j], s),
            axis_point(fan.axis, plan.rise[j], track), axis_point(fan.axis, plan.fall[j], track),
            axis_point(fan.axis, plan.fall[j], e),     axis_point(fan.axis, fan.end, e)};
}

}  // namespace velt
