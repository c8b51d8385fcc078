#include "geometry/polygon_offset.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/config.h"
#include "geometry/exact.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_boolean_roads.h"
#include "geometry/polygon_offset_roads.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

using ClipperLib::IntPoint;
using ClipperLib::Path;
using ClipperLib::Paths;
using ClipperLib::PolyNode;
using ClipperLib::PolyTree;

constexpr double offset_miter_limit = 5.0;
// Largest coordinate magnitude the clipping library accepts.
constexpr uint64_t clipper_range = uint64_t(ClipperLib::hiRange);

const char* const out_of_range_text = "coordinates outside the allowed range";

Path to_path(const Ring& ring) {
    Path path;
    path.reserve(ring.size());
    for (const IntVec2& p : ring) path.emplace_back(p[0], p[1]);
    return path;
}

Ring to_ring(const Path& path) {
    Ring ring;
    ring.reserve(path.size());
    for (const IntPoint& p : path) ring.push_back({int64_t(p.X), int64_t(p.Y)});
    return ring;
}

uint64_t magnitude(int64_t value) {
    return value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
}

// True when every path coordinate, moved by up to `reach`, stays inside the library's range;
// beyond it the library's rounding of new vertices is not defined.
bool within_range(const Paths& paths, uint64_t reach) {
    if (reach > clipper_range) return false;
    uint64_t limit = clipper_range - reach;
    for (const Path& path : paths)
        for (const IntPoint& p : path)
            if (magnitude(p.X) > limit || magnitude(p.Y) > limit) return false;
    return true;
}

// How far an offset by `distance` can move a vertex: a mitred corner reaches the miter limit.
uint64_t offset_reach(int64_t distance) {
    uint64_t d = magnitude(distance);
    if (d > clipper_range / 8) return clipper_range + 1;
    return d * uint64_t(offset_miter_limit + 1.0);
}

// Fewer than three distinct points (after dropping repeats, the closing one included).
bool degenerate(const Path& path) {
    size_t distinct = 0;
    for (size_t i = 0; i < path.size() && distinct < 4; ++i)
        if (i == 0 || path[i] != path[i - 1]) ++distinct;
    if (distinct == 4) return false;
    if (distinct > 1 && path.front() == path.back()) --distinct;
    return distinct < 3;
}

// Adds the paths as closed polygons. The clipping library drops closed paths of fewer than three
// points, while a growing offset should still widen a segment or a point into a box (or a disc
// with round joins), whose ends then reverse at a 180 degree join: those paths go in as open
// paths with squared or round ends, which give that shape. A shrinking offset removes them.
void add_offset_paths(ClipperLib::ClipperOffset& offsetter, const Paths& paths, ClipperLib::JoinType join,
                      double delta) {
    for (const Path& path : paths) {
        if (!degenerate(path)) {
            offsetter.AddPath(path, join, ClipperLib::etClosedPolygon);
        } else if (delta > 0 && !path.empty()) {
            offsetter.AddPath(path, join, join == ClipperLib::jtRound ? ClipperLib::etOpenRound : ClipperLib::etOpenSquare);
        }
    }
}

std::vector<Polygon> tree_to_polygons(const PolyTree& tree) {
    std::vector<Polygon> result;
    // The nodes, holes included, bound the count of polygons.
    result.reserve(size_t(std::max(tree.Total(), 0)));
    for (const PolyNode* child : tree.Childs) polygons_from_tree(*child, result);
    return result;
}

// Arc tolerance of round joins: the configured tolerance, raised for huge distances so that a
// full turn takes at most `max_arc_steps` chords. The chord count of a round join grows as
// sqrt(distance / tolerance), which at distances of 1e16 database units makes millions of points
// per corner; 4096 chords per turn keep the sagitta below 3e-7 of the distance (1 - cos(pi/4096)),
// far below what a drawing at that scale can show, and every distance below about 1.7e9 times
// the tolerance keeps exactly the configured tolerance.
constexpr double max_arc_steps = 4096.0;

double arc_tolerance(int64_t distance) {
    const double tolerance = double(config.tolerance);
    const double floor = std::fabs(double(distance)) * (1.0 - std::cos(3.141592653589793 / max_arc_steps));
    return floor > tolerance ? floor : tolerance;
}

// The library's offset of the paths, swept in the direction it walks fastest. Throws the library's
// exception for coordinates outside its range.
void offset_tree(Paths paths, int64_t distance, bool round_joins, PolyTree& tree) {
    ClipperLib::ClipperOffset offsetter(offset_miter_limit, arc_tolerance(distance));
    const int turn = cheapest_sweep_turn(paths, double(distance));
    turn_quarters(paths, turn);
    add_offset_paths(offsetter, paths, round_joins ? ClipperLib::jtRound : ClipperLib::jtMiter,
                     double(distance));
    offsetter.Execute(tree, double(distance));
    turn_quarters(tree, (4 - turn) % 4);
}

std::vector<Polygon> offset_paths(Paths paths, int64_t distance, bool round_joins,
                                  ErrorHandler& error) {
    if (!within_range(paths, offset_reach(distance))) {
        error.error(std::string("Polygon offset failed: ") + out_of_range_text + ".");
        return {};
    }
    try {
        PolyTree tree;
        offset_tree(std::move(paths), distance, round_joins, tree);
        return tree_to_polygons(tree);
    } catch (const ClipperLib::clipperException&) {
        error.error(std::string("Polygon offset failed: ") + out_of_range_text + ".");
    }
    return {};
}

std::vector<Polygon> heal_paths(Paths paths, int64_t size, ErrorHandler& error) {
    if (!within_range(paths, offset_reach(size))) {
        error.error(std::string("Polygon heal failed: ") + out_of_range_text + ".");
        return {};
    }
    try {
        // Arc tolerance 0 selects the library's own rule; mitred joins do not use it anyway.
        ClipperLib::ClipperOffset offsetter(offset_miter_limit, 0.0);
        const double half = double(size) * -0.5;
        const int turn = cheapest_sweep_turn(paths, half);
        turn_quarters(paths, turn);
        offsetter.AddPaths(paths, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
        offsetter.Execute(paths, half);
        offsetter.Clear();
        offsetter.AddPaths(paths, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
        offsetter.Execute(paths, double(size));
        offsetter.Clear();
        offsetter.AddPaths(paths, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
        PolyTree tree;
        offsetter.Execute(tree, half);
        turn_quarters(tree, (4 - turn) % 4);
        return tree_to_polygons(tree);
    } catch (const ClipperLib::clipperException&) {
        error.error(std::string("Polygon heal failed: ") + out_of_range_text + ".");
    }
    return {};
}

// Convex rings of fewer vertices stay with the library: its union of their outline costs little
// (a few milliseconds at 256 vertices, whatever the distance), and everyday shapes keep exactly
// the vertices, ring starts and order the library gives them. From here on an inset close to the
// inradius costs the library a tenth of a second and more, growing quadratically.
constexpr size_t direct_inset_vertices = 512;

// Vertices of the pockets and holes of a polygon split at its hull.
size_t library_share(const Polygon& polygon, const HullSplit& split) {
    size_t count = 0;
    for (const Ring& pocket : split.pockets) count += pocket.size();
    for (const Ring& hole : polygon.holes) count += hole.size();
    return count;
}

// Rings whose hull holds at least this many times the vertices of their pockets and holes take
// the inset by their hull.
constexpr size_t hull_share = 4;

// An inset by more than the hull's area over its perimeter (at least half the hull's inradius,
// which lies between the two and twice that) is where the library's union of the returns to
// every hull vertex grows quadratic; shallower insets keep the library's own vertices.
bool deep_inset(const Ring& hull, int64_t distance) {
    double perimeter = 0;
    for (size_t i = 0; i < hull.size(); ++i) {
        const IntVec2& a = hull[i];
        const IntVec2& b = hull[(i + 1) % hull.size()];
        perimeter += std::hypot(double(b[0] - a[0]), double(b[1] - a[1]));
    }
    return -double(distance) * perimeter >= std::fabs(exact_polygon_area(hull).to_double());
}

// How much closer than the distance the library's inset of a ring may come to a line through an
// edge of its hull: the chords of its round joins cut their arcs by up to 2.25 times the arc
// tolerance it takes (a chord spans at most one and a half of its steps), and its points are
// rounded. Every point nearer than that lies nearer to an edge or a vertex of the ring.
int64_t hull_slack(int64_t distance) {
    const double tolerance = std::min(arc_tolerance(distance), -0.25 * double(distance));
    return int64_t(std::ceil(2.25 * tolerance)) + 2;
}

// The hull inset with the edges flagged in `loose` moved in by the slack less.
Ring hull_core(const HullSplit& split, const std::vector<bool>& loose, int64_t distance) {
    const int64_t slack = hull_slack(distance);
    std::vector<int64_t> distances(split.hull.size());
    for (size_t i = 0; i < distances.size(); ++i) distances[i] = loose[i] ? -distance - slack : -distance;
    return inset_convex_ring(split.hull, distances);
}

// The inset of a polygon whose hull holds most of its vertices (a sector drawn with its centre, a
// convex ring with a few dents): what is left of the hull, inset directly, less what the pockets
// between hull and ring and the polygon's holes cover once grown by the distance. The library's
// union of the raw outline would instead meet the returns to every hull vertex, which cross one
// another more and more as the inset nears the inradius. The library grows the pockets and holes
// as holes of a box round the polygon, running the way they run in the polygon once it runs
// counter-clockwise (as the library turns it), so its joins there take the same points as in the
// polygon. The hull edges over pockets are no edges of the polygon: the ring under them, grown,
// bounds the region there, so they move in by the slack less. Beside a dent shallower than the
// library's chords, its region reaches up to the slack past the lines of the neighbouring hull
// edges, where the direct inset (like the exact one) ends. Appends the pieces left to `result`.
void inset_by_hull(const Polygon& polygon, const HullSplit& split, int64_t distance, bool round_joins,
                   std::vector<Polygon>& result, ErrorHandler& error) {
    const Ring core = hull_core(split, split.lids, distance);
    if (core.empty()) return;
    // The box's own inset keeps a unit round the polygon.
    const IntBox box = bounds_of_points(polygon.vertices);
    const int64_t margin = 1 - distance;
    Paths paths{{IntPoint(box.min[0] - margin, box.min[1] - margin), IntPoint(box.max[0] + margin, box.min[1] - margin),
                 IntPoint(box.max[0] + margin, box.max[1] + margin), IntPoint(box.min[0] - margin, box.max[1] + margin)}};
    for (const Ring& pocket : split.pockets) paths.push_back(to_path(pocket));
    for (const Ring& hole : polygon.holes) {
        paths.push_back(to_path(hole));
        if (split.reversed) std::reverse(paths.back().begin(), paths.back().end());
    }
    try {
        PolyTree grown;
        offset_tree(std::move(paths), distance, round_joins, grown);
        Paths outside;
        ClipperLib::PolyTreeToPaths(grown, outside);
        ClipperLib::Clipper clipper;
        clipper.AddPaths(outside, ClipperLib::ptSubject, true);
        clipper.AddPath(to_path(core), ClipperLib::ptClip, true);
        PolyTree tree;
        clipper.Execute(ClipperLib::ctIntersection, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
        for (const PolyNode* child : tree.Childs) polygons_from_tree(*child, result);
    } catch (const ClipperLib::clipperException&) {
        error.error(std::string("Polygon offset failed: ") + out_of_range_text + ".");
    }
}

// A negative offset of merged polygons. The clipping library unites its raw offset outline, which
// for an inset returns to every vertex of the ring; with an inset close to the inradius of a ring
// of many vertices those returns cross most other edges and the union takes quadratic time. A
// convex ring of many vertices without holes is inset directly as the intersection of its edges'
// half-planes instead; the other polygons go to the library together. The library orders its
// results by where its sweep meets them, not by the polygons it is given, and callers that join
// the offsets of one set at several distances rely on that order: when direct insets sit beside
// other pieces, the library's union of all the (disjoint) pieces puts them in its order.
std::vector<Polygon> inset(const std::vector<Polygon>& merged, int64_t distance, bool round_joins,
                           ErrorHandler& error) {
    // Both roads take the coordinates the library takes.
    Paths paths = to_clipper_paths(merged);
    if (!within_range(paths, offset_reach(distance))) {
        error.error(std::string("Polygon offset failed: ") + out_of_range_text + ".");
        return {};
    }
    // The library's share: the paths of every other polygon (its exterior, then its holes).
    Paths rest;
    std::vector<const Polygon*> convex;
    std::vector<std::pair<const Polygon*, HullSplit>> hulled;
    size_t next = 0;
    for (const Polygon& polygon : merged) {
        const size_t count = 1 + polygon.holes.size();
        HullSplit split;
        if (polygon.vertices.size() < direct_inset_vertices) {
            for (size_t k = 0; k < count; ++k) rest.push_back(std::move(paths[next + k]));
        } else if (polygon.holes.empty() && is_convex_ring(polygon.vertices)) {
            convex.push_back(&polygon);
        } else if (split_at_hull(polygon.vertices, split) &&
                   hull_core(split, std::vector<bool>(split.hull.size(), true), distance).empty()) {
            // Nothing is left of the hull even with every edge moved in by the slack less, so
            // nothing is left of the polygon.
        } else if (split.hull.size() >= direct_inset_vertices &&  // empty when the ring did not split
                   hull_share * library_share(polygon, split) <= split.hull.size() &&
                   deep_inset(split.hull, distance)) {
            hulled.emplace_back(&polygon, std::move(split));
        } else {
            for (size_t k = 0; k < count; ++k) rest.push_back(std::move(paths[next + k]));
        }
        next += count;
    }
    std::vector<Polygon> result;
    if (!rest.empty()) result = offset_paths(std::move(rest), distance, round_joins, error);
    const size_t library_pieces = result.size();
    for (const Polygon* polygon : convex) {
        Ring ring = inset_convex_ring(polygon->vertices, -distance);
        // The constructor snaps to the grid and drops repeated points, as for the library's rings.
        if (!ring.empty()) result.emplace_back(std::move(ring));
    }
    for (const auto& [polygon, split] : hulled) inset_by_hull(*polygon, split, distance, round_joins, result, error);
    if (result.size() > 1 && result.size() > library_pieces)
        return merge_polygons(result.cbegin(), result.cend(), error);
    return result;
}

// The boolean library links polygons whose boxes come within this many units of each other
// along both axes into one problem; polygons further apart it solves apart.
constexpr int64_t union_separation = 2;
// Coordinates within this magnitude keep the convexity test's differences in range.
constexpr int64_t apart_coordinate_limit = int64_t(1) << 61;

// Rings of more vertices than this go to the library: `clear_of_its_edges` compares every vertex
// with every edge.
constexpr size_t clearance_vertices = 64;

// Whether every vertex of the strictly convex counter-clockwise ring lies more than two units
// from the line of each edge it is not an end of. The library splits an edge at every vertex
// whose unit square the edge passes through (within sqrt(2) of the vertex); a sliver or a sharp
// tip narrower than that comes back with vertices lost. The distance cross / |e| is compared in
// double with a margin far above its rounding, so that a ring passes only when it surely is clear.
// The test in integers of type `Wide`, which must hold the cross products of the ring's differences.
template <class Wide>
bool clear_of_its_edges_in(const Ring& ring) {
    const size_t n = ring.size();
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& a = ring[i];
        const IntVec2& b = ring[(i + 1) % n];
        const Wide ex = Wide(b[0]) - a[0], ey = Wide(b[1]) - a[1];
        const double length = std::hypot(double(ex), double(ey));
        for (size_t k = 2; k < n; ++k) {
            const IntVec2& v = ring[(i + k) % n];
            const Wide cross = ex * (Wide(v[1]) - a[1]) - ey * (Wide(v[0]) - a[0]);
            if (!(double(cross) > 2.01 * length)) return false;
        }
    }
    return true;
}

// In 64 bits where that is exact: the values, and their rounding to double, are those of the
// 128-bit computation.
bool clear_of_its_edges(const Ring& ring) {
    return narrow_ring(ring) ? clear_of_its_edges_in<int64_t>(ring) : clear_of_its_edges_in<__int128>(ring);
}

// The greatest point in x, then y: where the boolean library closes a ring it hands out.
size_t closing_index(const Ring& ring) {
    size_t best = 0;
    for (size_t i = 1; i < ring.size(); ++i)
        if (ring[i][0] > ring[best][0] || (ring[i][0] == ring[best][0] && ring[i][1] > ring[best][1])) best = i;
    return best;
}

const Polygon* operand_address(const Polygon& polygon) { return &polygon; }
const Polygon* operand_address(const std::shared_ptr<Polygon>& polygon) { return polygon.get(); }

std::vector<Polygon> library_union(const std::vector<Polygon>& polygons) { return boolean(polygons, {}, BooleanUnion); }
std::vector<Polygon> library_union(const std::vector<std::shared_ptr<Polygon>>& polygons) {
    return boolean_shared(polygons, {}, BooleanUnion);
}

// The polygons of the operand, empty shares left out.
template <class Polygons>
std::vector<const Polygon*> operand_pieces(const Polygons& polygons) {
    std::vector<const Polygon*> pieces;
    pieces.reserve(polygons.size());
    for (const auto& polygon : polygons)
        if (const Polygon* piece = operand_address(polygon)) pieces.push_back(piece);
    return pieces;
}

// The union of the polygons through `union_of_apart_convex` where it applies, else the library's.
template <class Polygons>
std::vector<Polygon> merged_operands(const Polygons& polygons) {
    std::vector<Polygon> result;
    if (union_of_apart_convex(operand_pieces(polygons), result)) return result;
    return library_union(polygons);
}

// The rings `union_of_apart_convex` hands out, in its order: `emit` gets each polygon's exterior
// and the index of its closing point, where the ring handed out ends. False, nothing emitted, when
// the polygons are not all apart convex rings.
template <class Emit>
bool each_apart_convex_ring(const std::vector<const Polygon*>& polygons, Emit&& emit) {
    const size_t count = polygons.size();
    std::vector<IntBox> boxes(count);
    for (size_t i = 0; i < count; ++i) {
        const Polygon& polygon = *polygons[i];
        if (!polygon.holes.empty() || polygon.vertices.size() < 3) return false;
        for (const IntVec2& p : polygon.vertices)
            if (magnitude(p[0]) > uint64_t(apart_coordinate_limit) || magnitude(p[1]) > uint64_t(apart_coordinate_limit))
                return false;
        if (polygon.vertices.size() > clearance_vertices || !is_strictly_convex_ring(polygon.vertices) ||
            !clear_of_its_edges(polygon.vertices))
            return false;
        boxes[i] = bounds_of_points(polygon.vertices);
    }
    // A sweep in x over the boxes that still reach the sweep position: any two near along both
    // axes, or more comparisons than a multiple of the count, and the library decides.
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t u, size_t v) { return boxes[u].min[0] < boxes[v].min[0]; });
    std::vector<size_t> active;
    size_t budget = 64 * count;
    for (size_t i : order) {
        const IntBox& box = boxes[i];
        if (active.size() > budget) return false;
        budget -= active.size();
        size_t kept = 0;
        for (size_t j : active) {
            const IntBox& other = boxes[j];
            if (box.min[0] - other.max[0] > union_separation) continue;  // behind the sweep for good
            if (boolean_roads::near(box.min[1], box.max[1], other.min[1], other.max[1], union_separation))
                return false;
            active[kept++] = j;
        }
        active.resize(kept);
        active.push_back(i);
    }
    // Each ring as the library hands it out alone: counter-clockwise as it is, ending at its
    // closing point; in order of those points.
    std::vector<size_t> closing(count);
    std::vector<size_t> closing_order(count);
    for (size_t i = 0; i < count; ++i) {
        closing[i] = closing_index(polygons[i]->vertices);
        closing_order[i] = i;
    }
    auto point = [&](size_t i) -> const IntVec2& { return polygons[i]->vertices[closing[i]]; };
    std::sort(closing_order.begin(), closing_order.end(), [&](size_t u, size_t v) {
        const IntVec2& a = point(u);
        const IntVec2& b = point(v);
        return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]);
    });
    for (size_t i : closing_order) emit(polygons[i]->vertices, closing[i]);
    return true;
}

// The ring from the point after `last` round to `last`, snapped to the grid without repeated
// points (as `snap_ring` then `remove_repeated_points` leave it), as a library path.
Path snapped_path_ending_at(const Ring& ring, size_t last, int64_t grid) {
    Path path;
    path.reserve(ring.size());
    const GridSnapper snap(grid > 0 ? grid : 1);
    const size_t n = ring.size();
    for (size_t k = 1; k <= n; ++k) {
        const IntVec2& p = ring[(last + k) % n];
        const IntPoint q = grid > 0 ? IntPoint(snap(p[0]), snap(p[1])) : IntPoint(p[0], p[1]);
        if (path.empty() || !(q == path.back())) path.push_back(q);
    }
    if (path.size() >= 2 && path.back() == path.front()) path.pop_back();
    return path;
}

// A negative offset of the union of the polygons. Where `union_of_apart_convex` gives that union,
// its rings go to the library as paths straight away (all of them: they are small rings without
// holes), without being made into polygons first.
template <class Polygons>
std::vector<Polygon> offset_of_union(const Polygons& polygons, int64_t distance, bool round_joins,
                                     ErrorHandler& error) {
    const std::vector<const Polygon*> pieces = operand_pieces(polygons);
    const int64_t grid = config.grid;
    Paths paths;
    if (each_apart_convex_ring(pieces, [&](const Ring& ring, size_t last) {
            if (paths.empty()) paths.reserve(pieces.size());
            paths.push_back(snapped_path_ending_at(ring, last, grid));
        }))
        return paths.empty() ? std::vector<Polygon>{} : offset_paths(std::move(paths), distance, round_joins, error);
    return inset(library_union(polygons), distance, round_joins, error);
}

}  // namespace

bool union_of_apart_convex(const std::vector<const Polygon*>& polygons, std::vector<Polygon>& result) {
    std::vector<Polygon> rings;
    const int64_t grid = config.grid;
    if (!each_apart_convex_ring(polygons, [&](const Ring& ring, size_t last) {
            if (rings.empty()) rings.reserve(polygons.size());
            Polygon polygon;
            polygon.vertices.reserve(ring.size());
            polygon.vertices.insert(polygon.vertices.end(), ring.begin() + ptrdiff_t(last + 1), ring.end());
            polygon.vertices.insert(polygon.vertices.end(), ring.begin(), ring.begin() + ptrdiff_t(last + 1));
            snap_ring(polygon.vertices, grid);
            remove_repeated_points(polygon.vertices);
            rings.push_back(std::move(polygon));
        }))
        return false;
    result = std::move(rings);
    return true;
}

Paths to_clipper_paths(const std::vector<Polygon>& polygons) {
    Paths paths;
    size_t count = 0;
    for (const Polygon& polygon : polygons) count += 1 + polygon.holes.size();
    paths.reserve(count);
    for (const Polygon& polygon : polygons) {
        paths.push_back(to_path(polygon.vertices));
        for (const Ring& hole : polygon.holes) paths.push_back(to_path(hole));
    }
    return paths;
}

void to_clipper_paths(const std::shared_ptr<Polygon>& polygon, Paths& paths) {
    if (!polygon) return;
    paths.push_back(to_path(polygon->vertices));
    for (const Ring& hole : polygon->holes) paths.push_back(to_path(hole));
}

void polygons_from_tree(const PolyNode& node, std::vector<Polygon>& output) {
    Ring exterior = to_ring(node.Contour);
    std::vector<Ring> holes;
    holes.reserve(node.Childs.size());
    for (const PolyNode* hole : node.Childs) {
        holes.push_back(to_ring(hole->Contour));
        for (const PolyNode* island : hole->Childs) polygons_from_tree(*island, output);
    }
    // The constructor snaps every ring to the grid and drops repeated points.
    output.emplace_back(std::move(exterior), std::move(holes));
}

std::vector<Polygon> offset(const std::vector<Polygon>& polygons, int64_t distance, bool round_joins,
                            ErrorHandler& error) {
    if (distance == 0) return merged_operands(polygons);
    if (distance < 0) return offset_of_union(polygons, distance, round_joins, error);
    return offset_paths(to_clipper_paths(polygons), distance, round_joins, error);
}

std::vector<Polygon> offset_shared(const std::vector<std::shared_ptr<Polygon>>& polygons,
                                   int64_t distance, bool round_joins, ErrorHandler& error) {
    if (distance == 0) return merged_operands(polygons);
    if (distance < 0) return offset_of_union(polygons, distance, round_joins, error);
    Paths paths;
    for (const auto& polygon : polygons) to_clipper_paths(polygon, paths);
    return offset_paths(std::move(paths), distance, round_joins, error);
}

std::vector<Polygon> heal(const std::vector<Polygon>& polygons, int64_t size, ErrorHandler& error) {
    return heal_paths(to_clipper_paths(polygons), size, error);
}

std::vector<Polygon> heal(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t size,
                          ErrorHandler& error) {
    Paths paths;
    for (const auto& polygon : polygons) to_clipper_paths(polygon, paths);
    return heal_paths(std::move(paths), size, error);
}

std::vector<Polygon> merge_polygons(std::vector<Polygon>::const_iterator first,
                                    std::vector<Polygon>::const_iterator last, ErrorHandler& error) {
    Paths paths;
    for (auto it = first; it != last; ++it) {
        paths.push_back(to_path(it->vertices));
        for (const Ring& hole : it->holes) paths.push_back(to_path(hole));
    }
    try {
        ClipperLib::Clipper clipper;
        clipper.PreserveCollinear(true);
        // Nothing to merge (no path with an area) is an empty result, not a failure.
        if (!clipper.AddPaths(paths, ClipperLib::ptSubject, true)) return {};
        PolyTree tree;
        if (!clipper.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd)) {
            error.error("Polygon merge failed.");
            return {};
        }
        return tree_to_polygons(tree);
    } catch (const ClipperLib::clipperException&) {
        error.error(std::string("Polygon merge failed: ") + out_of_range_text + ".");
    }
    return {};
}

}  // namespace velt
