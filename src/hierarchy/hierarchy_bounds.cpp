// Bounding boxes and convex hulls of components and references, memoised for one outermost
// query so that a component placed many times is measured once.
#include <cmath>
#include <numbers>

#include "base/checked_math.h"
#include "base/nesting.h"
#include "geometry/convex_hull.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/primitives.h"
#include "geometry/shape_support.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/hierarchy_geometry.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"
#include "technology/port_spec.h"

namespace velt {

namespace {
using std::numbers::pi;

// A measurement's result: nothing when nothing was merged into the box.
std::optional<IntBox> measured(const IntBox& box) {
    if (box.is_empty()) return std::nullopt;
    return box;
}

bool layer_counts(const LayerSet* layers, const Layer& layer) { return !layers || layers->count(layer) != 0; }

// The reference's placement of the points with the array offset v.
std::vector<IntVec2> place_points(const Reference& reference, const std::vector<IntVec2>& points, const IntVec2& v) {
    const IntVec2 t = saturating_add(reference.origin, v);
    return transform_points(points, t[0], t[1], reference.x_reflection, reference.rotation, reference.scaling);
}

// Offset of repetition `index`, or (0, 0) for the whole array (negative index).
IntVec2 offset_or_origin(const Reference& reference, int64_t index, ErrorHandler& error) {
    if (index < 0) return {0, 0};
    return reference.repetition.offset(uint64_t(index), error);
}

// The contents that bounds and hulls both measure, in the order they are measured: the structures
// on the counted layers, the origins of the labels on them when labels count, and every reference.
template <class OfStructure, class OfLabel, class OfReference>
void measured_contents(const Component& component, bool include_labels, const LayerSet* layers,
                       OfStructure of_structure, OfLabel of_label, OfReference of_reference) {
    for (const auto& [layer, list] : component.structures) {
        if (!layer_counts(layers, layer)) continue;
        for (const auto& structure : list) of_structure(*structure);
    }
    if (include_labels) {
        for (const auto& [layer, list] : component.labels) {
            if (!layer_counts(layers, layer)) continue;
            for (const auto& label : list) of_label(label->origin);
        }
    }
    for (const auto& reference : component.references)
        if (reference) of_reference(*reference);
}

// A component's measurement memoised under `key`: the memoised value, else the one `measure` gives
// under the nesting guard, then memoised. Too deep a hierarchy is reported and measures as the
// empty value, memoised nowhere.
template <class Cache, class Measure>
typename Cache::mapped_type memoised_contents(Cache& cache, const CacheKey& key, ErrorHandler& error,
                                              Measure measure) {
    auto cached = cache.find(key);
    if (cached != cache.end()) return cached->second;
    const NestingLevel level;
    if (!level.ok) {
        error.error(nesting_message("Hierarchy"));
        return {};
    }
    typename Cache::mapped_type result = measure();
    cache.emplace(key, result);
    return result;
}
}  // namespace

std::array<IntVec2, 2> port_ends(const Port& port) {
    const double a = port.input_direction / 180.0 * pi;
    const double h = 0.5 * double(port.spec ? port.spec->width : 0);
    const IntVec2 d{round_to_int64(-std::sin(a) * h), round_to_int64(std::cos(a) * h)};
    return {saturating_sub(port.center, d), saturating_add(port.center, d)};
}

std::optional<IntBox> Component::measure(bool include_ports, bool include_labels, const LayerSet* layers,
                                         BoundsCache& bounds_cache, HullCache& hull_cache, ErrorHandler& error) {
    return memoised_contents(bounds_cache, CacheKey{this, -1}, error, [&] {
        IntBox running = IntBox::empty();
        measured_contents(
            *this, include_labels, layers, [&](Structure& structure) { running.unite(structure.bounds(error)); },
            [&](const IntVec2& origin) { running.unite(origin); },
            [&](Reference& reference) {
                // A reference with nothing to measure under the filter adds nothing; an empty component
                // measures as nothing through the same cache, so emptiness needs no walk of its own.
                auto placed = reference.measure(include_labels, layers, -1, bounds_cache, hull_cache, error);
                if (placed) running.unite(*placed);
            });
        if (include_ports) {
            for (const auto& [port_name, port] : ports) {
                for (const IntVec2& end : port_ends(*port)) running.unite(end);
            }
            for (const auto& [port_name, port] : ports3d) running.unite(IntVec2{port->center[0], port->center[1]});
            for (const auto& [terminal_name, terminal] : terminals) {
                if (terminal->structure) running.unite(terminal->structure->bounds(error));
            }
        }
        return measured(running);
    });
}

IntBox Component::bounds(bool include_ports, bool include_labels, const LayerSet* layers,
                         BoundsCache& bounds_cache, HullCache& hull_cache, ErrorHandler& error) {
    return measure(include_ports, include_labels, layers, bounds_cache, hull_cache, error).value_or(IntBox{});
}

IntBox Component::bounds(bool include_ports, bool include_labels, ErrorHandler& error) {
    BoundsCache bounds_cache;
    HullCache hull_cache;
    return bounds(include_ports, include_labels, nullptr, bounds_cache, hull_cache, error);
}

IntBox Component::compute_bounds(Component& component, bool include_ports, bool include_labels,
                                 ErrorHandler& error) {
    return component.bounds(include_ports, include_labels, error);
}

std::vector<IntVec2> Component::convex_hull(bool include_labels, const LayerSet* layers, HullCache& hull_cache,
                                            ErrorHandler& error) {
    return memoised_contents(hull_cache, CacheKey{this, -1}, error, [&] {
        std::vector<IntVec2> points;
        measured_contents(
            *this, include_labels, layers,
            [&](Structure& structure) {
                Polygon outline = structure.to_polygon(error);
                points.insert(points.end(), outline.vertices.begin(), outline.vertices.end());
            },
            [&](const IntVec2& origin) { points.push_back(origin); },
            [&](Reference& reference) {
                std::vector<IntVec2> placed = reference.convex_hull(include_labels, layers, -1, hull_cache, error);
                points.insert(points.end(), placed.begin(), placed.end());
            });
        return velt::convex_hull(points, error);
    });
}

std::optional<IntBox> Reference::measure(bool include_labels, const LayerSet* layers, int64_t index,
                                         BoundsCache& bounds_cache, HullCache& hull_cache, ErrorHandler& error) {
    const CacheKey key{this, index};
    auto cached = bounds_cache.find(key);
    if (cached != bounds_cache.end()) return cached->second;

    std::optional<IntBox> result;
    int64_t turns = 0;
    if (!component || repetition.count() == 0) {
        // Nothing placed.
    } else if (quarter_turn_count(rotation, turns)) {
        // A quarter turn maps the component box onto the box of its four placed corners, and the
        // corner repetitions of an array hold all others between them.
        std::optional<IntBox> inner =
            component->measure(false, include_labels, layers, bounds_cache, hull_cache, error);
        if (inner) {
            const std::vector<IntVec2> corners{
                inner->min, {inner->max[0], inner->min[1]}, inner->max, {inner->min[0], inner->max[1]}};
            IntBox running = IntBox::empty();
            running.unite(bounds_of_points(place_points(*this, corners, offset_or_origin(*this, index, error))));
            if (index < 0 && repetition.count() > 1) {
                for (const IntVec2& v : repetition.corner_offsets()) {
                    if (v[0] == 0 && v[1] == 0) continue;
                    running.unite(bounds_of_points(place_points(*this, corners, v)));
                }
            }
            result = measured(running);
        }
    } else {
        std::vector<IntVec2> hull = convex_hull(include_labels, layers, index, hull_cache, error);
        if (!hull.empty()) result = bounds_of_points(hull);
    }
    bounds_cache.emplace(key, result);
    return result;
}

IntBox Reference::bounds(bool include_labels, const LayerSet* layers, int64_t index, BoundsCache& bounds_cache,
                         HullCache& hull_cache, ErrorHandler& error) {
    return measure(include_labels, layers, index, bounds_cache, hull_cache, error).value_or(IntBox{});
}

std::vector<IntVec2> Reference::convex_hull(bool include_labels, const LayerSet* layers, int64_t index,
                                            HullCache& hull_cache, ErrorHandler& error) {
    if (!component || repetition.count() == 0) return {};
    const CacheKey key{this, index};
    auto cached = hull_cache.find(key);
    if (cached != hull_cache.end()) return cached->second;

    const std::vector<IntVec2> inner = component->convex_hull(include_labels, layers, hull_cache, error);
    std::vector<IntVec2> result;
    if (index < 0) {
        std::vector<IntVec2> gathered;
        for (const IntVec2& v : repetition.corner_offsets()) {
            std::vector<IntVec2> placed = place_points(*this, inner, v);
            gathered.insert(gathered.end(), placed.begin(), placed.end());
        }
        result = velt::convex_hull(gathered, error);
    } else {
        result = place_points(*this, inner, offset_or_origin(*this, index, error));
    }
    hull_cache.emplace(key, result);
    return result;
}

}  // namespace velt
