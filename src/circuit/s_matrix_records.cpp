/*
 * Saves and loads S matrices in two forms, a JSON object and the native binary record. Within each
 * form the writer and the reader mirror each other; in the record the order of the calls is the
 * layout, so a field added to one side needs the same place on the other. Both readers fill a
 * fresh matrix and hand back an empty pointer when a checked step fails, so a half-read matrix is
 * dropped there.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "circuit/matrix_records.h"
#include "circuit/s_matrix.h"
#include "hierarchy/port.h"
#include "solid/port3d.h"

namespace velt {

namespace {

// Top-level S matrices of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<SMatrix> s_matrix_loader(SMatrixTag);
// Passed to write_base and read_base alike, so both directions of the record move together.
constexpr uint8_t s_matrix_version = 0;

}  // namespace

// The length check comes before the first byte is written, so a refused matrix leaves `out` as it
// was.
void SMatrix::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<SMatrix>& matrix,
                        ErrorHandler& error) {
    const SMatrix& m = *matrix;
    // Elements carry no count of their own: one of another length would misalign every later field.
    if (!element_lengths_match(m.frequencies, m.elements, error)) return;
    stream.write_base(out, m, s_matrix_version, error);
    write_matrix_data(out, m.frequencies, m.elements);
    write_named_locations(out, m.ports, [&](const std::shared_ptr<Port>& p) { return stream.write_object(p, error); });
    write_named_locations(out, m.ports3d,
                          [&](const std::shared_ptr<Port3D>& p) { return stream.write_object(p, error); });
}

std::shared_ptr<SMatrix> SMatrix::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto matrix = std::make_shared<SMatrix>();
    if (!stream.read_base(SMatrixTag, s_matrix_version, matrix->properties, error)) return nullptr;
    if (!read_matrix_data(stream, matrix->frequencies, matrix->elements, error)) return nullptr;
    if (!read_port_map(stream, matrix->ports, error)) return nullptr;
    if (!read_port_map(stream, matrix->ports3d, error)) return nullptr;
    // Takes both port maps, so it has to run after the second one is read.
    gather_name_only_ports(matrix->ports, matrix->ports3d);
    return matrix;
}

nlohmann::json SMatrix::to_json(const SMatrix& matrix, Store& store, ErrorHandler& error) {
    nlohmann::json ports = nlohmann::json::array();
    // A port known by name only is written as [name, null]; 2D and 3D ports share the one array.
    for (const auto& [name, port] : matrix.ports)
        ports.push_back({name, port ? Port::to_json(*port, store, error) : nlohmann::json()});
    for (const auto& [name, port] : matrix.ports3d)
        ports.push_back({name, port ? port3d_to_json(store, port, error) : nlohmann::json()});
    return {{"type", int(SMatrixTag)},
            {"type_version", "0.0"},
            {"frequencies", frequencies_to_json(matrix.frequencies)},
            {"elements", elements_to_json(matrix.elements)},
            {"ports", std::move(ports)},
            {"properties", Properties::to_json(matrix.properties)}};
}

std::shared_ptr<SMatrix> SMatrix::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, SMatrixTag, error)) return nullptr;
    auto matrix = std::make_shared<SMatrix>();
    // Frequencies come first because elements_from_json checks the elements against them.
    frequencies_from_json(value.at("frequencies"), matrix->frequencies);
    if (!elements_from_json(value.at("elements"), matrix->frequencies, matrix->elements, error)) return nullptr;
    // Each name ends up in one map only: a later entry of the same name replaces the earlier one,
    // and the erase covers the case where the two are of different kinds.
    for_each_json_item(value.at("ports"), [&](const nlohmann::json& entry) {
        std::string name = entry.at(0).get<std::string>();
        const nlohmann::json& port = entry.at(1);
        // A name-only entry reads into `ports`, whichever map it was written from.
        if (port.is_null()) {
            matrix->ports3d.erase(name);
            matrix->ports[name] = nullptr;
        } else if (json_type_tag(port) == PortTag) {
            matrix->ports3d.erase(name);
            matrix->ports[name] = Port::from_json(port, store, error);
        } else {
            matrix->ports.erase(name);
            matrix->ports3d[name] = port3d_from_json(store, port, error);
        }
    });
    read_json_properties(value, matrix->properties, error);
    return matrix;
}

}  // namespace velt
