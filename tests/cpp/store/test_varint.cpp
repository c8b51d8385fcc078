/*
 * Pins the byte layout of the variable-length integers and of the strings built on them. Values
 * are written to a ByteBuffer, compared as hex text and read back through a ByteReader, which
 * records failure in a flag instead of throwing. The signed form and the string length both rest
 * on the unsigned encoding, so a change there shifts all of these expectations.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/varint.h"
#include "../hex_text.h"

namespace test_varint {

namespace {

using test_support::hex;

struct UnsignedCase {
    uint64_t value;
    const char* bytes;
};

TEST(Varint, UnsignedBytesAtEveryBoundary) {
    // The leading one bits of the first byte count the bytes that follow, and its remaining bits
    // hold the lowest part of the value. Each length starts where the shorter one ends: 200 is
    // stored as 200 - 128 = 72 = 8 + 1 * 64, giving 88 01. After FF come eight plain little-endian
    // bytes with nothing subtracted.
    const UnsignedCase cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7F"},
        {128, "80 00"},
        {129, "81 00"},
        {200, "88 01"},
        {16511, "BF FF"},
        {16512, "C0 00 00"},
        {2113663, "DF FF FF"},
        {2113664, "E0 00 00 00"},
        {270549119, "EF FF FF FF"},
        {270549120, "F0 00 00 00 00"},
        {4294967295ull, "F7 EF F7 FB 1D"},
        {34630287487ull, "F7 FF FF FF FF"},
        {34630287488ull, "F8 00 00 00 00 00"},
        {4432676798591ull, "FB FF FF FF FF FF"},
        {4432676798592ull, "FC 00 00 00 00 00 00"},
        {567382630219903ull, "FD FF FF FF FF FF FF"},
        {567382630219904ull, "FE 00 00 00 00 00 00 00"},
        {72624976668147839ull, "FE FF FF FF FF FF FF FF"},
        {72624976668147840ull, "FF 80 40 20 10 08 04 02 01"},
        {uint64_t{1} << 63, "FF 00 00 00 00 00 00 00 80"},
        {std::numeric_limits<uint64_t>::max(), "FF FF FF FF FF FF FF FF FF"},
    };
    for (const UnsignedCase& c : cases) {
        velt::ByteBuffer out;
        velt::write_varint(out, c.value);
        EXPECT_EQ(hex(out), c.bytes) << c.value;
        velt::ByteReader in(out);
        EXPECT_EQ(velt::read_varint(in), c.value);
        EXPECT_FALSE(in.failed());
        // Nothing may be left over, or the next field in a stream would be read from the wrong
        // place.
        EXPECT_EQ(in.remaining(), 0u);
    }
}

TEST(Varint, ThirtyTwoBitFormMatches) {
    velt::ByteBuffer a, b;
    velt::write_varint32(a, 4294967295u);
    velt::write_varint(b, 4294967295u);
    EXPECT_EQ(a, b);
}

TEST(Varint, ReaderAcceptsLongFormForSmallValues) {
    // The explicit length 9 is needed because the text contains zero bytes. The reader does not
    // insist on the shortest form, though the writer gives 05 for this value.
    velt::ByteReader in(std::string("\xFF\x05\x00\x00\x00\x00\x00\x00\x00", 9));
    EXPECT_EQ(velt::read_varint(in), 5u);
}

TEST(Varint, SignedFoldIsNotZigzag) {
    // The magnitude is doubled and the lowest bit holds the sign, so 5 becomes 10 (0A) and -1
    // becomes 3, where zigzag would give 1. The magnitude of the int64 minimum does not fit beside
    // a sign bit; it shares the bytes of its neighbour and reads back as that.
    const struct {
        int64_t value;
        const char* bytes;
        int64_t read_back;
    } cases[] = {
        {0, "00", 0},
        {1, "02", 1},
        {-1, "03", -1},
        {5, "0A", 5},
        {63, "7E", 63},
        {-63, "7F", -63},
        {64, "80 00", 64},
        {-64, "81 00", -64},
        {std::numeric_limits<int64_t>::max(), "FF FE FF FF FF FF FF FF FF",
         std::numeric_limits<int64_t>::max()},
        {-std::numeric_limits<int64_t>::max(), "FF FF FF FF FF FF FF FF FF",
         -std::numeric_limits<int64_t>::max()},
        {std::numeric_limits<int64_t>::min(), "FF FF FF FF FF FF FF FF FF",
         -std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        velt::ByteBuffer out;
        velt::write_signed_varint(out, c.value);
        EXPECT_EQ(hex(out), c.bytes) << c.value;
        velt::ByteReader in(out);
        EXPECT_EQ(velt::read_signed_varint(in), c.read_back);
    }
    // A sign bit on magnitude zero, which the writer does not produce for 0, reads as plain 0.
    velt::ByteReader one(std::string("\x01", 1));
    EXPECT_EQ(velt::read_signed_varint(one), 0);
}

TEST(Varint, StringsAndTruncatedInput) {
    velt::ByteBuffer out;
    velt::write_string(out, "");
    EXPECT_EQ(hex(out), "00");

    // A length that claims more bytes than remain fails the reader and yields nothing.
    velt::ByteReader in(std::string("\x05" "ab", 3));
    EXPECT_EQ(velt::read_string(in), "");
    EXPECT_TRUE(in.failed());

    // A varint cut short reads zero bytes for what is missing.
    velt::ByteReader cut(std::string("\xC0\x01", 2));
    // C0 announces two more bytes and only one follows. The value is ignored here; callers have to
    // look at the flag.
    velt::read_varint(cut);
    EXPECT_TRUE(cut.failed());
}

TEST(Varint, TextTooLongForItsLengthIsRefused) {
    // The view is never read: the length alone decides.
    const char byte = 'x';
    velt::ByteBuffer out;
    // The size is one more than 32 bits can hold, and the shift needs a 64-bit size_t.
    EXPECT_THROW(velt::write_string(out, std::string_view(&byte, size_t{1} << 32)), std::length_error);
    // The check comes before the first write, so a refused string leaves no stray length in the
    // buffer.
    EXPECT_TRUE(out.empty());
}

}  // namespace

}  // namespace test_varint
