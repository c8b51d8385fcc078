/*
 * Stores port specifications and loads them again, in a compact binary stream and as JSON. The
 * binary fields carry no tags, so the reader has to consume them in the order the writer produced
 * them, guided by a flag byte that tells which optional fields follow. Positional profiles keep
 * their 0xFF keys in the binary form, but in JSON their place in the array stands for the index.
 * Loaders return null when they give up; malformed JSON can also surface as an exception from the
 * JSON library.
 */
#include <algorithm>
#include <vector>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "core/interpolator.h"
#include "geometry/point_records.h"
#include "technology/json_numbers.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

// Top-level port specifications of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<PortSpec> port_spec_loader(PortSpecTag);
// The writer and the reader hand this same number to the base record functions, so a change here
// affects both directions.
constexpr uint8_t port_spec_version = 0;

// The values are single bits that combine in one byte: a port with added modes and an electrical
// part without impedance stores 2 + 8 = 10. They are part of the stored format, so renumbering
// them would misread existing data.
enum : uint8_t {
    FlagRadius = 1,
    FlagAddedModes = 2,
    FlagPolarization = 4,
    FlagElectrical = 8,
    FlagImpedance = 16,
};

// A profile needs at least a key length and four numbers of one byte each.
constexpr uint64_t min_profile_bytes = 5;

const char* polarization_name(uint32_t code) {
    return code == PolarizationTE ? "TE" : code == PolarizationTM ? "TM" : "";
}

// Inverse of polarization_name. The empty string written for no polarization matches neither name
// and so comes back as PolarizationNone.
uint32_t polarization_from_json(const nlohmann::json& value) {
    if (value == "TE") return PolarizationTE;
    if (value == "TM") return PolarizationTM;
    return PolarizationNone;
}

// Coordinates are written as raw database units, unlike the user units of to_string, so no
// rounding takes place.
nlohmann::json points_to_json(const Ring& points) {
    nlohmann::json array = nlohmann::json::array();
    for (const IntVec2& p : points) array.push_back({p[0], p[1]});
    return array;
}

// A required array of [x, y] points.
Ring points_from_json(const nlohmann::json& value, const char* key) {
    // The check has to come before the loop: iterating a null JSON value yields nothing, so a null
    // path would otherwise pass for an empty one, which means "automatic".
    if (!value.is_array())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be array, but is ") + value.type_name() + " for '" + key + "'", &value);
    Ring points;
    points.reserve(value.size());
    for (const nlohmann::json& point : value) points.push_back(json_to_int_pair(point));
    return points;
}

// Positional keys in index order: the decimal indices have no leading zeros, so a shorter key
// is a smaller index.
std::vector<const std::pair<const std::string, PathProfile>*> in_index_order(
    const std::map<std::string, PathProfile>& profiles) {
    std::vector<const std::pair<const std::string, PathProfile>*> order;
    order.reserve(profiles.size());
    for (const auto& entry : profiles) order.push_back(&entry);
    // With eleven profiles the map yields the indices 0, 1, 10, 2 and so on up to 9; sorting by
    // key length moves 10 to the end. The sort must be stable, because keys of equal length are
    // already in numeric order and compare as equal here. The pointers refer to map entries, so
    // the map must outlive the result unchanged.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->first.size() < b->first.size(); });
    return order;
}
}  // namespace

bool narrow_stored_mode_counts(uint64_t stored_modes, uint64_t stored_added_modes, uint32_t& num_modes,
                               uint32_t& added_solver_modes, ErrorHandler& error) {
    // Both numbers are tested before either field is assigned, so a refusal leaves the pair as it
    // was. 4294967295 is the largest count accepted.
    if (stored_modes > UINT32_MAX || stored_added_modes > UINT32_MAX) {
        error.error("Number of modes out of range: invalid or corrupted file.");
        return false;
    }
    num_modes = static_cast<uint32_t>(stored_modes);
    added_solver_modes = static_cast<uint32_t>(stored_added_modes);
    return true;
}

// Writes the base record, the flag byte and then the fields. The specification must not be null,
// as it is dereferenced at once. Any change in order or condition here needs the same change in
// read_kvx.
void PortSpec::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<PortSpec>& spec,
                         ErrorHandler& error) {
    const PortSpec& s = *spec;
    stream.write_base(out, s, port_spec_version, error);
    const ElectricalSpec* electrical = s.electrical_spec.get();
    // The impedance bit is set only together with the electrical bit, which matches the reader,
    // who looks for an impedance only inside the electrical part. An omitted radius or mode count
    // reads back as 0.
    uint8_t flags = (s.default_radius > 0 ? FlagRadius : 0) | (s.added_solver_modes ? FlagAddedModes : 0) |
                    (s.polarization ? FlagPolarization : 0) | (electrical ? FlagElectrical : 0) |
                    (electrical && electrical->impedance ? FlagImpedance : 0);
    write_byte(out, flags);
    write_string(out, s.description);
    write_signed_varint(out, s.width);
    write_signed_varint(out, s.limits[0]);
    write_signed_varint(out, s.limits[1]);
    if (flags & FlagRadius) write_signed_varint(out, s.default_radius);
    write_varint32(out, s.num_modes);
    if (flags & FlagAddedModes) write_varint32(out, s.added_solver_modes);
    if (flags & FlagPolarization) write_byte(out, static_cast<uint8_t>(s.polarization));
    write_double(out, s.target_neff);
    write_varint(out, s.path_profiles.size());
    // Keys are stored as they are, including the 0xFF prefix, so named() gives the same answer
    // after loading and no separate marker is needed.
    for (const auto& [key, profile] : s.path_profiles) {
        write_string(out, key);
        write_signed_varint(out, profile.width);
        write_signed_varint(out, profile.offset);
        write_varint32(out, profile.layer.layer);
        write_varint32(out, profile.layer.datatype);
    }
    if (electrical) {
        write_point_list(out, electrical->voltage_path);
        write_point_list(out, electrical->current_path);
        // The impedance is written as an object of its own, and this record holds just the number
        // write_object returns, which the reader uses as the object's location.
        if (electrical->impedance) write_varint(out, stream.write_object(electrical->impedance, error));
    }
}

std::shared_ptr<PortSpec> PortSpec::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto spec = std::make_shared<PortSpec>();
    if (!stream.read_base(PortSpecTag, port_spec_version, spec->properties, error)) return nullptr;
    uint8_t flags = stream.read_byte();
    spec->description = stream.read_string();
    spec->width = stream.read_signed_varint();
    spec->limits[0] = stream.read_signed_varint();
    spec->limits[1] = stream.read_signed_varint();
    if (flags & FlagRadius) spec->default_radius = stream.read_signed_varint();
    // Both counts are read at 64 bits and narrowed afterwards, so that an oversized value is
    // refused instead of being cut to its low 32 bits. Without the flag the added modes take 0.
    const uint64_t num_modes = stream.read_varint();
    const uint64_t added_modes = (flags & FlagAddedModes) ? stream.read_varint() : 0;
    if (!narrow_stored_mode_counts(num_modes, added_modes, spec->num_modes, spec->added_solver_modes, error))
        return nullptr;
    if (flags & FlagPolarization) spec->polarization = stream.read_byte();
    spec->target_neff = stream.read_double();
    uint64_t count = stream.read_varint();
    // The count comes from the stored data, so truncation and the least size of an entry are
    // checked before the loop relies on it.
    if (stream.truncated(error) || !stream.check_count(count, min_profile_bytes, error)) return nullptr;
    // The loop also stops once the input fails, and the truncation check at the end then rejects
    // the partly filled specification.
    for (uint64_t i = 0; i < count && !stream.input.failed(); ++i) {
        std::string key = stream.read_string();
        PathProfile profile;
        profile.width = stream.read_signed_varint();
        profile.offset = stream.read_signed_varint();
        profile.layer.layer = static_cast<uint32_t>(stream.read_varint());
        profile.layer.datatype = static_cast<uint32_t>(stream.read_varint());
        // When a key is repeated, emplace keeps the first profile.
        spec->path_profiles.emplace(std::move(key), profile);
    }
    if (flags & FlagElectrical) {
        auto electrical = std::make_shared<ElectricalSpec>();
        electrical->voltage_path = read_point_list(stream, error);
        // The point lists report trouble through the error handler, so it is checked after each
        // list, before the next bytes are interpreted.
        if (error.failed()) return nullptr;
        electrical->current_path = read_point_list(stream, error);
        if (error.failed()) return nullptr;
        if (flags & FlagImpedance) {
            uint64_t location = stream.read_varint();
            // A location cut short must not be followed, hence the check between reading the
            // number and loading the object.
            if (stream.truncated(error)) return nullptr;
            electrical->impedance = stream.read_object<Interpolator>(location, error, true, "Interpolator");
            if (!electrical->impedance) return nullptr;
        }
        spec->electrical_spec = std::move(electrical);
    }
    if (stream.truncated(error)) return nullptr;
    return spec;
}

// The JSON library turns a brace list into an object when its elements are pairs starting with a
// string, and into an array otherwise. The outer list therefore becomes an object, and the layer
// becomes [layer, datatype].
nlohmann::json path_profile_to_json(const PathProfile& profile) {
    return {{"width", profile.width},
            {"offset", profile.offset},
            {"layer", {profile.layer.layer, profile.layer.datatype}}};
}

nlohmann::json PortSpec::to_json(const PortSpec& spec, Store& store, ErrorHandler& error) {
    nlohmann::json profiles = nlohmann::json::array();
    if (spec.named()) {
        for (const auto& [key, profile] : spec.path_profiles) {
            nlohmann::json item = path_profile_to_json(profile);
            item["name"] = key;
            profiles.push_back(std::move(item));
        }
    } else {
        // Positional entries carry no "name", and from_json numbers them by their place in the
        // array. Writing them in plain map order would turn index 10 into index 2 after loading.
        for (const auto* entry : in_index_order(spec.path_profiles)) profiles.push_back(path_profile_to_json(entry->second));
    }
    // A missing electrical part is written as an explicit null, which from_json treats like an
    // absent key.
    nlohmann::json electrical(nullptr);
    if (const ElectricalSpec* e = spec.electrical_spec.get()) {
        electrical = {{"voltage_path", points_to_json(e->voltage_path)},
                      {"current_path", points_to_json(e->current_path)},
                      {"impedance", e->impedance ? Interpolator::to_json(*e->impedance, store, error)
                                                 : nlohmann::json(nullptr)}};
    }
    return {{"type", int(PortSpecTag)},
            {"type_version", "0.0"},
            {"description", spec.description},
            {"width", spec.width},
            {"limits", {spec.limits[0], spec.limits[1]}},
            {"default_radius", spec.default_radius},
            {"num_modes", spec.num_modes},
            {"added_solver_modes", spec.added_solver_modes},
            {"polarization", polarization_name(spec.polarization)},
            {"target_neff", spec.target_neff},
            {"path_profiles", std::move(profiles)},
            {"electrical_spec", std::move(electrical)},
            {"properties", Properties::to_json(spec.properties)}};
}

// Fields fetched with at() are required: a missing one throws instead of reporting through the
// error handler. A wrong type tag or an impedance that fails to load gives null.
std::shared_ptr<PortSpec> PortSpec::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, PortSpecTag, error)) return nullptr;
    auto spec = std::make_shared<PortSpec>();
    spec->description = value.at("description").get<std::string>();
    spec->width = json_to_int64(value.at("width"));
    spec->limits = {json_to_int64(value.at("limits").at(0)), json_to_int64(value.at("limits").at(1))};
    spec->default_radius = json_to_int64(value.at("default_radius"));
    spec->num_modes = json_to_uint32(value.at("num_modes"), "num_modes");
    spec->added_solver_modes = json_to_uint32(value.at("added_solver_modes"), "added_solver_modes");
    spec->polarization = polarization_from_json(value.at("polarization"));
    spec->target_neff = json_to_double(value.at("target_neff"));

    bool first = true, by_name = false;
    uint64_t index = 0;
    for_each_json_item(value.at("path_profiles"), [&](const nlohmann::json& item) {
        // The first item decides for the whole list. In a named list a later item without "name"
        // throws; in a positional list a later name is ignored.
        if (first) by_name = item.is_object() && item.contains("name");
        first = false;
        PathProfile profile;
        profile.width = json_to_int64(item.at("width"));
        profile.offset = json_to_int64(item.at("offset"));
        const nlohmann::json& layer = item.at("layer");
        profile.layer.layer = json_to_uint32(layer.at(0), "layer");
        profile.layer.datatype = json_to_uint32(layer.at(1), "layer");
        std::string key = by_name ? item.at("name").get<std::string>() : positional_key(index);
        // The index advances with each item, so the third positional profile gets the key 0xFF
        // followed by "2".
        ++index;
        spec->path_profiles.emplace(std::move(key), profile);
    });

    auto found = value.find("electrical_spec");
    if (found != value.end() && !found->is_null()) {
        auto electrical = std::make_shared<ElectricalSpec>();
        electrical->voltage_path = points_from_json(found->at("voltage_path"), "voltage_path");
        electrical->current_path = points_from_json(found->at("current_path"), "current_path");
        const nlohmann::json& impedance = found->at("impedance");
        if (!impedance.is_null()) {
            electrical->impedance = Interpolator::from_json(impedance, store, error);
            // The field was present and not null, so a null result means loading failed, and the
            // port is given up rather than returned without its impedance.
            if (!electrical->impedance) return nullptr;
        }
        spec->electrical_spec = std::move(electrical);
    }
    read_json_properties(value, spec->properties, error);
    return spec;
}

}  // namespace velt
