// Editing of a component's contents in place, and the automatic names of ports, terminals and
// models.
#include <algorithm>
#include <utility>

#include "circuit/model.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

// Removes the elements in `removed` from every list (or from the one of `only`), then erases
// the entries whose lists are empty, also those that were empty before.
template <class Map, class Set>
void remove_by_identity(Map& map, const Set& removed, const Layer* only) {
    // Items are matched by address, so an equal but distinct object stays. With `only` set,
    // entries of other layers are skipped untouched, even empty ones.
    for (auto entry = map.begin(); entry != map.end();) {
        if (only && !(entry->first == *only)) {
            ++entry;
            continue;
        }
        auto& list = entry->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& item) { return removed.count(item.get()) != 0; }),
                   list.end());
        // Erasing an entry invalidates its iterator, so the walk goes on from the one `erase`
        // returns.
        entry = list.empty() ? map.erase(entry) : std::next(entry);
    }
}

// Erases every net with fewer than two members.
void drop_small_nets(std::vector<VirtualNet>& nets) {
    nets.erase(std::remove_if(nets.begin(), nets.end(), [](const VirtualNet& net) { return net.size() < 2; }),
               nets.end());
}

// A member naming one of the component's own terminals (not through a port).
bool own_terminal(const VirtualNetMember& member, const std::string& terminal_name) {
    return !member.reference && member.port.empty() && member.terminal == terminal_name;
}

// Gives the entry `old_name` the name `new_name`, exchanging the two entries' values when the new
// name is taken. False when there is no entry `old_name`; `moved` tells whether the entry moved.
template <class Map>
bool move_or_swap(Map& map, const std::string& old_name, const std::string& new_name, bool& moved) {
    // When both names are the same, the lookup of the new name finds the old entry itself: the
    // swap changes nothing, `moved` is false and the result is true.
    auto old_entry = map.find(old_name);
    if (old_entry == map.end()) return false;
    auto taken = map.find(new_name);
    moved = taken == map.end();
    if (!moved) {
        std::swap(old_entry->second, taken->second);
        return true;
    }
    // The value is taken out first because the erase destroys the old entry.
    auto value = std::move(old_entry->second);
    map.erase(old_entry);
    map[new_name] = std::move(value);
    return true;
}

// Renaming within the map holding the old name (A) when the other map (B) may hold the new one:
// a port moved onto a name of B sends B's entry to the old name, so no port is lost.
template <class MapA, class MapB>
void rename_across(MapA& a, MapB& b, const std::string& old_name, const std::string& new_name) {
    bool moved = false;
    // When the new name was taken within A, the swap there has settled everything and B is not
    // touched. B matters only after a real move. For example, renaming P0 to P1 with P0 in A and
    // P1 in B moves A's port to P1, then finds P1 in B and puts that port back into B as P0.
    if (!move_or_swap(a, old_name, new_name, moved) || !moved) return;
    auto other = b.find(new_name);
    if (other == b.end()) return;
    auto exchanged = std::move(other->second);
    b.erase(other);
    b[old_name] = std::move(exchanged);
}

// A port without a spec counts as not electrical.
bool electrical_port(const Port& port) { return port.spec && port.spec->electrical(); }

}  // namespace

// A port name lives in either `ports` or `ports3d`, not in both. Adding to one map therefore
// erases the name from the other, and an earlier port of that name is replaced.
void Component::add_port(std::shared_ptr<Port> port, const std::string& port_name) {
    ports[port_name] = std::move(port);
    ports3d.erase(port_name);
}

void Component::add_port3d(std::shared_ptr<Port3D> port, const std::string& port_name) {
    ports3d[port_name] = std::move(port);
    ports.erase(port_name);
}

// Adds the terminal or replaces the one of that name. On replacement with `add_structure`, the old
// terminal's structure is first removed from every layer, then the new one is appended to `layer`.
// Adding the same terminal again thus moves its structure to `layer` instead of listing it twice.
// Without `add_structure` the layout stays as it is.
void Component::add_terminal(std::shared_ptr<Terminal> terminal, const std::string& terminal_name,
                             bool add_structure, const Layer& layer) {
    auto entry = terminals.find(terminal_name);
    if (entry != terminals.end()) {
        if (add_structure && entry->second && entry->second->structure)
            remove_structures({entry->second->structure.get()});
        entry->second = terminal;
        if (!add_structure) return;
    } else {
        terminals.emplace(terminal_name, terminal);
    }
    // A terminal without a structure adds nothing to the layout.
    if (add_structure && terminal && terminal->structure) structures[layer].push_back(terminal->structure);
}

// A false flag leaves the corresponding active name as it was; it does not clear it.
void Component::add_model(std::shared_ptr<Model> model, const std::string& model_name, bool set_optical,
                          bool set_electrical) {
    models[model_name] = std::move(model);
    if (set_optical) active_optical_model_name = model_name;
    if (set_electrical) active_electrical_model_name = model_name;
}

uint64_t Component::count_ports(bool electrical) const {
    // Ports in `ports3d` count on the optical side, and null entries of `ports` count for neither
    // kind.
    uint64_t count = electrical ? 0 : ports3d.size();
    for (const auto& [port_name, port] : ports)
        if (port && electrical_port(*port) == electrical) ++count;
    return count;
}

namespace {
// The first "<prefix><n>" for n = start, start + 1, ... that `taken` refuses.
template <class Taken>
std::string first_free(const char* prefix, uint64_t start, Taken&& taken) {
    // The search only goes upwards, so free numbers below `start` are not used. With start 2 and
    // P2 and P3 taken, the result is P4.
    for (uint64_t n = start;; ++n) {
        std::string candidate(prefix);
        candidate += std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
}
}  // namespace

PortCounts Component::port_counts() const {
    PortCounts counts;
    counts.optical = ports3d.size();
    // Counts both kinds in a single pass; here a null entry goes to the optical side.
    for (const auto& [port_name, port] : ports) ++(port && electrical_port(*port) ? counts.electrical : counts.optical);
    return counts;
}

// Numbering starts at the count of ports of the same kind. With E0, P0 and P1 present, an
// electrical port starts at 1 and becomes E1.
std::string Component::new_port_name(std::shared_ptr<Port> port) {
    const bool electrical = port && electrical_port(*port);
    // Only the count for this port's kind is filled in, since the overload reads no other.
    PortCounts counts;
    (electrical ? counts.electrical : counts.optical) = count_ports(electrical);
    return new_port_name(std::move(port), counts);
}

// Lets a caller that adds many ports keep one `PortCounts`, as from `port_counts`, instead of
// recounting for each port. The count is only where the search starts: each candidate is still
// checked against both maps, so an outdated count cannot produce a name in use.
std::string Component::new_port_name(std::shared_ptr<Port> port, PortCounts& counts) {
    // The kind must be read before `port` is moved into the map below.
    const bool electrical = port && electrical_port(*port);
    uint64_t& count = electrical ? counts.electrical : counts.optical;
    // One search of the port map per candidate; the free name's place there serves the insertion.
    auto place = ports.end();
    // `lower_bound` gives the first key not less than the candidate, so the name is taken in
    // `ports` exactly when that key equals it. The last call is the one that accepts the name,
    // which leaves `place` at the right position for the hint.
    std::string port_name = first_free(electrical ? "E" : "P", count, [&](const std::string& n) {
        place = ports.lower_bound(n);
        return (place != ports.end() && place->first == n) || ports3d.count(n) != 0;
    });
    ports.emplace_hint(place, port_name, std::move(port));
    // Keeps the caller's count in step, so the next search for this kind starts one further on.
    ++count;
    return port_name;
}

// 3D ports share the prefix P and the numbering with non-electrical ports, so both maps are
// searched. With P0 in `ports` and P1 in `ports3d`, the count is 2 and the name is P2.
std::string Component::new_port3d_name(std::shared_ptr<Port3D> port) {
    std::string port_name = first_free("P", count_ports(false), [&](const std::string& n) {
        return ports.count(n) != 0 || ports3d.count(n) != 0;
    });
    ports3d[port_name] = std::move(port);
    return port_name;
}

std::string Component::new_terminal_name(std::shared_ptr<Terminal> terminal, bool add_structure,
                                         const Layer& layer) {
    // Starting at the map's size can leave gaps: with T0 and T2 present the search starts at 2,
    // finds T2 taken and returns T3, not T1.
    std::string terminal_name =
        first_free("T", terminals.size(), [&](const std::string& n) { return terminals.count(n) != 0; });
    // The name is free, so `add_terminal` takes its insertion branch and removes no structure.
    add_terminal(std::move(terminal), terminal_name, add_structure, layer);
    return terminal_name;
}

std::string Component::new_model_name(std::shared_ptr<Model> model, bool set_optical, bool set_electrical) {
    // The class name is read before the model is moved away below. The bare name is tried first,
    // then numbers from 1: null models get Model, Model1, Model2.
    const std::string base = model ? model->class_name() : std::string("Model");
    std::string model_name = base;
    if (models.count(model_name) != 0) {
        model_name = first_free(base.c_str(), 1, [&](const std::string& n) { return models.count(n) != 0; });
    }
    add_model(std::move(model), model_name, set_optical, set_electrical);
    return model_name;
}

void Component::remove_model(const std::string& model_name) {
    models.erase(model_name);
    // An active name must not go on naming the model just removed.
    if (active_optical_model_name == model_name) active_optical_model_name.clear();
    if (active_electrical_model_name == model_name) active_electrical_model_name.clear();
}

void Component::remove_terminal(const std::string& terminal_name, bool remove_structure) {
    auto entry = terminals.find(terminal_name);
    if (entry == terminals.end()) return;
    // The structure is looked up through the entry, so this comes before the erase. It is removed
    // from every layer that lists it.
    if (remove_structure && entry->second && entry->second->structure)
        remove_structures({entry->second->structure.get()});
    terminals.erase(terminal_name);
}

void Component::rename_model(const std::string& old_name, const std::string& new_name) {
    bool moved = false;
    move_or_swap(models, old_name, new_name, moved);
    // An active name equal to the old one follows the model to its new name.
    if (active_optical_model_name == old_name) active_optical_model_name = new_name;
    if (active_electrical_model_name == old_name) active_electrical_model_name = new_name;
}

void Component::rename_port(const std::string& old_name, const std::string& new_name) {
    // The map that holds the old name decides which one is A in `rename_across`. If neither holds
    // it, the second branch finds no entry and nothing changes.
    if (ports3d.count(old_name) != 0) {
        rename_across(ports3d, ports, old_name, new_name);
    } else {
        rename_across(ports, ports3d, old_name, new_name);
    }
}

void Component::rename_terminal(const std::string& old_name, const std::string& new_name) {
    bool moved = false;
    // Nets are rewritten only when the terminal moved to a free name. After an exchange both names
    // still exist and the nets keep their members as they are.
    if (!move_or_swap(terminals, old_name, new_name, moved) || !moved) return;
    for (VirtualNet& net : virtual_nets) {
        // A net may already list the new name. Renaming a second member to it would make a
        // duplicate, so that member is erased instead. For example, a net of own terminals T0 and
        // T5, with T0 renamed to T5, shrinks to one member and is dropped at the end.
        bool has_new = std::any_of(net.begin(), net.end(),
                                   [&](const VirtualNetMember& m) { return own_terminal(m, new_name); });
        for (auto member = net.begin(); member != net.end();) {
            if (!own_terminal(*member, old_name)) {
                ++member;
            } else if (has_new) {
                member = net.erase(member);
            } else {
                member->terminal = new_name;
                // Further members with the old name in this net are now duplicates and get erased.
                has_new = true;
                ++member;
            }
        }
    }
    drop_small_nets(virtual_nets);
}

void Component::remove_structures(const StructureSet& removed) { remove_by_identity(structures, removed, nullptr); }

void Component::remove_structures_on_layer(const StructureSet& removed, const Layer& layer) {
    remove_by_identity(structures, removed, &layer);
}

void Component::remove_labels(const LabelSet& removed) { remove_by_identity(labels, removed, nullptr); }

void Component::remove_labels_on_layer(const LabelSet& removed, const Layer& layer) {
    remove_by_identity(labels, removed, &layer);
}

// Connections and nets hold shared pointers to references too, so the purge must follow or they
// would keep removed references alive and linked.
void Component::remove_references(const ReferenceSet& removed) {
    references.erase(std::remove_if(references.begin(), references.end(),
                                    [&](const auto& r) { return removed.count(r.get()) != 0; }),
                     references.end());
    purge_virtual_links(removed);
}

void Component::purge_virtual_links(const ReferenceSet& removed) {
    // Members without a reference, such as the component's own terminals, do not match, whatever
    // the set holds.
    auto names = [&](const std::shared_ptr<Reference>& r) { return r && removed.count(r.get()) != 0; };
    // A connection goes as a whole when either end is on a removed reference.
    virtual_connections.erase(std::remove_if(virtual_connections.begin(), virtual_connections.end(),
                                             [&](const VirtualConnection& c) {
                                                 return names(c.first.reference) || names(c.second.reference);
                                             }),
                              virtual_connections.end());
    for (VirtualNet& net : virtual_nets)
        net.erase(std::remove_if(net.begin(), net.end(), [&](const VirtualNetMember& m) { return names(m.reference); }),
                  net.end());
    // Nets lose only the affected members: one of three that loses a member stays with two, while
    // one of two is dropped.
    drop_small_nets(virtual_nets);
}

}  // namespace velt
