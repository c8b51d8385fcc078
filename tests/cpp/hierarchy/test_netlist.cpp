/*
 * Builds small component hierarchies and checks the netlists derived from them, along with the
 * texts describing ports and terminals and the adding of reference ports to a component. In the
 * netlist tests a top component receives references, pins or declared nets, build runs the
 * extraction, and the nets and messages are compared. Instances are numbered in the order of the
 * references, passing over those without a component, while boundary_instance stands for the top
 * component itself. Each build gets a new ErrorHandler, so the expected messages belong to that
 * run alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "component_test_support.h"
#include "connectivity_test_support.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"

namespace test_netlist {

using namespace velt;
using namespace hierarchy_test;

namespace {

using Warnings = std::vector<std::string>;

// Runs the extraction with default connectivity options. The warn flag governs only the optional
// warnings, such as those on dangling terminals; errors and ignored virtual connections are
// reported either way.
Netlist build(const Component& c, ErrorHandler& error, bool warn = true, bool include_virtual = true) {
    return c.get_netlist(error, warn, include_virtual, ConnectivityOptions{}, nullptr);
}

}  // namespace

TEST(Netlist, DeclaredNetsWithErrorsAreLeftOut) {
    auto top = board();
    auto placed = reference(pad());
    auto empty = std::make_shared<Reference>(nullptr);
    top->references = {empty, placed};
    // The first net gives a boundary terminal the repetition index 1, the second names a reference
    // without component, and only the third is valid. A null reference means the boundary.
    top->virtual_nets = {
        {{nullptr, "A", 1, ""}, {placed, "T", 0, ""}},
        {{empty, "T", 0, ""}, {placed, "T", 0, ""}},
        {{nullptr, "A", 0, ""}, {placed, "T", 0, "E0"}},
    };
    ErrorHandler error;
    const Netlist netlist = build(*top, error, false);
    // The message comes from the first faulty net. That net is erased further down so that the
    // error of the second one shows.
    EXPECT_EQ(error.message, "A component boundary terminal cannot have a repetition index.");
    ASSERT_EQ(netlist.virtual_nets.size(), 1u);
    // The placed reference is second in the list but has instance number 0, because the one
    // without component makes no instance. The flag is true for the terminal that belongs to port
    // E0.
    EXPECT_EQ(netlist.virtual_nets[0],
              (std::vector<InstanceTerminal>{{boundary_instance, "A", "", false}, {0, "T", "E0", true}}));

    top->virtual_nets.erase(top->virtual_nets.begin());
    ErrorHandler second;
    build(*top, second, false);
    EXPECT_EQ(second.message, "A net references a Reference that is not present in component 'top'.");

    // A virtual connection to a reference without component names an empty component.
    top->virtual_nets.clear();
    top->virtual_connections.push_back({{empty, "P0", 0}, {placed, "P0", 0}});
    ErrorHandler third;
    build(*top, third, false);
    // The warning appears although warn is false.
    EXPECT_EQ(third.warnings, (Warnings{"Virtual connection to reference to '' ignored (invalid reference)."}));
}

TEST(Netlist, DanglingTerminalsInInstanceOrderBoundaryLast) {
    auto top = board();
    // The references are named b and then a, so a list sorted by name would differ from the
    // expected instance order.
    top->references.push_back(reference(pad("b")));
    top->references.push_back(reference(pad("a"), {5000, 0}));
    draw(*top, L(1, 0), 10000, 0, 11000, 1000);
    pin(*top, "OUT", L(1, 0), 10000, 0, 10100, 100);
    ErrorHandler error;
    const Netlist netlist = build(*top, error);
    EXPECT_EQ(error.warnings,
              (Warnings{"These terminals are dangling, each forming a net with no other terminal: 'T' from reference "
                        "to 'b', 'T' from reference to 'a', 'OUT' from the component boundary."}));
    // A terminal without partner still forms a net of its own: one for each pad and one for OUT.
    EXPECT_EQ(netlist.nets.size(), 3u);

    // A declared net of two members ends the dangling of both; the boundary terminal still dangles.
    top->virtual_nets.push_back({{top->references[0], "T", 0, ""}, {top->references[1], "T", 0, ""}});
    ErrorHandler joined;
    build(*top, joined);
    EXPECT_EQ(joined.warnings,
              (Warnings{"Terminal 'OUT' from the component boundary is dangling: it forms a net with no other "
                        "terminal."}));
    // Without warnings nothing optional is said.
    ErrorHandler quiet;
    build(*top, quiet, false);
    EXPECT_EQ(quiet.level, 0);
}

// With a default technology no nets are formed, and boundary terminals are matched directly with
// reference terminals at the same place.
TEST(Netlist, UnmatchedBoundaryTerminalWithoutConductiveLayers) {
    auto top = std::make_shared<Component>("top", std::make_shared<Technology>());
    auto leaf = std::make_shared<Component>("leaf", top->technology);
    pin(*leaf, "T", L(1, 0), 0, 0, 100, 100);
    // The shift by 1000 puts T at x = 1000 to 1100, exactly under OVER, while AWAY has no
    // counterpart.
    top->references.push_back(reference(leaf, {1000, 0}));
    pin(*top, "OVER", L(1, 0), 1000, 0, 1100, 100);
    pin(*top, "AWAY", L(1, 0), -300, 0, -100, 100);
    ErrorHandler error;
    const Netlist netlist = build(*top, error);
    EXPECT_TRUE(netlist.nets.empty());
    EXPECT_EQ(netlist.terminals.size(), 1u);
    EXPECT_EQ(netlist.terminals.at(InstanceTerminal{0, "T", "", false}), "OVER");
    ASSERT_FALSE(error.warnings.empty());
    // The text gives the centre of the pin, (-200, 50), divided by 100000.
    EXPECT_EQ(error.warnings[0], "Terminal 'AWAY' at (-0.002, 0.0005) from component 'top' does not match any "
                                 "reference terminals and will be ignored.");
}

TEST(Netlist, TerminalConnectedPorts) {
    InstancePortNames ports;
    // The function appends to ports, and the three calls share one set. The first two must leave
    // it empty for the last comparison to hold.
    collect_terminal_connected_ports({{3, "a", "E0", true}, {3, "b", "E0", true}}, ports);
    EXPECT_TRUE(ports.empty());
    // Port terminals of one instance join nothing else, whichever ports they belong to.
    collect_terminal_connected_ports({{3, "a", "E0", true}, {3, "b", "E1", true}}, ports);
    EXPECT_TRUE(ports.empty());
    collect_terminal_connected_ports({{3, "a", "E0", true}, {4, "T", "", false}, {boundary_instance, "x", "E1", true}},
                                     ports);
    // Port E0 of instance 3 meets a terminal of instance 4 and is recorded. The boundary's port E1
    // is not, as the boundary is no instance.
    EXPECT_EQ(ports, (InstancePortNames{{3, "E0"}}));
}

TEST(Netlist, DescriptionsOfPortsAndTerminals) {
    auto leaf = component("leaf");
    leaf->ports["P"] = port({100000, 50000}, 0.0);
    leaf->ports3d["G"] = port3d({0, 0, 100000});
    Reference placed(leaf);
    const std::vector<Reference> instances{placed};
    // Coordinates are divided by 100000, so (100000, 50000) reads (1, 0.5). A name found among
    // neither the planar nor the spatial ports is described without a position.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"P", "'P' at (1, 0.5) from reference to 'leaf'"},
        {"G", "'G' at (0, 0, 1) from reference to 'leaf'"},
        {"X", "'X' from reference to 'leaf'"},
    };
    for (const auto& [name, text] : cases) {
        std::ostringstream out;
        describe_instance_port(out, instances, InstancePort{0, name, 1});
        EXPECT_EQ(out.str(), text);
    }
    std::ostringstream boundary, instance, beyond;
    describe_instance_terminal(boundary, instances, {boundary_instance, "V", "", false});
    describe_instance_terminal(instance, instances, {0, "V", "", false});
    // Only instance 0 exists, so number 7 is out of range and the text falls back to the bare
    // name.
    describe_instance_terminal(beyond, instances, {7, "V", "", false});
    EXPECT_EQ(boundary.str(), "'V' from the component boundary");
    EXPECT_EQ(instance.str(), "'V' from reference to 'leaf'");
    EXPECT_EQ(beyond.str(), "'V'");
}

TEST(ReferencePortEdits, PlanarAndSpatialPortsInCentreOrder) {
    // Both ports share x = y = 0, so z alone decides their order, and the two signs put the planar
    // port first and then last.
    for (int64_t z : {100, -100}) {
        SCOPED_TRACE(z);
        auto leaf = component("leaf");
        leaf->ports["A"] = port({0, 0}, 0.0);
        leaf->ports3d["G"] = port3d({0, 0, z});
        auto top = component("top");
        top->references.push_back(reference(leaf));
        std::unordered_set<const Component*> visited;
        ErrorHandler error;
        const std::vector<std::string> names = top->add_reference_ports(false, nullptr, visited, error);
        ASSERT_EQ(names.size(), 2u);
        // The planar port counts as z = 0.
        const bool planar_first = z > 0;
        EXPECT_EQ(top->ports.count(names[planar_first ? 0 : 1]), 1u);
        EXPECT_EQ(top->ports3d.count(names[planar_first ? 1 : 0]), 1u);
        // Repeating the call adds nothing more.
        EXPECT_TRUE(top->add_reference_ports(false, nullptr, visited, error).empty());
    }
    // Without references nothing is listed and no netlist is built.
    std::vector<std::shared_ptr<Port>> planar;
    std::vector<std::shared_ptr<Port3D>> spatial;
    ErrorHandler error;
    component("empty")->disconnected_reference_ports(planar, spatial, error);
    EXPECT_TRUE(planar.empty() && spatial.empty());
}

// The model reaches the leaf as well as the top component, and a component that already has an
// active model gets no second one.
TEST(ReferencePortEdits, ModelCopiedOnlyWithoutActiveModels) {
    auto leaf = component("leaf");
    auto top = component("top");
    top->references.push_back(reference(leaf));
    auto model = std::make_shared<NamedModel>("Lumped");
    std::unordered_set<const Component*> visited;
    ErrorHandler error;
    top->add_reference_ports(true, model, visited, error);
    EXPECT_EQ(leaf->models.size(), 1u);
    EXPECT_EQ(top->models.size(), 1u);
    EXPECT_NE(top->find_active_model(true), nullptr);
    // The pointers must differ: the component holds a copy, so later changes to the caller's model
    // do not reach it.
    EXPECT_NE(top->find_active_model(true), model);
    // Without clearing the set, the components could be skipped as already visited, and the count
    // below would not test the check for an active model.
    visited.clear();
    top->add_reference_ports(true, model, visited, error);
    EXPECT_EQ(top->models.size(), 1u);
    EXPECT_EQ(error.level, 0);
}

// Two ports connected face to face already join their terminals, so these form no net. When only
// the conductors touch, the same terminals must appear in a net.
TEST(Netlist, TerminalsOfConnectedPortsStayOutOfNets) {
    auto spec = port_spec(1000, true);
    spec->path_profiles["S"] = PathProfile{200, 0, L(1, 0)};
    auto leaf = board("line");
    draw(*leaf, L(1, 0), 0, -500, 1000, 500);
    leaf->ports["E"] = port({0, 0}, 0.0, spec);
    for (bool facing : {true, false}) {
        SCOPED_TRACE(facing);
        auto top = board();
        top->references.push_back(reference(leaf));
        // Turned about the origin, the second line meets the first port face to face; moved away
        // it meets nothing, yet its conductor still touches the first one.
        top->references.push_back(facing ? reference(leaf, {0, 0}, 180.0) : reference(leaf, {0, 1000}, 180.0));
        ErrorHandler error;
        const Netlist netlist = build(*top, error, false);
        // Turned about the origin, the second line covers x = -1000 to 0 and both ports lie at (0,
        // 0). Moved up by 1000, its port is at (0, 1000) and its conductor spans y = 500 to 1500,
        // meeting the first only at the corner (0, 500).
        EXPECT_EQ(netlist.connections.size(), facing ? 1u : 0u);
        if (facing) {
            EXPECT_TRUE(netlist.nets.empty());
        } else {
            ASSERT_EQ(netlist.nets.size(), 1u);
            EXPECT_EQ(netlist.nets[0], (std::vector<InstanceTerminal>{{0, "S", "E", true}, {1, "S", "E", true}}));
        }
        EXPECT_EQ(error.level, 0) << error.message;
    }
}

}  // namespace test_netlist
