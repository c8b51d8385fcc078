/*
 * Gathers the contents of a component tree through its references and checks which objects come
 * back, where they are placed and in what order. Fixed expectations cover structures, labels,
 * polygons and slice profiles, limited by a depth and by a set of component names whose own
 * contents are skipped. Flattening is checked as the in-place form of the same gathering. A
 * deliberately plain recursive placement in the second half serves as the model that the library's
 * gathering must match item for item, including empty layers, and it has to run before flattening
 * removes the references.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "geometry/primitives.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"

namespace test_hierarchy_queries {

using namespace velt;
using namespace hierarchy_test;

namespace {

// Depth counts the levels of references followed below the component: 0 gives its own contents, 1
// adds those of the components it places. The largest uint32_t is deeper than the trees built
// here.
constexpr uint32_t unlimited = UINT32_MAX;  // a depth of -1

IntBox bounds_of(Structure& s) {
    ErrorHandler error;
    return s.bounds(error);
}

// Returns the structures in the order get_structures appends them, which the tests rely on when
// they index the result. Names in skip leave out a component's own structures but not what it
// places.
std::vector<std::shared_ptr<Structure>> structures_on(const Component& c, const Layer& layer, uint32_t depth,
                                                      const NameSet& skip = {}) {
    std::vector<std::shared_ptr<Structure>> out;
    ErrorHandler error;
    c.get_structures(out, layer, depth, skip, error);
    EXPECT_EQ(error.level, 0) << error.message;
    return out;
}

// Offsets of the fixture's array in index order, added to its origin (100, 200).
const IntVec2 fixture_offsets[6] = {{100, 200}, {1100, 200}, {2100, 200}, {100, 2200}, {1100, 2200}, {2100, 2200}};

}  // namespace

// The result holds every repetition of the leaf's first structure and then every repetition of the
// second, so structure s in repetition k is at index 6 * s + k. For k = 4 the first box moves by
// (1100, 2200) to (1100, 2200)-(1500, 2300).
TEST(HierarchyQueries, StructuresStructureByStructureThenRepetition) {
    Hierarchy h;
    EXPECT_TRUE(structures_on(*h.top, L(1, 0), 0).empty());
    auto placed = structures_on(*h.top, L(1, 0), unlimited);
    ASSERT_EQ(placed.size(), 12u);
    for (size_t k = 0; k < 6; ++k) {
        const IntVec2 o = fixture_offsets[k];
        EXPECT_EQ(bounds_of(*placed[k]), (IntBox{o, {o[0] + 400, o[1] + 100}})) << k;
        EXPECT_EQ(bounds_of(*placed[6 + k]), (IntBox{{o[0], o[1] + 200}, {o[0] + 300, o[1] + 500}})) << k;
    }
    // New objects: none is the leaf's, and editing them leaves the leaf alone.
    for (const auto& s : placed) {
        EXPECT_NE(s, h.leaf->structures[L(1, 0)][0]);
        EXPECT_NE(s, h.leaf->structures[L(1, 0)][1]);
    }
    ErrorHandler error;
    // Moving a placed structure must not reach back into the leaf, which would shift all other
    // placements with it.
    placed[5]->translate(1, 1, error);
    EXPECT_EQ(bounds_of(*h.leaf->structures[L(1, 0)][0]), (IntBox{{0, 0}, {400, 100}}));
    // The leaf alone keeps its own coordinates.
    auto own = structures_on(*h.leaf, L(1, 0), 0);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(bounds_of(*own[0]), (IntBox{{0, 0}, {400, 100}}));
}

TEST(HierarchyQueries, DepthAndSkipSet) {
    // top -> mid (own square, places leaf at (10000, 0)) -> leaf
    Hierarchy h;
    auto mid = component("mid");
    mid->structures[L(1, 0)].push_back(box(0, 0, 100, 100));
    mid->references.push_back(reference(h.leaf, {10000, 0}));
    auto top = component("top");
    top->structures[L(1, 0)].push_back(box(-100, -100, 0, 0));
    top->references.push_back(reference(mid, {0, 50000}));
    // Each level adds its own: 1 square from top, 1 from mid, then the 2 structures of the leaf,
    // which makes 4 at depth 2. Unlimited depth finds no more.
    EXPECT_EQ(structures_on(*top, L(1, 0), 0).size(), 1u);
    EXPECT_EQ(structures_on(*top, L(1, 0), 1).size(), 2u);
    EXPECT_EQ(structures_on(*top, L(1, 0), 2).size(), 4u);
    EXPECT_EQ(structures_on(*top, L(1, 0), unlimited).size(), 4u);
    // Skipping the top leaves its references; skipping mid keeps what mid places.
    auto without_top = structures_on(*top, L(1, 0), unlimited, {"top"});
    ASSERT_EQ(without_top.size(), 3u);
    EXPECT_EQ(bounds_of(*without_top[0]), (IntBox{{0, 50000}, {100, 50100}}));
    // The skip set matches by component name. With mid skipped, top's own square comes first and
    // the leaf's structures follow, still placed through mid: (10000, 0) from mid's reference plus
    // (0, 50000) from top's.
    auto without_mid = structures_on(*top, L(1, 0), unlimited, {"mid"});
    ASSERT_EQ(without_mid.size(), 3u);
    EXPECT_EQ(bounds_of(*without_mid[1]), (IntBox{{10000, 50000}, {10400, 50100}}));
    EXPECT_EQ(structures_on(*top, L(1, 0), unlimited, {"leaf", "mid", "top"}).size(), 0u);

    // Reference queries take the depth as the component's: 0 gives the placed component's own.
    std::vector<std::shared_ptr<Structure>> through;
    ErrorHandler error;
    top->references[0]->get_structures(through, L(1, 0), 0, {}, error);
    ASSERT_EQ(through.size(), 1u);
    EXPECT_EQ(bounds_of(*through[0]), (IntBox{{0, 50000}, {100, 50100}}));
}

TEST(HierarchyQueries, AllLayersCreateEntriesForEveryVisitedLayer) {
    Hierarchy h;
    h.leaf->structures[L(7, 0)];  // an empty layer entry
    h.leaf->labels[L(8, 0)];
    StructureMap all;
    ErrorHandler error;
    h.top->get_all_structures(all, unlimited, {}, error);
    // The size is asserted before the lookups below because operator[] would itself add a missing
    // layer. For the same reason the empty layer (7, 0) is tested with count first. Layers that
    // hold only labels do not appear here.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[L(1, 0)].size(), 12u);
    EXPECT_EQ(all[L(3, 0)].size(), 6u);
    EXPECT_TRUE(all.count(L(7, 0)));
    EXPECT_TRUE(all[L(7, 0)].empty());
    // Index 5 is the last repetition, at (2100, 2200), and the pad starts at (300, 0) in the leaf.
    EXPECT_EQ(bounds_of(*all[L(3, 0)][5]), (IntBox{{2400, 2200}, {2500, 2300}}));

    LabelMap labels;
    h.top->get_all_labels(labels, unlimited, {}, error);
    ASSERT_EQ(labels.size(), 2u);
    ASSERT_EQ(labels[L(2, 0)].size(), 6u);
    EXPECT_TRUE(labels[L(8, 0)].empty());
    for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(labels[L(2, 0)][k]->origin, (IntVec2{fixture_offsets[k][0] + 10, fixture_offsets[k][1] + 20}));
    EXPECT_NE(labels[L(2, 0)][0], h.leaf->labels[L(2, 0)][0]);
    EXPECT_EQ(h.leaf->labels[L(2, 0)][0]->origin, (IntVec2{10, 20}));

    std::vector<std::shared_ptr<Label>> one_layer;
    // Asked through the reference, depth 0 already includes the array: one leaf label in six
    // repetitions.
    h.array->get_labels(one_layer, L(2, 0), 0, {}, error);
    EXPECT_EQ(one_layer.size(), 6u);
}

// An object listed twice, on one layer or on two, is placed once per listing.
TEST(HierarchyQueries, RepeatedObjectsArePlacedOnce) {
    auto shared = box(0, 0, 100, 100);
    auto text = label("x", {0, 0});
    auto leaf = component("leaf");
    // One object stands behind three listings. If the listings shared a single copy while being
    // placed, the copy would be moved once for each of them and the origin would be added
    // repeatedly, giving x = 2000 instead of 1000. The boxes checked below rule that out.
    leaf->structures[L(1, 0)] = {shared, shared};
    leaf->structures[L(2, 0)] = {shared};
    leaf->labels[L(1, 0)] = {text};
    leaf->labels[L(2, 0)] = {text};
    auto top = component("top");
    top->references.push_back(reference(leaf, {1000, 0}, 0, 1, false, 2, 1, {500, 0}));

    StructureMap all;
    ErrorHandler error;
    top->get_all_structures(all, unlimited, {}, error);
    const IntBox first{{1000, 0}, {1100, 100}}, second{{1500, 0}, {1600, 100}};
    // Two listings in two repetitions give 4 structures, ordered by listing and then by
    // repetition: 1000, 1500, 1000, 1500.
    ASSERT_EQ(all[L(1, 0)].size(), 4u);
    EXPECT_EQ(bounds_of(*all[L(1, 0)][0]), first);
    EXPECT_EQ(bounds_of(*all[L(1, 0)][1]), second);
    EXPECT_EQ(bounds_of(*all[L(1, 0)][2]), first);
    EXPECT_EQ(bounds_of(*all[L(1, 0)][3]), second);
    ASSERT_EQ(all[L(2, 0)].size(), 2u);
    EXPECT_EQ(bounds_of(*all[L(2, 0)][0]), first);
    EXPECT_EQ(bounds_of(*all[L(2, 0)][1]), second);

    auto on_layer = structures_on(*top, L(1, 0), unlimited);
    ASSERT_EQ(on_layer.size(), 4u);
    EXPECT_EQ(bounds_of(*on_layer[2]), first);

    LabelMap labels;
    top->get_all_labels(labels, unlimited, {}, error);
    ASSERT_EQ(labels[L(2, 0)].size(), 2u);
    EXPECT_EQ(labels[L(1, 0)][1]->origin, (IntVec2{1500, 0}));
    EXPECT_EQ(labels[L(2, 0)][0]->origin, (IntVec2{1000, 0}));
    EXPECT_EQ(labels[L(2, 0)][1]->origin, (IntVec2{1500, 0}));
    // Without a reference the copies keep the sources' sharing.
    auto own = structures_on(*leaf, L(1, 0), 0);
    ASSERT_EQ(own.size(), 2u);
    // This compares pointers, not shapes: nothing is moved at depth 0, so both listings may stand
    // for one object.
    EXPECT_EQ(own[0], own[1]);
}

TEST(HierarchyQueries, CollectPolygons) {
    Hierarchy h;
    ErrorHandler error;
    // The first argument says whether the layer filter applies; when it is false the layer passed
    // is ignored. The 18 polygons are 2 structures and 1 pad from the leaf in 6 repetitions.
    std::vector<Polygon> all = h.top->collect_polygons(false, {}, unlimited, {}, error);
    EXPECT_EQ(all.size(), 18u);
    std::vector<Polygon> pads = h.top->collect_polygons(true, L(3, 0), unlimited, {}, error);
    ASSERT_EQ(pads.size(), 6u);
    // Repetition 4 is at (1100, 2200), and the pad's own x of 300 brings it to 1400.
    EXPECT_EQ(pads[4].bounds(), (IntBox{{1400, 2200}, {1500, 2300}}));
    EXPECT_TRUE(h.top->collect_polygons(false, {}, 0, {}, error).empty());
    EXPECT_TRUE(h.top->collect_polygons(false, {}, unlimited, {"leaf"}, error).empty());
    // An array with no rows has no repetitions, so it yields no polygons and, as the last check
    // shows, no error either.
    auto no_rows = reference(h.leaf, {0, 0}, 0, 1, false, 2, 0, {1, 1});
    EXPECT_TRUE(no_rows->collect_polygons(false, {}, unlimited, {}, error).empty());
    EXPECT_EQ(error.level, 0);
}

TEST(HierarchyQueries, SliceProfileOfAStraightWaveguide) {
    auto c = component();
    c->structures[L(2, 0)].push_back(box(-1000, -1000, 1000, 1000));
    c->structures[L(1, 0)].push_back(box(-1000, -250, 1000, 250));
    c->structures[L(1, 0)].push_back(box(-1000, -200, 1000, 300));  // overlapping: not merged
    ErrorHandler error;
    struct Entry {
        int64_t width, offset;
        Layer layer;
    };
    // Compares entries in order, so the order of layers and of structures within a layer is part
    // of the expectation. A failed ASSERT_EQ leaves only this lambda, and the test goes on with
    // its next check.
    auto check = [&](const std::vector<SliceEntry>& actual, const std::vector<Entry>& expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(actual[k].width, expected[k].width) << k;
            EXPECT_EQ(actual[k].offset, expected[k].offset) << k;
            EXPECT_EQ(actual[k].layer, expected[k].layer) << k;
        }
    };
    // Axis 0 fixes x at the centre and cuts along y. Width is the length of the cut inside a
    // structure, and offset is the middle of that cut relative to the centre. The second box spans
    // y from -200 to 300, so its width is 500 and its offset is 50 - 100 = -50. Layer (1, 0) comes
    // first although layer (2, 0) was filled first.
    check(c->slice_profile(0, {0, 100}, 10000, unlimited, error),
          {{500, -100, L(1, 0)}, {500, -50, L(1, 0)}, {2000, -100, L(2, 0)}});
    // A segment that only touches the waveguide's edge gives a width-0 entry.
    check(c->slice_profile(0, {0, 750}, 1000, unlimited, error),
          {{0, -500, L(1, 0)}, {50, -475, L(1, 0)}, {750, -125, L(2, 0)}});
    // h = length / 2 truncating: a length of 1001 reaches as far as 1000 does.
    check(c->slice_profile(0, {0, 750}, 1001, unlimited, error),
          {{0, -500, L(1, 0)}, {50, -475, L(1, 0)}, {750, -125, L(2, 0)}});
    // An axis other than 0 and 1 gives an empty profile and raises no error, as the error level at
    // the end confirms.
    EXPECT_TRUE(c->slice_profile(2, {0, 0}, 1000, unlimited, error).empty());
    EXPECT_TRUE(c->slice_profile(1, {0, 5000}, 1000, unlimited, error).empty());
    // Segment ends beyond the coordinate range clamp to it.
    EXPECT_TRUE(c->slice_profile(1, {INT64_MIN, 0}, INT64_MAX, unlimited, error).empty());
    // Half of INT64_MAX is about 4.6e18, so a segment centred at -4e18 ends near 0.6e18 and passes
    // through all three boxes. Their middles are at x = 0, which makes each offset 4e18. Offsets
    // of this size must not pass through double, which cannot hold every integer there.
    check(c->slice_profile(1, {-4000000000000000000, 0}, INT64_MAX, unlimited, error),
          {{2000, 4000000000000000000, L(1, 0)}, {2000, 4000000000000000000, L(1, 0)},
           {2000, 4000000000000000000, L(2, 0)}});
    EXPECT_EQ(error.level, 0);
}

// Widths and middles from shapely: LineString intersections with the placed hexagons
// (shapely.affinity.rotate by 90 about the origin, then translate).
TEST(HierarchyQueries, SliceProfileAgreesWithLineIntersections) {
    auto leaf = component("hexagon");
    leaf->structures[L(1, 0)].push_back(
        std::make_shared<Polygon>(Ring{{0, 0}, {1000, -300}, {2000, 0}, {2000, 700}, {1000, 1000}, {0, 700}}));
    auto top = component("top");
    // The turn maps (x, y) to (-y, x), so the first hexagon spans x from -500 to 800 and y from
    // -200 to 1800. The second is the same shape 3000 further along x.
    top->references.push_back(reference(leaf, {500, -200}, 90, 1, false, 2, 1, {3000, 0}));
    struct Case {
        int axis;
        IntVec2 center;
        int64_t length;
        std::vector<std::pair<double, double>> crossings;  // width, middle relative to the centre
    };
    // In the last case the segment covers x from 1000 to 3000 at y = 1500. The second hexagon
    // begins at 2710 there and runs past the end, so the cut is clipped to 290 with its middle at
    // 2855, which is 855 from the centre.
    const Case cases[] = {
        {0, {-300, 500}, 100000, {{1333.333, 300.0}}},
        {0, {2800, 1000}, 100000, {{2000.0, -200.0}}},
        {1, {2000, 300}, 100000, {{1000.0, -1850.0}, {1000.0, 1150.0}}},
        {1, {2000, 1500}, 2000, {{290.0, 855.0}}},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        auto entries = top->slice_profile(c.axis, c.center, c.length, unlimited, error);
        // The entry count is asserted first because the loop indexes crossings by entry. The
        // tolerance of one unit allows for rounding to whole coordinates.
        ASSERT_EQ(entries.size(), c.crossings.size()) << c.axis << " " << c.center[0];
        for (size_t k = 0; k < entries.size(); ++k) {
            EXPECT_NEAR(double(entries[k].width), c.crossings[k].first, 1.0) << c.center[0];
            EXPECT_NEAR(double(entries[k].offset), c.crossings[k].second, 1.0) << c.center[0];
        }
    }
}

TEST(HierarchyQueries, Flatten) {
    Hierarchy h;
    h.top->structures[L(1, 0)].push_back(box(-100, -100, 0, 0));
    auto own = h.top->structures[L(1, 0)][0];
    // Both lists name h.array, a reference that flattening removes, so the entries have to go with
    // it.
    h.top->virtual_connections.push_back({{h.array, "P0", 0}, {h.array, "P0", 1}});
    h.top->virtual_nets.push_back({{h.array, "T0", 0, ""}, {h.array, "T0", 1, ""}});
    ErrorHandler error;
    h.top->flatten(error);
    EXPECT_EQ(error.level, 0);
    EXPECT_TRUE(h.top->references.empty());
    EXPECT_TRUE(h.top->virtual_connections.empty());
    EXPECT_TRUE(h.top->virtual_nets.empty());
    // The component's own square stays first as the same object, and the 12 placed structures
    // follow in the order that gathering gives them.
    ASSERT_EQ(h.top->structures[L(1, 0)].size(), 13u);
    EXPECT_EQ(h.top->structures[L(1, 0)][0], own);  // existing entries first
    EXPECT_EQ(bounds_of(*h.top->structures[L(1, 0)][1]), (IntBox{{100, 200}, {500, 300}}));
    EXPECT_EQ(h.top->structures[L(3, 0)].size(), 6u);
    EXPECT_EQ(h.top->labels[L(2, 0)].size(), 6u);
    EXPECT_TRUE(h.top->ports.empty());      // ports and terminals are not brought up
    EXPECT_TRUE(h.top->terminals.empty());

    // Without any references there is nothing to bring up, but the virtual nets and connections
    // are cleared all the same.
    auto plain = component();
    plain->virtual_nets.push_back({});
    plain->virtual_connections.push_back({});
    plain->flatten(error);
    EXPECT_TRUE(plain->virtual_nets.empty());
    EXPECT_TRUE(plain->virtual_connections.empty());
}

namespace {

// What placing the levels one after the other gives: each reference copies everything under its
// component, gathered afresh, and places every copy in each repetition.
template <class T>
using Placed = std::map<Layer, std::vector<std::shared_ptr<T>>>;

// Picks the member that holds items of type T, so that one template can walk both structures and
// labels. Only the two specializations below have a body. The returned reference points into the
// component and is valid while that component lives.
template <class T>
const Placed<T>& own_items(const Component& c);
template <>
const Placed<Structure>& own_items<Structure>(const Component& c) { return c.structures; }
template <>
const Placed<Label>& own_items<Label>(const Component& c) { return c.labels; }

std::shared_ptr<Structure> plain_copy(const Structure& s) { return s.copy(); }
std::shared_ptr<Label> plain_copy(const Label& l) { return std::make_shared<Label>(l); }
// Structure and Label get the same signature here so that the template can call either one. Only a
// structure's transform reports errors, so the overload for labels leaves its handler unnamed.
void plain_place(Structure& s, const IntVec2& t, const Reference& r, ErrorHandler& e) {
    s.transform(t[0], t[1], r.x_reflection, r.rotation, r.scaling, e);
}
void plain_place(Label& l, const IntVec2& t, const Reference& r, ErrorHandler&) {
    l.transform(t[0], t[1], r.x_reflection, r.rotation, r.scaling);
}

// Returns the contents of c in its own coordinates, with c's own items first and then those of
// each reference in list order. The recursion places a level completely before the level above
// places the result again, so an item three levels down is transformed three times.
template <class T>
Placed<T> placed_plainly(const Component& c, uint32_t depth, const NameSet& skip) {
    Placed<T> out;
    // Skipping drops only this component's own items; the references below are still followed.
    // Naming out[layer] before the inner loop creates the entry even when the list is empty.
    if (!skip.count(c.name))
        for (const auto& [layer, list] : own_items<T>(c)) {
            auto& dest = out[layer];
            for (const auto& item : list) dest.push_back(plain_copy(*item));
        }
    // This return must come before depth - 1 is formed, since an unsigned 0 would wrap round to
    // the unlimited depth.
    if (depth == 0) return out;
    for (const auto& r : c.references) {
        if (!r || !r->component) continue;
        ErrorHandler error;
        for (const auto& [layer, list] : placed_plainly<T>(*r->component, depth - 1, skip)) {
            auto& dest = out[layer];
            for (const auto& item : list) {
                // The repetition loop sits inside the item loop, which fixes the order: all
                // repetitions of one item, then the next item. Each copy is made from the unplaced
                // item, so no transform builds on another repetition's. The offset is added to the
                // origin and is neither turned nor scaled.
                for (uint64_t k = 0; k < r->repetition.count(); ++k) {
                    auto copy = plain_copy(*item);
                    const IntVec2 o = r->repetition.offset(k, error);
                    plain_place(*copy, {r->origin[0] + o[0], r->origin[1] + o[1]}, *r, error);
                    dest.push_back(copy);
                }
            }
        }
        EXPECT_EQ(error.message, "");
    }
    return out;
}

// Requires geometric equality and the same printed form, so a difference that only one of the two
// notices still fails.
bool same_item(const Structure& a, const Structure& b) {
    return structure_equal(a, b) && a.to_string(true) == b.to_string(true);
}
bool same_item(const Label& a, const Label& b) {
    return a == b && a.origin == b.origin && a.rotation == b.rotation && a.scaling == b.scaling &&
           a.x_reflection == b.x_reflection;
}

// Same layers (empty ones too), and on each the same items in the same order, all new objects.
template <class T>
void expect_same_placement(const Placed<T>& found, const Placed<T>& expected, const std::string& what) {
    // Equal sizes together with every expected layer being found mean that the layer sets are
    // identical. A failed ASSERT returns from this function only.
    ASSERT_EQ(found.size(), expected.size()) << what;
    for (const auto& [layer, list] : expected) {
        auto entry = found.find(layer);
        ASSERT_NE(entry, found.end()) << what;
        ASSERT_EQ(entry->second.size(), list.size()) << what << " layer " << layer.layer;
        // Holds the addresses met on one layer. If two entries shared an object, the set would end
        // up smaller than the list, even where the shapes agree.
        std::set<const T*> distinct;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_TRUE(same_item(*entry->second[i], *list[i])) << what << " layer " << layer.layer << " item " << i;
            distinct.insert(entry->second[i].get());
        }
        EXPECT_EQ(distinct.size(), list.size()) << what;
    }
}

// Four levels where one leaf is placed at several depths, turned by general angles and quarter
// turns, mirrored, magnified (by a negative factor too) and in arrays.
struct MixedHierarchy {
    std::shared_ptr<Component> leaf = component("leaf");
    std::shared_ptr<Component> middle = component("middle");
    std::shared_ptr<Component> upper = component("upper");
    std::shared_ptr<Component> top = component("top");

    MixedHierarchy() {
        // The same object is listed twice on layer (1, 0) and once on layer (2, 0), so gathering
        // must make separate copies for each listing. Layer (4, 0) below stays empty on purpose to
        // check that its entry is carried up.
        auto shared = box(-30, 10, 170, 95, 12.5);
        leaf->structures[L(1, 0)] = {shared, std::make_shared<Polygon>(Ring{{0, 0}, {301, 17}, {155, 433}}), shared};
        leaf->structures[L(2, 0)] = {shared, box(5, 5, 9, 13)};
        leaf->structures[L(4, 0)];
        leaf->labels[L(5, 0)] = {label("a", {7, -3})};
        middle->structures[L(2, 0)] = {std::make_shared<Polygon>(Ring{{-50, -50}, {50, -50}, {0, 71}})};
        middle->references = {reference(leaf, {1000, -20}, 30.0, 1.5, true),
                              reference(leaf, {-7, 3}, 90.0, 1.0, false, 3, 2, {1200, -900}),
                              reference(leaf, {11, 0}, 0.0, -1.0)};
        middle->labels[L(5, 0)] = {label("m", {-40, 41})};
        // The null entry must be passed over without ending the walk, since a reference to middle
        // follows it.
        upper->references = {reference(middle, {0, 0}, 45.0, 1.0, false, 2, 1, {5000, 0}), reference(leaf, {-3, 9}, 270.0),
                             nullptr, reference(middle, {900, 13}, 180.0, 0.75, true, 1, 3, {0, 7777})};
        top->structures[L(1, 0)] = {box(0, 0, 1, 1)};
        // The leaf is reached at depth 1 directly, at depth 2 through middle or upper, and at
        // depth 3 through upper and middle, so each depth limit in the test cuts off different
        // placements.
        top->references = {reference(upper, {123, 456}, 17.0, 1.0, false, 2, 2, {40000, 30000}),
                           reference(middle, {-5, -5}, 0.0, 2.0, true), reference(leaf)};
    }
};

}  // namespace

TEST(HierarchyQueries, GatheringMatchesPlacingLevelByLevel) {
    MixedHierarchy h;
    const NameSet skip_middle{"middle"};
    for (uint32_t depth : {unlimited, 0u, 1u, 2u}) {
        // A null pointer stands for no skipping, so every depth runs with and without middle's own
        // contents.
        for (const NameSet* skip : {&skip_middle, static_cast<const NameSet*>(nullptr)}) {
            const NameSet none;
            const NameSet& s = skip ? *skip : none;
            const std::string what = "depth " + std::to_string(depth) + (skip ? " skipping middle" : "");
            ErrorHandler error;
            StructureMap structures;
            h.top->get_all_structures(structures, depth, s, error);
            LabelMap labels;
            h.top->get_all_labels(labels, depth, s, error);
            ASSERT_EQ(error.message, "") << what;
            expect_same_placement(structures, placed_plainly<Structure>(*h.top, depth, s), what);
            expect_same_placement(labels, placed_plainly<Label>(*h.top, depth, s), what);
            // Through a reference the same holds one level down.
            StructureMap through;
            h.top->references[0]->get_all_structures(through, depth, s, error);
            // The model starts from a component, so the reference is wrapped in an otherwise empty
            // one. The wrapper adds a level, hence depth + 1. Unlimited is passed on unchanged
            // because adding 1 to UINT32_MAX would wrap to 0 and return nothing.
            Component holder("holder", technology());
            holder.references = {h.top->references[0]};
            expect_same_placement(through, placed_plainly<Structure>(holder, depth == unlimited ? depth : depth + 1, s),
                                  what + " through a reference");
        }
    }

    const std::string leaf_shape = h.leaf->structures[L(1, 0)][1]->to_string(true);
    // The expected contents are gathered before flatten, which empties the references the model
    // has to walk. The printed leaf shape is saved for the same reason, to compare after the
    // change.
    Placed<Structure> expected = placed_plainly<Structure>(*h.top, unlimited, {});
    Placed<Label> expected_labels = placed_plainly<Label>(*h.top, unlimited, {});
    ErrorHandler error;
    h.top->flatten(error);
    ASSERT_EQ(error.message, "");
    EXPECT_TRUE(h.top->references.empty());
    expect_same_placement(h.top->structures, expected, "flatten");
    expect_same_placement(h.top->labels, expected_labels, "flatten labels");
    // The placed components are untouched.
    EXPECT_EQ(h.leaf->structures[L(1, 0)][0], h.leaf->structures[L(1, 0)][2]);
    EXPECT_EQ(h.leaf->structures[L(1, 0)][1]->to_string(true), leaf_shape);
    EXPECT_EQ(h.middle->references.size(), 3u);
}

// A placement whose result leaves the coordinate range fails the flattening, which then changes
// nothing, however far the walk had come.
TEST(HierarchyQueries, FlattenThatFailsChangesNothing) {
    auto leaf = component("leaf");
    leaf->structures[L(1, 0)] = {box(0, 0, 10, 10)};
    auto far = component("far");
    // The box fits the coordinate range by itself, but moving it by 1000 in x takes its corners
    // past INT64_MAX.
    far->structures[L(1, 0)] = {box(INT64_MAX - 100, 0, INT64_MAX - 10, 10)};
    auto top = component("top");
    auto own = box(1, 1, 2, 2);
    top->structures[L(1, 0)] = {own};
    top->labels[L(2, 0)] = {label("t", {0, 0})};
    // The reference that works comes first, so four placements can already have been made when the
    // second fails. Nothing from them may remain in top.
    top->references = {reference(leaf, {5, 5}, 0.0, 1.0, false, 4, 1, {20, 0}), reference(far, {1000, 0})};
    ErrorHandler error;
    top->flatten(error);
    EXPECT_EQ(error.message, transform_range_message);
    EXPECT_EQ(top->references.size(), 2u);
    // The layer count is asserted before operator[] is used, as a lookup could add a layer.
    // Comparing with own below checks that the original object is still in place, not a copy of
    // it.
    ASSERT_EQ(top->structures.size(), 1u);
    ASSERT_EQ(top->structures[L(1, 0)].size(), 1u);
    EXPECT_EQ(top->structures[L(1, 0)][0], own);
    EXPECT_EQ(top->labels[L(2, 0)].size(), 1u);
    EXPECT_EQ(bounds_of(*far->structures[L(1, 0)][0]), (IntBox{{INT64_MAX - 100, 0}, {INT64_MAX - 10, 10}}));
}

}  // namespace test_hierarchy_queries
