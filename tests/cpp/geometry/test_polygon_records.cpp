/*
 * Polygons go to a KVX container and to JSON, and the tests pin the exact encoding as well as what
 * the readers do with altered input. In the usual sequence one container is written and closed,
 * its bytes open a second container, and the read starts at the location returned by the write.
 * Polygon coordinates depend on the global config.grid, so each test that builds a polygon holds a
 * ConfigGuard for its whole scope.
 */
#include <gtest/gtest.h>

#include "base/properties.h"
#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/structure_records.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_polygon_records {

using namespace velt;

namespace {
// Restoring in the destructor matters because a failing ASSERT macro returns from the test early,
// and the changed grid would otherwise leak into later tests. The saved member is initialised
// before the constructor body runs, so it holds the configuration from before grid became 100.
struct ConfigGuard {
    Config saved = config;
    ConfigGuard() { config.grid = 100; }
    ~ConfigGuard() { config = saved; }
};

std::string record_bytes(const std::shared_ptr<Polygon>& polygon, bool with_properties) {
    ErrorHandler error;
    KvxContainer stream(with_properties, false, error);
    uint64_t location = stream.write_object(polygon, error);
    // EXPECT is needed here: ASSERT macros return without a value, which does not compile in a
    // function returning a string.
    EXPECT_EQ(error.level, 0);
    // The stream has not been closed, so the tail from location ends with the record itself and
    // can be compared byte for byte.
    return stream.bytes().substr(location);
}
}  // namespace

TEST(PolygonRecords, NativeBytes) {
    ConfigGuard guard;
    auto polygon = std::make_shared<Polygon>(Ring{{0, 0}, {1000, 0}, {1000, 1000}});
    std::string bytes = record_bytes(polygon, false);
    // Tag 14, then 3; (0, 0), (1000, 0), (0, 1000) as signed-varint differences; then 0 holes.
    ByteBuffer varint;
    write_signed_varint(varint, 1000);
    std::string diff = varint;
    // Explicit lengths keep the zero bytes, since a plain literal would end at its first one. The
    // third point differs from the second by (0, 1000), hence a zero byte followed by diff.
    EXPECT_EQ(bytes, std::string("\x0e\x03", 2) + std::string("\x00\x00", 2) + diff + std::string("\x00", 1) +
                         std::string("\x00", 1) + diff + std::string("\x00", 1));
    // The two bytes split 1872 as 16 + 29 * 64: 0x90 is 128 + 16 and 0x1d is 29.
    EXPECT_EQ(diff, std::string("\x90\x1d", 2));  // 2000 - 128 in the two-byte form
}

TEST(PolygonRecords, NativeRoundTripWithHoles) {
    ConfigGuard guard;
    // Every coordinate is a multiple of the grid of 100, so snapping on read cannot move a point
    // and exact equality is a fair check. The -5000 also exercises negative values and a
    // difference of 6000.
    auto polygon = std::make_shared<Polygon>(Ring{{-5000, 0}, {1000, 0}, {1000, 1000}},
                                             std::vector<Ring>{{{0, 100}, {100, 100}, {100, 200}}});
    polygon->ensure_properties().entries["name"] = {std::string("p")};
    ErrorHandler error;
    KvxContainer out(true, true, error);
    uint64_t location = out.write_object(polygon, error);
    out.close(error);
    ASSERT_LT(error.level, 2) << error.message;
    KvxContainer in(out.bytes(), error);
    ASSERT_EQ(error.level, 0) << error.message;
    auto read = in.read_object<Polygon>(location, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->vertices, polygon->vertices);
    EXPECT_EQ(read->holes, polygon->holes);
    ASSERT_TRUE(read->properties);
    EXPECT_EQ(read->properties->entries, polygon->properties->entries);
    // Through the structure dispatch as well.
    KvxContainer out2(true, true, error);
    uint64_t at = out2.write_object<Structure>(polygon, error);
    out2.close(error);
    ASSERT_LT(error.level, 2) << error.message;
    KvxContainer in2(out2.bytes(), error);
    auto structure = in2.read_object<Structure>(at, error);
    ASSERT_TRUE(structure);
    EXPECT_TRUE(structure_equal(*structure, *polygon));
}

TEST(PolygonRecords, ReadingUsesCurrentGridAndNoNormalisation) {
    ConfigGuard guard;
    // The ring is clockwise, so its signed area is negative from the start.
    auto polygon = std::make_shared<Polygon>(Ring{{0, 0}, {0, 1200}, {100, 1300}, {1200, 1200}, {1200, 0}});
    ErrorHandler error;
    KvxContainer out(true, true, error);
    uint64_t location = out.write_object(polygon, error);
    out.close(error);
    ASSERT_LT(error.level, 2) << error.message;
    // The grid changes only after the polygon was built and written at 100, so any rounding to
    // 1000 has to come from the read.
    config.grid = 1000;
    KvxContainer in(out.bytes(), error);
    auto read = in.read_object<Polygon>(location, error);
    ASSERT_TRUE(read) << error.message;
    // Both (0, 1200) and (100, 1300) round to (0, 1000) and merge, leaving four points out of
    // five. The order stays clockwise, which the negative area confirms.
    EXPECT_EQ(read->vertices, (Ring{{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}}));
    EXPECT_TRUE(read->area().negative);
}

TEST(PolygonRecords, TruncatedOrHugeCountsFailCleanly) {
    ConfigGuard guard;
    auto polygon = std::make_shared<Polygon>(Ring{{0, 0}, {1000, 0}, {1000, 1000}});
    ErrorHandler error;
    KvxContainer out(true, true, error);
    uint64_t location = out.write_object(polygon, error);
    out.close(error);
    ASSERT_LT(error.level, 2) << error.message;
    std::string bytes = out.bytes();
    // A count below 128 takes one byte, so overwriting 3 with 127 leaves the length and the other
    // offsets unchanged while the reader runs out of points.
    bytes[location + 2] = '\x7f';  // 127 exterior points claimed (after the tag and properties location)
    KvxContainer in(bytes, error);
    auto read = in.read_object<Polygon>(location, error);
    EXPECT_FALSE(read);
    EXPECT_EQ(error.level, 2);
}

TEST(PolygonRecords, Json) {
    ConfigGuard guard;
    ErrorHandler error;
    StoreDocument store(error);
    Polygon polygon(Ring{{0, 0}, {1000, 0}, {1000, 1000}});
    nlohmann::json value = Polygon::to_json(polygon, store, error);
    // The keys come out alphabetically because nlohmann::json keeps objects in a sorted map by
    // default.
    EXPECT_EQ(value.dump(), R"({"holes":[],"properties":null,"type":14,"type_version":"0.0","vertices":[0,0,1000,0,1000,1000]})");
    auto back = Polygon::from_json(value, store, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->vertices, polygon.vertices);
    nlohmann::json pairs = value;
    // Vertices may be given as nested pairs as well as a flat list, and the hole below uses the
    // flat form in the same object.
    pairs["vertices"] = nlohmann::json::parse("[[0, 0], [1000, 0], [1000, 1000]]");
    pairs["holes"] = nlohmann::json::parse("[[200, 200, 300, 200, 300, 300]]");
    auto from_pairs = Polygon::from_json(pairs, store, error);
    ASSERT_TRUE(from_pairs);
    EXPECT_EQ(from_pairs->vertices, polygon.vertices);
    EXPECT_EQ(from_pairs->holes, (std::vector<Ring>{{{200, 200}, {300, 200}, {300, 300}}}));
    // This check has to precede the rejected inputs below, which report into the same handler.
    EXPECT_EQ(error.level, 0);

    nlohmann::json circle = value;
    circle["type"] = 13;
    EXPECT_FALSE(Polygon::from_json(circle, store, error));
    EXPECT_EQ(error.message, "Expected type 'Polygon', found 'Circle'.");
    nlohmann::json missing = value;
    // A null properties value is accepted, but an absent key throws instead of returning an empty
    // pointer.
    missing.erase("properties");
    EXPECT_THROW(Polygon::from_json(missing, store, error), nlohmann::json::exception);

    // A fresh handler keeps the messages of the failed calls above out of the dispatch checks.
    ErrorHandler dispatch_error;
    EXPECT_TRUE(structure_from_json(store, value, dispatch_error));
    nlohmann::json component = value;
    component["type"] = 26;
    EXPECT_FALSE(structure_from_json(store, component, dispatch_error));
    EXPECT_EQ(dispatch_error.message, "Expected structure type, found 'Component'.");
    auto shared = std::make_shared<Polygon>(polygon);
    EXPECT_EQ(structure_to_json(store, shared, dispatch_error), value);
}

TEST(PolygonRecords, StructureReaderRejectsOtherTags) {
    ErrorHandler error;
    KvxContainer out(true, true, error);
    out.output.append(std::string(1, '\x1a'));  // a Component tag where a structure is expected
    out.close(error);
    ASSERT_LT(error.level, 2) << error.message;
    KvxContainer in(out.bytes(), error);
    // The lone tag byte was the first thing appended, so it sits directly behind the header.
    in.input.seek(KvxContainer::header_size);
    EXPECT_FALSE(structure_read_kvx(in, error));
    EXPECT_EQ(error.message, "Expected structure type, found 'Component'.");
    // After rejecting the tag, the reader must leave the position on it rather than one byte
    // further.
    EXPECT_EQ(in.input.tell(), KvxContainer::header_size);
}

}  // namespace test_polygon_records
