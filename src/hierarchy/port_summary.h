#pragma once
// How the ports of a component's instances meet: exposed as component ports, connected face to
// face, butt-coupled or left open; and every instance terminal as a candidate for the terminal
// matching of netlists.
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "geometry/polygon.h"
#include "geometry/vector.h"
#include "hierarchy/instances.h"

namespace velt {

class Component;
class Reference;

using InstancePortPair = std::pair<InstancePort, InstancePort>;
using InstancePortSet = std::unordered_set<InstancePort, InstancePortHash>;

// An instance terminal with its shape in the component's coordinates.
struct TerminalCandidate {
    InstanceTerminal terminal;
    Layer routing_layer;
    Polygon shape;
    IntBox bounds;
};

// A message of the summary; an optional one is shown only when warnings are asked for.
struct SummaryWarning {
    std::string message;
    bool optional = false;
};

struct PortConnectivitySummary {
    std::unordered_map<InstancePort, std::string, InstancePortHash> exposed_ports;
    std::vector<InstancePortPair> connections;
    std::vector<InstancePortPair> butt_couplings;
    InstancePortSet connected_ports;
    InstancePortSet unconnected_ports;
    std::vector<TerminalCandidate> terminal_candidates;
    std::vector<SummaryWarning> warnings;
};

// The summary of `component`, whose instance list is `instances`; incomplete after an error.
PortConnectivitySummary build_port_summary(const Component& component, const std::vector<Reference>& instances,
                                           ErrorHandler& error);
// Moves the local handler's error into `error` (false), or its warnings into the summary.
bool collect_summary_messages(const ErrorHandler& local, PortConnectivitySummary& summary, ErrorHandler& error);
// Writes "(x, y)" and "(x, y, z)" in the stream's number format.
void print_vector2(std::ostream& out, double x, double y);
void print_vector3(std::ostream& out, double x, double y, double z);

}  // namespace velt
