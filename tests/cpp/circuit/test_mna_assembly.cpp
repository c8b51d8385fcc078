// Stacking MNA stamps of instances onto global nodes, and the nets of a component's netlist.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "circuit/component_mna.h"
#include "circuit/mna_assembly.h"
#include "hierarchy/netlist.h"
#include "hierarchy/reference.h"

namespace test_mna_assembly {

using namespace velt;

namespace {

// Each terminal gets a diagonal value of 1.0 per frequency and no coupling to the others. The
// result is well formed, so a test can break just the one thing it wants reported.
std::shared_ptr<MNAMatrix> stamp(const std::vector<std::string>& terminals, std::vector<double> frequencies = {1.0}) {
    auto matrix = std::make_shared<MNAMatrix>();
    matrix->frequencies = frequencies;
    for (const auto& t : terminals) {
        matrix->terminals[t] = nullptr;
        matrix->elements[{t, t}] = ElementValues(frequencies.size(), 1.0);
    }
    return matrix;
}

std::string assemble_failure(const std::vector<std::shared_ptr<MNAMatrix>>& matrices, const NodeMap& node_map) {
    ErrorHandler error;
    EXPECT_EQ(assemble_mna(matrices, node_map, {}, error), nullptr);
    return error.message;
}

}  // namespace

TEST(MNAAssembly, StackingFailuresInOrder) {
    auto a = stamp({"a"});
    NodeMap map{{{0, "a"}, "x"}, {{1, "a"}, "x"}};
    EXPECT_EQ(assemble_failure({nullptr}, map), "Null MNA matrix for instance 0.");
    EXPECT_EQ(assemble_failure({a, nullptr}, map), "Null MNA matrix for instance 1.");
    EXPECT_EQ(assemble_failure({a}, {}), "Terminal 'a' of instance 0 is missing from the node map.");
    auto stray = stamp({"a"});
    // The key names terminal b, which the matrix does not list among its terminals. Instance 0 is
    // well formed, so the report carries index 1.
    stray->elements[{"a", "b"}] = {1.0};
    EXPECT_EQ(assemble_failure({a, stray}, map), "Instance 1 has a stamp on an unregistered terminal.");
    auto short_values = stamp({"a"});
    short_values->elements[{"a", "a"}] = {};
    EXPECT_EQ(assemble_failure({a, short_values}, map), "Instance 1 MNA element ('a', 'a') has 0 values for 1 frequencies.");
    auto nan = stamp({"a"}, {std::nan("")});
    // Frequencies compare exactly, so a NaN fails already at instance 0.
    EXPECT_EQ(assemble_failure({nan, nan}, map),
              "Instance 0 frequencies differ from instance 0; all instances must share a grid.");
}

TEST(MNAAssembly, ValidationReportsInstancesBeforeBoundaryNames) {
    ErrorHandler error;
    // The entry put in beforehand shows that a refused call adds nothing: the size is still 1
    // afterwards.
    NodeMap map{{{0, "kept"}, "kept"}};
    AliasMap aliases;
    // The net has two faults: a separator in the boundary name, listed first, and an unknown
    // terminal on instance 0. The report is about the second, so the order of members in the net
    // does not decide.
    std::vector<MNANet> nets{{{no_instance, "a\x1d"}, {0, "zz"}}};
    EXPECT_FALSE(validate_net_members(nets, {{"p"}}, map, aliases, error));
    EXPECT_EQ(error.message, "A net references terminal 'zz' on reference 0, which has no such terminal.");
    EXPECT_EQ(map.size(), 1u);
    ErrorHandler second;
    EXPECT_FALSE(validate_net_members({{{no_instance, "a\x1d"}}}, {{"p"}}, map, aliases, second));
    EXPECT_EQ(second.message,
              "A boundary terminal name may not contain the group separator control character (\\x1d).");
    ErrorHandler third;
    EXPECT_FALSE(validate_net_members({{{5, "p"}}}, {{"p"}, {"p"}, {"p"}, {"p"}}, map, aliases, third));
    EXPECT_EQ(third.message, "A net refers to an invalid instance.");
}

TEST(MNAAssembly, NodeNamesAndAliases) {
    ErrorHandler error;
    NodeMap map;
    AliasMap aliases{{"out", "kept"}};
    // Net 0 has no boundary member and is named after its smallest terminal, a rather than z. Net
    // 1 has two boundary names, and IN wins over out because uppercase letters sort first; the
    // last net likewise prefers b to c.
    std::vector<MNANet> nets{{{0, "z"}, {0, "a"}}, {{1, "p"}, {no_instance, "out"}, {no_instance, "IN"}},
                             {{no_instance, ""}}, {{no_instance, "b"}, {no_instance, "c"}}};
    ASSERT_TRUE(validate_net_members(nets, {{"a", "z"}, {"p"}}, map, aliases, error));
    // The literal is in two pieces because a hex escape takes in every hex digit after it, and the
    // letter a is one. The name joins instance index, separator and terminal, so a boundary name
    // containing the separator could collide with it.
    EXPECT_EQ(map.at({0, "z"}), std::string("0\x1d" "a"));
    EXPECT_EQ(map.at({1, "p"}), "IN");
    EXPECT_EQ(map.at({no_instance, "out"}), "out");
    EXPECT_EQ(map.at({no_instance, ""}), "");
    // Entries are only added: an alias already present stays.
    EXPECT_EQ(aliases.at("out"), "kept");
    EXPECT_EQ(aliases.at("c"), "b");
    // Boundary-only nodes stamp nothing, not even alias sources.
    auto result = assemble_mna({stamp({"a", "z"}), stamp({"p"})}, map, {{"c", "b"}}, error);
    ASSERT_NE(result, nullptr);
    // Three instance terminals end on two nodes, since a and z share the first.
    EXPECT_EQ(result->terminal_names(), (std::vector<std::string>{std::string("0\x1d" "a"), "IN"}));
}

TEST(MNAAssembly, ResolvingNetlistNets) {
    Netlist netlist;
    netlist.instances.assign(2, Reference(nullptr));
    auto member = [](uint64_t instance, std::string terminal, std::string port = "") {
        InstanceTerminal t;
        t.instance = instance;
        t.terminal = std::move(terminal);
        t.port = std::move(port);
        t.port_terminal = !t.port.empty();
        return t;
    };
    // Instance 1 has no terminal x in its list, yet resolving succeeds: the member with a port is
    // left out of the terminal nodes, and the net is named from a alone.
    netlist.nets = {{member(0, "a"), member(1, "x", "P")}};
    // A terminal exposed by the netlist takes the exposed name as its node, even though it is in
    // no net.
    netlist.terminals[member(1, "b")] = "OUT";
    ErrorHandler error;
    NodeMap map;
    AliasMap aliases;
    ASSERT_TRUE(resolve_net_terminals(netlist, {{"a"}, {"b"}}, map, aliases, error));
    EXPECT_EQ(map.at({1, "b"}), "OUT");
    EXPECT_EQ(map.at({0, "a"}), std::string("0\x1d" "a"));
    ErrorHandler count;
    EXPECT_FALSE(resolve_net_terminals(netlist, {{"a"}}, map, aliases, count));
    EXPECT_EQ(count.message, "Cannot resolve terminals for an invalid netlist instance list.");
    netlist.nets = {{member(0, "a"), member(0, "a")}};
    ErrorHandler duplicate;
    EXPECT_FALSE(resolve_net_terminals(netlist, {{"a"}, {"b"}}, map, aliases, duplicate));
    EXPECT_EQ(duplicate.message, "A net contains a duplicate terminal.");
    // An empty boundary name is refused here, although validate_net_members accepts one.
    netlist.nets = {{member(0, "a"), member(boundary_instance, "")}};
    ErrorHandler empty;
    EXPECT_FALSE(resolve_net_terminals(netlist, {{"a"}, {"b"}}, map, aliases, empty));
    EXPECT_EQ(empty.message, "A net contains an empty terminal name.");
}

TEST(MNAAssembly, NullComponent) {
    ErrorHandler error;
    EXPECT_EQ(assemble_component_mna(nullptr, {}, false, nullptr, error), nullptr);
    EXPECT_EQ(error.message, "assemble_component_mna called with a null component.");
}

}  // namespace test_mna_assembly
