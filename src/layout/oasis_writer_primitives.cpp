/*
 * Turns numbers, strings, point lists, reals and properties into OASIS bytes on an output stream,
 * and compresses cell bodies. Integers of every kind go through one encoder that packs flag bits
 * below the value and splits the result into 7-bit groups; signed values, coordinates and deltas
 * differ only in those flags. The writers return false on failure so that callers can chain them
 * with && and stop there, with bytes already written left in the stream. Properties refer to names
 * and strings by number, so the context's tables must be filled before any property is written.
 */
#include "layout/oasis_writer_primitives.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/config.h"
#include "layout/layout_stream.h"

namespace velt::layout {

namespace {

using boost::multiprecision::msb;

// Kept as a big integer so that numerators and denominators of any size can be compared with it
// before they are narrowed to 64 bits.
const OasInteger max_u64 = OasInteger(std::numeric_limits<uint64_t>::max());

// Writes under the field's context name, built in a reused buffer: every field of every record
// names its context, and a string made afresh for each would cost an allocation for most names.
bool put(OutputStream& stream, const uint8_t* data, uint64_t count, ErrorHandler& error, std::string_view name,
         std::string_view suffix = {}) {
    return stream.write(data, count, error, name, suffix);
}

// value * 2^b + f in 7-bit groups, least significant first, into `out`; the number needs up to
// 68 bits, so at most 10 bytes. Their count.
inline size_t encode_flagged(uint8_t* out, uint64_t value, unsigned flag_bits, uint64_t flag) {
    // The shift is done in 128 bits because a 64-bit value moved up by four flag bits would lose
    // its top bits. The flag must be below 2^flag_bits, or it would run into the value.
    unsigned __int128 number = ((unsigned __int128)value << flag_bits) | flag;
    size_t n = 0;
    // The body runs once even for zero, which therefore takes one 0x00 byte. With no flag bits,
    // 300 gives 0x2C with the continuation bit set, 0xAC, then 0x02.
    do {
        uint8_t group = uint8_t(number & 0x7F);
        number >>= 7;
        if (number != 0) group |= 0x80;
        out[n++] = group;
    } while (number != 0);
    return n;
}

bool put_flagged(OutputStream& stream, uint64_t value, unsigned flag_bits, uint64_t flag, ErrorHandler& error,
                 std::string_view name, std::string_view suffix = {}) {
    uint8_t bytes[10];
    return put(stream, bytes, encode_flagged(bytes, value, flag_bits, flag), error, name, suffix);
}

uint64_t magnitude_of(int64_t value) {
    // Negating in unsigned arithmetic keeps the smallest int64_t well defined: it gives 2^63,
    // which the signed type cannot hold.
    return value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
}

unsigned __int128 magnitude_of(__int128 value) {
    return value < 0 ? (unsigned __int128)0 - (unsigned __int128)value : (unsigned __int128)value;
}

// Little-endian bytes of an IEEE value.
bool write_le(OutputStream& stream, uint64_t bits, unsigned count, ErrorHandler& error, std::string_view name) {
    uint8_t bytes[8];
    // Shifts pick the bytes by value, so the order in the file does not depend on the host's byte
    // order. The buffer limits count to 8.
    for (unsigned i = 0; i < count; ++i) bytes[i] = uint8_t(bits >> (8 * i));
    return put(stream, bytes, count, error, name);
}

bool check_string_range(ErrorHandler& error, const std::string& text, std::string_view name, char kind,
                        unsigned char low) {
    // Reading the text as unsigned char makes bytes from 0x80 up compare as large values, so each
    // byte of a multi-byte UTF-8 character is refused too.
    for (unsigned char c : text) {
        if (c < low || c > 0x7E) {
            error.error(std::string(name) + " contains characters outside the OASIS " + kind + "-string range");
            return false;
        }
    }
    return true;
}

bool positive_grid(ErrorHandler& error, int64_t& grid) {
    // The setting is read once into the caller's variable, so the value that passed the check is
    // the one the caller divides by, even if the setting changes meanwhile.
    grid = config.grid;
    if (grid < 1) {
        error.error("OASIS export requires a positive grid");
        return false;
    }
    return true;
}

}  // namespace

// Writes the byte as it is, without 7-bit grouping. Info bytes need this: 0xF6 would become two
// bytes as an unsigned integer.
bool oasis_write_byte(OutputStream& stream, uint8_t byte, ErrorHandler& error, std::string_view name) {
    return put(stream, &byte, 1, error, name);
}

// Forgets the remembered layer, datatype, text and placement values. It runs before each cell body
// is encoded, so a body never relies on values left by another cell.
void OasWriterContext::reset_modal() {
    layer_set = datatype_set = false;
    textlayer_set = texttype_set = text_string_set = false;
    placement_cell_set = false;
    layer = datatype = textlayer = texttype = 0;
    text_string = placement_cell = 0;
}

bool oasis_write_flagged_unsigned(OutputStream& stream, uint64_t value, unsigned flag_bits, uint64_t flag,
                                  ErrorHandler& error, std::string_view name) {
    return put_flagged(stream, value, flag_bits, flag, error, name);
}

bool oasis_write_unsigned(OutputStream& stream, uint64_t value, ErrorHandler& error, std::string_view name) {
    return oasis_write_flagged_unsigned(stream, value, 0, 0, error, name);
}

bool oasis_write_signed(OutputStream& stream, int64_t value, ErrorHandler& error, std::string_view name) {
    // The sign goes into bit 0 and the magnitude above it: 5 becomes 10 and -5 becomes 11. The
    // smallest int64_t has magnitude 2^63 and still fits, since the encoder works in 128 bits.
    return oasis_write_flagged_unsigned(stream, magnitude_of(value), 1, value < 0 ? 1 : 0, error, name);
}

bool oasis_write_xy(OasWriterContext& context, OutputStream& stream, int64_t x, int64_t y, std::string_view name) {
    ErrorHandler& error = *context.handler;
    return put_flagged(stream, magnitude_of(x), 1, x < 0 ? 1 : 0, error, name, " x") &&
           put_flagged(stream, magnitude_of(y), 1, y < 0 ? 1 : 0, error, name, " y");
}

// Writes the layer for info bit 0x01 and the datatype for bit 0x02, in that order. A field whose
// bit is clear adds no bytes, so info must be the same byte the record itself carries.
bool oasis_write_layer_datatype(OasWriterContext& context, OutputStream& stream, uint8_t info, const Layer& key) {
    ErrorHandler& error = *context.handler;
    if ((info & 0x01) && !oasis_write_unsigned(stream, key.layer, error, "OASIS geometry layer")) return false;
    if ((info & 0x02) && !oasis_write_unsigned(stream, key.datatype, error, "OASIS geometry datatype"))
        return false;
    return true;
}

bool oasis_write_bstring(OasWriterContext& context, OutputStream& stream, const std::string& bytes,
                         std::string_view name) {
    ErrorHandler& error = *context.handler;
    // The size is checked before the length goes out, so an oversized string adds nothing to the
    // stream.
    if (bytes.size() > oasis_bstring_bound) {
        error.error(std::string(name) + " exceeds the configured size bound");
        return false;
    }
    if (!put_flagged(stream, bytes.size(), 0, 0, error, name, " length")) return false;
    // An empty string consists of its length, a single zero byte, and makes no second write.
    return bytes.empty() || put(stream, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), error, name);
}

bool oasis_write_name_table(OasWriterContext& context, const std::map<std::string, uint64_t>& table,
                            uint64_t record_id, uint64_t& offset, std::string_view table_name) {
    // An empty table leaves offset as the caller set it, and that value is what the END record
    // then stores for the table.
    if (table.empty()) return true;
    OutputStream& stream = *context.stream;
    ErrorHandler& error = *context.handler;
    // Taken before the first record, so the offset points at the record's own first byte. It
    // counts bytes of the context's stream, which must therefore be the file and not a cell's
    // memory buffer.
    offset = stream.total();
    for (const auto& [text, number] : table) {
        // The number is written out with each string instead of being implied by position, so
        // property and text records can refer to exactly the numbers held in the map.
        if (!put_flagged(stream, record_id, 0, 0, error, table_name, " record") ||
            !oasis_write_bstring(context, stream, text, std::string(table_name) + " string") ||
            !put_flagged(stream, number, 0, 0, error, table_name, " reference"))
            return false;
    }
    return true;
}

bool oasis_check_nstring(ErrorHandler& error, const std::string& text, std::string_view name) {
    if (text.empty()) {
        error.error(std::string(name) + " must not be empty");
        return false;
    }
    // The lowest allowed byte is 0x21, which shuts out the space that a-strings accept.
    return check_string_range(error, text, name, 'n', 0x21);
}

bool oasis_check_astring(ErrorHandler& error, const std::string& text, std::string_view name) {
    // Unlike an n-string, an a-string may be empty and may contain spaces.
    return check_string_range(error, text, name, 'a', 0x20);
}

// Converts database units to grid steps, rounding to the nearest step with ties away from zero.
// With a grid of 10, 24 gives 2, 25 gives 3 and -25 gives -3.
bool oasis_snap_coordinate(ErrorHandler& error, int64_t value, int64_t& out) {
    int64_t g;
    if (!positive_grid(error, g)) return false;
    int64_t q = value / g;
    int64_t r = value - q * g;
    // Half the grid rounded up, computed without g + 1, which could overflow. For a grid of 5 it
    // is 3, so a remainder of 2 stays and 3 moves on; for a grid of 1 it is 1, and the remainder
    // is always 0.
    int64_t h = g / 2 + g % 2;
    if (r >= h)
        ++q;
    else if (r <= -h)
        --q;
    out = q;
    return true;
}

bool oasis_snap_length(ErrorHandler& error, int64_t& out, std::string_view name, double value) {
    int64_t g;
    if (!positive_grid(error, g)) return false;
    long double quotient = (long double)value / (long double)g;
    // std::round also takes ties away from zero, so lengths and coordinates that lie halfway
    // between two steps snap the same way.
    long double rounded = std::round(quotient);
    // 2^63 is exact in long double; the range is [-2^63, 2^63).
    const long double limit = 9223372036854775808.0L;
    // Must come before the cast, because converting NaN, an infinity or an out-of-range value to
    // int64_t is undefined. The upper limit is exclusive, since 2^63 itself does not fit.
    if (!std::isfinite(rounded) || rounded < -limit || rounded >= limit) {
        error.error(std::string(name) + " exceeds the OASIS coordinate range");
        return false;
    }
    out = int64_t(rounded);
    return true;
}

namespace {

// The direction and magnitude of a delta, or the reason it has none; the g-delta writer tries it
// for every point, so nothing is reported here.
enum class DeltaDirection { Found, NotManhattan, NotOctangular, TooLarge };

// Directions 0 to 3 are +x, +y, -x and -y; 4 to 7 are the diagonals (+,+), (-,+), (-,-) and (+,-).
// A zero delta counts as direction 0 with magnitude 0. The magnitude is set only on Found, and for
// a diagonal it is the length along one axis, so (5, 5) gives 5.
DeltaDirection find_direction(__int128 dx, __int128 dy, bool octangular, unsigned& direction, uint64_t& magnitude) {
    unsigned __int128 mx = magnitude_of(dx), my = magnitude_of(dy), m;
    if (dy == 0) {
        direction = dx >= 0 ? 0 : 2;
        m = mx;
    } else if (dx == 0) {
        direction = dy > 0 ? 1 : 3;
        m = my;
    } else {
        if (!octangular) return DeltaDirection::NotManhattan;
        if (mx != my) return DeltaDirection::NotOctangular;
        direction = dx > 0 ? (dy > 0 ? 4 : 7) : (dy > 0 ? 5 : 6);
        m = mx;
    }
    if (m > std::numeric_limits<uint64_t>::max()) return DeltaDirection::TooLarge;
    magnitude = uint64_t(m);
    return DeltaDirection::Found;
}

}  // namespace

// The strict counterpart of the g-delta writer: a delta without a direction is an error here,
// reported at the byte position the caller passes in, while a g-delta falls back to separate
// components.
bool oasis_delta_direction(__int128 dx, __int128 dy, bool octangular, unsigned& direction, uint64_t& magnitude,
                           ErrorHandler& error, uint64_t position, std::string_view name) {
    switch (find_direction(dx, dy, octangular, direction, magnitude)) {
        case DeltaDirection::Found:
            return true;
        case DeltaDirection::NotManhattan:
            error.report_at_byte(position, name, "delta is not Manhattan");
            return false;
        case DeltaDirection::NotOctangular:
            error.report_at_byte(position, name, "delta is not octangular");
            return false;
        default:
            error.report_at_byte(position, name, "delta magnitude exceeds supported range");
            return false;
    }
}

namespace {

// The bytes of a g-delta whose components' magnitudes fit 64 bits (at most 20); their count.
size_t encode_g_delta(uint8_t* out, __int128 dx, __int128 dy) {
    unsigned direction = 0;
    uint64_t magnitude = 0;
    // Form 1 has bit 0 clear, the direction in bits 1 to 3 and the magnitude from bit 4 up. For
    // (5, 5) that is 5 * 16 + 4 * 2 = 88, the single byte 0x58.
    if (find_direction(dx, dy, true, direction, magnitude) == DeltaDirection::Found)
        return encode_flagged(out, magnitude, 4, direction * 2);
    // Form 2 has bit 0 set as its mark and the sign of x in bit 1, followed by y as an ordinary
    // signed integer. For (3, -7) the bytes are 3 * 4 + 1 = 13 and 7 * 2 + 1 = 15.
    const size_t n = encode_flagged(out, uint64_t(magnitude_of(dx)), 2, dx < 0 ? 3 : 1);
    return n + encode_flagged(out + n, uint64_t(magnitude_of(dy)), 1, dy < 0 ? 1 : 0);
}

}  // namespace

bool oasis_write_g_delta(OutputStream& stream, __int128 dx, __int128 dy, ErrorHandler& error) {
    static constexpr std::string_view name = "OASIS general delta";
    unsigned direction = 0;
    uint64_t magnitude = 0;
    // Form 1 when the delta has an octangular direction; whatever stops it falls back to form 2.
    if (find_direction(dx, dy, true, direction, magnitude) == DeltaDirection::Found)
        return oasis_write_flagged_unsigned(stream, magnitude, 4, direction * 2, error, name);
    unsigned __int128 mx = magnitude_of(dx), my = magnitude_of(dy);
    // An axis delta too long for form 1 also arrives here, so this one check reports every
    // magnitude beyond 64 bits before any byte is written.
    if (mx > std::numeric_limits<uint64_t>::max() || my > std::numeric_limits<uint64_t>::max()) {
        error.report_at_byte(stream.total(), name, "delta magnitude exceeds supported range");
        return false;
    }
    if (!put_flagged(stream, uint64_t(mx), 2, dx < 0 ? 3 : 1, error, name, " x")) return false;
    return put_flagged(stream, uint64_t(my), 1, dy < 0 ? 1 : 0, error, name, " y");
}

// Makes all vertices relative to the first one, not to their predecessor, so the first offset is
// (0, 0). The two vectors must be different objects, because offsets is cleared before vertices is
// read.
bool oasis_point_offsets(OasWriterContext& context, const std::vector<IntVec2>& vertices,
                         std::vector<IntVec2>& offsets) {
    if (vertices.empty()) {
        context.handler->error("OASIS point list has no origin");
        return false;
    }
    offsets.clear();
    offsets.reserve(vertices.size());
    const IntVec2 origin = vertices.front();
    for (const IntVec2& v : vertices) {
        int64_t x, y;
        // The distance between two int64_t values can exceed the type; the builtin detects this
        // where a plain subtraction would be undefined.
        if (__builtin_sub_overflow(v[0], origin[0], &x) || __builtin_sub_overflow(v[1], origin[1], &y)) {
            context.handler->error("OASIS point-list delta exceeds the supported range");
            return false;
        }
        offsets.push_back({x, y});
    }
    return true;
}

bool oasis_write_point_list(OutputStream& stream, const std::vector<IntVec2>& offsets, bool is_polygon,
                            ErrorHandler& error, uint64_t vertex_bound) {
    static constexpr std::string_view name = "OASIS point list";
    if (offsets.empty()) {
        error.report_at_byte(stream.total(), name, "missing origin point");
        return false;
    }
    uint64_t n = offsets.size();
    // A polygon closes by itself, so a repeated first point at the end is dropped. This comes
    // before the minimum check, so a triangle given with four points passes and two distinct
    // points plus the closing one do not. Paths keep such a point.
    if (is_polygon && n >= 2 && offsets.back() == offsets.front()) --n;
    if (is_polygon && n < 3) {
        error.report_at_byte(stream.total(), name, "polygon has fewer than three vertices");
        return false;
    }
    if (n > vertex_bound) {
        error.report_at_byte(stream.total(), name, "point count exceeds configured bound");
        return false;
    }
    // The first point is not part of the list, hence n - 1. The offsets (0,0), (10,0), (10,10),
    // (0,10), (0,0) of a polygon give n = 4, a count of 3 and the deltas (10,0), (0,10), (-10,0).
    if (!oasis_write_byte(stream, 4, error, "OASIS point-list type") ||
        !oasis_write_unsigned(stream, n - 1, error, "OASIS point-list count"))
        return false;
    if (dynamic_cast<MemoryOutputStream*>(&stream)) {
        // A memory stream cannot fail and the deltas of 64-bit offsets always fit, so the deltas
        // are encoded in runs and each run written at once: the same bytes, without a write each.
        constexpr uint64_t run = 256;
        // Twenty bytes is the most one g-delta takes, two numbers of up to ten bytes, so a full
        // run cannot overflow the buffer.
        uint8_t bytes[run * 20];
        // The inner loop advances i, so each pass starts where the last one ended. For n = 600 the
        // 599 deltas go out in runs of 256, 256 and 87.
        for (uint64_t i = 1; i < n;) {
            size_t size = 0;
            for (const uint64_t end = std::min(n, i + run); i < end; ++i)
                size += encode_g_delta(bytes + size, (__int128)offsets[i][0] - offsets[i - 1][0],
                                       (__int128)offsets[i][1] - offsets[i - 1][1]);
            if (!put(stream, bytes, size, error, "OASIS general delta")) return false;
        }
        return true;
    }
    for (uint64_t i = 1; i < n; ++i) {
        // Widened before subtracting, because two 64-bit offsets can lie up to 2^64 - 1 apart.
        __int128 dx = (__int128)offsets[i][0] - offsets[i - 1][0];
        __int128 dy = (__int128)offsets[i][1] - offsets[i - 1][1];
        if (!oasis_write_g_delta(stream, dx, dy, error)) return false;
    }
    return true;
}

// Builds the bit pattern with integer arithmetic alone and refuses a value that would need
// rounding. The fraction must be in lowest terms, since the power-of-two test looks at the
// denominator as given. As a float, 3/8 has F = -2, exponent field 125 and fraction 0x400000,
// which together make 0x3EC00000.
bool oasis_rational_to_ieee(const OasInteger& numerator, const OasInteger& denominator, unsigned exponent_bits,
                            unsigned fraction_bits, uint64_t& bits, ErrorHandler& error, uint64_t position) {
    static constexpr std::string_view name = "OASIS real";
    if (denominator <= 0) {
        error.report_at_byte(position, name, "invalid rational denominator");
        return false;
    }
    if (numerator == 0) {
        bits = 0;
        return true;
    }
    // A power of two has a single set bit, so clearing the lowest one leaves zero. Any other
    // denominator, such as 3, has no finite binary expansion.
    if ((denominator & (denominator - 1)) != 0) {
        error.report_at_byte(position, name, "value is not exactly representable as IEEE");
        return false;
    }
    const int64_t bias = (int64_t(1) << (exponent_bits - 1)) - 1;
    const int64_t f = fraction_bits;
    const int64_t t = int64_t(msb(denominator));
    const OasInteger p = abs(numerator);
    // The position of the value's leading bit, which is its binary exponent: 3/8 has its top bit
    // at 1 and t = 3, giving -2.
    const int64_t F = int64_t(msb(p)) - t;
    // The largest exponent field is reserved for infinities and NaN, so bias is the highest
    // exponent a finite value can have.
    if (F > bias) {
        error.report_at_byte(position, name, "IEEE overflow");
        return false;
    }
    // |p| * 2^shift, exact only when no set bit is shifted out.
    auto scaled = [&](int64_t shift, OasInteger& out) {
        if (shift >= 0) {
            out = p << unsigned(shift);
            return true;
        }
        unsigned s = unsigned(-shift);
        // With a shift this far beyond the top bit of p, set bits are certain to be lost.
        // Returning early also keeps the mask below from growing far larger than p.
        if (s > msb(p) + 1) return false;
        OasInteger low = p & ((OasInteger(1) << s) - 1);
        if (low != 0) return false;
        out = p >> s;
        return true;
    };
    uint64_t exponent_field, fraction_field;
    OasInteger value;
    if (F >= 1 - bias) {
        // Normal numbers are scaled so that the leading bit lands on bit f; that bit is implied by
        // the format and is subtracted again for the fraction field.
        if (!scaled(f - F - t, value)) {
            error.report_at_byte(position, name, "value is not exactly representable as IEEE");
            return false;
        }
        if (value < (OasInteger(1) << unsigned(f)) || value >= (OasInteger(1) << unsigned(f + 1))) {
            error.report_at_byte(position, name, "invalid IEEE significand");
            return false;
        }
        exponent_field = uint64_t(F + bias);
        fraction_field = uint64_t(value - (OasInteger(1) << unsigned(f)));
    } else {
        // Subnormal numbers share one fixed scale and have no implied leading bit. For a double
        // the scale is 2^1074, so the smallest positive value, 2^-1074, becomes fraction 1 with
        // exponent field 0.
        if (!scaled(f + bias - 1 - t, value)) {
            error.report_at_byte(position, name, "value is not exactly representable as IEEE");
            return false;
        }
        if (value < 1 || value > (OasInteger(1) << unsigned(f)) - 1) {
            error.report_at_byte(position, name, "IEEE underflow");
            return false;
        }
        exponent_field = 0;
        fraction_field = uint64_t(value);
    }
    uint64_t sign = numerator < 0 ? 1 : 0;
    bits = (sign << (exponent_bits + fraction_bits)) | (exponent_field << fraction_bits) | fraction_field;
    return true;
}

// The caller chooses the real type, and a value that does not fit it is an error, not a reason to
// switch types. Types 0 and 1 are integers, 2 and 3 reciprocals, 4 and 5 ratios, with the odd type
// of each pair for negative values; 6 and 7 are IEEE float and double.
bool oasis_write_real(OutputStream& stream, const OasInteger& numerator, const OasInteger& denominator,
                      unsigned real_type, ErrorHandler& error) {
    static constexpr std::string_view name = "OASIS real";
    // Remembered because the type byte is written before the value is checked, while errors should
    // point at the start of the real.
    const uint64_t start = stream.total();
    if (real_type > 7) {
        error.report_at_byte(start, name, "invalid real type");
        return false;
    }
    if (denominator <= 0) {
        error.report_at_byte(start, name, "invalid rational denominator");
        return false;
    }
    if (!oasis_write_byte(stream, uint8_t(real_type), error, "OASIS real type")) return false;
    const OasInteger& p = numerator;
    const OasInteger& q = denominator;
    auto mismatch = [&](const char* message) {
        error.report_at_byte(start, name, message);
        return false;
    };
    switch (real_type) {
        case 0:
        case 1: {
            OasInteger magnitude = real_type == 0 ? p : OasInteger(-p);
            if (q != 1 || magnitude < 0 || magnitude > max_u64)
                return mismatch("value does not match integer real type");
            return oasis_write_unsigned(stream, uint64_t(magnitude), error, "OASIS integer real");
        }
        case 2:
        case 3:
            // The sign is carried by the type, so only the denominator is stored: -1/8 as type 3
            // is the bytes 3 and 8.
            if (p != (real_type == 2 ? 1 : -1) || q > max_u64)
                return mismatch("value does not match reciprocal real type");
            return oasis_write_unsigned(stream, uint64_t(q), error, "OASIS reciprocal real");
        case 4:
        case 5: {
            OasInteger magnitude = real_type == 4 ? p : OasInteger(-p);
            if (magnitude < 0 || magnitude > max_u64 || q > max_u64)
                return mismatch("value does not match ratio real type");
            return oasis_write_unsigned(stream, uint64_t(magnitude), error, "OASIS ratio numerator") &&
                   oasis_write_unsigned(stream, uint64_t(q), error, "OASIS ratio denominator");
        }
        default: {
            const bool single = real_type == 6;
            uint64_t bits = 0;
            if (!oasis_rational_to_ieee(p, q, single ? 8 : 11, single ? 23 : 52, bits, error, start)) return false;
            return write_le(stream, bits, single ? 4 : 8, error, single ? "OASIS float real" : "OASIS double real");
        }
    }
}

bool oasis_write_double(OasWriterContext& context, OutputStream& stream, std::string_view name, double value) {
    if (!std::isfinite(value)) {
        context.handler->error(std::string(name) + " must be finite");
        return false;
    }
    OasInteger numerator = 0, denominator = 1;
    // Negative zero compares equal to zero and keeps the pair 0/1, so it is written as positive
    // zero.
    if (value != 0.0) {
        int exponent = 0;
        double mantissa = std::frexp(value, &exponent);  // value = mantissa * 2^exponent, |mantissa| in [0.5, 1)
        // A double has at most 53 significant bits, so scaling the mantissa by 2^53 gives an exact
        // integer. For 0.75 that is 0.75 * 2^53 over 2^53, and the IEEE conversion gets back the
        // same bits.
        int64_t m = int64_t(std::ldexp(mantissa, 53));
        int k = exponent - 53;
        numerator = m;
        if (k >= 0)
            numerator <<= unsigned(k);
        else
            denominator <<= unsigned(-k);
    }
    return oasis_write_real(stream, numerator, denominator, 7, *context.handler);
}

bool oasis_write_property(OasWriterContext& context, OutputStream& stream, std::string_view name,
                          const std::vector<PropertyScalar>& values) {
    ErrorHandler& error = *context.handler;
    auto found = context.propnames.find(std::string(name));
    if (found == context.propnames.end()) {
        error.error("OASIS property name is missing from its table");
        return false;
    }
    const uint64_t count = values.size();
    // The high four bits hold the value count, with 15 meaning that the count follows the name
    // reference; the low bits say that the name is given, by number. Three values give 0x36;
    // twenty give 0xF6 and a separate 20.
    uint8_t info = uint8_t((count <= 14 ? count : 15) << 4) | 0x04 | 0x02;
    if (name == "S_GDS_PROPERTY") info |= 0x01;
    if (!oasis_write_unsigned(stream, 28, error, "OASIS PROPERTY record") ||
        !oasis_write_byte(stream, info, error, "OASIS PROPERTY info") ||
        !oasis_write_unsigned(stream, found->second, error, "OASIS PROPNAME reference"))
        return false;
    if (count >= 15 && !oasis_write_unsigned(stream, count, error, "OASIS property value count")) return false;
    for (const PropertyScalar& value : values) {
        bool ok;
        // Non-negative integers use type 8 and negative ones type 9 with the sign in bit 0, so -1
        // is written as the bytes 9 and 3.
        if (const int64_t* integer = std::get_if<int64_t>(&value)) {
            if (*integer < 0)
                ok = oasis_write_byte(stream, 9, error, "OASIS signed property type") &&
                     oasis_write_signed(stream, *integer, error, "OASIS signed property value");
            else
                ok = oasis_write_byte(stream, 8, error, "OASIS unsigned property type") &&
                     oasis_write_unsigned(stream, uint64_t(*integer), error, "OASIS unsigned property value");
        } else if (const double* real = std::get_if<double>(&value)) {
            ok = oasis_write_double(context, stream, "OASIS property real", *real);
        } else {
            const std::string& text = std::get<std::string>(value);
            // Strings are stored by their number in the table, so one that was not gathered
            // beforehand cannot be written.
            auto string_entry = context.propstrings.find(text);
            if (string_entry == context.propstrings.end()) {
                error.error("OASIS property string is missing from its table");
                return false;
            }
            ok = oasis_write_byte(stream, 14, error, "OASIS binary property-string type") &&
                 oasis_write_unsigned(stream, string_entry->second, error, "OASIS PROPSTRING reference");
        }
        if (!ok) return false;
    }
    return true;
}

// Gathering names and writing properties both ask this function, which keeps the tables and the
// records in step. The lists apply per scope: a cell-level name in a file's bag is kept, and
// element properties lose nothing.
bool oasis_scope_excludes(OasPropertyScope scope, std::string_view name) {
    static const char* const file_names[] = {"S_TOP_CELL",
                                             "S_BOUNDING_BOXES_AVAILABLE",
                                             "S_MAX_SIGNED_INTEGER_WIDTH",
                                             "S_MAX_UNSIGNED_INTEGER_WIDTH",
                                             "S_MAX_STRING_LENGTH",
                                             "S_POLYGON_MAX_VERTICES",
                                             "S_PATH_MAX_VERTICES"};
    static const char* const cell_names[] = {"S_CELL_OFFSET", "S_BOUNDING_BOX"};
    if (scope == OasPropertyScope::File)
        return std::find(std::begin(file_names), std::end(file_names), name) != std::end(file_names);
    if (scope == OasPropertyScope::Cell)
        return std::find(std::begin(cell_names), std::end(cell_names), name) != std::end(cell_names);
    return false;
}

bool oasis_write_properties(OasWriterContext& context, OutputStream& stream, const Properties* properties,
                            OasPropertyScope scope) {
    if (!properties || properties->entries.empty()) return true;
    std::vector<const Properties::Map::value_type*> entries;
    entries.reserve(properties->entries.size());
    for (const auto& entry : properties->entries)
        if (!oasis_scope_excludes(scope, entry.first)) entries.push_back(&entry);
    // Sorting by name makes the record order independent of how the map iterates. The pointers
    // avoid copying the entries and stay valid because the bag is not changed here.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<PropertyScalar> values;
    for (const auto* entry : entries) {
        std::string_view name = entry->first;
        // A name without values still gets one record, with a count of zero. Otherwise each value
        // gets its own record: the values 1 and [2, 3] under one name give two records, holding
        // one and two values.
        if (entry->second.empty()) {
            values.clear();
            if (!oasis_write_property(context, stream, name, values)) return false;
            continue;
        }
        for (const PropertyValue& value : entry->second) {
            values.clear();
            if (const auto* array = std::get_if<std::vector<PropertyScalar>>(&value))
                values = *array;
            else
                std::visit(
                    [&](const auto& scalar) {
                        using T = std::decay_t<decltype(scalar)>;
                        // The visitor is compiled for every alternative of the variant, including
                        // the array already handled above, which cannot become a single scalar.
                        if constexpr (!std::is_same_v<T, std::vector<PropertyScalar>>) values.emplace_back(scalar);
                    },
                    value);
            if (!oasis_write_property(context, stream, name, values)) return false;
        }
    }
    return true;
}

// Uses only the compression level and the handler of the context, which is why a worker thread can
// call it with a small context of its own.
bool oasis_deflate_cblock(OasWriterContext& context, const std::vector<uint8_t>& body,
                          std::vector<uint8_t>& compressed) {
    ErrorHandler& error = *context.handler;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits select raw deflate data, without the zlib header and checksum, as a
    // CBLOCK of compression type 0 expects.
    if (deflateInit2(&zs, int(context.compression_level), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        error.error("Unable to initialize OASIS CBLOCK compression");
        return false;
    }
    compressed.clear();
    const uint8_t* input = body.data();
    uint64_t remaining = body.size();
    std::vector<uint8_t> chunk(oasis_deflate_chunk);
    int status = Z_OK;
    do {
        if (zs.avail_in == 0 && remaining > 0) {
            // zlib counts its input in uInt, so a body larger than that type can express is handed
            // over in pieces.
            uInt piece = uInt(std::min<uint64_t>(remaining, std::numeric_limits<uInt>::max()));
            zs.next_in = const_cast<Bytef*>(input);
            zs.avail_in = piece;
            input += piece;
            remaining -= piece;
        }
        zs.next_out = chunk.data();
        zs.avail_out = uInt(chunk.size());
        // Once the last piece has been handed over, each further call asks to finish. deflate
        // returns Z_OK while output is still pending and Z_STREAM_END when done, so the loop also
        // drains results larger than one chunk.
        status = deflate(&zs, remaining > 0 ? Z_NO_FLUSH : Z_FINISH);
        compressed.insert(compressed.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    } while (status == Z_OK);
    // Runs before the status is examined, so zlib's state is released on failure as well.
    deflateEnd(&zs);
    if (status != Z_STREAM_END) {
        error.error("Unable to compress OASIS CBLOCK");
        return false;
    }
    return true;
}

}  // namespace velt::layout
