/*
 * Turns a group's current values, targets and offsets into one target per net. The base value
 * comes from one of three cases (no target, one shared, one per net), and the net's offset is
 * subtracted in each. A failed count check reports to the handler and returns an empty vector,
 * which an empty group also gives, so only the handler tells the two apart.
 */
#include "routing/matching/matching_targets.h"

#include <algorithm>

namespace velt {

namespace {
constexpr char targets_offsets_message[] = "Matching offsets must have one value per net.";
constexpr char targets_shape_message[] = "Matching targets must be a single value or one value per net.";
}  // namespace

std::vector<double> resolve_matching_targets(const std::vector<double>& current, const std::vector<double>& targets,
                                             const std::vector<double>& offsets, ErrorHandler& error) {
    const size_t n = current.size();
    if (n == 0) {
        // With no nets, a single target still passes because it is a shared value.
        if (!offsets.empty())
            error.error(targets_offsets_message);
        else if (targets.size() > 1)
            error.error(targets_shape_message);
        return {};
    }
    if (!offsets.empty() && offsets.size() != n) {
        error.error(targets_offsets_message);
        return {};
    }
    std::vector<double> offset = offsets.empty() ? std::vector<double>(n, 0.0) : offsets;
    std::vector<double> result(n);
    if (targets.empty()) {
        // Taking the largest current + offset keeps each net's target from falling below its
        // current value: {10, 12} with offsets {0, 3} gives common 15 and targets {15, 12}.
        double common = current[0] + offset[0];
        for (size_t j = 1; j < n; ++j) common = std::max(common, current[j] + offset[j]);
        for (size_t j = 0; j < n; ++j) result[j] = common - offset[j];
    } else if (targets.size() == 1) {
        for (size_t j = 0; j < n; ++j) result[j] = targets[0] - offset[j];
    } else if (targets.size() == n) {
        for (size_t j = 0; j < n; ++j) result[j] = targets[j] - offset[j];
    } else {
        error.error(targets_shape_message);
        return {};
    }
    return result;
}

}  // namespace velt
