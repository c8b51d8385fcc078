// Shallow and deep copies of components and references through one copy context, so that what
// the source shares stays shared in the copy.
#include <utility>
#include <vector>

#include "base/nesting.h"
#include "circuit/model.h"
#include "core/copy_context.h"
#include "core/parametric_data.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "hierarchy/update_kwargs.h"
#include "solid/port3d.h"
#include "technology/technology.h"

namespace velt {

namespace {

// The copy of `source` recorded in the context's reference map; empty when there is none.
std::shared_ptr<Reference> copied_reference(const std::shared_ptr<Reference>& source, const CopyContext& context) {
    if (!source) return nullptr;
    auto found = context.references.find(source.get());
    return found == context.references.end() ? nullptr : found->second;
}

// Copies the per-layer lists through `clone`; layers with empty lists are kept.
template <class Map, class Clone>
void copy_layers(const Map& source, Map& target, Clone&& clone) {
    for (const auto& [layer, list] : source) {
        auto& copies = target[layer];
        copies.reserve(list.size());
        for (const auto& item : list) copies.push_back(item ? clone(*item) : nullptr);
    }
}

}  // namespace

std::shared_ptr<Reference> Reference::copy(bool deep, bool copy_technology, CopyContext& context) const {
    auto found = context.references.find(this);
    if (found != context.references.end()) return found->second;

    // Local shares: host code run by the copies may replace this reference's members meanwhile.
    std::shared_ptr<Component> placed = component;
    const std::shared_ptr<UpdateKwargs> source_kwargs = update_kwargs;
    if (deep && placed) {
        placed = placed->copy(true, copy_technology, context);
        if (!placed) return nullptr;
    }
    auto result = std::make_shared<Reference>(std::move(placed));
    result->origin = origin;
    result->rotation = rotation;
    result->scaling = scaling;
    result->x_reflection = x_reflection;
    result->repetition = repetition;
    // An entry made while the component was copied stays; this copy is still the result.
    context.references.emplace(this, result);
    if (source_kwargs) {
        result->update_kwargs = source_kwargs->copy(true, context);
        if (!result->update_kwargs) return nullptr;
    }
    result->copy_properties_from(*this);
    return result;
}

std::shared_ptr<Component> Component::copy(bool deep, bool copy_technology, CopyContext& context) const {
    auto found = context.components.find(this);
    if (found != context.components.end()) return found->second;
    const NestingLevel level;
    if (!level.ok) {
        context.failure = nesting_message("Hierarchy");
        return nullptr;
    }

    auto result = std::make_shared<Component>(name, technology);
    // Recorded before its parts, so that references back to this component find the copy.
    context.components.emplace(this, result);

    if (copy_technology && technology) {
        result->technology = Technology::clone(technology, context);
        if (!result->technology) return nullptr;
    }

    // Python code runs inside reference and model copies and may edit this component: the
    // loops that reach it walk snapshots.
    const std::vector<std::shared_ptr<Reference>> source_references = references;
    result->references.reserve(source_references.size());
    for (const auto& reference : source_references) {
        if (!reference) {
            result->references.push_back(nullptr);
            continue;
        }
        std::shared_ptr<Reference> copied = reference->copy(deep, copy_technology, context);
        if (!copied) return nullptr;
        result->references.push_back(std::move(copied));
    }

    copy_layers(structures, result->structures, [&](const Structure& s) { return clone_structure(s, context); });
    copy_layers(labels, result->labels, [&](const Label& l) { return l.clone(context); });

    // Ends whose reference was not copied with this component are left without one.
    result->virtual_connections.reserve(virtual_connections.size());
    for (const VirtualConnection& connection : virtual_connections) {
        VirtualConnection copied = connection;
        copied.first.reference = copied_reference(connection.first.reference, context);
        copied.second.reference = copied_reference(connection.second.reference, context);
        result->virtual_connections.push_back(std::move(copied));
    }
    result->virtual_nets.reserve(virtual_nets.size());
    for (const VirtualNet& net : virtual_nets) {
        VirtualNet copied = net;
        for (VirtualNetMember& member : copied) member.reference = copied_reference(member.reference, context);
        result->virtual_nets.push_back(std::move(copied));
    }

    for (const auto& [port_name, port] : ports)
        if (port) result->add_port(port->clone(context), port_name);
    for (const auto& [port_name, port] : ports3d)
        if (port) result->add_port3d(port->clone(context), port_name);
    for (const auto& [terminal_name, terminal] : terminals)
        if (terminal) result->add_terminal(terminal->clone(context), terminal_name, false, Layer{});

    // Models are always copied deep; one copy per model object, under every name it has.
    const std::map<std::string, std::shared_ptr<Model>> source_models = models;
    for (const auto& [model_name, model] : source_models) {
        std::shared_ptr<Model> copied;
        if (model) {
            // A named reference for the lambda: the fuzz build's compiler (clang 14) cannot capture
            // a structured binding.
            const std::shared_ptr<Model>& source = model;
            copied = CopyContext::clone(context.models, source.get(), [&] { return source->copy(true, context); });
            if (!copied) return nullptr;
        }
        result->add_model(std::move(copied), model_name, false, false);
    }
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
