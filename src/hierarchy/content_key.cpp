// Content keys of component hierarchies: what the connectivity caches find their entries by.
#include <algorithm>
#include <atomic>
#include <set>

#include "circuit/model.h"
#include "core/config.h"
#include "geometry/shape_support.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist_cache.h"
#include "hierarchy/port.h"
#include "hierarchy/record_bytes.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"
#include "technology/technology.h"

namespace velt {

namespace {

// Serialises a component hierarchy, with the settings that steer connectivity extraction, into a
// byte string used as a cache key. extraction_key builds on connectivity_key, which writes the
// grid, tolerance and technology sets and then enters append_component_key; that method and
// component_body_key call each other down the references. One ContentKeyState goes with the
// descent, numbering finished components and marking those still open. A false result at some
// depth means an incomplete key and is passed up until it lands in ConnectivityKey::cacheable.
// Strings, sets and maps are preceded by their length or count, so neighbouring fields cannot run
// together.
std::atomic<void (*)()> failure_hook{nullptr};

void word(std::string& key, uint64_t value) { append_key_int64(key, static_cast<int64_t>(value)); }
void identity(std::string& key, const void* object) { word(key, reinterpret_cast<uintptr_t>(object)); }
// The length goes first so that adjacent strings stay distinct: "ab" then "c" writes 2 ab 1 c,
// while "a" then "bc" writes 1 a 2 bc.
void text(std::string& key, const std::string& value) {
    word(key, value.size());
    key += value;
}
void layer_word(std::string& key, const Layer& layer) {
    word(key, layer.layer);
    word(key, layer.datatype);
}

void layer_set(std::string& key, const std::set<Layer>& layers) {
    word(key, layers.size());
    for (const Layer& layer : layers) layer_word(key, layer);
}

void pair_set(std::string& key, const std::set<LayerPair>& pairs) {
    word(key, pairs.size());
    for (const auto& [a, b] : pairs) {
        layer_word(key, a);
        layer_word(key, b);
    }
}

template <class T>
void optional_set(std::string& key, const std::optional<T>& value, void (*write)(std::string&, const T&)) {
    // The presence byte separates an unset option, which falls back on the technology, from an
    // empty set: the first writes 0, the second writes 1 and then a count of zero.
    key.push_back(value ? 1 : 0);
    if (value) write(key, *value);
}

void component_set(std::string& key, const std::set<std::shared_ptr<Component>>& components) {
    std::vector<uintptr_t> identities;
    identities.reserve(components.size());
    for (const auto& component : components) identities.push_back(reinterpret_cast<uintptr_t>(component.get()));
    // Sorting the addresses makes the bytes depend on which components are in the set, not on the
    // order they were visited in.
    std::sort(identities.begin(), identities.end());
    word(key, identities.size());
    for (uintptr_t value : identities) word(key, value);
}

// The object's own key, else the text of its records; false when those could not be written.
template <class T>
bool object_key(const std::shared_ptr<T>& object, std::string& key, ContentKeyState& state) {
    if (object->append_content_key(key, state.shared)) return true;
    std::string bytes;
    if (!record_bytes(object, bytes)) {
        // The hook is loaded once into a local, so another thread clearing it between the test and
        // the call cannot cause a call through null.
        if (void (*hook)() = failure_hook.load()) hook();
        return false;
    }
    text(key, bytes);
    return true;
}

// A map by name: the count, then each name with a presence byte and the object's key.
template <class Map>
bool named_objects_key(const Map& objects, std::string& key, ContentKeyState& state) {
    word(key, objects.size());
    for (const auto& [name, object] : objects) {
        text(key, name);
        key.push_back(object ? 1 : 0);
        if (object && !object_key(object, key, state)) return false;
    }
    return true;
}

bool component_body_key(const Component& component, std::string& key, ContentKeyState& state,
                        bool with_structures) {
    std::shared_ptr<Model> model = component.find_active_model(true);
    key.push_back(model && model->has_port_map() ? 1 : 0);
    // Without structures the key still covers terminals, ports and references, so a change of
    // plain geometry alone leaves these fields as they were.
    if (with_structures) {
        word(key, component.structures.size());
        for (const auto& [layer, structures] : component.structures) {
            layer_word(key, layer);
            word(key, structures.size());
            for (const auto& structure : structures) {
                key.push_back(structure ? 1 : 0);
                if (structure && !object_key(structure, key, state)) return false;
            }
        }
    }
    if (!named_objects_key(component.terminals, key, state)) return false;
    if (!named_objects_key(component.ports, key, state)) return false;
    if (!named_objects_key(component.ports3d, key, state)) return false;
    word(key, component.references.size());
    for (const auto& reference : component.references) {
        // A null reference still leaves its 0 byte, which keeps the bytes in step with the count
        // written before the loop.
        key.push_back(reference ? 1 : 0);
        if (!reference) continue;
        identity(key, reference.get());
        append_key_int64(key, reference->origin[0]);
        append_key_int64(key, reference->origin[1]);
        append_key_double(key, reference->rotation);
        append_key_double(key, reference->scaling);
        key.push_back(reference->x_reflection ? 1 : 0);
        word(key, reference->repetition.columns);
        word(key, reference->repetition.rows);
        append_key_int64(key, reference->repetition.spacing[0]);
        append_key_int64(key, reference->repetition.spacing[1]);
        key.push_back(reference->component ? 1 : 0);
        // The placement is written for each reference, but a component placed repeatedly has its
        // body written once; later placements get a short back-reference.
        if (reference->component && !append_component_key(*reference->component, key, state, with_structures))
            return false;
    }
    return true;
}

}  // namespace

void set_content_key_failure_hook(void (*hook)()) { failure_hook.store(hook); }

bool append_component_key(const Component& component, std::string& key, ContentKeyState& state,
                          bool with_structures) {
    auto keyed = state.keyed.find(&component);
    // A finished component is written as 1 and its number. If A places B twice, the first B is
    // written in full and numbered 0, the second becomes 1, 0, and A itself is numbered 1 when it
    // ends.
    if (keyed != state.keyed.end()) {
        key.push_back(1);
        word(key, keyed->second);
        return true;
    }
    // A component met again while its own body is still being written means that the references
    // form a cycle. Failing here ends the recursion and leaves the hierarchy without a usable key.
    if (!state.visiting.insert(&component).second) return false;
    key.push_back(0);
    identity(key, &component);
    text(key, component.name);
    const bool complete = component_body_key(component, key, state, with_structures);
    state.visiting.erase(&component);
    // Numbers are given on completion, so children come before their parents. An incomplete
    // component gets none, because a back-reference must point at a fully written body.
    if (complete) state.keyed.emplace(&component, state.keyed.size());
    return complete;
}

bool connectivity_key(const Component& component, std::string& key, bool with_structures) {
    identity(key, &component);
    append_key_int64(key, config.grid);
    append_key_int64(key, config.tolerance);
    if (component.technology) {
        layer_set(key, component.technology->layers_with_flag(Technology::LayerFlag::Conductive));
        layer_set(key, component.technology->layers_with_flag(Technology::LayerFlag::DeviceMarker));
        pair_set(key, component.technology->connected_layers);
    } else {
        // Three zero counts take the place of the three sets, so the fields that follow keep their
        // positions.
        word(key, 0);
        word(key, 0);
        word(key, 0);
    }
    ContentKeyState state;
    return append_component_key(component, key, state, with_structures);
}

ConnectivityKey extraction_key(const Component& component, const ConnectivityOptions& options) {
    ConnectivityKey result;
    result.cacheable = connectivity_key(component, result.key, true);
    // The key holds just a partial prefix at this point, so callers must test cacheable before
    // using it.
    if (!result.cacheable) return result;
    std::string& key = result.key;
    optional_set(key, options.conductive_layers, layer_set);
    optional_set(key, options.connected_layers, pair_set);
    optional_set(key, options.device_layers, layer_set);
    layer_set(key, options.excluded_layers);
    pair_set(key, options.excluded_layer_connections);
    key.push_back(options.connect_by_abutment ? 1 : 0);
    component_set(key, options.black_boxes);
    component_set(key, options.conductive_components);
    return result;
}

}  // namespace velt
