#pragma once
// Number members of the technology records' JSON objects. Integers convert as the JSON library
// converts them; a floating value is truncated toward zero first, and one that the field cannot
// hold (out of range, NaN, infinite) throws std::out_of_range naming the key, so no undefined
// conversion happens on untrusted input. A member of another kind throws the library's error.
#include <cstdint>
#include <nlohmann/json.hpp>

namespace velt {

// Signed 64-bit fields read through json_to_int64 of geometry/point_records.h.
// A 32-bit unsigned field ("layer", "num_modes", ...).
uint32_t json_to_uint32(const nlohmann::json& value, const char* key);
// The low 8 bits of a number or boolean (colour bytes); a floating value is truncated first.
uint8_t json_to_low_byte(const nlohmann::json& value, const char* key);
// The array member `key` (checked access); a member of another kind throws the library's own
// type error ("type must be array, but is ...").
const nlohmann::json& json_array_member(const nlohmann::json& value, const char* key);

}  // namespace velt
