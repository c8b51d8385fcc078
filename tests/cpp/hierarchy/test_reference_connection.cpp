/*
 * Exercises Reference::connect, which turns, moves and if needed reflects a whole reference until
 * one repetition of a named port lies on a target port and faces it. The tests build a component
 * with a port, wrap it in a reference, connect it and then mostly read the placed ports back to
 * compare them with the target. Scaling and spacing are left alone; the previous rotation does not
 * influence the final direction. Mismatched specifications only add warnings to the ErrorHandler
 * and the connection still happens, whereas a missing port or repetition makes connect return
 * false with the reference untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "base/checked_math.h"
#include "component_test_support.h"
#include "geometry/primitives.h"

namespace test_reference_connection {

using namespace velt;
using namespace hierarchy_test;

// The reference's placed ports of that name, with a check that placing them reported nothing.
std::vector<Port> placed_ports_of(const Reference& r, const std::string& name) {
    ErrorHandler error;
    std::vector<Port> ports = r.get_ports(name, error);
    EXPECT_EQ(error.level, ErrorHandler::None) << error.message;
    return ports;
}

namespace {

// A specification with one profile off the axis: not its own mirror image.
std::shared_ptr<PortSpec> lopsided() {
    auto spec = port_spec(1000);
    spec->path_profiles["core"] = {200, 300, {1, 0}};
    return spec;
}

// The default specification is evaluated anew for each call that omits it. Tests about matching
// profiles pass their own, so that the port and the target can share one object.
Port target(IntVec2 center, double direction, std::shared_ptr<PortSpec> spec = port_spec(), bool inverted = false) {
    return Port(center, direction, std::move(spec), false, inverted, 0);
}

// After a connection the placed port sits on the target and faces it.
void expect_joined(const Reference& r, const std::string& name, uint64_t index, const Port& to) {
    // With at(), a missing repetition throws instead of reading past the end. Facing means
    // opposite directions: a target at 90 needs the placed port at 270, compared modulo 360. One
    // unit of slack per coordinate allows for rounding.
    const Port placed = placed_ports_of(r, name).at(index);
    EXPECT_LE(std::llabs(placed.center[0] - to.center[0]), 1) << placed.center[0];
    EXPECT_LE(std::llabs(placed.center[1] - to.center[1]), 1) << placed.center[1];
    EXPECT_TRUE(equal_modulo(placed.input_direction, to.input_direction + 180.0, 360.0)) << placed.input_direction;
}

}  // namespace

TEST(Connect, TurnAngles) {
    struct Case {
        double port_direction, target_direction, turn;
    };
    // The turn is the target direction plus 180 minus the port direction, reduced to less than
    // 360. For the last row, 300 + 180 - 45 = 435, which becomes 75.
    const Case cases[] = {{0, 0, 180}, {90, 0, 90}, {0, 270, 90}, {180, 0, 0}, {45, 300, 75}};
    for (const Case& k : cases) {
        auto leaf = component("leaf");
        leaf->ports["P"] = port({1000, 500}, k.port_direction);
        auto r = reference(leaf, {300, -700});
        const Port to = target({-4000, 2200}, k.target_direction);
        ErrorHandler error;
        ASSERT_TRUE(r->connect("P", to, 0, error));
        EXPECT_EQ(error.level, 0);
        EXPECT_DOUBLE_EQ(r->rotation, k.turn);
        EXPECT_FALSE(r->x_reflection);
        EXPECT_EQ(r->scaling, 1.0);
        // In the first case the half turn takes the port's (1000, 500) to (-1000, -500), so the
        // origin has to end at about (-3000, 2700) for the port to reach (-4000, 2200).
        expect_joined(*r, "P", 0, to);
    }
}

TEST(Connect, ScaledRotatedArraysAtAnyRepetition) {
    auto leaf = component("leaf");
    leaf->ports["P"] = port({1000, 500}, 30.0);
    auto r = reference(leaf, {300, -700}, 17.0, 1.5, false, 2, 1, {5000, 0});
    const Port to = target({-4000, 2200}, 200.0);
    ErrorHandler error;
    // Repetition 1 is the one to join, so the origin must also make up for its offset of (5000,
    // 0). The starting rotation of 17 must not show in the result.
    ASSERT_TRUE(r->connect("P", to, 1, error));
    EXPECT_EQ(r->scaling, 1.5);
    const Port placed = placed_ports_of(*r, "P")[1];
    // Rounded placement and snapped ports: within the grid.
    EXPECT_LE(std::llabs(placed.center[0] - to.center[0]), 100);
    EXPECT_LE(std::llabs(placed.center[1] - to.center[1]), 100);
    // The target at 200 wants 200 + 180 = 380, that is 20. Rounding to nine decimals keeps
    // floating-point noise from the turns out of the comparison.
    EXPECT_TRUE(equal_modulo(std::round(placed.input_direction * 1e9) / 1e9, 20.0, 360.0)) << placed.input_direction;
    // The first repetition follows at the spacing, which the placement never turns.
    EXPECT_EQ(placed_ports_of(*r, "P")[0].center[0] + 5000, placed.center[0]);
}

TEST(Connect, HugeArraysPlaceOnlyTheConnectedRepetition) {
    // 4e18 repetitions: connecting the last one must not place every repetition's port.
    auto leaf = component("leaf");
    leaf->ports["P"] = port({1000, 500}, 0.0);
    // Two billion columns times two billion rows is 4e18, which fits in uint64_t. The last
    // repetition is column and row 1999999999, offset by 19999999990 on each axis.
    auto r = reference(leaf, {0, 0}, 0.0, 1.0, false, 2000000000u, 2000000000u, {10, 10});
    const uint64_t last = r->repetition.count() - 1;
    const Port to = target({-4000, 2200}, 0.0);
    ErrorHandler error;
    ASSERT_TRUE(r->connect("P", to, last, error));
    EXPECT_EQ(error.level, 0);
    EXPECT_DOUBLE_EQ(r->rotation, 180.0);
    ErrorHandler unused;
    // get_ports would build one port per repetition, which is impossible here, so the one port is
    // placed by hand from the origin plus the last offset.
    const IntVec2 t = saturating_add(r->origin, r->repetition.offset(last, unused));
    const Port placed = leaf->ports["P"]->transformed(t[0], t[1], r->x_reflection, r->rotation, r->scaling, unused);
    // A half turn at scaling 1 keeps integer coordinates, so no tolerance is needed.
    EXPECT_EQ(placed.center, to.center);
}

TEST(Connect, EveryRepetitionOfTwoDimensionalArraysMirroredOrNot) {
    // Rows and columns both offset the repetition; the mirrored cases reflect the reference
    // before it turns, which moves the array's origin but never its spacing.
    for (const bool mirrored : {false, true}) {
        for (const double rotation : {0.0, 37.0, 90.0, 211.0}) {
            for (uint64_t k = 0; k < 6; ++k) {
                auto spec = lopsided();
                auto leaf = component("leaf");
                leaf->ports["P"] = std::make_shared<Port>(IntVec2{1000, 500}, 30.0, spec, false, false, 0);
                auto r = reference(leaf, {300, -700}, rotation, 0.7, false, 3, 2, {5000, -3000});
                // The port's own flag is false and both ports share one specification, so the
                // target's flag decides: equal flags force a reflection, different flags do not.
                const Port to = target({-4000, 2200}, 200.0, spec, !mirrored);
                ErrorHandler error;
                ASSERT_TRUE(r->connect("P", to, k, error));
                EXPECT_EQ(error.level, 0);
                EXPECT_EQ(r->x_reflection, mirrored);
                const std::vector<Port> placed = placed_ports_of(*r, "P");
                EXPECT_LE(std::llabs(placed[k].center[0] - to.center[0]), 100) << mirrored << rotation << k;
                EXPECT_LE(std::llabs(placed[k].center[1] - to.center[1]), 100) << mirrored << rotation << k;
                EXPECT_TRUE(equal_modulo(std::round(placed[k].input_direction * 1e9) / 1e9, 20.0, 360.0))
                    << placed[k].input_direction;
                // The others keep their places in the array.
                EXPECT_LE(std::llabs(placed[5].center[0] - placed[0].center[0] - 10000), 100);
                // Repetition 5 is column 2, row 1, so it stays (10000, -3000) away from repetition
                // 0 under each rotation, scaling and reflection tried. The slack of 100 covers the
                // snapping of placed ports to the grid.
                EXPECT_LE(std::llabs(placed[5].center[1] - placed[0].center[1] + 3000), 100);
            }
        }
    }
}

TEST(Connect, FailuresLeaveTheReferenceUnchanged) {
    struct Case {
        uint32_t columns;
        std::string name;
        uint64_t index;
        const char* message;
    };
    // An index equal to the count is already too large, and with zero columns so is index 0. Port
    // names are case sensitive, and a name found only among the 3D ports counts as missing.
    const Case cases[] = {
        {2, "P", 2, "Index larger than the number of repetitions in this reference."},
        {0, "P", 0, "Index larger than the number of repetitions in this reference."},
        {2, "F", 0, "Port not found in this reference's component (3D ports not included)."},
        {2, "p", 0, "Port not found in this reference's component (3D ports not included)."},
    };
    for (const Case& k : cases) {
        auto leaf = component("leaf");
        leaf->ports["P"] = port({1000, 500}, 0.0);
        leaf->ports3d["F"] = port3d();
        auto r = reference(leaf, {300, -700}, 10.0, 1.0, false, k.columns, 1, {10, 0});
        ErrorHandler error;
        EXPECT_FALSE(r->connect(k.name, target({0, 0}, 0), k.index, error));
        EXPECT_EQ(error.message, k.message);
        // connect must settle all its failures before it writes to the reference; a partial move
        // would show up here.
        EXPECT_EQ(r->origin, (IntVec2{300, -700}));
        EXPECT_EQ(r->rotation, 10.0);
    }
    auto r = reference(nullptr);
    ErrorHandler error;
    // A null component is reported as a port that was not found, not dereferenced.
    EXPECT_FALSE(r->connect("P", target({0, 0}, 0), 0, error));
    EXPECT_EQ(error.message, "Port not found in this reference's component (3D ports not included).");
}

TEST(Connect, MirroringFollowsTheProfiles) {
    struct Case {
        const char* what;
        bool symmetric_target, same_spec, port_inverted, target_inverted, inverted_target_spec;
        bool mirrored;
        bool warned;
    };
    // Reflection is needed when the profiles are the same and the flags equal, or when the
    // profiles are mirror images and the flags differ, because reflecting the reference also
    // toggles the port's flag. If neither the profiles nor their mirror image match, the reference
    // is not reflected and a warning is given.
    const Case cases[] = {
        {"same profiles, equal flags", false, true, false, false, false, true, false},
        {"same profiles, different flags", false, true, true, false, false, false, false},
        {"inverted profiles, different flags", false, false, true, false, true, true, false},
        {"inverted profiles, equal flags", false, false, false, false, true, false, false},
        {"symmetric target", true, false, false, false, false, false, true},
        {"unrelated profiles", false, false, false, false, false, false, true},
    };
    for (const Case& k : cases) {
        auto spec = lopsided();
        std::shared_ptr<PortSpec> other;
        // The first flag that is set picks the target's specification; with none set the target
        // gets a profile that matches neither the port's nor its mirror image.
        if (k.symmetric_target) {
            other = port_spec(1000);
        } else if (k.same_spec) {
            other = spec;
        } else if (k.inverted_target_spec) {
            other = std::make_shared<PortSpec>(spec->inverted());
        } else {
            other = port_spec(1000);
            other->path_profiles["core"] = {400, 100, {2, 0}};
        }
        auto leaf = component("leaf");
        leaf->ports["P"] = std::make_shared<Port>(IntVec2{1000, 500}, 0.0, spec, false, k.port_inverted, 0);
        auto r = reference(leaf, {0, 0});
        const Port to = target({5000, 5000}, 90.0, other, k.target_inverted);
        ErrorHandler error;
        ASSERT_TRUE(r->connect("P", to, 0, error)) << k.what;
        EXPECT_EQ(r->x_reflection, k.mirrored) << k.what;
        // Level 1 is a warning: connect has returned true, and the join is checked below for
        // warned cases as well.
        EXPECT_EQ(error.level, k.warned ? 1 : 0) << k.what;
        if (k.warned) {
            EXPECT_EQ(error.message, "Connecting ports with incompatible specifications.");
        }
        expect_joined(*r, "P", 0, to);
        // Once mirrored, the placed port's flag is toggled.
        EXPECT_EQ(placed_ports_of(*r, "P")[0].inverted, k.port_inverted != k.mirrored) << k.what;
    }
}

TEST(Connect, ElectricalToOpticalWarnsOnce) {
    auto leaf = component("leaf");
    leaf->ports["E"] = port({0, 0}, 0.0, port_spec(500, true));
    auto r = reference(leaf);
    const Port to = target({1000, 0}, 180.0);
    ErrorHandler error;
    ASSERT_TRUE(r->connect("E", to, 0, error));
    ASSERT_TRUE(r->connect("E", to, 0, error));
    EXPECT_EQ(error.level, 1);
    // Two identical calls leave two warnings, not four, so a repeated message is not listed again.
    // One connection can raise both, since the electrical mismatch and the profile mismatch are
    // reported separately.
    ASSERT_EQ(error.warnings.size(), 2u);
    EXPECT_EQ(error.warnings[0], "Incompatible connection between an electrical with an optical port.");
    EXPECT_EQ(error.warnings[1], "Connecting ports with incompatible specifications.");
    expect_joined(*r, "E", 0, to);
}

}  // namespace test_reference_connection
