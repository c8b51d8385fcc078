#pragma once
// The polygon library's search for the points where the edges of one band of its scan must be
// split, replaced for 64-bit coordinates by one that gives the same points with less work.
//
// The library splits every edge at each point (crossing of two edges, or edge end) whose unit grid
// square the edge passes through. To find them it tests every point of the band against every edge
// whose x range holds it, with its full grid square test. Where many edges cross near each other
// (a ring that runs round the same circle many times) almost all of those points lie inside the
// edge's x range but far from the edge itself, and that test takes most of the boolean's time. The
// search here first discards, with two integer comparisons, the points that lie outside the edge's
// box or whose grid square lies wholly on one side of the edge's line, and gives the library's test
// only the rest: the points it keeps are exactly the library's.
//
// Every file that runs the library on 64-bit coordinates includes this header (through the
// boolean), so that all of them use the one definition.
#include <set>
#include <utility>
#include <vector>

#include <boost/polygon/polygon.hpp>

namespace velt::boolean_scan {

using Point = boost::polygon::point_data<long long>;
using Edge = std::pair<std::pair<Point, Point>, int>;
using EdgeIterator = std::vector<Edge>::iterator;

// While one is alive, the library's own code runs: every search tests each point of an edge's x
// range with the library's grid square test, each edge gathers its points in a tree, and edges
// enter the scan without position hints; the reference the faster roads are checked against.
class ExhaustiveSearch {
public:
    ExhaustiveSearch();
    ~ExhaustiveSearch();
    ExhaustiveSearch(const ExhaustiveSearch&) = delete;
    ExhaustiveSearch& operator=(const ExhaustiveSearch&) = delete;
};

// While one is alive, the library calls made on this thread may find the crossings of their scan's
// bands on up to `workers` threads (1 otherwise): the boolean sets it for a call it runs alone.
class BandWorkers {
public:
    explicit BandWorkers(size_t workers);
    ~BandWorkers();
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;
    static size_t current();

private:
    size_t saved_;
};

// Edges below this many are searched on the calling thread: starting threads costs more.
constexpr size_t parallel_edges = 1024;

}  // namespace velt::boolean_scan

namespace boost::polygon {

template <>
template <>
void line_intersection<long long>::validate_scan<velt::boolean_scan::EdgeIterator>(
    std::vector<std::set<point_data<long long>>>& intersection_points, velt::boolean_scan::EdgeIterator begin,
    velt::boolean_scan::EdgeIterator end, long long min_y);

// The library's splitting of every edge at its points, with the points of each edge gathered in a
// plain array instead of a tree; the pieces and their order are the library's.
template <>
template <>
void line_intersection<long long>::validate_scan<velt::boolean_scan::EdgeIterator>(
    std::vector<std::pair<std::pair<point_data<long long>, point_data<long long>>, int>>& output_segments,
    velt::boolean_scan::EdgeIterator begin, velt::boolean_scan::EdgeIterator end);

// The library's insertion of the edges that start at the scan's current stop, each placed from the
// position of the one inserted before it: they come in the scan's own order, so that most of them
// find their place without a search from the root. The scan holds the same edges as the library's.
template <>
void scanline<long long, int, std::vector<int>>::insert_new_edges_into_scanline();

}  // namespace boost::polygon
