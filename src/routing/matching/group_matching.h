#pragma once
// Matching one group of nets inside automatic routing: the member routes are measured in the
// group's objective, given targets and lengthened in place (over a bus, by nested trombones in a
// shared window or by one insert per net); every change is kept only when it collides with nothing
// and keeps the group's spacing floor, and a group that misses its targets is put back.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "geometry/polygon.h"
#include "routing/matching/group_match_context.h"
#include "routing/matching/path_length_matching.h"

namespace velt {

struct GroupMatchReport {
    bool handled = false;
    std::string notes;
    std::vector<double> targets;
    std::vector<double> lengths;
    std::vector<double> residuals;
    std::vector<int32_t> added_bends;
    std::vector<std::map<std::string, int32_t>> bend_census;  // stamps per component name
};

// Whether the changed routes of `working` (result indices) collide with no other route or
// obstacle; `polygons` holds the current routes' collision polygons.
bool changes_collision_free(const std::vector<OpticalRouterResult>& results,
                            const std::vector<OpticalRouterResult>& working, const std::vector<size_t>& changed,
                            const SectionPortNames& names, const std::vector<std::vector<Polygon>>& polygons,
                            const GroupMatchContext& context, ErrorHandler& error);
// Whether the changed members keep the group's spacing floor among the members (always true
// without a spacing builder).
bool changes_keep_spacing(const std::vector<OpticalRouterResult>& results,
                          const std::vector<OpticalRouterResult>& working, const std::vector<size_t>& members,
                          const std::vector<size_t>& changed, const SectionPortNames& names,
                          const std::vector<std::vector<Polygon>>& polygons, const GroupMatchContext& context,
                          ErrorHandler& error);

// `members` are indices into `results`, in group order. Errors of the routines it calls stand on
// the handler; the report is then incomplete.
GroupMatchReport match_group(std::vector<OpticalRouterResult>& results, const std::vector<size_t>& members,
                             const PathLengthMatching& group, GroupMatchContext& context, ErrorHandler& error);

}  // namespace velt
