/*
 * Stores extruded solids in the binary stream and in JSON, and rebuilds them. The binary record
 * refers to the face by location and holds the axis as a number; JSON embeds the face and names
 * the axis by letter. The two readers differ in strictness: the stream reader rejects an axis
 * beyond 2, while the JSON reader takes an unknown axis as x. Both need a face and a medium before
 * they build the solid.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "geometry/point_records.h"
#include "geometry/structure_records.h"
#include "solid/structure3d.h"

namespace velt {

namespace {

[[maybe_unused]] const TopLevelLoader<Extruded> extruded_loader(ExtrudedTag);
constexpr uint8_t extruded_version = 0;

// An axis other than 1 or 2 is written as "x", which matches the fallback in axis_from_json and in
// the bounding box.
const char* axis_text(int32_t axis) { return axis == 1 ? "y" : axis == 2 ? "z" : "x"; }

int32_t axis_from_json(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "y") return 1;
        if (text == "z") return 2;
    }
    return 0;
}

std::array<int64_t, 2> pair_from_json(const nlohmann::json& value) {
    const IntVec2 pair = json_to_int_pair(value);
    return {pair[0], pair[1]};
}

}  // namespace

// read_kvx relies on this order: head, face location, two limits, two dilations, axis byte. Limits
// and dilations are signed varints because heights below zero and shrinking offsets are negative.
void Extruded::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Extruded>& solid,
                         ErrorHandler& error) {
    write_head(stream, out, *solid, extruded_version, error);
    write_varint(out, stream.write_object(solid->face, error));
    for (int64_t value : solid->limits) write_signed_varint(out, value);
    for (int64_t value : solid->dilations) write_signed_varint(out, value);
    write_byte(out, static_cast<uint8_t>(solid->axis));
}

std::shared_ptr<Extruded> Extruded::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    std::shared_ptr<Medium> medium = read_head(stream, ExtrudedTag, extruded_version, properties, error);
    if (!medium) return nullptr;
    std::shared_ptr<Structure> face = read_required_here<Structure>(stream, "Structure", error);
    if (!face) return nullptr;
    std::array<int64_t, 2> limits{}, dilations{};
    for (int64_t& value : limits) value = stream.read_signed_varint();
    for (int64_t& value : dilations) value = stream.read_signed_varint();
    const uint8_t axis = stream.read_byte();
    // Comes before the axis test, so that a record that ended early is treated as truncated and
    // its axis byte is not judged.
    if (stream.truncated(error)) return nullptr;
    // The byte is unsigned, so the upper bound is the only one to test.
    if (axis > 2) {
        error.error("Invalid Extruded axis: invalid or corrupted file.");
        return nullptr;
    }
    auto solid = std::make_shared<Extruded>(std::move(face), limits, dilations, axis, std::move(medium));
    solid->properties = std::move(properties);
    return solid;
}

// Limits and dilations go out as the stored integers, without the scaling to user units that
// to_string applies, so they survive a round trip exactly.
nlohmann::json Extruded::to_json(const Extruded& solid, Store& store, ErrorHandler& error) {
    return {{"type", int(ExtrudedTag)},
            {"type_version", "0.0"},
            {"face", structure_to_json(store, solid.face, error)},
            {"limits", {solid.limits[0], solid.limits[1]}},
            {"dilations", {solid.dilations[0], solid.dilations[1]}},
            {"axis", axis_text(solid.axis)},
            {"medium", solid.medium ? medium_to_json(store, solid.medium, error) : nlohmann::json(nullptr)},
            {"properties", Properties::to_json(solid.properties)}};
}

// Face and medium are loaded first, and a failure of either returns null before the numbers are
// read. Missing keys make at() throw.
std::shared_ptr<Extruded> Extruded::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, ExtrudedTag, error)) return nullptr;
    std::shared_ptr<Structure> face = Structure::from_json(value.at("face"), store, error);
    if (!face) return nullptr;
    std::shared_ptr<Medium> medium = medium_from_json(store, value.at("medium"), error);
    if (!medium) return nullptr;
    const std::array<int64_t, 2> limits = pair_from_json(value.at("limits"));
    const std::array<int64_t, 2> dilations = pair_from_json(value.at("dilations"));
    const int32_t axis = axis_from_json(value.at("axis"));
    auto solid = std::make_shared<Extruded>(std::move(face), limits, dilations, axis, std::move(medium));
    read_json_properties(value, solid->properties, error);
    return solid;
}

}  // namespace velt
