#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Hexadecimal and UTF-8 texts without the stream headers, for value headers that name them in
// messages (text_format.h offers them too).

namespace velt {

// `value` in lowercase hexadecimal without leading zeros ("0" for zero): stream locations, record
// types and cache file names in texts.
std::string hex_text(uint64_t value);
// Appends the two lowercase hexadecimal digits of `byte` (colours, ids).
void append_hex_byte(std::string& text, uint8_t byte);

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence (each maximal subpart of one) replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace velt
