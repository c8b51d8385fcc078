/*
 * Checks how a port summary sorts the ports of a component's references into connections, butt
 * couplings, unconnected ports and exposed ports, and which warnings it adds. The tests place
 * small one-port components under a top component so that their ports coincide, and turn them to
 * face each other or the same way. The top component is then expanded into instances and
 * summarised, and the results are looked up by the instance's position in that list. Reference
 * order therefore decides the expected indices.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "hierarchy/component.h"
#include "hierarchy/netlist.h"
#include "hierarchy/port_summary.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"
#include "technology/port_spec.h"

namespace test_port_summary {

using namespace velt;
using namespace hierarchy_test;

namespace {

// The single profile fills the whole port width with zero offset, so it is its own mirror image
// and inversion plays no part in tests that use it. Two of these specs with different widths also
// differ in profile.
std::shared_ptr<PortSpec> profiled(int64_t width, bool electrical = false) {
    auto spec = port_spec(width, electrical);
    spec->path_profiles[PortSpec::positional_key(0)] = PathProfile{width, 0, L(5, 0)};
    return spec;
}

// A component holding one port per (name, direction, spec), all at the origin.
std::shared_ptr<Component> holder(const std::string& name, double direction, std::shared_ptr<PortSpec> spec) {
    auto c = component(name);
    // The name is the same for every holder, so expected entries differ only by instance index.
    c->ports["P"] = port({0, 0}, direction, std::move(spec));
    return c;
}

PortConnectivitySummary summarise(const Component& top, ErrorHandler& error) {
    InstanceMap map;
    return build_port_summary(top, top.build_instances(map), error);
}

}  // namespace

TEST(PortSummary, PairsAtOneCentre) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, std::shared_ptr<PortSpec>>> ports;
        size_t connections, butt_couplings, unconnected;
    };
    const auto wg = profiled(500);
    // Facing means directions 180 degrees apart modulo 360: 90 and 450 differ by a full turn, so
    // they point the same way and stay apart. Facing ports with unequal profiles (500 against 900)
    // butt couple, while an optical and an electrical port do not pair at all, even at equal
    // width.
    const std::vector<Case> cases{
        {"facing, same profile", {{0, wg}, {180, wg}}, 1, 0, 0},
        {"same way modulo 360", {{90, wg}, {450, wg}}, 0, 0, 2},
        {"facing, other profile", {{0, wg}, {180, profiled(900)}}, 0, 1, 0},
        {"optical and electrical", {{0, wg}, {180, profiled(500, true)}}, 0, 0, 2},
        {"first of two facing", {{0, wg}, {180, wg}, {180, wg}}, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto top = component("top");
        for (size_t i = 0; i < c.ports.size(); ++i)
            top->references.push_back(reference(holder("h" + std::to_string(i), c.ports[i].first, c.ports[i].second)));
        ErrorHandler error;
        const PortConnectivitySummary summary = summarise(*top, error);
        EXPECT_EQ(summary.connections.size(), c.connections);
        EXPECT_EQ(summary.butt_couplings.size(), c.butt_couplings);
        EXPECT_EQ(summary.unconnected_ports.size(), c.unconnected);
        // Each port must land in exactly one of the two sets. In the butt coupling case none is
        // unconnected, so both of its ports have to count as connected.
        EXPECT_EQ(summary.connected_ports.size() + summary.unconnected_ports.size(), c.ports.size());
        // With three candidates the earliest two pair up, and the second port at 180 is left over.
        if (c.connections == 1) {
            EXPECT_EQ(summary.connections[0].first, (InstancePort{0, "P", 1}));
            EXPECT_EQ(summary.connections[0].second, (InstancePort{1, "P", 1}));
        }
        EXPECT_EQ(error.level, 0);
    }
}

TEST(PortSummary, InvertedProfilesMatchAsymmetrically) {
    // An offset profile is not its own mirror image.
    auto offset = port_spec(1000);
    // The strip is centred 100 to one side of the port. Seen from a port facing the other way that
    // side is reversed: at direction 0 it lies at y = 100, at direction 180 at y = -100. Facing
    // ports therefore line up only if exactly one of the two, mirrored spec or differing inverted
    // flag, applies; both together cancel out.
    offset->path_profiles[PortSpec::positional_key(0)] = PathProfile{200, 100, L(5, 0)};
    auto mirrored = std::make_shared<PortSpec>(offset->inverted());
    struct Case {
        const char* what;
        std::shared_ptr<PortSpec> second;
        bool second_inverted;
        bool connects;
    };
    const std::vector<Case> cases{
        {"equal flags, mirror of the other", mirrored, false, true},
        {"equal flags, same profile", offset, false, false},
        {"different flags, same profile", offset, true, true},
        {"different flags, mirror", mirrored, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto top = component("top");
        top->references.push_back(reference(holder("a", 0, offset)));
        auto b = holder("b", 180, c.second);
        b->ports["P"]->inverted = c.second_inverted;
        top->references.push_back(reference(b));
        ErrorHandler error;
        EXPECT_EQ(summarise(*top, error).connections.size(), c.connects ? 1u : 0u);
    }
}

TEST(PortSummary, ExposureAndItsWarning) {
    const auto wg = profiled(500);
    auto top = component("C");
    // Both instances put an identical port at the origin, facing the same way, so they cannot
    // connect to each other. IN matches either one, and the first instance takes it.
    top->references.push_back(reference(holder("a", 0, wg)));
    top->references.push_back(reference(holder("b", 0, wg)));
    top->ports["IN"] = port({0, 0}, 0, wg);
    top->ports["P"] = port({150000, 0}, 0, wg);
    ErrorHandler error;
    const PortConnectivitySummary summary = summarise(*top, error);
    ASSERT_EQ(summary.exposed_ports.size(), 1u);
    EXPECT_EQ(summary.exposed_ports.at(InstancePort{0, "P", 1}), "IN");
    EXPECT_EQ(summary.unconnected_ports.count(InstancePort{1, "P", 1}), 1u);
    ASSERT_EQ(summary.warnings.size(), 1u);
    // Messages give coordinates divided by 100000, so 150000 reads as 1.5.
    EXPECT_EQ(summary.warnings[0].message,
              "Port 'P' at (1.5, 0) from component 'C' does not match any reference ports and will be ignored.");
    EXPECT_TRUE(summary.warnings[0].optional);

    top->ports3d["G"] = port3d({100000, 0, 50000});
    const PortConnectivitySummary with_3d = summarise(*top, error);
    // The earlier warning for P is still raised, so the one for the 3D port is looked up at the
    // end of the list.
    EXPECT_EQ(with_3d.warnings.back().message,
              "Port3D 'G' at (1, 0, 0.5) from component 'C' does not match any reference ports and will be "
              "ignored.");
}

TEST(PortSummary, SpatialPortsConnectFacingEachOther) {
    for (bool opposite : {true, false}) {
        SCOPED_TRACE(opposite);
        auto a = component("a");
        a->ports3d["G"] = port3d({1000, 0, 0});
        auto b = component("b");
        b->ports3d["G"] = port3d({1000, 0, 0});
        // The second placement turns the port's vector around (or keeps it).
        auto top = component("top");
        top->references.push_back(reference(a));
        // Rotation comes before translation: (1000, 0) turns to (-1000, 0), and adding (2000, 0)
        // brings it back to (1000, 0). Both variants thus keep the ports at one point and differ
        // only in the vector's sense.
        top->references.push_back(reference(b, opposite ? IntVec2{2000, 0} : IntVec2{0, 0}, opposite ? 180.0 : 0.0));
        ErrorHandler error;
        const PortConnectivitySummary summary = summarise(*top, error);
        EXPECT_EQ(summary.connections.size(), opposite ? 1u : 0u);
        EXPECT_EQ(summary.unconnected_ports.size(), opposite ? 0u : 2u);
        EXPECT_EQ(error.level, 0) << error.message;
    }
}

TEST(PortSummary, EmptyArraysTakeAnIndex) {
    const auto wg = profiled(500);
    auto top = component("top");
    top->references.push_back(reference(holder("a", 0, wg), {0, 0}, 0.0, 1.0, false, 0, 1));
    top->references.push_back(reference(holder("b", 0, wg)));
    ErrorHandler error;
    InstanceMap map;
    std::vector<Reference> instances = top->build_instances(map);
    // The empty array is put in front by hand. The port of b is then expected at index 1, which
    // holds only if the empty entry uses up index 0 while contributing no ports of its own.
    instances.insert(instances.begin(), Reference(*top->references[0]));  // zero repetitions
    const PortConnectivitySummary summary = build_port_summary(*top, instances, error);
    EXPECT_EQ(summary.unconnected_ports.count(InstancePort{1, "P", 1}), 1u);
    EXPECT_EQ(summary.unconnected_ports.size(), 1u);
}

}  // namespace test_port_summary
