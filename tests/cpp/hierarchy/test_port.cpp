/*
 * Pins down the behaviour of ports: how a centre snaps to the grid, when two ports connect, how
 * placement, reversal and cloning change a port, and what geometry, text, SVG, content keys and
 * stored records come out of one. Small builders make the specifications and ports, and loops over
 * tables compare results with fixed numbers. Coordinates are integers with 100000 to the user
 * unit. A centre snaps under the config.grid in force when the port is built or read, so tests
 * that change the global config hold a ConfigGuard, and the point where they change it matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "../hex_text.h"
#include "../technology/record_test_support.h"
#include "base/json_records.h"
#include "base/properties.h"
#include "core/copy_context.h"
#include "geometry/path.h"
#include "geometry/rectangle.h"
#include "hierarchy/port.h"
#include "hierarchy/terminal.h"
#include "hierarchy_test_support.h"
#include "store/store_document.h"
#include "technology/port_spec.h"

namespace test_port {

using namespace velt;
using hierarchy_test::ConfigGuard;
using test_support::hex;

namespace {

// A specification with named profiles at the given offsets (width 0.5 each, layers 1, 2, ...).
std::shared_ptr<PortSpec> named_spec(std::vector<int64_t> offsets, int64_t width = 50000) {
    // Profiles are named a, b, c in step with layers 1, 2, 3, so offsets {0, 10000} give a on
    // layer 1 and b on layer 2. Adding to the letter a works for up to 26 offsets. The limits add
    // up to 22001, an odd number, so halving them shows which way the middle is rounded.
    auto spec = std::make_shared<PortSpec>();
    spec->description = "Strip";
    spec->width = width;
    spec->limits = {-30000, 52001};
    uint32_t layer = 1;
    for (int64_t offset : offsets) {
        spec->path_profiles.emplace(std::string(1, char('a' + layer - 1)), PathProfile{50000, offset, Layer{layer, 0}});
        ++layer;
    }
    return spec;
}

std::shared_ptr<PortSpec> symmetric_spec() { return named_spec({0}); }
// Profile b lies off the middle but inside the port's window, so the mirror image differs.
std::shared_ptr<PortSpec> asymmetric_spec() { return named_spec({0, 10000}); }

// The default specification is built anew for each call, so two ports made without one hold equal
// but distinct objects. The extended flag is fixed at false; tests that need it construct a Port
// directly.
Port port_at(int64_t x, int64_t y, double direction, std::shared_ptr<PortSpec> spec = symmetric_spec(),
             bool inverted = false, int64_t bend_radius = 0) {
    return Port({x, y}, direction, std::move(spec), false, inverted, bend_radius);
}

}  // namespace

TEST(Port, SnapsTheCentreAlongAndAcrossItsAxis) {
    ConfigGuard guard;
    struct Case {
        int64_t grid;
        double direction;
        IntVec2 center, expected;
    };
    // The largest int64 ends in 807. With grid 1000 the nearest multiple lies 193 above it and
    // cannot be stored, so the one 807 below is taken. Likewise the smallest value, with a step of
    // 500, goes up by 308 rather than down by 192.
    const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    // A direction on an axis uses the full grid along that axis and half the grid across it: with
    // grid 100 and direction 0, x 12349 goes to 12300 and y 12351 to 12350. At 90 the roles swap,
    // giving 12350 and 12400. Other directions use the half grid for both, even 90.0000001. Whole
    // and half turns do not matter, so 360 and -180 act like 0.
    const Case cases[] = {
        {100, 0, {12349, 12351}, {12300, 12350}},
        {100, 90, {12349, 12351}, {12350, 12400}},
        {100, 45, {12349, 12351}, {12350, 12350}},
        {100, 360, {12349, 12351}, {12300, 12350}},
        {100, -180, {12349, 12351}, {12300, 12350}},
        {100, 270, {12349, 12351}, {12350, 12400}},
        {100, 90.0000001, {12349, 12351}, {12350, 12350}},
        // Halves go toward positive infinity.
        {100, 0, {150, 25}, {200, 50}},
        {100, 0, {-150, -25}, {-100, 0}},
        {100, 0, {-151, -26}, {-200, -50}},
        // An odd half grid (grid 10): the formula as written, 3 -> 5, -3 -> 0, -4 -> -5.
        {10, 45, {3, -3}, {5, 0}},
        {10, 45, {-4, 7}, {-5, 5}},
        {10, 0, {-5, -3}, {0, 0}},
        {10, 90, {-4, -6}, {-5, -10}},
        {1000, 0, {12349, 12351}, {12000, 12500}},
        // Near the int64 limits the multiple beyond the range is not taken.
        {1000, 0, {max, min}, {max - 807, min + 308}},
        {100, 90, {min, max}, {min + 8, max - 7}},
    };
    for (const Case& c : cases) {
        config.grid = c.grid;
        Port port({c.center[0], c.center[1]}, c.direction, symmetric_spec(), false, false, 0);
        EXPECT_EQ(port.center, c.expected) << c.grid << " " << c.direction << " " << c.center[0] << "," << c.center[1];
        port.set_center(c.center);
        EXPECT_EQ(port.center, c.expected);
    }
}

TEST(Port, ConnectionTable) {
    auto symmetric = symmetric_spec();
    auto asymmetric = asymmetric_spec();
    // inverted() returns the mirror image as a specification of its own, which has the same effect
    // on a connection as setting the flag on one of the ports.
    auto mirrored = std::make_shared<PortSpec>(asymmetric->inverted());
    auto electrical = symmetric_spec();
    electrical->electrical_spec = std::make_shared<ElectricalSpec>();
    struct Case {
        std::shared_ptr<PortSpec> a, b;
        double da, db;
        bool ia, ib;
        bool expected;
    };
    // Ports connect when their centres are equal, their directions differ by 180 modulo 360 and
    // their profiles match face to face. Facing each other swaps left and right, so an asymmetric
    // specification used on both sides needs exactly one of the flags set. Against the mirrored
    // specification that swap is already made, and the flags have to be equal. For the directions,
    // 0 and 540 differ by 540, which is 180 plus one full turn.
    const Case cases[] = {
        // A symmetric specification connects whatever the inverted flags.
        {symmetric, symmetric, 90, 270, false, false, true},
        {symmetric, symmetric, 90, 270, true, false, true},
        {symmetric, symmetric, 90, 270, false, true, true},
        {symmetric, symmetric, 90, 270, true, true, true},
        {symmetric, symmetric, 90, 90, false, false, false},
        {symmetric, symmetric, 0, -180, false, false, true},
        {symmetric, symmetric, 45, 225, false, false, true},
        {symmetric, symmetric, 0, 540, false, false, true},
        {symmetric, symmetric, 0, 179, false, false, false},
        // The same asymmetric specification on both sides faces its mirror image.
        {asymmetric, asymmetric, 0, 180, false, false, false},
        {asymmetric, asymmetric, 0, 180, true, true, false},
        {asymmetric, asymmetric, 0, 180, true, false, true},
        {asymmetric, asymmetric, 0, 180, false, true, true},
        {asymmetric, mirrored, 0, 180, false, false, true},
        {asymmetric, mirrored, 0, 180, true, true, true},
        {asymmetric, mirrored, 0, 180, true, false, false},
        // Electrical and optical ports never connect.
        {electrical, symmetric, 0, 180, false, false, false},
        {electrical, electrical, 0, 180, false, false, true},
    };
    for (const Case& c : cases) {
        Port a = port_at(0, 0, c.da, c.a, c.ia);
        Port b = port_at(0, 0, c.db, c.b, c.ib);
        EXPECT_EQ(a.is_connected_to(b), c.expected)
            << c.da << " " << c.db << " " << c.ia << c.ib << " " << (c.a == asymmetric) << (c.b == mirrored);
    }
    // Different centres never connect.
    EXPECT_FALSE(port_at(0, 0, 0).is_connected_to(port_at(100, 0, 180)));
}

TEST(Port, ReversalAndPlacement) {
    ConfigGuard guard;
    // Direction 270 reverses to 450: half a turn is added and the sum is not reduced to one turn.
    // The specification is shared with the source, while the properties are a separate copy with
    // equal content.
    Port source = port_at(100000, 30000, 270, asymmetric_spec(), false, -2000);
    source.ensure_properties().entries["k"] = {std::string("v")};
    config.grid = 1000;  // the reversed port keeps its centre as it is
    auto reversed = source.reversed();
    EXPECT_EQ(reversed->input_direction, 450);
    EXPECT_TRUE(reversed->inverted);
    EXPECT_EQ(reversed->center, source.center);
    EXPECT_EQ(reversed->bend_radius, -2000);
    EXPECT_EQ(reversed->spec, source.spec);
    ASSERT_TRUE(reversed->properties);
    EXPECT_NE(reversed->properties, source.properties);
    EXPECT_EQ(*reversed->properties, *source.properties);
    // The expected centres in the table are snapped to a grid of 100, so the grid has to go back
    // first.
    config.grid = 100;

    // Placed centres computed with 3x3 affine matrices (translation, rotation, magnification,
    // reflection), rounded half away from zero and snapped for the new direction.
    struct Case {
        IntVec2 center;
        double direction;
        IntVec2 offset;
        bool reflection;
        double rotation, magnification;
        IntVec2 expected;
        double expected_direction;
    };
    // In the first row, reflection turns (100000, 30000) into (100000, -30000), magnification
    // gives (150000, -45000), the turn by 30 degrees about (152404, 36029) and the offset (402404,
    // -33971). The new direction is -10 + 30 = 20, off the axes, so both coordinates snap to
    // multiples of 50: (402400, -33950). Directions are not reduced to one turn, as the third row
    // shows with -90 - 120 = -210.
    const Case cases[] = {
        {{100000, 30000}, 10, {250000, -70000}, true, 30, 1.5, {402400, -33950}, 20},
        {{123400, -67850}, 0, {1000, 2000}, false, 37, 0.7, {98550, 16050}, 37},
        {{-5000, 2500}, 90, {0, 0}, true, -120, 2, {650, 11150}, -210},
        {{77700, -1200}, 45, {-33333, 44444}, false, 0, 3.25, {219200, 40550}, 45},
    };
    for (const Case& c : cases) {
        Port in_place = port_at(c.center[0], c.center[1], c.direction, asymmetric_spec(), false, 1001);
        in_place.ensure_properties().entries["k"] = {std::string("v")};
        ASSERT_EQ(in_place.center, c.center);
        ErrorHandler error;
        // The copy is taken first, because transform changes in_place itself.
        Port placed = in_place.transformed(c.offset[0], c.offset[1], c.reflection, c.rotation, c.magnification, error);
        EXPECT_TRUE(in_place.transform(c.offset[0], c.offset[1], c.reflection, c.rotation, c.magnification, error));
        EXPECT_EQ(error.level, ErrorHandler::None) << error.message;
        for (const Port* p : {&in_place, &placed}) {
            EXPECT_EQ(p->center, c.expected) << c.rotation;
            EXPECT_EQ(p->input_direction, c.expected_direction);
            EXPECT_EQ(p->inverted, c.reflection);
            EXPECT_EQ(p->spec, in_place.spec);
        }
        // Only the copy scales the bend radius (rounded half away from zero); both negate it
        // under reflection.
        EXPECT_EQ(in_place.bend_radius, c.reflection ? -1001 : 1001);
        // In the first row -1001 times 1.5 is -1501.5 and becomes -1502 in the copy, while the
        // port changed in place has -1001.
        EXPECT_EQ(placed.bend_radius, std::llround((c.reflection ? -1001 : 1001) * c.magnification));
        // A port changed in place keeps its properties; the placed copy starts without any.
        EXPECT_TRUE(in_place.properties);
        EXPECT_FALSE(placed.properties);
    }
    ErrorHandler error;
    Port doubled = port_at(0, 0, 0, symmetric_spec(), false, 500).transformed(0, 0, false, 0, 2, error);
    EXPECT_EQ(doubled.bend_radius, 1000);
    // -5 times 0.5 is -2.5, which goes away from zero to -3.
    Port halves = port_at(0, 0, 0, symmetric_spec(), false, -5).transformed(0, 0, false, 0, 0.5, error);
    EXPECT_EQ(halves.bend_radius, -3);
    // Huge factors saturate the bend radius instead of overflowing; the centre at the origin stays.
    Port huge = port_at(0, 0, 0, symmetric_spec(), false, 5).transformed(0, 0, false, 0, 1e300, error);
    EXPECT_EQ(huge.bend_radius, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(error.level, ErrorHandler::None) << error.message;

    // A centre that would leave the coordinate range is refused as the structures refuse it, the
    // port (and the copy) left as it was: by translation, by magnification, and by a turn of a far
    // point.
    const int64_t far = INT64_MAX - 1000000;
    // Each row leaves the int64 range in its own way. far plus 2000000 ends 1000000 past the
    // maximum. 100000 times 1e17 is 1e22, against a limit of about 9.2e18. Turning (far, far) by
    // 45 degrees puts its whole length, about 1.3e19, on one axis. The last row moves -1.5 times
    // far, about -1.4e19, onto the y axis.
    const struct {
        IntVec2 center;
        int64_t tx;
        bool reflection;
        double rotation, magnification;
    } outside[] = {{{far, 0}, 2000000, false, 0, 1},
                   {{100000, 0}, 0, true, 0, 1e17},
                   {{far, far}, 0, false, 45, 1},
                   {{far, 0}, 0, false, 90, -1.5}};
    for (const auto& k : outside) {
        Port source = port_at(k.center[0], k.center[1], 30, asymmetric_spec(), false, 700);
        // The constructor has already snapped the far centre, so the checks compare with this copy
        // and not with the table.
        const Port before = source;
        ErrorHandler range;
        // The second row also reflects, so a port that was updated field by field before the
        // refusal would show up here with inverted set or a radius of -700.
        EXPECT_FALSE(source.transform(k.tx, 0, k.reflection, k.rotation, k.magnification, range));
        EXPECT_EQ(range.message, "The transformed coordinates are outside the coordinate range.");
        ErrorHandler copy_range;
        const Port copy = source.transformed(k.tx, 0, k.reflection, k.rotation, k.magnification, copy_range);
        EXPECT_EQ(copy_range.message, range.message);
        for (const Port* p : {static_cast<const Port*>(&source), &copy}) {
            EXPECT_EQ(p->center, before.center);
            EXPECT_EQ(p->input_direction, 30);
            EXPECT_EQ(p->bend_radius, 700);
            EXPECT_FALSE(p->inverted);
        }
    }
}

TEST(Port, AxisAlignedProperties) {
    // Expected values computed independently with numpy for a width of 1.5 and limits
    // (-0.3, 0.52001) user units.
    struct Case {
        // axis is 0 for x and 1 for y, sign tells which way along it the port points, and theta is
        // the angle that remains between the direction and that axis.
        double direction;
        int axis;
        char sign;
        int64_t size_x, size_y;
        double theta, phi;
    };
    // The nearest axis wins, and a tie at 45 degrees goes to x. The size across it is the width
    // divided by the cosine of theta: 150000 gives 212132 at 45 degrees and 173205 at 30. The
    // direction 600.25 is 240.25 after one turn, 29.75 short of 270, so it belongs to y with a
    // minus sign and a size of 172771. phi is 0 or 180 and tells on which side of the axis the
    // direction lies.
    const Case cases[] = {
        {-720.0, 0, '+', 0, 150000, 0.0, 0.0},      {-675.0, 0, '+', 0, 212132, 45.0, 0.0},
        {-630.0, 1, '+', 150000, 0, 0.0, 180.0},    {-585.0, 0, '-', 0, 212132, 45.0, 180.0},
        {-540.0, 0, '-', 0, 150000, 0.0, 0.0},      {-495.0, 0, '-', 0, 212132, 45.0, 0.0},
        {-450.0, 1, '-', 150000, 0, 0.0, 180.0},    {-405.0, 0, '+', 0, 212132, 45.0, 180.0},
        {-360.0, 0, '+', 0, 150000, 0.0, 0.0},      {-315.0, 0, '+', 0, 212132, 45.0, 0.0},
        {-270.0, 1, '+', 150000, 0, 0.0, 180.0},    {-225.0, 0, '-', 0, 212132, 45.0, 180.0},
        {-180.0, 0, '-', 0, 150000, 0.0, 0.0},      {-135.0, 0, '-', 0, 212132, 45.0, 0.0},
        {-90.0, 1, '-', 150000, 0, 0.0, 180.0},     {-45.0, 0, '+', 0, 212132, 45.0, 180.0},
        {0.0, 0, '+', 0, 150000, 0.0, 0.0},         {45.0, 0, '+', 0, 212132, 45.0, 0.0},
        {90.0, 1, '+', 150000, 0, 0.0, 180.0},      {135.0, 0, '-', 0, 212132, 45.0, 180.0},
        {180.0, 0, '-', 0, 150000, 0.0, 0.0},       {225.0, 0, '-', 0, 212132, 45.0, 0.0},
        {270.0, 1, '-', 150000, 0, 0.0, 180.0},     {315.0, 0, '+', 0, 212132, 45.0, 180.0},
        {360.0, 0, '+', 0, 150000, 0.0, 0.0},       {405.0, 0, '+', 0, 212132, 45.0, 0.0},
        {450.0, 1, '+', 150000, 0, 0.0, 180.0},     {495.0, 0, '-', 0, 212132, 45.0, 180.0},
        {540.0, 0, '-', 0, 150000, 0.0, 0.0},       {585.0, 0, '-', 0, 212132, 45.0, 0.0},
        {630.0, 1, '-', 150000, 0, 0.0, 180.0},     {675.0, 0, '+', 0, 212132, 45.0, 180.0},
        {720.0, 0, '+', 0, 150000, 0.0, 0.0},       {90.0000001, 1, '+', 150000, 0, 9.999999406318238e-08, 180.0},
        {30.0, 0, '+', 0, 173205, 30.0, 0.0},       {-30.0, 0, '+', 0, 173205, 30.0, 180.0},
        {1e-09, 0, '+', 0, 150000, 1e-09, 0.0},     {89.9999999, 1, '+', 150000, 0, 9.999999406318238e-08, 0.0},
        {-135.5, 0, '-', 0, 210305, 44.5, 0.0},     {600.25, 1, '-', 172771, 0, 29.75, 0.0},
    };
    auto spec = named_spec({0}, 150000);
    for (const Case& c : cases) {
        AxisAlignedProperties p = port_at(100000, -50000, c.direction, spec).axis_aligned_properties();
        EXPECT_EQ(p.axis, c.axis) << c.direction;
        EXPECT_EQ(p.direction, c.sign) << c.direction;
        EXPECT_EQ(p.size[0], c.size_x) << c.direction;
        EXPECT_EQ(p.size[1], c.size_y) << c.direction;
        // The height spans the limits, 52001 + 30000, whatever the direction.
        EXPECT_EQ(p.size[2], 82001);
        EXPECT_NEAR(p.theta, c.theta, 1e-9) << c.direction;
        EXPECT_EQ(p.phi, c.phi) << c.direction;
        EXPECT_EQ(p.center[0], 100000);
        EXPECT_EQ(p.center[1], -50000);
        EXPECT_EQ(p.center[2], 11001);  // trunc((lo + hi + 1) / 2)
    }
    // Non-finite and huge directions end without hanging.
    for (double direction : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300}) {
        // Only the height is checked, because it comes from the limits and not from the direction.
        AxisAlignedProperties p = Port({0, 0}, direction, spec, false, false, 0).axis_aligned_properties();
        EXPECT_EQ(p.size[2], 82001);
    }
}

TEST(Port, TerminalsOfProfiles) {
    auto spec = named_spec({0, 100000});
    // A negative width counts by its magnitude: the terminal's line is 40000 long.
    spec->path_profiles.at("b").width = -40000;
    for (bool inverted : {false, true}) {
        // At direction 90 the offset (0, 100000) turns into (-100000, 0), so b sits at 200000 -
        // 100000 = 100000. Inverting flips the sign of the offset and moves b to 300000.
        Port port = port_at(200000, 0, 90, spec, inverted);
        ErrorHandler error;
        auto terminals = port.terminals(error);
        ASSERT_EQ(terminals.size(), 2u);
        auto b = terminals.at("b");
        ASSERT_TRUE(b);
        EXPECT_EQ(b->routing_layer, (Layer{2, 0}));
        auto line = std::dynamic_pointer_cast<Rectangle>(b->structure);
        ASSERT_TRUE(line);
        // The line across the port: (0, ±offset) in the port's frame, turned by 90 degrees.
        EXPECT_EQ(line->center, (IntVec2{inverted ? 300000 : 100000, 0}));
        EXPECT_EQ(line->size, (IntVec2{0, 40000}));
        EXPECT_EQ(line->rotation, 90);
        // An unknown name gives null without raising an error, so a caller has to test the result
        // itself.
        EXPECT_FALSE(port.get_terminal("missing", error));
        EXPECT_FALSE(error.failed());
    }
    // Unnamed profiles give no terminals, electrical ports are treated like optical ones.
    auto unnamed = std::make_shared<PortSpec>();
    unnamed->path_profiles.emplace(PortSpec::positional_key(0), PathProfile{100, 0, Layer{1, 0}});
    ErrorHandler error;
    EXPECT_TRUE(port_at(0, 0, 0, unnamed).terminals(error).empty());
    auto electrical = named_spec({0});
    electrical->electrical_spec = std::make_shared<ElectricalSpec>();
    EXPECT_EQ(port_at(0, 0, 0, electrical).terminals(error).size(), 1u);
}

TEST(Port, ExtensionPaths) {
    ErrorHandler error;
    // Asymmetric: offsets keep their sign when `inverted` equals (length < 0).
    struct Case {
        bool inverted;
        int64_t length;
        int64_t offset;
    };
    // Running against the port's direction swaps left and right, and so does inverting; the two
    // together cancel out. With b at 10000, a length of -300000 gives -10000 on a plain port and
    // 10000 on an inverted one.
    const Case cases[] = {{false, -300000, -10000}, {false, 300000, 10000}, {true, -300000, 10000},
                          {true, 300000, -10000}};
    for (const Case& c : cases) {
        Port port = port_at(100000, 0, 0, asymmetric_spec(), c.inverted);
        auto paths = port.extension_paths(c.length, error);
        ASSERT_EQ(paths.size(), 2u);
        EXPECT_EQ(paths[1].first, (Layer{2, 0}));
        const Path& path = *paths[1].second;
        EXPECT_EQ(path.end_position, (IntVec2{100000 + c.length, 0}));
        EXPECT_EQ(path.end_offset, c.offset) << c.inverted << " " << c.length;
        EXPECT_EQ(path.end_width, 50000);
        EXPECT_EQ(path.cap_extensions[0], 0.0);
    }
    // Symmetric specifications keep their offsets; off the axes the start reaches one grid
    // unit back.
    auto slanted = port_at(0, 0, 45, symmetric_spec(), true).extension_paths(-100000, error);
    ASSERT_EQ(slanted.size(), 1u);
    EXPECT_EQ(slanted[0].second->end_position, (IntVec2{-70711, -70711}));
    // Cap extensions count in path widths: one grid unit of 100 over a width of 50000 is 0.002. On
    // the axes, as in the loop above, the start needs no extension.
    EXPECT_DOUBLE_EQ(slanted[0].second->cap_extensions[0], 100.0 / 50000.0);
    EXPECT_EQ(slanted[0].second->cap_extensions[1], 0.0);
    // The angle is direction × π, then / 180: at 390 degrees its sine lies just below 0.5, so
    // a length of 100001 reaches 50000.49999999993 across and rounds to 50000.
    auto turned = port_at(0, 0, 390, symmetric_spec()).extension_paths(100001, error);
    ASSERT_EQ(turned.size(), 1u);
    EXPECT_EQ(turned[0].second->end_position, (IntVec2{86603, 50000}));
    EXPECT_FALSE(error.failed()) << error.message;
}

TEST(Port, TextForms) {
    auto spec = symmetric_spec();
    Port port = port_at(100000, -50, 90.5, spec, true, -500);
    // The long form prints lengths in user units, so -50 becomes -0.0005 and -500 becomes -0.005,
    // and it writes the flags as True and False.
    EXPECT_EQ(port.to_string(true), "Port(center=(1, -0.0005), input_direction=90.5, spec=" + spec->to_string(true) +
                                        ", extended=False, inverted=True, bend_radius=-0.005)");
    EXPECT_EQ(port.to_string(false), "Port at (1, -0.0005) at 90.5 deg with spec \"Strip\"");
    // The short form keeps six significant digits: 1234.567 shows as 1234.57, and 1234567 as
    // 1.23457e+06.
    Port big({123456700, 0}, 1234567, spec, true, false, 1);
    EXPECT_EQ(big.to_string(false), "Port at (1234.57, 0) at 1.23457e+06 deg with spec \"Strip\"");
    EXPECT_NE(big.to_string(true).find(", extended=True, inverted=False, bend_radius=1e-05)"), std::string::npos);
}

TEST(Port, ContentKey) {
    auto spec = symmetric_spec();
    Port port = port_at(100, -100, 90, spec, true, -500);
    // The memo records which specifications have already been written out. Ports that belong to
    // one key have to share it, because a later port only refers back to a specification written
    // earlier.
    ContentKeyMemo memo;
    std::string key;
    ASSERT_TRUE(port.append_content_key(key, memo));
    EXPECT_EQ(hex(key.substr(0, 44)),
              "14 64 00 00 00 00 00 00 00 9C FF FF FF FF FF FF FF 00 00 00 00 00 80 56 40 "
              "0C FE FF FF FF FF FF FF 00 01 01 00 00 00 00 00 00 00 00");
    EXPECT_EQ(memo.size(), 1u);
    // Length and bytes of the specification only the first time it is met.
    uint64_t length = 0;
    // The first 44 bytes are the port's own part. The next eight hold the length of the
    // specification's bytes, lowest byte first, so the loop starts at key[51] and shifts in one
    // byte after another. The specification begins at byte 52 with its tag.
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<uint8_t>(key[44 + i]);
    EXPECT_EQ(key.size(), 52 + length);
    EXPECT_EQ(static_cast<uint8_t>(key[52]), PortSpecTag);

    Port other = port_at(100, -100, 90, spec, false, 0);
    std::string second;
    // The same specification with the same memo, so the key ends after 44 bytes, with neither a
    // length nor the specification.
    ASSERT_TRUE(other.append_content_key(second, memo));
    EXPECT_EQ(second.size(), 44u);
    EXPECT_EQ(hex(second.substr(33)), "00 00 01 00 00 00 00 00 00 00 00");

    // A new specification met later gets the memo's size as its ordinal.
    std::string third;
    ASSERT_TRUE(port_at(100, -100, 90, asymmetric_spec()).append_content_key(third, memo));
    EXPECT_EQ(hex(third.substr(35, 9)), "01 01 00 00 00 00 00 00 00");

    // Equal content gives equal keys, whatever the objects.
    ContentKeyMemo a_memo, b_memo;
    std::string a, b;
    // Each key gets its own memo and its own specification object. With a shared memo the second
    // key could differ through its reference alone.
    port_at(100, -100, 90, symmetric_spec()).append_content_key(a, a_memo);
    port_at(100, -100, 90, symmetric_spec()).append_content_key(b, b_memo);
    EXPECT_EQ(a, b);
}

TEST(Port, CloneThroughAContext) {
    ConfigGuard guard;
    auto spec = asymmetric_spec();
    auto first = std::make_shared<Port>(IntVec2{12300, 12350}, 0, spec, true, true, 7);
    first->ensure_properties().entries["k"] = {std::string("v")};
    auto second = std::make_shared<Port>(IntVec2{0, 0}, 90, spec, false, false, 0);
    // Raised after both ports exist, so the originals keep their centres while the clones snap
    // anew.
    config.grid = 1000;
    CopyContext context;
    auto copy = first->clone(context);
    // The context remembers what it has cloned. Asking again returns the same object, and two
    // ports that share a specification get clones that share one new specification.
    EXPECT_EQ(first->clone(context), copy);
    auto other = second->clone(context);
    EXPECT_NE(copy->spec, spec);
    EXPECT_EQ(copy->spec, other->spec);
    EXPECT_TRUE(*copy->spec == *spec);
    EXPECT_EQ(copy->center, (IntVec2{12000, 12500}));  // snapped again under the current grid
    EXPECT_EQ(copy->input_direction, 0);
    EXPECT_TRUE(copy->extended);
    EXPECT_TRUE(copy->inverted);
    EXPECT_EQ(copy->bend_radius, 7);
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties, first->properties);
    EXPECT_EQ(*copy->properties, *first->properties);
    EXPECT_FALSE(other->properties);
}

TEST(PortSvg, Fragments) {
    ConfigGuard guard;
    auto spec = symmetric_spec();
    Port port = port_at(100000, -50000, 90, spec);
    // The group stays open here, so that an expectation can add a bend symbol before the closing
    // tag. Numbers are in user units: the line covers half the width, 0.25, on each side of the
    // centre.
    const std::string body =
        R"svg(<g transform="translate(1.000000 -0.500000) rotate(90.000000)"><path class="port" d="M 0,-0.250000 V 0.250000" /><use href="#port-symbol" />)svg";
    // The label follows the group and so escapes its rotation, and its y has the opposite sign:
    // 0.5 where the group has -0.5.
    const std::string name =
        R"svg(<text class="label" text-anchor="end" dominant-baseline="text-after-edge" x="1.000000" y="0.500000">P0</text>)svg";
    EXPECT_EQ(port.to_svg("P0", true), body + "</g>" + name);
    // The sign of the bend radius picks the side: a negative one puts the symbol at -0.25 and a
    // positive one at 0.25, half the width from the centre.
    Port bent = port_at(100000, -50000, 90, spec, false, -1000);
    EXPECT_EQ(bent.to_svg("P0", true),
              body + R"svg(<g transform="translate(0 -0.250000)"><use href="#port-bend-symbol" /></g></g>)svg" + name);
    Port left = port_at(100000, -50000, 90, spec, false, 1000);
    EXPECT_NE(left.to_svg("", true).find(R"svg(<g transform="translate(0 0.250000)">)svg"), std::string::npos);
    EXPECT_EQ(port.to_svg("", true), body + "</g>");

    // Reference style: hidden by default.
    EXPECT_EQ(port.to_svg("P0", false), "");
    // The flags build on each other from here, so the order of these steps matters. The reference
    // style needs svg_reference_ports for the symbol and svg_reference_port_names for the label.
    // Turning svg_ports off empties the full style, label included, even though svg_port_names is
    // on again.
    config.svg_reference_ports = true;
    const std::string reference =
        R"svg(<g transform="translate(1.000000 -0.500000) rotate(90.000000)"><use href="#ref-port-symbol" /></g>)svg";
    EXPECT_EQ(port.to_svg("P0", false), reference);
    config.svg_reference_port_names = true;
    EXPECT_EQ(port.to_svg("P0", false), reference + name);
    config.svg_port_names = false;
    EXPECT_EQ(port.to_svg("P0", true), body + "</g>");
    config.svg_port_names = true;
    config.svg_ports = false;
    EXPECT_EQ(port.to_svg("P0", true), "");
    config.svg_ports = true;

    // Names are escaped and anchored by the quarter of the direction.
    struct Anchor {
        double direction;
        const char* attributes;
    };
    // Directions are reduced to one turn, and a boundary belongs to the quarter it opens. The
    // anchor is "start" from 270 up to 90 and "end" from 90 up to 270; the baseline is the after
    // edge below 180 and the before edge from 180 on. So -90 counts as 270 and 450 as 90.
    const Anchor anchors[] = {
        {0, R"(text-anchor="start" dominant-baseline="text-after-edge")"},
        {89.9, R"(text-anchor="start" dominant-baseline="text-after-edge")"},
        {135, R"(text-anchor="end" dominant-baseline="text-after-edge")"},
        {180, R"(text-anchor="end" dominant-baseline="text-before-edge")"},
        {315, R"(text-anchor="start" dominant-baseline="text-before-edge")"},
        {-45, R"(text-anchor="start" dominant-baseline="text-before-edge")"},
        {-90, R"(text-anchor="start" dominant-baseline="text-before-edge")"},
        {-180, R"(text-anchor="end" dominant-baseline="text-before-edge")"},
        {-360, R"(text-anchor="start" dominant-baseline="text-after-edge")"},
        {450, R"(text-anchor="end" dominant-baseline="text-after-edge")"},
    };
    for (const Anchor& a : anchors) {
        std::string text = port_at(0, 0, a.direction, spec).to_svg("a<&>\"", true);
        EXPECT_NE(text.find(std::string("<text class=\"label\" ") + a.attributes + " x="), std::string::npos)
            << a.direction << " " << text;
        EXPECT_NE(text.find(">a&lt;&amp;&gt;&quot;</text>"), std::string::npos) << text;
    }

    // The label-scaling wrapper only when the absolute scaling is not 1.
    for (double scaling : {2.0, -2.0, 1.0, -1.0}) {
        config.svg_label_scaling = scaling;
        std::string text = port.to_svg("P0", true);
        // The wrapper prints the absolute value, so -2.0 gives the same text as 2.0, and -1.0 gets
        // no wrapper.
        if (std::fabs(scaling) != 1.0)
            EXPECT_EQ(text, body + "</g>" + R"svg(<g transform="scale(2.000000)">)svg" + name + "</g>");
        else
            EXPECT_EQ(text, body + "</g>" + name);
    }
}

TEST(PortRecords, NativeBytes) {
    auto port = std::make_shared<Port>(IntVec2{0, 0}, 90.0, symmetric_spec(), false, false, -500);
    std::string stream;
    std::string record = hierarchy_test::record_of(port, &stream);
    // The specification's record lands first, right after the 26-byte header.
    EXPECT_EQ(static_cast<uint8_t>(stream[26]), PortSpecTag);
    // The last byte, 1A, is 26: the location at which the specification's record was found above.
    EXPECT_EQ(hex(record), "14 04 00 00 00 00 00 00 00 80 56 40 A9 0D 1A");
    auto flags = std::make_shared<Port>(IntVec2{0, 0}, 90.0, symmetric_spec(), true, true, 0);
    EXPECT_EQ(hex(hierarchy_test::record_of(flags)), "14 03 00 00 00 00 00 00 00 80 56 40 1A");
}

TEST(PortRecords, NativeRoundTrips) {
    ConfigGuard guard;
    auto spec = asymmetric_spec();
    auto a = std::make_shared<Port>(IntVec2{12300, 12350}, 0, spec, true, false, -500);
    a->ensure_properties().entries["k"] = {std::string("v")};
    auto b = std::make_shared<Port>(IntVec2{-7000, 350}, 33.3, spec, false, true, 0);
    ErrorHandler error;
    auto back = hierarchy_test::kvx_round_trip<Port>({a, b}, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_TRUE(back[0] && back[1]);
    for (size_t i = 0; i < 2; ++i) {
        const Port& source = i == 0 ? *a : *b;
        EXPECT_EQ(back[i]->center, source.center);
        EXPECT_EQ(back[i]->input_direction, source.input_direction);
        EXPECT_EQ(back[i]->bend_radius, source.bend_radius);
        EXPECT_EQ(back[i]->extended, source.extended);
        EXPECT_EQ(back[i]->inverted, source.inverted);
        EXPECT_TRUE(*back[i]->spec == *spec);
    }
    // Both ports were written with one specification, and reading has to give back one shared
    // object, not two equal ones.
    EXPECT_EQ(back[0]->spec, back[1]->spec);
    ASSERT_TRUE(back[0]->properties);
    EXPECT_EQ(*back[0]->properties, *a->properties);

    // Read under a coarser grid, the centre snaps again.
    KvxContainer writer(error);
    uint64_t location = writer.write_object(a, error, true);
    // The container is closed before its bytes are handed to the reader. The grid changes in
    // between, so the stored centre (12300, 12350) no longer fits and moves to (12000, 12500): x
    // to a multiple of 1000, y to a multiple of 500.
    writer.close(error);
    config.grid = 1000;
    KvxContainer reader(writer.bytes(), error);
    auto coarse = reader.read_object<Port>(location, error, true, "Port");
    ASSERT_TRUE(coarse) << error.message;
    EXPECT_EQ(coarse->center, (IntVec2{12000, 12500}));
}

// The port is the first one of NativeBytes, whose record ends in 1A, the location that the message
// names.
TEST(PortRecords, DamagedNativeRecordsFailCleanly) {
    const std::string record =
        hierarchy_test::record_of(std::make_shared<Port>(IntVec2{0, 0}, 90.0, symmetric_spec(), false, false, -500));
    // The whole record names a specification location that is not in the stream.
    EXPECT_EQ(hierarchy_test::expect_truncations_fail<Port>(record),
              "PortSpec not found in data: unknown location 0x1a");
}

TEST(PortRecords, Json) {
    ConfigGuard guard;
    ErrorHandler error;
    StoreDocument store(error);
    auto spec = symmetric_spec();
    Port port({12300, 12350}, 33.3, spec, true, false, -500);
    nlohmann::json json = Port::to_json(port, store, error);
    nlohmann::json spec_json = PortSpec::to_json(*spec, store, error);
    // The JSON library keeps object keys sorted, which makes the dump comparable as text. The
    // flags are written as the integers 1 and 0, and the specification is embedded whole.
    EXPECT_EQ(json.dump(), R"({"bend_radius":-500,"center":[12300,12350],"extended":1,"input_direction":33.3,)"
                           R"("inverted":0,"properties":null,"spec":)" +
                               spec_json.dump() + R"(,"type":20,"type_version":"0.0"})");
    auto back = Port::from_json(json, store, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->input_direction, 33.3);
    EXPECT_EQ(back->center, port.center);
    EXPECT_EQ(back->bend_radius, -500);
    EXPECT_TRUE(back->extended);
    EXPECT_FALSE(back->inverted);
    EXPECT_FALSE(back->properties);
    EXPECT_TRUE(*back->spec == *spec);

    // Properties, an integer direction and a missing "type_version" read normally; the centre
    // snaps under the current grid.
    nlohmann::json other = json;
    // The port had no properties until this call, which creates an empty set. The port read back
    // has properties all the same, although they hold no entries.
    other["properties"] = Properties::to_json(port.ensure_properties());
    other["input_direction"] = 0;
    other.erase("type_version");
    config.grid = 1000;
    back = Port::from_json(other, store, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->properties);
    EXPECT_EQ(back->center, (IntVec2{12000, 12500}));
    EXPECT_FALSE(error.failed()) << error.message;

    ErrorHandler wrong;
    nlohmann::json tagged = json;
    tagged["type"] = 10;
    EXPECT_FALSE(Port::from_json(tagged, store, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Port', found 'PortSpec'.");
}

TEST(PortRecords, DamagedJsonIsReportedByTheStore) {
    ErrorHandler error;
    StoreDocument store(error);
    const nlohmann::json json = Port::to_json(Port({0, 0}, 0, symmetric_spec(), false, false, 0), store, error);
    // Each row spoils one part of a good document and gives the text expected in the error. The
    // flags take neither JSON true nor 1.0, though both could be converted to 1. Tag 99 has no
    // known name, which leaves the found name empty. 1e300 is a valid JSON number, but no int64
    // can hold it.
    hierarchy_test::expect_store_reports<Port>(json, {
        {"extended true", [](nlohmann::json& v) { v["extended"] = true; }, "Expected integer 0 or 1."},
        {"extended 2", [](nlohmann::json& v) { v["extended"] = 2; }, "Expected integer 0 or 1."},
        {"extended 1.0", [](nlohmann::json& v) { v["extended"] = 1.0; }, "Expected integer 0 or 1."},
        {"inverted -1", [](nlohmann::json& v) { v["inverted"] = -1; }, "Expected integer 0 or 1."},
        {"no center", [](nlohmann::json& v) { v.erase("center"); }, "key 'center' not found"},
        {"short center", [](nlohmann::json& v) { v["center"] = {1}; }, "array index 1 is out of range"},
        {"string radius", [](nlohmann::json& v) { v["bend_radius"] = "1"; }, "type must be number"},
        {"no properties", [](nlohmann::json& v) { v.erase("properties"); }, "key 'properties' not found"},
        {"not an object", [](nlohmann::json& v) { v = nlohmann::json::array({1}); }, "cannot use at() with array"},
        {"unknown tag", [](nlohmann::json& v) { v["type"] = 99; }, "Expected type 'Port', found ''."},
        {"radius beyond int64", [](nlohmann::json& v) { v["bend_radius"] = 1e300; }, ""},
    });
}

TEST(BoolFromJson, AcceptsOnlyTheIntegersZeroAndOne) {
    EXPECT_FALSE(bool_from_json(nlohmann::json(0)));
    EXPECT_TRUE(bool_from_json(nlohmann::json(1)));
    EXPECT_TRUE(bool_from_json(nlohmann::json(1u)));
    // The last value, 2 to the power of 63, is an unsigned integer one above the largest int64, so
    // it must not be squeezed through a signed type before the check.
    for (const nlohmann::json& bad : {nlohmann::json(2), nlohmann::json(true), nlohmann::json(1.0), nlohmann::json(-1),
                                      nlohmann::json("1"), nlohmann::json(nullptr), nlohmann::json(uint64_t(1) << 63)}) {
        // The failure line is reached only when nothing was thrown. Exceptions of the JSON library
        // do not derive from std::runtime_error, so one that leaked out of the conversion would
        // miss this catch and fail the test.
        try {
            bool_from_json(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
        }
    }
}

}  // namespace test_port
