/*
 * Pins down which differences make two components or two references unequal and which ones the
 * comparison overlooks. The usual pattern is to build the same design twice as separate object
 * graphs, change one side and compare, often in both directions, so that equality cannot come from
 * shared pointers and has to be symmetric. Further tests cover comparisons that call into host
 * code, hierarchies with far more paths than cells, and components that place themselves. Links
 * between references are built on the objects in the component's own reference list, because their
 * position there identifies them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/properties.h"
#include "component_test_support.h"
#include "model_test_doubles.h"
#include "solid/port3d.h"

namespace test_component_equality {

using namespace velt;
using namespace hierarchy_test;

namespace {

// The same design, built afresh on every call: a top component placing a leaf twice (once as an
// array) and a second cell, with contents of every kind, connections, a net, models and
// parametric data.
std::shared_ptr<Component> design() {
    // Two references of the top component place this one object, so an edit to it shows under
    // both. Two calls of design() share no leaf.
    auto leaf = component("leaf");
    leaf->structures[{1, 0}].push_back(box(0, 0, 400, 100));
    leaf->ports["P0"] = port({0, 50}, 0.0);
    leaf->ports["P1"] = port({400, 50}, 180.0);
    auto cell = component("cell");
    cell->labels[{2, 0}].push_back(label("c", {1, 2}));

    auto top = component("top");
    top->structures[{1, 0}] = {box(0, 0, 10, 10), box(5, 5, 20, 20)};
    // operator[] alone creates the layer with an empty list. The comparison counts such an entry,
    // and a case below depends on it being here.
    top->structures[{3, 0}];
    top->labels[{2, 0}].push_back(label("top", {0, 0}));
    top->ports["A"] = port({0, 0}, 90.0);
    top->ports3d["F"] = std::make_shared<Port3D>(std::array<int64_t, 3>{100, 200, 300}, std::array<double, 3>{0, 0, -1},
                                                 std::make_shared<GaussianMode>(2.0, 0.0, 0.0, 1e-3));
    top->terminals["T"] = std::make_shared<Terminal>(Layer{4, 0}, box(0, 0, 50, 50));
    // The second placement is a 2 by 1 array with a step of 800, so its copies have the indices 0
    // and 1. The cases below address references by position: 0 and 1 place leaf, 2 places cell
    // with scaling 2.
    top->references = {reference(leaf, {1000, 0}), reference(leaf, {0, 5000}, 90.0, 1.0, false, 2, 1, {800, 0}),
                       reference(cell, {-300, 0}, 0.0, 2.0, true)};
    // Links have to use these very objects, since an end is matched by the position of its
    // reference in this list.
    auto& r = top->references;
    top->virtual_connections = {{{r[0], "P1", 0}, {r[1], "P0", 1}}, {{r[1], "P1", 0}, {r[0], "P0", 0}}};
    top->virtual_nets = {{{r[0], "T0", 0, ""}, {r[1], "T0", 1, ""}, {nullptr, "T", 0, ""}}, {{r[2], "X", 0, ""}}};
    top->add_model(std::make_shared<TestModel>("m"), "circuit", true, false);
    top->add_model(std::make_shared<TestModel>("e"), "lumped", false, true);
    top->parametric_data = std::make_shared<TaggedData>("f");
    return top;
}

// "a3" for prefix 'a' and level 3.
std::string level_name(char prefix, int level) {
    std::string name(1, prefix);
    name += std::to_string(level);
    return name;
}

}  // namespace

TEST(ComponentEquality, IdsPropertiesAndExternalIdsTakeNoPart) {
    auto a = design(), b = design();
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(*a == *a);
    // The extras go on b alone and at several depths: the component, a placed reference and a
    // port. Comparing both ways shows that they count on neither side.
    b->ensure_properties();
    b->pda_id = "external";
    b->references[0]->ensure_properties();
    b->ports["A"]->ensure_properties();
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(*b == *a);
}

TEST(ComponentEquality, EachDifferenceMakesThemUnequal) {
    // `change` edits one design in place, and `equal` is the answer expected in both directions. A
    // true entry marks an edit that the comparison must overlook.
    struct Case {
        const char* what;
        std::function<void(Component&)> change;
        bool equal;
    };
    // Angles compare modulo 360, so 450 matches 90, but without tolerance: a rotation of 1e-10
    // differs from 0. Adding 1e-17 to a scaling of 2.0 rounds back to 2.0 in double arithmetic, so
    // that value has not changed. Structures and references compare in order; connections, their
    // two ends, nets and net members do not, and a repeated net member counts once.
    const Case cases[] = {
        {"name", [](Component& c) { c.name = "other"; }, false},
        {"empty layer entry", [](Component& c) { c.structures.erase({3, 0}); }, false},
        {"structure", [](Component& c) { c.structures[{1, 0}][1] = box(5, 5, 20, 21); }, false},
        {"structure order", [](Component& c) { std::swap(c.structures[{1, 0}][0], c.structures[{1, 0}][1]); }, false},
        {"label", [](Component& c) { c.labels[{2, 0}][0] = label("other", {0, 0}); }, false},
        {"port direction modulo 360", [](Component& c) { c.ports["A"]->input_direction = 450.0; }, true},
        {"port direction", [](Component& c) { c.ports["A"]->input_direction = 91.0; }, false},
        {"port name", [](Component& c) { c.rename_port("A", "B"); }, false},
        {"port specification", [](Component& c) { c.ports["A"]->spec = port_spec(600); }, false},
        {"3D port", [](Component& c) { c.ports3d["F"]->input_vector = {0, 0, 1}; }, false},
        {"terminal", [](Component& c) { c.terminals["T"]->routing_layer = {4, 1}; }, false},
        {"reference order", [](Component& c) { std::swap(c.references[0], c.references[1]); }, false},
        {"reference rotation 0 and 360", [](Component& c) { c.references[0]->rotation = 360.0; }, true},
        {"reference rotation 1e-10", [](Component& c) { c.references[0]->rotation = 1e-10; }, false},
        {"reference scaling 1e-17", [](Component& c) { c.references[2]->scaling += 1e-17; }, true},
        {"reference scaling", [](Component& c) { c.references[2]->scaling = 2.5; }, false},
        {"reference spacing", [](Component& c) { c.references[1]->repetition.spacing = {800, 1}; }, false},
        {"placed component deep inside",
         [](Component& c) { c.references[0]->component->structures[{1, 0}][0] = box(0, 0, 400, 101); }, false},
        {"connection order", [](Component& c) { std::swap(c.virtual_connections[0], c.virtual_connections[1]); }, true},
        {"connection ends swapped",
         [](Component& c) { std::swap(c.virtual_connections[0].first, c.virtual_connections[0].second); }, true},
        {"connection repetition", [](Component& c) { c.virtual_connections[0].second.repetition_index = 0; }, false},
        {"connection port", [](Component& c) { c.virtual_connections[0].second.port = "P1"; }, false},
        {"connection to another reference",
         [](Component& c) { c.virtual_connections[0].second.reference = c.references[2]; }, false},
        {"net order", [](Component& c) { std::swap(c.virtual_nets[0], c.virtual_nets[1]); }, true},
        {"net member order", [](Component& c) { std::swap(c.virtual_nets[0][0], c.virtual_nets[0][2]); }, true},
        {"net member port name", [](Component& c) { c.virtual_nets[0][0].port = "P9"; }, true},
        {"net member repeated", [](Component& c) { c.virtual_nets[0].push_back(c.virtual_nets[0][1]); }, true},
        {"net member terminal", [](Component& c) { c.virtual_nets[0][1].terminal = "T1"; }, false},
        {"net member reference", [](Component& c) { c.virtual_nets[1][0].reference = c.references[1]; }, false},
        {"net count", [](Component& c) { c.virtual_nets.pop_back(); }, false},
        {"active model", [](Component& c) { c.active_optical_model_name = "lumped"; }, false},
        {"model", [](Component& c) { c.models["circuit"] = std::make_shared<TestModel>("n"); }, false},
        {"model missing", [](Component& c) { c.models["circuit"] = nullptr; }, false},
        {"parametric data", [](Component& c) { c.parametric_data = std::make_shared<TaggedData>("g"); }, false},
        {"parametric data missing", [](Component& c) { c.parametric_data = nullptr; }, false},
        {"technology", [](Component& c) { c.technology->name = "other"; }, false},
    };
    // Both designs are rebuilt for each case because the changes edit nested objects in place and
    // would carry over. The technology case also needs the two designs to hold separate technology
    // objects: with a shared one, both would change together and stay equal.
    for (const Case& k : cases) {
        auto a = design(), b = design();
        k.change(*b);
        EXPECT_EQ(*a == *b, k.equal) << k.what;
        EXPECT_EQ(*b == *a, k.equal) << k.what;
    }
}

TEST(ComponentEquality, ConnectionsAndNetsCompareByReferencePosition) {
    // Equal references placed as distinct objects in both components: a component equals its
    // own rebuilt form, connections and nets included.
    auto a = design(), b = design();
    // Makes sure the two ends are different objects, so the equality checked next cannot come from
    // matching pointers.
    ASSERT_NE(a->virtual_connections[0].first.reference, b->virtual_connections[0].first.reference);
    EXPECT_TRUE(*a == *b);
    // Two equal references at different positions are different ends.
    auto c = design();
    c->references.push_back(reference(c->references[0]->component, {1000, 0}));
    auto d = design();
    d->references.push_back(reference(d->references[0]->component, {1000, 0}));
    // The new reference at position 3 has the same content as the one at position 0. d's link now
    // ends at 3 while c's still ends at 0, so the designs differ until c's link is moved as well.
    d->virtual_connections[0].first.reference = d->references[3];
    EXPECT_FALSE(*c == *d);
    c->virtual_connections[0].first.reference = c->references[3];
    EXPECT_TRUE(*c == *d);
}

TEST(ComponentEquality, ErrorsOfHostComparisonsMakeThemUnequal) {
    auto a = design(), b = design();
    // One side's model reports an error when compared. `==` can only answer yes or no, so a
    // comparison that could not be completed must count as unequal.
    std::static_pointer_cast<TestModel>(a->models["circuit"])->report_error = true;
    EXPECT_FALSE(*a == *b);
    auto c = design(), d = design();
    std::static_pointer_cast<TaggedData>(c->parametric_data)->report_error = true;
    EXPECT_FALSE(*c == *d);
    // Shared parametric data is not asked at all.
    d->parametric_data = c->parametric_data;
    // report_error is still set on the shared object, so a true result shows that the pointers are
    // compared before the host comparison is called.
    EXPECT_TRUE(*c == *d);
}

TEST(ReferenceEquality, PlacementComponentAndUpdates) {
    auto leaf = component("leaf"), twin = component("leaf");
    auto a = reference(leaf, {10, 20}, 90.0, 1.0, true, 2, 3, {5, 6});
    // -270 + 360 = 90, so the two rotations agree.
    auto b = reference(twin, {10, 20}, -270.0, 1.0, true, 2, 3, {5, 6});
    EXPECT_TRUE(*a == *b);  // distinct but equal components
    b->component = nullptr;
    EXPECT_FALSE(*a == *b);
    EXPECT_FALSE(*b == *a);
    // With both components missing the references match again; one missing component was enough to
    // make them differ.
    a->component = nullptr;
    EXPECT_TRUE(*a == *b);

    // Both references place the same leaf again, so from here on the update arguments alone decide
    // the result.
    b->component = a->component = leaf;
    a->update_kwargs = std::make_shared<TaggedUpdateKwargs>("u");
    EXPECT_FALSE(*a == *b);  // updates on one side only
    EXPECT_FALSE(*b == *a);
    b->update_kwargs = std::make_shared<TaggedUpdateKwargs>("u");
    EXPECT_TRUE(*a == *b);
    b->update_kwargs = std::make_shared<TaggedUpdateKwargs>("v");
    EXPECT_FALSE(*a == *b);
    b->update_kwargs = a->update_kwargs;
    b->ensure_properties();
    EXPECT_TRUE(*a == *b);
}

TEST(ComponentEquality, HostCallbacksMayEditTheComponents) {
    // An update-dictionary comparison that empties both components' lists mid-walk.
    auto a = design(), b = design();
    auto updates = std::make_shared<TaggedUpdateKwargs>("u");
    // Runs while the comparison is walking these lists, so iterators or bare pointers into them
    // would be left dangling. References are cleared on both sides, but models and connections on
    // a alone, so the two components end up different.
    updates->on_compare = [a, b] {
        a->references.clear();
        b->references.clear();
        a->models.clear();
        a->virtual_connections.clear();
    };
    a->references[0]->update_kwargs = updates;
    b->references[0]->update_kwargs = std::make_shared<TaggedUpdateKwargs>("u");
    EXPECT_FALSE(*a == *b);
    // The callback owns a and b, while a's reference owns `updates`. Resetting it breaks that
    // ownership loop even if the comparison did not get as far as running it.
    updates->on_compare = nullptr;
}

TEST(HierarchyWalks, SharedCellsOfDeepHierarchiesAreVisitedOncePerCall) {
    // 30 levels, each placing the two cells of the level below five times each: 10^30 paths.
    auto build = [](bool filled) {
        // The structures go into the two bottom cells alone, so a filled and a hollow hierarchy
        // are alike on the 30 levels above and differ at the very bottom.
        std::shared_ptr<Component> cells[2] = {component("c0"), component("c1")};
        if (filled) {
            cells[0]->structures[{1, 0}].push_back(box(0, 0, 1, 1));
            cells[1]->structures[{1, 0}].push_back(box(0, 0, 2, 2));
        }
        for (int level = 1; level <= 30; ++level) {
            // Both parents are completed before they replace `cells`, because each of them places
            // the two cells of the level below.
            std::shared_ptr<Component> next[2] = {component(level_name('a', level)),
                                                  component(level_name('b', level))};
            for (auto& parent : next)
                for (int i = 0; i < 10; ++i) parent->references.push_back(reference(cells[i % 2], {i * 10, 0}));
            cells[0] = next[0];
            cells[1] = next[1];
        }
        // The returned cell reaches 61 distinct cells: itself, two on each of the 29 levels under
        // it and the two at the bottom. A walk that remembers visited cells handles those few,
        // while one that follows each path would not finish in practice.
        return cells[0];
    };
    auto a = build(true), b = build(true);
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(a->detect_dependency_cycle());
    auto hollow = build(false);
    // An empty result is the demanding case, since no structure turns up to end the walk early and
    // the bottom cells have to be reached.
    EXPECT_TRUE(hollow->is_empty(false));
    EXPECT_FALSE(*hollow == *a);
}

TEST(ComponentEquality, ReferenceCyclesEndTheComparison) {
    // Components placing themselves, directly or through another, compared with equal twins
    // built apart: the walk ends and still finds a difference anywhere on the cycle.
    struct Case {
        // `mutual` chooses between two components that place each other and one that places
        // itself. In the second case `top` and `below` are the same object.
        const char* what;
        bool mutual;
        std::function<void(Component& top, Component& below)> change;
        bool equal;
    };
    const Case cases[] = {
        {"self, unchanged", false, [](Component&, Component&) {}, true},
        {"self, structure", false, [](Component& c, Component&) { c.structures[{1, 0}].push_back(box(0, 0, 1, 1)); },
         false},
        {"mutual, unchanged", true, [](Component&, Component&) {}, true},
        {"mutual, placement below", true, [](Component&, Component& below) { below.references[0]->origin = {1, 0}; },
         false},
        {"mutual, port below", true, [](Component&, Component& below) { below.ports["P"] = port(); }, false},
    };
    for (const Case& k : cases) {
        auto build = [&](bool changed) {
            auto top = component("top");
            auto below = k.mutual ? component("below") : top;
            top->references.push_back(reference(below, {0, 100}));
            if (k.mutual) below->references.push_back(reference(top, {100, 0}));
            if (changed) k.change(*top, *below);
            return std::make_pair(top, below);
        };
        // a stays as built, and b carries the edit of the case.
        auto [a, a_below] = build(false);
        auto [b, b_below] = build(true);
        // Following the placements leads back to a pair whose comparison is still open. Such a
        // repeat must neither recurse again nor count as a difference, or the unchanged twins
        // could not come out equal.
        EXPECT_EQ(*a == *b, k.equal) << k.what;
        EXPECT_EQ(*b == *a, k.equal) << k.what;
        // Enters the same cycle through a placement instead of a component, so the walk must also
        // end when it starts from a reference.
        EXPECT_EQ(*a->references[0] == *b->references[0], k.equal) << k.what;
        // Components and references own each other here through shared pointers, so a cycle would
        // outlive the test. For a self-placing component the same list is cleared twice, which has
        // no further effect.
        for (auto* c : {a.get(), a_below.get(), b.get(), b_below.get()}) c->references.clear();  // release the cycles
    }
}

}  // namespace test_component_equality
