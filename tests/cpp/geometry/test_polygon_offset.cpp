/*
 * Checks growing, shrinking, healing and merging of integer polygons, first on boxes whose results
 * can be worked out by hand, then on random convex rings compared with the boolean library. Each
 * test first puts a guard on the global config, which the geometry calls share, then builds rings,
 * runs them through the calls and compares ring counts, bounding boxes, areas or exact vertices.
 * Failures are read from an ErrorHandler handed to the calls. The later tests set a shortcut for
 * unions of separate convex rings against the library's own union, and a shrink of such sets
 * against the library's offset of that union.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/config.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "geometry/polygon_offset_roads.h"

namespace test_polygon_offset {

using namespace velt;

namespace {
struct OffsetConfig {
    // The copy is taken before the constructor body runs, so it holds the settings from before the
    // test. Moving this into the body after the assignments would restore the wrong values.
    Config saved = config;
    OffsetConfig() {
        // With a grid of 100 the hand-worked boxes below use multiples of 100, so snapping leaves
        // them as written.
        config.grid = 100;
        config.tolerance = 500;
    }
    // Runs also when an ASSERT leaves the test early, so changed settings, including a grid set
    // again inside a loop, do not reach the next test.
    ~OffsetConfig() { config = saved; }
};

// Counter-clockwise box; `clockwise` gives the hole winding.
Ring box(int64_t x0, int64_t y0, int64_t x1, int64_t y1, bool clockwise = false) {
    // The ring is counter-clockwise only while x0 < x1 and y0 < y1; swapping one pair turns the
    // winding round.
    Ring r{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    // Reversal also moves the start: the clockwise ring begins at (x0, y1) instead of (x0, y0).
    if (clockwise) std::reverse(r.begin(), r.end());
    return r;
}

// Adds the size of each outline and takes off its holes. Absolute values make the winding
// irrelevant, but polygons that overlap would be counted twice, so the input must be disjoint.
double area_of(const std::vector<Polygon>& polygons) {
    double total = 0;
    for (const Polygon& p : polygons) {
        total += std::fabs(exact_polygon_area(p.vertices).to_double());
        for (const Ring& h : p.holes) total -= std::fabs(exact_polygon_area(h).to_double());
    }
    return total;
}

IntBox box_of(const Polygon& p) { return bounds_of_points(p.vertices); }
}  // namespace

// Mitred joins keep the corners square, so a side of 1000 becomes 1000 + 2 * 100 = 1200, or 1000 -
// 2 * 200 = 600. At -600 the inset passes the middle, 500 from each side, and nothing is left.
TEST(Offset, MiterSquareGrowsAndShrinks) {
    OffsetConfig guard;
    ErrorHandler error;
    std::vector<Polygon> square{Polygon(box(0, 0, 1000, 1000))};
    struct Row {
        int64_t distance;
        size_t count;
        IntBox bounds;
    } rows[] = {
        {100, 1, {{-100, -100}, {1100, 1100}}},
        {-200, 1, {{200, 200}, {800, 800}}},
        {-600, 0, {}},
    };
    for (const Row& row : rows) {
        auto result = offset(square, row.distance, false, error);
        // Must stop the test on a mismatch, since result[0] is read below.
        ASSERT_EQ(result.size(), row.count) << row.distance;
        if (row.count == 0) continue;
        EXPECT_EQ(result[0].vertices.size(), 4u);
        EXPECT_EQ(box_of(result[0]), row.bounds) << row.distance;
        EXPECT_TRUE(result[0].holes.empty());
    }
    // A polygon that shrinks away is an ordinary empty result and raises no error.
    EXPECT_EQ(error.level, 0);
}

TEST(Offset, RoundJoinsFollowTheCornerCircles) {
    OffsetConfig guard;
    ErrorHandler error;
    const int64_t d = 100000;
    auto result = offset({Polygon(box(0, 0, 1000, 1000))}, d, true, error);
    ASSERT_EQ(result.size(), 1u);
    const Ring& ring = result[0].vertices;
    // A chord that strays 500 from a circle of radius 100000 spans about 0.2 radians, which makes
    // some 31 chords per turn, so 20 leaves room while still ruling out plain mitred corners.
    EXPECT_GT(ring.size(), 20u);
    for (size_t i = 0; i < ring.size(); ++i) {
        const IntVec2& v = ring[i];
        // The remainder of a negative multiple is zero as well, so this holds on both sides of the
        // origin.
        EXPECT_EQ(v[0] % 100, 0);
        EXPECT_EQ(v[1] % 100, 0);
        // Distance from the square: exactly the offset within tolerance plus half a grid diagonal.
        double dx = std::max({0.0, -double(v[0]), double(v[0]) - 1000});
        // Each part is zero while the point lies within the square's span on that axis, so the
        // hypotenuse is the distance to the nearest side or corner. A point at (1300, -400) gives
        // 300 and 400, hence 500.
        double dy = std::max({0.0, -double(v[1]), double(v[1]) - 1000});
        double distance = std::hypot(dx, dy);
        // Half the diagonal of a grid cell of 100 is about 70.7, rounded up to 71.
        EXPECT_NEAR(distance, double(d), 500.0 + 71.0) << i;
        // Chord midpoints stay within the tolerance of the circle.
        const IntVec2& w = ring[(i + 1) % ring.size()];
        // The index wraps at the last vertex so that the closing edge is measured too.
        double mx = (double(v[0]) + double(w[0])) / 2, my = (double(v[1]) + double(w[1])) / 2;
        double mdx = std::max({0.0, -mx, mx - 1000}), mdy = std::max({0.0, -my, my - 1000});
        // A chord's midpoint falls inside its circle, so only the lower side needs a bound.
        EXPECT_GT(std::hypot(mdx, mdy), double(d) - 500.0 - 71.0) << i;
    }
}

// Round joins take at most about 4096 chords per turn, however far the offset goes: a unit
// square offset by 1e16 database units would otherwise make millions of points.
TEST(Offset, RoundJoinsAtHugeDistancesStayBounded) {
    OffsetConfig guard;
    for (int64_t d : {int64_t(1e12), int64_t(1e16), int64_t(1e17)}) {
        // A fresh handler for each distance keeps an error at one from showing up at the next.
        ErrorHandler error;
        auto result = offset({Polygon(box(0, 0, 100000, 100000))}, d, true, error);
        ASSERT_EQ(result.size(), 1u) << error.message;
        const Ring& ring = result[0].vertices;
        EXPECT_LE(ring.size(), 4100u + 8u) << d;
        // The lower bound makes sure that the limit on chords does not leave the circle coarser
        // than it has to be.
        EXPECT_GE(ring.size(), 4000u) << d;
        for (const IntVec2& v : ring) {
            double dx = std::max({0.0, -double(v[0]), double(v[0]) - 100000});
            double dy = std::max({0.0, -double(v[1]), double(v[1]) - 100000});
            // The comparison is relative because doubles near 1e17 lie 16 apart, so a bound of a
            // few units would mean little there.
            EXPECT_NEAR(std::hypot(dx, dy) / double(d), 1.0, 1e-6) << d;
        }
    }
}

TEST(Offset, ZeroAndNegativeDistancesMergeFirst) {
    OffsetConfig guard;
    ErrorHandler error;
    std::vector<Polygon> two{Polygon(box(0, 0, 1000, 1000)), Polygon(box(500, 500, 1500, 1500))};
    auto same = offset(two, 0, false, error);
    ASSERT_EQ(same.size(), 1u);
    // The two squares overlap in a corner, and their joint outline has eight corners, among them
    // the inner ones at (1000, 500) and (500, 1000).
    EXPECT_EQ(same[0].vertices.size(), 8u);
    auto shrunk = offset(two, -100, false, error);
    ASSERT_EQ(shrunk.size(), 1u);
    // The union spans 0 to 1500 on both axes, and 100 comes off each side.
    EXPECT_EQ(box_of(shrunk[0]), (IntBox{{100, 100}, {1400, 1400}}));
    EXPECT_EQ(error.level, 0);
}

TEST(Offset, HolesShrinkAndClose) {
    OffsetConfig guard;
    ErrorHandler error;
    std::vector<Polygon> holed{Polygon(box(0, 0, 3000, 3000), {box(1000, 1000, 2000, 2000, true)})};
    auto grown = offset(holed, 100, false, error);
    ASSERT_EQ(grown.size(), 1u);
    ASSERT_EQ(grown[0].holes.size(), 1u);
    // Growing the polygon moves the hole's walls inward: 1000 to 2000 becomes 1100 to 1900.
    EXPECT_EQ(bounds_of_points(grown[0].holes[0]), (IntBox{{1100, 1100}, {1900, 1900}}));
    // The hole is 1000 wide, so walls that each move 600 inward pass one another and the hole
    // disappears.
    auto closed = offset(holed, 600, false, error);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(closed[0].holes.empty());
    // Shrinking goes through the union, whose rings come back from the boolean library.
    auto shrunk = offset(holed, -100, false, error);
    ASSERT_EQ(shrunk.size(), 1u);
    ASSERT_EQ(shrunk[0].holes.size(), 1u);
    EXPECT_EQ(bounds_of_points(shrunk[0].holes[0]), (IntBox{{900, 900}, {2100, 2100}}));
    EXPECT_EQ(error.level, 0);
}

TEST(Offset, IslandsInHolesComeBeforeTheirOuterPolygon) {
    OffsetConfig guard;
    ErrorHandler error;
    std::vector<Polygon> input{Polygon(box(0, 0, 9000, 9000), {box(2000, 2000, 7000, 7000, true)}),
                               Polygon(box(4000, 4000, 5000, 5000))};
    // The island grows to 3900..5100 while the hole shrinks to 2100..6900, so the two stay apart
    // and remain separate polygons.
    auto result = offset(input, 100, false, error);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(box_of(result[0]), (IntBox{{3900, 3900}, {5100, 5100}}));
    EXPECT_EQ(box_of(result[1]), (IntBox{{-100, -100}, {9100, 9100}}));
    EXPECT_EQ(result[1].holes.size(), 1u);
}

TEST(Offset, SharedFormMatchesValueForm) {
    OffsetConfig guard;
    ErrorHandler error;
    std::vector<Polygon> values{Polygon(box(0, 0, 1000, 1000)), Polygon(box(500, 500, 1500, 1500))};
    std::vector<std::shared_ptr<Polygon>> shared{std::make_shared<Polygon>(values[0]),
                                                 std::make_shared<Polygon>(values[1])};
    // One distance of each sign and zero, so that shrinking, plain merging and growing are
    // compared in both forms.
    for (int64_t d : {-300, 0, 200}) {
        auto a = offset(values, d, true, error);
        auto b = offset_shared(shared, d, true, error);
        // Stops on unequal counts, since the loop reads b with the indexes of a.
        ASSERT_EQ(a.size(), b.size()) << d;
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].vertices, b[i].vertices) << d;
    }
}

TEST(Heal, ClosesGapsAndRemovesSlivers) {
    OffsetConfig guard;
    ErrorHandler error;
    std::vector<Polygon> pair{Polygon(box(0, 0, 5000, 5000)), Polygon(box(5500, 0, 10500, 5000))};
    // Healing by 1000 amounts to offsets of -500, 1000 and -500. The facing sides at 5000 and 5500
    // move to 4500 and 6000, then to 5500 and 5000, where they overlap, and the last step brings
    // the outer sides back to 0 and 10500.
    auto joined = heal(pair, 1000, error);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].vertices.size(), 4u);
    EXPECT_EQ(box_of(joined[0]), (IntBox{{0, 0}, {10500, 5000}}));

    // A 400 wide sliver on the right side of a square.
    Polygon sliver({{0, 0}, {5000, 0}, {5000, 2000}, {8000, 2000}, {8000, 2400}, {5000, 2400}, {5000, 5000}, {0, 5000}});
    std::vector<std::shared_ptr<Polygon>> shared{std::make_shared<Polygon>(sliver)};
    // The first inset of 500 wipes out the strip, which is only 400 wide, and growing again cannot
    // bring it back.
    auto cleaned = heal(shared, 1000, error);
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned[0].vertices.size(), 4u);
    EXPECT_EQ(box_of(cleaned[0]), (IntBox{{0, 0}, {5000, 5000}}));
    // The full 5000 * 5000 shows that removing the strip left neither a stub nor a dent in the
    // side.
    EXPECT_EQ(area_of(cleaned), 25e6);
    EXPECT_EQ(error.level, 0);
}

TEST(Merge, EvenOddRuleWhateverTheWinding) {
    OffsetConfig guard;
    ErrorHandler error;
    std::vector<Polygon> nested{Polygon(box(0, 0, 3000, 3000)), Polygon(box(1000, 1000, 2000, 2000))};
    // Points in the inner box are covered twice, an even number, so they fall outside and become a
    // hole although both boxes are counter-clockwise.
    auto holed = merge_polygons(nested.begin(), nested.end(), error);
    ASSERT_EQ(holed.size(), 1u);
    ASSERT_EQ(holed[0].holes.size(), 1u);
    EXPECT_EQ(bounds_of_points(holed[0].holes[0]), (IntBox{{1000, 1000}, {2000, 2000}}));

    // Here the inner ring is given as a hole but with the outline's own winding; it must still
    // count as a hole.
    std::vector<Polygon> same_winding{Polygon(box(0, 0, 3000, 3000), {box(1000, 1000, 2000, 2000)})};
    auto still = merge_polygons(same_winding.begin(), same_winding.end(), error);
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0].holes.size(), 1u);

    std::vector<Polygon> overlapping{Polygon(box(0, 0, 1000, 1000)), Polygon(box(500, 500, 1500, 1500))};
    auto xor_like = merge_polygons(overlapping.begin(), overlapping.end(), error);
    // The shared 500 by 500 corner is covered twice and drops out of both squares, leaving 1.5e6.
    // The two remaining pieces touch at (1000, 500) and (500, 1000), and their number is not
    // checked.
    EXPECT_EQ(area_of(xor_like), 2e6 - 2 * 250000.0);
    EXPECT_EQ(error.level, 0);
}

TEST(PolygonClipping, OutOfRangeCoordinatesAreReportedNotDropped) {
    OffsetConfig guard;
    // 2^62 plus 1000 still fits in 64 bits, so the box itself is built without overflow and it is
    // the range test that has to refuse it.
    const int64_t far = int64_t(1) << 62;
    std::vector<Polygon> huge{Polygon(box(far, 0, far + 1000, 1000))};
    {
        ErrorHandler error;
        EXPECT_TRUE(merge_polygons(huge.begin(), huge.end(), error).empty());
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.message, "Polygon merge failed: coordinates outside the allowed range.");
    }
    {
        ErrorHandler error;
        EXPECT_TRUE(offset(huge, 100, false, error).empty());
        EXPECT_EQ(error.message, "Polygon offset failed: coordinates outside the allowed range.");
    }
    {
        ErrorHandler error;
        EXPECT_TRUE(heal(huge, 100, error).empty());
        EXPECT_EQ(error.message, "Polygon heal failed: coordinates outside the allowed range.");
    }
    {
        // In range, but the offset distance would carry vertices beyond it.
        ErrorHandler error;
        // The distance is close to 2^62, so the check has to consider where the vertices would
        // land as well as where they start.
        EXPECT_TRUE(offset({Polygon(box(0, 0, 1000, 1000))}, INT64_MAX / 2, true, error).empty());
        EXPECT_EQ(error.level, 2);
    }
    {
        ErrorHandler error;
        // Equal iterators mean no input at all. The result is empty as in the failures above, so
        // only the error level tells the two cases apart.
        EXPECT_TRUE(merge_polygons(huge.end(), huge.end(), error).empty());
        EXPECT_EQ(error.level, 0);
    }
}

TEST(Offset, SegmentsAndPointsGrowIntoBoxes) {
    // Rings of fewer than three distinct points (a convex hull of collinear points, say) grow
    // like a polygon whose ends turn by 180 degrees: squared off by the distance, or rounded.
    OffsetConfig guard;
    struct Row {
        Ring ring;
        IntBox box;
    };
    const Row rows[] = {
        {{{0, 0}, {0, 1000}}, {{-100, -100}, {100, 1100}}},
        {{{0, 0}, {0, 1000}, {0, 1000}, {0, 0}}, {{-100, -100}, {100, 1100}}},
        {{{500, 500}}, {{400, 400}, {600, 600}}},
    };
    for (const Row& row : rows) {
        ErrorHandler error;
        auto mitred = offset({Polygon(row.ring)}, 100, false, error);
        ASSERT_EQ(mitred.size(), 1u) << row.ring.size();
        // For the segment from (0, 0) to (0, 1000) this is 200 * 1200 = 240000, the same when its
        // points are repeated.
        const double box_area = double(row.box.max[0] - row.box.min[0]) * double(row.box.max[1] - row.box.min[1]);
        EXPECT_EQ(box_of(mitred[0]).min, row.box.min);
        EXPECT_EQ(box_of(mitred[0]).max, row.box.max);
        EXPECT_EQ(area_of(mitred), box_area);
        auto rounded = offset({Polygon(row.ring)}, 100, true, error);
        ASSERT_EQ(rounded.size(), 1u);
        EXPECT_LT(area_of(rounded), box_area);
        // The tolerance of 500 exceeds the radius of 100, so a rounded end may be very coarse.
        // Four corners on the circle round a single point enclose 20000, exactly half of its 200
        // by 200 box.
        EXPECT_GE(area_of(rounded), 0.5 * box_area);
        // These rings enclose no area, so a shrink leaves nothing, again without an error.
        EXPECT_TRUE(offset({Polygon(row.ring)}, -100, false, error).empty());
        EXPECT_EQ(error.level, 0);
    }
}

// The union of convex rings lying apart, made without the boolean library, is the library's union
// ring for ring and in its order: sets small enough for one library call and large enough for its
// batches on threads, boxes from touching to a few units apart, coordinates beyond 32 bits, points
// off the grid, rectangles (the library's rectilinear road) and rings of many vertices.
TEST(Offset, UnionOfConvexRingsApartIsTheLibrarys) {
    OffsetConfig guard;
    std::mt19937_64 random(7);
    // Each call advances the shared generator, so adding, removing or reordering draws changes the
    // shapes of the later trials.
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    size_t taken = 0, refused = 0;
    for (int trial = 0; trial < 400; ++trial) {
        config.grid = trial % 3 == 0 ? 1 : 100;
        const size_t count = trial % 4 == 0 ? 700 : 1 + size_t(uniform(0, 40));
        // The factor is 0, 1 or 2, so the pitch is 2000, 2001 or 2002 in each fifth trial and
        // 2000, 3000 or 4000 otherwise. Shapes reach at most 1998 from their cell's corner, so the
        // tight pitches leave gaps of a few units before snapping.
        const int64_t pitch = 2000 + int64_t(uniform(0, 3)) * (trial % 5 == 0 ? 1 : 1000);
        const int64_t origin = trial % 7 == 0 ? (int64_t(1) << 40) + int64_t(uniform(0, 1e6)) : int64_t(uniform(-1e6, 1e6));
        std::vector<Polygon> polygons;
        for (size_t i = 0; i < count; ++i) {
            // Cells fill rows of 25: piece 26 lands in column 1 of row 1.
            const int64_t x = origin + int64_t(i % 25) * pitch, y = origin + int64_t(i / 25) * pitch;
            Ring ring;
            if (trial % 6 == 1) {
                ring = box(x, y, x + 1 + int64_t(uniform(0, 1997)), y + 1 + int64_t(uniform(0, 1997)));
            } else {
                const size_t sides = trial % 6 == 2 ? 40 : 3 + size_t(uniform(0, 6));
                std::vector<double> angles(sides);
                for (double& a : angles) a = uniform(0, 2 * M_PI);
                // Points taken in order of angle run counter-clockwise round the centre and form a
                // convex ring, until rounding to whole units dents it or makes points coincide.
                std::sort(angles.begin(), angles.end());
                const double radius = uniform(2, 999);
                for (double a : angles)
                    ring.push_back({x + 999 + int64_t(std::lround(radius * std::cos(a))),
                                    y + 999 + int64_t(std::lround(radius * std::sin(a)))});
            }
            Polygon polygon;
            polygon.vertices = ring;  // as given: off the grid
            polygons.push_back(std::move(polygon));
        }
        // The pointers refer into `polygons`, which must not grow or move from here on.
        std::vector<const Polygon*> pieces;
        for (const Polygon& p : polygons) pieces.push_back(&p);
        std::vector<Polygon> direct;
        if (!union_of_apart_convex(pieces, direct)) {
            ++refused;
            continue;
        }
        ++taken;
        const std::vector<Polygon> library = boolean(polygons, {}, BooleanUnion);
        // Sizes come first, then vertices in order: a different starting vertex or order of pieces
        // counts as a failure even if the outline is the same.
        ASSERT_EQ(direct.size(), library.size()) << trial;
        for (size_t i = 0; i < direct.size(); ++i) {
            ASSERT_EQ(direct[i].vertices, library[i].vertices) << trial << " " << i;
            ASSERT_TRUE(library[i].holes.empty());
        }
    }
    // Without these two bounds the test would pass even if the shortcut refused each trial, or if
    // the trials never met a case it has to refuse.
    EXPECT_GT(taken, 80u);
    EXPECT_GT(refused, 20u);
}

// The library's mitred offset, as the offset functions set it up, of the library's union.
std::vector<Polygon> library_offset_of_union(const std::vector<Polygon>& polygons, int64_t distance) {
    ClipperLib::Paths paths = to_clipper_paths(boolean(polygons, {}, BooleanUnion));
    // The sweep's direction can change the order of the results, so the expected side takes the
    // same turn as the offset under test.
    const int turn = cheapest_sweep_turn(paths, double(distance));
    turn_quarters(paths, turn);
    // The arguments are the mitre limit and the arc tolerance; the second has no effect on the
    // mitred joins used here.
    ClipperLib::ClipperOffset offsetter(5.0, double(config.tolerance));
    for (const ClipperLib::Path& path : paths)
        if (path.size() >= 3) offsetter.AddPath(path, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
    ClipperLib::PolyTree tree;
    offsetter.Execute(tree, double(distance));
    // Completes the full circle: a turn of 1 is undone by 3 more quarters, and 0 stays 0.
    turn_quarters(tree, (4 - turn) % 4);
    std::vector<Polygon> result;
    for (const ClipperLib::PolyNode* child : tree.Childs) polygons_from_tree(*child, result);
    return result;
}

TEST(Offset, ShrinkOfConvexRingsApartIsTheLibrarysOffsetOfTheirUnion) {
    OffsetConfig guard;
    std::mt19937_64 random(11);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    size_t compared = 0;
    for (int trial = 0; trial < 120; ++trial) {
        config.grid = trial % 3 == 0 ? 1 : 100;
        const size_t count = 1 + size_t(uniform(0, 60));
        std::vector<Polygon> polygons;
        for (size_t i = 0; i < count; ++i) {
            // Cells are 5000 apart in rows of 8. With the centre at 2499 and a radius below 2400,
            // a ring stays within 99 to 4899 of its cell, leaving about 200 units between
            // neighbours.
            const int64_t x = int64_t(i % 8) * 5000, y = int64_t(i / 8) * 5000;
            std::vector<double> angles(3 + size_t(uniform(0, 8)));
            const double step = 2 * M_PI / double(angles.size());
            // The shift stays below 0.8 of a step, so the angles rise without sorting and
            // neighbours keep at least a fifth of a step between them.
            for (size_t k = 0; k < angles.size(); ++k) angles[k] = step * (double(k) + uniform(0, 0.8));
            const double radius = uniform(300, 2400);
            Ring ring;
            // Off the grid, so that snapping moves points and may repeat one.
            for (double a : angles)
                ring.push_back({x + 2499 + int64_t(std::lround(radius * std::cos(a))),
                                y + 2499 + int64_t(std::lround(radius * std::sin(a)))});
            Polygon polygon;
            polygon.vertices = ring;
            polygons.push_back(std::move(polygon));
        }
        std::vector<const Polygon*> pieces;
        for (const Polygon& p : polygons) pieces.push_back(&p);
        std::vector<Polygon> unused;
        // Sets that the shortcut refuses are left out; the union it builds is not needed here,
        // only its answer.
        if (!union_of_apart_convex(pieces, unused)) continue;
        ++compared;
        // Shrinks run from 1 to 899 while radii start at 300, so a ring may vanish and both sides
        // have to drop the same ones.
        const int64_t distance = -int64_t(uniform(1, 900));
        ErrorHandler error;
        const std::vector<Polygon> shrunk = offset(polygons, distance, false, error);
        ASSERT_FALSE(error.failed());
        const std::vector<Polygon> expected = library_offset_of_union(polygons, distance);
        ASSERT_EQ(shrunk.size(), expected.size()) << trial;
        for (size_t i = 0; i < shrunk.size(); ++i) {
            ASSERT_EQ(shrunk[i].vertices, expected[i].vertices) << trial << " " << i;
            ASSERT_EQ(shrunk[i].holes.size(), expected[i].holes.size()) << trial << " " << i;
        }
    }
    EXPECT_GT(compared, 60u);
}

// The convexity and clearance tests take a faster road for small coordinates: the same shapes
// moved across its limit (2^30) and far beyond it are decided alike.
TEST(Offset, ConvexRingTestsDecideAlikeAtEveryScale) {
    OffsetConfig guard;
    // The shifts below are not multiples of 100; a coarser grid would snap the moved points and
    // change the shapes.
    config.grid = 1;
    const std::vector<Ring> shapes = {
        box(0, 0, 1000, 1000),
        box(0, 0, 1000, 1000, true),
        {{0, 0}, {500, 0}, {1000, 0}, {1000, 1000}, {0, 1000}},            // straight on
        {{0, 0}, {1000, 0}, {0, 0}, {0, 1000}},                             // a reversal
        {{-842, 1008}, {22, 642}, {389, 487}, {-434, 837}},                  // a unit from an edge
        {{0, 0}, {3000, 0}, {1500, 3}},                                      // three units high
        {{0, 0}, {2000, 0}, {2000, 1000}, {1000, 400}, {0, 1000}},           // a dent
    };
    const int64_t limit = int64_t(1) << 30;
    for (size_t k = 0; k < shapes.size(); ++k) {
        Polygon near_origin;
        near_origin.vertices = shapes[k];
        std::vector<Polygon> result;
        // The answers near the origin are the reference, so this test asks for agreement between
        // scales and does not state which shapes are convex.
        const bool convex = is_convex_ring(shapes[k]), strict = is_strictly_convex_ring(shapes[k]);
        const bool taken = union_of_apart_convex({&near_origin}, result);
        // At limit - 1 a point at x = 0 stays just below the limit while one at x = 1000 lies
        // beyond it, so one ring has coordinates on both sides.
        for (const int64_t shift : {limit - 1500, limit - 1, -limit - 500, int64_t(1) << 40, int64_t(1) << 60}) {
            Polygon moved;
            // A whole-number shift leaves the edges exactly as they were. Moving y by half as
            // much, the other way, gives the two axes different magnitudes.
            for (const IntVec2& p : shapes[k]) moved.vertices.push_back({p[0] + shift, p[1] - shift / 2});
            EXPECT_EQ(is_convex_ring(moved.vertices), convex) << k << " " << shift;
            EXPECT_EQ(is_strictly_convex_ring(moved.vertices), strict) << k << " " << shift;
            EXPECT_EQ(union_of_apart_convex({&moved}, result), taken) << k << " " << shift;
        }
    }
}

TEST(Offset, UnionOfConvexRingsApartRefusesWhatTheLibraryMustDecide) {
    OffsetConfig guard;
    config.grid = 1;
    const Ring square = box(0, 0, 1000, 1000);
    // Starts three units past the square's right side at 1000, the smallest gap that the rows
    // below show as accepted.
    const Ring far = box(1003, 0, 2000, 1000);
    struct Row {
        std::vector<Polygon> polygons;
        bool taken;
    };
    Polygon holed(square, {box(100, 100, 200, 200, true)});
    Polygon clockwise;
    clockwise.vertices = box(0, 0, 1000, 1000, true);
    Polygon straight;
    // Convex but not strictly: (500, 0) lies on the bottom edge between its neighbours.
    straight.vertices = {{0, 0}, {500, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
    Polygon huge;
    huge.vertices = box(0, 0, int64_t(1) << 62, 1000);
    // Strictly convex, but (22, 642) lies a unit from the edge ending at the tip (389, 487): the
    // library splits that edge there and the tip is lost.
    Polygon sliver;
    sliver.vertices = {{-842, 1008}, {22, 642}, {389, 487}, {-434, 837}};
    // A gap of 1003 - 1000 = 3 is taken and one of 2 refused, along either axis. Three units along
    // y are enough even when x leaves only two, and in the last row one unsuitable ring makes the
    // whole set refused.
    const Row rows[] = {
        {{Polygon(square), Polygon(far)}, true},
        {{Polygon(square), Polygon(box(1002, 0, 2000, 1000))}, false},  // two units apart: near
        {{Polygon(square), Polygon(box(500, 1002, 700, 2000))}, false},
        {{Polygon(square), Polygon(box(1002, 1003, 2000, 2000))}, true},  // apart along y
        {{holed}, false},
        {{clockwise}, false},
        {{straight}, false},
        {{huge}, false},
        {{sliver}, false},
        {{Polygon(box(5000, 5000, 6000, 6000)), sliver}, false},
    };
    for (const Row& row : rows) {
        std::vector<const Polygon*> pieces;
        for (const Polygon& p : row.polygons) pieces.push_back(&p);
        std::vector<Polygon> result;
        // The rows are visited by reference, so the pointer difference is the row's index in the
        // message.
        EXPECT_EQ(union_of_apart_convex(pieces, result), row.taken) << &row - rows;
        if (row.taken) {
            EXPECT_EQ(result.size(), row.polygons.size());
        } else {
            // A refusal must leave no partial result behind, even when an earlier piece of the set
            // was acceptable.
            EXPECT_TRUE(result.empty());
        }
    }
    ErrorHandler error;
    const std::vector<Polygon> slivers = {sliver};
    const std::vector<Polygon> library = boolean(slivers, {}, BooleanUnion);
    // A distance of zero returns the plain union, so a ring that the shortcut refuses has to come
    // out just as the library makes it.
    const std::vector<Polygon> merged = offset(slivers, 0, false, error);
    ASSERT_EQ(merged.size(), library.size());
    for (size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].vertices, library[i].vertices);
}

}  // namespace test_polygon_offset
