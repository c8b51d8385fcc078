#pragma once
// User units and database units: layout coordinates are 64-bit integers of 1e-5 user units.
// Every scale between the two goes through these, so that no other file writes the factor out.
#include <cstdint>

#include "base/checked_math.h"

namespace velt {

// Database units per user unit, as an exact integer (the layout file units are exact ratios).
constexpr int64_t database_units_per_user_unit = 100000;

// Database units per user unit.
constexpr double database_units = static_cast<double>(database_units_per_user_unit);

// User units per database unit: the nearest double to 1e-5, the factor of times_user_unit.
constexpr double user_units_per_database_unit = 1e-5;

// Database units per metre: a user unit is a micrometre, so a database unit is 1e-11 m.
constexpr int64_t database_units_per_metre = database_units_per_user_unit * 1000000;

// A database value in user units: the nearest double to value / 100000 (multiplying by 1e-5
// instead is off in the last bit for most values, 300000 would read as 3.0000000000000004).
constexpr double to_user(double database_value) { return database_value / database_units; }
constexpr double to_user(int64_t database_value) { return static_cast<double>(database_value) / database_units; }

// A database value times 1e-5, for the texts, pages and solver geometry whose user values are
// that product. It differs from to_user in the last bit for most values, which shows in some
// printed digits; both forms stay so that every output keeps the values it has always had.
constexpr double times_user_unit(int64_t database_value) {
    return static_cast<double>(database_value) * user_units_per_database_unit;
}

// A user value in database units, before any rounding.
constexpr double to_database(double user_value) { return user_value * database_units; }

// User values to database integers, one function per rounding rule. Each is false, with `out`
// unchanged, when the value is not finite or its scaled value does not lie strictly within
// ±2^63; the module's converters (`python/module/converters.h`) add the messages.

// True when a scaled (database) value lies strictly within ±2^63; false for NaN.
constexpr bool database_value_in_range(double scaled) {
    return scaled > -9223372036854775808.0 && scaled < 9223372036854775808.0;
}

// Nearest integer, halves away from zero: coordinates and lengths.
inline bool to_database_rounded(double user_value, int64_t& out) {
    const double scaled = to_database(user_value);
    if (!database_value_in_range(scaled)) return false;
    out = nearest_int64(scaled);
    return true;
}

// One half added, then truncated toward zero: the width of the path constructor, which has
// always rounded so (it equals to_database_rounded on the non-negative values it takes).
inline bool to_database_half_up(double user_value, int64_t& out) {
    const double scaled = to_database(user_value);
    if (!database_value_in_range(scaled)) return false;
    out = static_cast<int64_t>(scaled + 0.5);
    return true;
}

}  // namespace velt
