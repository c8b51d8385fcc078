/*
 * Tests how Kvx6Stream decodes its input, starting with single varints and working up through the
 * file header, the name tables, object headers and dispatch to whole component records. Inputs are
 * hex text or bytes built with Kvx6Bytes; opening a stream on them fills its table of locations,
 * and later loads look objects up there. Failures are read from the ErrorHandler passed to each
 * call, so tests that expect several messages use a fresh handler for each. The component tests
 * place finished objects in the table before loading, and swap the global parametric data
 * prototype for the length of a test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/properties.h"
#include "geometry/label.h"
#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "store/kvx6_stream.h"
#include "technology/technology.h"
#include "../hex_text.h"
#include "../hierarchy/model_test_doubles.h"
#include "kvx6_bytes.h"

namespace test_kvx6_stream {

using namespace velt;
using test_support::Kvx6Bytes;
using test_support::unhex;

namespace {

// One byte sequence with the result expected from each of the three readers: the plain 64-bit
// value, the value with its low bit dropped, and the value with its low bit taken as a sign.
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
    // Reading consumes bytes, so each of the three functions gets its own reader placed at the
    // start of the same data.
    ByteReader raw(bytes), folded(bytes), sign(bytes);
    EXPECT_EQ(Kvx6Stream::read_raw_varint(raw), c.raw);
    EXPECT_EQ(Kvx6Stream::read_varint(folded), c.unsigned_value);
    EXPECT_EQ(Kvx6Stream::read_signed_varint(sign), c.signed_value);
    EXPECT_FALSE(raw.failed());
    // Nothing may be left over: a reader that stopped a byte early could still return the right
    // number for some vectors.
    EXPECT_EQ(raw.remaining(), 0u);
}

// Each byte gives seven bits, lowest group first, and its top bit says that another follows. For
// 81 01 that is 1 + (1 << 7) = 129; halving gives 64, and the odd low bit makes the signed result
// -64. The value 1 has a sign but no magnitude, so it reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Kvx6Varint,
    testing::Values(VarintCase{"01", 1, 0, 0}, VarintCase{"02", 2, 1, 1}, VarintCase{"03", 3, 1, -1},
                    VarintCase{"80 01", 128, 64, 64}, VarintCase{"81 01", 129, 64, -64},
                    // Ten bytes reach every 64-bit value; bits beyond the 64th are dropped.
                    VarintCase{"FF FF FF FF FF FF FF FF FF 01", UINT64_MAX, UINT64_MAX >> 1, -INT64_MAX},
                    VarintCase{"FE FF FF FF FF FF FF FF FF 01", UINT64_MAX - 1, INT64_MAX, INT64_MAX}));

// The three inputs are a byte that announces a successor which is not there, eleven bytes where
// ten are the limit, and no data at all. In each case the reader returns 0, so a caller can tell
// this from a stored zero only by failed().
TEST(Kvx6Primitives, DamagedDataFailsTheStream) {
    for (const char* text : {"80", "FF FF FF FF FF FF FF FF FF FF 01", ""}) {
        const std::string bytes = unhex(text);
        ByteReader in(bytes);
        EXPECT_EQ(Kvx6Stream::read_raw_varint(in), 0u) << text;
        EXPECT_TRUE(in.failed()) << text;
    }
    // A string longer than the data, and a point count beyond it, reserve nothing.
    ByteReader string_in(unhex("FE FF FF FF 0F 41"));
    // The length bytes FE FF FF FF 0F hold 4294967294, which halves to 2147483647, while just one
    // character follows.
    EXPECT_EQ(Kvx6Stream::read_string(string_in), "");
    EXPECT_TRUE(string_in.failed());
    // The count folds to 2^62 - 1 and one complete point follows it. The result must still be
    // empty: points that could be read are not handed out when the count cannot be met.
    ByteReader points_in(unhex("FE FF FF FF FF FF FF FF 7F 02 02"));
    EXPECT_TRUE(Kvx6Stream::read_points(points_in).empty());
    EXPECT_TRUE(points_in.failed());
}

// Lengths, layer numbers and counts are stored doubled, so 06 before the letters means three
// characters, and 06 08 means layer 3, datatype 4.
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
    // Points after the first are stored as signed steps from the one before: 02 03 is (+1, -1),
    // which takes (3, 4) to (4, 3).
    EXPECT_EQ(points[1], (IntVec2{{4, 3}}));
    EXPECT_FALSE(in.failed());
}

// ---- Header ----

struct HeaderCase {
    // Also becomes part of the test's name, so it has to be unique within the list and made only
    // of letters, digits and underscores.
    const char* name;
    std::string bytes;
    const char* message;
};

// Stores the value low byte first. The string is taken by value, so the caller's copy stays intact
// and can serve for further cases; offset + 1 must lie inside it, as the indexing is not checked.
std::string with_u16(std::string bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>(value >> 8);
    return bytes;
}

// Builds one damaged file for each check made on opening. The header takes 26 bytes, with the
// version at offset 8, the total size at 10 and the position of the tables at 18. Each case keeps
// the fields tested earlier valid, so that the message comes from the intended check.
std::vector<HeaderCase> header_cases() {
    const std::string good = Kvx6Bytes(6).finish();
    std::string bad_magic = good;
    bad_magic[3] = 'X';
    std::string wrong_size = good;
    // Claims one byte more than there is; set_u64 changes the string in place, which is why a copy
    // of the good file is made first.
    Kvx6Bytes::set_u64(wrong_size, 10, good.size() + 1);
    std::string bare(26, '\0');
    // The length is given explicitly because the identifier ends in a zero byte, which a string
    // made from the bare literal would leave out.
    bare.replace(0, 8, std::string("DORNKVX\0", 8));
    bare = with_u16(bare, 8, 5);
    Kvx6Bytes::set_u64(bare, 10, 26);  // no grid after the header
    std::string far_tables = good;
    // The size field stays correct, so the stream passes that check and only fails when it goes to
    // the tables, ten bytes past the end.
    Kvx6Bytes::set_u64(far_tables, 18, good.size() + 10);
    // Starts from bytes() instead of finish(), because the tables are written by hand here; the
    // size and the table position then have to be set by hand as well.
    std::string endless_count = Kvx6Bytes(6).bytes();
    // Taken before the count is appended, so that it points at the count's first byte.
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

// Opening is done by the constructor, which reports through the handler instead of throwing. A
// refused file must also leave the table empty, even when the trouble lies in the tables
// themselves.
TEST_P(Kvx6Header, RefusesWithItsMessage) {
    ErrorHandler error;
    Kvx6Stream stream(GetParam().bytes, AbstractKvxStream::Read, error);
    EXPECT_EQ(error.message, GetParam().message);
    EXPECT_TRUE(stream.table.empty());
}

INSTANTIATE_TEST_SUITE_P(Errors, Kvx6Header, testing::ValuesIn(header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Kvx6Stream, GridOfFourOrLessBecomesFour) {
    // Pairs of the grid written to the file and the grid the stream keeps. Values below 4 are
    // raised to 4, and larger ones are kept as they are, odd ones such as 5 included.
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

// No records are written at these locations: opening the stream and listing names use the tables
// alone, so nothing is decoded here. Location 100 is listed twice under different names to show
// which entry wins.
TEST(Kvx6Stream, TablesAreMultimapsAndKeepTheFirstEntryOfALocation) {
    Kvx6Bytes file(6);
    file.components = {{100, true, "A", ""}, {200, false, "A", ""}, {300, false, "B", ""}, {100, false, "C", ""}};
    file.technologies = {{400, true, "T", ""}, {500, false, "T", "2"}};
    ErrorHandler error;
    Kvx6Stream stream(file.finish(), AbstractKvxStream::Read, error);
    ASSERT_EQ(error.level, 0) << error.message;
    // The index holds one entry for each listing, so "A" counts twice, for locations 100 and 200,
    // while components() returns a set and names it once.
    EXPECT_EQ(stream.component_index.count("A"), 2u);
    EXPECT_EQ(stream.component_index.count("C"), 1u);
    // Both "A" and "C" are listed at 100. The table keeps the name and the explicit flag of "A",
    // which comes first in the file; "C" is still found through the index.
    const auto& first = stream.table.at(100);
    EXPECT_EQ(first.name, "A");
    EXPECT_TRUE(first.is_explicit);
    EXPECT_EQ(first.kind, Kvx6Stream::ComponentKind);
    EXPECT_EQ(stream.components(false, error), (std::set<std::string>{"A", "B", "C"}));
    // "C" shares its location with the explicit entry of "A" and so counts as explicit too.
    EXPECT_EQ(stream.components(true, error), (std::set<std::string>{"A", "C"}));
    using Key = std::pair<std::string, std::string>;
    // Technologies are told apart by name and version together, so the two called "T" stay
    // separate, and only the one without a version is explicit.
    EXPECT_EQ(stream.technologies(false, error), (std::set<Key>{{"T", ""}, {"T", "2"}}));
    EXPECT_EQ(stream.technologies(true, error), (std::set<Key>{{"T", ""}}));
    EXPECT_EQ(stream.table.at(500).version, "2");
    EXPECT_EQ(error.level, 0);
}

// The stream is given a readable file on purpose, so an empty result here comes from the mode and
// not from the data. Listing names in write mode gives empty sets without an error, while each
// load call reports one.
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
        // A new handler for each call, so that a message left by the call before cannot make this
        // check pass.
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
    // Closing a second time is allowed and must not report an error.
    stream.close(error);
    EXPECT_EQ(error.level, 0);
    // A stream whose reading failed reports it when closed, once.
    std::string far_tables = Kvx6Bytes(6).finish();
    Kvx6Bytes::set_u64(far_tables, 18, far_tables.size() + 1);
    Kvx6Stream damaged(far_tables, AbstractKvxStream::Read, error);
    // The constructor has already reported its own failure to `error`; a separate handler shows
    // what close() itself adds.
    ErrorHandler closing;
    damaged.close(closing);
    EXPECT_EQ(closing.message, "File I/O error.");
}

// ---- Object header ----

struct HeaderPropertiesCase {
    const char* name;
    uint16_t version;
    // Appends just the object header to the builder; the test strips whatever the builder puts in
    // front.
    std::function<void(Kvx6Bytes&)> write;
    Properties::Map expected;  // empty: no Properties at all
};

// The header grows with the version: one string in version 1, two in version 5, and in version 6
// two strings followed by a count of properties. The strings are consumed but do not show up as
// properties.
std::vector<HeaderPropertiesCase> object_header_cases() {
    return {
        {"v1", 1, [](Kvx6Bytes& b) { b.string("name"); }, {}},
        {"v5", 5, [](Kvx6Bytes& b) { b.string("a").string("b"); }, {}},
        {"v6_empty", 6, [](Kvx6Bytes& b) { b.string("").string("").unsigned_varint(0); }, {}},
        {"v6_values", 6,
         [](Kvx6Bytes& b) {
             // Each property is a key, a count of values, and then for each value a type byte with
             // its data: 1 for a signed integer, 2 for a real, 3 for a string.
             b.string("").string("").unsigned_varint(2);
             // Unknown type bytes give 0 and carry no data.
             b.string("k").unsigned_varint(4).byte(1).signed_varint(-5).byte(2).real(0.5).byte(9).byte(3).string("x");
             // Type byte 4 is a nested list with its own count and typed items. "arr" therefore
             // has one value, a list of three, in which the unknown type 7 again turns into 0.
             b.string("arr").unsigned_varint(1).byte(4).unsigned_varint(3).byte(1).signed_varint(7).byte(7).byte(3).string("y");
         },
         {{"k", {int64_t(-5), 0.5, int64_t(0), std::string("x")}},
          {"arr", {std::vector<PropertyScalar>{int64_t(7), int64_t(0), std::string("y")}}}}},
        {"v6_repeated_key", 6,
         [](Kvx6Bytes& b) {
             b.string("").string("").unsigned_varint(2);
             b.string("k").unsigned_varint(1).byte(1).signed_varint(1);
             // The second value under the same key must still be read to keep the position right,
             // but it is dropped: the first entry, 1, is kept.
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
    // A new builder already holds the start of a file. Cutting at the position where a fresh one
    // of the same version stands leaves exactly the bytes added by the case.
    const std::string bytes = body.bytes().substr(Kvx6Bytes(c.version).here());
    ByteReader in(bytes);
    BaseType object(PolygonTag);
    // The object starts out with an entry of its own, so the test also shows that reading replaces
    // old properties, and removes them when the record has none.
    object.ensure_properties().entries["old"] = {int64_t(1)};
    Kvx6Stream::read_properties(object, in, c.version);
    EXPECT_FALSE(in.failed());
    // All the bytes must be used up, since in a real record the next field starts right behind the
    // header.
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

// The root header has the same layout as an object's header, and its properties end up on the
// stream itself. Version 5 has no room for them, so the pointer stays null there.
TEST(Kvx6Stream, RootHeaderGivesTheStreamItsProperties) {
    for (uint16_t version : {5, 6}) {
        Kvx6Bytes file(version);
        Kvx6Bytes root(version);
        root.string("").string("");
        if (version == 6) root.unsigned_varint(1).string("k").unsigned_varint(1).byte(3).string("v");
        // Cuts off the start of a file that the builder supplies, leaving only the header's own
        // bytes.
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
    // The bytes placed at the location, beginning with the record's kind byte.
    std::vector<uint8_t> record;
    // Lists the location as a component, not as a technology, whatever kind is asked for. This is
    // how "unlisted_technology" has a table entry and is still refused.
    bool listed;
    // The kind passed to read_object, which may differ from the first byte of the record.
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
    // read_object jumps to another location and has to come back even when it fails, because a
    // caller in the middle of its own record goes on from the old position.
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
    // A location outside the data gives the same message as a wrong kind byte, not an input error,
    // but it leaves the byte stream in its failed state.
    EXPECT_FALSE(stream.read_object(Kvx6Stream::LabelKind, 1u << 20, error));
    EXPECT_EQ(error.message, "Unexpected object type: invalid or corrupted file.");
    // Once the byte stream has failed nothing more is read.
    ErrorHandler again;
    // 26 is the first position behind the header and lies inside the data, so this refusal comes
    // from the earlier failure and not from the location.
    EXPECT_FALSE(stream.read_object(Kvx6Stream::LabelKind, 26, again));
    EXPECT_EQ(again.message, "File input error.");
}

// Records can refer to other records, so a damaged file could form a loop; the depth limit turns
// that into an error instead of endless recursion.
TEST(Kvx6Dispatch, NestingIsBounded) {
    ErrorHandler error;
    Kvx6Stream stream(Kvx6Bytes(6).finish(), AbstractKvxStream::Read, error);
    for (int i = 0; i < Kvx6Stream::max_depth; ++i) ASSERT_TRUE(stream.enter(error));
    EXPECT_FALSE(stream.enter(error));
    EXPECT_EQ(error.message, "Records nested too deeply: invalid or corrupted file.");
    // One leave for each enter that succeeded; the refused one is not paired with a leave. After
    // that the stream accepts nesting again.
    for (int i = 0; i < Kvx6Stream::max_depth; ++i) stream.leave();
    ErrorHandler fresh;
    EXPECT_TRUE(stream.enter(fresh));
}

// ---- Damaged files ----

// Every cut and a batch of seeded byte flips of a small file end in an error or a clean result.
TEST(Kvx6Stream, CutAndFlippedFilesFailCleanly) {
    Kvx6Bytes file(6);
    // The same location is listed as component "A", as component "B" and as technology "T", so
    // loading meets a record under the wrong kind as well as one with a missing technology.
    uint64_t location = file.here();
    file.byte(13).string("A").unsigned_varint(0);  // a component whose technology is missing
    file.components = {{location, true, "A", ""}, {location, false, "B", ""}};
    file.technologies = {{location, true, "T", "1"}};
    const std::string bytes = file.finish();
    // Opens the data and runs the loads even if opening failed, since calls on a failed stream
    // must also return in good order. The result tells whether either handler saw an error.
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
        // Below 26 bytes the header itself is incomplete, and in a string shorter than 18 bytes
        // the eight bytes at offset 10 would not fit.
        if (cut >= 26) Kvx6Bytes::set_u64(part, 10, cut);
        EXPECT_TRUE(exercise(part)) << cut;
    }
    // The fixed seed gives the same flips on every run, so a failing round can be repeated.
    std::mt19937 random(39);
    for (int round = 0; round < 2000; ++round) {
        std::string flipped = bytes;
        // Each flip uses a mask from 1 to 255, never 0, so it does change the byte it hits. The
        // result of the round is not checked: the test only asks that the calls return.
        for (int k = 0; k < 3; ++k)
            flipped[random() % flipped.size()] ^= static_cast<char>(1 + random() % 255);
        exercise(flipped);
    }
}

}  // namespace

// ---- Component records ----
// The records a component refers to are put in the file table as already read, so that the
// component record is tested on its own.

namespace {

// Parametric data whose legacy record is one string: its tag ("" gives none, "fail" an error).
class LegacyTaggedData : public hierarchy_test::TaggedData {
  public:
    using TaggedData::TaggedData;
    // Called on the prototype, which only serves to choose the type; the object returned is a new
    // one. The string is consumed before the tag is looked at, so the position in the record is
    // right in all three outcomes: data, none, or an error.
    std::shared_ptr<ParametricData> from_kvx6(Kvx6Stream& stream, ErrorHandler& error) const override {
        std::string tag = stream.read_string();
        if (tag == "fail") error.error("parametric data failed");
        if (tag.empty() || tag == "fail") return nullptr;
        return std::make_shared<LegacyTaggedData>(tag);
    }
};

// Replaces the global prototype that decides how parametric data is decoded, and puts the old one
// back in TearDown, which also runs after a failed assertion, so that other tests are not
// affected.
class Kvx6Component : public testing::Test {
  protected:
    void SetUp() override {
        saved_ = config.parametric_data_prototype;
        config.parametric_data_prototype = std::make_shared<LegacyTaggedData>("");
    }
    void TearDown() override { config.parametric_data_prototype = saved_; }

    // Holds `object` at `location` as a read object of `kind`.
    template <class T>
    static void hold(Kvx6Stream& stream, uint64_t location, uint8_t kind, std::shared_ptr<T> object) {
        auto& entry = stream.table[location];
        // The table stores untyped pointers, and `kind` tells which type to cast back to. T must
        // therefore be exactly that type: a Rectangle has to be passed as a Structure pointer,
        // since the address of a base part may differ from that of the whole object.
        entry.object = std::static_pointer_cast<void>(std::move(object));
        entry.kind = kind;
    }

    std::shared_ptr<ParametricData> saved_;
};

// Made-up locations for the objects placed in the table. They have to match the numbers written
// into the component record.
constexpr uint64_t technology_at = 1000, label_at = 1001, first_rectangle_at = 1002, second_rectangle_at = 1003,
                   first_reference_at = 1004, second_reference_at = 1005, terminal_at = 1006,
                   first_model_at = 1007, second_model_at = 1008;

// A component record of every member kind but ports, listed as "top" (and as "alias").
std::string component_file(uint16_t version, const std::string& parametric, uint64_t technology = technology_at) {
    // The order of the writes below is the record's layout, and the version tests mark the fields
    // that older files lack. Moving or dropping one write shifts all the fields behind it.
    Kvx6Bytes file(version);
    uint64_t location = file.here();
    file.byte(Kvx6Stream::ComponentKind).string("top").unsigned_varint(technology);
    file.unsigned_varint(0).unsigned_varint(0);  // ports, 3D ports
    file.unsigned_varint(1).string("t").unsigned_varint(terminal_at);
    // The value carries no meaning; it is not zero so that a reader taking it for a count would go
    // astray.
    file.unsigned_varint(99);  // reserved
    // Two models under one name: the later one replaces the earlier, unlike repeated property
    // keys, where the first is kept.
    file.unsigned_varint(2).string("m").unsigned_varint(first_model_at).string("m").unsigned_varint(second_model_at);
    // Names an active model that the record does not contain; the name is kept as it is.
    file.string("ghost");
    if (version >= 3) file.string("electric");
    // Two runs of one layer, then an empty run of another.
    file.unsigned_varint(3);
    file.unsigned_varint(1).unsigned_varint(0).unsigned_varint(1).unsigned_varint(first_rectangle_at);
    file.unsigned_varint(1).unsigned_varint(0).unsigned_varint(1).unsigned_varint(second_rectangle_at);
    file.unsigned_varint(5).unsigned_varint(0).unsigned_varint(0);
    file.unsigned_varint(1).unsigned_varint(2).unsigned_varint(0).unsigned_varint(1).unsigned_varint(label_at);
    file.unsigned_varint(2).unsigned_varint(first_reference_at).unsigned_varint(second_reference_at);
    file.string(parametric);
    file.string("").string("");
    if (version >= 6) file.unsigned_varint(1).string("k").unsigned_varint(1).byte(1).signed_varint(3);
    // One location under two names, so that loading can be seen to share a single object between
    // them.
    file.components = {{location, true, "top", ""}, {location, false, "alias", ""}};
    return file.finish();
}

TEST_F(Kvx6Component, ReadsEveryMemberInOrder) {
    // Version 2 lacks the electrical model name, 3 has it, and 6 adds properties.
    for (uint16_t version : {2, 3, 6}) {
        ErrorHandler error;
        Kvx6Stream stream(component_file(version, "pd"), AbstractKvxStream::Read, error);
        ASSERT_EQ(error.level, 0) << error.message;
        auto technology = std::make_shared<Technology>();
        auto label = std::make_shared<Label>();
        auto first_rectangle = std::make_shared<Rectangle>(IntVec2{{0, 0}}, IntVec2{{2, 2}}, 0.0);
        auto second_rectangle = std::make_shared<Rectangle>(IntVec2{{5, 0}}, IntVec2{{2, 2}}, 0.0);
        auto placed = std::make_shared<Component>("leaf", technology);
        auto first_reference = std::make_shared<Reference>(placed);
        auto second_reference = std::make_shared<Reference>(placed);
        auto terminal = std::make_shared<Terminal>();
        auto first_model = std::make_shared<hierarchy_test::TestModel>("1");
        auto second_model = std::make_shared<hierarchy_test::TestModel>("2");
        hold(stream, technology_at, Kvx6Stream::TechnologyKind, technology);
        hold(stream, label_at, Kvx6Stream::LabelKind, label);
        // The cast to the base pointer happens before the type is erased, as hold() requires; the
        // same goes for the models.
        hold(stream, first_rectangle_at, Kvx6Stream::StructureKind, std::shared_ptr<Structure>(first_rectangle));
        hold(stream, second_rectangle_at, Kvx6Stream::StructureKind, std::shared_ptr<Structure>(second_rectangle));
        hold(stream, first_reference_at, Kvx6Stream::ReferenceKind, first_reference);
        hold(stream, second_reference_at, Kvx6Stream::ReferenceKind, second_reference);
        hold(stream, terminal_at, Kvx6Stream::TerminalKind, terminal);
        hold(stream, first_model_at, Kvx6Stream::ModelKind, std::shared_ptr<Model>(first_model));
        hold(stream, second_model_at, Kvx6Stream::ModelKind, std::shared_ptr<Model>(second_model));
        const VirtualConnection first{{first_reference, "a", 0}, {first_reference, "b", 1}};
        const VirtualConnection second{{second_reference, "c", 0}, {first_reference, "d", 0}};
        // Connections are kept per reference, keyed by its raw address, until the component
        // collects them. Each reference gets one here, so the order of the result can be checked.
        stream.reference_connections[first_reference.get()] =
            std::make_shared<std::vector<VirtualConnection>>(std::vector<VirtualConnection>{first});
        stream.reference_connections[second_reference.get()] =
            std::make_shared<std::vector<VirtualConnection>>(std::vector<VirtualConnection>{second});

        std::vector<std::shared_ptr<Component>> loaded = stream.load_components(false, error);
        ASSERT_EQ(error.level, 0) << error.message;
        // Listed twice at one location: one object, decoded once.
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_EQ(loaded[0], loaded[1]);
        const Component& c = *loaded[0];
        EXPECT_EQ(c.name, "top");
        EXPECT_EQ(c.technology, technology);
        EXPECT_EQ(c.terminals.at("t"), terminal);
        ASSERT_EQ(c.models.size(), 1u);
        // With "m" written twice only one entry remains, and it is the second.
        EXPECT_EQ(c.models.at("m"), second_model);
        EXPECT_EQ(c.active_optical_model_name, "ghost");
        EXPECT_EQ(c.active_electrical_model_name, version >= 3 ? "electric" : "");
        // The two runs of layer (1, 0) are joined in file order, and the empty run of layer (5, 0)
        // must not create an entry.
        EXPECT_EQ(c.structures.size(), 1u);
        EXPECT_EQ(c.structures.at(Layer{1, 0}),
                  (std::vector<std::shared_ptr<Structure>>{first_rectangle, second_rectangle}));
        EXPECT_EQ(c.labels.at(Layer{2, 0}), std::vector<std::shared_ptr<Label>>{label});
        EXPECT_EQ(c.references, (std::vector<std::shared_ptr<Reference>>{first_reference, second_reference}));
        // Connections follow the order of the references in the record: those of the first
        // reference, then those of the second.
        ASSERT_EQ(c.virtual_connections.size(), 2u);
        EXPECT_EQ(c.virtual_connections[0].first, first.first);
        EXPECT_EQ(c.virtual_connections[0].second, first.second);
        EXPECT_EQ(c.virtual_connections[1].first, second.first);
        ASSERT_TRUE(c.parametric_data);
        EXPECT_EQ(c.parametric_data->function_name(), "pd");
        EXPECT_EQ(c.properties != nullptr, version >= 6);
        // Loading by the other name returns the object already decoded, and an unknown name gives
        // an empty list.
        EXPECT_EQ(stream.load_component("alias", error), std::vector<std::shared_ptr<Component>>{loaded[0]});
        EXPECT_TRUE(stream.load_component("none", error).empty());
    }
}

TEST_F(Kvx6Component, AFailingPartEndsTheRecord) {
    struct Case {
        std::string parametric;
        uint64_t technology;
        const char* message;
    };
    // The first case points the technology at a location held as a label, the second fails in the
    // parametric data, and the third names a location where nothing is held.
    for (const Case& c : {Case{"pd", label_at, "Unexpected object type: invalid or corrupted file."},
                          Case{"fail", technology_at, "parametric data failed"},
                          Case{"pd", 2000, "Unexpected object type: invalid or corrupted file."}}) {
        ErrorHandler error;
        Kvx6Stream stream(component_file(3, c.parametric, c.technology), AbstractKvxStream::Read, error);
        ASSERT_EQ(error.level, 0) << error.message;
        hold(stream, technology_at, Kvx6Stream::TechnologyKind, std::make_shared<Technology>());
        hold(stream, label_at, Kvx6Stream::LabelKind, std::make_shared<Label>());
        // Everything else is missing: only the technology and the parametric data are reached when
        // the members are given (the failure cases stop before them or at the parametric data).
        if (c.technology == technology_at) {
            // The parametric data comes near the end of the record, so the members before it must
            // all resolve for that failure to be reached. The label is already held above.
            auto technology = stream.table.at(technology_at).object;
            auto placed = std::make_shared<Component>("leaf", std::static_pointer_cast<Technology>(technology));
            hold(stream, terminal_at, Kvx6Stream::TerminalKind, std::make_shared<Terminal>());
            hold(stream, first_model_at, Kvx6Stream::ModelKind, std::shared_ptr<Model>(std::make_shared<hierarchy_test::TestModel>()));
            hold(stream, second_model_at, Kvx6Stream::ModelKind, std::shared_ptr<Model>(std::make_shared<hierarchy_test::TestModel>()));
            for (uint64_t at : {first_rectangle_at, second_rectangle_at})
                hold(stream, at, Kvx6Stream::StructureKind,
                     std::shared_ptr<Structure>(std::make_shared<Rectangle>(IntVec2{{0, 0}}, IntVec2{{1, 1}}, 0.0)));
            for (uint64_t at : {first_reference_at, second_reference_at})
                hold(stream, at, Kvx6Stream::ReferenceKind, std::make_shared<Reference>(placed));
        }
        // A component that fails partway is left out of the result; no half-filled object is
        // returned.
        EXPECT_TRUE(stream.load_components(false, error).empty()) << c.message;
        EXPECT_EQ(error.message, c.message);
    }
}

}  // namespace

}  // namespace test_kvx6_stream
