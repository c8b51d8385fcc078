/*
 * Turns a component hierarchy into SPICE text held in memory and writes it to disk once all of it
 * has succeeded. The writer goes depth first through the references; for each component it asks
 * for a netlist, merges connected pins with a union-find, then prints a header and one line per
 * placed child. The union-find, net names and pin set belong to the one subcircuit in progress,
 * while the output, the handled components and the used names last for the whole export. Within a
 * subcircuit all merging has to come before the first net name is requested.
 */
#include "verification/spice_writer.h"

#include <cmath>
#include <fstream>

#include "core/parametric_data.h"
#include "core/units.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist.h"
#include "hierarchy/reference.h"

namespace velt {

namespace {

// Instance indices start at 0, so -1 cannot clash with one.
constexpr int64_t boundary_pin = -1;

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Planar ports in byte order, then terminals in byte order.
std::vector<std::string> spice_pins(const Component& component) {
    // The header and the instance lines both take their pin order from here. SPICE connects pins
    // by position, so the two must never use different orders.
    std::vector<std::string> pins;
    for (const auto& [name, port] : component.ports) pins.push_back(name);
    for (const auto& [name, terminal] : component.terminals) pins.push_back(name);
    return pins;
}

// Names made only of letters, digits and these characters stand unquoted in a header.
bool is_plain_subcircuit_name(const std::string& name) {
    static const std::string allowed = "_.:,!+$/&\\#[]|<>";
    for (char c : name) {
        bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && allowed.find(c) == std::string::npos) return false;
    }
    return true;
}

// Cut toward zero to 9 decimals. std::trunc gives what a cast to a 64-bit integer gives within
// that type's range, and stays defined for values beyond it (which have no decimals to cut).
double truncated_to_nine_decimals(double value) { return std::trunc(value * 1e9) / 1e9; }

// Maps the netlist's own marker for the outer boundary to -1, so that its connections reach the
// same endpoints as the header pins.
int64_t endpoint_instance(uint64_t instance) {
    return instance == boundary_instance ? boundary_pin : static_cast<int64_t>(instance);
}

}  // namespace

bool check_spice_name(const std::string& name, const std::string& description, ErrorHandler& error) {
    // The empty test comes first because the later ones read `name[0]`.
    bool valid = !name.empty() && name.find_first_of(std::string(" \t\n\r\f\v=\"'", 9)) == std::string::npos &&
                 name[0] != '*' && name[0] != ';';
    if (valid) return true;
    error.error(description +
                " cannot be written to a SPICE schematic: names must be non-empty, without whitespace, '=', '\"' "
                "or \"'\", and must not start with '*' or ';'.");
    return false;
}

bool is_route_component(const Component& component) {
    if (!component.parametric_data) return false;
    // A prefix test: every function whose name begins with this text counts as a route.
    return component.parametric_data->function_name().rfind("kelvara.parametric.route", 0) == 0;
}

// An endpoint not seen before becomes the root of its own net, so unconnected pins need no setup.
SpiceEndpoint SpiceWriter::find(const SpiceEndpoint& endpoint) {
    auto [it, added] = current_.parent.emplace(endpoint, endpoint);
    if (added) return endpoint;
    SpiceEndpoint root = endpoint;
    while (true) {
        const SpiceEndpoint& up = current_.parent.at(root);
        if (up == root) break;
        root = up;
    }
    // Path compression keeps later finds short.
    SpiceEndpoint at = endpoint;
    while (!(at == root)) {
        SpiceEndpoint next = current_.parent.at(at);
        current_.parent[at] = root;
        at = next;
    }
    return root;
}

// The root of `a` stays root of the merged net. Names are stored by root, so joining two nets
// after either was named could leave one net with two names.
void SpiceWriter::join(const SpiceEndpoint& a, const SpiceEndpoint& b) {
    SpiceEndpoint root_a = find(a);
    SpiceEndpoint root_b = find(b);
    if (!(root_a == root_b)) current_.parent[root_b] = root_a;
}

// The first endpoint asked about decides the name of its net, and later ones get the stored name.
// Header pins are asked first, so a net that reaches the boundary carries a pin name; if pins P1
// and P2 are joined, both print as P1.
std::string SpiceWriter::net_name(const SpiceEndpoint& endpoint) {
    SpiceEndpoint root = find(endpoint);
    auto named = current_.net_names.find(root);
    if (named != current_.net_names.end()) return named->second;
    std::string name;
    if (endpoint.first == boundary_pin) {
        name = endpoint.second;
    } else {
        // Filled, then appended: "N" + a temporary (or assigning "N") copies through a replace in
        // which GCC 12 sees an overlapping copy that cannot happen (-Wrestrict).
        do {
            // Numbering starts at N1 and skips names that equal a pin in any case: with a pin
            // called "n1", the first internal net is N2.
            name.assign(1, 'N');
            name += std::to_string(++current_.counter);
        } while (current_.upper_pins.count(ascii_upper(name)));
    }
    current_.net_names.emplace(root, name);
    return name;
}

bool SpiceWriter::write_component(const std::shared_ptr<Component>& component) {
    const Component& k = *component;
    // Marked by address on entry, so a component placed many times is written once and later calls
    // succeed at once.
    if (!handled_.insert(&k).second) return true;

    // Children first, so that every subcircuit is defined before it is placed.
    for (const std::shared_ptr<Reference>& reference : k.references) {
        if (!reference->component || is_route_component(*reference->component)) continue;
        // The map leads from the placed component to its prepared counterpart, which is the one
        // written and whose name is printed.
        auto prepared = names_.find(reference->component.get());
        if (prepared == names_.end()) {
            error_.error("Component '" + reference->component->name + "' was not prepared for export.");
            return false;
        }
        if (!write_component(prepared->second)) return false;
    }

    // Reset only after the children are done, since each of them used this same member for its own
    // state.
    current_ = Subcircuit();
    std::vector<std::string> pins = spice_pins(k);
    for (const std::string& pin : pins) {
        if (!check_spice_name(pin, "Port or terminal '" + pin + "' of component '" + k.name + "'", error_))
            return false;
        // Ports and terminals share one set, so a port and a terminal with equal names are refused
        // as well.
        if (!current_.upper_pins.insert(ascii_upper(pin)).second) {
            error_.error("Component '" + k.name + "' has ports or terminals named '" + pin +
                         "' that differ only in case.");
            return false;
        }
    }

    Netlist netlist;
    // Without references the netlist stays empty, and every pin forms its own net.
    if (!k.references.empty()) {
        bool key_incomplete = false;
        netlist = k.get_netlist(error_, false, true, ConnectivityOptions(), &key_incomplete);
        // The flag is only ever raised here, so the caller has to initialise it.
        if (key_incomplete) discard_python_error_ = true;
        if (error_.failed()) return false;
    }

    // All three kinds of port connection merge nets in the same way; the text does not tell them
    // apart.
    for (const auto* pairs : {&netlist.connections, &netlist.butt_couplings, &netlist.virtual_connections})
        for (const auto& [a, b] : *pairs)
            join({endpoint_instance(a.instance), a.port}, {endpoint_instance(b.instance), b.port});
    for (const auto& [port, external] : netlist.ports)
        join({endpoint_instance(port.instance), port.port}, {boundary_pin, external});
    for (const auto& [terminal, external] : netlist.terminals)
        if (!terminal.port_terminal)
            join({endpoint_instance(terminal.instance), terminal.terminal}, {boundary_pin, external});
    for (const auto* nets : {&netlist.nets, &netlist.virtual_nets})
        for (const std::vector<InstanceTerminal>& net : *nets) {
            // Each net is tied together through its first member that is not a port terminal. For
            // members A, B and C with B a port terminal, A and C are joined and B is left out.
            const InstanceTerminal* first = nullptr;
            for (const InstanceTerminal& member : net) {
                if (member.port_terminal) continue;
                if (!first) {
                    first = &member;
                    continue;
                }
                join({endpoint_instance(first->instance), first->terminal},
                     {endpoint_instance(member.instance), member.terminal});
            }
        }
    for (size_t i = 0; i < netlist.instances.size(); ++i) {
        const std::shared_ptr<Component>& child = netlist.instances[i].component;
        if (!child || !is_route_component(*child)) continue;
        std::vector<std::string> route_pins = spice_pins(*child);
        // A route shorts all its pins, so whatever touches its ends falls into one net. Starting
        // at 1 also covers a route with no pins, where element 0 does not exist.
        for (size_t p = 1; p < route_pins.size(); ++p)
            join({int64_t(i), route_pins[0]}, {int64_t(i), route_pins[p]});
    }

    std::string subcircuit_name = is_plain_subcircuit_name(k.name) ? k.name : "\"" + k.name + "\"";
    std::string header = ".SUBCKT " + subcircuit_name;
    // Runs after the last join and before the instance lines, which is what gives boundary nets
    // their pin names.
    for (const std::string& pin : pins) header += " " + net_name({boundary_pin, pin});

    std::string lines;
    nlohmann::json placements = nlohmann::json::array();
    bool any_line = false;
    for (size_t i = 0; i < netlist.instances.size(); ++i) {
        // One entry per instance, null until filled, keeps the array index equal to the number
        // after "X". Routes and children without pins stay null.
        placements.push_back(nullptr);
        const Reference& instance = netlist.instances[i];
        if (!instance.component || is_route_component(*instance.component)) continue;
        auto prepared = names_.find(instance.component.get());
        if (prepared == names_.end()) {
            error_.error("Component '" + instance.component->name + "' was not prepared for export.");
            return false;
        }
        std::vector<std::string> child_pins = spice_pins(*prepared->second);
        if (child_pins.empty()) continue;
        // Brings the angle into the range from 0 up to but excluding 360: -90 becomes 270 and 450
        // becomes 90. The inner call alone would keep the sign of a negative angle.
        double rotation = std::fmod(std::fmod(instance.rotation, 360.0) + 360.0, 360.0);
        placements[i] = {{"x", truncated_to_nine_decimals(to_user(instance.origin[0]))},
                         {"y", truncated_to_nine_decimals(to_user(instance.origin[1]))},
                         {"rotation", truncated_to_nine_decimals(rotation)},
                         {"mirror", instance.x_reflection},
                         {"scale", truncated_to_nine_decimals(instance.scaling)}};
        std::string line = "X" + std::to_string(i);
        for (const std::string& pin : child_pins) line += " " + net_name({int64_t(i), pin});
        lines += line + " " + prepared->second->name + "\n";
        any_line = true;
    }

    // A component without pins and without instances has nothing to say in a schematic.
    if (pins.empty() && !any_line) return true;
    // Checked only now, so a component that writes nothing is not refused because of its name.
    if (!check_spice_name(k.name, "Component name '" + k.name + "'", error_)) return false;
    // `emplace` keeps the first spelling stored, so "Ring" followed by "RING" fails the comparison
    // below.
    auto [stored, added] = upper_names_.emplace(ascii_upper(k.name), k.name);
    if (stored->second != k.name) {
        error_.error("Components '" + stored->second + "' and '" + k.name +
                     "' differ only in case, which SPICE schematics do not distinguish.");
        return false;
    }
    // The text is appended as the last step, after the children have added theirs, so a failure
    // above leaves no partial subcircuit in the output.
    output_ << header << "\n" << lines << ".ENDS\n";
    if (instances_.is_null()) instances_ = nlohmann::json::object();
    instances_[k.name] = std::move(placements);
    return true;
}

// Only the first component is written directly; others appear if it places them, at whatever
// depth. After a failure `instances` may already hold entries for subcircuits that were completed.
bool write_spice_schematic(const std::string& file_path, const std::vector<std::shared_ptr<Component>>& components,
                           const ExportMap& names, nlohmann::json& instances, bool& discard_python_error,
                           ErrorHandler& error) {
    if (components.empty()) {
        error.error("No component to write as a SPICE schematic.");
        return false;
    }
    SpiceWriter writer(names, instances, discard_python_error, error);
    if (!writer.write_component(components[0])) return false;
    // Opened only after the hierarchy succeeded, because opening truncates: a failed export leaves
    // an existing file as it was.
    std::ofstream file(file_path, std::ios::binary | std::ios::trunc);
    file << writer.text();
    // Flushed before the test, so that errors in writing buffered data show up in the stream
    // state.
    file.flush();
    if (!file) {
        error.error("Unable to write '" + file_path + "'.");
        return false;
    }
    return true;
}

}  // namespace velt
