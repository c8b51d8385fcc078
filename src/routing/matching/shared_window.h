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
};

// The order of the nest: by leg offset, descending for side > 0 (the first gets the outermost
// trombone), ascending otherwise.
bool window_offset_order(const InsertPlan& a, const InsertPlan& b, double side);

// `side` +1 or -1 chooses the side the trombones reach to.
WindowPlan plan_window(const std::vector<RouteMeasure>& measures, const std::vector<double>& targets,
                       const BendModel& model, double gap, double side);

}  // namespace velt
