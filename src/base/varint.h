#pragma once
#include <cstdint>
#include <string_view>

#include "base/byte_stream.h"

namespace velt {

// Prefix varint: the leading one-bits of the first byte count the bytes that follow; each
// length stores the value minus the capacity of all shorter forms.
void write_varint(ByteBuffer& out, uint64_t value);
void write_varint32(ByteBuffer& out, uint32_t value);
// Sign in the lowest bit: 2v for v >= 0, 2|v| + 1 for v < 0 (not zigzag).
void write_signed_varint(ByteBuffer& out, int64_t value);
// Length (through write_varint32) followed by the bytes; a text of 2^32 bytes or more throws
// std::length_error and writes nothing.
void write_string(ByteBuffer& out, std::string_view text);

uint64_t read_varint(ByteReader& in);
int64_t read_signed_varint(ByteReader& in);
// Varint length (low 32 bits used), then the bytes; fails the reader when they are not there.
std::string read_string(ByteReader& in);

}  // namespace velt
