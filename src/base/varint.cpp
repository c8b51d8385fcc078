/*
 * Writes and reads integers of variable length, and strings prefixed by such a length. The signed
 * and string functions are built on the unsigned pair, so the byte layout is decided in
 * write_varint and read_varint, which share the bias table and must change together.
 */
#include "base/varint.h"

#include <stdexcept>
#include <string>

#include <limits>

namespace velt {

namespace {
// bias[n]: smallest value written with n bytes after the first one.
constexpr uint64_t bias[9] = {
    0,
    0x80ull,
    0x4080ull,
    0x204080ull,
    0x10204080ull,
    0x810204080ull,
    0x40810204080ull,
    0x2040810204080ull,
    0x102040810204080ull,
};
}  // namespace

void write_varint(ByteBuffer& out, uint64_t value) {
    if (value < 0x80) {
        write_byte(out, static_cast<uint8_t>(value));
        return;
    }
    // From bias[8] up, the marker 0xFF is followed by the plain value in eight bytes, with no bias
    // subtracted.
    if (value >= bias[8]) {
        write_byte(out, 0xFF);
        write_u64_le(out, value);
        return;
    }
    int n = 1;
    while (n < 7 && value >= bias[n + 1]) ++n;
    // The low bits of the difference fill what the prefix leaves free in the first byte, and the
    // rest follows lowest byte first. For 300, n is 1 and d is 172: the first byte is 0x80 | 44 =
    // 0xAC and the next is 2.
    uint64_t d = value - bias[n];
    int free_bits = 7 - n;
    uint8_t first = static_cast<uint8_t>((0xFF00u >> n) & 0xFF);
    first |= static_cast<uint8_t>(d & ((1u << free_bits) - 1));
    write_byte(out, first);
    d >>= free_bits;
    for (int i = 0; i < n; ++i) {
        write_byte(out, static_cast<uint8_t>(d & 0xFF));
        d >>= 8;
    }
}

void write_varint32(ByteBuffer& out, uint32_t value) { write_varint(out, value); }

void write_signed_varint(ByteBuffer& out, int64_t value) {
    if (value == std::numeric_limits<int64_t>::min()) {
        write_varint(out, std::numeric_limits<uint64_t>::max());
        return;
    }
    uint64_t folded = value >= 0 ? 2 * static_cast<uint64_t>(value)
                                 : 2 * static_cast<uint64_t>(-value) + 1;
    write_varint(out, folded);
}

void write_string(ByteBuffer& out, std::string_view text) {
    // The length field holds 32 bits: a longer text cannot be stored whole.
    if (text.size() > 0xFFFFFFFFull)
        throw std::length_error("Text of " + std::to_string(text.size()) +
                                " bytes is too long to be stored (the limit is 4294967295 bytes).");
    write_varint32(out, static_cast<uint32_t>(text.size()));
    out.append(text.data(), text.size());
}

uint64_t read_varint(ByteReader& in) {
    uint8_t first = in.read_byte();
    if (first < 0x80) return first;
    if (first == 0xFF) return in.read_u64_le();
    // Bytes 0x80 to 0xFE remain here, so the count of leading ones stops between 1 and 7.
    int n = 0;
    while (first & (0x80u >> n)) ++n;
    uint8_t bytes[8] = {};
    in.read(bytes, static_cast<size_t>(n));
    const uint64_t rest = load_le(bytes, static_cast<unsigned>(n));
    int free_bits = 7 - n;
    // Undoes the split: AC 02 gives 44 + (2 << 6) + 128 = 300.
    return (first & ((1u << free_bits) - 1)) + (rest << free_bits) + bias[n];
}

int64_t read_signed_varint(ByteReader& in) {
    uint64_t u = read_varint(in);
    if ((u & 1) == 0) return static_cast<int64_t>(u >> 1);
    return -static_cast<int64_t>(u >> 1);
}

std::string read_string(ByteReader& in) {
    uint32_t length = static_cast<uint32_t>(read_varint(in));
    return in.read_bytes(length);
}

}  // namespace velt
