/*
 * Checks that a path length matching group keeps its fields through native kvx records, JSON, a
 * whole store document and a clone, and that `ride_bus_arm` yields either a complete six-point
 * path or nothing. The storage and copy tests start from `full_group` and compare results with
 * `expect_same_fields`, which looks at values; who shares an object with whom is checked by
 * comparing pointers. Failures take two routes here: `read_kvx` and `StoreDocument` report on an
 * `ErrorHandler`, while `from_json` called directly also throws for missing keys and wrongly typed
 * values. Tests that expect a failure therefore use a handler of their own or catch the exception.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/properties.h"
#include "core/copy_context.h"
#include "core/interpolator.h"
#include "routing/matching/path_length_matching.h"
#include "routing/matching/ride_bus_plan.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_path_length_matching {

using namespace velt;

namespace {

// Builds a new table on each call, with two samples at 0.0 and 0.1. Two groups share an index only
// when a test assigns the same pointer to both, which the sharing checks depend on.
std::shared_ptr<Interpolator> index_table() {
    auto index = std::make_shared<Interpolator>();
    index->x.resize(1, 2);
    index->x << 0.0, 0.1;
    index->y.push_back(InterpolatorValue{{2.4, 2.35}, true});
    return index;
}

// Sets each field that `expect_same_fields` compares, so a field dropped on the way shows up. The
// lists mix signs and sizes: a negative net, a net above 255, a zero offset and a negative one.
std::shared_ptr<PathLengthMatching> full_group() {
    auto group = std::make_shared<PathLengthMatching>();
    group->nets = {4, -7, 300};
    group->target = {1.5, 2.5, 3.5};
    group->offsets = {0.25, 0, -1};
    group->objective = PathLengthMatching::Phase;
    group->index = index_table();
    group->frequency = 1.9e14;
    group->tolerance = 0.02;
    group->bends = PathLengthMatching::EqualAdded;
    group->min_gap = 2;
    group->strict = true;
    group->ensure_properties().entries["k"] = {int64_t{4}};
    return group;
}

// Compares the index by content, because a reloaded or cloned group holds another object.
// Properties are not compared here, so tests that care about them need their own check.
void expect_same_fields(const PathLengthMatching& a, const PathLengthMatching& b) {
    EXPECT_EQ(a.nets, b.nets);
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(a.offsets, b.offsets);
    EXPECT_EQ(a.objective, b.objective);
    EXPECT_EQ(a.frequency, b.frequency);
    EXPECT_EQ(a.tolerance, b.tolerance);
    EXPECT_EQ(a.bends, b.bends);
    EXPECT_EQ(a.min_gap, b.min_gap);
    EXPECT_EQ(a.strict, b.strict);
    // Both groups must agree on having an index before it is dereferenced. A failed ASSERT leaves
    // this helper only; the calling test goes on.
    ASSERT_EQ(bool(a.index), bool(b.index));
    if (a.index) {
        EXPECT_TRUE(*a.index == *b.index);
    }
}

}  // namespace

TEST(PathLengthMatchingRecords, NativeRoundTripSharesTheIndex) {
    auto first = full_group();
    auto second = std::make_shared<PathLengthMatching>();
    // Sharing the pointer is the point of the test: both groups refer to one index when they are
    // written.
    second->index = first->index;
    ErrorHandler error;
    KvxContainer writer(true, true, error);
    const uint64_t a = writer.write_object(first, error, true);
    const uint64_t b = writer.write_object(second, error, true);
    // The container is closed before its bytes are taken for the reader.
    writer.close(error);
    ASSERT_FALSE(error.failed()) << error.message;

    KvxContainer reader(writer.bytes(), error);
    auto read_first = reader.read_object<PathLengthMatching>(a, error);
    auto read_second = reader.read_object<PathLengthMatching>(b, error);
    ASSERT_TRUE(read_first && read_second) << error.message;
    expect_same_fields(*read_first, *first);
    expect_same_fields(*read_second, *second);
    // A pointer comparison, stricter than the value check above: two equal but separate tables
    // would pass `expect_same_fields` and fail here.
    EXPECT_EQ(read_first->index, read_second->index);
    ASSERT_TRUE(read_first->properties);
    EXPECT_EQ(*read_first->properties, *first->properties);
}

TEST(PathLengthMatchingRecords, CutRecordsFailCleanly) {
    auto group = full_group();
    // Without an index and properties the record refers to no other object, so it can be read by a
    // container that holds nothing else.
    group->index.reset();
    group->properties.reset();
    ErrorHandler error;
    KvxContainer writer(true, true, error);
    ByteBuffer record;
    PathLengthMatching::write_kvx(writer, record, group, error);
    ASSERT_FALSE(error.failed());

    KvxContainer reader(true, false, error);
    // Tries each proper prefix, from the empty record up to one byte short, so the data ends once
    // inside or before each field.
    for (size_t length = 0; length < record.size(); ++length) {
        reader.input = ByteReader(record.substr(0, length));
        // A new handler per length; with a shared one, the first failure would make `failed()`
        // true for all later lengths.
        ErrorHandler cut;
        EXPECT_FALSE(PathLengthMatching::read_kvx(reader, cut)) << length;
        EXPECT_TRUE(cut.failed()) << length;
    }
    // The uncut record has to succeed with the same reader, which shows that the failures above
    // came from the missing bytes.
    reader.input = ByteReader(record);
    auto whole = PathLengthMatching::read_kvx(reader, error);
    ASSERT_TRUE(whole) << error.message;
    expect_same_fields(*whole, *group);

    // A huge net count is refused before anything is reserved; any non-zero strict byte is true.
    ByteBuffer huge;
    write_byte(huge, PathLengthMatchingTag);
    write_varint(huge, 0);
    // The count 2^60 is followed by no data at all. The exact message proves that the count itself
    // was rejected, not the end of the input reached later.
    write_varint(huge, uint64_t{1} << 60);
    reader.input = ByteReader(huge);
    ErrorHandler count_error;
    EXPECT_FALSE(PathLengthMatching::read_kvx(reader, count_error));
    EXPECT_EQ(count_error.message, "Invalid count in kvx stream: corrupted or invalid file.");
    ByteBuffer odd_strict = record;
    // The strict flag is the last byte of the record, so overwriting `back()` changes nothing
    // else.
    odd_strict.back() = '\x07';
    reader.input = ByteReader(odd_strict);
    auto strict = PathLengthMatching::read_kvx(reader, error);
    ASSERT_TRUE(strict);
    EXPECT_TRUE(strict->strict);
}

TEST(PathLengthMatchingRecords, JsonForms) {
    ErrorHandler error;
    StoreDocument store(error);
    auto group = full_group();
    // One target must still be written as a list, `[5.0]`, and not as a bare number.
    group->target = {5};
    nlohmann::json json = PathLengthMatching::to_json(*group, store, error);
    EXPECT_EQ(json["type"], 36);
    EXPECT_EQ(json["target"], nlohmann::json::parse("[5.0]"));
    EXPECT_EQ(json["objective"], "phase");
    EXPECT_EQ(json["bends"], "equal_added");
    EXPECT_EQ(json["strict"], true);
    auto read = PathLengthMatching::from_json(json, store, error);
    ASSERT_TRUE(read) << error.message;
    expect_same_fields(*read, *group);

    // Unknown names are not errors: they fall back to `Length` and `Free`. The group started as
    // `Phase` and `EqualAdded`, so the expected values cannot be left over from it.
    json["objective"] = "speed";
    json["bends"] = "some";
    read = PathLengthMatching::from_json(json, store, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->objective, PathLengthMatching::Length);
    EXPECT_EQ(read->bends, PathLengthMatching::Free);

    nlohmann::json circle = json;
    circle["type"] = 13;
    ErrorHandler wrong;
    EXPECT_FALSE(PathLengthMatching::from_json(circle, store, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'PathLengthMatching', found 'Circle'.");
    // The record's own type is checked before its properties are read; a properties member of
    // another type is refused as such, and null keeps none.
    circle["properties"] = {{"type", 12}, {"type_version", "0.0"}, {"data", nlohmann::json::array()}};
    ErrorHandler both;
    EXPECT_FALSE(PathLengthMatching::from_json(circle, store, both));
    EXPECT_EQ(both.message, "Expected type 'PathLengthMatching', found 'Circle'.");
    nlohmann::json foreign_properties = json;
    // Here the record's own type is right, so only the properties are refused: the error is
    // reported, yet a group without properties is still returned.
    foreign_properties["properties"] = circle["properties"];
    ErrorHandler refused;
    read = PathLengthMatching::from_json(foreign_properties, store, refused);
    EXPECT_EQ(refused.message, "Expected type 'Properties', found 'Rectangle'.");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->properties);
    json["properties"] = nullptr;
    ASSERT_TRUE(read = PathLengthMatching::from_json(json, store, error));
    EXPECT_FALSE(read->properties);

    nlohmann::json missing = json;
    missing.erase("min_gap");
    EXPECT_THROW(PathLengthMatching::from_json(missing, store, error), nlohmann::json::out_of_range);
    nlohmann::json huge_net = json;
    // 1e300 does not fit a 64-bit integer and throws `std::out_of_range`, a different class from
    // the `nlohmann::json::out_of_range` of a missing key. A fraction that fits is truncated, 2.75
    // to 2, and a bare number in place of the list is a type error.
    huge_net["nets"] = nlohmann::json::parse("[1, 1e300]");
    EXPECT_THROW(PathLengthMatching::from_json(huge_net, store, error), std::out_of_range);
    huge_net["nets"] = nlohmann::json::parse("[1, 2.75]");
    ASSERT_TRUE(read = PathLengthMatching::from_json(huge_net, store, error));
    EXPECT_EQ(read->nets, (std::vector<int64_t>{1, 2}));
    huge_net["nets"] = 3;
    EXPECT_THROW(PathLengthMatching::from_json(huge_net, store, error), nlohmann::json::type_error);
    nlohmann::json numeric_strict = json;
    // JSON demands a real boolean here, unlike the native record, where a non-zero byte counts as
    // true.
    numeric_strict["strict"] = 1;
    EXPECT_THROW(PathLengthMatching::from_json(numeric_strict, store, error), nlohmann::json::type_error);
}

TEST(PathLengthMatchingRecords, StoreDocumentRoundTrip) {
    auto group = full_group();
    ErrorHandler error;
    auto buffer = std::make_shared<std::stringstream>();
    StoreDocument writer(buffer, Store::Write, error);
    writer.save_object(group, true, error);
    writer.write_document(error);
    ASSERT_FALSE(error.failed()) << error.message;
    // Reads from a new stream over the written text, so the reader starts at the beginning
    // whatever position the writer's stream is left in.
    StoreDocument reader(std::make_shared<std::stringstream>(buffer->str()), Store::Read, error);
    auto loaded = reader.load_by_type(error);
    ASSERT_EQ(loaded.size(), 1u) << error.message;
    auto read = std::dynamic_pointer_cast<PathLengthMatching>(loaded[0]);
    ASSERT_TRUE(read);
    expect_same_fields(*read, *group);

    // A record without a required key is reported on the handler, never thrown.
    std::string document = buffer->str();
    const size_t key = document.find("\"min_gap\"");
    ASSERT_NE(key, std::string::npos);
    // The replacement has the same nine characters as the quoted key, so the text keeps its length
    // and all other content its position.
    document.replace(key, 9, "\"min_gip\"");
    ErrorHandler damaged;
    StoreDocument broken(std::make_shared<std::stringstream>(document), Store::Read, damaged);
    // There is no catch around this call: an exception escaping from the group's `from_json` would
    // fail the test.
    broken.load_by_type(damaged);
    EXPECT_NE(damaged.message.find("key 'min_gap' not found"), std::string::npos) << damaged.message;
}

TEST(PathLengthMatchingCopy, OneContextCopiesASharedIndexOnce) {
    auto first = full_group();
    auto second = std::make_shared<PathLengthMatching>();
    second->index = first->index;
    CopyContext context;
    // Both clones go through one context, which remembers the index copied for the first group and
    // hands it to the second. The copy is still distinct from the source index.
    auto first_copy = first->clone(context);
    auto second_copy = second->clone(context);
    expect_same_fields(*first_copy, *first);
    EXPECT_NE(first_copy->index, first->index);
    EXPECT_EQ(first_copy->index, second_copy->index);
    EXPECT_NE(first_copy->object_id(), first->object_id());
    ASSERT_TRUE(first_copy->properties);
    EXPECT_NE(first_copy->properties, first->properties);

    // A new context knows nothing of earlier copies, so the index is copied again.
    CopyContext other;
    EXPECT_NE(second->clone(other)->index, first_copy->index);
}

TEST(RideBusArm, SixGridPointsOrNone) {
    Fan fan;
    fan.axis = 1;
    fan.start = 0;
    fan.end = 100;
    fan.start_across = {0, 10};
    fan.end_across = {5, 20};
    RideBusPlan plan;
    // Entry i of each list belongs to net i. Net 0 leaves at 0, crosses to the bus track 40 at y =
    // 10, leaves it at y = 90 and ends at 5. Results are integers at 100000 per unit, so 40
    // becomes 4000000 and 5 becomes 500000.
    plan.bus = {40.0000049, 50};
    plan.rise = {10, 20};
    plan.fall = {90, 80};
    const std::vector<IntVec2> arm = ride_bus_arm(fan, plan, 0);
    // Along y: x is the across coordinate; the bus track snaps to the grid (0.001).
    const std::vector<IntVec2> expected = {{0, 0},
                                           {0, 1000000},
                                           {4000000, 1000000},
                                           {4000000, 9000000},
                                           {500000, 9000000},
                                           {500000, 10000000}};
    EXPECT_EQ(arm, expected);
    // The fan has two nets, so -1 and 2 lie just outside the valid range on either side.
    for (int64_t net : {int64_t{-1}, int64_t{2}}) EXPECT_TRUE(ride_bus_arm(fan, plan, net).empty());
    // Net 1 still has its bus track and rise but no fall; an incomplete plan gives an empty arm,
    // not a shortened one.
    plan.fall.pop_back();
    EXPECT_TRUE(ride_bus_arm(fan, plan, 1).empty());
}

}  // namespace test_path_length_matching
