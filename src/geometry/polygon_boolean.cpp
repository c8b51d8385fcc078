#include "geometry/polygon_boolean.h"

#include <algorithm>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>
#include <boost/polygon/polygon.hpp>

#include "core/config.h"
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

    std::vector<Polygon> run(LibrarySet& a, LibrarySet& b, int operation) const {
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
            polygon.vertices = ring(library.begin(), library.end(), grid);
            for (auto hole = library.begin_holes(); hole != library.end_holes(); ++hole)
                polygon.holes.push_back(ring(hole->begin(), hole->end(), grid));
            polygons.push_back(std::move(polygon));
        }
        return polygons;
    }

private:
    std::vector<LibraryPoint> points(const Ring& ring) const {
        std::vector<LibraryPoint> result;
        result.reserve(ring.size());
        for (const IntVec2& p : ring)
            result.emplace_back(Coordinate(Coordinate(p[0]) - shift_[0]), Coordinate(Coordinate(p[1]) - shift_[1]));
        return result;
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

template <class Coordinate, class Range>
std::vector<Polygon> run_on(IntVec2 shift, const Range& a, const Range& b, int operation) {
    Operation<Coordinate> op(shift);
    typename Operation<Coordinate>::LibrarySet sa, sb;
    for (const Polygon* p : a) op.insert(sa, *p);
    for (const Polygon* p : b) op.insert(sb, *p);
    return op.run(sa, sb, operation);
}

// Picks the coordinate type the operands' extent allows.
std::vector<Polygon> run(const std::vector<const Polygon*>& a, const std::vector<const Polygon*>& b,
                         int operation) {
    if (operation < 0 || operation > 3) return {};
    Bounds bounds;
    for (const Polygon* p : a) bounds.add(*p);
    for (const Polygon* p : b) bounds.add(*p);
    IntVec2 shift;
    if (narrow_shift(bounds, shift)) return run_on<long long>(shift, a, b, operation);
    return run_on<WideCoordinate>({0, 0}, a, b, operation);
}

}  // namespace

std::vector<Polygon> boolean(const std::vector<Polygon>& a, const std::vector<Polygon>& b, int operation) {
    std::vector<const Polygon*> pa, pb;
    pa.reserve(a.size());
    pb.reserve(b.size());
    for (const Polygon& p : a) pa.push_back(&p);
    for (const Polygon& p : b) pb.push_back(&p);
    return run(pa, pb, operation);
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
