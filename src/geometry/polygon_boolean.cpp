#include "geometry/polygon_boolean.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <boost/multiprecision/cpp_int.hpp>
#include <boost/polygon/polygon.hpp>

#include "core/config.h"
#include "core/parallel.h"
#include "geometry/polygon_boolean_roads.h"
#include "geometry/polygon_boolean_scan.h"
#include "geometry/primitives.h"

// The scanline of the polygon library compares slopes with products of two coordinate
// differences in an unsigned integer twice as wide as a coordinate, and finds crossing points
// with products of three. With 64-bit coordinates that holds only while every coordinate stays
// within 32 bits. Wider inputs run on a 128-bit coordinate type whose slope products fit in
// 128 unsigned bits and whose crossing points are computed with exact rationals.
using WideCoordinate = __int128;

namespace boost::polygon {

template <>
struct geometry_concept<WideCoordinate> {
    using type = coordinate_concept;
};

template <>
struct coordinate_traits<WideCoordinate> {
    using coordinate_type = WideCoordinate;
    using area_type = long double;
    using manhattan_area_type = WideCoordinate;
    using unsigned_area_type = unsigned __int128;
    using coordinate_difference = WideCoordinate;
    using coordinate_distance = long double;
};

template <>
struct high_precision_type<WideCoordinate> {
    using type = boost::multiprecision::cpp_rational;
};

// Toward zero, as for the built-in types; the library then steps down to the floor itself.
// Crossing points the library keeps lie inside the bounding box of their edges; a quotient beyond
// the 64-bit range comes back just outside it, so that it is rejected as outside those boxes.
template <>
inline WideCoordinate convert_high_precision_type<WideCoordinate>(const boost::multiprecision::cpp_rational& value) {
    boost::multiprecision::cpp_int quotient = numerator(value) / denominator(value);
    constexpr long long high = std::numeric_limits<long long>::max();
    constexpr long long low = std::numeric_limits<long long>::min();
    if (quotient > high) return WideCoordinate(high) + 1;
    if (quotient < low) return WideCoordinate(low) - 1;
    return WideCoordinate(quotient.convert_to<long long>());
}

// The library first estimates a crossing point in long double and keeps the estimate when both edges
// pass through its grid square. Far from the origin the estimate can miss by a unit or more, and long,
// nearly parallel edges share several grid squares around their crossing: split at a square other
// than the one holding their crossing, their pieces cross again, and the scan that computes the
// result then loses regions and leaves rings open. On this road every crossing point is the exact
// one, rounded down to the grid as the library's exact computation does.
template <>
inline bool scanline_base<WideCoordinate>::compute_intersection_pack::compute_lazy_intersection(
    scanline_base<WideCoordinate>::Point& intersection, const scanline_base<WideCoordinate>::half_edge& he1,
    const scanline_base<WideCoordinate>::half_edge& he2, bool projected, bool round_closest) {
    compute_intersection_pack exact;
    return exact.compute_exact_intersection(intersection, he1, he2, projected, round_closest);
}

}  // namespace boost::polygon

namespace velt {

namespace {

namespace bp = boost::polygon;

// Coordinates of magnitude below this run on 64-bit library coordinates, where the library's
// products of two differences (and of the neighbouring grid points it probes) fit 64 bits.
constexpr int64_t narrow_limit = (int64_t(1) << 31) - 4;

struct Bounds {
    int64_t min_x = std::numeric_limits<int64_t>::max();
    int64_t min_y = std::numeric_limits<int64_t>::max();
    int64_t max_x = std::numeric_limits<int64_t>::min();
    int64_t max_y = std::numeric_limits<int64_t>::min();

    void add(const Ring& ring) {
        for (const IntVec2& p : ring) {
            min_x = std::min(min_x, p[0]);
            max_x = std::max(max_x, p[0]);
            min_y = std::min(min_y, p[1]);
            max_y = std::max(max_y, p[1]);
        }
    }
    void add(const Polygon& polygon) {
        add(polygon.vertices);
        for (const Ring& hole : polygon.holes) add(hole);
    }
    void add(const Bounds& other) {
        min_x = std::min(min_x, other.min_x);
        max_x = std::max(max_x, other.max_x);
        min_y = std::min(min_y, other.min_y);
        max_y = std::max(max_y, other.max_y);
    }
    bool empty() const { return min_x > max_x; }
};

// Midpoint of [low, high] without overflow.
int64_t middle(int64_t low, int64_t high) { return int64_t((__int128(low) + __int128(high)) / 2); }

// Where the operands are centred for the 64-bit road: every coordinate minus `shift` stays below
// narrow_limit. False when their extent is too large for it.
bool narrow_shift(const Bounds& bounds, IntVec2& shift) {
    shift = {0, 0};
    if (bounds.empty()) return true;
    auto fits = [](int64_t low, int64_t high) { return low > -narrow_limit && high < narrow_limit; };
    if (fits(bounds.min_x, bounds.max_x) && fits(bounds.min_y, bounds.max_y)) return true;
    if (__int128(bounds.max_x) - bounds.min_x >= 2 * __int128(narrow_limit) - 2 ||
        __int128(bounds.max_y) - bounds.min_y >= 2 * __int128(narrow_limit) - 2)
        return false;
    shift = {middle(bounds.min_x, bounds.max_x), middle(bounds.min_y, bounds.max_y)};
    return true;
}

// Rounds of splitting that settle the pieces of operands whose pieces cross (see Operation::settle).
constexpr int settle_rounds = 64;

// Runs the library on one coordinate type; points go in minus `shift` and come back plus it
// (exact: the library's results are translation invariant on the integer grid).
template <class Coordinate>
class Operation {
public:
    using LibraryPoint = bp::point_data<Coordinate>;
    using LibraryPolygon = bp::polygon_with_holes_data<Coordinate>;
    using LibraryRing = bp::polygon_data<Coordinate>;
    using LibrarySet = bp::polygon_set_data<Coordinate>;

    explicit Operation(IntVec2 shift) : shift_(shift) {}

    void insert(LibrarySet& set, const Polygon& polygon) const {
        LibraryPolygon library;
        std::vector<LibraryPoint> outer = points(polygon.vertices);
        library.set(outer.begin(), outer.end());
        if (!polygon.holes.empty()) {
            std::vector<LibraryRing> holes;
            holes.reserve(polygon.holes.size());
            for (const Ring& hole : polygon.holes) {
                std::vector<LibraryPoint> ring = points(hole);
                holes.emplace_back(ring.begin(), ring.end());
            }
            library.set_holes(holes.begin(), holes.end());
        }
        set.insert(library);
    }

    // The result polygons, and for each the last point of its exterior in the library's scan order
    // (x, then y): the point where the library closes the polygon and hands it out.
    std::vector<Polygon> run(LibrarySet& a, LibrarySet& b, int operation, std::vector<IntVec2>* closing = nullptr) const {
        if (operation < BooleanUnion || operation > BooleanXor) return {};
        std::vector<LibraryPolygon> output;
        if (!form(apply(a, b, operation), output)) {
            // The library's pieces crossed each other and the scan's result does not close: the
            // operation runs again on pieces that cross nowhere but at their ends. Should even that
            // not close, no result can be formed: an error, rather than an empty or partial result.
            settle(a, b);
            if (!form(apply(a, b, operation), output))
                throw std::runtime_error("Boolean operation failed: the boundary of the result does not close.");
        }
        int64_t grid = config.grid;
        std::vector<Polygon> polygons;
        polygons.reserve(output.size());
        if (closing) closing->reserve(closing->size() + output.size());
        for (const LibraryPolygon& library : output) {
            if (closing) closing->push_back(last_point(library.begin(), library.end()));
            Polygon polygon;
            polygon.vertices = ring(library.begin(), library.end(), grid);
            for (auto hole = library.begin_holes(); hole != library.end_holes(); ++hole)
                polygon.holes.push_back(ring(hole->begin(), hole->end(), grid));
            polygons.push_back(std::move(polygon));
        }
        return polygons;
    }

private:
    using Formation = bp::polygon_arbitrary_formation<Coordinate>;
    using HalfEdge = std::pair<LibraryPoint, LibraryPoint>;

    // The library's boolean of the two sets; `operation` is one of the four codes.
    static LibrarySet apply(const LibrarySet& a, const LibrarySet& b, int operation) {
        using namespace boost::polygon::operators;
        LibrarySet result;
        switch (operation) {
            case BooleanUnion: result = a | b; break;
            case BooleanIntersection: result = a & b; break;
            case BooleanDifference:
                result = a;
                result -= b;
                break;
            default: result = a ^ b; break;
        }
        return result;
    }

    // The library's extraction with holes, done here as the library does it, so that its input can
    // be checked first: the boundary of a region passes through each of its points an even number
    // of times, and where the scan's result breaks that (its edge order failed on pieces that cross
    // each other) the formation would follow a missing partner. False then, with `output` unchanged.
    static bool form(const LibrarySet& result, std::vector<LibraryPolygon>& output) {
        using VertexHalfEdge = typename Formation::vertex_half_edge;
        result.clean();
        std::vector<VertexHalfEdge> data;
        data.reserve(2 * result.size());
        for (auto it = result.begin(); it != result.end(); ++it) {
            data.push_back(VertexHalfEdge(it->first.first, it->first.second, it->second));
            data.push_back(VertexHalfEdge(it->first.second, it->first.first, -1 * it->second));
        }
        bp::polygon_sort(data.begin(), data.end());
        for (size_t i = 0; i < data.size();) {
            size_t j = i + 1;
            while (j < data.size() && data[j].pt == data[i].pt) ++j;
            if ((j - i) % 2 != 0) return false;
            i = j;
        }
        Formation formation(false);
        formation.scan(output, data.begin(), data.end());
        return true;
    }

    // Replaces the edges of both operands by the library's pieces of them, split again and again
    // until the library's splitting finds no new point: the pieces then cross nowhere but at shared
    // ends, which the library's scan needs. Each round only splits (the pieces' ends are grid points
    // within the operands' box), so the rounds end; a limit keeps the work bounded all the same.
    [[gnu::cold, gnu::noinline]] static void settle(LibrarySet& a, LibrarySet& b) {
        using Edge = std::pair<HalfEdge, std::pair<int, int>>;  // edge, (operand, count)
        std::vector<Edge> edges, pieces;
        for (auto it = a.begin(); it != a.end(); ++it) edges.push_back({it->first, {0, it->second}});
        for (auto it = b.begin(); it != b.end(); ++it) edges.push_back({it->first, {1, it->second}});
        std::sort(edges.begin(), edges.end());
        for (int round = 0; round < settle_rounds; ++round) {
            pieces.clear();
            bp::line_intersection<Coordinate>::validate_scan(pieces, edges.begin(), edges.end());
            std::sort(pieces.begin(), pieces.end());
            const bool settled = pieces == edges;
            edges.swap(pieces);
            if (settled) break;
        }
        a.clear();
        b.clear();
        for (const Edge& edge : edges) (edge.second.first ? b : a).insert_clean({edge.first, edge.second.second});
    }

    std::vector<LibraryPoint> points(const Ring& ring) const {
        std::vector<LibraryPoint> result;
        result.reserve(ring.size());
        for (const IntVec2& p : ring)
            result.emplace_back(Coordinate(Coordinate(p[0]) - shift_[0]), Coordinate(Coordinate(p[1]) - shift_[1]));
        return result;
    }

    template <class Iterator>
    IntVec2 last_point(Iterator begin, Iterator end) const {
        IntVec2 last{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()};
        for (Iterator it = begin; it != end; ++it) {
            IntVec2 p{int64_t(bp::x(*it) + shift_[0]), int64_t(bp::y(*it) + shift_[1])};
            if (p[0] > last[0] || (p[0] == last[0] && p[1] > last[1])) last = p;
        }
        return last;
    }

    // Each vertex once: a ring returned closed loses its repeated first point.
    template <class Iterator>
    Ring ring(Iterator begin, Iterator end, int64_t grid) const {
        Ring result;
        for (Iterator it = begin; it != end; ++it)
            result.push_back({int64_t(bp::x(*it) + shift_[0]), int64_t(bp::y(*it) + shift_[1])});
        if (result.size() >= 2 && result.front() == result.back()) result.erase(result.begin());
        snap_ring(result, grid);
        remove_repeated_points(result);
        return result;
    }

    IntVec2 shift_;
};

// An operand polygon, its bounding box, its place in the operands and its operand.
struct Piece {
    const Polygon* polygon;
    Bounds box;
    size_t index;
    bool second;
};

// Boxes further apart than this along an axis hold polygons that the library solves independently:
// its crossing points lie inside the boxes of their edges, so edges on either side of such a gap
// never meet.
constexpr int64_t separation = 2;

// Union-find over piece positions.
struct Groups {
    std::vector<size_t> parent;
    explicit Groups(size_t count) : parent(count) {
        for (size_t i = 0; i < count; ++i) parent[i] = i;
    }
    size_t find(size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    }
    void join(size_t i, size_t j) {
        i = find(i);
        j = find(j);
        if (i != j) parent[std::max(i, j)] = std::min(i, j);
    }
};

// Orders the pieces group by group and records where each group ends. A group holds the pieces
// linked by chains of pairs that may interact in the library: pairs whose boxes come within
// `separation` of each other and whose edges or rings do (`may_interact`). A sweep in x keeps the
// boxes that still reach the sweep position; when that comparison work grows beyond a multiple of
// the piece count (inputs that overlap everywhere), all pieces stay one group. Once the edge and
// ring tests have spent a multiple of the vertex count, the remaining pairs of near boxes join
// untested.
void split(std::vector<Piece>& pieces, std::vector<size_t>& ends) {
    size_t count = pieces.size();
    ends.clear();
    if (count < 2) {
        ends.push_back(count);
        return;
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& u, const Piece& v) { return u.box.min_x < v.box.min_x; });
    Groups groups(count);
    size_t work = 0;
    for (const Piece& piece : pieces) work += 256 * boolean_roads::vertex_count(*piece.polygon);
    auto link = [&](size_t i, size_t j) {
        if (groups.find(i) == groups.find(j)) return;
        const Bounds& u = pieces[i].box;
        const Bounds& v = pieces[j].box;
        if (boolean_roads::may_interact(*pieces[i].polygon, IntBox{{u.min_x, u.min_y}, {u.max_x, u.max_y}},
                                        *pieces[j].polygon, IntBox{{v.min_x, v.min_y}, {v.max_x, v.max_y}},
                                        separation, work))
            groups.join(i, j);
    };
    std::vector<size_t> active;
    size_t budget = 64 * count;
    for (size_t i = 0; i < count; ++i) {
        const Bounds& box = pieces[i].box;
        size_t kept = 0;
        for (size_t k = 0; k < active.size(); ++k) {
            const Bounds& other = pieces[active[k]].box;
            if (__int128(box.min_x) - other.max_x > separation) continue;  // behind the sweep for good
            active[kept++] = active[k];
            if (boolean_roads::near(box.min_y, box.max_y, other.min_y, other.max_y, separation)) link(active[k], i);
        }
        if (active.size() > budget) {
            ends.push_back(count);
            return;
        }
        budget -= active.size();
        active.resize(kept);
        active.push_back(i);
    }
    std::vector<size_t> root(count);
    for (size_t i = 0; i < count; ++i) root[i] = groups.find(i);
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t u, size_t v) {
        return root[u] < root[v] || (root[u] == root[v] && pieces[u].index < pieces[v].index);
    });
    std::vector<Piece> sorted;
    sorted.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        if (k > 0 && root[order[k]] != root[order[k - 1]]) ends.push_back(k);
        sorted.push_back(pieces[order[k]]);
    }
    ends.push_back(count);
    pieces.swap(sorted);
}

// Union operands that lie deep inside another operand change nothing in the library's union. The
// library rounds every crossing point (and keeps every vertex) on the unit grid and splits each
// edge at every such point whose unit square the edge passes through; the pieces then meet only at
// those points. The points that a polygon P inside another polygon Q adds, its vertices and its
// crossings, lie within a unit of P's edges, so more than `cover_margin` - 1 units inside Q. The
// union's boundary lies outside Q's interior and, rounded, within a unit or two of where it runs
// unrounded, so its pieces neither pass through those points nor change when they go: with P or
// without it the library keeps the same boundary pieces, and makes the same rings from them, while
// everything inside Q stays covered. The library counts every ring with its orientation, so a
// ring running the other way takes away cover: only unions whose pieces are all simple convex rings
// without holes, all running the same way, take this road (every point is then covered once per
// piece around it); the margin is measured exactly from Q's edge lines.
constexpr int64_t cover_margin = 8;

// +1 or -1 for a strictly convex simple ring running counter-clockwise or clockwise: every turn
// the same way (no repeated points, no straight vertices) and a single revolution, which the two
// changes of direction along x of a convex ring tell (a ring winding round twice has four). 0
// otherwise. Differences of 64-bit coordinates are taken in 128 bits.
int convex_ring_sign(const Ring& ring) {
    const size_t n = ring.size();
    if (n < 3) return 0;
    int sign = 0;
    int x_changes = 0;
    int last_dx = 0;
    int first_dx = 0;
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& a = ring[i];
        const IntVec2& b = ring[(i + 1) % n];
        const IntVec2& c = ring[(i + 2) % n];
        const __int128 e1x = __int128(b[0]) - a[0], e1y = __int128(b[1]) - a[1];
        const __int128 e2x = __int128(c[0]) - b[0], e2y = __int128(c[1]) - b[1];
        if (e1x == 0 && e1y == 0) return 0;
        // Edges of up to 2^64 in each coordinate: their products fit 128 bits, not their difference;
        // the comparison decides the sign without forming it.
        const __int128 left = e1x * e2y, right = e1y * e2x;
        const int turn = left > right ? 1 : (left < right ? -1 : 0);
        if (turn == 0 || (sign != 0 && turn != sign)) return 0;
        sign = turn;
        const int dx = e1x > 0 ? 1 : (e1x < 0 ? -1 : 0);
        if (dx != 0) {
            if (first_dx == 0) first_dx = dx;
            if (last_dx != 0 && dx != last_dx) ++x_changes;
            last_dx = dx;
        }
    }
    if (last_dx != first_dx) ++x_changes;
    return x_changes == 2 ? sign : 0;
}

// Whether every vertex of `inner` lies more than cover_margin inside the convex ring `outer` of
// orientation `sign`, whose coordinates differ by less than 2^32 from inner's. Exact: a vertex at
// signed distance cross / |e| from the line of edge e lies deep enough when cross > 0 and
// cross^2 > cover_margin^2 |e|^2, compared in 256 bits (cross reaches 2^65).
bool deep_inside(const Ring& inner, const Ring& outer, int sign) {
    using Wide = boost::multiprecision::int256_t;
    const size_t n = outer.size();
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& a = outer[i];
        const IntVec2& b = outer[(i + 1) % n];
        const __int128 ex = __int128(b[0]) - a[0], ey = __int128(b[1]) - a[1];
        const Wide needed = Wide(cover_margin * cover_margin) * (Wide(ex) * Wide(ex) + Wide(ey) * Wide(ey));
        for (const IntVec2& v : inner) {
            const Wide cross = Wide(ex) * Wide(__int128(v[1]) - a[1]) - Wide(ey) * Wide(__int128(v[0]) - a[0]);
            const Wide inward = sign > 0 ? cross : Wide(-cross);
            if (inward <= 0 || inward * inward <= needed) return false;
        }
    }
    return true;
}

// Drops the union pieces that lie deep inside another piece (see cover_margin). Pieces are visited
// in order of their boxes' left sides, the containers that reach past the visit kept aside; when
// that comparison work grows beyond its budget the remaining pieces are kept.
// A piece is dropped only for a container not dropped before it, so that taking the pieces away
// one by one in that order, each one's container is still there.
void drop_covered(std::vector<Piece>& pieces) {
    const size_t count = pieces.size();
    if (count < 2) return;
    std::vector<int> signs(count);
    std::vector<size_t> containers;
    for (size_t i = 0; i < count; ++i) {
        const Polygon& polygon = *pieces[i].polygon;
        signs[i] = polygon.holes.empty() ? convex_ring_sign(polygon.vertices) : 0;
        if (signs[i] == 0 || signs[i] != signs[0]) return;
        // A library call on rectilinear pieces alone takes the rectilinear road, whose result
        // can differ from the general one's (a box spanning more than 2^31 units); dropping the
        // pieces around a rectangle could send its call there, so no piece may be one.
        if (boolean_roads::rectilinear(polygon)) return;
        containers.push_back(i);
    }
    auto left_of = [&](size_t u, size_t v) { return pieces[u].box.min_x < pieces[v].box.min_x; };
    std::sort(containers.begin(), containers.end(), left_of);
    std::vector<size_t> order = containers;  // the candidates to drop: convex pieces too
    std::vector<bool> dropped(count, false);
    std::vector<size_t> active;
    size_t next = 0;
    // Pieces that overlap everywhere keep most containers in view: there the library's own work
    // grows faster still, and up to a few million box comparisons repay it.
    size_t budget = 64 * count + std::min<size_t>(count * count, size_t(1) << 22);
    for (size_t i : order) {
        const Bounds& box = pieces[i].box;
        const __int128 reach = __int128(box.min_x) - cover_margin;
        while (next < containers.size() && pieces[containers[next]].box.min_x < reach)
            active.push_back(containers[next++]);
        if (active.size() > budget) break;
        budget -= active.size();
        size_t kept = 0;
        bool covered = false;
        for (size_t k = 0; k < active.size(); ++k) {
            const size_t j = active[k];
            const Bounds& other = pieces[j].box;
            if (other.max_x < box.min_x) continue;  // left of this piece and of every later one
            active[kept++] = j;
            if (covered || j == i || dropped[j]) continue;
            if (__int128(other.max_x) - cover_margin <= box.max_x || __int128(other.min_y) + cover_margin >= box.min_y ||
                __int128(other.max_y) - cover_margin <= box.max_y)
                continue;
            covered = deep_inside(pieces[i].polygon->vertices, pieces[j].polygon->vertices, signs[j]);
        }
        active.resize(kept);
        if (covered) dropped[i] = true;
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
        if (!dropped[i]) pieces[kept++] = pieces[i];
    pieces.resize(kept);
}

// Whether a group with (or without) polygons of each operand can give anything.
bool contributes(int operation, bool has_first, bool has_second) {
    if (operation == BooleanIntersection) return has_first && has_second;
    if (operation == BooleanDifference) return has_first;
    return true;
}

// One library call on the pieces [begin, end), in input order. With `roads`, rectilinear pieces on
// 64-bit coordinates take the rectilinear road, which gives the same result.
template <class Coordinate>
std::vector<Polygon> run_pieces(IntVec2 shift, std::vector<Piece>& pieces, size_t begin, size_t end, int operation,
                                std::vector<IntVec2>* closing, bool roads = true) {
    std::sort(pieces.begin() + begin, pieces.begin() + end,
              [](const Piece& u, const Piece& v) { return u.index < v.index; });
    if constexpr (std::is_same_v<Coordinate, long long>) {
        // The rectilinear library loses results beyond 2^30 units from the shifted origin (a lone
        // square of 2.2e9 units came out empty), so the road takes only pieces within it.
        auto within = [&shift](const Bounds& box) {
            constexpr __int128 limit = __int128(1) << 30;
            return __int128(box.min_x) - shift[0] > -limit && __int128(box.max_x) - shift[0] < limit &&
                   __int128(box.min_y) - shift[1] > -limit && __int128(box.max_y) - shift[1] < limit;
        };
        if (roads && std::all_of(pieces.begin() + begin, pieces.begin() + end, [&](const Piece& piece) {
                return within(piece.box) && boolean_roads::rectilinear(*piece.polygon);
            })) {
            std::vector<const Polygon*> first, second;
            for (size_t i = begin; i < end; ++i) (pieces[i].second ? second : first).push_back(pieces[i].polygon);
            std::vector<Polygon> result;
            if (boolean_roads::rectilinear_boolean(first, second, operation, shift, result, closing)) return result;
        }
    }
    Operation<Coordinate> op(shift);
    typename Operation<Coordinate>::LibrarySet sa, sb;
    for (size_t i = begin; i < end; ++i) op.insert(pieces[i].second ? sb : sa, *pieces[i].polygon);
    return op.run(sa, sb, operation, closing);
}

// Groups of fewer vertices than this are solved together with the following ones: a library call
// has a fixed cost that small groups don't repay.
constexpr size_t batch_vertices = 256;
// Above this many vertices in all, batches are solved on several threads.
constexpr size_t parallel_vertices = 2000;

// Solves independent groups of the operands apart and puts their results in the library's order:
// the library hands out each polygon as its scan closes it, at the last exterior point in x, then y,
// and polygons of different groups never close at the same point (a result vertex lies within a
// unit of an edge of its own group, and edges of different groups stay more than `separation` apart).
template <class Coordinate>
std::vector<Polygon> run_grouped(IntVec2 shift, std::vector<Piece>& pieces, int operation) {
    std::vector<size_t> ends;
    split(pieces, ends);
    // A single library call has the call's cores to itself.
    auto run_alone = [&]() {
        boolean_scan::BandWorkers band_workers(cores_for_call());
        return run_pieces<Coordinate>(shift, pieces, 0, pieces.size(), operation, nullptr);
    };
    if (ends.size() <= 1) return run_alone();

    // Batches of whole groups, those that cannot contribute left out.
    std::vector<std::pair<size_t, size_t>> batches;
    size_t total = 0;
    {
        std::vector<Piece> kept;
        kept.reserve(pieces.size());
        size_t first = 0, batch_start = 0, batch_size = 0;
        for (size_t end : ends) {
            bool has_first = false, has_second = false;
            size_t size = 0;
            for (size_t i = first; i < end; ++i) {
                (pieces[i].second ? has_second : has_first) = true;
                size += boolean_roads::vertex_count(*pieces[i].polygon);
            }
            if (contributes(operation, has_first, has_second)) {
                kept.insert(kept.end(), pieces.begin() + first, pieces.begin() + end);
                batch_size += size;
                total += size;
                if (batch_size >= batch_vertices) {
                    batches.push_back({batch_start, kept.size()});
                    batch_start = kept.size();
                    batch_size = 0;
                }
            }
            first = end;
        }
        if (batch_start < kept.size()) batches.push_back({batch_start, kept.size()});
        pieces.swap(kept);
    }
    if (batches.empty()) return {};
    if (batches.size() == 1) return run_alone();

    std::vector<std::vector<Polygon>> results(batches.size());
    std::vector<std::vector<IntVec2>> closings(batches.size());
    auto solve = [&](size_t b) {
        results[b] = run_pieces<Coordinate>(shift, pieces, batches[b].first, batches[b].second, operation, &closings[b]);
    };
    const size_t workers =
        total >= parallel_vertices ? std::min<size_t>({batches.size(), cores_for_call(), 8}) : 1;
    std::atomic<size_t> next{0};
    run_in_parallel(workers, [&]() {
        for (size_t b = next++; b < batches.size(); b = next++) solve(b);
    });

    // Results in order of their closing points; ties only arise within one batch, whose order the
    // stable sort keeps.
    struct Entry {
        IntVec2 closing;
        Polygon* polygon;
    };
    std::vector<Entry> entries;
    for (size_t b = 0; b < batches.size(); ++b)
        for (size_t i = 0; i < results[b].size(); ++i) entries.push_back({closings[b][i], &results[b][i]});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& u, const Entry& v) {
        return u.closing[0] < v.closing[0] || (u.closing[0] == v.closing[0] && u.closing[1] < v.closing[1]);
    });
    std::vector<Polygon> polygons;
    polygons.reserve(entries.size());
    for (Entry& entry : entries) polygons.push_back(std::move(*entry.polygon));
    return polygons;
}

// Picks the coordinate type the operands' extent allows; `grouped` solves independent groups apart.
std::vector<Polygon> run(const std::vector<const Polygon*>& a, const std::vector<const Polygon*>& b, int operation,
                         bool grouped = true) {
    if (operation < 0 || operation > 3) return {};
    Bounds bounds;
    std::vector<Piece> pieces;
    pieces.reserve(a.size() + b.size());
    for (size_t i = 0; i < a.size() + b.size(); ++i) {
        bool second = i >= a.size();
        const Polygon* polygon = second ? b[i - a.size()] : a[i];
        Piece piece{polygon, Bounds(), i, second};
        piece.box.add(*polygon);
        if (piece.box.empty()) continue;  // no points: nothing for the library
        bounds.add(piece.box);
        pieces.push_back(piece);
    }
    IntVec2 shift;
    if (narrow_shift(bounds, shift)) {
        if (!grouped) return run_pieces<long long>(shift, pieces, 0, pieces.size(), operation, nullptr, false);
        if (operation == BooleanUnion) drop_covered(pieces);
        return run_grouped<long long>(shift, pieces, operation);
    }
    if (!grouped) return run_pieces<WideCoordinate>({0, 0}, pieces, 0, pieces.size(), operation, nullptr);
    return run_grouped<WideCoordinate>({0, 0}, pieces, operation);
}

std::vector<const Polygon*> addresses(const std::vector<Polygon>& polygons) {
    std::vector<const Polygon*> result;
    result.reserve(polygons.size());
    for (const Polygon& p : polygons) result.push_back(&p);
    return result;
}

}  // namespace

std::vector<Polygon> boolean(const std::vector<Polygon>& a, const std::vector<Polygon>& b, int operation) {
    return run(addresses(a), addresses(b), operation);
}

std::vector<Polygon> boolean_whole(const std::vector<Polygon>& a, const std::vector<Polygon>& b, int operation) {
    return run(addresses(a), addresses(b), operation, false);
}

std::vector<Polygon> boolean_shared(const std::vector<std::shared_ptr<Polygon>>& a,
                                    const std::vector<std::shared_ptr<Polygon>>& b, int operation) {
    std::vector<const Polygon*> pa, pb;
    pa.reserve(a.size());
    pb.reserve(b.size());
    for (const auto& p : a)
        if (p) pa.push_back(p.get());
    for (const auto& p : b)
        if (p) pb.push_back(p.get());
    return run(pa, pb, operation);
}

std::vector<Polygon> boolean_pair(const Polygon& a, const Polygon& b, int operation) {
    return run({&a}, {&b}, operation);
}

}  // namespace velt
