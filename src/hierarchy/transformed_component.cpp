// The component that one repetition of a reference shows, rebuilt at the top level in the
// parent's coordinates.
#include "base/checked_math.h"
#include "core/copy_context.h"
#include "geometry/label.h"
#include "geometry/primitives.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"

namespace velt {

namespace {

// The clone already recorded for `item` as it is, else a new clone placed by `place`.
template <class T, class Place>
std::shared_ptr<T> clone_placed_once(const std::shared_ptr<T>& item, CopyContext::Map<T>& recorded,
                                     CopyContext& context, Place&& place) {
    auto found = recorded.find(item.get());
    if (found != recorded.end()) return found->second;
    std::shared_ptr<T> copy = item->clone(context);
    place(*copy);
    return copy;
}

}  // namespace

std::shared_ptr<Component> Reference::transformed_component(const std::string& name, uint64_t repetition_index,
                                                            ErrorHandler& error) const {
    const IntVec2 offset = repetition.offset(repetition_index, error);
    if (error.failed()) return nullptr;
    if (!component) {
        error.error("Reference is missing a component.");
        return nullptr;
    }
    const Component& source = *component;
    auto result = std::make_shared<Component>(name, source.technology);
    CopyContext context;
    const IntVec2 t = saturating_add(origin, offset);

    // Sub-references keep their component, update dictionaries and array; only the placement
    // is composed.
    for (const auto& sub : source.references) {
        if (!sub) {
            result->references.push_back(nullptr);
            continue;
        }
        auto placed = std::make_shared<Reference>(*sub);
        placed->copy_properties_from(*sub);
        placed->transform(t, x_reflection, rotation, scaling);
        context.references[sub.get()] = placed;
        result->references.push_back(std::move(placed));
    }

    // Structures are copied one by one, so a structure listed twice gives two copies.
    for (const auto& [layer, list] : source.structures) {
        auto& out = result->structures[layer];
        for (const auto& structure : list) {
            if (!structure) continue;
            std::shared_ptr<Structure> copy = structure->copy();
            copy->transform(t[0], t[1], x_reflection, rotation, scaling, error);
            out.push_back(std::move(copy));
        }
    }

    // Labels, ports and 3D ports through the context: an object listed twice is cloned and
    // placed once. Placements that leave the coordinate range are refused as the structures' are.
    auto place_label = [&](Label& item) {
        if (!item.transform(t[0], t[1], x_reflection, rotation, scaling)) error.error(transform_range_message);
    };
    for (const auto& [layer, list] : source.labels) {
        auto& out = result->labels[layer];
        for (const auto& label : list)
            if (label) out.push_back(clone_placed_once(label, context.labels, context, place_label));
    }
    auto place_port = [&](Port& item) { item.transform(t[0], t[1], x_reflection, rotation, scaling, error); };
    for (const auto& [port_name, port] : source.ports)
        if (port) result->ports[port_name] = clone_placed_once(port, context.ports, context, place_port);
    auto place_3d = [&](Port3D& item) { item.transform(t[0], t[1], x_reflection, rotation, scaling, error); };
    for (const auto& [port_name, port] : source.ports3d)
        if (port) result->ports3d[port_name] = clone_placed_once(port, context.ports_3d, context, place_3d);

    result->models = source.models;
    result->active_optical_model_name = source.active_optical_model_name;
    result->active_electrical_model_name = source.active_electrical_model_name;

    // The new references stand in the source's order with the source's arrays, so an instance
    // index names the same placement in both.
    for (const auto& [first, second] : source.virtual_connections_by_instance())
        result->add_virtual_connection_by_instance(first, second, error);
    for (const VirtualNet& net : source.virtual_nets) {
        VirtualNet copy;
        copy.reserve(net.size());
        for (const VirtualNetMember& member : net) {
            VirtualNetMember moved = member;
            auto recorded = member.reference ? context.references.find(member.reference.get()) : context.references.end();
            moved.reference = recorded != context.references.end() ? recorded->second : nullptr;
            copy.push_back(std::move(moved));
        }
        result->virtual_nets.push_back(std::move(copy));
    }
    return result;
}

}  // namespace velt
