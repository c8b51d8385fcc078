/*
 * Encodes GDSII records, and the elements built from them, into the output of a writer context.
 * Encoders hand their bytes to put, which either fills the 64 KiB buffer and flushes it to the
 * stream, or appends to a worker's body and notes the piece sizes for a later put_pieces.
 * Coordinates are divided by config.grid on the way out and must then fit 32 bits; reals are
 * rounded once, from an exact rational. An encoder returns false on failure, so callers chain them
 * with && in record order and stop at the first one that fails, possibly in the middle of an
 * element.
 */
#include "layout/gdsii_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/byte_stream.h"
#include "base/properties.h"
#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/triangulation.h"

namespace velt::layout {

// Returns false so that an encoder can report and leave in one statement.
bool gdsii_fail(GdsiiWriterContext& context, std::string_view text) {
    context.handler->error(std::string(text));
    return false;
}

namespace {

constexpr std::string_view record_header_item = "GDSII record header";
constexpr std::string_view positive_grid_text = "GDSII export requires a positive grid";
constexpr std::string_view coordinate_range_text = "GDSII coordinate exceeds the 32-bit coordinate range";
constexpr std::string_view payload_text = "GDSII record payload exceeds the 16-bit record length";
// Largest payload of a record: the 16-bit length counts the 4 header bytes and stays even.
constexpr uint64_t max_payload = 65531;
// A point takes 8 bytes, so 8191 points give a record length of 4 + 65528 = 65532. One more point
// would make it 65540, which no longer fits 16 bits.
constexpr uint64_t max_xy_points = 8191;

bool put_u16(GdsiiWriterContext& context, uint16_t value, std::string_view item) {
    uint8_t bytes[2];
    store_be16(bytes, value);
    return context.put(bytes, 2, item);
}

bool put_u32(GdsiiWriterContext& context, uint32_t value, std::string_view item) {
    uint8_t bytes[4];
    store_be32(bytes, value);
    return context.put(bytes, 4, item);
}

// c / grid rounded to nearest, ties away from zero, in int64 arithmetic.
int64_t divide_to_grid(int64_t c, int64_t grid) {
    // The quotient truncates toward zero and the remainder takes the sign of c. For grid 10, c =
    // -15 gives q = -1 and r = -5; twice is 10, which reaches the grid, so q becomes -2. With c =
    // -14, twice is 8 and q stays -1.
    int64_t q = c / grid, r = c % grid;
    uint64_t twice = 2 * (r < 0 ? uint64_t(0) - uint64_t(r) : uint64_t(r));
    if (twice >= uint64_t(grid)) q += c < 0 ? -1 : 1;
    return q;
}

// divide_to_grid for many values with one grid. Coordinates are mostly multiples of the grid
// already (outlines are snapped to it): for those the quotient comes from a product with the
// reciprocal, proved exact by the remainder; anything else goes through divide_to_grid.
class GridDivider {
  public:
    explicit GridDivider(int64_t grid) : grid_(grid), inverse_(1.0 / static_cast<double>(grid)) {}
    int64_t operator()(int64_t c) const {
        // Below 2^52 in magnitude, c converts to double without loss and the rounded product fits
        // int64. Larger values take the integer route.
        if (c > -limit && c < limit) {
            // Rounded to nearest by truncation of the shifted product, which compiles to one
            // conversion instruction.
            const double product = static_cast<double>(c) * inverse_;
            const auto q = static_cast<int64_t>(product + (product >= 0 ? 0.5 : -0.5));
            // The reciprocal is itself rounded, so the product alone proves nothing. Grid 5 and c
            // = 35 give q = 7, and 7 * 5 = 35 is accepted; c = 37 also gives q = 7, the check
            // fails and divide_to_grid decides.
            if (q * grid_ == c) return q;
        }
        return divide_to_grid(c, grid_);
    }

  private:
    static constexpr int64_t limit = int64_t(1) << 52;
    int64_t grid_;
    double inverse_;
};

// Reads the grid from the configuration at each call and refuses values below 1, so the divisions
// that follow have a positive divisor.
bool grid_step(GdsiiWriterContext& context, int64_t& grid) {
    grid = config.grid;
    if (grid < 1) return gdsii_fail(context, positive_grid_text);
    return true;
}

bool in_int32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

bool real_failure(GdsiiWriterContext& context, std::string_view message) {
    context.handler->report_at_byte(0, "GDSII real", message);
    return false;
}

}  // namespace

// Only a successful write empties the buffer; after a failed one the count stays as it was.
bool GdsiiWriterContext::flush(std::string_view context) {
    if (buffered == 0) return true;
    if (!stream->write(buffer.data(), buffered, *handler, std::string(context))) return false;
    buffered = 0;
    return true;
}

// Replays a worker's bytes against the fill level the file's buffer has now, which the worker
// could not know. A piece must be neither empty nor larger than the buffer: its size is a divisor
// here, and one over 65536 bytes would never fit, however often the buffer is flushed. With 65530
// bytes buffered and ten pieces of 4, one is copied, the 2 bytes left hold no other, the buffer is
// flushed and the remaining nine follow.
bool GdsiiWriterContext::put_pieces(const std::vector<uint8_t>& bytes, const Pieces& encoded) {
    const uint8_t* data = bytes.data();
    for (auto [size, count] : encoded.runs) {
        while (count > 0) {
            // As many pieces as the buffer has room for at once; a piece that does not fit
            // flushes the buffer first.
            uint64_t fit = (gdsii_buffer_size - buffered) / size;
            if (fit == 0) {
                if (!flush("GDSII element")) return false;
                continue;
            }
            const uint64_t taken = std::min(fit, count);
            std::copy(data, data + taken * size, buffer.data() + buffered);
            data += taken * size;
            buffered += taken * size;
            count -= taken;
        }
    }
    return true;
}

bool gdsii_write_empty_record(GdsiiWriterContext& context, uint8_t record) {
    const uint8_t bytes[4] = {0, 4, record, gdsii::NoData};
    return context.put(bytes, 4, record_header_item);
}

// The length is cut to 16 bits without a check, so callers must keep the payload within 65531
// bytes: strings and property values are tested beforehand, long XY data is split, and the other
// records are small.
bool gdsii_write_record_header(GdsiiWriterContext& context, uint8_t record, uint8_t data_type,
                               uint64_t payload_length) {
    uint64_t length = payload_length + 4;
    uint8_t bytes[4] = {0, 0, record, data_type};
    store_be16(bytes, uint16_t(length));
    return context.put(bytes, 4, record_header_item);
}

// The value is taken as 16 raw bits, which serves numbers and bit arrays alike; data_type tells a
// reader which it is.
bool gdsii_write_int16_record(GdsiiWriterContext& context, uint8_t record, uint16_t value,
                              uint8_t data_type) {
    return gdsii_write_record_header(context, record, data_type, 2) &&
           put_u16(context, value, "GDSII 16-bit record");
}

bool gdsii_write_int32_record(GdsiiWriterContext& context, uint8_t record, int32_t value) {
    return gdsii_write_record_header(context, record, gdsii::Int32, 4) &&
           put_u32(context, uint32_t(value), "GDSII 32-bit record");
}

bool gdsii_write_int16(GdsiiWriterContext& context, uint16_t value, std::string_view item) {
    return put_u16(context, value, item);
}

bool gdsii_write_int32(GdsiiWriterContext& context, int32_t value, std::string_view item) {
    return put_u32(context, uint32_t(value), item);
}

bool gdsii_write_string_record(GdsiiWriterContext& context, uint8_t record, std::string_view text) {
    uint64_t length = text.size();
    // An odd length is rounded up, so the text abc has a payload of 4. The longest text that
    // passes the test below is 65530 bytes.
    uint64_t payload = length + (length & 1);
    if (payload >= 65532) return gdsii_fail(context, payload_text);
    if (!gdsii_write_record_header(context, record, gdsii::Ascii, payload)) return false;
    // An empty text puts nothing: in a body, a put of 0 bytes would note a run of size 0, by which
    // put_pieces would divide.
    if (length > 0 && !context.put(reinterpret_cast<const uint8_t*>(text.data()), length, "GDSII string"))
        return false;
    const uint8_t pad = 0;
    return (length & 1) == 0 || context.put(&pad, 1, "GDSII string padding");
}

// Splits the points over as many records as they need and treats the closing point as index
// points.size(), which wraps to point 0. With 10000 points and close, total is 10001 and the
// records hold 8191 and 1810 points. An empty list writes no record at all, even with close.
bool gdsii_write_xy(GdsiiWriterContext& context, const std::vector<IntVec2>& points, bool close) {
    if (points.empty()) return true;
    uint64_t total = points.size() + (close ? 1 : 0);
    int64_t grid;
    if (!grid_step(context, grid)) return false;
    for (uint64_t start = 0; start < total; start += max_xy_points) {
        uint64_t count = std::min(max_xy_points, total - start);
        // A record that fits the buffer's room (or goes to a body) is encoded in place: no flush
        // falls inside it, so the bytes, and the first failure reported, are those of the
        // item-by-item form below. A body notes the record's pieces: the header, then each value.
        const bool to_body = context.body != nullptr;
        if (to_body || gdsii_buffer_size - context.buffered >= 4 + 8 * count) {
            if (to_body) context.buffered = 0;  // the buffer serves as scratch for the record
            uint8_t* out = context.buffer.data() + context.buffered;
            uint8_t* const begin = out;
            store_be16(out, uint16_t(4 + 8 * count));
            out[2] = gdsii::XY;
            out[3] = gdsii::Int32;
            out += 4;
            bool in_range = true;
            const GridDivider divide(grid);
            for (uint64_t k = start; k < start + count; ++k) {
                const IntVec2& p = points[k < points.size() ? k : 0];
                int64_t x = divide(p[0]), y = divide(p[1]);
                if (!in_int32(x)) {
                    in_range = false;
                    break;
                }
                store_be32(out, uint32_t(x));
                out += 4;
                if (!in_int32(y)) {
                    in_range = false;
                    break;
                }
                store_be32(out, uint32_t(y));
                out += 4;
            }
            if (to_body) {
                // Up to a value out of range, the values before it: the item-by-item form puts
                // them (and may flush the buffer among them) before it fails.
                const size_t size = context.body->size();
                context.body->resize(size + size_t(out - begin));
                std::memcpy(context.body->data() + size, begin, size_t(out - begin));
                // Header and values are all 4 bytes, so one run covers them: a record of 3 points
                // counts 7 pieces.
                context.pieces->add(4, uint64_t(out - begin) / 4);
            } else if (in_range) {
                // Only now do the bytes count as buffered, so a record given up for a value out of
                // range leaves the fill level alone.
                context.buffered += uint64_t(out - begin);
            }
            if (!in_range) return gdsii_fail(context, coordinate_range_text);
            continue;
        }
        // Reached when the record does not fit the room left. Each value is put by itself, so a
        // flush may fall between two values but not inside one.
        if (!gdsii_write_record_header(context, gdsii::XY, gdsii::Int32, 8 * count)) return false;
        for (uint64_t k = start; k < start + count; ++k) {
            const IntVec2& p = points[k < points.size() ? k : 0];
            if (!grid_step(context, grid)) return false;
            int64_t x = divide_to_grid(p[0], grid), y = divide_to_grid(p[1], grid);
            if (!in_int32(x)) return gdsii_fail(context, coordinate_range_text);
            if (!put_u32(context, uint32_t(x), "GDSII x coordinate")) return false;
            if (!in_int32(y)) return gdsii_fail(context, coordinate_range_text);
            if (!put_u32(context, uint32_t(y), "GDSII y coordinate")) return false;
        }
    }
    return true;
}

bool gdsii_snap_coordinate(GdsiiWriterContext& context, const ExactInteger& value, int32_t& out) {
    int64_t grid;
    if (!grid_step(context, grid)) return false;
    // With the value under 2^61 and half a grid at most 2^62, their sum stays below 2^63.
    constexpr int64_t word_limit = int64_t(1) << 61;
    if (value > -word_limit && value < word_limit) {
        // The same rounding in machine words: nothing here can overflow them.
        const auto v = static_cast<int64_t>(value);
        // Rounding the magnitude and putting the sign back sends ties away from zero on both
        // sides: for grid 10, 15 becomes (15 + 5) / 10 = 2 and -15 becomes -2.
        int64_t t = ((v < 0 ? -v : v) + grid / 2) / grid;
        if (v < 0) t = -t;
        if (!in_int32(t)) return gdsii_fail(context, coordinate_range_text);
        out = static_cast<int32_t>(t);
        return true;
    }
    ExactInteger magnitude = value < 0 ? ExactInteger(-value) : value;
    ExactInteger t = (magnitude + grid / 2) / grid;
    if (value < 0) t = -t;
    if (t < std::numeric_limits<int32_t>::min() || t > std::numeric_limits<int32_t>::max())
        return gdsii_fail(context, coordinate_range_text);
    out = static_cast<int32_t>(t);
    return true;
}

bool gdsii_snap_length(GdsiiWriterContext& context, int32_t& out, std::string_view item, double value) {
    int64_t grid;
    if (!grid_step(context, grid)) return false;
    long double q = static_cast<long double>(value) / static_cast<long double>(grid);
    long double t = std::round(q);  // halves away from zero
    // NaN fails both range comparisons and would slip through them; isfinite stops it before the
    // cast to int32. The range is tested after rounding, so 2147483647.4 steps still pass.
    if (!std::isfinite(q) || t < std::numeric_limits<int32_t>::min() ||
        t > std::numeric_limits<int32_t>::max()) {
        std::string text(item);
        text += " exceeds the 32-bit coordinate range";
        return gdsii_fail(context, text);
    }
    out = static_cast<int32_t>(t);
    return true;
}

// Finds the base-16 exponent by exact comparison, then rounds the mantissa a single time. For 1/1,
// e is 1 and the mantissa 2^56 / 16 = 2^52, which gives the word 0x4110000000000000. For 1/1000,
// 16^3 = 4096 is the first power of 16 to reach 1000, so k is 3 and e is -2.
bool gdsii_rational_to_real(GdsiiWriterContext& context, const ExactRational& value, uint64_t& out) {
    const ExactInteger& d = value.denominator;
    if (d <= 0) return real_failure(context, "invalid rational denominator");
    // Zero has no leading digit to find: the loop for small values would multiply it until it
    // reported underflow.
    if (value.numerator.is_zero()) {
        out = 0;
        return true;
    }
    bool negative = value.numerator < 0;
    ExactInteger a = negative ? ExactInteger(-value.numerator) : value.numerator;
    // The base-16 exponent e with 16^(e-1) <= a/d < 16^e.
    int e;
    if (a < d) {
        // Multiplies a by 16 until it reaches d. Stopping at 65 keeps e at -64 or above, so the
        // stored exponent e + 64 cannot go below 0.
        int k = 1;
        ExactInteger scaled = a << 4;
        while (scaled < d) {
            if (++k > 65) return real_failure(context, "underflow");
            scaled <<= 4;
        }
        e = 1 - k;
    } else {
        // Here d grows until it exceeds a. Stopping at 63 keeps the stored exponent within 127,
        // the most its 7 bits hold.
        int k = 1;
        ExactInteger limit = d << 4;
        while (a >= limit) {
            if (++k > 63) return real_failure(context, "overflow");
            limit <<= 4;
        }
        e = k;
    }
    // The 56-bit mantissa a * 2^56 / (d * 16^e), rounded.
    ExactInteger mantissa = e >= 0 ? divide_rounded(a << 56, d << (4 * e))
                                   : divide_rounded(a << (56 - 4 * e), d);
    // Rounding can carry the mantissa to exactly 2^56, one bit too many for its field. The same
    // value is 2^52 with the exponent one higher, which is not possible when e is already 63.
    if (mantissa == (ExactInteger(1) << 56)) {
        if (e == 63) return real_failure(context, "value is outside the representable range");
        mantissa = ExactInteger(1) << 52;
        ++e;
    }
    out = (negative ? uint64_t(1) << 63 : 0) | (uint64_t(e + 64) << 56) | static_cast<uint64_t>(mantissa);
    return true;
}

bool gdsii_write_real(GdsiiWriterContext& context, const ExactRational& value) {
    uint64_t pattern;
    if (!gdsii_rational_to_real(context, value, pattern)) return false;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(pattern >> (56 - 8 * i));
    return context.put(bytes, 8, "GDSII real value");
}

bool gdsii_write_real_record(GdsiiWriterContext& context, uint8_t record, std::string_view item,
                             double value) {
    if (!std::isfinite(value)) {
        std::string text(item);
        text += " is not finite";
        return gdsii_fail(context, text);
    }
    ExactRational rational;
    if (value != 0) {
        // |value| = m * 2^(k - 53) with m a 53-bit integer.
        int k;
        // frexp gives a fraction in [0.5, 1), and 2^53 times it is whole because a double has 53
        // significant bits. For 90 the fraction is 0.703125 and k is 7, so the value is exactly m
        // / 2^46.
        double fraction = std::frexp(std::fabs(value), &k);
        ExactInteger m(static_cast<uint64_t>(std::ldexp(fraction, 53)));
        if (value < 0) m = -m;
        ExactInteger numerator = k >= 53 ? ExactInteger(m << (k - 53)) : m;
        ExactInteger denominator = k <= 52 ? ExactInteger(ExactInteger(1) << (53 - k)) : ExactInteger(1);
        if (!make_rational(numerator, denominator, rational, *context.handler, item)) return false;
    }
    return gdsii_write_record_header(context, record, gdsii::Real8, 8) && gdsii_write_real(context, rational);
}

// The identity writes nothing and a plain reflection only STRANS. Otherwise STRANS comes first,
// even with no bit set, because MAG and ANGLE may only follow it; each of those is left out at its
// default of 1 or 0.
bool gdsii_write_transform(GdsiiWriterContext& context, bool x_reflection, double rotation,
                           double magnification) {
    if (rotation == 0 && magnification == 1) {
        return !x_reflection || gdsii_write_int16_record(context, gdsii::STRANS, 0x8000, gdsii::BitArray);
    }
    // The negated test refuses NaN along with zero and negative values.
    if (!(magnification > 0)) return gdsii_fail(context, "GDSII magnification must be positive");
    if (!gdsii_write_int16_record(context, gdsii::STRANS, x_reflection ? 0x8000 : 0, gdsii::BitArray)) return false;
    if (magnification != 1 && !gdsii_write_real_record(context, gdsii::MAG, "GDSII magnification", magnification))
        return false;
    return rotation == 0 || gdsii_write_real_record(context, gdsii::ANGLE, "GDSII rotation", rotation);
}

// Items that are not a list starting with an integer and a string are skipped without a report; a
// matching pair that cannot be encoded fails the export.
bool gdsii_write_properties(GdsiiWriterContext& context, const std::shared_ptr<Properties>& properties) {
    if (!properties) return true;
    auto found = properties->entries.find("S_GDS_PROPERTY");
    if (found == properties->entries.end()) return true;
    for (const PropertyValue& item : found->second) {
        const auto* pair = std::get_if<std::vector<PropertyScalar>>(&item);
        if (!pair || pair->size() < 2) continue;
        const int64_t* attribute = std::get_if<int64_t>(&(*pair)[0]);
        const std::string* text = std::get_if<std::string>(&(*pair)[1]);
        if (!attribute || !text) continue;
        // The cast turns a negative attribute into a huge number, so one comparison covers both
        // ends of the range.
        if (uint64_t(*attribute) > 65535)
            return gdsii_fail(context, "GDSII property attribute exceeds the 16-bit unsigned range");
        std::string_view value = *text;
        std::string padded;
        if (value.size() % 2 == 1) {
            // Makes the length even: abc gains a zero byte, while ab followed by a zero byte loses
            // it. The view then refers to padded or to the property's own text, and both must live
            // until the put below.
            if (value.back() == '\0') {
                value.remove_suffix(1);
            } else {
                padded.reserve(value.size() + 1);
                padded.append(value);
                padded.push_back('\0');
                value = padded;
            }
        }
        if (!gdsii_write_int16_record(context, gdsii::PROPATTR, uint16_t(*attribute), gdsii::Int16)) return false;
        if (value.size() > max_payload) return gdsii_fail(context, payload_text);
        if (!gdsii_write_record_header(context, gdsii::PROPVALUE, gdsii::Ascii, value.size())) return false;
        if (!value.empty() &&
            !context.put(reinterpret_cast<const uint8_t*>(value.data()), value.size(), "GDSII property value"))
            return false;
    }
    return true;
}

// Writes LAYER and DATATYPE (or TEXTTYPE), in four-byte form only above 65,535.
bool gdsii_write_layer_records(GdsiiWriterContext& context, Layer layer, uint8_t type_record) {
    for (auto [record, number] : {std::pair<uint8_t, uint32_t>{gdsii::LAYER, layer.layer}, {type_record, layer.datatype}}) {
        // The cast carries the 32 bits over unchanged, so a number of 2^31 or more is stored with
        // its top bit set.
        bool ok = number > 65535 ? gdsii_write_int32_record(context, record, int32_t(number))
                                 : gdsii_write_int16_record(context, record, uint16_t(number), gdsii::Int16);
        if (!ok) return false;
    }
    return true;
}

// The ring must have at least three points, which the callers see to; nothing is checked here.
bool gdsii_write_boundary(GdsiiWriterContext& context, const std::vector<IntVec2>& ring, Layer layer,
                          const std::shared_ptr<Properties>& properties) {
    return gdsii_write_empty_record(context, gdsii::BOUNDARY) &&
           gdsii_write_layer_records(context, layer, gdsii::DATATYPE) && gdsii_write_xy(context, ring, true) &&
           gdsii_write_properties(context, properties) && gdsii_write_empty_record(context, gdsii::ENDEL);
}

bool gdsii_write_fractured_polygon(GdsiiWriterContext& context, const Polygon& polygon, Layer layer,
                                   const std::shared_ptr<Properties>& properties) {
    // Forced constraint edges add no vertices, so the triangles tile the polygon exactly on the
    // integer coordinates of its rings.
    RingTriangulation triangulation;
    if (!triangulate_rings_exactly(polygon.vertices, polygon.holes, triangulation))
        return gdsii_fail(context, "Unable to fracture polygon for GDSII export");
    // One vector serves each triangle in turn. The polygon's properties are repeated on each of
    // the elements.
    std::vector<IntVec2> triangle(3);
    for (const auto& t : triangulation.triangles) {
        for (int i = 0; i < 3; ++i) {
            const CdtPoint& p = triangulation.vertices[t[i]];
            triangle[i] = IntVec2{{p[0], p[1]}};
        }
        if (!gdsii_write_boundary(context, triangle, layer, properties)) return false;
    }
    return true;
}

}  // namespace velt::layout
