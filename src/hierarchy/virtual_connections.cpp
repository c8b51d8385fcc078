// Virtual connections and virtual nets of a component: instance numbering, resolution of the
// ends of a connection to ports of instances, and the edits and queries by instance index.
#include <algorithm>
#include <string>

#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

// "#<index> " for an end on an array, nothing for a single placement.
std::string repetition_prefix(const VirtualEndpoint& endpoint) {
    // A null reference also gives no prefix, because describe_end is used on ends whose lookup has
    // just failed.
    if (!endpoint.reference || endpoint.reference->repetition.count() <= 1) return {};
    // Appended piece by piece: GCC 12 misreads the inlined "#" + string as an overlapping copy.
    std::string prefix = "#";
    prefix += std::to_string(endpoint.repetition_index);
    prefix += ' ';
    return prefix;
}

std::string placed_name(const VirtualEndpoint& endpoint) {
    return endpoint.reference ? endpoint.reference->component_name() : std::string();
}

// "reference #i to 'name'", as the warnings name an end.
std::string describe_end(const VirtualEndpoint& endpoint) {
    return "reference " + repetition_prefix(endpoint) + "to '" + placed_name(endpoint) + "'";
}

// Number of modes of the port `name` as placed at repetition `index` of the reference: a planar
// port first, else a 3D port of that name. False when the placed component has neither or the
// reference has no such repetition. Placing a port keeps its specification and the count of its
// mode, so the count is read from the component's own port.
bool placed_port_modes(const Reference& reference, const std::string& name, uint64_t index, uint32_t& modes) {
    if (!reference.component) return false;
    const Component& placed = *reference.component;
    const bool in_range = index < reference.repetition.count();
    // A non-null planar port decides the result alone: with an index out of range the answer is
    // false and the 3D ports are not tried. A null planar entry falls through to them. A port
    // without specification or mode counts as having 0 modes.
    auto planar = placed.ports.find(name);
    if (planar != placed.ports.end() && planar->second) {
        if (!in_range) return false;
        modes = planar->second->spec ? planar->second->spec->num_modes : 0;
        return true;
    }
    auto spatial = placed.ports3d.find(name);
    if (spatial == placed.ports3d.end() || !spatial->second || !in_range) return false;
    modes = spatial->second->mode ? spatial->second->mode->mode_count() : 0;
    return true;
}

// The end that an instance endpoint stands for.
VirtualEndpoint endpoint_of(const InstanceList& list, const InstanceEndpoint& endpoint) {
    // The index is not checked here; callers compare it with the size of the list first.
    const auto& [reference, repetition_index] = list[endpoint.instance];
    return {reference, endpoint.port, repetition_index};
}

bool touches(const VirtualConnection& connection, const VirtualEndpoint& endpoint) {
    return connection.first == endpoint || connection.second == endpoint;
}

}  // namespace

// Numbers the instances by walking the references in order and giving each repetition the next
// number. References with 1, 3 and 2 repetitions become instances 0, 1 to 3, and 4 to 5. Null
// references and those without a component take no number. Any edit to the references can shift
// the numbers, so the methods below build both containers anew on each call.
void Component::get_instance_maps(InstanceMap& map, InstanceList& list) const {
    map.clear();
    list.clear();
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        const uint64_t count = reference->repetition.count();
        for (uint64_t index = 0; index < count; ++index) {
            // Must run before the list grows, because the current size is the number of the entry
            // appended next. The map and the list are thereby inverse lookups.
            map.emplace(InstanceKey{reference.get(), index}, list.size());
            list.emplace_back(reference, index);
        }
    }
}

// Looks the end up in the map and then counts the modes of its port. The map must come from
// get_instance_maps on the component's current references. `out` is assigned only on success, and
// with `warn` false a failure is reported by the return value alone.
bool resolve_virtual_endpoint(const VirtualEndpoint& endpoint, const InstanceMap& map, InstancePort& out, bool warn,
                              ErrorHandler& error) {
    // This lookup has to precede the dereference below: the map holds only non-null references
    // with a component, so a null reference is never found and ends here.
    auto found = map.find(InstanceKey{endpoint.reference.get(), endpoint.repetition_index});
    if (found == map.end()) {
        if (warn) error.warning("Virtual connection to " + describe_end(endpoint) + " ignored (invalid reference).");
        return false;
    }
    uint32_t modes = 0;
    if (!placed_port_modes(*endpoint.reference, endpoint.port, endpoint.repetition_index, modes)) {
        if (warn)
            error.warning("Virtual connection to " + describe_end(endpoint) + " at port '" + endpoint.port +
                          "' ignored (port not found).");
        return false;
    }
    out = InstancePort{found->second, endpoint.port, modes};
    return true;
}

// Resolves the first end, then the second, and stops at the first failure, so at most one warning
// is given per connection. `first` may already be filled when the result is false.
bool validate_virtual_connection(const VirtualConnection& connection, const InstanceMap& map, InstancePort& first,
                                 InstancePort& second, bool warn, ErrorHandler& error) {
    if (!resolve_virtual_endpoint(connection.first, map, first, warn, error)) return false;
    if (!resolve_virtual_endpoint(connection.second, map, second, warn, error)) return false;
    // Two ports that both count 0 modes match as well.
    if (first.modes == second.modes) return true;
    if (warn)
        error.warning("Virtual connection between " + describe_end(connection.first) + " at port '" +
                      connection.first.port + "' and " + describe_end(connection.second) + " at port '" +
                      connection.second.port + "' ignored (ports with different numbers of modes).");
    return false;
}

// Translates both instance numbers into endpoints and stores the connection. Only the numbers are
// checked: a missing port or differing mode counts are accepted here and show up later in
// validate_virtual_connection.
bool Component::add_virtual_connection_by_instance(const InstanceEndpoint& first, const InstanceEndpoint& second,
                                                   ErrorHandler& error) {
    InstanceMap map;
    InstanceList list;
    get_instance_maps(map, list);
    if (first.instance >= list.size() || second.instance >= list.size()) {
        error.warning("Virtual connection between instances " + std::to_string(first.instance) + " and " +
                      std::to_string(second.instance) + " is invalid for component with " +
                      std::to_string(list.size()) + " valid instances.");
        return false;
    }
    virtual_connections.push_back({endpoint_of(list, first), endpoint_of(list, second)});
    return true;
}

bool Component::remove_virtual_connection(const VirtualEndpoint& endpoint) {
    const size_t before = virtual_connections.size();
    // An endpoint may occur in several connections and at either end; all of them go, and the
    // change in size tells whether there were any.
    std::erase_if(virtual_connections, [&](const VirtualConnection& c) { return touches(c, endpoint); });
    return virtual_connections.size() != before;
}

bool Component::remove_virtual_connection_by_instance(const InstanceEndpoint& endpoint) {
    InstanceMap map;
    InstanceList list;
    get_instance_maps(map, list);
    // An unknown instance is no error here: nothing is removed and no warning is given.
    if (endpoint.instance >= list.size()) return false;
    return remove_virtual_connection(endpoint_of(list, endpoint));
}

// Translates the stored references back to instance numbers. A connection with an end outside the
// current numbering is left out, so positions in the result need not match those in
// virtual_connections. Ports are passed on unchecked.
std::vector<std::pair<InstanceEndpoint, InstanceEndpoint>> Component::virtual_connections_by_instance() const {
    InstanceMap map;
    InstanceList list;
    get_instance_maps(map, list);
    std::vector<std::pair<InstanceEndpoint, InstanceEndpoint>> result;
    for (const VirtualConnection& connection : virtual_connections) {
        auto first = map.find(InstanceKey{connection.first.reference.get(), connection.first.repetition_index});
        if (first == map.end()) continue;
        auto second = map.find(InstanceKey{connection.second.reference.get(), connection.second.repetition_index});
        if (second == map.end()) continue;
        result.emplace_back(InstanceEndpoint{first->second, connection.first.port},
                            InstanceEndpoint{second->second, connection.second.port});
    }
    return result;
}

std::vector<VirtualConnection> Component::invalid_virtual_connections() const {
    InstanceMap map;
    InstanceList list;
    get_instance_maps(map, list);
    std::vector<VirtualConnection> result;
    for (const VirtualConnection& connection : virtual_connections) {
        // Validation needs a handler, but this query must not report anything, so it gets a
        // throwaway one and `warn` is false.
        ErrorHandler scratch;
        InstancePort first, second;
        if (!validate_virtual_connection(connection, map, first, second, false, scratch)) result.push_back(connection);
    }
    return result;
}

// Drops whole nets that contain the member, with their other members; remove_virtual_net_member
// takes out the member alone.
bool Component::remove_virtual_net(const VirtualNetMember& member) {
    const size_t before = virtual_nets.size();
    std::erase_if(virtual_nets, [&](const VirtualNet& net) {
        return std::find(net.begin(), net.end(), member) != net.end();
    });
    return virtual_nets.size() != before;
}

bool Component::remove_virtual_net_member(const VirtualNetMember& member) {
    bool removed = false;
    for (auto net = virtual_nets.begin(); net != virtual_nets.end();) {
        if (std::erase(*net, member) != 0) removed = true;
        // A net needs two members to connect anything: removing A from {A, B} leaves {B}, which is
        // erased, while {A, B, C} stays as {B, C}. The test applies to every net visited, but the
        // result reports only whether the member was found. The iterator comes from erase or next
        // because erase invalidates the old one.
        net = net->size() < 2 ? virtual_nets.erase(net) : std::next(net);
    }
    return removed;
}

bool Component::remove_virtual_net_by_instance(uint64_t instance, const std::string& terminal,
                                               const std::string& port) {
    InstanceMap map;
    InstanceList list;
    get_instance_maps(map, list);
    if (instance >= list.size()) return false;
    // The names refer into the list, which must outlive the call below.
    const auto& [reference, repetition_index] = list[instance];
    return remove_virtual_net(VirtualNetMember{reference, terminal, repetition_index, port});
}

}  // namespace velt
