/*
 * Joins the stamps of several circuit instances into one matrix over shared nodes.
 * validate_net_members runs first: it checks the nets, merges connected terminals with a
 * union-find and names the resulting nodes. assemble_mna then takes that node map and the aliases
 * and adds the instances' values under the node names. Where boundary names share a node, the
 * smallest names it and the others return as extra nodes tied to it. Matrices and terminal lists
 * must be in the same instance order, since the index links them.
 */
#include "circuit/mna_assembly.h"

#include <algorithm>
#include <set>

namespace velt {

namespace {

// Marks names made here. Boundary names containing it are refused, so a generated node or current
// name can't match one of them.
constexpr char group_separator = '\x1d';

using ParentMap = std::map<MNANetMember, MNANetMember>;

// Union-find root of `member` with full path compression; an unknown member becomes its own root.
MNANetMember find_net_root(ParentMap& parents, const MNANetMember& member) {
    auto found = parents.find(member);
    if (found == parents.end()) {
        parents.emplace(member, member);
        return member;
    }
    MNANetMember root = member;
    while (true) {
        const MNANetMember& parent = parents.at(root);
        if (parent == root) break;
        root = parent;
    }
    MNANetMember current = member;
    while (current != root) {
        MNANetMember& parent = parents.at(current);
        // Copied before the overwrite, because parent refers to the map entry being changed.
        MNANetMember next = parent;
        parent = root;
        current = next;
    }
    return root;
}

NodeMap build_node_map(const std::vector<MNANet>& nets, const std::vector<std::vector<std::string>>& terminal_lists,
                       AliasMap& aliases) {
    ParentMap parents;
    for (uint64_t i = 0; i < terminal_lists.size(); ++i)
        for (const std::string& terminal : terminal_lists[i]) find_net_root(parents, {i, terminal});
    for (const MNANet& net : nets) {
        if (net.size() < 2) continue;
        for (size_t k = 1; k < net.size(); ++k) {
            MNANetMember a = find_net_root(parents, net[0]);
            MNANetMember b = find_net_root(parents, net[k]);
            if (a == b) continue;
            // The smaller root wins, so a node's root is its smallest member whatever the net
            // order. Joining (1, 'p') and (0, 'q') gives root (0, 'q') and, without a boundary
            // name, the node name '0', separator, 'q'.
            if (a < b)
                parents[b] = a;
            else
                parents[a] = b;
        }
    }
    // Needs the merging to be complete, as roots can change until then. Single-member nets,
    // skipped above, count here, so a lone boundary terminal is collected too.
    std::map<MNANetMember, std::set<std::string>> boundary_names;
    for (const MNANet& net : nets)
        for (const MNANetMember& member : net)
            if (member.first == no_instance)
                boundary_names[find_net_root(parents, member)].insert(member.second);
    std::map<MNANetMember, std::string> node_names;
    for (const auto& [root, names] : boundary_names) {
        const std::string& smallest = *names.begin();
        node_names[root] = smallest;
        // With 'in', 'out' and 'x' on one node, the node is called 'in', and 'out' and 'x' become
        // aliases of it.
        for (auto name = std::next(names.begin()); name != names.end(); ++name) aliases.emplace(*name, smallest);
    }
    NodeMap node_map;
    for (uint64_t i = 0; i < terminal_lists.size(); ++i) {
        for (const std::string& terminal : terminal_lists[i]) {
            MNANetMember root = find_net_root(parents, {i, terminal});
            auto named = node_names.find(root);
            std::string name = named != node_names.end()
                                   ? named->second
                                   : std::to_string(root.first) + group_separator + root.second;
            node_map.emplace(MNANetMember{i, terminal}, std::move(name));
        }
    }
    // Boundary members map to their own names, not to the smallest one; the alias entries carry
    // that link.
    for (const MNANet& net : nets)
        for (const MNANetMember& member : net)
            if (member.first == no_instance) node_map.emplace(member, member.second);
    return node_map;
}

}  // namespace

bool validate_net_members(const std::vector<MNANet>& nets, const std::vector<std::vector<std::string>>& terminal_lists,
                          NodeMap& node_map, AliasMap& aliases, ErrorHandler& error) {
    for (const MNANet& net : nets) {
        for (const auto& [index, name] : net) {
            if (index == no_instance) continue;
            if (index >= terminal_lists.size()) {
                error.error("A net refers to an invalid instance.");
                return false;
            }
            const auto& names = terminal_lists[index];
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                error.error("A net references terminal '" + name + "' on reference " + std::to_string(index) +
                            ", which has no such terminal.");
                return false;
            }
        }
    }
    for (const MNANet& net : nets) {
        for (const auto& [index, name] : net) {
            if (index == no_instance && name.find(group_separator) != std::string::npos) {
                error.error(
                    "A boundary terminal name may not contain the group separator control character (\\x1d).");
                return false;
            }
        }
    }
    node_map = build_node_map(nets, terminal_lists, aliases);
    return true;
}

std::shared_ptr<MNAMatrix> assemble_mna(const std::vector<std::shared_ptr<MNAMatrix>>& matrices,
                                        const NodeMap& node_map, const AliasMap& aliases, ErrorHandler& error) {
    if (matrices.empty()) {
        error.error("Cannot assemble an MNA matrix from zero instances.");
        return nullptr;
    }
    if (!matrices[0]) {
        error.error("Null MNA matrix for instance 0.");
        return nullptr;
    }
    auto result = std::make_shared<MNAMatrix>();
    result->frequencies = matrices[0]->frequencies;
    const size_t count = result->frequencies.size();
    for (uint64_t i = 0; i < matrices.size(); ++i) {
        const std::string index = std::to_string(i);
        const auto& matrix = matrices[i];
        if (!matrix) {
            error.error("Null MNA matrix for instance " + index + ".");
            return nullptr;
        }
        if (matrix->frequencies != result->frequencies) {
            error.error("Instance " + index + " frequencies differ from instance 0; all instances must share a grid.");
            return nullptr;
        }
        // Local terminal name to its node name. The pointers refer into node_map, which stays
        // unchanged during the call.
        std::map<std::string, const std::string*> global;
        for (const auto& [terminal, object] : matrix->terminals) {
            auto node = node_map.find({i, terminal});
            if (node == node_map.end()) {
                error.error("Terminal '" + terminal + "' of instance " + index + " is missing from the node map.");
                return nullptr;
            }
            global.emplace(terminal, &node->second);
            // When instances meet at a node, the first one's terminal object is kept.
            result->terminals.emplace(node->second, object);
        }
        for (const auto& [key, values] : matrix->elements) {
            auto first = global.find(key.first);
            auto second = global.find(key.second);
            if (first == global.end() || second == global.end()) {
                error.error("Instance " + index + " has a stamp on an unregistered terminal.");
                return nullptr;
            }
            if (values.size() != count) {
                error.error("Instance " + index + " MNA element ('" + key.first + "', '" + key.second + "') has " +
                            std::to_string(values.size()) + " values for " + std::to_string(count) +
                            " frequencies.");
                return nullptr;
            }
            // Stamps on the same node pair add up: 0.02 and 0.01 from two instances give 0.03. Two
            // terminals of one instance on the same node fold together the same way.
            ElementValues& sum = result->elements[{*first->second, *second->second}];
            if (sum.empty()) sum.assign(count, 0.0);
            for (size_t f = 0; f < count; ++f) sum[f] += values[f];
        }
    }
    for (const auto& [alias, target] : aliases) {
        // If no instance terminal reached the target node, there is nothing to tie the alias to.
        if (!result->terminals.count(target)) continue;
        const std::string current = std::string(1, group_separator) + "I" + alias;
        result->terminals.emplace(alias, nullptr);
        result->terminals.emplace(current, nullptr);
        // The extra unknown is the source's current. Its row reads V(alias) - V(target) = 0, and
        // its column puts that current into the alias row with +1 and into the target row with -1.
        // Its diagonal stays zero.
        result->elements[{alias, current}] = ElementValues(count, 1.0);
        result->elements[{current, alias}] = ElementValues(count, 1.0);
        result->elements[{target, current}] = ElementValues(count, -1.0);
        result->elements[{current, target}] = ElementValues(count, -1.0);
    }
    // A terminal without a stamp would leave a zero row and column in the system. Collected after
    // the aliases, whose stamps also keep a target that no instance stamped.
    std::set<std::string> stamped;
    for (const auto& [key, values] : result->elements) {
        stamped.insert(key.first);
        stamped.insert(key.second);
    }
    std::erase_if(result->terminals, [&](const auto& entry) { return !stamped.count(entry.first); });
    return result;
}

}  // namespace velt
