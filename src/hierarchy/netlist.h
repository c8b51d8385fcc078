#pragma once
// The circuit view of a component: instances, exposed ports and terminals, connections, butt
// couplings, virtual connections, physical nets and declared nets.
#include <iosfwd>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "hierarchy/instances.h"
#include "hierarchy/reference.h"

namespace velt {

struct Netlist {
    std::vector<Reference> instances;
    std::unordered_map<InstancePort, std::string, InstancePortHash> ports;
    std::unordered_map<InstanceTerminal, std::string, InstanceTerminalHash> terminals;
    std::vector<std::pair<InstancePort, InstancePort>> connections;
    std::vector<std::pair<InstancePort, InstancePort>> butt_couplings;
    std::vector<std::pair<InstancePort, InstancePort>> virtual_connections;
    std::vector<std::vector<InstanceTerminal>> nets;  // a net of one member is a dangling terminal
    std::vector<std::vector<InstanceTerminal>> virtual_nets;
};

// (instance, port name) pairs, ordered.
using InstancePortNames = std::set<std::pair<uint64_t, std::string>>;

// How warnings name an instance port and an instance terminal.
void describe_instance_port(std::ostream& out, const std::vector<Reference>& instances, const InstancePort& port);
void describe_instance_terminal(std::ostream& out, const std::vector<Reference>& instances,
                                const InstanceTerminal& terminal);
// Warns about the terminals (never port terminals) that no net joins to another terminal.
void report_dangling_terminals(const Netlist& netlist, ErrorHandler& error);
// Adds to `ports` each instance port whose terminal the net joins to something else.
void collect_terminal_connected_ports(const std::vector<InstanceTerminal>& net, InstancePortNames& ports);

}  // namespace velt
