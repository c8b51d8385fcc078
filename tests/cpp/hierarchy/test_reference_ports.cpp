/*
 * Reads ports, 3D ports and terminals through a reference and checks where each repetition puts
 * them. Lookups by one name return a vector in repetition order, the get_all functions return such
 * vectors keyed by name, and get_terminal and find_terminal pick a single repetition. What comes
 * back is newly placed, so the component's own objects keep their positions. Asking for something
 * absent gives an empty or null result and no error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "geometry/primitives.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"

namespace test_reference_ports {

using namespace velt;
using namespace hierarchy_test;

// The reference's placed ports of that name, with a check that placing them reported nothing.
std::vector<Port> placed_ports_of(const Reference& r, const std::string& name) {
    ErrorHandler error;
    std::vector<Port> ports = r.get_ports(name, error);
    EXPECT_EQ(error.level, ErrorHandler::None) << error.message;
    return ports;
}
std::unordered_map<std::string, std::vector<Port>> all_placed_ports_of(const Reference& r) {
    ErrorHandler error;
    auto ports = r.get_all_ports(error);
    EXPECT_EQ(error.level, ErrorHandler::None) << error.message;
    return ports;
}

TEST(ReferencePorts, PlacedPortsAgreeWithAffineMatrices) {
    struct Placed {
        IntVec2 center;
        double direction;
    };
    struct Case {
        IntVec2 origin;
        double rotation, scaling;
        bool reflection;
        uint32_t columns, rows;
        IntVec2 spacing, center;
        double direction;
        std::vector<Placed> placed;
    };
    // Generated with numpy: M = T(origin + offset) R(rotation) S(scaling) F(reflection) applied
    // to (x, y, 1) for the centre and to the unit vector of the direction for the direction.
    const Case cases[] = {
        {{1000, -2000}, 90.0, 1.0, false, 2, 3, {5000, 7000}, {300, -400}, 0.0,
         {{{1400, -1700}, 90}, {{6400, -1700}, 90}, {{1400, 5300}, 90}, {{6400, 5300}, 90}, {{1400, 12300}, 90},
          {{6400, 12300}, 90}}},
        {{-3000, 500}, 180.0, 2.0, true, 3, 1, {-1000, 0}, {1200, 600}, 90.0,
         {{{-5400, 1700}, 90}, {{-6400, 1700}, 90}, {{-7400, 1700}, 90}}},
        {{700, 900}, 30.0, 1.5, true, 1, 2, {0, 2500}, {-800, 1100}, 45.0, {{{486, -1129}, 345}, {{486, 1371}, 345}}},
        {{0, 0}, -135.0, 0.5, false, 2, 2, {10000, -10000}, {4000, 2000}, 270.0,
         {{{-707, -2121}, 135}, {{9293, -2121}, 135}, {{-707, -12121}, 135}, {{9293, -12121}, 135}}},
    };
    // First row: the quarter turn takes (300, -400) to (400, 300), and the origin (1000, -2000)
    // moves it to (1400, -1700); repetition 1 adds 5000 in x. Third row: reflection turns
    // direction 45 into -45, and the rotation of 30 makes it -15, which is 345.
    for (const Case& c : cases) {
        auto placed_component = component("leaf");
        placed_component->ports["P"] = port(c.center, c.direction);
        auto r = reference(placed_component, c.origin, c.rotation, c.scaling, c.reflection, c.columns, c.rows,
                           c.spacing);
        const std::vector<Port> ports = placed_ports_of(*r, "P");
        // The sizes must agree before the loop, since it indexes the expected list with the same
        // k.
        ASSERT_EQ(ports.size(), c.placed.size());
        // Placed centres are snapped to the grid (100) along the port and to its half across it.
        for (size_t k = 0; k < ports.size(); ++k) {
            EXPECT_LE(std::llabs(ports[k].center[0] - c.placed[k].center[0]), 100) << k;
            EXPECT_LE(std::llabs(ports[k].center[1] - c.placed[k].center[1]), 100) << k;
            EXPECT_TRUE(equal_modulo(std::round(ports[k].input_direction * 1e6) / 1e6, c.placed[k].direction, 360.0))
                << ports[k].input_direction;
            // A reflected placement toggles the port's inverted flag, which starts out false here.
            EXPECT_EQ(ports[k].inverted, c.reflection);
        }
        // New objects every call; the component's own port is left as it was.
        EXPECT_EQ(placed_component->ports["P"]->center, c.center);
    }
}

TEST(ReferencePorts, OneNameEveryRepetitionInIndexOrder) {
    Hierarchy h;
    const std::vector<Port> ports = placed_ports_of(*h.array, "P0");
    ASSERT_EQ(ports.size(), 6u);
    const std::vector<IntVec2> offsets = h.array->repetition.offsets();
    // Repetition 0 puts P0 at (100, 250); the others differ from it by their offset alone.
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(ports[k].center, (IntVec2{100 + offsets[k][0], 250 + offsets[k][1]}));

    // Terminals are placed with their structures; the component's terminal is untouched.
    ErrorHandler error;
    const std::vector<Terminal> terminals = h.array->get_terminals("T0", error);
    ASSERT_EQ(terminals.size(), 6u);
    EXPECT_EQ(error.level, 0);
    // The last repetition adds (2000, 2000) to the array's origin (100, 200), so the terminal's
    // corner (300, 0) comes to (2400, 2200).
    EXPECT_EQ(terminals[5].structure->bounds(error), (IntBox{{2400, 2200}, {2500, 2300}}));
    // The placed terminal has a structure of its own, so changing it cannot move the component's.
    EXPECT_NE(terminals[5].structure, h.leaf->terminals["T0"]->structure);
    EXPECT_EQ(h.leaf->terminals["T0"]->structure->bounds(error), (IntBox{{300, 0}, {400, 100}}));

    // Names match exactly; planar and 3D ports are looked up in their own maps.
    EXPECT_TRUE(placed_ports_of(*h.array, "p0").empty());
    EXPECT_TRUE(h.array->get_terminals("t0", error).empty());
    // The port is added after the array was created and is still found, because the reference
    // shares the component.
    h.leaf->ports3d["F"] = port3d({1000, 0, 500});
    EXPECT_TRUE(placed_ports_of(*h.array, "F").empty());
    const std::vector<Port3D> fibers = h.array->get_ports3d("F", error);
    ASSERT_EQ(fibers.size(), 6u);
    // Repetition 4 shifts x and y by (1100, 2200), origin included; the height of 500 is not
    // affected.
    EXPECT_EQ(fibers[4].center, (std::array<int64_t, 3>{2100, 2200, 500}));
    EXPECT_EQ(fibers[4].type_tag, GaussianPortTag);
    EXPECT_NE(fibers[4].mode, h.leaf->ports3d["F"]->mode);
}

TEST(ReferencePorts, AllNamesByName) {
    Hierarchy h;
    h.leaf->ports["P1"] = port({0, 0}, 180.0);
    h.leaf->ports3d["F"] = port3d();
    const auto ports = all_placed_ports_of(*h.array);
    // Only the planar ports P0 and P1 are listed; the 3D port F has its own map and its own
    // getter.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports.at("P1").size(), 6u);
    EXPECT_EQ(ports.at("P0")[3].center, (IntVec2{100, 2250}));
    ErrorHandler error;
    const auto fibers = h.array->get_all_ports3d(error);
    ASSERT_EQ(fibers.size(), 1u);
    EXPECT_EQ(fibers.at("F").size(), 6u);
    const auto terminals = h.array->get_all_terminals(error);
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals.at("T0").size(), 6u);
}

TEST(ReferencePorts, NothingPlacedGivesEmptyResults) {
    Hierarchy h;
    // One handler serves the terminal and 3D port calls of the loop, so the single check after it
    // covers them all.
    ErrorHandler error;
    // Three ways to place nothing: no component at all, no columns, and no rows.
    std::vector<std::shared_ptr<Reference>> empty = {reference(nullptr), reference(h.leaf, {0, 0}, 0, 1, false, 0, 3),
                                                     reference(h.leaf, {0, 0}, 0, 1, false, 2, 0)};
    for (const auto& r : empty) {
        EXPECT_TRUE(placed_ports_of(*r, "P0").empty());
        EXPECT_TRUE(r->get_terminals("T0", error).empty());
        EXPECT_TRUE(all_placed_ports_of(*r).empty());
        EXPECT_TRUE(r->get_all_ports3d(error).empty());
        EXPECT_TRUE(r->get_all_terminals(error).empty());
        EXPECT_FALSE(r->get_terminal("T0", 0, error));
        EXPECT_FALSE(r->find_terminal("", "T0", 0, error));
    }
    EXPECT_EQ(error.level, 0);
}

TEST(ReferencePorts, OneTerminalAtOneRepetition) {
    Hierarchy h;
    ErrorHandler error;
    // Index 4 is column 1, row 1, offset by (1000, 2000). With the origin (100, 200), the
    // terminal's corner (300, 0) lands on (1400, 2200).
    auto terminal = h.array->get_terminal("T0", 4, error);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal->structure->bounds(error), (IntBox{{1400, 2200}, {1500, 2300}}));
    EXPECT_EQ(terminal->routing_layer, L(3, 0));
    // Index at the count: absent, no error.
    EXPECT_FALSE(h.array->get_terminal("T0", 6, error));
    // An unknown name is treated like an index past the end: null, and the handler stays
    // untouched.
    EXPECT_FALSE(h.array->get_terminal("T1", 0, error));
    EXPECT_EQ(error.level, 0);
    // A handler that already holds an error gives nothing.
    ErrorHandler failed;
    failed.error("earlier");
    EXPECT_FALSE(h.array->get_terminal("T0", 0, failed));
    EXPECT_FALSE(h.array->find_terminal("", "T0", 0, failed));
    EXPECT_EQ(failed.message, "earlier");
}

TEST(ReferencePorts, FindTerminalOfAPlacedPortConductor) {
    Hierarchy h;
    auto spec = port_spec(1000, true);
    // Two conductors on opposite sides of the port's axis. find_terminal takes the keys used here,
    // "gnd" and "sig", as terminal names.
    spec->path_profiles["gnd"] = {200, -300, {5, 0}};
    spec->path_profiles["sig"] = {200, 300, {5, 0}};
    h.leaf->ports["E"] = port({0, 0}, 0.0, spec);
    ErrorHandler error;

    // The empty port name is the component's own terminal lookup.
    auto own = h.array->find_terminal("", "T0", 1, error);
    ASSERT_TRUE(own);
    // Compared by shape and not by pointer, since the two terminals come from separate calls.
    EXPECT_TRUE(structure_equal(*own->structure, *h.array->get_terminal("T0", 1, error)->structure));

    // A conductor of the port placed by repetition 2: the port's terminal at that place.
    auto found = h.array->find_terminal("E", "sig", 2, error);
    ASSERT_TRUE(found);
    // The expected terminal is made in the other order: the port is placed first and its conductor
    // taken afterwards. Both ways must agree in place and layer.
    const Port placed = placed_ports_of(*h.array, "E")[2];
    auto expected = placed.get_terminal("sig", error);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(*found == *expected);
    EXPECT_EQ(found->routing_layer, L(5, 0));

    // A missing conductor, a missing port and an index equal to the count of 6 all give null
    // without an error.
    EXPECT_FALSE(h.array->find_terminal("E", "none", 2, error));
    EXPECT_FALSE(h.array->find_terminal("X", "sig", 2, error));
    EXPECT_FALSE(h.array->find_terminal("E", "sig", 6, error));
    EXPECT_EQ(error.level, 0);
}

}  // namespace test_reference_ports
