// TEMPORARY: stand-ins for component operations that other branches build in full (component
// equality, component copy, technology replacement through a hierarchy). They exist only so the
// Python bindings can be built and tested meanwhile; this file is deleted when those branches land.
#include <functional>
#include <unordered_set>

#include "base/properties.h"
#include "core/copy_context.h"
#include "core/parametric_data.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/port_maps.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"
#include "technology/technology.h"

namespace velt {

namespace {

template <class Map, class Equal>
bool layer_maps_equal(const Map& a, const Map& b, Equal equal) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.size() != j->second.size()) return false;
        for (size_t k = 0; k < i->second.size(); ++k) {
            const auto& x = i->second[k];
            const auto& y = j->second[k];
            if (!x != !y) return false;
            if (x && x != y && !equal(*x, *y)) return false;
        }
    }
    return true;
}

}  // namespace

bool Component::operator==(const Component& other) const {
    if (this == &other) return true;
    if (name != other.name) return false;
    if (references.size() != other.references.size() || structures.size() != other.structures.size() ||
        labels.size() != other.labels.size() || models.size() != other.models.size() ||
        virtual_connections.size() != other.virtual_connections.size() ||
        virtual_nets.size() != other.virtual_nets.size())
        return false;
    if (active_optical_model_name != other.active_optical_model_name ||
        active_electrical_model_name != other.active_electrical_model_name)
        return false;
    if (technology && other.technology && technology != other.technology && !(*technology == *other.technology))
        return false;
    if (!layer_maps_equal(structures, other.structures,
                          [](const Structure& a, const Structure& b) { return structure_equal(a, b); }))
        return false;
    if (!layer_maps_equal(labels, other.labels, [](const Label& a, const Label& b) { return a == b; }))
        return false;
    if (!port_maps_equal(ports, other.ports)) return false;
    if (ports3d.size() != other.ports3d.size()) return false;
    for (auto i = ports3d.begin(), j = other.ports3d.begin(); i != ports3d.end(); ++i, ++j) {
        if (i->first != j->first || !i->second != !j->second) return false;
        if (i->second && i->second != j->second && !i->second->matches(*j->second)) return false;
    }
    if (terminals.size() != other.terminals.size()) return false;
    for (auto i = terminals.begin(), j = other.terminals.begin(); i != terminals.end(); ++i, ++j) {
        if (i->first != j->first || !i->second != !j->second) return false;
        if (i->second && i->second != j->second && !(*i->second == *j->second)) return false;
    }
    for (size_t k = 0; k < references.size(); ++k) {
        const Reference* a = references[k].get();
        const Reference* b = other.references[k].get();
        if (a == b) continue;
        if (!a || !b || a->origin != b->origin || a->x_reflection != b->x_reflection) return false;
        if (a->component != b->component &&
            (!a->component || !b->component || !(*a->component == *b->component)))
            return false;
    }
    for (auto i = models.begin(), j = other.models.begin(); i != models.end(); ++i, ++j)
        if (i->first != j->first || i->second != j->second) return false;
    return parametric_data == other.parametric_data || (parametric_data && other.parametric_data);
}

std::shared_ptr<Component> Component::copy(bool deep, bool copy_technology, CopyContext& context) const {
    auto found = context.components.find(this);
    if (found != context.components.end()) return found->second;
    auto result = std::make_shared<Component>(name, technology);
    context.components.emplace(this, result);
    if (copy_technology && technology) {
        result->technology = Technology::clone(technology, context);
        if (!result->technology) return nullptr;
    }
    for (const auto& reference : references) {
        if (!reference) continue;
        auto copied = std::make_shared<Reference>(*reference);
        copied->copy_properties_from(*reference);
        copied->python_object = nullptr;
        if (deep && reference->component) {
            copied->component = reference->component->copy(true, copy_technology, context);
            if (!copied->component) return nullptr;
        }
        result->references.push_back(copied);
    }
    for (const auto& [layer, list] : structures) {
        auto& target = result->structures[layer];
        for (const auto& structure : list) target.push_back(clone_structure(*structure, context));
    }
    for (const auto& [layer, list] : labels) {
        auto& target = result->labels[layer];
        for (const auto& label : list) target.push_back(label->clone(context));
    }
    for (const auto& [port_name, port] : ports) result->ports[port_name] = port->clone(context);
    for (const auto& [port_name, port] : ports3d) result->ports3d[port_name] = port->clone(context);
    for (const auto& [terminal_name, terminal] : terminals)
        result->terminals[terminal_name] = terminal->clone(context);
    result->models = models;
    result->active_optical_model_name = active_optical_model_name;
    result->active_electrical_model_name = active_electrical_model_name;
    if (parametric_data) {
        result->parametric_data = parametric_data->deep_copy(deep, context);
        if (!result->parametric_data) return nullptr;
    }
    result->copy_properties_from(*this);
    return result;
}

void Component::replace_technology(const std::shared_ptr<Technology>& new_technology,
                                   const std::shared_ptr<Technology>& old_technology) {
    std::unordered_set<const Component*> seen;
    std::function<void(Component&)> visit = [&](Component& component) {
        if (!seen.insert(&component).second) return;
        if (!old_technology || component.technology == old_technology) component.technology = new_technology;
        for (const auto& reference : component.references)
            if (reference && reference->component) visit(*reference->component);
    };
    visit(*this);
}

}  // namespace velt
