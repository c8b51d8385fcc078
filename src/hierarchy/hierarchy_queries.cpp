// Gathering placed copies of structures, labels and polygons through the hierarchy, slice
// profiles and flattening.
#include <algorithm>
#include <unordered_set>

#include "base/checked_math.h"
#include "base/nesting.h"
#include "core/copy_context.h"
#include "core/memory_budget.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/primitives.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/hierarchy_geometry.h"
#include "hierarchy/reference.h"

namespace velt {

namespace {

// What the walks need of structures and of labels.
template <class T>
struct Items;

template <>
struct Items<Structure> {
    static const StructureMap& of(const Component& c) { return c.structures; }
    static std::shared_ptr<Structure> clone(const Structure& s, CopyContext& context) {
        return clone_structure(s, context);
    }
    static std::shared_ptr<Structure> copy(const Structure& s) { return s.copy(); }
    static void place(Structure& s, const IntVec2& t, const Reference& r, ErrorHandler& error) {
        s.transform(t[0], t[1], r.x_reflection, r.rotation, r.scaling, error);
    }
};

template <>
struct Items<Label> {
    static const LabelMap& of(const Component& c) { return c.labels; }
    static std::shared_ptr<Label> clone(const Label& l, CopyContext& context) { return l.clone(context); }
    static std::shared_ptr<Label> copy(const Label& l) { return std::make_shared<Label>(l); }
    static void place(Label& l, const IntVec2& t, const Reference& r, ErrorHandler& error) {
        // A label whose origin would leave the coordinate range is refused as structures are.
        if (!l.transform(t[0], t[1], r.x_reflection, r.rotation, r.scaling)) error.error(transform_range_message);
    }
};

template <class T>
using List = std::vector<std::shared_ptr<T>>;
template <class T>
using Map = std::map<Layer, List<T>>;

bool skipped(const Component& c, const NameSet& skip) { return !skip.empty() && skip.count(c.name) != 0; }

// One visit's copies share what the sources share, so an object listed twice (on one layer or
// on two) comes back as one copy twice. Before such a list is placed repetition by repetition,
// every repeated entry gets a copy of its own, so that no object is placed twice.
template <class T>
void separate_repeats(std::unordered_set<const T*>& seen, List<T>& list) {
    for (auto& item : list)
        if (!seen.insert(item.get()).second) item = Items<T>::copy(*item);
}

// Appends the repetitions of every item of `local`, item by item: new copies for all but the
// last repetition, which takes the item itself.
template <class T>
void place_repetitions(const Reference& r, List<T>& local, List<T>& out, ErrorHandler& error) {
    const uint64_t count = r.repetition.count();
    ErrorHandler unused;  // every index below the count is in range
    for (auto& item : local) {
        for (uint64_t k = 0; k < count; ++k) {
            std::shared_ptr<T> placed = k + 1 < count ? Items<T>::copy(*item) : item;
            Items<T>::place(*placed, saturating_add(r.origin, r.repetition.offset(k, unused)), r, error);
            out.push_back(std::move(placed));
        }
    }
}

template <class T>
void gather_layer(const Component& c, List<T>& out, const Layer& layer, uint32_t depth, const NameSet& skip,
                  ErrorHandler& error);

template <class T>
void gather_layer(const Reference& r, List<T>& out, const Layer& layer, uint32_t depth, const NameSet& skip,
                  ErrorHandler& error) {
    if (!r.component || r.repetition.count() == 0) return;
    List<T> local;
    gather_layer<T>(*r.component, local, layer, depth, skip, error);
    std::unordered_set<const T*> seen;
    separate_repeats(seen, local);
    place_repetitions(r, local, out, error);
}

template <class T>
void gather_layer(const Component& c, List<T>& out, const Layer& layer, uint32_t depth, const NameSet& skip,
                  ErrorHandler& error) {
    const NestingLevel level;
    if (!level.ok) {
        error.error(nesting_message("Hierarchy"));
        return;
    }
    if (!skipped(c, skip)) {
        const Map<T>& map = Items<T>::of(c);
        auto entry = map.find(layer);
        if (entry != map.end()) {
            CopyContext context;
            for (const auto& item : entry->second) out.push_back(Items<T>::clone(*item, context));
        }
    }
    if (depth == 0) return;
    for (const auto& reference : c.references) {
        if (error.failed()) return;
        if (reference) gather_layer<T>(*reference, out, layer, depth - 1, skip, error);
    }
}

// Gathers every layer of a hierarchy, walking each component once per depth: the placed copies
// of a component's contents are made once and each placement of it copies and places those, so
// a component placed many times is walked once and every placed copy is transformed once per
// level, as placing the levels one after the other does. The last placement of a component takes
// the gathered items themselves, so a component placed once costs no extra copies.
template <class T>
class Gathering {
  public:
    Gathering(const NameSet& skip, ErrorHandler& error) : skip_(skip), error_(error) {}

    // Counts the placements under `r` (call before placing it), so that each component's last
    // placement is known.
    void count(const Reference* r, uint32_t depth) {
        if (!r || !r->component || r->repetition.count() == 0) return;
        const CacheKey key = key_of(*r->component, depth);
        if (uses_[key]++ > 0) return;
        // A walk nested too deeply stops counting here; the gathering reports it.
        const NestingLevel level;
        if (!level.ok || depth == 0) return;
        for (const auto& reference : r->component->references) count(reference.get(), depth - 1);
    }

    // Appends the placed copies of everything under `r`, down `depth` levels, layer by layer:
    // item by item, each in every repetition. Every appended item is a new object.
    void place(const Reference& r, uint32_t depth, Map<T>& out) {
        const uint64_t count = r.repetition.count();
        if (!r.component || count == 0) return;
        const CacheKey key = key_of(*r.component, depth);
        Map<T>* local = contents(*r.component, depth);
        if (!local) return;
        auto use = uses_.find(key);
        const bool last = use != uses_.end() && use->second > 0 && --use->second == 0;
        if (last) {
            // Placed in place from here on: an object listed twice gets a copy of its own first.
            std::unordered_set<const T*> seen;
            for (auto& [layer, list] : *local) separate_repeats(seen, list);
        }
        // The offsets are read once for all items (every index below the count is in range). Only
        // when there is an item to place: the copy bound counts items, so an array of nothing may
        // hold any number of repetitions.
        bool any = false;
        for (const auto& [layer, list] : *local) any = any || !list.empty();
        if (any) {
            ErrorHandler unused;
            offsets_.resize(count);
            for (uint64_t k = 0; k < count; ++k)
                offsets_[k] = saturating_add(r.origin, r.repetition.offset(k, unused));
        }
        for (auto& [layer, list] : *local) {
            List<T>& dest = out[layer];
            // Grown geometrically, so that many small placements into one list stay linear.
            const size_t needed = dest.size() + list.size() * count;
            if (needed > dest.capacity()) dest.reserve(std::max(needed, 2 * dest.capacity()));
            for (auto& item : list) {
                for (uint64_t k = 0; k < count; ++k) {
                    std::shared_ptr<T> placed = last && k + 1 == count ? std::move(item) : Items<T>::copy(*item);
                    Items<T>::place(*placed, offsets_[k], r, error_);
                    dest.push_back(std::move(placed));
                }
            }
        }
        if (last) memo_.erase(key);
    }

    // Own contents of `c` (copies) followed by the placements of its references; null after an
    // error that stopped the walk.
    Map<T>* contents(const Component& c, uint32_t depth) {
        const CacheKey key = key_of(c, depth);
        auto found = memo_.find(key);
        if (found != memo_.end()) return &found->second;
        const NestingLevel level;
        if (!level.ok) {
            error_.error(nesting_message("Hierarchy"));
            return nullptr;
        }
        Map<T> gathered;
        if (!skipped(c, skip_)) {
            CopyContext context;
            for (const auto& [layer, list] : Items<T>::of(c)) {
                List<T>& dest = gathered[layer];
                dest.reserve(list.size());
                for (const auto& item : list) dest.push_back(Items<T>::clone(*item, context));
            }
        }
        if (depth > 0) {
            for (const auto& reference : c.references) {
                if (error_.failed()) break;
                if (reference) place(*reference, depth - 1, gathered);
            }
        }
        return &memo_.emplace(key, std::move(gathered)).first->second;
    }

  private:
    // Depths past the nesting bound all reach every level there is.
    static CacheKey key_of(const Component& c, uint32_t depth) {
        return {&c, depth > max_nesting_depth ? max_nesting_depth + 1 : depth};
    }

    const NameSet& skip_;
    ErrorHandler& error_;
    std::unordered_map<CacheKey, Map<T>, CacheKeyHash> memo_;
    // Placements of each component not made yet.
    std::unordered_map<CacheKey, uint64_t, CacheKeyHash> uses_;
    std::vector<IntVec2> offsets_;
};

template <class T>
void gather_all(const Component& c, Map<T>& out, uint32_t depth, const NameSet& skip, ErrorHandler& error) {
    Gathering<T> gathering(skip, error);
    if (depth > 0)
        for (const auto& reference : c.references) gathering.count(reference.get(), depth - 1);
    const Map<T>* gathered = gathering.contents(c, depth);
    if (!gathered) return;
    for (const auto& [layer, list] : *gathered) {
        List<T>& dest = out[layer];
        dest.insert(dest.end(), list.begin(), list.end());
    }
}

template <class T>
void gather_all(const Reference& r, Map<T>& out, uint32_t depth, const NameSet& skip, ErrorHandler& error) {
    Gathering<T> gathering(skip, error);
    gathering.count(&r, depth);
    gathering.place(r, depth, out);
}

// The least memory a placed copy takes: its shared pointer in the result, the pointer's control
// block and the copied object itself (the points of a shape come on top).
template <class T>
constexpr uint64_t copy_bytes = sizeof(std::shared_ptr<T>) + 2 * sizeof(void*) + sizeof(T);

// Counts, without copying, the items of kind T (on `layer`, or on every layer when null) that a
// walk down `depth` levels creates, saturating; each component is counted once per depth.
template <class T>
class CopyCount {
  public:
    CopyCount(const Layer* layer, const NameSet& skip, ErrorHandler& error)
        : layer_(layer), skip_(skip), error_(error) {}

    uint64_t of(const Component& c, uint32_t depth) {
        // Depths past the nesting bound all reach every level there is.
        if (depth > max_nesting_depth) depth = max_nesting_depth + 1;
        const CacheKey key{&c, depth};
        auto found = memo_.find(key);
        if (found != memo_.end()) return found->second;
        const NestingLevel level;
        if (!level.ok) {
            error_.error(nesting_message("Hierarchy"));
            return 0;
        }
        uint64_t total = 0;
        if (!skipped(c, skip_)) {
            const Map<T>& map = Items<T>::of(c);
            if (layer_) {
                auto entry = map.find(*layer_);
                if (entry != map.end()) total = entry->second.size();
            } else {
                for (const auto& [key_layer, list] : map) total = saturating_sum(total, list.size());
            }
        }
        if (depth > 0) {
            for (const auto& reference : c.references) {
                if (error_.failed()) return 0;
                total = saturating_sum(total, of(reference.get(), depth - 1));
            }
        }
        memo_.emplace(key, total);
        return total;
    }

    uint64_t of(const Reference* r, uint32_t depth) {
        if (!r || !r->component || r->repetition.count() == 0) return 0;
        return saturating_product(of(*r->component, depth), r->repetition.count());
    }
    uint64_t of(const Reference& r, uint32_t depth) { return of(&r, depth); }

  private:
    const Layer* layer_;
    const NameSet& skip_;
    ErrorHandler& error_;
    std::unordered_map<CacheKey, uint64_t, CacheKeyHash> memo_;
};

// False, after reporting, when the walk would nest too deeply or its copies would take more
// memory than the process may use. Walks of up to 2^20 copies are not measured.
bool copies_within_bound(uint64_t count, uint64_t bytes_each, ErrorHandler& error) {
    if (error.failed()) return false;
    if (count <= (uint64_t(1) << 20)) return true;
    return placed_copies_fit(count, bytes_each, usable_memory(), error);
}

template <class T, class Owner>
bool gathering_fits(const Owner& owner, const Layer* layer, uint32_t depth, const NameSet& skip,
                    ErrorHandler& error) {
    CopyCount<T> count(layer, skip, error);
    return copies_within_bound(count.of(owner, depth), copy_bytes<T>, error);
}

// The placed copies of one layer, or of every layer by layer, once the walk is known to fit.
template <class T, class Owner>
void gather_layer_checked(const Owner& owner, List<T>& out, const Layer& layer, uint32_t depth,
                          const NameSet& skip, ErrorHandler& error) {
    if (gathering_fits<T>(owner, &layer, depth, skip, error)) gather_layer<T>(owner, out, layer, depth, skip, error);
}

template <class T, class Owner>
void gather_all_checked(const Owner& owner, Map<T>& out, uint32_t depth, const NameSet& skip, ErrorHandler& error) {
    if (gathering_fits<T>(owner, nullptr, depth, skip, error)) gather_all<T>(owner, out, depth, skip, error);
}

}  // namespace

bool placed_copies_fit(uint64_t copies, uint64_t bytes_each, uint64_t usable, ErrorHandler& error) {
    const uint64_t bytes = saturating_product(copies, bytes_each);
    if (bytes <= usable) return true;
    error.error("Hierarchy would create " + std::to_string(copies) + " placed copies, taking at least " +
                memory_size_text(bytes) + ", more than the " + memory_size_text(usable) +
                " of memory this process may use: refused to protect memory.");
    return false;
}

// A component and a reference answer the placed-content queries through the same checked walks.
#define KELVARA_PLACED_CONTENT_QUERIES(Owner)                                                                        \
    void Owner::get_structures(std::vector<std::shared_ptr<Structure>>& out, const Layer& layer, uint32_t depth,     \
                               const NameSet& skip, ErrorHandler& error) const {                                     \
        gather_layer_checked<Structure>(*this, out, layer, depth, skip, error);                                      \
    }                                                                                                                \
    void Owner::get_all_structures(StructureMap& out, uint32_t depth, const NameSet& skip,                           \
                                   ErrorHandler& error) const {                                                      \
        gather_all_checked<Structure>(*this, out, depth, skip, error);                                               \
    }                                                                                                                \
    void Owner::get_labels(std::vector<std::shared_ptr<Label>>& out, const Layer& layer, uint32_t depth,             \
                           const NameSet& skip, ErrorHandler& error) const {                                         \
        gather_layer_checked<Label>(*this, out, layer, depth, skip, error);                                          \
    }                                                                                                                \
    void Owner::get_all_labels(LabelMap& out, uint32_t depth, const NameSet& skip, ErrorHandler& error) const {      \
        gather_all_checked<Label>(*this, out, depth, skip, error);                                                   \
    }

KELVARA_PLACED_CONTENT_QUERIES(Component)
KELVARA_PLACED_CONTENT_QUERIES(Reference)
#undef KELVARA_PLACED_CONTENT_QUERIES

std::vector<Polygon> Component::collect_polygons(bool use_layer, const Layer& layer, uint32_t depth,
                                                 const NameSet& skip, ErrorHandler& error) const {
    std::vector<Polygon> result;
    const NestingLevel level;
    if (!level.ok) {
        error.error(nesting_message("Hierarchy"));
        return result;
    }
    if (!skipped(*this, skip)) {
        for (const auto& [key, list] : structures) {
            if (use_layer && !(key == layer)) continue;
            for (const auto& structure : list) result.push_back(structure->to_polygon(error));
        }
    }
    if (depth == 0) return result;
    for (const auto& reference : references) {
        if (!reference) continue;
        if (error.failed()) break;
        std::vector<Polygon> placed = reference->collect_polygons(use_layer, layer, depth - 1, skip, error);
        result.insert(result.end(), std::make_move_iterator(placed.begin()), std::make_move_iterator(placed.end()));
    }
    return result;
}

std::vector<Polygon> Reference::collect_polygons(bool use_layer, const Layer& layer, uint32_t depth,
                                                 const NameSet& skip, ErrorHandler& error) const {
    const uint64_t count = repetition.count();
    if (!component || count == 0) return {};
    std::vector<Polygon> local = component->collect_polygons(use_layer, layer, depth, skip, error);
    std::vector<Polygon> result;
    ErrorHandler unused;  // every index below the count is in range
    for (const Polygon& polygon : local) {
        for (uint64_t k = 0; k < count; ++k) {
            Polygon placed = polygon;
            const IntVec2 t = saturating_add(origin, repetition.offset(k, unused));
            placed.transform(t[0], t[1], x_reflection, rotation, scaling, error);
            result.push_back(std::move(placed));
        }
    }
    return result;
}

std::vector<SliceEntry> Component::slice_profile(int axis, const IntVec2& center, int64_t length, uint32_t depth,
                                                 ErrorHandler& error) const {
    std::vector<SliceEntry> result;
    if (axis != 0 && axis != 1) return result;
    const int64_t c = center[axis];
    const int64_t d = center[1 - axis];
    const int64_t h = length / 2;
    const int64_t lower = saturating_sub(d, h);
    const int64_t upper = saturating_add(d, h);
    StructureMap gathered;
    get_all_structures(gathered, depth, {}, error);
    for (const auto& [layer, list] : gathered) {
        for (const auto& structure : list) {
            for (const Interval& interval : structure->cross_section(uint32_t(axis), c, error)) {
                if (interval.first > upper || interval.second < lower) continue;
                const int64_t a = std::max(interval.first, lower);
                const int64_t b = std::min(interval.second, upper);
                const int64_t middle = half_sum(a, b);
                result.push_back({saturating_sub(b, a), saturating_sub(middle, d), layer});
            }
        }
    }
    return result;
}

void Component::flatten(ErrorHandler& error) {
    // Refused whole, before anything changes, when the walk would nest too deeply or create too
    // many copies.
    {
        const NameSet none;
        CopyCount<Structure> structure_count(nullptr, none, error);
        CopyCount<Label> label_count(nullptr, none, error);
        uint64_t structures_placed = 0, labels_placed = 0;
        for (const auto& reference : references) {
            structures_placed = saturating_sum(structures_placed, structure_count.of(reference.get(), UINT32_MAX));
            labels_placed = saturating_sum(labels_placed, label_count.of(reference.get(), UINT32_MAX));
            if (error.failed()) return;
        }
        // Each copy weighed as the smaller kind; the message counts them all.
        const uint64_t total = saturating_sum(structures_placed, labels_placed);
        if (!copies_within_bound(total, std::min(copy_bytes<Structure>, copy_bytes<Label>), error)) return;
    }
    // Everything is placed before the component changes, so a placement that fails (a result
    // outside the coordinate range) leaves the component as it was. The walks share their
    // measurements across the references: a component placed many times is gathered once.
    const NameSet none;
    StructureMap placed;
    LabelMap placed_labels;
    {
        Gathering<Structure> gathering(none, error);
        for (const auto& reference : references) gathering.count(reference.get(), UINT32_MAX);
        for (const auto& reference : references) {
            if (error.failed()) return;
            if (reference) gathering.place(*reference, UINT32_MAX, placed);
        }
    }
    {
        Gathering<Label> gathering(none, error);
        for (const auto& reference : references) gathering.count(reference.get(), UINT32_MAX);
        for (const auto& reference : references) {
            if (error.failed()) return;
            if (reference) gathering.place(*reference, UINT32_MAX, placed_labels);
        }
    }
    if (error.failed()) return;
    for (auto& [layer, list] : placed) {
        auto& dest = structures[layer];
        dest.insert(dest.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    for (auto& [layer, list] : placed_labels) {
        auto& dest = labels[layer];
        dest.insert(dest.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    references.clear();
    virtual_connections.clear();
    virtual_nets.clear();
}

}  // namespace velt
