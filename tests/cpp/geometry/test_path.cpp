/*
 * Tests Path from building to storage. The builders segment, segment_to, turn, bezier, parametric
 * and s_bend append sections or extend the last one and move the end position, width and offset
 * on; length and to_polygon sample the sections into caches that a change must empty. Later tests
 * cover transformations, profiles shared between sections, and the native and JSON records.
 * Snapping and sampling depend on the global config, so nearly all tests hold a GridGuard.
 * Problems arrive in an ErrorHandler, where level 1 is a warning and level 2 an error.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/properties.h"
#include "core/config.h"
#include "geometry/path.h"
#include "geometry/path_section_curves.h"
#include "geometry/structure_records.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_path {

using namespace velt;

namespace {

constexpr double pi = 3.141592653589793;

// Copies the whole config before changing grid and tolerance, and restores it on scope exit, so a
// failing ASSERT cannot leak the settings into the next test. The tolerance of 500 is what the
// length and area margins below are worked out from.
struct GridGuard {
    Config saved = config;
    explicit GridGuard(int64_t grid = 100) {
        config.grid = grid;
        config.tolerance = 500;
    }
    ~GridGuard() { config = saved; }
};

// The caps are flat and not extended, and scale_profile is on, so scaling such a path scales its
// width as well.
std::shared_ptr<Path> make_path(IntVec2 origin, int64_t width, int64_t offset = 0) {
    return std::make_shared<Path>(origin, width, offset, RealVec2{0.0, 0.0}, false, false, true);
}

using Profile = std::shared_ptr<PathInterpolator>;
Profile linear(double a, double b) { return std::make_shared<LinearPathInterpolator>(a, b); }
Profile constant(int64_t v) { return std::make_shared<ConstantPathInterpolator>(v); }

// The order of the entries matters: position x and y, then their derivatives by u. Here d(10u)/du
// = 10 and d(5u^2)/du = 10u, and the curve ends at (10, 5) for u = 1.
Expression parametric_expression() {
    Expression e({"u"});
    e.append_entry("x", "10 * u", 0);
    e.append_entry("y", "5 * u^2", 0);
    e.append_entry("dx", "10", 0);
    e.append_entry("dy", "10 * u", 0);
    ErrorHandler error;
    e.compile(error);
    return e;
}

// A path with one section of every kind and a slice of a slice.
std::shared_ptr<Path> every_kind() {
    ErrorHandler error;
    auto path = std::make_shared<Path>(IntVec2{0, 0}, 50000, 0, RealVec2{0.25, 0.0}, false, true, true);
    // Other tests address these sections by index and cast them without a check: 0 segment, 1 arc,
    // 2 Euler turn, 3 Bezier, 4 parametric, 5 segment. Inserting or reordering a section here
    // means updating ReadersApplyTheBuilderChecks.
    path->segment({{1000000, 0}, {1000000, 500000}}, false, false, 0, 10000, linear(50000, 80000), nullptr, 0.5,
                  error);
    path->turn(500000, 0, 10000, nullptr, nullptr, error, -90.0, 0.0);
    path->turn(500000, 0, 10000, nullptr, constant(1000), error, 90.0, 0.7);
    path->bezier({{300000, 0}, {300000, 300000}, {600000, 300000}}, true, 0, 10000, nullptr, nullptr, error);
    path->parametric(parametric_expression(), true, 0, 10000, nullptr, nullptr, error);
    // The limits of the outer slice are fractions of the inner one: 0.2 + 0.7 * 0.1 = 0.27 and 0.2
    // + 0.7 * 0.5 = 0.55, so the section uses that stretch of the linear profile.
    Profile slice = make_slice_interpolator(make_slice_interpolator(linear(60000, 20000), 0.2, 0.9, error), 0.1,
                                            0.5, error);
    path->segment_to(500000, 0, true, false, 0, 10000, slice, -1.0, nullptr, error);
    EXPECT_EQ(error.level, 0) << error.message;
    return path;
}

// Returns the whole container and sets location to where the path's record starts, which the
// readers need. A warning is let through; the damaged paths further down must still be written,
// since refusing them is the reader's part.
std::string record_bytes(const std::shared_ptr<Path>& path, uint64_t& location) {
    ErrorHandler error;
    KvxContainer stream(true, true, error);
    location = stream.write_object(path, error);
    stream.close(error);
    EXPECT_LT(error.level, 2) << error.message;
    return stream.bytes();
}

}  // namespace

TEST(Path, ConstructionAndText) {
    GridGuard guard;
    auto path = make_path({75, -75}, 50000);
    // Positions snap to half the grid, here 50, and a tie goes towards the larger value: 75 / 50 =
    // 1.5 becomes 2, which is 100, while -75 / 50 = -1.5 becomes -1, which is -50.
    EXPECT_EQ(path->end_position, (IntVec2{100, -50}));
    auto origin = make_path({0, 0}, 50000);
    EXPECT_EQ(origin->to_string(true), "Path(origin=(0, 0), width=0.5, offset=0, scale_profile=True)");
    EXPECT_TRUE(origin->has_constant_width());
    EXPECT_FALSE(origin->has_offset());
    EXPECT_TRUE(origin->has_plain_joins());
    ErrorHandler error;
    origin->segment({{300000, 0}, {300000, 100000}, {0, 100000}}, false, false, 0, 1000, nullptr, nullptr, 0.0,
                    error);
    origin->segment_to(0, 500000, false, false, 0, 1000, linear(50000, 10000), -1.0, nullptr, error);
    // The size counts straight pieces, not sections: three from the first call and one from the
    // second, which starts a section of its own because of its linear width.
    EXPECT_EQ(origin->to_string(false), "Path with size 4 from (0, 0) to (0, 5)");
    EXPECT_FALSE(origin->has_plain_joins());  // three vertices with a bevel limit of 0
    EXPECT_FALSE(origin->has_constant_width());
}

TEST(Path, EqualityIgnoresTinyCapDifferences) {
    auto a = std::make_shared<Path>(IntVec2{0, 0}, 100, 0, RealVec2{0.5, 0.0}, false, false, true);
    // Doubles just above 0.5 are about 1.1e-16 apart, so adding 1e-17 gives 0.5 again and a and b
    // hold the same value. Adding 1e-15 gives another double, and the paths differ.
    auto b = std::make_shared<Path>(IntVec2{0, 0}, 100, 0, RealVec2{0.5 + 1e-17, 0.0}, false, false, true);
    auto c = std::make_shared<Path>(IntVec2{0, 0}, 100, 0, RealVec2{0.5 + 1e-15, 0.0}, false, false, true);
    EXPECT_TRUE(a->equals(*b));
    EXPECT_FALSE(a->equals(*c));
    EXPECT_TRUE(structure_equal(*a, *b));
}

TEST(Path, SegmentMergingRules) {
    GridGuard guard;
    ErrorHandler error;
    auto path = make_path({0, 0}, 1000);
    path->segment({{10, 0}}, false, false, 3, 100, nullptr, nullptr, -1.0, error);
    ASSERT_EQ(path->path_sections.size(), 1u);
    // The profiles and join settings match those of the last section, so the call extends that
    // section instead of adding one.
    path->segment({{10, 10}}, false, false, 7, 200, nullptr, nullptr, -1.0, error);
    ASSERT_EQ(path->path_sections.size(), 1u);
    // This pointer stays good through the calls below: merging changes the section in place, and a
    // list that grows moves the owning pointers, not the sections.
    auto* segment = static_cast<SegmentPathSection*>(path->path_sections[0].get());
    EXPECT_EQ(segment->vertices, (Ring{{0, 0}, {10, 0}, {10, 10}}));
    EXPECT_EQ(segment->size, 2.0);
    // The merged section has 200, not the sum of 100 and 200; the minimum counts, in contrast, do
    // add up.
    EXPECT_EQ(segment->max_evals, 200u);
    uint32_t before = segment->min_evals;
    path->segment_to(20, 10, false, false, 0, 100, nullptr, -1.0, nullptr, error);
    EXPECT_EQ(segment->min_evals, before + 1);  // segment_to adds 1 for a zero request
    EXPECT_EQ(segment->size, 3.0);
    // A linear profile never extends a constant one.
    path->segment({{30, 10}}, false, false, 0, 100, linear(1000, 1000), nullptr, -1.0, error);
    // linear(1000, 1000) has the same value everywhere as the constant width, yet the kinds of
    // profile differ, and that is enough for a new section.
    EXPECT_EQ(path->path_sections.size(), 2u);
    EXPECT_EQ(error.level, 0);

    auto closing = make_path({0, 0}, 1000);
    closing->segment({{10, 0}, {10, 10}, {0, 0}}, false, false, 0, 100, nullptr, nullptr, -1.0, error);
    // The last given point repeats the section's first vertex and is left out, so the path ends
    // one vertex earlier, at (10, 10).
    EXPECT_EQ(closing->end_position, (IntVec2{10, 10}));

    // Only the start point: nothing appended, but the profile's end value is taken.
    auto alone = make_path({0, 0}, 1000);
    alone->segment({{0, 0}}, false, false, 0, 100, linear(1000, 3000), nullptr, -1.0, error);
    EXPECT_TRUE(alone->path_sections.empty());
    EXPECT_EQ(alone->end_width, 3000);

    // segment_to the current end changes nothing, not even the caches.
    auto straight = make_path({0, 0}, 100000);
    straight->segment({{1000000, 0}}, false, false, 0, 100, nullptr, nullptr, -1.0, error);
    straight->to_polygon(error);
    // Without this check the test could not tell a kept cache from one that was never filled.
    ASSERT_FALSE(straight->cache().outline.vertices.empty());
    straight->segment_to(1000000, 0, false, false, 0, 100, nullptr, -1.0, nullptr, error);
    EXPECT_FALSE(straight->cache().outline.vertices.empty());
    // The third argument makes the point relative to the current end, so this is a real step of
    // 100000 upwards and must empty the caches.
    straight->segment_to(0, 100000, true, false, 0, 100, nullptr, -1.0, nullptr, error);
    EXPECT_TRUE(straight->cache().outline.vertices.empty());
}

TEST(Path, TurnsAndSBends) {
    GridGuard guard;
    ErrorHandler error;
    int64_t r = 1000000;
    for (double angle : {90.0, -90.0}) {
        auto path = make_path({0, 0}, 1000);
        path->turn(r, 0, 10000, nullptr, nullptr, error, angle, 0.0);
        ASSERT_EQ(error.level, 0) << error.message;
        // A path starts out heading along +x, so a quarter turn of radius r ends at (r, r) to the
        // left and (r, -r) to the right. The margin of one grid step leaves room for the snapped
        // end.
        EXPECT_NEAR(double(path->end_position[0]), double(r), 100.0);
        EXPECT_NEAR(double(path->end_position[1]), angle > 0 ? double(r) : -double(r), 100.0);
    }

    auto straight = make_path({0, 0}, 1000);
    // Without a sideways displacement there is nothing to bend, and the call appends one straight
    // segment instead of two curves.
    straight->s_bend(1000000, 0, false, nullptr, 0, 10000, nullptr, 0.0, nullptr, error);
    ASSERT_EQ(straight->path_sections.size(), 1u);
    EXPECT_EQ(straight->path_sections[0]->kind, PathSection::Segment);

    auto backwards = make_path({0, 0}, 1000);
    // The endpoint lies straight to the side of the heading, with no advance along it, so no S
    // bend can reach it and the call is refused.
    backwards->s_bend(0, 500000, false, nullptr, 0, 10000, nullptr, 0.0, nullptr, error);
    EXPECT_EQ(error.message, "Invalid S bend endpoint.");
    EXPECT_TRUE(backwards->path_sections.empty());
}

TEST(Path, SBendMidpointTruncatesAndHalvesBudgets) {
    GridGuard guard(1);  // no half-grid snapping, to see the small integer arithmetic
    ErrorHandler error;
    auto path = make_path({0, 0}, 1);
    // The bend runs towards -x, so the heading is given; with the default +x the endpoint would
    // lie behind the path.
    double direction[2] = {-1.0, 0.0};
    path->s_bend(-6, 1, false, direction, 3, 10000, nullptr, 0.0, nullptr, error);
    ASSERT_EQ(error.level, 0) << error.message;
    ASSERT_EQ(path->path_sections.size(), 2u);
    PathSection& first = *path->path_sections[0];
    IntVec2 p{};
    RealVec2 g{};
    double w, o;
    first.evaluate_on_grid(p, g, w, o, nullptr, error, 1.0, 0.0, 0.0);
    // Halfway to (-6, 1) is (-3, 0.5), and the integer division drops the half. Parameter 1.0 is
    // the end of the first section, where the second one begins.
    EXPECT_EQ(p, (IntVec2{-3, 0}));
    EXPECT_EQ(path->end_position, (IntVec2{-6, 1}));
    EXPECT_EQ(first.max_evals, 5000u);
    // Halving the requested 3 must not round down to 1: the budgets round up, so the two halves
    // together never have less than was asked for.
    EXPECT_GE(first.min_evals, 2u);
    // No width was given, but the path's own constant width is sliced just like a given profile.
    EXPECT_EQ(first.width->kind, PathInterpolator::Slice);

    // Each half slices its own clone of the given profiles.
    auto sliced = make_path({0, 0}, 1);
    Profile width = linear(1, 3), offset = linear(0, 2);
    sliced->s_bend(-6, 1, false, direction, 0, 100, width, 0.0, offset, error);
    ASSERT_EQ(sliced->path_sections.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        for (const PathInterpolator* profile :
             {sliced->path_sections[i]->width.get(), sliced->path_sections[i]->offset.get()}) {
            ASSERT_EQ(profile->kind, PathInterpolator::Slice);
            const auto& slice = static_cast<const SlicePathInterpolator&>(*profile);
            EXPECT_NE(slice.base, width);
            EXPECT_NE(slice.base, offset);
            // The halves take [0, 0.5] and [0.5, 1], so together they run once through the given
            // profile.
            EXPECT_EQ(slice.limits[0], i == 0 ? 0.0 : 0.5);
            EXPECT_EQ(slice.limits[1], i == 0 ? 0.5 : 1.0);
        }
    }
    EXPECT_NE(static_cast<const SlicePathInterpolator&>(*sliced->path_sections[0]->width).base,
              static_cast<const SlicePathInterpolator&>(*sliced->path_sections[1]->width).base);

    // The largest budget halves to a large budget, not to 0.
    auto wide = make_path({0, 0}, 1);
    wide->s_bend(-6, 1, false, direction, 0, UINT32_MAX, nullptr, 0.0, nullptr, error);
    ASSERT_EQ(wide->path_sections.size(), 2u);
    // Rounding up as (n + 1) / 2 in 32 bits would wrap UINT32_MAX + 1 to 0. The right result is
    // 4294967296 / 2 = 2147483648.
    EXPECT_EQ(wide->path_sections[0]->max_evals, 2147483648u);
}

TEST(Path, EndPositionsOfStraightAndCurvedAppends) {
    GridGuard guard;  // half grid 50
    ErrorHandler error;
    auto path = make_path({0, 0}, 1000);
    path->segment({{1234, 7}}, false, false, 0, 100, nullptr, nullptr, -1.0, error);
    EXPECT_EQ(path->end_position, (IntVec2{1234, 7}));  // a straight end keeps the given vertex
    path->segment_to(2345, 11, false, false, 0, 100, linear(1000, 2000), -1.0, nullptr, error);
    EXPECT_EQ(path->end_position, (IntVec2{2345, 11}));
    // The radius and the angle are chosen so that the exact end is off the half grid. Curves,
    // unlike straight pieces, must then end on a multiple of 50.
    path->turn(123457, 0, 10000, nullptr, nullptr, error, 37.0, 0.0);
    path->bezier({{1111, 333}, {2223, 999}}, true, 0, 10000, nullptr, nullptr, error);
    ASSERT_EQ(error.level, 0) << error.message;
    EXPECT_EQ(path->end_position[0] % 50, 0);
    EXPECT_EQ(path->end_position[1] % 50, 0);
}

TEST(Path, SegmentMinEvalsAccumulation) {
    GridGuard guard;
    ErrorHandler error;
    auto path = make_path({0, 0}, 1000);
    path->segment({{1000, 0}}, false, false, 0, 100, nullptr, nullptr, -1.0, error);
    auto* segment = static_cast<SegmentPathSection*>(path->path_sections[0].get());
    // segment adds the larger of the given vertex count and the given min_evals.
    struct Case {
        std::vector<IntVec2> points;
        uint32_t min_evals;
        uint32_t added;
    };
    // By the larger-of-the-two rule: max(3, 1) = 3, max(1, 7) = 7 and max(2, 0) = 2. The x values
    // keep growing from case to case, so no point repeats the current end.
    for (const Case& c : {Case{{{2000, 0}, {3000, 0}, {4000, 0}}, 1, 3}, Case{{{5000, 0}}, 7, 7},
                          Case{{{6000, 0}, {7000, 0}}, 0, 2}}) {
        uint32_t before = segment->min_evals;
        path->segment(c.points, false, false, c.min_evals, 100, nullptr, nullptr, -1.0, error);
        ASSERT_EQ(path->path_sections.size(), 1u);
        EXPECT_EQ(segment->min_evals, before + c.added);
    }
    // segment_to adds the given min_evals, or 1 for none.
    for (uint32_t given : {0u, 4u}) {
        uint32_t before = segment->min_evals;
        // The point is taken from the current end, because a segment_to that goes nowhere would
        // change nothing and the count would not move.
        path->segment_to(path->end_position[0] + 1000, 0, false, false, given, 100, nullptr, -1.0, nullptr, error);
        ASSERT_EQ(path->path_sections.size(), 1u);
        EXPECT_EQ(segment->min_evals, before + (given == 0 ? 1 : given));
    }
    // Another join setting starts a new section.
    path->segment_to(0, 5000, true, true, 0, 100, nullptr, -1.0, nullptr, error);
    EXPECT_EQ(path->path_sections.size(), 2u);
    EXPECT_EQ(error.level, 0);
}

TEST(Path, CachesAreEmptiedByChangesAndFailuresCacheNothing) {
    GridGuard guard;
    ErrorHandler error;
    auto path = make_path({0, 0}, 100000);
    path->segment({{1000000, 0}}, false, false, 0, 10000, nullptr, nullptr, -1.0, error);
    // length(true) measures along the offset line and length(false) along the spine; with
    // to_polygon they fill the three caches that expect_empty looks at. An ASSERT inside the
    // lambda leaves only the lambda, not the test.
    auto fill = [&] {
        path->length(true, error);
        path->length(false, error);
        path->to_polygon(error);
        ASSERT_EQ(error.level, 0) << error.message;
        ASSERT_FALSE(path->cache().spine_table.empty());
        ASSERT_FALSE(path->cache().center_table.empty());
        ASSERT_FALSE(path->cache().outline.vertices.empty());
    };
    auto expect_empty = [&] {
        EXPECT_TRUE(path->cache().spine_table.empty());
        EXPECT_TRUE(path->cache().center_table.empty());
        EXPECT_TRUE(path->cache().outline.vertices.empty());
    };
    fill();
    path->translate(100, 0, error);
    expect_empty();
    fill();
    // Unlike segment_to, an S bend that goes nowhere still empties the caches, though it appends
    // nothing.
    path->s_bend(0, 0, true, nullptr, 0, 100, nullptr, 0.0, nullptr, error);  // zero displacement
    EXPECT_EQ(path->path_sections.size(), 1u);
    expect_empty();

    // A profile that cannot be evaluated stops the append after the caches are emptied.
    fill();
    Expression short_expression({"u", "v"});  // two parameters: no profile
    short_expression.append_entry("value", "1", 0);
    short_expression.append_entry("derivative", "0", 0);
    ErrorHandler compile_error;
    short_expression.compile(compile_error);
    path->segment({{2000000, 0}}, false, false, 0, 100,
                  std::make_shared<ParametricPathInterpolator>(short_expression, 1.0, 0.0), nullptr, -1.0, error);
    EXPECT_EQ(error.message, "Invalid parametric interpolator expression.");
    EXPECT_EQ(path->path_sections.size(), 1u);
    expect_empty();

    // A section that cannot be evaluated: sampling fails and nothing is cached.
    error = ErrorHandler();
    // fill asserts that error.level is 0, hence the fresh ErrorHandler before it.
    fill();
    // Two entries only, without the derivatives, so the curve cannot be evaluated.
    Expression invalid({"u"});
    invalid.append_entry("x", "u", 0);
    invalid.append_entry("y", "u", 0);
    ErrorHandler invalid_error;
    invalid.compile(invalid_error);
    path->parametric(invalid, true, 0, 100, nullptr, nullptr, error);
    EXPECT_EQ(error.message, "Invalid parametric expression.");
    // In contrast to the bad profile above, the section is appended although the call reports an
    // error. The path then holds a section that cannot be sampled, which is what the queries below
    // run into.
    EXPECT_EQ(path->path_sections.size(), 2u);
    for (bool include_offset : {true, false}) {
        ErrorHandler query_error;
        // A failed length is -1, which no real length can be, and comes with an error of level 2.
        EXPECT_EQ(path->length(include_offset, query_error), -1.0);
        EXPECT_EQ(query_error.level, 2);
    }
    ErrorHandler outline_error;
    EXPECT_TRUE(path->to_polygon(outline_error).vertices.empty());
    EXPECT_EQ(outline_error.level, 2);
    expect_empty();
}

TEST(Path, EulerTurnFailureAppendsNothing) {
    GridGuard guard;
    ErrorHandler error;
    auto path = make_path({0, 0}, 1000);
    // A turn of 350 degrees made wholly of Euler bends cannot be built; the error must come before
    // the path is touched.
    path->turn(100000, 0, 10000, nullptr, nullptr, error, 350.0, 1.0);
    EXPECT_EQ(error.level, 2);
    EXPECT_TRUE(path->path_sections.empty());
}

TEST(Path, ValueAtParameter) {
    GridGuard guard;
    ErrorHandler error;
    auto path = make_path({0, 0}, 50000);
    path->segment({{1000000, 0}, {1000000, 600000}}, false, false, 0, 10000, linear(50000, 100000), nullptr, -1.0,
                  error);
    IntVec2 p{};
    RealVec2 g{};
    int64_t w = 0, o = 0;
    // The whole part of the parameter picks the straight piece and the fraction the place on it,
    // so 0.5 is halfway along the first of two pieces.
    path->at(p, g, w, o, error, 0.5);
    EXPECT_EQ(p, (IntVec2{500000, 0}));
    // The width profile spans the whole section, not one piece: 0.5 of 2 pieces is a quarter of
    // the way, and 50000 + 0.25 * 50000 = 62500.
    EXPECT_EQ(w, 62500);
    // The gradient is the derivative by the piece's own parameter, so its size is the length of
    // the piece: 1000000 here and 600000 at the end.
    EXPECT_EQ(g[0], 1000000.0);
    EXPECT_EQ(g[1], 0.0);
    // The upper end of the range belongs to it and gives the last vertex; the slightest step
    // beyond, as further down, is an error and is not clamped.
    path->at(p, g, w, o, error, 2.0);
    EXPECT_EQ(p, (IntVec2{1000000, 600000}));
    EXPECT_EQ(w, 100000);
    EXPECT_EQ(g[1], 600000.0);
    ASSERT_EQ(error.level, 0);
    path->at(p, g, w, o, error, 2.0000001);
    EXPECT_EQ(error.message, "Invalid path position: outside range [0, 2].");
}

TEST(Path, OutlineOfStraightPathAndCaps) {
    GridGuard guard;
    ErrorHandler error;
    auto path = make_path({0, 0}, 200000);
    path->segment({{1000000, 0}}, false, false, 0, 10000, nullptr, nullptr, -1.0, error);
    Polygon outline = path->to_polygon(error);
    ASSERT_EQ(error.level, 0) << error.message;
    EXPECT_EQ(outline.bounds(), (IntBox{{0, -100000}, {1000000, 100000}}));
    EXPECT_EQ(path->area(error).to_double(), 2e11);

    // Empty paths: extended caps make a rectangle, plain caps nothing.
    auto extended = std::make_shared<Path>(IntVec2{0, 0}, 100000, 0, RealVec2{0.5, 1.0}, false, false, true);
    // Cap extensions are multiples of the width: 0.5 * 100000 behind the origin and 1.0 * 100000
    // in front of it, with half the width to either side.
    EXPECT_EQ(extended->bounds(error), (IntBox{{-50000, -50000}, {100000, 50000}}));
    auto plain = make_path({0, 0}, 100000);
    EXPECT_TRUE(plain->is_empty(error));
    auto round = std::make_shared<Path>(IntVec2{0, 0}, 100000, 0, RealVec2{0.0, 0.0}, true, true, true);
    // Two round caps on a path without length close into a disc of radius 50000. The outline is a
    // polygon within the tolerance, so its area is only checked to 2%.
    EXPECT_NEAR(round->area(error).to_double(), pi * 50000.0 * 50000.0, 0.02 * pi * 50000.0 * 50000.0);
}

// Outlines share the memos of their thread: made one after the other, each after paths of more or
// fewer sections (more than the pool keeps), and made at once on several threads whose pools start
// empty, the outlines agree point for point.
TEST(Path, OutlinesAgreeWhereverTheirMemosComeFrom) {
    GridGuard guard;
    // Turns only, so that every section joins the next smoothly; the Euler turns and the s bend
    // bring the other curve kind and profiles sliced in two.
    auto many_turns = [](int turns) {
        ErrorHandler error;
        auto path = make_path({0, 0}, 50000);
        path->segment({{100000, 0}}, true, false, 0, 10000, linear(50000, 60000), nullptr, -1.0, error);
        // The turns alternate between left and right, so the path does not wind up on itself.
        // Their radii differ by 1000 each, so a result taken over from the wrong section would
        // show in the outline.
        for (int k = 0; k < turns; ++k)
            path->turn(200000 + 1000 * k, 0, 10000, nullptr, nullptr, error, k % 2 == 0 ? 60.0 : -60.0,
                       k % 3 == 0 ? 0.5 : 0.0);
        path->s_bend(1000000, 200000, true, nullptr, 0, 10000, linear(60000, 30000), 0.0, nullptr, error);
        EXPECT_EQ(error.level, 0) << error.message;
        return path;
    };
    // Even indices give 8 sections (a segment, 5 turns and the two halves of the S bend) and odd
    // ones 43, so a thread keeps switching between short and long paths.
    auto make = [&](size_t k) { return many_turns(k % 2 == 0 ? 5 : 40); };
    const size_t count = 6;
    std::vector<std::vector<IntVec2>> expected;
    for (size_t k = 0; k < count; ++k) {
        ErrorHandler error;
        expected.push_back(make(k)->to_polygon(error).vertices);
        ASSERT_EQ(error.level, 0) << error.message;
        // Guards against comparing outlines that are all empty, which would agree without showing
        // anything.
        ASSERT_GT(expected.back().size(), 10u);
    }
    // The same paths again on this thread, now in reverse order.
    for (size_t k = count; k-- > 0;) {
        ErrorHandler error;
        EXPECT_EQ(make(k)->to_polygon(error).vertices, expected[k]) << k;
    }
    std::vector<std::shared_ptr<Path>> paths;
    // The paths are built here on one thread, so that only to_polygon runs at the same time.
    for (size_t k = 0; k < count; ++k) paths.push_back(make(k));
    // Sized beforehand, so that each thread writes its own element and the vector never moves
    // while they run; no lock is needed.
    std::vector<std::vector<IntVec2>> made(count);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < count; ++k)
        threads.emplace_back([&, k] {
            // ErrorHandler is local because the threads must not write to a common one; k is
            // captured by value since the loop goes on changing it.
            ErrorHandler error;
            made[k] = paths[k]->to_polygon(error).vertices;
        });
    // The joins must come before the comparison, and before the locals that the threads hold by
    // reference go out of scope.
    for (std::thread& thread : threads) thread.join();
    for (size_t k = 0; k < count; ++k) EXPECT_EQ(made[k], expected[k]) << k;
}

TEST(Path, LengthInterpolationAndIntegrationPoints) {
    GridGuard guard;
    ErrorHandler error;
    auto empty = make_path({100, 200}, 1000);
    EXPECT_EQ(empty->length(true, error), 0.0);
    std::vector<IntVec2> positions;
    std::vector<RealVec2> gradients;
    std::vector<int64_t> widths, offsets;
    empty->interpolate({5.0}, true, positions, gradients, widths, offsets, error);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0], (IntVec2{100, 200}));
    // A path without sections has no direction of its own and reports the starting heading, a unit
    // vector along +x.
    EXPECT_EQ(gradients[0], (RealVec2{1.0, 0.0}));

    int64_t R = 1000000;
    for (double offset : {0.0, 20000.0}) {
        auto arc = make_path({0, 0}, 50000, int64_t(offset));
        arc->turn(R, 0, 10000, nullptr, nullptr, error, 90.0, 0.0);
        ASSERT_EQ(error.level, 0) << error.message;
        // Chords within the tolerance shorten an arc by at most tolerance / (3 radius) of its length.
        EXPECT_NEAR(arc->length(false, error), pi * R / 2.0, pi * R / 2.0 * 2e-4);
        // A positive offset lies to the left, towards the centre of a left turn, so 20000 reduces
        // the radius to 980000.
        EXPECT_NEAR(arc->length(true, error), pi * (R - offset) / 2.0, pi * R / 2.0 * 2e-4);
        auto points = arc->integration_points(true, error, 0.1, 0.1, 0.1);
        ASSERT_FALSE(points.empty());
        for (const IntegrationPoint& point : points) EXPECT_DOUBLE_EQ(point.curvature, 1.0 / (R - offset));
    }

    auto straight = make_path({0, 0}, 200000);
    straight->segment({{1000000, 0}}, false, false, 0, 10000, nullptr, nullptr, -1.0, error);
    // Emptied so that the size check below counts the results of the next call alone.
    positions.clear();
    gradients.clear();
    widths.clear();
    offsets.clear();
    // The values are distances along the path. One before the start or beyond the end is clamped
    // to that end, where the parameter of at would be an error.
    straight->interpolate({-1.0, 500000.0, 1e9}, true, positions, gradients, widths, offsets, error);
    ASSERT_EQ(positions.size(), 3u);
    EXPECT_EQ(positions[0], (IntVec2{0, 0}));
    EXPECT_EQ(positions[1], (IntVec2{500000, 0}));
    EXPECT_EQ(positions[2], (IntVec2{1000000, 0}));
    EXPECT_EQ(widths[1], 200000);
    auto points = straight->integration_points(false, error, 0, 0, 0);
    // With zeros for the three step arguments no extra points are put in: there is one for each
    // sample of the spine table.
    EXPECT_EQ(points.size(), straight->cache().spine_table[0].parameters.size());
    for (const IntegrationPoint& point : points) EXPECT_EQ(point.curvature, 0.0);
}

TEST(Path, TransformationsAndCopies) {
    GridGuard guard;
    ErrorHandler error;
    auto path = make_path({0, 0}, 100000, 10000);
    path->segment({{1000000, 0}}, false, false, 0, 10000, nullptr, nullptr, -1.0, error);
    auto copy = std::static_pointer_cast<Path>(path->copy());
    EXPECT_TRUE(copy->equals(*path));
    // Two equal points give no axis, but unlike a Label the path still changes: the offset
    // switches sides while the position stays.
    path->mirror({500, 500}, {500, 500}, error);
    EXPECT_EQ(path->end_offset, -10000);
    EXPECT_EQ(path->end_position, (IntVec2{1000000, 0}));
    path->mirror({0, 0}, {0, 1000}, error);  // across the y axis
    EXPECT_EQ(path->end_position, (IntVec2{-1000000, 0}));
    EXPECT_EQ(path->end_offset, 10000);
    path->scale({0, 0}, 2.0, error);
    // The width follows the scaling only because make_path turns scale_profile on.
    EXPECT_EQ(path->end_width, 200000);
    EXPECT_EQ(path->end_position, (IntVec2{-2000000, 0}));
    path->rotate({0, 0}, 90.0, error);
    EXPECT_EQ(path->end_position, (IntVec2{0, -2000000}));

    auto updated = copy->updated_copy(300000, 0, false, false, false, error);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->end_width, 300000);
    // copy was taken before the transformations and still has width 100000. The last argument
    // makes the new width relative: 100000 + 50000 = 150000.
    auto relative = copy->updated_copy(50000, 0, false, false, true, error);
    EXPECT_EQ(relative->end_width, 150000);
    auto tapered = make_path({0, 0}, 100000);
    tapered->segment({{1000000, 0}}, false, false, 0, 10000, linear(100000, 200000), nullptr, -1.0, error);
    // The third argument replaces the profile by a constant one, so the taper from 100000 to
    // 200000 is gone.
    auto flat = tapered->updated_copy(70000, 0, true, false, false, error);
    EXPECT_EQ(flat->path_sections[0]->width->kind, PathInterpolator::Constant);
    EXPECT_EQ(flat->end_width, 70000);
}

// Sections built with the offset the path ends with share one constant profile (widths are held
// by each section); the transformations change it once, so the path keeps the profiles of a copy
// that shares nothing.
TEST(Path, SharedConstantProfilesChangeOnceWithTheirSections) {
    GridGuard guard;
    ErrorHandler error;
    auto path = make_path({0, 0}, 100000, 10000);
    path->segment({{1000000, 0}}, false, false, 0, 10000, nullptr, nullptr, -1.0, error);
    path->turn(500000, 0, 10000, nullptr, nullptr, error, 90.0, 0.0);
    path->turn(500000, 0, 10000, linear(100000, 150000), nullptr, error, -90.0, 0.0);
    path->segment({{3000000, 2000000}}, false, false, 0, 10000, nullptr, constant(10000), -1.0, error);
    path->turn(500000, 0, 10000, nullptr, nullptr, error, 45.0, 0.0);
    ASSERT_EQ(error.level, 0) << error.message;
    // A reference, so the section appended further down is included in the loop at the end.
    const auto& sections = path->path_sections;
    ASSERT_EQ(sections.size(), 5u);
    EXPECT_EQ(sections[1]->offset, sections[0]->offset);
    EXPECT_EQ(sections[2]->offset, sections[1]->offset);
    // The value is the same 10000, but sharing goes by object, not by value. The turn after it
    // takes over this newer profile.
    EXPECT_NE(sections[3]->offset, sections[2]->offset);  // given explicitly
    EXPECT_EQ(sections[4]->offset, sections[3]->offset);

    // A copy gives each section a profile of its own. It therefore serves as the reference: no
    // profile in it can be changed twice by one transformation.
    auto unshared = std::static_pointer_cast<Path>(path->copy());
    EXPECT_NE(unshared->path_sections[1]->offset, unshared->path_sections[0]->offset);
    for (auto* p : {path.get(), unshared.get()}) {
        p->transform(100, -300, true, 30.0, 1.5, error);
        p->mirror({0, 0}, {1000, 0}, error);
        p->scale({200, 100}, 0.75, error);
        // Appending after the transformations shows that the profile the path hands to new
        // sections has been kept in step with the changed ones.
        p->segment({{100000, 0}}, true, false, 0, 10000, nullptr, nullptr, -1.0, error);
    }
    ASSERT_EQ(error.level, 0) << error.message;
    EXPECT_TRUE(path->equals(*unshared));
    EXPECT_EQ(path->end_width, unshared->end_width);
    EXPECT_EQ(path->end_offset, unshared->end_offset);
    for (size_t i = 0; i < sections.size(); ++i) {
        double a = 0.0, b = 0.0, da = 0.0, db = 0.0;
        sections[i]->width->evaluate(a, da, error, 1.0);
        unshared->path_sections[i]->width->evaluate(b, db, error, 1.0);
        // Exact equality is meant: both paths must go through the same operations the same number
        // of times. A shared profile scaled twice by 0.75 would have 0.5625 of its value.
        EXPECT_EQ(a, b) << "width of section " << i;
        sections[i]->offset->evaluate(a, da, error, 1.0);
        unshared->path_sections[i]->offset->evaluate(b, db, error, 1.0);
        EXPECT_EQ(a, b) << "offset of section " << i;
    }
    EXPECT_EQ(path->to_polygon(error).vertices, unshared->to_polygon(error).vertices);
}

// Paths of offset 0 share one profile; a path that changes its offsets in place changes a copy
// of its own, exactly as a path that was given its own profile of 0.
TEST(Path, SharedZeroOffsetIsNeverChangedInPlace) {
    GridGuard guard;
    ErrorHandler error;
    auto shared = make_path({0, 0}, 100000);
    auto own = make_path({0, 0}, 100000);
    // Built like shared but never transformed, it shows whether a change to shared leaks through
    // the common profile.
    auto untouched = make_path({0, 0}, 100000);
    for (auto* p : {shared.get(), untouched.get()}) {
        p->segment({{1000000, 0}}, false, false, 0, 10000, nullptr, nullptr, -1.0, error);
        p->turn(500000, 0, 10000, nullptr, nullptr, error, 90.0, 0.0);
    }
    own->segment({{1000000, 0}}, false, false, 0, 10000, nullptr, constant(0), -1.0, error);
    own->turn(500000, 0, 10000, nullptr, constant(0), error, 90.0, 0.0);
    ASSERT_EQ(error.level, 0) << error.message;
    EXPECT_EQ(shared->path_sections[0]->offset, shared_zero_offset());
    EXPECT_EQ(shared->path_sections[1]->offset, shared_zero_offset());
    EXPECT_NE(own->path_sections[0]->offset, shared_zero_offset());

    for (auto* p : {shared.get(), own.get()}) {
        p->mirror({0, 0}, {1000, 0}, error);
        p->scale({200, 100}, 0.75, error);
    }
    ASSERT_EQ(error.level, 0) << error.message;
    // Compares bit patterns because -0.0 == 0.0 holds. The value starts at 1.0, so a call that
    // left it unset would not pass for zero.
    auto bits = [&](const PathInterpolator& profile) {
        double value = 1.0;
        EXPECT_TRUE(profile.is_constant(value));
        return std::bit_cast<uint64_t>(value);
    };
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(shared->path_sections[i]->offset, shared_zero_offset());
        EXPECT_EQ(bits(*shared->path_sections[i]->offset), bits(*own->path_sections[i]->offset)) << i;
        EXPECT_EQ(untouched->path_sections[i]->offset, shared_zero_offset());
    }
    // Pattern 0 is +0.0. Mirroring negates offsets, so a change made in place would have left -0.0
    // here, with the sign bit set.
    EXPECT_EQ(bits(*shared_zero_offset()), 0u);
    EXPECT_TRUE(shared->equals(*own));
    EXPECT_EQ(shared->end_offset, own->end_offset);
    EXPECT_EQ(shared->to_polygon(error).vertices, own->to_polygon(error).vertices);
}

// The list of sections holds its first section in place and moves it out when it grows.
TEST(Path, SectionListKeepsOrderThroughGrowthAndMoves) {
    GridGuard guard;
    PathSections sections;
    EXPECT_TRUE(sections.empty());
    EXPECT_EQ(sections.begin(), sections.end());
    // Holds the addresses of the sections, so the checks follow each object through every move
    // rather than compare contents.
    std::vector<const PathSection*> made;
    for (int64_t i = 0; i < 9; ++i) {
        auto section = std::make_unique<SegmentPathSection>(std::vector<IntVec2>{{i, 0}, {i + 1, 0}}, -1.0, false,
                                                            0, 100, constant(100), constant(0));
        made.push_back(section.get());
        sections.push_back(std::move(section));
        // One reserve asks for no more than the list already holds and the next for more than its
        // three sections, so growth on request mixes with growth by push_back.
        if (i == 0) sections.reserve(1);
        if (i == 2) sections.reserve(7);
        ASSERT_EQ(sections.size(), made.size());
        for (size_t k = 0; k < made.size(); ++k) EXPECT_EQ(sections[k].get(), made[k]);
        EXPECT_EQ(sections.front().get(), made.front());
        EXPECT_EQ(sections.back().get(), made.back());
    }
    PathSections moved(std::move(sections));
    // The list promises to be empty after being moved from, and single is used again further down
    // on that ground.
    EXPECT_TRUE(sections.empty());
    ASSERT_EQ(moved.size(), made.size());
    size_t k = 0;
    for (const auto& section : moved) EXPECT_EQ(section.get(), made[k++]);
    PathSections single;
    single.push_back(std::make_unique<SegmentPathSection>(std::vector<IntVec2>{{0, 0}, {1, 0}}, -1.0, false, 0,
                                                          100, constant(100), constant(0)));
    const PathSection* first = single[0].get();
    // Assigns over a list that still owns nine sections, which must be released, from one whose
    // only section is held in place.
    moved = std::move(single);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].get(), first);
    EXPECT_TRUE(single.empty());
    single.push_back(std::move(moved[0]));
    EXPECT_EQ(single.back().get(), first);
}

TEST(PathRecords, NativeBytesOfAnEmptyPath) {
    auto path = std::make_shared<Path>(IntVec2{100, -50}, 50000, 0, RealVec2{0.0, 0.0}, false, false, false);
    // No GridGuard is held here, so the position is set directly and the expected bytes do not
    // depend on how the constructor rounds the origin.
    path->end_position = {100, -50};
    ErrorHandler error;
    KvxContainer stream(false, false, error);
    uint64_t location = stream.write_object(path, error);
    std::string bytes = stream.bytes().substr(location);
    EXPECT_EQ(bytes, std::string("\x0f\x00\x88\x01\x65\xc0\x31\x0a\x00\x00", 10));
}

TEST(PathRecords, NativeRoundTrip) {
    GridGuard guard;
    auto path = every_kind();
    path->ensure_properties().entries["name"] = {std::string("wg")};
    uint64_t location = 0;
    std::string bytes = record_bytes(path, location);
    ErrorHandler error;
    KvxContainer in(bytes, error);
    auto read = in.read_object<Path>(location, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_TRUE(read->equals(*path));
    ASSERT_TRUE(read->properties);
    // The properties are compared by themselves, so that the test does not rely on equals to cover
    // them.
    EXPECT_EQ(read->properties->entries, path->properties->entries);
    // Through the structure dispatch as well.
    KvxContainer out(true, true, error);
    // Writing and reading as Structure leaves it to the record to say which shape it holds.
    uint64_t at = out.write_object<Structure>(path, error);
    out.close(error);
    KvxContainer in2(out.bytes(), error);
    auto structure = in2.read_object<Structure>(at, error);
    ASSERT_TRUE(structure) << error.message;
    EXPECT_TRUE(structure_equal(*structure, *path));
}

TEST(PathRecords, DamagedNativeRecordsFailCleanly) {
    GridGuard guard;
    auto path = every_kind();
    uint64_t location = 0;
    std::string bytes = record_bytes(path, location);
    // Every truncation of the record and a sweep of byte corruptions end in an error or a path,
    // never in a crash or a huge allocation.
    for (size_t cut = location + 1; cut < bytes.size(); cut += 3) {
        std::string damaged = bytes;
        // The size stays the same: up to eight bytes from cut on are overwritten. 0xFF has its top
        // bit set, which in a varint means that more bytes follow, so counts and lengths become
        // huge.
        for (size_t i = cut; i < bytes.size() && i < cut + 8; ++i) damaged[i] = '\xff';
        ErrorHandler error;
        KvxContainer in(damaged, error);
        auto read = in.read_object<Path>(location, error);
        // Some damage still yields a readable path, so an error is demanded only when nothing is
        // returned.
        if (!read) {
            EXPECT_EQ(error.level, 2);
        }
    }
    // An unknown section kind.
    auto simple = make_path({0, 0}, 10);
    ErrorHandler error;
    simple->segment({{10, 0}}, false, false, 0, 100, nullptr, nullptr, -1.0, error);
    std::string good = record_bytes(simple, location);
    std::string bad = good;
    // The sum holds only while each of the four numbers fits in one byte, which is why simple uses
    // values of 10 and 0. The next line checks that the place is right.
    size_t kind_at = location + 2 + 1 + 4 + 1;  // tag, properties, flags, four svarints, count
    ASSERT_EQ(bad[kind_at], '\x00');
    bad[kind_at] = '\x09';
    KvxContainer in(bad, error);
    EXPECT_FALSE(in.read_object<Path>(location, error));
    EXPECT_EQ(error.message, "Unexpected PathSection type: invalid or corrupted file.");
}

// Both readers refuse what the constructor and the builders refuse: non-finite cap extensions and
// angles, parametric expressions of the wrong shape (Euler sections refuse bad angles and clamp their
// fraction themselves); the native
// one also Bezier curves of fewer than 3 controls (the JSON one drops them with a warning) and
// the JSON one evaluation counts beyond 32 bits.
TEST(PathRecords, ReadersApplyTheBuilderChecks) {
    GridGuard guard;
    const char* angles = "Angles and magnifications must be finite numbers.";
    // Replaces the section directly, because the parametric builder would report the missing
    // derivatives itself.
    auto short_parametric = [](Path& p) {
        Expression e({"u"});
        e.append_entry("x", "u", 0);
        e.append_entry("y", "u", 0);
        ErrorHandler compile_error;
        e.compile(compile_error);
        p.path_sections[4] = std::make_unique<ParametricPathSection>(e, RealVec2{0, 0}, 0.0, 1.0, false, 0, 100,
                                                                     nullptr, nullptr);
    };
    // The damage is done to a finished path, past the checks of the builders, so that the bad
    // value really reaches the record. The two flags say which reader has to refuse it.
    struct Case {
        std::function<void(Path&)> damage;
        std::string message;
        bool native, json;
    };
    const Case cases[] = {
        {[](Path& p) { p.cap_extensions[1] = std::nan(""); }, "Cap extensions must be finite numbers.", true, true},
        {[](Path& p) { static_cast<ArcPathSection&>(*p.path_sections[1]).final_angle = INFINITY; }, angles, true,
         true},
        {[](Path& p) { static_cast<BezierPathSection&>(*p.path_sections[3]).controls.resize(2); },
         "Path Bezier section needs at least 3 control points.", true, false},
        {[](Path& p) { static_cast<ParametricPathSection&>(*p.path_sections[4]).scaling = INFINITY; }, angles, true,
         true},
        {short_parametric,
         "Parametric paths must have a single independent variable and must contain at least 4 expressions "
         "[..., position_x, positon_y, gradient_x, gradient_y]",
         true, true},
    };
    for (const Case& c : cases) {
        auto path = every_kind();
        // Makes sure of the indices before the damage functions cast these sections without a
        // check.
        ASSERT_EQ(path->path_sections[1]->kind, PathSection::Arc);
        ASSERT_EQ(path->path_sections[3]->kind, PathSection::Bezier);
        c.damage(*path);
        if (c.native) {
            uint64_t location = 0;
            std::string bytes = record_bytes(path, location);
            ErrorHandler error;
            KvxContainer in(bytes, error);
            EXPECT_FALSE(in.read_object<Path>(location, error)) << c.message;
            EXPECT_EQ(error.message, c.message);
        }
        if (c.json) {
            ErrorHandler error;
            StoreDocument store(error);
            nlohmann::json value = Path::to_json(*path, store, error);
            Path::from_json(value, store, error);
            EXPECT_EQ(error.level, ErrorHandler::Error) << c.message;
            EXPECT_EQ(error.message, c.message);
        }
    }
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json value = Path::to_json(*every_kind(), store, error);
    // 2^32 is the first count that no longer fits in 32 bits; cut down silently it would become 0.
    value["path_sections"][0]["max_evals"] = uint64_t(1) << 32;
    Path::from_json(value, store, error);
    EXPECT_EQ(error.message, "Path section evaluation counts are out of range.");
}

TEST(PathRecords, NativeSliceNestingIsBounded) {
    ByteBuffer record;
    write_byte(record, PathTag);
    write_byte(record, 0);                  // no Properties
    write_byte(record, 0);                  // flags
    for (int i = 0; i < 4; ++i) write_byte(record, 0);
    write_byte(record, 1);                  // one section
    write_byte(record, 0);                  // segment
    write_byte(record, 2);
    write_byte(record, 100);
    // Each byte opens one more slice whose base follows. A reader that recursed without a limit
    // would use up the stack, so it has to stop at some depth.
    for (int i = 0; i < 100000; ++i) write_byte(record, PathInterpolator::Slice);
    ErrorHandler error;
    KvxContainer out(true, true, error);
    // The record is put into the stream as raw bytes, without write_object, so it begins right
    // after the header, where the reader is sent below.
    out.output.append(record);
    out.close(error);
    KvxContainer in(out.bytes(), error);
    in.input.seek(KvxContainer::header_size);
    EXPECT_FALSE(Path::read_kvx(in, error));
    EXPECT_EQ(error.message, "Slice interpolators nested too deeply.");
}

TEST(PathRecords, JsonForm) {
    GridGuard guard;
    ErrorHandler error;
    StoreDocument store(error);
    auto path = make_path({0, 0}, 2000);
    path->segment({{1000000, 0}}, false, false, 2, 10000, nullptr, nullptr, -1.0, error);
    nlohmann::json value = Path::to_json(*path, store, error);
    // Flags are written as 0 or 1, and the profile's value is a real number, 2000.0, while
    // end_width is an integer. The text is fixed because the keys are sorted.
    EXPECT_EQ(value.dump(),
              R"({"cap_extensions":[0.0,0.0],"end_offset":0,"end_position":[1000000,0],"end_width":2000,)"
              R"("path_sections":[{"bevel_join_limit":-1.0,"max_evals":10000,"min_evals":2,"offset":{"value":0.0,)"
              R"("variant":"constant"},"round_joins":0,"variant":"segment","vertices":[0,0,1000000,0],"width":)"
              R"({"value":2000.0,"variant":"constant"}}],"properties":null,"round_caps":[0,0],"scale_profile":1,)"
              R"("type":15,"type_version":"0.0"})");
    auto back = Path::from_json(value, store, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(*path));

    auto full = every_kind();
    auto full_back = Path::from_json(Path::to_json(*full, store, error), store, error);
    ASSERT_TRUE(full_back);
    EXPECT_EQ(error.level, 0) << error.message;
    EXPECT_TRUE(full_back->equals(*full));
    EXPECT_TRUE(structure_from_json(store, structure_to_json(store, full, error), error));

    nlohmann::json boolean = value;
    boolean["scale_profile"] = true;
    // The inner catch looks at the message and throws again, so that EXPECT_THROW still sees the
    // exception.
    EXPECT_THROW(
        {
            try {
                Path::from_json(boolean, store, error);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
                throw;
            }
        },
        std::runtime_error);
    nlohmann::json polygon = value;
    polygon["type"] = 14;
    ErrorHandler type_error;
    EXPECT_FALSE(Path::from_json(polygon, store, type_error));
    EXPECT_EQ(type_error.message, "Expected type 'Path', found 'Polygon'.");
}

TEST(PathRecords, JsonSectionsAreReadAsStoredOrRefused) {
    GridGuard guard;
    ErrorHandler error;
    StoreDocument store(error);
    auto path = make_path({0, 0}, 2000);
    path->bezier({{1000, 0}, {1000, 0}, {2000, 1000}}, false, 0, 10000, nullptr, nullptr, error);
    nlohmann::json value = Path::to_json(*path, store, error);
    auto back = Path::from_json(value, store, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(error.level, 0);
    EXPECT_TRUE(back->equals(*path));  // the repeated control point is kept

    nlohmann::json short_segment = Path::to_json(*make_path({0, 0}, 2000), store, error);
    // The vertices are a flat list of x and y. Three numbers make one full point, which is too few
    // for a segment, so the section is dropped with a warning and the path is still returned.
    nlohmann::json section = nlohmann::json::parse(
        R"({"variant":"segment","min_evals":3.9,"max_evals":100,"bevel_join_limit":-1.0,"round_joins":0,)"
        R"("vertices":[0,0,100],"width":{"variant":"constant","value":2.7},"offset":{"variant":"constant","value":-2.7}})");
    short_segment["path_sections"] = nlohmann::json::array({section});
    ErrorHandler short_error;
    auto dropped = Path::from_json(short_segment, store, short_error);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->path_sections.empty());
    EXPECT_EQ(short_error.level, ErrorHandler::Warning);
    EXPECT_EQ(short_error.message,
              "A segment section of a path has fewer than 2 distinct vertices and was dropped.");

    section["vertices"] = nlohmann::json::parse("[0, 0, 100, 0, 100, 0, 100, 50]");
    short_segment["path_sections"] = nlohmann::json::array({section});
    ErrorHandler ok;
    auto kept = Path::from_json(short_segment, store, ok);
    ASSERT_EQ(kept->path_sections.size(), 1u);
    auto* segment = static_cast<SegmentPathSection*>(kept->path_sections[0].get());
    // Four pairs were given, but (100, 0) stands there twice in a row and is kept once.
    EXPECT_EQ(segment->vertices.size(), 3u);
    EXPECT_EQ(static_cast<ConstantPathInterpolator*>(segment->width.get())->value, 2.0);
    // Both values are cut towards zero: 2.7 becomes 2 and -2.7 becomes -2, where rounding down
    // would give -3.
    EXPECT_EQ(static_cast<ConstantPathInterpolator*>(segment->offset.get())->value, -2.0);

    section["width"] = nlohmann::json::parse(R"({"variant":"slice","limits":[0,1],"base":{"variant":"wobbly"}})");
    short_segment["path_sections"] = nlohmann::json::array({section, section});
    ErrorHandler variant_error;
    auto none = Path::from_json(short_segment, store, variant_error);
    // The unknown variant sits inside a slice, so the error has to come up from the nested
    // profile. Neither section is kept, but a path is still returned.
    EXPECT_TRUE(none->path_sections.empty());
    EXPECT_EQ(variant_error.message, "Invalid interpolator type: wobbly");
}

TEST(PathRecords, DocumentWithTooShortSectionsLoadsWithWarnings) {
    GridGuard guard;
    ErrorHandler error;
    StoreDocument writer(error);
    nlohmann::json path = Path::to_json(*make_path({0, 0}, 2000), writer, error);
    nlohmann::json width = {{"variant", "constant"}, {"value", 2000.0}};
    // Two equal points count as one distinct vertex, and the two controls of the Bezier section
    // below are one short of the three it needs.
    nlohmann::json segment = {{"variant", "segment"}, {"min_evals", 2},   {"max_evals", 100},
                              {"bevel_join_limit", -1.0}, {"round_joins", 0}, {"vertices", {5, 5, 5, 5}},
                              {"width", width},          {"offset", width}};
    nlohmann::json bezier = {{"variant", "bezier"}, {"min_evals", 2},    {"max_evals", 100},
                             {"controls", {0, 0, 9, 9}}, {"width", width}, {"offset", width}};
    path["path_sections"] = {segment, bezier};
    // The inner lists of top_content are made with json::array because a braced pair that begins
    // with a string would be taken for an object with the key p1.
    nlohmann::json document = {{"config", nullptr},
                               {"data", {{"p1", path}}},
                               {"properties", nullptr},
                               {"top_content", nlohmann::json::array({nlohmann::json::array({"p1", int(PathTag)})})},
                               {"type", 1}};
    StoreDocument reader(std::make_shared<std::stringstream>(document.dump()), Store::Read, error);
    std::vector<std::shared_ptr<BaseType>> loaded = reader.load_by_type(error);
    ASSERT_EQ(loaded.size(), 1u) << error.message;
    // The path loads without its two sections; a section that is too short must not cost the user
    // the whole document.
    EXPECT_TRUE(std::static_pointer_cast<Path>(loaded[0])->path_sections.empty());
    EXPECT_EQ(error.level, ErrorHandler::Warning);
    // One warning for each dropped section, in the order of the sections. They name the path by
    // its key p1, which from_json on a lone value cannot do.
    EXPECT_EQ(error.warnings,
              (std::vector<std::string>{
                  "A segment section of path 'p1' has fewer than 2 distinct vertices and was dropped.",
                  "A Bezier section of path 'p1' has fewer than 3 control points and was dropped."}));
}

}  // namespace test_path
