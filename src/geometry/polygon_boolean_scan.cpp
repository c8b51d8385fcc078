#include "geometry/polygon_boolean_scan.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace velt::boolean_scan {

namespace {

// How many ExhaustiveSearch objects are alive; process-wide, so that it reaches the threads a
// boolean solves its groups on.
std::atomic<int> exhaustive{0};

bool exhaustive_search() { return exhaustive.load(std::memory_order_relaxed) > 0; }

// Coordinates of magnitude up to this keep the cross products of the pruning test within 127 bits.
constexpr long long prune_limit = (1LL << 62) - 1;

bool within_prune_limit(const Point& p) {
    return p.x() >= -prune_limit && p.x() <= prune_limit && p.y() >= -prune_limit && p.y() <= prune_limit;
}

// An edge prepared for the pruning test: a point's grid square [x, x + 1] x [y, y + 1] meets the
// edge only if the point lies in the edge's box (the library's test refuses the others first) and
// the square's corners are not all strictly on one side of the edge's line. The side of a corner is
// the sign of the cross product of the edge's direction with the corner's offset from the edge's
// start; over the four corners that product ranges over [c - |dx| - |dy|, c + |dx| + |dy|] at most,
// c being the product at the point itself, so |c| > |dx| + |dy| puts the whole square on one side.
struct PrunedEdge {
    long long x0, y0, low_y, high_y;
    __int128 dx, dy, reach;

    explicit PrunedEdge(const std::pair<Point, Point>& edge)
        : x0(edge.first.x()),
          y0(edge.first.y()),
          low_y(std::min(edge.first.y(), edge.second.y())),
          high_y(std::max(edge.first.y(), edge.second.y())),
          dx(__int128(edge.second.x()) - edge.first.x()),
          dy(__int128(edge.second.y()) - edge.first.y()) {
        reach = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
    }

    // False only where the library's grid square test is false too.
    bool may_meet(const Point& p) const {
        if (p.y() < low_y || p.y() > high_y) return false;
        __int128 cross = dx * (__int128(p.y()) - y0) - dy * (__int128(p.x()) - x0);
        return cross <= reach && cross >= -reach;
    }
};

}  // namespace

ExhaustiveSearch::ExhaustiveSearch() { ++exhaustive; }

ExhaustiveSearch::~ExhaustiveSearch() { --exhaustive; }

}  // namespace velt::boolean_scan

namespace boost::polygon {

// The library's own search in its first part (every crossing of two edges of the band, and the
// points each edge already gathered in earlier bands), unchanged; the second part, which gives
// every edge the points whose grid square it passes through, prunes before the library's test.
template <>
template <>
void line_intersection<long long>::validate_scan<velt::boolean_scan::EdgeIterator>(
    std::vector<std::set<point_data<long long>>>& intersection_points, velt::boolean_scan::EdgeIterator begin,
    velt::boolean_scan::EdgeIterator end, long long min_y) {
    using velt::boolean_scan::Edge;
    std::vector<Point> pts;
    std::vector<Edge> data(begin, end);
    for (Edge& edge : data)
        if (edge.first.second < edge.first.first) std::swap(edge.first.first, edge.first.second);
    scanline_base<long long>::compute_intersection_pack pack;
    polygon_sort(data.begin(), data.end());
    for (auto outer = data.begin(); outer != data.end(); ++outer) {
        const half_edge& he1 = outer->first;
        pts.push_back(he1.first);
        pts.push_back(he1.second);
        for (const Point& p : intersection_points[outer->second])
            if (p.y() >= min_y) pts.push_back(p);
        bool have_first_y = he1.first.y() >= min_y && he1.second.y() >= min_y;
        for (auto inner = outer; inner != data.end(); ++inner) {
            const half_edge& he2 = inner->first;
            if (!have_first_y && !(he2.first.y() >= min_y && he2.second.y() >= min_y)) continue;
            if (he1 == he2) continue;
            if (std::min(he2.first.x(), he2.second.x()) >= std::max(he1.second.x(), he1.first.x())) break;
            if (he1.first == he2.first || he1.second == he2.second) continue;
            Point intersection;
            if (pack.compute_intersection(intersection, he1, he2)) {
                pts.push_back(intersection);
                intersection_points[inner->second].insert(intersection);
                intersection_points[outer->second].insert(intersection);
            }
        }
    }
    polygon_sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());

    // The edges run in order of their smaller end, so the first point of each edge's x range only
    // moves forward.
    bool prune = !velt::boolean_scan::exhaustive_search() &&
                 std::all_of(pts.begin(), pts.end(), velt::boolean_scan::within_prune_limit);
    auto first = pts.begin();
    for (const Edge& edge : data) {
        const half_edge& he = edge.first;
        Point start = std::min(he.first, he.second);
        Point stop = std::max(he.first, he.second);
        while (first != pts.end() && first->x() < start.x()) ++first;
        std::set<Point>& found = intersection_points[edge.second];
        if (prune) {
            velt::boolean_scan::PrunedEdge pruned(he);
            for (auto p = first; p != pts.end() && p->x() <= stop.x(); ++p)
                if (pruned.may_meet(*p) && scanline_base<long long>::intersects_grid(*p, he)) found.insert(*p);
        } else {
            for (auto p = first; p != pts.end() && p->x() <= stop.x(); ++p)
                if (scanline_base<long long>::intersects_grid(*p, he)) found.insert(*p);
        }
    }
}

}  // namespace boost::polygon
