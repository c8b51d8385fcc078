#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "core/layer.h"

namespace velt {

class Reference;
class Structure;
class Label;
class Port;
class Port3D;
class Terminal;
class Model;
class Technology;
class ParametricData;

// One end of a virtual connection: a port of one repetition of one of the component's references.
struct InstancePort {
    std::shared_ptr<Reference> reference;
    std::string port_name;
    uint64_t repetition_index = 0;
};

// A declared connection between the ports of two placed instances (an unordered pair).
struct VirtualConnection {
    InstancePort first;
    InstancePort second;
};

// A terminal joined into a virtual net: of an instance when `reference` is set (repetition
// `repetition_index`), else of the component itself; of the named port when `port_name` is set.
struct VirtualNetMember {
    std::shared_ptr<Reference> reference;
    std::string terminal_name;
    uint64_t repetition_index = 0;
    std::string port_name;
};
using VirtualNet = std::vector<VirtualNetMember>;

using StructureMap = std::map<Layer, std::vector<std::shared_ptr<Structure>>>;
using LabelMap = std::map<Layer, std::vector<std::shared_ptr<Label>>>;
using LayerSet = std::unordered_set<Layer, LayerHash>;

// The cell of the layout and the unit of circuit simulation: structures and labels by layer,
// references to other components, ports, 3D ports and terminals by name, models by name, and the
// virtual connections and nets between the instances it places.
class Component : public BaseType {
  public:
    // External identifier; when set it stands for the object id.
    std::string pda_id;
    std::string name;
    // Insertion order is significant: records name references by position.
    std::vector<std::shared_ptr<Reference>> references;
    StructureMap structures;
    LabelMap labels;
    // Planar and 3D ports share one namespace.
    std::map<std::string, std::shared_ptr<Port>> ports;
    std::map<std::string, std::shared_ptr<Port3D>> ports3d;
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
    std::map<std::string, std::shared_ptr<Model>> models;
    std::vector<VirtualConnection> virtual_connections;
    std::vector<VirtualNet> virtual_nets;
    std::string active_optical_model_name;
    std::string active_electrical_model_name;
    std::shared_ptr<Technology> technology;  // never empty
    std::shared_ptr<ParametricData> parametric_data;

    Component(std::string name, std::shared_ptr<Technology> technology);
    ~Component() override;

    std::string id_string() override;
    std::string to_string(bool repr) const override;

    // No structures, no labels and only empty references; with `include_ports` also no ports,
    // 3D ports or terminals. Ports of placed components never count.
    bool is_empty(bool include_ports) const;
    uint64_t structure_count() const;
    uint64_t label_count() const;
};

}  // namespace velt
