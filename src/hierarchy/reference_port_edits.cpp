// The reference ports that nothing in a component's netlist uses, and their promotion to ports of
// the component.
#include <algorithm>
#include <set>
#include <tuple>

#include "circuit/model.h"
#include "core/copy_context.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist.h"
#include "hierarchy/port.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

using UsedPorts = std::set<std::tuple<uint64_t, std::string, uint32_t>>;

// A port counts as used by instance, name and mode count together. If "P0" of instance 2 is used
// with 1 mode, a "P0" of the same instance with 2 modes still counts as unused.
void use(UsedPorts& used, const InstancePort& port) { used.emplace(port.instance, port.port, port.modes); }

// Compares (x, y, z) with the planar port's z taken as 0, and lets the planar port win a tie. For
// a planar port at (5, 3), a 3D port at (5, 3, 0) comes after it, while one at (5, 3, -1) comes
// before it.
bool planar_before_spatial(const Port& planar, const Port3D& spatial) {
    const auto& c = spatial.center;
    return !(c[0] < planar.center[0] || (c[0] == planar.center[0] && c[1] < planar.center[1]) ||
             (c[0] == planar.center[0] && c[1] == planar.center[1] && c[2] < 0));
}

}  // namespace

// Collects every port the netlist uses, then places the ports of each instance and appends the
// ones not in that set. The output vectors are added to, not cleared.
void Component::disconnected_reference_ports(std::vector<std::shared_ptr<Port>>& ports_out,
                                              std::vector<std::shared_ptr<Port3D>>& ports3d_out,
                                              ErrorHandler& error) const {
    if (references.empty()) return;
    const Netlist netlist = get_netlist(error, false, true, ConnectivityOptions{}, nullptr);
    UsedPorts used;
    for (const auto* pairs : {&netlist.connections, &netlist.butt_couplings, &netlist.virtual_connections})
        for (const auto& [a, b] : *pairs) {
            use(used, a);
            use(used, b);
        }
    // Ports the netlist already lists under a name count as used too, so they are not offered for
    // promotion again.
    for (const auto& [port, name] : netlist.ports) use(used, port);
    // The position in netlist.instances is the number that the used keys hold as their instance,
    // so the two must come from the same netlist.
    for (uint64_t i = 0; i < netlist.instances.size(); ++i) {
        const Reference& instance = netlist.instances[i];
        // An instance whose ports cannot all be placed is reported and lists none: a port left
        // unplaced stands where the component holds it, not where the reference puts it.
        ErrorHandler placing;
        const auto planar = instance.get_all_ports(placing);
        const auto spatial = instance.get_all_ports3d(placing);
        if (placing.failed()) {
            error.error(placing.message);
            continue;
        }
        // A planar port without a spec has no mode count to look up and is left out. A 3D port
        // without a mode is looked up with count 0 instead, so it can still be listed.
        for (const auto& [name, placed] : planar)
            for (const Port& port : placed)
                if (port.spec && used.count({i, name, port.spec->num_modes}) == 0)
                    ports_out.push_back(std::make_shared<Port>(port));
        for (const auto& [name, placed] : spatial)
            for (const Port3D& port : placed)
                if (used.count({i, name, port.mode ? port.mode->mode_count() : 0}) == 0)
                    ports3d_out.push_back(std::make_shared<Port3D>(port));
    }
}

// Works from the bottom up: placed components gain their ports before this component's own are
// collected. The returned names are those added here; the names from the recursive calls are
// dropped.
std::vector<std::string> Component::add_reference_ports(bool include_dependencies, const std::shared_ptr<Model>& model,
                                                         std::unordered_set<const Component*>& visited,
                                                         ErrorHandler& error) {
    if (include_dependencies)
        for (const auto& reference : references) {
            // The set is shared by the whole recursion, so a component placed by several
            // references is handled once and a chain that comes back to it ends.
            if (!reference || !reference->component || !visited.insert(reference->component.get()).second) continue;
            reference->component->add_reference_ports(true, model, visited, error);
        }
    std::vector<std::string> names;
    if (model && !find_active_model(true) && !find_active_model(false)) {
        // Each component reached gets its own copy of the model. A failed copy returns before this
        // component gains any port, but its dependencies have been changed by then.
        CopyContext context;
        std::shared_ptr<Model> copy = model->copy(true, context);
        if (!copy) {
            error.error("Error copying model.");
            return names;
        }
        new_model_name(std::move(copy), true, true);
    }
    std::vector<std::shared_ptr<Port>> planar;
    std::vector<std::shared_ptr<Port3D>> spatial;
    disconnected_reference_ports(planar, spatial, error);
    // Stable, so that names follow the netlist's order where centres coincide.
    std::stable_sort(planar.begin(), planar.end(), [](const auto& a, const auto& b) {
        return std::tie(a->center[0], a->center[1]) < std::tie(b->center[0], b->center[1]);
    });
    std::stable_sort(spatial.begin(), spatial.end(),
                     [](const auto& a, const auto& b) { return a->center < b->center; });
    auto p = planar.begin();
    auto s = spatial.begin();
    // Merges the two sorted lists, so names are given out by position across both kinds of port.
    // The end tests come first in the condition because neither iterator may be dereferenced at
    // its end.
    while (p != planar.end() || s != spatial.end()) {
        if (s == spatial.end() || (p != planar.end() && planar_before_spatial(**p, **s)))
            names.push_back(new_port_name(*p++));
        else
            names.push_back(new_port3d_name(*s++));
    }
    return names;
}

}  // namespace velt
