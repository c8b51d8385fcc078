#pragma once
// OASIS files built byte by byte for the reader's tests and the viewer's: integers, strings, the
// file frame, compressed blocks and a file of cells in compressed blocks with what makes a cell
// read ahead on a thread be read again in order.
#include <zlib.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace oasis_bytes {

inline std::string uint_bytes(uint64_t value) {
    std::string out;
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        out.push_back(char(value ? byte | 0x80 : byte));
    } while (value);
    return out;
}

inline std::string sint_bytes(int64_t value) {
    uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    return uint_bytes((magnitude << 1) | (value < 0 ? 1 : 0));
}

inline std::string string_bytes(const std::string& text) { return uint_bytes(text.size()) + text; }

inline std::string oasis_file(const std::string& unit, const std::string& records) {
    std::string data = std::string("%SEMI-OASIS\r\n") + uint_bytes(1) + string_bytes("1.0") + unit + uint_bytes(0) +
                       std::string(12, '\0') + records;
    return data + uint_bytes(2) + string_bytes(std::string(252, '\0')) + uint_bytes(0);
}

inline std::string deflated(const std::string& bytes) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(bytes.size() + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string cblock(const std::string& records) {
    const std::string payload = deflated(records);
    return uint_bytes(34) + uint_bytes(0) + uint_bytes(records.size()) + uint_bytes(payload.size()) + payload;
}

inline std::string named_cell(const std::string& name) { return uint_bytes(14) + string_bytes(name); }

// RECTANGLE with layer, datatype, width, height, x, y and an optional lattice repetition.
inline std::string rectangle(uint64_t layer, int64_t x, int64_t y, uint64_t columns = 0, uint64_t rows = 0) {
    const bool repeated = columns > 0;
    std::string bytes = uint_bytes(20) + std::string(1, char(0x7B | (repeated ? 0x04 : 0))) + uint_bytes(layer) +
                        uint_bytes(0) + uint_bytes(4) + uint_bytes(3) + sint_bytes(x) + sint_bytes(y);
    if (repeated) bytes += uint_bytes(1) + uint_bytes(columns - 2) + uint_bytes(rows - 2) + uint_bytes(5) + uint_bytes(5);
    return bytes;
}

inline std::string placement(const std::string& name, int64_t x, int64_t y) {
    return uint_bytes(17) + std::string(1, char(0x80 | 0x20 | 0x10)) + string_bytes(name) + sint_bytes(x) +
           sint_bytes(y);
}

// A file of cells in compressed blocks, with what makes a cell's thread give it back: a name given
// by number, a property inside the block and one after it; warnings of the reader and the builder.
inline std::string cells_file() {
    const std::string polygon = uint_bytes(21) + std::string(1, char(0x3B)) + uint_bytes(2) + uint_bytes(0) +
                                uint_bytes(2) + uint_bytes(3) + uint_bytes(10 << 2) + uint_bytes((10 << 2) | 1) +
                                uint_bytes((10 << 2) | 2) + sint_bytes(1) + sint_bytes(2);
    const std::string thin = uint_bytes(21) + std::string(1, char(0x3B)) + uint_bytes(2) + uint_bytes(0) +
                             uint_bytes(2) + uint_bytes(1) + uint_bytes(10 << 2) + sint_bytes(0) + sint_bytes(0);
    const std::string path = uint_bytes(22) + std::string(1, char(0xFB)) + uint_bytes(3) + uint_bytes(0) +
                             uint_bytes(5) + uint_bytes(0b1010) + uint_bytes(2) + uint_bytes(2) + uint_bytes(10 << 2) +
                             uint_bytes((7 << 2) | 1) + sint_bytes(0) + sint_bytes(9);
    const std::string circle = uint_bytes(27) + std::string(1, char(0x3B)) + uint_bytes(4) + uint_bytes(0) +
                               uint_bytes(6) + sint_bytes(30) + sint_bytes(40);
    const std::string text = uint_bytes(19) + std::string(1, char(0x5B)) + string_bytes("t") + uint_bytes(5) +
                             uint_bytes(1) + sint_bytes(7) + sint_bytes(8);
    const std::string property = uint_bytes(28) + std::string(1, char(0x14)) + string_bytes("p") + uint_bytes(8) +
                                 uint_bytes(5);
    const std::string by_number = uint_bytes(17) + std::string(1, char(0xC0 | 0x20 | 0x10)) + uint_bytes(1) +
                                  sint_bytes(3) + sint_bytes(4);
    return oasis_file(
        uint_bytes(0) + uint_bytes(1000),
        named_cell("A") + cblock(rectangle(1, 0, 0) + polygon + path + circle + text + placement("B", 100, 0) +
                                 rectangle(1, 50, 50, 3, 2)) +
            // Two blocks of one cell: the second goes on from the first's modal values.
            named_cell("B") + cblock(uint_bytes(16) + rectangle(1, 5, 5) + rectangle(1, 5, 5)) +
            cblock(uint_bytes(20) + std::string(1, char(0x18)) + sint_bytes(7) + sint_bytes(7) + thin) +
            uint_bytes(13) + uint_bytes(0) + cblock(rectangle(2, 0, 0) + by_number) +
            named_cell("D") + cblock(rectangle(1, 1, 1) + property + rectangle(1, 2, 2)) +
            named_cell("E") + cblock(rectangle(1, 3, 3)) + property +
            named_cell("F") + cblock(placement(std::string("n\xe9"), 0, 0) + rectangle(1, 4, 4)) +
            named_cell("n\xe9") + cblock(rectangle(1, 9, 9)) +
            // Names given by number, defined at the end.
            uint_bytes(3) + string_bytes("C") + uint_bytes(3) + string_bytes("E"));
}

// The file with a CRC-32 (scheme 1) or byte-sum (scheme 2) signature in place of none.
inline std::string signed_file(const std::string& file, uint32_t scheme) {
    std::string data = file.substr(0, file.size() - 256) + uint_bytes(2) + string_bytes(std::string(248, '\0')) +
                       uint_bytes(scheme);
    uint32_t sum = 0;
    if (scheme == 1)
        sum = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
    else
        for (const char c : data) sum += uint8_t(c);
    for (int i = 0; i < 4; ++i) data += char((sum >> (8 * i)) & 0xFF);
    return data;
}

}  // namespace oasis_bytes
