#pragma once
// Fans of nets matched over a bus: each net leaves its start along the fan's axis, rises to a
// private bus track beyond all the fan's tracks, rides it and falls back to its end, so that every
// net gets the same four bends and its value is set by how far out its track lies.
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/vector.h"
#include "routing/matching/census_plan.h"
#include "routing/matching/insert_models.h"

namespace velt {

// At least three nets starting on one line across `axis` and ending on another further along it,
// in the same order at both ends. Coordinates in user units.
struct Fan {
    int32_t axis = 0;   // 0 along x, 1 along y
    double start = 0.0;  // common along-coordinate of the starts (the first net's)
    double end = 0.0;    // common along-coordinate of the ends
    std::vector<double> start_across;
    std::vector<double> end_across;
};

struct RideBusPlan {
    bool handled = false;
    std::string notes;  // reason when not handled
    double target = 0.0;
    std::vector<double> bus;   // across-coordinate of each net's bus track
    std::vector<double> rise;  // along-coordinate of each net's riser
    std::vector<double> fall;  // along-coordinate of each net's faller
};

// True (filling `fan`) when the entries' start and end points form a fan, along x tried first.
bool describe_fan(const std::vector<CensusEntry>& entries, Fan& fan);

// `access`: empty, or per net the value of its two access legs; `target_floor`: the largest of
// the group's targets; a `gap` not above 0 counts as 5.
RideBusPlan ride_bus_plan(const Fan& fan, const std::vector<CensusEntry>& entries, const BendModel& model,
                          const std::vector<double>& access, double target_floor, double gap);

// The six corner points of net `net`'s route over its bus (empty for an index outside the plan
// or the fan).
std::vector<IntVec2> ride_bus_arm(const Fan& fan, const RideBusPlan& plan, int64_t net);

}  // namespace velt
