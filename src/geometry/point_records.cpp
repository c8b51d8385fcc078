/*
 * Converts point rings to and from a compact binary record and JSON, and checks small numeric
 * parts of records. The binary writer and reader are mirror images: both carry the previous point
 * along from (0, 0), so any change to the order or arithmetic of one must be made in the other.
 * The JSON reader accepts more than the writer produces and brings floating-point coordinates into
 * the 64-bit range.
 */
#include "geometry/point_records.h"

#include <cmath>
#include <stdexcept>

#include "base/kvx_stream.h"
#include "base/varint.h"

namespace velt {

// The points (5, 7), (8, 3) are written as 2, 5, 7, 3, -4. Differences wrap modulo 2^64, so even
// two coordinates at opposite ends of the range are restored exactly by the reader's wrapping_add.
void write_point_list(ByteBuffer& out, const Ring& points) {
    write_varint(out, points.size());
    IntVec2 previous{0, 0};
    for (const IntVec2& p : points) {
        write_signed_varint(out, wrapping_sub(p[0], previous[0]));
        write_signed_varint(out, wrapping_sub(p[1], previous[1]));
        previous = p;
    }
}

Ring read_point_list(KvxStream& stream, ErrorHandler& error) {
    Ring points;
    uint64_t count = stream.read_varint();
    // This has to come before reserve, or a corrupt count could ask for a huge allocation.
    if (!stream.check_count(count, 2, error)) return points;
    points.reserve(count);
    IntVec2 previous{0, 0};
    // A failure inside a pair is noticed only at the next test, so after a failed read the list is
    // partial; the stream's state tells.
    for (uint64_t i = 0; i < count && !stream.input.failed(); ++i) {
        int64_t dx = stream.read_signed_varint();
        int64_t dy = stream.read_signed_varint();
        previous = {wrapping_add(previous[0], dx), wrapping_add(previous[1], dy)};
        points.push_back(previous);
    }
    return points;
}

nlohmann::json point_list_to_json(const Ring& points) {
    nlohmann::json array = nlohmann::json::array();
    array.get_ref<nlohmann::json::array_t&>().reserve(2 * points.size());
    for (const IntVec2& p : points) {
        array.push_back(p[0]);
        array.push_back(p[1]);
    }
    return array;
}

namespace {
// Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
int64_t json_coordinate(const nlohmann::json& value) {
    if (value.is_number_float()) {
        double v = value.get<double>();
        // Only NaN differs from itself. It and values from 2^63 up must be caught before the cast,
        // which is undefined for them.
        if (!(v == v)) return 0;
        if (v >= 9.2233720368547758e18) return INT64_MAX;
        if (v <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<int64_t>(v);
    }
    return value.get<int64_t>();  // a non-number raises the library's type error
}
}  // namespace

Ring point_list_from_json(const nlohmann::json& value) {
    Ring points;
    if (!value.is_array() || value.empty()) return points;
    // The first element decides the form for the whole array; a pair with fewer than two elements
    // makes at() throw.
    if (value[0].is_array()) {
        points.reserve(value.size());
        for (const nlohmann::json& pair : value) points.push_back({json_coordinate(pair.at(0)), json_coordinate(pair.at(1))});
        return points;
    }
    points.reserve(value.size() / 2);
    // An unpaired last number is ignored: [1, 2, 3] gives the single point (1, 2).
    for (size_t i = 0; i + 1 < value.size(); i += 2)
        points.push_back({json_coordinate(value[i]), json_coordinate(value[i + 1])});
    return points;
}


IntVec2 json_to_int_pair(const nlohmann::json& value) {
    int64_t x = json_to_int64(value.at(0));
    int64_t y = json_to_int64(value.at(1));
    return {x, y};
}

// Stops at the first bad value, so one call reports at most one error.
bool finite_factors(std::initializer_list<double> values, ErrorHandler& error) {
    for (double value : values) {
        if (!std::isfinite(value)) {
            error.error("Angles and magnifications must be finite numbers.");
            return false;
        }
    }
    return true;
}

}  // namespace velt
