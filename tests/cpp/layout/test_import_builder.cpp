/*
 * Feeds hand-made layout events to a CompactVeltBuilder and checks the shapes, labels, references,
 * warnings and error texts that come out. Events follow one path: begin_cell adds a record whose
 * index the later calls use, shape calls fill that record's component, and placements wait by name
 * until build_components links them into references. Helpers wrap a builder with its error handler
 * and fill in plain repetitions and placements. The grid is global state that the builder reads,
 * so tests that set it hold a guard. Cases that expect a failure mostly take a new builder each,
 * so that a message belongs to one call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/properties.h"
#include "core/config.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/import_builder.h"
#include "technology/technology.h"

namespace test_import_builder {

namespace {

using velt::ErrorHandler;
using velt::IntVec2;
using velt::layout::CompactVeltBuilder;
using velt::layout::ExactRational;
using EventLayer = velt::layout::detail::Layer;
using Repetition = velt::layout::detail::Repetition;
using Placement = velt::layout::detail::Placement;

// Restores the grid and tolerance a test changes.
struct ConfigGuard {
    // The saved values are read when the guard is constructed, so it has to be declared before a
    // test's first write to the config. The destructor also runs when a failed ASSERT returns
    // early, which keeps one test's grid out of the next.
    int64_t grid = velt::config.grid;
    int64_t tolerance = velt::config.tolerance;
    ~ConfigGuard() {
        velt::config.grid = grid;
        velt::config.tolerance = tolerance;
    }
};

// A builder together with the objects its constructor is given. Members are constructed in
// declaration order, so layers, cells and error must stay above builder, and they also outlive it
// on destruction. The units are set in the constructor body, before a test can send geometry.
struct Fixture {
    velt::layout::LayerFilter layers;
    std::vector<std::string> cells;
    ErrorHandler error;
    CompactVeltBuilder builder;

    explicit Fixture(ExactRational scale = {1, 1}, velt::layout::LayerFilter filter = {},
                     std::vector<std::string> requested = {})
        : layers(std::move(filter)),
          cells(std::move(requested)),
          builder(std::make_shared<velt::Technology>(), layers, cells, false, "", error) {
        builder.set_units(scale);
    }

    // The cell number is the position in cell_records, which follows the order of the begin_cell
    // calls. The cell must have been begun already.
    velt::Component& component(uint64_t cell) { return *builder.cell_records()[cell].component; }
    // Returns a reference, so shapes added later show up in it. A layer that got no shapes yields
    // an empty list, which the tests for skipped polygons rely on.
    std::vector<std::shared_ptr<velt::Structure>>& shapes(uint64_t cell, uint32_t layer = 1) {
        return component(cell).structures[velt::Layer{layer, 0}];
    }
    // The points are taken by value because the builder wants a modifiable list; the caller's list
    // stays as it was and can still be compared afterwards.
    bool polygon(uint64_t cell, std::vector<IntVec2> points, const Repetition& repetition = {},
                 bool rectangle = false, uint32_t layer = 1) {
        return builder.polygon(cell, rectangle, EventLayer{layer, 0}, points, repetition, nullptr, 0);
    }
    // The name need not belong to a begun cell: it is looked up in build_components, where an
    // absent cell ends in a warning. Several errors of a placement also surface only there, so
    // many tests ignore the result.
    bool place(uint64_t cell, const std::string& name, IntVec2 origin, Repetition repetition = {},
               uint32_t source_kind = 0) {
        Placement p;
        p.cell = cell;
        p.name = name;
        p.origin = origin;
        p.repetition = std::move(repetition);
        p.source_kind = source_kind;
        return builder.placement(std::move(p));
    }
};

// Fills a repetition of kind 1, a lattice. The copy (i, j) lies at i * step_a / divisor_a + j *
// step_b / divisor_b, rounded, so a step of 30 with divisor 3 puts the copies at 0, 10 and 20.
Repetition lattice(uint32_t a, uint32_t b, IntVec2 step_a, IntVec2 step_b, uint32_t divisor_a = 1,
                   uint32_t divisor_b = 1) {
    Repetition r;
    r.kind = 1;
    r.count_a = a;
    r.count_b = b;
    r.step_a = step_a;
    r.step_b = step_b;
    r.divisor_a = divisor_a;
    r.divisor_b = divisor_b;
    return r;
}

TEST(ImportBuilder, UniqueCellNamesKeepACounterPerName) {
    struct NameCase {
        std::vector<std::string> names;
        std::vector<std::string> unique;
    };
    // The second case has the suffixed name taken by a real cell, so the third cell moves on to
    // number 2. In the third case a real name meets a generated one and gets a suffix of its own
    // on top. An empty name is treated like the others.
    const std::vector<NameCase> cases = {
        {{"A", "A", "A"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_2"}},
        {{"A", "A_DUPLICATE_1", "A"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_2"}},
        {{"A", "A", "A_DUPLICATE_1"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_1_DUPLICATE_1"}},
        {{"", ""}, {"", "_DUPLICATE_1"}},
    };
    for (const NameCase& c : cases) {
        Fixture f;
        for (const std::string& name : c.names) f.builder.begin_cell(name);
        std::vector<std::string> unique;
        for (const auto& record : f.builder.cell_records()) {
            unique.push_back(record.unique_name);
            EXPECT_EQ(record.component->name, record.unique_name);
        }
        EXPECT_EQ(unique, c.unique);
        // The map is keyed by name, so two cells that ended up with the same unique name would
        // make it smaller than the list of names.
        velt::layout::ComponentMap built = f.builder.build_components();
        EXPECT_EQ(built.size(), c.names.size());
    }
}

TEST(ImportBuilder, FastScalingPath) {
    struct ScaleCase {
        ExactRational scale;
        int64_t multiplier;
        int64_t bound;
    };
    const int64_t max = INT64_MAX;
    // The bound is the largest magnitude for which the whole multiplier gives the rounded product.
    // For 10001/10 the part left out is value / 10: at 4 it is 0.4 and rounds away, at 5 it is 0.5
    // and would count. For 3/2 already 1 gives 1.5, so the bound is 0.
    const std::vector<ScaleCase> cases = {
        {{1, 1}, 1, max}, {{1000, 1}, 1000, max}, {{10001, 10}, 1000, 4}, {{3, 2}, 1, 0}, {{1, 1000}, 0, 0},
    };
    for (const ScaleCase& c : cases) {
        Fixture f(c.scale);
        EXPECT_EQ(f.builder.multiplier(), c.multiplier);
        EXPECT_EQ(f.builder.multiplier_bound(), c.bound);
    }
    // Both paths give the exact rounded product; only their failure texts differ.
    Fixture f({3, 2});
    int64_t out;
    // 5 * 3 / 2 is 7.5 and goes to 8, and -7.5 goes to -8: scaling rounds halves away from zero,
    // unlike grid snapping, which takes them toward positive.
    ASSERT_TRUE(f.builder.scale_coordinate(5, out, "ctx"));
    EXPECT_EQ(out, 8);
    ASSERT_TRUE(f.builder.scale_coordinate(-5, out, "ctx"));
    EXPECT_EQ(out, -8);
    Fixture big({1000, 1});
    // The bound for 1000/1 is the full range, yet 2^62 * 1000 does not fit in 64 bits. Overflow is
    // therefore a check of its own, and its message starts with the caller's context text.
    EXPECT_FALSE(big.builder.scale_coordinate(int64_t(1) << 62, out, "ctx"));
    EXPECT_EQ(big.error.message, "ctx: scaled value is outside the coordinate range");
}

TEST(ImportBuilder, PolygonsAreSnappedWithTiesTowardPositive) {
    ConfigGuard guard;
    struct SnapCase {
        int64_t grid;
        int64_t value;
        int64_t snapped;
    };
    // On grid 100 the value 150 is halfway and goes up to 200, while -150 goes up to -100; one
    // unit further, -151 goes down to -200.
    const std::vector<SnapCase> cases = {
        {100, 149, 100}, {100, 150, 200}, {100, 250, 300}, {100, -149, -100}, {100, -150, -100},
        {100, -151, -200}, {5, 3, 5}, {5, -3, 0},
    };
    for (const SnapCase& c : cases) {
        velt::config.grid = c.grid;
        Fixture f;
        f.builder.begin_cell("A");
        // A triangle with one free vertex: its x coordinate is the one under test.
        ASSERT_TRUE(f.polygon(0, {{c.value, 1000}, {-1000, -1000}, {1000, -1000}}));
        auto polygon = std::dynamic_pointer_cast<velt::Polygon>(f.shapes(0).at(0));
        ASSERT_TRUE(polygon);
        // The tested vertex is found by its y of 1000, which no other vertex has, so the check
        // does not depend on the order of the vertices. The fixed coordinates are multiples of
        // both grids and do not move.
        bool found = false;
        for (const IntVec2& v : polygon->vertices) found = found || (v[1] == 1000 && v[0] == c.snapped);
        EXPECT_TRUE(found) << c.grid << " " << c.value;
    }
}

TEST(ImportBuilder, GridChangedByAnotherThreadIsReadWhole) {
    // The load runs without the interpreter lock while a Python thread may set the grid: each
    // polygon is snapped to one of the values, never to a torn one.
    ConfigGuard guard;
    std::atomic<bool> done{false};
    std::thread setter([&] {
        // Both grids are multiples of 100, so the check below holds whichever one a polygon met:
        // 12345 becomes 12300 on grid 100 and 12000 on grid 1000.
        for (int i = 0; !done; ++i) velt::config.grid = i % 2 ? 100 : 1000;
    });
    Fixture f;
    f.builder.begin_cell("A");
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(f.polygon(0, {{0, 0}, {0, 12345}, {12345, 12345}}, {}, false, 7));
    // The flag must be set before the join, as the setter loops until it sees it. Joining here
    // also ensures that no write to the grid follows the guard's restore.
    done = true;
    setter.join();
    for (const auto& shape : f.shapes(0, 7)) {
        auto polygon = std::dynamic_pointer_cast<velt::Polygon>(shape);
        ASSERT_TRUE(polygon);
        for (const IntVec2& v : polygon->vertices) EXPECT_EQ(v[0] % 100, 0);
    }
}

TEST(ImportBuilder, AreaShapes) {
    ConfigGuard guard;
    // With both sides even the centre falls on whole coordinates: 10 by 6 gives centre (5, 3).
    velt::config.grid = 2;
    Fixture f;
    f.builder.begin_cell("A");
    // Rectangles with even sides; an odd side stays a polygon; a polygon that is a rectangle
    // becomes one.
    ASSERT_TRUE(f.polygon(0, {{0, 0}, {0, 6}, {10, 6}, {10, 0}}, {}, true));
    ASSERT_TRUE(f.polygon(0, {{0, 0}, {0, 6}, {10, 6}, {10, 0}}));
    // The grid is read for each polygon, so it can change within one builder. Grid 1 is needed to
    // keep the side of 5 odd, since snapping to grid 2 would make it even. The centre would then
    // be at y = 2.5, which integers cannot hold.
    velt::config.grid = 1;
    ASSERT_TRUE(f.polygon(0, {{0, 0}, {0, 5}, {10, 5}, {10, 0}}, {}, true));
    // Repeated vertices and the closing vertex are dropped; two distinct points are skipped.
    ASSERT_TRUE(f.polygon(0, {{0, 0}, {0, 0}, {5, 0}, {5, 5}, {0, 0}}));
    ASSERT_TRUE(f.polygon(0, {{0, 0}, {5, 0}, {5, 0}}));
    auto& shapes = f.shapes(0);
    // Five polygons were sent and four are stored: a polygon with too few points is skipped with a
    // warning, and the call still returns true.
    ASSERT_EQ(shapes.size(), 4u);
    auto first = std::dynamic_pointer_cast<velt::Rectangle>(shapes[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->center, (IntVec2{5, 3}));
    EXPECT_EQ(first->size, (IntVec2{10, 6}));
    EXPECT_TRUE(std::dynamic_pointer_cast<velt::Rectangle>(shapes[1]));
    EXPECT_TRUE(std::dynamic_pointer_cast<velt::Polygon>(shapes[2]));
    auto triangle = std::dynamic_pointer_cast<velt::Polygon>(shapes[3]);
    ASSERT_TRUE(triangle);
    EXPECT_EQ(triangle->vertices.size(), 3u);
    EXPECT_EQ(f.builder.warnings(), std::vector<std::string>{"layout polygon with fewer than three vertices was skipped"});
}

TEST(ImportBuilder, ClosingVertexAmongRepeatedOnes) {
    // Repeated vertices go first, then a last vertex equal to the first, once. A list whose only
    // repeat is its closing vertex is kept at its final size.
    ConfigGuard guard;
    velt::config.grid = 1;
    // The point d is off the corner (0, 10) on purpose: with it there, a, b, c, d would be a
    // rectangle and would not come back as a polygon.
    const IntVec2 a{0, 0}, b{10, 0}, c{10, 10}, d{3, 9};
    struct Case {
        std::vector<IntVec2> given, kept;
        bool exact;  // the only repeat is the closing vertex
    };
    // Only neighbouring repeats count. In a, b, a, c, a the middle a stays and just the closing
    // one goes, leaving a, b, a, c. In a, b, a the closing vertex goes too, which leaves two
    // points and no shape.
    const std::vector<Case> cases = {
        {{a, b, c, a}, {a, b, c}, true},         {{a, b, a, c, a}, {a, b, a, c}, true},
        {{a, b, c, d}, {a, b, c, d}, true},      {{a, a, b, c, a}, {a, b, c}, false},
        {{a, b, c, a, a}, {a, b, c}, false},     {{a, b, c, c, a}, {a, b, c}, false},
        {{a, b, c, d, a, a, a}, {a, b, c, d}, false}, {{a, b, a}, {}, false},
        {{a, a}, {}, false},
    };
    for (const Case& k : cases) {
        Fixture f;
        f.builder.begin_cell("A");
        ASSERT_TRUE(f.polygon(0, k.given));
        if (k.kept.empty()) {
            EXPECT_TRUE(f.shapes(0).empty());
            continue;
        }
        ASSERT_EQ(f.shapes(0).size(), 1u);
        auto polygon = std::dynamic_pointer_cast<velt::Polygon>(f.shapes(0)[0]);
        ASSERT_TRUE(polygon);
        EXPECT_EQ(polygon->vertices, k.kept) << k.given.size();
        if (k.exact) {
            // Equal capacity and size mean that the stored list carries no spare memory for the
            // dropped closing vertex.
            EXPECT_EQ(polygon->vertices.capacity(), polygon->vertices.size()) << k.given.size();
        }
    }
}

TEST(ImportBuilder, CirclesAreRecognisedWithCompactionOff) {
    ConfigGuard guard;
    velt::config.grid = 1;
    Fixture f;
    f.builder.begin_cell("A");
    std::vector<IntVec2> ring;
    const int n = 64;
    for (int k = 0; k < n; ++k) {
        double angle = 2 * M_PI * k / n;
        // Each coordinate is rounded to an integer, so the points lie up to half a unit per axis
        // off the true circle, and recognition has to tolerate that.
        ring.push_back({std::llround(5000 + 100000 * std::cos(angle)), std::llround(-7000 + 100000 * std::sin(angle))});
    }
    ASSERT_TRUE(f.polygon(0, ring));
    ASSERT_TRUE(f.builder.circle(0, {1, 0}, 10, 20, 30, {}, nullptr, 0));
    auto recognised = std::dynamic_pointer_cast<velt::Circle>(f.shapes(0).at(0));
    ASSERT_TRUE(recognised);
    EXPECT_EQ(recognised->center, (IntVec2{5000, -7000}));
    EXPECT_EQ(recognised->radius, (IntVec2{100000, 100000}));
    // A recognised circle keeps the number of vertices it was made from, here 64, whereas one sent
    // as a circle event has 0.
    EXPECT_EQ(recognised->min_evals, 64u);
    auto explicit_circle = std::dynamic_pointer_cast<velt::Circle>(f.shapes(0).at(1));
    ASSERT_TRUE(explicit_circle);
    EXPECT_EQ(explicit_circle->center, (IntVec2{10, 20}));
    EXPECT_EQ(explicit_circle->min_evals, 0u);
    // 2^63 is one more than the largest signed 64-bit value, so this radius cannot be stored as a
    // coordinate.
    EXPECT_FALSE(f.builder.circle(0, {1, 0}, 0, 0, uint64_t(1) << 63, {}, nullptr, 0));
    EXPECT_EQ(f.error.message, "OASIS circle radius exceeds the supported range");
}

TEST(ImportBuilder, RepetitionsAndTheirBounds) {
    Fixture f;
    f.builder.begin_cell("A");
    // Texts: i outer, j inner.
    std::vector<IntVec2> point{{0, 0}};
    ASSERT_TRUE(f.builder.text(0, {1, 0}, point, "t", 0, false, lattice(2, 3, {10, 0}, {0, 1}), 0, 1, nullptr, 0));
    std::vector<IntVec2> origins;
    for (const auto& label : f.component(0).labels[velt::Layer{1, 0}]) origins.push_back(label->origin);
    EXPECT_EQ(origins, (std::vector<IntVec2>{{0, 0}, {0, 1}, {0, 2}, {10, 0}, {10, 1}, {10, 2}}));
    // A degenerate polygon with a huge lattice costs four copies and one warning.
    ASSERT_TRUE(f.polygon(0, {{0, 0}, {1, 1}}, lattice(1000, 1000, {10, 0}, {0, 10})));
    EXPECT_EQ(f.builder.warnings().size(), 1u);
    // A zero count makes no copies.
    ASSERT_TRUE(f.polygon(0, {{0, 0}, {0, 1}, {1, 1}}, lattice(0, 5, {10, 0}, {0, 10})));
    // Neither the degenerate polygon nor the one with a zero count left a shape, though both calls
    // succeeded.
    EXPECT_TRUE(f.shapes(0).empty());
    // Filtered texts skip the bound; polygons do not.
    Fixture filtered({1, 1}, {velt::Layer{2, 0}});
    filtered.builder.begin_cell("A");
    // 25 million copies, which for a triangle makes 75 million points. Polygons are limited by
    // expanded points, circles by copies, and so the two messages differ.
    Repetition huge = lattice(5000, 5000, {1, 0}, {0, 1});
    EXPECT_TRUE(filtered.builder.text(0, {1, 0}, point, "t", 0, false, huge, 0, 1, nullptr, 0));
    EXPECT_FALSE(filtered.polygon(0, {{0, 0}, {0, 1}, {1, 1}}, huge));
    EXPECT_EQ(filtered.error.message, "layout expanded point count exceeds the configured bound");
    Fixture circles;
    circles.builder.begin_cell("A");
    EXPECT_FALSE(circles.builder.circle(0, {1, 0}, 0, 0, 1, huge, nullptr, 0));
    EXPECT_EQ(circles.error.message, "layout repetition count exceeds the configured bound");
    Fixture explicit_none;
    explicit_none.builder.begin_cell("A");
    // Kind 2 lists its offsets one by one. An empty list is an error here, while a lattice with a
    // zero count simply makes no copies.
    Repetition none;
    none.kind = 2;
    EXPECT_FALSE(explicit_none.polygon(0, {{0, 0}, {0, 1}, {1, 1}}, none));
    EXPECT_EQ(explicit_none.error.message, "layout repetition has no origin");
    Fixture far;
    far.builder.begin_cell("A");
    Repetition offsets;
    offsets.kind = 2;
    // The offset itself fits, but the vertex with x = 1 moves one past the largest coordinate.
    offsets.offsets = {{0, 0}, {INT64_MAX, 0}};
    EXPECT_FALSE(far.polygon(0, {{0, 0}, {0, 1}, {1, 1}}, offsets));
    EXPECT_EQ(far.error.message, "layout translated x coordinate exceeds the supported coordinate range");
    // A repeated circle names the axis whose centre leaves the range.
    for (const auto& [offset, axis] : {std::pair{IntVec2{INT64_MAX, 0}, 'x'}, std::pair{IntVec2{0, INT64_MIN}, 'y'}}) {
        Fixture far_circles;
        far_circles.builder.begin_cell("A");
        Repetition circle_offsets;
        circle_offsets.kind = 2;
        circle_offsets.offsets = {{0, 0}, offset};
        EXPECT_FALSE(far_circles.builder.circle(0, {1, 0}, 1, -1, 1, circle_offsets, nullptr, 0));
        EXPECT_EQ(far_circles.error.message,
                  std::string("layout repeated ") + axis + " coordinate exceeds the supported coordinate range");
    }
}

TEST(ImportBuilder, PathsAreGridCheckedNotSnapped) {
    ConfigGuard guard;
    velt::config.grid = 10;
    struct PathCase {
        uint64_t width;
        uint32_t type;
        int64_t begin;
        int64_t end;
        std::vector<IntVec2> points;
        std::string error;
        double caps[2];
    };
    // Cap extensions are stored as fractions of the width: type 4 with width 20 and extensions 10
    // and 5 gives 0.5 and 0.25, and type 2 gives half the width at both ends. A zero width gives 0
    // instead of a division by zero. A coordinate of 101 on grid 10 is refused, where a polygon's
    // would be moved to 100.
    const std::vector<PathCase> cases = {
        {20, 2, 0, 0, {{0, 0}, {100, 0}}, "", {0.5, 0.5}},
        {0, 4, 10, 5, {{0, 0}, {100, 0}}, "", {0, 0}},
        {20, 4, 10, 5, {{0, 0}, {100, 0}}, "", {0.5, 0.25}},
        {20, 1, 0, 0, {{0, 0}, {100, 0}}, "", {0, 0}},
        {25, 0, 0, 0, {{0, 0}, {100, 0}}, "GDSII path width or extension is not representable on the configured Path grid", {0, 0}},
        {20, 4, 3, 5, {{0, 0}, {100, 0}}, "GDSII path width or extension is not representable on the configured Path grid", {0, 0}},
        {20, 0, 0, 0, {{0, 0}, {101, 0}}, "GDSII path coordinate is not representable on the configured Path grid", {0, 0}},
        {20, 4, 0, INT32_MAX, {{INT64_MAX - 10, 0}, {INT64_MAX - 20, 0}}, "GDSII path geometry exceeds the coordinate range", {0, 0}},
    };
    for (const PathCase& c : cases) {
        Fixture f;
        f.builder.begin_cell("A");
        // The case is const and the builder takes a modifiable list, hence the copy.
        std::vector<IntVec2> points = c.points;
        bool ok = f.builder.path(0, {1, 0}, points, c.width, false, c.type, c.begin, c.end, {}, nullptr, 0);
        EXPECT_EQ(ok, c.error.empty()) << c.error;
        EXPECT_EQ(f.error.message, c.error);
        if (!ok) continue;
        auto path = std::dynamic_pointer_cast<velt::Path>(f.shapes(0).at(0));
        ASSERT_TRUE(path);
        EXPECT_EQ(path->end_width, int64_t(c.width));
        // The fractions 0.5 and 0.25 are exact in binary, so plain equality is enough.
        EXPECT_EQ(path->cap_extensions[0], c.caps[0]);
        EXPECT_EQ(path->cap_extensions[1], c.caps[1]);
        EXPECT_EQ(path->round_caps[0], c.type == 1);
        EXPECT_FALSE(path->scale_profile);
    }
}

// Flattens a reference to plain values so that it can be compared in one step. A reference without
// an array shows as 1 column, 1 row and zero spacing.
struct ReferenceView {
    std::string child;
    IntVec2 origin;
    uint32_t columns;
    uint32_t rows;
    IntVec2 spacing;
    bool operator==(const ReferenceView& o) const {
        return child == o.child && origin == o.origin && columns == o.columns && rows == o.rows &&
               spacing == o.spacing;
    }
};

std::vector<ReferenceView> references_of(const velt::Component& component) {
    std::vector<ReferenceView> out;
    for (const auto& r : component.references)
        out.push_back({r->component->name, r->origin, r->repetition.columns, r->repetition.rows, r->repetition.spacing});
    return out;
}

TEST(ImportBuilder, ArraysBecomeLatticesWhenTheyAreEven) {
    struct ArrayCase {
        Repetition repetition;
        uint32_t source_kind;
        size_t references;
        ReferenceView first;
        IntVec2 last;
    };
    Repetition oblique = lattice(3, 2, {30, 0}, {0, 20}, 3, 2);
    oblique.right_angle = false;
    // A lattice becomes one reference only if its rounded copies are evenly spaced and its axes
    // are at right angles. In the second case 31 / 3 and 62 / 3 round to 10 and 21, so all 3 * 2
    // copies are written out. In the last case the first step runs along y, so its count of 3
    // becomes the rows and the 2 becomes the columns.
    const std::vector<ArrayCase> cases = {
        {lattice(3, 2, {30, 0}, {0, 20}, 3, 2), 1, 1, {"B", {0, 0}, 3, 2, {10, 10}}, {0, 0}},
        // Columns at 0, 10 and 21 after rounding: not evenly spaced, so six references.
        {lattice(3, 2, {31, 0}, {0, 20}, 3, 2), 1, 6, {"B", {0, 0}, 1, 1, {0, 0}}, {21, 10}},
        {oblique, 1, 6, {"B", {0, 0}, 1, 1, {0, 0}}, {20, 10}},
        {lattice(3, 2, {0, 30}, {20, 0}), 2, 1, {"B", {0, 0}, 2, 3, {20, 30}}, {0, 0}},
    };
    for (const ArrayCase& c : cases) {
        Fixture f;
        f.builder.begin_cell("A");
        f.builder.begin_cell("B");
        f.place(0, "B", {0, 0}, c.repetition, c.source_kind);
        velt::layout::ComponentMap built = f.builder.build_components();
        ASSERT_FALSE(f.error.failed()) << f.error.message;
        auto refs = references_of(*built.at("A"));
        ASSERT_EQ(refs.size(), c.references);
        EXPECT_EQ(refs[0], c.first);
        // For a single reference the last one is also the first, so those cases expect the origin
        // (0, 0) again.
        EXPECT_EQ(refs.back().origin, c.last);
    }
    Fixture f;
    f.builder.begin_cell("A");
    f.builder.begin_cell("B");
    // The steps are at right angles but run diagonally, so columns and rows cannot express them
    // and each of the 16,781,312 instances would need its own reference. The build then returns an
    // empty map and leaves the reason in the handler.
    f.place(0, "B", {0, 0}, lattice(4097, 4096, {1, 1}, {1, -1}), 2);
    EXPECT_TRUE(f.builder.build_components().empty());
    EXPECT_EQ(f.error.message, "layout expanded instance count exceeds configured bound");
}

TEST(ImportBuilder, RangeCheckOfManyShapesKeepsNoPathOutline) {
    // A cell of many shapes has their boxes worked out together (on several threads); a placement
    // that keeps them in range loads, one that takes the widest path's outline (not its points)
    // out of it is refused, and no path keeps the outline built for its box.
    ConfigGuard guard;
    velt::config.grid = 10;
    for (const int64_t y : {int64_t(0), INT64_MAX - 500}) {
        Fixture f;
        f.builder.begin_cell("A");
        f.builder.begin_cell("TOP");
        for (int64_t i = 0; i < 1500; ++i) {
            // Points and width are multiples of the grid, as paths are refused otherwise. These
            // shapes stay at or below y = 110, so even in the second round only the wide path can
            // leave the range.
            std::vector<IntVec2> points{{10 * (i % 50), 0}, {10 * (i % 50), 100}, {10 * (i % 50) + 50, 100}};
            ASSERT_TRUE(f.builder.path(0, {1, 0}, points, 20, false, 0, 0, 0, {}, nullptr, 0));
            ASSERT_TRUE(f.polygon(0, {{0, 0}, {100, 0}, {100, 10 * (i % 7) + 10}}));
        }
        std::vector<IntVec2> wide{{0, 0}, {1000, 0}};
        ASSERT_TRUE(f.builder.path(0, {2, 0}, wide, 2000, false, 0, 0, 0, {}, nullptr, 0));
        f.place(1, "A", {0, y});
        const velt::layout::ComponentMap built = f.builder.build_components();
        SCOPED_TRACE(y);
        // The wide path's outline reaches y = 1000: placed at the range's end less 500, its points
        // stay in range and its outline does not.
        EXPECT_EQ(built.empty(), y != 0);
        // The test leaves the placement's position in the file at its default, hence byte 0 in the
        // text.
        const std::string refusal = "SREF record at byte 0: the placed cell 'A' reaches outside the coordinate range";
        EXPECT_EQ(f.error.message, y != 0 ? refusal : "");
        for (const auto& [layer, list] : f.component(0).structures)
            for (const auto& shape : list)
                if (auto path = std::dynamic_pointer_cast<velt::Path>(shape)) {
                    // Checked in both rounds, so a refused build must drop the outlines as well.
                    // Having no cache at all counts as dropped.
                    EXPECT_TRUE(!path->caches || path->caches->outline.vertices.empty());
                }
    }
}

TEST(ImportBuilder, SelectionAndMissingCells) {
    // Only what TOP reaches is built: TOP places A and A places B. OTHER and the second A are
    // reached by nothing and are left out. The requested name NOWHERE gives no warning, and GONE
    // gives one although it is placed twice.
    Fixture f({1, 1}, {}, {"TOP", "NOWHERE"});
    f.builder.begin_cell("TOP");
    f.builder.begin_cell("A");
    f.builder.begin_cell("B");
    f.builder.begin_cell("OTHER");
    f.builder.begin_cell("A");
    f.place(0, "A", {0, 0});
    f.place(1, "B", {0, 0});
    f.place(1, "GONE", {0, 0});
    f.place(1, "GONE", {1, 0});
    velt::layout::ComponentMap built = f.builder.build_components();
    std::vector<std::string> names;
    for (const auto& [name, component] : built) names.push_back(name);
    // Sorted so that the comparison does not depend on the map's iteration order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "TOP"}));
    // Every placement of "A" refers to the first cell of that name.
    EXPECT_EQ(built.at("TOP")->references.at(0)->component, built.at("A"));
    EXPECT_EQ(f.builder.warnings(), std::vector<std::string>{"cell 'GONE' missing in layout"});
}

TEST(ImportBuilder, CyclesAreReportedAndLeftOut) {
    Fixture f;
    f.builder.begin_cell("A");
    f.builder.begin_cell("B");
    f.builder.begin_cell("C");
    f.place(0, "B", {0, 0});
    f.place(1, "A", {0, 0});
    f.place(2, "C", {0, 0});
    f.place(2, "A", {0, 0});
    // The question is asked before the build, which is what drops the references closing a cycle.
    // In A to B to A the one from B goes and the one from A stays; C loses its placement of itself
    // and keeps the one of A.
    EXPECT_TRUE(f.builder.has_dependency_cycle());
    velt::layout::ComponentMap built = f.builder.build_components();
    ASSERT_FALSE(f.error.failed());
    EXPECT_EQ(references_of(*built.at("A")).size(), 1u);
    EXPECT_TRUE(built.at("B")->references.empty());
    EXPECT_EQ(references_of(*built.at("C")).size(), 1u);
    EXPECT_EQ(f.builder.warnings(), (std::vector<std::string>{
                                        "reference cycle detected: the reference to 'A' in 'B' was left out",
                                        "reference cycle detected: the reference to 'C' in 'C' was left out"}));
    Fixture acyclic;
    acyclic.builder.begin_cell("A");
    acyclic.builder.begin_cell("B");
    acyclic.place(0, "B", {0, 0});
    // Placing the same child twice is not a cycle.
    acyclic.place(0, "B", {5, 0});
    EXPECT_FALSE(acyclic.builder.has_dependency_cycle());
}

TEST(ImportBuilder, LongChainsNeedNoDeepRecursion) {
    const int n = 100000;
    // Requesting C0 makes the selection follow the whole chain too. A walk that recursed would
    // need a nested call for each of the 100000 cells.
    Fixture f({1, 1}, {}, {"C0"});
    for (int i = 0; i < n; ++i) f.builder.begin_cell("C" + std::to_string(i));
    for (int i = 0; i + 1 < n; ++i) f.place(uint64_t(i), "C" + std::to_string(i + 1), {0, 0});
    // Closes the chain into a ring, so one reference has to go: the last cell's, which is the one
    // that leads back to C0.
    f.place(uint64_t(n - 1), "C0", {0, 0});
    velt::layout::ComponentMap built = f.builder.build_components();
    EXPECT_EQ(built.size(), size_t(n));
    EXPECT_EQ(f.builder.warnings().size(), 1u);
    EXPECT_TRUE(built.at("C" + std::to_string(n - 1))->references.empty());
}

TEST(ImportBuilder, ResolvedNamesAreMadeUniqueAgain) {
    Fixture f;
    // The leading zero byte is built as a string of length 1, because a literal starting with it
    // would be read as an empty C string.
    const std::string placeholder = std::string(1, '\0') + "KELVARA_OAS_0";
    f.builder.begin_cell(placeholder);
    f.builder.begin_cell("B");
    std::vector<IntVec2> point{{0, 0}};
    f.builder.text(1, {1, 0}, point, placeholder, 0, false, {}, 0, 1, nullptr, 0);
    f.place(1, placeholder, {0, 0});
    // Names are replaced first and made unique again in cell order, so cell 0 takes the plain B
    // and the cell that was called B gets the suffix. Texts and placements holding the placeholder
    // change too. This has to come before build_components, which looks placements up by name.
    f.builder.resolve_cell_names({{placeholder, "B"}});
    EXPECT_EQ(f.builder.cell_records()[0].unique_name, "B");
    EXPECT_EQ(f.builder.cell_records()[1].unique_name, "B_DUPLICATE_1");
    // Kept in a variable because the comma inside the braces would split the macro's arguments.
    const velt::Layer layer{1, 0};
    EXPECT_EQ(f.component(1).labels[layer].at(0)->text, "B");
    velt::layout::ComponentMap built = f.builder.build_components();
    EXPECT_EQ(built.at("B_DUPLICATE_1")->references.at(0)->component, built.at("B"));
}

// Cells read through builders of their own, two to a builder, hand their placements to the file's
// builder in cell order, each to its own cell. The file's list grows as one list does: reserving
// room for each part's placements alone moved the whole list once per part, quadratic in a file
// of many small cells.
TEST(ImportBuilder, MergedCellsAppendTheirPlacementsInOrder) {
    Fixture f;
    const uint64_t count = 1000;
    for (uint64_t i = 0; i < count; ++i) f.builder.begin_cell("C" + std::to_string(i));
    const Placement* storage = nullptr;
    int moves = 0;
    for (uint64_t first = 0; first < count; first += 2) {
        ErrorHandler handler;
        std::unique_ptr<CompactVeltBuilder> part = f.builder.cell_builder(handler);
        for (uint64_t k = 0; k < 2; ++k) {
            part->add_cell_of(f.builder, first + k);
            Placement p;
            // Within a part the cells are numbered from 0. The list given to merge_cells maps them
            // back, so for first = 10 the part's cells 0 and 1 become 10 and 11.
            p.cell = k;
            p.name = "C" + std::to_string(first + k + 1);
            p.origin = {int64_t(first + k), 0};
            ASSERT_TRUE(part->placement(std::move(p)));
        }
        // The part works on the file builder's own component, not on a copy.
        EXPECT_EQ(part->cell_records()[1].component, f.builder.cell_records()[first + 1].component);
        f.builder.merge_cells(*part, {first, first + 1});
        // A changed data pointer means that the list was reallocated. Growth by a constant factor
        // needs few moves for 1000 entries, about 11 when doubling, while one move per part would
        // be 500.
        if (f.builder.placement_records().data() != storage) {
            storage = f.builder.placement_records().data();
            ++moves;
        }
    }
    EXPECT_LT(moves, 30);
    ASSERT_EQ(f.builder.placement_records().size(), count);
    for (uint64_t cell = 0; cell < count; ++cell) {
        const Placement& placement = f.builder.placement_records()[cell];
        EXPECT_EQ(placement.cell, cell);
        EXPECT_EQ(placement.origin, (IntVec2{int64_t(cell), 0}));
        // The pending entries are positions in the file's placement list, so merging has to shift
        // them from the part's numbering.
        EXPECT_EQ(f.builder.cell_records()[cell].pending, std::vector<uint64_t>{cell});
    }
}

}  // namespace

}  // namespace test_import_builder
