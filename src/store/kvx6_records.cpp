// Legacy records of masks, layers, labels, media, circuit models, technologies, references and
// S matrices.
#include "store/kvx6_stream.h"
#include "technology/mask_spec.h"

namespace velt {

std::shared_ptr<Model> Kvx6Stream::read_model(ErrorHandler& error) {
    kvx6_unsupported("Model", error);
    return nullptr;
}

std::shared_ptr<Medium> Kvx6Stream::read_medium(ErrorHandler& error) {
    kvx6_unsupported("Medium", error);
    return nullptr;
}

std::shared_ptr<LayerSpec> Kvx6Stream::read_layer_spec(ErrorHandler& error) {
    kvx6_unsupported("LayerSpec", error);
    return nullptr;
}

MaskSpec Kvx6Stream::read_mask_body(ErrorHandler& error) {
    kvx6_unsupported("MaskSpec", error);
    return MaskSpec();
}

std::shared_ptr<MaskSpec> Kvx6Stream::read_mask_spec(ErrorHandler& error) {
    kvx6_unsupported("MaskSpec", error);
    return nullptr;
}

std::shared_ptr<Label> Kvx6Stream::read_label(ErrorHandler& error) {
    kvx6_unsupported("Label", error);
    return nullptr;
}

std::shared_ptr<PoleResidueMatrix> Kvx6Stream::read_pole_residue_matrix(ErrorHandler& error) {
    kvx6_unsupported("PoleResidueMatrix", error);
    return nullptr;
}

std::shared_ptr<ElectricalSpec> Kvx6Stream::read_electrical_spec(ErrorHandler& error) {
    kvx6_unsupported("ElectricalSpec", error);
    return nullptr;
}

std::shared_ptr<Terminal> Kvx6Stream::read_terminal(ErrorHandler& error) {
    kvx6_unsupported("Terminal", error);
    return nullptr;
}

std::shared_ptr<TimeDomainModel> Kvx6Stream::read_time_domain_model(ErrorHandler& error) {
    kvx6_unsupported("TimeDomainModel", error);
    return nullptr;
}

bool Kvx6Stream::read_media(Media&, ErrorHandler& error) {
    kvx6_unsupported("Medium", error);
    return false;
}

std::shared_ptr<Technology> Kvx6Stream::read_technology(ErrorHandler& error) {
    kvx6_unsupported("Technology", error);
    return nullptr;
}

std::shared_ptr<ExtrusionSpec> Kvx6Stream::read_extrusion_spec(ErrorHandler& error) {
    kvx6_unsupported("ExtrusionSpec", error);
    return nullptr;
}

std::shared_ptr<PortSpec> Kvx6Stream::read_port_spec(ErrorHandler& error) {
    kvx6_unsupported("PortSpec", error);
    return nullptr;
}

std::shared_ptr<Reference> Kvx6Stream::read_reference(ErrorHandler& error) {
    kvx6_unsupported("Reference", error);
    return nullptr;
}

std::shared_ptr<SMatrix> Kvx6Stream::read_s_matrix(ErrorHandler& error) {
    kvx6_unsupported("SMatrix", error);
    return nullptr;
}

}  // namespace velt
