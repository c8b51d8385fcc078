#include "geometry/polygon_boolean.h"

#include <boost/polygon/polygon.hpp>

#include "core/config.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

namespace bp = boost::polygon;
using Coordinate = long long;
using LibraryPoint = bp::point_data<Coordinate>;
using LibraryPolygon = bp::polygon_with_holes_data<Coordinate>;
using LibraryRing = bp::polygon_data<Coordinate>;
using LibrarySet = bp::polygon_set_data<Coordinate>;

std::vector<LibraryPoint> library_points(const Ring& ring) {
    std::vector<LibraryPoint> points;
    points.reserve(ring.size());
    for (const IntVec2& p : ring) points.emplace_back(Coordinate(p[0]), Coordinate(p[1]));
    return points;
}

void insert_polygon(LibrarySet& set, const Polygon& polygon) {
    LibraryPolygon library;
    std::vector<LibraryPoint> outer = library_points(polygon.vertices);
    library.set(outer.begin(), outer.end());
    if (!polygon.holes.empty()) {
        std::vector<LibraryRing> holes;
        holes.reserve(polygon.holes.size());
        for (const Ring& hole : polygon.holes) {
            std::vector<LibraryPoint> points = library_points(hole);
            holes.emplace_back(points.begin(), points.end());
        }
        library.set_holes(holes.begin(), holes.end());
    }
    set.insert(library);
}

// Each vertex once: a ring returned closed loses its repeated first point.
template <class Iterator>
Ring ring_from_library(Iterator begin, Iterator end, int64_t grid) {
    Ring ring;
    for (Iterator it = begin; it != end; ++it) ring.push_back({int64_t(bp::x(*it)), int64_t(bp::y(*it))});
    if (ring.size() >= 2 && ring.front() == ring.back()) ring.erase(ring.begin());
    snap_ring(ring, grid);
    remove_repeated_points(ring);
    return ring;
}

std::vector<Polygon> run(LibrarySet& a, LibrarySet& b, int operation) {
    using namespace boost::polygon::operators;
    LibrarySet result;
    switch (operation) {
        case BooleanUnion: result = a | b; break;
        case BooleanIntersection: result = a & b; break;
        case BooleanDifference:
            result = a;
            result -= b;
            break;
        case BooleanXor: result = a ^ b; break;
        default: return {};
    }
    std::vector<LibraryPolygon> output;
    result.get(output);
    int64_t grid = config.grid;
    std::vector<Polygon> polygons;
    polygons.reserve(output.size());
    for (const LibraryPolygon& library : output) {
        Polygon polygon;
        polygon.vertices = ring_from_library(library.begin(), library.end(), grid);
        for (auto hole = library.begin_holes(); hole != library.end_holes(); ++hole)
            polygon.holes.push_back(ring_from_library(hole->begin(), hole->end(), grid));
        polygons.push_back(std::move(polygon));
    }
    return polygons;
}

bool valid_operation(int operation) { return operation >= 0 && operation <= 3; }

}  // namespace

std::vector<Polygon> boolean(const std::vector<Polygon>& a, const std::vector<Polygon>& b, int operation) {
    if (!valid_operation(operation)) return {};
    LibrarySet sa, sb;
    for (const Polygon& p : a) insert_polygon(sa, p);
    for (const Polygon& p : b) insert_polygon(sb, p);
    return run(sa, sb, operation);
}

std::vector<Polygon> boolean_shared(const std::vector<std::shared_ptr<Polygon>>& a,
                                    const std::vector<std::shared_ptr<Polygon>>& b, int operation) {
    if (!valid_operation(operation)) return {};
    LibrarySet sa, sb;
    for (const auto& p : a)
        if (p) insert_polygon(sa, *p);
    for (const auto& p : b)
        if (p) insert_polygon(sb, *p);
    return run(sa, sb, operation);
}

std::vector<Polygon> boolean_pair(const Polygon& a, const Polygon& b, int operation) {
    if (!valid_operation(operation)) return {};
    LibrarySet sa, sb;
    insert_polygon(sa, a);
    insert_polygon(sb, b);
    return run(sa, sb, operation);
}

}  // namespace velt
