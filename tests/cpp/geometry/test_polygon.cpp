/*
 * Checks integer polygons and the free functions around them against values worked out by hand,
 * from construction and measures through transforms, filleting, cross-sections and boolean
 * operations to equality and SVG text. The Polygon constructor snaps vertices to the grid in the
 * global config, so the grid has to be set before a polygon is built, and changing it midway
 * affects what is computed afterwards. Measures are cached in the polygon, which matters wherever
 * a test edits its public rings directly. Several operations report problems through an
 * ErrorHandler passed in, whose level and message are read after the call.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/properties.h"
#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/primitives.h"
#include "geometry/structure_records.h"
#include "geometry/svg.h"

namespace test_polygon {

using namespace velt;

namespace {
// The member initialiser copies the global config before the constructor body overwrites it, and
// the destructor puts the copy back even when a failed ASSERT leaves the test early. A test
// holding a guard can therefore change config.grid freely.
struct ConfigGuard {
    Config saved = config;
    ConfigGuard() {
        config.grid = 100;
        config.tolerance = 500;
    }
    ~ConfigGuard() { config = saved; }
};

// With x0 < x1 and y0 < y1 the corners run counter-clockwise from the lower left, which gives a
// positive area. A hole written with this helper has the same direction as the exterior until
// normalize() turns it.
Ring square(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Takes a by value because it is rotated one step per round. Direction counts: a reversed ring
// does not match, so a caller that accepts both directions has to ask twice. After the loop a is
// back at its starting order, and the last comparison decides for two empty rings, where the loop
// never runs.
bool same_ring_up_to_rotation(Ring a, const Ring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a == b) return true;
        std::rotate(a.begin(), a.begin() + 1, a.end());
    }
    return a == b;
}
}  // namespace

TEST(Polygon, ConstructionSnapsAndCleans) {
    ConfigGuard guard;
    // On a grid of 100 the vertex (20, 0) rounds to (0, 0) and is then dropped as a repeat of its
    // predecessor.
    Polygon p({{0, 0}, {20, 0}, {1000, 0}, {1000, 1000}});
    EXPECT_EQ(p.vertices, (Ring{{0, 0}, {1000, 0}, {1000, 1000}}));
    // The ring is closed implicitly, so a last vertex equal to the first is a repeat too; two
    // vertices are left, and the constructor accepts such a ring.
    Polygon back({{0, 0}, {1000, 0}, {0, 0}});
    EXPECT_EQ(back.vertices.size(), 2u);
    config.grid = 5;
    // Negative values do not mirror positive ones on an odd grid: 3 goes to 5 but -3 goes to 0,
    // while -4 and -8 both go to -5.
    Polygon odd({{-3, -4}, {3, -8}});
    EXPECT_EQ(odd.vertices, (Ring{{0, -5}, {5, -5}}));
}

TEST(Polygon, MeasuresAndCaches) {
    ConfigGuard guard;
    Polygon p(square(0, 0, 100, 100));
    EXPECT_EQ(p.area(), (ExactValue{10000, false}));
    // The constructor keeps the direction it is given; a clockwise ring shows up as the negative
    // flag beside an unsigned magnitude.
    Polygon cw({{0, 0}, {0, 100}, {100, 100}, {100, 0}});
    EXPECT_EQ(cw.area(), (ExactValue{10000, true}));
    ErrorHandler error;
    Polygon rect(square(0, 0, 300, 400));
    EXPECT_EQ(rect.perimeter(error), 1400);
    Polygon tri({{0, 0}, {300, 0}, {0, 400}});
    EXPECT_EQ(tri.perimeter(error), 1200);
    Polygon empty;
    EXPECT_TRUE(empty.is_empty(error));
    EXPECT_EQ(empty.perimeter(error), 0);
    EXPECT_EQ(empty.bounds(error), IntBox{});
    EXPECT_FALSE(cw.is_empty(error));
    config.grid = 5;
    Polygon odd({{0, 0}, {5, 0}, {0, 5}});
    // Half of 5 * 5 is 12.5, and the exact area drops the half.
    EXPECT_EQ(odd.area(), (ExactValue{12, false}));
    // Holes add with their own sign.
    config.grid = 100;
    // The hole runs clockwise, so its 360000 is subtracted from 1000000. The perimeter adds both
    // rings, 4000 + 2400.
    Polygon holed(square(0, 0, 1000, 1000), {{{200, 200}, {200, 800}, {800, 800}, {800, 200}}});
    EXPECT_EQ(holed.area(), (ExactValue{640000, false}));
    EXPECT_EQ(holed.perimeter(error), 6400);
    EXPECT_EQ(holed.bounds(error), (IntBox{{0, 0}, {1000, 1000}}));
}

TEST(Polygon, CachedMeasuresTravelWithThePolygonNotWithItsHoles) {
    ConfigGuard guard;
    // A polygon without holes is its exterior ring and one pointer beyond the shared base.
    EXPECT_LE(sizeof(Polygon), sizeof(Structure) + sizeof(Ring) + sizeof(void*));
    const Ring hole{{200, 200}, {200, 800}, {800, 800}, {800, 200}};
    Polygon big(square(0, 0, 2000, 2000), {hole});
    // 4000000 less the hole's 360000. Reading the area here also fills the cache before the
    // polygon is copied and its holes are moved out below.
    EXPECT_EQ(big.area(), (ExactValue{3640000, false}));

    Polygon copied(big);
    EXPECT_EQ(copied.holes, big.holes);
    EXPECT_EQ(copied.area(), big.area());
    Polygon assigned;
    assigned = big;
    EXPECT_EQ(assigned.holes, (std::vector<Ring>{hole}));
    EXPECT_EQ(assigned.bounds(), (IntBox{{0, 0}, {2000, 2000}}));

    // Holes handed to another polygon arrive without the measures of the polygon they left.
    Polygon small(square(0, 0, 1000, 1000));
    small.holes = std::move(big.holes);
    EXPECT_TRUE(big.holes.empty());
    // 1000000 - 360000; a measure carried along with the holes would show up as 3640000 or as the
    // wrong bounds.
    EXPECT_EQ(small.area(), (ExactValue{640000, false}));
    Polygon other(square(0, 0, 1000, 1000));
    // A swap has to behave like the move above: other has not been measured yet and must count the
    // hole it has just received.
    other.holes.swap(small.holes);
    EXPECT_EQ(other.holes.size(), 1u);
    EXPECT_TRUE(small.holes.empty());
    EXPECT_EQ(other.area(), (ExactValue{640000, false}));
    EXPECT_EQ(other.bounds_of_holes(), (std::vector<IntBox>{{{200, 200}, {800, 800}}}));

    // Moving the whole polygon, unlike moving its holes, takes the measures along. The source must
    // end up as a valid empty polygon whose bounds are those of no points, not the old ones.
    Polygon moved(std::move(copied));
    EXPECT_EQ(moved.area(), (ExactValue{3640000, false}));
    EXPECT_EQ(moved.holes.size(), 1u);
    EXPECT_TRUE(copied.holes.empty());
    EXPECT_TRUE(copied.vertices.empty());
    ErrorHandler error;
    EXPECT_TRUE(copied.is_empty(error));
    EXPECT_EQ(copied.bounds(), IntBox{});
    moved.holes.clear();
    // holes.clear() edits the field directly, so the cached measures are dropped by hand before
    // the next read; the area then returns to the full 4000000, and (500, 500), once inside the
    // hole, no longer counts as in one.
    moved.clear_caches();
    EXPECT_EQ(moved.area(), (ExactValue{4000000, false}));
    EXPECT_FALSE(moved.in_hole({500, 500}, error));
}

TEST(Polygon, TransformRows) {
    ConfigGuard guard;
    ErrorHandler error;
    struct Row {
        double rotation, magnification;
        bool reflection;
        // True where the result must be the plain transform read backwards, which in these rows is
        // exactly where reflection is set. A negative magnification acts as a half turn and keeps
        // the direction, so {0, -1, false} is not reversed.
        bool reversed;
    } rows[] = {{90, 1, false, false}, {-90, 1, false, false}, {90.0000001, 1, false, false},
                {0, 1, true, true},    {0, 2, true, true},     {0, -1, false, false},
                {0, -2, true, true},   {30, -1.5, false, false}};
    for (const Row& r : rows) {
        Polygon p(square(0, 0, 1000, 2000));
        ExactValue before = p.area();
        p.transform(500, 700, r.reflection, r.rotation, r.magnification, error);
        Ring expected = transform_points(square(0, 0, 1000, 2000), 500, 700, r.reflection, r.rotation, r.magnification);
        // Reversal comes before snapping, and the comparison is exact, so both the starting vertex
        // and the direction of the result are fixed, not just its shape.
        if (r.reversed) std::reverse(expected.begin(), expected.end());
        snap_ring(expected, 100);
        remove_repeated_points(expected);
        EXPECT_EQ(p.vertices, expected) << r.rotation << " " << r.magnification;
        EXPECT_FALSE(p.area().negative) << r.rotation << " " << r.magnification;
        // Size is preserved at magnification 1 even for 90.0000001 degrees, because the tiny
        // deviation vanishes when the vertices snap to the grid.
        if (r.magnification == 1) {
            EXPECT_EQ(p.area().magnitude, before.magnitude);
        }
    }
    Polygon q(square(0, 0, 100, 200));
    q.transform(1000, 2000, false, 90, 1, error);
    // The corner (100, 200) turns by 90 degrees to (-200, 100), and the offset is added after the
    // rotation.
    EXPECT_EQ(q.vertices[2], (IntVec2{1000 - 200, 2000 + 100}));
}

TEST(Polygon, SharedRotateScaleMirror) {
    ConfigGuard guard;
    ErrorHandler error;
    Polygon p({{500, 300}, {600, 300}, {600, 400}});
    // The axis is the line x = 200, so x = 500 lands on -100. Mirroring flips the direction and
    // the vertex list is reversed to keep the area positive, hence the search for the vertex
    // instead of a fixed index.
    p.mirror({200, 100}, {200, 0}, error);
    EXPECT_NE(std::find(p.vertices.begin(), p.vertices.end(), IntVec2{-100, 300}), p.vertices.end());
    EXPECT_FALSE(p.area().negative);
    Polygon unchanged(square(0, 0, 100, 100));
    // Two equal points define no axis, and the polygon stays as it is.
    unchanged.mirror({5, 5}, {5, 5}, error);
    EXPECT_EQ(unchanged.vertices, square(0, 0, 100, 100));
    Polygon h(square(0, 0, 100, 100));
    h.mirror({1000, 300}, {0, 300}, error);
    EXPECT_EQ(h.bounds(error), (IntBox{{0, 500}, {100, 600}}));
    Polygon r(square(0, 0, 100, 100));
    r.rotate({100, 100}, 180, error);
    EXPECT_EQ(r.bounds(error), (IntBox{{100, 100}, {200, 200}}));
    Polygon s(square(0, 0, 100, 100));
    // The centre (100, 100) is a corner of the square and stays put, while (0, 0) moves twice as
    // far away, to (-100, -100).
    s.scale({100, 100}, 2, error);
    EXPECT_EQ(s.bounds(error), (IntBox{{-100, -100}, {100, 100}}));
}

TEST(Polygon, ContentKeyAndText) {
    ConfigGuard guard;
    Polygon p({{100, 200}, {300, 400}, {500, 600}});
    std::string key;
    EXPECT_TRUE(p.append_content_key(key));
    // An ASSERT, since the substr calls below rely on the key being long enough.
    ASSERT_EQ(key.size(), 68u);
    // The explicit lengths are needed because the literals contain zero bytes; without them each
    // string would end at its first zero.
    EXPECT_EQ(key.substr(0, 4), std::string("\x02\0\0\0", 4));
    EXPECT_EQ(key.substr(4, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
    Polygon t({{0, 0}, {100000, 0}, {0, 100000}});
    // 100000 integer units print as 1, so the 1234500 further down prints as 12.345.
    EXPECT_EQ(t.to_string(true), "Polygon(vertices=[(0, 0), (1, 0), (0, 1)], holes=[])");
    Polygon h(square(0, 0, 100000, 100000), {{{100, 100}, {200, 100}, {200, 1234500}}});
    EXPECT_EQ(h.to_string(false), "Polygon with 4 vertices and 1 holes");
    EXPECT_EQ(h.to_string(true),
              "Polygon(vertices=[(0, 0), (1, 0), (1, 1), (0, 1)], holes=[[(0.001, 0.001), (0.002, 0.001), "
              "(0.002, 12.345)]])");
}

TEST(Polygon, CopyUsesCurrentGrid) {
    ConfigGuard guard;
    Polygon p(square(0, 0, 1200, 1700));
    p.ensure_properties().entries["a"] = {int64_t{1}};
    config.grid = 1000;
    // copy() snaps again on the grid in force now: 1200 goes to 1000 and 1700 to 2000. The copy
    // gets its own properties object and its own id, so later edits to one set of properties do
    // not reach the other.
    auto copy = std::static_pointer_cast<Polygon>(p.copy());
    EXPECT_EQ(copy->vertices, square(0, 0, 1000, 2000));
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties.get(), p.properties.get());
    EXPECT_NE(copy->id_string(), p.id_string());
}

TEST(PolygonOperations, Normalize) {
    ConfigGuard guard;
    Polygon cw({{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}});
    EXPECT_TRUE(cw.normalize());
    EXPECT_FALSE(cw.area().negative);
    Polygon line({{0, 0}, {500, 0}, {1000, 0}});
    Ring before = line.vertices;
    // A ring without area cannot be normalised; the call returns false and leaves the exterior
    // untouched.
    EXPECT_FALSE(line.normalize());
    EXPECT_EQ(line.vertices, before);

    // The hole is given counter-clockwise and must come out clockwise, since the area relies on
    // opposite signs to subtract it.
    Polygon holed(square(0, 0, 1000, 1000), {square(200, 200, 800, 800)});
    EXPECT_TRUE(holed.normalize());
    ASSERT_EQ(holed.holes.size(), 1u);
    EXPECT_TRUE(exact_polygon_area(holed.holes[0]).negative);
    EXPECT_FALSE(exact_polygon_area(holed.vertices).negative);
    EXPECT_EQ(holed.area(), (ExactValue{640000, false}));

    // The hole spans x from -100 to 1100 and cuts the square into two pieces. A false result does
    // not mean nothing changed: the holes are gone afterwards, and the same goes for the hole
    // without area below.
    Polygon split(square(0, 0, 1000, 1000), {square(-100, 400, 1100, 600)});
    EXPECT_FALSE(split.normalize());
    EXPECT_TRUE(split.holes.empty());
    Polygon zero_hole(square(0, 0, 1000, 1000), {{{100, 100}, {200, 100}, {300, 100}}});
    EXPECT_FALSE(zero_hole.normalize());
    EXPECT_TRUE(zero_hole.holes.empty());
    // A hole that misses the exterior removes nothing, so dropping it still counts as success.
    Polygon outside(square(0, 0, 1000, 1000), {square(2000, 2000, 3000, 3000)});
    EXPECT_TRUE(outside.normalize());
    EXPECT_TRUE(outside.holes.empty());
}

TEST(PolygonOperations, RemoveCollinear) {
    ConfigGuard guard;
    Polygon p({{0, 0}, {500, 0}, {1000, 0}, {1000, 1000}, {0, 1000}});
    EXPECT_EQ(p.remove_collinear(), 1u);
    EXPECT_EQ(p.vertices, square(0, 0, 1000, 1000));
    Polygon tri({{0, 0}, {1000, 0}, {0, 1000}});
    EXPECT_EQ(tri.remove_collinear(), 0u);
    // The path runs to x = 1000 and doubles back to 500. The tip lies on one line with its
    // neighbours and is removed, after which (500, 0) is a true corner and stays.
    Ring spike{{0, 0}, {1000, 0}, {500, 0}, {500, 1000}};
    EXPECT_EQ(remove_collinear_points(spike), 1u);
    EXPECT_EQ(spike, (Ring{{0, 0}, {500, 0}, {500, 1000}}));
}

TEST(PolygonOperations, Fillet) {
    ConfigGuard guard;
    ErrorHandler error;
    Polygon p(square(0, 0, 1000, 1000));
    p.vertices[0] = {0, 1};  // off the grid: a no-op fillet must not round again
    p.fillet(0, error);
    p.fillet(-5, error);
    EXPECT_EQ(p.vertices[0], (IntVec2{0, 1}));

    Ring ring = square(0, 0, 1000000, 1000000);
    fillet_ring(ring, 100000);
    // Eight points for each of the four corners. The arc for vertex 0 starts on the incoming edge
    // at (0, 100000) and ends on the outgoing edge at (100000, 0).
    ASSERT_EQ(ring.size(), 32u);
    EXPECT_EQ(ring[0], (IntVec2{0, 100000}));
    EXPECT_EQ(ring[7], (IntVec2{100000, 0}));
    for (const IntVec2& v : ring) {
        // Every arc point lies on a quarter circle of radius 100000 about an inset corner.
        int64_t cx = v[0] < 500000 ? 100000 : 900000, cy = v[1] < 500000 ? 100000 : 900000;
        // Rounding to whole units moves a point by at most about 0.71, within the limit of 1.
        // Snapping to the grid of 100 would not fit, so fillet_ring leaves its points unsnapped.
        double d = std::hypot(double(v[0] - cx), double(v[1] - cy));
        EXPECT_NEAR(d, 100000, 1);
    }
    Ring small = square(0, 0, 1000000, 1000000);
    fillet_ring(small, 1000);
    // The number of arc points falls with the radius: at 1000 each corner becomes just two points,
    // a plain chamfer.
    EXPECT_EQ(small.size(), 8u);
    Ring large = square(0, 0, 1000000, 1000000);
    // A radius of 900000 does not fit on edges of 1000000 shared by two corners. It is limited to
    // half the edge, so neighbouring arcs meet at the midpoint (500000, 0).
    fillet_ring(large, 900000);
    EXPECT_NE(std::find(large.begin(), large.end(), IntVec2{500000, 0}), large.end());
    // The short edges leave at most 400 for each corner, and the ring comes back with all its
    // corners sharp.
    Ring thin{{0, 0}, {800, 0}, {800, 1000000}, {0, 1000000}};
    fillet_ring(thin, 100000);
    EXPECT_EQ(thin, (Ring{{0, 0}, {800, 0}, {800, 1000000}, {0, 1000000}}));

    Polygon holed(square(0, 0, 1000000, 1000000), {square(100000, 100000, 900000, 900000)});
    ASSERT_TRUE(holed.normalize());
    holed.fillet(50000, error);
    EXPECT_GT(holed.vertices.size(), 4u);
    EXPECT_EQ(error.level, 0);
}

TEST(PolygonOperations, FilletRestoresWhenHolesBreak) {
    ConfigGuard guard;
    ErrorHandler error;
    // A thin diagonal band across a corner (its short ends stay sharp): once the corner is
    // rounded the band cuts the polygon in two.
    Polygon p(square(0, 0, 1000000, 1000000), {{{1000, 60000}, {1600, 60000}, {60000, 1600}, {60000, 1000}}});
    // At radius 100000 the arc crosses the diagonal near (29300, 29300). The band's middle, near
    // (30500, 30500), stays inside, but its end (1000, 60000) falls outside the arc.
    ASSERT_TRUE(p.normalize());
    // Taken after normalize(), which may itself reorder rings, so that the comparison below sees
    // the effect of the fillet alone.
    Polygon before = p;
    p.fillet(100000, error);
    EXPECT_EQ(error.level, 1);
    EXPECT_EQ(error.message, "Fillet radius invalidated polygon holes; polygon unchanged.");
    EXPECT_EQ(p.vertices, before.vertices);
    EXPECT_EQ(p.holes, before.holes);
}

TEST(PolygonOperations, ContainsPoint) {
    ConfigGuard guard;
    ErrorHandler error;
    Polygon p(square(0, 0, 1000, 1000), {square(200, 200, 800, 800)});
    ASSERT_TRUE(p.normalize());
    // The exterior boundary belongs to the polygon while the hole's boundary does not, as (200,
    // 500) shows. Passing true as the second argument leaves the holes out of account.
    EXPECT_TRUE(p.contains_point({0, 500}, false, error));
    EXPECT_TRUE(p.contains_point({100, 100}, false, error));
    EXPECT_FALSE(p.contains_point({500, 500}, false, error));
    EXPECT_TRUE(p.contains_point({500, 500}, true, error));
    EXPECT_FALSE(p.contains_point({200, 500}, false, error));
    EXPECT_FALSE(p.contains_point({1001, 500}, false, error));
    EXPECT_EQ(p.bounds_of_holes(), (std::vector<IntBox>{{{200, 200}, {800, 800}}}));
}

TEST(PolygonOperations, Edges) {
    ConfigGuard guard;
    Polygon sq(square(0, 0, 1000, 1000));
    auto plain = sq.edges(false, 0);
    ASSERT_EQ(plain.size(), 4u);
    // Edge 0 ends at vertex 0, so the list starts with the closing edge from the last vertex.
    EXPECT_EQ(plain[0], (Segment{{0, 1000}, {0, 0}}));
    Polygon five({{0, 0}, {500, 0}, {1000, 0}, {1000, 1000}, {0, 1000}});
    // Passing true joins the two bottom edges that meet at (500, 0), leaving four edges from five
    // vertices.
    auto merged = five.edges(true, 0);
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[0], (Segment{{0, 0}, {1000, 0}}));
    EXPECT_EQ(sq.edges(false, 80).size(), 4u);
    Ring octagon;
    for (int k = 0; k < 8; ++k) {
        double a = k * 3.141592653589793 / 4;
        octagon.push_back({std::llround(100000 * std::cos(a)), std::llround(100000 * std::sin(a))});
    }
    Polygon oct(octagon);
    // The limit of 80 degrees keeps the square's edges, whose corners turn by 90, and drops those
    // of the octagon, whose corners turn by 45.
    EXPECT_TRUE(oct.edges(false, 80).empty());
}

TEST(PolygonCrossSection, Cases) {
    ConfigGuard guard;
    ErrorHandler error;
    Polygon sq(square(0, 0, 1000, 1000));
    using V = std::vector<Interval>;
    // Axis 0 cuts at a fixed x and returns intervals in y; axis 1 cuts at a fixed y and returns
    // intervals in x. Any other axis gives an empty result.
    EXPECT_EQ(sq.cross_section(0, 500, error), (V{{0, 1000}}));
    EXPECT_EQ(sq.cross_section(0, 0, error), (V{{0, 1000}}));
    EXPECT_EQ(sq.cross_section(0, 1000, error), (V{{0, 1000}}));
    EXPECT_EQ(sq.cross_section(1, 500, error), (V{{0, 1000}}));
    EXPECT_TRUE(sq.cross_section(0, 1001, error).empty());
    EXPECT_TRUE(sq.cross_section(2, 500, error).empty());
    Polygon holed(square(0, 0, 1000, 1000), {square(200, 200, 800, 800)});
    EXPECT_EQ(holed.cross_section(0, 500, error), (V{{0, 200}, {800, 1000}}));
    EXPECT_EQ(holed.cross_section(0, 200, error), (V{{0, 1000}}));
    EXPECT_EQ(holed.cross_section(1, 500, error), (V{{0, 200}, {800, 1000}}));
    Polygon tri({{0, 0}, {1000, 0}, {500, 1000}});
    // The line touches the apex alone, and an interval of zero length is not reported.
    EXPECT_EQ(tri.cross_section(1, 1000, error), V{});
    EXPECT_EQ(error.level, 0);
    // Two exterior intervals with a hole splitting the first leave the remainder at the end.
    Polygon e({{0, 0}, {10000, 0}, {10000, 10000}, {3000, 10000}, {3000, 5000}, {1000, 5000}, {1000, 10000}, {0, 10000}},
              {{{400, 6000}, {600, 6000}, {600, 7000}, {400, 7000}}});
    // At y = 6500 the exterior gives 0 to 1000 and 3000 to 10000, and the hole takes 400 to 600
    // out of the first. The result is thus not in ascending order, and a caller that needs order
    // has to sort.
    EXPECT_EQ(e.cross_section(1, 6500, error), (V{{0, 400}, {3000, 10000}, {600, 1000}}));
    // Crossing positions round halves away from zero.
    EXPECT_EQ(ring_cross_section({{-1, 0}, {1, 1}, {-1, 2}}, 0, 0, false, error), (V{{1, 2}}));
}

TEST(PolygonCrossSection, LinesAlongEdgesCountOnBothAxes) {
    // A line along an exterior or hole edge cuts the closed region: the same answer on both
    // axes, as for a rectangle touched by the line.
    ConfigGuard guard;
    using V = std::vector<Interval>;
    const Ring ell{{0, 0}, {6000, 0}, {6000, 3000}, {3000, 3000}, {3000, 6000}, {0, 6000}};
    // The same ring with x and y exchanged, which also makes it clockwise, so the table covers
    // both directions as well as both axes.
    const Ring ell_swapped{{0, 0}, {0, 6000}, {3000, 6000}, {3000, 3000}, {6000, 3000}, {6000, 0}};
    struct Case {
        Ring exterior;
        std::vector<Ring> holes;
        uint32_t axis;
        int64_t coordinate;
        V expected;
    } cases[] = {
        {square(0, 0, 1000, 1000), {}, 1, 0, {{0, 1000}}},
        {square(0, 0, 1000, 1000), {}, 1, 1000, {{0, 1000}}},
        {square(0, 0, 1000, 1000), {square(200, 200, 800, 800)}, 1, 200, {{0, 1000}}},
        {square(0, 0, 1000, 1000), {square(200, 200, 800, 800)}, 1, 800, {{0, 1000}}},
        {square(0, 0, 1000, 1000), {square(200, 200, 800, 800)}, 0, 800, {{0, 1000}}},
        {ell, {}, 1, 3000, {{0, 6000}}},
        {ell_swapped, {}, 0, 3000, {{0, 6000}}},
        {ell, {}, 0, 3000, {{0, 6000}}},
        {ell_swapped, {}, 1, 3000, {{0, 6000}}},
    };
    // For the L at y = 3000, the part above the line is 3000 wide and the part below is 6000; the
    // closed region includes the edge, so the wider extent is the answer.
    for (const Case& c : cases) {
        ErrorHandler error;
        Polygon polygon(c.exterior, c.holes);
        EXPECT_EQ(polygon.cross_section(c.axis, c.coordinate, error), c.expected)
            << polygon.to_string(true) << " axis " << c.axis << " at " << c.coordinate;
        EXPECT_EQ(error.level, 0);
    }
}

TEST(PolygonCrossSection, DoesNotChangeThePolygon) {
    ConfigGuard guard;
    ErrorHandler error;
    Polygon cw({{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}});
    Ring before = cw.vertices;
    EXPECT_EQ(cw.cross_section(0, 500, error), (std::vector<Interval>{{0, 1000}}));
    EXPECT_EQ(cw.vertices, before);
    // The hole cuts the square in two, so there is no valid region to intersect and the result is
    // empty. Unlike normalize(), the query leaves the offending hole in place.
    Polygon invalid(square(0, 0, 1000, 1000), {square(-100, 400, 1100, 600)});
    EXPECT_TRUE(invalid.cross_section(0, 500, error).empty());
    EXPECT_EQ(invalid.holes.size(), 1u);
}

TEST(PolygonCrossSection, ReportsUnpairedCrossings) {
    ErrorHandler error;
    // A repeated vertex on the line counts twice as rising against one falling crossing.
    ring_cross_section({{-10, 0}, {0, 0}, {0, 0}, {10, 5}}, 0, 0, false, error);
    EXPECT_EQ(error.level, 2);
    // Searching backwards from position 0 can match at the start alone, so this tests a prefix and
    // leaves the ring's printed vertices open.
    EXPECT_EQ(error.message.rfind("Inconsistency detected in cross-section results for polygonal ring [", 0), 0u);
}

TEST(PolygonBoolean, Cases) {
    ConfigGuard guard;
    std::vector<Polygon> a{Polygon(square(0, 0, 1000, 1000))}, b{Polygon(square(500, 500, 1500, 1500))};
    auto u = boolean(a, b, BooleanUnion);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].vertices.size(), 8u);
    EXPECT_TRUE(u[0].holes.empty());
    // Two areas of 1000000 less the shared 500 by 500 corner, counted once.
    EXPECT_EQ(u[0].area().magnitude, 1750000u);
    auto same = boolean(a, {}, BooleanUnion);
    ASSERT_EQ(same.size(), 1u);
    // Neither the starting vertex nor the direction of a result ring is relied on, so both
    // directions are tried.
    EXPECT_TRUE(same_ring_up_to_rotation(same[0].vertices, square(0, 0, 1000, 1000)) ||
                same_ring_up_to_rotation(Ring(same[0].vertices.rbegin(), same[0].vertices.rend()),
                                         square(0, 0, 1000, 1000)));
    EXPECT_TRUE(boolean(a, {}, BooleanIntersection).empty());
    EXPECT_TRUE(boolean({}, a, BooleanDifference).empty());
    // A subtracted square strictly inside comes back as a real hole, not as a slit joining it to
    // the exterior.
    auto d = boolean({Polygon(square(0, 0, 3000, 3000))}, {Polygon(square(1000, 1000, 2000, 2000))}, BooleanDifference);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].holes.size(), 1u);
    EXPECT_EQ(d[0].vertices.size(), 4u);
    EXPECT_TRUE(boolean(a, a, BooleanXor).empty());
    // Overlap within one operand counts once: the area stays 1000000 rather than doubling.
    auto twice = boolean({a[0], a[0]}, {}, BooleanUnion);
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].area().magnitude, 1000000u);
    EXPECT_TRUE(boolean(a, b, 4).empty());
    EXPECT_TRUE(boolean(a, b, -1).empty());
    EXPECT_EQ(boolean_pair(a[0], b[0], BooleanIntersection).size(), 1u);
    auto shared = boolean_shared({std::make_shared<Polygon>(square(0, 0, 1000, 1000))}, {}, BooleanUnion);
    EXPECT_EQ(shared.size(), 1u);
    // Result vertices are snapped to the grid: 150 -> 200 and -150 -> -100.
    config.grid = 1;
    // Built on a grid of 1, because the constructor would already snap 150 on a grid of 100 and
    // leave the operation nothing to round.
    std::vector<Polygon> odd{Polygon({{-150, -150}, {150, -150}, {150, 150}, {-150, 150}})};
    config.grid = 100;
    auto snapped = boolean(odd, {}, BooleanUnion);
    ASSERT_EQ(snapped.size(), 1u);
    EXPECT_EQ(bounds_of_points(snapped[0].vertices), (IntBox{{-100, -100}, {200, 200}}));
}

TEST(StructureDispatch, Equality) {
    ConfigGuard guard;
    ErrorHandler error;
    Polygon a(square(0, 0, 1000, 1000));
    Polygon b(square(0, 0, 1000, 1000));
    Polygon rotated({{1000, 0}, {1000, 1000}, {0, 1000}, {0, 0}});
    EXPECT_TRUE(structure_equal(a, b));
    // structure_equal compares vertex lists as stored, so another starting vertex is a difference;
    // the geometric comparison looks at the shape.
    EXPECT_FALSE(structure_equal(a, rotated));
    EXPECT_TRUE(structure_geometry_equal(a, rotated, error));
    // Two-vertex polygons enclose nothing, so comparing covered area alone would make all three
    // equal. empty3 differs in one end point and must still compare unequal.
    Polygon empty1({{0, 0}, {1000, 0}}), empty2({{0, 0}, {1000, 0}}), empty3({{0, 0}, {2000, 0}});
    EXPECT_TRUE(structure_geometry_equal(empty1, empty2, error));
    EXPECT_FALSE(structure_geometry_equal(empty1, empty3, error));
    EXPECT_FALSE(structure_geometry_equal(empty1, a, error));
}

TEST(SvgDocument, Page) {
    // The 2 by 1 box gets a margin of 0.1 on each side. The content is drawn with y flipped, so
    // the view starts at the negated top edge, -(1 + 0.1).
    std::string page = svg_document("X", RealBox{{0, 0}, {2, 1}}, "", "", 1);
    EXPECT_NE(page.find("height=\"10.000000rem\" viewBox=\"-0.100000 -1.100000 2.200000 1.200000\""), std::string::npos);
    EXPECT_NE(page.find("path{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.012000;}"), std::string::npos);
    // Doubling the last argument doubles the page height and halves the stroke width from 0.012 to
    // 0.006, while the viewBox stays the same.
    std::string two = svg_document("X", RealBox{{0, 0}, {2, 1}}, "EXTRA_STYLE", "EXTRA_DEFS", 2);
    EXPECT_NE(two.find("height=\"20.000000rem\" viewBox=\"-0.100000 -1.100000 2.200000 1.200000\""), std::string::npos);
    EXPECT_NE(two.find("stroke-width:0.006000;}"), std::string::npos);
    EXPECT_NE(two.find("stroke-width:0.009000;}EXTRA_STYLE</style>"), std::string::npos);
    EXPECT_NE(two.find("fill-opacity:1;\" cx=\"0\" cy=\"0\" r=\"0.012600\" />EXTRA_DEFS</defs>"), std::string::npos);
    // A box without extent gets no margin either. The sign in -0.000000 is that of a negated zero,
    // which the number formatting keeps.
    std::string point = svg_document("", RealBox{{3, 0}, {3, 0}}, "", "", 1);
    EXPECT_NE(point.find("viewBox=\"3.000000 -0.000000 0.000000 0.000000\""), std::string::npos);
    std::string tail = "</defs><g transform=\"scale(1 -1)\"></g></svg>";
    EXPECT_EQ(point.substr(point.size() - tail.size()), tail);
}

TEST(SvgDocument, PolygonElement) {
    ConfigGuard guard;
    ErrorHandler error;
    Polygon p(square(0, 0, 100000, 100000));
    EXPECT_EQ(p.to_svg("x", true, error),
              "<path class=\"x\" d=\"M 0.000000,0.000000 1.000000,0.000000 1.000000,1.000000 0.000000,1.000000 z\" />");
    Polygon h(square(0, 0, 100000, 100000), {{{100, 100}, {200, 100}, {200, 200}}});
    // The hole follows as a second closed subpath within the same path element, with vertices in
    // stored order. Coordinates keep their sign here, since the flip of y belongs to the group in
    // the full page.
    EXPECT_EQ(h.to_svg("", true, error),
              "<path class=\"\" d=\"M 0.000000,0.000000 1.000000,0.000000 1.000000,1.000000 0.000000,1.000000 z M "
              "0.001000,0.001000 0.002000,0.001000 0.002000,0.002000 z\" />");
    std::string page = p.to_svg("", false, error);
    EXPECT_EQ(page.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
}

}  // namespace test_polygon
