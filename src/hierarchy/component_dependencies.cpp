// A component as a member of a hierarchy: the components it depends on, reference cycles, and
// the layers of its structures and labels.
#include "hierarchy/component.h"
#include "hierarchy/reference.h"

namespace velt {

namespace {

// Keeps the entries whose layer is in `layers` (drops them when `keep` is false).
template <class LayerLists>
void filter_entries(LayerLists& lists, const LayerSet& layers, bool keep) {
    for (auto entry = lists.begin(); entry != lists.end();) {
        if ((layers.count(entry->first) != 0) == keep)
            ++entry;
        else
            entry = lists.erase(entry);
    }
}

// Moves each entry to its target layer, looking every layer up once; lists that meet on one
// target follow each other in ascending order of their source layers.
template <class LayerLists>
void remap_entries(LayerLists& lists, const LayerMap& layer_map) {
    LayerLists result;
    for (auto& [layer, list] : lists) {
        auto found = layer_map.find(layer);
        const Layer target = found == layer_map.end() ? layer : found->second;
        auto [entry, inserted] = result.try_emplace(target);
        if (inserted)
            entry->second = std::move(list);
        else
            entry->second.insert(entry->second.end(), list.begin(), list.end());
    }
    lists = std::move(result);
}

// Applies `edit` to every dependency of `component` other than the component itself (which a
// reference cycle makes its own dependency), so that each component is edited once.
template <class Edit>
void edit_dependencies(const Component& component, Edit edit) {
    for (const auto& [address, dependency] : component.dependencies())
        if (address != &component) edit(*dependency);
}

// The cycle search below `component`, remembering the components found to reach no cycle so
// that a component shared along many paths is searched once.
std::shared_ptr<Component> find_cycle(const Component& component,
                                      std::unordered_map<const Component*, std::shared_ptr<Component>>& acyclic) {
    DependencySet dependencies = component.dependencies();
    auto self = dependencies.find(&component);
    if (self != dependencies.end()) return self->second;
    // Components already searched (here or along another path) lead to no cycle.
    for (const auto& reference : component.references) {
        if (!reference || !reference->component) continue;
        const std::shared_ptr<Component> placed = reference->component;
        if (acyclic.count(placed.get())) continue;
        if (auto found = find_cycle(*placed, acyclic)) return found;
        acyclic.emplace(placed.get(), placed);
    }
    return nullptr;
}

}  // namespace

DependencySet Component::dependencies() const {
    DependencySet set;
    collect_dependencies(set);
    return set;
}

void Component::collect_dependencies(DependencySet& set) const {
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        const std::shared_ptr<Component>& placed = reference->component;
        if (set.emplace(placed.get(), placed).second) placed->collect_dependencies(set);
    }
}

std::shared_ptr<Component> Component::detect_dependency_cycle() const {
    std::unordered_map<const Component*, std::shared_ptr<Component>> acyclic;
    return find_cycle(*this, acyclic);
}

LayerSet Component::layers(bool include_structures, bool include_labels) const {
    LayerSet result;
    auto add = [&](const Component& component) {
        if (include_structures)
            for (const auto& entry : component.structures) result.insert(entry.first);
        if (include_labels)
            for (const auto& entry : component.labels) result.insert(entry.first);
    };
    add(*this);
    for (const auto& entry : dependencies()) add(*entry.second);
    return result;
}

void Component::filter_layers(const LayerSet& layers, bool keep, bool include_dependencies) {
    if (include_dependencies) edit_dependencies(*this, [&](Component& c) { filter_entries(c.structures, layers, keep); });
    filter_entries(structures, layers, keep);
}

void Component::filter_label_layers(const LayerSet& layers, bool keep, bool include_dependencies) {
    if (include_dependencies) edit_dependencies(*this, [&](Component& c) { filter_entries(c.labels, layers, keep); });
    filter_entries(labels, layers, keep);
}

void Component::remap_layers(const LayerMap& layer_map, bool include_dependencies) {
    if (include_dependencies) edit_dependencies(*this, [&](Component& c) { remap_entries(c.structures, layer_map); });
    remap_entries(structures, layer_map);
}

void Component::remap_label_layers(const LayerMap& layer_map, bool include_dependencies) {
    if (include_dependencies) edit_dependencies(*this, [&](Component& c) { remap_entries(c.labels, layer_map); });
    remap_entries(labels, layer_map);
}

void Component::replace_technology(const std::shared_ptr<Technology>& new_technology,
                                   const std::shared_ptr<Technology>& old_technology) {
    auto replace = [&](Component& c) {
        if (!old_technology || c.technology == old_technology) c.technology = new_technology;
    };
    replace(*this);
    edit_dependencies(*this, replace);
}

}  // namespace velt
