#pragma once
// The import builder: the event sink through which the layout readers turn a file into
// components. One builder serves one load on one thread and calls nothing in the interpreter.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "layout/cell_names.h"
#include "layout/exact_arithmetic.h"
#include "layout/lattices.h"
#include "layout/layout_events.h"
#include "layout/spill_files.h"

namespace velt {
class Component;
class Properties;
class Reference;
class Structure;
class Technology;
}  // namespace velt

namespace velt::layout {

class InputStream;

using LayerFilter = std::unordered_set<Layer, LayerHash>;
using ComponentMap = std::unordered_map<std::string, std::shared_ptr<Component>>;

// One polygon, rectangle or circle of a cell up to translation. Polygons and rectangles keep
// their vertices (internal units, snapped); circles keep one pair (radius, vertex count), the
// count being that of the polygon the circle was recognised from (0 for an explicit circle).
struct AreaKey {
    bool is_rectangle = false;
    bool is_circle = false;
    Layer layer;
    std::vector<IntVec2> points;
    std::shared_ptr<Properties> properties;

    // The structure of the key placed at (x, y), sharing the key's properties or with a deep copy
    // of them; false, with `out` unset, after an error.
    bool to_structure(int64_t x, int64_t y, std::shared_ptr<Structure>& out, bool copy_properties,
                      ErrorHandler& error) const;
    // The structure placed at (0, 0), sharing the properties and taking the points of the key,
    // which is left without them unless the structure is a rectangle.
    bool take_structure(std::shared_ptr<Structure>& out, ErrorHandler& error);

  private:
    // The rectangle or polygon of points already placed (`on_grid`: known to be on the grid).
    // A polygon takes the points; a rectangle leaves them, so that their buffer can serve again.
    bool area_structure(std::vector<IntVec2>&& placed, bool on_grid, std::shared_ptr<Structure>& out,
                        bool copy_properties, ErrorHandler& error) const;
};

// One single placement of a cell up to translation (its origins are in file units).
struct PlacementKey {
    std::string name;
    double rotation = 0;
    double magnification = 1;
    bool x_reflection = false;
    std::shared_ptr<Properties> properties;
    // The record of the first placement with this key (as in detail::Placement).
    uint32_t source_kind = 0;
    uint64_t source_position = 0;
    // The origins furthest out (least x, greatest x, least y, greatest y; the first record of a
    // tie) and the positions of their records. The occurrences differ only by their origin, so
    // when one leaves the coordinate range across an edge, the one furthest out toward it does too.
    std::array<int64_t, 4> extreme_origins{};
    std::array<uint64_t, 4> extreme_positions{};
    bool has_extremes = false;

    void note_origin(int64_t x, int64_t y, uint64_t position) {
        const int64_t values[4] = {x, x, y, y};
        for (int i = 0; i < 4; ++i) {
            const bool further = i % 2 == 0 ? values[i] < extreme_origins[i] : values[i] > extreme_origins[i];
            if (!has_extremes || further) {
                extreme_origins[i] = values[i];
                extreme_positions[i] = position;
            }
        }
        has_extremes = true;
    }
    // Takes in the outermost origins of a key merged into this one.
    void merge_extremes(const PlacementKey& other) {
        if (!other.has_extremes) return;
        for (int i = 0; i < 4; ++i) {
            const int64_t value = other.extreme_origins[i];
            const bool further = i % 2 == 0 ? value < extreme_origins[i] : value > extreme_origins[i];
            if (!has_extremes || further) {
                extreme_origins[i] = value;
                extreme_positions[i] = other.extreme_positions[i];
            }
        }
        has_extremes = true;
    }
};

// A shape or placement that compaction gathers, with the origins recorded in memory. A placement
// key is held out of line: area keys, which a large file has by the million, then cost a third of
// what they would beside one.
struct CompactionKey {
    std::variant<AreaKey, std::unique_ptr<PlacementKey>> key;
    std::vector<IntVec2> origins;

    AreaKey* area() { return std::get_if<AreaKey>(&key); }
    const AreaKey* area() const { return std::get_if<AreaKey>(&key); }
    PlacementKey* placement() {
        auto* boxed = std::get_if<std::unique_ptr<PlacementKey>>(&key);
        return boxed ? boxed->get() : nullptr;
    }
    const PlacementKey* placement() const {
        const auto* boxed = std::get_if<std::unique_ptr<PlacementKey>>(&key);
        return boxed ? boxed->get() : nullptr;
    }
    bool is_placement() const { return key.index() == 1; }
};

// Without compaction every element goes straight into its cell's component (shapes, paths,
// labels) or is kept whole until the components are built (placements). With compaction, shapes
// and single placements become keys with one origin per occurrence; when the components are
// built, lattices of origins become array references and shared composite cells.
class CompactVeltBuilder : public detail::EventSink {
  public:
    using EventLayer = detail::Layer;
    using Repetition = detail::Repetition;
    using Placement = detail::Placement;

    struct CellRecord {
        std::string name;         // as read (final name after resolve_cell_names)
        std::string unique_name;  // the name of its component
        std::shared_ptr<Component> component;
        std::vector<uint64_t> pending;                // indices into pending_placements, in event order
        // Compaction keys by the hash of their key string, then the string: most comparisons
        // end at the hash (a tree keeps the lookups logarithmic whatever the hashes).
        std::map<std::pair<uint64_t, std::string>, uint64_t> key_index;
        // Area keys without properties, found by their fields without a key string: an open
        // addressing table of key index + 1 (0: a free slot) probed from a hash of the fields,
        // at most half full, so that a key costs 16 to 32 bytes here rather than a map node.
        std::vector<uint64_t> plain_area_slots;
        uint64_t plain_area_count = 0;
        std::vector<uint64_t> keys;                   // key indices in order of first use
        uint64_t last_key = UINT64_MAX;               // the key of the last compacted element
    };

    // Origins kept in memory before they go to a spill file.
    static constexpr uint64_t memory_origin_budget = uint64_t(1) << 20;

    CompactVeltBuilder(std::shared_ptr<Technology> technology, const LayerFilter& layer_filter,
                       const std::vector<std::string>& cell_filter, bool compact, std::string temp_dir,
                       ErrorHandler& error_handler);
    ~CompactVeltBuilder() override;

    bool set_units(const ExactRational& scale) override;
    uint64_t begin_cell(const std::string& name) override;
    bool polygon(uint64_t cell, bool is_rectangle, EventLayer layer, std::vector<IntVec2>& points,
                 const Repetition& repetition, std::shared_ptr<Properties> properties,
                 uint64_t source_position) override;
    bool circle(uint64_t cell, EventLayer layer, int64_t x, int64_t y, uint64_t radius, const Repetition& repetition,
                std::shared_ptr<Properties> properties, uint64_t source_position) override;
    bool path(uint64_t cell, EventLayer layer, std::vector<IntVec2>& points, uint64_t width, bool width_scales,
              uint32_t path_type, int64_t begin_extension, int64_t end_extension, const Repetition& repetition,
              std::shared_ptr<Properties> properties, uint64_t source_position) override;
    bool text(uint64_t cell, EventLayer layer, std::vector<IntVec2>& points, const std::string& text, uint32_t anchor,
              bool x_reflection, const Repetition& repetition, double rotation, double magnification,
              std::shared_ptr<Properties> properties, uint64_t source_position) override;
    bool placement(Placement&& placement) override;
    void cell_properties(uint64_t cell, std::shared_ptr<Properties>&& properties) override;
    void resolve_cell_names(const std::unordered_map<std::string, std::string>& names) override;
    bool has_dependency_cycle() const override;

    // File coordinate to internal database units through the fast multiplier or exactly.
    bool scale_coordinate(int64_t value, int64_t& out, const char* context);

    // Selects the requested cells and what they reach, turns the kept placements into references,
    // checks for reference cycles and returns the selected components by unique name; empty after
    // an error.
    ComponentMap build_components();

    const std::vector<CellRecord>& cell_records() const { return cells; }
    const std::vector<Placement>& placement_records() const { return pending_placements; }
    const std::vector<CompactionKey>& compaction_key_records() const { return compaction_keys; }
    const std::vector<uint64_t>& origin_counts() const { return key_origin_counts; }
    bool spilled() const { return bool(spill_file); }
    // Records one origin of a key, in memory or in the spill file; false after an error.
    bool add_origin(uint64_t key, int64_t x, int64_t y);
    // Area keys whose shapes were made before the components were built (see retire_key).
    size_t retired_key_count() const { return retired_keys.size(); }
    int64_t multiplier() const { return fast_multiplier; }
    int64_t multiplier_bound() const { return fast_bound; }

    // A builder for the elements of cells that another thread reads: this builder's units,
    // technology and filters, its own `handler` and warnings, and (add_cell_of) the components of
    // this builder's cells to fill. For loads without compaction, whose cells are built
    // independently of each other.
    std::unique_ptr<CompactVeltBuilder> cell_builder(ErrorHandler& handler) const;
    // Appends `file`'s cell `cell` to this cell builder's cells, sharing its component.
    void add_cell_of(const CompactVeltBuilder& file, uint64_t cell);
    // Drops a cell builder's records of the cells it has read, whose components are the file's:
    // what merge_cells takes stays, and a file of many small cells keeps no record of each twice.
    void release_cells() { std::vector<CellRecord>().swap(cells); }
    // Takes in what a cell builder gathered once its elements are read: its placements, in their
    // order, and its warnings, as if its cells' elements had come here; `cells` maps its cells to
    // this builder's.
    void merge_cells(CompactVeltBuilder& part, const std::vector<uint64_t>& cells);
    // A cell of a cell builder whose component is its own, for a cell the file's builder begins
    // only when it takes it in; its index.
    uint64_t add_detached_cell();
    // Moves the shapes and labels of `part`'s detached cell `part_cell` after those of this
    // builder's cell `cell`, then merges as merge_cells does.
    void take_detached_cell(CompactVeltBuilder& part, uint64_t part_cell, uint64_t cell);
    // What this builder has charged to the load so far.
    uint64_t spent() const { return load_spent; }
    // The least room any charge so far left in the load's budget: a builder that had already
    // spent this much more would have refused none of them.
    uint64_t budget_room() const { return least_room; }
    bool compacting() const { return compact; }

    // The file path that starts the messages of placements refused after reading, as the
    // readers start theirs.
    std::string label;

    // Component building looks for reference cycles (GDSII; the OASIS reader refuses them itself).
    bool check_cycles = true;

    // What one load may create grows with the bytes read from `stream` (see spend): a few bytes
    // of repetitions, modal records or compressed blocks cannot take the machine's memory. Without
    // a stream only the fixed share applies.
    void measure_input(const InputStream* stream) { input = stream; }
    const InputStream* measured_input() const { return input; }
    // The fixed share and the share per byte read, in units of one point; a shape, label,
    // reference or compacted occurrence costs shape_units besides its points.
    static constexpr uint64_t fixed_budget = uint64_t(1) << 20;
    static constexpr uint64_t budget_per_byte = 64;
    static constexpr uint64_t shape_units = 8;

  private:
    // Charges `copies` elements of `units_each` to the load; false, with the budget error, when
    // the load would exceed what its input allows.
    bool spend(uint64_t copies, uint64_t units_each);
    // The check of spend without the charge; `units` receives the cost.
    bool affordable(uint64_t copies, uint64_t units_each, uint64_t& units);
    // The same test without a report.
    bool within_budget(uint64_t copies, uint64_t units_each, uint64_t& units) const;
    // The test against a budget already worked out.
    bool fits_budget(uint64_t budget, uint64_t copies, uint64_t units_each, uint64_t& units) const;
    // What the load may create after `read` bytes of its input (the bytes read so far).
    uint64_t load_budget(uint64_t& read) const;

    // Events without repetition.
    bool single_polygon(uint64_t cell, bool is_rectangle, Layer layer, const std::vector<IntVec2>& points,
                        const std::shared_ptr<Properties>& properties);
    bool single_circle(uint64_t cell, Layer layer, int64_t x, int64_t y, uint64_t radius,
                       const std::shared_ptr<Properties>& properties);
    bool single_path(uint64_t cell, Layer layer, const std::vector<IntVec2>& points, uint64_t width,
                     bool width_scales, uint32_t path_type, int64_t begin_extension, int64_t end_extension,
                     const std::shared_ptr<Properties>& properties);
    bool keeps_layer(const Layer& layer) const;
    // The offsets of a repetition's copies in order, bounded by `limit` copies and, for `kept`
    // elements, by the load's budget; false after an error. `corners_only` takes only the four
    // corner elements of a lattice.
    bool repetition_offsets(const Repetition& repetition, uint64_t limit, const char* bound_message,
                            bool corners_only, bool kept, std::vector<IntVec2>& offsets);

    // Component building.
    void select_cell(uint64_t cell, std::vector<char>& selected) const;
    const CellRecord* placed_cell(const std::string& name) const;
    std::shared_ptr<Component> find_placed_component(const std::string& name, const std::vector<char>& selected);
    bool placement_position(const Placement& placement, uint32_t i, uint32_t j, uint64_t k, int64_t& x,
                            int64_t& y);
    bool scale_position(const ExactInteger& numerator, const ExactInteger& denominator, int64_t& out,
                        const char* label);
    // Makes the references of one kept placement; false after an error.
    bool make_references(const Placement& placement, const std::shared_ptr<Component>& child);
    // 1: one lattice reference made; 0: declined; -1: error.
    int lattice_reference(const Placement& placement, const std::shared_ptr<Component>& child);
    void add_placement_reference(const Placement& placement, const std::shared_ptr<Component>& child, int64_t x,
                                 int64_t y, uint32_t columns, uint32_t rows, int64_t step_x, int64_t step_y);
    // The kept placements (by index) that close a reference cycle among the selected cells:
    // the back edges of a depth-first walk, without which the hierarchy is acyclic.
    // Placement keys take part as edges too (`closing_keys`, by key index).
    std::vector<char> cycle_closing_placements(const std::vector<char>& selected, std::vector<char>& closing_keys) const;
    // The name of edge n of a cell (its kept placements, then its placement keys), or null for an
    // area key; `key` tells which kind and `index` which placement or key.
    const std::string* edge_name(uint64_t cell, size_t n, bool& key, uint64_t& index) const;
    size_t edge_count(uint64_t cell) const { return cells[cell].pending.size() + cells[cell].keys.size(); }
    // The cell that edge n of a cell names (the first cell of that name), or no_cell for an area
    // key or a name no cell has; `key` and `index` as for edge_name.
    static constexpr uint64_t no_cell = UINT64_MAX;
    uint64_t edge_target(uint64_t cell, size_t n, bool& key, uint64_t& index) const;

    // Compaction.
    using LatticeShape = std::tuple<uint32_t, uint32_t, int64_t, int64_t>;
    struct CompositeEntry {
        uint64_t key;
        int64_t x0;
        int64_t y0;
    };
    struct CompositeEntries {
        std::map<LatticeShape, std::vector<CompositeEntry>> shapes;
        uint64_t added = 0;
    };
    uint64_t area_key_index(uint64_t cell, AreaKey&& key);
    // The key of the cell equal in its fields to `key` (which has no properties), added when new.
    uint64_t plain_area_key(uint64_t cell, AreaKey&& key);
    uint64_t placement_key_index(uint64_t cell, Placement& placement);
    // Appends a key to the cell's keys; its index.
    uint64_t new_key(uint64_t cell, CompactionKey&& key);
    uint64_t add_key(uint64_t cell, std::string key_string, CompactionKey&& key);
    uint64_t key_alias(uint64_t key) const { return key_aliases.empty() ? key : key_aliases[key]; }
    bool run_compaction(const std::vector<char>& selected, const std::vector<char>& closing_keys);
    // Holds one more origin of a key in memory; past the budget (once the load spills) the keys
    // of other cells than `open_cell` on which no lattice can form are retired when every cell
    // is kept (no cell filter), and what stays in memory goes to the spill file. False after an
    // error.
    bool keep_origin(uint64_t key, int64_t x, int64_t y, uint64_t open_cell);
    // Retires the keys held in memory of the cells that `may_retire` accepts.
    template <class MayRetire>
    void retire_memory_keys(const MayRetire& may_retire);
    // Once the load spills, the shapes of an area key whose origins are all in memory and on
    // which no lattice can form are made at once, in the order the spilled compaction would
    // place them, instead of going through the spill file: true when that was done.
    bool retire_key(uint64_t key);
    // Takes the origins of a retired key back from its shapes, for a later origin of the key.
    bool restore_retired(uint64_t key);
    // Writes the origins held in memory to the spill file; false after an error.
    bool spill_memory_origins();
    bool finish_spilled_compaction(const std::vector<char>& selected, const std::vector<char>& closing_keys);
    // The child of a placement key, or null (with a warning) when it is missing or closes a cycle.
    std::shared_ptr<Component> key_child(uint64_t cell, uint64_t key, const std::vector<char>& selected,
                                         const std::vector<char>& closing_keys);
    void add_key_reference(uint64_t cell, const PlacementKey& key, const std::shared_ptr<Component>& child, int64_t x,
                           int64_t y, const Lattice& repetition);
    bool place_single_origin(uint64_t cell, uint64_t key, const std::shared_ptr<Component>& child, int64_t x,
                             int64_t y);
    bool add_composite_entry(uint64_t cell, uint64_t key, const Lattice& lattice, CompositeEntries& entries);
    bool flush_composites(uint64_t cell, CompositeEntries& entries);
    bool make_composite(uint64_t cell, const LatticeShape& shape, std::vector<CompositeEntry> entries);

    // The record each placement reference was made from, for the range check of the result.
    struct PlacementSource {
        uint32_t kind = 0;
        uint64_t position = 0;
        const PlacementKey* key = nullptr;  // the compaction key the reference was made from
    };
    // Refuses, naming the record, a placement that puts any shape of the cell it places outside
    // the coordinate range; false after an error.
    bool check_placed_ranges(const ComponentMap& components);
    // The walk of check_placed_ranges; with `bound`, that box stands for the shapes of every
    // component that has any, and the walk decides only where every placement is exact and keeps
    // every corner in range. 1: nothing refused; 0: an error; -1: undecided.
    int placed_ranges(const ComponentMap& components, const IntBox* bound);
    // Widens the bound of the coordinates of the rectangles and polygons made so far.
    void note_area_bound(int64_t least, int64_t most) {
        area_least = std::min(area_least, least);
        area_most = std::max(area_most, most);
    }

    ExactRational scale;
    ScaleFactors factors;  // the scale as 128-bit integers, worked out once per file
    int64_t fast_multiplier = 0;
    int64_t fast_bound = 0;
    // The values whose product with the fast multiplier fits in 64 bits.
    int64_t fast_low = 0;
    int64_t fast_high = 0;
    // Whether the grid divides the fast multiplier, worked out for the grid last seen (the setting
    // may change between shapes; a division per shape costs more than the rest of a rectangle).
    int64_t divided_grid = INT64_MIN;
    bool multiplier_on_grid = false;
    bool multiplier_divisible(int64_t grid) {
        if (grid != divided_grid) {
            divided_grid = grid;
            multiplier_on_grid = fast_multiplier != 0 && grid > 0 && fast_multiplier % grid == 0;
        }
        return multiplier_on_grid;
    }
    // The rectangle of four scaled points on the grid that make an axis-aligned box of even
    // sides, made and listed straight away; false, with nothing done, for any other.
    bool plain_rectangle(uint64_t cell, Layer layer, const IntVec2 (&corners)[4], int64_t least, int64_t most,
                         const std::shared_ptr<Properties>& properties, bool& ok);
    // The same for the polygon of three distinct scaled points on the grid whose spans stay below
    // 2^31, made as single_polygon makes it.
    bool plain_triangle(uint64_t cell, Layer layer, const IntVec2 (&corners)[3], int64_t least, int64_t most,
                        const std::shared_ptr<Properties>& properties, bool& ok);
    // Lists a shape made by either of them with its properties and the bound of its scaled
    // coordinates (least and most before scaling).
    void list_plain(uint64_t cell, Layer layer, std::shared_ptr<Structure> structure, int64_t least, int64_t most,
                    const std::shared_ptr<Properties>& properties);
    std::shared_ptr<Technology> technology;
    const LayerFilter& layer_filter;
    const std::vector<std::string>& cell_filter;
    bool compact;
    ErrorHandler& error_handler;
    std::string temp_dir;
    std::vector<CellRecord> cells;
    std::vector<Placement> pending_placements;
    std::unordered_map<std::string, uint64_t> first_cell_by_name;
    std::unordered_map<std::string, uint64_t> cell_by_unique_name;
    UniqueCellNames cell_names;
    std::vector<CompactionKey> compaction_keys;
    std::vector<uint64_t> key_origin_counts;
    std::unordered_map<std::string, std::shared_ptr<Component>> composite_components;
    uint64_t memory_origin_bytes = 0;
    std::vector<uint64_t> key_cells;    // the cell of each key
    std::vector<uint64_t> memory_keys;  // the keys with origins in memory, once the load spills
    // The shapes of the retired keys of each cell, one list per cell (so that it is freed whole),
    // with the count of its keys still to be placed; each retired key's (offset, count) in it.
    struct RetiredShapes {
        std::vector<std::shared_ptr<Structure>> shapes;
        uint64_t keys = 0;
    };
    std::unordered_map<uint64_t, RetiredShapes> retired_cells;
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> retired_keys;
    // Takes the shapes of a retired key out of its cell's list.
    std::vector<std::shared_ptr<Structure>> take_retired(uint64_t key);
    SpillFile spill_file;
    uint64_t spilled_records = 0;
    std::vector<uint64_t> key_aliases;
    // The structure list of one cell and layer, kept for the next shape of the same cell and
    // layer (the component is held, so its address names no other component meanwhile).
    std::vector<std::shared_ptr<Structure>>& structures_of(uint64_t cell, const Layer& layer);
    std::shared_ptr<Component> listed_component;
    Layer listed_layer;
    std::vector<std::shared_ptr<Structure>>* listed = nullptr;
    // The vertex buffer of the last uncompacted rectangle, which became no polygon: the next
    // rectangle reads into it instead of allocating its own.
    std::vector<IntVec2> rectangle_points;
    const InputStream* input = nullptr;
    uint64_t load_spent = 0;
    uint64_t least_room = UINT64_MAX;
    // Whether any element event carried a property bag (merged in from cell builders).
    bool element_properties = false;
    // The least and greatest coordinate of the rectangles and polygons made without compaction
    // (either axis), and whether any shape was made that the bound may not hold (merged in from
    // cell builders).
    int64_t area_least = INT64_MAX;
    int64_t area_most = INT64_MIN;
    bool unbounded_shapes = false;
    std::unordered_map<const Reference*, PlacementSource> reference_sources;
};

// The exact position N / M scaled and rounded (ties away from zero); false after an error
// naming the label.
bool scale_fraction(const ExactInteger& numerator, const ExactInteger& denominator, const ExactRational& scale,
                    int64_t& out, ErrorHandler& error, const std::string& label);

}  // namespace velt::layout
