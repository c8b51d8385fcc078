#pragma once
// One insert per net: which interior leg of a measured route hosts it, of which kind and how deep
// (grid-snapped), the shallow dip of two S-bends for small deficits, and the splicing of a planned
// insert into a copy of the router result.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "routing/matching/group_match_context.h"
#include "routing/matching/insert_models.h"
#include "routing/matching/route_event_measure.h"

namespace velt {

struct InsertPlan {
    bool ok = false;
    std::string notes;  // reason when not ok
    uint64_t leg = 0;
    uint8_t kind = TromboneInsert;
    int32_t count = 1;
    double depth = 0.0;  // user units; the sign chooses the side (the dip's lateral offset)
    double center = 0.0;
    double leg_start = 0.0;
    double leg_end = 0.0;
    double end_clearance = 0.0;
    double offset = 0.0;   // across-coordinate of the leg
    double width = 0.0;    // extent along the leg
    double spacing = 0.0;  // between trombone loops; the gap itself for a dip
    int32_t leg_axis = 0;
};

// `leg_axis` 0 or 1 takes only legs along that axis; -1 any leg.
InsertPlan plan_insert(const RouteMeasure& measure, uint8_t kind, int32_t count, const BendModel& model,
                       double delta, double width, double gap, int32_t leg_axis = -1);
InsertPlan plan_single_trombone(const RouteMeasure& measure, const BendModel& model, double target, double gap,
                                int32_t leg_axis = -1);
InsertPlan plan_insert_for_bends(const RouteMeasure& measure, int32_t bends, const BendModel& model, double target,
                                 double gap);
InsertPlan plan_shallow_dip(const RouteMeasure& measure, GroupMatchContext& context, double target);

// What a down-and-back-up pair of S-bends of the lateral offset (database units) adds over the
// straight it replaces, and the S-bend's length along the leg (user units).
bool shallow_dip_gain(OpticalRouter& router, GroupMeasure& measure, int64_t offset, const BendModel& model,
                      int32_t leg_axis, double& gain, double& length);

// The insert spliced into a copy of `result`; the input is not changed.
bool apply_insert(const OpticalRouterResult& result, const RouteMeasure& measure, const InsertPlan& plan,
                  OpticalRouter& router, OpticalRouterResult& out, ErrorHandler& error);

// A 90-degree bend of the router at every interior corner, in corner order.
bool corners_to_sections(const std::vector<IntVec2>& corners, const OpticalRouter& router,
                         std::vector<RouteSection>& out);

// The route between its two point events replaced by bends at the interior points; the first and
// last point are taken from the route's point events.
bool rebuild_arm(const OpticalRouterResult& result, std::vector<IntVec2> points, const OpticalRouter& router,
                 OpticalRouterResult& out);

}  // namespace velt
