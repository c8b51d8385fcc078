#pragma once
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "base/byte_stream.h"
#include "base/json_records.h"
#include "base/error_handler.h"
#include "geometry/vector.h"

// Pieces shared by the records of the planar structures and paths.
namespace velt {

class KvxStream;

// Native point list: varint count, then per point the differences to the previous point as two
// signed varints (x before y), starting from (0, 0).
void write_point_list(ByteBuffer& out, const Ring& points);
// Reads a point list; an impossible count fails the stream with an error and gives an empty list.
Ring read_point_list(KvxStream& stream, ErrorHandler& error);

// JSON point list: flat array x0, y0, x1, y1, ...; an array of [x, y] pairs is accepted when
// reading, and anything that is not an array reads as an empty list.
nlohmann::json point_list_to_json(const Ring& points);
Ring point_list_from_json(const nlohmann::json& value);

// The first two elements of an array, read by json_to_int64.
IntVec2 json_to_int_pair(const nlohmann::json& value);

// Angles and magnifications of a record must be finite, as the constructors require: false,
// with "Angles and magnifications must be finite numbers." reported, when one is not.
bool finite_factors(std::initializer_list<double> values, ErrorHandler& error);

}  // namespace velt
