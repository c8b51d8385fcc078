// Port detection: the facets where guides described by port specifications end on the layout
// geometry of a component, and the ports placed on them.
#include "hierarchy/port_detection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_map>

#include "base/checked_math.h"
#include "core/config.h"
#include "core/hash.h"
#include "geometry/polygon.h"
#include "geometry/primitives.h"
#include "hierarchy/box_index.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

using std::numbers::pi;

// The edges of one layer near the region, with their boxes in an index.
struct LayerEdges {
    // The index refers to edges by their position in this vector, so nothing may be added, removed
    // or reordered once layer_edges has built it.
    std::vector<CandidateEdge> edges;
    BoxIndex index;
};

using EdgeCache = std::unordered_map<Layer, LayerEdges, LayerHash>;

IntBox edge_box(const CandidateEdge& e) {
    return {{std::min(e.x0, e.x1), std::min(e.y0, e.y1)}, {std::max(e.x0, e.x1), std::max(e.y0, e.y1)}};
}

struct PointHash {
    size_t operator()(const IntVec2& p) const {
        uint64_t seed = static_cast<uint64_t>(p[0]);
        hash_combine(seed, static_cast<uint64_t>(p[1]));
        return static_cast<size_t>(seed);
    }
};

// Borders count: boxes that merely touch still meet. Since only boxes are compared, a slanted edge
// can pass although its line misses the region.
bool box_meets(const IntBox& box, const IntBox& region) {
    return box.max[0] >= region.min[0] && box.min[0] <= region.max[0] && box.max[1] >= region.min[1] &&
           box.min[1] <= region.max[1];
}

// w + 2|o| and w - 2|o| of a profile, exactly.
__int128 outer_width(const PathProfile& p) { return __int128(p.width) + 2 * (p.offset < 0 ? -__int128(p.offset) : __int128(p.offset)); }
// Half of outer_width is the distance from the port centre to the farther side of the profile,
// half of inner_width that to the nearer side. Width 500 with offset 100 gives 700 and 300, so
// sides at 350 and 150. The inner value turns negative when the profile lies wholly on one side of
// the centre: width 100 with offset 200 gives -300.
__int128 inner_width(const PathProfile& p) { return __int128(p.width) - 2 * (p.offset < 0 ? -__int128(p.offset) : __int128(p.offset)); }

bool point_in(const IntVec2& p, const IntBox& region) {
    return region.min[0] <= p[0] && p[0] <= region.max[0] && region.min[1] <= p[1] && p[1] <= region.max[1];
}

// Reads a layer once and reuses the result, even an empty one. The key is the layer alone, so a
// cache may serve only one region and one turning angle, as the local one in detect_ports does.
// The returned reference survives the loading of further layers, because std::unordered_map does
// not move its elements.
LayerEdges& layer_edges(EdgeCache& cache, const Component& component, const Layer& layer, const IntBox& region,
                        double minimal_turning_angle, ErrorHandler& error) {
    auto found = cache.find(layer);
    if (found != cache.end()) return found->second;
    LayerEdges& result = cache[layer];
    std::vector<IndexEntry> entries;
    for (const Polygon& polygon :
         component.collect_polygons(true, layer, std::numeric_limits<uint32_t>::max(), NameSet(), error)) {
        for (const Segment& side : polygon.edges(true, minimal_turning_angle)) {
            CandidateEdge edge{side.start[0], side.start[1], side.end[0], side.end[1]};
            const IntBox box = edge_box(edge);
            if (!box_meets(box, region)) continue;
            // Taken before the push_back, the size is the position the edge is about to get.
            entries.emplace_back(index_box(box), result.edges.size());
            result.edges.push_back(edge);
        }
    }
    result.index = BoxIndex(entries.begin(), entries.end());
    return result;
}

// Directions that differ by less than `tolerance` degrees, modulo 360.
bool directions_agree(double a, double b, double tolerance) {
    // Slanted edges get their direction from atan2, which can be negative, so near-equal
    // directions may differ by almost a full turn: -179.9 and 180 give d = 359.9, and 360 - d =
    // 0.1 is what counts.
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return d < tolerance || 360.0 - d < tolerance;
}

IntVec2 midpoint(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return {half_sum(x0, x1), half_sum(y0, y1)};
}

// The point at distance t to the left of the port's direction (unit vector (-s, c)), rounded.
IntVec2 across(const IntVec2& p, double s, double c, double t) {
    return saturating_add(p, IntVec2{round_to_int64(t * -s), round_to_int64(t * c)});
}

IntVec2 snapped(const IntVec2& p, int64_t grid) { return {snap_coordinate(p[0], grid), snap_coordinate(p[1], grid)}; }

enum class BoxRelation { Within, Contains, Intersects };

bool related(const IndexBox& box, const IndexBox& query, BoxRelation relation) {
    const auto& b0 = box.min_corner();
    const auto& b1 = box.max_corner();
    const auto& q0 = query.min_corner();
    const auto& q1 = query.max_corner();
    switch (relation) {
        case BoxRelation::Within:
            return b0.get<0>() >= q0.get<0>() && b0.get<1>() >= q0.get<1>() && b1.get<0>() <= q1.get<0>() &&
                   b1.get<1>() <= q1.get<1>();
        case BoxRelation::Contains:
            return b0.get<0>() <= q0.get<0>() && b0.get<1>() <= q0.get<1>() && b1.get<0>() >= q1.get<0>() &&
                   b1.get<1>() >= q1.get<1>();
        default: return true;  // the index query already asked for intersecting boxes
    }
}

// Whether the profile (width w, offset o) of a specification of width W shows at the port.
bool profile_present(Port& port, const PathProfile& profile, int64_t port_width, LayerEdges& layer, double tolerance,
                     int64_t grid) {
    const double w = double(profile.width);
    // Negated as a double: the most negative offset has no integer negation.
    const double o = port.inverted ? -double(profile.offset) : double(profile.offset);
    const double radians = port.input_direction / 180.0 * pi;
    const double s = std::sin(radians), c = std::cos(radians);
    // Half the port's width, pointing to the port's left, so a and b are the two ends of its
    // facet. Width 1000 at direction 180 gives e = (0, -500).
    const IntVec2 e{round_to_int64(-s * double(port_width) / 2.0), round_to_int64(c * double(port_width) / 2.0)};
    const IntVec2 a = saturating_sub(port.center, e), b = saturating_add(port.center, e);
    const IndexBox query = index_box({{std::min(a[0], b[0]), std::min(a[1], b[1])}, {std::max(a[0], b[0]), std::max(a[1], b[1])}});

    BoxRelation relation;
    IntVec2 start{}, end{};
    bool check_start = true, check_end = true;
    // The whole profile fits inside the port's width, so both corners can be predicted. A matching
    // edge runs from the port's left to its right: it starts at o + w/2 and ends at o - w/2. For
    // centre (0, 350), direction 180, width 500 and offset 100, left is (0, -1), so the edge must
    // run from (0, 0) to (0, 500).
    if (outer_width(profile) < port_width) {
        relation = BoxRelation::Within;
        start = snapped(across(port.center, s, c, o + w / 2.0), grid);
        end = snapped(across(port.center, s, c, o - w / 2.0), grid);
    } else if (port_width <= inner_width(profile)) {
        // Both sides of the profile lie at or beyond the ends of the port, so there is no corner
        // to compare. The edge's box must cover the facet instead, and the distance test in the
        // callback takes the place of the corner tests.
        relation = BoxRelation::Contains;
        check_start = check_end = false;
    } else {
        // Just the side nearer the centre is tested. With port width 1000, profile width 800 and
        // offset -300, the sides lie at 100 and -700 to the left while the port ends at 500 and
        // -500: the start is checked at 100 and the end is left free.
        relation = BoxRelation::Intersects;
        const double t = o <= 0 ? o + w / 2.0 : o - w / 2.0;
        const IntVec2 point = snapped(across(port.center, s, c, t), grid);
        (o <= 0 ? start : end) = point;
        check_start = o <= 0;
        check_end = o > 0;
    }

    bool found = false;
    layer.index.query(boost::geometry::index::intersects(query),
                      boost::make_function_output_iterator([&](const IndexEntry& entry) {
                          // The callback cannot stop the query, so entries that come after a match
                          // are passed over here.
                          if (found || !related(entry.first, query, relation)) return;
                          CandidateEdge& edge = layer.edges[entry.second];
                          // Only the expected corner was snapped to the grid; the edge's own
                          // corner is compared as it is, and one unit of difference rejects it.
                          if (check_start && (edge.x0 != start[0] || edge.y0 != start[1])) return;
                          if (check_end && (edge.x1 != end[0] || edge.y1 != end[1])) return;
                          if (!directions_agree(edge.direction(), port.input_direction, tolerance)) return;
                          if (relation == BoxRelation::Contains) {
                              // Some point of the edge lies within half a grid step of the port
                              // along its direction.
                              auto along = [&](int64_t x, int64_t y) {
                                  return std::fabs((double(x) - double(port.center[0])) * c +
                                                   (double(y) - double(port.center[1])) * s);
                              };
                              // The box of a slanted edge can cover the port while its line passes
                              // well away from it. The distance is therefore measured at the
                              // midpoint and at both ends, and the smallest one decides.
                              const IntVec2 m = midpoint(edge.x0, edge.y0, edge.x1, edge.y1);
                              const double nearest = std::min({along(m[0], m[1]), along(edge.x0, edge.y0),
                                                               along(edge.x1, edge.y1)});
                              if (!(2.0 * nearest < double(grid))) return;
                          }
                          found = true;
                      }));
    return found;
}

// Stricter than Port::is_equivalent, which ignores bend radius and `extended`. Detected candidates
// have radius 0 and `extended` set, so an existing port with other values is not the same port.
// Ports without a specification never match.
bool same_port(const Port& p, const Port& q) {
    return p.center == q.center && p.bend_radius == q.bend_radius && p.extended == q.extended &&
           p.inverted == q.inverted && equal_modulo(p.input_direction, q.input_direction, 360.0) && p.spec &&
           q.spec && *p.spec == *q.spec;
}

}  // namespace

// An edge (dx, dy) has the left normal (-dy, dx), hence atan2(dx, -dy). Edges parallel to an axis
// get exact values: upwards 180, leftwards 270. A zero-length edge gets 180. Results are not
// brought into one turn and slanted edges may give negative ones, so compare them modulo 360.
double CandidateEdge::direction() {
    if (cached_direction != -1024.0) return cached_direction;
    if (x0 == x1) {
        cached_direction = y0 <= y1 ? 180.0 : 0.0;
    } else if (y0 == y1) {
        cached_direction = x1 <= x0 ? 270.0 : 90.0;
    } else {
        cached_direction = std::atan2(double(x1) - double(x0), double(y0) - double(y1)) * 180.0 / pi;
    }
    return cached_direction;
}

// Bend radius and `extended` play no part. Ports with opposite `inverted` flags are still
// equivalent when their equal specifications are symmetric, or when one specification is the
// inverted form of the other.
bool Port::is_equivalent(const Port& other) const {
    if (this != &other && center != other.center) return false;
    if (!equal_modulo(input_direction, other.input_direction, 360.0)) return false;
    if (!spec || !other.spec) return false;
    const bool differ = inverted != other.inverted;
    if ((!differ || spec->symmetric()) && *spec == *other.spec) return true;
    return differ && *spec == other.spec->inverted();
}

// Works in three stages: edges that fit one profile propose ports, all profiles of the
// specification confirm them, and the output list is then sorted and reduced. Entries the caller
// already had in `ports` go through the last stage too.
void Component::detect_ports(const std::vector<std::shared_ptr<PortSpec>>& specs, const IntBox& region,
                             bool skip_internal_connections, std::vector<Port>& ports, ErrorHandler& error,
                             double minimal_turning_angle) const {
    const int64_t grid = config.grid;
    const double tolerance_length = double(config.tolerance);
    EdgeCache cache;
    std::unordered_map<const PortSpec*, std::vector<Port>> candidates;

    // Candidates: the facets of the first profile of each specification that lies inside the
    // port's width.
    for (const auto& spec : specs) {
        if (!spec) continue;
        const bool symmetric = spec->symmetric();
        for (const auto& [key, profile] : spec->path_profiles) {
            LayerEdges& layer = layer_edges(cache, *this, profile.layer, region, minimal_turning_angle, error);
            // One profile per specification proposes candidates, the first that is narrow enough;
            // a specification without such a profile yields no ports.
            if (!(outer_width(profile) < spec->width) || candidates.count(spec.get()) != 0) continue;
            // Creating the list, even if it stays empty, is what makes the count above turn away
            // the later profiles.
            std::vector<Port>& list = candidates[spec.get()];
            // Equivalent ports share their centre: the candidates so far, by centre.
            std::unordered_map<IntVec2, std::vector<size_t>, PointHash> by_centre;
            for (CandidateEdge& edge : layer.edges) {
                const double dx = double(edge.x0) - double(edge.x1), dy = double(edge.y0) - double(edge.y1);
                const double length = std::sqrt(dx * dx + dy * dy);
                // A coarse filter: with grid 5, a width of 500 accepts rounded lengths from 491 to
                // 509. The corners are settled later by profile_present.
                if (!(std::fabs(double(round_to_int64(length)) - double(profile.width)) < 2.0 * double(grid)))
                    continue;
                // (dx, dy) points from the edge's end to its start, which is the port's left, so
                // the shift is the offset measured that way. The edge (0, 0) to (0, 500) with
                // offset 100 gives f = 0.2, shift (0, -100) and midpoint (0, 250), hence centres
                // (0, 350) and, inverted, (0, 150). The fallback avoids a division by zero; dx and
                // dy vanish there, and so does the shift.
                const double f = length < 1e-16 ? 1.0 : double(profile.offset) / length;
                const IntVec2 m = midpoint(edge.x0, edge.y0, edge.x1, edge.y1);
                const IntVec2 shift{round_to_int64(f * dx), round_to_int64(f * dy)};
                const double direction = edge.direction();
                auto add = [&](const IntVec2& centre, bool inverted) {
                    if (!point_in(centre, region)) return;
                    Port candidate(centre, direction, spec, true, inverted, 0);
                    std::vector<size_t>& same_place = by_centre[candidate.center];
                    for (size_t k : same_place)
                        if (list[k].is_equivalent(candidate)) return;
                    same_place.push_back(list.size());
                    list.push_back(std::move(candidate));
                };
                add(saturating_sub(m, shift), false);
                // Inverting a port moves its profile to the other side of the centre, so for the
                // same edge the centre moves the opposite way.
                if (!symmetric) add(saturating_add(m, shift), true);
            }
        }
    }

    // Validation: every profile of the specification must show at the port.
    for (const auto& spec : specs) {
        if (!spec) continue;
        std::vector<Port>& list = candidates[spec.get()];
        for (const auto& [key, profile] : spec->path_profiles) {
            // The angle at which the ends of the profile stray by the tolerance length: width 500
            // and tolerance 5 give 10 / 500 = 0.02, about 1.15 degrees. The cap of 0.1 holds
            // narrow profiles to about 5.74 degrees.
            const double ratio = std::fmin(2.0 * tolerance_length / double(profile.width), 0.1);
            const double tolerance = std::asin(ratio) * 180.0 / pi;
            LayerEdges& layer = layer_edges(cache, *this, profile.layer, region, minimal_turning_angle, error);
            // Named for the lambda: clang 14 (the fuzz build) cannot capture a structured binding.
            const auto& wanted = profile;
            // The list shrinks in place, so each further profile is tested only on the ports that
            // passed the earlier ones.
            std::erase_if(list, [&](Port& port) {
                return !profile_present(port, wanted, spec->width, layer, tolerance, grid);
            });
        }
        for (const Port& port : list) {
            const bool existing = std::any_of(this->ports.begin(), this->ports.end(), [&](const auto& entry) {
                return entry.second && same_port(port, *entry.second);
            });
            if (!existing) ports.push_back(port);
        }
    }

    // Post-processing of the whole list.
    std::stable_sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
        return a.center[0] != b.center[0] ? a.center[0] < b.center[0] : a.center[1] < b.center[1];
    });
    if (skip_internal_connections) {
        std::vector<bool> removed(ports.size(), false);
        std::vector<Port> kept;
        kept.reserve(ports.size());
        for (size_t i = 0; i < ports.size(); ++i) {
            if (removed[i]) continue;
            bool paired = false;
            // Pairs one to one and drops both partners. If the first of three ports at a centre
            // connects to both others, it takes the second and the third stays.
            for (size_t j = i + 1; j < ports.size() && ports[j].center == ports[i].center; ++j) {
                if (removed[j] || !ports[i].is_connected_to(ports[j])) continue;
                removed[j] = true;
                paired = true;
                break;
            }
            if (!paired) kept.push_back(std::move(ports[i]));
        }
        ports = std::move(kept);
    }
    // Done after the pairing, so a port equivalent to one the component already has can still
    // cancel its partner before it is dropped itself.
    std::erase_if(ports, [&](const Port& port) {
        return std::any_of(this->ports.begin(), this->ports.end(),
                           [&](const auto& entry) { return entry.second && port.is_equivalent(*entry.second); });
    });
}

}  // namespace velt
