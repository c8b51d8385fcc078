#include "geometry/polygon_intersection.h"

#include <algorithm>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/geometries/polygon.hpp>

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

bool intersects(const Polygon& a, const Polygon& b) {
    return bg::intersects(to_boost_polygon(a), to_boost_polygon(b));
}

}  // namespace velt
