#pragma once
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace velt {

// Number texts never depend on the process locale.

// printf "%g" with the given significant digits (default 6): 0.001, 1e-05, 1.23457e+06.
std::string format_g(double value, int precision = 6);
// printf "%.6f": fixed notation with six decimals (SVG coordinates).
std::string format_fixed6(double value);
// printf "%.17e" of a finite value: one digit, a point, 17 digits correctly rounded from the exact
// binary value, then the exponent with its sign and at least two digits (-0.0 keeps its sign).
std::string format_scientific17(double value);

// A string stream fixed to the classic locale, for text forms built with operator<<.
class TextStream : public std::ostringstream {
  public:
    TextStream();
};

// Escapes for repr texts: \\ \" and \xNN for bytes outside 0x20..0x7E.
void escape_repr(std::string_view text, std::ostream& out);
std::string escape_repr(std::string_view text);

// Escapes for XML (SVG) text and attributes; control bytes other than tab, LF, CR are dropped.
void escape_xml(std::string_view text, std::ostream& out);
std::string escape_xml(std::string_view text);

// `value` in lowercase hexadecimal without leading zeros ("0" for zero): stream locations, record
// types and cache file names in texts.
std::string hex_text(uint64_t value);
// Appends the two lowercase hexadecimal digits of `byte` (colours, ids).
void append_hex_byte(std::string& text, uint8_t byte);

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence (each maximal subpart of one) replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// RFC 4648 base64 with padding; decoding answers unacceptable text with an empty string.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace velt
