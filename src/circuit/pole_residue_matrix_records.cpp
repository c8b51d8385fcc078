/*
 * Saves and restores the model in two forms, a native binary record and JSON. The native record
 * has no field names, so write_kvx and read_kvx must handle the same fields in the same order:
 * base data, poles, residues, delays, the two port maps, then the frequency scaling. A reader
 * derives the length of each residue sequence from the pole count, which is why write_kvx checks
 * lengths first and from_json checks them once both lists are loaded. Both readers fill a new
 * object and return null when one of their checks fails.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "circuit/matrix_records.h"
#include "circuit/pole_residue_matrix.h"
#include "hierarchy/port.h"
#include "solid/port3d.h"

namespace velt {

namespace {

// Passed to both write_base and read_base, so the writer and the reader work from the same number.
constexpr uint8_t pole_residue_matrix_version = 0;

// Top-level objects of this class in a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<PoleResidueMatrix> pole_residue_matrix_loader(PoleResidueMatrixTag);

// Every residue sequence holds one value per pole and the constant term; reports the first that
// does not.
bool residue_lengths_match(const PoleResidueMatrix& matrix, ErrorHandler& error) {
    // With 3 poles each sequence needs 4 values; a model without poles still needs 1, the constant
    // term.
    const size_t expected = matrix.poles.size() + 1;
    for (const auto& [key, values] : matrix.residues)
        if (values.size() != expected) {
            error.error("Residues of element ('" + key.first + "', '" + key.second + "') have length " +
                        std::to_string(values.size()) + ", but " + std::to_string(expected) + " expected.");
            return false;
        }
    return true;
}

// Real part first, then imaginary; read_complex depends on this order.
void write_complex(ByteBuffer& out, const std::complex<double>& value) {
    write_double(out, value.real());
    write_double(out, value.imag());
}

std::complex<double> read_complex(KvxStream& stream) {
    // The real part is read in its own statement, which keeps the two reads visibly in the order
    // write_complex used.
    const double re = stream.read_double();
    return {re, stream.read_double()};
}

nlohmann::json complex_pair(const std::complex<double>& value) { return {value.real(), value.imag()}; }

std::complex<double> complex_from_json(const nlohmann::json& pair) {
    return {json_to_double(pair.at(0)), json_to_double(pair.at(1))};
}

nlohmann::json key_json(const ElementKey& key) { return {key.first, key.second}; }

}  // namespace

// The length check runs before anything is appended, so a refused model adds no bytes to out.
void PoleResidueMatrix::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<PoleResidueMatrix>& matrix,
                                  ErrorHandler& error) {
    const PoleResidueMatrix& m = *matrix;
    // The record stores no sequence lengths: a reader takes the number of poles plus one.
    if (!residue_lengths_match(m, error)) return;
    stream.write_base(out, m, pole_residue_matrix_version, error);
    // Each list is preceded by its count, which the reader needs to know where the list ends and
    // how long each residue sequence is.
    write_varint(out, m.poles.size());
    for (const auto& pole : m.poles) write_complex(out, pole);
    write_varint(out, m.residues.size());
    for (const auto& [key, values] : m.residues) {
        write_string(out, key.first);
        write_string(out, key.second);
        for (const auto& value : values) write_complex(out, value);
    }
    write_varint(out, m.delays.size());
    for (const auto& [key, delay] : m.delays) {
        write_string(out, key.first);
        write_string(out, key.second);
        write_double(out, delay);
    }
    // The generic parameter lets one lambda serve both maps, whose port types differ. Ports go
    // through the stream's write_object, and its result is what gets passed on for each name.
    auto locate = [&](const auto& port) { return stream.write_object(port, error); };
    write_named_locations(out, m.ports, locate);
    write_named_locations(out, m.ports3d, locate);
    write_double(out, m.frequency_scaling);
}

// Reads the fields in the order of write_kvx. Any failed check returns null and drops the partly
// filled object, so a caller never sees half a model.
std::shared_ptr<PoleResidueMatrix> PoleResidueMatrix::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto result = std::make_shared<PoleResidueMatrix>();
    if (!stream.read_base(PoleResidueMatrixTag, pole_residue_matrix_version, result->properties, error))
        return nullptr;
    // Every count is checked against what is left of the input before anything is reserved.
    const uint64_t poles = stream.read_varint();
    // Truncation is tested first because a count from a cut-off stream means nothing. A pole takes
    // 16 bytes, two doubles.
    if (stream.truncated(error) || !stream.check_count(poles, 16, error)) return nullptr;
    result->poles.resize(poles);
    for (auto& pole : result->poles) pole = read_complex(stream);
    const uint64_t entries = stream.read_varint();
    // The smallest entry is one byte for each of the two names plus poles + 1 complex values: with
    // 3 poles, 2 + 16 · 4 = 66 bytes.
    if (stream.truncated(error) || !stream.check_count(entries, 2 + 16 * (poles + 1), error)) return nullptr;
    for (uint64_t i = 0; i < entries; ++i) {
        std::string input = stream.read_string();
        std::string output = stream.read_string();
        // The names just read have used up input, so the room for this entry's values is checked
        // again before they are allocated.
        if (stream.truncated(error) || !stream.check_count(poles + 1, 16, error)) return nullptr;
        ElementValues values(poles + 1);
        for (auto& value : values) value = read_complex(stream);
        // When a key occurs twice, the later sequence replaces the earlier one; for delays below,
        // emplace keeps the first.
        result->residues[ElementKey(std::move(input), std::move(output))] = std::move(values);
    }
    const uint64_t delays = stream.read_varint();
    // At least 10 bytes for each delay: one for each name and 8 for the double. The truncation
    // test also covers the values of the last residue entry.
    if (stream.truncated(error) || !stream.check_count(delays, 10, error)) return nullptr;
    for (uint64_t i = 0; i < delays; ++i) {
        std::string input = stream.read_string();
        std::string output = stream.read_string();
        const double delay = stream.read_double();
        result->delays.emplace(ElementKey(std::move(input), std::move(output)), delay);
    }
    // Reads inside the loop are not tested one by one; a stream that ended there is caught here,
    // before the port maps are read.
    if (stream.truncated(error)) return nullptr;
    if (!read_port_map(stream, result->ports, error) || !read_port_map(stream, result->ports3d, error))
        return nullptr;
    gather_name_only_ports(result->ports, result->ports3d);
    result->frequency_scaling = stream.read_double();
    // The scaling is the last field, so it needs its own truncation test before the result is
    // handed out.
    if (stream.truncated(error)) return nullptr;
    return result;
}

// Elements are written as [[input, output], data] arrays rather than object members, since their
// keys are pairs of names.
nlohmann::json PoleResidueMatrix::to_json(const PoleResidueMatrix& matrix, Store& store, ErrorHandler& error) {
    nlohmann::json delays = nlohmann::json::array();
    for (const auto& [key, delay] : matrix.delays) delays.push_back({key_json(key), delay});
    nlohmann::json poles = nlohmann::json::array();
    for (const auto& pole : matrix.poles) poles.push_back(complex_pair(pole));
    nlohmann::json ports = nlohmann::json::array();
    // Both port maps go into one array, and from_json sorts them apart again by type tag. The
    // target must be an array: push_back on an object would take a braced name and value as a new
    // member.
    for (const auto& [name, port] : matrix.ports)
        ports.push_back({name, port ? Port::to_json(*port, store, error) : nlohmann::json(nullptr)});
    for (const auto& [name, port] : matrix.ports3d)
        ports.push_back({name, port ? port3d_to_json(store, port, error) : nlohmann::json(nullptr)});
    nlohmann::json residues = nlohmann::json::array();
    for (const auto& [key, values] : matrix.residues) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& value : values) list.push_back(complex_pair(value));
        residues.push_back({key_json(key), std::move(list)});
    }
    return {{"delays", std::move(delays)},
            {"frequency_scaling", matrix.frequency_scaling},
            {"poles", std::move(poles)},
            {"ports", std::move(ports)},
            {"properties", Properties::to_json(matrix.properties)},
            {"residues", std::move(residues)},
            {"type", static_cast<int>(PoleResidueMatrixTag)},
            {"type_version", "0.0"}};
}

// Returns null for a wrong type or a wrong residue length. A missing field or a value of the wrong
// kind makes the JSON library's at and get throw instead, so callers must expect both.
std::shared_ptr<PoleResidueMatrix> PoleResidueMatrix::from_json(const nlohmann::json& value, Store& store,
                                                                ErrorHandler& error) {
    if (!expect_json_type(value, PoleResidueMatrixTag, error)) return nullptr;
    auto result = std::make_shared<PoleResidueMatrix>();
    result->frequency_scaling = json_to_double(value.at("frequency_scaling"));
    for (const nlohmann::json& item : value.at("residues")) {
        const nlohmann::json& key = item.at(0);
        // The values are appended to the map entry itself, so two full lists for the same key add
        // up to twice the expected length and are refused by the check below.
        ElementValues& values = result->residues[ElementKey(key.at(0).get<std::string>(), key.at(1).get<std::string>())];
        for (const nlohmann::json& pair : item.at(1)) values.push_back(complex_from_json(pair));
    }
    for (const nlohmann::json& item : value.at("poles")) result->poles.push_back(complex_from_json(item));
    // Evaluation, the passivity code and the native record all rely on this length.
    if (!residue_lengths_match(*result, error)) return nullptr;
    for (const nlohmann::json& item : value.at("delays")) {
        const nlohmann::json& key = item.at(0);
        result->delays[ElementKey(key.at(0).get<std::string>(), key.at(1).get<std::string>())] =
            json_to_double(item.at(1));
    }
    for (const nlohmann::json& item : value.at("ports")) {
        std::string name = item.at(0).get<std::string>();
        const nlohmann::json& port = item.at(1);
        // A null port carries no type tag, so a bare name goes into ports, even if it was written
        // from ports3d.
        if (port.is_null())
            result->ports[name] = nullptr;
        else if (json_type_tag(port) == PortTag)
            result->ports[name] = Port::from_json(port, store, error);
        else
            result->ports3d[name] = port3d_from_json(store, port, error);
    }
    read_json_properties(value, result->properties, error);
    return result;
}

}  // namespace velt
