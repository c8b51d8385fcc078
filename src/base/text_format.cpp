/*
 * Turns numbers and bytes into text and back, as free functions that keep no state between calls.
 * Numbers go through std::to_chars into a stack buffer, while TextStream serves text built with
 * operator<<. The escapers have a form that writes to a stream, and the string form collects that
 * output. The two UTF-8 functions step over ASCII themselves and leave every other byte to one
 * shared scanner, so they agree on what is ill-formed.
 */
#include "base/text_format.h"

#include <charconv>
#include <locale>

namespace velt {

std::string format_g(double value, int precision) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general,
                                precision);
    return std::string(buffer, result.ptr);
}

std::string format_fixed6(double value) {
    // The largest double has 309 digits before the point; with a sign, the point and six decimals
    // that makes 317 characters, so 400 leaves room.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

std::string format_scientific17(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific, 17);
    return std::string(buffer, result.ptr);
}

// A new stream takes the global C++ locale, which could add digit grouping or another decimal
// point; imbuing the classic one prevents that.
TextStream::TextStream() { imbue(std::locale::classic()); }

namespace {
constexpr char hex_digits[] = "0123456789abcdef";
}

void escape_repr(std::string_view text, std::ostream& out) {
    // The unsigned type keeps bytes from 0x80 up positive, so they reach the range test and index
    // the digit table correctly: 0xE9 becomes \xe9.
    for (unsigned char c : text) {
        if (c == '\\') {
            out << "\\\\";
        } else if (c == '"') {
            out << "\\\"";
        } else if (c < 32 || c > 126) {
            const char escaped[4] = {'\\', 'x', hex_digits[c >> 4], hex_digits[c & 15]};
            // The array has no terminating zero, hence the explicit length.
            out.write(escaped, 4);
        } else {
            out.put(static_cast<char>(c));
        }
    }
}

std::string escape_repr(std::string_view text) {
    std::ostringstream out;
    escape_repr(text, out);
    return out.str();
}

void escape_xml(std::string_view text, std::ostream& out) {
    for (unsigned char c : text) {
        switch (c) {
            case '\'': out << "&apos;"; break;
            case '"': out << "&quot;"; break;
            case '&': out << "&amp;"; break;
            case '<': out << "&lt;"; break;
            case '>': out << "&gt;"; break;
            default:
                // This break leaves only the switch, so the byte is dropped and the loop goes on.
                // Bytes from 0x80 up are written unchanged, which keeps UTF-8 text intact.
                if (c < 32 && c != 9 && c != 10 && c != 13) break;
                out.put(static_cast<char>(c));
        }
    }
}

std::string escape_xml(std::string_view text) {
    std::ostringstream out;
    escape_xml(text, out);
    return out.str();
}

std::string hex_text(uint64_t value) {
    std::string text;
    // Digits come out lowest first and are inserted at the front: 0x1A gives "a", then "1a".
    // Testing after the body makes zero yield one digit.
    do {
        text.insert(text.begin(), hex_digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return text;
}

void append_hex_byte(std::string& text, uint8_t byte) {
    text += hex_digits[byte >> 4];
    text += hex_digits[byte & 15];
}

namespace {
constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // other characters inside 43..123 count as zero
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint8_t(bytes[i + 2]);
        out += base64_alphabet[(v >> 18) & 63];
        out += base64_alphabet[(v >> 12) & 63];
        out += base64_alphabet[(v >> 6) & 63];
        out += base64_alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One leftover byte fills two characters and two leave three, with zero bits at the end: "f"
    // becomes "Zg==" and "fo" becomes "Zm8=".
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += base64_alphabet[(v >> 18) & 63];
        out += base64_alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += base64_alphabet[(v >> 18) & 63];
        out += base64_alphabet[(v >> 12) & 63];
        out += base64_alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    size_t m = text.size();
    while (m > 0 && text[m - 1] == '=') --m;
    // A single leftover character carries six bits, too few for a byte, so that length is refused.
    // Empty text also returns empty, so an empty result alone does not prove a failure.
    if (m == 0 || m % 4 == 1) return {};
    for (size_t i = 0; i < m; ++i) {
        unsigned char c = text[i];
        if (c < 43 || c > 123) return {};
    }
    std::string out;
    out.reserve(3 * (m / 4) + 2);
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        uint32_t v = (base64_value(text[i]) << 18) | (base64_value(text[i + 1]) << 12) |
                     (base64_value(text[i + 2]) << 6) | base64_value(text[i + 3]);
        out += char(v >> 16);
        out += char((v >> 8) & 0xFF);
        out += char(v & 0xFF);
    }
    size_t rest = m - i;
    // Two leftover characters hold 12 bits and give one byte, three hold 18 and give two; the
    // spare low bits are ignored.
    if (rest >= 2) {
        uint32_t v = (base64_value(text[i]) << 18) | (base64_value(text[i + 1]) << 12);
        if (rest == 3) v |= base64_value(text[i + 2]) << 6;
        out += char(v >> 16);
        if (rest == 3) out += char((v >> 8) & 0xFF);
    }
    return out;
}

namespace {

// A lead byte range of the well-formed sequences: the number of continuation bytes and the range
// of the first of them (which rules out overlong forms, surrogates and values above U+10FFFF);
// later continuation bytes are 0x80 to 0xBF.
struct Utf8Lead {
    uint8_t first, last;
    uint8_t need;
    uint8_t low, high;
};

// The lead ranges do not overlap, so at most one row matches. Bytes 0x80 to 0xC1 and 0xF5 to 0xFF
// match none and cannot start a sequence.
constexpr Utf8Lead utf8_leads[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

// The end of the longest prefix of a well-formed sequence at `text[i]`, a byte of 0x80 or above,
// and whether it is a whole one.
size_t utf8_sequence_end(std::string_view text, size_t i, bool& whole) {
    const uint8_t b = uint8_t(text[i]);
    size_t need = 0;
    uint8_t low = 0x80, high = 0xBF;
    for (const Utf8Lead& lead : utf8_leads) {
        if (b >= lead.first && b <= lead.last) {
            need = lead.need, low = lead.low, high = lead.high;
            break;
        }
    }
    // Starting past the lead byte guarantees progress for the callers' loops, even when no row
    // matched. The byte that breaks a sequence is not consumed: E2 82 41 ends after 82, so 41 is
    // read again as "A".
    size_t j = i + 1, got = 0;
    while (need != 0 && got < need && j < text.size()) {
        const uint8_t c = uint8_t(text[j]);
        if (got == 0 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
        ++j;
        ++got;
    }
    whole = need != 0 && got == need;
    return j;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (uint8_t(text[i]) < 0x80) {
            ++i;
            continue;
        }
        bool whole = false;
        i = utf8_sequence_end(text, i, whole);
        if (!whole) return false;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (uint8_t(text[i]) < 0x80) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        bool whole = false;
        const size_t j = utf8_sequence_end(text, i, whole);
        if (whole)
            out.append(text.substr(i, j - i));
        else
            out.append(replacement, 3);
        i = j;
    }
    return out;
}

}  // namespace velt
