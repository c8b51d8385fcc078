/*
 * Stores terminals and reads them back as binary records and as JSON. The binary record has a
 * fixed order without flags: the base part, the two routing layer numbers and the structure's
 * location. The structure is written through the stream or the store, and a missing one has its
 * own mark in each form, location 0 or JSON null.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "geometry/structure_records.h"
#include "hierarchy/terminal.h"
#include "technology/json_numbers.h"

namespace velt {

namespace {

// Top-level terminals of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Terminal> terminal_loader(TerminalTag);
constexpr uint8_t terminal_version = 0;

}  // namespace

// The pointer must not be null. Fields added or moved here need the same change in read_kvx, as
// nothing in the record names them.
void Terminal::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Terminal>& terminal,
                         ErrorHandler& error) {
    const Terminal& t = *terminal;
    stream.write_base(out, t, terminal_version, error);
    write_varint32(out, t.routing_layer.layer);
    write_varint32(out, t.routing_layer.datatype);
    // The structure is handed to the stream and only its location is kept here, so the record
    // itself stays short whatever the shape.
    write_varint(out, stream.write_object(t.structure, error));
}

std::shared_ptr<Terminal> Terminal::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto terminal = std::make_shared<Terminal>();
    if (!stream.read_base(TerminalTag, terminal_version, terminal->properties, error)) return nullptr;
    terminal->routing_layer.layer = static_cast<uint32_t>(stream.read_varint());
    terminal->routing_layer.datatype = static_cast<uint32_t>(stream.read_varint());
    const uint64_t location = stream.read_varint();
    // Covers the layer numbers as well as the location, so a record that ends early never yields a
    // half-read terminal.
    if (stream.truncated(error)) return nullptr;
    // Location 0 is the format's "none": a terminal without a structure, as its JSON form allows.
    if (location == 0) return terminal;
    terminal->structure = read_required<Structure>(stream, location, "Structure", error);
    // A location other than 0 promises a structure, so failing to read it fails the whole terminal
    // and does not pass for a missing one.
    if (!terminal->structure) return nullptr;
    return terminal;
}

nlohmann::json Terminal::to_json(const Terminal& terminal, Store& store, ErrorHandler& error) {
    return {{"type", int(TerminalTag)},
            {"type_version", "0.0"},
            {"routing_layer", nlohmann::json::array({terminal.routing_layer.layer, terminal.routing_layer.datatype})},
            {"structure", structure_to_json(store, terminal.structure, error)},
            {"properties", Properties::to_json(terminal.properties)}};
}

// Absent keys, or a routing layer with fewer than two entries, make at() throw; a wrong type tag
// gives null through the handler.
std::shared_ptr<Terminal> Terminal::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, TerminalTag, error)) return nullptr;
    auto terminal = std::make_shared<Terminal>();
    const nlohmann::json& layer = value.at("routing_layer");
    terminal->routing_layer.layer = json_to_uint32(layer.at(0), "routing_layer");
    terminal->routing_layer.datatype = json_to_uint32(layer.at(1), "routing_layer");
    const nlohmann::json& structure = value.at("structure");
    // JSON null leaves the pointer null, which is how a terminal without a structure comes back.
    if (!structure.is_null()) terminal->structure = structure_from_json(store, structure, error);
    read_json_properties(value, terminal->properties, error);
    return terminal;
}

}  // namespace velt
