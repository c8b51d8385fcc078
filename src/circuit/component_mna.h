#pragma once
// The MNA matrix of a component whose references carry lumped models, assembled over its netlist.
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "circuit/mna_assembly.h"
#include "circuit/terminal_matrix.h"

struct _object;

namespace velt {

class Component;
struct Netlist;

// Turns the netlist's nets, virtual nets and terminal map into nets of members (terminals owned
// by ports left out) and validates them against `terminal_lists`, one per netlist instance.
bool resolve_net_terminals(const Netlist& netlist, const std::vector<std::vector<std::string>>& terminal_lists,
                           NodeMap& node_map, AliasMap& aliases, ErrorHandler& error);

// The indefinite MNA matrix of `component` over its circuit's global nodes; the lumped models of
// the instances are asked one after another with `show_progress` and `model_kwargs` passed on.
// The component's own terminals are the boundary nodes. Empty after reporting an error.
std::shared_ptr<MNAMatrix> assemble_component_mna(const std::shared_ptr<Component>& component,
                                                  const std::vector<double>& frequencies, bool show_progress,
                                                  _object* model_kwargs, ErrorHandler& error);

}  // namespace velt
