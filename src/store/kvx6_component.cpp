// Legacy component records: one component with its ports, terminals, models, layout and the
// references that carry the hierarchy below it.
#include "core/parametric_data.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "store/kvx6_stream.h"

namespace velt {

namespace {

// Runs of references to kind K by layer, appended in file order.
template <uint8_t K, class Map>
bool read_layers(Kvx6Stream& stream, Map& layers, ErrorHandler& error) {
    uint64_t count = stream.read_varint();
    // A layer, a datatype and an item count.
    if (!stream.check_count(count, 3)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        Layer layer = stream.read_layer();
        uint64_t items = stream.read_varint();
        if (!stream.check_count(items, 1)) return false;
        if (items == 0) continue;
        auto& list = layers[layer];
        for (uint64_t k = 0; k < items; ++k) {
            auto item = stream.read<K>(error);
            if (!item) return false;
            list.push_back(std::move(item));
        }
    }
    return true;
}

bool read_references(Kvx6Stream& stream, Component& component, ErrorHandler& error) {
    uint64_t count = stream.read_varint();
    if (!stream.check_count(count, 1)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        auto reference = stream.read<Kvx6Stream::ReferenceKind>(error);
        if (!reference) return false;
        // These versions keep a virtual connection with one of the references it joins.
        auto connections = stream.reference_connections.find(reference.get());
        if (connections != stream.reference_connections.end() && connections->second)
            component.virtual_connections.insert(component.virtual_connections.end(),
                                                 connections->second->begin(), connections->second->end());
        component.references.push_back(std::move(reference));
    }
    return true;
}

}  // namespace

std::shared_ptr<Component> Kvx6Stream::read_component(ErrorHandler& error) {
    std::string name = read_string();
    auto technology = read<TechnologyKind>(error);
    if (!technology) return nullptr;
    auto component = std::make_shared<Component>(std::move(name), std::move(technology));
    Component& c = *component;
    // Terminals come without their structures (the layout lists those itself) and models
    // without changing the active names, which are read as stored.
    const Layer no_layer;
    if (!read_named<PortKind>(
            [&](std::shared_ptr<Port> port, const std::string& n) { c.add_port(std::move(port), n); },
            error) ||
        !read_named<Port3DKind>(
            [&](std::shared_ptr<Port3D> port, const std::string& n) { c.add_port3d(std::move(port), n); },
            error) ||
        !read_named<TerminalKind>(
            [&](std::shared_ptr<Terminal> terminal, const std::string& n) {
                c.add_terminal(std::move(terminal), n, false, no_layer);
            },
            error))
        return nullptr;
    read_varint();  // reserved
    if (!read_named<ModelKind>(
            [&](std::shared_ptr<Model> model, const std::string& n) { c.add_model(std::move(model), n, false, false); },
            error))
        return nullptr;
    c.active_optical_model_name = read_string();
    if (version >= 3) c.active_electrical_model_name = read_string();
    if (!read_layers<StructureKind>(*this, c.structures, error) || !read_layers<LabelKind>(*this, c.labels, error) ||
        !read_references(*this, c, error))
        return nullptr;
    if (!read_parametric_data(c.parametric_data, error)) return nullptr;
    read_properties(c);
    return component;
}

}  // namespace velt
