#include "routing/matching/census_plan.h"

#include <algorithm>
#include <cmath>

#include "base/text_format.h"

namespace velt {

namespace {
// Rungs of the ladder above the largest bend count: M, M + 2, ..., M + 12.
constexpr int census_rung_count = 7;
// Added to the target when some net receives bends, in the group's own units.
constexpr double census_insert_margin = 0.05;
// Nets that receive fewer bends than the least insert makes get none.
constexpr int64_t census_least_insert_bends = 4;
}  // namespace

CensusPlan census_plan(const std::vector<CensusEntry>& entries, const BendModel& model, double tolerance) {
    CensusPlan plan;
    if (entries.empty()) {
        plan.notes = "bend_count: empty group";
        return plan;
    }
    const int32_t parity = entries[0].bends % 2;
    int32_t most = entries[0].bends;
    for (const CensusEntry& entry : entries) {
        if (entry.bends % 2 != parity) {
            plan.notes = "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)";
            return plan;
        }
        most = std::max(most, entry.bends);
    }
    std::vector<int64_t> added(entries.size());
    for (int rung = 0; rung < census_rung_count; ++rung) {
        // Counted in 64 bits: the largest bend count may sit at the top of the 32-bit range.
        const int64_t k = int64_t{most} + 2 * rung;
        double target = 0.0;
        bool representable = true;
        bool any_added = false;
        for (size_t j = 0; j < entries.size(); ++j) {
            added[j] = k - entries[j].bends;
            const double least = insert_length_for_bends(added[j], model);
            if (least < 0) {
                representable = false;
                break;
            }
            const double reach = entries[j].value + least;
            target = j == 0 ? reach : std::max(target, reach);
            any_added = any_added || added[j] > 0;
        }
        if (!representable) continue;
        if (any_added) target += census_insert_margin;
        bool within = true;
        for (size_t j = 0; j < entries.size() && within; ++j)
            if (added[j] < census_least_insert_bends) within = std::fabs(target - entries[j].value) <= tolerance;
        if (!within) continue;
        plan.handled = true;
        plan.bend_count = static_cast<int32_t>(k);
        plan.target = target;
        plan.added_bends.assign(added.begin(), added.end());
        plan.notes = "bend_count K=" + std::to_string(k) + " T=" + format_g(target);
        return plan;
    }
    plan.notes = "bend_count: no representable K ladder rung";
    return plan;
}

}  // namespace velt
