#include "geometry/polygon_intersection.h"

#include <algorithm>

#include "base/boost_deprecated_begin.h"
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include "base/boost_deprecated_end.h"

#include <boost/multiprecision/cpp_int.hpp>

#include "geometry/exact.h"

// Where the library places a crossing point it multiplies a cross product of 128-bit differences
// by another difference, in the "promoted" type of the coordinates: for 128-bit coordinates that
// is a 256-bit integer, so that the product cannot overflow.
namespace boost::geometry {
template <bool PromoteUnsignedToUnsigned, bool UseCheckedInteger>
class promote_integral<__int128, PromoteUnsignedToUnsigned, UseCheckedInteger, true> {
  public:
    using type = boost::multiprecision::int256_t;
};
}  // namespace boost::geometry

namespace velt {
namespace {

namespace bg = boost::geometry;

// Coordinates are widened to 128 bits so that the library's segment arithmetic (differences
// and their cross products) cannot overflow for coordinates within +-2^62.
using WideCoordinate = __int128;
using WidePoint = bg::model::point<WideCoordinate, 2, bg::cs::cartesian>;
// Counter-clockwise, closed.
using WidePolygon = bg::model::polygon<WidePoint, false, true>;
using WideRing = WidePolygon::ring_type;

uint128_t wide_magnitude(WideCoordinate v) { return v < 0 ? uint128_t(0) - uint128_t(v) : uint128_t(v); }

int product_sign(WideCoordinate u, WideCoordinate v) {
    if (u == 0 || v == 0) return 0;
    return (u < 0) == (v < 0) ? 1 : -1;
}

}  // namespace

// Sign of a.x * b.y - a.y * b.x for components whose magnitudes stay below 2^64: the two signed
// products are compared without forming their difference, so nothing overflows.
int wide_cross_sign(__int128 ax, __int128 ay, __int128 bx, __int128 by) {
    int s1 = product_sign(ax, by);
    int s2 = product_sign(ay, bx);
    if (s1 != s2) return s1 > s2 ? 1 : -1;
    if (s1 == 0) return 0;
    uint128_t m1 = wide_magnitude(ax) * wide_magnitude(by);
    uint128_t m2 = wide_magnitude(ay) * wide_magnitude(bx);
    if (m1 == m2) return 0;
    return (m1 > m2) == (s1 > 0) ? 1 : -1;
}

}  // namespace velt

// The library's default side test rounds integer cross products through double, which is not
// exact for large coordinates: every side question on the wide points gets the exact answer.
namespace boost::geometry::strategy::side {
template <>
template <>
int side_by_triangle<void>::apply<velt::WidePoint, velt::WidePoint, velt::WidePoint>(
    velt::WidePoint const& p1, velt::WidePoint const& p2, velt::WidePoint const& p) {
    using boost::geometry::get;
    return velt::wide_cross_sign(get<0>(p2) - get<0>(p1), get<1>(p2) - get<1>(p1), get<0>(p) - get<0>(p1),
                                 get<1>(p) - get<1>(p1));
}
}  // namespace boost::geometry::strategy::side

namespace velt {

namespace {

WideRing to_boost_ring(const Ring& ring, bool outer) {
    WideRing result;
    if (ring.empty()) return result;
    result.reserve(ring.size() + 1);
    for (const IntVec2& p : ring) result.emplace_back(WideCoordinate(p[0]), WideCoordinate(p[1]));
    result.push_back(result.front());
    bool counter_clockwise = exact_polygon_area(ring).sign() > 0;
    if (outer != counter_clockwise) std::reverse(result.begin(), result.end());
    return result;
}

WidePolygon to_boost_polygon(const Polygon& polygon) {
    WidePolygon result;
    result.outer() = to_boost_ring(polygon.vertices, true);
    result.inners().reserve(polygon.holes.size());
    for (const Ring& hole : polygon.holes) result.inners().push_back(to_boost_ring(hole, false));
    return result;
}

}  // namespace

int exact_side(const IntVec2& a, const IntVec2& b, const IntVec2& p) {
    return wide_cross_sign(WideCoordinate(b[0]) - a[0], WideCoordinate(b[1]) - a[1],
                           WideCoordinate(p[0]) - a[0], WideCoordinate(p[1]) - a[1]);
}

namespace {

// Beyond this magnitude the library's squared segment lengths overflow 128 bits.
constexpr int64_t library_limit = (int64_t(1) << 62) - 1;

bool within_library_range(const Polygon& polygon) {
    auto ring_fits = [](const Ring& ring) {
        for (const IntVec2& p : ring)
            if (p[0] < -library_limit || p[0] > library_limit || p[1] < -library_limit || p[1] > library_limit)
                return false;
        return true;
    };
    if (!ring_fits(polygon.vertices)) return false;
    for (const Ring& hole : polygon.holes)
        if (!ring_fits(hole)) return false;
    return true;
}

bool in_box(const IntVec2& a, const IntVec2& b, const IntVec2& p) {
    return std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) && std::min(a[1], b[1]) <= p[1] &&
           p[1] <= std::max(a[1], b[1]);
}

// Closed segments ab and cd share a point.
bool segments_meet(const IntVec2& a, const IntVec2& b, const IntVec2& c, const IntVec2& d) {
    int d1 = exact_side(c, d, a), d2 = exact_side(c, d, b);
    int d3 = exact_side(a, b, c), d4 = exact_side(a, b, d);
    if (d1 * d2 < 0 && d3 * d4 < 0) return true;
    return (d1 == 0 && in_box(c, d, a)) || (d2 == 0 && in_box(c, d, b)) || (d3 == 0 && in_box(a, b, c)) ||
           (d4 == 0 && in_box(a, b, d));
}

template <class F>
void for_each_edge(const Polygon& polygon, F f) {
    auto ring_edges = [&f](const Ring& ring) {
        for (size_t i = 0; i < ring.size(); ++i) f(ring[i], ring[(i + 1) % ring.size()]);
    };
    ring_edges(polygon.vertices);
    for (const Ring& hole : polygon.holes) ring_edges(hole);
}

// Inside the area (an odd number of rings around p); p is known not to lie on a boundary.
bool inside_area(const Polygon& polygon, const IntVec2& p) {
    bool inside = false;
    for_each_edge(polygon, [&](const IntVec2& u, const IntVec2& v) {
        const IntVec2& low = u[1] <= v[1] ? u : v;
        const IntVec2& high = u[1] <= v[1] ? v : u;
        if (low[1] <= p[1] && p[1] < high[1] && exact_side(low, high, p) > 0) inside = !inside;
    });
    return inside;
}

// The same question answered edge pair by edge pair with exact side tests alone, for polygons
// beyond the library's range.
bool intersects_exactly(const Polygon& a, const Polygon& b) {
    bool meet = false;
    for_each_edge(a, [&](const IntVec2& p, const IntVec2& q) {
        if (!meet)
            for_each_edge(b, [&](const IntVec2& r, const IntVec2& s) { meet = meet || segments_meet(p, q, r, s); });
    });
    if (meet) return true;
    // Boundaries apart: one polygon lies in the other's area or they are disjoint.
    return (!a.vertices.empty() && inside_area(b, a.vertices.front())) ||
           (!b.vertices.empty() && inside_area(a, b.vertices.front()));
}

}  // namespace

bool intersects(const Polygon& a, const Polygon& b) {
    if (!within_library_range(a) || !within_library_range(b)) return intersects_exactly(a, b);
    return bg::intersects(to_boost_polygon(a), to_boost_polygon(b));
}

}  // namespace velt
