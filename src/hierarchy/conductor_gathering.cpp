// The walk that flattens a hierarchy for electrical extraction: conductor and device-marker
// shapes of every level and the terminal probes of the top two levels, in root coordinates.
#include <algorithm>
#include <string>
#include <utility>

#include "base/checked_math.h"
#include "circuit/model.h"
#include "core/config.h"
#include "geometry/shape_support.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"

namespace velt {

namespace {

// The grid must not be zero, since it divides every coordinate; both callers in convert_structure
// test it first. Negative multiples pass too, and an empty ring counts as on the grid.
bool ring_on_grid(const Ring& ring, int64_t grid) {
    return std::all_of(ring.begin(), ring.end(), [grid](const IntVec2& p) { return p[0] % grid == 0 && p[1] % grid == 0; });
}

bool positive(const ExactValue& area) { return !area.is_zero() && !area.negative; }

// Removes the component from the visiting set when its visit ends, on every path.
class VisitGuard {
  public:
    // The guard only erases. The caller must have inserted the component itself beforehand: a
    // guard built after a refused insertion would erase the entry of the ancestor still being
    // visited.
    VisitGuard(GatherContext& context, const Component* component) : context_(context), component_(component) {}
    ~VisitGuard() { context_.visiting.erase(component_); }
    VisitGuard(const VisitGuard&) = delete;
    VisitGuard& operator=(const VisitGuard&) = delete;

  private:
    GatherContext& context_;
    const Component* component_;
};

bool is_black_box(const std::shared_ptr<Component>& component, bool is_root, const ConnectivityOptions& options) {
    // The set compares the addresses held, so a non-owning pointer to the same component matches
    // as well. This test comes first, so an explicit black box wins over conductive_components and
    // applies even to the root.
    if (options.black_boxes.count(component) != 0) return true;
    if (is_root || options.conductive_components.count(component) != 0) return false;
    std::shared_ptr<Model> model = component->find_active_model(true);
    return model && model->has_port_map();
}

// (u, v) turned by `turns` quarter turns counter-clockwise.
IntVec2 quarter_turned(int64_t u, int64_t v, int64_t turns) {
    // The remainder of a negative count is negative in C++, hence the second step: -1 gives -1,
    // then 3, and the point becomes (v, -u).
    switch (((turns % 4) + 4) % 4) {
        case 0: return {u, v};
        // Negation goes through saturating_sub because the negative of INT64_MIN does not fit in
        // int64_t.
        case 1: return {saturating_sub(0, v), u};
        case 2: return {saturating_sub(0, u), saturating_sub(0, v)};
        default: return {v, saturating_sub(0, u)};
    }
}

// The stack as one placement (translation, reflection, quarter turns) when every entry is an
// on-grid quarter-turn placement without magnification.
bool compose_exactly(const std::vector<PlacementTransform>& stack, IntVec2& translation, bool& reflection,
                     int64_t& turns) {
    const int64_t grid = config.grid;
    translation = {0, 0};
    reflection = false;
    turns = 0;
    // Runs from the outermost placement inwards. After each entry, the three outputs describe the
    // product of the entries so far: reflect, turn, then translate. An empty stack gives the
    // identity. When false is returned the outputs are only partly built and must not be used.
    for (const PlacementTransform& entry : stack) {
        int64_t entry_turns = 0;
        if (entry.magnification != 1.0 || !quarter_turn_count(entry.rotation, entry_turns)) return false;
        if (grid > 0 && (entry.x % grid != 0 || entry.y % grid != 0)) return false;
        // The entry's origin is given in the frame of the placements outside it, so it is
        // reflected and turned by them before being added. With translation (10, 0), one turn and
        // no reflection, an entry at (5, 2) contributes (-2, 5), giving (8, 5); with a reflection
        // it contributes (2, 5), giving (12, 5).
        const int64_t y = reflection ? saturating_sub(0, entry.y) : entry.y;
        translation = saturating_add(translation, quarter_turned(entry.x, y, turns));
        const int64_t quarter = ((entry_turns % 4) + 4) % 4;
        // A turn inside a reflection runs the other way round. With one turn accumulated under a
        // reflection, an inner quarter turn gives (1 + 3) % 4 = 0.
        turns = (turns + (reflection ? 4 - quarter : quarter)) % 4;
        // Two reflections cancel. This update comes last because the lines above need the
        // reflection of the outer placements alone.
        reflection = reflection != entry.x_reflection;
    }
    return true;
}

// Placed polygon, bounds and box flag of a converted shape.
void place_shape(ConvertedPolygon& converted, GatherContext& context, bool box_test, Polygon& polygon, IntBox& bounds,
                 bool& is_box, ErrorHandler& error) {
    // Empties the caller's own copy of the outline, not the cached one; the flags in `converted`
    // stay readable.
    polygon = std::move(converted.polygon);
    apply_transform_stack(context.stack, converted.on_grid, polygon, error);
    bounds = polygon.bounds();
    is_box = box_test && is_box_polygon(polygon, bounds);
}

}  // namespace

bool net_member_less(const NetMember& a, const NetMember& b) {
    // The root's ordinal (all ones) wraps to 0 and so comes first.
    const uint64_t ordinal_a = a.reference_ordinal + 1, ordinal_b = b.reference_ordinal + 1;
    if (ordinal_a != ordinal_b) return ordinal_a < ordinal_b;
    // Repetition ranks above the name, so terminal "z" of repetition 1 comes before "a" of
    // repetition 2.
    if (a.repetition_index != b.repetition_index) return a.repetition_index < b.repetition_index;
    const int by_terminal = a.terminal.compare(b.terminal);
    if (by_terminal != 0) return by_terminal < 0;
    return a.port.compare(b.port) < 0;
}

bool is_box_polygon(const Polygon& polygon, const IntBox& bounds) {
    // A rectangle with an extra vertex along one side is not recognised as a box.
    if (!polygon.holes.empty() || polygon.vertices.size() != 4) return false;
    unsigned corners = 0;
    for (const IntVec2& p : polygon.vertices) {
        const bool low_x = p[0] == bounds.min[0], high_x = p[0] == bounds.max[0];
        const bool low_y = p[1] == bounds.min[1], high_y = p[1] == bounds.max[1];
        // Every vertex must lie on a vertical and a horizontal side of the bounds at once, which
        // leaves only their corners.
        if (!(low_x || high_x) || !(low_y || high_y)) return false;
        if (low_x && low_y) corners |= 1u;
        if (high_x && low_y) corners |= 2u;
        if (high_x && high_y) corners |= 4u;
        if (low_x && high_y) corners |= 8u;
    }
    // All four bits are needed because a repeated corner leaves one unset: three distinct corners
    // might give 7. With zero width or height one vertex sets several bits, so callers request
    // this test only for outlines that had positive area before placement.
    return corners == 15u;
}

void apply_transform_stack(const std::vector<PlacementTransform>& stack, bool exact, Polygon& polygon,
                           ErrorHandler& error) {
    IntVec2 translation;
    bool reflection = false;
    int64_t turns = 0;
    // The composed path applies a single transform whatever the depth, with an angle of 0, 90, 180
    // or 270 degrees, so no intermediate result is rounded to integer vertices between levels.
    if (exact && compose_exactly(stack, translation, reflection, turns)) {
        polygon.transform(translation[0], translation[1], reflection, double(turns) * 90.0, 1.0, error);
        return;
    }
    // The stack holds the outermost placement first, while a point must pass through its innermost
    // placement first, hence the reverse order. A failure leaves the polygon partly transformed.
    for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
        polygon.transform(entry->x, entry->y, entry->x_reflection, entry->rotation, entry->magnification, error);
        if (error.failed()) return;
    }
}

bool convert_structure(Structure& structure, GatherContext& context, bool use_cache, ConvertedPolygon& out,
                       ErrorHandler& error) {
    if (use_cache) {
        // The key is the structure's address, so caching suits only structures that live as long
        // as the context. Outlines are stored unplaced: a component repeated 1000 times is
        // converted once and placed 1000 times.
        auto found = context.polygon_cache.find(&structure);
        if (found != context.polygon_cache.end()) {
            out = found->second;
            return true;
        }
    }
    Polygon polygon = structure.to_polygon(error);
    if (error.failed()) return false;
    const int64_t grid = config.grid;
    // Area and grid tests must read the polygon before it is moved into `out`.
    out.positive_area = positive(polygon.area());
    out.on_grid = grid > 0 && ring_on_grid(polygon.vertices, grid) &&
                  std::all_of(polygon.holes.begin(), polygon.holes.end(),
                              [grid](const Ring& hole) { return ring_on_grid(hole, grid); });
    out.polygon = std::move(polygon);
    // Stores a copy, as the caller goes on to move the polygon out of `out`. Failed conversions
    // never get here and are not cached.
    if (use_cache) context.polygon_cache.emplace(&structure, out);
    return true;
}

void add_conductor_shape(const Layer& layer, Structure& structure, GatherContext& context,
                         std::vector<ConductorShape>& out, ErrorHandler& error) {
    ConvertedPolygon converted;
    if (!convert_structure(structure, context, true, converted, error) || !converted.positive_area) return;
    ConductorShape shape{layer, Polygon(), IntBox(), false};
    place_shape(converted, context, true, shape.polygon, shape.bounds, shape.is_box, error);
    // The shape is appended even if its placement failed, so callers must check `error` before
    // using the list.
    out.push_back(std::move(shape));
}

void add_terminal_probe(const Layer& layer, Structure& structure, const NetMember& identity, GatherContext& context,
                        bool use_cache, std::vector<TerminalProbe>& out, ErrorHandler& error) {
    ConvertedPolygon converted;
    if (!convert_structure(structure, context, use_cache, converted, error)) return;
    TerminalProbe probe;
    probe.layer = layer;
    probe.empty = !converted.positive_area;
    place_shape(converted, context, converted.positive_area, probe.polygon, probe.bounds, probe.is_box, error);
    // The centre is taken from the placed bounds, so it is in root coordinates and must follow
    // place_shape.
    probe.centre = box_middle(probe.bounds);
    probe.identity = identity;
    out.push_back(std::move(probe));
}

// Works depth first: a component's own shapes are placed with the current stack, then each
// repetition of each reference pushes its placement, recurses and pops it. A component reached by
// several routes adds its shapes once per route. After an error the output lists are incomplete.
void gather_conductors(const std::shared_ptr<Component>& component, const std::set<Layer>& conductive,
                       const std::set<Layer>& devices, const ConnectivityOptions& options,
                       uint64_t reference_ordinal, bool in_top_reference, uint64_t repetition_index, bool is_root,
                       GatherContext& context, std::vector<ConductorShape>& conductors,
                       std::vector<ConductorShape>& device_markers, std::vector<TerminalProbe>& probes,
                       ErrorHandler& error) {
    const Component& c = *component;
    // The set holds only the components on the current path. Using B twice under A is therefore
    // accepted, while A containing B containing A is refused.
    if (!context.visiting.insert(&c).second) {
        error.error("Cyclic component hierarchy encountered during connectivity extraction.");
        return;
    }
    VisitGuard guard(context, &c);
    const bool black_box = is_black_box(component, is_root, options);

    if (black_box) {
        // Only the terminal shapes of a black box conduct.
        for (const auto& [name, terminal] : c.terminals) {
            if (!terminal || !terminal->structure || conductive.count(terminal->routing_layer) == 0) continue;
            add_conductor_shape(terminal->routing_layer, *terminal->structure, context, conductors, error);
            if (error.failed()) return;
        }
    } else {
        for (const auto& [layer, list] : c.structures) {
            // A layer that is both conductive and a device layer yields conductors only.
            const bool is_conductor = conductive.count(layer) != 0;
            if (!is_conductor && devices.count(layer) == 0) continue;
            for (const auto& structure : list) {
                if (!structure) continue;
                add_conductor_shape(layer, *structure, context, is_conductor ? conductors : device_markers, error);
                if (error.failed()) return;
            }
        }
    }

    // Black boxes directly under the root are probed too. Deeper levels arrive with both flags
    // false and add no probes.
    if (is_root || in_top_reference) {
        const uint64_t ordinal = in_top_reference ? reference_ordinal : root_ordinal;
        const uint64_t repetition = in_top_reference ? repetition_index : 0;
        for (const auto& [name, terminal] : c.terminals) {
            if (!terminal || !terminal->structure || conductive.count(terminal->routing_layer) == 0) continue;
            // The empty port name marks a plain terminal. For a black box, the outline converted
            // above is found again in the cache.
            add_terminal_probe(terminal->routing_layer, *terminal->structure, {ordinal, name, repetition, ""}, context,
                               true, probes, error);
            if (error.failed()) return;
        }
        for (const auto& [port_name, port] : c.ports) {
            if (!port) continue;
            // A port's terminals are made afresh on every request: their identities mean nothing to
            // the cache. Visited by name so that probe warnings come in a fixed order.
            auto made = port->terminals(error);
            if (error.failed()) return;
            std::vector<std::pair<std::string, std::shared_ptr<Terminal>>> terminals(made.begin(), made.end());
            std::sort(terminals.begin(), terminals.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [name, terminal] : terminals) {
                if (!terminal || !terminal->structure || conductive.count(terminal->routing_layer) == 0) continue;
                add_terminal_probe(terminal->routing_layer, *terminal->structure,
                                   {ordinal, name, repetition, port_name}, context, false, probes, error);
                if (error.failed()) return;
            }
        }
    }

    // Nothing below a black box is walked, but this return has to follow the probes, which its
    // terminals still need.
    if (black_box) return;
    // Null entries are skipped but still counted, so the ordinal remains a valid index into the
    // root's reference list.
    for (uint64_t i = 0; i < c.references.size(); ++i) {
        const auto& reference = c.references[i];
        if (!reference || !reference->component) continue;
        const uint64_t count = reference->repetition.count();
        for (uint64_t j = 0; j < count; ++j) {
            const IntVec2 offset = reference->repetition.offset(j, error);
            if (error.failed()) return;
            // The offset is added in the parent's coordinates, unaffected by the reference's own
            // rotation or reflection.
            const IntVec2 origin = saturating_add(reference->origin, offset);
            context.stack.push_back(
                {origin[0], origin[1], reference->rotation, reference->scaling, reference->x_reflection});
            // Only the root passes on a real ordinal and a true in_top_reference: repetition 3 of
            // its reference 2 is probed as (2, 3). One level further down the ordinal is 0 and the
            // flag false.
            gather_conductors(reference->component, conductive, devices, options, is_root ? i : 0, is_root, j, false,
                              context, conductors, device_markers, probes, error);
            // Popped before the error test, so the stack is balanced on failure as well.
            context.stack.pop_back();
            if (error.failed()) return;
        }
    }
}

}  // namespace velt
