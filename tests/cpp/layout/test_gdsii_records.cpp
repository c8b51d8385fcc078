/*
 * Checks the GDSII record writers byte by byte, together with the limits at which they refuse
 * input. Most tests write through a MemoryWriter, whose context buffers records in front of an
 * in-memory stream; bytes() flushes that buffer and the result is compared as spaced hex. Failures
 * are checked through the message left in the ErrorHandler, which is why several tests build a
 * fresh writer for each failing call. The grid is a global setting that every MemoryWriter
 * replaces while it lives, so the newest writer decides how coordinates are scaled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "../hex_text.h"
#include "base/properties.h"
#include "core/config.h"
#include "geometry/polygon.h"
#include "layout/gdsii_records.h"

namespace test_gdsii_records {

using test_support::hex;
using velt::ErrorHandler;
using velt::IntVec2;
using namespace velt::layout;

namespace {

// A context writing into memory; `bytes()` flushes and returns everything written.
struct MemoryWriter {
    MemoryOutputStream stream;
    ErrorHandler error;
    GdsiiWriterContext context;
    // Initialised before the constructor body runs, so it holds the grid from before this writer.
    // Writers in one scope are destroyed in reverse order, which unwinds several replaced grids
    // correctly.
    int64_t saved_grid = velt::config.grid;

    explicit MemoryWriter(int64_t grid = 1) {
        // The context only points at the sibling members, so a copied or moved writer would still
        // refer to the stream and handler of the original.
        context.stream = &stream;
        context.handler = &error;
        velt::config.grid = grid;
    }
    ~MemoryWriter() { velt::config.grid = saved_grid; }
    std::string bytes() {
        // Records may still sit in the context's buffer, so reading stream.bytes without this
        // flush would miss them.
        context.flush("test");
        return std::string(stream.bytes.begin(), stream.bytes.end());
    }
};

ExactRational rational(ExactInteger n, ExactInteger d) {
    ExactRational r;
    r.numerator = n;
    r.denominator = d;
    return r;
}

// The real pattern as spaced hex, or the error message.
std::string real_of(const ExactRational& value) {
    MemoryWriter writer;
    uint64_t pattern = 0;
    // Returning the message in place of the hex lets one expected column cover both successes and
    // failures.
    if (!gdsii_rational_to_real(writer.context, value, pattern)) return writer.error.message;
    std::string bytes;
    // Most significant byte first, as in the file: i = 0 shifts by 56 and takes the sign and
    // exponent byte, i = 7 shifts by 0.
    for (int i = 0; i < 8; ++i) bytes.push_back(char(pattern >> (56 - 8 * i)));
    return hex(bytes);
}

// Gives the whole 12-byte record on success: two length bytes (00 0C), record type 1B, data type
// 05, then the eight bytes of the real.
std::string real_record_of(double value) {
    MemoryWriter writer;
    if (!gdsii_write_real_record(writer.context, gdsii::MAG, "GDSII magnification", value)) return writer.error.message;
    return hex(writer.bytes());
}

}  // namespace

TEST(GdsiiRecords, RealsFromRationals) {
    ExactInteger sixteen = 16;
    // A real is a sign bit, a base-16 exponent stored plus 64, and a 56-bit fraction in [1/16, 1).
    // So 90 is 0x5A/256 * 16^2, giving exponent byte 42 and fraction 5A. (2^57 - 1)/2^61 has 57
    // one bits; rounding carries the fraction to 1, which is renormalised to 40 10. The smallest
    // magnitude is 16^-65. 16^63 already needs exponent 128, while 16^63 - 1 reaches it only
    // through rounding and so gets a different message.
    struct Row {
        ExactRational value;
        const char* expected;
    } rows[] = {
        {rational(1, 1), "41 10 00 00 00 00 00 00"},
        {rational(1, 1000), "3E 41 89 37 4B C6 A7 F0"},
        {rational(1, 1000000000), "39 44 B8 2F A0 9B 5A 53"},
        {rational(1, 3), "40 55 55 55 55 55 55 55"},
        {rational(-1, 1000), "BE 41 89 37 4B C6 A7 F0"},
        {rational(90, 1), "42 5A 00 00 00 00 00 00"},
        {rational(0, 1), "00 00 00 00 00 00 00 00"},
        {rational((ExactInteger(1) << 57) - 1, ExactInteger(1) << 61), "40 10 00 00 00 00 00 00"},
        {rational(1, boost::multiprecision::pow(sixteen, 65)), "00 10 00 00 00 00 00 00"},
        {rational(boost::multiprecision::pow(sixteen, 63), 1), "GDSII real at byte 0: overflow"},
        {rational(boost::multiprecision::pow(sixteen, 63) - 1, 1),
         "GDSII real at byte 0: value is outside the representable range"},
        {rational(1, boost::multiprecision::pow(sixteen, 65) + 1), "GDSII real at byte 0: underflow"},
        {rational(1, 0), "GDSII real at byte 0: invalid rational denominator"},
        {rational(1, -2), "GDSII real at byte 0: invalid rational denominator"},
    };
    // The fraction is streamed because the failing row could not be told apart otherwise.
    for (const Row& r : rows) EXPECT_EQ(real_of(r.value), r.expected) << r.value.numerator << "/" << r.value.denominator;
}

// A double has 53 significant bits and a normalised fraction loses at most three leading bits of
// its 56, so in-range doubles convert without rounding. 2^100 is 1/16 * 16^26, hence exponent byte
// 64 + 26 = 5A. Negative zero is written without its sign bit, and the smallest denormal, 2^-1074,
// lies far below 16^-65.
TEST(GdsiiRecords, RealRecordsFromDoubles) {
    EXPECT_EQ(real_record_of(0.1), "00 0C 1B 05 40 19 99 99 99 99 99 9A");
    EXPECT_EQ(real_record_of(-0.0), "00 0C 1B 05 00 00 00 00 00 00 00 00");
    EXPECT_EQ(real_record_of(2.5), "00 0C 1B 05 41 28 00 00 00 00 00 00");
    EXPECT_EQ(real_record_of(std::ldexp(1.0, 100)), "00 0C 1B 05 5A 10 00 00 00 00 00 00");
    EXPECT_EQ(real_record_of(std::nan("")), "GDSII magnification is not finite");
    EXPECT_EQ(real_record_of(-INFINITY), "GDSII magnification is not finite");
    EXPECT_EQ(real_record_of(std::numeric_limits<double>::denorm_min()), "GDSII real at byte 0: underflow");
}

TEST(GdsiiRecords, IntegerAndStringRecords) {
    MemoryWriter writer;
    auto& c = writer.context;
    ASSERT_TRUE(gdsii_write_empty_record(c, gdsii::ENDEL));
    ASSERT_TRUE(gdsii_write_int16_record(c, gdsii::HEADER, 600, gdsii::Int16));
    ASSERT_TRUE(gdsii_write_int32_record(c, gdsii::WIDTH, -2));
    // Layer and datatype choose their width separately: 70000 (0x11170) does not fit 16 bits and
    // takes a 32-bit record, while 3 stays in a 16-bit one.
    ASSERT_TRUE(gdsii_write_layer_records(c, velt::Layer{70000, 3}, gdsii::DATATYPE));
    // The switch point is the unsigned limit: 65535 is still written as FF FF, 65536 needs the
    // 32-bit form.
    ASSERT_TRUE(gdsii_write_layer_records(c, velt::Layer{65535, 65536}, gdsii::TEXTTYPE));
    // Odd lengths get one zero byte, counted in the record length: "abc" makes 4 + 3 + 1 = 8. The
    // empty string is a bare header, and "ab" needs no padding.
    ASSERT_TRUE(gdsii_write_string_record(c, gdsii::STRING, "abc"));
    ASSERT_TRUE(gdsii_write_string_record(c, gdsii::STRING, ""));
    ASSERT_TRUE(gdsii_write_string_record(c, gdsii::STRING, "ab"));
    EXPECT_EQ(hex(writer.bytes()),
              "00 04 11 00 "
              "00 06 00 02 02 58 "
              "00 08 0F 03 FF FF FF FE "
              "00 08 0D 03 00 01 11 70 00 06 0E 02 00 03 "
              "00 06 0D 02 FF FF 00 08 16 03 00 01 00 00 "
              "00 08 19 06 61 62 63 00 "
              "00 04 19 06 "
              "00 06 19 06 61 62");

    // A padded payload of 65,532 bytes or more is refused before anything is written.
    MemoryWriter limits;
    // 65,530 bytes plus the 4-byte header make 65,534, the largest even length that 16 bits can
    // hold. One byte more is padded to 65,532, and the record would be 65,536 long.
    EXPECT_TRUE(gdsii_write_string_record(limits.context, gdsii::STRING, std::string(65530, 'a')));
    // The sum of buffered and streamed bytes is compared, so the check holds wherever the first
    // record's bytes currently are.
    uint64_t before = limits.context.buffered + limits.stream.total();
    EXPECT_FALSE(gdsii_write_string_record(limits.context, gdsii::STRING, std::string(65531, 'a')));
    EXPECT_EQ(limits.context.buffered + limits.stream.total(), before);
    EXPECT_EQ(limits.error.message, "GDSII record payload exceeds the 16-bit record length");
    MemoryWriter even;
    EXPECT_FALSE(gdsii_write_string_record(even.context, gdsii::STRING, std::string(65532, 'a')));
}

TEST(GdsiiRecords, BufferFlushesWholeWithItemContext) {
    // A stream that refuses every write without a report of its own.
    struct Refusing : OutputStream {
        // With no message from the stream, the one checked below has to come from the context.
        bool write_raw(const uint8_t*, uint64_t, ErrorHandler&) override { return false; }
        bool close(ErrorHandler&) override { return true; }
    } stream;
    ErrorHandler error;
    GdsiiWriterContext context;
    context.stream = &stream;
    context.handler = &error;
    // Succeeds although the stream refuses everything, because the record fits in the buffer and
    // nothing has been flushed yet. A write error can therefore surface on a later record than the
    // one whose bytes are lost.
    ASSERT_TRUE(gdsii_write_string_record(context, gdsii::STRING, std::string(65530, 'a')));
    EXPECT_EQ(context.buffered, 65534u);
    EXPECT_FALSE(gdsii_write_string_record(context, gdsii::STRING, "abc"));
    EXPECT_EQ(error.message, "GDSII record header at byte 0: write failed");

    MemoryWriter writer;
    ASSERT_TRUE(gdsii_write_string_record(writer.context, gdsii::STRING, std::string(65530, 'a')));
    ASSERT_TRUE(gdsii_write_int32_record(writer.context, gdsii::WIDTH, 7));
    // Two bytes were free and the header needs four: the whole buffer went to the stream first.
    EXPECT_EQ(writer.stream.total(), 65534u);
    // Only the WIDTH record remains: a 4-byte header and a 4-byte value.
    EXPECT_EQ(writer.context.buffered, 8u);
}

TEST(GdsiiRecords, CoordinatesOnTheGrid) {
    MemoryWriter writer(100);
    // Halves round away from zero: 150/100 = 1.5 becomes 2, -150 becomes -2, and 250 becomes 3,
    // where rounding to even would give 2.
    ASSERT_TRUE(gdsii_write_xy(writer.context, {IntVec2{{150, -150}}, IntVec2{{149, 250}}}, false));
    EXPECT_EQ(hex(writer.bytes()), "00 14 10 03 00 00 00 02 FF FF FF FE 00 00 00 01 00 00 00 03");

    // The first coordinate past the positive end: limit/100 is 2^31, limit - 100 gives 2^31 - 1,
    // and -limit gives -2^31, which still fits.
    int64_t limit = (int64_t(1) << 31) * 100;
    MemoryWriter edge(100);
    EXPECT_TRUE(gdsii_write_xy(edge.context, {IntVec2{{limit - 100, -limit}}}, false));
    EXPECT_FALSE(gdsii_write_xy(edge.context, {IntVec2{{limit, 0}}}, false));
    EXPECT_EQ(edge.error.message, "GDSII coordinate exceeds the 32-bit coordinate range");

    MemoryWriter nothing;
    // Closing an empty list has no first point to repeat, so the call succeeds without even a
    // header.
    EXPECT_TRUE(gdsii_write_xy(nothing.context, {}, true));
    EXPECT_EQ(nothing.bytes(), "");

    // A zero grid cannot divide a coordinate, so it is reported as an error of its own.
    MemoryWriter bad_grid(0);
    EXPECT_FALSE(gdsii_write_xy(bad_grid.context, {IntVec2{{1, 1}}}, false));
    EXPECT_EQ(bad_grid.error.message, "GDSII export requires a positive grid");

    MemoryWriter exact(100);
    int32_t out = 0;
    for (auto [value, expected] : {std::pair<int64_t, int32_t>{150, 2}, {-150, -2}, {149, 1}, {250, 3}, {-49, 0}}) {
        ASSERT_TRUE(gdsii_snap_coordinate(exact.context, value, out));
        EXPECT_EQ(out, expected) << value;
    }
    // The same range ends hold for an ExactInteger argument.
    EXPECT_TRUE(gdsii_snap_coordinate(exact.context, ExactInteger(limit - 100), out));
    EXPECT_FALSE(gdsii_snap_coordinate(exact.context, ExactInteger(limit), out));
    EXPECT_EQ(exact.error.message, "GDSII coordinate exceeds the 32-bit coordinate range");

    MemoryWriter lengths(100);
    // Lengths round like coordinates, -2.5 to -3. The caller's label starts the error message, and
    // infinity is reported as out of range.
    ASSERT_TRUE(gdsii_snap_length(lengths.context, out, "GDSII path ending extension", -250.0));
    EXPECT_EQ(out, -3);
    EXPECT_FALSE(gdsii_snap_length(lengths.context, out, "GDSII path ending extension", INFINITY));
    EXPECT_EQ(lengths.error.message, "GDSII path ending extension exceeds the 32-bit coordinate range");
}

TEST(GdsiiRecords, LongPointListsSplitIntoRecords) {
    // A closed list of 8,191 points: one record of 8,191 points, then one of the first point again.
    std::vector<IntVec2> points;
    // The grid is 1 here, so the numbers are written unchanged, and point 0 is (0, 0), which the
    // second record repeats.
    for (int64_t i = 0; i < 8191; ++i) points.push_back(IntVec2{{i, -i}});
    MemoryWriter writer;
    ASSERT_TRUE(gdsii_write_xy(writer.context, points, true));
    std::string bytes = writer.bytes();
    // 8,191 points take 8,191 * 8 + 4 = 65,532 bytes (FF FC). The closing point would raise that
    // to 65,540, so it moves to a 12-byte record.
    ASSERT_EQ(bytes.size(), 65532u + 12u);
    EXPECT_EQ(hex(bytes.substr(0, 4)), "FF FC 10 03");
    EXPECT_EQ(hex(bytes.substr(65532)), "00 0C 10 03 00 00 00 00 00 00 00 00");
}

TEST(GdsiiRecords, Transforms) {
    // The identity writes nothing. Otherwise the flag record 1A comes first, with its top bit set
    // for a reflection, followed by a magnification only if it is not 1 and an angle only if it is
    // not 0. NaN fails the positive test, so it shares the message for zero and negative values.
    struct Row {
        bool reflect;
        double rotation, magnification;
        const char* expected;
    } rows[] = {
        {false, 0, 1, ""},
        {true, 0, 1, "00 06 1A 01 80 00"},
        {false, 90, 1, "00 06 1A 01 00 00 00 0C 1C 05 42 5A 00 00 00 00 00 00"},
        {true, 0, 2, "00 06 1A 01 80 00 00 0C 1B 05 41 20 00 00 00 00 00 00"},
        {false, 90, 0, "GDSII magnification must be positive"},
        {false, 0, -2, "GDSII magnification must be positive"},
        {false, 0, std::nan(""), "GDSII magnification must be positive"},
        {false, INFINITY, 1, "GDSII rotation is not finite"},
    };
    for (const Row& r : rows) {
        MemoryWriter writer;
        bool ok = gdsii_write_transform(writer.context, r.reflect, r.rotation, r.magnification);
        EXPECT_EQ(ok ? hex(writer.bytes()) : writer.error.message, r.expected) << r.rotation << " " << r.magnification;
    }
}

TEST(GdsiiRecords, Properties) {
    auto properties = std::make_shared<velt::Properties>();
    // The explicit length keeps the trailing zero in the value. The writer drops it: the record
    // holds just 61 62, not a padded four-byte payload.
    velt::properties_add_gds_property(properties, 1, std::string("ab\0", 3));
    velt::properties_add_gds_property(properties, 2, "abc");
    velt::properties_add_gds_property(properties, 65535, "");
    // Items of other shapes are skipped.
    properties->entries["S_GDS_PROPERTY"].push_back(int64_t(4));
    properties->entries["S_GDS_PROPERTY"].push_back(std::vector<velt::PropertyScalar>{1.5, std::string("x")});
    properties->entries["other"].push_back(int64_t(4));
    MemoryWriter writer;
    ASSERT_TRUE(gdsii_write_properties(writer.context, properties));
    EXPECT_EQ(hex(writer.bytes()),
              "00 06 2B 02 00 01 00 06 2C 06 61 62 "
              "00 06 2B 02 00 02 00 08 2C 06 61 62 63 00 "
              "00 06 2B 02 FF FF 00 04 2C 06");

    MemoryWriter none;
    EXPECT_TRUE(gdsii_write_properties(none.context, nullptr));
    EXPECT_EQ(none.bytes(), "");
    // The two nearest values outside 0 to 65535; the upper end itself is accepted above.
    for (int64_t attribute : {int64_t(65536), int64_t(-1)}) {
        // Starts null; adding the first property creates the object.
        std::shared_ptr<velt::Properties> bad;
        velt::properties_add_gds_property(bad, attribute, "v");
        MemoryWriter failing;
        EXPECT_FALSE(gdsii_write_properties(failing.context, bad));
        EXPECT_EQ(failing.error.message, "GDSII property attribute exceeds the 16-bit unsigned range");
    }
    std::shared_ptr<velt::Properties> long_value;
    velt::properties_add_gds_property(long_value, 1, std::string(65532, 'a'));
    MemoryWriter too_long;
    EXPECT_FALSE(gdsii_write_properties(too_long.context, long_value));
    EXPECT_EQ(too_long.error.message, "GDSII record payload exceeds the 16-bit record length");
}

TEST(GdsiiRecords, FracturedPolygonUsesOnlyItsVertices) {
    // Polygons are kept on the configured grid (100): one grid step per unit of the rings below.
    velt::Ring outer{IntVec2{{0, 0}}, IntVec2{{300, 0}}, IntVec2{{300, 300}}, IntVec2{{0, 300}}};
    velt::Ring hole{IntVec2{{100, 100}}, IntVec2{{200, 100}}, IntVec2{{200, 200}}, IntVec2{{100, 200}}};
    velt::Polygon square(outer, std::vector<velt::Ring>{hole});
    MemoryWriter writer(100);
    ASSERT_TRUE(gdsii_write_fractured_polygon(writer.context, square, velt::Layer{1, 2}, nullptr));
    std::string bytes = writer.bytes();
    // Each triangle: BOUNDARY, LAYER, DATATYPE, XY of 4 points, ENDEL (4 + 6 + 6 + 36 + 4 bytes).
    ASSERT_EQ(bytes.size() % 56, 0u);
    // Eight ring vertices and one hole triangulate into 8 + 2 * 1 - 2 = 8 triangles.
    size_t triangles = bytes.size() / 56;
    EXPECT_EQ(triangles, 8u);
    // Vertices are ring vertices only; twice the area of all triangles is twice the square
    // minus the hole: 2 * 8.
    int64_t twice_area = 0;
    // Reads a big-endian 32-bit value. The cast through uint8_t stops a signed char from spreading
    // its sign into the higher bytes.
    auto value = [&](size_t at) {
        return int32_t(uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
                       uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3])));
    };
    for (size_t t = 0; t < triangles; ++t) {
        // Skips BOUNDARY, LAYER and DATATYPE (4 + 6 + 6 bytes) and the 4-byte XY header.
        size_t xy = t * 56 + 16 + 4;
        int64_t x[3], y[3];
        for (int k = 0; k < 3; ++k) {
            x[k] = value(xy + 8 * k);
            y[k] = value(xy + 8 * k + 4);
            EXPECT_TRUE(x[k] >= 0 && x[k] <= 3 && y[k] >= 0 && y[k] <= 3);
        }
        // The fourth point closes the triangle by repeating the first.
        EXPECT_EQ(value(xy + 24), x[0]);
        // Signed cross product, so a triangle wound the other way would subtract and the total
        // would miss 16. For example, (0,0), (3,0), (1,1) adds 3 * 1 - 1 * 0 = 3.
        twice_area += (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    }
    EXPECT_EQ(twice_area, 16);

    // Three points on one line enclose no area, so there is no triangle to write and the call
    // fails.
    velt::Polygon degenerate(velt::Ring{IntVec2{{0, 0}}, IntVec2{{100, 0}}, IntVec2{{200, 0}}});
    MemoryWriter failing;
    EXPECT_FALSE(gdsii_write_fractured_polygon(failing.context, degenerate, velt::Layer{1, 0}, nullptr));
    EXPECT_EQ(failing.error.message, "Unable to fracture polygon for GDSII export");
}

// The reader's names and the writer's numbers come from one table: each name stands at its
// record's number.
TEST(GdsiiRecords, RecordTableNamesEachNumber) {
    namespace g = velt::layout::gdsii;
    // The table ends exactly at LIBSECUR, so every record number up to it is a valid index.
    static_assert(g::record_names.size() == g::LIBSECUR + 1);
    const std::pair<uint8_t, std::string_view> entries[] = {
        {g::HEADER, "HEADER"},     {g::BOUNDARY, "BOUNDARY"}, {g::XY, "XY"},         {g::TEXTNODE, "TEXTNODE"},
        {g::PROPVALUE, "PROPVALUE"}, {g::BGNEXTN, "BGNEXTN"}, {g::LIBSECUR, "LIBSECUR"}, {g::PATHTYPE, "PATHTYPE"},
    };
    // The number is cast to int because a uint8_t would be printed as a character.
    for (const auto& [number, name] : entries) EXPECT_EQ(g::record_names[number], name) << int(number);
    static_assert(g::Real8 == 5 && g::Ascii == 6 && g::Int32 == 3);
}

}  // namespace test_gdsii_records
