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

namespace {

// Whether the component and everything it places hold no structures and no labels. Each
// component is examined once per query, however many paths lead to it; one met again while it
// is being examined (through a reference cycle) adds nothing that its first visit will not find.
bool contents_empty(const Component& component, std::unordered_map<const Component*, bool>& memo) {
    if (auto known = memo.find(&component); known != memo.end()) return known->second;
    memo.emplace(&component, true);
    auto found_contents = [&] {
        memo[&component] = false;
        return false;
    };
    for (const auto& [layer, list] : component.structures)
        if (!list.empty()) return found_contents();
    for (const auto& [layer, list] : component.labels)
        if (!list.empty()) return found_contents();
    for (const auto& reference : component.references)
        if (reference && reference->component && !contents_empty(*reference->component, memo))
            return found_contents();
    return true;
}

}  // namespace

Component::Component(std::string name_, std::shared_ptr<Technology> technology_)
    : BaseType(ComponentTag), name(std::move(name_)), technology(std::move(technology_)) {}

Component::~Component() {
    // Children that only this component owns (through references only it holds) are taken out
    // and released one after another, so a long chain of components is freed without one nested
    // destructor call per link.
    std::vector<std::shared_ptr<Component>> released;
    auto take_children = [&released](Component& component) {
        for (std::shared_ptr<Reference>& reference : component.references)
            if (reference && reference.use_count() == 1 && reference->component &&
                reference->component.use_count() == 1)
                released.push_back(std::move(reference->component));
    };
    take_children(*this);
    while (!released.empty()) {
        std::shared_ptr<Component> child = std::move(released.back());
        released.pop_back();
        take_children(*child);
    }
}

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
    std::unordered_map<const Component*, bool> memo;
    return contents_empty(*this, memo);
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
