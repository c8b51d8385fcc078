/*
 * Converts matrix frequencies and elements to and from a native byte stream and JSON. The native
 * form stores no length per element, so it depends on one value per frequency. The JSON reader
 * ends with element_lengths_match to enforce that, while the native reader sizes each element by
 * the frequency count, so what it reads matches by construction.
 */
#include "circuit/matrix_records.h"

#include "base/json_records.h"
#include "base/varint.h"

namespace velt {

bool element_lengths_match(const std::vector<double>& frequencies, const ElementMap& elements,
                           ErrorHandler& error) {
    for (const auto& [key, values] : elements) {
        if (values.size() != frequencies.size()) {
            error.error("Number of frequencies does not match the number of elements in ('" + key.first + "', '" +
                        key.second + "').");
            return false;
        }
    }
    return true;
}

// Lengths must match before the call: with 2 frequencies, an element of 3 values would make the
// reader take the extra 16 bytes for the start of the next element.
void write_matrix_data(ByteBuffer& out, const std::vector<double>& frequencies, const ElementMap& elements) {
    write_varint(out, frequencies.size());
    for (double f : frequencies) write_double(out, f);
    write_varint(out, elements.size());
    for (const auto& [key, values] : elements) {
        write_string(out, key.first);
        write_string(out, key.second);
        for (const auto& v : values) {
            write_double(out, v.real());
            write_double(out, v.imag());
        }
    }
}

bool read_matrix_data(KvxStream& stream, std::vector<double>& frequencies, ElementMap& elements,
                      ErrorHandler& error) {
    const uint64_t f = stream.read_varint();
    // The count is tested before the resize, so a damaged one can't ask for more memory than the
    // remaining bytes justify.
    if (stream.truncated(error) || !stream.check_count(f, 8, error)) return false;
    frequencies.resize(f);
    for (double& value : frequencies) value = stream.read_double();
    const uint64_t m = stream.read_varint();
    // An element takes at least its two name lengths and 16 bytes per frequency.
    if (stream.truncated(error) || !stream.check_count(m, 2 + 16 * f, error)) return false;
    for (uint64_t i = 0; i < m; ++i) {
        std::string first = stream.read_string();
        std::string second = stream.read_string();
        // Tested again because the names just read have used up some of the bytes the first test
        // counted on.
        if (stream.truncated(error) || !stream.check_count(f, 16, error)) return false;
        ElementValues values(f);
        for (auto& v : values) {
            const double re = stream.read_double();
            v = {re, stream.read_double()};
        }
        if (stream.truncated(error)) return false;
        elements[ElementKey(std::move(first), std::move(second))] = std::move(values);
    }
    return true;
}

nlohmann::json frequencies_to_json(const std::vector<double>& frequencies) {
    nlohmann::json result = nlohmann::json::array();
    for (double f : frequencies) result.push_back(f);
    return result;
}

nlohmann::json elements_to_json(const ElementMap& elements) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& [key, values] : elements) {
        nlohmann::json list;  // null until the first value
        for (const auto& v : values) list.push_back(nlohmann::json::array({v.real(), v.imag()}));
        result.push_back(nlohmann::json::array({nlohmann::json::array({key.first, key.second}), std::move(list)}));
    }
    return result;
}

void frequencies_from_json(const nlohmann::json& value, std::vector<double>& frequencies) {
    // A value that isn't an array throws here, before the old frequencies are cleared.
    const auto& list = value.get_ref<const nlohmann::json::array_t&>();
    frequencies.clear();
    frequencies.reserve(list.size());
    for (const nlohmann::json& f : list) frequencies.push_back(json_to_double(f));
}

bool elements_from_json(const nlohmann::json& value, const std::vector<double>& frequencies,
                        ElementMap& elements, ErrorHandler& error) {
    for_each_json_item(value, [&](const nlohmann::json& entry) {
        const nlohmann::json& key = entry.at(0);
        // The element is created before the null test, so an entry with a null list still
        // registers its key; an element left empty passes the final check when there are no
        // frequencies.
        ElementValues& values =
            elements[ElementKey(key.at(0).get<std::string>(), key.at(1).get<std::string>())];
        const nlohmann::json& list = entry.at(1);
        if (list.is_null()) return;
        // Lists of 2 and 1 values under one key pass the final check for 3 frequencies.
        values.reserve(values.size() + list.size());
        for (const nlohmann::json& item : list) values.emplace_back(json_to_double(item.at(0)), json_to_double(item.at(1)));
    });
    // Checked once every entry is in: repeated keys append to one element.
    return element_lengths_match(frequencies, elements, error);
}

}  // namespace velt
