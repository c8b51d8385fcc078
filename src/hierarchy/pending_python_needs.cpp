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

// Builds the copy in one recursive pass through `context`: a component already recorded there
// yields its earlier copy, so two references to one component end up sharing one copy. Structures,
// labels, ports and terminals are cloned in either mode; `deep` affects only the components below
// references and the parametric data. Null means that a technology, a component further down or
// the parametric data could not be copied.
std::shared_ptr<Component> Component::copy(bool deep, bool copy_technology, CopyContext& context) const {
    auto found = context.components.find(this);
    if (found != context.components.end()) return found->second;
    auto result = std::make_shared<Component>(name, technology);
    // Recorded before the references are visited, so a hierarchy that leads back to this component
    // finds the copy under construction instead of recursing without end.
    context.components.emplace(this, result);
    if (copy_technology && technology) {
        result->technology = Technology::clone(technology, context);
        if (!result->technology) return nullptr;
    }
    for (const auto& reference : references) {
        // Empty references are dropped, so the copy's list can be shorter than the original's.
        if (!reference) continue;
        auto copied = std::make_shared<Reference>(*reference);
        copied->copy_properties_from(*reference);
        // Cleared so that the copied reference does not point at the Python object belonging to
        // the original.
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
    // Only the map is copied: both components refer to the same model objects, even after a deep
    // copy.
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

}  // namespace velt
