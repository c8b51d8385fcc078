#include "layout/import_builder.h"

#include <algorithm>
#include <iterator>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include "base/checked_math.h"
#include "base/properties.h"
#include "core/config.h"
#include "core/parallel.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/primitives.h"
#include "geometry/rectangle.h"
#include "geometry/shape_support.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/compaction_keys.h"
#include "layout/layout_stream.h"

namespace velt::layout {

namespace {

Layer core_layer(const detail::Layer& layer) { return {layer.layer, layer.datatype}; }

using int128 = __int128;

// The bound of expanded points, copies and instances of one element or placement.
constexpr uint64_t expansion_bound = uint64_t(1) << 24;

// The point moved by the offset, exactly; false with "layout <moved> x (or y) coordinate exceeds
// the supported coordinate range" when a sum leaves the int64 range.
bool moved_point(const IntVec2& p, const IntVec2& offset, const char* moved, IntVec2& out, ErrorHandler& error) {
    const int128 x = int128(p[0]) + offset[0];
    const int128 y = int128(p[1]) + offset[1];
    if (!fits_int64(x) || !fits_int64(y)) {
        error.error(std::string("layout ") + moved + (fits_int64(x) ? " y" : " x") +
                    " coordinate exceeds the supported coordinate range");
        return false;
    }
    out = {int64_t(x), int64_t(y)};
    return true;
}

// Adds (dx, dy) to every point, exactly; false with the translated-coordinate error when a sum
// leaves the int64 range.
bool translated(const std::vector<IntVec2>& points, const IntVec2& offset, std::vector<IntVec2>& out,
                ErrorHandler& error) {
    out.clear();
    out.reserve(points.size());
    for (const IntVec2& p : points) {
        IntVec2 q;
        if (!moved_point(p, offset, "translated", q, error)) return false;
        out.push_back(q);
    }
    return true;
}

// The grid rounding of imported areas: g * trunc((c + s) / g), s = g / 2 above zero and
// 1 - g / 2 otherwise (nearest multiple, ties toward +infinity for even grids).
bool snap_area_coordinate(int64_t& c, int64_t grid) {
    if (c % grid == 0) return true;
    int128 g = grid;
    int128 s = c > 0 ? g / 2 : 1 - g / 2;
    int128 snapped = g * ((int128(c) + s) / g);
    if (!fits_int64(snapped)) return false;
    c = int64_t(snapped);
    return true;
}

// Drops vertices equal to their predecessor, then a last vertex equal to the first; a single
// vertex left is dropped too.
void drop_repeated_vertices(std::vector<IntVec2>& points) {
    auto end = std::unique(points.begin(), points.end());
    points.erase(end, points.end());
    if (points.size() > 1 && points.back() == points.front()) points.pop_back();
    if (points.size() == 1) points.clear();
}

// The canonical form of a vertex list: started at its smallest vertex (x, then y; the first one
// when repeated), walked backwards only when that is strictly smaller, and moved so that this
// vertex is at (0, 0), which `origin` receives. False when a moved vertex leaves the int64 range.
bool canonical_form(std::vector<IntVec2>& points, IntVec2& origin) {
    const size_t n = points.size();
    if (n == 0) return false;
    auto less = [](const IntVec2& a, const IntVec2& b) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; };
    size_t m = 0;
    for (size_t i = 1; i < n; ++i)
        if (less(points[i], points[m])) m = i;
    bool reversed = false;
    for (size_t k = 1; k < n; ++k) {
        const IntVec2& forward = points[(m + k) % n];
        const IntVec2& backward = points[(m + n - k) % n];
        if (forward == backward) continue;
        reversed = less(backward, forward);
        break;
    }
    std::vector<IntVec2> walk(n);
    for (size_t k = 0; k < n; ++k) walk[k] = points[reversed ? (m + n - k) % n : (m + k) % n];
    origin = walk[0];
    for (IntVec2& p : walk) {
        int128 x = int128(p[0]) - origin[0], y = int128(p[1]) - origin[1];
        if (!fits_int64(x) || !fits_int64(y)) return false;
        p = {int64_t(x), int64_t(y)};
    }
    points = std::move(walk);
    return true;
}

std::shared_ptr<Properties> copied(const std::shared_ptr<Properties>& properties) {
    return properties ? Properties::copy(*properties) : nullptr;
}

// The rectangle of an axis-aligned box, in `out` when both sides are even (its centre is then a
// whole point) and left empty otherwise; false when a side leaves the 64-bit range.
bool even_box_rectangle(const IntBox& box, std::shared_ptr<Structure>& out) {
    const int128 width = int128(box.max[0]) - box.min[0];
    const int128 height = int128(box.max[1]) - box.min[1];
    if (!fits_int64(width) || !fits_int64(height)) return false;
    if (width % 2 == 0 && height % 2 == 0) {
        const IntVec2 center{box.min[0] + int64_t(width / 2), box.min[1] + int64_t(height / 2)};
        out = std::make_shared<Rectangle>(center, IntVec2{int64_t(width), int64_t(height)}, 0.0);
    }
    return true;
}

// The polygon of a ring on the grid, turned as normalize would turn it from twice its signed area
// (it reverses a ring whose area, half the doubled one truncated, is negative); `clean` when the
// ring holds no repeated point, which then need not be looked for.
std::shared_ptr<Polygon> oriented_grid_polygon(Ring ring, bool clean, int128 doubled) {
    std::shared_ptr<Polygon> polygon =
        clean ? Polygon::from_clean_grid_ring(std::move(ring)) : Polygon::from_grid_ring(std::move(ring));
    if (doubled <= -2) std::reverse(polygon->vertices.begin(), polygon->vertices.end());
    return polygon;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Area keys

bool AreaKey::to_structure(int64_t x, int64_t y, std::shared_ptr<Structure>& out, bool copy_properties,
                           ErrorHandler& error) const {
    if (is_circle) {
        const int64_t radius = points.empty() ? 0 : points[0][0];
        const uint32_t vertex_count = points.empty() ? 0 : uint32_t(points[0][1]);
        if (!check_circle_bounds(x, y, radius, error)) return false;
        out = std::make_shared<Circle>(IntVec2{radius, radius}, IntVec2{0, 0}, IntVec2{x, y}, RealVec2{0, 0}, 0.0,
                                       vertex_count);
        out->properties = copy_properties ? copied(properties) : properties;
        return true;
    }
    std::vector<IntVec2> placed;
    if (x != 0 || y != 0) {
        ErrorHandler ignored;
        if (!translated(points, {x, y}, placed, ignored)) {
            error.error("layout area translation exceeds the coordinate range");
            return false;
        }
    } else {
        placed = points;
    }
    // The points of a key were rounded to the grid at reading; moved by a whole number of grid
    // steps they stay on it and need no rounding again.
    const int64_t grid = config.grid;
    const bool on_grid = grid > 0 && x % grid == 0 && y % grid == 0;
    return area_structure(std::move(placed), on_grid, out, copy_properties, error);
}

bool AreaKey::take_structure(std::shared_ptr<Structure>& out, ErrorHandler& error) {
    if (is_circle) return to_structure(0, 0, out, false, error);
    // The points of a key made at reading were rounded to the grid there.
    return area_structure(std::move(points), true, out, false, error);
}

bool AreaKey::area_structure(std::vector<IntVec2>&& placed, bool on_grid, std::shared_ptr<Structure>& out,
                             bool copy_properties, ErrorHandler& error) const {
    std::shared_ptr<Structure> result;
    IntBox box;
    if (velt::is_rectangle(placed, box) && !even_box_rectangle(box, result)) {
        error.error("layout rectangle span exceeds the coordinate range");
        return false;
    }
    if (!result) {
        int64_t x_min = INT64_MAX, x_max = INT64_MIN, y_min = INT64_MAX, y_max = INT64_MIN;
        for (const IntVec2& p : placed) {
            x_min = std::min(x_min, p[0]);
            x_max = std::max(x_max, p[0]);
            y_min = std::min(y_min, p[1]);
            y_max = std::max(y_max, p[1]);
        }
        if (!placed.empty() &&
            (!fits_int64(int128(x_max) - x_min) || !fits_int64(int128(y_max) - y_min))) {
            error.error("layout polygon span exceeds the coordinate range");
            return false;
        }
        // Twice the signed area, summed exactly over the fan about the first point. Spans below
        // 2^31 keep each cross product within 64 bits and the sum far from the 128-bit limit.
        int128 doubled = 0;
        const bool narrow = !placed.empty() && int128(x_max) - x_min < (int128(1) << 31) &&
                            int128(y_max) - y_min < (int128(1) << 31);
        for (size_t i = 2; narrow && i < placed.size(); ++i) {
            const int64_t ax = placed[i - 1][0] - placed[0][0], ay = placed[i - 1][1] - placed[0][1];
            const int64_t bx = placed[i][0] - placed[0][0], by = placed[i][1] - placed[0][1];
            doubled += ax * by - ay * bx;
        }
        for (size_t i = 2; !narrow && i < placed.size(); ++i) {
            int128 ax = int128(placed[i - 1][0]) - placed[0][0], ay = int128(placed[i - 1][1]) - placed[0][1];
            int128 bx = int128(placed[i][0]) - placed[0][0], by = int128(placed[i][1]) - placed[0][1];
            int128 first, second, term;
            if (__builtin_mul_overflow(ax, by, &first) || __builtin_mul_overflow(ay, bx, &second) ||
                __builtin_sub_overflow(first, second, &term) ||
                __builtin_add_overflow(doubled, term, &doubled)) {
                error.error("layout polygon exceeds the supported area range");
                return false;
            }
        }
        if (on_grid) {
            // The exact area above orients the ring without working it out again. The points of a
            // polygon key have no repeated vertex (single_polygon dropped them, and turning,
            // translating or spilling a ring keeps it so): only a rectangle key, whose degenerate
            // box may repeat a corner, needs them dropped.
            result = oriented_grid_polygon(std::move(placed), !is_rectangle, doubled);
        } else {
            auto polygon = std::make_shared<Polygon>(std::move(placed));
            polygon->normalize();
            result = std::move(polygon);
        }
    }
    result->properties = copy_properties ? copied(properties) : properties;
    out = std::move(result);
    return true;
}

// ---------------------------------------------------------------------------------------------
// State, units, cells and names

CompactVeltBuilder::CompactVeltBuilder(std::shared_ptr<Technology> technology_, const LayerFilter& layer_filter_,
                                       const std::vector<std::string>& cell_filter_, bool compact_,
                                       std::string temp_dir_, ErrorHandler& error_handler_)
    : scale{ExactInteger(0), ExactInteger(1)},
      factors(scale_factors(scale)),
      technology(std::move(technology_)),
      layer_filter(layer_filter_),
      cell_filter(cell_filter_),
      compact(compact_),
      error_handler(error_handler_),
      temp_dir(std::move(temp_dir_)) {}

CompactVeltBuilder::~CompactVeltBuilder() = default;

bool CompactVeltBuilder::set_units(const ExactRational& units) {
    scale = units;
    factors = scale_factors(scale);
    if (scale.numerator > 0) {
        ExactInteger q = scale.numerator / scale.denominator;
        if (q >= 1 && q <= INT64_MAX) {
            fast_multiplier = int64_t(q);
            fast_low = INT64_MIN / fast_multiplier;
            fast_high = INT64_MAX / fast_multiplier;
            ExactInteger r = scale.numerator - q * scale.denominator;
            if (r < 0) r = -r;
            if (r == 0) {
                fast_bound = INT64_MAX;
            } else {
                ExactInteger bound = (scale.denominator - 1) / (2 * r);
                fast_bound = bound > INT64_MAX ? INT64_MAX : int64_t(bound);
            }
        }
    }
    divided_grid = INT64_MIN;
    return true;
}

uint64_t CompactVeltBuilder::begin_cell(const std::string& name) {
    std::string unique = cell_names.take(name);
    auto component = std::make_shared<Component>(unique, technology);
    uint64_t index = cells.size();
    CellRecord& cell = cells.emplace_back();
    cell.name = name;
    cell.unique_name = unique;
    cell.component = std::move(component);
    first_cell_by_name.emplace(name, index);
    cell_by_unique_name[unique] = index;
    return index;
}

std::unique_ptr<CompactVeltBuilder> CompactVeltBuilder::cell_builder(ErrorHandler& handler) const {
    auto part = std::make_unique<CompactVeltBuilder>(technology, layer_filter, cell_filter, false, temp_dir, handler);
    part->scale = scale;
    part->factors = factors;
    part->fast_multiplier = fast_multiplier;
    part->fast_bound = fast_bound;
    part->fast_low = fast_low;
    part->fast_high = fast_high;
    part->label = label;
    return part;
}

void CompactVeltBuilder::add_cell_of(const CompactVeltBuilder& file, uint64_t cell) {
    cells.emplace_back().component = file.cells[cell].component;
}

void CompactVeltBuilder::merge_cells(CompactVeltBuilder& part, const std::vector<uint64_t>& part_cells) {
    // The list of the whole file grows as push_back grows it: reserving the exact size for each
    // merged part would move every placement already there, once per part.
    for (Placement& placement : part.pending_placements) {
        const uint64_t cell = part_cells[placement.cell];
        placement.cell = cell;
        cells[cell].pending.push_back(pending_placements.size());
        pending_placements.push_back(std::move(placement));
    }
    part.pending_placements.clear();
    load_spent += part.load_spent;
    element_properties = element_properties || part.element_properties;
    note_area_bound(part.area_least, part.area_most);
    unbounded_shapes = unbounded_shapes || part.unbounded_shapes;
    for (const std::string& warning : part.warnings()) add_warning(warning);
}

uint64_t CompactVeltBuilder::add_detached_cell() {
    cells.emplace_back().component = std::make_shared<Component>("", technology);
    return cells.size() - 1;
}

namespace {

// Moves the lists of `from`, layer by layer, after those of `to`.
template <class LayerMap>
void append_layer_lists(LayerMap& from, LayerMap& to) {
    for (auto& [layer, list] : from) {
        auto& target = to[layer];
        if (target.empty())
            target.swap(list);
        else
            target.insert(target.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    from.clear();
}

}  // namespace

void CompactVeltBuilder::take_detached_cell(CompactVeltBuilder& part, uint64_t part_cell, uint64_t cell) {
    Component& from = *part.cells[part_cell].component;
    Component& to = *cells[cell].component;
    append_layer_lists(from.structures, to.structures);
    append_layer_lists(from.labels, to.labels);
    // The part's lists are gone: its kept list must not be written through again.
    part.listed = nullptr;
    std::vector<uint64_t> map(part.cells.size(), cell);
    merge_cells(part, map);
}

void CompactVeltBuilder::cell_properties(uint64_t cell, std::shared_ptr<Properties>&& properties) {
    cells[cell].component->properties = std::move(properties);
}

void CompactVeltBuilder::resolve_cell_names(const std::unordered_map<std::string, std::string>& names) {
    for (CellRecord& record : cells) {
        auto found = names.find(record.name);
        if (found != names.end()) {
            record.name = found->second;
            record.unique_name = found->second;
            record.component->name = found->second;
        }
        for (auto& [layer, labels] : record.component->labels) {
            for (const std::shared_ptr<Label>& label : labels) {
                auto text = names.find(label->text);
                if (text != names.end()) label->text = text->second;
            }
        }
    }
    for (Placement& placement : pending_placements) {
        auto found = names.find(placement.name);
        if (found != names.end()) placement.name = found->second;
    }
    for (CompactionKey& entry : compaction_keys) {
        if (auto* key = entry.placement()) {
            auto found = names.find(key->name);
            if (found != names.end()) key->name = found->second;
        }
    }
    first_cell_by_name.clear();
    cell_by_unique_name.clear();
    cell_names.clear();
    for (uint64_t index = 0; index < cells.size(); ++index) {
        CellRecord& record = cells[index];
        record.unique_name = cell_names.take(record.name);
        record.component->name = record.unique_name;
        first_cell_by_name.emplace(record.name, index);
        cell_by_unique_name[record.unique_name] = index;
    }
    // Every component, structure and label gets a property bag of its own: the reader may have
    // handed one bag to several elements. Without any element bag (and without compaction, whose
    // keys hold bags of their own) only the components' bags are copied, and the shapes of the
    // file are not walked again.
    const bool copy_element_properties = element_properties || compact;
    for (CellRecord& record : cells) {
        Component& component = *record.component;
        component.properties = copied(component.properties);
        if (!copy_element_properties) continue;
        for (auto& [layer, structures] : component.structures)
            for (const std::shared_ptr<Structure>& structure : structures)
                if (structure->properties) structure->properties = copied(structure->properties);
        for (auto& [layer, labels] : component.labels)
            for (const std::shared_ptr<Label>& label : labels)
                if (label->properties) label->properties = copied(label->properties);
    }
    // Keys of one cell whose names now agree are merged: the first key with a string survives and
    // the later ones become its aliases (their spilled records keep their own index).
    key_aliases.resize(compaction_keys.size());
    for (uint64_t k = 0; k < key_aliases.size(); ++k) key_aliases[k] = k;
    for (CellRecord& record : cells) {
        std::map<std::string, uint64_t> surviving;
        std::vector<uint64_t> kept;
        for (uint64_t k : record.keys) {
            CompactionKey& entry = compaction_keys[k];
            std::string key_string;
            if (const auto* area = entry.area()) {
                key_string = area_key_string(area->is_rectangle, area->is_circle, area->layer, area->points,
                                             area->properties);
            } else if (const auto* placed = entry.placement()) {
                key_string = placement_key_string(placed->name, placed->rotation, placed->magnification,
                                                  placed->x_reflection, placed->properties);
            }
            auto [found, inserted] = surviving.emplace(std::move(key_string), k);
            if (inserted) {
                kept.push_back(k);
                continue;
            }
            const uint64_t s = found->second;
            key_aliases[k] = s;
            // The surviving key answers for the merged origins, so it keeps their outermost records too.
            if (auto* merged = compaction_keys[s].placement())
                if (const auto* placed = entry.placement()) merged->merge_extremes(*placed);
            key_origin_counts[s] += key_origin_counts[k];
            key_origin_counts[k] = 0;
            if (!spill_file) {
                std::vector<IntVec2>& target = compaction_keys[s].origins;
                target.insert(target.end(), entry.origins.begin(), entry.origins.end());
                std::vector<IntVec2>().swap(entry.origins);
            }
        }
        record.keys = std::move(kept);
        record.key_index.clear();
        std::vector<uint64_t>().swap(record.plain_area_slots);
        record.plain_area_count = 0;
    }
}

bool CompactVeltBuilder::scale_coordinate(int64_t value, int64_t& out, const char* context) {
    if (fast_multiplier != 0 && value >= -fast_bound && value <= fast_bound) {
        if (value < fast_low || value > fast_high) {
            error_handler.error(std::string(context) + ": scaled value is outside the coordinate range");
            return false;
        }
        out = value * fast_multiplier;
        return true;
    }
    return scale_by_rational(value, scale, factors, INT64_MIN, INT64_MAX, out, error_handler, context);
}

// ---------------------------------------------------------------------------------------------
// Geometry events

uint64_t CompactVeltBuilder::load_budget(uint64_t& read) const {
    read = input ? input->position() : 0;
    return fixed_budget + std::min(read, (UINT64_MAX - fixed_budget) / budget_per_byte) * budget_per_byte;
}

bool CompactVeltBuilder::within_budget(uint64_t copies, uint64_t units_each, uint64_t& units) const {
    uint64_t read;
    return fits_budget(load_budget(read), copies, units_each, units);
}

bool CompactVeltBuilder::fits_budget(uint64_t budget, uint64_t copies, uint64_t units_each, uint64_t& units) const {
    return !__builtin_mul_overflow(copies, units_each, &units) && units <= budget - std::min(load_spent, budget);
}

bool CompactVeltBuilder::affordable(uint64_t copies, uint64_t units_each, uint64_t& units) {
    // The budget is worked out once: the input does not move meanwhile.
    uint64_t read;
    const uint64_t budget = load_budget(read);
    if (fits_budget(budget, copies, units_each, units)) {
        least_room = std::min(least_room, budget - load_spent - units);
        return true;
    }
    error_handler.error("layout file would create more than " + std::to_string(budget) +
                        " shapes, references and points (the limit for " + std::to_string(read) + " bytes read)");
    return false;
}

bool CompactVeltBuilder::spend(uint64_t copies, uint64_t units_each) {
    uint64_t units;
    if (!affordable(copies, units_each, units)) return false;
    load_spent += units;
    return true;
}

bool CompactVeltBuilder::keeps_layer(const Layer& layer) const {
    return layer_filter.empty() || layer_filter.count(layer) != 0;
}

bool CompactVeltBuilder::repetition_offsets(const Repetition& repetition, uint64_t limit, const char* bound_message,
                                            bool corners_only, bool kept, std::vector<IntVec2>& offsets) {
    // Every kept copy costs at least a compacted occurrence: the load's budget is asked before
    // the offsets are made.
    uint64_t units;
    offsets.clear();
    if (repetition.kind == 2) {
        if (repetition.offsets.size() > limit) {
            error_handler.error(bound_message);
            return false;
        }
        if (repetition.offsets.empty()) {
            error_handler.error("layout repetition has no origin");
            return false;
        }
        if (kept && !affordable(repetition.offsets.size(), shape_units, units)) return false;
        offsets.assign(repetition.offsets.begin(), repetition.offsets.end());
        return true;
    }
    const uint64_t count = uint64_t(repetition.count_a) * repetition.count_b;
    if (corners_only && repetition.count_a >= 1 && repetition.count_b >= 1) {
        const uint32_t last_a = repetition.count_a - 1, last_b = repetition.count_b - 1;
        const uint32_t corners[4][2] = {{0, 0}, {0, last_b}, {last_a, 0}, {last_a, last_b}};
        for (const auto& corner : corners) {
            IntVec2 offset;
            if (!repetition_offset(error_handler, repetition, corner[0], corner[1], offset)) return false;
            offsets.push_back(offset);
        }
        return true;
    }
    if (count > limit) {
        error_handler.error(bound_message);
        return false;
    }
    if (kept && !affordable(count, shape_units, units)) return false;
    offsets.reserve(count);
    for (uint32_t i = 0; i < repetition.count_a; ++i) {
        for (uint32_t j = 0; j < repetition.count_b; ++j) {
            IntVec2 offset;
            if (!repetition_offset(error_handler, repetition, i, j, offset)) return false;
            offsets.push_back(offset);
        }
    }
    return true;
}

bool CompactVeltBuilder::polygon(uint64_t cell, bool is_rectangle, EventLayer event_layer, std::vector<IntVec2>& points,
                                 const Repetition& repetition, std::shared_ptr<Properties> properties,
                                 uint64_t) {
    const Layer layer = core_layer(event_layer);
    if (properties) element_properties = true;
    if (repetition.kind == 0) return single_polygon(cell, is_rectangle, layer, points, properties);
    const char* bound_message = "layout expanded point count exceeds the configured bound";
    if (points.empty()) {
        error_handler.error(bound_message);
        return false;
    }
    // A polygon of one or two points is skipped anyway: its extreme copies stand for all.
    const bool degenerate = !is_rectangle && points.size() <= 2 && repetition.kind != 2;
    std::vector<IntVec2> offsets, copy;
    if (!repetition_offsets(repetition, expansion_bound / points.size(), bound_message, degenerate,
                            keeps_layer(layer), offsets))
        return false;
    for (const IntVec2& offset : offsets) {
        if (!translated(points, offset, copy, error_handler)) return false;
        if (!single_polygon(cell, is_rectangle, layer, copy, properties)) return false;
    }
    return true;
}

bool CompactVeltBuilder::single_polygon(uint64_t cell, bool is_rectangle, Layer layer,
                                        const std::vector<IntVec2>& points,
                                        const std::shared_ptr<Properties>& properties) {
    if (!keeps_layer(layer)) return true;
    const int64_t grid = config.grid;
    // Coordinates scaled by a whole multiplier that the grid divides are on the grid already.
    bool on_grid = multiplier_divisible(grid);
    // A closing point equal to the first would be dropped with the repeated vertices below; left
    // out here, the kept vertex list is allocated at its final size (the polygon keeps it).
    const size_t count =
        !is_rectangle && points.size() > 1 && points.front() == points.back() ? points.size() - 1 : points.size();
    // Where every coordinate scales by the fast multiplier without leaving the range (as almost
    // always), one product each does; otherwise scale_coordinate reports the first that fails.
    const int64_t low = std::max(-fast_bound, fast_low), high = std::min(fast_bound, fast_high);
    bool fast = fast_multiplier != 0;
    int64_t least_coordinate = 0, most_coordinate = 0;
    if (fast && count > 0) {
        // The least and greatest coordinate in one pass without early exits, which vectorizes.
        int64_t least = points[0][0], most = points[0][0];
        for (size_t i = 0; i < count; ++i) {
            least = std::min({least, points[i][0], points[i][1]});
            most = std::max({most, points[i][0], points[i][1]});
        }
        fast = least >= low && most <= high;
        least_coordinate = least;
        most_coordinate = most;
    }
    if (is_rectangle && !compact && fast && on_grid && count == 4) {
        const int64_t m = fast_multiplier;
        const IntVec2 corners[4] = {{points[0][0] * m, points[0][1] * m}, {points[1][0] * m, points[1][1] * m},
                                    {points[2][0] * m, points[2][1] * m}, {points[3][0] * m, points[3][1] * m}};
        bool ok = true;
        if (plain_rectangle(cell, layer, corners, least_coordinate, most_coordinate, properties, ok)) return ok;
    }
    if (!is_rectangle && !compact && fast && on_grid && count == 3) {
        const int64_t m = fast_multiplier;
        const IntVec2 corners[3] = {{points[0][0] * m, points[0][1] * m}, {points[1][0] * m, points[1][1] * m},
                                    {points[2][0] * m, points[2][1] * m}};
        bool ok = true;
        if (plain_triangle(cell, layer, corners, least_coordinate, most_coordinate, properties, ok)) return ok;
    }
    std::vector<IntVec2> vertices;
    if (is_rectangle) vertices.swap(rectangle_points);
    vertices.resize(count);
    for (size_t i = 0; fast && i < count; ++i)
        vertices[i] = {points[i][0] * fast_multiplier, points[i][1] * fast_multiplier};
    for (size_t i = 0; !fast && i < count; ++i) {
        if (!scale_coordinate(points[i][0], vertices[i][0], "GDSII area coordinate") ||
            !scale_coordinate(points[i][1], vertices[i][1], "GDSII area coordinate"))
            return false;
        on_grid = on_grid && points[i][0] >= -fast_bound && points[i][0] <= fast_bound &&
                  points[i][1] >= -fast_bound && points[i][1] <= fast_bound;
    }
    if (!on_grid) {
        for (IntVec2& v : vertices) {
            if (!snap_area_coordinate(v[0], grid) || !snap_area_coordinate(v[1], grid)) {
                error_handler.error("layout area snapping exceeds the coordinate range");
                return false;
            }
        }
    }
    AreaKey key{is_rectangle, false, layer, {}, properties};
    IntVec2 origin{0, 0};
    if (!is_rectangle) {
        drop_repeated_vertices(vertices);
        if (vertices.size() < 3) {
            add_warning("layout polygon with fewer than three vertices was skipped");
            return true;
        }
        int64_t radius;
        IntVec2 center;
        // No ring of fewer than five vertices is taken for a circle.
        if (vertices.size() >= 5 && point_moments(vertices, radius, center)) {
            ErrorHandler ignored;
            if (check_circle_bounds(center[0], center[1], radius, ignored)) {
                key.is_circle = true;
                key.points = {{radius, int64_t(vertices.size())}};
                origin = center;
            }
        }
    }
    if (!key.is_circle) key.points = std::move(vertices);
    if (compact) {
        // canonical_form changes the points only when it succeeds.
        IntVec2 canonical_origin = origin;
        if (key.is_circle || canonical_form(key.points, canonical_origin)) {
            const uint64_t index = area_key_index(cell, std::move(key));
            return add_origin(index, canonical_origin[0], canonical_origin[1]);
        }
    }
    if (!spend(1, shape_units + key.points.size())) return false;
    std::shared_ptr<Structure> structure;
    // Uncompacted polygons sit at the origin and give their points to the structure.
    const bool placed = key.is_circle ? key.to_structure(origin[0], origin[1], structure, false, error_handler)
                                      : key.take_structure(structure, error_handler);
    if (!placed) return false;
    // The range check after reading may stand a bound for the boxes of rectangles and polygons
    // whose points were scaled by the multiplier alone (the least and greatest coordinate
    // scaled); other shapes need their own boxes.
    if (key.is_circle || !fast || !on_grid || fast_multiplier < 0)
        unbounded_shapes = true;
    else if (count > 0)
        note_area_bound(least_coordinate * fast_multiplier, most_coordinate * fast_multiplier);
    structures_of(cell, layer).push_back(std::move(structure));
    // A rectangle that was made one left its vertex buffer in the key.
    if (is_rectangle && key.points.capacity() != 0) rectangle_points.swap(key.points);
    return true;
}

bool CompactVeltBuilder::plain_rectangle(uint64_t cell, Layer layer, const IntVec2 (&c)[4], int64_t least,
                                         int64_t most, const std::shared_ptr<Properties>& properties, bool& ok) {
    // The test and the rectangle of is_rectangle and area_structure, without the vertex list.
    const bool vertical_first = c[0][0] == c[1][0] && c[1][1] == c[2][1] && c[2][0] == c[3][0] && c[3][1] == c[0][1];
    const bool horizontal_first =
        c[0][1] == c[1][1] && c[1][0] == c[2][0] && c[2][1] == c[3][1] && c[3][0] == c[0][0];
    if (!vertical_first && !horizontal_first) return false;
    const IntBox box{{std::min(c[0][0], c[2][0]), std::min(c[0][1], c[2][1])},
                     {std::max(c[0][0], c[2][0]), std::max(c[0][1], c[2][1])}};
    std::shared_ptr<Structure> rectangle;
    if (!even_box_rectangle(box, rectangle) || !rectangle) return false;
    ok = spend(1, shape_units + 4);
    if (ok) list_plain(cell, layer, std::move(rectangle), least, most, properties);
    return true;
}

bool CompactVeltBuilder::plain_triangle(uint64_t cell, Layer layer, const IntVec2 (&c)[3], int64_t least,
                                        int64_t most, const std::shared_ptr<Properties>& properties, bool& ok) {
    // Without repeated vertices no vertex is dropped and three are too few for a circle; the
    // narrow spans keep the doubled area of area_structure within 64 bits.
    if (c[0] == c[1] || c[1] == c[2] || c[2] == c[0]) return false;
    const int64_t x_min = std::min({c[0][0], c[1][0], c[2][0]}), x_max = std::max({c[0][0], c[1][0], c[2][0]});
    const int64_t y_min = std::min({c[0][1], c[1][1], c[2][1]}), y_max = std::max({c[0][1], c[1][1], c[2][1]});
    constexpr int128 narrow = int128(1) << 31;
    if (int128(x_max) - x_min >= narrow || int128(y_max) - y_min >= narrow) return false;
    ok = spend(1, shape_units + 3);
    if (!ok) return true;
    const int64_t ax = c[1][0] - c[0][0], ay = c[1][1] - c[0][1];
    const int64_t bx = c[2][0] - c[0][0], by = c[2][1] - c[0][1];
    list_plain(cell, layer, oriented_grid_polygon({c[0], c[1], c[2]}, true, ax * by - ay * bx), least, most,
               properties);
    return true;
}

void CompactVeltBuilder::list_plain(uint64_t cell, Layer layer, std::shared_ptr<Structure> structure, int64_t least,
                                    int64_t most, const std::shared_ptr<Properties>& properties) {
    structure->properties = properties;
    if (fast_multiplier < 0)
        unbounded_shapes = true;
    else
        note_area_bound(least * fast_multiplier, most * fast_multiplier);
    structures_of(cell, layer).push_back(std::move(structure));
}

std::vector<std::shared_ptr<Structure>>& CompactVeltBuilder::structures_of(uint64_t cell, const Layer& layer) {
    const std::shared_ptr<Component>& component = cells[cell].component;
    if (!listed || component != listed_component || !(layer == listed_layer)) {
        listed = &component->structures[layer];
        listed_component = component;
        listed_layer = layer;
    }
    return *listed;
}

bool CompactVeltBuilder::circle(uint64_t cell, EventLayer event_layer, int64_t x, int64_t y, uint64_t radius,
                                const Repetition& repetition, std::shared_ptr<Properties> properties, uint64_t) {
    const Layer layer = core_layer(event_layer);
    if (properties) element_properties = true;
    unbounded_shapes = true;
    if (repetition.kind == 0) return single_circle(cell, layer, x, y, radius, properties);
    std::vector<IntVec2> offsets;
    if (!repetition_offsets(repetition, expansion_bound, "layout repetition count exceeds the configured bound",
                            false, keeps_layer(layer), offsets))
        return false;
    for (const IntVec2& offset : offsets) {
        IntVec2 c;
        if (!moved_point({x, y}, offset, "repeated", c, error_handler)) return false;
        if (!single_circle(cell, layer, c[0], c[1], radius, properties)) return false;
    }
    return true;
}

bool CompactVeltBuilder::single_circle(uint64_t cell, Layer layer, int64_t x, int64_t y, uint64_t radius,
                                       const std::shared_ptr<Properties>& properties) {
    if (!keeps_layer(layer)) return true;
    int64_t cx, cy, r;
    if (!scale_coordinate(x, cx, "OASIS circle center") || !scale_coordinate(y, cy, "OASIS circle center"))
        return false;
    if (radius > uint64_t(INT64_MAX)) {
        error_handler.error("OASIS circle radius exceeds the supported range");
        return false;
    }
    if (!scale_coordinate(int64_t(radius), r, "OASIS circle radius")) return false;
    if (!check_circle_bounds(cx, cy, r, error_handler)) return false;
    if (compact) {
        const uint64_t index = area_key_index(cell, AreaKey{false, true, layer, {{r, 0}}, properties});
        return add_origin(index, cx, cy);
    }
    if (!spend(1, shape_units + 1)) return false;
    auto shape = std::make_shared<Circle>(IntVec2{r, r}, IntVec2{0, 0}, IntVec2{cx, cy}, RealVec2{0, 0}, 0.0, 0);
    shape->properties = properties;
    structures_of(cell, layer).push_back(std::move(shape));
    return true;
}

bool CompactVeltBuilder::path(uint64_t cell, EventLayer event_layer, std::vector<IntVec2>& points, uint64_t width,
                              bool width_scales, uint32_t path_type, int64_t begin_extension, int64_t end_extension,
                              const Repetition& repetition, std::shared_ptr<Properties> properties, uint64_t) {
    const Layer layer = core_layer(event_layer);
    if (properties) element_properties = true;
    unbounded_shapes = true;
    if (repetition.kind == 0)
        return single_path(cell, layer, points, width, width_scales, path_type, begin_extension, end_extension,
                           properties);
    const char* bound_message = "layout expanded point count exceeds the configured bound";
    if (points.empty()) {
        error_handler.error(bound_message);
        return false;
    }
    std::vector<IntVec2> offsets, copy;
    if (!repetition_offsets(repetition, expansion_bound / points.size(), bound_message, false, keeps_layer(layer),
                            offsets))
        return false;
    for (const IntVec2& offset : offsets) {
        if (!translated(points, offset, copy, error_handler)) return false;
        if (!single_path(cell, layer, copy, width, width_scales, path_type, begin_extension, end_extension,
                         properties))
            return false;
    }
    return true;
}

bool CompactVeltBuilder::single_path(uint64_t cell, Layer layer, const std::vector<IntVec2>& points,
                                     uint64_t width, bool width_scales, uint32_t path_type,
                                     int64_t begin_extension, int64_t end_extension,
                                     const std::shared_ptr<Properties>& properties) {
    if (!keeps_layer(layer)) return true;
    // A path without points has nothing to build.
    if (points.empty()) return true;
    int64_t w = 0, begin = 0, end = 0;
    if (width > uint64_t(INT64_MAX)) {
        error_handler.error("GDSII path width: scaled value is outside the coordinate range");
        return false;
    }
    if (!scale_coordinate(int64_t(width), w, "GDSII path width")) return false;
    std::vector<IntVec2> scaled(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        if (!scale_coordinate(points[i][0], scaled[i][0], "GDSII path coordinate") ||
            !scale_coordinate(points[i][1], scaled[i][1], "GDSII path coordinate"))
            return false;
    }
    if (path_type == 4) {
        if (!scale_coordinate(begin_extension, begin, "GDSII path begin extension") ||
            !scale_coordinate(end_extension, end, "GDSII path end extension"))
            return false;
    }
    RealVec2 caps{0.0, 0.0};
    if (path_type == 4 && w != 0) {
        caps = {double(begin) / double(w), double(end) / double(w)};
    } else if (path_type == 2) {
        caps = {0.5, 0.5};
    }
    const bool round = path_type == 1;

    int128 reach = w < 0 ? -int128(w) : int128(w);
    if (path_type == 4) {
        int128 b = begin < 0 ? -int128(begin) : int128(begin);
        int128 e = end < 0 ? -int128(end) : int128(end);
        reach += std::max(b, e);
    }
    for (int axis = 0; axis < 2; ++axis) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (const IntVec2& p : scaled) {
            lo = std::min(lo, p[axis]);
            hi = std::max(hi, p[axis]);
        }
        if (!fits_int64(int128(hi) - lo) || !fits_int64(int128(lo) - reach) || !fits_int64(int128(hi) + reach)) {
            error_handler.error("GDSII path geometry exceeds the coordinate range");
            return false;
        }
    }
    const int64_t grid = config.grid;
    const int64_t path_grid = grid / 2;
    if (w % grid != 0 || (path_type == 4 && (begin % path_grid != 0 || end % path_grid != 0))) {
        error_handler.error("GDSII path width or extension is not representable on the configured Path grid");
        return false;
    }
    for (const IntVec2& p : scaled) {
        if (p[0] % path_grid != 0 || p[1] % path_grid != 0) {
            error_handler.error("GDSII path coordinate is not representable on the configured Path grid");
            return false;
        }
    }
    if (!spend(1, shape_units + scaled.size())) return false;
    auto shape = std::make_shared<Path>(scaled[0], w, 0, caps, round, round, width_scales);
    scaled.erase(scaled.begin());
    shape->segment(std::move(scaled), false, false, 0, 10000, nullptr, nullptr, Path::layout_join_limit,
                   error_handler);
    if (error_handler.failed()) return false;
    shape->properties = properties;
    cells[cell].component->structures[layer].push_back(std::move(shape));
    return true;
}

bool CompactVeltBuilder::text(uint64_t cell, EventLayer event_layer, std::vector<IntVec2>& points, const std::string& text,
                              uint32_t anchor, bool x_reflection, const Repetition& repetition, double rotation,
                              double magnification, std::shared_ptr<Properties> properties, uint64_t) {
    const Layer layer = core_layer(event_layer);
    if (properties) element_properties = true;
    if (!keeps_layer(layer)) return true;
    std::vector<IntVec2> gathered;
    const std::vector<IntVec2>* origins = &points;
    if (repetition.kind != 0) {
        const char* bound_message = "layout expanded point count exceeds the configured bound";
        if (points.empty()) {
            error_handler.error(bound_message);
            return false;
        }
        std::vector<IntVec2> offsets;
        if (!repetition_offsets(repetition, expansion_bound / points.size(), bound_message, false, true, offsets))
            return false;
        for (const IntVec2& offset : offsets)
            if (!translate_points(points, offset[0], offset[1], gathered, error_handler)) return false;
        origins = &gathered;
    }
    if (!spend(origins->size(), shape_units)) return false;
    std::vector<std::shared_ptr<Label>>& labels = cells[cell].component->labels[layer];
    for (const IntVec2& p : *origins) {
        IntVec2 origin;
        if (!scale_coordinate(p[0], origin[0], "GDSII label coordinate") ||
            !scale_coordinate(p[1], origin[1], "GDSII label coordinate"))
            return false;
        auto label = std::make_shared<Label>(text, origin, rotation, magnification, int32_t(anchor), x_reflection);
        label->properties = properties;
        labels.push_back(std::move(label));
    }
    return true;
}

bool CompactVeltBuilder::placement(Placement&& placement) {
    if (compact && placement.repetition.kind == 0) {
        const uint64_t index = placement_key_index(placement.cell, placement);
        compaction_keys[index].placement()->note_origin(placement.origin[0], placement.origin[1], placement.source_position);
        return add_origin(index, placement.origin[0], placement.origin[1]);
    }
    if (!spend(1, shape_units)) return false;
    CellRecord& record = cells[placement.cell];
    record.pending.push_back(pending_placements.size());
    pending_placements.push_back(std::move(placement));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Component building

const std::string* CompactVeltBuilder::edge_name(uint64_t cell, size_t n, bool& key, uint64_t& index) const {
    const CellRecord& record = cells[cell];
    key = n >= record.pending.size();
    if (!key) {
        index = record.pending[n];
        return &pending_placements[index].name;
    }
    index = record.keys[n - record.pending.size()];
    const auto* placed = compaction_keys[index].placement();
    return placed ? &placed->name : nullptr;
}

uint64_t CompactVeltBuilder::edge_target(uint64_t cell, size_t n, bool& key, uint64_t& index) const {
    const std::string* name = edge_name(cell, n, key, index);
    if (!name) return no_cell;
    auto found = first_cell_by_name.find(*name);
    return found == first_cell_by_name.end() ? no_cell : found->second;
}

const CompactVeltBuilder::CellRecord* CompactVeltBuilder::placed_cell(const std::string& name) const {
    auto found = first_cell_by_name.find(name);
    return found == first_cell_by_name.end() ? nullptr : &cells[found->second];
}

void CompactVeltBuilder::select_cell(uint64_t cell, std::vector<char>& selected) const {
    // Depth first, in placement order, with an explicit stack: a chain of many cells must not
    // exhaust the thread's stack.
    if (selected[cell]) return;
    selected[cell] = 1;
    std::vector<std::pair<uint64_t, size_t>> stack{{cell, 0}};
    while (!stack.empty()) {
        auto& [current, next] = stack.back();
        if (next == edge_count(current)) {
            stack.pop_back();
            continue;
        }
        bool key;
        uint64_t index;
        const uint64_t target = edge_target(current, next++, key, index);
        if (target == no_cell || selected[target]) continue;
        selected[target] = 1;
        stack.emplace_back(target, 0);
    }
}

std::shared_ptr<Component> CompactVeltBuilder::find_placed_component(const std::string& name,
                                                                     const std::vector<char>& selected) {
    auto found = first_cell_by_name.find(name);
    if (found != first_cell_by_name.end() && selected[found->second]) return cells[found->second].component;
    add_warning("cell '" + name + "' missing in layout");
    return nullptr;
}

bool scale_fraction(const ExactInteger& numerator, const ExactInteger& denominator, const ExactRational& scale,
                    int64_t& out, ErrorHandler& error, const std::string& label) {
    if (denominator <= 0 || scale.denominator <= 0) {
        error.error(label + ": invalid denominator");
        return false;
    }
    ExactInteger value = divide_rounded(numerator * scale.numerator, denominator * scale.denominator);
    if (value < INT64_MIN || value > INT64_MAX) {
        error.error(label + ": scaled value is outside the coordinate range");
        return false;
    }
    out = int64_t(value);
    return true;
}

bool CompactVeltBuilder::scale_position(const ExactInteger& numerator, const ExactInteger& denominator,
                                        int64_t& out, const char* label) {
    return scale_fraction(numerator, denominator, scale, out, error_handler, label);
}

bool CompactVeltBuilder::placement_position(const Placement& placement, uint32_t i, uint32_t j, uint64_t k,
                                            int64_t& x, int64_t& y) {
    const char* label = "GDSII SREF coordinate";
    if (placement.source_kind == 1) {
        label = "GDSII AREF origin";
    } else if (placement.source_kind == 2) {
        label = i == 0 && j == 0 && k == 0 ? "OASIS placement coordinate"
                                           : "OASIS repetition endpoint exceeds the coordinate range";
    }
    const Repetition& repetition = placement.repetition;
    if (repetition.kind == 2) {
        const IntVec2& offset = repetition.offsets[k];
        return scale_position(ExactInteger(placement.origin[0]) + offset[0], 1, x, label) &&
               scale_position(ExactInteger(placement.origin[1]) + offset[1], 1, y, label);
    }
    // The common single placement: the coordinate alone, through the fast multiplier when exact.
    if ((repetition.kind == 0 || (i == 0 && j == 0)) && fast_multiplier != 0) {
        int64_t ox = placement.origin[0], oy = placement.origin[1];
        if (ox >= -fast_bound && ox <= fast_bound && oy >= -fast_bound && oy <= fast_bound &&
            !__builtin_mul_overflow(ox, fast_multiplier, &x) && !__builtin_mul_overflow(oy, fast_multiplier, &y))
            return true;
    }
    const ExactInteger divisor_a(repetition.divisor_a), divisor_b(repetition.divisor_b);
    const ExactInteger d = divisor_a * divisor_b;
    const ExactInteger px = ExactInteger(placement.origin[0]) * d + ExactInteger(i) * repetition.step_a[0] * divisor_b +
                            ExactInteger(j) * repetition.step_b[0] * divisor_a;
    if (!scale_position(px, d, x, label)) return false;
    const ExactInteger py = ExactInteger(placement.origin[1]) * d + ExactInteger(i) * repetition.step_a[1] * divisor_b +
                            ExactInteger(j) * repetition.step_b[1] * divisor_a;
    return scale_position(py, d, y, label);
}

void CompactVeltBuilder::add_placement_reference(const Placement& placement, const std::shared_ptr<Component>& child,
                                                 int64_t x, int64_t y, uint32_t columns, uint32_t rows,
                                                 int64_t step_x, int64_t step_y) {
    auto reference = std::make_shared<Reference>(child);
    reference->origin = {x, y};
    reference->rotation = placement.rotation;
    reference->scaling = placement.magnification;
    reference->x_reflection = placement.x_reflection;
    reference->repetition.columns = columns;
    reference->repetition.rows = rows;
    reference->repetition.spacing = {step_x, step_y};
    reference->properties = copied(placement.properties);
    reference_sources[reference.get()] = {placement.source_kind, placement.source_position};
    cells[placement.cell].component->references.push_back(std::move(reference));
}

int CompactVeltBuilder::lattice_reference(const Placement& placement, const std::shared_ptr<Component>& child) {
    const Repetition& r = placement.repetition;
    bool a_horizontal;
    if (r.step_a[1] == 0 && r.step_b[0] == 0) {
        a_horizontal = true;
    } else if (r.step_a[0] == 0 && r.step_b[1] == 0) {
        a_horizontal = false;
    } else {
        return 0;
    }
    const uint32_t columns = a_horizontal ? r.count_a : r.count_b;
    const uint32_t rows = a_horizontal ? r.count_b : r.count_a;
    // Element t steps along the columns (axis 0) or the rows (axis 1).
    auto element = [&](int axis, uint32_t t, int64_t& x, int64_t& y) {
        bool along_a = (axis == 0) == a_horizontal;
        return placement_position(placement, along_a ? t : 0, along_a ? 0 : t, 0, x, y);
    };
    int64_t x0, y0, x, y;
    if (!placement_position(placement, 0, 0, 0, x0, y0)) return -1;
    int64_t dx = 0, dy = 0;
    if (columns > 1) {
        if (!element(0, 1, x, y)) return -1;
        if (!fits_int64(int128(x) - x0)) return 0;
        dx = x - x0;
    }
    if (rows > 1) {
        if (!element(1, 1, x, y)) return -1;
        if (!fits_int64(int128(y) - y0)) return 0;
        dy = y - y0;
    }
    for (uint32_t t = 0; t < columns; ++t) {
        if (!element(0, t, x, y)) return -1;
        if (int128(x) != int128(x0) + int128(t) * dx) return 0;
    }
    for (uint32_t t = 0; t < rows; ++t) {
        if (!element(1, t, x, y)) return -1;
        if (int128(y) != int128(y0) + int128(t) * dy) return 0;
    }
    if (!lattice_span_fits(columns, rows, dx, dy)) return 0;
    add_placement_reference(placement, child, x0, y0, columns, rows, dx, dy);
    return 1;
}

bool CompactVeltBuilder::make_references(const Placement& placement, const std::shared_ptr<Component>& child) {
    const Repetition& r = placement.repetition;
    int64_t x, y;
    if (r.kind == 0) {
        if (!placement_position(placement, 0, 0, 0, x, y)) return false;
        add_placement_reference(placement, child, x, y, 1, 1, 0, 0);
        return true;
    }
    if (r.kind == 2) {
        if (r.offsets.size() > expansion_bound) {
            error_handler.error("layout expanded instance count exceeds configured bound");
            return false;
        }
        if (!spend(r.offsets.size(), shape_units)) return false;
        for (uint64_t k = 0; k < r.offsets.size(); ++k) {
            if (!placement_position(placement, 0, 0, k, x, y)) return false;
            add_placement_reference(placement, child, x, y, 1, 1, 0, 0);
        }
        return true;
    }
    if (r.kind == 1 && r.right_angle) {
        int made = lattice_reference(placement, child);
        if (made != 0) return made > 0;
    }
    if (uint64_t(r.count_a) * r.count_b > expansion_bound) {
        error_handler.error("layout expanded instance count exceeds configured bound");
        return false;
    }
    if (!spend(uint64_t(r.count_a) * r.count_b, shape_units)) return false;
    for (uint32_t i = 0; i < r.count_a; ++i) {
        for (uint32_t j = 0; j < r.count_b; ++j) {
            if (!placement_position(placement, i, j, 0, x, y)) return false;
            add_placement_reference(placement, child, x, y, 1, 1, 0, 0);
        }
    }
    return true;
}

std::vector<char> CompactVeltBuilder::cycle_closing_placements(const std::vector<char>& selected,
                                                                std::vector<char>& closing_keys) const {
    // Iterative depth-first walk over the selected cells in index order, following placements in
    // event order and then placement keys; an edge to a cell still on the walk's stack closes a
    // cycle.
    enum : char { unvisited = 0, on_stack = 1, done = 2 };
    std::vector<char> state(cells.size(), unvisited);
    std::vector<char> closing(pending_placements.size(), 0);
    closing_keys.assign(compaction_keys.size(), 0);
    std::vector<std::pair<uint64_t, size_t>> stack;
    for (uint64_t root = 0; root < cells.size(); ++root) {
        if (!selected[root] || state[root] != unvisited) continue;
        state[root] = on_stack;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            auto& [current, next] = stack.back();
            if (next == edge_count(current)) {
                state[current] = done;
                stack.pop_back();
                continue;
            }
            bool key;
            uint64_t index;
            const uint64_t target = edge_target(current, next++, key, index);
            if (target == no_cell || !selected[target]) continue;
            if (state[target] == on_stack) {
                (key ? closing_keys : closing)[index] = 1;
            } else if (state[target] == unvisited) {
                state[target] = on_stack;
                stack.emplace_back(target, 0);
            }
        }
    }
    return closing;
}

ComponentMap CompactVeltBuilder::build_components() {
    // The reading is over: the components are no longer held for the next shape.
    listed = nullptr;
    listed_component.reset();
    std::vector<char> selected(cells.size(), 0);
    if (cell_filter.empty()) {
        std::fill(selected.begin(), selected.end(), 1);
    } else {
        for (const std::string& name : cell_filter) {
            auto found = cell_by_unique_name.find(name);
            if (found != cell_by_unique_name.end()) select_cell(found->second, selected);
        }
    }

    // A placement that closes a reference cycle is left out, so the hierarchy handed out stays
    // acyclic (components holding each other would never be freed, and every walk would loop).
    std::vector<char> closing, closing_keys;
    if (check_cycles) closing = cycle_closing_placements(selected, closing_keys);

    if (compact && !run_compaction(selected, closing_keys)) return {};

    for (uint64_t cell = 0; cell < cells.size(); ++cell) {
        if (!selected[cell]) continue;
        for (uint64_t index : cells[cell].pending) {
            if (!closing.empty() && closing[index]) continue;
            const Placement& placement = pending_placements[index];
            std::shared_ptr<Component> child = find_placed_component(placement.name, selected);
            if (!child) continue;
            if (!make_references(placement, child)) return {};
        }
    }

    for (uint64_t cell = 0; cell < cells.size(); ++cell) {
        if (!selected[cell]) continue;
        for (uint64_t index : cells[cell].pending) {
            if (closing.empty() || !closing[index]) continue;
            add_warning("reference cycle detected: the reference to '" + pending_placements[index].name +
                        "' in '" + cells[cell].unique_name + "' was left out");
        }
    }

    ComponentMap result;
    for (uint64_t cell = 0; cell < cells.size(); ++cell)
        if (selected[cell]) result[cells[cell].unique_name] = cells[cell].component;
    for (const auto& [content, component] : composite_components) result[component->name] = component;
    if (!check_placed_ranges(result)) return {};
    return result;
}

namespace {

// What is known of the shapes of a component for the range check: the box they span, and whether
// that box is exact (each of its sides touched by a shape) or only holds them (some placement
// below it was turned by an angle that is not a quarter turn).
struct PlacedExtent {
    std::optional<IntBox> box;
    bool exact = true;
};

// Above this many structures in one component, their boxes are worked out on several threads.
constexpr size_t parallel_structure_boxes = 1024;

// The box that the polygons and paths of a component span, worked out on several threads when
// there are many: the exact box of a path needs its outline, whose building is most of the range
// check, and reading every shape of a large file once more is most of the rest. A path's outline
// is dropped again once its box is known, so that the load does not keep one outline per path.
// `known` marks the shapes the box holds; other kinds, and a path whose outline reports anything
// (an error or a warning), are left to the caller, which reports them in order. The shapes are
// taken in batches within each list, each batch keeping only the box of its own shapes: the pass
// runs once a large file is read whole, and a box per shape would add to the load's peak.
IntBox structure_boxes(const Component& component, std::vector<char>& known) {
    size_t total = 0;
    for (const auto& [layer, list] : component.structures) total += list.size();
    known.assign(total, 0);
    IntBox spanned = IntBox::empty();
    if (total < parallel_structure_boxes) return spanned;
    constexpr size_t batch_size = 64;
    struct Batch {
        const std::shared_ptr<Structure>* shapes;
        size_t count;
        size_t first;  // the index of its first shape among the component's
        IntBox box = IntBox::empty();
    };
    std::vector<Batch> batches;
    batches.reserve(total / batch_size + component.structures.size());
    size_t first = 0;
    for (const auto& [layer, list] : component.structures) {
        for (size_t start = 0; start < list.size(); start += batch_size)
            batches.push_back({list.data() + start, std::min(batch_size, list.size() - start), first + start});
        first += list.size();
    }
    auto box_of = [&](Batch& batch) {
        for (size_t k = 0; k < batch.count; ++k) {
            Structure* shape = batch.shapes[k].get();
            if (!shape) continue;
            IntBox box;
            if (shape->kind == PolygonKind) {
                box = bounds_of_points(static_cast<const Polygon&>(*shape).vertices);
            } else if (shape->kind == PathKind) {
                ErrorHandler local;
                box = shape->bounds(local);
                static_cast<Path&>(*shape).clear_caches();
                if (local.level != ErrorHandler::None || !local.warnings.empty()) continue;
            } else {
                continue;
            }
            known[batch.first + k] = 1;
            // Corner by corner, as the caller adds the boxes it works out.
            batch.box.unite(box.min);
            batch.box.unite(box.max);
        }
    };
    const size_t workers = std::min<size_t>({cores_for_call(), 8, total / 256});
    std::atomic<size_t> next{0};
    // A failure (out of memory) on a worker stops the others and reaches the caller as it would
    // from one thread.
    run_in_parallel(workers, [&]() {
        try {
            for (size_t i = next.fetch_add(1); i < batches.size(); i = next.fetch_add(1)) box_of(batches[i]);
        } catch (...) {
            next = batches.size();
            throw;
        }
    });
    for (const Batch& batch : batches) spanned.unite(batch.box);
    return spanned;
}

const char* placement_record_name(uint32_t kind) {
    return kind == 0 ? "SREF" : kind == 1 ? "AREF" : "PLACEMENT";
}

// The corners of a box in order around it, so that corners i and i + 1 span one side.
std::array<RealVec2, 4> box_corners(const IntBox& box) {
    return {RealVec2{double(box.min[0]), double(box.min[1])}, RealVec2{double(box.max[0]), double(box.min[1])},
            RealVec2{double(box.max[0]), double(box.max[1])}, RealVec2{double(box.min[0]), double(box.max[1])}};
}

// The edge of the coordinate range beyond which both points lie (0: least x, 1: greatest x,
// 2: least y, 3: greatest y), so that the segment between them lies wholly outside it; -1 when
// there is none.
int edge_beyond(const RealVec2& a, const RealVec2& b) {
    constexpr double limit = 9223372036854775808.0;
    for (int i = 0; i < 2; ++i) {
        if (a[i] < -limit && b[i] < -limit) return 2 * i;
        if (a[i] >= limit && b[i] >= limit) return 2 * i + 1;
    }
    return -1;
}

// The edge (numbered as above) that the point `p` leaves when `turns` quarter turns after the
// optional reflection and the translation `t` place it, from exact sums: a double cannot tell a
// coordinate just below the range from the least one. -1 when the point stays inside.
int quarter_turn_edge(const IntVec2& p, const IntVec2& t, bool x_reflection, int64_t turns) {
    const __int128 x = p[0];
    const __int128 y = x_reflection ? -__int128(p[1]) : __int128(p[1]);
    __int128 r[2];
    switch (((turns % 4) + 4) % 4) {
        case 0: r[0] = t[0] + x, r[1] = t[1] + y; break;
        case 1: r[0] = t[0] - y, r[1] = t[1] + x; break;
        case 2: r[0] = t[0] - x, r[1] = t[1] - y; break;
        default: r[0] = t[0] + y, r[1] = t[1] - x; break;
    }
    for (int i = 0; i < 2; ++i) {
        if (r[i] < INT64_MIN) return 2 * i;
        if (r[i] > INT64_MAX) return 2 * i + 1;
    }
    return -1;
}

}  // namespace

bool CompactVeltBuilder::check_placed_ranges(const ComponentMap& components) {
    // Without compaction, where every shape is a rectangle or polygon within a known bound, that
    // bound stands for the box of each component's shapes: when no placement takes its corners
    // out of the range, no placement takes any shape out, and the shapes need not be read again.
    if (!compact && !unbounded_shapes) {
        const IntBox bound = area_least <= area_most ? IntBox{{area_least, area_least}, {area_most, area_most}}
                                                     : IntBox::empty();
        const int decided = placed_ranges(components, &bound);
        if (decided >= 0) return decided == 1;
    }
    return placed_ranges(components, nullptr) == 1;
}

int CompactVeltBuilder::placed_ranges(const ComponentMap& components, const IntBox* bound) {
    // Bottom-up over the (acyclic) result with an explicit stack: a file may nest cells to any
    // depth. A placement is refused only where a shape is certain to leave the range, so a box
    // that merely holds its shapes never refuses a file that flattens.
    std::unordered_map<const Component*, PlacedExtent> extents;
    std::vector<std::pair<Component*, size_t>> stack;
    std::vector<char> known;
    for (const auto& [name, root] : components) {
        if (!root || extents.count(root.get())) continue;
        stack.emplace_back(root.get(), 0);
        while (!stack.empty()) {
            auto& [component, next] = stack.back();
            if (next < component->references.size()) {
                const auto& reference = component->references[next++];
                Component* child = reference ? reference->component.get() : nullptr;
                if (child && !extents.count(child)) stack.emplace_back(child, 0);
                continue;
            }
            PlacedExtent extent;
            IntBox running = IntBox::empty();
            auto add = [&](const IntVec2& p) { running.unite(p); };
            if (bound) {
                const bool has_shapes = std::any_of(component->structures.begin(), component->structures.end(),
                                                    [](const auto& entry) { return !entry.second.empty(); });
                if (has_shapes && bound->min[0] <= bound->max[0]) {
                    add(bound->min);
                    add(bound->max);
                }
            } else {
                running = structure_boxes(*component, known);
                size_t index = 0;
                for (const auto& [layer, list] : component->structures) {
                    for (const auto& structure : list) {
                        if (known[index++] || !structure) continue;
                        // A polygon's box from its points, without allocating the polygon's measure
                        // cache for every shape of the file.
                        IntBox box;
                        if (structure->kind == PolygonKind) {
                            box = bounds_of_points(static_cast<const Polygon&>(*structure).vertices);
                        } else {
                            box = structure->bounds(error_handler);
                            if (structure->kind == PathKind) static_cast<Path&>(*structure).clear_caches();
                        }
                        add(box.min);
                        add(box.max);
                    }
                }
            }
            if (error_handler.failed()) return 0;
            for (const auto& reference : component->references) {
                if (!reference || !reference->component || reference->repetition.count() == 0) continue;
                const PlacedExtent& inner = extents[reference->component.get()];
                if (!inner.box) continue;
                int64_t turns = 0;
                const bool quarter = quarter_turn_count(reference->rotation, turns);
                if (!quarter) extent.exact = false;
                if (!inner.exact) extent.exact = false;
                const std::array<RealVec2, 4> corners = box_corners(*inner.box);
                auto found = reference_sources.find(reference.get());
                for (const IntVec2& offset : reference->repetition.corner_offsets()) {
                    const IntVec2 t = saturating_add(reference->origin, offset);
                    std::array<RealVec2, 4> placed;
                    std::array<bool, 4> fits;
                    std::array<IntVec2, 4> exact_corners;
                    for (int c = 0; c < 4; ++c) {
                        placed[c] = transform_real_point(corners[c], reference->x_reflection, double(t[0]),
                                                         double(t[1]), reference->rotation, reference->scaling);
                        // The corner as flattening places it: exact integers for a quarter turn
                        // without magnification, where doubles would round a coordinate just
                        // inside the range onto its limit.
                        IntVec2 exact;
                        const IntVec2 corner{c == 1 || c == 2 ? inner.box->max[0] : inner.box->min[0],
                                             c >= 2 ? inner.box->max[1] : inner.box->min[1]};
                        exact_corners[c] = corner;
                        fits[c] = transform_point_checked(corner, t[0], t[1], reference->x_reflection,
                                                          reference->rotation, reference->scaling, exact);
                        // With the bound, only exact placements that keep every corner in range
                        // decide: the placed shapes then lie within the placed bound.
                        if (bound && (!quarter || reference->scaling != 1.0 || !fits[c])) return -1;
                        add(fits[c] ? exact : IntVec2{round_to_int64(placed[c][0]), round_to_int64(placed[c][1])});
                    }
                    if (!inner.exact || found == reference_sources.end()) continue;
                    bool outside = false;
                    int edge = -1;
                    for (int c = 0; c < 4 && !outside; ++c) {
                        // A quarter turn maps the box onto the box of the placed shapes: a corner
                        // outside the range means a shape outside it. Otherwise each side of the
                        // turned box holds a shape, which is outside when the whole side is.
                        if (quarter) {
                            outside = !fits[c];
                            // Without magnification the corner was placed exactly, and so is its edge.
                            if (outside)
                                edge = reference->scaling == 1.0
                                           ? quarter_turn_edge(exact_corners[c], t, reference->x_reflection, turns)
                                           : edge_beyond(placed[c], placed[c]);
                        } else {
                            edge = edge_beyond(placed[c], placed[(c + 1) % 4]);
                            outside = edge >= 0;
                        }
                    }
                    if (outside) {
                        // A compacted placement names the record furthest out toward the edge it
                        // crosses, which is refused too, rather than the first record of its key.
                        uint64_t position = found->second.position;
                        const PlacementKey* key = found->second.key;
                        if (key && key->has_extremes && edge >= 0) position = key->extreme_positions[size_t(edge)];
                        std::string text = label.empty() ? std::string() : label + ": ";
                        text += placement_record_name(found->second.kind);
                        text += " record at byte ";
                        text += std::to_string(position);
                        text += ": the placed cell '";
                        text += reference->component->name;
                        text += "' reaches outside the coordinate range";
                        error_handler.error(std::move(text));
                        return 0;
                    }
                }
            }
            if (running.min[0] <= running.max[0]) extent.box = running;
            extents[component] = extent;
            stack.pop_back();
        }
    }
    return 1;
}

bool CompactVeltBuilder::has_dependency_cycle() const {
    // Kahn's sort over every cell and every placement edge.
    const uint64_t n = cells.size();
    std::vector<uint64_t> in_degree(n, 0);
    std::vector<std::vector<uint64_t>> edges(n);
    for (uint64_t cell = 0; cell < n; ++cell) {
        for (size_t edge = 0; edge < edge_count(cell); ++edge) {
            bool key;
            uint64_t index;
            const uint64_t target = edge_target(cell, edge, key, index);
            if (target == no_cell) continue;
            edges[cell].push_back(target);
            ++in_degree[target];
        }
    }
    std::vector<uint64_t> queue;
    for (uint64_t cell = 0; cell < n; ++cell)
        if (in_degree[cell] == 0) queue.push_back(cell);
    for (size_t front = 0; front < queue.size(); ++front)
        for (uint64_t target : edges[queue[front]])
            if (--in_degree[target] == 0) queue.push_back(target);
    return queue.size() < n;
}

}  // namespace velt::layout
