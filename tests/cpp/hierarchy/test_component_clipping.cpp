/*
 * Checks how setting a component's bounds clips its contents in place to a box. Each test fills a
 * component, clips it through one helper that also demands an error-free call, then compares what
 * is left with coordinates worked out by hand or areas from another library. Structures are cut at
 * the edge, whereas labels, ports and terminals are kept or dropped whole. References that
 * straddle the edge are replaced by clipped structures, and links naming a removed reference must
 * go with it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "component_test_support.h"
#include "geometry/circle.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"

namespace test_component_clipping {

using namespace velt;
using namespace hierarchy_test;

namespace {

// A function call rather than a braced list, because the preprocessor would split the commas of
// bare braces into separate macro arguments.
IntBox B(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y1}}; }

IntBox bounds_of(Structure& s) {
    ErrorHandler error;
    return s.bounds(error);
}

// Adds the areas one by one, so overlapping shapes would be counted twice.
double area_of(const std::vector<std::shared_ptr<Structure>>& list) {
    double total = 0;
    for (const auto& s : list) {
        ErrorHandler error;
        total += s->area(error).to_double();
    }
    return total;
}

// The level must stay 0, so a mere warning fails the test too. The check is not fatal: the
// caller's own checks still run.
void clip(Component& c, const IntBox& r) {
    ErrorHandler error;
    c.set_bounds(r, error);
    EXPECT_EQ(error.level, 0) << error.message;
}

}  // namespace

TEST(ComponentClipping, BoxAroundEverythingKeepsTheSameObjects) {
    Hierarchy h;
    auto own = box(0, 0, 100, 100);
    h.top->structures[L(1, 0)].push_back(own);
    h.top->structures[L(5, 0)];
    h.top->labels[L(6, 0)];
    h.top->labels[L(2, 0)].push_back(label("top", {50, 50}));
    h.top->ports["P"] = port({0, 50}, 0.0, port_spec(100));
    h.top->terminals["T"] = std::make_shared<Terminal>(L(3, 0), own);
    auto array = h.array;
    auto top_label = h.top->labels[L(2, 0)][0];
    auto top_port = h.top->ports["P"];
    clip(*h.top, B(-100000, -100000, 100000, 100000));
    // Shared pointers compare by address, so this and the checks below demand the original
    // objects, not equal copies.
    EXPECT_EQ(h.top->references, (std::vector<std::shared_ptr<Reference>>{array}));
    EXPECT_EQ(h.top->structures.size(), 1u);  // the empty layer entries are gone
    EXPECT_EQ(h.top->structures[L(1, 0)][0], own);
    EXPECT_EQ(h.top->labels.size(), 1u);
    EXPECT_EQ(h.top->labels[L(2, 0)][0], top_label);
    EXPECT_EQ(h.top->ports["P"], top_port);
    EXPECT_EQ(h.top->terminals.size(), 1u);
}

TEST(ComponentClipping, BoxFarAwayRemovesAllButThe3DPorts) {
    Hierarchy h;
    h.top->structures[L(1, 0)].push_back(box(0, 0, 100, 100));
    h.top->labels[L(2, 0)].push_back(label("top", {50, 50}));
    h.top->ports["P"] = port({0, 50}, 0.0, port_spec(100));
    h.top->terminals["T"] = std::make_shared<Terminal>(L(3, 0), box(0, 0, 10, 10));
    // Its centre (0, 0, 0) lies far outside the box used below, yet the port must survive.
    h.top->ports3d["F"] = std::make_shared<Port3D>(std::array<int64_t, 3>{0, 0, 0}, std::array<double, 3>{0, 0, -1},
                                                   std::make_shared<FiberMode>());
    // Joins two repetitions of the same array, so it has to disappear when the array does.
    h.top->virtual_connections.push_back({{h.array, "P0", 0}, {h.array, "P0", 1}});
    clip(*h.top, B(900000, 900000, 1000000, 1000000));
    EXPECT_TRUE(h.top->references.empty());
    EXPECT_TRUE(h.top->structures.empty());
    EXPECT_TRUE(h.top->labels.empty());
    EXPECT_TRUE(h.top->ports.empty());
    EXPECT_TRUE(h.top->terminals.empty());
    EXPECT_TRUE(h.top->virtual_connections.empty());
    EXPECT_EQ(h.top->ports3d.size(), 1u);
    // The placed component is never edited.
    EXPECT_EQ(h.leaf->structure_count(), 3u);
}

TEST(ComponentClipping, StructuresAcrossTheEdge) {
    auto c = component();
    auto half_in = box(-500, 0, 500, 200);
    // The centre is (0, 100), so the 1000 by 200 box turned by 90 degrees covers x -100 to 100 and
    // y -400 to 600. Clipping at x = 0 leaves x 0 to 100.
    auto turned = box(-500, 0, 500, 200, 90.0);  // the same place rotated about its centre
    auto touching_rectangle = box(-300, 0, 0, 200);
    auto touching_polygon = std::make_shared<Polygon>(Ring{{-300, 0}, {0, 0}, {0, 200}, {-300, 200}});
    auto touching_circle = std::make_shared<Circle>(IntVec2{300, 300}, IntVec2{0, 0}, IntVec2{-300, 100}, RealVec2{0, 0}, 0.0, 0);
    c->structures[L(1, 0)] = {half_in, turned, touching_rectangle, touching_polygon, touching_circle};
    clip(*c, B(0, -1000, 2000, 1000));
    const auto& list = c->structures[L(1, 0)];
    // The three rectangles leave a result each. The polygon and the circle, which meet the box at
    // x = 0 without entering it, leave nothing.
    ASSERT_EQ(list.size(), 3u);
    auto first = std::dynamic_pointer_cast<Rectangle>(list[0]);
    ASSERT_TRUE(first);
    EXPECT_NE(first, half_in);
    EXPECT_EQ(bounds_of(*first), B(0, 0, 500, 200));
    EXPECT_EQ(first->rotation, 0.0);
    ASSERT_EQ(list[1]->kind, PolygonKind);  // the turned rectangle becomes a polygon
    EXPECT_EQ(bounds_of(*list[1]), B(0, -400, 100, 600));
    // Unlike the polygon covering the same area, a rectangle that shares just an edge with the box
    // is kept, as a rectangle of zero width.
    auto zero_width = std::dynamic_pointer_cast<Rectangle>(list[2]);
    ASSERT_TRUE(zero_width);
    EXPECT_EQ(zero_width->size, (IntVec2{0, 200}));
}

// Areas from shapely: Polygon.intersection(box(-500, -500, 1500, 700)).area.
TEST(ComponentClipping, ClippedAreasAgreeWithIntersections) {
    struct Case {
        const char* what;
        std::shared_ptr<Structure> shape;
        double area, tolerance;
    };
    // The diamond's area is 2000000. The box cuts off corners of 250000 at x = -500, 250000 at y =
    // -500 and 90000 at y = 700, which leaves 1410000. The holed square fills the 2000 by 1200 box
    // except for its 600 by 600 hole: 2400000 - 360000 = 2040000. A tolerance of 0 demands the
    // exact area; the hexagon is allowed 1 percent.
    const Case cases[] = {
        {"diamond", std::make_shared<Polygon>(Ring{{0, 1000}, {1000, 0}, {0, -1000}, {-1000, 0}}), 1410000.0, 0},
        // Crossings off the grid are snapped to it.
        {"hexagon",
         std::make_shared<Polygon>(Ring{{0, 0}, {1000, -300}, {2000, 0}, {2000, 700}, {1000, 1000}, {0, 700}}),
         1312500.0, 13125},
        {"square with a hole",
         std::make_shared<Polygon>(Ring{{-2000, -2000}, {2000, -2000}, {2000, 2000}, {-2000, 2000}},
                                   std::vector<Ring>{{{-300, -300}, {-300, 300}, {300, 300}, {300, -300}}}),
         2040000.0, 0},
    };
    for (const Case& c : cases) {
        auto target = component();
        target->structures[L(1, 0)].push_back(c.shape);
        clip(*target, B(-500, -500, 1500, 700));
        // Counted before the layer is indexed, since indexing would create a missing entry and
        // hide that the shape had vanished.
        ASSERT_EQ(target->structures.count(L(1, 0)), 1u) << c.what;
        EXPECT_NEAR(area_of(target->structures[L(1, 0)]), c.area, c.tolerance) << c.what;
    }
}

TEST(ComponentClipping, ReferencesAcrossTheEdge) {
    // A single placement straddling the edge is flattened: its structures at every depth come
    // back clipped on their own layers, its labels do not.
    Hierarchy h;
    auto parent = component("parent");
    auto single = reference(h.top, {0, 0});
    parent->references.push_back(single);
    clip(*parent, B(0, 0, 1150, 10000));
    EXPECT_TRUE(parent->references.empty());
    EXPECT_TRUE(parent->labels.empty());
    // Columns 0 and 1 of the array: rectangles at x 100..500 and 1100..1500 (cut at 1150).
    ASSERT_EQ(parent->structures.count(L(1, 0)), 1u);
    ASSERT_EQ(parent->structures.count(L(3, 0)), 1u);
    // The pad spans x 300 to 400 in the leaf. Column 0 moves it to 400 to 500, inside the box;
    // column 1 moves it to 1400 to 1500, past the edge at 1150. Both rows fit, at y 200 and 2200.
    std::vector<IntBox> pads;
    for (const auto& s : parent->structures[L(3, 0)]) pads.push_back(bounds_of(*s));
    EXPECT_EQ(pads, (std::vector<IntBox>{B(400, 200, 500, 300), B(400, 2200, 500, 2300)}));

    // An array with two repetitions inside and two straddling: two single placements stay, the
    // others come back as clipped structures, and the array and its virtual links are gone.
    auto square = component("square");
    square->structures[L(1, 0)].push_back(box(0, 0, 1000, 1000));
    // Columns start at x = 0 and 2000, so the squares of column 1 reach x = 3000 and are cut at
    // 2500, while column 0 lies wholly inside.
    auto grid = reference(square, {0, 0}, 0, 1, false, 2, 2, {2000, 2000});
    auto bystander = reference(square, {-1000, 0});
    auto c = component("c");
    c->references = {grid, bystander};
    c->virtual_connections.push_back({{grid, "P0", 0}, {bystander, "P0", 0}});
    // Losing the grid's entry still leaves two terminals to join, so the net is shortened and
    // kept, whereas the connection above has just two ends and is removed.
    c->virtual_nets.push_back({{grid, "T", 0, ""}, {bystander, "T", 0, ""}, {bystander, "T", 1, ""}});
    clip(*c, B(-1000, 0, 2500, 5000));
    ASSERT_EQ(c->references.size(), 3u);
    // The untouched reference keeps its place at the front, and the placements split from the
    // array follow it, lower row first.
    EXPECT_EQ(c->references[0], bystander);
    EXPECT_EQ(c->references[1]->origin, (IntVec2{0, 0}));
    EXPECT_EQ(c->references[2]->origin, (IntVec2{0, 2000}));
    EXPECT_EQ(c->references[1]->repetition.count(), 1u);
    ASSERT_EQ(c->structures[L(1, 0)].size(), 2u);
    EXPECT_EQ(bounds_of(*c->structures[L(1, 0)][0]), B(2000, 0, 2500, 1000));
    EXPECT_EQ(bounds_of(*c->structures[L(1, 0)][1]), B(2000, 2000, 2500, 3000));
    EXPECT_TRUE(c->virtual_connections.empty());
    ASSERT_EQ(c->virtual_nets.size(), 1u);
    EXPECT_EQ(c->virtual_nets[0].size(), 2u);

    // A reference with nothing placed measures ((0, 0), (0, 0)): kept when the box holds (0, 0).
    auto d = component("d");
    // The origin (5000, 5000) plays no part, since an empty component has no extent to move; the
    // null component is treated alike.
    d->references = {reference(component("empty"), {5000, 5000}), reference(nullptr)};
    clip(*d, B(-10, -10, 10, 10));
    EXPECT_EQ(d->references.size(), 2u);
    clip(*d, B(10, 10, 20, 20));
    EXPECT_TRUE(d->references.empty());
}

TEST(ComponentClipping, LabelsPortsAndTerminals) {
    auto c = component();
    // The box includes its edges: x = 1000 is kept and 1001 is dropped.
    c->labels[L(1, 0)] = {label("edge", {1000, 500}), label("out", {1001, 500})};
    c->ports["in"] = port({500, 500}, 0.0, port_spec(1000));    // ends (500, 0) and (500, 1000)
    // Half of 1002 is 501, so the ends lie at y -1 and 1001. The centre is inside, but both ends
    // have to be.
    c->ports["out"] = port({500, 500}, 0.0, port_spec(1002));   // ends one unit beyond
    c->terminals["in"] = std::make_shared<Terminal>(L(2, 0), box(0, 0, 1000, 1000));
    c->terminals["across"] = std::make_shared<Terminal>(L(2, 0), box(900, 0, 1100, 100));
    // A terminal without a structure has nothing to measure against the box, so it must be kept.
    c->terminals["bare"] = std::make_shared<Terminal>(L(2, 0), nullptr);
    clip(*c, B(0, 0, 1000, 1000));
    ASSERT_EQ(c->labels[L(1, 0)].size(), 1u);
    EXPECT_EQ(c->labels[L(1, 0)][0]->text, "edge");
    EXPECT_EQ(c->ports.size(), 1u);
    EXPECT_TRUE(c->ports.count("in"));
    EXPECT_EQ(c->terminals.size(), 2u);
    EXPECT_TRUE(c->terminals.count("in"));
    EXPECT_TRUE(c->terminals.count("bare"));
    EXPECT_TRUE(c->structures.empty());  // terminals are never clipped, nor their structures added
}

}  // namespace test_component_clipping
