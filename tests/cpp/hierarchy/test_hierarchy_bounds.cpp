/*
 * Measures components and references and checks the axis-aligned boxes and convex hulls that come
 * back. The tests build small component trees, query them, and compare the results with boxes
 * worked out by hand or with values taken from flattened geometry. Queries go through a
 * BoundsCache and a HullCache that keep measurements across edits, so the helpers make new caches
 * for each call, and a test that edits a component between queries needs new ones too. Ports,
 * labels and the layer filter are switched separately, and a query that finds nothing to measure
 * gives IntBox{}.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "component_test_support.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"

namespace test_hierarchy_bounds {

using namespace velt;
using namespace hierarchy_test;

namespace {

IntBox B(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y1}}; }

// The caches live for one call, so a test may edit the component between two calls and see the
// change. An index of -1 measures the whole array, 0 and above a single repetition. The parameter
// order differs from Reference::bounds, which takes include_labels first. An error fails the
// calling test, so the out-of-range query further down calls bounds directly.
IntBox reference_bounds(Reference& r, int64_t index = -1, bool include_labels = true,
                        const LayerSet* layers = nullptr) {
    BoundsCache bounds_cache;
    HullCache hull_cache;
    ErrorHandler error;
    IntBox box = r.bounds(include_labels, layers, index, bounds_cache, hull_cache, error);
    EXPECT_EQ(error.level, 0) << error.message;
    return box;
}

// Same pattern for a component, with a switch for ports. A null layers pointer means no filter.
IntBox component_bounds(Component& c, bool include_ports = true, bool include_labels = true,
                        const LayerSet* layers = nullptr) {
    BoundsCache bounds_cache;
    HullCache hull_cache;
    ErrorHandler error;
    IntBox box = c.bounds(include_ports, include_labels, layers, bounds_cache, hull_cache, error);
    EXPECT_EQ(error.level, 0) << error.message;
    return box;
}

// Shoelace formula: the cross products of neighbouring points sum to twice the signed area, and
// the modulo closes the ring from the last point to the first. The absolute value makes the result
// independent of the ring's direction, and an empty ring gives 0. Products are formed in double
// because int64_t products of large coordinates could overflow. A 10 by 10 square sums to 200 and
// returns 100.
double ring_area(const std::vector<IntVec2>& ring) {
    double twice = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
        const IntVec2& a = ring[i];
        const IntVec2& b = ring[(i + 1) % ring.size()];
        twice += double(a[0]) * double(b[1]) - double(b[0]) * double(a[1]);
    }
    return std::fabs(twice) / 2;
}

// The expected values are ordered min x, min y, max x, max y. They are doubles because the
// reference values are not whole database units.
void expect_near_box(const IntBox& actual, const double (&expected)[4], double tolerance, const char* what) {
    EXPECT_NEAR(double(actual.min[0]), expected[0], tolerance) << what;
    EXPECT_NEAR(double(actual.min[1]), expected[1], tolerance) << what;
    EXPECT_NEAR(double(actual.max[0]), expected[2], tolerance) << what;
    EXPECT_NEAR(double(actual.max[1]), expected[3], tolerance) << what;
}

}  // namespace

TEST(HierarchyBounds, PortsTerminalsAndEmptyComponents) {
    auto empty = component();
    for (bool ports : {false, true})
        for (bool labels : {false, true}) EXPECT_EQ(component_bounds(*empty, ports, labels), IntBox{});

    auto c = component();
    // A port counts as the segment across its direction, half its width to each side of the
    // centre. At 0 degrees a width of 500 gives y from -250 to 250 and no extent in x; at 90
    // degrees the segment lies along x.
    c->ports["P0"] = port({0, 0}, 0.0, port_spec(500));
    EXPECT_EQ(component_bounds(*c), B(0, -250, 0, 250));
    EXPECT_EQ(component_bounds(*c, false), IntBox{});
    c->ports["P0"] = port({0, 0}, 90.0, port_spec(500));
    EXPECT_EQ(component_bounds(*c), B(-250, 0, 250, 0));

    // 3D port centres and terminal structures count; a terminal without a structure does not.
    c->ports3d["F"] = std::make_shared<Port3D>(std::array<int64_t, 3>{1000, -700, 50},
                                               std::array<double, 3>{0, 0, -1}, std::make_shared<FiberMode>());
    c->terminals["T"] = std::make_shared<Terminal>(L(1, 0), box(-300, 10, -200, 20));
    c->terminals["bare"] = std::make_shared<Terminal>(L(1, 0), nullptr);
    // The left and top edges come from the terminal box, -300 and 20, and the right and bottom
    // edges from the 3D port, 1000 and -700. The flat port's segment from -250 to 250 lies inside
    // and moves no edge.
    EXPECT_EQ(component_bounds(*c), B(-300, -700, 1000, 20));

    // Ports of placed components never count, whatever include_ports is.
    auto parent = component("parent");
    parent->structures[L(1, 0)].push_back(box(0, 0, 10, 10));
    // The terminal structure would land near (4700, 5010) and the 3D port at (6000, 4300), so
    // either one would show in the parent's box if it were counted.
    parent->references.push_back(reference(c, {5000, 5000}));
    EXPECT_EQ(component_bounds(*parent), B(0, 0, 10, 10));
    EXPECT_EQ(component_bounds(*parent, false), B(0, 0, 10, 10));
}

TEST(HierarchyBounds, ComputeBoundsMeasuresAfreshEachCall) {
    auto c = component();
    ErrorHandler error;
    EXPECT_EQ(Component::compute_bounds(*c, true, true, error), IntBox{});
    c->structures[L(1, 0)].push_back(box(0, 0, 10, 10));
    c->labels[L(2, 0)].push_back(label("far", {-50, 70}));
    c->ports["P0"] = port({100, 0}, 0.0, port_spec(500));
    // The flags are include_ports, then include_labels. A label counts as its origin point, so
    // (-50, 70) stretches the box to the left and upwards, while the port at x = 100 adds the
    // segment from -250 to 250.
    EXPECT_EQ(Component::compute_bounds(*c, false, false, error), B(0, 0, 10, 10));
    EXPECT_EQ(Component::compute_bounds(*c, false, true, error), B(-50, 0, 10, 70));
    EXPECT_EQ(Component::compute_bounds(*c, true, false, error), B(0, -250, 100, 250));
    // Nothing is remembered between calls: a change shows at once.
    c->structures[L(1, 0)].push_back(box(-1000, 0, -990, 10));
    EXPECT_EQ(Component::compute_bounds(*c, false, false, error), B(-1000, 0, 10, 10));
    EXPECT_EQ(error.level, 0) << error.message;
}

TEST(HierarchyBounds, LayerFilterAtEveryDepth) {
    Hierarchy h;
    h.top->ports["P"] = port({-5000, 0}, 0.0, port_spec(100));
    h.top->labels[L(1, 0)].push_back(label("far", {0, 90000}));
    // The filter reaches structures and labels but not ports. The label at y = 90000 is on layer
    // (1, 0) and drops out, while the port, from (-5000, -50) to (-5000, 50), still counts when
    // ports are included, even if no structure matches the filter.
    LayerSet only_pads{L(3, 0)};
    // Pads are (300, 0)-(400, 100) in the leaf, placed at (100, 200) + (0..2000, 0..2000).
    EXPECT_EQ(component_bounds(*h.top, false, true, &only_pads), B(400, 200, 2500, 2300));
    EXPECT_EQ(component_bounds(*h.top, true, true, &only_pads), B(-5000, -50, 2500, 2300));
    LayerSet nothing{L(9, 9)};
    EXPECT_EQ(component_bounds(*h.top, false, true, &nothing), IntBox{});
    EXPECT_EQ(component_bounds(*h.top, true, true, &nothing), B(-5000, -50, -5000, 50));
}

TEST(HierarchyBounds, ReferenceExamples) {
    auto c = component("c");
    c->structures[L(1, 0)].push_back(box(0, 0, 1000, 500));
    // Doubling gives 2000 by 1000, and the quarter turn maps (x, y) to (-y, x), so the box spans x
    // from -1000 to 0 and y from 0 to 2000. The origin is added last and is not scaled or turned.
    EXPECT_EQ(reference_bounds(*reference(c, {10000, 0}, 90, 2)), B(9000, 0, 10000, 2000));

    auto square = component("square");
    square->structures[L(1, 0)].push_back(box(0, 0, 10, 10));
    // The trailing arguments are columns, rows and spacing. Repetitions run along the columns
    // first, so index 4 in a 3 by 2 array is column 1, row 1, at offset (100, 50). The last one,
    // index 5, sits at (200, 50) and gives the far corner (210, 60).
    auto grid = reference(square, {0, 0}, 0, 1, false, 3, 2, {100, 50});
    EXPECT_EQ(reference_bounds(*grid), B(0, 0, 210, 60));
    EXPECT_EQ(reference_bounds(*grid, 4), B(100, 50, 110, 60));
    // With negative spacing the last repetition supplies the minimum corner and repetition 0 the
    // maximum, so a shortcut that assumes growing offsets would fail here.
    auto backwards = reference(square, {0, 0}, 0, 1, false, 3, 2, {-100, -50});
    EXPECT_EQ(reference_bounds(*backwards), B(-200, -50, 10, 10));
    // An array rotated by 45 degrees, through its hull (outlines are on the 100-unit grid).
    auto big_square = component("big square");
    big_square->structures[L(1, 0)].push_back(box(0, 0, 1000, 1000));
    // Turned by 45 degrees, the square spans x from -707 to 707 and y from 0 to 1414. The offsets
    // are not turned with it: they reach (-20000, -5000), which gives -20707 and -5000 for the
    // minimum corner.
    auto turned = reference(big_square, {0, 0}, 45, 1, false, 3, 2, {-10000, -5000});
    EXPECT_EQ(reference_bounds(*turned), B(-20707, -5000, 707, 1414));

    // Out of range: the box of repetition 0's position and an error.
    BoundsCache bounds_cache;
    HullCache hull_cache;
    ErrorHandler error;
    // The array has indices 0 to 5, so 6 is the first one out of range. The helper cannot be used
    // because it expects no error.
    EXPECT_EQ(grid->bounds(true, nullptr, 6, bounds_cache, hull_cache, error), B(0, 0, 10, 10));
    EXPECT_EQ(error.message, "Index larger than the maximum repetition index");

    // Nothing placed: no component, an empty component, no rows.
    auto nothing = reference(nullptr);
    auto empty = reference(component("e"));
    auto no_rows = reference(square, {0, 0}, 0, 1, false, 3, 0, {1, 1});
    for (auto r : {nothing, empty, no_rows}) {
        EXPECT_EQ(reference_bounds(*r), IntBox{});
        HullCache hulls;
        EXPECT_TRUE(r->convex_hull(true, nullptr, -1, hulls, error).empty());
    }
}

TEST(HierarchyBounds, MeasurementsAreCachedForOneQuery) {
    auto c = component("c");
    c->structures[L(1, 0)].push_back(box(0, 0, 1000, 1000));
    auto straight = reference(c, {0, 0}, 0);
    auto turned = reference(c, {0, 0}, 30);
    BoundsCache bounds_cache;
    HullCache hull_cache;
    ErrorHandler error;
    // One query at a general angle and one without rotation run before the edit, so the caches
    // already hold what both need. The larger box added afterwards must not show in any query that
    // uses these caches, whether it asks for the array, for repetition 0 or for the component
    // itself.
    const IntBox first = turned->bounds(true, nullptr, -1, bounds_cache, hull_cache, error);
    EXPECT_EQ(straight->bounds(true, nullptr, -1, bounds_cache, hull_cache, error), B(0, 0, 1000, 1000));
    c->structures[L(1, 0)].push_back(box(0, 0, 5000, 5000));
    EXPECT_EQ(turned->bounds(true, nullptr, -1, bounds_cache, hull_cache, error), first);
    EXPECT_EQ(straight->bounds(true, nullptr, 0, bounds_cache, hull_cache, error), B(0, 0, 1000, 1000));
    EXPECT_EQ(c->bounds(true, true, nullptr, bounds_cache, hull_cache, error), B(0, 0, 1000, 1000));
    EXPECT_EQ(c->convex_hull(true, nullptr, hull_cache, error).size(), 4u);
    // Fresh caches see the change.
    EXPECT_EQ(c->bounds(true, true, error), B(0, 0, 5000, 5000));
}

TEST(HierarchyBounds, HullsIgnoreHolesAndPortsAndPlaceSingleRepetitions) {
    auto c = component("framed");
    c->structures[L(1, 0)].push_back(
        std::make_shared<Polygon>(Ring{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}},
                                  std::vector<Ring>{{{200, 200}, {200, 800}, {800, 800}, {800, 200}}}));
    c->ports["P0"] = port({50000, 0}, 0.0, port_spec(500));
    c->labels[L(2, 0)].push_back(label("x", {500, 3000}));
    HullCache hulls;
    ErrorHandler error;
    // Without labels the outer ring alone remains, so the hull has its 4 corners. With labels
    // (500, 3000) becomes a fifth corner; (0, 1000) and (1000, 1000) stay on the hull because they
    // lie outside the lines from the label to the bottom corners.
    auto without_labels = c->convex_hull(false, nullptr, hulls, error);
    EXPECT_EQ(bounds_of_points(without_labels), B(0, 0, 1000, 1000));
    EXPECT_EQ(without_labels.size(), 4u);
    HullCache fresh;
    EXPECT_EQ(c->convex_hull(true, nullptr, fresh, error).size(), 5u);
    // One repetition is the component hull placed, point for point.
    auto r = reference(c, {10000, 0}, 90, 1, false, 3, 1, {5000, 0});
    auto inner = c->convex_hull(true, nullptr, fresh, error);
    auto placed = r->convex_hull(true, nullptr, 2, fresh, error);
    // Sizes are asserted first because the loop indexes both lists. Repetition 2 sits at 10000 + 2
    // * 5000 = 20000, and the quarter turn maps (x, y) to (-y, x), hence (20000 - y, x). The
    // comparison is exact and also fixes the order of the points.
    ASSERT_EQ(placed.size(), inner.size());
    for (size_t k = 0; k < inner.size(); ++k) EXPECT_EQ(placed[k], (IntVec2{20000 - inner[k][1], inner[k][0]}));
    EXPECT_EQ(bounds_of_points(r->convex_hull(true, nullptr, -1, fresh, error)), B(7000, 0, 20000, 1000));
    EXPECT_EQ(error.level, 0);
}

// A reference whose component has nothing to measure (labels excluded, or nothing on the
// filtered layers) adds nothing to its parent's bounds on either rotation road, and measures
// ((0, 0), (0, 0)) alone.
TEST(HierarchyBounds, ReferencesWithNothingMeasuredAddNothing) {
    auto only_label = component("label only");
    only_label->labels[L(2, 0)].push_back(label("x", {40, 40}));
    auto other_layer = component("layer 2 only");
    other_layer->structures[L(2, 0)].push_back(box(0, 0, 10, 10));
    LayerSet layer1{L(1, 0)};
    // The right angles and the 45 degree turn cover both ways of measuring a rotated reference.
    // The origin (5000, -7000) is far from the parent's own box, so an empty box that was placed
    // by mistake would stretch the result.
    for (double rotation : {0.0, 90.0, 45.0}) {
        for (bool by_filter : {false, true}) {
            auto placed = by_filter ? other_layer : only_label;
            const LayerSet* layers = by_filter ? &layer1 : nullptr;
            auto r = reference(placed, {5000, -7000}, rotation, 1, false, 2, 2, {100, 100});
            EXPECT_EQ(reference_bounds(*r, -1, false, layers), IntBox{}) << rotation;
            EXPECT_EQ(reference_bounds(*r, 3, false, layers), IntBox{}) << rotation;
            auto parent = component("parent");
            parent->structures[L(1, 0)].push_back(box(-10, -10, 10, 10));
            parent->references.push_back(r);
            EXPECT_EQ(component_bounds(*parent, true, false, layers), B(-10, -10, 10, 10)) << rotation;
            auto bare_parent = component("bare parent");
            bare_parent->references.push_back(r);
            EXPECT_EQ(component_bounds(*bare_parent, true, false, layers), IntBox{}) << rotation;
        }
    }
    // Where something is measured the result stands: the label through a quarter turn.
    auto r = reference(only_label, {5000, -7000}, 90);
    // The quarter turn takes (40, 40) to (-40, 40), and adding the origin gives the single point
    // (4960, -6960).
    EXPECT_EQ(reference_bounds(*r), B(4960, -6960, 4960, -6960));
}

// Expected values from shapely on the flattened geometry (shapely.affinity reflect, scale,
// rotate about the origin, translate; unary_union(...).bounds and .convex_hull.area). The
// hierarchy rounds placed points to database units at each level, hence the tolerances.
TEST(HierarchyBounds, AgreeWithFlattenedGeometry) {
    auto leaf = component("leaf");
    leaf->structures[L(1, 0)].push_back(box(0, 0, 1000, 300));
    leaf->structures[L(1, 0)].push_back(std::make_shared<Polygon>(Ring{{0, 500}, {600, 500}, {0, 900}}));
    leaf->structures[L(2, 0)].push_back(box(200, -400, 400, -100));
    auto mid = component("mid");
    mid->references.push_back(reference(leaf, {5000, 0}, 45));
    // Mirroring in x and then turning by 90 degrees swaps the coordinates, so the leaf's x range 0
    // to 1000 and y range -400 to 900 become y and x. Offsets down to -4000 in x and up to 1500 in
    // y then give (-4400, 0) to (900, 2500), the expected box of this reference.
    mid->references.push_back(reference(leaf, {0, 0}, 90, 1, true, 3, 2, {-2000, 1500}));
    auto top = component("top");
    top->references.push_back(reference(mid, {100, 200}, 30, 1.5));
    top->references.push_back(reference(mid, {-3000, 7000}, 180, 1, false, 2, 2, {20000, -10000}));

    // Each case sets either reference or component and leaves the other null; the loop picks the
    // query from that. The box is ordered as expect_near_box takes it.
    struct Case {
        const char* what;
        std::shared_ptr<Reference> reference;  // or the component below when null
        std::shared_ptr<Component> component;
        const LayerSet* layers;
        double box[4];
        double hull_area;
    };
    LayerSet layer2{L(2, 0)};
    const Case cases[] = {
        {"mid", nullptr, mid, nullptr, {-4400.0, -141.421, 5707.107, 2500.0}, 21270325.8},
        {"mid ref 0 (45 degrees)", mid->references[0], nullptr, nullptr, {4363.604, -141.421, 5707.107, 919.239}, 840000.0},
        {"mid ref 1 (reflected 90, negative spacing)", mid->references[1], nullptr, nullptr, {-4400.0, 0.0, 900.0, 2500.0},
         12790000.0},
        {"top", nullptr, top, nullptr, {-8707.107, -5500.0, 21400.0, 7141.421}, 375169820.7},
        {"top on layer 2", nullptr, top, &layer2, {-8565.685, -4900.0, 21400.0, 7141.421}, 354159347.8},
        {"top ref 0 (30 degrees, scaled)", top->references[0], nullptr, nullptr, {-7040.768, -2840.192, 7330.037, 5515.357},
         47858232.9},
        {"top ref 1 (half turn array)", top->references[1], nullptr, nullptr, {-8707.107, -5500.0, 21400.0, 7141.421},
         375169820.7},
    };
    for (const Case& c : cases) {
        BoundsCache bounds_cache;
        HullCache hull_cache;
        ErrorHandler error;
        IntBox box;
        std::vector<IntVec2> hull;
        if (c.reference) {
            box = c.reference->bounds(true, c.layers, -1, bounds_cache, hull_cache, error);
            hull = c.reference->convex_hull(true, c.layers, -1, hull_cache, error);
        } else {
            box = c.component->bounds(true, true, c.layers, bounds_cache, hull_cache, error);
            hull = c.component->convex_hull(true, c.layers, hull_cache, error);
        }
        EXPECT_EQ(error.level, 0) << c.what << ": " << error.message;
        // The box may differ by 3 units per edge. The hull area has a relative tolerance of one
        // part in a thousand, because rounding a corner by one unit changes the area in proportion
        // to the length of the edges: 840000 may be off by 840.
        expect_near_box(box, c.box, 3, c.what);
        EXPECT_NEAR(ring_area(hull), c.hull_area, c.hull_area * 1e-3) << c.what;
    }
}

}  // namespace test_hierarchy_bounds
