// Whether two components describe the same design, and two references place equal components
// in the same way. The comparison runs deep through the hierarchy.
#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "circuit/model.h"
#include "core/hash.h"
#include "core/parametric_data.h"
#include "geometry/label.h"
#include "geometry/primitives.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port_maps.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "hierarchy/update_kwargs.h"
#include "technology/technology.h"

namespace velt {

namespace {

// Pairs of components found equal, or being compared, during one outermost comparison. A
// component shared by many references of a deep hierarchy is then compared once per pair instead
// of once per path, and a pair met again through a reference cycle while it is being compared
// counts as equal there: its first comparison sees every difference it holds, and any difference
// makes the whole comparison false. The components are held so that their addresses stay theirs
// while the comparison runs.
struct EqualityMemo {
    struct PairHash {
        size_t operator()(const std::pair<const Component*, const Component*>& pair) const {
            uint64_t seed = reinterpret_cast<uintptr_t>(pair.first);
            hash_combine(seed, reinterpret_cast<uintptr_t>(pair.second));
            return static_cast<size_t>(seed);
        }
    };
    std::unordered_set<std::pair<const Component*, const Component*>, PairHash> equal;
    std::vector<std::shared_ptr<Component>> held;
};

bool components_equal(const Component& a, const Component& b, EqualityMemo& memo);

bool references_equal(const Reference& a, const Reference& b, EqualityMemo& memo) {
    if (&a == &b) return true;
    if (a.origin != b.origin) return false;
    if (a.x_reflection != b.x_reflection) return false;
    if (!(std::fabs(b.scaling - a.scaling) < 1e-16)) return false;
    if (a.repetition.columns != b.repetition.columns || a.repetition.rows != b.repetition.rows ||
        a.repetition.spacing != b.repetition.spacing)
        return false;
    if (!equal_modulo(a.rotation, b.rotation, 360.0)) return false;
    // Held for the rest of the step: a host callback below may replace the reference's fields.
    const std::shared_ptr<Component> a_component = a.component, b_component = b.component;
    if (a_component != b_component) {
        if (!a_component || !b_component) return false;
        if (memo.equal.insert({a_component.get(), b_component.get()}).second) {
            memo.held.push_back(a_component);
            memo.held.push_back(b_component);
            if (!components_equal(*a_component, *b_component, memo)) return false;
        }
    }
    const std::shared_ptr<UpdateKwargs> a_updates = a.update_kwargs, b_updates = b.update_kwargs;
    if (a_updates == b_updates) return true;
    if (!a_updates) return false;
    return a_updates->equals(b_updates);
}

// Pairwise in list order: both empty, or both set and equal by `equal`.
template <class Lists, class Equal>
bool layer_lists_equal(const Lists& a, const Lists& b, Equal equal) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.size() != j->second.size()) return false;
        for (size_t k = 0; k < i->second.size(); ++k) {
            const auto& x = i->second[k];
            const auto& y = j->second[k];
            if (!x != !y) return false;
            if (x && !equal(*x, *y)) return false;
        }
    }
    return true;
}

// Position of each reference in the component's list; references it does not hold (and none)
// stand at 2^64 - 1.
class Positions {
  public:
    explicit Positions(const std::vector<std::shared_ptr<Reference>>& references) {
        for (size_t i = 0; i < references.size(); ++i) positions_.emplace(references[i].get(), i);
    }
    uint64_t operator()(const std::shared_ptr<Reference>& reference) const {
        if (!reference) return UINT64_MAX;
        auto found = positions_.find(reference.get());
        return found == positions_.end() ? UINT64_MAX : found->second;
    }

  private:
    std::unordered_map<const Reference*, uint64_t> positions_;
};

using EndKey = std::tuple<uint64_t, uint64_t, std::string>;  // position, repetition, port name

EndKey end_key(const VirtualEndpoint& end, const Positions& position) {
    return {position(end.reference), end.repetition_index, end.port};
}

// Connections as an unordered collection of unordered pairs of ends.
bool connections_equal(const Component& a, const Component& b) {
    const Positions a_position(a.references), b_position(b.references);
    std::vector<std::pair<EndKey, EndKey>> pool;
    pool.reserve(b.virtual_connections.size());
    for (const VirtualConnection& connection : b.virtual_connections)
        pool.emplace_back(end_key(connection.first, b_position), end_key(connection.second, b_position));
    for (const VirtualConnection& connection : a.virtual_connections) {
        const EndKey first = end_key(connection.first, a_position);
        const EndKey second = end_key(connection.second, a_position);
        auto found = std::find_if(pool.begin(), pool.end(), [&](const auto& other) {
            return (other.first == first && other.second == second) ||
                   (other.first == second && other.second == first);
        });
        if (found == pool.end()) return false;
        pool.erase(found);
    }
    return true;
}

using NetKey = std::set<std::tuple<uint64_t, std::string, uint64_t>>;  // position, terminal, repetition

NetKey net_key(const VirtualNet& net, const Positions& position) {
    NetKey key;
    for (const VirtualNetMember& member : net)
        key.emplace(position(member.reference), member.terminal, member.repetition_index);
    return key;
}

// Nets as an unordered collection of member sets; the port name of a member takes no part.
bool nets_equal(const Component& a, const Component& b) {
    const Positions a_position(a.references), b_position(b.references);
    std::vector<NetKey> pool;
    pool.reserve(b.virtual_nets.size());
    for (const VirtualNet& net : b.virtual_nets) pool.push_back(net_key(net, b_position));
    for (const VirtualNet& net : a.virtual_nets) {
        auto found = std::find(pool.begin(), pool.end(), net_key(net, a_position));
        if (found == pool.end()) return false;
        pool.erase(found);
    }
    return true;
}

bool components_equal(const Component& a, const Component& b, EqualityMemo& memo) {
    if (&a == &b) return true;
    if (a.name != b.name) return false;
    if (a.references.size() != b.references.size() || a.structures.size() != b.structures.size() ||
        a.labels.size() != b.labels.size() || a.models.size() != b.models.size() ||
        a.virtual_connections.size() != b.virtual_connections.size() ||
        a.virtual_nets.size() != b.virtual_nets.size())
        return false;
    if (a.active_optical_model_name != b.active_optical_model_name ||
        a.active_electrical_model_name != b.active_electrical_model_name)
        return false;
    if (a.technology && b.technology && a.technology != b.technology && !(*a.technology == *b.technology))
        return false;
    if (!layer_lists_equal(a.structures, b.structures, structure_equal)) return false;
    if (!layer_lists_equal(a.labels, b.labels, [](const Label& x, const Label& y) { return x == y; })) return false;
    if (!port_maps_equal(a.ports, b.ports)) return false;
    if (!port3d_maps_equal(a.ports3d, b.ports3d)) return false;
    if (!named_maps_equal(a.terminals, b.terminals, [](const Terminal& x, const Terminal& y) { return x == y; }))
        return false;

    // Snapshots of what host callbacks (update dictionaries, models) could change mid-walk.
    const std::vector<std::shared_ptr<Reference>> a_references = a.references, b_references = b.references;
    if (a_references.size() != b_references.size()) return false;
    for (size_t i = 0; i < a_references.size(); ++i) {
        const Reference* x = a_references[i].get();
        const Reference* y = b_references[i].get();
        if (!x != !y) return false;
        if (x && !references_equal(*x, *y, memo)) return false;
    }
    if (a.virtual_connections.size() != b.virtual_connections.size() || !connections_equal(a, b)) return false;
    if (a.virtual_nets.size() != b.virtual_nets.size() || !nets_equal(a, b)) return false;

    ErrorHandler local;
    const std::map<std::string, std::shared_ptr<Model>> a_models = a.models, b_models = b.models;
    if (a_models.size() != b_models.size()) return false;
    for (auto i = a_models.begin(), j = b_models.begin(); i != a_models.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        if (i->second) {
            if (!i->second->equals(j->second, local)) return false;
        } else if (j->second) {
            return false;
        }
    }
    const std::shared_ptr<ParametricData> a_data = a.parametric_data, b_data = b.parametric_data;
    if (a_data != b_data && (!a_data || !a_data->equals(b_data, local))) return false;
    return local.level < ErrorHandler::Error;
}

}  // namespace

bool Component::operator==(const Component& other) const {
    EqualityMemo memo;
    return components_equal(*this, other, memo);
}

bool Reference::operator==(const Reference& other) const {
    EqualityMemo memo;
    return references_equal(*this, other, memo);
}

}  // namespace velt
