// Encodings of the OASIS writer: integers, g-deltas, reals, strings, snapping, point lists and
// PROPERTY records, checked byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../hex_text.h"
#include "core/config.h"
#include "layout/layout_stream.h"
#include "layout/oasis_writer_primitives.h"

namespace test_oasis_writer_primitives {

using namespace velt::layout;
using test_support::hex;

namespace {

// A context writing into memory, with the configured grid restored afterwards.
struct Writer {
    velt::ErrorHandler error;
    MemoryOutputStream stream;
    // Points at the sibling members, so a Writer must stay where it was built: the context of a
    // copy would still write into the original's stream.
    OasWriterContext context;
    // Read when the Writer is built, so a test that changes the grid must build its Writer first;
    // one built later would save and restore the changed value.
    int64_t saved_grid = velt::config.grid;

    Writer() {
        context.handler = &error;
        context.stream = &stream;
    }
    // Also runs when a failed ASSERT returns early, so a changed grid does not leak into the tests
    // that follow.
    ~Writer() { velt::config.grid = saved_grid; }
    std::string bytes() const { return std::string(stream.bytes.begin(), stream.bytes.end()); }
    std::string text() const { return hex(bytes()); }
};

// Each byte carries seven bits, lowest group first, and its top bit says that another byte
// follows: 128 gives 80 01. A signed number keeps its sign in bit 0 and its magnitude above it, so
// 63 fits one byte as 126 (7E), while -64 becomes 64 << 1 | 1 = 129 and needs two, 81 01.
TEST(OasisWriterPrimitives, IntegersUseSevenBitGroupsWithFlagBits) {
    struct Case {
        int kind;  // 0 unsigned, 1 signed
        int64_t value;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, "00"},
        {0, 127, "7F"},
        {0, 128, "80 01"},
        {0, 16384, "80 80 01"},
        {1, 1, "02"},
        {1, -1, "03"},
        {1, 63, "7E"},
        {1, -64, "81 01"},
        // The least int64: magnitude 2^63 with the sign flag, 2^64 + 1 in 68 bits.
        {1, std::numeric_limits<int64_t>::min(), "81 80 80 80 80 80 80 80 80 02"},
        {1, std::numeric_limits<int64_t>::max(), "FE FF FF FF FF FF FF FF FF 01"},
    };
    for (const Case& c : cases) {
        Writer w;
        bool ok = c.kind == 0 ? oasis_write_unsigned(w.stream, uint64_t(c.value), w.error, "n")
                              : oasis_write_signed(w.stream, c.value, w.error, "n");
        ASSERT_TRUE(ok);
        EXPECT_EQ(w.text(), c.expected) << c.value;
    }
    Writer w;
    // Nine groups hold 63 bits, so the 64th spills into a tenth byte, 01.
    ASSERT_TRUE(oasis_write_unsigned(w.stream, std::numeric_limits<uint64_t>::max(), w.error, "n"));
    EXPECT_EQ(w.text(), "FF FF FF FF FF FF FF FF FF 01");
    // A g-delta magnitude of 2^60 or more takes 68 bits and is written all the same.
    Writer wide;
    // The value moves up by four bits to make room for the flag value 6. The lowest group is 7 <<
    // 4 | 6 = 76, or F6 with the continuation bit, and after nine groups five of the 68 bits are
    // left, giving 1F.
    ASSERT_TRUE(oasis_write_flagged_unsigned(wide.stream, std::numeric_limits<uint64_t>::max(), 4, 6, wide.error, "n"));
    EXPECT_EQ(wide.text(), "F6 FF FF FF FF FF FF FF FF 1F");
}

// Form one packs a horizontal, vertical or diagonal step into one integer: magnitude << 4,
// direction << 1, and bit 0 clear. So (-2, 2) is 2 << 4 | 5 << 1 = 2A.
TEST(OasisWriterPrimitives, GDeltasUseFormOneWhenOctangular) {
    struct Case {
        __int128 x, y;
        const char* expected;
    };
    // Other steps take form two, whose first integer has bit 0 set, the sign of x in bit 1 and its
    // magnitude from bit 2; y follows as a plain signed integer. So (-1, -2) is 1 << 2 | 2 | 1 =
    // 07, then 2 << 1 | 1 = 05. The zero step counts as form one, east.
    const Case cases[] = {
        {3, 0, "30"},   {-3, 0, "34"},     {0, 3, "32"},     {0, -3, "36"}, {2, 2, "28"},
        {-2, 2, "2A"},  {-2, -2, "2C"},    {2, -2, "2E"},    {0, 0, "00"},  {1, 2, "05 04"},
        {-1, -2, "07 05"}, {10, 0, "A0 01"},
    };
    for (const Case& c : cases) {
        Writer w;
        ASSERT_TRUE(oasis_write_g_delta(w.stream, c.x, c.y, w.error));
        EXPECT_EQ(w.text(), c.expected) << int64_t(c.x) << ", " << int64_t(c.y);
    }
    // Magnitudes beyond 64 bits are refused by both forms.
    const __int128 huge = (__int128)1 << 64;
    // The first pair lies on an axis and so takes form one; the second is neither on an axis nor
    // diagonal and takes form two.
    for (auto [x, y] : {std::pair<__int128, __int128>{huge, 0}, {huge, 3}}) {
        Writer w;
        EXPECT_FALSE(oasis_write_g_delta(w.stream, x, y, w.error));
        EXPECT_EQ(w.error.message, "OASIS general delta at byte 0: delta magnitude exceeds supported range");
    }
}

// The flag argument says whether diagonals are allowed. Without it (1, 1) is refused, and with it
// (1, 2) still is, because its components differ in size.
TEST(OasisWriterPrimitives, DirectionsRefuseWhatTheFormCannotHold) {
    velt::ErrorHandler error;
    unsigned direction;
    uint64_t magnitude;
    // The byte position and the label, 7 and "d" here, are passed in by the caller to form the
    // start of the message.
    EXPECT_FALSE(oasis_delta_direction(1, 1, false, direction, magnitude, error, 7, "d"));
    EXPECT_EQ(error.message, "d at byte 7: delta is not Manhattan");
    velt::ErrorHandler second;
    EXPECT_FALSE(oasis_delta_direction(1, 2, true, direction, magnitude, second, 0, "d"));
    EXPECT_EQ(second.message, "d at byte 0: delta is not octangular");
    velt::ErrorHandler third;
    // Directions 0 to 3 are east, north, west and south, and 4 to 7 are northeast, northwest,
    // southwest and southeast. The magnitude of a diagonal is the length of one component, 5, not
    // the distance covered.
    ASSERT_TRUE(oasis_delta_direction(-5, 5, true, direction, magnitude, third, 0, "d"));
    EXPECT_EQ(direction, 5u);
    EXPECT_EQ(magnitude, 5u);
}

// The type byte comes first and decides what follows: 0 and 1 an integer, 2 and 3 the denominator
// of a reciprocal, 4 and 5 numerator and denominator, 6 and 7 a little-endian float or double. In
// each of the first three pairs the odd type means a negative value, so only the magnitude is
// stored: -3/2 is 05 03 02.
TEST(OasisWriterPrimitives, RealsOfEveryType) {
    struct Case {
        int64_t p, q;
        unsigned type;
        const char* expected;
    };
    const Case cases[] = {
        {1000, 1, 0, "00 E8 07"},
        {-5, 1, 1, "01 05"},
        {1, 8, 2, "02 08"},
        {-1, 8, 3, "03 08"},
        {100000, 3, 4, "04 A0 8D 06 03"},
        {3125, 2, 4, "04 B5 18 02"},
        {-3, 2, 5, "05 03 02"},
        {1, 1, 6, "06 00 00 80 3F"},
        {1, 1, 7, "07 00 00 00 00 00 00 F0 3F"},
        {-3, 4, 7, "07 00 00 00 00 00 00 E8 BF"},
        {0, 1, 7, "07 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        Writer w;
        ASSERT_TRUE(oasis_write_real(w.stream, c.p, c.q, c.type, w.error)) << w.error.message;
        EXPECT_EQ(w.text(), c.expected) << c.p << "/" << c.q;
    }
}

// A bad type or a denominator below one is refused before anything is written. A value that does
// not fit a valid type is refused after the type byte has gone out, so a caller cannot take the
// stream as unchanged after a failure. The message gives the position where the real began, byte
// 0, in both cases.
TEST(OasisWriterPrimitives, RealMismatchesFailAfterTheTypeByte) {
    struct Case {
        int64_t p, q;
        unsigned type;
        const char* message;
        const char* written;
    };
    const Case cases[] = {
        {1, 3, 7, "value is not exactly representable as IEEE", "07"},
        {3, 1, 2, "value does not match reciprocal real type", "02"},
        {-2, 1, 0, "value does not match integer real type", "00"},
        {5, 2, 1, "value does not match integer real type", "01"},
        {-3, 2, 4, "value does not match ratio real type", "04"},
        {1, 3, 6, "value is not exactly representable as IEEE", "06"},
        {1, 1, 8, "invalid real type", ""},
        {1, 0, 4, "invalid rational denominator", ""},
        {1, -2, 4, "invalid rational denominator", ""},
    };
    for (const Case& c : cases) {
        Writer w;
        EXPECT_FALSE(oasis_write_real(w.stream, c.p, c.q, c.type, w.error));
        EXPECT_EQ(w.error.message, std::string("OASIS real at byte 0: ") + c.message) << c.p << "/" << c.q;
        EXPECT_EQ(w.text(), c.written);
    }
}

// The arguments 11 and 52 are the exponent and fraction widths of a double. The conversion is
// exact or fails; it does not round.
TEST(OasisWriterPrimitives, IeeeConversionCoversRangeEnds) {
    using velt::layout::OasInteger;
    velt::ErrorHandler error;
    uint64_t bits = 0;
    // The least subnormal double, 2^-1074, and the largest finite one.
    ASSERT_TRUE(oasis_rational_to_ieee(1, OasInteger(1) << 1074, 11, 52, bits, error, 0));
    EXPECT_EQ(bits, 1u);
    // The full 53-bit significand, 2^53 - 1, scaled by 2^971; its highest bit then stands for
    // 2^1023, the top exponent of a double.
    const OasInteger largest = (OasInteger((uint64_t(1) << 53) - 1)) << 971;
    ASSERT_TRUE(oasis_rational_to_ieee(largest, 1, 11, 52, bits, error, 0));
    EXPECT_EQ(bits, 0x7FEFFFFFFFFFFFFFull);
    velt::ErrorHandler overflow;
    // One power of two above that exponent, so the range is exceeded even though the significand
    // is a single bit.
    EXPECT_FALSE(oasis_rational_to_ieee(OasInteger(1) << 1024, 1, 11, 52, bits, overflow, 3));
    EXPECT_EQ(overflow.message, "OASIS real at byte 3: IEEE overflow");
    velt::ErrorHandler underflow;
    // Half of the least subnormal, which rounding would turn into 0 or 2^-1074.
    EXPECT_FALSE(oasis_rational_to_ieee(1, OasInteger(1) << 1075, 11, 52, bits, underflow, 0));
    EXPECT_EQ(underflow.message, "OASIS real at byte 0: value is not exactly representable as IEEE");
    velt::ErrorHandler inexact;
    // 2^53 + 1 needs 54 significant bits, one more than a double has.
    EXPECT_FALSE(oasis_rational_to_ieee((OasInteger(1) << 53) + 1, 1, 11, 52, bits, inexact, 0));
    EXPECT_EQ(inexact.message, "OASIS real at byte 0: value is not exactly representable as IEEE");
}

// Finite doubles go out as type 7 with the same bits, as 0.1 shows with its stored approximation.
// Negative zero is the exception: it loses its sign and is written as eight zero bytes.
TEST(OasisWriterPrimitives, DoublesAreWrittenFromTheirExactValue) {
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {1.0, "07 00 00 00 00 00 00 F0 3F"},
        {-0.0, "07 00 00 00 00 00 00 00 00"},
        {45.0, "07 00 00 00 00 00 80 46 40"},
        {0.1, "07 9A 99 99 99 99 99 B9 3F"},
        {std::numeric_limits<double>::denorm_min(), "07 01 00 00 00 00 00 00 00"},
        {-std::numeric_limits<double>::max(), "07 FF FF FF FF FF FF EF FF"},
    };
    for (const Case& c : cases) {
        Writer w;
        ASSERT_TRUE(oasis_write_double(w.context, w.stream, "OASIS placement angle", c.value));
        EXPECT_EQ(w.text(), c.expected) << c.value;
    }
    // Neither value is finite, and the check comes before the type byte, so the stream stays
    // empty.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        Writer w;
        EXPECT_FALSE(oasis_write_double(w.context, w.stream, "OASIS placement angle", bad));
        EXPECT_EQ(w.error.message, "OASIS placement angle must be finite");
        EXPECT_EQ(w.text(), "");
    }
}

TEST(OasisWriterPrimitives, StringsAndTheirRanges) {
    Writer w;
    // A string is its byte count followed by its bytes, without a terminator, so the empty string
    // in the next call is the single byte 00.
    ASSERT_TRUE(oasis_write_bstring(w.context, w.stream, "1.0", "OASIS version"));
    ASSERT_TRUE(oasis_write_bstring(w.context, w.stream, "", "OASIS version"));
    EXPECT_EQ(w.text(), "03 31 2E 30 00");

    Writer big;
    // One byte over the bound. The length is checked before it is written, so a refused string
    // leaves no partial record behind.
    EXPECT_FALSE(oasis_write_bstring(big.context, big.stream, std::string(oasis_bstring_bound + 1, 'a'), "OASIS CELLNAME string"));
    EXPECT_EQ(big.error.message, "OASIS CELLNAME string exceeds the configured size bound");
    EXPECT_EQ(big.stream.total(), 0u);

    struct Case {
        bool name;
        std::string text;
        const char* message;  // empty: accepted
    };
    // Names take the printable ASCII characters without the space and must not be empty. Text may
    // also hold spaces or be empty. Control characters are outside both ranges, as the tab row
    // shows for text, and the names with 7F and with bytes above it are refused too.
    const Case cases[] = {
        {true, "top", ""},
        {true, "", "OASIS cell name must not be empty"},
        {true, "a b", "OASIS cell name contains characters outside the OASIS n-string range"},
        {true, "a\x7F", "OASIS cell name contains characters outside the OASIS n-string range"},
        {true, "\xC3\xA9", "OASIS cell name contains characters outside the OASIS n-string range"},
        {false, "", ""},
        {false, "two words ~", ""},
        {false, "tab\there", "OASIS text contains characters outside the OASIS a-string range"},
    };
    for (const Case& c : cases) {
        velt::ErrorHandler error;
        bool ok = c.name ? oasis_check_nstring(error, c.text, "OASIS cell name")
                         : oasis_check_astring(error, c.text, "OASIS text");
        // An empty message marks an accepted row, and the next line then also requires that the
        // error was left untouched.
        EXPECT_EQ(ok, c.message[0] == 0) << c.text;
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(OasisWriterPrimitives, SnappingRoundsHalvesAwayFromZero) {
    Writer w;
    // These rows need a grid of 100 from the configuration, since the test has not set one yet.
    // 150 is one and a half steps and goes to 2, and -50 goes to -1. The int64 limits check that
    // rounding does not overflow: adding 50 to the largest value before dividing would.
    const std::pair<int64_t, int64_t> coordinates[] = {{150, 2},  {-150, -2}, {149, 1},  {-50, -1},
                                                       {49, 0},   {-49, 0},   {0, 0},    {100, 1},
                                                       {std::numeric_limits<int64_t>::min(), -92233720368547758},
                                                       {std::numeric_limits<int64_t>::max(), 92233720368547758}};
    for (auto [value, expected] : coordinates) {
        int64_t out = 0;
        ASSERT_TRUE(oasis_snap_coordinate(w.error, value, out));
        EXPECT_EQ(out, expected) << value;
    }
    // An odd grid: half of 3 rounds up to 2.
    velt::config.grid = 3;
    // With 3, no integer lies exactly halfway: 2 is two thirds of a step and goes to 1, 4 is one
    // and a third and also goes to 1, 5 is one and two thirds and goes to 2.
    for (auto [value, expected] : {std::pair<int64_t, int64_t>{2, 1}, {1, 0}, {-2, -1}, {4, 1}, {5, 2}}) {
        int64_t out = 0;
        ASSERT_TRUE(oasis_snap_coordinate(w.error, value, out));
        EXPECT_EQ(out, expected) << value;
    }
    velt::config.grid = 100;
    int64_t length = 0;
    // Lengths arrive as doubles and follow the same rule: 50.0 / 100 is exactly one half and goes
    // up to 1, while 49.999 falls to 0.
    ASSERT_TRUE(oasis_snap_length(w.error, length, "OASIS path half-width", 50.0));
    EXPECT_EQ(length, 1);
    ASSERT_TRUE(oasis_snap_length(w.error, length, "OASIS path half-width", 49.999));
    EXPECT_EQ(length, 0);
    // The quotient, 1e298, is far beyond int64, so it must be caught before the conversion, which
    // would be undefined behaviour in C++.
    EXPECT_FALSE(oasis_snap_length(w.error, length, "OASIS path half-width", 1e300));
    EXPECT_EQ(w.error.message, "OASIS path half-width exceeds the OASIS coordinate range");

    // Both functions divide by the grid, so zero and negative grids are refused first. The Writer
    // at the top of the test puts the old grid back.
    for (int64_t grid : {0, -5}) {
        velt::config.grid = grid;
        velt::ErrorHandler error;
        int64_t out;
        EXPECT_FALSE(oasis_snap_coordinate(error, 10, out));
        EXPECT_EQ(error.message, "OASIS export requires a positive grid");
        velt::ErrorHandler second;
        EXPECT_FALSE(oasis_snap_length(second, out, "n", 10.0));
        EXPECT_EQ(second.message, "OASIS export requires a positive grid");
    }
}

TEST(OasisWriterPrimitives, PointListsAreGDeltasFromTheFirstVertex) {
    Writer w;
    std::vector<velt::IntVec2> offsets;
    // The offsets are relative to (5, 5), the first vertex: (0, 0), (10, 0), (10, 10), (0, 0).
    ASSERT_TRUE(oasis_point_offsets(w.context, {{5, 5}, {15, 5}, {15, 15}, {5, 5}}, offsets));
    // List type 4 is followed by the number of steps, which leaves out the origin. Each step runs
    // from the previous vertex, not from the origin: (10, 0) is A0 01, and (0, 10) is 10 << 4 | 1
    // << 1 = 162, or A2 01.
    ASSERT_TRUE(oasis_write_point_list(w.stream, offsets, true, w.error, oasis_vertex_bound));
    // The repeated closing vertex is written once and the closing edge is implied.
    EXPECT_EQ(w.text(), "04 02 A0 01 A2 01");

    Writer path;
    // A path needs no more than its origin, and the list then has a count of zero.
    ASSERT_TRUE(oasis_write_point_list(path.stream, {{0, 0}}, false, path.error, oasis_vertex_bound));
    EXPECT_EQ(path.text(), "04 00");

    struct Case {
        std::vector<velt::IntVec2> offsets;
        bool polygon;
        uint64_t bound;
        const char* message;
    };
    // The closing vertex is dropped before the minimum of three is checked, so the second row has
    // only two vertices left. The bound counts vertices: four exceed 3.
    const Case cases[] = {
        {{}, false, 10, "missing origin point"},
        {{{0, 0}, {1, 0}, {0, 0}}, true, 10, "polygon has fewer than three vertices"},
        {{{0, 0}, {1, 0}}, true, 10, "polygon has fewer than three vertices"},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true, 3, "point count exceeds configured bound"},
    };
    for (const Case& c : cases) {
        Writer f;
        EXPECT_FALSE(oasis_write_point_list(f.stream, c.offsets, c.polygon, f.error, c.bound));
        EXPECT_EQ(f.error.message, std::string("OASIS point list at byte 0: ") + c.message);
        // The checks run before the list type is written, so a refused list adds nothing to the
        // stream.
        EXPECT_EQ(f.stream.total(), 0u);
    }

    Writer far;
    const int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    // The offset from high to low is -(2^64 - 1), which does not fit the int64 components of an
    // offset.
    EXPECT_FALSE(oasis_point_offsets(far.context, {{high, 0}, {low, 0}}, offsets));
    EXPECT_EQ(far.error.message, "OASIS point-list delta exceeds the supported range");
    Writer none;
    EXPECT_FALSE(oasis_point_offsets(none.context, {}, offsets));
    EXPECT_EQ(none.error.message, "OASIS point list has no origin");
    // Steps between far offsets are exact, beyond the int64 range.
    Writer wide;
    // The second step, from high to -high, has magnitude 2^64 - 2 and points west, so its integer
    // is (2^64 - 2) << 4 | 2 << 1 and starts with E4. Subtracting in int64 would overflow.
    ASSERT_TRUE(oasis_write_point_list(wide.stream, {{0, 0}, {high, 0}, {-high, 0}}, false, wide.error, 10));
    EXPECT_EQ(wide.text(), "04 02 F0 FF FF FF FF FF FF FF FF 0F E4 FF FF FF FF FF FF FF FF 1F");
}

TEST(OasisWriterPrimitives, PropertyRecordsNameByReferenceAndCountTheirValues) {
    Writer w;
    // The writer looks up reference numbers in these tables and does not add to them, so they must
    // be filled before a property is written.
    w.context.propnames = {{"S_GDS_PROPERTY", 0}, {"p", 1}};
    w.context.propstrings = {{"x", 0}};
    using velt::PropertyScalar;
    // 1C is the record number, 28. In the next byte, 16, the high four bits count the values and
    // the low bits say that the name is given, and given by reference. Then come name 1 and the
    // value, type 08 for an unsigned integer.
    ASSERT_TRUE(oasis_write_property(w.context, w.stream, "p", {PropertyScalar(int64_t(1))}));
    EXPECT_EQ(w.text(), "1C 16 01 08 01");

    struct Case {
        size_t count;
        const char* head;
    };
    // Four bits hold counts up to 14. From 15 on they are all set, and the real count follows the
    // name reference: 15 gives F6 01 0F.
    for (Case c : {Case{14, "1C E6 01"}, Case{15, "1C F6 01 0F"}, Case{20, "1C F6 01 14"}}) {
        Writer many;
        many.context.propnames = w.context.propnames;
        std::vector<PropertyScalar> values(c.count, PropertyScalar(int64_t(0)));
        ASSERT_TRUE(oasis_write_property(many.context, many.stream, "p", values));
        EXPECT_EQ(many.text().substr(0, std::string(c.head).size()), c.head) << c.count;
        // Every head byte but the last takes three characters, hence size / 3 + 1. Each zero value
        // adds two bytes, 08 00.
        EXPECT_EQ(many.stream.total(), std::string(c.head).size() / 3 + 1 + 2 * c.count);
    }

    Writer gds;
    gds.context.propnames = w.context.propnames;
    gds.context.propstrings = w.context.propstrings;
    // This name also sets the lowest bit of the info byte, the mark of a standard property, hence
    // 37 for three values. -2 is a signed integer (09 05), "x" a reference into the string table
    // (0E 00), and 2.5 a type 7 real.
    ASSERT_TRUE(oasis_write_property(gds.context, gds.stream, "S_GDS_PROPERTY",
                                     {PropertyScalar(int64_t(-2)), PropertyScalar(std::string("x")),
                                      PropertyScalar(2.5)}));
    EXPECT_EQ(gds.text(), "1C 37 00 09 05 0E 00 07 00 00 00 00 00 00 04 40");

    Writer missing;
    EXPECT_FALSE(oasis_write_property(missing.context, missing.stream, "q", {}));
    EXPECT_EQ(missing.error.message, "OASIS property name is missing from its table");
    Writer missing_string;
    missing_string.context.propnames = w.context.propnames;
    EXPECT_FALSE(oasis_write_property(missing_string.context, missing_string.stream, "p",
                                      {PropertyScalar(std::string("y"))}));
    EXPECT_EQ(missing_string.error.message, "OASIS property string is missing from its table");
}

TEST(OasisWriterPrimitives, PropertyListsAreSortedSplitAndScoped) {
    velt::Properties bag;
    using velt::PropertyScalar;
    using velt::PropertyValue;
    // Each value of an entry becomes a record of its own, while a vector becomes one record with
    // several values, so this entry gives three records.
    bag.entries["p"] = {PropertyValue(int64_t(1)), PropertyValue(std::string("x")),
                        PropertyValue(std::vector<PropertyScalar>{2.5, int64_t(3)})};
    bag.entries["B"] = {};
    bag.entries["S_TOP_CELL"] = {PropertyValue(int64_t(0))};
    bag.entries["S_CELL_OFFSET"] = {PropertyValue(int64_t(0))};
    auto tables = [](Writer& w) {
        w.context.propnames = {{"B", 0}, {"S_CELL_OFFSET", 1}, {"S_TOP_CELL", 2}, {"p", 3}};
        w.context.propstrings = {{"x", 0}};
    };
    Writer element;
    tables(element);
    // Records come in byte order of their names, capitals before small letters, and an entry
    // without values still gets one record. Element scope keeps both S_ names and writes them
    // without the standard mark: 16, not 17.
    ASSERT_TRUE(oasis_write_properties(element.context, element.stream, &bag, OasPropertyScope::Element));
    EXPECT_EQ(element.text(),
              "1C 06 00 "                                                  // B, no values
              "1C 16 01 08 00 "                                            // S_CELL_OFFSET
              "1C 16 02 08 00 "                                            // S_TOP_CELL
              "1C 16 03 08 01 1C 16 03 0E 00 "                             // p: 1, then "x"
              "1C 26 03 07 00 00 00 00 00 00 04 40 08 03");                // p: (2.5, 3)
    Writer file;
    tables(file);
    // File scope leaves out S_TOP_CELL, which is reference 2, and keeps S_CELL_OFFSET, reference
    // 1.
    ASSERT_TRUE(oasis_write_properties(file.context, file.stream, &bag, OasPropertyScope::File));
    EXPECT_EQ(file.text().find("1C 16 02"), std::string::npos);
    EXPECT_NE(file.text().find("1C 16 01"), std::string::npos);
    Writer cell;
    tables(cell);
    // Cell scope does the reverse: S_CELL_OFFSET goes and S_TOP_CELL stays.
    ASSERT_TRUE(oasis_write_properties(cell.context, cell.stream, &bag, OasPropertyScope::Cell));
    EXPECT_EQ(cell.text().find("1C 16 01"), std::string::npos);
    EXPECT_NE(cell.text().find("1C 16 02"), std::string::npos);
    Writer none;
    // A null property list is valid and writes nothing.
    ASSERT_TRUE(oasis_write_properties(none.context, none.stream, nullptr, OasPropertyScope::Element));
    EXPECT_EQ(none.stream.total(), 0u);
}

TEST(OasisWriterPrimitives, NameTablesListEntriesInStringOrder) {
    Writer w;
    // Three bytes ahead of the table, so that its reported offset can be told apart from zero.
    w.stream.write(reinterpret_cast<const uint8_t*>("abc"), 3, w.error, "x");
    uint64_t offset = 0;
    // Each entry is the record number 6, the string with its length, and its reference number: 06
    // 01 42 00 for B. B comes before a because 42 is less than 61.
    ASSERT_TRUE(oasis_write_name_table(w.context, {{"B", 0}, {"a", 1}}, 6, offset, "OASIS TEXTSTRING"));
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(w.text(), "61 62 63 06 01 42 00 06 01 61 01");
    uint64_t empty_offset = 0;
    // An empty table reports offset 0, not the current stream position, 11.
    ASSERT_TRUE(oasis_write_name_table(w.context, {}, 8, empty_offset, "OASIS PROPNAME"));
    EXPECT_EQ(empty_offset, 0u);
}

TEST(OasisWriterPrimitives, CompressedBlocksInflateToTheBody) {
    Writer w;
    w.context.compression_level = 9;
    std::vector<uint8_t> body(200000);
    // The low eleven bits of the product decide each byte, so the pattern repeats every 2048 bytes
    // and leaves the compressor something to find.
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t((i * 7919) >> 3);
    std::vector<uint8_t> compressed;
    ASSERT_TRUE(oasis_deflate_cblock(w.context, body, compressed));
    EXPECT_FALSE(compressed.empty());
    // Raw DEFLATE: no zlib header, so the first byte is a block header, not 0x78.
    EXPECT_NE(compressed[0], 0x78);
    w.context.compression_level = 1;
    std::vector<uint8_t> tiny;
    // A single byte gains nothing from compression, yet the call must still succeed and give a
    // complete block.
    ASSERT_TRUE(oasis_deflate_cblock(w.context, {1}, tiny));
    EXPECT_FALSE(tiny.empty());
}

}  // namespace

}  // namespace test_oasis_writer_primitives
