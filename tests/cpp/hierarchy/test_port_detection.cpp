#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "geometry/path.h"
#include "geometry/primitives.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/port_detection.h"
#include "hierarchy/reference.h"
#include "technology/port_spec.h"

namespace test_port_detection {

using namespace velt;
using namespace hierarchy_test;

namespace {

constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
constexpr int64_t highest = std::numeric_limits<int64_t>::max();
const IntBox whole_plane{{lowest, lowest}, {highest, highest}};

std::shared_ptr<PortSpec> spec_of(int64_t width, const std::vector<std::pair<std::string, PathProfile>>& profiles) {
    auto spec = port_spec(width);
    for (const auto& [key, profile] : profiles) spec->path_profiles[key] = profile;
    return spec;
}

// A symmetric strip guide: one 600-wide core on (1, 0) in a 2000-wide port.
std::shared_ptr<PortSpec> strip() { return spec_of(2000, {{"core", {600, 0, L(1, 0)}}}); }

// A horizontal guide of the given width on `layer` from x0 to x1, centred on y.
void guide(Component& c, Layer layer, int64_t x0, int64_t x1, int64_t y, int64_t width) {
    c.structures[layer].push_back(box(x0, y - width / 2, x1, y + width / 2));
}

struct Found {
    IntVec2 center;
    double direction;
    bool inverted;
};

std::vector<Port> detect(const Component& c, const std::vector<std::shared_ptr<PortSpec>>& specs, bool skip = true,
                         const IntBox& region = whole_plane) {
    std::vector<Port> ports;
    ErrorHandler error;
    c.detect_ports(specs, region, skip, ports, error, 10.0);
    EXPECT_EQ(error.level, 0) << error.message;
    return ports;
}

void expect_ports(const std::vector<Port>& ports, const std::vector<Found>& expected,
                  const std::shared_ptr<PortSpec>& spec) {
    ASSERT_EQ(ports.size(), expected.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ports[i].center, expected[i].center);
        EXPECT_DOUBLE_EQ(ports[i].input_direction, expected[i].direction);
        EXPECT_EQ(ports[i].inverted, expected[i].inverted);
        EXPECT_TRUE(ports[i].extended);
        EXPECT_EQ(ports[i].bend_radius, 0);
        EXPECT_EQ(ports[i].spec, spec);
    }
}

}  // namespace

TEST(PortDetection, EdgeDirections) {
    struct Case {
        CandidateEdge edge;
        double direction;
    };
    const std::vector<Case> cases{
        {{0, 0, 0, 100}, 180}, {{0, 0, 0, 0}, 180},  {{0, 100, 0, 0}, 0},    {{0, 0, 100, 0}, 90},
        {{100, 0, 0, 0}, 270}, {{0, 0, 100, 100}, 135}, {{0, 0, -100, -100}, -45},
    };
    for (Case c : cases) {
        EXPECT_DOUBLE_EQ(c.edge.direction(), c.direction);
        EXPECT_DOUBLE_EQ(c.edge.cached_direction, c.direction);
    }
}

TEST(PortDetection, Equivalence) {
    auto symmetric = strip();
    auto asymmetric = spec_of(2000, {{"core", {600, 200, L(1, 0)}}});
    auto mirrored = std::make_shared<PortSpec>(asymmetric->inverted());
    auto make = [](std::shared_ptr<PortSpec> spec, IntVec2 center, double direction, bool inverted) {
        return Port(center, direction, std::move(spec), true, inverted, 0);
    };
    const Port a = make(symmetric, {0, 0}, 0, false);
    EXPECT_TRUE(a.is_equivalent(a));
    EXPECT_TRUE(a.is_equivalent(make(strip(), {0, 0}, 360, false)));
    EXPECT_TRUE(a.is_equivalent(make(symmetric, {0, 0}, -720, true)));
    EXPECT_FALSE(a.is_equivalent(make(symmetric, {100, 0}, 0, false)));
    EXPECT_FALSE(a.is_equivalent(make(symmetric, {0, 0}, 180, false)));
    const Port b = make(asymmetric, {0, 0}, 90, false);
    EXPECT_FALSE(b.is_equivalent(make(asymmetric, {0, 0}, 90, true)));
    EXPECT_TRUE(b.is_equivalent(make(mirrored, {0, 0}, 90, true)));
    EXPECT_FALSE(b.is_equivalent(make(mirrored, {0, 0}, 90, false)));
}

TEST(PortDetection, StraightGuideEnds) {
    auto c = component("guide");
    guide(*c, L(1, 0), 0, 5000, 0, 600);
    auto symmetric = strip();
    expect_ports(detect(*c, {symmetric}), {{{0, 0}, 0, false}, {{5000, 0}, 180, false}}, symmetric);

    // An asymmetric profile gives a port where the strip sits at +o and an inverted one where it
    // sits at -o: moved along the facet toward its end point, and toward its start point.
    auto offset = spec_of(2000, {{"core", {600, 200, L(1, 0)}}});
    expect_ports(detect(*c, {offset}),
                 {{{0, -200}, 0, false}, {{0, 200}, 0, true}, {{5000, -200}, 180, true}, {{5000, 200}, 180, false}},
                 offset);

    // A vertical guide, sorted by x then y.
    auto v = component("vertical");
    v->structures[L(1, 0)].push_back(box(-300, 0, 300, 5000));
    v->structures[L(1, 0)].push_back(box(2000, -4000, 2600, 1000));
    expect_ports(detect(*v, {symmetric}),
                 {{{0, 0}, 90, false}, {{0, 5000}, 270, false}, {{2300, -4000}, 90, false}, {{2300, 1000}, 270, false}},
                 symmetric);

    // Listing a specification twice gives its ports twice.
    EXPECT_EQ(detect(*c, {symmetric, symmetric}).size(), 4u);
    // Profiles as wide as the port give no candidates; so does no specification.
    EXPECT_TRUE(detect(*c, {spec_of(600, {{"core", {600, 0, L(1, 0)}}})}).empty());
    EXPECT_TRUE(detect(*c, {spec_of(2000, {{"core", {600, 800, L(1, 0)}}})}).empty());
    EXPECT_TRUE(detect(*c, {}).empty());
    // Facets of another width are not taken.
    EXPECT_TRUE(detect(*c, {spec_of(2000, {{"core", {800, 0, L(1, 0)}}})}).empty());
}

TEST(PortDetection, GuidesInsidePlacedComponents) {
    auto inner = component("inner");
    guide(*inner, L(1, 0), 0, 5000, 0, 600);
    auto middle = component("middle");
    middle->references.push_back(reference(inner, {1000, 0}));
    auto top = component("top");
    top->references.push_back(reference(middle, {0, 0}, 90));
    auto symmetric = strip();
    expect_ports(detect(*top, {symmetric}), {{{0, 1000}, 90, false}, {{0, 6000}, 270, false}}, symmetric);
}

TEST(PortDetection, OnlyTheCandidateBetweenTwoStripsSurvives) {
    auto c = component("pair");
    guide(*c, L(1, 0), 0, 5000, 600, 400);
    guide(*c, L(1, 0), 0, 5000, -600, 400);
    auto twin = spec_of(3000, {{"a", {400, 600, L(1, 0)}}, {"b", {400, -600, L(1, 0)}}});
    ASSERT_TRUE(twin->symmetric());
    expect_ports(detect(*c, {twin}), {{{0, 0}, 0, false}, {{5000, 0}, 180, false}}, twin);
}

TEST(PortDetection, ProfilesCoveringOrCrossingThePortWidth) {
    // A core inside the port, a cladding wider than the port on (2, 0), and two side strips on
    // (3, 0) that each cross one side of the port.
    auto rib = spec_of(2000, {{"clad", {4000, 0, L(2, 0)}},
                              {"core", {600, 0, L(1, 0)}},
                              {"s1", {1000, 800, L(3, 0)}},
                              {"s2", {1000, -800, L(3, 0)}}});
    ASSERT_TRUE(rib->symmetric());
    auto build = [](int64_t clad_end, int64_t side_end) {
        auto c = component("rib");
        guide(*c, L(1, 0), 0, 5000, 0, 600);
        guide(*c, L(2, 0), 0, clad_end, 0, 4000);
        guide(*c, L(3, 0), 0, side_end, 800, 1000);
        guide(*c, L(3, 0), 0, side_end, -800, 1000);
        return c;
    };
    expect_ports(detect(*build(5000, 5000), {rib}), {{{0, 0}, 0, false}, {{5000, 0}, 180, false}}, rib);
    // The cladding facet must lie within half a grid step of the port along its direction.
    expect_ports(detect(*build(4000, 5000), {rib}), {{{0, 0}, 0, false}}, rib);
    expect_ports(detect(*build(5000, 4800), {rib}), {{{0, 0}, 0, false}}, rib);
}

TEST(PortDetection, AbuttingGuidesAndExistingPorts) {
    auto c = component("joint");
    guide(*c, L(1, 0), 0, 5000, 0, 600);
    guide(*c, L(1, 0), 5000, 10000, 0, 600);
    auto symmetric = strip();
    expect_ports(detect(*c, {symmetric}), {{{0, 0}, 0, false}, {{10000, 0}, 180, false}}, symmetric);
    std::vector<Port> all = detect(*c, {symmetric}, false);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].center, (IntVec2{5000, 0}));
    EXPECT_EQ(all[2].center, (IntVec2{5000, 0}));
    EXPECT_DOUBLE_EQ(all[1].input_direction + all[2].input_direction, 180.0);

    // Ports the component already has (also with the other inverted flag of a symmetric
    // specification, or an equal specification object) are not returned.
    c->ports["A"] = port({0, 0}, 0, strip());
    c->ports["B"] = std::make_shared<Port>(IntVec2{10000, 0}, 180.0, symmetric, false, true, 0);
    EXPECT_TRUE(detect(*c, {symmetric}).empty());
}

TEST(PortDetection, RegionsAndRepeatedCalls) {
    auto c = component("guide");
    guide(*c, L(1, 0), 0, 5000, 0, 600);
    auto symmetric = strip();
    // A centre on the region's boundary is inside.
    expect_ports(detect(*c, {symmetric}, true, {{-100, -100}, {0, 100}}), {{{0, 0}, 0, false}}, symmetric);
    EXPECT_TRUE(detect(*c, {symmetric}, true, {{100, -100}, {4900, 100}}).empty());

    // Two calls into one list give the union, sorted as a whole.
    std::vector<Port> ports;
    ErrorHandler error;
    c->detect_ports({symmetric}, {{4000, -1000}, {6000, 1000}}, true, ports, error, 10.0);
    c->detect_ports({symmetric}, {{-1000, -1000}, {1000, 1000}}, true, ports, error, 10.0);
    expect_ports(ports, {{{0, 0}, 0, false}, {{5000, 0}, 180, false}}, symmetric);
}

TEST(PortDetection, FindsBothEndsOfGuidesDrawnFromAPort) {
    // Guides drawn as the extension paths of a port, in the four axis directions: the ports found
    // must include the drawing port at the start and, facing back, the port at the far end (the
    // inverted reading there, since the profile offsets are mirrored when facing back). An
    // asymmetric specification also reads each end mirrored: the inverted port shifted by twice
    // the offset across the guide, and its counterpart at the far end.
    auto symmetric = strip();
    auto asymmetric = spec_of(3000, {{"core", {600, 400, L(1, 0)}}});
    auto rib = spec_of(2000, {{"clad", {4000, 0, L(2, 0)}},
                              {"core", {600, 0, L(1, 0)}},
                              {"s1", {1000, 800, L(3, 0)}},
                              {"s2", {1000, -800, L(3, 0)}}});
    const int64_t length = 5000;
    for (const auto& spec : {symmetric, asymmetric, rib}) {
        for (int quarter = 0; quarter < 4; ++quarter) {
            SCOPED_TRACE(testing::Message() << "offset " << spec->path_profiles.at("core").offset << ", direction "
                                            << 90 * quarter);
            const double direction = 90.0 * quarter;
            const IntVec2 unit{quarter == 0 ? 1 : quarter == 2 ? -1 : 0, quarter == 1 ? 1 : quarter == 3 ? -1 : 0};
            const IntVec2 left{-unit[1], unit[0]};
            const IntVec2 start{1000, 2000};
            const IntVec2 end{start[0] + length * unit[0], start[1] + length * unit[1]};
            auto c = component("drawn");
            ErrorHandler error;
            for (auto& [layer, path] : Port(start, direction, spec, false, false, 0).extension_paths(length, error))
                c->structures[layer].push_back(path);
            ASSERT_EQ(error.level, 0) << error.message;

            struct Expected {
                IntVec2 center;
                double direction;
                bool inverted;
            };
            std::vector<Expected> expected{{start, direction, false}, {end, direction + 180, true}};
            if (!spec->symmetric()) {
                const int64_t shift = 2 * spec->path_profiles.at("core").offset;
                expected.push_back({{start[0] + shift * left[0], start[1] + shift * left[1]}, direction, true});
                expected.push_back({{end[0] + shift * left[0], end[1] + shift * left[1]}, direction + 180, false});
            } else {
                expected[1].inverted = false;  // a symmetric reading has no mirrored form
            }
            std::vector<Port> found = detect(*c, {spec});
            ASSERT_EQ(found.size(), expected.size());
            for (const Expected& e : expected) {
                const bool present = std::any_of(found.begin(), found.end(), [&](const Port& p) {
                    return p.center == e.center && equal_modulo(p.input_direction, e.direction, 360.0) &&
                           p.inverted == e.inverted;
                });
                EXPECT_TRUE(present) << "(" << e.center[0] << ", " << e.center[1] << ") at " << e.direction
                                     << (e.inverted ? " inverted" : "");
            }
        }
    }
}

TEST(PortDetection, ExtremeProfileOffsetsAreReadWithoutOverflow) {
    // An asymmetric specification gives inverted candidates, which read every profile with its
    // offset negated; the most negative offset cannot be negated as an integer.
    auto c = component("guide");
    guide(*c, L(1, 0), 0, 5000, 0, 600);
    guide(*c, L(2, 0), 0, 5000, 0, 600);
    auto extreme = spec_of(2000, {{"a", {600, 200, L(1, 0)}}, {"b", {600, lowest, L(2, 0)}}});
    ASSERT_FALSE(extreme->symmetric());
    EXPECT_TRUE(detect(*c, {extreme}).empty());
}

}  // namespace test_port_detection
