#pragma once
// Equal bend counts: the common final bend count of a group, the bends each net receives and the
// common target every net can reach with inserts of exactly those bends.
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/vector.h"
#include "routing/matching/insert_models.h"

namespace velt {

// One net of a group: its route's current value and bend count, and where its measured part
// begins and ends (database points).
struct CensusEntry {
    double value = 0.0;
    int32_t bends = 0;
    IntVec2 start{0, 0};
    IntVec2 end{0, 0};
};

struct CensusPlan {
    bool handled = false;
    std::string notes;  // trace on success, reason on failure
    int32_t bend_count = 0;
    double target = 0.0;
    std::vector<int32_t> added_bends;  // per net, in net order
};

// Never an error: a plan that cannot be made comes back unhandled with the reason in `notes`.
CensusPlan census_plan(const std::vector<CensusEntry>& entries, const BendModel& model, double tolerance);

}  // namespace velt
