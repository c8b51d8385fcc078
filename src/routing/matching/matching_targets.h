#pragma once
#include <vector>

#include "base/error_handler.h"

namespace velt {

// One target per net from the nets' current values (in net order), the group's targets (none,
// one shared value, or one per net) and its offsets (none, or one per net): an offset is taken
// off the common target. Empty after an error on the handler.
std::vector<double> resolve_matching_targets(const std::vector<double>& current, const std::vector<double>& targets,
                                             const std::vector<double>& offsets, ErrorHandler& error);

}  // namespace velt
