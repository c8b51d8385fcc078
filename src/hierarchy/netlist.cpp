// Netlist building: the port summary and the physical nets of a component joined with its
// virtual connections and declared nets, and the warnings about what stays unconnected.
#include "hierarchy/netlist.h"

#include <map>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "core/units.h"
#include "geometry/polygon_boolean.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist_cache.h"
#include "hierarchy/port.h"
#include "hierarchy/port_summary.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"

namespace velt {

namespace {

const char* const invalid_ordinal = "Cached connectivity contains an invalid root reference ordinal.";

// A boundary terminal is identified by its name alone: no port, and the reserved instance index.
InstanceTerminal boundary_member(const std::string& name) { return {boundary_instance, name, {}, false}; }

// Both without structure, or structures of the same shape.
bool same_shape(const Terminal& a, const Terminal& b, ErrorHandler& error) {
    if (!a.structure || !b.structure) return !a.structure && !b.structure;
    // Terminals sharing one structure object need no geometry work.
    if (a.structure == b.structure) return true;
    Structure& sa = *a.structure;
    Structure& sb = *b.structure;
    const bool empty_a = sa.is_empty(error), empty_b = sb.is_empty(error);
    // An empty structure matches only another empty one with equal bounds; the polygon comparison
    // below is kept for two structures that both have content.
    if (empty_a || empty_b) return empty_a && empty_b && sa.bounds(error) == sb.bounds(error);
    // An empty exclusive-or means that both polygons cover the same area, even if their vertices
    // are listed differently.
    return boolean_pair(sa.to_polygon(error), sb.to_polygon(error), BooleanXor).empty();
}

// A member of an extracted net that stands for a reference terminal, with its instance.
struct Candidate {
    // Points into the extraction result, which `build` keeps alive while candidates are in use.
    const NetMember* member;
    uint64_t instance;
};

// Joins a list of descriptions as the plural warnings write them.
template <class Item, class Describe>
std::string listed(const std::string& single_head, const std::string& single_tail, const std::string& plural_head,
                   const std::vector<Item>& items, Describe describe) {
    // One item is written between the single head and tail; two or more follow the plural head,
    // separated by commas and closed by a full stop. Callers return before this point when they
    // have nothing to list.
    std::ostringstream message;
    if (items.size() == 1) {
        message << single_head;
        describe(message, items[0]);
        message << single_tail;
    } else {
        message << plural_head;
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) message << ", ";
            describe(message, items[i]);
        }
        message << '.';
    }
    return message.str();
}

// Builds one netlist in one pass. The steps share the port sets and terminal name sets below, each
// step reading what earlier ones left there, so their order in `build` matters. `build` moves the
// netlist out, so a builder serves for a single call.
class NetlistBuilder {
  public:
    NetlistBuilder(const Component& component, ErrorHandler& error, bool warn, bool include_virtual,
                   const ConnectivityOptions& options, bool* key_incomplete)
        : component_(component),
          error_(error),
          warn_(warn),
          include_virtual_(include_virtual),
          options_(options),
          key_incomplete_(key_incomplete) {}

    // Expands the instances, obtains the port summary and, if there are conductive layers, the
    // extracted nets, then merges them with the virtual connections and declared nets. On an early
    // return the caller gets whatever has been gathered so far: without a summary, only the
    // instances.
    Netlist build() {
        // Must come first: this fills `map_`, through which virtual connections, extracted members
        // and declared nets find their instance index.
        netlist_.instances = component_.build_instances(map_);
        ConnectivityKey key;
        key.cacheable = connectivity_key(component_, key.key, false);
        summary_ = cached_port_summary(component_, netlist_.instances, error_, key_incomplete_, key);
        if (!summary_) return std::move(netlist_);
        conductive_ = effective_conductive_layers(component_, options_);
        std::shared_ptr<const ExtractionResult> extraction;
        if (!conductive_.empty()) {
            // The aliasing pointer names the component for the extraction's identity tests.
            std::shared_ptr<Component> root(std::shared_ptr<Component>(), const_cast<Component*>(&component_));
            extraction = cached_extraction(root, options_, error_, warn_, key_incomplete_);
            if (!extraction) return std::move(netlist_);
        }
        // The summary's connected ports must be in place before virtual connections are added,
        // since those give way to ports already connected.
        take_summary();
        if (include_virtual_) add_virtual_connections();
        // Taken after the virtual connections so that their ports count as well. The mode number
        // is dropped because extracted members carry only a port name.
        for (const InstancePort& port : connected_) wave_connected_.emplace(port.instance, port.port);
        if (extraction && !add_physical_nets(*extraction)) return std::move(netlist_);
        // Relies on `joined_` and `on_conductor_`, which the physical nets have just filled.
        // Without an extraction both are empty and every boundary terminal is considered.
        match_unjoined_terminals();
        // Declared nets also mark ports as connected through terminals, so they must be added
        // before unconnected ports are reported.
        if (include_virtual_) add_declared_nets();
        if (warn_) {
            report_unconnected_ports();
            report_dangling_terminals(netlist_, error_);
        }
        return std::move(netlist_);
    }

  private:
    // Copies out of the summary, which is shared and const, because the virtual connections go on
    // to change both port sets. Warnings not marked optional are issued even when `warn_` is
    // false.
    void take_summary() {
        netlist_.ports.insert(summary_->exposed_ports.begin(), summary_->exposed_ports.end());
        netlist_.connections = summary_->connections;
        netlist_.butt_couplings = summary_->butt_couplings;
        connected_ = summary_->connected_ports;
        unconnected_ = summary_->unconnected_ports;
        for (const SummaryWarning& warning : summary_->warnings)
            if (!warning.optional || warn_) error_.warning(warning.message);
    }

    void add_virtual_connections() {
        for (const VirtualConnection& connection : component_.virtual_connections) {
            InstancePort first, second;
            if (!validate_virtual_connection(connection, map_, first, second, true, error_)) continue;
            // A port joins at most one virtual connection, and none if the summary already
            // connects it. After A-B has been accepted, a later B-C is skipped without a message
            // and C stays unconnected.
            if (connected_.count(first) != 0 || connected_.count(second) != 0) continue;
            unconnected_.erase(first);
            unconnected_.erase(second);
            connected_.insert(first);
            connected_.insert(second);
            netlist_.virtual_connections.emplace_back(std::move(first), std::move(second));
        }
    }

    // Turns an extracted member into an instance index, or nothing if `build_instances` made no
    // entry for it, as for a reference without component. The ordinal must already be within
    // `references`; `add_physical_nets` checks that before calling.
    std::optional<uint64_t> instance_of(const NetMember& member) const {
        const auto& reference = component_.references[member.reference_ordinal];
        auto found = map_.find(InstanceKey{reference.get(), member.repetition_index});
        if (found == map_.end()) return std::nullopt;
        return found->second;
    }

    // False after the invalid-ordinal error, which ends the build.
    bool add_physical_nets(const ExtractionResult& extraction) {
        for (const auto& net : extraction.nets) {
            std::vector<Candidate> plain, port_candidates;
            std::vector<const NetMember*> boundary;
            std::vector<InstanceTerminal> members;
            for (const NetMember& member : net) {
                // The component's own terminals. Those that belong to a port are left out of the
                // net, though they still count in `net.size()` below.
                if (member.reference_ordinal == root_ordinal) {
                    if (!member.port.empty()) continue;
                    on_conductor_.insert(member.terminal);
                    // A lone boundary terminal is recorded as being on a conductor but not as
                    // joined, so `match_unjoined_terminals` may still pair it with a reference
                    // terminal.
                    if (net.size() >= 2) {
                        joined_.insert(member.terminal);
                        boundary.push_back(&member);
                    }
                    members.push_back(boundary_member(member.terminal));
                    continue;
                }
                // `root_ordinal` has been dealt with above, so any other value must index
                // `references`. Nets stored before the error stay in the netlist.
                if (member.reference_ordinal >= component_.references.size()) {
                    error_.error(invalid_ordinal);
                    return false;
                }
                const std::optional<uint64_t> instance = instance_of(member);
                if (!instance) continue;
                if (!member.port.empty()) {
                    port_candidates.push_back({&member, *instance});
                    // The terminal of a port that is already connected as a port is kept out of
                    // the net, but remains a candidate for matching a boundary terminal.
                    if (wave_connected_.count({*instance, member.port}) == 0)
                        members.push_back({*instance, member.terminal, member.port, true});
                } else {
                    plain.push_back({&member, *instance});
                    members.push_back({*instance, member.terminal, {}, false});
                }
            }
            // Nets left without members are not stored. A net with one member is kept, because the
            // dangling report looks for exactly those.
            if (!members.empty()) {
                collect_terminal_connected_ports(members, terminal_connected_);
                netlist_.nets.push_back(std::move(members));
            }
            // Terminals without port go first, so that `match_boundary` prefers them over port
            // terminals when both fit equally well.
            plain.insert(plain.end(), port_candidates.begin(), port_candidates.end());
            match_boundary(boundary, plain);
        }
        return true;
    }

    // Pairs each boundary terminal of one net with a reference terminal of the same net, using
    // each candidate at most once. The result maps the reference terminal to the boundary
    // terminal's name.
    void match_boundary(const std::vector<const NetMember*>& boundary, const std::vector<Candidate>& candidates) {
        std::vector<bool> taken(candidates.size(), false);
        for (const NetMember* member : boundary) {
            auto own = component_.terminals.find(member->terminal);
            if (own == component_.terminals.end() || !own->second) continue;
            const Terminal& target = *own->second;
            std::optional<size_t> chosen;
            for (size_t i = 0; i < candidates.size() && !chosen; ++i) {
                if (taken[i]) continue;
                const NetMember& c = *candidates[i].member;
                // Errors met while trying a candidate go to a throwaway handler, so a terminal
                // that cannot be placed is passed over instead of failing the build.
                ErrorHandler scratch;
                std::optional<Terminal> placed = component_.references[c.reference_ordinal]->find_terminal(
                    c.port, c.terminal, c.repetition_index, scratch);
                if (placed && placed->routing_layer == target.routing_layer && same_shape(*placed, target, scratch))
                    chosen = i;
            }
            // Without a match in layer and shape, the first free candidate is taken, since the net
            // already joins the two. With candidates X and Y and X taken, the boundary terminal
            // gets Y.
            for (size_t i = 0; i < candidates.size() && !chosen; ++i)
                if (!taken[i]) chosen = i;
            // When a net has more boundary terminals than candidates, the surplus ones get no
            // entry.
            if (!chosen) continue;
            taken[*chosen] = true;
            const NetMember& c = *candidates[*chosen].member;
            netlist_.terminals.emplace(InstanceTerminal{candidates[*chosen].instance, c.terminal, c.port, !c.port.empty()},
                                       target_name(member->terminal));
        }
    }

    static const std::string& target_name(const std::string& name) { return name; }

    // Handles boundary terminals that no extracted net joins to anything: each is paired with the
    // first free candidate of the summary that has the same layer, bounds and shape.
    void match_unjoined_terminals() {
        // With explicitly given conductive layers the filter applies even if the resulting set is
        // empty, and then every terminal is skipped. With no layers given and none found,
        // terminals on all layers are compared.
        const bool filter = options_.conductive_layers.has_value() || !conductive_.empty();
        const auto& candidates = summary_->terminal_candidates;
        std::vector<bool> taken(candidates.size(), false);
        for (const auto& [name, terminal] : component_.terminals) {
            if (!terminal || !terminal->structure || joined_.count(name) != 0) continue;
            if (filter && conductive_.count(terminal->routing_layer) == 0) continue;
            ErrorHandler scratch;
            Structure& structure = *terminal->structure;
            const IntBox bounds = structure.bounds(scratch);
            const Polygon shape = structure.to_polygon(scratch);
            bool matched = false;
            for (size_t i = 0; i < candidates.size() && !matched; ++i) {
                const TerminalCandidate& candidate = candidates[i];
                // These cheap comparisons come before the polygon boolean, which then runs only
                // for candidates with equal bounds on the same layer.
                if (taken[i] || !(candidate.bounds == bounds) || candidate.routing_layer != terminal->routing_layer)
                    continue;
                if (!boolean_pair(shape, candidate.shape, BooleanXor).empty()) continue;
                netlist_.terminals.emplace(candidate.terminal, name);
                taken[i] = true;
                matched = true;
            }
            // A terminal on a conductor already has its own net, so `report_dangling_terminals`
            // covers it and no second warning is given here.
            if (matched || !warn_ || on_conductor_.count(name) != 0) continue;
            const int64_t cx = half_sum(bounds.min[0], bounds.max[0]);
            const int64_t cy = half_sum(bounds.min[1], bounds.max[1]);
            std::ostringstream message;
            message << "Terminal '" << name << "' at ";
            print_vector2(message, times_user_unit(cx), times_user_unit(cy));
            message << " from component '" << component_.name
                    << "' does not match any reference terminals and will be ignored.";
            error_.warning(message.str());
        }
    }

    // Converts the nets declared on the component to instance indices. One bad member reports an
    // error and drops its whole net, while the remaining nets are still processed.
    void add_declared_nets() {
        for (const VirtualNet& declared : component_.virtual_nets) {
            std::vector<InstanceTerminal> members;
            bool dropped = false;
            for (const VirtualNetMember& member : declared) {
                if (!member.reference) {
                    // The boundary exists once, so only repetition index 0 is accepted for a
                    // member without reference.
                    if (member.repetition_index != 0) {
                        error_.error("A component boundary terminal cannot have a repetition index.");
                        dropped = true;
                        break;
                    }
                    members.push_back({boundary_instance, member.terminal, member.port, !member.port.empty()});
                    continue;
                }
                // The lookup goes by the identity of the Reference object, so an equal copy of a
                // listed reference is not found. A repetition index beyond the reference's
                // repetitions ends in the same error.
                auto found = map_.find(InstanceKey{member.reference.get(), member.repetition_index});
                if (found == map_.end()) {
                    error_.error("A net references a Reference that is not present in component '" +
                                 component_.name + "'.");
                    dropped = true;
                    break;
                }
                members.push_back({found->second, member.terminal, member.port, !member.port.empty()});
            }
            if (dropped) continue;
            // Runs only for complete nets, so a dropped net marks no port as connected.
            collect_terminal_connected_ports(members, terminal_connected_);
            netlist_.virtual_nets.push_back(std::move(members));
        }
    }

    // A port without a port connection is still left out of the warning if one of its terminals is
    // joined by a physical or declared net.
    void report_unconnected_ports() {
        std::vector<InstancePort> open;
        for (const InstancePort& port : unconnected_)
            if (terminal_connected_.count({port.instance, port.port}) == 0) open.push_back(port);
        if (open.empty()) return;
        const std::vector<Reference>& instances = netlist_.instances;
        error_.warning(listed("Port ", " is not connected and will be ignored.",
                              "These ports are not connected and will be ignored: ", open,
                              [&](std::ostream& out, const InstancePort& port) {
                                  describe_instance_port(out, instances, port);
                              }));
    }

    // The component, error handler and options are held by reference and must outlive the builder.
    const Component& component_;
    ErrorHandler& error_;
    const bool warn_;
    const bool include_virtual_;
    const ConnectivityOptions& options_;
    bool* key_incomplete_;

    Netlist netlist_;
    InstanceMap map_;
    std::shared_ptr<const PortConnectivitySummary> summary_;
    std::set<Layer> conductive_;
    InstancePortSet connected_;
    InstancePortSet unconnected_;
    // Ports connected as ports, by the summary or a virtual connection.
    InstancePortNames wave_connected_;
    // Ports with a terminal that some net joins to something outside the ports of their own
    // instance.
    InstancePortNames terminal_connected_;
    std::unordered_set<std::string> on_conductor_;  // boundary terminals on a conductor
    std::unordered_set<std::string> joined_;        // ... joined to another terminal by it
};

}  // namespace

Netlist Component::get_netlist(ErrorHandler& error, bool warn, bool include_virtual,
                               const ConnectivityOptions& options, bool* key_incomplete) const {
    // The temporary builder lives until `build` has returned, so its references to the arguments
    // stay valid throughout.
    return NetlistBuilder(*this, error, warn, include_virtual, options, key_incomplete).build();
}

// Writes the port name, its position if it can be found, and the component name. Planar ports are
// tried before spatial ones, and only the first port returned is used. `port.instance` must be a
// valid index into `instances`.
void describe_instance_port(std::ostream& out, const std::vector<Reference>& instances, const InstancePort& port) {
    const Reference& instance = instances[port.instance];
    out << '\'' << port.port << '\'';
    ErrorHandler unplaced;  // a port that cannot be placed is described where it stands
    const std::vector<Port> planar = instance.get_ports(port.port, unplaced);
    if (!planar.empty()) {
        out << " at ";
        print_vector2(out, times_user_unit(planar[0].center[0]), times_user_unit(planar[0].center[1]));
    } else {
        const std::vector<Port3D> spatial = instance.get_ports3d(port.port, unplaced);
        if (!spatial.empty()) {
            const auto& c = spatial[0].center;
            out << " at ";
            print_vector3(out, times_user_unit(c[0]), times_user_unit(c[1]), times_user_unit(c[2]));
        }
    }
    out << " from reference to '" << instance.component_name() << '\'';
}

// The boundary has no entry in `instances`, so it is tested before indexing. For an index that is
// neither the boundary nor in range, only the terminal name is written.
void describe_instance_terminal(std::ostream& out, const std::vector<Reference>& instances,
                                const InstanceTerminal& terminal) {
    out << '\'' << terminal.terminal << '\'';
    if (terminal.instance == boundary_instance) {
        out << " from the component boundary";
    } else if (terminal.instance < instances.size()) {
        out << " from reference to '" << instances[terminal.instance].component_name() << '\'';
    }
}

// Gives each terminal the size of the largest net that holds it, and lists those that never reach
// 2. A terminal alone in a physical net but in a declared net of 3 counts as 3 and is not
// reported.
void report_dangling_terminals(const Netlist& netlist, ErrorHandler& error) {
    std::map<InstanceTerminal, uint64_t> counts;
    auto raise = [&](const InstanceTerminal& member, uint64_t count) {
        uint64_t& value = counts[member];
        if (value < count) value = count;
    };
    for (const auto* list : {&netlist.nets, &netlist.virtual_nets})
        for (const auto& net : *list)
            for (const InstanceTerminal& member : net) raise(member, net.size());
    // An entry here pairs a reference terminal with a boundary terminal, so both sides count as
    // joined even if each is alone in its net.
    for (const auto& [member, name] : netlist.terminals) {
        raise(member, 2);
        raise(boundary_member(name), 2);
    }
    std::vector<InstanceTerminal> dangling;
    // The ordered map yields the terminals sorted, the boundary ones last, so the warning text
    // does not depend on the order of the nets.
    for (const auto& [member, count] : counts)
        if (count < 2 && !member.port_terminal) dangling.push_back(member);
    if (dangling.empty()) return;
    error.warning(listed("Terminal ", " is dangling: it forms a net with no other terminal.",
                         "These terminals are dangling, each forming a net with no other terminal: ", dangling,
                         [&](std::ostream& out, const InstanceTerminal& member) {
                             describe_instance_terminal(out, netlist.instances, member);
                         }));
}

// A port terminal counts as connected once the net holds a member other than port terminals of its
// own instance. Two port terminals of instance 0 alone add nothing; with a boundary terminal in
// the same net, both of their ports are added.
void collect_terminal_connected_ports(const std::vector<InstanceTerminal>& net, InstancePortNames& ports) {
    for (const InstanceTerminal& member : net) {
        if (!member.port_terminal || member.instance == boundary_instance) continue;
        for (const InstanceTerminal& other : net) {
            // This also skips the member itself, so a net of one never connects its port. A
            // terminal without port on the same instance is not skipped and does count.
            if (other.port_terminal && other.instance == member.instance) continue;
            ports.emplace(member.instance, member.port);
            break;
        }
    }
}

}  // namespace velt
