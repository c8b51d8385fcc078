#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "geometry/vector.h"
#include "hierarchy/hierarchy_geometry.h"
#include "hierarchy/name_pattern.h"

namespace velt {

class Component;
class UpdateKwargs;
class Structure;
class Label;
class Polygon;
class Port;
class Port3D;
class Terminal;
struct CopyContext;
class SvgDefinitions;

// A rectangular array of placements. Repetition i is column i mod columns of row i div columns;
// its offset (column * spacing.x, row * spacing.y) is in the parent's coordinates. Offsets that
// leave the int64 range clamp to it.
struct Repetition {
    uint32_t columns = 1;
    uint32_t rows = 1;
    IntVec2 spacing{};

    uint64_t count() const { return uint64_t(columns) * uint64_t(rows); }
    // Offset of repetition `index`; (0, 0) and an error when there is no such repetition.
    IntVec2 offset(uint64_t index, ErrorHandler& error) const;
    // Every offset in index order: row by row, the column fastest.
    std::vector<IntVec2> offsets() const;
    // Offsets of the corners of the array: (0, 0), then the far row, far column and far corner
    // where the array has them.
    std::vector<IntVec2> corner_offsets() const;
    // "Repetition(columns=.., rows=.., spacing=(x, y))" or "CxR repetition".
    std::string to_string(bool repr) const;
};

// Places a component in its parent: each repetition maps a component point p to
// origin + offset + R(rotation) * (scaling * F(p)), F negating y when x_reflection is set.
class Reference : public BaseType {
  public:
    std::shared_ptr<Component> component;
    IntVec2 origin{};
    double rotation = 0.0;
    double scaling = 1.0;
    bool x_reflection = false;
    Repetition repetition;
    std::shared_ptr<UpdateKwargs> update_kwargs;

    explicit Reference(std::shared_ptr<Component> component);
    Reference(const Reference& other) = default;
    ~Reference() override;

    // Composes the placement p -> t + R(rotation) * (magnification * F(p)) after this one. The
    // spacing of the array is left as it is.
    void transform(const IntVec2& translation, bool x_reflection, double rotation, double magnification);
    // Reflects across the line through the two points; nothing when they coincide.
    void mirror(const IntVec2& axis_endpoint, const IntVec2& axis_origin);

    std::string to_string(bool repr) const override;
    std::string component_name() const;
    // No component, or a component with nothing but ports.
    bool is_empty() const;

    // The single placement of one repetition, with the update dictionaries selected for it.
    Reference get_repetition(uint64_t index, ErrorHandler& error) const;
    std::vector<Reference> get_repetitions() const;
    void append_repetitions(std::vector<Reference>& out) const;

    // What the placed component covers in the parent, for repetition `index` or for the whole
    // array (negative index); ((0, 0), (0, 0)) when nothing is placed or measured. Quarter turns
    // place the corners of the component's box, other rotations measure the placed hull.
    IntBox bounds(bool include_labels, const LayerSet* layers, int64_t index,
                  BoundsCache& bounds_cache, HullCache& hull_cache, ErrorHandler& error);
    // The box, or none when nothing was placed or measured.
    std::optional<IntBox> measure(bool include_labels, const LayerSet* layers,
                                  int64_t index, BoundsCache& bounds_cache, HullCache& hull_cache,
                                  ErrorHandler& error);
    std::vector<IntVec2> convex_hull(bool include_labels, const LayerSet* layers,
                                     int64_t index, HullCache& hull_cache, ErrorHandler& error);

    // The component queries through this reference: what the placed component gives with the
    // same depth, placed by every repetition in the parent's coordinates.
    void get_structures(std::vector<std::shared_ptr<Structure>>& out, const Layer& layer, uint32_t depth,
                        const NameSet& skip, ErrorHandler& error) const;
    void get_all_structures(StructureMap& out, uint32_t depth,
                            const NameSet& skip, ErrorHandler& error) const;
    void get_labels(std::vector<std::shared_ptr<Label>>& out, const Layer& layer, uint32_t depth,
                    const NameSet& skip, ErrorHandler& error) const;
    void get_all_labels(LabelMap& out, uint32_t depth,
                        const NameSet& skip, ErrorHandler& error) const;
    std::vector<Polygon> collect_polygons(bool use_layer, const Layer& layer, uint32_t depth,
                                          const NameSet& skip, ErrorHandler& error) const;

    // Records: the native record (the placed component written through the stream) and the
    // JSON record (the placed component saved in the store and named by its id). A reference
    // without a component is written with location 0 or id "" and reads back without one.
    KELVARA_RECORD_ENTRY_POINTS(Reference);

    // Same placement of equal components with equal update dictionaries; ids and properties
    // ignored.
    bool operator==(const Reference& other) const;
    bool operator!=(const Reference& other) const { return !(*this == other); }

    // Moves the reference so that the placed port `port_name` of repetition `repetition_index`
    // meets `to_port` face to face, mirrored first when the profiles ask for it; false, with the
    // reference unchanged, after an error.
    bool connect(const std::string& port_name, const Port& to_port, uint64_t repetition_index, ErrorHandler& error);

    // The query of the placed component, its results placed by every repetition.
    void query(QuerySpec::const_iterator first, QuerySpec::const_iterator last,
               std::vector<std::shared_ptr<Port>>& ports, std::vector<std::shared_ptr<Port3D>>& ports3d,
               std::vector<std::shared_ptr<Terminal>>& terminals, ErrorHandler& error) const;

    // The component's ports, 3D ports and terminals as this reference places them: new objects,
    // one per repetition in index order; empty when there is no component, no repetition or no
    // entry of that (exact) name. The placements report into `error` and go on (a port whose
    // center would leave the coordinate range stays where it is).
    std::vector<Port> get_ports(const std::string& port_name, ErrorHandler& error) const;
    std::vector<Port3D> get_ports3d(const std::string& port_name, ErrorHandler& error) const;
    std::vector<Terminal> get_terminals(const std::string& terminal_name, ErrorHandler& error) const;
    // The terminal of one repetition; absent for an unknown name or index, and when `error`
    // already holds an error.
    std::optional<Terminal> get_terminal(const std::string& terminal_name, uint64_t repetition_index,
                                         ErrorHandler& error) const;
    // Every name of the component with its placements; the map's order carries no meaning.
    std::unordered_map<std::string, std::vector<Port>> get_all_ports(ErrorHandler& error) const;
    std::unordered_map<std::string, std::vector<Port3D>> get_all_ports3d(ErrorHandler& error) const;
    std::unordered_map<std::string, std::vector<Terminal>> get_all_terminals(ErrorHandler& error) const;
    // A terminal addressed as a virtual net member: the component's own terminal when
    // `port_name` is empty, else the terminal of that conductor of the placed port. Misses give
    // an absent result and no message.
    std::optional<Terminal> find_terminal(const std::string& port_name, const std::string& terminal_name,
                                          uint64_t repetition_index, ErrorHandler& error) const;

    // SVG of the placements: a use element of the component's definition (entered in
    // `definitions` under the child depth) per repetition, or, at depth 0, each placement's
    // bounding box. `partial` gives these elements alone, else a whole document with the
    // definitions. Empty without a component or repetition.
    std::string to_svg(SvgDefinitions& definitions, bool partial, int64_t depth, ErrorHandler& error);

    // The copy made once per context: same placement and repetition, the component copied
    // (deep) or shared, the update dictionaries always copied deep. A reference without a
    // component copies to one without a component. Empty on failure.
    std::shared_ptr<Reference> copy(bool deep, bool copy_technology, CopyContext& context) const;
    // A new component named `name` showing, in its own coordinates, what repetition
    // `repetition_index` shows in the parent: the placed component's structures, labels, ports
    // and 3D ports placed, its references with the placement composed after theirs, its models
    // and technology shared, its virtual connections and nets carried over; no terminals.
    // Empty on error.
    std::shared_ptr<Component> transformed_component(const std::string& name, uint64_t repetition_index,
                                                     ErrorHandler& error) const;
};

}  // namespace velt
