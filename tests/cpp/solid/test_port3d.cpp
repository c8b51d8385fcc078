/*
 * Checks the 3D port: how it is built, copied, placed, compared, measured, printed, drawn and
 * stored. Two routes lead to a port: the constructor and setters, which snap the center to half
 * the configured grid and scale the vector to unit length, and from_stored, which keeps both as
 * given. Much of what follows depends on that split, since copies, placements and records must
 * bring back values that construction would change. The helper functions build fresh Gaussian and
 * fiber modes, change the global grid for a scope, and carry a port through the binary container
 * or JSON. Tests that change global settings must put them back, because the config object is
 * shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../technology/record_test_support.h"
#include "base/properties.h"
#include "core/config.h"
#include "geometry/rectangle.h"
#include "solid/port3d.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_port3d {

using namespace velt;
using test_support::ByteMedium;
using test_support::MediumPrototype;

namespace {

using Center = std::array<int64_t, 3>;
using Vec3 = std::array<double, 3>;

constexpr double pi = 3.141592653589793;
// Divided by a length in coordinate units this gives a frequency, so c / 155000 further down is
// the frequency for a wavelength of 155000 units.
constexpr double c = 2.99792458e19;
// The component of a unit vector at 45 degrees. In double precision half * half * 2 comes out
// slightly above 1, so normalising a vector such as (half, 0, half) again changes its last bits,
// which the copy and record tests rely on.
const double half = std::sqrt(0.5);

// The arguments are waist radius, waist position, polarization angle and field tolerance, in that
// order. Each call makes a new mode, so two ports built from two calls hold equal but separate
// modes, and the tolerance can be varied alone.
std::shared_ptr<GaussianMode> gaussian(double tolerance = 0.01) {
    return std::make_shared<GaussianMode>(250000, 0, 0, tolerance);
}

// Builds a mode with non-default values in its fields, so that a field lost in a copy or a record
// shows up as a difference. Each cross-section entry pairs a structure with a medium, and the
// tests refer to the entries by index: 0 is the cladding, 1 the core.
std::shared_ptr<FiberMode> fiber() {
    auto mode = std::make_shared<FiberMode>();
    mode->cross_section = {{std::make_shared<Rectangle>(IntVec2{0, 0}, IntVec2{900000, 900000}, 0.0),
                            std::make_shared<ByteMedium>("cladding")},
                           {std::make_shared<Rectangle>(IntVec2{0, 0}, IntVec2{80000, 80000}, 0.0),
                            std::make_shared<ByteMedium>("core")}};
    mode->size = {1000000, 800000};
    mode->extrusion_limits = {-100000, 100000};
    mode->target_neff = 1.46;
    mode->num_modes = 2;
    mode->polarization = FiberMode::PolarizationTM;
    return mode;
}

// The configured grid for the life of the object.
struct GridSetting {
    // The member initialiser runs before the constructor body, so this takes the old grid before
    // it is overwritten. The destructor then restores it even when a failed ASSERT returns early
    // from the test.
    int64_t saved = config.grid;
    explicit GridSetting(int64_t grid) { config.grid = grid; }
    ~GridSetting() { config.grid = saved; }
};

// The tolerance is absolute and applies to each component. EXPECT rather than ASSERT lets a
// failure report the remaining components too.
void expect_vector_near(const Vec3& actual, const Vec3& expected, double tolerance, const std::string& what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " [" << i << "]";
}

}  // namespace

TEST(Port3D, ConstructionSnapsAndNormalises) {
    struct Case {
        int64_t grid;
        Center given, stored;
    };
    // Grid 100 gives a step of 50, with ties going up: 25 becomes 50, -25 becomes 0 and -75
    // becomes -50, while -26 is past the tie and becomes -50. In the last row the nearest
    // multiples of 50 inside the 64-bit range lie 7 below the maximum and 8 above the minimum, so
    // rounding must reach them without overflowing.
    const Case cases[] = {
        {100, {25, -25, -26}, {50, 0, -50}},
        {100, {75, 24, -75}, {100, 0, -50}},
        {100, {49, 50, -24}, {50, 50, 0}},
        {10, {2, 3, -3}, {0, 5, 0}},  // half grid 5: a value (5 + 1) / 2 below a multiple goes up
        {7, {1, 2, -3}, {0, 3, -3}},  // half grid 3
        {100, {INT64_MAX, INT64_MIN, 0}, {INT64_MAX - 7, INT64_MIN + 8, 0}},
    };
    for (const Case& k : cases) {
        GridSetting grid(k.grid);
        Port3D port(k.given, {1, 0, 0}, gaussian());
        EXPECT_EQ(port.center, k.stored) << k.grid << " " << k.given[0];
    }

    Port3D up({0, 0, 0}, {0, 0, 2}, gaussian());
    EXPECT_EQ(up.input_vector, (Vec3{0, 0, 1}));
    // A vector this short is kept as given instead of being divided by its length, so a port can
    // hold a vector that is not of unit length even when it comes from the constructor.
    Port3D tiny({0, 0, 0}, {1e-17, 0, 0}, gaussian());
    EXPECT_EQ(tiny.input_vector, (Vec3{1e-17, 0, 0}));

    // The type follows the mode; the mode is shared, not copied.
    auto mode = fiber();
    Port3D fiber_port({0, 0, 0}, {1, 0, 0}, mode);
    EXPECT_EQ(fiber_port.type_tag, FiberPortTag);
    EXPECT_EQ(fiber_port.mode, mode);
    EXPECT_EQ(up.type_tag, GaussianPortTag);

    // The setters snap and normalise like the constructor.
    up.set_center({25, -26, 1});
    // These numbers need a half grid of 50. The GridSetting objects of the loop above are gone by
    // now, so the grid in force is the one the test started with.
    EXPECT_EQ(up.center, (Center{50, -50, 0}));
    up.set_input_vector({3, 4, 0});
    expect_vector_near(up.input_vector, {0.6, 0.8, 0}, 1e-15, "set_input_vector");
}

TEST(Port3D, CopiesKeepStoredValues) {
    // The center (130, -7, 3) lies off the half grid and the vector is a rounding away from unit
    // length, so a copy that went through the constructor's snapping and scaling would be noticed.
    auto source = Port3D::from_stored({130, -7, 3}, {half, 0, half}, fiber());
    source->ensure_properties().entries["k"] = {1.5};
    EXPECT_EQ(source->center, (Center{130, -7, 3}));

    Port3D copy(*source);
    EXPECT_EQ(copy.center, source->center);
    EXPECT_EQ(copy.input_vector, source->input_vector);
    EXPECT_EQ(copy.type_tag, FiberPortTag);
    // The copy constructor goes one level deep: the copy owns a new mode, but the cross-section
    // entries inside it still point to the source's structures. Changing a structure through one
    // port therefore changes the other.
    EXPECT_NE(copy.mode, source->mode);
    auto copy_mode = std::static_pointer_cast<FiberMode>(copy.mode);
    auto source_mode = std::static_pointer_cast<FiberMode>(source->mode);
    EXPECT_EQ(copy_mode->cross_section[0].structure, source_mode->cross_section[0].structure);
    ASSERT_TRUE(copy.properties);
    EXPECT_NE(copy.properties, source->properties);
    EXPECT_EQ(*copy.properties, *source->properties);
    // Equality holds although the object ids differ, so identity plays no part in ==.
    EXPECT_NE(copy.object_id(), source->object_id());
    EXPECT_TRUE(copy == *source);

    // A clone made under another grid keeps the center and the vector as they are.
    GridSetting grid(1000);
    CopyContext context;
    auto clone = source->clone(context);
    // The context remembers what it has cloned: a second request for the same source returns the
    // same pointer. Objects that refer to one port therefore still share one port after cloning.
    EXPECT_EQ(source->clone(context), clone);
    EXPECT_EQ(clone->center, source->center);
    EXPECT_EQ(clone->input_vector, source->input_vector);
    EXPECT_TRUE(*clone == *source);
    auto clone_mode = std::static_pointer_cast<FiberMode>(clone->mode);
    // Unlike the copy constructor, clone also duplicates the structures. The new ones are recorded
    // in the context under the address of the source structure, while the media stay shared
    // between both modes.
    EXPECT_NE(clone_mode->cross_section[1].structure, source_mode->cross_section[1].structure);
    EXPECT_EQ(clone_mode->cross_section[1].structure, context.structures.at(source_mode->cross_section[1].structure.get()));
    EXPECT_EQ(clone_mode->cross_section[1].medium, source_mode->cross_section[1].medium);
    ASSERT_TRUE(clone->properties);
    EXPECT_EQ(*clone->properties, *source->properties);
}

// Non-quarter placements checked against numpy rotation matrices (y reflected first, then
// magnified, rotated and translated; the center rounded, the vector turned without scale).
TEST(Port3D, Transforms) {
    ErrorHandler error;
    Port3D port({100, 0, 50}, {1, 0, 0}, gaussian());
    // The arguments are the x and y translation, the reflection flag, the rotation in degrees and
    // the magnification. A quarter turn must be exact, hence EXPECT_EQ on the vector: a cosine of
    // 90 degrees computed in floating point would leave a tiny x component instead of 0.
    Port3D turned = port.transformed(0, 0, false, 90, 1, error);
    EXPECT_EQ(turned.center, (Center{0, 100, 50}));
    EXPECT_EQ(turned.input_vector, (Vec3{0, 1, 0}));
    EXPECT_EQ(port.center, (Center{100, 0, 50}));  // the source stays

    Port3D tilted({100, 50, 0}, {0.6, 0.0, 0.8}, gaussian());
    Port3D grown = tilted.transformed(0, 0, false, 30, 2, error);
    EXPECT_EQ(grown.center[2], 0);
    // Rounding moves x and y by up to 0.5 each, so the distance from the origin can be off by
    // about 0.7; a tolerance of 1 covers that.
    EXPECT_NEAR(std::hypot(grown.center[0], grown.center[1]), 2 * std::hypot(100, 50), 1);
    EXPECT_NEAR(std::sqrt(grown.input_vector[0] * grown.input_vector[0] + grown.input_vector[1] * grown.input_vector[1] +
                          grown.input_vector[2] * grown.input_vector[2]),
                1.0, 1e-15);
    // Magnification scales the position in the plane but leaves the mode alone, so the waist
    // radius stays as it was while the center moves to twice the distance.
    EXPECT_TRUE(*grown.mode == *tilted.mode);

    Port3D moved = port.transformed(30, 0, false, 0, 1, error);
    EXPECT_EQ(moved.center, (Center{130, 0, 50}));  // off the half grid: no snap after placement

    struct Case {
        Center center;
        Vec3 vector;
        int64_t tx, ty;
        bool reflection;
        double rotation, magnification;
        Center expected_center;
        Vec3 expected_vector;
    };
    // Second row traced: (-50000, 25000) reflected is (-50000, -25000), halved (-25000, -12500),
    // turned by -110 degrees about (-3195.7, 27767.6), and moved by 1000 in x it rounds to (-2196,
    // 27768). The z of -150 is neither scaled nor moved.
    const Case cases[] = {
        {{12345, -6789, 70}, {0.6, 0.0, 0.8}, 30, -40, false, 37.5, 2.0, {27884, 4218, 70},
         {0.4760120041747411, 0.3652568574052324, 0.8}},
        {{-50000, 25000, -150}, {0.48, -0.6, 0.64}, 1000, 0, true, -110.0, 0.5, {-2196, 27768, -150},
         {0.399645903675224, -0.6562645439726372, 0.64}},
    };
    for (const Case& k : cases) {
        auto placed = Port3D::from_stored(k.center, k.vector, gaussian());
        ASSERT_TRUE(placed->transform(k.tx, k.ty, k.reflection, k.rotation, k.magnification, error));
        EXPECT_EQ(placed->center, k.expected_center) << k.rotation;
        expect_vector_near(placed->input_vector, k.expected_vector, 1e-15, "transform");
    }
    // A reflection mirrors the vector's y.
    Port3D mirrored = Port3D::from_stored({0, 0, 0}, {0.6, 0.8, 0}, gaussian())->transformed(0, 0, true, 0, 1, error);
    EXPECT_EQ(mirrored.input_vector, (Vec3{0.6, -0.8, 0}));
    // One handler served the placements above, so a failure reported by an earlier call would
    // still show here.
    EXPECT_EQ(error.level, ErrorHandler::None) << error.message;

    // A center that would leave the coordinate range is refused as planar transforms refuse it,
    // the port left as it was: by translation, by magnification, and by a turn of a far point.
    const int64_t far = INT64_MAX - 10;
    // Each row leaves the range in its own way: far + 100 exceeds the maximum, 1000 × 1e17 is 1e20
    // against a limit near 9.2e18, and turning (far, far) by 45 degrees gives y = far × √2. The
    // first and last overflow although every input coordinate is in range.
    const struct {
        Center center;
        int64_t tx;
        double rotation, magnification;
    } outside[] = {{{far, 0, 5}, 100, 0, 1}, {{1000, 0, 5}, 0, 0, 1e17}, {{far, far, 5}, 0, 45, 1}};
    for (const auto& k : outside) {
        auto placed = Port3D::from_stored(k.center, {1, 0, 0}, gaussian());
        ErrorHandler range;
        EXPECT_FALSE(placed->transform(k.tx, 0, false, k.rotation, k.magnification, range));
        EXPECT_EQ(range.message, "The transformed coordinates are outside the coordinate range.");
        EXPECT_EQ(placed->center, k.center);
        // The vector must be unchanged as well, which the 45 degree case puts to the test: the
        // range has to be checked before any part of the port is written.
        EXPECT_EQ(placed->input_vector, (Vec3{1, 0, 0}));
    }
}

TEST(Port3D, Comparisons) {
    // There are two levels of comparison. matches looks at center, vector and mode but disregards
    // the field tolerance of a beam and the extrusion limits of a fiber, while == takes those into
    // account.
    Port3D port({100, 0, 0}, {1, 0, 0}, gaussian(0.01));
    EXPECT_TRUE(port.matches(port));
    EXPECT_TRUE(port == port);
    Port3D looser({100, 0, 0}, {1, 0, 0}, gaussian(0.1));
    EXPECT_TRUE(looser.matches(port));
    EXPECT_FALSE(looser == port);
    EXPECT_TRUE(looser != port);

    auto limits = fiber();
    limits->extrusion_limits = {-1, 1};
    Port3D fiber_port({0, 0, 0}, {0, 0, 1}, fiber()), other_limits({0, 0, 0}, {0, 0, 1}, limits);
    EXPECT_TRUE(other_limits.matches(fiber_port));
    EXPECT_FALSE(other_limits == fiber_port);

    struct Case {
        const char* name;
        std::shared_ptr<Port3D> other;
    };
    // Each row differs from the reference port in one respect and must fail both comparisons.
    // Centers are compared exactly, so one unit in z is enough. The vector has a tolerance,
    // bracketed here: a difference of 2e-16 is rejected, and the 5e-17 after the loop is accepted.
    const Case cases[] = {
        {"center z", Port3D::from_stored({100, 0, 1}, {1, 0, 0}, gaussian())},
        {"vector", Port3D::from_stored({100, 0, 0}, {1, 2e-16, 0}, gaussian())},
        {"mode", Port3D::from_stored({100, 0, 0}, {1, 0, 0}, std::make_shared<GaussianMode>(250001, 0, 0, 0.01))},
        {"kind", Port3D::from_stored({100, 0, 0}, {1, 0, 0}, fiber())},
    };
    for (const Case& k : cases) {
        EXPECT_FALSE(k.other->matches(port)) << k.name;
        EXPECT_FALSE(*k.other == port) << k.name;
    }
    EXPECT_TRUE(Port3D::from_stored({100, 0, 0}, {1, 5e-17, 0}, gaussian())->matches(port));
}

TEST(Port3D, LocalCoordinates) {
    Port3D port({100, 200, 300}, {0, 0, 1}, gaussian());
    // The result is the distance from the port's axis, then the signed distance along it. The
    // offset (3, 4, 10) has squared length 125 and 10 along z, which leaves √(125 - 100) = 5
    // across. A point behind the port gets a negative second value.
    EXPECT_EQ(port.local_coordinates({103, 204, 310}), (std::array<double, 2>{5, 10}));
    EXPECT_EQ(port.local_coordinates({100, 200, 250}), (std::array<double, 2>{0, -50}));
    // A stored vector longer than 1 (or a rounding) cannot make the radial distance undefined.
    auto long_vector = Port3D::from_stored({0, 0, 0}, {2, 0, 0}, gaussian());
    // The point lies 2 along the vector by dot product but 1 from the center, so the squared
    // radial distance would be 1 - 4 = -3; the result is 0 rather than NaN.
    EXPECT_EQ(long_vector->local_coordinates({1, 0, 0}), (std::array<double, 2>{0, 2}));
}

TEST(Port3D, AxisAlignedViews) {
    struct Case {
        Vec3 vector;
        int64_t axis;
        char direction;
        double theta, phi;
    };
    // The first rows restate the ties; the last three are from numpy (theta as the angle between
    // the vector and the signed normal).
    const Case cases[] = {
        {{-1, 0, 0}, 0, '-', 0, 0},
        {{1, 1, 0}, 0, '+', 45, 0},
        {{0, -1, 1}, 1, '-', 45, 270},
        {{0, 1, 1}, 1, '+', 45, 90},
        {{1, 0, 1}, 0, '+', 45, 90},
        {{1, 1, 1}, 0, '+', 54.735610317245346, 45},
        {{0, 0, -1}, 2, '-', 0, 0},
        {{0.3, -0.9, 0.2}, 1, '-', 21.831868968099712, 213.6900675259798},
        {{-0.8, 0.1, -0.5}, 0, '-', 32.51251731617002, 101.30993247402021},
        {{0.1, 0.2, -0.95}, 2, '-', 13.24494224836092, 243.43494882292202},
    };
    // The axis is the component of largest magnitude, the lowest index winning a tie, and the
    // direction is its sign. Phi is the angle of the other two components in x, y, z order, both
    // negated when the direction is '-', within 0 to 360. For (0.3, -0.9, 0.2) the pair (0.3, 0.2)
    // becomes (-0.3, -0.2), which gives 213.69.
    for (const Case& k : cases) {
        Port3D port({100, 200, 300}, k.vector, gaussian());
        AxisAlignedProperties plane = port.axis_aligned_properties({}, {});
        std::string what = std::to_string(k.vector[0]) + " " + std::to_string(k.vector[1]) + " " + std::to_string(k.vector[2]);
        EXPECT_EQ(plane.axis, k.axis) << what;
        EXPECT_EQ(plane.direction, k.direction) << what;
        EXPECT_NEAR(plane.theta, k.theta, 1e-12) << what;
        EXPECT_NEAR(plane.phi, k.phi, 1e-12) << what;
        EXPECT_EQ(plane.center, (Vec3{100, 200, 300}));
        EXPECT_EQ(plane.size, (Vec3{0, 0, 0})) << what;  // no frequency
        EXPECT_EQ(plane.extent, 0);
    }

    // A Gaussian beam tilted in the x-y plane about the y axis: the footprint is longer on x.
    const double f = c / 155000;
    Port3D beam({0, 0, 0}, {0.5, std::sqrt(3.0) / 2, 0}, gaussian());
    AxisAlignedProperties plane = beam.axis_aligned_properties({f}, {2.1});
    EXPECT_EQ(plane.axis, 1);
    EXPECT_NEAR(plane.theta, 30, 1e-12);
    EXPECT_EQ(plane.phi, 0);
    std::array<double, 2> expected = static_cast<const GaussianMode&>(*beam.mode).plane_size({f}, {2.1}, plane.theta, 0);
    // plane_size returns the two in-plane extents in ascending axis order. With y as the normal
    // they land in x and z, and the normal's own slot stays 0.
    EXPECT_EQ(plane.size, (Vec3{expected[0], 0, expected[1]}));
    EXPECT_GT(plane.size[0], plane.size[2]);

    // A fiber port takes its window; the lists are not used.
    auto tilted = Port3D::from_stored({0, 0, 0}, {0.9578262852211513, 0.0, 0.2873478855663454}, fiber());
    auto mode = std::static_pointer_cast<FiberMode>(tilted->mode);
    // The port holds this same mode object, so the new size takes effect on the port without a
    // setter.
    mode->size = {800000, 500000};
    AxisAlignedProperties window = tilted->axis_aligned_properties({f}, {2.1});
    EXPECT_EQ(window.axis, 0);
    EXPECT_EQ(window.size[0], 0);
    EXPECT_NEAR(window.size[1], 800000, 1e-6);
    // The window is stretched along the tilt by the axis component: 500000 / 0.95783 is about
    // 522015. The y size is across the tilt and stays 800000. The extent below equals 500000 ×
    // 0.3, where 0.3 is the ratio of the vector's z to its x.
    EXPECT_NEAR(window.size[2], 522015.32544552744, 1e-6);
    EXPECT_EQ(window.extent, 150000);
}

TEST(Port3D, AxisAlignedViewsOfAComponentRoundedAboveOne) {
    // A stored direction whose axis component rounded a step above 1: the angles stay 0 and the
    // fiber window finite instead of NaN.
    const double above = std::nextafter(1.0, 2.0);
    // The constructor would rescale this vector and lose the excess, so the port has to come from
    // from_stored.
    auto beam = Port3D::from_stored({0, 0, 0}, {1e-9, 0, above}, gaussian());
    AxisAlignedProperties plane = beam->axis_aligned_properties({}, {});
    EXPECT_EQ(plane.theta, 0);
    auto window = Port3D::from_stored({0, 0, 0}, {0, 0, -above}, fiber());
    std::static_pointer_cast<FiberMode>(window->mode)->size = {800000, 500000};
    plane = window->axis_aligned_properties({}, {});
    EXPECT_EQ(plane.direction, '-');
    EXPECT_NEAR(plane.size[0], 800000, 1e-6);
    EXPECT_NEAR(plane.size[1], 500000, 1e-6);
    EXPECT_EQ(plane.extent, 0);
    // std::acos returns NaN for an argument outside [-1, 1], even one step outside. The clamp
    // turns the two overshoots into the end values 0 and pi.
    EXPECT_EQ(clamped_acos(above), 0);
    EXPECT_EQ(clamped_acos(-above), std::acos(-1.0));
}

TEST(Port3D, TransverseDirections) {
    const std::pair<Vec3, Vec3> cases[] = {
        {{0, 0, 1}, {1, 0, 0}},
        {{1, 0, 0}, {0, 1, 0}},
        {{-1, 0, 0}, {0, 1, 0}},
        {{0, -1, 0}, {1, 0, 0}},
        {{1, 0, 1}, {half, 0, -half}},
        {{0, 3, 4}, {0, -0.8, 0.6}},  // axis z: e_z less its part along v
    };
    // The direction is a coordinate axis less its part along the vector, scaled to unit length.
    // For (0, 3, 4) the unit vector is (0, 0.6, 0.8); e_z - 0.8v is (0, -0.48, 0.36) with length
    // 0.6, giving (0, -0.8, 0.6).
    for (const auto& [vector, expected] : cases) {
        Port3D port({0, 0, 0}, vector, gaussian());
        Vec3 direction = port.transverse_direction();
        expect_vector_near(direction, expected, 1e-15, "transverse");
        // The dot product uses the stored, normalised vector rather than the one in the table, so
        // the tolerance holds whatever the input length.
        double along = direction[0] * port.input_vector[0] + direction[1] * port.input_vector[1] +
                       direction[2] * port.input_vector[2];
        EXPECT_NEAR(along, 0, 1e-15);
    }
}

TEST(Port3D, Texts) {
    MediumPrototype prototype;
    Port3D port({150000, 0, -50}, {0, 0, 1}, gaussian());
    // Lengths are printed in units of 100000 coordinate steps with six significant digits: 150000
    // appears as 1.5 and -50 as -0.0005.
    EXPECT_EQ(port.to_string(false), "GaussianPort at (1.5, 0, -0.0005)");
    // 10000150 x 1e-5 lies just above 100.0015, its quotient by 1e5 just below.
    EXPECT_EQ(Port3D({10000150, 0, 0}, {0, 0, 1}, gaussian()).to_string(false), "GaussianPort at (100.002, 0, 0)");
    EXPECT_EQ(port.to_string(true),
              "GaussianPort((1.5, 0, -0.0005), (0, 0, 1), waist_radius=2.5, waist_position=0, "
              "polarization_angle=0, field_tolerance=0.01)");
    Port3D fiber_port({-2500000, 50, 0}, {3, 4, 0}, fiber());
    EXPECT_EQ(fiber_port.to_string(false), "FiberPort at (-25, 0.0005, 0)");
    // The long form scales the lengths but not num_modes or target_neff, and shows the vector
    // after normalisation: (3, 4, 0) reads (0.6, 0.8, 0).
    EXPECT_EQ(fiber_port.to_string(true),
              "FiberPort((-25, 0.0005, 0), (0.6, 0.8, 0), size=(10, 8), extrusion_limits=(-1, 1), cross_section=["
              "(Rectangle(center=(0, 0), size=(9, 9), rotation=0), ByteMedium('cladding')), "
              "(Rectangle(center=(0, 0), size=(0.8, 0.8), rotation=0), ByteMedium('core'))], num_modes=2, "
              "added_solver_modes=0, target_neff=1.46, polarization=\"TM\")");
}

TEST(Port3D, SvgFragments) {
    Port3D port({150000, -250000, 0}, {0, 1, 0}, gaussian());
    const std::string group = "<g transform=\"translate(1.500000 -2.500000) rotate(90.000000)\">";
    // With the flag off, the symbol reference changes and the label is left out even though a name
    // is given. An empty name leaves the label out as well.
    EXPECT_EQ(port.to_svg("P0", false), group + "<use href=\"#ref-port-symbol\" /></g>");
    EXPECT_EQ(port.to_svg("", true), group + "<use href=\"#port-symbol\" /></g>");
    // The label stands outside the group and so gets its own position, with y negated: the group
    // is moved by -2.5 while the text sits at 2.5. The name is escaped because it becomes XML
    // text.
    EXPECT_EQ(port.to_svg("a<b&\"c\"", true),
              group + "<use href=\"#port-symbol\" /></g><text class=\"label\" text-anchor=\"end\" "
                      "dominant-baseline=\"text-after-edge\" x=\"1.500000\" y=\"2.500000\">a&lt;b&amp;&quot;c&quot;</text>");

    // Label scaling other than ±1 wraps the label in a scale group; the label keeps its place.
    const double saved = config.svg_label_scaling;
    // The sign of the scaling does not reach the output: -0.5 is written as scale(0.500000). The
    // position is looked for in all four cases because the label's coordinates stay the same
    // whether or not it is wrapped.
    for (double scaling : {1.0, -1.0, 2.5, -0.5}) {
        config.svg_label_scaling = scaling;
        std::string svg = port.to_svg("P0", true);
        bool scaled = std::fabs(scaling) != 1.0;
        EXPECT_EQ(svg.find("<g transform=\"scale(") != std::string::npos, scaled) << scaling;
        if (scaled) {
            std::string open = "<g transform=\"scale(" + std::string(scaling > 0 ? "2.500000" : "0.500000") + ")\">";
            EXPECT_NE(svg.find(open + "<text"), std::string::npos) << svg;
            EXPECT_EQ(svg.substr(svg.size() - 11), "</text></g>");
        }
        EXPECT_NE(svg.find("x=\"1.500000\" y=\"2.500000\""), std::string::npos) << scaling;
    }
    // Restored by hand, so the loop above must keep to EXPECT: a failing ASSERT would return first
    // and leave the scaling changed for later tests.
    config.svg_label_scaling = saved;

    // Quadrants of the direction, with the remainder of C++ and three more below zero.
    const char* const start_after = "text-anchor=\"start\" dominant-baseline=\"text-after-edge\"";
    const char* const end_after = "text-anchor=\"end\" dominant-baseline=\"text-after-edge\"";
    const char* const end_before = "text-anchor=\"end\" dominant-baseline=\"text-before-edge\"";
    const char* const start_before = "text-anchor=\"start\" dominant-baseline=\"text-before-edge\"";
    // Index 0 is start/after, 1 end/after, 2 end/before and 3 start/before. It is the angle over
    // 90 cut toward zero, plus 3 for negative angles: -45 gives 0 + 3 = 3, -90 gives -1 + 3 = 2.
    // The sign of zero matters: (-1, 0) is at 180 and gives 2, while (-1, -0.0) is at -180 and
    // gives -2 + 3 = 1.
    const std::pair<Vec3, const char*> quadrants[] = {
        {{1, 0, 0}, start_after},   {{1, 1, 0}, start_after},    {{0, 1, 0}, end_after},
        {{-1, 1, 0}, end_after},    {{-1, 0, 0}, end_before},    {{1, -1, 0}, start_before},
        {{0, -1, 0}, end_before},   {{-1, -1, 0}, end_before},   {{-1, -0.0, 0}, end_after},
        {{1, -0.0, 0}, start_after}, {{0, 0, 1}, start_after},
    };
    for (const auto& [vector, anchor] : quadrants) {
        auto turned = Port3D::from_stored({0, 0, 0}, vector, gaussian());
        std::string svg = turned->to_svg("n", true);
        EXPECT_NE(svg.find(std::string("<text class=\"label\" ") + anchor + " x="), std::string::npos)
            << vector[0] << " " << vector[1] << ": " << svg;
    }
    // A direction without a defined angle still draws.
    auto undefined = Port3D::from_stored({0, 0, 0}, {NAN, 0, 0}, gaussian());
    EXPECT_NE(undefined->to_svg("n", true).find(start_after), std::string::npos);
}

namespace {

// Writes the port, closes the container and reads it back from the bytes at the location
// write_object returned. The grid changes only after writing, so a reader that snapped the center
// again would give a different one. A failed read returns null with the reason in error.
std::shared_ptr<Port3D> kvx_round_trip(const std::shared_ptr<Port3D>& port, ErrorHandler& error,
                                       int64_t read_grid = 100) {
    KvxContainer writer(error);
    uint64_t location = writer.write_object(port, error, true);
    writer.close(error);
    GridSetting grid(read_grid);
    KvxContainer reader(writer.bytes(), error);
    return reader.read_object<Port3D>(location, error, true, "Port3D");
}

nlohmann::json to_json(const std::shared_ptr<Port3D>& port) {
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json value = port3d_to_json(store, port, error);
    // EXPECT is required here, since the fatal ASSERT forms can be used only in functions that
    // return void.
    EXPECT_EQ(error.level, 0) << error.message;
    return value;
}

// Faults reach the caller in two ways: a wrong type gives a null port and a message in error,
// while missing or malformed keys throw exceptions from the JSON library.
std::shared_ptr<Port3D> from_json(const nlohmann::json& value, ErrorHandler& error) {
    StoreDocument store(error);
    return port3d_from_json(store, value, error);
}

// Ports whose stored values construction would change: centers moved off the half grid by a
// placement and (1, 0, 1)/√2 as the constructor gives it, which renormalising moves by 1.6e-16.
std::vector<std::shared_ptr<Port3D>> placed_ports() {
    ErrorHandler error;
    auto gaussian_port = std::make_shared<Port3D>(Center{100, -50, 250}, Vec3{1, 0, 1}, gaussian());
    // This moves the center to (130, -57, 250). The -57, like the 13 of the fiber port, is a
    // multiple of neither 50 nor 5, the half grids used by the round trips, so snapping under
    // either would show.
    gaussian_port->transform(30, -7, false, 0, 1, error);
    gaussian_port->ensure_properties().entries["name"] = {std::string("in")};
    auto fiber_port = std::make_shared<Port3D>(Center{0, 0, 0}, Vec3{1, 0, 0}, fiber());
    fiber_port->transform(13, 0, false, 37, 1, error);
    // Assigned to the field directly, because set_input_vector would normalise the value and
    // remove the rounding this port is meant to carry.
    fiber_port->input_vector = {half, half, 0};
    return {gaussian_port, fiber_port};
}

}  // namespace

TEST(Port3D, RecordsKeepStoredValues) {
    MediumPrototype prototype;
    std::vector<std::shared_ptr<Port3D>> ports = placed_ports();
    // What construction would do to these values.
    EXPECT_NE(Port3D(ports[0]->center, ports[0]->input_vector, gaussian()).center, ports[0]->center);
    // Both ports sit at the origin, so the vector alone decides the result. Together with the line
    // before, this shows that the sample values really change under construction; without that,
    // the round trips below would prove little.
    EXPECT_FALSE(Port3D({0, 0, 0}, ports[0]->input_vector, gaussian()).matches(
        *Port3D::from_stored({0, 0, 0}, ports[0]->input_vector, gaussian())));

    for (const auto& port : ports) {
        for (int64_t grid : {100, 10}) {
            ErrorHandler error;
            auto back = kvx_round_trip(port, error, grid);
            ASSERT_TRUE(back) << error.message;
            EXPECT_EQ(back->type_tag, port->type_tag);
            EXPECT_EQ(back->center, port->center);
            EXPECT_EQ(back->input_vector, port->input_vector);
            EXPECT_TRUE(*back == *port) << back->to_string(true);
            // Presence is compared first, since one sample port has properties and the other has
            // none, and the contents can be read only where they exist.
            EXPECT_EQ(static_cast<bool>(back->properties), static_cast<bool>(port->properties));
            if (port->properties) {
                EXPECT_EQ(*back->properties, *port->properties);
            }

            // The JSON is both written and read under this grid, whereas the binary helper above
            // sets it for reading alone.
            GridSetting setting(grid);
            ErrorHandler json_error;
            auto from = from_json(to_json(port), json_error);
            ASSERT_TRUE(from) << json_error.message;
            EXPECT_EQ(from->center, port->center);
            EXPECT_EQ(from->input_vector, port->input_vector);
            EXPECT_TRUE(*from == *port) << from->to_string(true);
        }
    }
}

TEST(Port3D, NativeRecordFailures) {
    MediumPrototype prototype;
    auto port = std::make_shared<Port3D>(Center{50, 0, 0}, Vec3{1, 0, 0}, gaussian());
    ErrorHandler error;
    KvxContainer writer(error);
    // The center (50, 0, 0) keeps each coordinate to a one-byte varint. Larger values would take
    // more bytes and shift the mode's kind away from the offset 1 + 1 + 3 + 24 = 29 used below.
    uint64_t location = writer.write_object(std::shared_ptr<Port3D>(port), error, true);
    writer.close(error);
    std::string bytes = writer.bytes();
    ASSERT_EQ(static_cast<uint8_t>(bytes[location]), GaussianPortTag);

    struct Case {
        const char* name;
        size_t offset;  // from the record's start
        uint8_t byte;
        std::string message;
    };
    // Record: type, properties location, 3 one-byte varints, 3 doubles, then the mode's kind.
    const Case cases[] = {
        {"another type", 0, PolyhedronTag, "Expected type 'GaussianPort <= 0' , found 'Polyhedron == 0'."},
        {"mode kind", 1 + 1 + 3 + 24, 2, "Unexpected port mode type: invalid or currupted file."},
    };
    for (const Case& k : cases) {
        // A new copy for each case, so the damage of one does not carry over into the next.
        std::string damaged = bytes;
        damaged[location + k.offset] = static_cast<char>(k.byte);
        ErrorHandler read_error;
        KvxContainer reader(damaged, read_error);
        EXPECT_FALSE(reader.read_object<Port3D>(location, read_error, true, "Port3D")) << k.name;
        EXPECT_EQ(read_error.message, k.message) << k.name;
    }
    // A FiberPort record is expected as one.
    auto fiber_port = std::make_shared<Port3D>(Center{0, 0, 0}, Vec3{0, 1, 0}, fiber());
    ErrorHandler fiber_error;
    auto back = kvx_round_trip(fiber_port, fiber_error);
    ASSERT_TRUE(back) << fiber_error.message;
    EXPECT_EQ(back->type_tag, FiberPortTag);
}

TEST(Port3D, JsonForms) {
    MediumPrototype prototype;
    auto port = std::make_shared<Port3D>(Center{100, 0, -50}, Vec3{0, 0, 1}, fiber());
    nlohmann::json value = to_json(port);
    // The type is written as a plain number rather than through the enum, so renumbering the tags,
    // which would make existing documents unreadable, fails here.
    EXPECT_EQ(value["type"], 21);
    EXPECT_EQ(value["type_version"], "0.0");
    // JSON holds raw coordinate units, unlike the printed text, where lengths are scaled.
    EXPECT_EQ(value["center"], nlohmann::json::parse("[100, 0, -50]"));
    EXPECT_EQ(value["input_vector"], nlohmann::json::parse("[0.0, 0.0, 1.0]"));
    EXPECT_EQ(value["size"], nlohmann::json::parse("[1000000, 800000]"));
    EXPECT_EQ(value["extrusion_limits"], nlohmann::json::parse("[-100000, 100000]"));
    EXPECT_EQ(value["polarization"], "TM");
    EXPECT_EQ(value["num_modes"], 2);
    EXPECT_EQ(value["added_solver_modes"], 0);
    EXPECT_EQ(value["target_neff"], 1.46);
    ASSERT_EQ(value["cross_section"].size(), 2u);
    EXPECT_EQ(value["cross_section"][1][0]["type"], int(RectangleTag));
    EXPECT_EQ(value["cross_section"][1][1]["medium"], "core");
    EXPECT_TRUE(value["properties"].is_null());
    // A record carries the keys of its own mode kind and not those of the other; the beam record
    // below is checked for the reverse.
    EXPECT_FALSE(value.contains("waist_radius"));

    nlohmann::json beam = to_json(std::make_shared<Port3D>(Center{0, 0, 0}, Vec3{1, 0, 0},
                                                           std::make_shared<GaussianMode>(2.5, -3.5, 10, 0.5)));
    EXPECT_EQ(beam["type"], 22);
    EXPECT_EQ(beam["waist_radius"], 2.5);
    EXPECT_EQ(beam["waist_position"], -3.5);
    EXPECT_EQ(beam["polarization_angle"], 10.0);
    EXPECT_EQ(beam["field_tolerance"], 0.5);
    EXPECT_FALSE(beam.contains("size"));

    // An unknown code is written as an empty string and an unknown text is read as 0, so neither
    // raises an error. Code 9 therefore comes back as 0 after a round trip.
    const std::pair<int32_t, const char*> polarizations[] = {{0, ""}, {1, "TE"}, {2, "TM"}, {9, ""}};
    for (const auto& [code, text] : polarizations) {
        std::static_pointer_cast<FiberMode>(port->mode)->polarization = code;
        EXPECT_EQ(to_json(port)["polarization"], text);
    }
    const std::pair<const char*, int32_t> texts[] = {{"", 0}, {"TE", 1}, {"TM", 2}, {"XY", 0}};
    for (const auto& [text, code] : texts) {
        nlohmann::json changed = value;
        changed["polarization"] = text;
        ErrorHandler error;
        auto back = from_json(changed, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_EQ(std::static_pointer_cast<FiberMode>(back->mode)->polarization, code) << text;
    }
}

TEST(Port3D, JsonReadingFailures) {
    MediumPrototype prototype;
    nlohmann::json fiber_value = to_json(std::make_shared<Port3D>(Center{0, 0, 0}, Vec3{1, 0, 0}, fiber()));
    nlohmann::json beam_value = to_json(std::make_shared<Port3D>(Center{0, 0, 0}, Vec3{1, 0, 0}, gaussian()));

    // A wrong type is reported through the handler with no port returned, not thrown. The name
    // comes from the type number, and a number without a name, such as 99, leaves it empty.
    const std::pair<int, std::string> types[] = {
        {16, "Expected type 'FiberPort' or 'GaussianPort', found 'Polyhedron'."},
        {20, "Expected type 'FiberPort' or 'GaussianPort', found 'Port'."},
        {99, "Expected type 'FiberPort' or 'GaussianPort', found ''."},
    };
    for (const auto& [type, message] : types) {
        nlohmann::json other = beam_value;
        other["type"] = type;
        ErrorHandler error;
        EXPECT_FALSE(from_json(other, error));
        EXPECT_EQ(error.message, message);
    }

    // Every key but "type_version" is required.
    for (const nlohmann::json* good : {&fiber_value, &beam_value}) {
        for (const auto& item : good->items()) {
            if (item.key() == "type_version") continue;
            nlohmann::json missing = *good;
            missing.erase(item.key());
            ErrorHandler error;
            // This includes "properties", which must be present even when its value is null, and
            // "type" itself.
            EXPECT_ANY_THROW(from_json(missing, error)) << item.key();
        }
    }
    nlohmann::json short_center = beam_value;
    short_center["center"] = nlohmann::json::parse("[1, 2]");
    ErrorHandler error;
    EXPECT_ANY_THROW(from_json(short_center, error));
    nlohmann::json text_vector = beam_value;
    text_vector["input_vector"][1] = "y";
    EXPECT_ANY_THROW(from_json(text_vector, error));

    // Keys are read in their order, so a record with several faults raises the first one.
    auto first_fault = [&](const nlohmann::json& value) -> std::string {
        try {
            ErrorHandler ignored;
            from_json(value, ignored);
        } catch (const nlohmann::json::exception& e) {
            return e.what();
        }
        return "no exception";
    };
    nlohmann::json no_beam = beam_value;
    no_beam.erase("waist_radius");
    no_beam.erase("field_tolerance");
    // Both keys are missing, and the message names waist_radius because it is read before
    // field_tolerance.
    EXPECT_EQ(first_fault(no_beam), "[json.exception.out_of_range.403] key 'waist_radius' not found");
    nlohmann::json two_faults = beam_value;
    two_faults["center"] = nlohmann::json::parse("[1, 2]");
    two_faults["input_vector"][1] = "y";
    // Error 401 is the array index out of range raised by the two-element center. The text inside
    // the vector would raise a type error, so seeing 401 shows that the center is read first.
    EXPECT_NE(first_fault(two_faults).find("out_of_range.401"), std::string::npos) << first_fault(two_faults);

    // A cross-section entry that does not read gives no port.
    nlohmann::json bad_entry = fiber_value;
    bad_entry["cross_section"][1][0]["type"] = 6;
    ErrorHandler entry_error;
    EXPECT_FALSE(from_json(bad_entry, entry_error));
    EXPECT_EQ(entry_error.message, "Expected structure type, found 'Medium'.");
    nlohmann::json bad_medium = fiber_value;
    bad_medium["cross_section"][0][1]["type"] = 12;
    ErrorHandler medium_error;
    // Each half of an entry is checked for its own kind: a medium in the structure's place fails
    // above, and a structure in the medium's place fails here.
    EXPECT_FALSE(from_json(bad_medium, medium_error));
    EXPECT_EQ(medium_error.message, "Expected type 'Medium', found 'Rectangle'.");
}

TEST(Port3D, StoreDocumentTopLevel) {
    MediumPrototype prototype;
    std::vector<std::shared_ptr<Port3D>> ports = placed_ports();
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    {
        // Saving registers the ports, and write_document, called once after them, puts the
        // document into the stream. The inner scope ends the writer before the stream's text is
        // taken for reading.
        StoreDocument store(stream, Store::Write, error);
        for (const auto& port : ports) store.save_object(port, true, error);
        store.write_document(error);
    }
    ASSERT_EQ(error.level, 0) << error.message;
    StoreDocument store(std::make_shared<std::stringstream>(stream->str()), Store::Read, error);
    auto loaded = store.load_by_type(error);
    ASSERT_EQ(error.level, 0) << error.message;
    // ASSERT, because the loop below indexes two entries. The comparison by index also requires
    // the ports to come back in the order they were saved.
    ASSERT_EQ(loaded.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        auto port = std::dynamic_pointer_cast<Port3D>(loaded[i]);
        ASSERT_TRUE(port);
        EXPECT_TRUE(*port == *ports[i]);
        EXPECT_EQ(port->center, ports[i]->center);
    }
}

}  // namespace test_port3d
