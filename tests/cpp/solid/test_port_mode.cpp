/*
 * Checks the two kinds of port mode, a Gaussian beam and a fiber cross-section, from copying and
 * comparing to field values, plane sizes, texts and binary records. Lengths are counted in a unit
 * of which 100000 print as 1, so a radius of 250000 appears as 2.5. Field tests compare with
 * formulas or tables worked out apart from the class. Record tests need a fixed order: encode
 * modes through a writer that also stores the structures and media they name, close it, then read
 * the mode bytes from behind the closed container. A failed read gives a null mode and a message
 * in the ErrorHandler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "../hex_text.h"
#include "../technology/record_test_support.h"
#include "geometry/rectangle.h"
#include "solid/port_mode.h"
#include "store/kvx_container.h"

namespace test_port_mode {

using namespace velt;
using test_support::ByteMedium;
using test_support::hex;
using test_support::MediumPrototype;

namespace {

// Speed of light in length units per second, with 100000 units to the micrometre. A wavelength of
// 1.55 micrometres is therefore 155000, and c / 155000 gives about 1.934e14 Hz.
constexpr double c = 2.99792458e19;
constexpr double pi = 3.141592653589793;

// Makes a new object at each call, so two calls with equal arguments test comparison by value,
// while reusing one result tests sharing. The default 100 by 60 prints as (0.001, 0.0006).
std::shared_ptr<Rectangle> rectangle(int64_t x, int64_t y, int64_t w = 100, int64_t h = 60) {
    return std::make_shared<Rectangle>(IntVec2{x, y}, IntVec2{w, h}, 0.0);
}

// Gives each fiber the same settings, so a test changes just the field it is about. The expected
// texts, mode counts and record bytes further down depend on these numbers.
std::shared_ptr<FiberMode> fiber(std::vector<CrossSectionEntry> entries = {}) {
    auto mode = std::make_shared<FiberMode>();
    mode->cross_section = std::move(entries);
    mode->size = {800000, 500000};
    mode->extrusion_limits = {-100000, 200000};
    mode->target_neff = 1.45;
    mode->num_modes = 2;
    mode->added_solver_modes = 1;
    mode->polarization = FiberMode::PolarizationTE;
    return mode;
}

std::shared_ptr<ByteMedium> medium(const std::string& bytes) { return std::make_shared<ByteMedium>(bytes); }

// Computes k·w0²/2, which equals pi·w0²·n/lambda, without asking the mode for it. For w0 = 250000,
// a wavelength of 155000 and permittivity 2.1 it gives about 1.84e6 units.
double rayleigh_range(const GaussianMode& mode, double frequency, double permittivity) {
    double k = 2 * pi * frequency * std::sqrt(permittivity) / c;
    return k * mode.waist_radius * mode.waist_radius / 2;
}

}  // namespace

TEST(GaussianMode, ReflectionCopyAndComparisons) {
    GaussianMode mode(250000, 300000, 30, 0.01);
    ErrorHandler error;
    auto reflected = std::static_pointer_cast<GaussianMode>(mode.reflected(error));
    // Mirroring keeps the waist radius and tolerance but negates the waist position and the
    // polarization angle, so doing it twice must restore the source.
    EXPECT_EQ(reflected->waist_radius, 250000);
    EXPECT_EQ(reflected->waist_position, -300000);
    EXPECT_EQ(reflected->polarization_angle, -30);
    EXPECT_EQ(reflected->field_tolerance, 0.01);
    EXPECT_TRUE(*reflected->reflected(error) == mode);
    EXPECT_FALSE(*reflected == mode);

    CopyContext context;
    EXPECT_TRUE(*mode.clone(context) == mode);
    EXPECT_TRUE(*mode.copy() == mode);
    EXPECT_EQ(mode.mode_count(), 1u);
    EXPECT_EQ(mode.added_mode_count(), 0u);

    // Angles agree modulo a full turn; the field tolerance counts for equality only.
    GaussianMode turned(250000, 300000, 390, 0.01);
    // 390 and 30 degrees differ by exactly one turn. A plain comparison of the stored numbers
    // would tell these equal modes apart.
    EXPECT_TRUE(turned.matches(mode));
    EXPECT_TRUE(turned == mode);
    GaussianMode zero(250000, 300000, 0, 0.01), full(250000, 300000, 360, 0.01);
    EXPECT_TRUE(zero == full);
    GaussianMode looser(250000, 300000, 30, 0.1);
    EXPECT_TRUE(looser.matches(mode));
    EXPECT_FALSE(looser == mode);
    // A single unit of waist position is enough to break the match, so positions are not compared
    // with any slack of that size.
    GaussianMode moved(250000, 300001, 30, 0.01);
    EXPECT_FALSE(moved.matches(mode));
    // Modes of different kinds must compare as unequal and not be cast to each other. The check
    // runs once from the Gaussian side and once from the fiber side.
    EXPECT_FALSE(mode.matches(*fiber()));
    EXPECT_FALSE(*fiber() == mode);
}

TEST(FiberMode, CloneSharesCopiesAndMedia) {
    auto shared = rectangle(200000, 0);
    auto glass = medium("glass");
    // The same structure and medium stand at entries 0 and 2 with another pair between them, so
    // keeping the sharing takes a lookup and not just a glance at the previous entry.
    auto mode = fiber({{shared, glass}, {rectangle(0, 50000), medium("air")}, {shared, glass}});
    CopyContext context;
    auto copy = std::static_pointer_cast<FiberMode>(mode->clone(context));
    EXPECT_TRUE(*copy == *mode);
    // Cloning makes a new structure, yet one per source object: entries 0 and 2 must still point
    // to the same copy. The context records it under the source's raw pointer. Media are not
    // duplicated, so the clone holds the very same glass.
    EXPECT_NE(copy->cross_section[0].structure, shared);
    EXPECT_EQ(copy->cross_section[0].structure, copy->cross_section[2].structure);
    EXPECT_EQ(copy->cross_section[0].structure, context.structures.at(shared.get()));
    EXPECT_EQ(copy->cross_section[0].medium, glass);
    // A structure copied earlier in the same copy operation is reused.
    auto again = std::static_pointer_cast<FiberMode>(mode->clone(context));
    EXPECT_EQ(again->cross_section[1].structure, copy->cross_section[1].structure);
    // The plain copy shares the structures themselves.
    auto plain = std::static_pointer_cast<FiberMode>(mode->copy());
    EXPECT_EQ(plain->cross_section[1].structure, mode->cross_section[1].structure);
    EXPECT_EQ(mode->mode_count(), 2u);
    EXPECT_EQ(mode->added_mode_count(), 1u);
}

TEST(FiberMode, ReflectionMirrorsEachCopyOnce) {
    auto shared = rectangle(200000, 0);
    auto glass = medium("glass");
    // One rectangle is listed twice. If reflection mirrored per entry instead of per distinct
    // structure, the second pass would take its center from -200000 back to 200000.
    auto mode = fiber({{shared, glass}, {shared, glass}, {rectangle(-30000, 70000), medium("air")}});
    ErrorHandler error;
    auto reflected = std::static_pointer_cast<FiberMode>(mode->reflected(error));
    ASSERT_EQ(error.level, 0) << error.message;
    auto first = std::static_pointer_cast<Rectangle>(reflected->cross_section[0].structure);
    EXPECT_EQ(reflected->cross_section[1].structure, first);
    EXPECT_EQ(first->center, (IntVec2{-200000, 0}));  // mirrored once though listed twice
    EXPECT_EQ(std::static_pointer_cast<Rectangle>(reflected->cross_section[2].structure)->center,
              (IntVec2{30000, 70000}));
    // The source must stay where it was: reflection works on copies, since other owners may hold
    // the same structure.
    EXPECT_EQ(shared->center, (IntVec2{200000, 0}));
    EXPECT_EQ(reflected->cross_section[0].medium, glass);
    // The mirror acts on the x coordinates of the structures; the window size, the extrusion
    // limits and the media carry over unchanged.
    EXPECT_EQ(reflected->extrusion_limits, mode->extrusion_limits);
    EXPECT_EQ(reflected->size, mode->size);
    EXPECT_FALSE(reflected->matches(*mode));
    EXPECT_TRUE(*reflected->reflected(error) == *mode);
}

TEST(FiberMode, Comparisons) {
    auto a = rectangle(0, 0), b = rectangle(100000, 0);
    auto base = fiber({{a, medium("glass")}, {b, medium("air")}});
    // Built from new rectangles and media with equal values, so a match here proves that entries
    // are compared by content and not by pointer. The extrusion limits are the one difference:
    // matches() ignores them, equality does not.
    auto limits = fiber({{rectangle(0, 0), medium("glass")}, {rectangle(100000, 0), medium("air")}});
    limits->extrusion_limits = {-5, 5};
    EXPECT_TRUE(limits->matches(*base));
    EXPECT_FALSE(*limits == *base);

    // Entries are compared position by position, so the same two pairs in another order form a
    // different mode.
    auto reordered = fiber({{b, medium("air")}, {a, medium("glass")}});
    EXPECT_FALSE(reordered->matches(*base));
    EXPECT_FALSE(*reordered == *base);

    // Every other field takes part in both comparisons.
    struct Case {
        const char* name;
        void (*change)(FiberMode&);
    };
    // The copies made below share their structures with `base`. A change therefore has to replace
    // an entry's pointer, as the structure case does; editing the rectangle in place would alter
    // `base` too and leave the two equal.
    const Case cases[] = {
        {"size", [](FiberMode& m) { m.size[1] += 1; }},
        {"num_modes", [](FiberMode& m) { m.num_modes = 3; }},
        {"added_solver_modes", [](FiberMode& m) { m.added_solver_modes = 0; }},
        {"polarization", [](FiberMode& m) { m.polarization = FiberMode::PolarizationTM; }},
        {"target_neff", [](FiberMode& m) { m.target_neff = 1.46; }},
        {"medium", [](FiberMode& m) { m.cross_section[1].medium = medium("oxide"); }},
        {"structure", [](FiberMode& m) { m.cross_section[0].structure = rectangle(0, 0, 101); }},
        {"count", [](FiberMode& m) { m.cross_section.pop_back(); }},
    };
    for (const Case& k : cases) {
        auto changed = std::static_pointer_cast<FiberMode>(base->copy());
        k.change(*changed);
        EXPECT_FALSE(changed->matches(*base)) << k.name;
        EXPECT_FALSE(*changed == *base) << k.name;
    }
}

TEST(PortMode, FieldTexts) {
    GaussianMode gaussian(250000, -300000, 45, 0.001);
    // The two lengths are divided by 100000 for display, while the angle and the tolerance are
    // printed as stored.
    EXPECT_EQ(gaussian.repr_fields(),
              "waist_radius=2.5, waist_position=-3, polarization_angle=45, field_tolerance=0.001");
    auto mode = fiber({{rectangle(200000, 0), medium("glass")}, {rectangle(0, 5), medium("air")}});
    // The lengths of nested structures are scaled as well: a y of 5 units becomes 5e-05. Entries
    // keep their order and print as pairs of structure and medium.
    EXPECT_EQ(mode->repr_fields(),
              "size=(8, 5), extrusion_limits=(-1, 2), cross_section=["
              "(Rectangle(center=(2, 0), size=(0.001, 0.0006), rotation=0), ByteMedium('glass')), "
              "(Rectangle(center=(0, 5e-05), size=(0.001, 0.0006), rotation=0), ByteMedium('air'))], "
              "num_modes=2, added_solver_modes=1, target_neff=1.45, polarization=\"TE\"");
    // The stored number is not restricted to known polarizations, so a value such as 7 must still
    // print, as the same empty text that 0 gives.
    const std::pair<int32_t, const char*> polarizations[] = {{0, "\"\""}, {1, "\"TE\""}, {2, "\"TM\""}, {7, "\"\""}};
    for (const auto& [value, text] : polarizations) {
        auto empty = fiber();
        empty->polarization = value;
        EXPECT_EQ(empty->repr_fields(), "size=(8, 5), extrusion_limits=(-1, 2), cross_section=[], num_modes=2, "
                                        "added_solver_modes=1, target_neff=1.45, polarization=" +
                                            std::string(text));
    }
}

// Reference values of the normalised field, computed with numpy from the textbook beam (beam
// radius w0·sqrt(1 + (d/zR)^2), radius of curvature d·(1 + (zR/d)^2), Gouy phase atan(d/zR),
// zR = pi·w0^2·n/lambda, d = z - z0), its phase at the port center removed.
TEST(GaussianMode, ScalarFieldAgreesWithTextbookBeam) {
    struct Case {
        double w0, z0, f, eps, r, z, re, im;
    };
    // Three beams at three points each: waist ahead of the port plane, behind it and on it, with a
    // different frequency and permittivity for each beam. The points lie on both sides of the
    // waist, so a wrong sign in the curvature or Gouy phase shows in the imaginary part.
    const Case cases[] = {
        {250000.0, 300000.0, 193414489032258.06, 2.1, 433708.17541085265, 282916.44175646105, -0.03672657056264323, -0.03291828895822744},
        {250000.0, 300000.0, 193414489032258.06, 2.1, 80402.64019852264, -772583.8997373413, 0.3767277484672521, -0.7050037834686423},
        {250000.0, 300000.0, 193414489032258.06, 2.1, 408340.9508341171, 706914.2119303213, -0.04954769273116411, -0.05864286473173882},
        {100000.0, -200000.0, 228849204580152.66, 1.0, 50444.78361010157, -563962.7258285279, 0.478465690366341, -0.17484409461255382},
        {100000.0, -200000.0, 228849204580152.66, 1.0, 179146.1589808957, -58600.658661449794, 0.025542068921440505, -0.07540119762233671},
        {100000.0, -200000.0, 228849204580152.66, 1.0, 103805.48266017786, -301704.3905647609, 0.13540175722902376, -0.3436432468213054},
        {400000.0, 0.0, 374740572500000.0, 12.0, 63853.75314369202, -90667.6681768836, 0.8696323338454025, 0.4404936730656472},
        {400000.0, 0.0, 374740572500000.0, 12.0, 301453.2795996775, -221846.49341879645, -0.44659907735677296, 0.3488243392265824},
        {400000.0, 0.0, 374740572500000.0, 12.0, 540297.8193333679, 367179.38414443564, 0.1314561099701428, -0.0935706917728421},
    };
    for (const Case& k : cases) {
        GaussianMode mode(k.w0, k.z0, 0, 0.01);
        std::complex<double> value = mode.scalar_field(k.r, k.z, k.f, k.eps);
        EXPECT_NEAR(value.real(), k.re, 1e-10) << k.r << " " << k.z;
        EXPECT_NEAR(value.imag(), k.im, 1e-10) << k.r << " " << k.z;
    }
}

TEST(GaussianMode, FieldAtTheCenter) {
    const double f = c / 155000, eps = 2.1;
    for (double z0 : {0.0, 300000.0, -1234567.0}) {
        GaussianMode mode(250000, z0, 0, 0.01);
        double zr = rayleigh_range(mode, f, eps);
        std::complex<double> center = mode.scalar_field(0, 0, f, eps);
        // Because the phase at the port center is taken out, the value there must be purely real
        // for any waist position, and exactly so, not just within rounding.
        EXPECT_EQ(center.imag(), 0.0) << z0;
        // On the axis the amplitude falls as the beam widens, by w0/w = 1/sqrt(1 + (z0/zr)²). With
        // z0 = 300000 and zr about 1.84e6 this is about 0.987. The square makes the sign of z0
        // irrelevant.
        EXPECT_NEAR(center.real(), 1 / std::sqrt(1 + (z0 / zr) * (z0 / zr)), 1e-15) << z0;
    }
    // With the waist on the port plane the field on the plane is real and positive.
    GaussianMode at_waist(250000, 0, 0, 0.01);
    // Here the distance to the waist is zero, where the curvature radius d·(1 + (zR/d)²) would
    // divide by zero. The result must still be exactly 1.
    EXPECT_EQ(at_waist.scalar_field(0, 0, f, eps), std::complex<double>(1.0, 0.0));
    for (double r : {1000.0, 250000.0, 600000.0}) {
        std::complex<double> value = at_waist.scalar_field(r, 0, f, eps);
        EXPECT_EQ(value.imag(), 0.0);
        EXPECT_GT(value.real(), 0.0);
        // At the waist the profile is the plain Gaussian, so one waist radius out, at r = 250000,
        // the field is exp(-1), about 0.368.
        EXPECT_NEAR(value.real(), std::exp(-r * r / (250000.0 * 250000.0)), 1e-15);
    }
}

// E from scipy.integrate.quad: the amplitude for which |E·exp(-r²/w0²)|²/(2Z)·2πr integrates to
// 1 W over the plane (Z = Z0/sqrt(eps)); H = E/Z.
TEST(GaussianMode, FieldAmplitudesCarryOneWatt) {
    struct Case {
        double w0, eps, e, h;
    };
    // The integral works out to E²·pi·w0²/(4Z), so E = sqrt(4Z/(pi·w0²)). For w0 = 100000 in
    // vacuum, Z is about 376.73 and E about 2.19e-4, as in the second row; E/H gives Z back.
    const Case cases[] = {
        {250000.0, 2.1, 7.277387668952782e-05, 2.799333173176155e-07},
        {100000.0, 1.0, 0.0002190132263268864, 5.813528096402724e-07},
        {330000.0, 12.0, 3.565833752765702e-05, 3.278846966690276e-07},
    };
    for (const Case& k : cases) {
        std::array<double, 2> amplitudes = GaussianMode(k.w0, 0, 0, 0.1).field_amplitudes(k.eps);
        // Compared as ratios because the amplitudes lie between about 1e-7 and 1e-4: an absolute
        // tolerance loose enough for one would say little about the other.
        EXPECT_NEAR(amplitudes[0] / k.e, 1.0, 1e-12) << k.w0;
        EXPECT_NEAR(amplitudes[1] / k.h, 1.0, 1e-12) << k.w0;
    }
}

TEST(GaussianMode, PlaneSize) {
    GaussianMode mode(250000, 300000, 0, 0.01);
    // The lists are read in pairs, the first frequency with the first permittivity and so on. With
    // both lists empty there is no beam to cover and the size is zero.
    const std::vector<double> frequencies{c / 155000, c / 131000}, permittivities{2.1, 1.0};
    EXPECT_EQ(mode.plane_size({}, {}, 30, 10), (std::array<double, 2>{0, 0}));

    // Untilted: twice the tolerance radius projected on both axes, the largest over frequencies.
    double l = 0;
    for (size_t i = 0; i < 2; ++i) {
        double ratio = mode.waist_position / rayleigh_range(mode, frequencies[i], permittivities[i]);
        // The profile exp(-r²/w²) drops to the tolerance at r = w·sqrt(-ln tolerance), about
        // 2.146·w for 0.01. Here the second pair decides: its shorter Rayleigh range gives the
        // wider beam, and l comes to about 547000.
        l = std::max(l, mode.waist_radius * std::sqrt(1 + ratio * ratio) * std::sqrt(-std::log(0.01)));
    }
    for (double phi : {0.0, 30.0, 90.0, 200.0}) {
        // The absolute values keep the extents positive in every quadrant. At 30 degrees the
        // factor is 0.866 + 0.5 = 1.366, at 0 and 90 degrees it is 1, and both axes get the same
        // extent.
        double expected = 2 * l * (std::fabs(std::cos(phi * pi / 180)) + std::fabs(std::sin(phi * pi / 180)));
        std::array<double, 2> size = mode.plane_size(frequencies, permittivities, 0, phi);
        EXPECT_NEAR(size[0], expected, 1e-9 * expected) << phi;
        EXPECT_NEAR(size[1], expected, 1e-9 * expected) << phi;
    }

    // Tilted towards azimuth 0: the first extent is where the field on the tilted plane falls
    // below the tolerance, found in steps of 1.2.
    const double f = frequencies[0], eps = permittivities[0], theta = 40;
    std::array<double, 2> size = mode.plane_size({f}, {eps}, theta, 0);
    // A point at distance u along the tilted plane lies u·cos(theta) from the beam axis and
    // u·sin(theta) along it, which are the two arguments scalar_field takes.
    double u = size[0] / 2, ct = std::cos(theta * pi / 180), st = std::sin(theta * pi / 180);
    // The tolerance is relative to the field at the port center, which is below 1 here because the
    // waist is not on the port plane.
    double bound = 0.01 * std::abs(mode.scalar_field(0, 0, f, eps));
    EXPECT_LE(std::abs(mode.scalar_field(u * ct, u * st, f, eps)), bound);
    // One step earlier the field was still above the bound. Together with the check before it,
    // this pins the result to the first step that passes, so the extent is less than 1.2 times the
    // true edge.
    EXPECT_GT(std::abs(mode.scalar_field(u / 1.2 * ct, u / 1.2 * st, f, eps)), bound);
    double ratio = mode.waist_position / rayleigh_range(mode, f, eps);
    double l0 = mode.waist_radius * std::sqrt(1 + ratio * ratio) * std::sqrt(-std::log(0.01));
    EXPECT_NEAR(size[1], 2 * l0, 1e-9 * l0);
    EXPECT_GT(size[0], size[1]);
    // Azimuth 90 exchanges the roles.
    std::array<double, 2> turned = mode.plane_size({f}, {eps}, theta, 90);
    // The cosine of 90 degrees is not exactly zero in floating point, so the swapped extents are
    // compared within a tolerance.
    EXPECT_NEAR(turned[0], size[1], 1e-6 * l0);
    EXPECT_NEAR(turned[1], size[0], 1e-6 * l0);

    // Values that creators never pass end without hanging.
    for (double tolerance : {0.0, 1.0, 1.5, -0.5}) {
        // For these tolerances -ln(tolerance) is infinite, zero, negative or not a number. A
        // search that grows by a factor would stay at zero, and comparisons with NaN are false, so
        // the loop needs an end of its own. The returned sizes are not checked.
        GaussianMode odd(250000, 300000, 0, tolerance);
        odd.plane_size({f}, {eps}, theta, 20);
        odd.plane_size({f}, {-2.0}, theta, 20);
    }
    // With a zero waist radius the Rayleigh range is zero and the ratio to the waist position
    // becomes 0/0. The zero frequency has the same effect, and 89.9 degrees puts the plane almost
    // along the beam.
    GaussianMode no_waist(0, 0, 0, 0.5);
    no_waist.plane_size({f, 0.0}, {eps, eps}, 89.9, 20);
}

// Window sizes from an independent numpy projection: the four corners ±W/2·u ± H/2·w of the
// window (u = ez × v normalised, w = v × u) moved along v onto the plane through the center
// normal to the dominant axis; size = spread of the corners per axis, extent = spread of the
// corners' distances along v, rounded.
TEST(FiberMode, PlaneSizeOfTiltedWindow) {
    auto mode = fiber();
    mode->size = {800000, 500000};
    // The direction lies exactly on the axis, so the window needs no projection: the width falls
    // on y, the height on z, and the corners have no spread along the direction.
    FiberPlane along_x = mode->plane_size({1, 0, 0}, 0);
    EXPECT_EQ(along_x.size[0], 0);
    EXPECT_NEAR(along_x.size[1], 800000, 1e-9);
    EXPECT_NEAR(along_x.size[2], 500000, 1e-9);
    EXPECT_EQ(along_x.extent, 0);

    struct Case {
        std::array<double, 3> v;
        int axis;
        int64_t w, h;
        std::array<double, 3> size;
        int64_t extent;
    };
    // First row traced: the height vector is (-0.2873, 0, 0.9578), so a top corner sits at x =
    // -71837, z = 239457. Moving it 75000 along v brings x to 0 and z to about 261008. Twice that
    // is 522015, and the distances from -75000 to 75000 give the extent 150000.
    const Case cases[] = {
        {{0.9578262852211513, 0.0, 0.2873478855663454}, 0, 800000, 500000, {0.0, 800000.0, 522015.32544552744}, 150000},
        {{0.1760901812651248, -0.8804509063256238, 0.4402254531628119}, 1, 1000000, 300000, {1019803.902718557, 0.0, 432175.73454379034}, 369832},
        {{-0.2683281572999747, 0.35777087639996635, -0.8944271909999159}, 2, 600000, 900000, {1083738.3539249431, 1164984.4718999243, 0.0}, 450000},
        {{0.5773502691896258, 0.5773502691896258, 0.5773502691896258}, 0, 400000, 200000, {0.0, 565685.4249492381, 527791.6867529368}, 631319},
    };
    for (const Case& k : cases) {
        mode->size = {k.w, k.h};
        FiberPlane plane = mode->plane_size(k.v, k.axis);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(plane.size[i], k.size[i], 1e-6) << k.axis << " " << i;
        EXPECT_EQ(plane.extent, k.extent) << k.axis;
    }
    // The tilt in the x-z plane makes the height's projection grow.
    EXPECT_GT(mode->plane_size({0.9578262852211513, 0.0, 0.2873478855663454}, 0).size[2], double(mode->size[1]));
}

namespace {

// A stream that already holds two structures and a medium, and reads mode records placed after
// them.
struct ModeRecords {
    ErrorHandler error;
    // Built from `error`, so it has to stay declared after it: members are initialised in the
    // order of declaration.
    KvxContainer writer{error};
    std::shared_ptr<Structure> square = rectangle(0, 0);
    std::shared_ptr<Structure> bar = rectangle(50000, 0, 400, 20);
    std::shared_ptr<Medium> glass = medium("glass");
    std::string bytes;

    // Returns just the mode's own bytes; the structures and media it names go into `writer`, and
    // the bytes refer to them by location. Call it before close(), because `bytes` is a snapshot
    // and later objects would be absent from it.
    ByteBuffer record(const PortMode& mode) {
        ByteBuffer out;
        PortMode::write_kvx(writer, out, mode, error);
        return out;
    }
    void close() {
        writer.close(error);
        bytes = writer.bytes();
    }
    std::shared_ptr<PortMode> read(const ByteBuffer& record, ErrorHandler& read_error) {
        // The container is opened from its own bytes first, while they still end where it ended.
        // The input is then swapped for one with the record appended: the earlier offsets stay
        // valid, and the record starts at bytes.size().
        KvxContainer reader(bytes, read_error);
        reader.input = ByteReader(bytes + record);
        reader.input.seek(bytes.size());
        auto mode = PortMode::read_kvx(reader, read_error);
        if (mode) {
            // A successful read must use the record to its last byte. After a failure the position
            // may be anywhere, so it is not checked then.
            EXPECT_EQ(reader.input.remaining(), 0u);
        }
        return mode;
    }
};

}  // namespace

TEST(PortMode, NativeRecords) {
    MediumPrototype prototype;
    ModeRecords records;
    GaussianMode gaussian(250000.5, -3e5, 12.25, 0.001);
    ByteBuffer gaussian_record = records.record(gaussian);
    EXPECT_EQ(hex(gaussian_record.substr(0, 9)), "00 00 00 00 00 84 84 0E 41");  // kind, w0 little-endian
    // One byte for the kind and four doubles of eight bytes: 1 + 4·8 = 33.
    EXPECT_EQ(gaussian_record.size(), 33u);

    auto mode = fiber({{records.square, records.glass}, {records.bar, records.glass}, {records.square, records.glass}});
    mode->polarization = FiberMode::PolarizationTM;
    // Folding puts the sign in the lowest bit: -3 becomes 2·3 + 1 = 7 and fits one byte, while 64
    // becomes 128 and takes two.
    mode->size = {-3, 64};
    ByteBuffer fiber_record = records.record(*mode);
    // kind 1, size -3 and 64 as sign-folded varints, then the limits.
    EXPECT_EQ(hex(fiber_record.substr(0, 4)), "01 07 80 00");
    records.close();
    ASSERT_EQ(records.error.level, 0) << records.error.message;

    ErrorHandler error;
    auto gaussian_back = records.read(gaussian_record, error);
    ASSERT_TRUE(gaussian_back) << error.message;
    EXPECT_TRUE(*gaussian_back == gaussian);
    auto fiber_back = std::static_pointer_cast<FiberMode>(records.read(fiber_record, error));
    ASSERT_TRUE(fiber_back) << error.message;
    EXPECT_TRUE(*fiber_back == *mode);
    // Entries that name the same location must come back as one object, so sharing survives the
    // round trip and not just equality.
    EXPECT_EQ(fiber_back->cross_section[0].structure, fiber_back->cross_section[2].structure);
    EXPECT_EQ(fiber_back->cross_section[0].medium, fiber_back->cross_section[1].medium);
    EXPECT_EQ(error.level, 0) << error.message;
}

TEST(PortMode, UnknownFiberPolarizationIsRefused) {
    MediumPrototype prototype;
    ModeRecords records;
    auto mode = fiber({{records.square, records.glass}});
    // The helper sets TE, so this record holds TE and the next one TM. The structure and medium
    // are already written by then, so both records name the same locations.
    ByteBuffer none = records.record(*mode);
    mode->polarization = FiberMode::PolarizationTM;
    ByteBuffer tm = records.record(*mode);
    records.close();
    // The records differ in the polarization byte alone.
    ASSERT_EQ(none.size(), tm.size());
    // Finds the polarization byte by comparing the two records, which keeps the test free of a
    // fixed offset. The assertion after the loop guards the index used below.
    size_t at = 0;
    while (at < none.size() && none[at] == tm[at]) ++at;
    ASSERT_LT(at, none.size());
    // 3 is the first number past TM, which is 2, and 255 is the largest a byte can hold.
    for (uint8_t value : {3, 255}) {
        ByteBuffer damaged = tm;
        damaged[at] = static_cast<char>(value);
        ErrorHandler error;
        EXPECT_FALSE(records.read(damaged, error)) << int(value);
        EXPECT_EQ(error.message, "Unexpected polarization: invalid or corrupted file.");
    }
    ErrorHandler error;
    EXPECT_TRUE(records.read(tm, error)) << error.message;
}

TEST(PortMode, DamagedRecordsFailCleanly) {
    MediumPrototype prototype;
    ModeRecords records;
    ByteBuffer gaussian = records.record(GaussianMode(1, 2, 3, 0.5));
    ByteBuffer good = records.record(*fiber({{records.square, records.glass}}));
    auto bad_medium = medium("bad");  // written, but its reader refuses it
    // The faulty entry comes first and a readable one follows, so a reader that skipped the fault
    // and went on would be noticed.
    ByteBuffer refused = records.record(*fiber({{records.square, bad_medium}, {records.bar, records.glass}}));
    const uint64_t glass_at = records.writer.written_objects.at(records.glass->object_id()).location;
    records.close();

    ErrorHandler kind_error;
    EXPECT_FALSE(records.read(std::string("\x02", 1) + gaussian.substr(1), kind_error));
    EXPECT_EQ(kind_error.message, "Unexpected port mode type: invalid or currupted file.");

    // Every shorter prefix of either kind fails with an error.
    for (const ByteBuffer& full : {gaussian, good}) {
        for (size_t n = 0; n < full.size(); ++n) {
            ErrorHandler error;
            EXPECT_FALSE(records.read(full.substr(0, n), error)) << hex(full) << " " << n;
            EXPECT_EQ(error.level, ErrorHandler::Error) << n;
        }
    }

    // A huge entry count is refused before anything is reserved.
    ByteBuffer huge = good.substr(0, good.size() - 3);
    write_varint(huge, uint64_t{1} << 58);
    huge += "\x01\x01";
    ErrorHandler count_error;
    EXPECT_FALSE(records.read(huge, count_error));
    EXPECT_EQ(count_error.message, "Invalid count in kvx stream: corrupted or invalid file.");

    // An entry that does not read ends the read; unknown locations are named by kind.
    ErrorHandler medium_error;
    EXPECT_FALSE(records.read(refused, medium_error));
    EXPECT_EQ(medium_error.level, ErrorHandler::Error);
    EXPECT_NE(medium_error.message.find(" could not be read: invalid or corrupted file."), std::string::npos)
        << medium_error.message;
    // A structure location that holds an object of another kind (the medium read just before).
    ByteBuffer other_kind = good.substr(0, good.size() - 3);
    // Two entries: the intact one first, which loads the glass, then one that gives the glass's
    // location for its structure too. The object is already in memory at that point, so its kind
    // must be checked before it is handed out.
    write_varint(other_kind, 2);
    other_kind += good.substr(good.size() - 2);
    write_varint(other_kind, glass_at);
    write_varint(other_kind, glass_at);
    ErrorHandler kind_mismatch;
    EXPECT_FALSE(records.read(other_kind, kind_mismatch));
    EXPECT_EQ(kind_mismatch.message,
              "Structure at 0x" + hex_text(glass_at) + " could not be read: invalid or corrupted file.");
    ByteBuffer unknown = good.substr(0, good.size() - 2) + "\x7f\x01";
    ErrorHandler unknown_error;
    EXPECT_FALSE(records.read(unknown, unknown_error));
    EXPECT_EQ(unknown_error.message, "Structure not found in data: unknown location 0x7f");
    // The length is passed because a plain literal would end at its zero byte and append nothing.
    // Location 0 stands for no object, which a medium may not be.
    ByteBuffer missing = good.substr(0, good.size() - 1) + std::string("\x00", 1);
    ErrorHandler missing_error;
    EXPECT_FALSE(records.read(missing, missing_error));
    EXPECT_EQ(missing_error.message, "Medium required, but no location provided. Invalid kvx file.");
}

}  // namespace test_port_mode
