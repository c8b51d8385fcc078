// Primitive decoders of the OASIS reader: integers with info bits, deltas, strings and reals,
// the three report forms, and the string, table-offset and layer-interval readers of the reader.
#include <array>
#include <cstring>

#include "base/byte_stream.h"
#include "layout/oasis_reader.h"

namespace velt::layout {

namespace {

// One byte of an item; a missing byte is "truncated input" at the item's first byte.
bool next_byte(InputStream& stream, uint8_t& byte, ErrorHandler& error, std::string_view item, uint64_t at) {
    uint64_t got = 0;
    if (!stream.read(&byte, 1, got, error)) return false;
    if (got == 1) return true;
    error.report_at_byte(at, item, "truncated input");
    return false;
}

bool read_bytes(InputStream& stream, uint8_t* bytes, uint64_t count, ErrorHandler& error, std::string_view item) {
    return stream.read_exact(bytes, count, error, std::string(item));
}

constexpr std::array<const char*, 35> oasis_record_names = {
    "PAD",        "START",     "END",       "CELLNAME",   "CELLNAME",      "TEXTSTRING", "TEXTSTRING",
    "PROPNAME",   "PROPNAME",  "PROPSTRING", "PROPSTRING", "LAYERNAME",     "LAYERNAME",  "CELL",
    "CELL",       "XYABSOLUTE", "XYRELATIVE", "PLACEMENT", "PLACEMENT",     "TEXT",       "RECTANGLE",
    "POLYGON",    "PATH",      "TRAPEZOID", "TRAPEZOID",  "TRAPEZOID",     "CTRAPEZOID", "CIRCLE",
    "PROPERTY",   "LAST_PROPERTY", "XNAME", "XNAME",      "XELEMENT",      "XGEOMETRY",  "CBLOCK",
};

}  // namespace

// The table is indexed by record id from 0 to 34; a larger id gives "UNKNOWN", so an error message
// can be built for an invalid record too.
const char* oas_record_name(uint64_t record_id) {
    return record_id < oasis_record_names.size() ? oasis_record_names[record_id] : "UNKNOWN";
}

// Continues an integer whose first byte the caller has already decoded into value. The shift is
// the number of bits that byte gave: 7 without info bits, 6 with one. For 0xAC 0x02 the caller
// supplies 44, and 2 << 7 adds 256, giving 300. Errors point at start, the integer's first byte.
bool read_integer_continuation(InputStream& stream, uint8_t first, uint64_t start, uint64_t& value,
                               ErrorHandler& error, std::string_view item, unsigned shift) {
    uint8_t byte = first;
    uint64_t length = 1;
    while (byte & 0x80) {
        if (!next_byte(stream, byte, error, item, start)) return false;
        ++length;
        const uint64_t payload = byte & 0x7F;
        // From shift 64 on, a shift would be undefined, so it is avoided and only zero payload
        // bits are accepted there. Below that, the payload must fit the bits left: at shift 63 it
        // can be 0 or 1.
        if (shift <= 63) {
            if (payload > (UINT64_MAX >> shift)) {
                error.report_at_byte(start, item, "integer overflow");
                return false;
            }
            value |= payload << shift;
        } else if (payload != 0) {
            error.report_at_byte(start, item, "integer overflow");
            return false;
        }
        shift += 7;
        // The bound applies only when another byte would follow, so an encoding of exactly
        // integer_bytes bytes is still accepted. It also ends a long run of zero padding, which
        // the overflow tests let through.
        if ((byte & 0x80) && length == oas_bounds::integer_bytes) {
            error.report_at_byte(start, item, "integer encoding exceeds configured bound");
            return false;
        }
    }
    return true;
}

namespace {

// The same integer taken in place from the source's window; false, with nothing consumed, when
// the window does not hold it so.
// The outputs are written last: a byte written through `first` could be one of the stream's own.
inline bool take_windowed_integer(InputStream& stream, unsigned dropped, uint8_t& first, uint64_t& value) {
    // The window may be empty or end inside the integer; a length of 0 from the decoder covers
    // such cases, and the caller then reads byte by byte from the same position.
    uint64_t available = 0;
    const uint8_t* bytes = stream.window(available);
    uint64_t decoded = 0;
    const uint64_t length = decode_short_integer(bytes, available, dropped, decoded);
    if (length == 0) return false;
    const uint8_t byte = bytes[0];
    stream.take_in_place(length);
    first = byte;
    value = decoded;
    return true;
}

// The byte-wise read of an integer the window does not hold whole, kept out of line so that the
// windowed read saves no registers.
[[gnu::noinline]] bool read_integer_bytewise(InputStream& stream, unsigned info_bits, uint32_t& info,
                                             uint64_t& value, ErrorHandler& error, std::string_view item) {
    const uint64_t start = stream.position();
    uint8_t byte = 0;
    if (!next_byte(stream, byte, error, item, start)) return false;
    // The info bits are the lowest bits of the first byte, and the value starts above them. With
    // two info bits, 0x2B gives info 3 and value 10. The continuation then starts at shift 7 -
    // info_bits, here 5.
    info = byte & ((1u << info_bits) - 1);
    value = uint64_t(byte & 0x7F) >> info_bits;
    return !(byte & 0x80) || read_integer_continuation(stream, byte, start, value, error, item, 7 - info_bits);
}

}  // namespace

// Tries the window first and falls back to the byte-wise read, which sees the same bytes because a
// failed window read consumes none. Only the fallback reports errors, so item matters only there.
bool read_integer_with_info(InputStream& stream, unsigned info_bits, uint32_t& info, uint64_t& value,
                            ErrorHandler& error, std::string_view item) {
    uint8_t first = 0;
    if (take_windowed_integer(stream, info_bits, first, value)) {
        info = first & ((1u << info_bits) - 1);
        return true;
    }
    return read_integer_bytewise(stream, info_bits, info, value, error, item);
}

bool read_unsigned(InputStream& stream, uint64_t& value, ErrorHandler& error, std::string_view item) {
    uint32_t info = 0;
    return read_integer_with_info(stream, 0, info, value, error, item);
}

namespace {

// The read of a signed integer the window does not hold whole, with its range checks.
[[gnu::noinline]] bool read_signed_bytewise(InputStream& stream, int64_t& value, ErrorHandler& error,
                                          std::string_view item) {
    const uint64_t start = stream.position();
    uint32_t sign = 0;
    uint64_t magnitude = 0;
    if (!read_integer_with_info(stream, 1, sign, magnitude, error, item)) return false;
    // The sign is the lowest bit and the magnitude sits above it, so 0x07 means -3. The ranges
    // differ by one: a magnitude of 2^63 is refused as positive but is INT64_MIN as negative. That
    // case is chosen by itself because 2^63 does not fit int64_t and cannot be negated there.
    constexpr uint64_t limit = uint64_t(1) << 63;
    if (sign == 0) {
        if (magnitude >= limit) {
            error.report_at_byte(start, item, "positive value exceeds int64 range");
            return false;
        }
        value = int64_t(magnitude);
    } else {
        if (magnitude > limit) {
            error.report_at_byte(start, item, "negative value exceeds int64 range");
            return false;
        }
        value = magnitude == limit ? INT64_MIN : -int64_t(magnitude);
    }
    return true;
}

}  // namespace

bool read_signed(InputStream& stream, int64_t& value, ErrorHandler& error, std::string_view item) {
    // Held whole in the window, the magnitude has at most 62 bits: within range whatever its sign.
    uint8_t first = 0;
    uint64_t magnitude = 0;
    if (take_windowed_integer(stream, 1, first, magnitude)) {
        // The sign is bit 0 of the first byte, which the decoder dropped from the magnitude.
        value = (first & 1) ? -int64_t(magnitude) : int64_t(magnitude);
        return true;
    }
    return read_signed_bytewise(stream, value, error, item);
}

bool read_one_delta(InputStream& stream, int64_t& value, ErrorHandler& error) {
    return read_signed(stream, value, error, "OASIS 1-delta");
}

namespace {

// The unit step of each direction code: east, north, west, south, then the four diagonals.
constexpr int direction_dx[8] = {1, 0, -1, 0, 1, -1, -1, 1};
constexpr int direction_dy[8] = {0, 1, 0, -1, 1, 1, -1, -1};

}  // namespace

// Turns a direction code and a length into x and y steps. Direction 5 with magnitude 10 gives
// (-10, 10): on a diagonal the magnitude applies to both axes, it is not the length of the line.
// The range test guards the table lookups against codes above 7.
bool direction_delta(uint32_t direction, uint64_t magnitude, OasDelta& delta, ErrorHandler& error,
                     uint64_t position, std::string_view item) {
    if (direction > 7) {
        error.report_at_byte(position, item, "invalid direction");
        return false;
    }
    // The magnitude may use all 64 bits, so it is widened before being multiplied by -1; in 64
    // bits a large value could not keep its sign.
    const OasInt128 m = magnitude;
    delta.x = direction_dx[direction] * m;
    delta.y = direction_dy[direction] * m;
    return true;
}

namespace {

// A delta whose low info bits are its direction code.
bool read_coded_delta(InputStream& stream, unsigned info_bits, OasDelta& delta, ErrorHandler& error,
                      std::string_view item) {
    const uint64_t start = stream.position();
    uint32_t info = 0;
    uint64_t magnitude = 0;
    if (!read_integer_with_info(stream, info_bits, info, magnitude, error, item)) return false;
    return direction_delta(info, magnitude, delta, error, start, item);
}

}  // namespace

// Two info bits reach only directions 0 to 3, so the delta lies along one axis: 0x2A has direction
// 2 and magnitude 10, giving (-10, 0).
bool read_two_delta(InputStream& stream, OasDelta& delta, ErrorHandler& error) {
    return read_coded_delta(stream, 2, delta, error, "OASIS 2-delta");
}

// The third info bit adds the diagonals: 0x2D has direction 5 and magnitude 5, giving (-5, 5).
bool read_three_delta(InputStream& stream, OasDelta& delta, ErrorHandler& error) {
    return read_coded_delta(stream, 3, delta, error, "OASIS 3-delta");
}

// Bit 0 of the first byte selects the form. Clear, as in 0x5A, bits 1 to 3 hold direction 5 and
// the rest magnitude 5, giving (-5, 5). Set, as in 0x2B 0x0E, bit 1 is the sign of x, so x is -10,
// and a second integer with its own sign bit gives y as 7.
bool read_g_delta(InputStream& stream, OasDelta& delta, ErrorHandler& error) {
    // The first byte says which form follows: a form-1 delta keeps 4 bits of it for the direction,
    // a form-2 x 2 for the form and the sign. It is taken at once, as a one-byte look-ahead would
    // take the same byte next.
    const uint64_t start = stream.position();
    uint8_t first = 0;
    uint64_t magnitude = 0;
    uint64_t available = 0;
    const uint8_t* bytes = stream.window(available);
    // The emptiness test must come first, since bytes[0] is read to choose how many bits to drop.
    // If the windowed read fails, the stream has not moved and next_byte fetches that same first
    // byte.
    if (available == 0 || !take_windowed_integer(stream, (bytes[0] & 1) ? 2 : 4, first, magnitude)) {
        if (!next_byte(stream, first, error, "OASIS general delta", start)) return false;
        const bool two_part = first & 1;
        // The same split as in the window, done by hand. The first byte gives 5 magnitude bits in
        // the two-part form and 3 in the other, hence the two starting shifts passed to the
        // continuation.
        magnitude = uint64_t(first & 0x7F) >> (two_part ? 2 : 4);
        if ((first & 0x80) &&
            !read_integer_continuation(stream, first, start, magnitude, error,
                                       two_part ? "OASIS general delta x" : "OASIS general delta", two_part ? 5 : 3))
            return false;
    }
    if ((first & 1) == 0)
        return direction_delta((first & 0x0F) >> 1, magnitude, delta, error, start, "OASIS general delta");
    // The cast comes before the minus sign, because negating the unsigned 64-bit value would wrap.
    // x is stored before magnitude is used again for y.
    delta.x = (first & 2) ? -OasInt128(magnitude) : OasInt128(magnitude);
    uint32_t info = 0;
    if (!read_integer_with_info(stream, 1, info, magnitude, error, "OASIS general delta y")) return false;
    delta.y = (info & 1) ? -OasInt128(magnitude) : OasInt128(magnitude);
    return true;
}

// Decodes count general deltas from the window and appends the points they lead to, or changes
// nothing. On false, points is as it was and no byte has been consumed, so the same deltas can
// still be read one at a time. This path reports no error: whatever it cannot handle ends in
// false.
bool read_g_deltas_in_place(InputStream& stream, uint64_t count, bool cumulative, detail::PointList& points) {
    constexpr uint64_t largest = uint64_t(INT64_MAX);
    uint64_t available = 0;
    const uint8_t* bytes = stream.window(available);
    // The list must hold exactly the start point. A delta takes at least one byte, so a window
    // with fewer bytes than count cannot hold them all and is refused before any decoding.
    if (points.size() != 1 || available < count) return false;
    const size_t first_size = points.size();
    int64_t running_x = 0, running_y = 0;
    uint64_t used = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* at = bytes + used;
        const uint64_t left = available - used;
        if (left == 0) break;
        uint64_t magnitude = 0;
        uint64_t length = decode_short_integer(at, left, (at[0] & 1) ? 2 : 4, magnitude);
        // Magnitudes above INT64_MAX are left to the caller, which keeps the conversions and
        // negations below within int64_t.
        if (length == 0 || magnitude > largest) break;
        int64_t x = 0, y = 0;
        if ((at[0] & 1) == 0) {
            const unsigned direction = (at[0] & 0x0F) >> 1;
            x = direction_dx[direction] * int64_t(magnitude);
            y = direction_dy[direction] * int64_t(magnitude);
        } else {
            x = (at[0] & 2) ? -int64_t(magnitude) : int64_t(magnitude);
            uint64_t y_magnitude = 0;
            const uint64_t y_length = decode_short_integer(at + length, left - length, 1, y_magnitude);
            if (y_length == 0 || y_magnitude > largest) break;
            y = (at[length] & 1) ? -int64_t(y_magnitude) : int64_t(y_magnitude);
            length += y_length;
        }
        // In cumulative mode an encoded delta changes the previous step instead of being the step.
        // From (0, 0), the deltas (10, 0) and (0, 5) give the points (10, 0) and (20, 5);
        // otherwise they give (10, 0) and (10, 5).
        if (cumulative) {
            if (__builtin_add_overflow(running_x, x, &running_x) || __builtin_add_overflow(running_y, y, &running_y))
                break;
            x = running_x;
            y = running_y;
        }
        const detail::Point& last = points.back();
        int64_t next_x = 0, next_y = 0;
        // The sums go to separate variables, and the point is appended only when neither
        // overflows. An overflow stops the loop, and the points added so far are then removed
        // below.
        if (__builtin_add_overflow(last.x(), x, &next_x) || __builtin_add_overflow(last.y(), y, &next_y)) break;
        points.push_back(detail::Point{{next_x, next_y}});
        used += length;
    }
    // A short list means the loop stopped early, whatever the reason, so this one test covers the
    // breaks above. A count of 0 passes it and consumes nothing.
    if (points.size() != first_size + count) {
        points.resize(first_size);
        return false;
    }
    // The stream moves only here, after the last delta has been decoded, and by the exact bytes
    // used rather than by the whole window.
    stream.take_in_place(used);
    return true;
}

// Reads a length and then that many bytes. An error in the length is reported under the item's
// name with " length" added, a missing payload under the item itself. On failure bytes may already
// have been resized, so its content counts only when true is returned.
bool read_length_prefixed(InputStream& stream, std::string& bytes, uint64_t bound, ErrorHandler& error,
                          std::string_view item) {
    const uint64_t start = stream.position();
    uint64_t length = 0;
    std::string length_item(item);
    length_item += " length";
    if (!read_unsigned(stream, length, error, length_item)) return false;
    // Tested before the resize, so a corrupt length cannot ask for a huge allocation.
    if (length > bound) {
        error.report_at_byte(start, item, "length exceeds configured bound");
        return false;
    }
    bytes.resize(length);
    return read_bytes(stream, reinterpret_cast<uint8_t*>(bytes.data()), length, error, item);
}

// Converts an IEEE bit pattern exactly, as a significand times a power of two. The single
// 0x3FC00000 has exponent 127 and fraction 4194304, so the significand is 12582912 and the power
// -23, which reduces to 3/2.
bool ieee_to_rational(uint64_t bits, unsigned exponent_width, unsigned fraction_width, ExactRational& value,
                      ErrorHandler& error, uint64_t position) {
    const uint64_t fraction = bits & ((uint64_t(1) << fraction_width) - 1);
    const uint64_t exponent = (bits >> fraction_width) & ((uint64_t(1) << exponent_width) - 1);
    const bool negative = (bits >> (fraction_width + exponent_width)) & 1;
    const int64_t bias = (int64_t(1) << (exponent_width - 1)) - 1;
    // An exponent field with all bits set encodes infinity or NaN, neither of which has a rational
    // value.
    if (exponent == (uint64_t(1) << exponent_width) - 1) {
        error.report_at_byte(position, "OASIS real", "nonfinite IEEE value");
        return false;
    }
    ExactInteger significand;
    int64_t power = 0;
    if (exponent != 0) {
        significand = fraction + (uint64_t(1) << fraction_width);
        power = int64_t(exponent) - bias - int64_t(fraction_width);
    } else if (fraction == 0) {
        // Both zeros end here, so negative zero loses its sign.
        value = ExactRational{};
        return true;
    } else {
        // Subnormal numbers have no implied leading one, and their exponent is that of the
        // smallest normal number, 1 - bias.
        significand = fraction;
        power = 1 - bias - int64_t(fraction_width);
    }
    if (negative) significand = -significand;
    ExactInteger denominator = 1;
    // The power of two goes to whichever side keeps it an integer: a negative power grows the
    // denominator, any other the significand.
    if (power < 0)
        denominator <<= unsigned(-power);
    else
        significand <<= unsigned(power);
    return make_rational(significand, denominator, value, error, "OASIS real");
}

// Expects the type to have been read already and to be at most 7, since anything above 6 is taken
// as a double. The other types come in pairs: integer, reciprocal and ratio, each even for
// positive and odd for negative. Type 3 with 8 is -1/8, and type 5 with 3 and 4 is -3/4.
bool read_real_of_type(InputStream& stream, uint64_t type, ExactRational& value, ErrorHandler& error,
                       const OasRealTexts& texts, uint64_t position) {
    // The two callers want different reports for a zero denominator: read_real names the byte
    // position, while property values give the bare message, which fail_record later places.
    const auto zero_denominator = [&](std::string_view message) {
        if (texts.zero_at_position)
            error.report_at_byte(position, texts.rational, message);
        else
            error.error(std::string(message));
        return false;
    };
    // The ones serve as the missing part: a reciprocal keeps the numerator 1 and an integer the
    // denominator 1.
    uint64_t n = 1, d = 1;
    if (type <= 1) {
        if (!read_unsigned(stream, n, error, texts.integer)) return false;
    } else if (type <= 3) {
        if (!read_unsigned(stream, d, error, texts.reciprocal)) return false;
        if (d == 0) return zero_denominator(texts.zero_reciprocal);
    } else if (type <= 5) {
        if (!read_unsigned(stream, n, error, texts.numerator)) return false;
        if (!read_unsigned(stream, d, error, texts.denominator)) return false;
        if (d == 0) return zero_denominator(texts.zero_ratio);
    } else {
        const unsigned size = type == 6 ? 4 : 8;
        uint8_t bytes[8] = {};
        if (!read_bytes(stream, bytes, size, error, type == 6 ? texts.single_float : texts.double_float))
            return false;
        const uint64_t bits = load_le(bytes, size);
        return type == 6 ? ieee_to_rational(bits, 8, 23, value, error, position)
                         : ieee_to_rational(bits, 11, 52, value, error, position);
    }
    ExactInteger numerator = n;
    // The floating types have returned above, so an odd type here means a negative value. The
    // numerator is already an ExactInteger, so negating it cannot wrap.
    if (type & 1) numerator = -numerator;
    return make_rational(numerator, ExactInteger(d), value, error, texts.rational);
}

bool read_real(InputStream& stream, ExactRational& value, ErrorHandler& error) {
    static constexpr OasRealTexts texts{"OASIS integer real",
                                        "OASIS reciprocal real",
                                        "OASIS ratio numerator",
                                        "OASIS ratio denominator",
                                        "OASIS float real",
                                        "OASIS double real",
                                        "OASIS real",
                                        "zero reciprocal denominator",
                                        "zero ratio denominator",
                                        true};
    // The position of the type byte is kept for the reports, so a nonfinite float or a zero
    // denominator is located at the start of the real, not at its payload.
    const uint64_t start = stream.position();
    uint64_t type = 0;
    if (!read_unsigned(stream, type, error, "OASIS real type")) return false;
    if (type > 7) {
        error.report_at_byte(start, "OASIS real", "invalid real type");
        return false;
    }
    return read_real_of_type(stream, type, value, error, texts, start);
}

void report_undefined_modal(ErrorHandler& error, std::string_view variable) {
    std::string text = "undefined OASIS modal variable ";
    text += variable;
    error.error(std::move(text));
}

// Builds the full message from the label, the record's name and id, and its byte position. For a
// record inside a CBLOCK it adds the block's own position and the offset in the decompressed data.
void report_record_error(ErrorHandler& error, const std::string& label, const OasRecordContext& context,
                         std::string_view message) {
    std::string text = label;
    text += ": ";
    text += oas_record_name(context.record);
    text += " record ";
    text += std::to_string(context.record);
    text += " at byte ";
    text += std::to_string(context.position);
    if (context.in_block) {
        text += " (CBLOCK at byte ";
        text += std::to_string(context.block_position);
        text += ", decompressed byte ";
        text += std::to_string(context.block_offset);
        text += ")";
    }
    text += ": ";
    text += message;
    error.error(std::move(text));
}

// Takes the bare message out of the handler, clears the handler and reports the text again with
// the record's name and place. Call it for errors that lack that place: a message from
// report_record_error would get it twice. It returns false, so callers can return its result
// directly.
bool OasReader::fail_record(const OasRecordContext& context) {
    std::string message = error_.message.empty() ? std::string("invalid record") : error_.message;
    error_.level = ErrorHandler::None;
    error_.message.clear();
    report_record_error(error_, label_, context, message);
    return false;
}

bool OasReader::read_uint32(InputStream& stream, uint32_t& value, std::string_view item) {
    uint64_t wide = 0;
    uint8_t first = 0;
    // A failed windowed read leaves the stream where it was, so read_unsigned can start over on
    // the same integer.
    if (!take_windowed_integer(stream, 0, first, wide) && !read_unsigned(stream, wide, error_, item)) return false;
    if (wide > UINT32_MAX) {
        std::string text(item);
        text += " exceeds uint32 range";
        error_.error(std::move(text));
        return false;
    }
    value = uint32_t(wide);
    return true;
}

// The kind sets the rules: 'n' must not be empty, 'a' allows only bytes 0x20 to 0x7E and may be
// empty, and 'b' takes any bytes. The text is built in a local string, so value keeps its old
// content on failure.
bool OasReader::read_string(InputStream& stream, char kind, std::string& value, std::string_view item) {
    std::string bytes;
    if (!read_length_prefixed(stream, bytes, oas_bounds::string_bytes, error_, item)) return false;
    // Besides the bound on one string, the bytes of all strings read here are added up, so many
    // strings of allowed size cannot grow memory without limit.
    if (string_bytes_ + bytes.size() > oas_bounds::all_string_bytes) {
        error_.error("OASIS strings exceed the configured aggregate byte bound");
        return false;
    }
    string_bytes_ += bytes.size();
    if (kind == 'n' && bytes.empty()) {
        std::string text(item);
        text += " is an empty n-string";
        error_.error(std::move(text));
        return false;
    }
    if (kind != 'b') {
        // A space, 0x20, is fine in an 'a' string but counts as unusual in an 'n' string, hence
        // the two lower limits.
        const uint8_t low = kind == 'n' ? 0x21 : 0x20;
        for (char c : bytes) {
            const uint8_t b = uint8_t(c);
            if (b >= low && b <= 0x7E) continue;
            if (kind == 'n') {
                // Other writers put spaces and non-ASCII bytes in names: a name is kept as the
                // bytes it is.
                sink_.add_warning("names with characters outside printable ASCII were read as they are");
                // One unusual byte is enough for the warning, so the rest of the name is not
                // examined.
                break;
            }
            std::string text(item);
            text += " contains an invalid character";
            error_.error(std::move(text));
            return false;
        }
    }
    value = std::move(bytes);
    return true;
}

// Reads a flag and an offset for each table, in the order of table_offsets_. The flag is limited
// to 0 or 1; the offset is stored as read, without a range check here.
bool OasReader::read_table_offsets(InputStream& stream) {
    for (auto& pair : table_offsets_) {
        if (!read_unsigned(stream, pair[0], error_, "OASIS table strict-mode flag")) return false;
        if (!read_unsigned(stream, pair[1], error_, "OASIS table offset")) return false;
        if (pair[0] > 1) {
            error_.error("OASIS table strict-mode flag must be 0 or 1");
            return false;
        }
    }
    return true;
}

// Type 0 has no bounds, types 1 to 3 have one and type 4 has two. In type 4 equal bounds are
// accepted, so 5 to 5 is a valid interval, while 7 to 5 is an error.
bool OasReader::skip_layer_interval(InputStream& stream) {
    uint64_t type = 0;
    if (!read_unsigned(stream, type, error_, "OASIS LAYERNAME interval type")) return false;
    if (type > 4) {
        error_.error("OASIS LAYERNAME interval type exceeds 4");
        return false;
    }
    if (type == 0) return true;
    uint64_t lower = 0, upper = 0;
    if (!read_unsigned(stream, lower, error_, "OASIS LAYERNAME interval bound")) return false;
    if (type < 4) return true;
    if (!read_unsigned(stream, upper, error_, "OASIS LAYERNAME interval bound")) return false;
    if (upper < lower) {
        error_.error("OASIS LAYERNAME bounded interval is reversed");
        return false;
    }
    return true;
}

// Sends the record held back by mark_pending, together with the properties collected since. With
// nothing pending it succeeds at once, so it can be called more than once in a row. Failures are
// reported under the context of the held record, not of the one being parsed now.
bool OasReader::flush_pending() {
    if (!pending_) return true;
    OasRecordContext context = pending_context_;
    std::shared_ptr<Properties> properties = std::move(pending_properties_);
    const PendingKind kind = pending_kind_;
    Action action;
    if (kind == PendingKind::Action) {
        action = std::move(pending_action_);
        // Setting the member to nullptr makes it empty for certain instead of leaving it in its
        // moved-from state.
        pending_action_ = nullptr;
    }
    // The pending state is cleared before the sink or the action runs, so the record cannot be
    // sent a second time, even if sending it fails.
    pending_ = false;
    pending_kind_ = PendingKind::Action;
    pending_properties_.reset();
    if (observer_) observer_->flushing(context);
    // The sink gets the record's place before it is called, so it has the right position during
    // the call.
    sink_.place = context;
    bool sent = false;
    switch (kind) {
        case PendingKind::Polygon:
            // The bag is null when no PROPERTY followed the record.
            sent = sink_.polygon(pending_cell_, pending_rectangle_, pending_layer_, pending_points_, pending_repetition_,
                                 std::move(properties), pending_position_);
            break;
        case PendingKind::Path:
            sent = sink_.path(pending_cell_, pending_layer_, pending_points_, pending_path_.width, true,
                              pending_path_.type, pending_path_.start, pending_path_.end, pending_repetition_,
                              std::move(properties), pending_position_);
            break;
        case PendingKind::Action:
            sent = action(std::move(properties));
            break;
    }
    if (sent) return true;
    // A failure the sink found at an earlier element is reported as the sink named it.
    if (sink_.failure_named) return false;
    return fail_record(context);
}

// Raises an ordinary error and returns false, so callers stop in the same way as for bad input;
// the message asks for another read rather than naming a fault in the data.
bool OasReader::refuse_speculation() {
    error_.error("read again in order");
    return false;
}

// Holds a record back so that following PROPERTY records can attach to it. It does not flush, so
// an earlier pending record must have been sent first or it would be lost. Clearing the bag makes
// the first property create a new one.
void OasReader::mark_pending(const OasRecordContext& context, PendingKind kind) {
    pending_ = true;
    pending_context_ = context;
    pending_properties_.reset();
    pending_kind_ = kind;
}

// The earlier record is flushed first, and if that fails the new action is not stored. The action
// runs at the next flush, after the current parse has returned, so it must own what it captures or
// refer to something that lives that long.
bool OasReader::defer_record(const OasRecordContext& context, Action action) {
    if (!flush_pending()) return false;
    mark_pending(context, PendingKind::Action);
    pending_action_ = std::move(action);
    return true;
}

}  // namespace velt::layout
