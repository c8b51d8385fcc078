#pragma once
// Several nets on parallel legs lengthened together: their trombones nested in one window with a
// common centre, the outermost the widest, the crossbars stacked so that they never cross.
#include <string>
#include <vector>

#include "routing/matching/insert_planning.h"

namespace velt {

struct WindowPlan {
    bool handled = false;
    std::string notes;
    std::vector<InsertPlan> plans;  // one per net, in input order
    // The leg span the nest needs (its widest trombone and both end clearances) and the span that
    // the nets' legs have in common; both 0 when the plan failed before sizing the window.
    double needed_span = 0.0;
    double shared_span = 0.0;
};

// The note of a window that does not fit on the nets' common leg span.
inline constexpr const char* window_span_note = "window: the group has no leg span wide enough to share";

// The order of the nest: by leg offset, descending for side > 0 (the first gets the outermost
// trombone), ascending otherwise.
bool window_offset_order(const InsertPlan& a, const InsertPlan& b, double side);

// `side` +1 or -1 chooses the side the trombones reach to. Each trombone of the nest is wider than
// the next inner one by two arm pitches; `arm_pitch` 0 takes one loop pitch (2·radius + gap). A
// smaller arm pitch (down to the gap that also parts the crossbars) packs the nest onto shorter
// legs: the arms of neighbouring trombones are parallel, so they only need the gap between them.
// `leg_axis` 0 or 1 plans every trombone on a leg along that axis (-1: each net's longest leg).
WindowPlan plan_window(const std::vector<RouteMeasure>& measures, const std::vector<double>& targets,
                       const BendModel& model, double gap, double side, double arm_pitch = 0.0,
                       int32_t leg_axis = -1);

// The note of a window whose nets' longest legs run along different axes.
inline constexpr const char* window_axis_note = "window: the group's legs do not share an axis";

}  // namespace velt
