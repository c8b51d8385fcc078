#pragma once
// User units and database units: layout coordinates are 64-bit integers of 1e-5 user units.
// Every scale between the two goes through these, so that no other file writes the factor out.
#include <cstdint>

namespace velt {

// Database units per user unit.
constexpr double database_units = 100000.0;

// A database value in user units: the nearest double to value / 100000 (multiplying by 1e-5
// instead is off in the last bit for most values, 300000 would read as 3.0000000000000004).
constexpr double to_user(double database_value) { return database_value / database_units; }
constexpr double to_user(int64_t database_value) { return static_cast<double>(database_value) / database_units; }

// A database value times 1e-5, for the texts and pages whose user values are that product (it
// differs from to_user in the last bit, which shows in some printed digits).
constexpr double times_user_unit(int64_t database_value) { return static_cast<double>(database_value) * 1e-5; }

// A user value in database units, before any rounding.
constexpr double to_database(double user_value) { return user_value * database_units; }

}  // namespace velt
