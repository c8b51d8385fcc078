/*
 * Converts JSON numbers to narrow unsigned fields without undefined casts. Floating values are
 * truncated and checked first; json_to_uint32 refuses what does not fit, while json_to_low_byte
 * wraps it.
 */
#include "technology/json_numbers.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace velt {

namespace {
[[noreturn]] void out_of_range(const char* key) {
    throw std::out_of_range(std::string("Number out of range for '") + key + "'.");
}

// The truncated value of a floating member, checked against [low, high).
double truncated(const nlohmann::json& value, double low, double high, const char* key) {
    double number = std::trunc(value.get<double>());
    // The negated form also catches NaN, which fails both comparisons. A value of -0.5 truncates
    // to zero and passes.
    if (!(number >= low && number < high)) out_of_range(key);
    return number;
}
}  // namespace

uint32_t json_to_uint32(const nlohmann::json& value, const char* key) {
    if (value.is_number_float()) return static_cast<uint32_t>(truncated(value, 0.0, 4294967296.0, key));
    // An integer outside the range is refused, never wrapped.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > UINT32_MAX) out_of_range(key);
        return static_cast<uint32_t>(value.get<uint64_t>());
    }
    // Reached by negative integers and by members that are not numbers, for which get throws.
    const int64_t number = value.get<int64_t>();
    if (number < 0 || number > int64_t(UINT32_MAX)) out_of_range(key);
    return static_cast<uint32_t>(number);
}

uint8_t json_to_low_byte(const nlohmann::json& value, const char* key) {
    if (value.is_number_float()) {
        double number = std::trunc(value.get<double>());
        if (!std::isfinite(number)) out_of_range(key);
        // 300.7 becomes 300 and then 44; -1.5 becomes -1 and, after adding 256, 255.
        double low = std::fmod(number, 256.0);
        if (low < 0) low += 256.0;
        return static_cast<uint8_t>(low);
    }
    // Handled apart because the library's 64-bit conversion refuses booleans.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return static_cast<uint8_t>(value.get<uint64_t>());
    return static_cast<uint8_t>(value.get<int64_t>());
}

const nlohmann::json& json_array_member(const nlohmann::json& value, const char* key) {
    const nlohmann::json& member = value.at(key);
    // Called only for the exception it throws.
    if (!member.is_array()) (void)member.get<std::vector<nlohmann::json>>();
    return member;
}

}  // namespace velt
