// Mask evaluation over a hierarchy and the extrusion of a component into solids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "component_test_support.h"
#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"
#include "technology/mask_spec.h"

namespace test_mask_extrusion {

using namespace hierarchy_test;
using velt::Component;
using velt::MaskSpec;
using velt::Polygon;

namespace {

// Builds an operation node from its two operand lists, which are taken by value and moved into the
// node. Leaving out the last three arguments gives a node that neither dilates nor translates its
// result.
MaskSpec op(std::vector<MaskSpec> a, std::vector<MaskSpec> b, uint32_t operation, int64_t dilation = 0,
            int64_t tx = 0, int64_t ty = 0) {
    return MaskSpec(std::move(a), std::move(b), operation, dilation, tx, ty);
}

// Builds a leaf node for data type 0 of the given layer. Dilation and translation are set on the
// finished node, since the constructor used here takes only the layer.
MaskSpec layer_mask(uint32_t layer, int64_t dilation = 0, int64_t tx = 0, int64_t ty = 0) {
    MaskSpec mask(L(layer, 0));
    mask.dilation = dilation;
    mask.translation = {tx, ty};
    return mask;
}

// Adds up the absolute area of each polygon, so vertex orientation does not matter. Overlapping
// polygons count twice, which is why an expected union area also proves that the pieces were
// really merged.
double area(std::vector<Polygon>& polygons) {
    velt::ErrorHandler error;
    double total = 0;
    for (Polygon& p : polygons) total += std::abs(p.area(error).to_double());
    return std::abs(total);
}

velt::IntBox bounds_of(std::vector<Polygon>& polygons) {
    velt::ErrorHandler error;
    // The box grows from the first polygon, and at() throws on an empty list. A mask that wrongly
    // gives nothing therefore fails the test instead of comparing against a made-up box.
    velt::IntBox box = polygons.at(0).bounds(error);
    for (Polygon& p : polygons) {
        velt::IntBox b = p.bounds(error);
        box.min = {std::min(box.min[0], b.min[0]), std::min(box.min[1], b.min[1])};
        box.max = {std::max(box.max[0], b.max[0]), std::max(box.max[1], b.max[1])};
    }
    return box;
}

// top: a 1000 x 500 rectangle and a label far away on (1, 0)/(2, 0), a port at (3000, 250)
// facing 180 with width 500; it places sub, which holds a rectangle (500, 0)-(1500, 1000) on
// (2, 0) and one on (1, 0) overlapping the top's.
struct Masked {
    std::shared_ptr<Component> top = component("top");
    std::shared_ptr<Component> sub = component("sub");
    // Results stay here between build calls on the same fixture, so a later mask can reuse layers
    // that an earlier one evaluated.
    velt::MaskMemo memo;
    velt::ErrorHandler error;
    Masked() {
        top->structures[L(1, 0)].push_back(box(0, 0, 1000, 500));
        // If labels counted towards the bounds, the box would start at x = -90000 and the bounds
        // test would fail.
        top->labels[L(1, 0)].push_back(label("far", {-90000, 0}));
        // With width 500 around y = 250 the port spans y = 0 to 500 at x = 3000. No rectangle
        // reaches beyond x = 1500, so the port alone sets the right edge of the bounds.
        top->ports["P0"] = port({3000, 250}, 180.0, port_spec(500));
        sub->structures[L(2, 0)].push_back(box(500, 0, 1500, 1000));
        // Together with the top's rectangle this covers (0, 0)-(1200, 500) on (1, 0), and its
        // overlap with (2, 0) is (500, 0)-(1200, 500). The expected areas further down come from
        // these two boxes.
        sub->structures[L(1, 0)].push_back(box(800, 0, 1200, 500));
        top->references.push_back(reference(sub, {0, 0}));
    }
    std::vector<Polygon> build(const MaskSpec& mask, int64_t heal = 0) { return top->build_mask(mask, heal, memo, error); }
};

}  // namespace

// A default-constructed mask stands for the bounding box of the component, references included.
// The test pins down what enters that box and which node settings change it.
TEST(BuildMask, BoundsNode) {
    Masked m;
    MaskSpec bounds;
    auto plain = m.build(bounds);
    ASSERT_EQ(plain.size(), 1u);
    // Port ends counted, the label not.
    EXPECT_EQ(bounds_of(plain), (velt::IntBox{{0, 0}, {3000, 1000}}));
    // A bounds node ignores its own dilation and the healing distance: with 300 and 100 given, the
    // box stays (0, 0)-(3000, 1000).
    MaskSpec dilated;
    dilated.dilation = 300;
    auto same = m.build(dilated, 100);
    EXPECT_EQ(bounds_of(same), (velt::IntBox{{0, 0}, {3000, 1000}}));
    // Translation does apply to a bounds node: x runs from 0 + 100 to 3000 + 100 and y from 0 -
    // 200 to 1000 - 200.
    MaskSpec moved;
    moved.translation = {100, -200};
    auto shifted = m.build(moved);
    EXPECT_EQ(bounds_of(shifted), (velt::IntBox{{100, -200}, {3100, 800}}));
    EXPECT_EQ(m.error.level, 0);
}

TEST(BuildMask, LayerNodes) {
    Masked m;
    // A lone polygon comes back as it is, its collinear vertex kept (no union).
    auto lone = component("lone");
    // The vertex at (500, 0) lies on the straight edge from (0, 0) to (1000, 0). A boolean pass
    // could drop it, so the count of five below shows that none took place.
    lone->structures[L(1, 0)].push_back(
        std::make_shared<Polygon>(velt::Ring{{0, 0}, {500, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}));
    velt::MaskMemo memo;
    velt::ErrorHandler error;
    auto single = lone->build_mask(layer_mask(1), 0, memo, error);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].vertices.size(), 5u);

    // Two overlapping rectangles through the hierarchy: united.
    auto united = m.build(layer_mask(1));
    // The rectangles 0 to 1000 and 800 to 1200 overlap by 200 in x. One polygon of 1200 x 500 is
    // left, where separate pieces would add up to 1400 x 500.
    ASSERT_EQ(united.size(), 1u);
    EXPECT_DOUBLE_EQ(area(united), 1200.0 * 500.0);
    // Dilation with mitred corners, erosion and translation.
    auto grown = m.build(layer_mask(1, 100));
    // Each side moves out by 100, so 1200 x 500 becomes 1400 x 700. Rounded or cut corners would
    // give a smaller area.
    EXPECT_DOUBLE_EQ(area(grown), 1400.0 * 700.0);
    auto shrunk = m.build(layer_mask(1, -100));
    EXPECT_DOUBLE_EQ(area(shrunk), 1000.0 * 300.0);
    auto moved = m.build(layer_mask(2, 0, 100, 200));
    EXPECT_EQ(bounds_of(moved), (velt::IntBox{{600, 200}, {1600, 1200}}));
    // An empty layer gives nothing, and the empty result is stored.
    EXPECT_TRUE(m.build(layer_mask(9)).empty());
    // The presence of the key matters as much as its empty value: it lets a repeated lookup tell
    // an evaluated empty mask from one not yet evaluated.
    ASSERT_TRUE(m.memo.count(layer_mask(9)));
    EXPECT_TRUE(m.memo.at(layer_mask(9)).empty());
}

TEST(BuildMask, HealingJoinsNarrowGaps) {
    auto c = component("c");
    c->structures[L(1, 0)].push_back(box(0, 0, 1000, 1000));
    c->structures[L(1, 0)].push_back(box(1050, 0, 2000, 1000));
    velt::MaskMemo memo;
    velt::ErrorHandler error;
    EXPECT_EQ(c->build_mask(layer_mask(1), 0, memo, error).size(), 2u);
    // The memo is keyed by the mask alone, not by the healing distance. Reusing the first memo
    // could return the unhealed pair, so the second distance gets a memo of its own.
    velt::MaskMemo healed_memo;
    // The gap from x = 1000 to 1050 is 50 wide, well within the healing distance of 200, so both
    // boxes merge into one polygon.
    EXPECT_EQ(c->build_mask(layer_mask(1), 200, healed_memo, error).size(), 1u);
}

// Covers operations with an empty operand as well as real booleans. Layer 1 is 1200 x 500, layer 2
// is 1000 x 1000, they share 700 x 500, and layer 9 is empty.
TEST(BuildMask, OperationShortcutsAndBooleans) {
    Masked m;
    const MaskSpec a = layer_mask(1), b = layer_mask(2), none = layer_mask(9);
    struct Case {
        const char* what;
        MaskSpec mask;
        double expected_area;
    };
    // The areas follow from the shared 700 x 500. For example a - b leaves x = 0 to 500 of layer
    // 1, thus 500 x 500, and the grown intersection gains 50 on each side, from 700 x 500 to 800 x
    // 600.
    const std::vector<Case> cases{
        {"a * nothing", op({a}, {none}, velt::MaskIntersection), 0},
        {"nothing * a", op({none}, {a}, velt::MaskIntersection), 0},
        {"nothing - a", op({none}, {a}, velt::MaskDifference), 0},
        {"a - nothing", op({a}, {none}, velt::MaskDifference), 1200.0 * 500},
        {"nothing ^ b", op({none}, {b}, velt::MaskXor), 1000.0 * 1000},
        {"a + b", op({a, b}, {}, velt::MaskUnion), 1200.0 * 500 + 1000.0 * 1000 - 700.0 * 500},
        {"a * b", op({a}, {b}, velt::MaskIntersection), 700.0 * 500},
        {"a - b", op({a}, {b}, velt::MaskDifference), 500.0 * 500},
        {"b - a", op({b}, {a}, velt::MaskDifference), 1000.0 * 1000 - 700.0 * 500},
        {"a ^ b", op({a}, {b}, velt::MaskXor), 500.0 * 500 + 1000.0 * 1000 - 700.0 * 500},
        {"(a * b) grown", op({a}, {b}, velt::MaskIntersection, 50), 800.0 * 600},
    };
    // The cases run on one fixture, so they also exercise operands that come out of the memo after
    // an earlier case stored them.
    for (const Case& c : cases) {
        auto result = m.build(c.mask);
        EXPECT_DOUBLE_EQ(area(result), c.expected_area) << c.what;
    }
    // A translated operation moves its result.
    auto moved = m.build(op({a}, {b}, velt::MaskIntersection, 0, 1000, 0));
    // The intersection (500, 0)-(1200, 500) moves by 1000 in x only.
    EXPECT_EQ(bounds_of(moved), (velt::IntBox{{1500, 0}, {2200, 500}}));
    EXPECT_EQ(m.error.level, 0);
}

TEST(BuildMask, SharedSubMaskEvaluatedOnce) {
    Masked m;
    // The translation of 7 here and of 3 in the difference below are part of the mask, so both
    // nodes get entries of their own in the memo.
    const MaskSpec shared = op({layer_mask(1), layer_mask(2)}, {}, velt::MaskUnion, 0, 7, 0);
    // The same sub-mask in both lists, and again inside a third operand.
    const MaskSpec mask = op({shared, op({shared}, {layer_mask(9)}, velt::MaskDifference, 0, 0, 3)}, {shared},
                             velt::MaskIntersection);
    m.build(mask);
    // layer 1, layer 2, layer 9, the shared union, the difference and the whole.
    EXPECT_EQ(m.memo.size(), 6u);
    // The second evaluation must add no entry and must still return polygons, so the first call
    // may not have emptied the stored result when it handed out its own.
    auto again = m.build(mask);
    EXPECT_EQ(m.memo.size(), 6u);
    EXPECT_FALSE(again.empty());
}

namespace {

// Makes a specification with its own copy of the mask and a medium in the first slot. The limits
// give a height of 22000, over which a non-zero angle shifts the walls.
std::shared_ptr<velt::ExtrusionSpec> extrusion(const MaskSpec& mask, double angle = 0.0) {
    auto spec = std::make_shared<velt::ExtrusionSpec>();
    spec->limits = {0, 22000};
    spec->reference = 0;
    spec->sidewall_angle = angle;
    spec->mask_spec = std::make_shared<MaskSpec>(mask);
    spec->media.media[0] = std::make_shared<velt::Medium>();
    return spec;
}

// Two rectangles on (1, 0) with a gap from x = 1000 to 2000, and one on (2, 0) that bridges the
// gap and overlaps both. The component's bounds are (0, -500)-(3000, 500).
struct Extruding {
    std::shared_ptr<Component> c = component("c");
    std::vector<std::shared_ptr<velt::ExtrusionSpec>> used;
    velt::ErrorHandler error;
    Extruding() {
        c->structures[L(1, 0)].push_back(box(0, -300, 1000, 300));
        c->structures[L(1, 0)].push_back(box(2000, -300, 3000, 300));
        c->structures[L(2, 0)].push_back(box(500, -500, 2500, 500));
    }
    // Replaces the technology's specifications and clears the used list, so that list describes
    // the latest run only. The error handler is not reset, and a check at the end of a test covers
    // its earlier runs too.
    std::vector<std::shared_ptr<velt::Structure3D>> run(const std::vector<std::shared_ptr<velt::ExtrusionSpec>>& specs,
                                                        int64_t extension = 0, int64_t heal = 0) {
        c->technology->extrusion_specs = specs;
        used.clear();
        return c->extrude(extension, heal, 0, false, used, error);
    }
};

// Gives a borrowed pointer, or null if the solid is of another kind. The shared pointer passed in
// must outlive the result.
template <class T>
const T* as(const std::shared_ptr<velt::Structure3D>& solid) {
    return dynamic_cast<const T*>(solid.get());
}

}  // namespace

// Checks the road on which solids are built from the structures themselves, without first merging
// them into polygons.
TEST(Extrude, ConstructiveRoadKeepsEveryStructure) {
    Extruding e;
    auto spec = extrusion(layer_mask(1));
    auto solids = e.run({spec});
    ASSERT_EQ(solids.size(), 2u);
    for (const auto& solid : solids) {
        const auto* extruded = as<velt::Extruded>(solid);
        ASSERT_TRUE(extruded);
        // A face that is still a Rectangle shows that the structure was passed on unchanged and
        // not turned into an outline.
        EXPECT_TRUE(dynamic_cast<const velt::Rectangle*>(extruded->face.get()));
        EXPECT_EQ(extruded->limits, (std::array<int64_t, 2>{0, 22000}));
        EXPECT_EQ(extruded->axis, 2);
    }
    EXPECT_EQ(e.used, (std::vector<std::shared_ptr<velt::ExtrusionSpec>>{spec}));

    // A dilated layer node keeps the structures and carries the dilation; an eroded one offsets.
    auto grown = e.run({extrusion(layer_mask(1, 40))});
    ASSERT_EQ(grown.size(), 2u);
    EXPECT_EQ(as<velt::Extruded>(grown[0])->dilations, (std::array<int64_t, 2>{40, 40}));
    // Here the offset is worked into the outline: the face is a Polygon and the dilations are
    // zero. The leftmost edge goes from 0 to 100 by erosion and to 1100 by translation.
    auto eroded = e.run({extrusion(layer_mask(1, -100, 1000, 0))});
    ASSERT_EQ(eroded.size(), 2u);
    velt::ErrorHandler error;
    // The minimum is taken over both solids so that the check does not depend on their order.
    int64_t left = INT64_MAX;
    for (const auto& solid : eroded) {
        EXPECT_TRUE(dynamic_cast<const Polygon*>(as<velt::Extruded>(solid)->face.get()));
        EXPECT_EQ(as<velt::Extruded>(solid)->dilations, (std::array<int64_t, 2>{0, 0}));
        left = std::min(left, as<velt::Extruded>(solid)->face->bounds(error).min[0]);
    }
    EXPECT_EQ(left, 1100);

    // Booleans become constructive solids; a difference keeps the two lists apart.
    auto difference = e.run({extrusion(op({layer_mask(1)}, {layer_mask(2)}, velt::MaskDifference))});
    ASSERT_EQ(difference.size(), 1u);
    const auto* solid = as<velt::ConstructiveSolid>(difference[0]);
    ASSERT_TRUE(solid);
    EXPECT_EQ(solid->operation, velt::MaskDifference);
    // Layer 1 supplies its two rectangles to the first operand and layer 2 its single one to the
    // second. Swapping or merging the lists would change what is subtracted.
    EXPECT_EQ(solid->operand1.size(), 2u);
    EXPECT_EQ(solid->operand2.size(), 1u);
    auto both = e.run({extrusion(op({layer_mask(1), layer_mask(2)}, {}, velt::MaskUnion))});
    ASSERT_EQ(both.size(), 1u);
    // The union gathers the structures of both layers, 2 + 1, in the first operand.
    EXPECT_EQ(as<velt::ConstructiveSolid>(both[0])->operand1.size(), 3u);

    // Empty by construction: nothing, and the specification is not used.
    for (const MaskSpec& empty : {op({layer_mask(1)}, {layer_mask(9)}, velt::MaskIntersection),
                                  op({layer_mask(9)}, {layer_mask(1)}, velt::MaskDifference),
                                  op({layer_mask(1)}, {layer_mask(1, 0, 0, 90000)}, velt::MaskIntersection)}) {
        EXPECT_TRUE(e.run({extrusion(empty)}).empty()) << empty.to_string(true);
        // A specification counts as used only when it yields a solid, so the list must stay empty
        // along with the result.
        EXPECT_TRUE(e.used.empty());
    }
    // Touching boxes are not disjoint.
    EXPECT_EQ(e.run({extrusion(op({layer_mask(1)}, {layer_mask(1, 0, 0, 500)}, velt::MaskIntersection))}).size(), 1u);
    EXPECT_EQ(e.error.level, 0);
}

TEST(Extrude, FlatRoad) {
    // Healing, angled walls that change the offset and dilated operation nodes extrude flat
    // polygons; angled walls whose offsets round alike stay constructive.
    struct Case {
        const char* what;
        std::shared_ptr<velt::ExtrusionSpec> spec;
        int64_t heal;
        bool constructive;
    };
    auto angled = extrusion(layer_mask(1), 10.0);
    // Over a height of 22000 this slope moves a wall by far less than one unit, so the offsets
    // round to the same integer and the rectangles can be kept.
    auto barely = extrusion(layer_mask(1), 1e-6);
    const std::vector<Case> cases{
        {"healed", extrusion(layer_mask(1)), 100, false},
        {"angled", angled, 0, false},
        {"barely angled", barely, 0, true},
        {"dilated operation", extrusion(op({layer_mask(1)}, {layer_mask(2)}, velt::MaskDifference, 10)), 0, false},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each case keeps the used list and errors of one case out of the
        // next.
        Extruding e;
        auto solids = e.run({c.spec}, 0, c.heal);
        ASSERT_FALSE(solids.empty()) << c.what;
        // Stays true only if each solid is an Extruded with a Rectangle face. The check for an
        // empty result above matters, because an empty loop would leave it true.
        bool rectangle_faces = true;
        for (const auto& solid : solids) {
            const auto* extruded = as<velt::Extruded>(solid);
            rectangle_faces = rectangle_faces && extruded && dynamic_cast<const velt::Rectangle*>(extruded->face.get());
        }
        EXPECT_EQ(rectangle_faces, c.constructive) << c.what;
        EXPECT_EQ(e.used.size(), 1u) << c.what;
    }
}

TEST(Extrude, LargeNonUnionSolidsFallBackToFlatPolygons) {
    // The mask uses the layer twice, so 40 boxes make 80 operands and 60 make 120, one count on
    // each side of the limit.
    for (int count : {40, 60}) {
        Extruding e;
        auto& list = e.c->structures[L(3, 0)];
        // Boxes 100 wide repeat every 200, and the copy shifted by 100 falls exactly into the
        // gaps. The difference therefore removes nothing and is never empty.
        for (int i = 0; i < count; ++i) list.push_back(box(i * 200, 0, i * 200 + 100, 100));
        auto solids = e.run({extrusion(op({layer_mask(3)}, {layer_mask(3, 0, 100, 0)}, velt::MaskDifference))});
        ASSERT_FALSE(solids.empty());
        // 80 operands stay one solid, 120 are extruded from flat polygons.
        EXPECT_EQ(as<velt::ConstructiveSolid>(solids[0]) != nullptr, count == 40) << count;
        // Unions stay constructive whatever their size.
        auto united = e.run({extrusion(op({layer_mask(3), layer_mask(3, 0, 100, 0)}, {}, velt::MaskUnion))});
        ASSERT_EQ(united.size(), 1u);
        EXPECT_TRUE(as<velt::ConstructiveSolid>(united[0]));
    }
}

TEST(Extrude, BoundsAreGrownAndSharedByAllSpecifications) {
    Extruding e;
    MaskSpec bounds;
    MaskSpec moved_bounds;
    moved_bounds.translation = {0, 100};
    // The third argument of the mask tests is the extension here: 200 on each side turns the
    // bounds (0, -500)-(3000, 500) into (-200, -700)-(3200, 700).
    auto solids = e.run({extrusion(bounds), extrusion(op({bounds}, {layer_mask(1)}, velt::MaskDifference)),
                         extrusion(op({moved_bounds}, {layer_mask(2)}, velt::MaskDifference, 100))},
                        200);
    // Only a lower limit is checked, as the flat third specification may give more than one
    // polygon.
    ASSERT_GE(solids.size(), 3u);
    EXPECT_EQ(e.used.size(), 3u);
    velt::ErrorHandler error;
    // Constructive: the grown rectangle, alone and as the first operand of a difference.
    const velt::IntBox grown{{-200, -700}, {3200, 700}};
    EXPECT_EQ(as<velt::Extruded>(solids[0])->face->bounds(error), grown);
    const auto* difference = as<velt::ConstructiveSolid>(solids[1]);
    ASSERT_TRUE(difference);
    ASSERT_EQ(difference->operand1.size(), 1u);
    EXPECT_EQ(as<velt::Extruded>(*difference->operand1.begin())->face->bounds(error), grown);
    // Flat (dilated operation): the translated bounds are the component's own, not the grown ones.
    velt::IntBox3 flat = velt::empty_box3();
    // Solids 0 and 1 belong to the first two specifications. All later ones come from the third
    // and are merged into one box, whatever their number.
    for (size_t i = 2; i < solids.size(); ++i) {
        const velt::IntBox3 b = solids[i]->bounds3d(error);
        for (int k = 0; k < 3; ++k) {
            flat.min[k] = std::min(flat.min[k], b.min[k]);
            flat.max[k] = std::max(flat.max[k], b.max[k]);
        }
    }
    // The own bounds moved by 100 in y are (0, -400)-(3000, 600), and the dilation of 100 gives x
    // = -100, top 700 and bottom -500. Starting from the grown bounds, the left edge would be at
    // -300.
    EXPECT_EQ(flat.min[0], -100);
    EXPECT_EQ(flat.max[1], 700);
    EXPECT_EQ(flat.min[1], -500);
}

// Extending a port adds structures to the component for the duration of the extrusion. The test
// checks both their effect on the solids and that the structure map is back to its former state.
TEST(Extrude, PortExtensionIsUndone) {
    Extruding e;
    auto spec = port_spec(600);
    spec->path_profiles["core"] = {600, 0, L(1, 0)};
    spec->path_profiles["clad"] = {2000, 0, L(7, 0)};
    // The port faces along +x into the component, so its extension runs the other way, from x = 0
    // to -1000.
    auto extended = port({0, 0}, 0.0, spec);
    extended->extended = true;
    e.c->ports["P0"] = extended;
    e.c->ports["P1"] = port({3000, 0}, 180.0, spec);  // not extended
    e.c->structures[L(5, 0)];                           // an empty entry survives
    // The copy holds the same shared pointers, so the later comparison asks for the very same
    // objects in the same order and not just for equal shapes.
    const velt::StructureMap before = e.c->structures;

    auto solids = e.run({extrusion(layer_mask(1)), extrusion(layer_mask(7))}, 1000);
    // The layer (7, 0) had no entry before the call, so an empty one left behind would fail here,
    // just as dropping the empty (5, 0) would.
    EXPECT_EQ(e.c->structures, before);
    // Two solids come from the rectangles on (1, 0) and one from the cladding extension on (7, 0).
    ASSERT_EQ(solids.size(), 3u);
    velt::ErrorHandler error;
    // The rectangle touching the port was united with the extension (one polygon reaching
    // out to -1000); the one at the other port was not.
    const auto* first = as<velt::Extruded>(solids[0]);
    ASSERT_TRUE(first);
    EXPECT_TRUE(dynamic_cast<const Polygon*>(first->face.get()));
    EXPECT_EQ(first->face->bounds(error), (velt::IntBox{{-1000, -300}, {1000, 300}}));
    EXPECT_TRUE(dynamic_cast<const velt::Rectangle*>(as<velt::Extruded>(solids[1])->face.get()));
    // No structure on the cladding layer: the extension path joins it on its own.
    EXPECT_EQ(as<velt::Extruded>(solids[2])->face->bounds(error).min[0], -1000);
    EXPECT_EQ(e.error.level, 0);
}

namespace {

// A rectangle whose outline cannot be taken: the walk that needs it throws.
class Unreadable : public velt::Rectangle {
  public:
    using velt::Rectangle::Rectangle;
    Polygon to_polygon(velt::ErrorHandler&) override { throw std::runtime_error("unreadable"); }
};

}  // namespace

// The structures must also be restored when an exception unwinds through extrude, so the
// restoration cannot depend on reaching the normal end of the function.
TEST(Extrude, PortExtensionIsUndoneWhenAnExceptionLeaves) {
    Extruding e;
    auto spec = port_spec(600);
    spec->path_profiles["core"] = {600, 0, L(1, 0)};
    spec->path_profiles["clad"] = {2000, 0, L(7, 0)};
    auto extended = port({0, 0}, 0.0, spec);
    extended->extended = true;
    e.c->ports["P0"] = extended;
    e.c->structures[L(4, 0)].push_back(std::make_shared<Unreadable>(velt::IntBox{{0, 0}, {100, 100}}, 0.0));
    const velt::StructureMap before = e.c->structures;
    // The healing distance of 100 forces flat polygons, which need the outline of the structure on
    // (4, 0), and taking that outline throws. The specification for layer 1 comes first and gets
    // through.
    EXPECT_THROW(e.run({extrusion(layer_mask(1)), extrusion(layer_mask(4))}, 1000, 100), std::runtime_error);
    EXPECT_EQ(e.c->structures, before);
}

// Covers the warning about differing technologies and the inputs that yield no solids: a component
// without technology and one without any content.
TEST(Extrude, TechnologyWarningAndEmptyCases) {
    Extruding e;
    auto sub = component("odd");
    sub->technology->name = "other";
    sub->structures[L(1, 0)].push_back(box(0, 0, 10, 10));
    auto same = component("same");  // equal technology, another object
    e.c->references.push_back(reference(same));
    e.c->references.push_back(reference(sub));
    e.c->references.push_back(reference(component("odd2")));
    // A second differing technology, to show below that only the first one met, that of odd, is
    // reported.
    e.c->references.back()->component->technology->name = "third";
    e.c->technology->extrusion_specs = {extrusion(layer_mask(1))};
    // Copied after the specifications are assigned, so that both technologies have equal contents
    // while being separate objects. Comparing them by address would give a warning for this
    // component.
    same->technology = std::make_shared<velt::Technology>(*e.c->technology);
    auto solids = e.c->extrude(0, 0, 0, false, e.used, e.error);
    // Two rectangles of the component itself and the small one in odd; the other two references
    // hold no structures.
    EXPECT_EQ(solids.size(), 3u);
    EXPECT_EQ(e.error.warnings,
              (std::vector<std::string>{"Technology for component odd differs from this component's. Extrusion might "
                                        "lead to unexpected results."}));

    velt::ErrorHandler failed;
    // With an error already recorded on entry, the technology warning must not be added.
    failed.error("earlier");
    std::vector<std::shared_ptr<velt::ExtrusionSpec>> used;
    e.c->extrude(0, 0, 0, false, used, failed);
    EXPECT_TRUE(failed.warnings.empty());

    used.clear();
    // A null technology offers no specifications, so the result is empty and no error is raised.
    auto bare = std::make_shared<Component>("bare", nullptr);
    bare->structures[L(1, 0)].push_back(box(0, 0, 10, 10));
    velt::ErrorHandler error;
    EXPECT_TRUE(bare->extrude(0, 0, 0, false, used, error).empty());
    auto empty = component("empty");
    // The bounds mask of a component without content has no box to extrude, so its specification
    // stays out of the used list.
    empty->technology->extrusion_specs = {extrusion(MaskSpec())};
    EXPECT_TRUE(empty->extrude(0, 0, 0, false, used, error).empty());
    EXPECT_TRUE(used.empty());
    EXPECT_EQ(error.level, 0);
}

}  // namespace test_mask_extrusion
