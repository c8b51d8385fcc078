/*
 * Checks the OASIS decoders from single integers up to whole files, by turning each result into
 * text, either the decoded value or the error message, and comparing it with a literal or with a
 * second way of reading the same bytes. The small decoders run on a memory stream and, for
 * integers and deltas, again on a stream that exposes windows of chosen widths. Record handling
 * runs through a reader whose sink logs events. The last tests load the same file with cells read
 * on threads and on one thread and require equal text, so they change process-wide settings that
 * must be put back afterwards.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/properties.h"
#include "gdsii_bytes.h"
#include "oasis_bytes.h"
#include "layout_test_support.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/layout_loading.h"
#include "layout/memory_input_stream.h"
#include "layout/oasis_reader.h"
#include "technology/technology.h"

namespace test_oasis_reader {

namespace {

using namespace oasis_bytes;
using velt::ErrorHandler;
using velt::layout::ExactRational;
using velt::layout::MemoryInputStream;
using velt::layout::OasDelta;
using velt::layout::OasReader;
using velt::layout::detail::PointList;
using velt::layout::detail::Repetition;

// Bytes handed out as a file or a compressed block hands them: each fetch leaves the next `window`
// bytes in the source's window, which reads then take in place.
class WindowedStream : public velt::layout::InputStream {
  public:
    WindowedStream(std::string bytes, size_t window) : bytes_(std::move(bytes)), window_(window) {}

    // Copies up to `count` bytes, then opens a window over the bytes that follow. At the end of
    // the data it succeeds with `got` at 0 and an empty window, so it is the caller that turns a
    // short read into a truncation error.
    bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler&) override {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes_.data());
        // Bytes taken from the window do not pass through here, so `offset_` still marks where the
        // window began. The window's next unread byte gives the true place; without this step,
        // bytes already consumed would be handed out again.
        if (window_next()) offset_ = size_t(window_next() - data);
        got = std::min<uint64_t>(count, bytes_.size() - offset_);
        if (got > 0) std::memcpy(buffer, data + offset_, got);
        offset_ += got;
        // The window is clipped to the data: with 3 bytes left and a width of 8 it holds 3. It
        // points into `bytes_`, which therefore must not change while reads are going on.
        set_window(data + offset_, data + std::min(bytes_.size(), offset_ + window_));
        return true;
    }

  private:
    std::string bytes_;
    size_t window_;
    // End of the bytes last copied out, and so the start of the current window; it lags behind
    // while reads are served in place.
    size_t offset_ = 0;
};

// Writes points as "x,y" pairs parted by single spaces, such as "0,0 10,5", so a whole list
// compares as one string and a mismatch prints readably.
std::string points_text(const PointList& points) {
    std::string text;
    for (const auto& p : points) text += (text.empty() ? "" : " ") + std::to_string(p[0]) + "," + std::to_string(p[1]);
    return text;
}

// Numerator and denominator are printed as big-integer text, so a value that a double or a 64-bit
// integer could not hold is still compared exactly.
std::string rational_text(const ExactRational& value) {
    return value.numerator.str() + "/" + value.denominator.str();
}

// Integers: the decoded value or the error text.
struct IntegerCase {
    const char* name;
    std::string bytes;
    bool is_signed;
    std::string expected;
};

// Integers are stored in groups of seven bits, lowest group first, with the top bit of a byte
// telling that another follows. Signed ones keep the sign in bit 0 and the magnitude above it. The
// cases sit on both sides of each limit: encoded length, 64 unsigned bits and the int64 range.
TEST(OasisReader, IntegersWithInfoBits) {
    // 1023 continued zero groups and a closing one make 1024 bytes, the longest encoding accepted;
    // the next string has one byte more and is refused although its value is also zero.
    const std::string padded = std::string(1023, '\x80') + std::string(1, '\0');
    const std::string too_long = std::string(1024, '\x80') + std::string(1, '\0');
    const std::string two_to_63 = uint_bytes(uint64_t(1) << 63);
    // 2^63 shifted by the sign bit needs 65 bits: seven-bit groups written by hand.
    std::string negative_2_63 = std::string(9, '\x80') + std::string(1, '\x02');
    // Nine groups cover bits 0 to 62, so the 0x02 in the tenth byte is bit 64, which is magnitude
    // 2^63 once the sign bit is shifted out. Changing bit 0 of the first byte picks the sign: the
    // negative fits int64 exactly, the positive is one too large.
    negative_2_63[0] = char(0x81);
    std::string positive_2_63 = negative_2_63;
    positive_2_63[0] = char(0x80);
    // In the unsigned cases the tenth byte decides: after nine 0xff bytes, 0x01 fills bit 63 and
    // gives 2^64 - 1, while 0x02 would be bit 64 and overflows. "below int64" starts with 0x83,
    // which adds one to the magnitude 2^63 and sets the sign.
    const std::vector<IntegerCase> cases = {
        {"redundant zero group", std::string("\x80\x00", 2), false, "0"},
        {"padded to the bound", padded, false, "0"},
        {"longer than the bound", too_long, false, "item at byte 0: integer encoding exceeds configured bound"},
        {"largest", std::string(9, '\xff') + "\x01", false, "18446744073709551615"},
        {"overflow", std::string(9, '\xff') + "\x02", false, "item at byte 0: integer overflow"},
        {"overflow in a high group", std::string(10, '\x80') + "\x01", false, "item at byte 0: integer overflow"},
        {"truncated", "\x80", false, "item at byte 0: truncated input"},
        {"unsigned 2^63", two_to_63, false, "9223372036854775808"},
        {"negative zero", "\x01", true, "0"},
        {"most negative", negative_2_63, true, "-9223372036854775808"},
        {"positive 2^63", positive_2_63, true, "item at byte 0: positive value exceeds int64 range"},
        {"below int64", "\x83" + std::string(8, '\x80') + "\x02", true,
         "item at byte 0: negative value exceeds int64 range"},
    };
    // A fresh handler per call matters because a handler keeps its first error; a shared one would
    // show an earlier message for a later failure.
    auto decode = [](velt::layout::InputStream& stream, const IntegerCase& c) {
        ErrorHandler error;
        if (c.is_signed) {
            int64_t value = 0;
            return velt::layout::read_signed(stream, value, error, "item") ? std::to_string(value) : error.message;
        }
        uint64_t value = 0;
        return velt::layout::read_unsigned(stream, value, error, "item") ? std::to_string(value) : error.message;
    };
    for (const IntegerCase& c : cases) {
        MemoryInputStream stream(c.bytes);
        EXPECT_EQ(decode(stream, c), c.expected) << c.name;
        // Through a source's window, whole or ending inside the integer, after a byte that opens
        // the window: the same value or the same error, one byte further on.
        std::string expected = c.expected;
        // Index 8 of "at byte 0" is the digit itself. Expected values have no such text and stay
        // as they are.
        if (const size_t at = expected.find("at byte 0"); at != std::string::npos) expected[at + 8] = '1';
        // Widths below ten end inside the ten-byte integers, which forces the decoder to go on
        // past the window's end; 64 and 4096 hold those integers whole.
        for (size_t window : {1, 2, 3, 5, 8, 9, 10, 64, 4096}) {
            WindowedStream windowed(std::string(1, '\0') + c.bytes, window);
            // Reads the leading zero byte. That first fetch is what sets a window, so the integer
            // after it can be decoded in place.
            ASSERT_EQ(decode(windowed, IntegerCase{"", "", false, ""}), "0");
            const std::string got = decode(windowed, c);
            EXPECT_EQ(got, expected) << c.name << ", window of " << window;
            // Holds just for successful decodes, since an error text now names byte 1 instead of
            // 0. A decoded integer must leave the stream directly behind its last byte, here the
            // lead byte plus the encoding.
            if (got == c.expected) {
                EXPECT_EQ(windowed.position(), 1 + c.bytes.size()) << c.name << ", window of " << window;
            }
        }
    }
}

TEST(OasisReader, DeltasAndStrings) {
    ErrorHandler error;
    OasDelta delta;
    // The low three bits are the direction and the rest the length: direction 5 is up and to the
    // left, so length 3 gives -3,3.
    MemoryInputStream three(uint_bytes((3 << 3) | 5));
    ASSERT_TRUE(velt::layout::read_three_delta(three, delta, error));
    EXPECT_TRUE(delta.x == -3 && delta.y == 3);
    // Bit 0 of the first integer selects the form with two integers. In 0x03 bit 1 is the x sign
    // and the magnitude above it is 0, so x is a negative zero and must come out as 0; 0x02 is
    // then y = 1.
    MemoryInputStream free_form(std::string("\x03\x02", 2));
    ASSERT_TRUE(velt::layout::read_g_delta(free_form, delta, error));
    EXPECT_TRUE(delta.x == 0 && delta.y == 1);
    MemoryInputStream empty("");
    EXPECT_FALSE(velt::layout::read_g_delta(empty, delta, error));
    EXPECT_EQ(error.message, "OASIS general delta at byte 0: truncated input");

    // Both forms, short and long, overflowing and cut short, read through a source's window give
    // what the byte-wise read gives.
    const std::string long_x = "\xfd" + std::string(8, '\xff') + "\x01";
    const std::vector<std::string> deltas = {
        uint_bytes((5 << 4) | (3 << 1)), uint_bytes(uint64_t(1) << 59 << 1), "\x8e\x80\x80",
        "\x03\x02", "\x87\x05" + uint_bytes(uint64_t(1) << 62), long_x + "\x00", "\xfd" + std::string(9, '\xff') + "\x01\x00",
        "\x83\x81", "\x03", long_x,
    };
    // Gives the delta and the position after it, or the error message, as one string to compare.
    auto read = [](velt::layout::InputStream& stream) {
        ErrorHandler error;
        OasDelta delta;
        if (!velt::layout::read_g_delta(stream, delta, error)) return error.message;
        // Delta coordinates are wider than 64 bits, so the low and the high half are printed
        // apart. A value such as -1 shows as "-1,-1", and a difference in the high half alone
        // cannot go unseen.
        return std::to_string(int64_t(delta.x)) + "," + std::to_string(int64_t(delta.x >> 64)) + " " +
               std::to_string(int64_t(delta.y)) + "," + std::to_string(int64_t(delta.y >> 64)) + " @" +
               std::to_string(stream.position());
    };
    // Whole point lists of those deltas, one and all, from the origin and from near the range's
    // end, read the same way.
    std::vector<std::string> lists;
    // A list starts with its number of deltas; the type in front is added in the loop below.
    for (const std::string& bytes : deltas) lists.push_back(uint_bytes(1) + bytes);
    std::string all;
    for (size_t k = 0; k < 6; ++k) all += deltas[k];
    lists.push_back(uint_bytes(6) + all);
    lists.push_back(uint_bytes(7) + all);  // one delta short
    // Six complete deltas, among them one of 2^56 to the right. A count of 6 uses them up and a
    // count of 7 asks for one more than the bytes hold.
    const std::string small = deltas[0] + "\x05\x03" + deltas[3] + "\x07\x07" + deltas[1] + "\x20";
    lists.push_back(uint_bytes(6) + small);
    lists.push_back(uint_bytes(7) + small);
    // Reads an open path from (origin, -origin) with a bound of 1000 points. The end position is
    // part of the text, so reading too few or too many bytes shows even when the points agree.
    auto read_list = [](velt::layout::InputStream& stream, int64_t origin) {
        ErrorHandler error;
        PointList points;
        if (!velt::layout::read_point_list(stream, {{origin, -origin}}, false, points, error, 1000))
            return error.message;
        return points_text(points) + " @" + std::to_string(stream.position());
    };
    for (const std::string& list : lists) {
        for (uint64_t type : {4, 5}) {
            // From INT64_MAX - 100 a large step to the right leaves the int64 range, so the window
            // path must report the same overflow at the same byte as the plain one.
            for (int64_t origin : {int64_t(0), int64_t(INT64_MAX - 100), int64_t(-(int64_t(1) << 62))}) {
                const std::string bytes = std::string(1, '\0') + uint_bytes(type) + list;
                MemoryInputStream plain(bytes);
                uint64_t zero = 0;
                // The plain stream also reads a lead byte, so byte positions agree between both
                // streams and the texts can be compared without adjustment.
                ASSERT_TRUE(velt::layout::read_unsigned(plain, zero, error, "lead"));
                const std::string expected = read_list(plain, origin);
                for (size_t window : {1, 2, 7, 64, 4096}) {
                    WindowedStream windowed(bytes, window);
                    ASSERT_TRUE(velt::layout::read_unsigned(windowed, zero, error, "lead"));
                    EXPECT_EQ(read_list(windowed, origin), expected)
                        << "type " << type << ", origin " << origin << ", window of " << window;
                }
            }
        }
    }

    for (const std::string& bytes : deltas) {
        MemoryInputStream plain(std::string(1, '\0') + bytes);
        uint64_t zero = 0;
        ASSERT_TRUE(velt::layout::read_unsigned(plain, zero, error, "lead"));
        const std::string expected = read(plain);
        for (size_t window : {1, 2, 3, 5, 9, 10, 11, 64}) {
            WindowedStream windowed(std::string(1, '\0') + bytes, window);
            ASSERT_TRUE(velt::layout::read_unsigned(windowed, zero, error, "lead"));
            EXPECT_EQ(read(windowed), expected) << "window of " << window;
        }
    }

}

// A reader over an empty file, for its member decoders and its pending record.
struct ReaderFixture {
    MemoryInputStream file{""};
    ErrorHandler error;
    gdsii_bytes::RecordingSink sink;
    std::shared_ptr<velt::Properties> library_properties;
    OasReader reader{file, "a.oas", library_properties, sink, error};
};

// The three kinds differ in what they accept: 'b' takes arbitrary bytes and may be empty, 'a'
// refuses a control character, and 'n' refuses an empty name but keeps a space or a byte above
// ASCII with a warning.
TEST(OasisReader, Strings) {
    struct Case {
        std::string bytes;
        char kind;
        std::string expected;
    };
    // A length over the bound is refused at byte 0, where the length stands, before a body is
    // looked for. When the body is short, the error names byte 1, where the body begins.
    const std::vector<Case> cases = {
        {string_bytes("ab c"), 'a', "ab c"},
        {string_bytes("ab c"), 'n', "ab c"},
        {string_bytes("T\xe9P"), 'n', "T\xe9P"},
        {string_bytes("a\x01"), 'a', "name contains an invalid character"},
        {string_bytes(""), 'n', "name is an empty n-string"},
        {string_bytes(""), 'b', ""},
        {string_bytes(std::string("\0\xff", 2)), 'b', std::string("\0\xff", 2)},
        {uint_bytes(5) + "ab", 'a', "name at byte 1: truncated input"},
        {uint_bytes(67108865), 'b', "name at byte 0: length exceeds configured bound"},
    };
    for (const Case& c : cases) {
        ReaderFixture f;
        MemoryInputStream stream(c.bytes);
        std::string value;
        const bool ok = f.reader.read_string(stream, c.kind, value, "name");
        EXPECT_EQ(ok ? value : f.error.message, c.expected);
        // A name that is not plain printable ASCII is kept with one warning.
        const bool odd_name = ok && c.kind == 'n' && c.expected.find_first_of(" \xe9") != std::string::npos;
        EXPECT_EQ(f.sink.warnings().size(), odd_name ? 1u : 0u) << c.expected;
    }
    ReaderFixture f;
    // 67108864 bytes is the bound itself and still has to be accepted; the table above covers one
    // byte more.
    MemoryInputStream largest(uint_bytes(67108864) + std::string(67108864, 'x'));
    std::string value;
    EXPECT_TRUE(f.reader.read_string(largest, 'a', value, "name"));
    EXPECT_EQ(value.size(), 67108864u);
}

// A real starts with a type number that selects the form: a whole number, a reciprocal, a ratio or
// an IEEE value. Results are exact fractions in lowest terms, so type 5 with 6 and 4 gives -3/2,
// and the smallest double comes out as one over 2^1074.
TEST(OasisReader, Reals) {
    // Emits the lowest byte first, the order in which IEEE values stand in the file.
    auto bits = [](uint64_t word, int size) {
        std::string out;
        for (int i = 0; i < size; ++i) out.push_back(char((word >> (8 * i)) & 0xFF));
        return out;
    };
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // Negative zero, both as a float and as a negative whole number, becomes plain 0/1. Infinity
    // and a zero denominator have no fraction and are errors at the byte of the type number.
    const std::vector<Case> cases = {
        {uint_bytes(7) + bits(0x3FE0000000000000ull, 8), "1/2"},
        {uint_bytes(6) + bits(0x80000000u, 4), "0/1"},
        {uint_bytes(6) + bits(0x7F800000u, 4), "OASIS real at byte 0: nonfinite IEEE value"},
        {uint_bytes(7) + bits(1, 8), "1/202402253307310618352495346718917307049556649764142118356901358027430339567995346891960383701437124495187077864316811911389808737385793476867013399940738509921517424276566361364466907742093216341239767678472745068562007483424692698618103355649159556340810056512358769552333414615230502532186327508646006263307707741093494784"},
        {uint_bytes(5) + uint_bytes(6) + uint_bytes(4), "-3/2"},
        {uint_bytes(3) + uint_bytes(0), "OASIS real at byte 0: zero reciprocal denominator"},
        {uint_bytes(1) + uint_bytes(0), "0/1"},
        {uint_bytes(8), "OASIS real at byte 0: invalid real type"},
    };
    for (const Case& c : cases) {
        MemoryInputStream stream(c.bytes);
        ErrorHandler error;
        ExactRational value;
        EXPECT_EQ(velt::layout::read_real(stream, value, error) ? rational_text(value) : error.message, c.expected);
    }
}

TEST(OasisReader, PointLists) {
    struct Case {
        const char* name;
        std::string bytes;
        bool polygon;
        std::string expected;
    };
    // Encodes a delta in its two-integer form: x magnitude above two bits for sign and form, y
    // magnitude above its sign bit. g(1, 0) gives the integers 5 and 0, g(0, 1) gives 1 and 2.
    auto g = [](int64_t x, int64_t y) {
        return uint_bytes(((x < 0 ? -x : x) << 2) | (x < 0 ? 2 : 0) | 1) + uint_bytes(((y < 0 ? -y : y) << 1) | (y < 0 ? 1 : 0));
    };
    // Polygons of types 0 and 1 get one implied corner: after 10,0 and 10,5 it is 0,5, and it is
    // dropped when it falls on the start. Paths get none. Type 5 adds up its deltas, so steps 1,0
    // then 1,0 then 0,1 move by 1,0 then 2,0 then 2,1. In the overflow case four steps of 2^61
    // reach 2^63, one past the range.
    const std::vector<Case> cases = {
        {"type 0", uint_bytes(0) + uint_bytes(2) + sint_bytes(10) + sint_bytes(5), true, "0,0 10,0 10,5 0,5"},
        {"type 0 empty", uint_bytes(0) + uint_bytes(0), true, "0,0"},
        {"type 1", uint_bytes(1) + uint_bytes(2) + sint_bytes(4) + sint_bytes(-4), true, "0,0 0,4 -4,4 -4,0"},
        {"type 0 on the axis", uint_bytes(0) + uint_bytes(2) + sint_bytes(10) + sint_bytes(0), true, "0,0 10,0 10,0"},
        {"path type 0", uint_bytes(0) + uint_bytes(2) + sint_bytes(10) + sint_bytes(5), false, "0,0 10,0 10,5"},
        {"odd path", uint_bytes(0) + uint_bytes(1) + sint_bytes(10), false, "0,0 10,0"},
        {"type 2", uint_bytes(2) + uint_bytes(2) + uint_bytes((3 << 2) | 0) + uint_bytes((4 << 2) | 1), true,
         "OASIS point list at byte 0: polygon closing delta is not Manhattan"},
        {"type 3 diagonal", uint_bytes(3) + uint_bytes(1) + uint_bytes((3 << 3) | 4), true, "0,0 3,3"},
        {"type 3", uint_bytes(3) + uint_bytes(2) + uint_bytes((3 << 3) | 0) + uint_bytes((4 << 3) | 1), true,
         "OASIS point list at byte 0: polygon closing delta is not octangular"},
        {"type 5", uint_bytes(5) + uint_bytes(3) + g(1, 0) + g(1, 0) + g(0, 1), true, "0,0 1,0 3,0 5,1"},
        {"path bound", uint_bytes(4) + uint_bytes(16777215), false, "OASIS g-delta"},
        {"path over bound", uint_bytes(4) + uint_bytes(16777216), false,
         "OASIS point list at byte 0: point count exceeds configured bound"},
        {"implied vertex bound", uint_bytes(0) + uint_bytes(16777214), true, "OASIS 1-delta"},
        {"overflow", uint_bytes(2) + uint_bytes(4) + uint_bytes(uint64_t(1) << 63) + uint_bytes(uint64_t(1) << 63) + uint_bytes(uint64_t(1) << 63) +
                         uint_bytes(uint64_t(1) << 63), false,
         "OASIS point list at byte 0: coordinate overflow"},
    };
    for (const Case& c : cases) {
        MemoryInputStream stream(c.bytes);
        ErrorHandler error;
        PointList points;
        // The last argument bounds the points including the start and an implied corner: 16777215
        // path deltas plus the start just fit, and so do 16777214 polygon deltas plus both.
        const bool ok = velt::layout::read_point_list(stream, {{0, 0}}, c.polygon, points, error, 16777216);
        // An expected text that starts with "OASIS " and has no colon is a marker, not a message:
        // the count must pass the bound test and the read then fail for lack of data.
        if (std::string(c.expected).rfind("OASIS ", 0) == 0 && std::string(c.expected).find(':') == std::string::npos)
            // Past the bound test: the list then runs out of deltas.
            EXPECT_NE(error.message.find("truncated input"), std::string::npos) << c.name << ": " << error.message;
        else
            EXPECT_EQ(ok ? points_text(points) : error.message, c.expected) << c.name;
    }
}

TEST(OasisReader, Repetitions) {
    // The explicit offsets are printed just for kind 2; for the regular grid of kind 1 the counts
    // and steps say it all.
    auto offsets_text = [](const Repetition& r) {
        std::string text = std::to_string(r.kind) + " " + std::to_string(r.count_a) + "x" + std::to_string(r.count_b) +
                           " " + points_text({r.step_a, r.step_b});
        if (r.kind == 2) text += " | " + points_text(r.offsets);
        return text;
    };
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // Stored counts are two less than the real ones: 2 and 0 mean a 4x2 grid, and 4094 twice means
    // 4096x4096, which is exactly the expansion bound of 16777216. Spacings add up, so 10 and 20
    // give offsets 0, 10, 30; type 5 first multiplies them by its grid of 3. With a step of 2^62
    // the fourth column would lie at 3 * 2^62, outside int64.
    const std::vector<Case> cases = {
        {uint_bytes(1) + uint_bytes(2) + uint_bytes(0) + uint_bytes(100) + uint_bytes(50), "1 4x2 100,0 0,50"},
        {uint_bytes(1) + uint_bytes(2) + uint_bytes(0) + uint_bytes(uint64_t(1) << 62) + uint_bytes(50),
         "OASIS repetition x offset exceeds the supported coordinate range"},
        {uint_bytes(4) + uint_bytes(1) + uint_bytes(10) + uint_bytes(20), "2 1x1 0,0 0,0 | 0,0 10,0 30,0"},
        {uint_bytes(5) + uint_bytes(1) + uint_bytes(3) + uint_bytes(10) + uint_bytes(20), "2 1x1 0,0 0,0 | 0,0 30,0 90,0"},
        {uint_bytes(7) + uint_bytes(0) + uint_bytes(0) + uint_bytes(10), "2 1x1 0,0 0,0 | 0,0 0,0"},
        {uint_bytes(8) + uint_bytes(4094) + uint_bytes(4094) + uint_bytes(16) + uint_bytes(18), "1 4096x4096 1,0 0,1"},
        {uint_bytes(8) + uint_bytes(4095) + uint_bytes(4094), "OASIS repetition expansion exceeds the configured bound"},
        {uint_bytes(2) + uint_bytes(16777215), "OASIS repetition dimension exceeds the configured bound"},
        {uint_bytes(12), "OASIS repetition type exceeds 11"},
        {uint_bytes(0), "undefined OASIS modal variable repetition"},
    };
    for (const Case& c : cases) {
        ReaderFixture f;
        MemoryInputStream stream(c.bytes);
        Repetition repetition;
        const bool ok = f.reader.read_repetition(stream, repetition);
        EXPECT_EQ(ok ? offsets_text(repetition) : f.error.message, c.expected);
    }
    // Type 0 copies the previous repetition, explicit offsets included; a failed read leaves it.
    ReaderFixture f;
    // Three repetitions in a row: type 10 with stored count 0, so two offsets, the second from a
    // delta of 7 upward; the invalid type 12, which fails on its type alone; and type 0, which
    // must still find the first.
    MemoryInputStream stream(uint_bytes(10) + uint_bytes(0) + uint_bytes((7 << 4) | (1 << 1)) + uint_bytes(12) +
                             uint_bytes(0));
    Repetition first, failed, copy;
    ASSERT_TRUE(f.reader.read_repetition(stream, first));
    EXPECT_FALSE(f.reader.read_repetition(stream, failed));
    ASSERT_TRUE(f.reader.read_repetition(stream, copy));
    EXPECT_EQ(offsets_text(copy), "2 1x1 0,0 0,0 | 0,0 0,7");
}

// The decompressed byte and the CBLOCK position appear in the text just when the third value is
// true, as for a record inside a compressed block. A record number without a name, such as 40, is
// called UNKNOWN.
TEST(OasisReader, ReportForms) {
    ErrorHandler error;
    velt::layout::report_record_error(error, "a.oas", {20, 500, true, 37, 500}, "bad");
    EXPECT_EQ(error.message, "a.oas: RECTANGLE record 20 at byte 500 (CBLOCK at byte 500, decompressed byte 37): bad");
    ErrorHandler unknown;
    velt::layout::report_record_error(unknown, "a.oas", {40, 9, false, 9, 0}, "x");
    EXPECT_EQ(unknown.message, "a.oas: UNKNOWN record 40 at byte 9: x");
    ReaderFixture f;
    // No error has been reported before this call, so the reader supplies its general "invalid
    // record" text.
    f.reader.fail_record({28, 4000, false, 4000, 0});
    EXPECT_EQ(f.error.message, "a.oas: PROPERTY record 28 at byte 4000: invalid record");
}

TEST(OasisReader, PendingRecordCarriesPropertiesAndRefusals) {
    ReaderFixture f;
    int runs = 0;
    // An element is held back because property records may follow it and belong to it. None do
    // here, so the action gets a null pointer. It must not run before the next record arrives,
    // which `runs` checks.
    ASSERT_TRUE(f.reader.defer_record({20, 100, false, 100, 0}, [&](std::shared_ptr<velt::Properties> p) {
        ++runs;
        EXPECT_EQ(p, nullptr);
        f.error.error("sink refused");
        return false;
    }));
    EXPECT_EQ(runs, 0);
    // The next record runs the pending one; its refusal is reported against the element.
    EXPECT_FALSE(f.reader.defer_record({21, 200, false, 200, 0}, [](std::shared_ptr<velt::Properties>) { return true; }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(f.error.message, "a.oas: RECTANGLE record 20 at byte 100: sink refused");
    // The refused action returns false whenever it runs, so a successful flush shows that it is no
    // longer pending.
    EXPECT_TRUE(f.reader.flush_pending());
}

// A whole file: magic, START with the unit as a real, the records, and an END of 256 bytes.
struct FileRead {
    bool ok = false;
    ErrorHandler error;
    gdsii_bytes::RecordingSink sink;
    // Starts as an object, not null, so a test can see that reading a file without file-level
    // properties clears it.
    std::shared_ptr<velt::Properties> library_properties = std::make_shared<velt::Properties>();
};

void read_file(const std::string& bytes, FileRead& result) {
    MemoryInputStream stream(bytes);
    // The sink reports its refusals to the same handler as the reader, which lets the reader put
    // the element's name and byte in front of them. It has to be set before parsing starts.
    result.sink.handler = &result.error;
    OasReader reader(stream, "a.oas", result.library_properties, result.sink, result.error);
    result.ok = reader.parse_start();
}

TEST(OasisReader, EventsOfAFile) {
    const std::string cell = uint_bytes(14) + string_bytes("TOP");
    // Builds a path of half-width 5, reported as w=10, from 0,0 to 10,0. The scheme holds two bits
    // for each end: 01 is flush, 10 extends by the half-width, and 11 reads explicit lengths from
    // `extensions`.
    auto path = [](uint64_t scheme, const std::string& extensions) {
        return uint_bytes(22) + std::string(1, char(0xFB)) + uint_bytes(1) + uint_bytes(0) + uint_bytes(5) +
               uint_bytes(scheme) + extensions + uint_bytes(2) + uint_bytes(1) + uint_bytes(10 << 2) +
               sint_bytes(0) + sint_bytes(0);
    };
    // The second placement gives no X or Y and so lands at 5,6, the place of the one before it.
    // The CTRAPEZOID gives no width either; its type derives it as twice the height, 6 for 3.
    const std::string records =
        cell +
        // PLACEMENT 17: C, X, Y, rotation code 3, flip.
        uint_bytes(17) + std::string(1, char(0x80 | 0x20 | 0x10 | 0x06 | 0x01)) + string_bytes("A") + sint_bytes(5) +
        sint_bytes(6) +
        // PLACEMENT 18: magnification 2, angle 400.
        uint_bytes(18) + std::string(1, char(0x80 | 0x04 | 0x02)) + string_bytes("A") + uint_bytes(0) + uint_bytes(2) +
        uint_bytes(0) + uint_bytes(400) +
        path(0b1010, "") + path(0b1111, sint_bytes(5) + sint_bytes(5)) + path(0b1111, sint_bytes(5) + sint_bytes(0)) +
        path(0b0101, "") +
        // TRAPEZOID 24, w 10, h 5, delta-a 3.
        uint_bytes(24) + std::string(1, char(0x7B)) + uint_bytes(2) + uint_bytes(0) + uint_bytes(10) + uint_bytes(5) +
        sint_bytes(3) + sint_bytes(0) + sint_bytes(0) +
        // CTRAPEZOID 20 with h 3.
        uint_bytes(26) + std::string(1, char(0xBB)) + uint_bytes(3) + uint_bytes(0) + uint_bytes(20) + uint_bytes(3) +
        sint_bytes(0) + sint_bytes(0) +
        // TEXT.
        uint_bytes(19) + std::string(1, char(0x5B)) + string_bytes("t") + uint_bytes(4) + uint_bytes(1) +
        sint_bytes(7) + sint_bytes(8);
    FileRead r;
    // The unit is a real of type 2, a reciprocal, so START carries 1/1000 here, whereas the later
    // tests use type 0 and the plain number 1000.
    read_file(oasis_file(uint_bytes(2) + uint_bytes(1000), records), r);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_EQ(r.library_properties, nullptr);
    // Explicit extensions of 5 and 5 equal the half-width and therefore give the same event as the
    // half-width scheme; 5 and 0 stay a custom end, type 4. The angle 400 is passed on without
    // being reduced to 40.
    const std::vector<std::string> expected = {
        "units 100000000/1",
        "cell TOP",
        "placement 0 A at 5,6 kind=2 rot=270.000000 mag=1.000000 reflected",
        "placement 0 A at 5,6 kind=2 rot=400.000000 mag=2.000000",
        "path 0 1/0 0,0 10,0 w=10 type=2 ext=5,5",
        "path 0 1/0 0,0 10,0 w=10 type=2 ext=5,5",
        "path 0 1/0 0,0 10,0 w=10 type=4 ext=5,0",
        "path 0 1/0 0,0 10,0 w=10 type=0 ext=0,0",
        "polygon 0 2/0 0,0 10,0 10,5 3,5",
        "polygon 0 3/0 0,0 6,0 3,3",
        "text 0 4/1 7,8 't' anchor=8 rot=0.000000 mag=1.000000",
    };
    // Has to stop the test on a mismatch, because the loop below indexes the events by the
    // expected count.
    ASSERT_EQ(r.sink.events.size(), expected.size());
    // Polygon events end with their source position, which is not compared here.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(r.sink.events[i].substr(0, r.sink.events[i].find(" @")), expected[i]);
}

TEST(OasisReader, SinkRefusalIsReportedAgainstTheElement) {
    const std::string rectangle = uint_bytes(20) + std::string(1, char(0x7B)) + uint_bytes(1) + uint_bytes(0) +
                                  uint_bytes(2) + uint_bytes(2) + sint_bytes(0) + sint_bytes(0);
    const std::string records = uint_bytes(14) + string_bytes("TOP") + rectangle + uint_bytes(15);
    FileRead r;
    r.sink.fail_polygons = true;
    read_file(oasis_file(uint_bytes(0) + uint_bytes(1000), records), r);
    EXPECT_FALSE(r.ok);
    // Byte 39 is where the rectangle starts, directly behind the five bytes of the CELL record,
    // not where reading had got to when the sink refused.
    EXPECT_EQ(r.error.message, "a.oas: RECTANGLE record 20 at byte 39: refused");
}

// Cells read on threads.
struct CellsOnThreadsGuard {
    // Read when the guard is built, so the guard has to be declared before the setting is changed;
    // the destructor then restores it on leaving the scope.
    uint64_t saved = velt::layout::oasis_cells_on_threads_from;
    ~CellsOnThreadsGuard() { velt::layout::oasis_cells_on_threads_from = saved; }
};

// The load of `bytes` as text: error, warnings and components, its cells read on threads or not.
std::string loaded(const std::string& bytes, bool threads) {
    CellsOnThreadsGuard guard;
    // The setting is a lower limit: 0 is met by input of whatever size, UINT64_MAX is out of reach
    // for real input.
    velt::layout::oasis_cells_on_threads_from = threads ? 0 : UINT64_MAX;
    MemoryInputStream stream(bytes, true);
    ErrorHandler error;
    std::shared_ptr<velt::Properties> library_properties;
    const velt::layout::LayerFilter layers;
    const std::vector<std::string> cells;
    const auto components = velt::layout::read_format_components(
        velt::layout::OasisFormat, stream, "a.oas", library_properties, std::make_shared<velt::Technology>(), layers, cells, false, "", error);
    return layout_test::load_text(components, error);
}

TEST(OasisReader, CellsOnThreadsReadAsOnOneThread) {
    const std::string file = cells_file();
    const std::string one = loaded(file, false);
    // The load must end with warnings and no error. This and the searches below make sure the text
    // has content worth comparing, since two empty results would also be equal.
    EXPECT_EQ(one.rfind("level 1: ", 0), 0u) << one;
    EXPECT_NE(one.find("fewer than three vertices"), std::string::npos) << one;
    EXPECT_NE(one.find("outside printable ASCII"), std::string::npos) << one;
    EXPECT_NE(one.find("component C"), std::string::npos) << one;
    EXPECT_EQ(loaded(file, true), one);
    // Looking ahead leaves the signature to the bytes read.
    for (const uint32_t scheme : {1u, 2u}) {
        const std::string signed_one = loaded(signed_file(file, scheme), false);
        // Adding a signature must not alter what is loaded; the threaded load is then held to the
        // same text.
        EXPECT_EQ(signed_one, one);
        EXPECT_EQ(loaded(signed_file(file, scheme), true), one);
    }
}

// Damage need not make a load fail. What is required is that both ways agree on the result, down
// to the error text and its byte.
TEST(OasisReader, DamagedCellsOnThreadsFailAsOnOneThread) {
    const std::string file = cells_file();
    for (size_t size = 0; size < file.size(); size += 5) {
        const std::string cut = file.substr(0, size);
        ASSERT_EQ(loaded(cut, true), loaded(cut, false)) << "cut at " << size;
    }
    // Starts behind the 13-byte magic. Flipping 0x01 changes a value slightly, flipping 0x80
    // changes whether an integer goes on into the next byte, which shifts what follows.
    for (size_t at = 13; at < file.size(); at += 3) {
        for (const char flip : {char(0x01), char(0x80)}) {
            std::string damaged = file;
            damaged[at] = char(damaged[at] ^ flip);
            ASSERT_EQ(loaded(damaged, true), loaded(damaged, false)) << "byte " << at << " flipped by " << int(flip);
        }
    }
}

// A cell whose blocks would take more than the copy bound is copied only so far, or not at all,
// and read on here in order.
TEST(OasisReader, CellsBeyondTheCopyBoundReadAsOnOneThread) {
    // Saved and restored by hand, as `loaded` puts back just the thread setting. The loop uses
    // EXPECT, not ASSERT: an early return would leave a small bound in force for later tests.
    const uint64_t saved = velt::layout::oasis_cell_copy_bound;
    const std::string file = cells_file();
    const std::string one = loaded(file, false);
    for (uint64_t bound = 0; bound < 400; bound += 4) {
        velt::layout::oasis_cell_copy_bound = bound;
        EXPECT_EQ(loaded(file, true), one) << "bound " << bound;
    }
    velt::layout::oasis_cell_copy_bound = saved;
}

// What a load may create is bounded by the bytes read: a cell whose own shapes fit, read on a
// thread, still fails where the shapes of the cells before it used the room.
TEST(OasisReader, CellsOnThreadsShareTheLoadsBudget) {
    const std::string file = oasis_file(uint_bytes(0) + uint_bytes(1000),
                                        named_cell("A") + cblock(rectangle(1, 0, 0, 250, 250)) + named_cell("B") +
                                            cblock(rectangle(1, 0, 0, 250, 250)));
    const std::string one = loaded(file, false);
    // Shows that the one-thread load really hits the limit; otherwise two successful loads would
    // satisfy the comparison below.
    EXPECT_NE(one.find("would create more than"), std::string::npos) << one;
    EXPECT_EQ(loaded(file, true), one);
}

}  // namespace

}  // namespace test_oasis_reader
