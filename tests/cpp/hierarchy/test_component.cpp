/*
 * Checks the basic behaviour of layer keys and components: hashing and ordering, printed forms,
 * identifiers, what counts as empty, and the release of a very deep hierarchy. Each test builds
 * its own objects, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "component_test_support.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"

namespace test_component {

using namespace velt;
using namespace hierarchy_test;

// Expected values computed with Python integers masked to 64 bits:
// L ^ ((D + 0x517cc1b727220a95 + (L << 6) + (L >> 2)) mod 2^64).
TEST(Layer, HashCombinesLayerAndDatatype) {
    struct Case {
        Layer layer;
        uint64_t hash;
    };
    // For {1, 0} the shifts give 64 and 0, the sum ends in 0ad5, and the XOR with 1 makes it 0ad4.
    // The rows with 4294967295 need the layer widened to 64 bits before the shift by 6, or its top
    // bits would be lost.
    const Case cases[] = {
        {{0, 0}, 0x517cc1b727220a95ull},
        {{1, 0}, 0x517cc1b727220ad4ull},
        {{0, 1}, 0x517cc1b727220a96ull},
        {{12, 34}, 0x517cc1b727220db6ull},
        {{4294967295u, 0}, 0x517cc1f798ddf5abull},
        {{4294967295u, 4294967295u}, 0x517cc1f898ddf5acull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(layer_hash(c.layer), c.hash) << c.layer.layer << "/" << c.layer.datatype;
        EXPECT_EQ(LayerHash{}(c.layer), size_t(c.hash));
    }
    LayerSet set{{1, 0}, {0, 1}, {1, 0}};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(Layer({1, 5}) < Layer({2, 0}));
    EXPECT_TRUE(Layer({2, 0}) < Layer({2, 1}));
    EXPECT_FALSE(Layer({4294967295u, 0}) < Layer({1, 0}));  // unsigned comparison
}

// Quotes inside a name are printed as they are, without escaping, so the text is not meant to be
// parsed back.
TEST(Component, TextForms) {
    auto tech = technology();
    Component named("ring \"a\"", tech);
    EXPECT_EQ(named.to_string(false), "Component \"ring \"a\"\"");
    EXPECT_EQ(named.to_string(true), "Component(name=\"ring \"a\"\", technology=" + tech->to_string(true) + ")");
    Component unnamed("", tech);
    EXPECT_EQ(unnamed.to_string(false), "Unnamed Component");
    EXPECT_EQ(unnamed.to_string(true), "Component(name=\"\", technology=" + tech->to_string(true) + ")");
}

TEST(Component, IdStringPrefersTheExternalIdentifier) {
    auto c = component();
    const std::string id = c->id_string();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(c->id_string(), id);
    // The external identifier hides the generated one without replacing it: once cleared, the same
    // 36 characters must return.
    c->pda_id = "external";
    EXPECT_EQ(c->id_string(), "external");
    c->pda_id.clear();
    EXPECT_EQ(c->id_string(), id);
}

TEST(Component, EmptinessAndCounts) {
    auto c = component();
    EXPECT_TRUE(c->is_empty(true));
    // Indexing alone creates a layer entry with an empty list, which must not make the component
    // count as non-empty.
    c->structures[{1, 0}];
    c->labels[{2, 0}];
    EXPECT_TRUE(c->is_empty(true));
    c->ports["P0"] = port();
    // The flag decides whether ports and terminals count as content: with false, a component
    // holding just a port is still empty.
    EXPECT_TRUE(c->is_empty(false));
    EXPECT_FALSE(c->is_empty(true));
    c->ports.clear();
    c->terminals["T0"] = std::make_shared<Terminal>(Layer{1, 0}, box(0, 0, 1, 1));
    EXPECT_TRUE(c->is_empty(false));
    EXPECT_FALSE(c->is_empty(true));

    // References to empty components, or to components holding only ports, are empty.
    auto only_port = component("p");
    only_port->ports["P0"] = port();
    auto parent = component("parent");
    parent->references.push_back(reference(component("e")));
    parent->references.push_back(reference(only_port));
    parent->references.push_back(reference(nullptr));
    EXPECT_TRUE(parent->is_empty(true));
    EXPECT_EQ(parent->structure_count(), 0u);

    Hierarchy h;
    EXPECT_FALSE(h.top->is_empty(false));
    EXPECT_EQ(h.top->structure_count(), 0u);  // references are not counted
    // The rectangle, the triangle and the terminal's pad, which counts because it is also listed
    // under layer (3, 0).
    EXPECT_EQ(h.leaf->structure_count(), 3u);
    EXPECT_EQ(h.leaf->label_count(), 1u);
}

// A chain of components, each placed only by the one before (as a layout file may hold), is
// freed without one nested destructor call per link.
TEST(Component, LongChainIsFreedWithoutDeepRecursion) {
    auto top = std::make_shared<Component>("C0", nullptr);
    Component* last = top.get();
    for (int i = 1; i < 500000; ++i) {
        auto child = std::make_shared<Component>("C" + std::to_string(i), nullptr);
        // Taken before the move, which leaves child null. The raw pointer stays valid because the
        // new reference, owned by the previous link, keeps the component alive.
        Component* next = child.get();
        last->references.push_back(std::make_shared<Reference>(std::move(child)));
        last = next;
    }
    // Drops the sole owner of the first link, which sets off the release of the whole chain; a
    // nested call per link could exhaust the stack here.
    top.reset();
    SUCCEED();
}

}  // namespace test_component
