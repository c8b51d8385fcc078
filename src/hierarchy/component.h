#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/layer.h"
#include "hierarchy/export_preparation.h"
#include "hierarchy/hierarchy_geometry.h"
#include "hierarchy/name_pattern.h"
#include "hierarchy/instances.h"

namespace velt {

// The numbers of a component's optical ports (3D ports included) and electrical planar ports,
// as `Component::count_ports` gives them.
struct PortCounts {
    uint64_t optical = 0, electrical = 0;
};

class Component;
class Reference;
class Structure;
class Label;
class Port;
class Port3D;
class Terminal;
class Model;
class Technology;
class PortSpec;
class ParametricData;
class Polygon;
struct CopyContext;
class SMatrix;
class TimeStepper;
class MaskSpec;
class ExtrusionSpec;
class Structure3D;
class SvgDefinitions;
struct ConnectivityOptions;
struct LayerPolygon;
struct Netlist;

// One end of a virtual connection: a port of one repetition of one of the component's references.
// Two endpoints are equal when they hold the same Reference object, repetition and port name.
struct VirtualEndpoint {
    std::shared_ptr<Reference> reference;
    std::string port;
    uint64_t repetition_index = 0;

    bool operator==(const VirtualEndpoint& other) const {
        return reference == other.reference && repetition_index == other.repetition_index && port == other.port;
    }
};

// A declared connection between the ports of two placed instances (an unordered pair).
struct VirtualConnection {
    VirtualEndpoint first;
    VirtualEndpoint second;
};

// A terminal joined into a virtual net: of an instance when `reference` is set (repetition
// `repetition_index`), else of the component itself; of the named port when `port` is set.
struct VirtualNetMember {
    std::shared_ptr<Reference> reference;
    std::string terminal;
    uint64_t repetition_index = 0;
    std::string port;

    bool operator==(const VirtualNetMember& other) const {
        return reference == other.reference && repetition_index == other.repetition_index &&
               terminal == other.terminal && port == other.port;
    }
};
using VirtualNet = std::vector<VirtualNetMember>;

// Sets of objects compared by identity, for removals.
using StructureSet = std::unordered_set<const Structure*>;
using LabelSet = std::unordered_set<const Label*>;
using ReferenceSet = std::unordered_set<const Reference*>;

// The components a component depends on, by identity; the order carries no meaning.
using DependencySet = std::unordered_map<const Component*, std::shared_ptr<Component>>;
// Source layer to target layer.
using LayerMap = std::unordered_map<Layer, Layer, LayerHash>;
// Mask specifications keyed by value: equal specifications share one entry.
struct MaskSpecHash {
    size_t operator()(const MaskSpec& mask) const;
};
// The polygons of every mask specification evaluated during one evaluation (or one extrusion).
using MaskMemo = std::unordered_map<MaskSpec, std::vector<Polygon>, MaskSpecHash>;

// Width and middle (relative to the profile's centre) of a crossing of a slice, and its layer.
struct SliceEntry {
    int64_t width = 0;
    int64_t offset = 0;
    Layer layer;
};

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
    // Boxes of whole-component queries kept between calls by the caller that stamps them; the core
    // walks never read them.
    KeptBounds kept_bounds;

    Component(std::string name, std::shared_ptr<Technology> technology);
    ~Component() override;

    std::string id_string() override;
    std::string to_string(bool repr) const override;

    // No structures, no labels and only empty references; with `include_ports` also no ports,
    // 3D ports or terminals. Ports of placed components never count.
    // The bounding box with fresh memo tables for this one call (nothing cached between calls);
    // the all-zero box when there is nothing to measure.
    static IntBox compute_bounds(Component& component, bool include_ports, bool include_labels,
                                 ErrorHandler& error);

    bool is_empty(bool include_ports) const;
    uint64_t structure_count() const;
    uint64_t label_count() const;

    // Editing. Adds replace an entry of the same name; removals and renames of absent names do
    // nothing. A name is used by at most one of `ports` and `ports3d`.
    void add_port(std::shared_ptr<Port> port, const std::string& port_name);
    void add_port3d(std::shared_ptr<Port3D> port, const std::string& port_name);
    // With `add_structure` the terminal's structure is placed on `layer`, and the structure of a
    // terminal it replaces is taken out of the layout.
    void add_terminal(std::shared_ptr<Terminal> terminal, const std::string& terminal_name, bool add_structure,
                      const Layer& layer);
    void add_model(std::shared_ptr<Model> model, const std::string& model_name, bool set_optical,
                   bool set_electrical);

    // Adds under the first free automatic name and returns it: P<n> (E<n> for electrical ports)
    // counting from the ports of that class, T<n> from the number of terminals, and for models
    // the class name alone, then the class name followed by 1, 2, ...
    std::string new_port_name(std::shared_ptr<Port> port);
    // Both port counts at once, for naming many planar ports in a row: each name counts from
    // `counts` and adds one to its class, which is what counting the ports again would give as
    // long as nothing else changes the ports in between.
    PortCounts port_counts() const;
    std::string new_port_name(std::shared_ptr<Port> port, PortCounts& counts);
    std::string new_port3d_name(std::shared_ptr<Port3D> port);
    std::string new_terminal_name(std::shared_ptr<Terminal> terminal, bool add_structure, const Layer& layer);
    std::string new_model_name(std::shared_ptr<Model> model, bool set_optical, bool set_electrical);
    // Electrical planar ports, or the optical ones together with every 3D port.
    uint64_t count_ports(bool electrical) const;

    void remove_model(const std::string& model_name);
    void remove_terminal(const std::string& terminal_name, bool remove_structure);
    // Renames onto a taken name exchange the two entries.
    void rename_model(const std::string& old_name, const std::string& new_name);
    void rename_port(const std::string& old_name, const std::string& new_name);
    void rename_terminal(const std::string& old_name, const std::string& new_name);

    // Removals by identity; layer entries left empty are erased.
    void remove_structures(const StructureSet& removed);
    void remove_structures_on_layer(const StructureSet& removed, const Layer& layer);
    void remove_labels(const LabelSet& removed);
    void remove_labels_on_layer(const LabelSet& removed, const Layer& layer);
    void remove_references(const ReferenceSet& removed);
    // Drops the virtual connections and net members that name the references, then the nets
    // left with fewer than two members.
    void purge_virtual_links(const ReferenceSet& removed);

    // Bounding box of the structures and labels (when `include_labels`) of the layers in
    // `layers` (every layer when null), here and in every placed component, and with
    // `include_ports` of this component's own ports, 3D ports and terminals;
    // ((0, 0), (0, 0)) when there is nothing to measure. The caches belong to one outermost query.
    IntBox bounds(bool include_ports, bool include_labels, const LayerSet* layers, BoundsCache& bounds_cache,
                  HullCache& hull_cache, ErrorHandler& error);
    // The same for every layer, with caches of its own.
    IntBox bounds(bool include_ports, bool include_labels, ErrorHandler& error);
    // The box, or none when nothing was measured.
    std::optional<IntBox> measure(bool include_ports, bool include_labels, const LayerSet* layers,
                                  BoundsCache& bounds_cache, HullCache& hull_cache, ErrorHandler& error);
    // Convex hull of the outer rings of the structures, label origins and placed hulls; ports and
    // holes never count.
    std::vector<IntVec2> convex_hull(bool include_labels, const LayerSet* layers, HullCache& hull_cache,
                                     ErrorHandler& error);

    // Walks through the hierarchy. `depth` counts the levels of references followed: 0 this
    // component only; a negative depth converts to 4294967295 levels, that is no limit. Results
    // are new copies placed in this component's coordinates, appended to `out`: this
    // component's own first, then each reference's, depth first; through an array, item by item,
    // each followed by its repetitions. All-layer forms create an entry for every layer key of
    // every visited component. A walk that would nest too deeply or whose copies would take more
    // memory than the process may use (`placed_copies_fit`) is refused with an error before
    // anything is copied.
    void get_structures(std::vector<std::shared_ptr<Structure>>& out, const Layer& layer, uint32_t depth,
                        const NameSet& skip, ErrorHandler& error) const;
    void get_all_structures(StructureMap& out, uint32_t depth, const NameSet& skip, ErrorHandler& error) const;
    void get_labels(std::vector<std::shared_ptr<Label>>& out, const Layer& layer, uint32_t depth,
                    const NameSet& skip, ErrorHandler& error) const;
    void get_all_labels(LabelMap& out, uint32_t depth, const NameSet& skip, ErrorHandler& error) const;
    // Outlines of the structures of `layer` (of every layer unless `use_layer`).
    std::vector<Polygon> collect_polygons(bool use_layer, const Layer& layer, uint32_t depth, const NameSet& skip,
                                          ErrorHandler& error) const;
    // Crossings of the segment of `length` centred on `center` across the line x = center.x
    // (axis 0) or y = center.y (axis 1) with every structure, by layer; nothing for another axis.
    std::vector<SliceEntry> slice_profile(int axis, const IntVec2& center, int64_t length, uint32_t depth,
                                          ErrorHandler& error) const;
    // Brings the placed structures and labels of every reference up into this component and
    // drops the references with their virtual connections and nets; refused, changing nothing,
    // where the gathering would be.
    void flatten(ErrorHandler& error);

    // Writes this component and everything it references as a GDSII file, with the component's
    // name as the library name; an empty file name becomes the default one (given back).
    // Defined with the layout writers.
    bool write_gds(std::string& file_name, bool paths_to_polygons, uint64_t fracture_limit,
                   const PreExportFunction& pre_export, ErrorHandler& error);

    // Dependencies: every component reachable through references, each once; the component
    // itself only when a reference chain leads back to it.
    DependencySet dependencies() const;
    // Adds the components not yet in `set`, depth first in reference order, and appends each to
    // `order` (when given) as it enters the set.
    void collect_dependencies(DependencySet& set, std::vector<std::shared_ptr<Component>>* order = nullptr) const;
    // The first component, depth first in reference order, that lies on a reference cycle
    // reachable from here (this component when it lies on one); empty when there is none.
    std::shared_ptr<Component> detect_dependency_cycle() const;

    // Layer keys of the structures and labels here and in every dependency, empty entries too.
    LayerSet layers(bool include_structures, bool include_labels) const;
    // Keeps (or drops, when `keep` is false) the layer entries named in `layers`.
    void filter_layers(const LayerSet& layers, bool keep, bool include_dependencies);
    void filter_label_layers(const LayerSet& layers, bool keep, bool include_dependencies);
    // Moves every layer entry to its target, each layer looked up once; lists meeting on one
    // target are joined in ascending source-layer order.
    void remap_layers(const LayerMap& layer_map, bool include_dependencies);
    void remap_label_layers(const LayerMap& layer_map, bool include_dependencies);
    // Here and in every dependency: the technology becomes `new_technology` where it is
    // `old_technology` (the very object), or everywhere when `old_technology` is empty.
    void replace_technology(const std::shared_ptr<Technology>& new_technology,
                            const std::shared_ptr<Technology>& old_technology);

    // The model stored under the active electrical (or optical) name, looked up unchanged.
    std::shared_ptr<Model> find_active_model(bool electrical) const;
    // Hands the request to the active model of its class: electrical when a frequency (the
    // carrier, else 1 / time_step) lies below 6e12 Hz. The keyword arguments are a borrowed host
    // dictionary (or null), passed through unread.
    std::shared_ptr<SMatrix> s_matrix(const std::vector<double>& frequencies, bool show_progress,
                                      _object* model_kwargs, ErrorHandler& error);
    std::shared_ptr<TimeStepper> setup_time_stepper(bool show_progress, _object* time_stepper_kwargs,
                                                    ErrorHandler& error, double time_step, double carrier_frequency);

    // SVG picture of the hierarchy. The group of this component (ports and terminals solid when
    // `top_level`, labels when `with_labels`), keyed in `definitions` by (this, depth; -1 when
    // negative); placed components are use elements of their own definitions, drawn as boxes
    // once `depth` levels have been followed (negative: no limit). With `definition` the group
    // alone, else a whole document that defines every other key of the table. A `partial`
    // picture names components by their PDA ids and defines nothing; without a PDA id it reports
    // an error and gives the empty text. Other errors stay in `error` and the text is returned.
    std::string to_svg(SvgDefinitions& definitions, bool partial, bool definition, bool top_level, bool with_labels,
                       int64_t depth, bool light_page, ErrorHandler& error);

    // Records: everything the component holds is written through the stream (or saved in the
    // store) once and named by location (or embedded, with components and the technology named
    // by store id), so shared objects stay shared when read back.
    // Class version of the native record. Version 1 added the virtual nets; version-0 records
    // end their connections with the parametric data.
    static constexpr uint8_t kvx_version = 1;
    KELVARA_RECORD_ENTRY_POINTS(Component);

    // Same design: contents compared deeply through the hierarchy; ids and properties ignored.
    bool operator==(const Component& other) const;
    bool operator!=(const Component& other) const { return !(*this == other); }

    // Copies of the ports, 3D ports and terminals selected by the entries [first, last), in this
    // component's coordinates, appended in discovery order.
    void query(QuerySpec::const_iterator first, QuerySpec::const_iterator last,
               std::vector<std::shared_ptr<Port>>& ports, std::vector<std::shared_ptr<Port3D>>& ports3d,
               std::vector<std::shared_ptr<Terminal>>& terminals, ErrorHandler& error) const;

    // Cuts the contents down to the box r (lower corner first), in place: references inside stay,
    // outside go, straddling single placements are flattened into clipped structures and
    // straddling arrays split into single placements; structures across the edge are replaced by
    // their part inside; labels, planar ports and terminals not inside are removed. Placed
    // components are never edited.
    void set_bounds(const IntBox& r, ErrorHandler& error);

    // A copy under the same name: new references (deep: to copies of their components, each
    // source component copied once per context), new structures, labels, ports and terminals,
    // models always copied deep; with `copy_technology` the technology cloned through the
    // context, else shared. Empty on failure (a Python error may be pending).
    std::shared_ptr<Component> copy(bool deep, bool copy_technology, CopyContext& context) const;

    // Writes this component and everything it references as an OASIS file (defined with the
    // layout codecs). An empty `filename` becomes the component's name with ".oas"; a writer
    // failure without a message of its own becomes "Unable to prepare components for OASIS
    // export.".
    bool write_oas(std::string& filename, bool paths_to_polygons, uint8_t compression_level,
                   std::shared_ptr<Properties> library_properties,
                   const PreExportFunction& pre_export, ErrorHandler& error);

    // The polygons that `mask` selects from this component and everything it places; every
    // (sub-)specification evaluated is stored in `memo`, empty results too. `heal` > 0 removes
    // features narrower than it.
    std::vector<Polygon> build_mask(const MaskSpec& mask, int64_t heal, MaskMemo& memo, ErrorHandler& error);
    // The solids of the technology's extrusion specifications over this component, with the
    // extended ports lengthened by `port_extension` for the duration of the call; the
    // specifications that produced anything are appended to `used`.
    std::vector<std::shared_ptr<Structure3D>> extrude(int64_t port_extension, int64_t heal, int64_t extrusion_tolerance,
                                                      bool electrical,
                                                      std::vector<std::shared_ptr<ExtrusionSpec>>& used,
                                                      ErrorHandler& error);
    // Instances and virtual connections. Every by-instance operation numbers the instances
    // afresh from the current references.
    // Fills (after clearing) the map from instance key to instance index and the list of
    // instances by index.
    void get_instance_maps(InstanceMap& map, InstanceList& list) const;
    // One single placement per instance, in instance order, each with the update dictionaries
    // of its repetition; `map` is filled with the instance index of each key.
    std::vector<Reference> build_instances(InstanceMap& map) const;
    // Appends a connection between the ports of two instances (the ports are not checked);
    // false, with a warning, when either index names no instance.
    bool add_virtual_connection_by_instance(const InstanceEndpoint& first, const InstanceEndpoint& second,
                                            ErrorHandler& error);
    // Removes every connection with an end equal to `endpoint`; false when none was there.
    bool remove_virtual_connection(const VirtualEndpoint& endpoint);
    bool remove_virtual_connection_by_instance(const InstanceEndpoint& endpoint);
    // The connections whose both ends name instances, by instance index, in list order.
    std::vector<std::pair<InstanceEndpoint, InstanceEndpoint>> virtual_connections_by_instance() const;
    // Copies of the connections that a netlist cannot use: an end that names no instance or no
    // port of it, or ends with different numbers of modes.
    std::vector<VirtualConnection> invalid_virtual_connections() const;
    // Removes every net holding a member equal to `member`.
    bool remove_virtual_net(const VirtualNetMember& member);
    // Removes every member equal to `member` from every net, then the nets left with fewer
    // than two members; true when a member was removed.
    bool remove_virtual_net_member(const VirtualNetMember& member);
    bool remove_virtual_net_by_instance(uint64_t instance, const std::string& terminal, const std::string& port);

    // Finds where guides of the specifications end on the layout geometry (facets whose edges
    // turn by at least `minimal_turning_angle` degrees at both ends) and appends a port for each
    // inside `region` (closed) to `ports`; then sorts the whole list by centre, with
    // `skip_internal_connections` drops both ports of each connected pair at one point, and
    // drops the ports equivalent to one of this component's ports.
    void detect_ports(const std::vector<std::shared_ptr<PortSpec>>& specs, const IntBox& region,
                      bool skip_internal_connections, std::vector<Port>& ports, ErrorHandler& error,
                      double minimal_turning_angle) const;

    // The circuit view of this component (see `Netlist`). `warn` enables the optional warnings
    // (virtual connections that cannot be used are always reported); `include_virtual` honours
    // the virtual connections and nets; `key_incomplete`, when given, is set when the hierarchy's
    // content key could not be formed and the connectivity was computed uncached.
    Netlist get_netlist(ErrorHandler& error, bool warn, bool include_virtual, const ConnectivityOptions& options,
                        bool* key_incomplete) const;
    // The ports of the references that take part in no connection, butt coupling or virtual
    // connection and are exposed by no component port, as new placed copies.
    void disconnected_reference_ports(std::vector<std::shared_ptr<Port>>& ports,
                                      std::vector<std::shared_ptr<Port3D>>& ports3d, ErrorHandler& error) const;
    // Adds the disconnected reference ports as ports of this component under automatic names,
    // in centre order, after doing the same, depth first, in every component below it not yet in
    // `visited` (with `include_dependencies`); a component without active models first gets a
    // copy of `model` when one is given. Returns the names added here.
    std::vector<std::string> add_reference_ports(bool include_dependencies, const std::shared_ptr<Model>& model,
                                                 std::unordered_set<const Component*>& visited, ErrorHandler& error);
    // The physical nets of the layout, each member named by its reference (null for this
    // component's own terminals), with the warnings of the connectivity report: missing or
    // undeclared conductive layers, terminals on layers that do not conduct, dangling terminals
    // and those of the extraction. Through the extraction cache; `key_incomplete`, when given, is
    // set when the hierarchy had no content key. Empty on error.
    std::vector<VirtualNet> extract_connectivity(const ConnectivityOptions& options, ErrorHandler& error,
                                                 bool* key_incomplete) const;
    // The conductor polygons of each net of `extract_connectivity` (same options, same order),
    // with their layers; computed afresh on every call. Reports only errors.
    std::vector<std::vector<LayerPolygon>> extract_net_conductors(const ConnectivityOptions& options,
                                                                  ErrorHandler& error) const;
};

// Resolves one end of a virtual connection to a port of an instance; false when the end names
// no instance or no port of it, with a warning when `warn` is set.
bool resolve_virtual_endpoint(const VirtualEndpoint& endpoint, const InstanceMap& map, InstancePort& out, bool warn,
                              ErrorHandler& error);
// Resolves both ends; false when either fails or their numbers of modes differ (with a warning
// when `warn` is set).
bool validate_virtual_connection(const VirtualConnection& connection, const InstanceMap& map, InstancePort& first,
                                 InstancePort& second, bool warn, ErrorHandler& error);

// True when `copies` placed copies of at least `bytes_each` bytes each fit in `usable` bytes;
// otherwise reports how many copies and how much memory the walk would take and returns false.
bool placed_copies_fit(uint64_t copies, uint64_t bytes_each, uint64_t usable, ErrorHandler& error);

}  // namespace velt
