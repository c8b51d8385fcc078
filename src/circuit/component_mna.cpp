/*
 * Builds one MNA matrix for a component from the matrices of its instances. The netlist is
 * extracted first, then each instance supplies a matrix and its terminal names,
 * resolve_net_terminals turns the nets into node and alias maps, and assemble_mna combines
 * everything. Instances are known by their index throughout, so the matrices and terminal lists
 * must stay in netlist order. Failures are reported through the shared ErrorHandler, and the first
 * one ends the work.
 */
#include "circuit/component_mna.h"

#include <algorithm>

#include "circuit/lumped_model.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist.h"

namespace velt {

namespace {

// Frequencies below this are electrical; an empty sweep is optical.
constexpr double optical_frequency_limit = 6e12;

// One frequency below the limit is enough: a sweep of 1e9 and 2e14 counts as electrical.
bool is_electrical_sweep(const std::vector<double>& frequencies) {
    return std::any_of(frequencies.begin(), frequencies.end(), [](double f) { return f < optical_frequency_limit; });
}

// A placeholder that carries the sweep but no model contribution, so an instance without a model
// still occupies its index.
std::shared_ptr<MNAMatrix> stampless_matrix(const std::vector<double>& frequencies) {
    auto matrix = std::make_shared<MNAMatrix>();
    matrix->frequencies = frequencies;
    return matrix;
}

}  // namespace

bool resolve_net_terminals(const Netlist& netlist, const std::vector<std::vector<std::string>>& terminal_lists,
                           NodeMap& node_map, AliasMap& aliases, ErrorHandler& error) {
    // Net members refer to instances by index, so the lists must match the instances one to one.
    if (terminal_lists.size() != netlist.instances.size()) {
        error.error("Cannot resolve terminals for an invalid netlist instance list.");
        return false;
    }
    std::vector<MNANet> nets;
    for (const auto* group : {&netlist.nets, &netlist.virtual_nets}) {
        for (const auto& net : *group) {
            if (net.size() < 2) continue;
            MNANet resolved;
            for (const InstanceTerminal& member : net) {
                // Skipping terminals owned by ports can shrink a net, which is why its size is
                // tested again before it is kept.
                if (member.port_terminal) continue;
                if (member.terminal.empty()) {
                    error.error("A net contains an empty terminal name.");
                    return false;
                }
                // The netlist and the assembly mark the component's own boundary with different
                // constants, so the index is translated here.
                MNANetMember entry{member.instance == boundary_instance ? no_instance : member.instance, member.terminal};
                // Duplicates are looked for within this net only, after the boundary translation.
                if (std::find(resolved.begin(), resolved.end(), entry) != resolved.end()) {
                    error.error("A net contains a duplicate terminal.");
                    return false;
                }
                resolved.push_back(std::move(entry));
            }
            if (resolved.size() >= 2) nets.push_back(std::move(resolved));
        }
    }
    // The terminal map is unordered; its entries are taken in member order for a fixed outcome.
    std::vector<std::pair<MNANetMember, std::string>> exported;
    for (const auto& [terminal, name] : netlist.terminals)
        if (!terminal.port_terminal) exported.push_back({{terminal.instance, terminal.terminal}, name});
    std::sort(exported.begin(), exported.end());
    // Each exported terminal becomes a net of two, tying the instance's terminal to a boundary
    // member that bears the exported name.
    for (auto& [member, name] : exported) nets.push_back({member, {no_instance, name}});
    return validate_net_members(nets, terminal_lists, node_map, aliases, error);
}

std::shared_ptr<MNAMatrix> assemble_component_mna(const std::shared_ptr<Component>& component,
                                                  const std::vector<double>& frequencies, bool show_progress,
                                                  _object* model_kwargs, ErrorHandler& error) {
    if (!component) {
        error.error("assemble_component_mna called with a null component.");
        return nullptr;
    }
    Netlist netlist = component->get_netlist(error, false, true, ConnectivityOptions{}, nullptr);
    // The netlist comes back by value, so only the handler can tell that extraction failed.
    if (error.failed()) return nullptr;
    // Only terminal nets are resolved below; port connections would otherwise be left out of the
    // matrix without notice.
    if (!netlist.connections.empty() || !netlist.butt_couplings.empty() || !netlist.virtual_connections.empty()) {
        error.error("Component '" + component->name +
                    "' contains physical, butt-coupled, or virtual wave port connections that cannot be assembled "
                    "into one MNA block.");
        return nullptr;
    }
    const bool electrical = is_electrical_sweep(frequencies);
    std::vector<std::shared_ptr<MNAMatrix>> matrices;
    std::vector<std::vector<std::string>> terminal_lists;
    for (size_t k = 0; k < netlist.instances.size(); ++k) {
        const std::shared_ptr<Component>& instance = netlist.instances[k].component;
        std::shared_ptr<MNAMatrix> matrix;
        if (!instance) {
            matrix = stampless_matrix(frequencies);
        } else {
            std::shared_ptr<Model> model = instance->find_active_model(electrical);
            if (!model) {
                matrix = stampless_matrix(frequencies);
                // The terminals are kept although nothing is stamped, so nets that name them can
                // still be matched against this instance's list.
                matrix->terminals = instance->terminals;
            } else {
                // The raw pointer is valid only while `model` holds the object, which lasts
                // through the mna_matrix call.
                auto* lumped = dynamic_cast<LumpedModel*>(model.get());
                if (!lumped) {
                    error.error("Reference " + std::to_string(k) + " has no active lumped model for the frequency sweep.");
                    return nullptr;
                }
                matrix = lumped->mna_matrix(instance.get(), frequencies, show_progress, model_kwargs, error);
                if (error.failed()) return nullptr;
                if (!matrix) {
                    error.error("Reference " + std::to_string(k) + " produced no MNA matrix.");
                    return nullptr;
                }
            }
        }
        // The names must be read before the matrix is moved away. Both vectors gain one entry per
        // pass, keeping index k the same in each.
        terminal_lists.push_back(matrix->terminal_names());
        matrices.push_back(std::move(matrix));
    }
    NodeMap node_map;
    AliasMap aliases;
    if (!resolve_net_terminals(netlist, terminal_lists, node_map, aliases, error)) return nullptr;
    std::shared_ptr<MNAMatrix> result = assemble_mna(matrices, node_map, aliases, error);
    if (!result) return nullptr;
    // Boundary nodes take the component's own terminal objects in place of those the assembly put
    // there. A name the component does not have gets a null terminal but stays in the map, and
    // nodes missing from the result are passed over.
    for (const auto& [member, name] : node_map) {
        if (member.first != no_instance) continue;
        auto terminal = result->terminals.find(name);
        if (terminal == result->terminals.end()) continue;
        auto own = component->terminals.find(name);
        terminal->second = own != component->terminals.end() ? own->second : nullptr;
    }
    return result;
}

}  // namespace velt
