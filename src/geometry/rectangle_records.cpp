/*
 * Stores rectangles as binary KVX records and as JSON, and reads them back. write_record and
 * read_kvx must agree on field order: base data, center, size, then a flag byte with an optional
 * rotation. Both readers return null when a check fails, and the caller gets no partly filled
 * rectangle.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "geometry/point_records.h"
#include "geometry/rectangle.h"
#include "geometry/structure_records.h"

namespace velt {

namespace {

// Readers by stored type tag, and the loader of top-level rectangles of a store document.
[[maybe_unused]] const StructureRecords<Rectangle> rectangle_records(RectangleTag);
constexpr uint8_t rectangle_version = 0;
}

void Rectangle::write_record(KvxStream& stream, ByteBuffer& out, ErrorHandler& error) const {
    stream.write_base(out, *this, rectangle_version, error);
    write_signed_varint(out, center[0]);
    write_signed_varint(out, center[1]);
    write_signed_varint(out, size[0]);
    write_signed_varint(out, size[1]);
    // Zero rotation costs one byte instead of a flag and a double. Negative zero compares equal to
    // 0.0, so it is read back as plain zero.
    if (rotation == 0.0) {
        write_byte(out, 0);
    } else {
        write_byte(out, 1);
        write_double(out, rotation);
    }
}

std::shared_ptr<Rectangle> Rectangle::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(RectangleTag, rectangle_version, properties, error)) return nullptr;
    IntVec2 center, size;
    center[0] = stream.read_signed_varint();
    center[1] = stream.read_signed_varint();
    size[0] = stream.read_signed_varint();
    size[1] = stream.read_signed_varint();
    double rotation = stream.read_byte() != 0 ? stream.read_double() : 0.0;
    // One check after the last read covers all the fields, so nothing read above may be used
    // before it.
    if (stream.truncated(error)) return nullptr;
    if (!finite_factors({rotation}, error)) return nullptr;
    // This constructor stores absolute sizes, so a negative size in the record becomes positive
    // here, unlike in from_json.
    auto rectangle = std::make_shared<Rectangle>(center, size, rotation);
    rectangle->properties = std::move(properties);
    return rectangle;
}

nlohmann::json Rectangle::json_record(Store&, ErrorHandler&) const {
    return {{"center", nlohmann::json::array({center[0], center[1]})},
            {"properties", Properties::to_json(properties)},
            {"rotation", rotation},
            {"size", nlohmann::json::array({size[0], size[1]})},
            {"type", int(RectangleTag)},
            {"type_version", "0.0"}};
}

// The at() calls throw on a missing key, so a null return covers only the type check and the
// rotation check.
std::shared_ptr<Rectangle> Rectangle::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    if (!expect_json_type(value, RectangleTag, error)) return nullptr;
    auto rectangle = std::make_shared<Rectangle>(IntVec2{0, 0}, IntVec2{0, 0}, 0.0);
    rectangle->center = json_to_int_pair(value.at("center"));
    // Stored as read: a negative size stays negative.
    rectangle->size = json_to_int_pair(value.at("size"));
    rectangle->rotation = json_to_double(value.at("rotation"));
    if (!finite_factors({rectangle->rotation}, error)) return nullptr;
    read_json_properties(value, rectangle->properties, error);
    return rectangle;
}

}  // namespace velt
