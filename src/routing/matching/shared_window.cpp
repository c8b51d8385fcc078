/*
 * Plans one trombone per net and nests them around a common centre. plan_window first plans the
 * nets independently, then orders them by leg offset, finds the centre range that suits all legs,
 * and finally widens the plans from the innermost outwards and checks the crossbar spacing. A
 * refusal returns with `handled` false and the reason in `notes`.
 */
#include "routing/matching/shared_window.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velt {

bool window_offset_order(const InsertPlan& a, const InsertPlan& b, double side) {
    return side > 0 ? a.offset > b.offset : a.offset < b.offset;
}

WindowPlan plan_window(const std::vector<RouteMeasure>& measures, const std::vector<double>& targets,
                       const BendModel& model, double gap, double side, double arm_pitch, int32_t leg_axis) {
    WindowPlan window;
    const size_t n = measures.size();
    if (n < 2 || targets.size() != n) {
        window.notes = "window: a shared window needs at least two nets";
        return window;
    }
    std::vector<InsertPlan> plans;
    for (size_t i = 0; i < n; ++i) {
        plans.push_back(plan_single_trombone(measures[i], model, targets[i], gap, leg_axis));
        if (!plans.back().ok) {
            window.notes = "window: " + plans.back().notes;
            return window;
        }
    }
    for (const InsertPlan& plan : plans) {
        if (plan.leg_axis != plans.front().leg_axis) {
            window.notes = window_axis_note;
            return window;
        }
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    // The sort is stable, so nets with equal offsets keep their input order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return window_offset_order(plans[a], plans[b], side); });

    const double pitch = arm_pitch > 0 ? arm_pitch : 2 * model.radius + gap;
    // Half the width of the outermost trombone: three nets with pitch 10 and a planned width of 20
    // give (2 * 20 + 20) / 2 = 30.
    const double half = ((double(n) - 1) * 2 * pitch + plans[order.front()].width) / 2;
    double low = 0.0, high = 0.0, leg_low = 0.0, leg_high = 0.0, clearance = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double first = plans[i].leg_start + plans[i].end_clearance + half;
        const double last = plans[i].leg_end - plans[i].end_clearance - half;
        low = i == 0 ? first : std::max(low, first);
        high = i == 0 ? last : std::min(high, last);
        leg_low = i == 0 ? plans[i].leg_start : std::max(leg_low, plans[i].leg_start);
        leg_high = i == 0 ? plans[i].leg_end : std::min(leg_high, plans[i].leg_end);
        clearance = std::max(clearance, plans[i].end_clearance);
    }
    window.needed_span = 2 * (half + clearance);
    window.shared_span = std::max(0.0, leg_high - leg_low);
    // `low` and `high` bound the centres that every leg allows. The negated form also refuses NaN.
    if (!(low <= high)) {
        window.notes = window_span_note;
        return window;
    }
    const double center = (low + high) / 2;
    double previous_crossbar = 0.0;
    for (size_t k = 0; k < n; ++k) {
        InsertPlan& plan = plans[order[k]];
        plan.depth = std::fabs(plan.depth) * side;
        plan.center = center;
        // In the same example, equal planned widths become 60, 40 and 20 from the outside in.
        plan.width = (double(n) - 1 - double(k)) * 2 * pitch + plan.width;
        const double crossbar = plan.offset + plan.depth;
        // Multiplying by `side` makes the distance positive on either side when the outer crossbar
        // reaches further.
        if (k >= 1 && (previous_crossbar - crossbar) * side < gap) {
            window.notes = "window: the group's crossbars would cross";
            return window;
        }
        previous_crossbar = crossbar;
    }
    // `order` held only indices, so the plans are still in input order.
    window.plans = std::move(plans);
    window.handled = true;
    return window;
}

}  // namespace velt
