#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/config.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "geometry/polygon_offset_roads.h"
#include "random_cases.h"

namespace test_polygon_offset_roads {

using namespace velt;

namespace {
struct GridConfig {
    Config saved = config;
    explicit GridConfig(int64_t grid) {
        config.grid = grid;
        config.tolerance = 500;
    }
    ~GridConfig() { config = saved; }
};

double segment_distance(const IntVec2& p, const IntVec2& a, const IntVec2& b) {
    double dx = double(b[0] - a[0]), dy = double(b[1] - a[1]);
    double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((double(p[0] - a[0])) * dx + double(p[1] - a[1]) * dy) / length2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(double(p[0]) - (double(a[0]) + t * dx), double(p[1]) - (double(a[1]) + t * dy));
}

// Largest distance from a vertex of one ring to the outline of the other, both ways.
double ring_gap(const Ring& one, const Ring& other) {
    double worst = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const Ring& from = pass ? other : one;
        const Ring& to = pass ? one : other;
        for (const IntVec2& p : from) {
            double nearest = INFINITY;
            for (size_t i = 0; i < to.size(); ++i)
                nearest = std::min(nearest, segment_distance(p, to[i], to[(i + 1) % to.size()]));
            worst = std::max(worst, nearest);
        }
    }
    return worst;
}

IntBox box_of(const Ring& ring) { return bounds_of_points(ring); }

// The library's own inset of one ring, every join alike for a convex ring.
ClipperLib::Paths library_inset(const Ring& ring, int64_t distance) {
    ClipperLib::Paths paths(1);
    for (const IntVec2& p : ring) paths[0].emplace_back(p[0], p[1]);
    ClipperLib::ClipperOffset offsetter(5.0, 500.0);
    offsetter.AddPaths(paths, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
    ClipperLib::Paths result;
    offsetter.Execute(result, -double(distance));
    return result;
}

// A convex ring through points on an ellipse at random angles (a regular polygon when `even`):
// the convex hull of the rounded points, counter-clockwise.
Ring convex_ring(std::mt19937_64& random, size_t count, double rx, double ry, bool even) {
    std::uniform_real_distribution<double> turn(0.0, 2 * M_PI);
    Ring points;
    for (size_t i = 0; i < count; ++i) {
        double a = even ? 2 * M_PI * double(i) / double(count) : turn(random);
        points.push_back({std::llround(rx * std::cos(a)) + 12345, std::llround(ry * std::sin(a)) - 6789});
    }
    std::sort(points.begin(), points.end(),
              [](const IntVec2& a, const IntVec2& b) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; });
    points.erase(std::unique(points.begin(), points.end()), points.end());
    auto left_turn = [](const IntVec2& o, const IntVec2& a, const IntVec2& b) {
        return cross_product_exact({a[0] - o[0], a[1] - o[1]}, {b[0] - o[0], b[1] - o[1]}).sign() > 0;
    };
    Ring hull;
    for (int pass = 0; pass < 2; ++pass) {
        const size_t base = hull.size();
        for (size_t k = 0; k < points.size(); ++k) {
            const IntVec2& p = pass ? points[points.size() - 1 - k] : points[k];
            while (hull.size() >= base + 2 && !left_turn(hull[hull.size() - 2], hull.back(), p)) hull.pop_back();
            hull.push_back(p);
        }
        hull.pop_back();
    }
    return hull;
}

// A comb of `teeth` upright teeth, 1000 wide and 9000 high, on a base 1000 high.
Ring comb(int64_t teeth) {
    Ring ring{{0, 0}};
    for (int64_t i = 0; i < teeth; ++i) {
        ring.push_back({2000 * i, 1000});
        ring.push_back({2000 * i, 10000});
        ring.push_back({2000 * i + 1000, 10000});
        ring.push_back({2000 * i + 1000, 1000});
    }
    ring.push_back({2000 * teeth, 1000});
    ring.push_back({2000 * teeth, 0});
    std::reverse(ring.begin(), ring.end());
    return ring;
}

// The polygons as sets of points per ring, wherever each ring starts.
std::vector<std::vector<IntVec2>> point_sets(const std::vector<Polygon>& polygons) {
    auto less = [](const IntVec2& a, const IntVec2& b) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; };
    std::vector<std::vector<IntVec2>> sets;
    for (const Polygon& polygon : polygons) {
        std::vector<IntVec2> points(polygon.vertices.begin(), polygon.vertices.end());
        for (const Ring& hole : polygon.holes) points.insert(points.end(), hole.begin(), hole.end());
        std::sort(points.begin(), points.end(), less);
        sets.push_back(std::move(points));
    }
    std::sort(sets.begin(), sets.end(), [&](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), less);
    });
    return sets;
}
}  // namespace

TEST(ConvexRing, RecognisesSimpleConvexRingsOnly) {
    struct Row {
        const char* name;
        Ring ring;
        bool convex;
    } rows[] = {
        {"counter-clockwise square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true},
        {"clockwise square", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, true},
        {"points along an edge and repeated", {{0, 0}, {5, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, true},
        {"triangle", {{0, 0}, {10, 0}, {0, 10}}, true},
        {"notch", {{0, 0}, {10, 0}, {10, 10}, {5, 5}, {0, 10}}, false},
        {"spike going back", {{0, 0}, {10, 0}, {20, 0}, {10, 0}, {10, 10}}, false},
        {"bow tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, false},
        {"five-pointed star", {{0, 100}, {59, -81}, {-95, 31}, {95, 31}, {-59, -81}}, false},
        {"collinear points only", {{0, 0}, {5, 0}, {10, 0}}, false},
        {"clockwise, straight on at the first point", {{5, 0}, {0, 0}, {0, 10}, {10, 10}, {10, 0}}, true},
        {"pentagon twice round", {{0, 100}, {-95, 31}, {-59, -81}, {59, -81}, {95, 31}, {0, 100}, {-95, 31}, {-59, -81}, {59, -81}, {95, 31}}, false},
        {"tiny triangle", {{0, 0}, {1, 0}, {0, 1}}, true},
        {"square near the range limit", {{-(int64_t(1) << 62) + 1, -(int64_t(1) << 62) + 1}, {(int64_t(1) << 62) - 1, -(int64_t(1) << 62) + 1}, {(int64_t(1) << 62) - 1, (int64_t(1) << 62) - 1}, {-(int64_t(1) << 62) + 1, (int64_t(1) << 62) - 1}}, true},
        {"flat sliver near the range limit", {{-(int64_t(1) << 62) + 1, 0}, {(int64_t(1) << 62) - 1, 1}, {(int64_t(1) << 62) - 2, 1}}, true},
        {"dent of one unit near the range limit", {{-(int64_t(1) << 62) + 1, 0}, {0, 1}, {(int64_t(1) << 62) - 1, 0}, {0, int64_t(1) << 61}}, false},
        {"two points", {{0, 0}, {5, 5}}, false},
        {"empty", {}, false},
    };
    for (const Row& row : rows) EXPECT_EQ(is_convex_ring(row.ring), row.convex) << row.name;
}

// Insets that leave a segment, a point or nothing give nothing; the region left is never turned
// inside out.
TEST(ConvexRing, InsetThatVanishesGivesNothing) {
    struct Row {
        const char* name;
        Ring ring;
        int64_t distance;
        size_t corners;
    } rows[] = {
        {"rectangle to its middle line", {{0, 0}, {10, 0}, {10, 4}, {0, 4}}, 2, 0},
        {"rectangle past its middle line", {{0, 0}, {10, 0}, {10, 4}, {0, 4}}, 3, 0},
        {"square to its centre", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 5, 0},
        {"square a unit short of its centre", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 4, 4},
        {"clockwise square with points along its edges", {{0, 0}, {0, 5}, {0, 10}, {10, 10}, {10, 0}, {5, 0}}, 4, 4},
        {"triangle past its incentre", {{0, 0}, {3000, 0}, {0, 4000}}, 1001, 0},
        {"triangle short of its incentre", {{0, 0}, {3000, 0}, {0, 4000}}, 990, 3},
        {"thin sliver", {{0, 0}, {1000000, 0}, {1000000, 3}}, 2, 0},
    };
    for (const Row& row : rows) {
        Ring ours = inset_convex_ring(row.ring, row.distance);
        EXPECT_EQ(ours.size(), row.corners) << row.name;
        if (!ours.empty()) { EXPECT_GT(exact_polygon_area(ours).sign(), 0) << row.name; }
        EXPECT_EQ(library_inset(row.ring, row.distance).empty(), ours.empty()) << row.name;
    }
}

// The direct inset follows the library's own within its rounding: every vertex of each result lies
// within two units of the other's outline, and they are empty together (or what one keeps is a few
// units wide).
TEST(ConvexRing, InsetFollowsTheLibrary) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> radius(2000.0, 2e6), squash(0.05, 1.0);
    std::uniform_int_distribution<size_t> count(3, 120);
    size_t compared = 0, emptied = 0;
    for (int trial = 0; trial < 120; ++trial) {
        // Drawn one by one: the order in which a call's arguments are evaluated differs between
        // compilers, and the rings must be the same for all.
        const double rx = radius(random);
        const double ry = rx * squash(random);
        const size_t corners = count(random);
        Ring ring = convex_ring(random, corners, rx, ry, trial % 4 == 0);
        if (trial % 2) std::reverse(ring.begin(), ring.end());
        if (ring.size() < 3) continue;
        ASSERT_TRUE(is_convex_ring(ring)) << trial;
        IntBox box = box_of(ring);
        const double half_width = 0.5 * double(std::min(box.max[0] - box.min[0], box.max[1] - box.min[1]));
        for (double fraction : {0.001, 0.2, 0.6, 0.9, 0.99, 1.2}) {
            const int64_t distance = std::max<int64_t>(1, std::llround(fraction * half_width));
            Ring ours = inset_convex_ring(ring, distance);
            ClipperLib::Paths theirs = library_inset(ring, distance);
            ASSERT_LE(theirs.size(), 1u);
            Ring library_ring;
            if (!theirs.empty())
                for (const ClipperLib::IntPoint& p : theirs[0]) library_ring.push_back({p.X, p.Y});
            if (ours.empty() || library_ring.empty()) {
                // Near the collapse one of them may keep a sliver a few units wide.
                IntBox kept = box_of(ours.empty() ? library_ring : ours);
                if (!ours.empty() || !library_ring.empty()) {
                    EXPECT_LE(std::min(kept.max[0] - kept.min[0], kept.max[1] - kept.min[1]), 4)
                        << trial << " " << fraction;
                }
                ++emptied;
                continue;
            }
            EXPECT_GT(exact_polygon_area(ours).sign(), 0);
            EXPECT_LE(ring_gap(ours, library_ring), 2.0) << trial << " " << fraction;
            ++compared;
        }
    }
    EXPECT_GT(compared, 300u);
    EXPECT_GT(emptied, 100u);
}

// A circle of many vertices inset by nearly its radius: the direct road gives the small disc left
// (or nothing) instead of going through the library's union.
TEST(ConvexRing, InsetCloseToTheRadius) {
    GridConfig grid(1);
    const double r = 4294967296.0;
    Ring circle;
    for (int i = 0; i < 6500; ++i)
        circle.push_back({std::llround(r * std::cos(2 * M_PI * i / 6500)), std::llround(r * std::sin(2 * M_PI * i / 6500))});
    const double inradius = r * std::cos(M_PI / 6500);
    ErrorHandler error;
    EXPECT_TRUE(offset({Polygon(circle)}, -int64_t(inradius) - 1, true, error).empty());
    auto left = offset({Polygon(circle)}, -int64_t(inradius - 1e6), false, error);
    ASSERT_EQ(left.size(), 1u);
    IntBox box = box_of(left[0].vertices);
    EXPECT_NEAR(double(box.max[0] - box.min[0]), 2e6, 2e6 * 0.01);
    EXPECT_EQ(error.level, 0);
}

// A negative offset that mixes a convex ring of many vertices with others gives every part: the
// library's first.
TEST(ConvexRing, MixedInsetKeepsEveryPart) {
    GridConfig grid(1);
    ErrorHandler error;
    Ring disc;
    for (int i = 0; i < 2000; ++i)
        disc.push_back({std::llround(1e6 * std::cos(2 * M_PI * i / 2000)), std::llround(1e6 * std::sin(2 * M_PI * i / 2000))});
    Ring ell{{5000000, 0}, {7000000, 0}, {7000000, 1000000}, {6000000, 1000000}, {6000000, 2000000}, {5000000, 2000000}};
    auto result = offset({Polygon(disc), Polygon(ell)}, -100000, false, error);
    ASSERT_EQ(result.size(), 2u);
    IntBox ell_box = box_of(result[0].vertices);
    EXPECT_NEAR(double(ell_box.min[0]), 5.1e6, 1.0);
    EXPECT_NEAR(double(ell_box.max[1]), 1.9e6, 1.0);
    IntBox box = box_of(result[1].vertices);
    EXPECT_NEAR(double(box.max[0] - box.min[0]), 2 * (1e6 * std::cos(M_PI / 2000) - 1e5), 3.0);
    EXPECT_GT(exact_polygon_area(result[1].vertices).sign(), 0);
}

// Sets offset outward and inward give their pieces in the same order (which shapes whose sloped
// walls are joined level by level rely on), whether or not a piece took the direct inset.
TEST(ConvexRing, InsetKeepsTheOrderOfAnOutset) {
    GridConfig grid(1);
    Ring disc;
    for (int i = 0; i < 2000; ++i)
        disc.push_back({std::llround(1e6 * std::cos(2 * M_PI * i / 2000)), std::llround(1e6 * std::sin(2 * M_PI * i / 2000))});
    auto disc_first = [](const std::vector<Polygon>& polygons) {
        return polygons.size() == 2 && polygons[0].vertices.size() > polygons[1].vertices.size();
    };
    for (int64_t y : {int64_t(-3000000), int64_t(0), int64_t(2000000)}) {
        Ring ell{{5000000, y}, {7000000, y}, {7000000, y + 1000000}, {6000000, y + 1000000}, {6000000, y + 2000000}, {5000000, y + 2000000}};
        for (bool ell_first : {false, true}) {
            std::vector<Polygon> input{Polygon(disc), Polygon(ell)};
            if (ell_first) std::swap(input[0], input[1]);
            ErrorHandler error;
            auto outset = offset(input, 100000, false, error);
            auto inset = offset(input, -100000, false, error);
            ASSERT_EQ(outset.size(), 2u);
            ASSERT_EQ(inset.size(), 2u);
            EXPECT_EQ(disc_first(inset), disc_first(outset)) << y << " " << ell_first;
            EXPECT_EQ(error.level, 0);
        }
    }
}

// Everyday convex shapes (rectangles, triangles, circles of a few hundred vertices), alone or
// beside other shapes, are inset exactly as the library insets them: the same vertices, ring
// starts and order of polygons.
TEST(ConvexRing, SmallConvexInsetsAreTheLibrarysOwn) {
    GridConfig grid(1);
    auto circle = [](int count, double r, int64_t x) {
        Ring ring;
        for (int i = 0; i < count; ++i)
            ring.push_back({x + std::llround(r * std::cos(2 * M_PI * i / count)), std::llround(r * std::sin(2 * M_PI * i / count))});
        return ring;
    };
    Ring square{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
    Ring triangle{{3000, 0}, {4000, 0}, {3000, 1500}};
    Ring ell{{5000, 0}, {7000, 0}, {7000, 1000}, {6000, 1000}, {6000, 2000}, {5000, 2000}};
    const std::vector<std::vector<Polygon>> sets = {
        {Polygon(square)},
        {Polygon(triangle)},
        {Polygon(square), Polygon(ell), Polygon(triangle)},
        {Polygon(circle(300, 1e5, 0)), Polygon(circle(64, 5e4, 400000)), Polygon(ell)},
    };
    for (size_t s = 0; s < sets.size(); ++s) {
        for (int64_t distance : {int64_t(100), int64_t(400), int64_t(49000)}) {
            for (bool round_joins : {false, true}) {
                ClipperLib::ClipperOffset offsetter(5.0, double(config.tolerance));
                offsetter.AddPaths(to_clipper_paths(boolean(sets[s], {}, BooleanUnion)),
                                   round_joins ? ClipperLib::jtRound : ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
                ClipperLib::PolyTree tree;
                offsetter.Execute(tree, -double(distance));
                std::vector<Polygon> expected;
                for (const ClipperLib::PolyNode* child : tree.Childs) polygons_from_tree(*child, expected);
                ErrorHandler error;
                std::vector<Polygon> ours = offset(sets[s], -distance, round_joins, error);
                ASSERT_EQ(ours.size(), expected.size()) << s << " " << distance << " " << round_joins;
                for (size_t i = 0; i < ours.size(); ++i) {
                    EXPECT_EQ(ours[i].vertices, expected[i].vertices) << s << " " << distance << " " << round_joins << " " << i;
                    EXPECT_EQ(ours[i].holes, expected[i].holes);
                }
            }
        }
    }
}

TEST(SweepTurn, OnlyWideCombsAreTurned) {
    ClipperLib::Paths upright, small, sideways;
    to_clipper_paths(std::make_shared<Polygon>(Polygon(comb(2000))), upright);
    to_clipper_paths(std::make_shared<Polygon>(Polygon(comb(20))), small);
    sideways = upright;
    turn_quarters(sideways, 3);
    EXPECT_NE(cheapest_sweep_turn(upright, 100.0), 0);
    EXPECT_EQ(cheapest_sweep_turn(small, 100.0), 0);
    EXPECT_EQ(cheapest_sweep_turn(sideways, 100.0), 0);
    // Turning is exact and four quarter turns give the paths back.
    ClipperLib::Paths round_trip = upright;
    for (int quarters : {1, 2, 3, 2}) turn_quarters(round_trip, quarters);
    EXPECT_EQ(round_trip, upright);
}

// Offsets and heals of combs in every direction give, point for point, what the library gives on
// the comb as it lies.
TEST(SweepTurn, TurnedResultsEqualTheLibrarysOwn) {
    GridConfig grid(10);
    Polygon upright(comb(600));
    for (int quarters = 0; quarters < 4; ++quarters) {
        ClipperLib::Paths paths;
        to_clipper_paths(std::make_shared<Polygon>(upright), paths);
        turn_quarters(paths, quarters);
        Ring ring;
        for (const ClipperLib::IntPoint& p : paths[0]) ring.push_back({p.X, p.Y});
        std::vector<Polygon> input{Polygon(ring)};
        // Only teeth that point right are cheap for the library's sweep as they lie.
        EXPECT_EQ(cheapest_sweep_turn(paths, 130.0) != 0, quarters != 3) << quarters;
        for (int64_t distance : {int64_t(130), int64_t(-130)}) {
            for (bool round_joins : {false, true}) {
                ClipperLib::ClipperOffset offsetter(5.0, 500.0);
                offsetter.AddPaths(paths, round_joins ? ClipperLib::jtRound : ClipperLib::jtMiter,
                                   ClipperLib::etClosedPolygon);
                ClipperLib::PolyTree tree;
                offsetter.Execute(tree, double(distance));
                std::vector<Polygon> expected;
                for (const ClipperLib::PolyNode* child : tree.Childs) polygons_from_tree(*child, expected);
                ErrorHandler error;
                EXPECT_EQ(point_sets(offset(input, distance, round_joins, error)), point_sets(expected))
                    << quarters << " " << distance << " " << round_joins;
            }
        }
        ClipperLib::ClipperOffset offsetter(5.0, 0.0);
        ClipperLib::Paths healed = paths;
        for (double step : {-700.0, 1400.0}) {
            offsetter.Clear();
            offsetter.AddPaths(healed, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
            offsetter.Execute(healed, step);
        }
        offsetter.Clear();
        offsetter.AddPaths(healed, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
        ClipperLib::PolyTree tree;
        offsetter.Execute(tree, -700.0);
        std::vector<Polygon> expected;
        for (const ClipperLib::PolyNode* child : tree.Childs) polygons_from_tree(*child, expected);
        ErrorHandler error;
        EXPECT_EQ(point_sets(heal(input, 1400, error)), point_sets(expected)) << quarters;
    }
}

namespace {
// A sector of radius r round (cx, cy) drawn with its centre: the centre, then `count` points on
// the arc from `start` over `span` (radians).
Ring sector(double r, double start, double span, size_t count, int64_t cx, int64_t cy) {
    Ring ring{{cx, cy}};
    for (size_t i = 0; i < count; ++i) {
        const double a = start + span * double(i) / double(count - 1);
        ring.push_back({cx + std::llround(r * std::cos(a)), cy + std::llround(r * std::sin(a))});
    }
    return ring;
}

Ring regular(double r, size_t count, int64_t cx, int64_t cy) {
    Ring ring;
    for (size_t i = 0; i < count; ++i) {
        const double a = 2 * M_PI * double(i) / double(count);
        ring.push_back({cx + std::llround(r * std::cos(a)), cy + std::llround(r * std::sin(a))});
    }
    return ring;
}

std::vector<Ring> rings_of(const std::vector<Polygon>& polygons) {
    std::vector<Ring> rings;
    for (const Polygon& polygon : polygons) {
        rings.push_back(polygon.vertices);
        rings.insert(rings.end(), polygon.holes.begin(), polygon.holes.end());
    }
    return rings;
}

// A strip at most about four units wide: twice its area at most four times its perimeter.
bool thin(const Ring& ring) {
    double perimeter = 0;
    for (size_t i = 0; i < ring.size(); ++i)
        perimeter += std::hypot(double(ring[(i + 1) % ring.size()][0] - ring[i][0]),
                                double(ring[(i + 1) % ring.size()][1] - ring[i][1]));
    return std::fabs(exact_polygon_area(ring).to_double()) <= 2.0 * perimeter;
}

// Largest distance from a vertex of a ring of `from` to the outline of `to`; rings of slivers
// (which one road keeps and the other drops near a collapse) aside.
double outline_gap(const std::vector<Ring>& from, const std::vector<Ring>& to) {
    double worst = 0;
    for (const Ring& ring : from) {
        if (thin(ring)) continue;
        for (const IntVec2& p : ring) {
            double nearest = INFINITY;
            for (const Ring& other : to)
                for (size_t i = 0; i < other.size() && nearest > 0; ++i)
                    nearest = std::min(nearest, segment_distance(p, other[i], other[(i + 1) % other.size()]));
            worst = std::max(worst, nearest);
        }
    }
    return worst;
}

size_t solid_rings(const std::vector<Ring>& rings) {
    return size_t(std::count_if(rings.begin(), rings.end(), [](const Ring& ring) { return !thin(ring); }));
}

// The library's own inset of merged polygons.
std::vector<Polygon> library_inset(const std::vector<Polygon>& merged, int64_t distance, bool round_joins) {
    ClipperLib::ClipperOffset offsetter(5.0, double(config.tolerance));
    offsetter.AddPaths(to_clipper_paths(merged), round_joins ? ClipperLib::jtRound : ClipperLib::jtMiter,
                       ClipperLib::etClosedPolygon);
    ClipperLib::PolyTree tree;
    offsetter.Execute(tree, -double(distance));
    std::vector<Polygon> result;
    for (const ClipperLib::PolyNode* child : tree.Childs) polygons_from_tree(*child, result);
    return result;
}
}  // namespace

TEST(HullSplit, CutsRingsAtTheirHull) {
    struct Row {
        const char* name;
        Ring ring;
        bool splits;
        bool reversed;
        std::vector<Ring> pockets;
    } rows[] = {
        {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true, false, {}},
        {"clockwise square with points along its edges", {{0, 0}, {0, 5}, {0, 10}, {10, 10}, {10, 0}, {5, 0}}, true, true, {}},
        {"notch", {{0, 0}, {10, 0}, {10, 10}, {5, 5}, {0, 10}}, true, false, {{{10, 10}, {5, 5}, {0, 10}}}},
        {"clockwise notch", {{0, 10}, {5, 5}, {10, 10}, {10, 0}, {0, 0}}, true, true, {{{10, 10}, {5, 5}, {0, 10}}}},
        {"notch touching the hull edge",
         {{0, 0}, {10, 0}, {10, 10}, {7, 8}, {5, 10}, {3, 8}, {0, 10}},
         true, false, {{{10, 10}, {7, 8}, {5, 10}, {3, 8}, {0, 10}}}},
        {"two notches", {{0, 0}, {5, 2}, {10, 0}, {10, 10}, {5, 5}, {0, 10}}, true, false,
         {{{0, 0}, {5, 2}, {10, 0}}, {{10, 10}, {5, 5}, {0, 10}}}},
        {"repeated points", {{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, true, false, {}},
        {"ring through one point twice", {{0, 0}, {10, 0}, {5, 5}, {10, 10}, {0, 10}, {5, 5}}, false, false, {}},
        {"bow tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, false, false, {}},
        {"points in line", {{0, 0}, {5, 0}, {10, 0}}, false, false, {}},
        {"two points", {{0, 0}, {5, 5}}, false, false, {}},
    };
    for (const Row& row : rows) {
        HullSplit split;
        ASSERT_EQ(split_at_hull(row.ring, split), row.splits) << row.name;
        if (!row.splits) continue;
        EXPECT_EQ(split.reversed, row.reversed) << row.name;
        EXPECT_EQ(split.pockets, row.pockets) << row.name;
        EXPECT_TRUE(is_convex_ring(split.hull)) << row.name;
        EXPECT_GT(exact_polygon_area(split.hull).sign(), 0) << row.name;
    }
    // A sector of more than half a turn: the arc is the hull, and the centre makes one pocket
    // with the ends of the arc.
    Ring wide = sector(1e6, 0.3, 1.5 * M_PI, 600, 17, -5);
    HullSplit split;
    ASSERT_TRUE(split_at_hull(wide, split));
    EXPECT_EQ(split.hull.size(), 600u);
    ASSERT_EQ(split.pockets.size(), 1u);
    EXPECT_EQ(split.pockets[0], (Ring{wide.back(), wide[0], wide[1]}));
}

// Sectors drawn with their centre, rings with a few dents and rings with a small hole, of many
// vertices, inset by the hull road: every vertex of each result lies within two units of the
// other's outline (with the exceptions below), and both keep the same pieces (slivers a few units
// wide aside).
TEST(HullInset, FollowsTheLibrary) {
    GridConfig grid(1);
    std::mt19937_64 random(47);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<size_t> count(520, 640);
    size_t compared = 0, emptied = 0;
    // The shapes come from the fixed seed in every run (the bounds below are drawn from them); a
    // sampled run compares a share of them.
    velt_test::RandomCases take(47);
    for (int trial = 0; trial < 12; ++trial) {
        const double r = 2e5 * std::pow(100.0, unit(random));
        const int64_t cx = std::llround((unit(random) - 0.5) * 1e7), cy = std::llround((unit(random) - 0.5) * 1e7);
        const size_t n = count(random);
        Polygon shape;
        // Largest inset that leaves something.
        double inradius = r;
        if (trial % 3 == 0) {
            shape = Polygon(sector(r, 2 * M_PI * unit(random), M_PI * (1.05 + 0.949 * unit(random)), n, cx, cy));
            inradius = 0.5 * r;
        } else {
            Ring ring = regular(r, n, cx, cy);
            // Dents from one unit deep to a tenth of the radius.
            for (int k = 0; k < 3; ++k) {
                IntVec2& p = ring[size_t(unit(random) * double(n)) % n];
                const double depth = std::pow(0.1 * r, unit(random));
                p = {p[0] - std::llround(depth * double(p[0] - cx) / r), p[1] - std::llround(depth * double(p[1] - cy) / r)};
            }
            std::vector<Ring> holes;
            if (trial % 3 == 2) {
                const int64_t side = std::llround(0.05 * r);
                holes.push_back({{cx, cy}, {cx, cy + side}, {cx + side, cy + side}, {cx + side, cy}});
                inradius = 0.5 * r;
            }
            shape = Polygon(ring, holes);
        }
        if (trial % 2) {
            std::reverse(shape.vertices.begin(), shape.vertices.end());
            for (Ring& hole : shape.holes) std::reverse(hole.begin(), hole.end());
        }
        if (!take.take()) continue;
        const std::vector<Polygon> merged = boolean({shape}, {}, BooleanUnion);
        ASSERT_EQ(merged.size(), 1u) << trial;
        HullSplit split;
        ASSERT_TRUE(split_at_hull(merged[0].vertices, split)) << trial;
        ASSERT_GE(split.hull.size(), 512u) << trial;
        for (double fraction : {0.01, 0.3, 0.9, 0.99, 1.01}) {
            const int64_t distance = std::llround(fraction * inradius);
            for (bool round_joins : {false, true}) {
                ErrorHandler error;
                const std::vector<Ring> ours = rings_of(offset({shape}, -distance, round_joins, error));
                const std::vector<Ring> theirs = rings_of(library_inset(merged, distance, round_joins));
                EXPECT_EQ(error.level, 0);
                EXPECT_EQ(solid_rings(ours), solid_rings(theirs)) << trial << " " << fraction << " " << round_joins;
                // Near the collapse the pieces end in tips between edges at small angles, which a
                // unit's rounding moves by several. Beside a dent shallower than the chords of the
                // library's round joins, those chords leave a bump up to 2.25 arc tolerances high
                // past where the hull's edges end the direct inset.
                double allowed = fraction > 0.9 ? 8.0 : 2.0;
                if (round_joins && trial % 3) allowed = 2.25 * double(config.tolerance) + 2.0;
                EXPECT_LE(outline_gap(ours, theirs), allowed) << trial << " " << fraction << " " << round_joins;
                EXPECT_LE(outline_gap(theirs, ours), allowed) << trial << " " << fraction << " " << round_joins;
                ++(solid_rings(theirs) ? compared : emptied);
            }
        }
    }
    if (!velt_test::sampling()) {
        EXPECT_GT(compared, 50u);
        EXPECT_GT(emptied, 15u);
    }
}

}  // namespace test_polygon_offset_roads
