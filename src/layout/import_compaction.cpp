// Compaction of the import builder: compaction keys and their origins (in memory up to a budget,
// then in a spill file), lattices of origins turned into array references and shared composite
// cells, and the single placements of what is left.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/checked_math.h"
#include "base/properties.h"
#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/compaction_keys.h"
#include "layout/import_builder.h"

namespace velt::layout {

namespace {

using int128 = __int128;

// A spilled origin: the key index and the origin (file units for placement keys).
struct SpillRecord {
    uint64_t key;
    int64_t x;
    int64_t y;
};
static_assert(sizeof(SpillRecord) == 24);

// Spill records by key (merged keys together under the surviving one), then (y, x).
struct SpillLess {
    const uint64_t* aliases;  // null: no key is merged
    uint64_t alias(uint64_t key) const { return aliases ? aliases[key] : key; }
    bool operator()(const SpillRecord& a, const SpillRecord& b) const {
        const uint64_t alias_a = alias(a.key), alias_b = alias(b.key);
        if (alias_a != alias_b) return alias_a < alias_b;
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    }
    static constexpr int key_words = 3;
    uint64_t key_word(const SpillRecord& r, int word) const {
        return word == 0 ? alias(r.key) : signed_key_word(word == 1 ? r.y : r.x);
    }
};

constexpr uint64_t no_cell = std::numeric_limits<uint64_t>::max();
constexpr size_t spill_run_capacity = spill_run_bytes / sizeof(SpillRecord);
constexpr uint64_t composite_flush_count = 4096;
const char* const placement_label = "GDSII SREF coordinate";

// Origins by (y, x) and by (x, y), as function objects so that the sorts inline them.
constexpr auto origin_less = [](const IntVec2& a, const IntVec2& b) {
    return a[1] != b[1] ? a[1] < b[1] : a[0] < b[0];
};
constexpr auto column_origin_less = [](const IntVec2& a, const IntVec2& b) {
    return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
};

// Whether a pass along axis u can find a lattice among origins sorted by (v, u). Every lattice
// takes a run of at least two equally spaced origins on one line of constant v: either a run of
// four or more, or runs with the same first point and step on two lines, whose lines then share
// the pair of u values of those two points. So with at most three origins on each line and no
// pair of u values on two lines (pairs of one line are taken as they come), there is none.
bool lines_may_hold_lattice(const std::vector<IntVec2>& origins, int u) {
    const int v = 1 - u;
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (size_t begin = 0; begin < origins.size();) {
        size_t end = begin + 1;
        while (end < origins.size() && origins[end][v] == origins[begin][v]) ++end;
        if (end - begin >= 4) return true;
        for (size_t a = begin; a < end; ++a)
            for (size_t b = a + 1; b < end; ++b) pairs.emplace_back(origins[a][u], origins[b][u]);
        begin = end;
    }
    std::sort(pairs.begin(), pairs.end());
    return std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end();
}

// lines_may_hold_lattice along x for origins in any order: only the origins that share their y
// with another can hold a run, so only they are sorted.
bool rows_may_hold_lattice(const std::vector<IntVec2>& origins) {
    std::vector<int64_t> ys(origins.size());
    for (size_t i = 0; i < origins.size(); ++i) ys[i] = origins[i][1];
    std::sort(ys.begin(), ys.end());
    std::vector<int64_t> shared_ys;
    for (size_t i = 1; i < ys.size(); ++i)
        if (ys[i] == ys[i - 1] && (shared_ys.empty() || shared_ys.back() != ys[i])) shared_ys.push_back(ys[i]);
    if (shared_ys.empty()) return false;
    std::vector<IntVec2> sharing;
    for (const IntVec2& origin : origins)
        if (std::binary_search(shared_ys.begin(), shared_ys.end(), origin[1])) sharing.push_back(origin);
    std::sort(sharing.begin(), sharing.end(), origin_less);
    return lines_may_hold_lattice(sharing, 0);
}

// True when no lattice can form on the origins of one key, which are then in the order the
// spilled compaction places single origins: (y, x) below four origins, (x, y), as the column pass
// leaves them, from four on. False when a lattice may form, with the origins in (y, x) order.
// `in_order`: the origins come in (y, x) order.
bool order_when_no_lattice(std::vector<IntVec2>& origins, bool in_order) {
    const bool rows_may = origins.size() >= 4 &&
                          (in_order ? lines_may_hold_lattice(origins, 0) : rows_may_hold_lattice(origins));
    if (origins.size() < 4 || rows_may) {
        if (!in_order) std::sort(origins.begin(), origins.end(), origin_less);
        return !rows_may;
    }
    std::sort(origins.begin(), origins.end(), column_origin_less);
    if (!lines_may_hold_lattice(origins, 1)) return true;
    std::sort(origins.begin(), origins.end(), origin_less);
    return false;
}

std::shared_ptr<Properties> copied_properties(const std::shared_ptr<Properties>& properties) {
    return properties ? Properties::copy(*properties) : nullptr;
}

// Without properties or with an empty bag: such keys are equal exactly when their fields are.
bool plain_properties(const std::shared_ptr<Properties>& properties) {
    return !properties || properties->entries.empty();
}

bool same_area_fields(const AreaKey& a, const AreaKey& b) {
    return a.is_rectangle == b.is_rectangle && a.is_circle == b.is_circle && a.layer == b.layer &&
           a.points == b.points;
}

// A hash of the fields of an area key but its properties.
uint64_t area_fields_hash(const AreaKey& key) {
    uint64_t hash = (key.is_rectangle ? 2 : 0) | (key.is_circle ? 1 : 0);
    auto mix = [&hash](uint64_t value) {
        hash = (hash ^ value) * 0x9e3779b97f4a7c15ULL;
        hash ^= hash >> 29;
    };
    mix(uint64_t(key.layer.layer));
    mix(uint64_t(key.layer.datatype));
    mix(key.points.size());
    for (const IntVec2& p : key.points) {
        mix(uint64_t(p[0]));
        mix(uint64_t(p[1]));
    }
    return hash;
}

}  // namespace

uint64_t CompactVeltBuilder::new_key(uint64_t cell, CompactionKey&& key) {
    const uint64_t index = compaction_keys.size();
    compaction_keys.push_back(std::move(key));
    key_origin_counts.push_back(0);
    key_cells.push_back(cell);
    cells[cell].keys.push_back(index);
    return index;
}

uint64_t CompactVeltBuilder::add_key(uint64_t cell, std::string key_string, CompactionKey&& key) {
    CellRecord& record = cells[cell];
    std::pair<uint64_t, std::string> lookup{std::hash<std::string>{}(key_string), std::move(key_string)};
    auto found = record.key_index.find(lookup);
    if (found != record.key_index.end()) return found->second;
    const uint64_t index = new_key(cell, std::move(key));
    record.key_index.emplace(std::move(lookup), index);
    return index;
}

uint64_t CompactVeltBuilder::area_key_index(uint64_t cell, AreaKey&& key) {
    CellRecord& record = cells[cell];
    // A run of equal shapes without properties skips the key string.
    if (!key.properties && record.last_key < compaction_keys.size()) {
        const auto* last = compaction_keys[record.last_key].area();
        if (last && !last->properties && same_area_fields(*last, key)) return record.last_key;
    }
    // Keys without properties are found by their fields, without a key string.
    if (plain_properties(key.properties)) {
        record.last_key = plain_area_key(cell, std::move(key));
        return record.last_key;
    }
    std::string key_string = area_key_string(key.is_rectangle, key.is_circle, key.layer, key.points, key.properties);
    record.last_key = add_key(cell, std::move(key_string), CompactionKey{std::move(key), {}});
    return record.last_key;
}

uint64_t CompactVeltBuilder::plain_area_key(uint64_t cell, AreaKey&& key) {
    CellRecord& record = cells[cell];
    std::vector<uint64_t>& slots = record.plain_area_slots;
    if (2 * (record.plain_area_count + 1) > slots.size()) {
        std::vector<uint64_t> grown(std::max<size_t>(16, 2 * slots.size()), 0);
        const size_t mask = grown.size() - 1;
        for (const uint64_t slot : slots) {
            if (slot == 0) continue;
            size_t i = size_t(area_fields_hash(*compaction_keys[slot - 1].area())) & mask;
            while (grown[i] != 0) i = (i + 1) & mask;
            grown[i] = slot;
        }
        slots = std::move(grown);
    }
    const size_t mask = slots.size() - 1;
    size_t i = size_t(area_fields_hash(key)) & mask;
    for (; slots[i] != 0; i = (i + 1) & mask) {
        const uint64_t index = slots[i] - 1;
        if (same_area_fields(*compaction_keys[index].area(), key)) return index;
    }
    const uint64_t index = new_key(cell, CompactionKey{std::move(key), {}});
    slots[i] = index + 1;
    ++record.plain_area_count;
    return index;
}

uint64_t CompactVeltBuilder::placement_key_index(uint64_t cell, Placement& placement) {
    CellRecord& record = cells[cell];
    if (!placement.properties && record.last_key < compaction_keys.size()) {
        const auto* last = compaction_keys[record.last_key].placement();
        if (last && !last->properties && last->name == placement.name &&
            std::memcmp(&last->rotation, &placement.rotation, sizeof(double)) == 0 &&
            std::memcmp(&last->magnification, &placement.magnification, sizeof(double)) == 0 &&
            last->x_reflection == placement.x_reflection)
            return record.last_key;
    }
    std::string key_string = placement_key_string(placement.name, placement.rotation, placement.magnification,
                                                  placement.x_reflection, placement.properties);
    PlacementKey key{placement.name,         placement.rotation,      placement.magnification,
                     placement.x_reflection, std::move(placement.properties), placement.source_kind,
                     placement.source_position};
    record.last_key =
        add_key(cell, std::move(key_string), CompactionKey{std::make_unique<PlacementKey>(std::move(key)), {}});
    return record.last_key;
}

bool CompactVeltBuilder::add_origin(uint64_t key, int64_t x, int64_t y) {
    // An occurrence costs what the element it stands for costs; its key holds the points once.
    if (!spend(1, shape_units)) return false;
    if (!retired_keys.empty() && retired_keys.count(key) && !restore_retired(key)) return false;
    ++key_origin_counts[key];
    return keep_origin(key, x, y, key_cells[key]);
}

bool CompactVeltBuilder::keep_origin(uint64_t key, int64_t x, int64_t y, uint64_t open_cell) {
    if (memory_origin_bytes + 16 > memory_origin_budget) {
        if (!spill_file) {
            spill_file = SpillFile::create(temp_dir);
            if (!spill_file) {
                error_handler.error(std::string("Unable to create compact-layout spill file: ") +
                                    std::strerror(errno));
                return false;
            }
        }
        // The readers send the elements of one cell after another, so the keys of the other
        // cells have all their origins. A load without a cell filter keeps every cell; under a
        // filter a cell may yet be left out, and its shapes are made only once it is selected.
        // Unless that frees half the budget, all that stays in memory is spilled, so that the
        // keys held are looked through once per half budget.
        if (cell_filter.empty()) retire_memory_keys([open_cell](uint64_t cell) { return cell != open_cell; });
        if (memory_origin_bytes > memory_origin_budget / 2 && !spill_memory_origins()) return false;
    }
    std::vector<IntVec2>& origins = compaction_keys[key].origins;
    if (origins.empty()) memory_keys.push_back(key);
    origins.push_back({x, y});
    memory_origin_bytes += 16;
    return true;
}

template <class MayRetire>
void CompactVeltBuilder::retire_memory_keys(const MayRetire& may_retire) {
    std::vector<uint64_t> kept;
    for (uint64_t key : memory_keys)
        if (!may_retire(key_cells[key]) || !retire_key(key)) kept.push_back(key);
    memory_keys = std::move(kept);
}

bool CompactVeltBuilder::retire_key(uint64_t key) {
    CompactionKey& entry = compaction_keys[key];
    const auto* area = entry.area();
    std::vector<IntVec2>& origins = entry.origins;
    // Properties are left to the compaction: the reader may name their entries only at the end.
    if (!area || !plain_properties(area->properties) || origins.empty() ||
        origins.size() != key_origin_counts[key])
        return false;
    if (!order_when_no_lattice(origins, false)) return false;
    // Each shape made costs its points, as without compaction (an origin has paid for the rest).
    // A key the load cannot afford is left to the compaction, which reports it.
    uint64_t units;
    if (!within_budget(origins.size(), area->points.size(), units)) return false;
    RetiredShapes& retired = retired_cells[key_cells[key]];
    const uint64_t offset = retired.shapes.size();
    // A shape that cannot be made is left to the compaction, which reports it in its turn.
    ErrorHandler ignored;
    for (const IntVec2& origin : origins) {
        std::shared_ptr<Structure> structure;
        if (!area->to_structure(origin[0], origin[1], structure, true, ignored)) {
            retired.shapes.resize(offset);
            return false;
        }
        retired.shapes.push_back(std::move(structure));
    }
    ++retired.keys;
    load_spent += units;
    retired_keys.emplace(key, std::pair(offset, uint64_t(origins.size())));
    memory_origin_bytes -= 16 * origins.size();
    std::vector<IntVec2>().swap(origins);
    return true;
}

std::vector<std::shared_ptr<Structure>> CompactVeltBuilder::take_retired(uint64_t key) {
    const auto found = retired_keys.find(key);
    const auto [offset, count] = found->second;
    retired_keys.erase(found);
    const auto cell = retired_cells.find(key_cells[key]);
    std::vector<std::shared_ptr<Structure>>& list = cell->second.shapes;
    std::vector<std::shared_ptr<Structure>> shapes(std::make_move_iterator(list.begin() + offset),
                                                   std::make_move_iterator(list.begin() + offset + count));
    if (--cell->second.keys == 0) retired_cells.erase(cell);
    return shapes;
}

bool CompactVeltBuilder::restore_retired(uint64_t key) {
    const std::vector<std::shared_ptr<Structure>> shapes = take_retired(key);
    const AreaKey& area = *compaction_keys[key].area();
    // The compaction makes these shapes again and charges them then.
    load_spent -= uint64_t(shapes.size()) * area.points.size();
    // A key's shape at (x, y) is its points moved by (x, y) (a circle: centred there), so the
    // least corner of the shape less that of the key's points is the origin.
    IntVec2 key_corner{INT64_MAX, INT64_MAX};
    for (const IntVec2& p : area.points)
        key_corner = {std::min(key_corner[0], p[0]), std::min(key_corner[1], p[1])};
    for (const std::shared_ptr<Structure>& shape : shapes) {
        IntVec2 origin{0, 0};
        if (shape->kind == CircleKind) {
            origin = static_cast<const Circle&>(*shape).center;
        } else if (shape->kind == RectangleKind) {
            const auto& rectangle = static_cast<const Rectangle&>(*shape);
            origin = {rectangle.center[0] - rectangle.size[0] / 2 - key_corner[0],
                      rectangle.center[1] - rectangle.size[1] / 2 - key_corner[1]};
        } else {
            IntVec2 corner{INT64_MAX, INT64_MAX};
            for (const IntVec2& p : static_cast<const Polygon&>(*shape).vertices)
                corner = {std::min(corner[0], p[0]), std::min(corner[1], p[1])};
            origin = {corner[0] - key_corner[0], corner[1] - key_corner[1]};
        }
        if (!keep_origin(key, origin[0], origin[1], key_cells[key])) return false;
    }
    return true;
}

bool CompactVeltBuilder::spill_memory_origins() {
    for (uint64_t key : memory_keys) {
        std::vector<IntVec2>& origins = compaction_keys[key].origins;
        for (const IntVec2& origin : origins) {
            if (!spill_file.write_one(SpillRecord{key, origin[0], origin[1]})) {
                error_handler.error("Unable to write compact-layout spill file");
                return false;
            }
            ++spilled_records;
        }
        std::vector<IntVec2>().swap(origins);
    }
    memory_keys.clear();
    memory_origin_bytes = 0;
    return true;
}

std::shared_ptr<Component> CompactVeltBuilder::key_child(uint64_t cell, uint64_t key, const std::vector<char>& selected,
                                                         const std::vector<char>& closing_keys) {
    const PlacementKey& placed = *compaction_keys[key].placement();
    if (!closing_keys.empty() && closing_keys[key]) {
        add_warning("reference cycle detected: the reference to '" + placed.name + "' in '" + cells[cell].unique_name +
                    "' was left out");
        return nullptr;
    }
    return find_placed_component(placed.name, selected);
}

void CompactVeltBuilder::add_key_reference(uint64_t cell, const PlacementKey& key,
                                           const std::shared_ptr<Component>& child, int64_t x, int64_t y,
                                           const Lattice& repetition) {
    auto reference = std::make_shared<Reference>(child);
    reference->origin = {x, y};
    reference->rotation = key.rotation;
    reference->scaling = key.magnification;
    reference->x_reflection = key.x_reflection;
    reference->repetition.columns = repetition.columns;
    reference->repetition.rows = repetition.rows;
    reference->repetition.spacing = {repetition.step_x, repetition.step_y};
    reference->properties = copied_properties(key.properties);
    reference_sources[reference.get()] = {key.source_kind, key.source_position, &key};
    cells[cell].component->references.push_back(std::move(reference));
}

bool CompactVeltBuilder::place_single_origin(uint64_t cell, uint64_t key, const std::shared_ptr<Component>& child,
                                             int64_t x, int64_t y) {
    const CompactionKey& entry = compaction_keys[key];
    if (const auto* placed = entry.placement()) {
        add_key_reference(cell, *placed, child, x, y, Lattice{0, 0, 1, 1, 0, 0});
        return true;
    }
    if (const auto* area = entry.area()) {
        // The shape costs its points, as without compaction (its origin has paid for the rest).
        if (!spend(1, area->points.size())) return false;
        std::shared_ptr<Structure> structure;
        if (!area->to_structure(x, y, structure, true, error_handler)) return false;
        cells[cell].component->structures[area->layer].push_back(std::move(structure));
        return true;
    }
    error_handler.error("invalid compact origin group");
    return false;
}

bool CompactVeltBuilder::run_compaction(const std::vector<char>& selected, const std::vector<char>& closing_keys) {
    if (spill_file) {
        // Every cell has all its origins now: the selected keys that no lattice can take are
        // retired and the rest of what is in memory is spilled.
        memory_keys.clear();
        for (uint64_t key = 0; key < compaction_keys.size(); ++key)
            if (!compaction_keys[key].origins.empty()) memory_keys.push_back(key);
        retire_memory_keys([&selected](uint64_t cell) { return selected[cell] != 0; });
        if (!spill_memory_origins()) return false;
        return finish_spilled_compaction(selected, closing_keys);
    }
    for (uint64_t cell = 0; cell < cells.size(); ++cell) {
        if (!selected[cell]) continue;
        CompositeEntries entries;
        for (uint64_t key : cells[cell].keys) {
            CompactionKey& entry = compaction_keys[key];
            std::vector<IntVec2> origins = std::move(entry.origins);
            std::vector<IntVec2>().swap(entry.origins);
            std::shared_ptr<Component> child;
            const bool is_placement = entry.is_placement();
            if (is_placement) {
                child = key_child(cell, key, selected, closing_keys);
                if (!child) continue;
                for (IntVec2& origin : origins)
                    if (!scale_coordinate(origin[0], origin[0], placement_label) ||
                        !scale_coordinate(origin[1], origin[1], placement_label))
                        return false;
            }
            std::vector<char> used(origins.size(), 0);
            std::vector<Lattice> lattices;
            if (origins.size() >= 4) {
                detect_lattices(origins, used, lattices, false);
                detect_lattices(origins, used, lattices, true);
            }
            for (const Lattice& lattice : lattices) {
                if (is_placement) {
                    add_key_reference(cell, *entry.placement(), child, lattice.x0, lattice.y0, lattice);
                } else if (!add_composite_entry(cell, key, lattice, entries)) {
                    return false;
                }
            }
            for (size_t i = 0; i < origins.size(); ++i)
                if (!used[i] && !place_single_origin(cell, key, child, origins[i][0], origins[i][1])) return false;
        }
        if (!flush_composites(cell, entries)) return false;
    }
    return true;
}

bool CompactVeltBuilder::finish_spilled_compaction(const std::vector<char>& selected,
                                                   const std::vector<char>& closing_keys) {
    const SpillLess spill_less{key_aliases.empty() ? nullptr : key_aliases.data()};
    // The last merges of the sort happen as the records are read.
    std::vector<SpillFile> sorted_runs;
    const bool sorted_ok = external_sort_runs<SpillRecord>(spill_file, spilled_records, spill_run_capacity,
                                                           spill_less, error_handler, "compact spill sort", temp_dir,
                                                           false, sorted_runs);
    spill_file.close();
    if (!sorted_ok) return false;

    std::vector<uint64_t> owners(compaction_keys.size(), no_cell);
    for (uint64_t cell = 0; cell < cells.size(); ++cell)
        for (uint64_t key : cells[cell].keys) owners[key] = cell;

    uint64_t current_owner = no_cell;
    CompositeEntries entries;
    std::vector<OriginRecord> group_buffer;  // origins on their way to a group file
    group_buffer.reserve(spill_buffer_records);
    // Keys of up to this many origins are held in memory while they are read.
    const uint64_t held_origin_limit = memory_origin_budget / sizeof(IntVec2);
    std::vector<IntVec2> held_origins;
    // The next record of key i, which must come next in the sorted file.
    MergingReader<SpillRecord, SpillLess> sorted_records(sorted_runs, spill_less, error_handler, "compact spill sort");
    auto next_record = [&](uint64_t i, SpillRecord& record) {
        if (!sorted_records.next(record) || key_alias(record.key) != i) {
            error_handler.error("invalid compact spill group ordering");
            return false;
        }
        return true;
    };
    auto discard = [&](uint64_t i, uint64_t n) {
        SpillRecord record;
        for (uint64_t k = 0; k < n; ++k)
            if (!next_record(i, record)) return false;
        return true;
    };
    // The composites of a cell are made when the keys of the next cell begin.
    auto enter_owner = [&](uint64_t owner) {
        if (owner == current_owner) return true;
        if (current_owner != no_cell && !flush_composites(current_owner, entries)) return false;
        current_owner = owner;
        return true;
    };
    for (uint64_t i = 0; i < compaction_keys.size(); ++i) {
        const bool is_retired = !retired_keys.empty() && retired_keys.count(i);
        // The spilled records of the key (a retired key has none).
        const uint64_t n = is_retired ? 0 : key_origin_counts[i];
        const uint64_t owner = owners[i];
        if (owner == no_cell || !selected[owner]) {
            if (!discard(i, n)) return false;
            continue;
        }
        const bool is_placement = compaction_keys[i].is_placement();
        std::shared_ptr<Component> child;
        if (is_placement) {
            child = key_child(owner, i, selected, closing_keys);
            if (!child) {
                if (!discard(i, n)) return false;
                continue;
            }
        }
        if (is_retired) {
            if (!enter_owner(owner)) return false;
            const Layer& layer = compaction_keys[i].area()->layer;
            auto& structures = cells[owner].component->structures[layer];
            for (std::shared_ptr<Structure>& structure : take_retired(i)) structures.push_back(std::move(structure));
            continue;
        }
        if (n == 0) continue;

        // Fewer than four origins hold no lattice: they are placed one by one, in sorted order,
        // without a group file (a file per key made loading a layout with nothing to compact slow).
        if (n < 4) {
            IntVec2 origins[3];
            for (uint64_t k = 0; k < n; ++k) {
                SpillRecord record;
                if (!next_record(i, record)) return false;
                origins[k] = {record.x, record.y};
                if (is_placement && (!scale_coordinate(origins[k][0], origins[k][0], placement_label) ||
                                     !scale_coordinate(origins[k][1], origins[k][1], placement_label)))
                    return false;
            }
            if (!enter_owner(owner)) return false;
            for (uint64_t k = 0; k < n; ++k)
                if (!place_single_origin(owner, i, child, origins[k][0], origins[k][1])) return false;
            continue;
        }

        // The origins of a key within the in-memory budget are held while they are read: when no
        // lattice can form on them, they are placed as the lattice passes would leave them, in
        // (x, y) order, without a group file and its sorts.
        const bool held = n <= held_origin_limit;
        SpillFile group;
        auto create_group = [&]() {
            group = SpillFile::create(temp_dir);
            if (!group) error_handler.error("unable to create compact group file");
            return bool(group);
        };
        auto write_group = [&](const OriginRecord& origin, bool last) {
            group_buffer.push_back(origin);
            if ((group_buffer.size() == spill_buffer_records || last) &&
                !group.write(group_buffer.data(), group_buffer.size())) {
                error_handler.error("compact group: unable to write temporary origin");
                return false;
            }
            if (group_buffer.size() == spill_buffer_records) group_buffer.clear();
            return true;
        };
        if (!held && !create_group()) return false;
        bool in_order = true;
        IntVec2 previous{0, 0};
        group_buffer.clear();
        held_origins.clear();
        for (uint64_t k = 0; k < n; ++k) {
            SpillRecord record;
            if (!next_record(i, record)) return false;
            IntVec2 origin{record.x, record.y};
            if (is_placement && (!scale_coordinate(origin[0], origin[0], placement_label) ||
                                 !scale_coordinate(origin[1], origin[1], placement_label)))
                return false;
            if (held)
                held_origins.push_back(origin);
            else if (!write_group(OriginRecord{origin[0], origin[1]}, k + 1 == n))
                return false;
            if (k > 0 && origin_less(origin, previous)) in_order = false;
            previous = origin;
        }
        if (held) {
            const bool placed_now = order_when_no_lattice(held_origins, in_order);
            in_order = true;
            if (placed_now) {
                if (!enter_owner(owner)) return false;
                for (const IntVec2& origin : held_origins)
                    if (!place_single_origin(owner, i, child, origin[0], origin[1])) return false;
                continue;
            }
            if (!create_group()) return false;
            for (size_t k = 0; k < held_origins.size(); ++k)
                if (!write_group(OriginRecord{held_origins[k][0], held_origins[k][1]}, k + 1 == n)) return false;
        }
        if (!enter_owner(owner)) return false;
        if (!group.rewind()) {
            error_handler.error("unable to rewind compact group file");
            return false;
        }
        SpillFile* singles = &group;
        uint64_t single_count = n;
        const char* single_message = "unable to read compact group";
        SpillFile first_rest, second_rest;
        if (n >= 4) {
            const LatticeCallback callback = [&](const Lattice& lattice) {
                if (is_placement) {
                    add_key_reference(owner, *compaction_keys[i].placement(), child, lattice.x0,
                                      lattice.y0, lattice);
                    return true;
                }
                return add_composite_entry(owner, i, lattice, entries);
            };
            uint64_t first_count = 0;
            if (!compaction_sort(group, n, false, in_order, callback, first_rest, first_count, error_handler,
                                 temp_dir))
                return false;
            group.close();
            if (!compaction_sort(first_rest, first_count, true, false, callback, second_rest, single_count,
                                 error_handler, temp_dir))
                return false;
            first_rest.close();
            singles = &second_rest;
            single_message = "unable to read compact leftovers";
        }
        RecordReader<OriginRecord> single_records(*singles);
        for (uint64_t k = 0; k < single_count; ++k) {
            OriginRecord origin;
            if (!single_records.next(origin)) {
                error_handler.error(single_message);
                return false;
            }
            if (!place_single_origin(owner, i, child, origin.x, origin.y)) return false;
        }
    }
    sorted_runs.clear();
    return current_owner == no_cell || flush_composites(current_owner, entries);
}

bool CompactVeltBuilder::add_composite_entry(uint64_t cell, uint64_t key, const Lattice& lattice,
                                             CompositeEntries& entries) {
    entries.shapes[LatticeShape{lattice.columns, lattice.rows, lattice.step_x, lattice.step_y}].push_back(
        {key, lattice.x0, lattice.y0});
    if (++entries.added < composite_flush_count) return true;
    return flush_composites(cell, entries);
}

bool CompactVeltBuilder::flush_composites(uint64_t cell, CompositeEntries& entries) {
    for (auto& [shape, list] : entries.shapes)
        if (!make_composite(cell, shape, list)) return false;
    entries.shapes.clear();
    entries.added = 0;
    return true;
}

bool CompactVeltBuilder::make_composite(uint64_t cell, const LatticeShape& shape, std::vector<CompositeEntry> list) {
    // Entries with their key strings, sorted by (string, x0, y0).
    std::vector<std::pair<std::string, CompositeEntry>> sorted;
    sorted.reserve(list.size());
    for (const CompositeEntry& entry : list) {
        const auto* area = compaction_keys[entry.key].area();
        if (!area) {
            error_handler.error("invalid compact area group");
            return false;
        }
        sorted.emplace_back(
            area_key_string(area->is_rectangle, area->is_circle, area->layer, area->points, area->properties), entry);
    }
    std::vector<CompositeEntry>().swap(list);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second.x0 != b.second.x0) return a.second.x0 < b.second.x0;
        return a.second.y0 < b.second.y0;
    });
    int64_t min_x = std::numeric_limits<int64_t>::max(), min_y = std::numeric_limits<int64_t>::max();
    for (const auto& [text, entry] : sorted) {
        min_x = std::min(min_x, entry.x0);
        min_y = std::min(min_y, entry.y0);
    }
    std::string content;
    for (const auto& [text, entry] : sorted) {
        const int128 dx = int128(entry.x0) - min_x, dy = int128(entry.y0) - min_y;
        if (!fits_int64(dx) || !fits_int64(dy)) {
            // Too far apart for one composite: one per entry.
            for (const auto& [each_text, each] : sorted)
                if (!make_composite(cell, shape, {each})) return false;
            return true;
        }
        content += text;
        append_key_integer(content, uint64_t(int64_t(dx)));
        append_key_integer(content, uint64_t(int64_t(dy)));
    }
    std::shared_ptr<Component>& composite = composite_components[content];
    if (!composite) {
        const std::string base = composite_cell_name(content);
        std::string name = base;
        for (uint64_t n = 1; cell_names.holds(name); ++n) name = base + "_" + std::to_string(n);
        cell_names.hold(name);
        auto made = std::make_shared<Component>(name, technology);
        for (const auto& [text, entry] : sorted) {
            const AreaKey& area = *compaction_keys[entry.key].area();
            std::shared_ptr<Structure> structure;
            // Each shape made costs its points, as one of the lattice's shapes without compaction.
            if (!spend(1, area.points.size()) ||
                !area.to_structure(entry.x0 - min_x, entry.y0 - min_y, structure, true, error_handler)) {
                composite_components.erase(content);
                return false;
            }
            made->structures[area.layer].push_back(std::move(structure));
        }
        composite = std::move(made);
    }
    auto reference = std::make_shared<Reference>(composite);
    reference->origin = {min_x, min_y};
    reference->repetition.columns = std::get<0>(shape);
    reference->repetition.rows = std::get<1>(shape);
    reference->repetition.spacing = {std::get<2>(shape), std::get<3>(shape)};
    cells[cell].component->references.push_back(std::move(reference));
    return true;
}

}  // namespace velt::layout
