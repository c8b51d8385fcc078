/*
 * Stores a time-domain model and brings it back, as a record in a binary stream or as a JSON
 * value. Both forms hold the matrix, the time step, the properties and the history as named lists,
 * while paths, coefficients and step tables are left out because the constructor derives them from
 * the matrix and the time step. The two readers take the same route: matrix, history lists, a
 * check of the line lengths, then the constructor that restores the history. A reader can fail in
 * two ways, by returning null or by throwing, so callers must expect both.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/varint.h"
#include "circuit/pole_residue_matrix.h"
#include "timedomain/time_domain_model.h"

namespace velt {

namespace {

// Top-level time-domain models of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<TimeDomainModel> time_domain_model_top_level_loader(TimeDomainModelTag);
// Handed to both write_base and read_base, so the writer and the reader of the stream record agree
// on one number. The JSON form carries its own version text.
constexpr uint8_t time_domain_model_version = 0;

using Complex = TimeDomainModel::Complex;

// The two doubles per value are what the 16 in read_model_values counts on; the layouts must
// change together.
void write_model_values(ByteBuffer& out, const std::vector<Complex>& values) {
    write_varint(out, values.size());
    for (const Complex& v : values) {
        write_double(out, v.real());
        write_double(out, v.imag());
    }
}

// A value count and its values; false (reported) when the stream ends inside them.
bool read_model_values(KvxStream& stream, std::vector<Complex>& values, ErrorHandler& error) {
    const uint64_t count = stream.read_varint();
    // The count is tested before the resize, so a damaged one cannot ask for a huge allocation:
    // 1000 values need 16000 bytes still in the stream.
    if (stream.truncated(error) || !stream.check_count(count, 16, error)) return false;
    values.resize(count);
    for (Complex& v : values) {
        // The real part gets its own statement because C++ does not fix the order in which call
        // arguments are evaluated; two reads inside one call could swap the parts.
        const double re = stream.read_double();
        v = Complex(re, stream.read_double());
    }
    // The loop reads without testing, so a stream that ends midway shows up here. `values` may
    // then be partly filled, and the callers drop it.
    return !stream.truncated(error);
}

nlohmann::json model_values_json(const std::vector<Complex>& values) {
    nlohmann::json list = nlohmann::json::array();
    for (const Complex& v : values) list.push_back({v.real(), v.imag()});
    return list;
}

std::vector<Complex> model_values_from_json(const nlohmann::json& list) {
    std::vector<Complex> values;
    // A value that is not an array, or a pair with fewer than two elements, makes the JSON library
    // throw; elements after the second are ignored.
    for (const nlohmann::json& pair : list.get_ref<const nlohmann::json::array_t&>())
        values.emplace_back(json_to_double(pair.at(0)), json_to_double(pair.at(1)));
    return values;
}

// A record written by a model holds every delay line in full, so lines longer than the longest
// list stored come from damaged data: they are refused before anything is made for them.
void check_stored_lines(const PoleResidueMatrix& matrix, double time_step, const TimeDomainModel::OutputMap& outputs) {
    size_t stored = 0;
    for (const auto& [names, values] : outputs) stored = std::max(stored, values.size());
    // The bound is the longest list of any pair, not the list of the path concerned. If the matrix
    // needs a line of 6 values and the longest list has 4, this throws; a model without lines
    // needs 0 and passes even with no lists.
    if (TimeDomainModel::longest_line(matrix, time_step) > stored)
        throw std::runtime_error("Invalid TimeDomainModel data.");
}

}  // namespace

void TimeDomainModel::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<TimeDomainModel>& model,
                                ErrorHandler& error) {
    const TimeDomainModel& m = *model;
    // The matrix record goes first (once per matrix) so that this record can refer to it.
    const uint64_t matrix_location = stream.write_object(m.pole_residue_matrix, error);
    // Leaves before anything is added to `out`, so a failed matrix leaves no partial record there.
    if (error.failed()) return;
    stream.write_base(out, m, time_domain_model_version, error);
    write_varint(out, matrix_location);
    write_double(out, m.time_step);
    // The maps are sorted by name, so the order of entries does not depend on the order of keys in
    // the model.
    const StateMap states = m.state_map();
    write_varint(out, states.size());
    for (const auto& [key, values] : states) {
        write_string(out, key);
        write_model_values(out, values);
    }
    const OutputMap outputs = m.output_map();
    write_varint(out, outputs.size());
    for (const auto& [names, values] : outputs) {
        write_string(out, names.first);
        write_string(out, names.second);
        write_model_values(out, values);
    }
}

std::shared_ptr<TimeDomainModel> TimeDomainModel::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(TimeDomainModelTag, time_domain_model_version, properties, error)) return nullptr;
    const uint64_t matrix_location = stream.read_varint();
    if (stream.truncated(error)) return nullptr;
    auto matrix = read_required<PoleResidueMatrix>(stream, matrix_location, "PoleResidueMatrix", error);
    if (!matrix) return nullptr;
    const double time_step = stream.read_double();
    // Counts are checked against what is left of the input before anything is kept: a state entry
    // takes at least a key length and a value count, an output entry two name lengths and a count.
    const uint64_t state_count = stream.read_varint();
    if (stream.truncated(error) || !stream.check_count(state_count, 2, error)) return nullptr;
    StateMap states;
    for (uint64_t i = 0; i < state_count; ++i) {
        std::string key = stream.read_string();
        if (stream.truncated(error)) return nullptr;
        std::vector<Complex> values;
        if (!read_model_values(stream, values, error)) return nullptr;
        // A key that occurs twice keeps its last list.
        states[std::move(key)] = std::move(values);
    }
    const uint64_t output_count = stream.read_varint();
    if (stream.truncated(error) || !stream.check_count(output_count, 3, error)) return nullptr;
    OutputMap outputs;
    for (uint64_t i = 0; i < output_count; ++i) {
        std::string input = stream.read_string();
        std::string output = stream.read_string();
        // One test covers both names, before either is used as a map key.
        if (stream.truncated(error)) return nullptr;
        std::vector<Complex> values;
        if (!read_model_values(stream, values, error)) return nullptr;
        outputs[{std::move(input), std::move(output)}] = std::move(values);
    }
    // Must come before the next statement, which moves `matrix` away and builds the delay lines.
    check_stored_lines(*matrix, time_step, outputs);
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix), time_step, states, outputs);
    model->properties = std::move(properties);
    return model;
}

nlohmann::json TimeDomainModel::to_json(const TimeDomainModel& model, Store& store, ErrorHandler& error) {
    nlohmann::json states = nlohmann::json::array();
    for (const auto& [key, values] : model.state_map()) states.push_back({key, model_values_json(values)});
    nlohmann::json outputs = nlohmann::json::array();
    // An entry reads [["a", "b"], [[1.0, 0.0]]]. The JSON library makes an object of a brace list
    // whose elements are all two-element arrays starting with a string; the value list starts with
    // a number pair or is empty, so the entry stays an array.
    for (const auto& [names, values] : model.output_map())
        outputs.push_back({{names.first, names.second}, model_values_json(values)});
    return {{"type", int(TimeDomainModelTag)},
            {"type_version", "0.0"},
            {"pole_residue_matrix", PoleResidueMatrix::to_json(*model.pole_residue_matrix, store, error)},
            {"state", std::move(states)},
            {"output", std::move(outputs)},
            {"time_step", model.time_step},
            {"properties", Properties::to_json(model.properties)}};
}

// A wrong type or an unreadable matrix gives null, whereas a missing field or a list of the wrong
// shape throws.
std::shared_ptr<TimeDomainModel> TimeDomainModel::from_json(const nlohmann::json& value, Store& store,
                                                            ErrorHandler& error) {
    if (!value.is_object()) throw std::runtime_error("Expected a JSON object for type 'TimeDomainModel'.");
    if (!expect_json_type(value, TimeDomainModelTag, error)) return nullptr;
    auto matrix = PoleResidueMatrix::from_json(value.at("pole_residue_matrix"), store, error);
    if (!matrix) return nullptr;
    StateMap states;
    for (const nlohmann::json& entry : value.at("state").get_ref<const nlohmann::json::array_t&>())
        states[entry.at(0).get<std::string>()] = model_values_from_json(entry.at(1));
    OutputMap outputs;
    for (const nlohmann::json& entry : value.at("output").get_ref<const nlohmann::json::array_t&>()) {
        const nlohmann::json& names = entry.at(0);
        outputs[{names.at(0).get<std::string>(), names.at(1).get<std::string>()}] =
            model_values_from_json(entry.at(1));
    }
    const double time_step = json_to_double(value.at("time_step"));
    check_stored_lines(*matrix, time_step, outputs);
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix), time_step, states, outputs);
    read_json_properties(value, model->properties, error);
    return model;
}

}  // namespace velt
