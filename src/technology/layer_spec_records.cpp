/*
 * Converts layer specifications to and from a compact binary record and a JSON object. In the
 * binary form a flags byte ahead of the fields tells the reader which minimums follow, so writer
 * and reader must keep the same field order and flag bits. The JSON form spells the fields out by
 * key, and its reader leaves defaults where optional keys are absent.
 */
#include <cstring>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "geometry/point_records.h"
#include "technology/json_numbers.h"
#include "technology/layer_spec.h"

namespace velt {

namespace {
// Version 0 has no flags byte; version 1 adds the flags; version 2 adds the minimums.
constexpr uint8_t layer_spec_version = 2;

// Single bits, so they can be joined: a conductive layer with a minimum width of 50 and nothing
// else set stores 1 + 4 = 5.
enum : uint8_t { FlagConductive = 1, FlagDeviceMarker = 2, FlagMinWidth = 4, FlagMinSpacing = 8 };

// Top-level layer specifications of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<LayerSpec> layer_spec_loader(LayerSpecTag);
}  // namespace

void LayerSpec::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<LayerSpec>& spec,
                          ErrorHandler& error) {
    const LayerSpec& s = *spec;
    stream.write_base(out, s, layer_spec_version, error);
    // A minimum of 0 or less means none, so its bit stays clear and no value is written; it reads
    // back as 0.
    uint8_t flags = (s.conductive ? FlagConductive : 0) | (s.device_marker ? FlagDeviceMarker : 0) |
                    (s.min_width > 0 ? FlagMinWidth : 0) | (s.min_spacing > 0 ? FlagMinSpacing : 0);
    write_byte(out, flags);
    write_varint32(out, s.layer.layer);
    write_varint32(out, s.layer.datatype);
    write_string(out, s.description);
    for (uint8_t byte : s.color) write_byte(out, byte);
    write_byte(out, static_cast<uint8_t>(s.pattern));
    if (flags & FlagMinWidth) write_signed_varint(out, s.min_width);
    if (flags & FlagMinSpacing) write_signed_varint(out, s.min_spacing);
}

std::shared_ptr<LayerSpec> LayerSpec::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto spec = std::make_shared<LayerSpec>();
    if (!stream.read_base(LayerSpecTag, layer_spec_version, spec->properties, error)) return nullptr;
    uint8_t version = stream.type_versions[LayerSpecTag];
    // Reading a flags byte from a version 0 record would swallow the start of the layer number and
    // shift the fields after it.
    uint8_t flags = version >= 1 ? stream.read_byte() : 0;
    spec->conductive = flags & FlagConductive;
    spec->device_marker = flags & FlagDeviceMarker;
    spec->layer.layer = static_cast<uint32_t>(stream.read_varint());
    spec->layer.datatype = static_cast<uint32_t>(stream.read_varint());
    spec->description = stream.read_string();  // its length is checked against the data first
    for (uint8_t& byte : spec->color) byte = stream.read_byte();
    spec->pattern = stream.read_byte();  // kept as read, even above the named patterns
    // No minimums follow in a version 1 record, so bits 4 and 8 are ignored there and both
    // minimums stay 0.
    if (version >= 2) {
        if (flags & FlagMinWidth) spec->min_width = stream.read_signed_varint();
        if (flags & FlagMinSpacing) spec->min_spacing = stream.read_signed_varint();
    }
    // One check after the last field covers the reads above, so a record cut short gives null and
    // not a half-filled specification.
    if (stream.truncated(error)) return nullptr;
    return spec;
}

void layer_pattern_from_json(const nlohmann::json& value, uint32_t& pattern) {
    const std::string name = value.get<std::string>();
    // Set ahead of the search so that an unknown name ends as solid.
    pattern = PatternSolid;
    for (uint32_t i = 0; i < layer_pattern_count; ++i)
        if (name == layer_pattern_names[i]) {
            pattern = i;
            return;
        }
}

nlohmann::json LayerSpec::to_json(const LayerSpec& spec, Store&, ErrorHandler&) {
    // A pattern number read from a record may lie above the table: 20, for example, has no name
    // and goes out as solid.
    const char* pattern = spec.pattern < layer_pattern_count ? layer_pattern_names[spec.pattern] : "solid";
    return {{"type", int(LayerSpecTag)},
            {"type_version", "0.0"},
            {"layer", {spec.layer.layer, spec.layer.datatype}},
            {"description", spec.description},
            {"color", {spec.color[0], spec.color[1], spec.color[2], spec.color[3]}},
            {"pattern", pattern},
            {"conductive", spec.conductive ? 1 : 0},
            {"device_marker", spec.device_marker ? 1 : 0},
            {"min_width", spec.min_width},
            {"min_spacing", spec.min_spacing},
            {"properties", Properties::to_json(spec.properties)}};
}

// The keys layer, description, color and pattern must be present, as at() throws for a missing
// one. The flags and minimums may be absent and then stay false and 0.
std::shared_ptr<LayerSpec> LayerSpec::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    if (!expect_json_type(value, LayerSpecTag, error)) return nullptr;
    auto spec = std::make_shared<LayerSpec>();
    const nlohmann::json& layer = value.at("layer");
    spec->layer.layer = json_to_uint32(layer.at(0), "layer");
    spec->layer.datatype = json_to_uint32(layer.at(1), "layer");
    spec->description = value.at("description").get<std::string>();
    const nlohmann::json& color = value.at("color");
    for (size_t i = 0; i < 4; ++i) spec->color[i] = json_to_low_byte(color.at(i), "color");
    layer_pattern_from_json(value.at("pattern"), spec->pattern);
    if (value.contains("conductive")) spec->conductive = bool_from_json(value.at("conductive"));
    if (value.contains("device_marker")) spec->device_marker = bool_from_json(value.at("device_marker"));
    // Minimums refuse booleans (the library's type error) and out-of-range floating values.
    if (value.contains("min_width")) spec->min_width = json_to_int64(value.at("min_width"));
    if (value.contains("min_spacing")) spec->min_spacing = json_to_int64(value.at("min_spacing"));
    read_json_properties(value, spec->properties, error);
    return spec;
}

}  // namespace velt
