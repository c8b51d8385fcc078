#include <algorithm>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "core/config.h"
#include "geometry/exact.h"
#include "geometry/point_records.h"
#include "geometry/polygon.h"
#include "geometry/structure_records.h"

namespace velt {

namespace {

// Readers by stored type tag, and the loader of top-level polygons of a store document.
[[maybe_unused]] const StructureRecords<Polygon> polygon_records(PolygonTag);
constexpr uint8_t polygon_version = 0;

// Reading keeps the rings as written (orientation included), also the degenerate and thin ones
// the package writes itself, which the constructor's validation refuses. It refuses holes that
// cover more than the exterior by more than snapping their vertices to the grid explains (each
// vertex moves by about a grid step, so by at most the rings' length times the grid): such holes
// reach far outside the exterior and would give the polygon a negative area.
bool holes_fit_exterior(Polygon& polygon, ErrorHandler& error) {
    if (polygon.holes.empty()) return true;
    long double covered = 0;
    for (const Ring& hole : polygon.holes)
        covered += static_cast<long double>(exact_polygon_area(hole).magnitude);
    const long double exterior = static_cast<long double>(exact_polygon_area(polygon.vertices).magnitude);
    const long double band = static_cast<long double>(polygon.perimeter(error)) *
                             static_cast<long double>(std::max<int64_t>(int64_t(config.grid), 1));
    if (covered <= exterior + band) return true;
    error.error(
        "Polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes are "
        "inside the exterior boundary.");
    return false;
}
}

void Polygon::write_record(KvxStream& stream, ByteBuffer& out, ErrorHandler& error) const {
    stream.write_base(out, *this, polygon_version, error);
    write_point_list(out, vertices);
    write_varint(out, holes.size());
    for (const Ring& hole : holes) write_point_list(out, hole);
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
    if (stream.truncated(error)) return nullptr;
    auto polygon = std::make_shared<Polygon>(std::move(exterior), std::move(holes));
    if (!holes_fit_exterior(*polygon, error)) return nullptr;
    polygon->properties = std::move(properties);
    return polygon;
}

nlohmann::json Polygon::json_record(Store&, ErrorHandler&) const {
    nlohmann::json hole_lists = nlohmann::json::array();
    for (const Ring& hole : holes) hole_lists.push_back(point_list_to_json(hole));
    return {{"holes", std::move(hole_lists)},
            {"properties", Properties::to_json(properties)},
            {"type", int(PolygonTag)},
            {"type_version", "0.0"},
            {"vertices", point_list_to_json(vertices)}};
}

std::shared_ptr<Polygon> Polygon::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    if (!expect_json_type(value, PolygonTag, error)) return nullptr;
    Ring exterior = point_list_from_json(value.at("vertices"));
    std::vector<Ring> holes;
    const nlohmann::json& hole_list = value.at("holes");
    if (hole_list.is_array())
        for (const nlohmann::json& hole : hole_list) holes.push_back(point_list_from_json(hole));
    const nlohmann::json& own = value.at("properties");
    auto polygon = std::make_shared<Polygon>(std::move(exterior), std::move(holes));
    if (!holes_fit_exterior(*polygon, error)) return nullptr;
    if (!own.is_null()) polygon->properties = Properties::from_json(own, error);
    return polygon;
}

}  // namespace velt
