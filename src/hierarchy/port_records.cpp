/*
 * Saves and loads a port in two forms, a binary record and a JSON object. The binary reader must
 * take the fields in exactly the order the writer put them, with the flag byte telling whether a
 * bend radius is present; the JSON reader finds fields by key. Both loaders need the specification
 * and return null when it cannot be read. JSON loading has two steps, so a caller that already
 * holds the specification can start at the second.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "geometry/point_records.h"
#include "hierarchy/port.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

// Top-level ports of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Port> port_loader(PortTag);
constexpr uint8_t port_version = 0;

// These bits are stored in records, so renumbering one changes the meaning of data already
// written. An extended port with a bend radius is stored as 1 + 4 = 5.
enum PortFlags : uint8_t {
    IsExtended = 1,
    IsInverted = 2,
    HasBendRadius = 4,
};

}  // namespace

// `port` must not be null; it is dereferenced at once.
void Port::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Port>& port, ErrorHandler& error) {
    const Port& p = *port;
    stream.write_base(out, p, port_version, error);
    uint8_t flags = (p.extended ? IsExtended : 0) | (p.inverted ? IsInverted : 0) |
                    (p.bend_radius != 0 ? HasBendRadius : 0);
    write_byte(out, flags);
    write_signed_varint(out, p.center[0]);
    write_signed_varint(out, p.center[1]);
    write_double(out, p.input_direction);
    // A zero radius takes no space in the record; the reader puts the zero back.
    if (flags & HasBendRadius) write_signed_varint(out, p.bend_radius);
    write_varint(out, stream.write_object(p.spec, error));
}

std::shared_ptr<Port> Port::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(PortTag, port_version, properties, error)) return nullptr;
    const uint8_t flags = stream.read_byte();
    IntVec2 center;
    center[0] = stream.read_signed_varint();
    center[1] = stream.read_signed_varint();
    const double direction = stream.read_double();
    // Reading a radius without the flag would consume bytes that belong to the specification.
    const int64_t bend_radius = (flags & HasBendRadius) ? stream.read_signed_varint() : 0;
    auto spec = read_required_here<PortSpec>(stream, "PortSpec", error);
    if (!spec) return nullptr;
    auto port = std::make_shared<Port>(center, direction, std::move(spec), (flags & IsExtended) != 0,
                                       (flags & IsInverted) != 0, bend_radius);
    port->properties = std::move(properties);
    return port;
}

nlohmann::json Port::to_json(const Port& port, Store& store, ErrorHandler& error) {
    return {{"type", int(PortTag)},
            {"type_version", "0.0"},
            {"center", nlohmann::json::array({port.center[0], port.center[1]})},
            {"input_direction", port.input_direction},
            {"bend_radius", port.bend_radius},
            {"spec", port.spec ? PortSpec::to_json(*port.spec, store, error) : nlohmann::json()},
            {"extended", port.extended ? 1 : 0},
            {"inverted", port.inverted ? 1 : 0},
            {"properties", Properties::to_json(port.properties)}};
}

std::shared_ptr<Port> Port::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, PortTag, error)) return nullptr;
    auto spec = PortSpec::from_json(value.at("spec"), store, error);
    if (!spec) return nullptr;
    return from_json_with_spec(value, std::move(spec), error);
}

// Checks neither the record type nor `spec`, which from_json has done before calling. The five
// fields fetched here with `at` must be present, since nlohmann's `at` throws on a missing key.
std::shared_ptr<Port> Port::from_json_with_spec(const nlohmann::json& value, std::shared_ptr<PortSpec> spec,
                                                ErrorHandler& error) {
    const IntVec2 center = json_to_int_pair(value.at("center"));
    const double direction = json_to_double(value.at("input_direction"));
    const int64_t bend_radius = json_to_int64(value.at("bend_radius"));
    const bool extended = bool_from_json(value.at("extended"));
    const bool inverted = bool_from_json(value.at("inverted"));
    auto port = std::make_shared<Port>(center, direction, std::move(spec), extended, inverted, bend_radius);
    read_json_properties(value, port->properties, error);
    return port;
}

}  // namespace velt
