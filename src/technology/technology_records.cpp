/*
 * Saves and loads a technology in two forms: a binary record whose fields are recognised by
 * position alone, and a JSON object whose members are looked up by key. Layers, extrusion
 * specifications and ports are separate objects; the binary record refers to them by stream
 * location, while the JSON arrays take whatever their own to_json returns. Both readers fill a
 * fresh object part by part and give up with a null result at the first part that cannot be read.
 * Parametric data go through the prototype held in config, which must be set before a technology
 * that has them can be loaded.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "core/config.h"
#include "core/parametric_data.h"
#include "technology/json_numbers.h"
#include "technology/technology.h"

namespace velt {

namespace {
constexpr uint8_t technology_version = Technology::kvx_version;

const char* const same_layer_twice = "A layer connection cannot name the same layer twice.";
const char* const no_prototype = "Parametric data cannot be read before the module is initialized.";

// Top-level technologies of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Technology> technology_loader(TechnologyTag);

template <class T>
void write_named(KvxStream& stream, ByteBuffer& out, const std::map<std::string, std::shared_ptr<T>>& map,
                 ErrorHandler& error) {
    // The callback stores the object in the stream and hands back its location, so the record
    // pairs a name with a location instead of embedding the object.
    write_named_locations(out, map, [&](const std::shared_ptr<T>& object) { return stream.write_object(object, error); });
}

// A name map of records; a name met twice keeps its first entry. False when a record cannot be read.
template <class T>
bool read_named(KvxStream& stream, std::map<std::string, std::shared_ptr<T>>& map, const char* type,
                ErrorHandler& error) {
    return read_named_locations(
        stream,
        [&](std::string key, uint64_t location) {
            // A null object ends the whole read at once; the entry is added after this test, so
            // the map holds no null specifications.
            auto object = stream.read_object<T>(location, error, true, type);
            if (!object) return false;
            map.emplace(std::move(key), std::move(object));
            return true;
        },
        error);
}

// Layer{2, 0} becomes [2, 0], the form that layer_from_json takes apart by position.
nlohmann::json layer_json(const Layer& layer) { return nlohmann::json::array({layer.layer, layer.datatype}); }

Layer layer_from_json(const nlohmann::json& value) {
    return Layer{json_to_uint32(value.at(0), "connected_layers"), json_to_uint32(value.at(1), "connected_layers")};
}

// Each entry is a [name, object] pair. For a repeated name emplace keeps the first object, yet the
// later one is still parsed, so a bad duplicate fails the load as well.
template <class T>
bool named_from_json(const nlohmann::json& value, const char* key, std::map<std::string, std::shared_ptr<T>>& map,
                     Store& store, ErrorHandler& error) {
    for (const nlohmann::json& entry : json_array_member(value, key)) {
        auto object = T::from_json(entry.at(1), store, error);
        if (!object) return false;
        map.emplace(entry.at(0).template get<std::string>(), std::move(object));
    }
    return true;
}

template <class T>
nlohmann::json named_to_json(const std::map<std::string, std::shared_ptr<T>>& map, Store& store, ErrorHandler& error) {
    // Starting from an explicit array makes an empty map come out as [] and not as null. The pairs
    // follow the map's order, sorted by name, so equal maps give entries in the same order.
    nlohmann::json result = nlohmann::json::array();
    for (const auto& [key, object] : map) result.push_back({key, T::to_json(*object, store, error)});
    return result;
}

}  // namespace

// The order of these writes is the format: read_kvx takes the fields back in the same sequence, so
// a field added, removed or moved here needs the same change there. The pointer is dereferenced at
// once and must not be null.
void Technology::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Technology>& technology,
                           ErrorHandler& error) {
    const Technology& t = *technology;
    stream.write_base(out, t, technology_version, error);
    write_string(out, t.name);
    write_string(out, t.version);
    write_named(stream, out, t.layers, error);
    write_varint(out, t.extrusion_specs.size());
    for (const auto& spec : t.extrusion_specs) write_varint(out, stream.write_object(spec, error));
    write_named(stream, out, t.ports, error);
    write_varint(out, t.connected_layers.size());
    // Four varints per connection: the pair (1, 0), (2, 0) is written as 1, 0, 2, 0. The set is
    // sorted, so the order does not depend on how connections were added.
    for (const auto& [a, b] : t.connected_layers)
        for (uint32_t number : {a.layer, a.datatype, b.layer, b.datatype}) write_varint32(out, number);
    Media::write_kvx(stream, out, t.background_media, error);
    // One byte tells the reader whether parametric data follow; without it the end of the record
    // would be ambiguous.
    if (t.parametric_data) {
        write_byte(out, 1);
        t.parametric_data->write_kvx(out, stream, error);
    } else {
        write_byte(out, 0);
    }
}

std::shared_ptr<Technology> Technology::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto technology = std::make_shared<Technology>();
    if (!stream.read_base(TechnologyTag, technology_version, technology->properties, error)) return nullptr;
    technology->name = stream.read_string();
    technology->version = stream.read_string();
    if (!read_named(stream, technology->layers, "LayerSpec", error)) return nullptr;
    const bool specs_read = read_locations(
        stream,
        [&](uint64_t location) {
            auto spec = stream.read_object<ExtrusionSpec>(location, error, true, "ExtrusionSpec");
            if (!spec) return false;
            // Appending keeps the stored order, which matters because update_from matches
            // extrusion specifications by position.
            technology->extrusion_specs.push_back(std::move(spec));
            return true;
        },
        error);
    if (!specs_read || !read_named(stream, technology->ports, "PortSpec", error)) return nullptr;
    uint64_t count = stream.read_varint();
    // The count is tested before it drives the loop; 4 matches the four varints of one connection,
    // each at least one byte long.
    if (stream.truncated(error) || !stream.check_count(count, 4, error)) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t numbers[4];
        for (uint32_t& number : numbers) number = static_cast<uint32_t>(stream.read_varint());
        // Checked for each connection before its numbers are used, so a pair cut short by the end
        // of the stream is not added.
        if (stream.truncated(error)) return nullptr;
        // The order of the two layers in the record does not matter, as add_connection puts the
        // smaller one first, and the set absorbs repeated pairs.
        if (!technology->add_connection(Layer{numbers[0], numbers[1]}, Layer{numbers[2], numbers[3]})) {
            error.error(same_layer_twice);
            return nullptr;
        }
    }
    if (!Media::read_kvx(technology->background_media, stream, error)) return nullptr;
    uint8_t flag = stream.read_byte();
    if (stream.truncated(error)) return nullptr;
    if (flag != 0) {
        // Needed just for records that carry parametric data; the others load without a prototype.
        if (!config.parametric_data_prototype) {
            error.error(no_prototype);
            return nullptr;
        }
        technology->parametric_data = config.parametric_data_prototype->read_kvx(stream, error);
        if (!technology->parametric_data || stream.truncated(error)) return nullptr;
    }
    return technology;
}

nlohmann::json Technology::to_json(const Technology& technology, Store& store, ErrorHandler& error) {
    nlohmann::json layers = named_to_json(technology.layers, store, error);
    nlohmann::json extrusions = nlohmann::json::array();
    for (const auto& spec : technology.extrusion_specs) extrusions.push_back(ExtrusionSpec::to_json(*spec, store, error));
    nlohmann::json ports = named_to_json(technology.ports, store, error);
    nlohmann::json parametric(nullptr);
    // The message set by the parametric data is kept if there is one; the general text fills in
    // when the call failed silently. The caller then gets a null JSON value.
    if (technology.parametric_data && !technology.parametric_data->to_json(parametric, store, error)) {
        if (!error.failed()) error.error("Error serializing technology parametric data.");
        return nlohmann::json(nullptr);
    }
    nlohmann::json connections = nlohmann::json::array();
    for (const auto& [a, b] : technology.connected_layers)
        connections.push_back(nlohmann::json::array({layer_json(a), layer_json(b)}));
    // Absent parametric data are still written, as null, because from_json fetches that member
    // with at(), which throws on a missing key.
    return {{"type", int(TechnologyTag)},
            {"type_version", "0.0"},
            {"name", technology.name},
            {"version", technology.version},
            {"layers", std::move(layers)},
            {"extrusion_specs", std::move(extrusions)},
            {"ports", std::move(ports)},
            {"connected_layers", std::move(connections)},
            {"background_media", Media::to_json(technology.background_media, store, error)},
            {"parametric_data", std::move(parametric)},
            {"properties", Properties::to_json(technology.properties)}};
}

std::shared_ptr<Technology> Technology::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, TechnologyTag, error)) return nullptr;
    auto technology = std::make_shared<Technology>();
    technology->name = value.at("name").get<std::string>();
    technology->version = value.at("version").get<std::string>();
    // Older documents call the pairs "connections".
    const nlohmann::json& pairs = json_array_member(value, value.contains("connected_layers") ? "connected_layers" : "connections");
    // A separate pass over the raw values, so that a layer paired with itself is reported before
    // numbers are converted or connections added.
    for (const nlohmann::json& pair : pairs) {
        if (pair.at(0) == pair.at(1)) {
            error.error(same_layer_twice);
            return nullptr;
        }
    }
    for (const nlohmann::json& pair : pairs) {
        if (!technology->add_connection(layer_from_json(pair.at(0)), layer_from_json(pair.at(1)))) {
            error.error(same_layer_twice);  // equal numbers written differently (1 and 1.0)
            return nullptr;
        }
    }
    Media::from_json(technology->background_media, value.at("background_media"), store, error);
    // Problems with the media are noticed through the handler, so it has to be asked before the
    // layers are read.
    if (error.failed()) return nullptr;
    if (!named_from_json(value, "layers", technology->layers, store, error)) return nullptr;
    for (const nlohmann::json& item : json_array_member(value, "extrusion_specs")) {
        auto spec = ExtrusionSpec::from_json(item, store, error);
        if (!spec) return nullptr;
        technology->extrusion_specs.push_back(std::move(spec));
    }
    if (!named_from_json(value, "ports", technology->ports, store, error)) return nullptr;
    const nlohmann::json& parametric = value.at("parametric_data");
    if (!parametric.is_null()) {
        if (config.parametric_data_prototype)
            technology->parametric_data = config.parametric_data_prototype->from_json(parametric, store, error);
        // Covers two cases: no prototype, where the pointer was never set and the general message
        // is used, and a failed parse, whose own message is kept.
        if (!technology->parametric_data) {
            if (!error.failed()) error.error("Error parsing technology parametric data.");
            return nullptr;
        }
    }
    read_json_properties(value, technology->properties, error);
    return technology;
}

}  // namespace velt
