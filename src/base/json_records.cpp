/*
 * Turns JSON values into type tags, integers, flags and doubles, testing the range before each
 * narrowing cast because an out-of-range cast would give a wrong or undefined value. Values that
 * do not fit end in exceptions, so a caller needs a handler around these calls; a type mismatch
 * alone goes to the error handler, with a false result.
 */
#include "base/json_records.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/error_handler.h"
#include "base/type_tag.h"

namespace velt {

uint8_t json_type_tag(const nlohmann::json& value) { return json_tag(value.at("type")); }

bool expect_json_type(const nlohmann::json& value, uint8_t expected, ErrorHandler& error) {
    // A record without a "type" member throws here instead of returning false.
    const uint8_t tag = json_type_tag(value);
    if (tag == expected) return true;
    error.error("Expected type '" + type_name(expected) + "', found '" + type_name(tag) + "'.");
    return false;
}

uint8_t json_tag(const nlohmann::json& type) {
    // A one-byte number (a fraction is cut off) is a tag, which names a type of the table or
    // none; any other number is refused, never wrapped onto a type it does not name.
    auto refuse = [&]() -> uint8_t {
        throw std::runtime_error("Type tag " + type.dump() + " names no known type: invalid or corrupted file.");
    };
    if (type.is_number_float()) {
        const double number = std::trunc(type.get<double>());
        // Truncation comes first, so 255.9 passes as 255 and 256.0 is refused. The negated test
        // also catches NaN, for which both comparisons are false.
        if (!(number >= 0 && number < 256)) return refuse();
        return static_cast<uint8_t>(number);
    }
    if (type.is_number_unsigned()) {
        if (type.get<uint64_t>() > 255) return refuse();
        return static_cast<uint8_t>(type.get<uint64_t>());
    }
    const int64_t number = type.get<int64_t>();
    if (number < 0 || number > 255) return refuse();
    return static_cast<uint8_t>(number);
}

int64_t json_to_int64(const nlohmann::json& value) {
    // Converting to int64 is a plain cast in the library: without this test 2^63 would come back
    // as -2^63.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
        throw std::out_of_range("Number out of range for an integer coordinate.");
    if (!value.is_number_float()) return value.get<int64_t>();
    double number = std::trunc(value.get<double>());
    if (!(number >= -9.2233720368547758e18 && number < 9.2233720368547758e18))
        throw std::out_of_range("Number out of range for an integer coordinate.");
    return static_cast<int64_t>(number);
}

bool bool_from_json(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() <= 1) return value.get<uint64_t>() == 1;
    } else if (value.is_number_integer()) {
        // Parsed non-negative integers are stored as unsigned, so this branch takes negatives and
        // values built from signed integers.
        int64_t v = value.get<int64_t>();
        if (v == 0 || v == 1) return v == 1;
    }
    throw std::runtime_error("Expected integer 0 or 1.");
}

double json_to_double(const nlohmann::json& value) {
    if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
    return value.get<double>();
}

}  // namespace velt
