/*
 * Moves triangle meshes to and from a binary stream and JSON. The binary form stores each vertex
 * and triangle as differences from the one before, so writer and reader must keep the same order
 * and the same zero starting values; the JSON form is two flat number lists. Both readers fetch
 * the medium first and return null without one, then fill the vertices, then the triangles, and
 * build the solid. The indices are checked against the vertex count at the end, and properties are
 * attached after that check has passed.
 */
#include <cmath>
#include <stdexcept>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "geometry/point_records.h"
#include "solid/structure3d.h"

namespace velt {

namespace {

// Constructed during static initialisation for its effect alone; no code here names it, hence the
// attribute against unused-variable warnings.
[[maybe_unused]] const TopLevelLoader<Polyhedron> polyhedron_loader(PolyhedronTag);
constexpr uint8_t polyhedron_version = 0;

const char* const invalid_index = "Invalid Polyhedron triangle index: invalid or corrupted file.";

// An index member: integers as they are, floating values truncated toward zero; a value no
// index can hold throws std::out_of_range.
uint64_t json_to_index(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // A negative integer wraps instead of throwing: -1 becomes 2^64 - 1, which indices_valid()
    // later refuses because no vertex list is that long. A value that is not a number makes get()
    // throw.
    if (!value.is_number_float()) return static_cast<uint64_t>(value.get<int64_t>());
    const double number = std::trunc(value.get<double>());
    // Written as a negated conjunction so that NaN, which fails both comparisons, is refused too.
    // Truncation comes first, so -0.5 passes as index 0 while -1.0 throws; the upper bound is
    // 2^64, the first double that the cast could not hold.
    if (!(number > -1.0 && number < 18446744073709551616.0))
        throw std::out_of_range("Number out of range for a vertex index.");
    return static_cast<uint64_t>(number);
}

// Nested ([[a, b, c], ...], extra items ignored) or flat (a, b, c, ..., a trailing partial group
// ignored); anything that is not an array gives no items.
template <class Item, class Convert>
std::vector<Item> triples_from_json(const nlohmann::json& value, Convert convert) {
    std::vector<Item> items;
    if (!value.is_array() || value.empty()) return items;
    // The first element decides the layout for the whole list. In a nested list a later plain
    // number, or a group with fewer than three items, makes at() throw.
    if (value.front().is_array()) {
        items.reserve(value.size());
        for (const nlohmann::json& element : value)
            items.push_back({convert(element.at(0)), convert(element.at(1)), convert(element.at(2))});
        return items;
    }
    items.reserve(value.size() / 3);
    // With 7 values the groups start at 0 and 3; at i = 6 the test 8 < 7 fails and the last value
    // is dropped.
    for (size_t i = 0; i + 2 < value.size(); i += 3)
        items.push_back({convert(value[i]), convert(value[i + 1]), convert(value[i + 2])});
    return items;
}

}  // namespace

void Polyhedron::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Polyhedron>& solid,
                           ErrorHandler& error) {
    write_head(stream, out, *solid, polyhedron_version, error);
    write_varint(out, solid->vertices.size());
    Vertex previous{};
    for (const Vertex& v : solid->vertices) {
        // Vertices (10, 20, 0) and (12, 19, 0) are written as 10, 20, 0, 2, -1, 0. The difference
        // of two distant coordinates may not fit in 64 signed bits, so the subtraction wraps and
        // the reader's wrapping addition undoes it.
        for (int k = 0; k < 3; ++k) write_signed_varint(out, wrapping_sub(v[k], previous[k]));
        previous = v;
    }
    write_varint(out, solid->triangles.size());
    Triangle last{};
    for (const Triangle& t : solid->triangles) {
        // Indices are unsigned, so a falling index wraps modulo 2^64: 2 after 5 is written as 2^64
        // - 3, and adding that to 5 in read_kvx gives 2 again.
        for (int k = 0; k < 3; ++k) write_varint(out, t[k] - last[k]);
        last = t;
    }
}

std::shared_ptr<Polyhedron> Polyhedron::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    std::shared_ptr<Medium> medium = read_head(stream, PolyhedronTag, polyhedron_version, properties, error);
    if (!medium) return nullptr;

    // Every value takes at least one byte: counts beyond the remaining bytes are refused before
    // anything is reserved.
    uint64_t count = stream.read_varint();
    if (stream.truncated(error) || !stream.check_count(count, 3, error)) return nullptr;
    std::vector<Vertex> vertices;
    vertices.reserve(count);
    Vertex current{};
    for (uint64_t i = 0; i < count; ++i) {
        // The running sum is carried from vertex to vertex and must not be reset. A stream that
        // ends inside this loop is noticed at the truncation check after the triangle count.
        for (int k = 0; k < 3; ++k) current[k] = wrapping_add(current[k], stream.read_signed_varint());
        vertices.push_back(current);
    }
    count = stream.read_varint();
    if (stream.truncated(error) || !stream.check_count(count, 3, error)) return nullptr;
    std::vector<Triangle> triangles;
    triangles.reserve(count);
    Triangle indices{};
    for (uint64_t i = 0; i < count; ++i) {
        for (int k = 0; k < 3; ++k) indices[k] += stream.read_varint();
        triangles.push_back(indices);
    }
    if (stream.truncated(error)) return nullptr;

    auto solid = std::make_shared<Polyhedron>(std::move(medium), std::move(vertices), std::move(triangles));
    // The indices are sums of stream values and can be anything, so they are compared with the
    // vertex count before a caller gets the solid.
    if (!solid->indices_valid()) {
        error.error(invalid_index);
        return nullptr;
    }
    solid->properties = std::move(properties);
    return solid;
}

nlohmann::json Polyhedron::to_json(const Polyhedron& solid, Store& store, ErrorHandler& error) {
    nlohmann::json vertices = nlohmann::json::array();
    // The json value has no reserve of its own, so the underlying array is reached by reference to
    // avoid repeated growth.
    vertices.get_ref<nlohmann::json::array_t&>().reserve(solid.vertices.size() * 3);
    for (const Vertex& v : solid.vertices)
        for (int64_t c : v) vertices.push_back(c);
    nlohmann::json triangles = nlohmann::json::array();
    triangles.get_ref<nlohmann::json::array_t&>().reserve(solid.triangles.size() * 3);
    for (const Triangle& t : solid.triangles)
        for (uint64_t i : t) triangles.push_back(i);
    return {{"type", int(PolyhedronTag)},
            {"type_version", "0.0"},
            {"vertices", std::move(vertices)},
            {"triangles", std::move(triangles)},
            {"medium", solid.medium ? medium_to_json(store, solid.medium, error) : nlohmann::json(nullptr)},
            {"properties", Properties::to_json(solid.properties)}};
}

// Failure takes two forms: a null result, or an exception from at() for a missing key and from the
// converters for a bad number. A list that is not an array reads as empty, and a solid without
// triangles passes the index check.
std::shared_ptr<Polyhedron> Polyhedron::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, PolyhedronTag, error)) return nullptr;
    std::shared_ptr<Medium> medium = medium_from_json(store, value.at("medium"), error);
    if (!medium) return nullptr;
    // One after the other: the order of constructor arguments is unspecified, and a record with
    // faults in both lists must raise the vertices' fault.
    std::vector<Vertex> vertices = triples_from_json<Vertex>(value.at("vertices"), json_to_int64);
    std::vector<Triangle> triangles = triples_from_json<Triangle>(value.at("triangles"), json_to_index);
    auto solid = std::make_shared<Polyhedron>(std::move(medium), std::move(vertices), std::move(triangles));
    if (!solid->indices_valid()) {
        error.error(invalid_index);
        return nullptr;
    }
    read_json_properties(value, solid->properties, error);
    return solid;
}

}  // namespace velt
