/*
 * Writes and reads property bags in two forms, the native stream record and the JSON object. In
 * both, a bag is a sequence of names with their lists, and each value carries its own kind: a
 * leading byte in the stream, a "variant" name in JSON. Writers and readers come in pairs that
 * must change together. Stream readers signal trouble through the stream and the error handler,
 * while JSON readers also let exceptions pass to their caller. A static object registers the JSON
 * reader with the store.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"

namespace velt {

namespace {

constexpr uint8_t properties_version = 1;

// Gives the reader the signature that the loader template expects; a bag refers to no other stored
// object, so the store goes unused.
std::shared_ptr<Properties> from_store_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    return Properties::from_json(value, error);
}

// Top-level Properties of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Properties, &from_store_json> properties_loader(PropertiesTag);

void write_scalar(ByteBuffer& out, const PropertyScalar& scalar) {
    // The kind byte is the variant index plus one: an int64 (index 0) is written as 1, a byte
    // string (index 2) as 3. Reordering the alternatives would change the stored format.
    write_byte(out, static_cast<uint8_t>(scalar.index() + 1));
    switch (scalar.index()) {
        case 0: write_signed_varint(out, std::get<0>(scalar)); break;
        case 1: write_double(out, std::get<1>(scalar)); break;
        default: write_string(out, std::get<2>(scalar));
    }
}

void write_value(ByteBuffer& out, const PropertyValue& value) {
    switch (value.index()) {
        // The alternative converts to a temporary PropertyScalar, so a plain value and an array
        // element get the same bytes.
        case 0: write_scalar(out, std::get<0>(value)); break;
        case 1: write_scalar(out, std::get<1>(value)); break;
        case 2: write_scalar(out, std::get<2>(value)); break;
        default: {
            const auto& array = std::get<3>(value);
            // Kind 4 is followed by the element count, and each element then has its own kind
            // byte. The integers 7 and 8 give 4, the count 2, then 1 and 7, 1 and 8.
            write_byte(out, 4);
            write_varint(out, array.size());
            for (const PropertyScalar& scalar : array) write_scalar(out, scalar);
        }
    }
}

// Kind bytes 1..3 with their payload; any other kind reads as the integer 0 with no payload.
PropertyScalar read_scalar(KvxStream& stream, uint8_t kind) {
    switch (kind) {
        case 1: return stream.read_signed_varint();
        case 2: return stream.read_double();
        case 3: return stream.read_string();
        default: return int64_t{0};
    }
}

}  // namespace

// Needs a non-null pointer, which it dereferences at once. Entries go out in the map's iteration
// order, so equal bags may be written in different orders.
void Properties::write_kvx(KvxStream& stream, ByteBuffer& out,
                           const std::shared_ptr<Properties>& properties, ErrorHandler& error) {
    stream.write_base(out, *properties, properties_version, error);
    write_varint(out, properties->entries.size());
    for (const auto& [key, list] : properties->entries) {
        write_string(out, key);
        write_varint(out, list.size());
        for (const PropertyValue& value : list) write_value(out, value);
    }
}

PropertyValue read_property_value(KvxStream& stream, ErrorHandler& error) {
    uint8_t kind = stream.read_byte();
    if (kind >= 1 && kind <= 3) {
        PropertyScalar scalar = read_scalar(stream, kind);
        // The two variants are different types, so the visit unpacks the scalar and wraps it again
        // in the wider one.
        return std::visit([](auto&& v) -> PropertyValue { return v; }, std::move(scalar));
    }
    // Kind 0 or anything above 4 consumes just the kind byte and yields the integer 0, without an
    // error from here.
    if (kind != 4) return int64_t{0};
    uint64_t count = stream.read_varint();
    std::vector<PropertyScalar> array;
    // The count comes from the stream, so it is checked before the reserve: a refused count
    // allocates nothing and gives an empty array.
    if (!stream.check_count(count, 1, error)) return array;
    array.reserve(count);
    // Stops at the first failed read instead of running through the whole count. The array may
    // then be short, so the caller has to check the stream before using it.
    for (uint64_t i = 0; i < count && !stream.input.failed(); ++i)
        array.push_back(read_scalar(stream, stream.read_byte()));
    return array;
}

std::shared_ptr<Properties> Properties::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> own;  // read and dropped: a Properties has none of its own
    if (!stream.read_base(PropertiesTag, properties_version, own, error)) return nullptr;
    Map entries;
    uint64_t count = stream.read_varint();
    if (!stream.check_count(count, 2, error)) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        std::string key = stream.read_text();
        uint64_t values = stream.read_varint();
        if (!stream.check_count(values, 1, error)) return nullptr;
        PropertyList list;
        list.reserve(values);
        for (uint64_t j = 0; j < values && !stream.input.failed(); ++j)
            list.push_back(read_property_value(stream, error));
        // Leaves before the entry is stored, so a list cut short by a failed read never enters the
        // map.
        if (stream.input.failed() || error.failed()) break;
        // When a name occurs twice, emplace keeps the first list and drops the later one.
        entries.emplace(std::move(key), std::move(list));
    }
    // Null stands for a bag without entries as well as for a failed read; the error handler tells
    // them apart. The JSON reader differs here, returning an empty bag for empty data.
    if (stream.truncated(error) || error.failed() || entries.empty()) return nullptr;
    auto result = std::make_shared<Properties>();
    result->entries = std::move(entries);
    return result;
}

// Names the kind beside the value, so that the reader need not infer it from the JSON number: the
// integer 5 becomes {"variant": "int64", "value": 5}.
nlohmann::json property_scalar_to_json(const PropertyScalar& scalar) {
    switch (scalar.index()) {
        case 0: return {{"variant", "int64"}, {"value", std::get<0>(scalar)}};
        case 1: return {{"variant", "double"}, {"value", std::get<1>(scalar)}};
        default:
            return {{"variant", "string"},
                    {"value", nlohmann::json(std::get<2>(scalar))}};
    }
}

nlohmann::json property_value_to_json(const PropertyValue& value) {
    switch (value.index()) {
        case 0: return property_scalar_to_json(std::get<0>(value));
        case 1: return property_scalar_to_json(std::get<1>(value));
        case 2: return property_scalar_to_json(std::get<2>(value));
        default: {
            nlohmann::json array = nlohmann::json::array();
            for (const PropertyScalar& scalar : std::get<3>(value))
                array.push_back(property_scalar_to_json(scalar));
            // Elements keep their own variant objects inside "value", so an array can mix
            // integers, doubles and strings.
            return {{"variant", "array"}, {"value", std::move(array)}};
        }
    }
}

nlohmann::json Properties::to_json(const std::shared_ptr<Properties>& properties) {
    return properties ? to_json(*properties) : nlohmann::json(nullptr);
}

nlohmann::json Properties::to_json(const Properties& properties) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& [key, list] : properties.entries) {
        nlohmann::json values = nlohmann::json::array();
        for (const PropertyValue& value : list) values.push_back(property_value_to_json(value));
        data.push_back({{"name", key}, {"values", std::move(values)}});
    }
    // The reader checks "type" before it touches "data", so the tag here must stay the one it
    // expects.
    return {{"data", std::move(data)}, {"type", int(PropertiesTag)}, {"type_version", "0.0"}};
}

namespace {
// Throws when a needed member is missing or a string member has the wrong type. An unknown variant
// gives the integer 0 without looking at "value"; "array" counts as unknown here, since arrays
// hold scalars alone.
PropertyScalar scalar_from_json(const nlohmann::json& item) {
    std::string variant = item.at("variant").get<std::string>();
    if (variant == "int64") return json_to_int64(item.at("value"));
    if (variant == "double") return json_to_double(item.at("value"));
    if (variant == "string") return item.at("value").get<std::string>();
    return int64_t{0};
}
}  // namespace

// Takes the same scalar names as the array element reader, plus "array"; a new scalar kind has to
// be added to both.
PropertyValue property_value_from_json(const nlohmann::json& value) {
    std::string variant = value.at("variant").get<std::string>();
    if (variant == "int64") return json_to_int64(value.at("value"));
    if (variant == "double") return json_to_double(value.at("value"));
    if (variant == "string") return value.at("value").get<std::string>();
    if (variant == "array") {
        std::vector<PropertyScalar> array;
        for_each_json_item(value.at("value"),
                           [&](const nlohmann::json& item) { array.push_back(scalar_from_json(item)); });
        return array;
    }
    return int64_t{0};
}

std::shared_ptr<Properties> Properties::from_json(const nlohmann::json& value, ErrorHandler& error) {
    if (!expect_json_type(value, PropertiesTag, error)) return nullptr;
    auto result = std::make_shared<Properties>();
    for_each_json_item(value.at("data"), [&](const nlohmann::json& item) {
        std::string key = item.at("name").get<std::string>();
        PropertyList list;
        for_each_json_item(item.at("values"), [&](const nlohmann::json& v) {
            list.push_back(property_value_from_json(v));
        });
        // As in the stream reader, the first of two entries with the same name wins.
        result->entries.emplace(std::move(key), std::move(list));
    });
    return result;
}

void read_json_properties(const nlohmann::json& record, std::shared_ptr<Properties>& slot, ErrorHandler& error) {
    const nlohmann::json& own = record.at("properties");
    // A missing "properties" member throws at the lookup above, unlike an explicit null. A record
    // of the wrong type makes the slot null, replacing what it held.
    if (!own.is_null()) slot = Properties::from_json(own, error);
}

}  // namespace velt
