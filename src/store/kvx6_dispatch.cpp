// The one entry from a location and an expected record kind to a shared object.
#include <exception>

#include "store/kvx6_stream.h"

namespace velt {

namespace {
const char* const unexpected_type = "Unexpected object type: invalid or corrupted file.";
}  // namespace

std::shared_ptr<void> Kvx6Stream::read_body(uint8_t kind, ErrorHandler& error) {
    switch (kind) {
        case ModelKind: return read_model(error);
        case MediumKind: return read_medium(error);
        case TechnologyKind: return read_technology(error);
        case LayerSpecKind: return read_layer_spec(error);
        case ExtrusionSpecKind: return read_extrusion_spec(error);
        case MaskSpecKind: return read_mask_spec(error);
        case PortSpecKind: return read_port_spec(error);
        case StructureKind: return read_structure(error);
        case Structure3DKind: return read_structure3d(error);
        case PortKind: return read_port(error);
        case Port3DKind: return read_port3d(error);
        case LabelKind: return read_label(error);
        case ComponentKind: return read_component(error);
        case ReferenceKind: return read_reference(error);
        case SMatrixKind: return read_s_matrix(error);
        case PoleResidueMatrixKind: return read_pole_residue_matrix(error);
        case ElectricalSpecKind: return read_electrical_spec(error);
        case TerminalKind: return read_terminal(error);
        case TimeDomainModelKind: return read_time_domain_model(error);
        default: return nullptr;
    }
}

std::shared_ptr<void> Kvx6Stream::read_object(uint8_t kind, uint64_t location, ErrorHandler& error) {
    if (location == 0) {
        location = read_varint();
        // A location read from a failed stream could be anything.
        if (input.failed()) {
            error.error("File input error.");
            return nullptr;
        }
    }
    TableEntry& entry = table.try_emplace(location).first->second;  // nodes stay put on rehash
    // An object read before is served without reading, even after a later record failed.
    if (entry.object) {
        if (entry.kind == kind) return entry.object;
        error.error(unexpected_type);
        return nullptr;
    }
    // Whatever failed the byte stream before (a short record, a count beyond the data) is the
    // cause; nothing read from here on could be trusted.
    if (input.failed()) {
        error.error("File input error.");
        return nullptr;
    }
    if (entry.reading) {
        error.error("Self-referencing object: invalid or corrupted file.");
        return nullptr;
    }
    const uint64_t position = input.tell();
    input.seek(location);
    const uint8_t found = read_byte();
    if (input.failed() || found != kind) {
        input.seek(position);
        error.error(unexpected_type);
        return nullptr;
    }
    // Components and technologies are read only where the file's tables list them.
    if ((kind == ComponentKind || kind == TechnologyKind) && entry.kind != kind) {
        input.seek(position);
        error.error("Object not found in file table: invalid or corrupted file.");
        return nullptr;
    }
    entry.kind = kind;
    if (kind < ModelKind || kind > TimeDomainModelKind) {
        input.seek(position);
        error.error("Unrecognized object type: invalid or corrupted file.");
        return nullptr;
    }
    if (!enter(error)) {
        input.seek(position);
        return nullptr;
    }
    entry.reading = true;
    std::shared_ptr<void> object;
    try {
        object = read_body(kind, error);
    } catch (const std::exception& e) {
        error.error(e.what());
        object.reset();
    }
    leave();
    entry.reading = false;
    entry.object = object;
    input.seek(position);
    if (input.failed()) error.error("File input error.");
    // A reader that gives nothing and says nothing (a record that holds no object where one is
    // needed) must not make the load drop objects silently.
    if (!object) error.error("Unexpected empty object: invalid or corrupted file.");
    return object;
}

}  // namespace velt
