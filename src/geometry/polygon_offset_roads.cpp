#include "geometry/polygon_offset_roads.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/multiprecision/cpp_int.hpp>

#include "geometry/exact.h"

namespace velt {

namespace {

// Products of two cross products of coordinate differences reach 2^256: room to spare.
using RoadWide = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
    320, 320, boost::multiprecision::signed_magnitude, boost::multiprecision::unchecked, void>>;

RoadWide cross(const IntVec2& a, const IntVec2& b) { return RoadWide(a[0]) * b[1] - RoadWide(a[1]) * b[0]; }

IntVec2 road_edge(const IntVec2& a, const IntVec2& b) { return {a[0] - b[0], a[1] - b[1]}; }

// Which half of the turn a direction points into: [0, pi) or [pi, 2 pi).
bool upper_half(const IntVec2& d) { return d[1] > 0 || (d[1] == 0 && d[0] > 0); }

Ring without_repeats(const Ring& ring) {
    Ring points;
    points.reserve(ring.size());
    for (const IntVec2& p : ring)
        if (points.empty() || p != points.back()) points.push_back(p);
    while (points.size() > 1 && points.front() == points.back()) points.pop_back();
    return points;
}

int sign_of(int64_t value) { return (value > 0) - (value < 0); }

// Orientation of a ring that passes `is_convex_ring`: 1 counter-clockwise, -1 clockwise, 0 when
// it is not convex (or, without `straight`, when it goes straight on at a vertex).
int convex_orientation(const Ring& points, bool straight = true) {
    const size_t n = points.size();
    if (n < 3) return 0;
    const bool narrow = narrow_ring(points);
    int turn = 0;
    size_t half_changes = 0;
    IntVec2 previous = road_edge(points[0], points[n - 1]);
    for (size_t i = 0; i < n; ++i) {
        IntVec2 edge = road_edge(points[(i + 1) % n], points[i]);
        int side = narrow ? sign_of(previous[0] * edge[1] - previous[1] * edge[0])
                          : cross_product_exact(previous, edge).sign();
        if (side == 0) {
            // Straight on is allowed (when asked), a reversal is not.
            if (!straight) return 0;
            const int along =
                narrow ? sign_of(previous[0] * edge[0] + previous[1] * edge[1])
                       : exact_add(exact_product(previous[0], edge[0]), exact_product(previous[1], edge[1])).sign();
            if (along <= 0) return 0;
        } else if (turn == 0) {
            turn = side;
        } else if (side != turn) {
            return 0;
        }
        if (upper_half(previous) != upper_half(edge)) ++half_changes;
        previous = edge;
    }
    // Turning the same way, each time by less than half a turn, a ring that goes round k times
    // changes half 2k times.
    return half_changes == 2 ? turn : 0;
}

// The line through `point` along `direction`; its half-plane lies to the left.
struct Line {
    IntVec2 point;
    IntVec2 direction;
};

// Where the lines a and b meet, as a.point + a.direction * t with t = numerator / denominator,
// denominator > 0 (b turns left from a by less than half a turn).
struct Meeting {
    RoadWide numerator;
    RoadWide denominator;
};

Meeting meeting(const Line& a, const Line& b) {
    return {cross(road_edge(b.point, a.point), b.direction), cross(a.direction, b.direction)};
}

// Sign of the side of line c on which the meeting of a and b lies: positive inside.
int side_of_meeting(const Line& a, const Line& b, const Line& c) {
    Meeting m = meeting(a, b);
    RoadWide s = cross(c.direction, road_edge(a.point, c.point)) * m.denominator +
             cross(c.direction, a.direction) * m.numerator;
    return s.sign();
}

// numerator / denominator (denominator > 0) rounded to the nearest integer, halves away from zero.
RoadWide rounded_quotient(const RoadWide& numerator, const RoadWide& denominator) {
    RoadWide twice = numerator * 2;
    if (twice >= 0) return (twice + denominator) / (denominator * 2);
    return -((-twice + denominator) / (denominator * 2));
}

IntVec2 meeting_point(const Line& a, const Line& b) {
    Meeting m = meeting(a, b);
    RoadWide x = rounded_quotient(RoadWide(a.direction[0]) * m.numerator, m.denominator);
    RoadWide y = rounded_quotient(RoadWide(a.direction[1]) * m.numerator, m.denominator);
    return {a.point[0] + x.convert_to<int64_t>(), a.point[1] + y.convert_to<int64_t>()};
}

// Every edge moved to its left by its distance (`distance(i)` for the edge from point i), rounded
// to whole units as the clipping library rounds its offset points; consecutive edges of the same
// direction keep the innermost line.
template <class Distance>
std::vector<Line> inner_lines(const Ring& points, Distance distance) {
    const size_t n = points.size();
    std::vector<Line> lines;
    lines.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& p = points[i];
        IntVec2 d = road_edge(points[(i + 1) % n], p);
        long double length = std::hypot((long double)d[0], (long double)d[1]);
        long double scale = (long double)distance(i) / length;
        IntVec2 shift = {std::llround(-(long double)d[1] * scale), std::llround((long double)d[0] * scale)};
        Line line{{p[0] + shift[0], p[1] + shift[1]}, d};
        if (!lines.empty() && cross(lines.back().direction, d) == 0) {
            if (cross(d, road_edge(lines.back().point, line.point)) < 0) lines.back() = line;
            continue;
        }
        lines.push_back(line);
    }
    if (lines.size() > 1 && cross(lines.back().direction, lines.front().direction) == 0) {
        if (cross(lines.front().direction, road_edge(lines.front().point, lines.back().point)) < 0)
            lines.front() = lines.back();
        lines.pop_back();
    }
    return lines;
}

// Drops repeated points and points in line with their neighbours (spikes too).
Ring without_collinear(const Ring& ring) {
    Ring out;
    out.reserve(ring.size());
    auto straight = [](const IntVec2& a, const IntVec2& b, const IntVec2& c) {
        return cross(road_edge(b, a), road_edge(c, b)) == 0;
    };
    for (const IntVec2& p : ring) {
        while (out.size() >= 2 && straight(out[out.size() - 2], out.back(), p)) out.pop_back();
        if (out.empty() || out.back() != p) out.push_back(p);
    }
    // The seam: the last points against the first ones.
    size_t start = 0;
    bool changed = true;
    while (changed && out.size() - start >= 3) {
        changed = false;
        if (out.back() == out[start] || straight(out[out.size() - 2], out.back(), out[start])) {
            out.pop_back();
            changed = true;
        } else if (straight(out.back(), out[start], out[start + 1])) {
            ++start;
            changed = true;
        }
    }
    out.erase(out.begin(), out.begin() + std::ptrdiff_t(start));
    if (out.size() < 3) out.clear();
    return out;
}

// The region left of every line (in ring order, each turning left from the one before), its
// corners rounded to the nearest point; empty when nothing is left.
Ring intersect_left_sides(const std::vector<Line>& lines) {
    const size_t n = lines.size();
    if (n < 3) return {};

    // A cyclic list of the lines still bounding the region. A line whose stretch between its
    // neighbours has no length is dropped when its neighbours turn by less than half a turn (they
    // then enclose everything it would), and the neighbours are looked at again. When they turn by
    // half a turn or more, the three lines leave nothing. Every drop shortens the list, so the
    // work is linear.
    std::vector<size_t> previous(n), next(n);
    for (size_t i = 0; i < n; ++i) {
        previous[i] = (i + n - 1) % n;
        next[i] = (i + 1) % n;
    }
    std::vector<bool> dropped(n, false);
    std::vector<size_t> pending(n);
    for (size_t i = 0; i < n; ++i) pending[i] = n - 1 - i;
    size_t remaining = n;
    while (!pending.empty()) {
        size_t j = pending.back();
        pending.pop_back();
        if (dropped[j]) continue;
        size_t a = previous[j], b = next[j];
        // The stretch of j has a length when its meeting with a comes before its meeting with b.
        if (side_of_meeting(lines[a], lines[j], lines[b]) > 0) continue;
        if (remaining == 3 || cross(lines[a].direction, lines[b].direction) <= 0) return {};
        dropped[j] = true;
        --remaining;
        next[a] = b;
        previous[b] = a;
        pending.push_back(a);
        pending.push_back(b);
    }

    size_t first = 0;
    while (dropped[first]) ++first;
    Ring corners;
    corners.reserve(remaining);
    size_t i = first;
    do {
        corners.push_back(meeting_point(lines[i], lines[next[i]]));
        i = next[i];
    } while (i != first);
    corners = without_collinear(corners);
    if (corners.size() >= 3 && exact_polygon_area(corners).sign() <= 0) corners.clear();
    return corners;
}

}  // namespace

bool narrow_ring(const Ring& ring) {
    constexpr int64_t limit = int64_t(1) << 30;
    for (const IntVec2& p : ring)
        if (p[0] <= -limit || p[0] >= limit || p[1] <= -limit || p[1] >= limit) return false;
    return true;
}

bool is_convex_ring(const Ring& ring) { return convex_orientation(without_repeats(ring)) != 0; }

bool is_strictly_convex_ring(const Ring& ring) {
    return ring.size() >= 3 && ring.front() != ring.back() &&
           std::adjacent_find(ring.begin(), ring.end()) == ring.end() && convex_orientation(ring, false) > 0;
}

Ring inset_convex_ring(const Ring& ring, int64_t distance) {
    Ring points = without_repeats(ring);
    int orientation = convex_orientation(points);
    if (orientation == 0) return {};
    if (orientation < 0) std::reverse(points.begin(), points.end());
    return intersect_left_sides(inner_lines(points, [distance](size_t) { return distance; }));
}

Ring inset_convex_ring(const Ring& ring, const std::vector<int64_t>& distances) {
    if (distances.size() != ring.size() || without_repeats(ring).size() != ring.size() ||
        convex_orientation(ring) <= 0)
        return {};
    return intersect_left_sides(inner_lines(ring, [&distances](size_t i) { return distances[i]; }));
}

bool split_at_hull(const Ring& ring, HullSplit& split) {
    Ring points = without_repeats(ring);
    const size_t n = points.size();
    if (n < 3) return false;
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const IntVec2& p = points[a];
        const IntVec2& q = points[b];
        return p[0] != q[0] ? p[0] < q[0] : p[1] < q[1];
    });
    for (size_t i = 1; i < n; ++i)
        if (points[order[i]] == points[order[i - 1]]) return false;
    // Monotone chains, lower then upper, dropping points in line.
    auto left_turn = [&](size_t o, size_t a, size_t b) {
        return cross_product_exact(road_edge(points[a], points[o]), road_edge(points[b], points[o])).sign() > 0;
    };
    std::vector<size_t> hull;
    for (int pass = 0; pass < 2; ++pass) {
        const size_t base = hull.size();
        for (size_t k = 0; k < n; ++k) {
            const size_t i = pass ? order[n - 1 - k] : order[k];
            while (hull.size() >= base + 2 && !left_turn(hull[hull.size() - 2], hull.back(), i)) hull.pop_back();
            hull.push_back(i);
        }
        hull.pop_back();
    }
    const size_t h = hull.size();
    if (h < 3) return false;
    // Counter-clockwise round the hull, a simple ring meets the hull vertices in increasing order
    // of position (cyclically) when it runs counter-clockwise, in decreasing order otherwise.
    size_t descents = 0;
    for (size_t i = 0; i < h; ++i)
        if (hull[(i + 1) % h] < hull[i]) ++descents;
    if (descents != 1 && descents != h - 1) return false;
    split.reversed = descents != 1;
    if (split.reversed) {
        std::reverse(points.begin(), points.end());
        for (size_t& i : hull) i = n - 1 - i;
    }
    std::rotate(hull.begin(), std::min_element(hull.begin(), hull.end()), hull.end());
    split.hull.clear();
    split.pockets.clear();
    split.lids.assign(h, false);
    for (size_t i : hull) split.hull.push_back(points[i]);
    for (size_t k = 0; k < h; ++k) {
        const size_t a = hull[k], b = k + 1 < h ? hull[k + 1] : hull[0] + n;
        const IntVec2 lid = road_edge(points[b % n], points[a]);
        bool off_lid = false;
        for (size_t i = a + 1; i < b && !off_lid; ++i)
            off_lid = cross_product_exact(lid, road_edge(points[i % n], points[a])).sign() != 0;
        if (!off_lid) continue;
        split.lids[k] = true;
        Ring pocket;
        pocket.reserve(b - a + 1);
        for (size_t i = a; i <= b; ++i) pocket.push_back(points[i % n]);
        split.pockets.push_back(std::move(pocket));
    }
    return true;
}

namespace {

using ClipperLib::cInt;
using ClipperLib::IntPoint;

// Coordinate that runs along the library's sweep once the set is turned by `quarters` quarter turns
// counter-clockwise: the turned y.
cInt turned_y(const IntPoint& p, int quarters) {
    switch (quarters) {
        case 1: return p.X;
        case 2: return -p.Y;
        case 3: return -p.X;
        default: return p.Y;
    }
}

cInt turned_x(const IntPoint& p, int quarters) { return turned_y(p, (quarters + 1) % 4); }

// The outline the library unites, roughly: every closed path with each vertex replaced by its two
// ends moved along the normals of its edges, and the vertex itself between them where the offset
// turns back there (the corners the offset does not round or mitre). Paths are oriented as the
// library orients them.
ClipperLib::Paths raw_outline(const ClipperLib::Paths& paths, double delta) {
    ClipperLib::Paths closed;
    const IntPoint* lowest = nullptr;
    size_t lowest_path = 0;
    for (const ClipperLib::Path& path : paths) {
        ClipperLib::Path points;
        for (const IntPoint& p : path)
            if (points.empty() || !(p == points.back())) points.push_back(p);
        while (points.size() > 1 && points.front() == points.back()) points.pop_back();
        if (points.size() < 3) continue;
        closed.push_back(std::move(points));
    }
    for (size_t i = 0; i < closed.size(); ++i)
        for (const IntPoint& p : closed[i])
            if (!lowest || p.Y > lowest->Y || (p.Y == lowest->Y && p.X < lowest->X)) {
                lowest = &p;
                lowest_path = i;
            }
    if (lowest && !ClipperLib::Orientation(closed[lowest_path]))
        for (ClipperLib::Path& path : closed) std::reverse(path.begin(), path.end());
    ClipperLib::Paths outline;
    outline.reserve(closed.size());
    for (const ClipperLib::Path& path : closed) {
        const size_t n = path.size();
        std::vector<std::pair<double, double>> normals(n);
        for (size_t i = 0; i < n; ++i) {
            double dx = double(path[(i + 1) % n].X) - double(path[i].X);
            double dy = double(path[(i + 1) % n].Y) - double(path[i].Y);
            double f = 1.0 / std::sqrt(dx * dx + dy * dy);
            normals[i] = {dy * f, -dx * f};
        }
        ClipperLib::Path out;
        out.reserve(3 * n);
        for (size_t i = 0; i < n; ++i) {
            const auto& before = normals[(i + n - 1) % n];
            const auto& after = normals[i];
            const IntPoint& p = path[i];
            auto moved = [&](const std::pair<double, double>& normal) {
                return IntPoint(cInt(std::llround(double(p.X) + normal.first * delta)),
                                cInt(std::llround(double(p.Y) + normal.second * delta)));
            };
            out.push_back(moved(before));
            if ((before.first * after.second - after.first * before.second) * delta < 0) out.push_back(p);
            out.push_back(moved(after));
        }
        outline.push_back(std::move(out));
    }
    return outline;
}

// What the library's sweep walks on the outline turned by `quarters`. It sweeps from the largest
// y down; every ring part that starts on the way (a vertex, or a level run of vertices, above both
// its neighbours) goes into its list of the edges the scan line crosses by a walk from the left,
// and is later joined to the part it meets by a walk of the same list. A part with no edge on its
// left is instead joined by a walk of the whole outline built so far. The sum over the starts of
// the edges on their left, or of the edges swept so far when there are none.
double sweep_cost(const ClipperLib::Paths& outline, int quarters) {
    // Edges that cross some scan line, keyed by their smaller x; the heights where parts start.
    struct Edge {
        cInt low, high, key;
    };
    struct Start {
        cInt height, x;
    };
    std::vector<Edge> edges;
    std::vector<Start> starts;
    for (const ClipperLib::Path& path : outline) {
        const size_t n = path.size();
        for (size_t i = 0; i < n; ++i) {
            const IntPoint& p = path[i];
            const IntPoint& q = path[(i + 1) % n];
            cInt u = turned_y(p, quarters), v = turned_y(q, quarters);
            if (u != v)
                edges.push_back({std::min(u, v), std::max(u, v), std::min(turned_x(p, quarters), turned_x(q, quarters))});
        }
        size_t first = 0;
        while (first < n && turned_y(path[first], quarters) == turned_y(path[(first + n - 1) % n], quarters))
            ++first;
        if (first == n) continue;
        cInt before = turned_y(path[(first + n - 1) % n], quarters);
        size_t i = first;
        do {
            cInt height = turned_y(path[i], quarters);
            cInt x = turned_x(path[i], quarters);
            size_t j = (i + 1) % n;
            while (turned_y(path[j], quarters) == height) {
                x = std::min(x, turned_x(path[j], quarters));
                j = (j + 1) % n;
            }
            cInt after = turned_y(path[j], quarters);
            if (height > before && height > after) starts.push_back({height, x});
            before = height;
            i = j;
        } while (i != first);
    }
    // Ranks of the keys, for a counting tree over them.
    std::vector<cInt> keys(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) keys[i] = edges[i].key;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // (height, kind, rank or start): kind 0 an edge leaving the scan line, 1 a start, 2 an edge
    // entering it. From the largest height down; at one height edges leave, then starts look (from
    // the left), then edges enter.
    struct Event {
        cInt height;
        uint32_t kind;
        uint32_t item;
    };
    std::vector<Event> events;
    events.reserve(2 * edges.size() + starts.size());
    for (const Edge& edge : edges) {
        uint32_t rank = uint32_t(std::lower_bound(keys.begin(), keys.end(), edge.key) - keys.begin());
        events.push_back({edge.low, 0, rank});
        events.push_back({edge.high, 2, rank});
    }
    std::sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) {
        return a.height != b.height ? a.height > b.height : a.x < b.x;
    });
    for (size_t i = 0; i < starts.size(); ++i) events.push_back({starts[i].height, 1, uint32_t(i)});
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.height != b.height) return a.height > b.height;
        return a.kind != b.kind ? a.kind < b.kind : a.item < b.item;
    });
    std::vector<int64_t> tree(keys.size() + 1, 0);
    // Parts that start at one height go in one after another, from the left: each walks past the
    // two edges of every part before it.
    double cost = 0, swept = 0, level_starts = 0;
    cInt level = 0;
    for (const Event& event : events) {
        if (event.kind != 1) {
            const int64_t amount = event.kind == 2 ? 1 : -1;
            for (size_t i = size_t(event.item) + 1; i < tree.size(); i += i & (~i + 1)) tree[i] += amount;
            if (event.kind == 2) swept += 1.0;
            continue;
        }
        const Start& start = starts[event.item];
        if (level_starts == 0 || start.height != level) {
            level = start.height;
            level_starts = 0;
        }
        int64_t below = 0;
        for (size_t i = size_t(std::lower_bound(keys.begin(), keys.end(), start.x) - keys.begin()); i > 0;
             i -= i & (~i + 1))
            below += tree[i];
        double left = double(below) + 2.0 * level_starts;
        level_starts += 1.0;
        cost += left > 0 ? left : swept;
    }
    return cost;
}

// Whether the offset outline returns to many vertices of single rings (corners where it turns
// back rather than round or mitre): rings of many such corners are what can make the library's
// sweep quadratic, while sets of small or convex shapes only make a few per ring. A quick look
// that spares the measure of the sweep to ordinary sets.
bool many_returns(const ClipperLib::Paths& paths, double delta) {
    constexpr size_t per_ring = 16, enough = 64;
    size_t excess = 0;
    for (const ClipperLib::Path& path : paths) {
        const size_t n = path.size();
        if (n <= per_ring) continue;
        double area = 0;
        for (size_t i = 0; i < n; ++i)
            area += double(path[i].X) * double(path[(i + 1) % n].Y) - double(path[(i + 1) % n].X) * double(path[i].Y);
        size_t returns = 0;
        for (size_t i = 0; i < n; ++i) {
            const IntPoint& a = path[(i + n - 1) % n];
            const IntPoint& b = path[i];
            const IntPoint& c = path[(i + 1) % n];
            double turn = (double(b.X) - double(a.X)) * (double(c.Y) - double(b.Y)) -
                          (double(b.Y) - double(a.Y)) * (double(c.X) - double(b.X));
            if (turn * area * delta < 0) ++returns;
        }
        if (returns > per_ring) excess += returns - per_ring;
        if (excess >= enough) return true;
    }
    return false;
}

}  // namespace

int cheapest_sweep_turn(const ClipperLib::Paths& paths, double delta) {
    size_t count = 0;
    for (const ClipperLib::Path& path : paths) count += path.size();
    // Ordinary sets keep the library's own sweep: only sets whose walks grow faster than a set of
    // scattered shapes' (about the square root of the count per vertex), and that cost four times
    // less turned, are turned.
    constexpr double wide = 4.0, gain = 4.0;
    if (count < 256 || !many_returns(paths, delta)) return 0;
    const ClipperLib::Paths outline = raw_outline(paths, delta);
    const double own = sweep_cost(outline, 0);
    if (own < wide * std::sqrt(double(count)) * double(count)) return 0;
    int best = 0;
    double lowest = own;
    for (int quarters = 1; quarters < 4; ++quarters) {
        double cost = sweep_cost(outline, quarters);
        if (cost < lowest) {
            lowest = cost;
            best = quarters;
        }
    }
    return lowest * gain < own ? best : 0;
}

namespace {

IntPoint turned(const IntPoint& p, int quarters) {
    switch (quarters) {
        case 1: return IntPoint(-p.Y, p.X);
        case 2: return IntPoint(-p.X, -p.Y);
        case 3: return IntPoint(p.Y, -p.X);
        default: return p;
    }
}

// Turns other than 1 to 3 quarters leave every point where it is.
bool turns(int quarters) { return quarters >= 1 && quarters <= 3; }

}  // namespace

void turn_quarters(ClipperLib::Paths& paths, int quarters) {
    if (!turns(quarters)) return;
    for (ClipperLib::Path& path : paths)
        for (IntPoint& p : path) p = turned(p, quarters);
}

void turn_quarters(ClipperLib::PolyNode& node, int quarters) {
    if (!turns(quarters)) return;
    // Nesting can be deep: a list of the nodes still to turn, not recursion.
    std::vector<ClipperLib::PolyNode*> waiting{&node};
    while (!waiting.empty()) {
        ClipperLib::PolyNode* current = waiting.back();
        waiting.pop_back();
        for (IntPoint& p : current->Contour) p = turned(p, quarters);
        for (ClipperLib::PolyNode* child : current->Childs) waiting.push_back(child);
    }
}

}  // namespace velt
