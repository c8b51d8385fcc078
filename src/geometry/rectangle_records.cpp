#include "core/properties.h"
#include "core/type_tag.h"
#include "geometry/rectangle.h"
#include "store/kvx_stream.h"
#include "store/store.h"

namespace velt {

namespace {
constexpr uint8_t rectangle_version = 0;
}

void Rectangle::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Rectangle>& rectangle,
                          ErrorHandler& error) {
    stream.write_base(out, *rectangle, rectangle_version, error);
    write_signed_varint(out, rectangle->center[0]);
    write_signed_varint(out, rectangle->center[1]);
    write_signed_varint(out, rectangle->size[0]);
    write_signed_varint(out, rectangle->size[1]);
    if (rectangle->rotation == 0.0) {
        write_byte(out, 0);
    } else {
        write_byte(out, 1);
        write_double(out, rectangle->rotation);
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
    if (stream.input.failed()) {
        error.error("Unexpected end of data in kvx stream: corrupted or invalid file.");
        return nullptr;
    }
    auto rectangle = std::make_shared<Rectangle>(center, size, rotation);
    rectangle->properties = std::move(properties);
    return rectangle;
}

nlohmann::json Rectangle::to_json(const Rectangle& rectangle, Store&, ErrorHandler&) {
    return {{"center", nlohmann::json::array({rectangle.center[0], rectangle.center[1]})},
            {"properties",
             rectangle.properties ? Properties::to_json(*rectangle.properties) : nlohmann::json()},
            {"rotation", rectangle.rotation},
            {"size", nlohmann::json::array({rectangle.size[0], rectangle.size[1]})},
            {"type", int(RectangleTag)},
            {"type_version", "0.0"}};
}

std::shared_ptr<Rectangle> Rectangle::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    uint8_t tag = json_type_tag(value);
    if (tag != RectangleTag) {
        error.error("Expected type 'Rectangle', found '" + type_name(tag) + "'.");
        return nullptr;
    }
    auto rectangle = std::make_shared<Rectangle>(IntVec2{0, 0}, IntVec2{0, 0}, 0.0);
    rectangle->center = json_to_int_pair(value.at("center"));
    // Stored as read: a negative size stays negative.
    rectangle->size = json_to_int_pair(value.at("size"));
    rectangle->rotation = value.at("rotation").get<double>();
    const nlohmann::json& own = value.at("properties");
    if (!own.is_null()) rectangle->properties = Properties::from_json(own, error);
    return rectangle;
}

}  // namespace velt
