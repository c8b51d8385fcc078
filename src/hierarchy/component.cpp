#include "hierarchy/component.h"

#include "circuit/model.h"
#include "core/parametric_data.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"
#include "technology/technology.h"

namespace velt {

Component::Component(std::string name_, std::shared_ptr<Technology> technology_)
    : BaseType(ComponentTag), name(std::move(name_)), technology(std::move(technology_)) {}

Component::~Component() = default;

std::string Component::id_string() {
    if (!pda_id.empty()) return pda_id;
    return BaseType::id_string();
}

std::string Component::to_string(bool repr) const {
    if (repr) {
        return "Component(name=\"" + name + "\", technology=" +
               (technology ? technology->to_string(true) : std::string("None")) + ")";
    }
    if (name.empty()) return "Unnamed Component";
    return "Component \"" + name + "\"";
}

bool Component::is_empty(bool include_ports) const {
    if (include_ports && !(ports.empty() && ports3d.empty() && terminals.empty())) return false;
    for (const auto& [layer, list] : structures)
        if (!list.empty()) return false;
    for (const auto& [layer, list] : labels)
        if (!list.empty()) return false;
    for (const auto& reference : references)
        if (reference && !reference->is_empty()) return false;
    return true;
}

uint64_t Component::structure_count() const {
    uint64_t count = 0;
    for (const auto& [layer, list] : structures) count += list.size();
    return count;
}

uint64_t Component::label_count() const {
    uint64_t count = 0;
    for (const auto& [layer, list] : labels) count += list.size();
    return count;
}

}  // namespace velt
