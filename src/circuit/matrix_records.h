#pragma once
// What the records of S, terminal and pole-residue matrices share: frequencies and elements in the
// native stream and in JSON, the length check that both record forms depend on, and port maps.
#include <complex>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/kvx_stream.h"
#include "circuit/s_matrix.h"

namespace velt {

// True when every element holds one value per frequency; otherwise reports
// "Number of frequencies does not match the number of elements in ('<first>', '<second>')."
// for the first element that does not, and gives false.
bool element_lengths_match(const std::vector<double>& frequencies, const ElementMap& elements,
                           ErrorHandler& error);

// Native form: the frequency count and the frequencies, then the element count and per element
// its two names and its values (one per frequency; no count of its own).
void write_matrix_data(ByteBuffer& out, const std::vector<double>& frequencies, const ElementMap& elements);
// Reads that form; a repeated key keeps the later values. Counts are checked against the bytes
// left; false after reporting damage.
bool read_matrix_data(KvxStream& stream, std::vector<double>& frequencies, ElementMap& elements,
                      ErrorHandler& error);

// JSON forms of "frequencies" and "elements" (null value lists for elements without values).
nlohmann::json frequencies_to_json(const std::vector<double>& frequencies);
nlohmann::json elements_to_json(const ElementMap& elements);
// The readers take null numbers as NaN (the JSON writer stores NaN and infinities so); repeated
// element keys append. `elements_from_json` refuses, after all entries are read, an element whose
// length differs from the number of frequencies.
void frequencies_from_json(const nlohmann::json& value, std::vector<double>& frequencies);
bool elements_from_json(const nlohmann::json& value, const std::vector<double>& frequencies,
                        ElementMap& elements, ErrorHandler& error);

// A name map of ports: the count, then per entry the name and the location of the port's record
// (0 for a name-only entry). Each entry takes at least a name length and a location byte.
template <class T>
bool read_port_map(KvxStream& stream, std::map<std::string, std::shared_ptr<T>>& ports, ErrorHandler& error) {
    return read_named_locations(
        stream,
        [&](std::string name, uint64_t location) {
            ports.emplace(std::move(name), stream.read_object<T>(location, error));
            return true;
        },
        error);
}

}  // namespace velt
