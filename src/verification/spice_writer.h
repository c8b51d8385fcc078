#pragma once
// The SPICE schematic of a component hierarchy for LVS: one subcircuit per exported component
// with pins (planar ports, then terminals), one instance line per placed component with pins,
// nets formed from the netlist's connections; route components are wires. The placements of the
// instances are recorded alongside so that LVS results can show them in the layout.
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error_handler.h"
#include "hierarchy/export_preparation.h"

namespace velt {

class Component;

// A pin of the subcircuit (instance -1) or a pin of one of its instances.
using SpiceEndpoint = std::pair<int64_t, std::string>;

class SpiceWriter {
public:
    SpiceWriter(const ExportMap& names, nlohmann::json& instances, bool& discard_python_error, ErrorHandler& error)
        : names_(names), instances_(instances), discard_python_error_(discard_python_error), error_(error) {}

    // Writes the component's subcircuit after those of its children; false on the first failure.
    bool write_component(const std::shared_ptr<Component>& component);
    // The net name of an endpoint of the subcircuit being written.
    std::string net_name(const SpiceEndpoint& endpoint);

    std::string text() const { return output_.str(); }

private:
    // The state of one subcircuit: its pins, the union-find of endpoints and the net names.
    struct Subcircuit {
        std::unordered_set<std::string> upper_pins;
        std::map<SpiceEndpoint, SpiceEndpoint> parent;
        std::map<SpiceEndpoint, std::string> net_names;
        uint64_t counter = 0;
    };

    SpiceEndpoint find(const SpiceEndpoint& endpoint);
    void join(const SpiceEndpoint& a, const SpiceEndpoint& b);

    const ExportMap& names_;
    nlohmann::json& instances_;
    bool& discard_python_error_;
    ErrorHandler& error_;
    std::ostringstream output_;
    std::unordered_set<const Component*> handled_;
    std::map<std::string, std::string> upper_names_;
    Subcircuit current_;
};

// Writes `file_path` from the prepared components (the first is the top) only when the whole
// hierarchy was written in memory.
bool write_spice_schematic(const std::string& file_path, const std::vector<std::shared_ptr<Component>>& components,
                           const ExportMap& names, nlohmann::json& instances, bool& discard_python_error,
                           ErrorHandler& error);
// False, with the naming message about `description`, for a name SPICE cannot carry.
bool check_spice_name(const std::string& name, const std::string& description, ErrorHandler& error);
// A component made by the package's parametric route functions: a wire in the schematic.
bool is_route_component(const Component& component);

}  // namespace velt
