#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "hierarchy/export_preparation.h"

namespace test_component_dependencies {

using namespace velt;
using namespace hierarchy_test;

namespace {

// Components by name, with references given as "A>B" edges in order.
std::map<std::string, std::shared_ptr<Component>> graph(const std::vector<std::string>& names,
                                                         const std::vector<std::string>& edges) {
    std::map<std::string, std::shared_ptr<Component>> result;
    for (const auto& name : names) result[name] = component(name);
    for (const auto& edge : edges) {
        const auto split = edge.find('>');
        result[edge.substr(0, split)]->references.push_back(reference(result[edge.substr(split + 1)]));
    }
    return result;
}

std::vector<std::string> names_of(const DependencySet& set) {
    std::vector<std::string> names;
    for (const auto& entry : set) names.push_back(entry.second->name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::pair<Layer, size_t>> layout(const StructureMap& map) {
    std::vector<std::pair<Layer, size_t>> result;
    for (const auto& [layer, list] : map) result.emplace_back(layer, list.size());
    return result;
}

// The cycle search exactly as its definition reads, without memo: the component when it is its
// own dependency, else the first result of the search below each placed component in order.
std::shared_ptr<Component> literal_cycle_search(const std::shared_ptr<Component>& c) {
    if (c->dependencies().count(c.get())) return c;
    std::vector<const Component*> visited;
    for (const auto& r : c->references) {
        if (!r->component || std::count(visited.begin(), visited.end(), r->component.get())) continue;
        if (auto found = literal_cycle_search(r->component)) return found;
        visited.push_back(r->component.get());
    }
    return nullptr;
}

// Seven components "0" to "6" with mostly downward references, a few back up to make cycles.
// The caller clears the references to release the cycles.
std::vector<std::shared_ptr<Component>> random_hierarchy(std::mt19937& random) {
    std::vector<std::shared_ptr<Component>> cells;
    for (int i = 0; i < 7; ++i) cells.push_back(component(std::to_string(i)));
    for (int i = 0; i < 7; ++i)
        for (int k = 0; k < 3; ++k) {
            const int target = int(random() % 7);
            if (target > i || random() % 8 == 0) cells[i]->references.push_back(reference(cells[target]));
        }
    return cells;
}

}  // namespace

TEST(Dependencies, SetsAndCycles) {
    struct Case {
        std::vector<std::string> edges;
        std::vector<std::string> dependencies;  // of A, sorted
        std::string cycle;                      // found from A, "" for none
    };
    const Case cases[] = {
        {{}, {}, ""},
        {{"A>B", "B>C"}, {"B", "C"}, ""},
        {{"A>B", "A>B", "A>C", "C>B"}, {"B", "C"}, ""},       // placed twice: once in the set
        {{"A>A"}, {"A"}, "A"},                                // placing itself
        {{"A>B", "B>C", "C>B"}, {"B", "C"}, "B"},             // A is not on the cycle
        {{"A>C", "A>B", "B>D", "D>B"}, {"B", "C", "D"}, "B"}, // the first cycle in reference order
        {{"A>B", "B>C", "C>A"}, {"A", "B", "C"}, "A"},
    };
    for (const Case& k : cases) {
        auto g = graph({"A", "B", "C", "D"}, k.edges);
        EXPECT_EQ(names_of(g["A"]->dependencies()), k.dependencies) << k.edges.size();
        auto cycle = g["A"]->detect_dependency_cycle();
        EXPECT_EQ(cycle ? cycle->name : "", k.cycle);
    }
    // A reference without a component is passed over.
    auto lone = component("lone");
    lone->references.push_back(reference(nullptr));
    EXPECT_TRUE(lone->dependencies().empty());
    EXPECT_FALSE(lone->detect_dependency_cycle());
}

TEST(Dependencies, CycleSearchAgreesWithItsDefinitionOnRandomHierarchies) {
    std::mt19937 random(16);
    for (int trial = 0; trial < 300; ++trial) {
        const auto cells = random_hierarchy(random);
        for (const auto& c : cells) {
            auto expected = literal_cycle_search(c);
            EXPECT_EQ(c->detect_dependency_cycle(), expected) << trial << " " << c->name;
        }
        for (const auto& c : cells) c->references.clear();  // release the cycles
    }
}

TEST(Dependencies, CycleSearchBelowADeepChain) {
    // Every component stays held by the list, so that releasing the chain does not recurse.
    constexpr size_t length = 200000;
    std::vector<std::shared_ptr<Component>> chain;
    for (size_t k = 0; k < length; ++k) chain.push_back(component("c" + std::to_string(k)));
    for (size_t k = 0; k + 1 < length; ++k) chain[k]->references.push_back(reference(chain[k + 1]));
    EXPECT_FALSE(chain.front()->detect_dependency_cycle());
    auto g = graph({"X", "Y"}, {"X>Y", "Y>X"});
    chain.back()->references.push_back(reference(g["X"]));
    EXPECT_EQ(chain.front()->detect_dependency_cycle(), g["X"]);
    g["X"]->references.clear();
}

namespace {

// The dependency order as its definition reads: each placed component not yet listed, then
// what it places, depth first in reference order.
void literal_order(const Component& c, std::vector<const Component*>& out) {
    for (const auto& r : c.references) {
        if (!r->component || std::count(out.begin(), out.end(), r->component.get())) continue;
        out.push_back(r->component.get());
        literal_order(*r->component, out);
    }
}

}  // namespace

TEST(Dependencies, OrderedListIsTheSetInDepthFirstReferenceOrder) {
    std::mt19937 random(17);
    for (int trial = 0; trial < 200; ++trial) {
        const auto cells = random_hierarchy(random);
        for (const auto& c : cells) {
            std::vector<const Component*> expected;
            literal_order(*c, expected);
            const auto ordered = ordered_dependencies(*c);
            std::vector<const Component*> listed;
            for (const auto& d : ordered) listed.push_back(d.get());
            EXPECT_EQ(listed, expected) << trial << " " << c->name;
            const DependencySet set = c->dependencies();
            EXPECT_EQ(set.size(), ordered.size());
            for (const auto& d : ordered) EXPECT_EQ(set.count(d.get()), 1u);
        }
        for (const auto& c : cells) c->references.clear();
    }
}

TEST(Dependencies, DeepChainDoesNotExhaustTheStack) {
    // One component per level; the chain is taken apart from the top so that releasing it does
    // not recurse either.
    constexpr size_t levels = 300000;
    std::vector<std::shared_ptr<Component>> chain;
    chain.reserve(levels);
    for (size_t i = 0; i < levels; ++i) {
        chain.push_back(std::make_shared<Component>("c", nullptr));
        if (i) chain[i - 1]->references.push_back(reference(chain[i]));
    }
    EXPECT_EQ(chain[0]->dependencies().size(), levels - 1);
    const auto ordered = ordered_dependencies(*chain[0]);
    ASSERT_EQ(ordered.size(), levels - 1);
    EXPECT_EQ(ordered.back(), chain.back());
    for (auto& c : chain) c->references.clear();
}

TEST(Dependencies, EmptinessThroughCyclesAndSharedCells) {
    auto g = graph({"A", "B", "C"}, {"A>B", "B>A", "A>C"});
    EXPECT_TRUE(g["A"]->is_empty(false));
    EXPECT_TRUE(reference(g["B"])->is_empty());
    g["C"]->labels[{1, 0}].push_back(label("x", {0, 0}));
    EXPECT_FALSE(g["A"]->is_empty(false));
    EXPECT_FALSE(g["B"]->is_empty(false));
    // Entries with empty lists do not count.
    auto hollow = component("hollow");
    hollow->structures[{1, 0}];
    EXPECT_TRUE(hollow->is_empty(true));
}

TEST(Layers, UnionOverTheHierarchyWithEmptyEntries) {
    auto g = graph({"A", "B"}, {"A>B"});
    g["A"]->structures[{1, 0}].push_back(box(0, 0, 1, 1));
    g["A"]->labels[{9, 9}];
    g["B"]->structures[{2, 0}];
    g["B"]->labels[{3, 0}].push_back(label("x", {0, 0}));
    EXPECT_EQ(g["A"]->layers(true, true), (LayerSet{{1, 0}, {9, 9}, {2, 0}, {3, 0}}));
    EXPECT_EQ(g["A"]->layers(true, false), (LayerSet{{1, 0}, {2, 0}}));
    EXPECT_EQ(g["A"]->layers(false, true), (LayerSet{{9, 9}, {3, 0}}));
    EXPECT_EQ(g["B"]->layers(true, true), (LayerSet{{2, 0}, {3, 0}}));
}

TEST(Layers, Filters) {
    struct Case {
        LayerSet layers;
        bool keep;
        std::vector<std::pair<Layer, size_t>> left;
    };
    const Case cases[] = {
        {{{1, 0}}, true, {{{1, 0}, 1}}},
        {{{1, 0}}, false, {{{2, 0}, 2}, {{3, 0}, 0}}},
        {{}, true, {}},
        {{}, false, {{{1, 0}, 1}, {{2, 0}, 2}, {{3, 0}, 0}}},
    };
    for (const Case& k : cases) {
        auto g = graph({"A", "B"}, {"A>B"});
        for (auto& c : {g["A"], g["B"]}) {
            c->structures[{1, 0}].push_back(box(0, 0, 1, 1));
            c->structures[{2, 0}] = {box(0, 0, 2, 2), box(0, 0, 3, 3)};
            c->structures[{3, 0}];
            c->labels[{1, 0}].push_back(label("x", {0, 0}));
        }
        g["A"]->filter_layers(k.layers, k.keep, false);
        EXPECT_EQ(layout(g["A"]->structures), k.left);
        EXPECT_EQ(g["B"]->structures.size(), 3u);  // dependencies only when asked
        EXPECT_EQ(g["A"]->labels.size(), 1u);      // labels have their own filter
        g["A"]->filter_layers(k.layers, k.keep, true);
        EXPECT_EQ(layout(g["B"]->structures), k.left);
        g["A"]->filter_label_layers(k.layers, k.keep, true);
        EXPECT_EQ(g["B"]->labels.size(), (k.layers.empty() ? !k.keep : k.keep) ? 1u : 0u);
    }
}

TEST(Layers, RemapMovesEachLayerOnceAndMergesInSourceOrder) {
    auto one = box(0, 0, 1, 1), two = box(0, 0, 2, 2), three = box(0, 0, 3, 3);
    auto c = component("c");
    c->structures[{1, 0}] = {one};
    c->structures[{2, 0}] = {two, three};
    c->remap_layers({{{1, 0}, {2, 0}}}, false);
    ASSERT_EQ(c->structures.size(), 1u);
    EXPECT_EQ(c->structures[L(2, 0)], (std::vector<std::shared_ptr<Structure>>{one, two, three}));

    // A onto B and B onto C: no chaining.
    c->structures = {{{1, 0}, {one}}, {{2, 0}, {two}}};
    c->remap_layers({{{1, 0}, {2, 0}}, {{2, 0}, {3, 0}}}, false);
    EXPECT_EQ(c->structures[L(2, 0)], (std::vector<std::shared_ptr<Structure>>{one}));
    EXPECT_EQ(c->structures[L(3, 0)], (std::vector<std::shared_ptr<Structure>>{two}));
    EXPECT_EQ(c->structures.size(), 2u);

    // Sources later in layer order follow earlier ones, whatever the map says.
    c->structures = {{{5, 0}, {one}}, {{1, 0}, {two}}, {{3, 0}, {three}}};
    c->remap_layers({{{5, 0}, {3, 0}}, {{1, 0}, {3, 0}}}, false);
    EXPECT_EQ(c->structures[L(3, 0)], (std::vector<std::shared_ptr<Structure>>{two, three, one}));

    auto text = label("t", {0, 0});
    c->labels[{1, 0}] = {text};
    c->remap_label_layers({{{1, 0}, {7, 0}}}, false);
    EXPECT_EQ(c->labels.count(L(1, 0)), 0u);
    EXPECT_EQ(c->labels[L(7, 0)].front(), text);
}

TEST(Layers, ExchangeWithDependenciesEditsEveryComponentOnce) {
    // Deep, shared and cyclic: A > B > C, A > C, C > A.
    auto g = graph({"A", "B", "C"}, {"A>B", "B>C", "A>C", "C>A"});
    std::map<std::string, std::pair<std::shared_ptr<Structure>, std::shared_ptr<Structure>>> contents;
    for (auto& [name, c] : g) {
        contents[name] = {box(0, 0, 1, 1), box(0, 0, 2, 2)};
        c->structures[{1, 0}] = {contents[name].first};
        c->structures[{2, 0}] = {contents[name].second};
    }
    g["A"]->remap_layers({{{1, 0}, {2, 0}}, {{2, 0}, {1, 0}}}, true);
    for (auto& [name, c] : g) {
        EXPECT_EQ(c->structures[L(2, 0)].front(), contents[name].first) << name;
        EXPECT_EQ(c->structures[L(1, 0)].front(), contents[name].second) << name;
    }
}

TEST(Layers, ReplaceTechnologyByIdentity) {
    auto g = graph({"A", "B", "C"}, {"A>B", "B>C"});
    auto shared = g["B"]->technology;
    g["C"]->technology = shared;
    auto replacement = technology();
    // An equal but distinct technology is not the old one.
    auto lookalike = technology();
    g["A"]->replace_technology(replacement, lookalike);
    EXPECT_EQ(g["B"]->technology, shared);
    // A holds another technology: left alone, while its dependencies holding the old one change.
    auto a_technology = g["A"]->technology;
    g["A"]->replace_technology(replacement, shared);
    EXPECT_EQ(g["A"]->technology, a_technology);
    EXPECT_EQ(g["B"]->technology, replacement);
    EXPECT_EQ(g["C"]->technology, replacement);
    // No old technology: everything is replaced.
    auto other = technology();
    g["A"]->replace_technology(other, nullptr);
    for (auto& [name, c] : g) EXPECT_EQ(c->technology, other) << name;
}

}  // namespace test_component_dependencies
