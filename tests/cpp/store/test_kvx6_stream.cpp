#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/properties.h"
#include "store/kvx6_stream.h"
#include "../hex_text.h"
#include "kvx6_bytes.h"

using namespace velt;
using test_support::Kvx6Bytes;
using test_support::unhex;

namespace {

struct VarintCase {
    const char* bytes;
    uint64_t raw;
    uint64_t unsigned_value;
    int64_t signed_value;
};

class Kvx6Varint : public testing::TestWithParam<VarintCase> {};

TEST_P(Kvx6Varint, ReadsEachFold) {
    const VarintCase& c = GetParam();
    const std::string bytes = unhex(c.bytes);
    ByteReader raw(bytes), folded(bytes), sign(bytes);
    EXPECT_EQ(Kvx6Stream::read_raw_varint(raw), c.raw);
    EXPECT_EQ(Kvx6Stream::read_varint(folded), c.unsigned_value);
    EXPECT_EQ(Kvx6Stream::read_signed_varint(sign), c.signed_value);
    EXPECT_FALSE(raw.failed());
    EXPECT_EQ(raw.remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Kvx6Varint,
    testing::Values(VarintCase{"01", 1, 0, 0}, VarintCase{"02", 2, 1, 1}, VarintCase{"03", 3, 1, -1},
                    VarintCase{"80 01", 128, 64, 64}, VarintCase{"81 01", 129, 64, -64},
                    // Ten bytes reach every 64-bit value; bits beyond the 64th are dropped.
                    VarintCase{"FF FF FF FF FF FF FF FF FF 01", UINT64_MAX, UINT64_MAX >> 1, -INT64_MAX},
                    VarintCase{"FE FF FF FF FF FF FF FF FF 01", UINT64_MAX - 1, INT64_MAX, INT64_MAX}));

TEST(Kvx6Primitives, DamagedDataFailsTheStream) {
    for (const char* text : {"80", "FF FF FF FF FF FF FF FF FF FF 01", ""}) {
        const std::string bytes = unhex(text);
        ByteReader in(bytes);
        EXPECT_EQ(Kvx6Stream::read_raw_varint(in), 0u) << text;
        EXPECT_TRUE(in.failed()) << text;
    }
    // A string longer than the data, and a point count beyond it, reserve nothing.
    ByteReader string_in(unhex("FE FF FF FF 0F 41"));
    EXPECT_EQ(Kvx6Stream::read_string(string_in), "");
    EXPECT_TRUE(string_in.failed());
    ByteReader points_in(unhex("FE FF FF FF FF FF FF FF 7F 02 02"));
    EXPECT_TRUE(Kvx6Stream::read_points(points_in).empty());
    EXPECT_TRUE(points_in.failed());
}

TEST(Kvx6Primitives, StringsLayersAndPoints) {
    ByteReader in(unhex("00 06 61 62 63 06 08 04 06 08 02 03"));
    EXPECT_EQ(Kvx6Stream::read_string(in), "");
    EXPECT_EQ(Kvx6Stream::read_string(in), "abc");
    Layer layer = Kvx6Stream::read_layer(in);
    EXPECT_EQ(layer.layer, 3u);
    EXPECT_EQ(layer.datatype, 4u);
    std::vector<IntVec2> points = Kvx6Stream::read_points(in);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0], (IntVec2{{3, 4}}));
    EXPECT_EQ(points[1], (IntVec2{{4, 3}}));
    EXPECT_FALSE(in.failed());
}

// ---- Header ----

struct HeaderCase {
    const char* name;
    std::string bytes;
    const char* message;
};

std::string with_u16(std::string bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>(value >> 8);
    return bytes;
}

std::vector<HeaderCase> header_cases() {
    const std::string good = Kvx6Bytes(6).finish();
    std::string bad_magic = good;
    bad_magic[3] = 'X';
    std::string wrong_size = good;
    Kvx6Bytes::set_u64(wrong_size, 10, good.size() + 1);
    std::string bare(26, '\0');
    bare.replace(0, 8, std::string("DORNKVX\0", 8));
    bare = with_u16(bare, 8, 5);
    Kvx6Bytes::set_u64(bare, 10, 26);  // no grid after the header
    std::string far_tables = good;
    Kvx6Bytes::set_u64(far_tables, 18, good.size() + 10);
    std::string endless_count = Kvx6Bytes(6).bytes();
    uint64_t tables = endless_count.size();
    endless_count += unhex("FE FF FF FF 0F");  // a component count far beyond the data
    Kvx6Bytes::set_u64(endless_count, 10, endless_count.size());
    Kvx6Bytes::set_u64(endless_count, 18, tables);
    return {
        {"short", good.substr(0, 25), "Invalid header size for kvx stream."},
        {"magic", bad_magic, "Invalid identifier in kvx stream header."},
        {"beta", with_u16(good, 8, 0),
         "This kvx file was created with a beta version of kelvara and it is not supported by this release."},
        {"current", with_u16(good, 8, 7), "This kvx file is not supported by the KVX6 reader."},
        {"size", wrong_size, "Invalid kvx stream size."},
        {"grid", bare, "Unable to read header from kvx stream."},
        {"tables", far_tables, "Unable to read header from kvx stream."},
        {"count", endless_count, "Unable to read header from kvx stream."},
    };
}

class Kvx6Header : public testing::TestWithParam<HeaderCase> {};

TEST_P(Kvx6Header, RefusesWithItsMessage) {
    ErrorHandler error;
    Kvx6Stream stream(GetParam().bytes, AbstractKvxStream::Read, error);
    EXPECT_EQ(error.message, GetParam().message);
    EXPECT_TRUE(stream.table.empty());
}

INSTANTIATE_TEST_SUITE_P(Errors, Kvx6Header, testing::ValuesIn(header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Kvx6Stream, GridOfFourOrLessBecomesFour) {
    for (auto [stored, kept] : {std::pair<uint64_t, int64_t>{0, 4}, {1, 4}, {4, 4}, {5, 5}, {1000, 1000}}) {
        ErrorHandler error;
        Kvx6Stream stream(Kvx6Bytes(3, stored, 7).finish(), AbstractKvxStream::Read, error);
        EXPECT_EQ(error.level, 0) << error.message;
        EXPECT_EQ(stream.version, 3);
        EXPECT_EQ(int64_t(stream.file_config.grid), kept);
        EXPECT_EQ(int64_t(stream.file_config.tolerance), 7);
        EXPECT_EQ(stream.file_config.mesh_refinement, 20.0);
    }
}

TEST(Kvx6Stream, TablesAreMultimapsAndKeepTheFirstEntryOfALocation) {
    Kvx6Bytes file(6);
    file.components = {{100, true, "A", ""}, {200, false, "A", ""}, {300, false, "B", ""}, {100, false, "C", ""}};
    file.technologies = {{400, true, "T", ""}, {500, false, "T", "2"}};
    ErrorHandler error;
    Kvx6Stream stream(file.finish(), AbstractKvxStream::Read, error);
    ASSERT_EQ(error.level, 0) << error.message;
    EXPECT_EQ(stream.component_index.count("A"), 2u);
    EXPECT_EQ(stream.component_index.count("C"), 1u);
    const auto& first = stream.table.at(100);
    EXPECT_EQ(first.name, "A");
    EXPECT_TRUE(first.is_explicit);
    EXPECT_EQ(first.kind, Kvx6Stream::ComponentKind);
    EXPECT_EQ(stream.components(false, error), (std::set<std::string>{"A", "B", "C"}));
    // "C" shares its location with the explicit entry of "A" and so counts as explicit too.
    EXPECT_EQ(stream.components(true, error), (std::set<std::string>{"A", "C"}));
    using Key = std::pair<std::string, std::string>;
    EXPECT_EQ(stream.technologies(false, error), (std::set<Key>{{"T", ""}, {"T", "2"}}));
    EXPECT_EQ(stream.technologies(true, error), (std::set<Key>{{"T", ""}}));
    EXPECT_EQ(stream.table.at(500).version, "2");
    EXPECT_EQ(error.level, 0);
}

TEST(Kvx6Stream, WriteModeReadsNothingAndRefusesLoads) {
    ErrorHandler error;
    Kvx6Stream stream(Kvx6Bytes(6).finish(), AbstractKvxStream::Write, error);
    EXPECT_EQ(error.level, 0);
    EXPECT_EQ(stream.to_string(true), "KvxStream(..., 'w')");
    EXPECT_EQ(stream.to_string(false), "KvxStream in write mode");
    EXPECT_TRUE(stream.components(false, error).empty());
    EXPECT_TRUE(stream.technologies(false, error).empty());
    struct Load {
        std::function<void(ErrorHandler&)> call;
        const char* message;
    };
    const char* components = "KvxStream in write mode: cannot load component from it.";
    const char* technologies = "KvxStream in write mode: cannot load technology from it.";
    for (const Load& load : std::vector<Load>{
             {[&](ErrorHandler& e) { stream.load_components(false, e); }, components},
             {[&](ErrorHandler& e) { stream.load_component("A", e); }, components},
             {[&](ErrorHandler& e) { stream.load_technologies(false, e); }, technologies},
             {[&](ErrorHandler& e) { stream.load_technology("T", "", e); }, technologies}}) {
        ErrorHandler e;
        load.call(e);
        EXPECT_EQ(e.message, load.message);
    }
}

TEST(Kvx6Stream, TextFormsAndClosing) {
    ErrorHandler error;
    Kvx6Stream stream(Kvx6Bytes(6).finish(), AbstractKvxStream::Read, error);
    EXPECT_EQ(stream.to_string(true), "KvxStream(..., 'r')");
    EXPECT_EQ(stream.to_string(false), "KvxStream in read mode");
    stream.close(error);
    EXPECT_TRUE(stream.closed);
    stream.close(error);
    EXPECT_EQ(error.level, 0);
    // A stream whose reading failed reports it when closed, once.
    std::string far_tables = Kvx6Bytes(6).finish();
    Kvx6Bytes::set_u64(far_tables, 18, far_tables.size() + 1);
    Kvx6Stream damaged(far_tables, AbstractKvxStream::Read, error);
    ErrorHandler closing;
    damaged.close(closing);
    EXPECT_EQ(closing.message, "File I/O error.");
}

// ---- Object header ----

struct HeaderPropertiesCase {
    const char* name;
    uint16_t version;
    std::function<void(Kvx6Bytes&)> write;
    Properties::Map expected;  // empty: no Properties at all
};

std::vector<HeaderPropertiesCase> object_header_cases() {
    return {
        {"v1", 1, [](Kvx6Bytes& b) { b.string("name"); }, {}},
        {"v5", 5, [](Kvx6Bytes& b) { b.string("a").string("b"); }, {}},
        {"v6_empty", 6, [](Kvx6Bytes& b) { b.string("").string("").unsigned_varint(0); }, {}},
        {"v6_values", 6,
         [](Kvx6Bytes& b) {
             b.string("").string("").unsigned_varint(2);
             // Unknown type bytes give 0 and carry no data.
             b.string("k").unsigned_varint(4).byte(1).signed_varint(-5).byte(2).real(0.5).byte(9).byte(3).string("x");
             b.string("arr").unsigned_varint(1).byte(4).unsigned_varint(3).byte(1).signed_varint(7).byte(7).byte(3).string("y");
         },
         {{"k", {int64_t(-5), 0.5, int64_t(0), std::string("x")}},
          {"arr", {std::vector<PropertyScalar>{int64_t(7), int64_t(0), std::string("y")}}}}},
        {"v6_repeated_key", 6,
         [](Kvx6Bytes& b) {
             b.string("").string("").unsigned_varint(2);
             b.string("k").unsigned_varint(1).byte(1).signed_varint(1);
             b.string("k").unsigned_varint(1).byte(1).signed_varint(2);
         },
         {{"k", {int64_t(1)}}}},
    };
}

class Kvx6ObjectHeader : public testing::TestWithParam<HeaderPropertiesCase> {};

TEST_P(Kvx6ObjectHeader, ReadsNamesAndProperties) {
    const HeaderPropertiesCase& c = GetParam();
    Kvx6Bytes body(c.version);
    c.write(body);
    const std::string bytes = body.bytes().substr(Kvx6Bytes(c.version).here());
    ByteReader in(bytes);
    BaseType object(PolygonTag);
    object.ensure_properties().entries["old"] = {int64_t(1)};
    Kvx6Stream::read_properties(object, in, c.version);
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(in.remaining(), 0u);
    if (c.expected.empty()) {
        EXPECT_FALSE(object.properties);
    } else {
        ASSERT_TRUE(object.properties);
        EXPECT_EQ(object.properties->entries, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, Kvx6ObjectHeader, testing::ValuesIn(object_header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Kvx6Stream, RootHeaderGivesTheStreamItsProperties) {
    for (uint16_t version : {5, 6}) {
        Kvx6Bytes file(version);
        Kvx6Bytes root(version);
        root.string("").string("");
        if (version == 6) root.unsigned_varint(1).string("k").unsigned_varint(1).byte(3).string("v");
        file.root_header = root.bytes().substr(Kvx6Bytes(version).here());
        ErrorHandler error;
        Kvx6Stream stream(file.finish(), AbstractKvxStream::Read, error);
        ASSERT_EQ(error.level, 0) << error.message;
        if (version == 5) {
            EXPECT_FALSE(stream.properties);
        } else {
            ASSERT_TRUE(stream.properties);
            EXPECT_EQ(stream.properties->entries.at("k"), PropertyList{std::string("v")});
        }
    }
}

// ---- Dispatch ----

struct DispatchCase {
    const char* name;
    std::vector<uint8_t> record;
    bool listed;
    uint8_t kind;
    const char* message;
};

class Kvx6Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Kvx6Dispatch, RefusesWithItsMessage) {
    const DispatchCase& c = GetParam();
    Kvx6Bytes file(6);
    uint64_t location = file.here();
    for (uint8_t b : c.record) file.byte(b);
    if (c.listed) file.components = {{location, true, "A", ""}};
    ErrorHandler error;
    Kvx6Stream stream(file.finish(), AbstractKvxStream::Read, error);
    ASSERT_EQ(error.level, 0) << error.message;
    uint64_t position = stream.input.tell();
    EXPECT_FALSE(stream.read_object(c.kind, location, error));
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(stream.input.tell(), position);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Kvx6Dispatch,
    testing::Values(
        DispatchCase{"kind_byte", {8}, false, Kvx6Stream::LabelKind, "Unexpected object type: invalid or corrupted file."},
        DispatchCase{"unlisted_component", {13}, false, Kvx6Stream::ComponentKind,
                     "Object not found in file table: invalid or corrupted file."},
        DispatchCase{"unlisted_technology", {3}, true, Kvx6Stream::TechnologyKind,
                     "Object not found in file table: invalid or corrupted file."},
        DispatchCase{"kind_20", {20}, false, 20, "Unrecognized object type: invalid or corrupted file."},
        DispatchCase{"kind_0", {0}, false, 0, "Unrecognized object type: invalid or corrupted file."},
        // The component's name runs past the end of the data.
        DispatchCase{"short_record", {13, 0x7E}, true, Kvx6Stream::ComponentKind, "File input error."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Kvx6Dispatch, LocationBeyondTheDataAndAFailedStream) {
    ErrorHandler error;
    Kvx6Stream stream(Kvx6Bytes(6).finish(), AbstractKvxStream::Read, error);
    EXPECT_FALSE(stream.read_object(Kvx6Stream::LabelKind, 1u << 20, error));
    EXPECT_EQ(error.message, "Unexpected object type: invalid or corrupted file.");
    // Once the byte stream has failed nothing more is read.
    ErrorHandler again;
    EXPECT_FALSE(stream.read_object(Kvx6Stream::LabelKind, 26, again));
    EXPECT_EQ(again.message, "File input error.");
}

TEST(Kvx6Dispatch, NestingIsBounded) {
    ErrorHandler error;
    Kvx6Stream stream(Kvx6Bytes(6).finish(), AbstractKvxStream::Read, error);
    for (int i = 0; i < Kvx6Stream::max_depth; ++i) ASSERT_TRUE(stream.enter(error));
    EXPECT_FALSE(stream.enter(error));
    EXPECT_EQ(error.message, "Records nested too deeply: invalid or corrupted file.");
    for (int i = 0; i < Kvx6Stream::max_depth; ++i) stream.leave();
    ErrorHandler fresh;
    EXPECT_TRUE(stream.enter(fresh));
}

// ---- Damaged files ----

// Every cut and a batch of seeded byte flips of a small file end in an error or a clean result.
TEST(Kvx6Stream, CutAndFlippedFilesFailCleanly) {
    Kvx6Bytes file(6);
    uint64_t location = file.here();
    file.byte(13).string("A").unsigned_varint(0);  // a component whose technology is missing
    file.components = {{location, true, "A", ""}, {location, false, "B", ""}};
    file.technologies = {{location, true, "T", "1"}};
    const std::string bytes = file.finish();
    auto exercise = [](const std::string& data) {
        ErrorHandler error;
        Kvx6Stream stream(data, AbstractKvxStream::Read, error);
        ErrorHandler loading;
        stream.components(false, loading);
        stream.load_components(false, loading);
        stream.load_technologies(false, loading);
        stream.load_component("A", loading);
        stream.close(loading);
        return error.failed() || loading.failed();
    };
    EXPECT_TRUE(exercise(bytes));  // the component has no readable technology
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        // The size field follows the cut, so that reading goes on to the damaged part.
        std::string part = bytes.substr(0, cut);
        if (cut >= 26) Kvx6Bytes::set_u64(part, 10, cut);
        EXPECT_TRUE(exercise(part)) << cut;
    }
    std::mt19937 random(39);
    for (int round = 0; round < 2000; ++round) {
        std::string flipped = bytes;
        for (int k = 0; k < 3; ++k)
            flipped[random() % flipped.size()] ^= static_cast<char>(1 + random() % 255);
        exercise(flipped);
    }
}

}  // namespace
