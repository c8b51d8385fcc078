// The port connectivity summary: instance ports grouped by exact centre, then exposed, paired
// face to face or butt-coupled within each group.
#include "hierarchy/port_summary.h"

#include <cmath>
#include <list>
#include <ostream>
#include <sstream>

#include "core/config.h"
#include "geometry/primitives.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

template <size_t N>
struct CentreHash {
    size_t operator()(const std::array<int64_t, N>& centre) const {
        uint64_t seed = 0;
        for (int64_t v : centre) hash_combine(seed, static_cast<uint64_t>(v));
        return static_cast<size_t>(seed);
    }
};

template <class P>
struct GroupEntry {
    InstancePort key;
    P port;
};

using PlanarGroups = std::unordered_map<std::array<int64_t, 2>, std::list<GroupEntry<Port>>, CentreHash<2>>;
using SpatialGroups = std::unordered_map<std::array<int64_t, 3>, std::list<GroupEntry<Port3D>>, CentreHash<3>>;

std::array<int64_t, 2> centre_of(const Port& port) { return {port.center[0], port.center[1]}; }

// Both specifications electrical, or neither.
bool same_class(const Port& a, const Port& b) { return a.spec->electrical() == b.spec->electrical(); }

// `first` is always the port met first; the asymmetry of the two tests is intended.
bool exposure_compatible(const Port& component_port, const Port& instance_port) {
    const PortSpec& q = *component_port.spec;
    const PortSpec& e = *instance_port.spec;
    if (component_port.inverted == instance_port.inverted) return q.profile_matches(e);
    return (q.symmetric() && q.profile_matches(e)) || q.profile_matches(e.inverted());
}

bool connection_compatible(const Port& a, const Port& b) {
    const PortSpec& sa = *a.spec;
    const PortSpec& sb = *b.spec;
    if (a.inverted != b.inverted) return sa.profile_matches(sb);
    return (sa.symmetric() && sa.profile_matches(sb)) || sa.profile_matches(sb.inverted());
}

bool facing(const Port& a, const Port& b) {
    return a.center == b.center && same_class(a, b) && equal_modulo(a.input_direction - 180.0, b.input_direction, 360.0);
}

void add_candidate(PortConnectivitySummary& summary, InstanceTerminal key, const Terminal& terminal,
                   ErrorHandler& error) {
    Structure& structure = *terminal.structure;
    Polygon shape = structure.to_polygon(error);
    const IntBox bounds = structure.bounds(error);
    summary.terminal_candidates.push_back({std::move(key), terminal.routing_layer, std::move(shape), bounds});
}

// Rounds to a multiple of half the grid, as the facing 3D port of a connection test is placed.
int64_t round_to_half_grid(int64_t v) {
    const int64_t h = config.grid / 2, q = config.grid / 4;
    if (h == 0) return v;
    const __int128 shifted = v > 0 ? __int128(v) + q : __int128(v) - q + 1;
    return static_cast<int64_t>(h * (shifted / h));
}

Port3D facing_port(const Port3D& port, ErrorHandler& error) {
    Port3D result(port);
    for (int64_t& v : result.center) v = round_to_half_grid(v);
    std::array<double, 3> vector{-port.input_vector[0], -port.input_vector[1], -port.input_vector[2]};
    const double length = std::sqrt(vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2]);
    if (length >= 1e-16)
        for (double& c : vector) c /= length;
    result.input_vector = vector;
    result.mode = port.mode ? port.mode->reflected(error) : nullptr;
    return result;
}

bool ports3d_match(const Port3D& a, const Port3D& b) {
    if (!a.mode || !b.mode) return &a == &b;
    return a.matches(b);
}

}  // namespace

void print_vector2(std::ostream& out, double x, double y) { out << '(' << x << ", " << y << ')'; }

void print_vector3(std::ostream& out, double x, double y, double z) { out << '(' << x << ", " << y << ", " << z << ')'; }

bool collect_summary_messages(const ErrorHandler& local, PortConnectivitySummary& summary, ErrorHandler& error) {
    if (local.failed()) {
        error.error(local.message);
        return false;
    }
    for (const std::string& warning : local.warnings) summary.warnings.push_back({warning, false});
    return true;
}

PortConnectivitySummary build_port_summary(const Component& component, const std::vector<Reference>& instances,
                                           ErrorHandler& error) {
    PortConnectivitySummary summary;
    PlanarGroups planar;
    SpatialGroups spatial;
    for (uint64_t i = 0; i < instances.size(); ++i) {
        const Reference& instance = instances[i];
        if (!instance.component || instance.repetition.count() == 0) continue;
        const Component& placed = *instance.component;
        const int64_t x = instance.origin[0], y = instance.origin[1];
        for (const auto& [name, port] : placed.ports) {
            if (!port || !port->spec) continue;
            Port placed_port = port->transformed(x, y, instance.x_reflection, instance.rotation, instance.scaling);
            ErrorHandler local;
            for (const auto& [terminal_name, terminal] : placed_port.terminals(local))
                if (terminal && terminal->structure)
                    add_candidate(summary, InstanceTerminal{i, terminal_name, name, true}, *terminal, local);
            const InstancePort key{i, name, placed_port.spec->num_modes};
            planar[centre_of(placed_port)].push_back({key, std::move(placed_port)});
            if (!collect_summary_messages(local, summary, error)) return summary;
        }
        for (const auto& [name, port] : placed.ports3d) {
            if (!port) continue;
            Port3D placed_port = port->transformed(x, y, instance.x_reflection, instance.rotation, instance.scaling);
            const InstancePort key{i, name, placed_port.mode ? placed_port.mode->mode_count() : 0};
            spatial[placed_port.center].push_back({key, std::move(placed_port)});
        }
        ErrorHandler local;
        for (const auto& [name, terminal] : placed.terminals) {
            if (!terminal || !terminal->structure) continue;
            Terminal placed_terminal =
                terminal->transformed(x, y, instance.x_reflection, instance.rotation, instance.scaling, local);
            if (local.failed()) break;
            add_candidate(summary, InstanceTerminal{i, name, {}, false}, placed_terminal, local);
        }
        if (!collect_summary_messages(local, summary, error)) return summary;
    }

    for (const auto& [name, port] : component.ports) {
        if (!port || !port->spec) continue;
        bool matched = false;
        auto group = planar.find(centre_of(*port));
        if (group != planar.end()) {
            for (auto entry = group->second.begin(); entry != group->second.end(); ++entry) {
                const Port& e = entry->port;
                if (e.center != port->center || !same_class(*port, e) ||
                    !equal_modulo(port->input_direction, e.input_direction, 360.0) || !exposure_compatible(*port, e))
                    continue;
                summary.exposed_ports.emplace(entry->key, name);
                summary.connected_ports.insert(entry->key);
                group->second.erase(entry);
                matched = true;
                break;
            }
        }
        if (!matched) {
            std::ostringstream message;
            message << "Port '" << name << "' at ";
            print_vector2(message, port->center[0] * 1e-5, port->center[1] * 1e-5);
            message << " from component '" << component.name
                    << "' does not match any reference ports and will be ignored.";
            summary.warnings.push_back({message.str(), true});
        }
    }
    for (const auto& [name, port] : component.ports3d) {
        if (!port) continue;
        bool matched = false;
        auto group = spatial.find(port->center);
        if (group != spatial.end()) {
            for (auto entry = group->second.begin(); entry != group->second.end(); ++entry) {
                if (!ports3d_match(*port, entry->port)) continue;
                summary.exposed_ports.emplace(entry->key, name);
                summary.connected_ports.insert(entry->key);
                group->second.erase(entry);
                matched = true;
                break;
            }
        }
        if (!matched) {
            std::ostringstream message;
            message << "Port3D '" << name << "' at ";
            print_vector3(message, port->center[0] * 1e-5, port->center[1] * 1e-5, port->center[2] * 1e-5);
            message << " from component '" << component.name
                    << "' does not match any reference ports and will be ignored.";
            summary.warnings.push_back({message.str(), true});
        }
    }

    summary.connections.reserve(planar.size());
    for (auto& [centre, entries] : planar) {
        std::list<GroupEntry<Port>> leftover;
        while (!entries.empty()) {
            GroupEntry<Port>& a = entries.front();
            bool paired = false;
            for (auto b = std::next(entries.begin()); b != entries.end(); ++b) {
                if (!facing(a.port, b->port) || !connection_compatible(a.port, b->port)) continue;
                summary.connections.emplace_back(a.key, b->key);
                summary.connected_ports.insert(a.key);
                summary.connected_ports.insert(b->key);
                entries.erase(b);
                paired = true;
                break;
            }
            if (!paired) leftover.push_back(a);
            entries.pop_front();
        }
        while (!leftover.empty()) {
            GroupEntry<Port>& a = leftover.front();
            bool paired = false;
            for (auto c = std::next(leftover.begin()); c != leftover.end(); ++c) {
                if (!facing(a.port, c->port)) continue;
                summary.butt_couplings.emplace_back(a.key, c->key);
                summary.connected_ports.insert(a.key);
                summary.connected_ports.insert(c->key);
                leftover.erase(c);
                paired = true;
                break;
            }
            if (!paired) summary.unconnected_ports.insert(a.key);
            leftover.pop_front();
        }
    }

    for (auto& [centre, entries] : spatial) {
        while (!entries.empty()) {
            GroupEntry<Port3D>& a = entries.front();
            bool paired = false;
            for (auto b = std::next(entries.begin()); b != entries.end(); ++b) {
                ErrorHandler local;
                const Port3D facing_b = facing_port(b->port, local);
                const bool match = !local.failed() && ports3d_match(a.port, facing_b);
                if (!collect_summary_messages(local, summary, error)) return summary;
                if (!match) continue;
                summary.connections.emplace_back(a.key, b->key);
                summary.connected_ports.insert(a.key);
                summary.connected_ports.insert(b->key);
                entries.erase(b);
                paired = true;
                break;
            }
            if (!paired) summary.unconnected_ports.insert(a.key);
            entries.pop_front();
        }
    }
    return summary;
}

}  // namespace velt
