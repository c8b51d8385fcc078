/*
 * Saves and loads matching groups in a binary and a JSON form. The binary fields carry no names,
 * so read_kvx has to take them in exactly the order write_kvx puts them out, while JSON is read by
 * key. Objective and bends are raw bytes in the binary form and names in JSON. The index is a
 * separate object reached by its location in the binary form, and nested in place in JSON. The
 * readers check form only; the group's invariants are the business of validate.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "core/interpolator.h"
#include "routing/matching/path_length_matching.h"

namespace velt {

namespace {

// Passed to both write_base and read_base, so the two sides have to change together. The JSON form
// carries its own version text.
constexpr uint8_t path_length_matching_version = 0;

template <size_t N>
uint8_t matching_record_code_of_text(const std::string& text, const char* const (&names)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (text == names[i]) return static_cast<uint8_t>(i);
    // Unknown text falls back to code 0, which is Length for an objective and Free for bends,
    // without an error.
    return 0;
}

// A code beyond the table is written as the first name, so the JSON holds a name the reader knows.
// This differs from objective_name and bends_name, which give "" there.
template <size_t N>
const char* matching_record_text_of_code(const char* const (&names)[N], uint8_t code) {
    return code < N ? names[code] : names[0];
}

// Reads a count of f64 values, checked against the input left before anything is reserved.
bool matching_record_read_doubles(KvxStream& stream, std::vector<double>& out, ErrorHandler& error) {
    const uint64_t count = stream.read_varint();
    // The count is used only after the stream is known to have held all of it, and 8 is the size
    // in bytes of one value. Resizing before these checks would let a damaged count request a huge
    // allocation.
    if (stream.truncated(error) || !stream.check_count(count, 8, error)) return false;
    out.resize(count);
    for (double& value : out) value = stream.read_double();
    return !stream.truncated(error);
}

// The counterpart of matching_record_read_doubles: the count first, then the values, so an empty
// vector is just a count of 0.
void matching_record_write_doubles(ByteBuffer& out, const std::vector<double>& values) {
    write_varint(out, values.size());
    for (double value : values) write_double(out, value);
}

// Top-level objects of this class in a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<PathLengthMatching> path_length_matching_loader(PathLengthMatchingTag);

}  // namespace

void PathLengthMatching::write_kvx(KvxStream& stream, ByteBuffer& out,
                                   const std::shared_ptr<PathLengthMatching>& matching, ErrorHandler& error) {
    const PathLengthMatching& self = *matching;
    // The index record goes first, so that this record can refer back to it.
    const uint64_t index_location = self.index ? stream.write_object(self.index, error) : 0;
    stream.write_base(out, self, path_length_matching_version, error);
    write_varint(out, self.nets.size());
    for (int64_t net : self.nets) write_signed_varint(out, net);
    matching_record_write_doubles(out, self.target);
    matching_record_write_doubles(out, self.offsets);
    write_byte(out, self.objective);
    // This flag tells the reader whether a location follows. Without an index the location is left
    // out altogether, and the frequency comes next.
    write_byte(out, self.index ? 1 : 0);
    if (self.index) write_varint(out, index_location);
    write_double(out, self.frequency);
    write_double(out, self.tolerance);
    write_byte(out, self.bends);
    write_double(out, self.min_gap);
    write_byte(out, self.strict ? 1 : 0);
}

// Returns null on failure, never a partly filled group. Truncation is tested before a value that
// was read sizes a vector or decides a branch; plain values are read in runs and tested once
// afterwards.
std::shared_ptr<PathLengthMatching> PathLengthMatching::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto result = std::make_shared<PathLengthMatching>();
    if (!stream.read_base(PathLengthMatchingTag, path_length_matching_version, result->properties, error))
        return nullptr;
    const uint64_t count = stream.read_varint();
    // A varint takes at least one byte, hence the 1: a count of 1000 with 10 bytes left cannot be
    // genuine.
    if (stream.truncated(error) || !stream.check_count(count, 1, error)) return nullptr;
    result->nets.resize(count);
    for (int64_t& net : result->nets) net = stream.read_signed_varint();
    if (stream.truncated(error)) return nullptr;
    if (!matching_record_read_doubles(stream, result->target, error) ||
        !matching_record_read_doubles(stream, result->offsets, error))
        return nullptr;
    result->objective = stream.read_byte();
    const bool has_index = stream.read_byte() != 0;
    // Covers the objective and the flag, and has to come before the branch, which would otherwise
    // act on a flag that was not in the input.
    if (stream.truncated(error)) return nullptr;
    if (has_index) {
        const uint64_t location = stream.read_varint();
        if (stream.truncated(error)) return nullptr;
        result->index = stream.read_object<Interpolator>(location, error, true, "Interpolator");
        // An index that was recorded but cannot be loaded fails the whole group, because returning
        // it without one would change what is matched.
        if (!result->index) return nullptr;
    }
    result->frequency = stream.read_double();
    result->tolerance = stream.read_double();
    result->bends = stream.read_byte();
    result->min_gap = stream.read_double();
    result->strict = stream.read_byte() != 0;
    // One test is enough for the last five fields, since nothing branches on them or is sized by
    // them.
    if (stream.truncated(error)) return nullptr;
    return result;
}

nlohmann::json PathLengthMatching::to_json(const PathLengthMatching& matching, Store& store, ErrorHandler& error) {
    // Stays JSON null when there is no index; from_json expects the key to be present and tests
    // for null.
    nlohmann::json index = nullptr;
    if (matching.index) index = Interpolator::to_json(*matching.index, store, error);
    return {
        {"type", static_cast<int>(PathLengthMatchingTag)},
        {"type_version", "0.0"},
        {"nets", matching.nets},
        {"target", matching.target},
        {"offsets", matching.offsets},
        {"objective", matching_record_text_of_code(objective_names, matching.objective)},
        {"index", std::move(index)},
        {"frequency", matching.frequency},
        {"tolerance", matching.tolerance},
        {"bends", matching_record_text_of_code(bends_names, matching.bends)},
        {"min_gap", matching.min_gap},
        {"strict", matching.strict},
        {"properties", Properties::to_json(matching.properties)},
    };
}

// Failures leave in two ways: a wrong type tag or an unreadable index returns null, while a
// missing key or a value of the wrong JSON type throws from the library's at and get. Every key
// read through at is therefore required, including those whose value is a default.
std::shared_ptr<PathLengthMatching> PathLengthMatching::from_json(const nlohmann::json& value, Store& store,
                                                                  ErrorHandler& error) {
    if (!expect_json_type(value, PathLengthMatchingTag, error)) return nullptr;
    auto result = std::make_shared<PathLengthMatching>();
    // Net indices are integers; a floating value is truncated, and one no int64 holds is refused.
    const nlohmann::json& nets = value.at("nets");
    if (!nets.is_array()) nets.get<std::vector<int64_t>>();  // the library's type error
    result->nets.reserve(nets.size());
    for (const nlohmann::json& net : nets) result->nets.push_back(json_to_int64(net));
    result->target = value.at("target").get<std::vector<double>>();
    result->offsets = value.at("offsets").get<std::vector<double>>();
    result->objective = matching_record_code_of_text(value.at("objective").get<std::string>(), objective_names);
    result->frequency = value.at("frequency").get<double>();
    result->tolerance = value.at("tolerance").get<double>();
    result->min_gap = value.at("min_gap").get<double>();
    result->bends = matching_record_code_of_text(value.at("bends").get<std::string>(), bends_names);
    result->strict = value.at("strict").get<bool>();
    const nlohmann::json& index = value.at("index");
    if (!index.is_null()) {
        result->index = Interpolator::from_json(index, store, error);
        if (!result->index) return nullptr;
    }
    read_json_properties(value, result->properties, error);
    return result;
}

}  // namespace velt
