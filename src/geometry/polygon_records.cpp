#include "core/properties.h"
#include "core/type_tag.h"
#include "geometry/point_records.h"
#include "geometry/polygon.h"
#include "store/kvx_stream.h"
#include "store/store.h"

namespace velt {

namespace {
constexpr uint8_t polygon_version = 0;
}

void Polygon::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Polygon>& polygon,
                        ErrorHandler& error) {
    stream.write_base(out, *polygon, polygon_version, error);
    write_point_list(out, polygon->vertices);
    write_varint(out, polygon->holes.size());
    for (const Ring& hole : polygon->holes) write_point_list(out, hole);
}

std::shared_ptr<Polygon> Polygon::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(PolygonTag, polygon_version, properties, error)) return nullptr;
    Ring exterior = read_point_list(stream, error);
    if (error.failed()) return nullptr;
    std::vector<Ring> holes;
    uint64_t count = stream.read_varint();
    if (!stream.check_count(count, 1, error)) return nullptr;
    holes.reserve(count);
    for (uint64_t i = 0; i < count && !stream.input.failed(); ++i) {
        holes.push_back(read_point_list(stream, error));
        if (error.failed()) return nullptr;
    }
    if (stream.input.failed()) {
        error.error("Unexpected end of data in kvx stream: corrupted or invalid file.");
        return nullptr;
    }
    auto polygon = std::make_shared<Polygon>(std::move(exterior), std::move(holes));
    polygon->properties = std::move(properties);
    return polygon;
}

nlohmann::json Polygon::to_json(const Polygon& polygon, Store&, ErrorHandler&) {
    nlohmann::json holes = nlohmann::json::array();
    for (const Ring& hole : polygon.holes) holes.push_back(point_list_to_json(hole));
    return {{"holes", std::move(holes)},
            {"properties", polygon.properties ? Properties::to_json(*polygon.properties) : nlohmann::json()},
            {"type", int(PolygonTag)},
            {"type_version", "0.0"},
            {"vertices", point_list_to_json(polygon.vertices)}};
}

std::shared_ptr<Polygon> Polygon::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    uint8_t tag = json_type_tag(value);
    if (tag != PolygonTag) {
        error.error("Expected type 'Polygon', found '" + type_name(tag) + "'.");
        return nullptr;
    }
    Ring exterior = point_list_from_json(value.at("vertices"));
    std::vector<Ring> holes;
    const nlohmann::json& hole_list = value.at("holes");
    if (hole_list.is_array())
        for (const nlohmann::json& hole : hole_list) holes.push_back(point_list_from_json(hole));
    const nlohmann::json& own = value.at("properties");
    auto polygon = std::make_shared<Polygon>(std::move(exterior), std::move(holes));
    if (!own.is_null()) polygon->properties = Properties::from_json(own, error);
    return polygon;
}

}  // namespace velt
