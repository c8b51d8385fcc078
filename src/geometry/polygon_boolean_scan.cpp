#include "geometry/polygon_boolean_scan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>

#include "core/parallel.h"

namespace velt::boolean_scan {

namespace {

// How many ExhaustiveSearch objects are alive; process-wide, so that it reaches the threads a
// boolean solves its groups on.
std::atomic<int> exhaustive{0};

bool exhaustive_search() { return exhaustive.load(std::memory_order_relaxed) > 0; }

// The threads this thread's library calls may search crossings on (BandWorkers).
thread_local size_t band_workers = 1;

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

// The points each edge gathers in the library's form: a tree per edge.
struct TreeStore {
    std::vector<std::set<Point>>& points;
    void add(int id, const Point& p) { points[id].insert(p); }
    const std::set<Point>& of(int id) const { return points[id]; }
    void tidy(int) {}
    size_t size(int id) const { return points[id].size(); }
    bool holds(int id, size_t, const Point& p) const { return points[id].count(p) != 0; }
};

// The same points in a plain array per edge: appended as they come, sorted and freed of repeats
// after each band (`tidy`). Between those, repeats only make the band's point list longer before
// its own sort and merge of repeats, so every band sees the points the tree would hold.
struct ArrayStore {
    std::vector<std::vector<Point>> points;
    void add(int id, const Point& p) { points[id].push_back(p); }
    const std::vector<Point>& of(int id) const { return points[id]; }
    void tidy(int id) {
        std::vector<Point>& gathered = points[id];
        std::sort(gathered.begin(), gathered.end());
        gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
    }
    size_t size(int id) const { return points[id].size(); }
    // Whether p is among the first `count` points of the edge, which are in order (tidied).
    bool holds(int id, size_t count, const Point& p) const {
        const std::vector<Point>& gathered = points[id];
        return std::binary_search(gathered.begin(), gathered.begin() + long(count), p);
    }
};

// The band's points cut into columns of equal width in x, each column's points ordered by y, so
// that an edge visits only the points of each column that lie near its own y values there rather
// than every point of its x range. Used where all coordinates stay below `column_limit`, where the
// edge's y values computed in double precision miss by far less than the margin added to them.
constexpr long long column_limit = 1LL << 40;

class Columns {
public:
    // `pts` sorted in x, then y.
    explicit Columns(const std::vector<Point>& pts) {
        low_x_ = pts.front().x();
        long long span = pts.back().x() - low_x_ + 1;
        long long count = std::max<long long>(1, std::min<long long>(span, (long long)(pts.size() / 24)));
        width_ = (span + count - 1) / count;
        count = (span + width_ - 1) / width_;
        starts_.assign(size_t(count) + 1, pts.size());
        by_y_ = pts;
        size_t i = 0;
        for (long long c = 0; c < count; ++c) {
            starts_[size_t(c)] = i;
            long long stop = low_x_ + (c + 1) * width_;
            while (i < pts.size() && pts[i].x() < stop) ++i;
            std::sort(by_y_.begin() + long(starts_[size_t(c)]), by_y_.begin() + long(i),
                      [](const Point& u, const Point& v) { return u.y() < v.y(); });
        }
    }

    // Calls `visit` with every point p of x in [start.x, stop.x] (the edge's ends, in x order) whose
    // unit grid square [p.x, p.x + 1] x [p.y, p.y + 1] can meet the edge, and with some others.
    template <class Visit>
    void near(const Point& start, const Point& stop, Visit&& visit) const {
        long long count = (long long)starts_.size() - 1;
        long long first = std::max<long long>(0, (start.x() - low_x_) / width_);
        long long last = std::min<long long>(count - 1, (stop.x() - low_x_) / width_);
        if (start.x() < low_x_) first = 0;
        double dx = double(stop.x() - start.x()), dy = double(stop.y() - start.y());
        long long low_y = std::min(start.y(), stop.y()), high_y = std::max(start.y(), stop.y());
        for (long long c = first; c <= last; ++c) {
            long long from = std::max(start.x(), low_x_ + c * width_);
            long long to = std::min(stop.x(), low_x_ + (c + 1) * width_);  // the squares reach a unit right
            long long bottom = low_y, top = high_y;
            if (dx != 0) {
                double y0 = double(start.y()) + dy * (double(from - start.x()) / dx);
                double y1 = double(start.y()) + dy * (double(to - start.x()) / dx);
                bottom = std::max(low_y, (long long)std::floor(std::min(y0, y1)) - 2);
                top = std::min(high_y, (long long)std::ceil(std::max(y0, y1)) + 2);
            }
            auto begin = by_y_.begin() + long(starts_[size_t(c)]);
            auto end = by_y_.begin() + long(starts_[size_t(c) + 1]);
            auto p = std::lower_bound(begin, end, bottom, [](const Point& u, long long y) { return u.y() < y; });
            for (; p != end && p->y() <= top; ++p)
                if (p->x() >= start.x() && p->x() <= stop.x()) visit(*p);
        }
    }

private:
    long long low_x_ = 0, width_ = 1;
    std::vector<size_t> starts_;
    std::vector<Point> by_y_;
};

bool within_column_limit(const Point& p) {
    return p.x() > -column_limit && p.x() < column_limit && p.y() > -column_limit && p.y() < column_limit;
}

// Sign of the cross product of b - a with p - a: which side of the line through a and b the point
// lies on. Exact for coordinates within prune_limit, whose differences fit 64 bits and whose
// products of two differences fit 127.
int side_of(const Point& a, const Point& b, const Point& p) {
    __int128 cross = __int128(b.x() - a.x()) * (p.y() - a.y()) - __int128(b.y() - a.y()) * (p.x() - a.x());
    return (cross > 0) - (cross < 0);
}

// Whether the ends of one edge lie strictly on one side of the other's line: the library's crossing
// test then refuses the pair (each end's side is what its own side test computes, with more work),
// and so does its crossing computation. That holds while the edges' coordinate differences fit 32
// bits, where the library's side test is exact too; the scan only ever sees coordinates shifted
// below 2^31, and wider ones must not come here.
bool apart(const std::pair<Point, Point>& u, const std::pair<Point, Point>& v) {
    int first = side_of(v.first, v.second, u.first);
    if (first != 0 && first == side_of(v.first, v.second, u.second)) return true;
    first = side_of(u.first, u.second, v.first);
    return first != 0 && first == side_of(u.first, u.second, v.second);
}

// Whether the y ranges of two edges overlap in more than a point: the library's crossing test
// refuses every other pair first.
bool overlap_in_y(const std::pair<Point, Point>& u, const std::pair<Point, Point>& v) {
    return std::max(v.first.y(), v.second.y()) > std::min(u.first.y(), u.second.y()) &&
           std::min(v.first.y(), v.second.y()) < std::max(u.first.y(), u.second.y());
}

// One band of the library's search (the edges with a point at or above `min_y`), in its scan
// order, and every crossing of two of its edges: the points the band's first part adds to both
// edges. That part reads only the band's own edges, so bands may find their crossings apart.
struct Band {
    struct Crossing {
        int first, second;
        Point point;
    };
    std::vector<Edge> data;
    std::vector<Crossing> crossings;
    long long min_y;
};

void find_crossings(Band& band, EdgeIterator begin, EdgeIterator end, long long min_y, bool exhaustive) {
    using half_edge = std::pair<Point, Point>;
    using scan = boost::polygon::scanline_base<long long>;
    band.min_y = min_y;
    std::vector<Edge>& data = band.data;
    data.assign(begin, end);
    for (Edge& edge : data)
        if (edge.first.second < edge.first.first) std::swap(edge.first.first, edge.first.second);
    scan::compute_intersection_pack pack;
    boost::polygon::polygon_sort(data.begin(), data.end());
    const bool sided = !exhaustive && std::all_of(data.begin(), data.end(), [](const Edge& edge) {
        return within_prune_limit(edge.first.first) && within_prune_limit(edge.first.second);
    });
    for (auto outer = data.begin(); outer != data.end(); ++outer) {
        const half_edge& he1 = outer->first;
        bool have_first_y = he1.first.y() >= min_y && he1.second.y() >= min_y;
        for (auto inner = outer; inner != data.end(); ++inner) {
            const half_edge& he2 = inner->first;
            if (!have_first_y && !(he2.first.y() >= min_y && he2.second.y() >= min_y)) continue;
            if (he1 == he2) continue;
            if (std::min(he2.first.x(), he2.second.x()) >= std::max(he1.second.x(), he1.first.x())) break;
            if (he1.first == he2.first || he1.second == he2.second) continue;
            if (!exhaustive && !overlap_in_y(he1, he2)) continue;
            if (sided && apart(he1, he2)) continue;
            Point intersection;
            if (pack.compute_intersection(intersection, he1, he2))
                band.crossings.push_back({inner->second, outer->second, intersection});
        }
    }
}

// The rest of the band's search: in its first part every crossing found and the points each edge
// already gathered in earlier bands; in the second, every edge gets the points whose grid square it
// passes through, pruned before the library's test unless the exhaustive search is asked for.
template <class Store>
void finish_band(Store& store, const Band& band, bool exhaustive) {
    using half_edge = std::pair<Point, Point>;
    using scan = boost::polygon::scanline_base<long long>;
    const std::vector<Edge>& data = band.data;
    const long long min_y = band.min_y;
    std::vector<Point> pts;
    for (const Edge& edge : data) {
        pts.push_back(edge.first.first);
        pts.push_back(edge.first.second);
        for (const Point& p : store.of(edge.second))
            if (p.y() >= min_y) pts.push_back(p);
    }
    for (const Band::Crossing& crossing : band.crossings) {
        pts.push_back(crossing.point);
        store.add(crossing.first, crossing.point);
        store.add(crossing.second, crossing.point);
    }
    boost::polygon::polygon_sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());

    // The edges run in order of their smaller end, so the first point of each edge's x range only
    // moves forward.
    bool prune = !exhaustive && std::all_of(pts.begin(), pts.end(), within_prune_limit);
    // A point the edge holds already (one of its crossings found above, or gathered in an earlier
    // band) needs no test: adding it again only repeats it until the band's points are tidied.
    // The edge's points are put in order here so that the ones held before its turn are searched.
    if (prune)
        for (const Edge& edge : data) store.tidy(edge.second);
    if (prune && !pts.empty() && std::all_of(pts.begin(), pts.end(), within_column_limit)) {
        Columns columns(pts);
        for (const Edge& edge : data) {
            const half_edge& he = edge.first;
            PrunedEdge pruned(he);
            const size_t held = store.size(edge.second);
            columns.near(std::min(he.first, he.second), std::max(he.first, he.second), [&](const Point& p) {
                if (pruned.may_meet(p) && !store.holds(edge.second, held, p) && scan::intersects_grid(p, he))
                    store.add(edge.second, p);
            });
        }
        return;
    }
    auto first = pts.begin();
    for (const Edge& edge : data) {
        const half_edge& he = edge.first;
        Point start = std::min(he.first, he.second);
        Point stop = std::max(he.first, he.second);
        while (first != pts.end() && first->x() < start.x()) ++first;
        if (prune) {
            PrunedEdge pruned(he);
            const size_t held = store.size(edge.second);
            for (auto p = first; p != pts.end() && p->x() <= stop.x(); ++p)
                if (pruned.may_meet(*p) && !store.holds(edge.second, held, *p) && scan::intersects_grid(*p, he))
                    store.add(edge.second, *p);
        } else {
            for (auto p = first; p != pts.end() && p->x() <= stop.x(); ++p)
                if (scan::intersects_grid(*p, he)) store.add(edge.second, *p);
        }
    }
}

// The library's search over one band of edges, both parts in turn.
template <class Store>
void search_band(Store& store, EdgeIterator begin, EdgeIterator end, long long min_y) {
    const bool exhaustive = exhaustive_search();
    Band band;
    find_crossings(band, begin, end, min_y, exhaustive);
    finish_band(store, band, exhaustive);
}

// Whether a point comes before another along an edge that falls to the right: x up, then y down.
bool down_slope_order(const Point& u, const Point& v) { return u.x() < v.x() || (u.x() == v.x() && u.y() > v.y()); }

}  // namespace

BandWorkers::BandWorkers(size_t workers) : saved_(band_workers) { band_workers = std::max<size_t>(workers, 1); }

BandWorkers::~BandWorkers() { band_workers = saved_; }

size_t BandWorkers::current() { return band_workers; }

ExhaustiveSearch::ExhaustiveSearch() { ++exhaustive; }

ExhaustiveSearch::~ExhaustiveSearch() { --exhaustive; }

}  // namespace velt::boolean_scan

namespace boost::polygon {

template <>
template <>
void line_intersection<long long>::validate_scan<velt::boolean_scan::EdgeIterator>(
    std::vector<std::set<point_data<long long>>>& intersection_points, velt::boolean_scan::EdgeIterator begin,
    velt::boolean_scan::EdgeIterator end, long long min_y) {
    velt::boolean_scan::TreeStore store{intersection_points};
    velt::boolean_scan::search_band(store, begin, end, min_y);
}

// The library's bands (its divide and conquer in y) and its pieces of each edge between
// consecutive gathered points, in its order; with the exhaustive search the library's own code.
template <>
template <>
void line_intersection<long long>::validate_scan<velt::boolean_scan::EdgeIterator>(
    std::vector<std::pair<std::pair<point_data<long long>, point_data<long long>>, int>>& output_segments,
    velt::boolean_scan::EdgeIterator begin, velt::boolean_scan::EdgeIterator end) {
    using velt::boolean_scan::Edge;
    using Point = point_data<long long>;
    size_t count = size_t(std::distance(begin, end));
    if (count == 0) return;
    if (velt::boolean_scan::exhaustive_search()) {
        std::vector<std::set<Point>> intersection_points(count);
        validate_scan_divide_and_conquer(intersection_points, begin, end);
        segment_intersections(output_segments, intersection_points, begin, end);
        return;
    }
    std::vector<std::pair<long long, std::pair<std::size_t, std::size_t>>> histogram;
    compute_histogram_in_y(begin, end, count, histogram);
    std::vector<long long> y_cuts;
    compute_y_cuts(y_cuts, histogram.begin(), histogram.end(), count);
    std::map<long long, std::vector<Edge>> bins;
    bins[histogram.front().first];
    for (long long cut : y_cuts) bins[cut];
    for (auto it = begin; it != end; ++it) {
        auto low = bins.lower_bound(std::min(it->first.first.y(), it->first.second.y()));
        if (low != bins.begin()) --low;
        auto high = bins.upper_bound(std::max(it->first.first.y(), it->first.second.y()));
        for (; low != high; ++low) low->second.push_back(*it);
    }
    // Each band's crossings depend on its own edges alone and are found first, on several threads
    // where the call may use them; the bands then take their turns in order, as the library's.
    std::vector<velt::boolean_scan::Band> bands(y_cuts.size() + 1);
    std::vector<std::pair<std::vector<Edge>*, long long>> sources;
    sources.reserve(bands.size());
    sources.push_back({&bins[histogram.front().first], std::numeric_limits<long long>::min()});
    for (long long cut : y_cuts) sources.push_back({&bins[cut], cut});
    std::atomic<size_t> next{0};
    auto find = [&]() {
        for (size_t b = next++; b < bands.size(); b = next++)
            velt::boolean_scan::find_crossings(bands[b], sources[b].first->begin(), sources[b].first->end(),
                                               sources[b].second, false);
    };
    const size_t workers = count >= velt::boolean_scan::parallel_edges
                               ? std::min<size_t>({bands.size(), velt::boolean_scan::BandWorkers::current(), 8})
                               : 1;
    velt::run_in_parallel(workers, find);
    velt::boolean_scan::ArrayStore store;
    store.points.resize(count);
    for (velt::boolean_scan::Band& band : bands) {
        velt::boolean_scan::finish_band(store, band, false);
        for (const Edge& edge : band.data) store.tidy(edge.second);
        band = velt::boolean_scan::Band();
    }

    size_t pieces = 0;
    for (const std::vector<Point>& points : store.points) pieces += points.empty() ? 0 : points.size() - 1;
    output_segments.reserve(output_segments.size() + pieces);
    for (auto it = begin; it != end; ++it) {
        const half_edge& he = it->first;
        std::vector<Point>& points = store.points[it->second];
        Point right(he.first.x() + 1, he.first.y());
        if (!is_vertical(he) && less_slope(he.first.x(), he.first.y(), he.second, right))
            std::sort(points.begin(), points.end(), velt::boolean_scan::down_slope_order);
        for (size_t i = 1; i < points.size(); ++i) output_segments.push_back({{points[i - 1], points[i]}, it->second});
    }
}

template <>
void scanline<long long, int, std::vector<int>>::insert_new_edges_into_scanline() {
    just_before_ = false;
    bool hinted = !velt::boolean_scan::exhaustive_search();
    iterator hint = scan_data_.end();
    for (scanline_element& element : insertion_set_) {
        end_point_queue_.insert(element.first.second);
        if (hinted)
            hint = std::next(scan_data_.insert(hint, std::move(element)));
        else
            scan_data_.insert(element);
    }
    insertion_set_.clear();
}

}  // namespace boost::polygon
