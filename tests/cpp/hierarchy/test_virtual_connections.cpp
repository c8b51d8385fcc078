/*
 * Checks how a component numbers the instances of its references and how virtual connections and
 * nets name those instances. Placements builds a top component whose five references give ten
 * instances: 0 to 2 for row, 3 for single, 4 to 9 for grid. get_instance_maps turns that order
 * into a map and a list; the map then goes to the endpoint and connection checks, while the
 * by-instance methods take the numbers directly. The expected numbers depend on the order of
 * top->references.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "component_test_support.h"
#include "hierarchy/component.h"
#include "hierarchy/instances.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"

namespace test_virtual_connections {

using namespace velt;
using namespace hierarchy_test;

namespace {

std::shared_ptr<PortSpec> spec_with_modes(uint32_t modes) {
    auto spec = port_spec(500);
    // The mode count is set after the spec is built, because it is the value that validation
    // compares between two ends.
    spec->num_modes = modes;
    return spec;
}

std::shared_ptr<Port3D> fiber_port(uint32_t modes) {
    // A 3D port takes its mode count from its mode object rather than from a PortSpec, yet it is
    // compared with planar ports in the same way.
    auto mode = std::make_shared<FiberMode>();
    mode->num_modes = modes;
    return std::make_shared<Port3D>(std::array<int64_t, 3>{0, 0, 0}, std::array<double, 3>{1, 0, 0}, mode);
}

// top places, in this order: a 3x1 array of `leaf`, a reference without component, a single
// `leaf`, a 0x4 array of `leaf` and a 2x3 array of `leaf`. leaf has planar ports "A" (1 mode)
// and "B" (2 modes) and a 3D port "F" with 2 modes.
struct Placements {
    // Members are initialized in declaration order, so leaf must stay above the references built
    // from it.
    std::shared_ptr<Component> leaf = component("leaf");
    std::shared_ptr<Component> top = component("top");
    // The last three arguments are columns, rows and spacing, so the repetitions sit at x = 0, 10
    // and 20.
    std::shared_ptr<Reference> row = reference(leaf, {0, 0}, 0, 1, false, 3, 1, {10, 0});
    std::shared_ptr<Reference> missing = reference(nullptr);
    std::shared_ptr<Reference> single = reference(leaf, {0, 1000});
    // Zero columns times four rows leaves no repetition, so this reference takes no instance
    // number.
    std::shared_ptr<Reference> none = reference(leaf, {0, 2000}, 0, 1, false, 0, 4, {10, 10});
    std::shared_ptr<Reference> grid = reference(leaf, {0, 3000}, 0, 1, false, 2, 3, {10, 20});

    Placements() {
        leaf->ports["A"] = port({0, 0}, 0, spec_with_modes(1));
        leaf->ports["B"] = port({0, 0}, 0, spec_with_modes(2));
        leaf->ports3d["F"] = fiber_port(2);
        // missing and none sit between the others without leaving a gap: row ends at 2, single is
        // 3 and grid starts at 4.
        top->references = {row, missing, single, none, grid};
    }
};

}  // namespace

TEST(Instances, NumberedByReferenceThenRepetition) {
    Placements p;
    InstanceMap map;
    InstanceList list;
    p.top->get_instance_maps(map, list);
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(map.size(), 10u);
    const std::vector<std::pair<std::shared_ptr<Reference>, uint64_t>> expected{
        {p.row, 0},  {p.row, 1},  {p.row, 2},  {p.single, 0}, {p.grid, 0},
        {p.grid, 1}, {p.grid, 2}, {p.grid, 3}, {p.grid, 4},   {p.grid, 5}};
    EXPECT_EQ(list, expected);
    // The map is the inverse of the list: a reference's address and repetition index lead back to
    // the position i.
    for (uint64_t i = 0; i < list.size(); ++i) EXPECT_EQ((map.at({list[i].first.get(), list[i].second})), i);
    EXPECT_EQ(map.count({p.missing.get(), 0}), 0u);
    EXPECT_EQ(map.count({p.none.get(), 0}), 0u);

    // Keys are identities: an equal reference that is not in the list names no instance.
    auto twin = std::make_shared<Reference>(*p.single);
    EXPECT_EQ(map.count({twin.get(), 0}), 0u);

    // Both outputs are cleared first.
    auto empty = component("empty");
    // The map and the list still hold ten entries here, so finding them empty proves the clearing.
    empty->get_instance_maps(map, list);
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(list.empty());
}

// build_instances expands each repetition into a Reference of its own, in the numbering of
// get_instance_maps, and refills the map on the way.
TEST(Instances, BuildInstancesGivesSinglePlacementsWithNarrowedDictionaries) {
    Placements p;
    auto kwargs = std::make_shared<RecordingUpdateKwargs>();
    p.grid->update_kwargs = kwargs;
    p.grid->rotation = 90;
    p.grid->x_reflection = true;
    // If this entry were kept, the size checked below would be 11 instead of 10.
    InstanceMap map{{InstanceKey{nullptr, 7}, 7}};  // stale entries go
    std::vector<Reference> instances = p.top->build_instances(map);
    ASSERT_EQ(instances.size(), 10u);
    EXPECT_EQ(map.size(), 10u);
    EXPECT_EQ(map.at({p.single.get(), 0}), 3u);
    // The grid's six repetitions follow row's three and single's one, hence the offset of 4.
    for (uint64_t k = 0; k < 6; ++k) {
        const Reference& instance = instances[4 + k];
        EXPECT_EQ((map.at({p.grid.get(), k})), 4 + k);
        EXPECT_EQ(instance.component, p.leaf);
        EXPECT_EQ(instance.repetition.count(), 1u);
        // Columns run fastest: k = 3 is column 1 of row 1 and gives {10, 3020}. The rotation and
        // reflection pass to the instance but do not turn the spacing.
        EXPECT_EQ(instance.origin, (IntVec2{int64_t(10 * (k % 2)), int64_t(3000 + 20 * (k / 2))}));
        EXPECT_EQ(instance.rotation, 90);
        EXPECT_TRUE(instance.x_reflection);
        // The cast succeeds only if narrowing keeps the dynamic type. The result must be a new
        // object that recorded the repetition index, not the reference's own dictionary.
        auto narrowed = std::dynamic_pointer_cast<RecordingUpdateKwargs>(instance.update_kwargs);
        ASSERT_TRUE(narrowed);
        EXPECT_NE(narrowed, kwargs);
        EXPECT_EQ(narrowed->selected_for, int64_t(k));
    }
    EXPECT_EQ(instances[2].origin, (IntVec2{20, 0}));
}

TEST(InstanceTerminal, OrderEqualityAndHash) {
    const InstanceTerminal plain5{5, "T", "", false};
    const InstanceTerminal port0{0, "T", "P", true};
    const InstanceTerminal boundary{boundary_instance, "A", "", false};
    const InstanceTerminal plain0{0, "Z", "", false};
    // The port flag outranks the instance number: 5 without a port sorts before 0 with one.
    EXPECT_TRUE(plain5 < port0);
    EXPECT_FALSE(port0 < plain5);
    // The instance is compared before the name, so boundary comes after plain5 despite its name
    // "A", and plain0 precedes plain5 despite "Z".
    EXPECT_TRUE(plain5 < boundary);
    EXPECT_TRUE(plain0 < plain5);
    // Terminal names byte by byte, a proper prefix first; bytes above 0x7F after ASCII.
    EXPECT_TRUE((InstanceTerminal{1, "T", "", false} < InstanceTerminal{1, "T1", "", false}));
    // 0xC3 would be negative in a signed char and sort before 'z', so the comparison has to treat
    // bytes as unsigned.
    EXPECT_TRUE((InstanceTerminal{1, "z", "", false} < InstanceTerminal{1, "\xc3\xa9", "", false}));
    // Port terminals of one instance and terminal name by port name.
    EXPECT_TRUE((InstanceTerminal{0, "T", "A", true} < InstanceTerminal{0, "T", "B", true}));
    EXPECT_FALSE((InstanceTerminal{0, "T", "B", true} < InstanceTerminal{0, "T", "A", true}));

    // The port of a plain terminal is ignored; that of a port terminal is not.
    const InstanceTerminal stray{5, "T", "leftover", false};
    EXPECT_EQ(plain5, stray);
    // Neither is less than the other, which agrees with their equality; an ordered container would
    // otherwise keep equal terminals as distinct keys.
    EXPECT_FALSE(plain5 < stray);
    EXPECT_FALSE(stray < plain5);
    // Equal terminals must hash alike, or the set below could keep both.
    EXPECT_EQ(InstanceTerminalHash{}(plain5), InstanceTerminalHash{}(stray));
    EXPECT_NE((InstanceTerminal{0, "T", "A", true}), (InstanceTerminal{0, "T", "B", true}));
    // With the same empty port name, the flag alone makes two terminals differ.
    EXPECT_NE((InstanceTerminal{0, "T", "", true}), (InstanceTerminal{0, "T", "", false}));
    std::unordered_set<InstanceTerminal, InstanceTerminalHash> set{plain5, stray, port0};
    // plain5 and stray merge into one entry; port0 is the other.
    EXPECT_EQ(set.size(), 2u);
}

// The reference is judged before the port: missing has no component that could hold a port, yet
// its warning speaks of the reference.
TEST(VirtualConnections, ResolutionWarnings) {
    Placements p;
    InstanceMap map;
    InstanceList list;
    p.top->get_instance_maps(map, list);
    // It places the same leaf but is not in top->references, so the map has no key for its
    // address.
    auto outsider = reference(p.leaf);
    struct Case {
        VirtualEndpoint endpoint;
        std::string warning;  // empty: resolves
        InstancePort resolved;
    };
    // A resolved endpoint gives instance number, port name and mode count: grid's repetition 5 is
    // 4 + 5 = 9, with 1 mode for "A". Repetition 6 is one past the end of the 2x3 array. Port
    // names are case-sensitive, so "a" does not find "A".
    const std::vector<Case> cases{
        {{p.grid, "A", 5}, "", {9, "A", 1}},
        {{p.grid, "B", 2}, "", {6, "B", 2}},
        {{p.single, "F", 0}, "", {3, "F", 2}},
        {{p.grid, "A", 6}, "Virtual connection to reference #6 to 'leaf' ignored (invalid reference).", {}},
        {{outsider, "A", 0}, "Virtual connection to reference to 'leaf' ignored (invalid reference).", {}},
        {{p.missing, "A", 0}, "Virtual connection to reference to '' ignored (invalid reference).", {}},
        {{p.none, "A", 0}, "Virtual connection to reference to 'leaf' ignored (invalid reference).", {}},
        {{nullptr, "A", 0}, "Virtual connection to reference to '' ignored (invalid reference).", {}},
        {{p.grid, "a", 1}, "Virtual connection to reference #1 to 'leaf' at port 'a' ignored (port not found).", {}},
        {{p.single, "X", 0}, "Virtual connection to reference to 'leaf' at port 'X' ignored (port not found).", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        // Filled with values that no case expects, so a field left unwritten on success shows up
        // in the comparison.
        InstancePort out{99, "unset", 99};
        ErrorHandler error;
        const bool resolved = resolve_virtual_endpoint(c.endpoint, map, out, true, error);
        EXPECT_EQ(resolved, c.warning.empty());
        if (resolved) {
            EXPECT_EQ(out, c.resolved);
            EXPECT_EQ(error.level, 0);
        } else {
            EXPECT_EQ(error.warnings, std::vector<std::string>{c.warning});
            ErrorHandler quiet;
            // Passing false for the flag drops the warning but leaves the result the same.
            EXPECT_FALSE(resolve_virtual_endpoint(c.endpoint, map, out, false, quiet));
            EXPECT_EQ(quiet.level, 0);
        }
    }
}

TEST(VirtualConnections, ValidationComparesModesAfterBothEnds) {
    Placements p;
    InstanceMap map;
    InstanceList list;
    p.top->get_instance_maps(map, list);
    InstancePort first, second;

    ErrorHandler error;
    // Both ends resolve here; the mode counts 1 and 2 then stop the connection, and the warning
    // names both ends.
    EXPECT_FALSE(validate_virtual_connection({{p.grid, "A", 1}, {p.row, "B", 2}}, map, first, second, true, error));
    EXPECT_EQ(error.warnings,
              std::vector<std::string>{"Virtual connection between reference #1 to 'leaf' at port 'A' and reference "
                                       "#2 to 'leaf' at port 'B' ignored (ports with different numbers of modes)."});
    ErrorHandler single;
    // The warning is about 1 mode against 2, not about joining a planar port to a 3D one.
    EXPECT_FALSE(validate_virtual_connection({{p.single, "A", 0}, {p.single, "F", 0}}, map, first, second, true,
                                             single));
    EXPECT_EQ(single.warnings,
              std::vector<std::string>{"Virtual connection between reference to 'leaf' at port 'A' and reference to "
                                       "'leaf' at port 'F' ignored (ports with different numbers of modes)."});

    // The first failing end stops the check.
    ErrorHandler stopped;
    // Neither port exists, yet one warning is expected because the second end is not reported on.
    EXPECT_FALSE(validate_virtual_connection({{p.single, "X", 0}, {p.single, "Y", 0}}, map, first, second, true,
                                             stopped));
    EXPECT_EQ(stopped.warnings.size(), 1u);

    // Warnings are dropped once an error is held.
    ErrorHandler failed;
    failed.error("earlier");
    // The connection is still refused; the earlier error keeps its message and no warning joins
    // it.
    EXPECT_FALSE(validate_virtual_connection({{p.single, "X", 0}, {p.single, "A", 0}}, map, first, second, true,
                                             failed));
    EXPECT_TRUE(failed.warnings.empty());
    EXPECT_EQ(failed.message, "earlier");

    ErrorHandler fine;
    // B is planar and F is 3D, but both have 2 modes. Repetition 3 of grid resolves to instance 4
    // + 3 = 7.
    EXPECT_TRUE(validate_virtual_connection({{p.single, "B", 0}, {p.grid, "F", 3}}, map, first, second, true, fine));
    EXPECT_EQ(first, (InstancePort{3, "B", 2}));
    EXPECT_EQ(second, (InstancePort{7, "F", 2}));
    EXPECT_EQ(fine.level, 0);
}

TEST(VirtualConnections, AddByInstance) {
    Placements p;
    ErrorHandler error;
    // Adding checks the instance numbers but not the ports, so "missing" is stored as it stands.
    EXPECT_TRUE(p.top->add_virtual_connection_by_instance({9, "A"}, {0, "missing"}, error));
    EXPECT_EQ(error.level, 0);
    ASSERT_EQ(p.top->virtual_connections.size(), 1u);
    // The number is turned back into reference and repetition: 9 - 4 = 5 in grid, and 0 in row.
    EXPECT_EQ(p.top->virtual_connections[0].first, (VirtualEndpoint{p.grid, "A", 5}));
    EXPECT_EQ(p.top->virtual_connections[0].second, (VirtualEndpoint{p.row, "missing", 0}));

    // With ten instances, 10 is the first number out of range. It is tried at either end, and
    // UINT64_MAX covers the far limit.
    for (auto [a, b] : std::vector<std::pair<uint64_t, uint64_t>>{{10, 0}, {0, 10}, {UINT64_MAX, 3}}) {
        ErrorHandler warned;
        EXPECT_FALSE(p.top->add_virtual_connection_by_instance({a, "A"}, {b, "A"}, warned));
        EXPECT_EQ(warned.warnings, std::vector<std::string>{"Virtual connection between instances " +
                                                            std::to_string(a) + " and " + std::to_string(b) +
                                                            " is invalid for component with 10 valid instances."});
    }
    // The three refused calls stored nothing; the one entry comes from the first call.
    EXPECT_EQ(p.top->virtual_connections.size(), 1u);
}

TEST(VirtualConnections, ListingsByInstanceAndInvalidOnes) {
    Placements p;
    auto later = reference(p.leaf);
    // Bound by reference, so the entries go into the component itself.
    auto& list = p.top->virtual_connections;
    list.push_back({{p.row, "A", 1}, {p.grid, "A", 4}});     // valid
    list.push_back({{later, "A", 0}, {p.single, "A", 0}});   // reference not added yet
    list.push_back({{p.single, "A", 0}, {p.row, "Q", 0}});   // port not found
    list.push_back({{p.single, "A", 0}, {p.row, "B", 0}});   // modes differ
    list.push_back({{p.single, "F", 0}, {p.grid, "B", 5}});  // 3D and planar, both with 2 modes

    using Pair = std::pair<InstanceEndpoint, InstanceEndpoint>;
    // The connection through later is left out because it has no instance number. A missing port
    // or unequal modes do not keep a connection from this listing.
    const std::vector<Pair> by_instance{
        {{1, "A"}, {8, "A"}}, {{3, "A"}, {0, "Q"}}, {{3, "A"}, {0, "B"}}, {{3, "F"}, {9, "B"}}};
    EXPECT_EQ(p.top->virtual_connections_by_instance(), by_instance);
    std::vector<VirtualConnection> invalid = p.top->invalid_virtual_connections();
    // Five connections give four listed and three invalid: those with a missing port or unequal
    // modes appear in both results.
    ASSERT_EQ(invalid.size(), 3u);
    EXPECT_EQ(invalid[0].first, list[1].first);
    EXPECT_EQ(invalid[1].second, list[2].second);
    EXPECT_EQ(invalid[2].second, list[3].second);

    // later becomes instance 10 and its connection joins two 1-mode ports, so it enters the first
    // listing and leaves the second. Both results are thus worked out from the current references.
    p.top->references.push_back(later);
    EXPECT_EQ(p.top->virtual_connections_by_instance().size(), 5u);
    EXPECT_EQ(p.top->invalid_virtual_connections().size(), 2u);
}

TEST(VirtualConnections, Removal) {
    Placements p;
    auto& list = p.top->virtual_connections;
    const VirtualEndpoint shared{p.single, "A", 0};
    list.push_back({shared, {p.row, "A", 0}});
    list.push_back({{p.row, "A", 0}, {p.grid, "A", 0}});
    list.push_back({{p.grid, "B", 0}, shared});
    list.push_back({{p.single, "B", 0}, {p.grid, "A", 1}});  // another port, another repetition

    // Reference, port name and repetition must all agree; grid has "A" connected at repetitions 0
    // and 1, not 2.
    EXPECT_FALSE(p.top->remove_virtual_connection({p.grid, "A", 2}));
    EXPECT_FALSE(p.top->remove_virtual_connection({p.single, "a", 0}));
    // One call drops both connections that hold the endpoint, whether as first or second end.
    EXPECT_TRUE(p.top->remove_virtual_connection(shared));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, (VirtualEndpoint{p.row, "A", 0}));
    EXPECT_FALSE(p.top->remove_virtual_connection(shared));

    // 10 is beyond the last instance and simply gives false; 5 is in range, but its port "B" is in
    // no connection.
    EXPECT_FALSE(p.top->remove_virtual_connection_by_instance({10, "A"}));
    EXPECT_FALSE(p.top->remove_virtual_connection_by_instance({5, "B"}));
    EXPECT_TRUE(p.top->remove_virtual_connection_by_instance({5, "A"}));  // the grid's repetition 1
    EXPECT_EQ(list.size(), 1u);
    // Instance 4 is grid's repetition 0, the second end of the last connection left.
    EXPECT_TRUE(p.top->remove_virtual_connection_by_instance({4, "A"}));
    EXPECT_TRUE(list.empty());
}

TEST(VirtualNets, RemovalOfNetsAndMembers) {
    Placements p;
    // Members hold reference, terminal, repetition and port name; c is the one with a port, and d
    // has no reference.
    const VirtualNetMember a{p.single, "T", 0, ""}, b{p.grid, "T", 3, ""}, c{p.row, "T", 2, "A"};
    const VirtualNetMember d{nullptr, "VDD", 0, ""}, e{p.row, "T", 1, ""};
    auto& nets = p.top->virtual_nets;
    nets = {{a, b, c}, {d, a, e}, {b, e}};

    EXPECT_FALSE(p.top->remove_virtual_net_member({p.row, "T", 2, ""}));  // port name differs
    // Removes a from both nets that hold it. Two members remain in each, so no net is dropped.
    EXPECT_TRUE(p.top->remove_virtual_net_member(a));
    ASSERT_EQ(nets.size(), 3u);
    EXPECT_EQ(nets[0], (VirtualNet{b, c}));
    EXPECT_EQ(nets[1], (VirtualNet{d, e}));
    // Taking c from {b, c} leaves one member, so that whole net goes while {d, e} and {b, e} stay.
    EXPECT_TRUE(p.top->remove_virtual_net_member(c));
    ASSERT_EQ(nets.size(), 2u);  // the first net fell below two members
    EXPECT_EQ(nets[0], (VirtualNet{d, e}));
    EXPECT_FALSE(p.top->remove_virtual_net_member(c));

    nets = {{a, b, c, d}, {b, e}, {d, e}, {c, a}};
    // d is listed with repetition 0, so the same terminal at repetition 1 matches nothing.
    EXPECT_FALSE(p.top->remove_virtual_net({nullptr, "VDD", 1, ""}));
    // Unlike member removal, this erases whole nets: the first two hold b and go.
    EXPECT_TRUE(p.top->remove_virtual_net(b));
    ASSERT_EQ(nets.size(), 2u);
    EXPECT_EQ(nets[0], (VirtualNet{d, e}));
    EXPECT_EQ(nets[1], (VirtualNet{c, a}));

    EXPECT_FALSE(p.top->remove_virtual_net_by_instance(10, "T", ""));
    EXPECT_FALSE(p.top->remove_virtual_net_by_instance(2, "T", ""));  // c has a port
    // Instance 2 is row's repetition 2, which is c once the port name agrees.
    EXPECT_TRUE(p.top->remove_virtual_net_by_instance(2, "T", "A"));
    EXPECT_EQ(nets, (std::vector<VirtualNet>{{d, e}}));
    // Instance 1 is row's repetition 1, which is e, a member of the one net left.
    EXPECT_TRUE(p.top->remove_virtual_net_by_instance(1, "T", ""));
    EXPECT_TRUE(nets.empty());
}

}  // namespace test_virtual_connections
