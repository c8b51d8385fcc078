/*
 * Checks how the router turns route steps into placed references of its bend and S bend
 * components. A stamp holds the component in one canonical position; placing works out a
 * translation, a quarter-turn rotation and a reflection, and leaves the stamp unchanged. Bends are
 * tried over the eight quarter-turn cases and with non-corner and reversed placement. S bends come
 * from a factory, and the tests count its calls to show that both stamps and failures are
 * remembered per absolute offset.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/path.h"
#include "routing_test_support.h"

namespace test_router_placement {

using namespace velt;
using namespace routing_test;

// The reference's placed ports of that name, with a check that placing them reported nothing.
std::vector<Port> placed_ports_of(const Reference& r, const std::string& name) {
    ErrorHandler error;
    std::vector<Port> ports = r.get_ports(name, error);
    EXPECT_EQ(error.level, ErrorHandler::None) << error.message;
    return ports;
}

namespace {

// Where a reference placed canonically at `canonical` (no rotation or reflection) has its origin
// after the placement translation t, reflection and quarter-turn rotation.
IntVec2 placed_origin(IntVec2 t, bool reflected, int rotation, IntVec2 canonical) {
    // The order matters: mirror in y, then rotate, then move. For t = (0, 20), no reflection,
    // rotation 90 and canonical (-500, 0), the turn gives (0, -500) and the result is (0, -480).
    IntVec2 p{canonical[0], reflected ? -canonical[1] : canonical[1]};
    for (int k = 0; k < rotation / 90; ++k) p = {-p[1], p[0]};
    return {t[0] + p[0], t[1] + p[1]};
}

}  // namespace

// The bend's corner lies where the line from the start along `in` meets the line through the end
// along `out`: entering at 0 from (0, 0) and ending at (10, 20) it is (10, 0), entering at 90 and
// ending at (10, 20) it is (0, 20). The rotation is the input direction, and a right turn is the
// mirrored left turn.
TEST(RouterPlacement, BendsBetweenTwoPoints) {
    FineGrid fine;
    auto router = plain_router(100);
    struct Case {
        int32_t in, out;
        IntVec2 start, end;
        IntVec2 corner;  // where the bend's corner lands
        bool reflected;
        double rotation;
    };
    const Case cases[] = {
        {0, 90, {0, 0}, {10, 20}, {10, 0}, false, 0},
        {0, 270, {0, 0}, {10, -20}, {10, 0}, true, 0},
        {90, 180, {0, 0}, {-10, 20}, {0, 20}, false, 90},
        {90, 0, {0, 0}, {10, 20}, {0, 20}, true, 90},
        {180, 270, {0, 0}, {-10, -20}, {-10, 0}, false, 180},
        {180, 90, {0, 0}, {-10, 20}, {-10, 0}, true, 180},
        {270, 0, {0, 0}, {10, -20}, {0, -20}, false, 270},
        {270, 180, {0, 0}, {-10, -20}, {0, -20}, true, 270},
    };
    for (const Case& c : cases) {
        auto placed = router->place_bend(c.in, c.out, c.start, c.end);
        ASSERT_TRUE(placed);
        // The canonical placement puts the corner at (0, 0): the placement moves it to `corner`.
        EXPECT_EQ(placed->origin, placed_origin(c.corner, c.reflected, int(c.rotation), {-500, 0}))
            << c.in << " " << c.out;
        EXPECT_EQ(placed->x_reflection, c.reflected) << c.in << " " << c.out;
        EXPECT_EQ(placed->rotation, c.rotation) << c.in << " " << c.out;
        // The placed reference shares the stamp's component instead of cloning it.
        EXPECT_EQ(placed->component, router->bend90_stamp.reference.component);
        // The placed bend's ports face the way the route turns.
        const Port in = placed_ports_of(*placed, router->bend90_port_names[0])[0];
        const Port out = placed_ports_of(*placed, router->bend90_port_names[1])[0];
        EXPECT_TRUE(equal_modulo(in.input_direction, c.in, 360)) << c.in << " " << c.out;
        // A port's input direction points into the component, so the output port faces against the
        // outgoing route, hence the 180.
        EXPECT_TRUE(equal_modulo(out.input_direction, c.out + 180, 360)) << c.in << " " << c.out;
    }
    // The stamp itself is left as it is.
    EXPECT_EQ(router->bend90_stamp.reference.origin, (IntVec2{-500, 0}));
}

TEST(RouterPlacement, NonCornerAndReversedPlacement) {
    FineGrid fine;
    RouterSettings s;
    s.bend90 = bend90(500);
    s.bend45 = bend45(500);
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_FALSE(error.failed());
    // Without the corner flag the translation backs off by the other extent.
    auto placed = router->place_bend_with(router->bend45_stamp, 0, 45, {0, 0}, {300, 200}, false);
    // A 45 degree leg that climbs 200 also runs 200 along x, so the corner is at 300 - 200 = 100
    // and the origin at 100 - 208 = -108.
    EXPECT_EQ(placed->origin, placed_origin({100, 0}, false, 0, {-208, 0}));
    EXPECT_FALSE(placed->x_reflection);
    // A diagonal input is placed from the other end: 45 -> 0 is entered at 180 from the end point.
    auto reversed = router->place_bend_with(router->bend45_stamp, 45, 0, {0, 0}, {300, 200}, false);
    EXPECT_EQ(reversed->rotation, 180);
    // Seen from the end point, the leg at 180 meets the diagonal at (200, 200). The origin offset
    // (-208, 0) turns into (208, 0), giving (408, 200). Backwards, the right turn 45 to 0 is a
    // left turn from 180 to 225, so there is no reflection.
    EXPECT_EQ(reversed->origin, placed_origin({200, 200}, false, 180, {-208, 0}));
    EXPECT_FALSE(reversed->x_reflection);
    // Placement at a point follows the travel direction and mirrors for a right offset.
    auto left = router->place_at_point(router->bend90_stamp, 90, {100, 100}, {50, 400});
    EXPECT_FALSE(left->x_reflection);
    EXPECT_EQ(left->rotation, 90);
    auto right = router->place_at_point(router->bend90_stamp, 90, {100, 100}, {150, 400});
    EXPECT_TRUE(right->x_reflection);
    // A direction that isn't a multiple of 90 leaves the origin where the stamp has it.
    auto other = router->place_at_point(router->bend90_stamp, 45, {100, 100}, {150, 400});
    EXPECT_EQ(other->origin, router->bend90_stamp.reference.origin);
}

namespace {

// Wraps an S bend maker and counts how often the router calls it. The function returned by
// `factory` keeps a pointer to this object, so the object must stay in place and outlive the
// router built with it.
struct CountingFactory {
    int calls = 0;
    std::function<std::shared_ptr<Component>(int64_t)> make;
    SBendFactory factory() {
        return [this](int64_t offset) {
            ++calls;
            return make(offset);
        };
    }
};

std::unique_ptr<OpticalRouter> s_bend_router(CountingFactory& counting, double length_cost = 1.0) {
    RouterSettings s;
    s.bend90 = bend90(500);
    s.s_bend_factory = counting.factory();
    s.length_cost = length_cost;
    ErrorHandler error;
    return make_router(std::move(s), error);
}

}  // namespace

// Offsets 30000 and -30000 have to share one stamp, made by a single factory call with the
// positive value. The sign comes in only when the S bend is placed, as a reflection.
TEST(RouterPlacement, SBendStampsAreCachedByAbsoluteOffset) {
    FineGrid fine;
    CountingFactory counting;
    std::vector<int64_t> asked;
    counting.make = [&](int64_t offset) {
        asked.push_back(offset);
        return s_bend(2000, offset);
    };
    auto router = s_bend_router(counting, 3.0);
    const ComponentStamp<2>* up = router->s_bend_stamp(30000);
    const ComponentStamp<2>* down = router->s_bend_stamp(-30000);
    ASSERT_TRUE(up);
    EXPECT_EQ(up, down);
    EXPECT_EQ(counting.calls, 1);
    EXPECT_EQ(asked, std::vector<int64_t>{30000});
    EXPECT_EQ(router->s_bend_port_names, (std::array<std::string, 2>{"in", "out"}));
    EXPECT_EQ(up->port_cells[0], (Cell{0, 0}));
    // On the grid of 100, an output at (2000, 30000) lies 20 cells along and 300 across.
    EXPECT_EQ(up->port_cells[1], (Cell{20, 300}));
    // No Path: the fallback cost over (output x + offset - input x) / grid.
    EXPECT_DOUBLE_EQ(up->cost, 3.0 * (2000 + 30000) / 100.0);
    // An offset of 0 needs no S bend: the answer is null and the factory isn't asked.
    EXPECT_EQ(router->s_bend_stamp(0), nullptr);
    EXPECT_EQ(counting.calls, 1);

    ComponentStamp<2> copy;
    // The copy goes into the caller's own stamp and is made from the cached one, here reached
    // through the negative offset.
    ASSERT_TRUE(router->copy_s_bend_stamp(-30000, copy));
    EXPECT_EQ(copy.core_cells, up->core_cells);
    EXPECT_EQ(copy.cost, up->cost);
    EXPECT_EQ(copy.reference.origin, up->reference.origin);

    // Negative offsets place the S bend mirrored.
    auto left = router->place_s_bend(0, 30000, {1000, 0}, {3000, 30000});
    auto right = router->place_s_bend(0, -30000, {1000, 0}, {3000, -30000});
    ASSERT_TRUE(left && right);
    EXPECT_FALSE(left->x_reflection);
    EXPECT_TRUE(right->x_reflection);
    // The reflection takes the output of the upward component to y = -30000, where the route
    // expects it.
    EXPECT_EQ(placed_ports_of(*right, "out")[0].center, (IntVec2{3000, -30000}));
    EXPECT_EQ(placed_ports_of(*left, "out")[0].center, (IntVec2{3000, 30000}));
    EXPECT_EQ(counting.calls, 1);
}

// A component that doesn't fit is refused, and the refusal is stored under the absolute offset.
// Later requests, with either sign or through `place_s_bend`, then return null without running the
// factory again.
TEST(RouterPlacement, UnsuitableSBendsFailOnce) {
    FineGrid fine;
    struct Case {
        const char* what;
        std::function<std::shared_ptr<Component>(int64_t)> make;
    };
    const Case cases[] = {
        {"nothing", [](int64_t) { return std::shared_ptr<Component>(); }},
        {"three ports",
         [](int64_t o) {
             auto c = s_bend(2000, o);
             add_port(*c, "x", {0, 900}, 0);
             return c;
         }},
        {"one unit high", [](int64_t o) { return s_bend(2000, o + 1); }},
        {"output facing out",
         [](int64_t o) {
             // The output's input direction should be 180 to point back into the component; with 0
             // the check has to refuse it.
             auto c = s_bend(2000, o);
             c->ports["out"]->input_direction = 0;
             return c;
         }},
        {"off the 45 grid",
         [](int64_t o) {
             // Even 1e-9 of a degree is too much: the direction must be on the 45 grid exactly.
             auto c = s_bend(2000, o);
             c->ports["in"]->input_direction = 1e-9;
             return c;
         }},
    };
    for (const Case& c : cases) {
        CountingFactory counting;
        counting.make = c.make;
        // Failures are remembered per router, so each case gets a new one.
        auto router = s_bend_router(counting);
        EXPECT_EQ(router->s_bend_stamp(500), nullptr) << c.what;
        EXPECT_EQ(router->s_bend_stamp(-500), nullptr) << c.what;
        EXPECT_EQ(router->place_s_bend(0, 500, {0, 0}, {0, 0}), nullptr) << c.what;
        EXPECT_EQ(counting.calls, 1) << c.what;
        EXPECT_EQ(router->failed_s_bend_offsets.count(500), 1u) << c.what;
    }
    // The port names are taken before the checks.
    CountingFactory counting;
    // The output is one unit too high, so the stamp is refused, but the names have already been
    // read from the component. `left` comes first in the pair although it was added second.
    counting.make = [](int64_t o) {
        auto c = component("s");
        add_port(*c, "right", {2000, o + 1}, 180);
        add_port(*c, "left", {0, 0}, 0);
        return c;
    };
    auto router = s_bend_router(counting);
    EXPECT_EQ(router->s_bend_stamp(500), nullptr);
    EXPECT_EQ(router->s_bend_port_names, (std::array<std::string, 2>{"left", "right"}));
    // No factory: nothing, and nothing remembered.
    auto plain = plain_router();
    EXPECT_EQ(plain->s_bend_stamp(500), nullptr);
    EXPECT_TRUE(plain->failed_s_bend_offsets.empty());
    EXPECT_EQ(plain->make_s_bend(500), nullptr);
}

TEST(RouterPlacement, SBendCostFromItsPath) {
    CountingFactory counting;
    counting.make = [](int64_t o) {
        auto c = s_bend(2000, o);
        // Takes out the helper's own geometry so that the cost can come only from the path added
        // below.
        c->structures.clear();
        auto path = std::make_shared<Path>(IntVec2{0, 0}, 40, 0, RealVec2{0, 0}, false, false, false);
        ErrorHandler error;
        path->segment_to(1000, 0, false, false, 0, 0, nullptr, 0, nullptr, error);
        path->segment_to(2000, o, false, false, 0, 0, nullptr, 0, nullptr, error);
        c->structures[{1, 0}].push_back(path);
        return c;
    };
    auto router = s_bend_router(counting, 2.0);
    const ComponentStamp<2>* stamp = router->s_bend_stamp(300);
    ASSERT_TRUE(stamp);
    // The path is 1000 + 1044.03 long, so the cost is about 2 / 100 * 2044.03 = 40.88. The
    // fallback formula would give 2 * 2300 / 100 = 46, so the tolerance tells the two apart.
    EXPECT_NEAR(stamp->cost, 2.0 / 100.0 * (1000 + std::hypot(1000.0, 300.0)), 1e-9);
    // The component is made for the absolute offset, so its output is at +300 even when -300 is
    // asked for.
    EXPECT_EQ(router->make_s_bend(-300)->ports["out"]->center, (IntVec2{2000, 300}));
}

}  // namespace test_router_placement
