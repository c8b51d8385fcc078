// The rectilinear road of the polygon boolean: the library's 90-degree polygon sets, whose scan
// skips the slope and crossing work of the general sets, with their result brought to the exact
// rings and order that the general road gives for the same operands.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <boost/polygon/polygon.hpp>

#include "core/config.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_boolean_scan.h"
#include "geometry/polygon_boolean_roads.h"
#include "geometry/primitives.h"

namespace velt::boolean_roads {

namespace {

namespace bp = boost::polygon;

using LibraryPoint = bp::point_data<long long>;
using LibraryPolygon = bp::polygon_with_holes_data<long long>;
using LibraryRing = bp::polygon_data<long long>;

// Rings are checked for self-contact edge pair by edge pair; longer rings take the general road.
constexpr size_t simple_check_limit = 64;

bool before(const IntVec2& u, const IntVec2& v) { return u[0] < v[0] || (u[0] == v[0] && u[1] < v[1]); }

// Closed box of the edge from ring[i] to the next vertex.
IntBox edge_box(const Ring& ring, size_t i) {
    return IntBox::of_point(ring[i]).unite(ring[(i + 1) % ring.size()]);
}

// Whether the axis-parallel edges of non-zero length into and out of `middle` lie on one line and
// point in opposite directions.
bool folds_back(const IntVec2& from, const IntVec2& middle, const IntVec2& to) {
    int axis;  // the coordinate that varies along the line
    if (from[1] == middle[1] && middle[1] == to[1])
        axis = 0;
    else if (from[0] == middle[0] && middle[0] == to[0])
        axis = 1;
    else
        return false;
    return (from[axis] < middle[axis]) != (middle[axis] < to[axis]);
}

// An axis-parallel segment: its line coordinate and its span along the line.
struct Segment {
    int64_t line, low, high;
};

bool segment_before(const Segment& u, const Segment& v) { return u.line < v.line; }

// The input vertices and edges, indexed to find what the general road keeps on a result edge.
// Coordinates are those handed to the library (minus the shift).
struct InputIndex {
    std::vector<IntVec2> by_row;     // vertices as (y, x), sorted
    std::vector<IntVec2> by_column;  // vertices as (x, y), sorted
    std::vector<Segment> vertical;   // x, y span; sorted by x
    std::vector<Segment> horizontal; // y, x span; sorted by y

    // The ring's vertices and edges, minus `shift`.
    void add(const Ring& ring, IntVec2 shift) {
        size_t n = ring.size();
        for (size_t i = 0; i < n; ++i) {
            IntVec2 p{ring[i][0] - shift[0], ring[i][1] - shift[1]};
            IntVec2 q{ring[(i + 1) % n][0] - shift[0], ring[(i + 1) % n][1] - shift[1]};
            by_row.push_back({p[1], p[0]});
            by_column.push_back(p);
            if (p[0] == q[0])
                vertical.push_back({p[0], std::min(p[1], q[1]), std::max(p[1], q[1])});
            else
                horizontal.push_back({p[1], std::min(p[0], q[0]), std::max(p[0], q[0])});
        }
    }
    void reserve(size_t vertices) {
        by_row.reserve(vertices);
        by_column.reserve(vertices);
        vertical.reserve(vertices / 2 + 1);
        horizontal.reserve(vertices / 2 + 1);
    }
    void sort() {
        std::sort(by_row.begin(), by_row.end(), before);
        std::sort(by_column.begin(), by_column.end(), before);
        std::sort(vertical.begin(), vertical.end(), segment_before);
        std::sort(horizontal.begin(), horizontal.end(), segment_before);
    }
};

// A point found inside a result edge: the edge and the coordinate along it.
using Inside = std::pair<size_t, int64_t>;

// Finds where input edges (sorted by line) cross result edges of the other direction strictly
// inside both, sweeping along the result edges: each crossing is a vertex the general road keeps.
void add_crossings(const std::vector<Segment>& edges, const std::vector<size_t>& along,
                   const std::vector<Segment>& across, std::vector<Inside>& found) {
    std::vector<std::pair<int64_t, size_t>> enter, leave;
    enter.reserve(along.size());
    leave.reserve(along.size());
    for (size_t e : along) {
        enter.push_back({edges[e].low, e});
        leave.push_back({edges[e].high, e});
    }
    std::sort(enter.begin(), enter.end());
    std::sort(leave.begin(), leave.end());
    std::set<std::pair<int64_t, size_t>> active;  // result edges whose span holds the sweep inside, by line
    size_t entered = 0, left = 0;
    for (const Segment& input : across) {
        for (; entered < enter.size() && enter[entered].first < input.line; ++entered)
            active.insert({edges[enter[entered].second].line, enter[entered].second});
        for (; left < leave.size() && leave[left].first <= input.line; ++left)
            active.erase({edges[leave[left].second].line, leave[left].second});
        for (auto it = active.upper_bound({input.low, std::numeric_limits<size_t>::max()});
             it != active.end() && it->first < input.high; ++it)
            found.push_back({it->second, input.line});
    }
}

// Brings the library's rings to the general road's form: each closed at its last point in x, then
// y (first point repeated at the end), counter-clockwise for an exterior and clockwise for a hole,
// with every input vertex and every crossing of an input edge that lies inside one of its edges.
// Input edges cross a union's edges only at its corners: an edge of a simple ring crossing a union
// edge would put the ring's inside on both sides of it. `crossings_inside` is false there.
std::vector<Ring> general_form(std::vector<std::pair<Ring, bool>> rings, const InputIndex& index, bool crossings_inside) {
    std::vector<Segment> edges;
    std::vector<size_t> horizontal, vertical;
    for (auto& [corners, hole] : rings) {
        if (corners.size() >= 2 && corners.front() == corners.back()) corners.pop_back();
        __int128 twice_area = 0;
        for (size_t i = 0; i < corners.size(); ++i) {
            const IntVec2& p = corners[i];
            const IntVec2& q = corners[(i + 1) % corners.size()];
            twice_area += __int128(p[0]) * q[1] - __int128(q[0]) * p[1];
        }
        if ((twice_area > 0) == hole) std::reverse(corners.begin(), corners.end());
        for (size_t i = 0; i < corners.size(); ++i) {
            const IntVec2& p = corners[i];
            const IntVec2& q = corners[(i + 1) % corners.size()];
            int axis = p[1] == q[1] ? 0 : 1;  // the coordinate that varies along the edge
            (axis == 0 ? horizontal : vertical).push_back(edges.size());
            edges.push_back({p[1 - axis], std::min(p[axis], q[axis]), std::max(p[axis], q[axis])});
        }
    }
    std::vector<Inside> crossings;
    if (crossings_inside) {
        add_crossings(edges, horizontal, index.vertical, crossings);
        add_crossings(edges, vertical, index.horizontal, crossings);
        std::sort(crossings.begin(), crossings.end());
    }

    std::vector<Ring> result;
    result.reserve(rings.size());
    std::vector<int64_t> inside;
    size_t e = 0, next_crossing = 0;
    for (auto& ring : rings) {
        const Ring& corners = ring.first;
        Ring full;
        full.reserve(corners.size() + 1);
        for (size_t i = 0; i < corners.size(); ++i, ++e) {
            const IntVec2& from = corners[i];
            const IntVec2& to = corners[(i + 1) % corners.size()];
            full.push_back(from);
            const Segment& segment = edges[e];
            int axis = from[1] == to[1] ? 0 : 1;
            inside.clear();
            for (; next_crossing < crossings.size() && crossings[next_crossing].first == e; ++next_crossing)
                inside.push_back(crossings[next_crossing].second);
            const std::vector<IntVec2>& vertices = axis == 0 ? index.by_row : index.by_column;
            for (auto it = std::upper_bound(vertices.begin(), vertices.end(), IntVec2{segment.line, segment.low}, before);
                 it != vertices.end() && (*it)[0] == segment.line && (*it)[1] < segment.high; ++it)
                inside.push_back((*it)[1]);
            if (inside.empty()) continue;
            std::sort(inside.begin(), inside.end());
            inside.erase(std::unique(inside.begin(), inside.end()), inside.end());
            if (from[axis] > to[axis]) std::reverse(inside.begin(), inside.end());
            for (int64_t at : inside) {
                IntVec2 p;
                p[axis] = at;
                p[1 - axis] = segment.line;
                full.push_back(p);
            }
        }
        if (!full.empty()) {
            size_t start = 0;
            for (size_t i = 1; i < full.size(); ++i)
                if (before(full[start], full[i])) start = i;
            std::rotate(full.begin(), full.begin() + start, full.end());
            full.push_back(full.front());
        }
        result.push_back(std::move(full));
    }
    return result;
}

std::vector<LibraryPoint> library_points(const Ring& ring, size_t count) {
    std::vector<LibraryPoint> points;
    points.reserve(count);
    for (size_t i = 0; i < count; ++i) points.emplace_back(ring[i][0], ring[i][1]);
    return points;
}

template <class Iterator>
Ring from_library(Iterator begin, Iterator end) {
    Ring ring;
    for (Iterator it = begin; it != end; ++it) ring.push_back({int64_t(bp::x(*it)), int64_t(bp::y(*it))});
    return ring;
}

// The holes of a polygon with several holes, in the general road's order: that order depends only
// on the polygon's own edges, so the general road run on the polygon alone gives it. Rings are
// closed, as the library gives them. False when that run does not give back the same polygon.
bool general_hole_order(const Ring& exterior, std::vector<Ring>& holes) {
    LibraryPolygon polygon;
    std::vector<LibraryPoint> outer = library_points(exterior, exterior.size() - 1);
    polygon.set(outer.begin(), outer.end());
    std::vector<LibraryRing> rings;
    rings.reserve(holes.size());
    for (const Ring& hole : holes) {
        std::vector<LibraryPoint> points = library_points(hole, hole.size() - 1);
        rings.emplace_back(points.begin(), points.end());
    }
    polygon.set_holes(rings.begin(), rings.end());
    bp::polygon_set_data<long long> set;
    set.insert(polygon);
    std::vector<LibraryPolygon> output;
    set.get(output);
    if (output.size() != 1 || output[0].size_holes() != holes.size()) return false;
    if (from_library(output[0].begin(), output[0].end()) != exterior) return false;
    std::vector<Ring> ordered;
    ordered.reserve(holes.size());
    for (auto hole = output[0].begin_holes(); hole != output[0].end_holes(); ++hole)
        ordered.push_back(from_library(hole->begin(), hole->end()));
    // The same rings, only their order may differ.
    auto ring_before = [](const Ring& u, const Ring& v) {
        return std::lexicographical_compare(u.begin(), u.end(), v.begin(), v.end(), before);
    };
    std::vector<Ring> expected = holes, found = ordered;
    std::sort(expected.begin(), expected.end(), ring_before);
    std::sort(found.begin(), found.end(), ring_before);
    if (expected != found) return false;
    holes.swap(ordered);
    return true;
}

// A closed library-form ring as a result ring: without its first point, back on the caller's
// coordinates, snapped to the grid.
Ring result_ring(Ring ring, IntVec2 shift, int64_t grid) {
    if (ring.size() >= 2 && ring.front() == ring.back()) ring.erase(ring.begin());
    for (IntVec2& p : ring) p = {p[0] + shift[0], p[1] + shift[1]};
    snap_ring(ring, grid);
    remove_repeated_points(ring);
    return ring;
}

}  // namespace

bool rectilinear(const Polygon& polygon) {
    const Ring& ring = polygon.vertices;
    size_t n = ring.size();
    if (!polygon.holes.empty() || n < 4 || n > simple_check_limit) return false;
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& p = ring[i];
        const IntVec2& q = ring[(i + 1) % n];
        if ((p[0] != q[0]) == (p[1] != q[1])) return false;  // slanted or of zero length
    }
    for (size_t i = 0; i < n; ++i) {
        const IntBox s = edge_box(ring, i);
        for (size_t j = i + 1; j < n; ++j) {
            if (!s.meets(edge_box(ring, j))) continue;
            if (j == i + 1) {
                if (folds_back(ring[i], ring[j], ring[(j + 1) % n])) return false;
            } else if (i == 0 && j == n - 1) {
                if (folds_back(ring[n - 1], ring[0], ring[1])) return false;
            } else {
                return false;  // edges that are not neighbours touch or cross
            }
        }
    }
    return true;
}

bool rectilinear_boolean(const std::vector<const Polygon*>& a, const std::vector<const Polygon*>& b, int operation,
                         IntVec2 shift, std::vector<Polygon>& result, std::vector<IntVec2>* closing) {
    if (operation < BooleanUnion || operation > BooleanXor) return false;
    InputIndex index;
    size_t vertices = 0;
    for (const Polygon* polygon : a) vertices += polygon->vertices.size();
    for (const Polygon* polygon : b) vertices += polygon->vertices.size();
    index.reserve(vertices);
    bp::polygon_90_set_data<long long> sets[2];
    std::vector<LibraryPoint> corners;
    for (int side = 0; side < 2; ++side) {
        for (const Polygon* polygon : side ? b : a) {
            const Ring& ring = polygon->vertices;
            index.add(ring, shift);
            // The 90-degree polygon takes its corners alone, starting with a horizontal edge.
            corners.clear();
            size_t n = ring.size();
            for (size_t i = 0; i < n; ++i) {
                const IntVec2& from = ring[(i + n - 1) % n];
                const IntVec2& at = ring[i];
                const IntVec2& to = ring[(i + 1) % n];
                if ((from[0] == at[0]) == (at[0] == to[0])) continue;  // straight through
                corners.emplace_back(at[0] - shift[0], at[1] - shift[1]);
            }
            if (corners.size() >= 2 && bp::y(corners[0]) != bp::y(corners[1]))
                std::rotate(corners.begin(), corners.begin() + 1, corners.end());
            bp::polygon_90_with_holes_data<long long> library;
            library.set(corners.begin(), corners.end());
            sets[side].insert(library);
        }
    }
    index.sort();

    bp::polygon_90_set_data<long long> combined;
    {
        using namespace boost::polygon::operators;
        switch (operation) {
            case BooleanUnion: combined = sets[0] | sets[1]; break;
            case BooleanIntersection: combined = sets[0] & sets[1]; break;
            case BooleanDifference:
                combined = sets[0];
                combined -= sets[1];
                break;
            default: combined = sets[0] ^ sets[1]; break;
        }
    }
    std::vector<LibraryPolygon> output;
    combined.get(output);

    // The library's rings in the general road's form, exterior first, then the holes, polygon by
    // polygon.
    std::vector<std::pair<Ring, bool>> rings;
    for (const LibraryPolygon& library : output) {
        rings.push_back({from_library(library.begin(), library.end()), false});
        for (auto hole = library.begin_holes(); hole != library.end_holes(); ++hole)
            rings.push_back({from_library(hole->begin(), hole->end()), true});
    }
    std::vector<Ring> formed = general_form(std::move(rings), index, operation != BooleanUnion);
    struct Entry {
        IntVec2 closing;
        Ring exterior;
        std::vector<Ring> holes;
    };
    std::vector<Entry> entries;
    entries.reserve(output.size());
    size_t next = 0;
    for (const LibraryPolygon& library : output) {
        Entry entry;
        entry.exterior = std::move(formed[next++]);
        for (size_t k = 0; k < library.size_holes(); ++k) entry.holes.push_back(std::move(formed[next++]));
        if (entry.exterior.empty()) return false;
        if (entry.holes.size() >= 2 && !general_hole_order(entry.exterior, entry.holes)) return false;
        entry.closing = {entry.exterior.front()[0] + shift[0], entry.exterior.front()[1] + shift[1]};
        entries.push_back(std::move(entry));
    }
    // Polygons of one rectilinear result never share their last point.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& u, const Entry& v) { return before(u.closing, v.closing); });

    int64_t grid = config.grid;
    result.reserve(result.size() + entries.size());
    if (closing) closing->reserve(closing->size() + entries.size());
    for (Entry& entry : entries) {
        Polygon polygon;
        polygon.vertices = result_ring(std::move(entry.exterior), shift, grid);
        for (Ring& hole : entry.holes) polygon.holes.push_back(result_ring(std::move(hole), shift, grid));
        result.push_back(std::move(polygon));
        if (closing) closing->push_back(entry.closing);
    }
    return true;
}

}  // namespace velt::boolean_roads
