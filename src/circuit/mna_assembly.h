#pragma once
// Stacking the MNA stamps of several circuit instances onto shared global nodes.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "circuit/terminal_matrix.h"

namespace velt {

// The instance index of a boundary terminal: a node of the whole circuit named by the terminal.
constexpr uint64_t no_instance = std::numeric_limits<uint64_t>::max();

// (instance index, terminal name); ordered by index, then byte-wise by name, so boundary members
// come after every instance member.
using MNANetMember = std::pair<uint64_t, std::string>;
using MNANet = std::vector<MNANetMember>;
using NodeMap = std::map<MNANetMember, std::string>;
// Boundary name to the smallest boundary name of its node.
using AliasMap = std::map<std::string, std::string>;

// Checks the nets against the instances' terminal lists and builds the node map (replaced on
// success, untouched on failure) and the aliases (only added). False after reporting an error.
bool validate_net_members(const std::vector<MNANet>& nets, const std::vector<std::vector<std::string>>& terminal_lists,
                          NodeMap& node_map, AliasMap& aliases, ErrorHandler& error);

// The indefinite MNA matrix over the global nodes: the instances' stamps summed through the node
// map, each alias tied to its node by a zero-volt source, terminals without stamps dropped. Empty
// after reporting an error.
std::shared_ptr<MNAMatrix> assemble_mna(const std::vector<std::shared_ptr<MNAMatrix>>& matrices,
                                        const NodeMap& node_map, const AliasMap& aliases, ErrorHandler& error);

}  // namespace velt
