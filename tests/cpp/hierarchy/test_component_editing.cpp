/*
 * Checks what happens to a component's maps and lists when ports, terminals, models, structures,
 * labels and references are added, renamed or removed. A test builds its component from shared
 * factories, edits it through the component's methods and then reads the public containers
 * directly. Later steps in a test start from the state left by earlier ones, so moving or dropping
 * a step changes what the following expectations mean. Shared pointers are compared by address,
 * which shows that the very same object was kept, moved or replaced.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "hierarchy/component.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"

namespace test_component_editing {

using namespace velt;
using namespace hierarchy_test;

namespace {

// Gives a new object on each call, so address checks can tell two of these ports apart although
// their contents match.
std::shared_ptr<Port3D> fiber_port() {
    return std::make_shared<Port3D>(std::array<int64_t, 3>{0, 0, 0}, std::array<double, 3>{0, 0, -1},
                                     std::make_shared<FiberMode>());
}

// The terminal's own layer is (5, 0) whatever layer a test later passes to add_terminal, so the
// two can differ. `x` shifts the 10 by 10 pad: x = 100 gives the box from (100, 0) to (110, 10).
std::shared_ptr<Terminal> pad_terminal(int64_t x = 0) {
    return std::make_shared<Terminal>(L(5, 0), box(x, 0, x + 10, 10));
}

// Keys come out in the map's iteration order, which the expected lists take to be sorted: models
// stored as Model, Model1, Lumped, Model2 are expected as Lumped, Model, Model1, Model2.
std::vector<std::string> names_of(const auto& map) {
    std::vector<std::string> result;
    for (const auto& [name, value] : map) result.push_back(name);
    return result;
}

// A null reference marks a terminal of the component itself, and the empty last field means that
// no port is involved. Renames depend on both: a member with a reference or a port keeps its
// terminal name.
VirtualNetMember own(const std::string& terminal) { return {nullptr, terminal, 0, ""}; }

}  // namespace

TEST(ComponentEditing, PlanarAnd3DPortsShareOneNamespace) {
    auto c = component();
    auto planar = port();
    auto fiber = fiber_port();
    c->add_port(planar, "A");
    // The name is held by a planar port in the other map. That port has to leave `ports`, or one
    // name would stand for two ports; the next add checks the same in the other direction.
    c->add_port3d(fiber, "A");
    EXPECT_TRUE(c->ports.empty());
    EXPECT_EQ(c->ports3d.at("A"), fiber);
    c->add_port(planar, "A");
    EXPECT_TRUE(c->ports3d.empty());
    EXPECT_EQ(c->ports.at("A"), planar);
    auto other = port({100, 0});
    c->add_port(other, "A");  // replaces
    EXPECT_EQ(c->ports.at("A"), other);
}

// Automatic port names count from the ports of the class, planar and 3D optical ports together.
TEST(ComponentEditing, AutomaticPortNames) {
    // The three lists hold the names already present, by kind. With `add_fiber` set,
    // `add_electrical` is not looked at; otherwise it picks between the E and the P series.
    struct Case {
        const char* what;
        std::vector<std::string> planar_optical, planar_electrical, fiber;
        bool add_fiber, add_electrical;
        std::string expected;
    };
    // The first number tried is the count of ports of the wanted kind, and it rises until the name
    // is free in both maps. With P0 and P2 the count is 2 and P2 is taken, so P3 results and the
    // gap at P1 stays. With an optical P0 and an electrical P1 the count is 1 and P1 is taken,
    // which gives P2.
    const Case cases[] = {
        {"empty", {}, {}, {}, false, false, "P0"},
        {"3D P0 only: the next planar port", {}, {}, {"P0"}, false, false, "P1"},
        {"3D P0 only: an electrical port", {}, {}, {"P0"}, false, true, "E0"},
        {"P0 and P2: n starts at 2", {"P0", "P2"}, {}, {}, false, false, "P3"},
        {"P0, P1 and a fiber port", {"P0", "P1"}, {}, {"X"}, false, false, "P3"},
        {"P0, P1 and a fiber port: next 3D port", {"P0", "P1"}, {}, {"X"}, true, false, "P3"},
        {"electrical ports do not count for optical names", {}, {"E0", "E1"}, {}, false, false, "P0"},
        {"an electrical port named P1 takes the name", {"P0"}, {"P1"}, {}, false, false, "P2"},
        {"electrical numbering", {"P0"}, {"E0", "E5"}, {}, false, true, "E2"},
    };
    for (const Case& c : cases) {
        auto target = component();
        for (const auto& n : c.planar_optical) target->add_port(port(), n);
        for (const auto& n : c.planar_electrical) target->add_port(port({0, 0}, 0, port_spec(500, true)), n);
        for (const auto& n : c.fiber) target->add_port3d(fiber_port(), n);
        // Both calls also store the port under the name they choose. The count check below needs
        // that, and its sum of 1 shows that the name sits in just one of the two maps.
        std::string name = c.add_fiber ? target->new_port3d_name(fiber_port())
                                       : target->new_port_name(port({0, 0}, 0, port_spec(500, c.add_electrical)));
        EXPECT_EQ(name, c.expected) << c.what;
        EXPECT_TRUE(target->ports.count(name) + target->ports3d.count(name) == 1) << c.what;
    }
}

// Naming many ports in a row from kept counts gives the names that naming each one alone gives.
TEST(ComponentEditing, PortNamesFromKeptCounts) {
    // P0, P2, P3 and E1 are optical ports here, whatever the letter, and the 3D port P5 brings the
    // optical count to 5. E0 is the single electrical port. The names P5 and E1 therefore block
    // the first number that each series tries.
    const auto build = [] {
        auto target = component();
        for (const char* n : {"P0", "P2", "P3", "E1"}) target->add_port(port(), n);
        target->add_port(port({0, 0}, 0, port_spec(500, true)), "E0");
        target->add_port3d(fiber_port(), "P5");
        return target;
    };
    auto one_by_one = build(), kept = build();
    // Counted once, then brought up to date by new_port_name for each port it adds. Ports added
    // without passing these counts along would leave them behind the real numbers.
    PortCounts counts = kept->port_counts();
    EXPECT_EQ(counts.optical, 5u);
    EXPECT_EQ(counts.electrical, 1u);
    // The names come out as P6, E2, P7, P8, E3, P9, E4, P10. The first optical try is P5 and the
    // first electrical one is E1, both taken; the counts end at 10 and 4.
    for (bool electrical : {false, true, false, false, true, false, true, false}) {
        const auto next = [electrical] { return port({0, 0}, 0, port_spec(500, electrical)); };
        EXPECT_EQ(kept->new_port_name(next(), counts), one_by_one->new_port_name(next())) << electrical;
    }
    EXPECT_EQ(names_of(kept->ports), names_of(one_by_one->ports));
    EXPECT_EQ(counts.optical, kept->count_ports(false));
    EXPECT_EQ(counts.electrical, kept->count_ports(true));
}

TEST(ComponentEditing, AutomaticTerminalAndModelNames) {
    auto c = component();
    c->add_terminal(pad_terminal(), "T1", false, {});
    EXPECT_EQ(c->new_terminal_name(pad_terminal(), false, {}), "T2");  // starts at 1, T1 taken
    // Two terminals exist, so T2 is tried first and found taken. The flag also places the pad's
    // structure on (5, 1), although the terminal itself names (5, 0).
    EXPECT_EQ(c->new_terminal_name(pad_terminal(), true, {5, 1}), "T3");
    // Has to stop the test on failure: indexing a missing layer would insert an empty list, and
    // reading its element 0 would be out of bounds.
    ASSERT_EQ(c->structures.count(L(5, 1)), 1u);
    EXPECT_EQ(c->structures[L(5, 1)][0], c->terminals["T3"]->structure);

    // Models built without a name get Model, then Model1 and Model2 as names fill up, while Lumped
    // is free and used as given. The flags make a model the active optical or electrical one;
    // false leaves the active name alone, so Model and Model1 are still active after the later
    // calls.
    auto first = std::make_shared<NamedModel>();
    EXPECT_EQ(c->new_model_name(first, true, false), "Model");
    EXPECT_EQ(c->new_model_name(std::make_shared<NamedModel>(), false, true), "Model1");
    EXPECT_EQ(c->new_model_name(std::make_shared<NamedModel>("Lumped"), false, false), "Lumped");
    EXPECT_EQ(c->new_model_name(std::make_shared<NamedModel>(), false, false), "Model2");
    EXPECT_EQ(c->active_optical_model_name, "Model");
    EXPECT_EQ(c->active_electrical_model_name, "Model1");
    EXPECT_EQ(names_of(c->models), (std::vector<std::string>{"Lumped", "Model", "Model1", "Model2"}));
}

TEST(ComponentEditing, TerminalsWithStructures) {
    auto c = component();
    auto a = pad_terminal(0);
    auto b = pad_terminal(100);
    c->add_terminal(a, "T", true, {5, 0});
    EXPECT_EQ(c->structures[L(5, 0)], (std::vector<std::shared_ptr<Structure>>{a->structure}));
    // Replacing with add_structure swaps the layout structure too.
    c->add_terminal(b, "T", true, {6, 0});
    // Absence is checked with count because operator[] would insert the layer and upset the size
    // check further down.
    EXPECT_EQ(c->structures.count(L(5, 0)), 0u);
    EXPECT_EQ(c->structures[L(6, 0)], (std::vector<std::shared_ptr<Structure>>{b->structure}));
    // Replacing without it leaves the layout alone.
    c->add_terminal(a, "T", false, {5, 0});
    EXPECT_EQ(c->terminals["T"], a);
    EXPECT_EQ(c->structures.size(), 1u);
    // A terminal without a structure adds nothing.
    c->add_terminal(std::make_shared<Terminal>(L(1, 0), nullptr), "bare", true, {7, 0});
    EXPECT_EQ(c->structures.count(L(7, 0)), 0u);

    // T now holds a, while layer (6, 0) still carries b's structure from the replacement before.
    c->remove_terminal("T", false);
    EXPECT_EQ(c->structures[L(6, 0)].size(), 1u);
    c->add_terminal(b, "T", false, {});
    // The structure of b is found on (6, 0), a layer that neither the last add nor the terminal
    // names, so the search goes by object. The emptied layer entry goes with it.
    c->remove_terminal("T", true);
    EXPECT_EQ(c->structures.count(L(6, 0)), 0u);
    c->remove_terminal("absent", true);
    EXPECT_EQ(names_of(c->terminals), (std::vector<std::string>{"bare"}));
}

TEST(ComponentEditing, ModelRemovalAndRenames) {
    auto c = component();
    auto m0 = std::make_shared<NamedModel>();
    auto m1 = std::make_shared<NamedModel>();
    c->add_model(m0, "a", true, true);
    c->add_model(m1, "b", false, false);
    // Both active names were set to a by the first add. Moving the electrical one to b means that
    // removing a must clear one name and leave the other.
    c->active_electrical_model_name = "b";
    c->remove_model("a");
    EXPECT_EQ(c->active_optical_model_name, "");
    EXPECT_EQ(c->active_electrical_model_name, "b");

    c->add_model(m0, "a", true, false);
    // The active optical name follows the model m0 to its new key instead of staying on a, which
    // now belongs to m1.
    c->rename_model("a", "b");  // taken: swap
    EXPECT_EQ(c->models["a"], m1);
    EXPECT_EQ(c->models["b"], m0);
    EXPECT_EQ(c->active_optical_model_name, "b");
    c->rename_model("b", "c");  // free: move
    EXPECT_EQ(names_of(c->models), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(c->models["c"], m0);
    // A missing model still renames a matching active name.
    c->active_electrical_model_name = "ghost";
    c->rename_model("ghost", "spirit");
    EXPECT_EQ(c->active_electrical_model_name, "spirit");
    EXPECT_EQ(c->models.size(), 2u);
}

TEST(ComponentEditing, PortRenames) {
    auto c = component();
    auto p = port();
    auto q = port({100, 0});
    auto f = fiber_port();
    c->add_port(p, "p");
    c->add_port(q, "q");
    c->add_port3d(f, "f");
    c->rename_port("p", "r");  // free
    EXPECT_EQ(c->ports["r"], p);
    c->rename_port("r", "q");  // taken in the same map: swap
    EXPECT_EQ(c->ports["r"], q);
    EXPECT_EQ(c->ports["q"], p);
    c->rename_port("q", "f");  // taken by a 3D port: the two exchange names across the maps
    EXPECT_EQ(c->ports["f"], p);
    EXPECT_EQ(c->ports3d["q"], f);
    EXPECT_EQ(c->ports.count("q") + c->ports3d.count("f"), 0u);
    c->rename_port("q", "z");  // a 3D port to a free name
    EXPECT_EQ(c->ports3d["z"], f);
    // The old name is unknown, so nothing moves and the 3D port already stored as z stays in
    // place.
    c->rename_port("absent", "z");
    EXPECT_EQ(names_of(c->ports), (std::vector<std::string>{"f", "r"}));
    EXPECT_EQ(names_of(c->ports3d), (std::vector<std::string>{"z"}));
}

TEST(ComponentEditing, TerminalRenamesFixNets) {
    auto instance = reference(component("sub"));
    // Shares the terminal name A with the component but belongs to an instance, so renaming the
    // component's own A must pass it by.
    VirtualNetMember through_instance{instance, "A", 0, ""};
    auto c = component();
    c->add_terminal(pad_terminal(), "A", false, {});
    c->add_terminal(pad_terminal(), "B", false, {});
    c->references.push_back(instance);

    // Swap: nets untouched, even small ones.
    c->virtual_nets = {{own("A"), own("B"), through_instance}, {own("A")}};
    auto a = c->terminals["A"];
    c->rename_terminal("A", "B");
    EXPECT_EQ(c->terminals["B"], a);
    EXPECT_EQ(c->virtual_nets.size(), 2u);

    // Onto a free name: A becomes C; a member that only names C through a port or an instance
    // is not the component's terminal.
    c->terminals.erase("B");
    c->add_terminal(pad_terminal(), "A", false, {});
    // The rename to C treats these four nets in turn. The first becomes C, B and the instance's A.
    // The second folds into a single C and is dropped for having fewer than two members, as is the
    // third. The fourth becomes C plus the A reached through port P0.
    c->virtual_nets = {
        {own("A"), own("B"), through_instance},
        {own("A"), own("C"), own("A")},
        {own("X")},  // names neither, but has fewer than two members
        {own("A"), VirtualNetMember{nullptr, "A", 0, "P0"}},
    };
    c->rename_terminal("A", "C");
    ASSERT_EQ(c->virtual_nets.size(), 2u);
    ASSERT_EQ(c->virtual_nets[0].size(), 3u);
    EXPECT_EQ(c->virtual_nets[0][0].terminal, "C");
    EXPECT_EQ(c->virtual_nets[0][2].terminal, "A");  // the instance's terminal keeps its name
    // Index 1 is the net given fourth above, since the two before it were dropped.
    EXPECT_EQ(c->virtual_nets[1].size(), 2u);            // the second net lost its extra members
    EXPECT_EQ(c->virtual_nets[1][0].port, "");
    EXPECT_EQ(c->virtual_nets[1][1].port, "P0");
    EXPECT_EQ(c->virtual_nets[1][0].terminal, "C");
    EXPECT_EQ(c->virtual_nets[1][1].terminal, "A");
    // A renamed to a free B in a net of A, B and an instance terminal.
    auto d = component();
    d->add_terminal(pad_terminal(), "A", false, {});
    // The net lists B although the component has no such terminal yet. The renamed A and the old B
    // merge, so A, B and the instance's A turn into B and the instance's A, which is still two
    // members and stays.
    d->virtual_nets = {{own("A"), own("B"), through_instance}};
    d->rename_terminal("A", "B");
    ASSERT_EQ(d->virtual_nets.size(), 1u);
    ASSERT_EQ(d->virtual_nets[0].size(), 2u);
    EXPECT_EQ(d->virtual_nets[0][0].terminal, "B");
    EXPECT_EQ(d->virtual_nets[0][1].reference, instance);
    d->rename_terminal("absent", "Q");
    EXPECT_EQ(names_of(d->terminals), (std::vector<std::string>{"B"}));
}

TEST(ComponentEditing, RemovalsByIdentity) {
    auto c = component();
    // s0 and s1 have equal geometry but are separate objects, and s0 is listed twice on its layer.
    // Removing s0 must take both entries and leave s1.
    auto s0 = box(0, 0, 1, 1);
    auto s1 = box(0, 0, 1, 1);
    auto s2 = box(0, 0, 2, 2);
    c->structures[L(1, 0)] = {s0, s1, s0};
    c->structures[L(2, 0)] = {s2};
    c->structures[L(3, 0)] = {};
    // A layer that does not exist: nothing is removed and no entry appears. The next call names a
    // layer that lacks s0, and the size of 3 shows that the already empty (3, 0) is left alone as
    // well.
    c->remove_structures_on_layer({s2.get()}, {9, 0});
    EXPECT_EQ(c->structures.size(), 3u);
    c->remove_structures_on_layer({s0.get()}, {2, 0});
    EXPECT_EQ(c->structures.size(), 3u);
    c->remove_structures({s0.get(), s2.get()});
    // The emptied layer and the layer that was already empty are gone.
    EXPECT_EQ(c->structures.size(), 1u);
    EXPECT_EQ(c->structures[L(1, 0)], (std::vector<std::shared_ptr<Structure>>{s1}));

    auto l0 = label("a", {0, 0});
    auto l1 = label("b", {0, 0});
    // l0 sits on two layers, so the call for (2, 0) must drop that layer and still leave l0 on (1,
    // 0).
    c->labels[L(1, 0)] = {l0, l1};
    c->labels[L(2, 0)] = {l0};
    c->remove_labels_on_layer({l0.get()}, {2, 0});
    EXPECT_EQ(c->labels.count(L(2, 0)), 0u);
    EXPECT_EQ(c->labels[L(1, 0)].size(), 2u);
    c->remove_labels({l0.get(), l1.get()});
    EXPECT_TRUE(c->labels.empty());
}

TEST(ComponentEditing, RemovingReferencesPurgesVirtualLinks) {
    auto c = component();
    auto r0 = reference(component("a"));
    auto r1 = reference(component("b"));
    auto r2 = reference(component("c"));
    c->references = {r0, r1, r2};
    // Without r0, the middle connection from r1 to r2 is the one that still has both ends.
    c->virtual_connections = {{{r0, "P0", 0}, {r1, "P0", 0}}, {{r1, "P1", 0}, {r2, "P0", 0}},
                              {{r2, "P1", 0}, {r0, "P1", 1}}};
    // Taking out r0 leaves the first net with one member, so the whole net goes. The second keeps
    // two members and the third has no r0 at all.
    c->virtual_nets = {{{r0, "T", 0, ""}, {r1, "T", 0, ""}},
                       {{r0, "T", 0, ""}, {r2, "T", 0, ""}, {nullptr, "own", 0, ""}},
                       {{r2, "T", 0, ""}, {r1, "T", 1, ""}}};
    c->remove_references({r0.get()});
    EXPECT_EQ(c->references, (std::vector<std::shared_ptr<Reference>>{r1, r2}));
    ASSERT_EQ(c->virtual_connections.size(), 1u);
    EXPECT_EQ(c->virtual_connections[0].first.port, "P1");
    ASSERT_EQ(c->virtual_nets.size(), 2u);
    EXPECT_EQ(c->virtual_nets[0].size(), 2u);  // r2 and the component's own terminal stay
    EXPECT_EQ(c->virtual_nets[0][1].terminal, "own");
}

}  // namespace test_component_editing
