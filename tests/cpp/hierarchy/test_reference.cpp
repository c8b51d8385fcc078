/*
 * Pins down how a Reference places its component: the offsets its Repetition yields, its text
 * forms, its emptiness test and the arithmetic of transform and mirror. Placement works in one
 * order throughout: the point is reflected, scaled and turned, then moved by the origin plus the
 * repetition's offset, and that offset is never turned. Transforming or mirroring therefore
 * changes the origin, rotation, scaling and reflection but leaves the spacing alone. Failures such
 * as an index past the end go to an ErrorHandler passed in by the caller, while coordinates that
 * leave the int64_t range are clamped without an error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "geometry/primitives.h"
#include "hierarchy/reference.h"

namespace test_reference {

using namespace velt;
using namespace hierarchy_test;

namespace {

// Where repetition `index` of the reference puts the component point p.
IntVec2 place(const Reference& r, uint64_t index, const IntVec2& p) {
    // The offset is added to the origin, outside the rotation and scaling, which is the rule the
    // matrix test relies on. The sum is plain int64_t addition, so this helper suits only
    // coordinates well inside the range. A bad index is reported as a test failure but does not
    // stop the caller, which then gets the point placed with whatever offset was returned.
    ErrorHandler error;
    IntVec2 offset = r.repetition.offset(index, error);
    EXPECT_FALSE(error.failed());
    return transform_point(p, r.origin[0] + offset[0], r.origin[1] + offset[1], r.x_reflection, r.rotation, r.scaling);
}

}  // namespace

TEST(Repetition, OffsetsRunRowByRowWithTheColumnFastest) {
    Repetition grid{3, 2, {10, 20}};
    // Index k stands for column k % 3 and row k / 3, each multiplied by its own spacing: k = 4 is
    // column 1, row 1, hence (10, 20).
    EXPECT_EQ(grid.offsets(), (std::vector<IntVec2>{{0, 0}, {10, 0}, {20, 0}, {0, 20}, {10, 20}, {20, 20}}));
    for (uint64_t k = 0; k < 6; ++k) {
        // A new handler for each index, so that the level checked below belongs to this one call.
        ErrorHandler error;
        EXPECT_EQ(grid.offset(k, error), grid.offsets()[k]);
        EXPECT_EQ(error.level, 0);
    }
    ErrorHandler error;
    // The count, 6, is the first index out of range. The call reports an error and still returns a
    // usable value, the zero offset, which get_repetition depends on further down.
    EXPECT_EQ(grid.offset(6, error), (IntVec2{0, 0}));
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(error.message, "Index larger than the maximum repetition index");
}

TEST(Repetition, EmptyArraysPlaceNothing) {
    // One zero dimension is enough to make the count 0, whatever the other one is. Even index 0 is
    // then out of range, and the corner list is empty rather than holding the origin.
    for (Repetition empty : {Repetition{0, 3, {5, 5}}, Repetition{4, 0, {5, 5}}}) {
        EXPECT_EQ(empty.count(), 0u);
        EXPECT_TRUE(empty.offsets().empty());
        EXPECT_TRUE(empty.corner_offsets().empty());
        ErrorHandler error;
        empty.offset(0, error);
        EXPECT_TRUE(error.failed());
    }
}

TEST(Repetition, CornerOffsetsInTableOrder) {
    struct Case {
        uint32_t columns, rows;
        std::vector<IntVec2> corners;
    };
    // With spacing (7, -20), the last of 3 columns is at 2 * 7 = 14 and the last of 4 rows at 3 *
    // -20 = -60. The row changes fastest here, the opposite of offsets(). A dimension of 1 adds no
    // second corner, so no point is listed twice.
    const Case cases[] = {
        {1, 1, {{0, 0}}},
        {1, 4, {{0, 0}, {0, -60}}},
        {3, 1, {{0, 0}, {14, 0}}},
        {3, 4, {{0, 0}, {0, -60}, {14, 0}, {14, -60}}},
    };
    for (const Case& c : cases) {
        Repetition r{c.columns, c.rows, {7, -20}};
        EXPECT_EQ(r.corner_offsets(), c.corners) << c.columns << "x" << c.rows;
    }
}

TEST(Repetition, OffsetsSaturateAtTheCoordinateRange) {
    // The count is (2^32 - 1) squared, which still fits in uint64_t, so the last index can be
    // computed without wrapping. Calling offsets() on this grid would try to build that many
    // elements; only single offsets and corners are asked for.
    Repetition wide{UINT32_MAX, UINT32_MAX, {INT64_MAX, INT64_MIN}};
    ErrorHandler error;
    const uint64_t last = wide.count() - 1;
    // The last column times INT64_MAX and the last row times INT64_MIN both overflow, and each
    // axis is clamped on its own towards its sign. Clamping is not an error, so the level stays 0.
    EXPECT_EQ(wide.offset(last, error), (IntVec2{INT64_MAX, INT64_MIN}));
    EXPECT_EQ(wide.offset(1, error), (IntVec2{INT64_MAX, 0}));
    EXPECT_EQ(error.level, 0);
    EXPECT_EQ(wide.corner_offsets().back(), (IntVec2{INT64_MAX, INT64_MIN}));
    // A single placement of a far repetition keeps its origin in range.
    Reference far(component("far"));
    // Each coordinate is 5 away from its limit, so adding the clamped offset would overflow if the
    // sum were not clamped as well.
    far.origin = {INT64_MAX - 5, INT64_MIN + 5};
    far.repetition = wide;
    EXPECT_EQ(far.get_repetition(last, error).origin, (IntVec2{INT64_MAX, INT64_MIN}));
}

TEST(Reference, TextForms) {
    struct Case {
        const char* name;
        IntVec2 origin;
        Repetition repetition;
        std::string repr, str;
    };
    // Numbers print with six significant digits: 123456789 * 1e-5 is 1234.56789 and appears as
    // 1234.57. A quote inside the name is not escaped. The short form mentions the repetition as
    // soon as it is not 1x1, so an empty 0x3 array is mentioned too.
    const Case cases[] = {
        {"cell", {100000, -250000}, {1, 1, {0, 0}},
         "Reference(component=\"cell\", origin=(1, -2.5), rotation=30, scaling=1.5, x_reflection=True, "
         "repetition=Repetition(columns=1, rows=1, spacing=(0, 0)))",
         "Reference to \"cell\" at (1, -2.5)"},
        // Coordinates are multiplied by 1e-5, which prints 1000005 as 10.0001 (division gives 10).
        {"a\"b", {1000005, 1}, {2, 3, {1000, 123456789}},
         "Reference(component=\"a\"b\", origin=(10.0001, 1e-05), rotation=30, scaling=1.5, x_reflection=True, "
         "repetition=Repetition(columns=2, rows=3, spacing=(0.01, 1234.57)))",
         "Reference to \"a\"b\" at (10.0001, 1e-05) in a 2x3 repetition"},
        {"z", {0, 0}, {0, 3, {0, 0}},
         "Reference(component=\"z\", origin=(0, 0), rotation=30, scaling=1.5, x_reflection=True, "
         "repetition=Repetition(columns=0, rows=3, spacing=(0, 0)))",
         "Reference to \"z\" at (0, 0) in a 0x3 repetition"},
    };
    for (const Case& c : cases) {
        Reference r(component(c.name));
        r.origin = c.origin;
        r.rotation = 30;
        r.scaling = 1.5;
        r.x_reflection = true;
        r.repetition = c.repetition;
        EXPECT_EQ(r.to_string(true), c.repr);
        EXPECT_EQ(r.to_string(false), c.str);
    }
    // A null component is allowed: it reads as an empty name and counts as empty.
    Reference none(nullptr);
    EXPECT_EQ(none.to_string(false), "Reference to \"\" at (0, 0)");
    EXPECT_EQ(none.component_name(), "");
    EXPECT_TRUE(none.is_empty());
}

TEST(Reference, EmptinessFollowsThePlacedComponent) {
    auto placed = component("c");
    Reference r(placed);
    EXPECT_TRUE(r.is_empty());
    placed->ports["P0"] = port();
    EXPECT_TRUE(r.is_empty());  // ports do not count
    // Indexing alone inserts an entry for the layer with no structures in it. Emptiness must
    // therefore look inside the entries, not just at whether the map has any.
    placed->structures[{1, 0}];
    EXPECT_TRUE(r.is_empty());  // nor do empty layer entries
    // The component is held by shared pointer, so a change made after the reference was created
    // shows through it.
    placed->labels[{1, 0}].push_back(label("x", {0, 0}));
    EXPECT_FALSE(r.is_empty());
}

TEST(Reference, TransformQuarterTurnAndRoundingPaths) {
    struct Case {
        const char* what;
        IntVec2 origin;
        double rotation, scaling;
        IntVec2 t;
        bool reflect;
        double angle, magnification;
        IntVec2 new_origin;
        double new_rotation, new_scaling;
        bool new_reflection;
    };
    // The new rotation is the angle plus the old rotation, negated first when the transform
    // reflects, and is not brought into 0 to 360. In the first row (3, 4) turns to (-4, 3), and
    // adding (100, 200) gives (96, 203). With reflection and 45 degrees, (10, 10) becomes (10,
    // -10), then (14.14, 0), rounded to (14, 0), and the rotation is 45 - 30 = 15.
    const Case cases[] = {
        {"quarter turn", {3, 4}, 10, 2, {100, 200}, false, 90, 1, {96, 203}, 100, 2, false},
        {"negative quarter turns", {3, 4}, 0, 1, {0, 0}, false, -90, 1, {4, -3}, -90, 1, false},
        {"three quarter turns below zero", {3, 4}, 0, 1, {0, 0}, false, -270, 1, {-4, 3}, -270, 1, false},
        {"half turn reflected", {3, 4}, 30, 1, {0, 0}, true, 180, 1, {-3, 4}, 150, 1, true},
        // Not within 1e-16 of a quarter turn: the rounding path.
        {"near quarter turn", {300000, 400000}, 0, 1, {7, 7}, false, 90.0000001, 1, {-399993, 300007}, 90.0000001, 1,
         false},
        {"magnified quarter turn", {3, 4}, 0, 1, {0, 0}, false, 90, 2, {-8, 6}, 90, 2, false},
        {"reflection flips the rotation", {10, 10}, 30, 1, {0, 0}, true, 45, 1, {14, 0}, 15, 1, true},
        // The translation is added after rounding: 2.5 rounds to 3 before -10 is added (-7.5
        // would round to -8).
        {"translation after rounding", {5, 0}, 0, 1, {-10, 0}, false, 0, 0.5, {-7, 0}, 0, 0.5, false},
    };
    for (const Case& c : cases) {
        Reference r(component());
        r.origin = c.origin;
        r.rotation = c.rotation;
        r.scaling = c.scaling;
        // Unequal spacings make a wrongly turned array visible: a quarter turn would change (10,
        // 20) into (-20, 10).
        r.repetition = {2, 2, {10, 20}};
        r.transform(c.t, c.reflect, c.angle, c.magnification);
        EXPECT_EQ(r.origin, c.new_origin) << c.what;
        EXPECT_DOUBLE_EQ(r.rotation, c.new_rotation) << c.what;
        EXPECT_EQ(r.scaling, c.new_scaling) << c.what;
        EXPECT_EQ(r.x_reflection, c.new_reflection) << c.what;
        EXPECT_EQ(r.repetition.spacing, (IntVec2{10, 20})) << c.what << ": the spacing is never turned";
    }
}

TEST(Reference, TransformSaturatesInsteadOfOverflowing) {
    Reference r(component());
    r.origin = {INT64_MAX, INT64_MIN};
    r.transform({INT64_MAX, INT64_MIN}, true, 90, 1);  // y negated, then (t.x - y, t.y + x)
    // Negating INT64_MIN clamps to INT64_MAX, so the quarter turn gives (-INT64_MAX, INT64_MAX).
    // Adding the translation then yields 0 and INT64_MAX + INT64_MIN = -1.
    EXPECT_EQ(r.origin, (IntVec2{0, -1}));
    r.origin = {INT64_MAX, INT64_MIN};
    r.transform({INT64_MAX, INT64_MAX}, false, 0, 1);
    EXPECT_EQ(r.origin, (IntVec2{INT64_MAX, -1}));
    r.origin = {INT64_MAX, 0};
    // The scaled value exceeds the range and must be clamped before it becomes an integer again;
    // adding the translation clamps a second time.
    r.transform({INT64_MAX, 0}, false, 0, 3.5);
    EXPECT_EQ(r.origin, (IntVec2{INT64_MAX, 0}));
    r.origin = {INT64_MIN, 0};
    // The two axis points are farther apart than int64_t can express, yet they still describe the
    // horizontal line y = 5, so y = 0 goes to 2 * 5 - 0 = 10. Only y is checked.
    r.mirror({INT64_MAX, 5}, {INT64_MIN, 5});
    EXPECT_EQ(r.origin[1], 10);
}

TEST(Reference, MirrorAcrossAxes) {
    Reference r(component());
    r.origin = {30, 40};
    r.rotation = 20;
    // Two equal points define no axis, and the call leaves the reference as it was.
    r.mirror({5, 5}, {5, 5});
    EXPECT_EQ(r.origin, (IntVec2{30, 40}));
    EXPECT_EQ(r.rotation, 20);
    EXPECT_FALSE(r.x_reflection);

    // The axis is the x axis: y and the rotation change sign and the reflection flag flips.
    r.mirror({1, 0}, {0, 0});
    EXPECT_EQ(r.origin, (IntVec2{30, -40}));
    EXPECT_EQ(r.rotation, -20);
    EXPECT_TRUE(r.x_reflection);

    // A horizontal axis pointing the other way, away from the origin.
    r.mirror({-7, 10}, {3, 10});
    // Across y = 10, y = -40 goes to 2 * 10 + 40 = 60. The second reflection undoes the first in
    // flag and rotation, but the origin ends elsewhere because the axes differ.
    EXPECT_EQ(r.origin, (IntVec2{30, 60}));
    EXPECT_EQ(r.rotation, 20);
    EXPECT_FALSE(r.x_reflection);

    // The vertical axis runs the general path: -90 then reflect and 90.
    Reference v(component());
    v.origin = {30, 40};
    v.rotation = 20;
    v.mirror({0, 1}, {0, 0});
    EXPECT_EQ(v.origin, (IntVec2{-30, 40}));
    // The first transform takes 20 to 20 - 90 = -70; the second negates it to 70 and adds 90.
    EXPECT_DOUBLE_EQ(v.rotation, 160);
    EXPECT_TRUE(v.x_reflection);

    // A diagonal axis rounds in each of the two transforms: (99, -1) turned by -45 degrees
    // becomes (69, -71), whose reflection turned back by 45 is (-1, 99) before adding (1, 1).
    Reference d(component());
    d.origin = {100, 0};
    d.mirror({2, 2}, {1, 1});
    EXPECT_EQ(d.origin, (IntVec2{0, 100}));
    // The rotation goes from 0 to -45, is negated to 45 and ends at 45 + 45 = 90.
    EXPECT_DOUBLE_EQ(d.rotation, 90);
    EXPECT_TRUE(d.x_reflection);
}

TEST(Reference, SinglePlacements) {
    auto placed = component("c");
    Reference r(placed);
    r.origin = {5, 6};
    r.rotation = 45;
    r.scaling = 2;
    r.x_reflection = true;
    r.repetition = {2, 2, {10, 20}};
    r.ensure_properties();
    auto kwargs = std::make_shared<RecordingUpdateKwargs>();
    r.update_kwargs = kwargs;
    std::vector<Reference> singles = r.get_repetitions();
    // The offsets follow the column-fastest order and are added as they are: the rotation of 45
    // and the scaling of 2 do not affect them.
    const IntVec2 expected[] = {{5, 6}, {15, 6}, {5, 26}, {15, 26}};
    ASSERT_EQ(singles.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(singles[k].origin, expected[k]);
        // Placements share the component with the array; it is not copied.
        EXPECT_EQ(singles[k].component, placed);
        EXPECT_EQ(singles[k].rotation, 45);
        EXPECT_EQ(singles[k].scaling, 2);
        EXPECT_TRUE(singles[k].x_reflection);
        EXPECT_EQ(singles[k].repetition.count(), 1u);
        EXPECT_EQ(singles[k].repetition.spacing, (IntVec2{0, 0}));
        // A placement comes without properties, even though ensure_properties ran on the array.
        EXPECT_FALSE(singles[k].properties);
        // Each placement holds its own update_kwargs object, and selected_for tells which
        // repetition it was made for. The original is not handed out unchanged.
        auto selected = std::dynamic_pointer_cast<RecordingUpdateKwargs>(singles[k].update_kwargs);
        ASSERT_TRUE(selected);
        EXPECT_EQ(selected->selected_for, int64_t(k));
    }
    std::vector<Reference> appended(1, Reference(nullptr));
    // Appending keeps what the vector already holds, so repetition 3 lands at position 4.
    r.append_repetitions(appended);
    EXPECT_EQ(appended.size(), 5u);
    EXPECT_EQ(appended[4].origin, (IntVec2{15, 26}));

    ErrorHandler error;
    // Out of range, the result is still a reference: the zero offset leaves it at the array's own
    // origin. Callers have to look at the handler to notice.
    Reference out_of_range = r.get_repetition(4, error);
    EXPECT_EQ(error.message, "Index larger than the maximum repetition index");
    EXPECT_EQ(out_of_range.origin, r.origin);

    r.update_kwargs = nullptr;
    // The handler still carries the failure from index 4, and the call returns a reference all the
    // same. A null update_kwargs simply stays null.
    EXPECT_FALSE(r.get_repetition(1, error).update_kwargs);
    r.repetition.columns = 0;
    EXPECT_TRUE(r.get_repetitions().empty());
}

// Expected points computed with numpy 3x3 affine matrices (translation · rotation · scaling ·
// reflection), rounded half away from zero: repetition `index` of the reference places p at
// `placed`; after the transform, the placement is the transform's matrix times the reference's
// (repetition 0), with the repetition's offset added unturned. Exact for quarter turns at scaling
// 1, within one unit otherwise.
TEST(Reference, PlacementsAgreeWithAffineMatrices) {
    struct Case {
        IntVec2 origin;
        double rotation, scaling;
        bool reflection;
        uint32_t columns, rows;
        IntVec2 spacing, t;
        bool t_reflection;
        double t_rotation, t_magnification;
        IntVec2 p;
        uint64_t index;
        IntVec2 placed, transformed;
    };
    // First row, before the transform: (96207, 43754) is reflected to (96207, -43754), turned by
    // 540 degrees, a half turn, to (-96207, 43754), and moved by the origin to (314909, 675388).
    // The transform moves the origin to (517995, 554310), leaves a rotation of -270 - 540 = -810,
    // which is -90, and cancels the reflection. The point then turns to (43754, -96207) and lands
    // on (561749, 458103).
    const Case cases[] = {
        // Generated with numpy (seed 15).
        {{411116, 631634}, 540.0, 1.0, true, 1, 2, {-2974, -4552}, {-113639, 143194}, true, -270.0, 1.0, {96207, 43754}, 0, {314909, 675388}, {561749, 458103}},
        {{-568201, 562932}, -34.392, 2.935, false, 1, 3, {-3593, 551}, {42738, 883242}, true, 311.347, 1.352, {-96335, -13633}, 0, {-824120, 689622}, {-1393279, 1103765}},
        {{325433, 889380}, -450.0, 1.0, true, 3, 1, {-2712, 4086}, {-807426, -65337}, true, 270.0, 1.0, {-15954, 52845}, 2, {267164, 905334}, {-1718184, -337925}},
        {{-62574, -502902}, -110.778, 1.887, true, 1, 3, {-4193, -2415}, {-778158, 345219}, true, -202.504, 1.267, {-84931, 24983}, 0, {-49797, -336337}, {-882973, -72619}},
        {{-969260, -596394}, -450.0, 1.0, false, 3, 1, {1571, -1572}, {-865313, -63501}, false, -90.0, 1.0, {68920, 79904}, 1, {-887785, -665314}, {-1529056, 825855}},
        {{138448, -948065}, 99.173, 1.242, false, 3, 3, {4364, -780}, {-900296, 952404}, true, 295.043, 1.828, {54903, 21034}, 3, {101787, -885692}, {644014, 1467784}},
        {{-745578, -173679}, -90.0, 1.0, true, 2, 3, {943, 4132}, {881163, -291736}, false, 90.0, 1.0, {44983, 62741}, 0, {-808319, -218662}, {1099825, -1100055}},
        {{379520, -483539}, -34.022, 0.842, true, 2, 2, {-441, -4286}, {-862379, 386157}, false, -28.036, 2.995, {-88629, 58015}, 1, {289896, -482272}, {-774209, -1297466}},
        {{42692, -182724}, -720.0, 1.0, false, 3, 1, {188, -2980}, {-361595, -478256}, true, -180.0, 1.0, {-63024, -8545}, 1, {-20144, -191269}, {-341075, -669525}},
        {{768869, -951632}, 111.118, 2.615, false, 2, 2, {-3650, 1165}, {643114, -50027}, false, -235.816, 2.825, {32188, -29198}, 3, {806118, -844439}, {1330305, 3185692}},
        {{227044, 169113}, 270.0, 1.0, true, 3, 3, {1111, 1729}, {-704995, 731227}, true, -90.0, 1.0, {41138, -43553}, 7, {271708, 131433}, {-831859, 464088}},
        {{-973676, 345924}, -3.544, 0.866, true, 3, 3, {-3466, -2361}, {336989, -672615}, true, -32.729, 2.257, {16268, 48105}, 6, {-962190, 298752}, {-1860219, -79390}},
    };
    for (const Case& c : cases) {
        Reference r(component());
        r.origin = c.origin;
        r.rotation = c.rotation;
        r.scaling = c.scaling;
        r.x_reflection = c.reflection;
        r.repetition = {c.columns, c.rows, c.spacing};
        // The rows where both scalings are 1 use only multiples of 90 degrees, so no step rounds
        // and the match must be exact. A new row with scaling 1 and another angle would break this
        // assumption.
        const bool exact = c.scaling == 1.0 && c.t_magnification == 1.0;
        const int64_t tolerance = exact ? 0 : 1;
        IntVec2 placed = place(r, c.index, c.p);
        EXPECT_LE(std::llabs(placed[0] - c.placed[0]), tolerance) << c.origin[0];
        EXPECT_LE(std::llabs(placed[1] - c.placed[1]), tolerance) << c.origin[0];
        // This changes r in place, so the first placement has to be taken before it; the second
        // uses the same index and point on the changed reference.
        r.transform(c.t, c.t_reflection, c.t_rotation, c.t_magnification);
        IntVec2 transformed = place(r, c.index, c.p);
        EXPECT_LE(std::llabs(transformed[0] - c.transformed[0]), tolerance) << c.origin[0];
        EXPECT_LE(std::llabs(transformed[1] - c.transformed[1]), tolerance) << c.origin[0];
    }
}

}  // namespace test_reference
