/*
 * Turns circles into two stored forms, a binary record and a JSON object, and back again. Both
 * readers collect the fields into locals, build the circle through its constructor, which puts the
 * sector angles in order, and run the same check on the result; a record that fails it gives a
 * null pointer. In the binary form a flag byte tells which optional fields follow, so the writer
 * and the reader have to keep the same bits and the same field order. The JSON form writes its
 * fields whatever their values.
 */
#include <cmath>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "geometry/circle.h"
#include "geometry/point_records.h"
#include "geometry/structure_records.h"

namespace velt {

namespace {

// Readers by stored type tag, and the loader of top-level circles of a store document.
[[maybe_unused]] const StructureRecords<Circle> records(CircleTag);
constexpr uint8_t circle_version = 0;

// Bits of the flag byte, one for each optional field. They are part of the stored format, so
// renumbering them would make existing records read wrongly. A circle with a sector and a rotation
// but neither hole nor min_evals stores 2 + 4 = 6.
enum CircleFlags : uint8_t {
    HasInnerRadius = 1,
    HasSector = 2,
    HasRotation = 4,
    HasMinEvals = 8,
};

// An unsigned 32-bit count from JSON: integers keep their low 32 bits, floating values are
// truncated first, booleans give 0 or 1.
uint32_t json_to_uint32(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned numbers are taken before the signed path because the upper half of the uint64 range
    // does not fit an int64. 4294967297 gives 1.
    if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
    // The step through uint64 makes negative values wrap: -1 gives 4294967295.
    return static_cast<uint32_t>(static_cast<uint64_t>(json_to_int64(value)));
}
// The checks of the constructor of the Python face, for what a record holds: an inner radius
// below the radius in both components, finite angles. Reports and returns false otherwise.
bool acceptable(const Circle& c, ErrorHandler& error) {
    // Without a hole the inner radius is 0, so this also refuses a radius of 0 or less in either
    // component.
    if (!(c.inner_radius[0] < c.radius[0] && c.inner_radius[1] < c.radius[1])) {
        error.error("Inner radius larger or equal to outer radius.");
        return false;
    }
    return finite_factors({c.sector[0], c.sector[1], c.rotation}, error);
}
}  // namespace

void Circle::write_record(KvxStream& stream, ByteBuffer& out, ErrorHandler& error) const {
    stream.write_base(out, *this, circle_version, error);
    const Circle& c = *this;
    uint8_t flags = 0;
    // Tests for nonzero rather than has_hole(), so an inner radius such as {5, 0}, which draws no
    // hole, still comes back unchanged.
    if (c.inner_radius[0] != 0 || c.inner_radius[1] != 0) flags |= HasInnerRadius;
    // Equal nonzero angles mean a full shape too, yet they are stored, so the pair {90, 90}
    // survives the round trip.
    if (c.sector[0] != 0.0 || c.sector[1] != 0.0) flags |= HasSector;
    if (c.rotation != 0.0) flags |= HasRotation;
    if (c.min_evals != 0) flags |= HasMinEvals;
    write_byte(out, flags);
    write_signed_varint(out, c.center[0]);
    write_signed_varint(out, c.center[1]);
    write_signed_varint(out, c.radius[0]);
    write_signed_varint(out, c.radius[1]);
    if (flags & HasInnerRadius) {
        write_signed_varint(out, c.inner_radius[0]);
        write_signed_varint(out, c.inner_radius[1]);
    }
    if (flags & HasSector) {
        write_double(out, c.sector[0]);
        write_double(out, c.sector[1]);
    }
    if (flags & HasRotation) write_double(out, c.rotation);
    if (flags & HasMinEvals) write_varint32(out, c.min_evals);
}

std::shared_ptr<Circle> Circle::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(CircleTag, circle_version, properties, error)) return nullptr;
    uint8_t flags = stream.read_byte();
    IntVec2 center, radius, inner_radius{0, 0};
    RealVec2 sector{0.0, 0.0};
    double rotation = 0.0;
    uint32_t min_evals = 0;
    // Same order as in write_record, center before radius, although the constructor takes the
    // radius first. A field whose bit is clear keeps its zero default, which is just the value the
    // writer left out.
    center[0] = stream.read_signed_varint();
    center[1] = stream.read_signed_varint();
    radius[0] = stream.read_signed_varint();
    radius[1] = stream.read_signed_varint();
    if (flags & HasInnerRadius) {
        inner_radius[0] = stream.read_signed_varint();
        inner_radius[1] = stream.read_signed_varint();
    }
    if (flags & HasSector) {
        sector[0] = stream.read_double();
        sector[1] = stream.read_double();
    }
    if (flags & HasRotation) rotation = stream.read_double();
    if (flags & HasMinEvals) min_evals = static_cast<uint32_t>(stream.read_varint());
    // The reads above are not tested one by one. This single test covers them and has to come
    // before a circle is built from values the stream may not have held.
    if (stream.truncated(error)) return nullptr;
    auto circle = std::make_shared<Circle>(radius, inner_radius, center, sector, rotation, min_evals);
    if (!acceptable(*circle, error)) return nullptr;
    circle->properties = std::move(properties);
    return circle;
}

nlohmann::json Circle::json_record(Store&, ErrorHandler&) const {
    return {{"center", nlohmann::json::array({center[0], center[1]})},
            {"inner_radius", nlohmann::json::array({inner_radius[0], inner_radius[1]})},
            {"min_evals", min_evals},
            {"properties", Properties::to_json(properties)},
            {"radius", nlohmann::json::array({radius[0], radius[1]})},
            {"rotation", rotation},
            {"sector", nlohmann::json::array({sector[0], sector[1]})},
            {"type", int(CircleTag)},
            {"type_version", "0.0"}};
}

// The fields are fetched with at(), so a missing key or a sector with fewer than two entries
// raises an nlohmann exception instead of a report through `error`.
std::shared_ptr<Circle> Circle::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    if (!expect_json_type(value, CircleTag, error)) return nullptr;
    IntVec2 radius = json_to_int_pair(value.at("radius"));
    IntVec2 inner_radius = json_to_int_pair(value.at("inner_radius"));
    IntVec2 center = json_to_int_pair(value.at("center"));
    const nlohmann::json& sector_value = value.at("sector");
    RealVec2 sector{json_to_double(sector_value.at(0)), json_to_double(sector_value.at(1))};
    double rotation = json_to_double(value.at("rotation"));
    uint32_t min_evals = json_to_uint32(value.at("min_evals"));
    auto circle = std::make_shared<Circle>(radius, inner_radius, center, sector, rotation, min_evals);
    if (!acceptable(*circle, error)) return nullptr;
    read_json_properties(value, circle->properties, error);
    return circle;
}

}  // namespace velt
