/*
 * Saves 3D ports as a binary record or a JSON object and rebuilds them from either. The port
 * itself owns the type, center, input vector and properties; what remains belongs to its mode. In
 * the binary form the port's part comes first and PortMode handles the tail, so writer and reader
 * must keep one field order. In JSON the mode's keys lie flat beside the port's, and the type tag
 * picks which set is read. Both readers pass their values to from_stored and attach the properties
 * afterwards. Unusable input ends in a null pointer or, for missing JSON keys, in an exception.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "geometry/point_records.h"
#include "geometry/structure_records.h"
#include "solid/port3d.h"
#include "technology/json_numbers.h"

namespace velt {

namespace {

// Given to both write_base and read_base, so the two sides agree on it. The JSON form carries its
// own "type_version" text instead.
constexpr uint8_t port3d_version = 0;

// Both tags load the same class, so there is one loader object per tag. Nothing here refers to
// them again: their construction at static initialization is their whole use, hence the
// maybe_unused.
[[maybe_unused]] const TopLevelLoader<Port3D> fiber_port_loader(FiberPortTag);
[[maybe_unused]] const TopLevelLoader<Port3D> gaussian_port_loader(GaussianPortTag);

// Any other value, including one that is not a string, gives PolarizationNone without an error.
// That covers the empty text that to_json writes for a mode with no polarization.
int32_t polarization_from_json(const nlohmann::json& value) {
    if (value == "TE") return FiberMode::PolarizationTE;
    if (value == "TM") return FiberMode::PolarizationTM;
    return FiberMode::PolarizationNone;
}

// Missing keys and short arrays throw through at(), while a structure or medium that cannot be
// read gives a null pointer. The caller has to be ready for both.
std::shared_ptr<PortMode> fiber_mode_from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    auto mode = std::make_shared<FiberMode>();
    // Braced lists are evaluated left to right, so the width is converted, and any fault in it
    // raised, before the height.
    mode->size = {json_to_int64(value.at("size").at(0)), json_to_int64(value.at("size").at(1))};
    const nlohmann::json& limits = value.at("extrusion_limits");
    mode->extrusion_limits = {json_to_int64(limits.at(0)), json_to_int64(limits.at(1))};
    mode->target_neff = json_to_double(value.at("target_neff"));
    mode->num_modes = json_to_uint32(value.at("num_modes"), "num_modes");
    mode->added_solver_modes = json_to_uint32(value.at("added_solver_modes"), "added_solver_modes");
    mode->polarization = polarization_from_json(value.at("polarization"));
    const nlohmann::json& entries = value.at("cross_section");
    // The loop below would also accept other types: nlohmann iterates null as zero items and an
    // object by its values. Without this check a null cross-section would pass as an empty one.
    if (!entries.is_array())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be array, but is ") + entries.type_name() + " for 'cross_section'", &entries);
    for (const nlohmann::json& item : entries) {
        CrossSectionEntry entry;
        entry.structure = structure_from_json(store, item.at(0), error);
        // Returning here keeps the rule that a CrossSectionEntry has neither pointer empty; other
        // code dereferences both without testing them.
        if (!entry.structure) return nullptr;
        entry.medium = medium_from_json(store, item.at(1), error);
        if (!entry.medium) return nullptr;
        mode->cross_section.push_back(std::move(entry));
    }
    return mode;
}

// Keys are read one statement at a time (function arguments have no order), so that a record
// with several faults raises the first key's.
std::shared_ptr<PortMode> gaussian_mode_from_json(const nlohmann::json& value) {
    auto mode = std::make_shared<GaussianMode>();
    mode->waist_radius = json_to_double(value.at("waist_radius"));
    mode->waist_position = json_to_double(value.at("waist_position"));
    mode->polarization_angle = json_to_double(value.at("polarization_angle"));
    mode->field_tolerance = json_to_double(value.at("field_tolerance"));
    return mode;
}

}  // namespace

void Port3D::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Port3D>& port,
                       ErrorHandler& error) {
    // The order is base, three signed varints, three doubles, then the mode. read_kvx takes them
    // back in this order, and the record has no field names to recover from a change on one side.
    stream.write_base(out, *port, port3d_version, error);
    for (int64_t value : port->center) write_signed_varint(out, value);
    for (double value : port->input_vector) write_double(out, value);
    PortMode::write_kvx(stream, out, *port->mode, error);
}

std::shared_ptr<Port3D> Port3D::read_kvx(KvxStream& stream, ErrorHandler& error) {
    uint8_t tag = stream.peek_type();
    // A tag that is neither port type is paired with the Gaussian tag, which leaves it to
    // read_base to compare the two and refuse the record.
    uint8_t expected = tag == FiberPortTag ? uint8_t(FiberPortTag) : uint8_t(GaussianPortTag);
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(expected, port3d_version, properties, error)) return nullptr;
    std::array<int64_t, 3> center{};
    for (int64_t& value : center) value = stream.read_signed_varint();
    std::array<double, 3> input_vector{};
    for (double& value : input_vector) value = stream.read_double();
    // The six reads above are not checked one by one. This single test stops zeros or leftovers
    // from a short record before the mode is parsed.
    if (stream.truncated(error)) return nullptr;
    std::shared_ptr<PortMode> mode = PortMode::read_kvx(stream, error);
    if (!mode) return nullptr;
    auto port = from_stored(center, input_vector, std::move(mode));
    port->properties = std::move(properties);
    return port;
}

nlohmann::json Port3D::to_json(const Port3D& port, Store& store, ErrorHandler& error) {
    nlohmann::json value = {
        {"type", int(port.type_tag)},
        {"type_version", "0.0"},
        {"center", {port.center[0], port.center[1], port.center[2]}},
        {"input_vector", {port.input_vector[0], port.input_vector[1], port.input_vector[2]}},
        {"properties", Properties::to_json(port.properties)}};
    // The kind decides which static_cast is valid. The Gaussian branch returns early, so the code
    // after it can assume a fiber mode.
    if (port.mode->kind == PortMode::GaussianKind) {
        const auto& mode = static_cast<const GaussianMode&>(*port.mode);
        value["waist_radius"] = mode.waist_radius;
        value["waist_position"] = mode.waist_position;
        value["polarization_angle"] = mode.polarization_angle;
        value["field_tolerance"] = mode.field_tolerance;
        return value;
    }
    const auto& mode = static_cast<const FiberMode&>(*port.mode);
    // Made an array explicitly, because a default json value is null: an empty cross-section must
    // be written as [] for fiber_mode_from_json to accept it.
    nlohmann::json entries = nlohmann::json::array();
    // An entry becomes a two-element array, structure at 0 and medium at 1, the positions the
    // reader uses.
    for (const CrossSectionEntry& entry : mode.cross_section)
        entries.push_back({structure_to_json(store, entry.structure, error), medium_to_json(store, entry.medium, error)});
    value["size"] = {mode.size[0], mode.size[1]};
    value["extrusion_limits"] = {mode.extrusion_limits[0], mode.extrusion_limits[1]};
    value["target_neff"] = mode.target_neff;
    value["num_modes"] = mode.num_modes;
    value["added_solver_modes"] = mode.added_solver_modes;
    value["polarization"] = fiber_polarization_name(mode.polarization);
    value["cross_section"] = std::move(entries);
    return value;
}

std::shared_ptr<Port3D> Port3D::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    uint8_t tag = json_type_tag(value);
    std::shared_ptr<PortMode> mode;
    // The mode is read before the center and the input vector, so in a record with several faults
    // those of the mode come out first.
    if (tag == FiberPortTag) {
        mode = fiber_mode_from_json(value, store, error);
        if (!mode) return nullptr;
    } else if (tag == GaussianPortTag) {
        mode = gaussian_mode_from_json(value);
    } else {
        error.error("Expected type 'FiberPort' or 'GaussianPort', found '" + type_name(tag) + "'.");
        return nullptr;
    }
    const nlohmann::json& center = value.at("center");
    const nlohmann::json& vector = value.at("input_vector");
    const std::array<int64_t, 3> stored_center{json_to_int64(center.at(0)), json_to_int64(center.at(1)),
                                               json_to_int64(center.at(2))};
    const std::array<double, 3> stored_vector{json_to_double(vector.at(0)), json_to_double(vector.at(1)),
                                              json_to_double(vector.at(2))};
    auto port = from_stored(stored_center, stored_vector, std::move(mode));
    // Properties are read straight into the finished port, since from_stored takes only the
    // geometry and the mode.
    read_json_properties(value, port->properties, error);
    return port;
}

nlohmann::json port3d_to_json(Store& store, const std::shared_ptr<Port3D>& port, ErrorHandler& error) {
    return held_to_json(store, port, error);
}

std::shared_ptr<Port3D> port3d_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    return Port3D::from_json(value, store, error);
}

}  // namespace velt
