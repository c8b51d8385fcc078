#include <gtest/gtest.h>

#include <random>
#include <string>

#include "electrical_test_support.h"
#include "random_cases.h"
#include "routing/electrical/route_geometry.h"

namespace test_electrical_router {

using namespace velt;
using namespace electrical_test;

namespace {

// Two obstacles on one layer, the second above the first with the given gap between them.
RoutingMesh gap_mesh(int64_t gap, int64_t second_x0, int64_t second_x1, int64_t width = 200) {
    return built_mesh({rule(1, width, 100)}, {-5000, -5000, 5000, 5000}, 2,
                      {{rect(0, 0, 1000, 1000), rect(second_x0, 1000 + gap, second_x1, 2000 + gap)}});
}

}  // namespace

TEST(ElectricalRouter, ViaChecksStopAtTheFirstBadDefinition) {
    const RoutingMesh mesh = gap_mesh(400, 200, 800);
    struct Case {
        std::vector<ViaDefinition> vias;
        std::string message;
    };
    const Case cases[] = {
        {{{1, 1, 0, 0}, {0, 0, 10, 10}}, ""},
        {{{1, 3, 5, -1}, {3, 1, 1, 1}}, "Via footprint may not be negative."},
        {{{1, 3, -1, 5}}, "Via footprint may not be negative."},
        {{{1, 1, 0, 0}, {3, 1, 1, 1}, {1, 1, -1, -1}}, "A via's metal layers must include the layers it joins."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        ElectricalRouter router(mesh, c.vias, false, error);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(router.channel_lines.empty(), !c.message.empty());
        EXPECT_EQ(router.pass_factor, 8);
        EXPECT_EQ(router.current_group, -1);
        EXPECT_EQ(router.endpoint_kind, -1);
    }
    // An earlier error's message stands.
    ErrorHandler error;
    error.error("earlier");
    ElectricalRouter router(mesh, {{1, 0, 0, 0}}, false, error);
    EXPECT_EQ(error.message, "earlier");
    EXPECT_TRUE(router.channel_lines.empty());
}

TEST(ElectricalRouter, ChannelLinesFillGapsOfOneTrack) {
    GridSetting grid(100);
    // Width 200, spacing 100: one track needs a gap of 400; a gap of 700 holds two.
    struct Case {
        int64_t gap, x0, x1, width;
        size_t lines;
        int64_t coordinate;
    };
    const Case cases[] = {
        {400, 200, 800, 200, 1, 1200},   // exactly w + 2s: the middle of the gap
        {450, 200, 800, 200, 1, 1200},   // the middle 1225 rounded down to the grid
        {399, 200, 800, 200, 0, 0},      // too narrow
        {699, 200, 800, 200, 1, 1300},
        {700, 200, 800, 200, 0, 0},      // two tracks fit: the lattice finds the gap
        {400, 1000, 1800, 200, 0, 0},    // the obstacles only touch corners along the line
        {400, 200, 800, 0, 0, 0},        // a layer without tracks
    };
    for (const Case& c : cases) {
        const RoutingMesh mesh = gap_mesh(c.gap, c.x0, c.x1, c.width);
        ErrorHandler error;
        const ElectricalRouter router(mesh, {}, false, error);
        ASSERT_EQ(router.channel_lines.size(), c.lines) << c.gap;
        if (c.lines == 0) continue;
        const ChannelLine& line = router.channel_lines[0];
        EXPECT_EQ(line.kind, TrackKind::horizontal);
        EXPECT_EQ(line.coordinate, c.coordinate);
        // The box spans the gap and reaches 3 pitches beyond the overlap.
        EXPECT_EQ(line.box(), (IntBox{200 - 900, 1000, 800 + 900, 1000 + c.gap}));
    }
}

TEST(ElectricalRouter, ChannelLinesRoundDownAndSortStably) {
    GridSetting grid(100);
    // Obstacles left and right of a vertical gap below zero, plus an upward gap.
    const RoutingMesh mesh = built_mesh({rule(1, 200, 100), rule(2, 200, 100)}, {-5000, -5000, 5000, 5000}, 1,
                                        {{rect(-2000, 0, -1450, 500), rect(-1000, 100, -500, 600),
                                          rect(-2000, 950, -1450, 1500)},
                                         {rect(0, 0, 100, 100), rect(0, 500, 100, 600)}});
    ErrorHandler error;
    const ElectricalRouter router(mesh, {}, false, error);
    ASSERT_EQ(router.channel_lines.size(), 3u);
    // Layer 0 first: the horizontal line of the upward gap (500 .. 950), then the vertical one
    // (middle -1225 rounded down to -1300); layer 1 last.
    EXPECT_EQ(router.channel_lines[0].layer, 0u);
    EXPECT_EQ(router.channel_lines[0].kind, TrackKind::horizontal);
    EXPECT_EQ(router.channel_lines[0].coordinate, 700);
    EXPECT_EQ(router.channel_lines[1].kind, TrackKind::vertical);
    EXPECT_EQ(router.channel_lines[1].coordinate, -1300);
    EXPECT_EQ(router.channel_lines[1].box(), (IntBox{-1450, 100 - 900, -1000, 500 + 900}));
    EXPECT_EQ(router.channel_lines[2].layer, 1u);
    EXPECT_EQ(router.channel_lines[2].coordinate, 300);
}

TEST(ElectricalRouter, ChannelLineOrder) {
    using K = TrackKind;
    const ChannelLine base{1, K::horizontal, 100, 0, 10, 50, 20};
    struct Case {
        ChannelLine other;
        bool base_first;
    };
    const Case cases[] = {
        {{2, K::horizontal, 0, 0, 0, 0, 0}, true},
        {{0, K::vertical, 900, 0, 0, 0, 0}, false},
        {{1, K::vertical, 0, 0, 0, 0, 0}, true},
        {{1, K::horizontal, 99, 0, 90, 0, 90}, false},
        {{1, K::horizontal, 100, -100, 11, -50, 12}, true},
        {{1, K::horizontal, 100, -100, 10, -50, 19}, false},
        {{1, K::horizontal, 100, -1, 10, 900, 20}, false},
        {{1, K::horizontal, 100, 1, 10, -900, 20}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(channel_line_before(base, c.other), c.base_first);
        EXPECT_EQ(channel_line_before(c.other, base), !c.base_first);
    }
    EXPECT_FALSE(channel_line_before(base, base));
    // A vertical line compares x across the line first.
    const ChannelLine v1{0, K::vertical, 0, 5, 100, 9, 200}, v2{0, K::vertical, 0, 6, -100, 7, 200};
    EXPECT_TRUE(channel_line_before(v1, v2));
}

TEST(ElectricalRouter, TrackUsabilityAndCost) {
    const RoutingMesh mesh = built_mesh({rule(1, 10, 5), rule(2, 7, 5)}, {0, 0, 1000, 1000}, 0, {{}, {}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    router.tracks.resize(3);
    router.tracks[1].layer = 1;
    router.use_count = {1, 2, 0x40000000};
    router.cross_use_count = {2, 0, 0};
    router.base_count = {3, 0, 0};
    router.base_cross_count = {0, 1, 0};
    // Without blockers: w * 8 * uses + 2 * w * bases.
    EXPECT_EQ(router.track_cost(0), 10 * 8 * 3 + 2 * 10 * 3);
    EXPECT_EQ(router.track_cost(1), 7 * 8 * 2 + 2 * 7 * 1);
    // The use factor is formed in 32 bits: 8 * 2^30 wraps to 0.
    EXPECT_EQ(router.track_cost(2), 0);
    router.pass_factor = 3;
    router.use_count[2] = 0x30000000;  // 3 * 0x30000000 = 0x90000000, negative in 32 bits
    EXPECT_EQ(router.track_cost(2), int64_t(int32_t(0x90000000u)) * 10);
    router.track_blockers = {{4, 5, 5}, {}, {}};
    router.current_group = 5;
    router.pass_factor = 8;
    EXPECT_EQ(router.track_cost(0), 4 * 1 * 10 + 10 * 8 * 3 + 2 * 10 * 3);

    struct Case {
        std::vector<bool> mask;
        std::vector<std::vector<uint32_t>> owners;
        int64_t group;
        std::vector<bool> usable;
    };
    const Case cases[] = {
        {{}, {}, -1, {true, true, true}},
        {{true, false, true}, {}, -1, {true, false, true}},
        {{}, {{}, {3}, {3, 4}}, 3, {true, true, false}},
        {{}, {{}, {3}, {3, 3}}, -1, {true, false, false}},
        {{false, true, true}, {{}, {3}, {}}, 3, {false, true, true}},
    };
    for (const Case& c : cases) {
        router.bundle_mask = c.mask;
        router.track_owners = c.owners;
        router.current_group = c.group;
        for (size_t t = 0; t < 3; ++t) EXPECT_EQ(router.track_usable(t), c.usable[t]) << t;
    }
}

TEST(ElectricalRouter, BoxClearance) {
    GridSetting grid(1);
    const RoutingMesh mesh = built_mesh({rule(1, 10, 20), rule(2, 10, 20), rule(3, 0, 20)}, {0, 0, 4000, 4000}, 0,
                                        {{rect(1000, 1000, 1200, 1200), exact_polygon({{2000, 2000}, {2400, 2000}, {2000, 2400}})},
                                         {},
                                         {rect(500, 500, 600, 600)}});
    ErrorHandler error;
    const ElectricalRouter router(mesh, {{1, 5, 10, 10}, {1, 1, 10, 10}}, false, error);
    struct Case {
        IntBox box;
        size_t layer;
        bool clear;
    };
    const Case cases[] = {
        {{0, 0, 100, 100}, 0, true},            // far away
        {{1000, 1000, 1100, 1100}, 1, true},    // a layer without obstacles
        {{900, 900, 980, 980}, 0, true},        // touches the grown box only at a corner
        {{900, 900, 981, 981}, 0, false},       // 19 from the corner in x and y
        {{1220, 1000, 1300, 1100}, 0, true},    // exactly the spacing away
        {{1219, 1000, 1300, 1100}, 0, false},
        {{2220, 2220, 2300, 2300}, 0, true},    // 40 / sqrt2 beyond the triangle's slanted side
        {{2210, 2210, 2300, 2300}, 0, false},   // the grown square reaches over the slanted side
        {{0, 0, 100, 100}, 5, false},           // no such layer
    };
    for (const Case& c : cases)
        EXPECT_EQ(router.box_clear(c.box, c.layer), c.clear) << c.box.min[0] << " " << c.box.min[1] << " " << c.layer;
    // Vias are tested on their metal layers only, in rule order.
    EXPECT_TRUE(router.via_clear(1100, 1100, {2, 2, 5, 5}));
    EXPECT_FALSE(router.via_clear(1100, 1100, router.vias[0]));
    EXPECT_FALSE(router.via_clear(540, 540, {4, 4, 0, 0}));
    EXPECT_TRUE(router.via_clear(3000, 3000, router.vias[0]));
    EXPECT_TRUE(router.via_clear(3000, 3000, {0xffffffffu, 0xffffffffu, 0, 0}));
    // A footprint reaching past the 64-bit range covers every obstacle of its layers.
    EXPECT_FALSE(router.via_clear(3000, 3000, {1, 1, INT64_MAX, INT64_MAX}));
    EXPECT_FALSE(router.via_clear(3000, 1100, {1, 1, INT64_MAX, 0}));
}

// box_clear on random rectangles against the exact distance in the maximum norm: the grown box is
// a square neighbourhood, so clear means a gap of at least the spacing along x or along y.
TEST(ElectricalRouter, RandomBoxesAgainstExactGaps) {
    GridSetting grid(1);
    std::mt19937_64 rng(velt_test::case_seed(7102));
    velt_test::RandomCases take(7102);
    for (int round = 0; round < 30; ++round) {
        std::uniform_int_distribution<int64_t> position(0, 3000), size(1, 400), spacing(0, 150);
        std::vector<Polygon> obstacles;
        std::vector<IntBox> plain;
        for (int i = 0; i < 20; ++i) {
            const int64_t x = position(rng), y = position(rng), w = size(rng), h = size(rng);
            obstacles.push_back(rect(x, y, x + w, y + h));
            plain.push_back({x, y, x + w, y + h});
        }
        const int64_t s = spacing(rng);
        std::vector<IntBox> queries;
        for (int i = 0; i < 40; ++i) {
            const int64_t x = position(rng), y = position(rng);
            queries.push_back({x, y, x + size(rng) / 4, y + size(rng) / 4});
        }
        if (!take.take()) continue;
        const RoutingMesh mesh = built_mesh({rule(1, 10, s)}, {0, 0, 3500, 3500}, 0, {obstacles});
        ErrorHandler error;
        const ElectricalRouter router(mesh, {}, false, error);
        for (const IntBox& q : queries) {
            bool expected = true;
            for (const IntBox& o : plain) {
                // Gaps per axis, negative where the boxes overlap along it: both negative is an
                // overlap, which no spacing (not even 0) clears.
                const int64_t gx = std::max(o.min[0] - q.max[0], q.min[0] - o.max[0]);
                const int64_t gy = std::max(o.min[1] - q.max[1], q.min[1] - o.max[1]);
                if (std::max(gx, gy) < s) expected = false;
            }
            EXPECT_EQ(router.box_clear(q, 0), expected) << q.min[0] << " " << q.min[1] << " s " << s;
        }
    }
}

TEST(ElectricalRouter, OwnConductorsClearTheMetalOverThem) {
    GridSetting grid(100);
    // Obstacle to the right of an own conductor; the spacing is 100.
    const RoutingMesh mesh = built_mesh({rule(1, 100, 100)}, {0, 0, 4000, 4000}, 0, {{rect(1300, 1000, 1600, 1600)}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    ConnectionRequest net;
    net.own_metal = {{0, rect(1000, 1000, 1300, 1600)}, {7, rect(0, 0, 10, 10)}};
    router.index_own_metal({net});
    ASSERT_EQ(router.own_metal.size(), 1u);
    ASSERT_EQ(router.own_metal[0].size(), 1u);
    struct Case {
        IntBox box;
        bool clear;
    };
    const Case cases[] = {
        {{1000, 1100, 1250, 1200}, true},   // over the conductor up to its edge
        {{1000, 1100, 1300, 1200}, true},   // wholly over the conductor, touching the obstacle
        {{900, 1100, 1250, 1200}, true},    // leaves the conductor on the side away from the obstacle
        {{1000, 1500, 1150, 1700}, true},   // leaves it above, 150 from the obstacle
        {{1100, 1500, 1250, 1700}, false},  // leaves it above, 50 from the obstacle
        {{1200, 1550, 1280, 1700}, false},
        {{0, 0, 1250, 50}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(router.box_clear(c.box, 0), c.clear) << c.box.min[0] << " " << c.box.min[1];
    // A leftover that snaps to a degenerate ring is tested without harm.
    EXPECT_NO_FATAL_FAILURE(router.box_clear_exact({1000, 1100, 1330, 1130}, 0));
    EXPECT_FALSE(router.box_clear_exact({0, 0, 50, 50}, 0));
    router.own_metal.clear();
    EXPECT_FALSE(router.box_clear({1000, 1100, 1250, 1200}, 0));
}

TEST(ElectricalRouter, MetalAroundAnOwnConductorKeepsItsHole) {
    GridSetting grid(1);
    // An obstacle lies inside an own conductor, which lies inside the box: the metal left around
    // the conductor has a hole, and the obstacle is judged against that hole's edge.
    for (const auto& [obstacle, clear] : {std::pair{rect(480, 480, 520, 520), true},
                                          std::pair{rect(405, 480, 520, 520), false}}) {
        const RoutingMesh mesh = built_mesh({rule(1, 10, 10)}, {0, 0, 1000, 1000}, 0, {{obstacle}});
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        ConnectionRequest net;
        net.own_metal = {{0, rect(400, 400, 600, 600)}};
        router.index_own_metal({net});
        EXPECT_EQ(router.box_clear({300, 300, 700, 700}, 0), clear);
    }
}

TEST(ElectricalRouter, DiagonalClearanceAndBundleMask) {
    GridSetting grid(100);
    // Width 200, spacing 100: k = 100 * ceil(300 / sqrt2 / 100) = 300, n = 100 * ceil(400 / sqrt2 / 100) = 300.
    const RoutingMesh mesh = built_mesh({rule(1, 200, 100)}, {0, 0, 10000, 10000}, 0,
                                        {{rect(5000, 3000, 5200, 3200)}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, true, error);
    RoutingTrack rising;
    rising.kind = TrackKind::rising;
    rising.coordinate = 0;
    struct Case {
        int64_t x0, x1, extra;
        bool clear;
    };
    // The obstacle's nearest corner (5000, 3200) has x - y = 1800; the outline covers
    // |x - y| <= 2n.
    const Case cases[] = {
        {1000, 2000, 0, true},      // ends well before the obstacle along the line
        {3000, 5000, 0, true},      // n = 300
        {3000, 5000, 400, true},    // n = 100 * ceil((282.8 + 200) / 100) = 500
        {3000, 5000, 1400, false},  // n = 1000
    };
    for (const Case& c : cases) {
        rising.x0 = rising.y0 = c.x0;
        rising.x1 = rising.y1 = c.x1;
        EXPECT_EQ(mesh.diagonal_clear(rising, c.extra), c.clear) << c.x0 << " " << c.extra;
    }
    RoutingTrack falling;
    falling.kind = TrackKind::falling;
    falling.coordinate = 8300;
    falling.x0 = 4500, falling.x1 = 5500, falling.y0 = 2800, falling.y1 = 3800;
    EXPECT_FALSE(mesh.diagonal_clear(falling, 0));

    // Bundle masks: tracks clear for a bundle reaching a track pitches to each side.
    RoutingTrack near_h, far_h;
    near_h.kind = far_h.kind = TrackKind::horizontal;
    near_h.x0 = far_h.x0 = 4000, near_h.x1 = far_h.x1 = 6000;
    near_h.coordinate = 2600, near_h.y0 = 2500, near_h.y1 = 2700;  // 300 below the obstacle
    far_h.coordinate = 2000, far_h.y0 = 1900, far_h.y1 = 2100;     // 900 below
    router.tracks = {near_h, far_h, rising};
    for (int32_t a : {0, -3}) {
        router.set_bundle_mask(a);
        EXPECT_TRUE(router.bundle_mask.empty());
        EXPECT_TRUE(router.track_usable(0));
    }
    router.set_bundle_mask(1);  // r = 300 + 100
    EXPECT_EQ(router.bundle_mask, (std::vector<bool>{false, true, true}));
    router.set_bundle_mask(2);  // r = 700 leaves 200 below the obstacle; the diagonal's n = 1000
    EXPECT_EQ(router.bundle_mask, (std::vector<bool>{false, true, false}));
    router.set_bundle_mask(3);  // r = 1000
    EXPECT_EQ(router.bundle_mask, (std::vector<bool>{false, false, false}));
}

TEST(ElectricalRouter, JoinPointsAndMetalTouch) {
    GridSetting grid(1);
    RoutingTrack track;
    track.kind = TrackKind::horizontal;
    track.coordinate = 50;
    track.x0 = 0, track.y0 = 40, track.x1 = 1000, track.y1 = 60;
    // A U-shaped conductor crossing the track twice: at x 100..200 and 700..800.
    const std::vector<Polygon> u{exact_polygon({{100, 0}, {800, 0}, {800, 100}, {700, 100}, {700, 20}, {200, 20},
                                              {200, 100}, {100, 100}})};
    struct Case {
        IntVec2 reference;
        IntVec2 point;
    };
    const Case cases[] = {
        {{0, 0}, {150, 50}},      // nearer the first crossing
        {{900, 50}, {750, 50}},   // nearer the second
        {{720, 0}, {750, 50}},    // inside the second: distance 0
        {{450, 50}, {150, 50}},   // equally near: the first found stays
    };
    for (const Case& c : cases) {
        IntVec2 p{};
        ASSERT_TRUE(track.join_point(u, c.reference, p));
        EXPECT_EQ(p, c.point);
    }
    IntVec2 p{};
    EXPECT_FALSE(track.join_point({rect(0, 60, 1000, 100)}, {0, 0}, p));  // touching only
    RoutingTrack slanted = track;
    slanted.kind = TrackKind::rising;
    EXPECT_FALSE(slanted.join_point(u, {0, 0}, p));
    RoutingTrack vertical;
    vertical.kind = TrackKind::vertical;
    vertical.coordinate = 150;
    vertical.x0 = 140, vertical.x1 = 160, vertical.y0 = -500, vertical.y1 = 500;
    ASSERT_TRUE(vertical.join_point(u, {0, 400}, p));
    EXPECT_EQ(p, (IntVec2{150, 50}));

    MetalPiece box_only;
    box_only.box = {0, 0, 10, 10};
    EXPECT_TRUE(box_only.touches({{500, 500}, {600, 500}, {600, 600}}));
    MetalPiece shaped = box_only;
    shaped.polygons = {rect(0, 0, 10, 10)};
    EXPECT_TRUE(shaped.touches({{10, 10}, {20, 10}, {20, 20}, {10, 20}}));
    EXPECT_FALSE(shaped.touches({{11, 11}, {20, 11}, {20, 20}, {11, 20}}));
}

TEST(ElectricalRouter, OutlinesSnappedToPointsOrSegmentsStillMeet) {
    GridSetting grid(100);
    // A junction footprint of half width 5 snaps to a single point, a wider one to a segment.
    MetalPiece piece;
    piece.box = {900, 900, 1500, 1500};
    piece.polygons = {exact_polygon({{1000, 1000}, {1400, 1000}, {1400, 1100}, {1100, 1100}, {1100, 1400}, {1000, 1400}})};
    struct Case {
        IntBox outline;
        bool touches;
    };
    const Case cases[] = {
        {{1095, 1095, 1105, 1105}, true},    // the point (1100, 1100), a corner of the L
        {{1195, 1195, 1205, 1205}, false},   // the point (1200, 1200) in the L's hollow
        {{995, 1195, 1005, 1205}, true},     // the point (1000, 1200) on the L's left side
        {{995, 995, 1005, 1005}, true},      // the point (1000, 1000): a corner
        {{1195, 1195, 1305, 1205}, false},   // the segment (1200, 1200) - (1300, 1200)
        {{1195, 1095, 1305, 1105}, true},    // the segment (1200, 1100) - (1300, 1100) on the edge
        {{1195, 1295, 1205, 1605}, false},   // the segment (1200, 1300) - (1200, 1600)
        {{1095, 1295, 1105, 1605}, true},    // the segment (1100, 1300) - (1100, 1600) along the side
        {{1250, 1250, 1350, 1350}, false},   // a square in the hollow
    };
    for (const Case& c : cases) {
        const IntBox& b = c.outline;
        EXPECT_EQ(
            piece.touches({{b.min[0], b.min[1]}, {b.max[0], b.min[1]}, {b.max[0], b.max[1]}, {b.min[0], b.max[1]}}),
            c.touches)
            << b.min[0] << " " << b.min[1];
    }
}

}  // namespace test_electrical_router
