/*
 * Turns a lumped model's nodal stamp into an S matrix, with checks between the stages. Control
 * runs from the null and empty tests to the virtual mna_matrix, then to mna_to_s_matrix with
 * port_map, and last to the component's ports. A failure at one stage returns null before the next
 * one starts.
 */
#include "circuit/lumped_model.h"

#include "circuit/lumped_s_matrix.h"
#include "hierarchy/component.h"

namespace velt {

const std::string& ground_terminal_name() {
    static const std::string name(1, '\xFF');
    return name;
}

std::shared_ptr<SMatrix> LumpedModel::s_matrix(Component* component, const std::vector<double>& frequencies,
                                               bool show_progress, _object* model_kwargs, ErrorHandler& error) {
    if (!component) {
        error.error("LumpedModel::s_matrix called with null component.");
        return nullptr;
    }
    if (port_map.empty()) {
        error.error("LumpedModel port_map is empty. Must specify terminal-to-port mapping.");
        return nullptr;
    }
    auto mna = mna_matrix(component, frequencies, show_progress, model_kwargs, error);
    if (error.failed()) return nullptr;
    if (!mna) {
        error.error("LumpedModel::mna_matrix returned a null MNA matrix.");
        return nullptr;
    }
    std::shared_ptr<SMatrix> result = mna_to_s_matrix(mna, port_map, error);
    if (error.failed()) return nullptr;
    // The component's own port objects stand for the ports of the same names.
    for (const auto& [name, entry] : port_map) {
        // A name missing from the component is no error: its slot keeps the null port that
        // lumped_s_matrix put there.
        auto port = component->ports.find(name);
        auto slot = result->ports.find(name);
        if (port != component->ports.end() && slot != result->ports.end()) slot->second = port->second;
    }
    return result;
}

}  // namespace velt
