/*
 * Turns property bags, areas and placements into byte strings that can be compared or hashed as
 * keys, and a content key into a cell name. Everything is built from fixed-width integers,
 * length-prefixed texts and type bytes, so neighbouring fields cannot run into each other. The
 * area and placement keys both end with the string of their properties. Changing the order or
 * width of a field changes the keys, and with them the names hashed from them.
 */
#include "layout/compaction_keys.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <variant>

#include "base/properties.h"

namespace velt::layout {

namespace {

// Compares by bit pattern, not by value: 0.0 and -0.0 give different keys.
void append_double(std::string& out, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    append_key_integer(out, bits);
}

// The length in front keeps "ab" + "c" apart from "a" + "bc".
void append_text(std::string& out, const std::string& text) {
    append_key_integer(out, text.size());
    out += text;
}

// The leading type byte keeps the integer 1 and the real 1.0 distinct; without it, an integer
// could also equal the bit pattern of a real.
void append_scalar(std::string& out, const PropertyScalar& value) {
    if (const int64_t* integer = std::get_if<int64_t>(&value)) {
        out += char(0);
        append_key_integer(out, uint64_t(*integer));
    } else if (const double* real = std::get_if<double>(&value)) {
        out += char(1);
        append_double(out, *real);
    } else {
        out += char(2);
        append_text(out, std::get<std::string>(value));
    }
}

}  // namespace

void append_key_integer(std::string& out, uint64_t value) {
    // Most significant byte first, as one 8-byte store.
    const uint64_t big_endian = std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
    char bytes[8];
    std::memcpy(bytes, &big_endian, 8);
    out.append(bytes, 8);
}

std::string properties_key_string(const std::shared_ptr<Properties>& properties) {
    std::string out;
    if (!properties) {
        append_key_integer(out, 0);
        return out;
    }
    std::vector<const Properties::Map::value_type*> entries;
    entries.reserve(properties->entries.size());
    for (const auto& entry : properties->entries) entries.push_back(&entry);
    // Sorting makes the key independent of the order in which the container yields its entries.
    // Pointers are sorted, so no name or value is copied.
    std::sort(entries.begin(), entries.end(), [](auto a, auto b) { return a->first < b->first; });
    append_key_integer(out, entries.size());
    for (const auto* entry : entries) {
        append_text(out, entry->first);
        append_key_integer(out, entry->second.size());
        for (const PropertyValue& value : entry->second) {
            if (const auto* array = std::get_if<std::vector<PropertyScalar>>(&value)) {
                // The byte 3 separates an array of one item from the bare scalar, whose type byte
                // is 0, 1 or 2.
                out += char(3);
                append_key_integer(out, array->size());
                for (const PropertyScalar& item : *array) append_scalar(out, item);
            } else if (const auto* integer = std::get_if<int64_t>(&value)) {
                append_scalar(out, *integer);
            } else if (const auto* real = std::get_if<double>(&value)) {
                append_scalar(out, *real);
            } else {
                append_scalar(out, std::get<std::string>(value));
            }
        }
    }
    return out;
}

std::string area_key_string(bool is_rectangle, bool is_circle, const Layer& layer, const std::vector<IntVec2>& points,
                            const std::shared_ptr<Properties>& properties) {
    std::string out;
    // Two flag bytes and three 8-byte integers make 26, then 16 per point; the properties may
    // still grow the string.
    out.reserve(26 + 16 * points.size());
    out += char(is_rectangle ? 1 : 0);
    out += char(is_circle ? 1 : 0);
    append_key_integer(out, layer.layer);
    append_key_integer(out, layer.datatype);
    // Points are kept in the given order, so the same outline started at another vertex is another
    // key.
    append_key_integer(out, points.size());
    for (const IntVec2& p : points) {
        append_key_integer(out, uint64_t(p[0]));
        append_key_integer(out, uint64_t(p[1]));
    }
    out += properties_key_string(properties);
    return out;
}

std::string placement_key_string(const std::string& name, double rotation, double magnification, bool x_reflection,
                                 const std::shared_ptr<Properties>& properties) {
    std::string out;
    out += char(2);
    append_text(out, name);
    append_double(out, rotation);
    append_double(out, magnification);
    out += char(x_reflection ? 1 : 0);
    out += properties_key_string(properties);
    return out;
}

std::string composite_cell_name(std::string_view content_key) {
    uint64_t hash = 0x14650fb0739d0383ULL;
    // The bytes are read as unsigned because a negative char would be sign-extended and flip the
    // upper bits of the hash as well. The multiplication wraps modulo 2^64.
    for (unsigned char byte : content_key) hash = (hash ^ byte) * 0x100000001b3ULL;
    static const char digits[] = "0123456789abcdef";
    std::string name = "_KELVARA_COMPACT_";
    // Highest digit first with leading zeros kept, so the names all have the same length.
    for (int shift = 60; shift >= 0; shift -= 4) name += digits[(hash >> shift) & 0xf];
    return name;
}

}  // namespace velt::layout
