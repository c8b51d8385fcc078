// Legacy records of masks, layers, labels, media, circuit models, technologies, references and
// S matrices.
#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "circuit/model.h"
#include "circuit/pole_residue_matrix.h"
#include "circuit/s_matrix.h"
#include "core/parametric_data.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "hierarchy/update_kwargs.h"
#include "solid/port3d.h"
#include "store/kvx6_stream.h"
#include "technology/extrusion_spec.h"
#include "technology/layer_spec.h"
#include "technology/mask_body_reader.h"
#include "technology/mask_spec.h"
#include "technology/medium.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "timedomain/time_domain_model.h"

namespace velt {

namespace {

// `count` complex values (pairs of doubles, real part first), after checking they can be there.
bool read_complex_values(Kvx6Stream& stream, uint64_t count, std::vector<std::complex<double>>& out) {
    if (!stream.check_count(count, 16)) return false;
    out.reserve(out.size() + count);
    for (uint64_t i = 0; i < count; ++i) {
        double real = stream.read_double();
        double imag = stream.read_double();
        out.emplace_back(real, imag);
    }
    return !stream.input.failed();
}

// A point: two signed varints, x then y.
IntVec2 read_point_at(Kvx6Stream& stream) {
    const int64_t x = stream.read_signed_varint();
    const int64_t y = stream.read_signed_varint();
    return IntVec2{x, y};
}

// An (input, output) element key.
ElementKey read_element_key(Kvx6Stream& stream) {
    ElementKey key;
    key.first = stream.read_string();
    key.second = stream.read_string();
    return key;
}

// A name-to-port map of a matrix record: per entry the name, a presence flag and, when present,
// a reference to a port of kind K; a repeated name keeps its first entry. False when a present
// port cannot be read.
template <uint8_t K, class Map>
bool read_port_map(Kvx6Stream& stream, Map& ports, ErrorHandler& error) {
    uint64_t count = stream.read_varint();
    if (!stream.check_count(count, 2)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = stream.read_string();
        typename Map::mapped_type port;
        if (stream.read_byte() != 0) {
            port = stream.read<K>(error);
            if (!port) return false;
        }
        if (stream.input.failed()) return false;
        ports.try_emplace(std::move(name), std::move(port));
    }
    return true;
}

// A named map of specifications: a repeated name keeps its first specification (the later one is
// still read and cached).
template <uint8_t K, class Map>
bool read_named_specs(Kvx6Stream& stream, Map& specs, ErrorHandler& error) {
    return stream.read_named<K>(
        [&](auto spec, std::string name) { specs.try_emplace(std::move(name), std::move(spec)); }, error);
}

// Runs `read` (a read through a prototype of the configuration) with a handler of its own, so
// that its failure ends the record even when the caller's handler already holds an earlier
// error; its warnings and error go on to the caller's handler. False when it failed.
template <class Read>
bool prototype_read(ErrorHandler& error, Read read) {
    ErrorHandler own;
    read(own);
    for (std::string& warning : own.warnings) error.warning(std::move(warning));
    if (!own.failed()) return true;
    error.error(std::move(own.message));
    return false;
}

// The object of a record whose reading ran to its end, or nothing when the data ran out on the
// way (the dispatch then reports the failed stream).
template <class T>
std::shared_ptr<T> complete(Kvx6Stream& stream, std::shared_ptr<T> object) {
    return stream.input.failed() ? nullptr : std::move(object);
}

// The same for a record that ends with the object's properties, which are read first.
template <class T>
std::shared_ptr<T> complete_with_properties(Kvx6Stream& stream, std::shared_ptr<T> object) {
    stream.read_properties(*object);
    return complete(stream, std::move(object));
}

}  // namespace

bool Kvx6Stream::read_parametric_data(std::shared_ptr<ParametricData>& out, ErrorHandler& error) {
    if (!config.parametric_data_prototype) {
        error.error("Parametric data cannot be read before the module is initialized.");
        return false;
    }
    return prototype_read(error, [&](ErrorHandler& own) { out = config.parametric_data_prototype->from_kvx6(*this, own); });
}

// Masks, layers, labels, media and circuit models ------------------------------------------------

MaskSpec Kvx6Stream::read_mask_body(ErrorHandler& error) {
    return read_mask_body_with(*this, error, [&](std::vector<MaskSpec>& list) {
        uint64_t count = read_varint();
        if (!check_count(count, 2)) return false;
        if (count == 0) return true;
        // Operand bodies nest: each level spends the stream's nesting budget.
        if (!enter(error)) {
            input.set_failed();
            return false;
        }
        list.reserve(count);
        for (uint64_t i = 0; i < count && !input.failed(); ++i) list.push_back(read_mask_body(error));
        leave();
        return !input.failed();
    });
}

std::shared_ptr<MaskSpec> Kvx6Stream::read_mask_spec(ErrorHandler& error) {
    auto mask = std::make_shared<MaskSpec>(read_mask_body(error));
    if (input.failed()) return nullptr;
    return complete_with_properties(*this, std::move(mask));
}

std::shared_ptr<LayerSpec> Kvx6Stream::read_layer_spec(ErrorHandler&) {
    if (read_byte() != 0) return nullptr;
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = read_layer();
    spec->description = read_string();
    for (uint8_t& channel : spec->color) channel = read_byte();
    spec->pattern = read_byte();
    return complete_with_properties(*this, std::move(spec));
}

std::shared_ptr<Label> Kvx6Stream::read_label(ErrorHandler&) {
    auto label = std::make_shared<Label>();
    const uint8_t flags = read_byte();
    label->x_reflection = flags & 1;
    label->text = read_string();
    label->origin = read_point_at(*this);
    if (flags & 2) label->rotation = read_double();
    if (flags & 4) label->scaling = read_double();
    label->anchor = flags & 8 ? read_byte() : 0;
    return complete_with_properties(*this, std::move(label));
}

bool Kvx6Stream::read_media(Media& media, ErrorHandler& error) {
    // Files before version 3 hold the optical medium alone.
    const uint8_t presence = version >= 3 ? read_byte() : 1;
    for (unsigned slot = 0; slot < 2; ++slot) {
        media.media[slot] = nullptr;
        if (!(presence & (1u << slot))) continue;
        media.media[slot] = read<MediumKind>(error);
        if (!media.media[slot]) return false;
    }
    return true;
}

std::shared_ptr<Medium> Kvx6Stream::read_medium(ErrorHandler& error) {
    const uint64_t size = read_varint();
    std::string bytes = input.read_bytes(size);  // checked against the data before anything is reserved
    if (input.failed()) return nullptr;
    if (!config.medium_prototype) {
        error.error("Media cannot be read before the module is initialized.");
        return nullptr;
    }
    // Version 4 introduced the medium's own byte form; older files hold BJData.
    return version >= 4 ? config.medium_prototype->from_bytes(bytes) : config.medium_prototype->from_bjdata(bytes);
}

std::shared_ptr<Model> Kvx6Stream::read_model(ErrorHandler& error) {
    if (read_byte() != 0) return nullptr;
    if (!config.model_prototype) {
        error.error("Models cannot be read before the module is initialized.");
        return nullptr;
    }
    std::shared_ptr<Model> model;
    if (!prototype_read(error, [&](ErrorHandler& own) { model = config.model_prototype->from_kvx6(*this, own); }) ||
        !model)
        return nullptr;
    if (!read_parametric_data(model->parametric_data, error)) return nullptr;
    return complete_with_properties(*this, std::move(model));
}

std::shared_ptr<PoleResidueMatrix> Kvx6Stream::read_pole_residue_matrix(ErrorHandler& error) {
    auto matrix = std::make_shared<PoleResidueMatrix>();
    const uint64_t pole_count = read_varint();
    if (!read_complex_values(*this, pole_count, matrix->poles)) return nullptr;
    const uint64_t element_count = read_varint();
    // Each element holds two names and pole_count + 1 complex values.
    if (!check_count(element_count, 2 + 16 * (pole_count + 1))) return nullptr;
    for (uint64_t i = 0; i < element_count; ++i) {
        ElementKey key = read_element_key(*this);
        ElementValues values;
        if (!read_complex_values(*this, pole_count + 1, values)) return nullptr;
        matrix->residues[std::move(key)] = std::move(values);
    }
    if (version >= 6) {
        const uint64_t delay_count = read_varint();
        if (!check_count(delay_count, 10)) return nullptr;
        for (uint64_t i = 0; i < delay_count; ++i) {
            ElementKey key = read_element_key(*this);
            const double delay = read_double();
            matrix->delays.try_emplace(std::move(key), delay);
        }
    }
    if (!read_port_map<PortKind>(*this, matrix->ports, error) ||
        !read_port_map<Port3DKind>(*this, matrix->ports3d, error))
        return nullptr;
    gather_name_only_ports(matrix->ports, matrix->ports3d);
    matrix->frequency_scaling = read_double();
    return complete_with_properties(*this, std::move(matrix));
}

std::shared_ptr<ElectricalSpec> Kvx6Stream::read_electrical_spec(ErrorHandler&) {
    auto spec = std::make_shared<ElectricalSpec>();
    spec->voltage_path = read_points();
    spec->current_path = read_points();
    return complete(*this, std::move(spec));
}

std::shared_ptr<Terminal> Kvx6Stream::read_terminal(ErrorHandler& error) {
    read_byte();  // reserved
    const Layer routing_layer = read_layer();
    auto structure = read<StructureKind>(error);
    if (!structure) return nullptr;
    auto terminal = std::make_shared<Terminal>(routing_layer, std::move(structure));
    return complete_with_properties(*this, std::move(terminal));
}

std::shared_ptr<TimeDomainModel> Kvx6Stream::read_time_domain_model(ErrorHandler& error) {
    auto matrix = read<PoleResidueMatrixKind>(error);
    if (!matrix) return nullptr;
    const double time_step = read_double();
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix), time_step);
    return complete_with_properties(*this, std::move(model));
}

// Technology records ------------------------------------------------------------------------------

std::shared_ptr<Technology> Kvx6Stream::read_technology(ErrorHandler& error) {
    auto technology = std::make_shared<Technology>();
    technology->name = read_string();
    technology->version = read_string();
    if (!read_named_specs<LayerSpecKind>(*this, technology->layers, error)) return nullptr;
    const uint64_t extrusion_count = read_varint();
    if (!check_count(extrusion_count, 1)) return nullptr;
    for (uint64_t i = 0; i < extrusion_count; ++i) {
        auto spec = read<ExtrusionSpecKind>(error);
        if (!spec) return nullptr;
        technology->extrusion_specs.push_back(std::move(spec));
    }
    if (!read_named_specs<PortSpecKind>(*this, technology->ports, error)) return nullptr;
    if (version >= 3) {
        const uint64_t connection_count = read_varint();
        if (!check_count(connection_count, 4)) return nullptr;
        for (uint64_t i = 0; i < connection_count; ++i) {
            const Layer a = read_layer();
            const Layer b = read_layer();
            // A layer joined to itself says nothing; pairs are held smaller layer first, once.
            if (a == b) continue;
            technology->connected_layers.insert(a < b ? LayerConnection{a, b} : LayerConnection{b, a});
        }
    }
    if (!read_media(technology->background_media, error)) return nullptr;
    if (!read_parametric_data(technology->parametric_data, error)) return nullptr;
    return complete_with_properties(*this, std::move(technology));
}

std::shared_ptr<ExtrusionSpec> Kvx6Stream::read_extrusion_spec(ErrorHandler& error) {
    auto spec = std::make_shared<ExtrusionSpec>();
    const uint8_t flags = read_byte();
    if (!read_media(spec->media, error)) return nullptr;
    spec->limits[0] = read_signed_varint();
    spec->limits[1] = read_signed_varint();
    spec->sidewall_angle = flags & 1 ? read_double() : 0.0;
    spec->reference = flags & 2 ? read_signed_varint() : spec->limits[1];
    spec->mask_spec = read<MaskSpecKind>(error);
    if (!spec->mask_spec) return nullptr;
    return complete_with_properties(*this, std::move(spec));
}

std::shared_ptr<PortSpec> Kvx6Stream::read_port_spec(ErrorHandler& error) {
    auto spec = std::make_shared<PortSpec>();
    const uint8_t flags = read_byte();
    spec->description = read_string();
    spec->width = read_signed_varint();
    spec->limits[0] = read_signed_varint();
    spec->limits[1] = read_signed_varint();
    spec->default_radius = flags & 4 ? read_signed_varint() : 0;
    const uint64_t num_modes = read_varint();
    const uint64_t added_modes = flags & 1 ? read_varint() : 0;
    if (!narrow_stored_mode_counts(num_modes, added_modes, spec->num_modes, spec->added_solver_modes, error))
        return nullptr;
    spec->polarization = read_byte();
    if (input.failed()) return nullptr;
    // The code indexes the polarization names wherever the specification is shown or exported.
    if (spec->polarization > PolarizationTM) {
        error.error("Unexpected polarization: invalid or corrupted file.");
        return nullptr;
    }
    spec->target_neff = read_double();
    const uint64_t profile_count = read_varint();
    if (!check_count(profile_count, 4)) return nullptr;
    for (uint64_t i = 0; i < profile_count; ++i) {
        // Files before version 3 name their profiles by position.
        std::string name = version >= 3 ? read_string() : "T" + std::to_string(i);
        PathProfile profile;
        profile.width = read_signed_varint();
        profile.offset = read_signed_varint();
        profile.layer = read_layer();
        spec->path_profiles.try_emplace(std::move(name), profile);
    }
    if (flags & 2) {
        spec->electrical_spec = read<ElectricalSpecKind>(error);
        if (!spec->electrical_spec) return nullptr;
    }
    return complete_with_properties(*this, std::move(spec));
}

// Reference and S-matrix records ----------------------------------------------------------------

std::shared_ptr<Reference> Kvx6Stream::read_reference(ErrorHandler& error) {
    const uint8_t flags = read_byte();
    auto component = read<ComponentKind>(error);
    if (!component) return nullptr;
    auto reference = std::make_shared<Reference>(std::move(component));
    reference->x_reflection = flags & 1;
    reference->origin = read_point_at(*this);
    if (flags & 2) reference->rotation = read_double();
    if (flags & 4) reference->scaling = read_double();
    if (flags & 8) {
        reference->repetition.columns = static_cast<uint32_t>(read_varint());
        reference->repetition.rows = static_cast<uint32_t>(read_varint());
        reference->repetition.spacing = read_point_at(*this);
    }
    // Virtual connections: marker 0 ends the list, 1 names the second reference, any other value
    // joins two ports of this reference.
    auto connections = std::make_shared<std::vector<VirtualConnection>>();
    while (true) {
        const uint8_t marker = read_byte();
        if (input.failed()) return nullptr;
        if (marker == 0) break;
        std::shared_ptr<Reference> second = reference;
        if (marker == 1) {
            second = read<ReferenceKind>(error);
            if (!second) return nullptr;
        }
        VirtualConnection connection;
        connection.first.reference = reference;
        connection.first.port = read_string();
        connection.first.repetition_index = read_varint();
        connection.second.reference = std::move(second);
        connection.second.port = read_string();
        connection.second.repetition_index = read_varint();
        connections->push_back(std::move(connection));
    }
    if (!config.update_kwargs_prototype) {
        error.error("Update dictionaries cannot be read before the module is initialized.");
        return nullptr;
    }
    if (!prototype_read(error, [&](ErrorHandler& own) {
            reference->update_kwargs = config.update_kwargs_prototype->from_kvx6(*this, own);
        }))
        return nullptr;
    read_properties(*reference);
    if (input.failed()) return nullptr;
    reference_connections[reference.get()] = std::move(connections);
    return reference;
}

std::shared_ptr<SMatrix> Kvx6Stream::read_s_matrix(ErrorHandler& error) {
    auto matrix = std::make_shared<SMatrix>();
    const uint64_t frequency_count = read_varint();
    if (!check_count(frequency_count, 8)) return nullptr;
    matrix->frequencies.reserve(frequency_count);
    for (uint64_t i = 0; i < frequency_count; ++i) matrix->frequencies.push_back(read_double());
    const uint64_t element_count = read_varint();
    // Each element holds two names and one complex value per frequency.
    if (!check_count(element_count, 2 + 16 * frequency_count)) return nullptr;
    for (uint64_t i = 0; i < element_count; ++i) {
        ElementKey key = read_element_key(*this);
        ElementValues values;
        if (!read_complex_values(*this, frequency_count, values)) return nullptr;
        matrix->elements[std::move(key)] = std::move(values);
    }
    if (!read_port_map<PortKind>(*this, matrix->ports, error) ||
        !read_port_map<Port3DKind>(*this, matrix->ports3d, error))
        return nullptr;
    gather_name_only_ports(matrix->ports, matrix->ports3d);
    return complete_with_properties(*this, std::move(matrix));
}

}  // namespace velt
