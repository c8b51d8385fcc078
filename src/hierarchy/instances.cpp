// The instance list of a component: its references expanded into single placements.
#include "hierarchy/component.h"
#include "hierarchy/reference.h"

namespace velt {

std::vector<Reference> Component::build_instances(InstanceMap& map) const {
    map.clear();
    uint64_t count = 0;
    for (const auto& reference : references)
        if (reference && reference->component) count += reference->repetition.count();
    std::vector<Reference> instances;
    instances.reserve(count);
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        const uint64_t first = instances.size();
        reference->append_repetitions(instances);
        // With 3 instances already listed, a reference that appends 2 maps its repetitions 0 and 1
        // to indices 3 and 4. If the same Reference object is listed twice, emplace keeps the
        // indices of its first placement.
        for (uint64_t index = 0; first + index < instances.size(); ++index)
            map.emplace(InstanceKey{reference.get(), index}, first + index);
    }
    return instances;
}

}  // namespace velt
