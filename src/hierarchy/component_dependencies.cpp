// A component as a member of a hierarchy: the components it depends on, reference cycles, and
// the layers of its structures and labels.
#include <algorithm>
#include <unordered_set>

#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "hierarchy/reference_walk.h"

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

using ComponentSet = std::unordered_set<const Component*>;

// The components reachable from `root` (the root included) that lie on a reference cycle: those
// of a strongly connected group of several components, and those that place themselves. One
// pass over the hierarchy (Tarjan's algorithm, with an explicit stack instead of recursion).
ComponentSet components_on_cycles(const Component& root) {
    struct Frame {
        const Component* component;
        size_t next_reference;
    };
    struct Mark {
        uint64_t index, low;
        bool on_stack;
    };
    std::unordered_map<const Component*, Mark> marks;
    std::vector<const Component*> stack;
    std::vector<Frame> frames;
    ComponentSet result;
    uint64_t counter = 0;
    auto enter = [&](const Component* c) {
        marks[c] = {counter, counter, true};
        ++counter;
        stack.push_back(c);
        frames.push_back({c, 0});
    };
    enter(&root);
    while (!frames.empty()) {
        Frame& frame = frames.back();
        const Component* c = frame.component;
        if (frame.next_reference < c->references.size()) {
            const auto& reference = c->references[frame.next_reference++];
            if (!reference || !reference->component) continue;
            const Component* placed = reference->component.get();
            if (placed == c) result.insert(c);
            auto found = marks.find(placed);
            if (found == marks.end()) {
                enter(placed);
            } else if (found->second.on_stack) {
                marks[c].low = std::min(marks[c].low, found->second.index);
            }
            continue;
        }
        frames.pop_back();
        const Mark mark = marks[c];
        if (!frames.empty()) {
            Mark& parent = marks[frames.back().component];
            parent.low = std::min(parent.low, mark.low);
        }
        if (mark.low != mark.index) continue;
        // c heads a strongly connected group: everything above it on the stack.
        size_t first = stack.size();
        while (stack[first - 1] != c) --first;
        --first;
        const bool cycle = stack.size() - first > 1;
        for (size_t k = first; k < stack.size(); ++k) {
            marks[stack[k]].on_stack = false;
            if (cycle) result.insert(stack[k]);
        }
        stack.resize(first);
    }
    return result;
}

// Depth first in reference order, the first component on a cycle. Components already searched
// (here or along another path) lead to none and are not searched again. An explicit stack keeps a
// hierarchy as deep as a crafted file can make it from exhausting the call stack.
std::shared_ptr<Component> find_cycle(const Component& root, const ComponentSet& on_cycles, ComponentSet& acyclic) {
    struct Frame {
        const Component* component;
        size_t next_reference;
    };
    std::vector<Frame> frames{{&root, 0}};
    while (!frames.empty()) {
        Frame& frame = frames.back();
        const Component* c = frame.component;
        if (frame.next_reference == c->references.size()) {
            // Nothing below leads to a cycle: the parent marks the component searched.
            frames.pop_back();
            if (!frames.empty()) acyclic.insert(c);
            continue;
        }
        const auto& reference = c->references[frame.next_reference++];
        if (!reference || !reference->component) continue;
        const std::shared_ptr<Component>& placed = reference->component;
        if (acyclic.count(placed.get())) continue;
        if (on_cycles.count(placed.get())) return placed;
        frames.push_back({placed.get(), 0});
    }
    return nullptr;
}

}  // namespace

DependencySet Component::dependencies() const {
    DependencySet set;
    collect_dependencies(set);
    return set;
}

void Component::collect_dependencies(DependencySet& set, std::vector<std::shared_ptr<Component>>* order) const {
    // A component already in the set is not entered again, so cycles end.
    walk_references(this, [&](const std::shared_ptr<Component>& placed, bool&) -> const Component* {
        if (!set.emplace(placed.get(), placed).second) return nullptr;
        if (order) order->push_back(placed);
        return placed.get();
    });
}

std::shared_ptr<Component> Component::detect_dependency_cycle() const {
    const ComponentSet on_cycles = components_on_cycles(*this);
    if (on_cycles.count(this)) {
        // The component lies on a cycle: its dependency set holds the shared pointer to it.
        return dependencies().at(this);
    }
    ComponentSet acyclic;
    return find_cycle(*this, on_cycles, acyclic);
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
