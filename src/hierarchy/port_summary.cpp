// The port connectivity summary: instance ports grouped by exact centre, then exposed, paired
// face to face or butt-coupled within each group.
#include "hierarchy/port_summary.h"

#include <cmath>
#include <list>
#include <ostream>
#include <sstream>

#include "core/config.h"
#include "core/units.h"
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

// Mixes the coordinates in order, so (1, 2) and (2, 1) are hashed as different sequences. One
// template serves planar and 3D centres.
template <size_t N>
struct CentreHash {
    size_t operator()(const std::array<int64_t, N>& centre) const {
        uint64_t seed = 0;
        for (int64_t v : centre) hash_combine(seed, static_cast<uint64_t>(v));
        return static_cast<size_t>(seed);
    }
};

// `port` is a copy already placed by its instance, while `key` tells which instance and port name
// it came from. Entries are kept in lists so that erasing one leaves references to the others
// valid, which pair_entries needs.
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
    // The two ports look the same way here, so equal `inverted` flags compare the profiles
    // directly. With different flags, either the component port's specification is symmetric or
    // the other one must match once inverted.
    const PortSpec& q = *component_port.spec;
    const PortSpec& e = *instance_port.spec;
    if (component_port.inverted == instance_port.inverted) return q.profile_matches(e);
    return (q.symmetric() && q.profile_matches(e)) || q.profile_matches(e.inverted());
}

// Ports that face each other see left and right swapped: a profile 100 to the left of one lies 100
// to the right of the other. Opposite `inverted` flags therefore compare directly, the reverse of
// exposure_compatible.
bool connection_compatible(const Port& a, const Port& b) {
    const PortSpec& sa = *a.spec;
    const PortSpec& sb = *b.spec;
    if (a.inverted != b.inverted) return sa.profile_matches(sb);
    return (sa.symmetric() && sa.profile_matches(sb)) || sa.profile_matches(sb.inverted());
}

// Both ports need a specification, since same_class dereferences it. Directions 0 and 180 face
// each other: 0 - 180 = -180, which equals 180 modulo 360.
bool facing(const Port& a, const Port& b) {
    return a.center == b.center && same_class(a, b) && equal_modulo(a.input_direction - 180.0, b.input_direction, 360.0);
}

// The terminal must have a structure; the callers test for it. Failures are left in `error`, which
// the callers examine after the call.
void add_candidate(PortConnectivitySummary& summary, InstanceTerminal key, const Terminal& terminal,
                   ErrorHandler& error) {
    Structure& structure = *terminal.structure;
    Polygon shape = structure.to_polygon(error);
    const IntBox bounds = structure.bounds(error);
    summary.terminal_candidates.push_back({std::move(key), terminal.routing_layer, std::move(shape), bounds});
}

// Rounds to a multiple of half the grid, as the facing 3D port of a connection test is placed.
int64_t round_to_half_grid(int64_t v) {
    // With grid 20 the step is 10 and q is 5: 14 becomes 19 / 10 = 1 step, so 10, and 15 becomes
    // 20. Ties go upwards on the negative side too, which is what the + 1 is for: -15 gives -19 /
    // 10 = -1 step, so -10, while -16 gives -20.
    const int64_t h = config.grid / 2, q = config.grid / 4;
    // A grid below 2 has no half step; returning here avoids a division by zero.
    if (h == 0) return v;
    const __int128 shifted = v > 0 ? __int128(v) + q : __int128(v) - q + 1;
    return static_cast<int64_t>(h * (shifted / h));
}

// Builds the port that would face `port` exactly: snapped centre, reversed unit vector, reflected
// mode. Matching another port against the result tells whether the two connect.
Port3D facing_port(const Port3D& port, ErrorHandler& error) {
    Port3D result(port);
    for (int64_t& v : result.center) v = round_to_half_grid(v);
    std::array<double, 3> vector{-port.input_vector[0], -port.input_vector[1], -port.input_vector[2]};
    const double length = std::sqrt(vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2]);
    // A vector of almost no length is left as it is rather than divided by nearly zero.
    if (length >= 1e-16)
        for (double& c : vector) c /= length;
    result.input_vector = vector;
    result.mode = port.mode ? port.mode->reflected(error) : nullptr;
    return result;
}

// A port without a mode matches only itself, by address. The callers here compare against placed
// or derived copies, so such a port is neither exposed nor connected.
bool ports3d_match(const Port3D& a, const Port3D& b) {
    if (!a.mode || !b.mode) return &a == &b;
    return a.matches(b);
}


// Exposes the first entry of the group at `centre` that `fits` as the component port `name`;
// false when there is none.
template <class Groups, class Centre, class Fits>
bool expose(Groups& groups, const Centre& centre, const std::string& name, PortConnectivitySummary& summary,
            Fits fits) {
    auto group = groups.find(centre);
    if (group == groups.end()) return false;
    for (auto entry = group->second.begin(); entry != group->second.end(); ++entry) {
        if (!fits(entry->port)) continue;
        // An exposed port counts as connected as well. Both records need the key, so they come
        // before the erase.
        summary.exposed_ports.emplace(entry->key, name);
        summary.connected_ports.insert(entry->key);
        // Taking the entry out keeps a second component port from exposing it and keeps it out of
        // the later pairing. The iterator is invalid from here on, hence the immediate return.
        group->second.erase(entry);
        return true;
    }
    return false;
}

// The optional warning about a component port that exposes nothing; `position` writes its centre.
template <class Position>
void warn_unmatched(PortConnectivitySummary& summary, const char* head, const std::string& name,
                    const Component& component, Position position) {
    std::ostringstream message;
    message << head << name << "' at ";
    position(message);
    message << " from component '" << component.name << "' does not match any reference ports and will be ignored.";
    // The flag is true for these warnings and false for those that collect_summary_messages takes
    // over.
    summary.warnings.push_back({message.str(), true});
}


// Failed is separate from NoFit because it ends the whole pairing, while NoFit merely moves on to
// the next entry.
enum PairTest { NoFit, Fit, Failed };

// Pairs the entries in list order: the first entry with the first later one that `test` fits
// (appended to `pairs`, both marked connected, the later one removed), else hands it to
// `unpaired`; then the next. False when a test failed.
template <class P, class Test, class Unpaired>
bool pair_entries(std::list<GroupEntry<P>>& entries, std::vector<InstancePortPair>& pairs,
                  InstancePortSet& connected, Test test, Unpaired unpaired) {
    while (!entries.empty()) {
        // This reference stays valid while a later entry is erased, as std::list invalidates only
        // the erased element. With entries A, B, C, D where A fits C, the pair (A, C) is recorded
        // and C removed; then A is popped and B is tried against D.
        GroupEntry<P>& a = entries.front();
        bool paired = false;
        for (auto b = std::next(entries.begin()); b != entries.end(); ++b) {
            const PairTest fit = test(a.port, b->port);
            if (fit == Failed) return false;
            if (fit == NoFit) continue;
            pairs.emplace_back(a.key, b->key);
            connected.insert(a.key);
            connected.insert(b->key);
            entries.erase(b);
            paired = true;
            break;
        }
        // The entry is popped right after this call, so `unpaired` has to copy whatever it wants
        // to keep.
        if (!paired) unpaired(a);
        entries.pop_front();
    }
    return true;
}

}  // namespace

void print_vector2(std::ostream& out, double x, double y) { out << '(' << x << ", " << y << ')'; }

void print_vector3(std::ostream& out, double x, double y, double z) { out << '(' << x << ", " << y << ", " << z << ')'; }

// On failure only the error message is passed on; the local warnings are dropped. False tells the
// caller to stop.
bool collect_summary_messages(const ErrorHandler& local, PortConnectivitySummary& summary, ErrorHandler& error) {
    if (local.failed()) {
        error.error(local.message);
        return false;
    }
    for (const std::string& warning : local.warnings) summary.warnings.push_back({warning, false});
    return true;
}

// Places the ports of all instances and groups them by centre, lets the component's own ports
// claim theirs, then pairs what remains. Claiming must come first, because pairing empties the
// groups. After an error the summary comes back partly filled, so check `error` before using it.
PortConnectivitySummary build_port_summary(const Component& component, const std::vector<Reference>& instances,
                                           ErrorHandler& error) {
    PortConnectivitySummary summary;
    PlanarGroups planar;
    SpatialGroups spatial;
    for (uint64_t i = 0; i < instances.size(); ++i) {
        const Reference& instance = instances[i];
        // Skipped instances still use up their index, so keys refer to positions in `instances`.
        // An instance with a larger repetition count is placed once, at its origin.
        if (!instance.component || instance.repetition.count() == 0) continue;
        const Component& placed = *instance.component;
        const int64_t x = instance.origin[0], y = instance.origin[1];
        for (const auto& [name, port] : placed.ports) {
            // Later comparisons dereference the specification unchecked, so ports without one must
            // not enter the groups.
            if (!port || !port->spec) continue;
            Port placed_port =
                port->transformed(x, y, instance.x_reflection, instance.rotation, instance.scaling, error);
            if (error.failed()) return summary;
            ErrorHandler local;
            for (const auto& [terminal_name, terminal] : placed_port.terminals(local))
                if (terminal && terminal->structure)
                    add_candidate(summary, InstanceTerminal{i, terminal_name, name, true}, *terminal, local);
            const InstancePort key{i, name, placed_port.spec->num_modes};
            // The centre is read before the port is moved from: since C++17 the object of a call
            // is evaluated before its arguments.
            planar[centre_of(placed_port)].push_back({key, std::move(placed_port)});
            if (!collect_summary_messages(local, summary, error)) return summary;
        }
        for (const auto& [name, port] : placed.ports3d) {
            if (!port) continue;
            Port3D placed_port =
                port->transformed(x, y, instance.x_reflection, instance.rotation, instance.scaling, error);
            if (error.failed()) return summary;
            const InstancePort key{i, name, placed_port.mode ? placed_port.mode->mode_count() : 0};
            spatial[placed_port.center].push_back({key, std::move(placed_port)});
        }
        ErrorHandler local;
        for (const auto& [name, terminal] : placed.terminals) {
            if (!terminal || !terminal->structure) continue;
            Terminal placed_terminal =
                terminal->transformed(x, y, instance.x_reflection, instance.rotation, instance.scaling, local);
            // Leaves only the terminal loop; the check after it reports the failure and ends the
            // build.
            if (local.failed()) break;
            add_candidate(summary, InstanceTerminal{i, name, {}, false}, placed_terminal, local);
        }
        if (!collect_summary_messages(local, summary, error)) return summary;
    }

    // Plain references rather than structured bindings: the lambdas below capture them, which
    // clang before version 16 refuses for bindings.
    for (const auto& entry : component.ports) {
        const auto& name = entry.first;
        const auto& port = entry.second;
        if (!port || !port->spec) continue;
        // An exposed port looks the same way as the component port, whereas connected ports look
        // opposite ways.
        const bool exposed = expose(planar, centre_of(*port), name, summary, [&](const Port& e) {
            return e.center == port->center && same_class(*port, e) &&
                   equal_modulo(port->input_direction, e.input_direction, 360.0) && exposure_compatible(*port, e);
        });
        if (!exposed)
            warn_unmatched(summary, "Port '", name, component, [&](std::ostream& out) {
                print_vector2(out, times_user_unit(port->center[0]), times_user_unit(port->center[1]));
            });
    }
    for (const auto& entry : component.ports3d) {
        const auto& name = entry.first;
        const auto& port = entry.second;
        if (!port) continue;
        const bool exposed = expose(spatial, port->center, name, summary,
                                    [&](const Port3D& e) { return ports3d_match(*port, e); });
        if (!exposed)
            warn_unmatched(summary, "Port3D '", name, component, [&](std::ostream& out) {
                print_vector3(out, times_user_unit(port->center[0]), times_user_unit(port->center[1]),
                              times_user_unit(port->center[2]));
            });
    }

    summary.connections.reserve(planar.size());
    // The groups come in hash map order, so the order of connections between different centres is
    // not fixed; within a group it follows the order of placement.
    for (auto& [centre, entries] : planar) {
        std::list<GroupEntry<Port>> leftover;
        // The whole group is searched for full matches before any butt coupling is made. If A
        // faces both B and C but only C has a compatible profile, A is connected to C although B
        // comes first, and B goes to the second pass.
        pair_entries(
            entries, summary.connections, summary.connected_ports,
            [](const Port& a, const Port& b) { return facing(a, b) && connection_compatible(a, b) ? Fit : NoFit; },
            [&](const GroupEntry<Port>& a) { leftover.push_back(a); });
        // Here facing is enough, so ports of the same class with unlike profiles become butt
        // couplings and count as connected. What is left over is unconnected. Neither planar test
        // returns Failed, so the results are not examined.
        pair_entries(
            leftover, summary.butt_couplings, summary.connected_ports,
            [](const Port& a, const Port& b) { return facing(a, b) ? Fit : NoFit; },
            [&](const GroupEntry<Port>& a) { summary.unconnected_ports.insert(a.key); });
    }
    // 3D ports have no butt coupling: one that finds no match goes straight to the unconnected
    // set.
    for (auto& [centre, entries] : spatial) {
        const bool complete = pair_entries(
            entries, summary.connections, summary.connected_ports,
            [&](const Port3D& a, const Port3D& b) {
                ErrorHandler local;
                const Port3D facing_b = facing_port(b, local);
                const bool match = !local.failed() && ports3d_match(a, facing_b);
                // Messages are collected for each pair tried, matching or not. An error raised
                // while building the facing port stops the whole summary instead of passing for a
                // mere mismatch.
                if (!collect_summary_messages(local, summary, error)) return Failed;
                return match ? Fit : NoFit;
            },
            [&](const GroupEntry<Port3D>& a) { summary.unconnected_ports.insert(a.key); });
        if (!complete) return summary;
    }
    return summary;
}

}  // namespace velt
