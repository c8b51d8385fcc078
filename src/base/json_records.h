#pragma once
// Helpers of the JSON record readers of every class.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

namespace velt {

class Store;
struct ErrorHandler;

// A JSON number taken as a one-byte type tag: an integer, or a floating value truncated; a number
// no byte holds (negative, above 255, NaN or an infinity) throws std::runtime_error.
uint8_t json_tag(const nlohmann::json& number);
// The one-byte type tag of a JSON record's "type" member.
uint8_t json_type_tag(const nlohmann::json& value);
// True when a JSON record is of the type `expected`; otherwise false with the error "Expected type
// '<expected>', found '<its type>'.".
bool expect_json_type(const nlohmann::json& value, uint8_t expected, ErrorHandler& error);

// A JSON flag: the integer 0 or 1. Anything else (JSON booleans included) throws
// std::runtime_error "Expected integer 0 or 1.", which the store reports for the record.
bool bool_from_json(const nlohmann::json& value);

// A floating-point member: the JSON library writes NaN and infinities as null, so null reads as
// NaN; other non-numbers raise the library's type error.
double json_to_double(const nlohmann::json& value);
// JSON numbers of records: integers as they are, floating values truncated toward zero (a value
// outside the int64 range, or not finite, raises std::out_of_range); other JSON types raise the
// JSON library's type error.
int64_t json_to_int64(const nlohmann::json& value);

// The JSON record of a held object, null for none: its class's own `to_json` (the protocol of
// KELVARA_RECORD_ENTRY_POINTS).
template <class T>
nlohmann::json held_to_json(Store& store, const std::shared_ptr<T>& value, ErrorHandler& error) {
    if (!value) return nullptr;
    return T::to_json(*value, store, error);
}

// Iterates a JSON "array-like" member: array elements, object values in order, nothing for null,
// or the value itself.
template <class F>
void for_each_json_item(const nlohmann::json& value, F&& f) {
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) f(item);
    } else if (!value.is_null()) {
        f(value);
    }
}

}  // namespace velt
