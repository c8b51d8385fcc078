/*
 * Checks how the router files the metal that nets already own, marks tracks and junctions lying on
 * it with net groups, and joins nets whose metal meets, along with the integer geometry beneath
 * this. The marking cases follow one order: set net_groups, call index_own_metal, supply tracks
 * and junctions by hand or through build_tracks, then call mark_own_metal and read the owners. Net
 * grouping is compared with fixed tables and with a plain graph search. The geometry cases include
 * coordinates near the 64-bit limits, where plain 64-bit products would overflow.
 */
#include <gtest/gtest.h>

#include <random>

#include "electrical_test_support.h"
#include "geometry/polygon_intersection.h"
#include "random_cases.h"
#include "routing/electrical/route_geometry.h"

namespace test_electrical_own_metal {

using namespace velt;
using namespace electrical_test;

namespace {

// Each pair is a layer index and a polygon on that layer. Everything else in the request keeps its
// default, so the cases depend on own metal alone.
ConnectionRequest net_with(std::vector<std::pair<uint64_t, Polygon>> metal) {
    ConnectionRequest net;
    net.own_metal = std::move(metal);
    return net;
}

// Both arms are 50 thick inside a 200 by 200 box. The hollow from (x + 50, y + 50) to the far
// corner is in the box but not in the metal, which separates box tests from outline tests.
Polygon l_shape(int64_t x, int64_t y) {
    return exact_polygon({{x, y}, {x + 200, y}, {x + 200, y + 50}, {x + 50, y + 50}, {x + 50, y + 200}, {x, y + 200}});
}

}  // namespace

TEST(OwnMetal, PiecesAreFiledPerLayerAndNet) {
    GridSetting grid(1);
    const RoutingMesh mesh = built_mesh({rule(1, 10, 10), rule(2, 10, 20)}, {0, 0, 1000, 1000}, 0, {{}, {}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    const std::vector<ConnectionRequest> nets{
        net_with({{0, rect(100, 100, 200, 150)}, {9, rect(0, 0, 5, 5)}}),
        net_with({}),
        net_with({{1, l_shape(400, 400)}}),
    };
    // Groups are set before indexing because they are filed with the pieces: the L belongs to net
    // 2, yet own_metal_groups[1] below holds its group 0. Nets 0 and 2 share that group.
    router.net_groups = {0, 1, 0};
    router.index_own_metal(nets);
    // The mesh has two layers, so the piece given for layer 9 is dropped rather than adding an
    // entry.
    ASSERT_EQ(router.own_metal.size(), 2u);
    EXPECT_EQ(router.own_metal[0].size(), 1u);
    EXPECT_EQ(router.own_metal_boxes[1], (std::vector<IntBox>{{400, 400, 600, 600}}));
    EXPECT_EQ(router.own_metal_groups[1], (std::vector<int64_t>{0}));

    // Tracks on the first piece, beside it, on the L's arm and over its hollow (inside its box).
    auto track = [](uint64_t layer, IntBox b) {
        RoutingTrack t;
        t.kind = TrackKind::horizontal;
        t.layer = layer;
        t.x0 = b.min[0], t.y0 = b.min[1], t.x1 = b.max[0], t.y1 = b.max[1];
        // The coordinate is the centre line across the track: y from 120 to 130 gives 125.
        t.coordinate = (b.min[1] + b.max[1]) / 2;
        return t;
    };
    // The last track repeats the box of the third on layer 0. It must stay unowned, which shows
    // that a piece marks tracks of its own layer only.
    router.tracks = {track(0, {0, 120, 1000, 130}), track(0, {0, 300, 1000, 310}), track(1, {520, 400, 600, 420}),
                     track(1, {520, 560, 600, 580}), track(0, {520, 400, 600, 420})};
    // Tracks set by hand bypass build_tracks, so the per-track junction lists are sized here to
    // match the five tracks. They stay empty, and the owners expected at the end are five empty
    // lists.
    router.junction_tracks.assign(5, {});
    router.junction_vias.assign(5, {});
    router.junction_points.assign(5, {});
    router.mark_own_metal(nets);
    ASSERT_EQ(router.metal_pieces.size(), 2u);
    // A rectangle is its grown box; an L keeps its grown outline.
    EXPECT_TRUE(router.metal_pieces[0].polygons.empty());
    // Pieces grow by their layer's spacing, not by the track width: 10 on layer 0 turns 100..200
    // into 90..210, and 20 on layer 1 turns 400..600 into 380..620, though both widths are 10.
    EXPECT_EQ(router.metal_pieces[0].box, (IntBox{90, 90, 210, 160}));
    EXPECT_EQ(router.metal_pieces[1].polygons.size(), 1u);
    EXPECT_EQ(router.metal_pieces[1].box, (IntBox{380, 380, 620, 620}));
    EXPECT_EQ(router.metal_pieces[1].layer, 1u);
    // Entries are net groups, one list per track. The fourth track starts at y = 560 and x = 520,
    // while the L's grown arms end at 470, so it is free although it lies inside the grown box.
    const std::vector<std::vector<uint32_t>> owners{{0}, {}, {0}, {}, {}};
    EXPECT_EQ(router.track_owners, owners);
    EXPECT_EQ(router.junction_owners, (std::vector<std::vector<int32_t>>(5)));
}

TEST(OwnMetal, JunctionOwnersNameOneGroupOrNone) {
    GridSetting grid(1);
    const RoutingMesh mesh = built_mesh({rule(1, 10, 10)}, {0, 0, 1000, 1000}, 0, {{}});
    struct Case {
        std::vector<ConnectionRequest> nets;
        std::vector<int64_t> groups;
        int32_t owner;  // of the crossing at (500, 500)
    };
    // With spacing 10 the two rectangles grow to 480..505 and 495..520 in x and y, so either one
    // reaches the crossing. An owner of -1 means no group and -2 means two different groups; two
    // nets of the same group still give that group.
    const Case cases[] = {
        {{net_with({})}, {0}, -1},
        {{net_with({{0, rect(490, 490, 495, 495)}})}, {0}, 0},
        {{net_with({{0, rect(490, 490, 495, 495)}}), net_with({{0, rect(505, 505, 510, 510)}})}, {0, 1}, -2},
        {{net_with({{0, rect(490, 490, 495, 495)}}), net_with({{0, rect(505, 505, 510, 510)}})}, {0, 0}, 0},
        {{net_with({}), net_with({{0, rect(505, 505, 510, 510)}})}, {0, 1}, 1},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        router.net_groups = c.groups;
        router.index_own_metal(c.nets);
        // Tracks must exist before mark_own_metal can give them owners, and the pieces must
        // already be indexed. The arguments ask for lines at 500 so that a crossing at (500, 500)
        // is there to inspect.
        router.build_tracks({500}, {500});
        router.mark_own_metal(c.nets);
        // Without this flag the case would pass unnoticed if no crossing at (500, 500) were built.
        bool seen = false;
        for (size_t t = 0; t < router.tracks.size(); ++t)
            for (size_t k = 0; k < router.junction_tracks[t].size(); ++k) {
                // The junction lists run in parallel: entry k of track t names the other track
                // here, its place in junction_points and its owner in junction_owners.
                const RoutingTrack& u = router.tracks[size_t(router.junction_tracks[t][k])];
                // Continuation junctions are never owned.
                if (u.kind == router.tracks[t].kind) {
                    EXPECT_EQ(router.junction_owners[t][k], -1);
                }
                if (router.junction_points[t][k] == IntVec2{500, 500} && u.kind != router.tracks[t].kind) {
                    EXPECT_EQ(router.junction_owners[t][k], c.owner);
                    seen = true;
                }
                // The search's flat store carries the owner marked.
                ASSERT_TRUE(router.junctions_indexed());
                // begin[t] is the offset of track t's first record, so adding k reaches the same
                // junction as the nested lists. This holds only while both keep the same order.
                EXPECT_EQ(router.junction_store.records[router.junction_store.begin[t] + k].owner,
                          router.junction_owners[t][k]);
            }
        EXPECT_TRUE(seen);
        // The search reads the junctions as steps exactly when none is owned.
        EXPECT_EQ(router.junction_store.stepped(), c.owner == -1);
        expect_free_parts(router);
    }
}

TEST(OwnMetal, TrackOwnersAreDistinctInTheOrderFound) {
    GridSetting grid(1);
    const RoutingMesh mesh = built_mesh({rule(1, 10, 10)}, {0, 0, 1000, 1000}, 0, {{}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    const std::vector<ConnectionRequest> nets{net_with({{0, rect(700, 495, 710, 505)}}),
                                              net_with({{0, rect(100, 495, 110, 505)}, {0, rect(300, 495, 310, 505)}}),
                                              net_with({{0, rect(800, 495, 810, 505)}})};
    // Nets 0 and 2 share group 2 and net 1 has group 1 with two pieces. Along the track the pieces
    // of net 1 come first, at 100 and 300, so the expected {2, 1} follows net order, not position
    // or group number, and lists each group once.
    router.net_groups = {2, 1, 2};
    router.index_own_metal(nets);
    router.build_tracks({}, {});
    router.mark_own_metal(nets);
    bool seen = false;
    for (size_t t = 0; t < router.tracks.size(); ++t)
        if (router.tracks[t].kind == TrackKind::horizontal && router.tracks[t].coordinate == 500) {
            EXPECT_EQ(router.track_owners[t], (std::vector<uint32_t>{2, 1}));
            seen = true;
        }
    EXPECT_TRUE(seen);
}

TEST(OwnMetal, OutlinesAndBands) {
    GridSetting grid(1);
    struct Case {
        IntVec2 start, end;
        int64_t a;
        std::vector<IntVec2> outline;
    };
    // A segment of no length becomes a square, and a reversed segment gives the same corner order
    // as a forward one. On a diagonal each end moves d back along the line and d sideways: (0, 0)
    // + (-8, -8) + (8, -8) = (0, -16).
    const Case cases[] = {
        {{5, 5}, {5, 5}, 3, {{2, 2}, {8, 2}, {8, 8}, {2, 8}}},
        {{10, 0}, {0, 0}, 2, {{-2, -2}, {12, -2}, {12, 2}, {-2, 2}}},
        // d = ceil(10 / sqrt2) = 8.
        {{0, 0}, {100, 100}, 10, {{0, -16}, {116, 100}, {100, 116}, {-16, 0}}},
        {{0, 100}, {100, 0}, 10, {{-16, 100}, {100, -16}, {116, 0}, {0, 116}}},
    };
    for (const Case& c : cases) EXPECT_EQ(segment_outline(c.start, c.end, c.a), c.outline);

    RoutingTrack rising;
    rising.kind = TrackKind::rising;
    rising.coordinate = 0;
    rising.x0 = rising.y0 = 0;
    rising.x1 = rising.y1 = 1000;
    EXPECT_EQ(rising.outline(10), segment_outline({0, 0}, {1000, 1000}, 10));
    // Half width 20: e = 15, reach b = 29.
    struct Band {
        IntBox box;
        bool meets;
    };
    // Two conditions must both hold: x - y comes within b of the coordinate, and the box meets the
    // track's box grown by e, here -15..1015. The last two boxes contain x - y = 0 but start at
    // 1020 or end at -16, so only the second condition rejects them.
    const Band bands[] = {
        {{490, 490, 510, 510}, true},
        {{500, 540, 510, 550}, false},     // x - y from -50 to -30: beyond the reach of 29
        {{500, 520, 510, 530}, true},      // x - y from -30 to -10
        {{1020, 1020, 1030, 1030}, false}, // past the end along the track
        {{-30, -30, -16, -16}, false},     // before the start, outside the grown box
    };
    for (const Band& b : bands)
        EXPECT_EQ(rising.band_meets_box(20, b.box), b.meets) << b.box.min[0] << " " << b.box.min[1];
    RoutingTrack flat;
    flat.kind = TrackKind::horizontal;
    flat.x0 = 0, flat.y0 = 0, flat.x1 = 100, flat.y1 = 10;
    // For a horizontal track the half width is ignored, since even 1000 does not reach a box that
    // starts where the track ends. Sharing an edge is not meeting; the next check overlaps by one
    // unit and does meet.
    EXPECT_FALSE(flat.band_meets_box(1000, {100, 0, 200, 10}));
    EXPECT_TRUE(flat.band_meets_box(0, {99, 9, 200, 10}));
}

TEST(NetGroups, JoinOnlyIntersectingMetalOfOneLayer) {
    GridSetting grid(1);
    const Polygon far_triangle = exact_polygon({{0, 0}, {100, 0}, {0, 100}});
    struct Case {
        std::vector<ConnectionRequest> nets;
        std::vector<int64_t> groups;
    };
    // The triangle's slanted side is x + y = 100. A rectangle from (60, 60) misses it, while one
    // from (50, 50) touches it in a single point, and that is enough to join. In the last case
    // nets 0 and 1 are linked only by net 2, so groups already numbered must still merge.
    const Case cases[] = {
        {{}, {}},
        {{net_with({}), net_with({})}, {0, 1}},
        // Boxes overlap, the polygons do not.
        {{net_with({{0, far_triangle}}), net_with({{0, rect(60, 60, 120, 120)}})}, {0, 1}},
        {{net_with({{0, far_triangle}}), net_with({{0, rect(50, 50, 120, 120)}})}, {0, 0}},
        {{net_with({{0, rect(0, 0, 10, 10)}}), net_with({{1, rect(0, 0, 10, 10)}})}, {0, 1}},
        // A chain C - B - A joins under the smallest index.
        {{net_with({}), net_with({{0, rect(20, 0, 30, 10)}}), net_with({{0, rect(10, 0, 20, 10)}}),
          net_with({{0, rect(0, 0, 10, 10)}})},
         {0, 1, 1, 1}},
        {{net_with({{2, rect(500, 0, 600, 10)}}), net_with({{2, rect(0, 0, 10, 10)}}),
          net_with({{2, rect(10, 0, 500, 10)}})},
         {0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(group_nets(c.nets), c.groups);
}

// group_nets against connected components found by a plain search over every pair.
TEST(NetGroups, RandomNetsAgainstPairwiseComponents) {
    GridSetting grid(1);
    std::mt19937_64 rng(velt_test::case_seed(7104));
    velt_test::RandomCases take(7104);
    for (int round = 0; round < 40; ++round) {
        std::uniform_int_distribution<int64_t> position(0, 1000), size(1, 120);
        std::vector<ConnectionRequest> nets(8);
        for (auto& net : nets) {
            const int pieces = int(rng() % 3);
            for (int i = 0; i < pieces; ++i) {
                // Separate declarators are evaluated left to right, which fixes the order of the
                // draws. As arguments of one call their order would be unspecified and the cases
                // could differ between compilers.
                const int64_t x = position(rng), y = position(rng), w = size(rng), h = size(rng);
                Polygon p = rng() % 2 ? rect(x, y, x + w, y + h) : exact_polygon({{x, y}, {x + w, y}, {x, y + h}});
                net.own_metal.push_back({rng() % 2, std::move(p)});
            }
        }
        // The skip comes after the drawing so that a skipped round uses up its random numbers too,
        // and later rounds keep the same nets whichever rounds run.
        if (!take.take()) continue;
        const size_t n = nets.size();
        std::vector<std::vector<bool>> joined(n, std::vector<bool>(n, false));
        for (size_t a = 0; a < n; ++a)
            for (size_t b = 0; b < n; ++b)
                for (const auto& [la, pa] : nets[a].own_metal)
                    for (const auto& [lb, pb] : nets[b].own_metal)
                        if (a != b && la == lb && intersects(pa, pb)) joined[a][b] = true;
        std::vector<int64_t> expected(n, -1);
        // Starting points are tried in ascending order, so the first unlabelled net is the
        // smallest index of its component. That is the label group_nets gives, which allows a
        // direct comparison.
        for (size_t s = 0; s < n; ++s) {
            if (expected[s] >= 0) continue;
            std::vector<size_t> stack{s};
            expected[s] = int64_t(s);
            while (!stack.empty()) {
                const size_t a = stack.back();
                stack.pop_back();
                for (size_t b = 0; b < n; ++b)
                    if (joined[a][b] && expected[b] < 0) {
                        // Labelling a net when it is pushed, not when it is popped, keeps it from
                        // being pushed twice.
                        expected[b] = int64_t(s);
                        stack.push_back(b);
                    }
            }
        }
        EXPECT_EQ(group_nets(nets), expected);
    }
}

TEST(RouteGeometry, CollinearPointsGo) {
    struct Case {
        std::vector<IntVec2> in, out;
    };
    // A point where the path folds back on its own line goes too: 0, 10, 5 becomes 0, 5. A closed
    // path keeps its equal first and last points, as they are not neighbours. In the last case
    // steps of 2^62 and -2^63 give cross products of magnitude 2^125, beyond 64 bits.
    const Case cases[] = {
        {{{3, 3}}, {{3, 3}}},
        {{{3, 3}, {3, 3}}, {{3, 3}}},
        {{{0, 0}, {10, 0}, {5, 0}}, {{0, 0}, {5, 0}}},
        {{{0, 0}, {10, 0}, {20, 0}, {30, 0}, {30, 10}}, {{0, 0}, {30, 0}, {30, 10}}},
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}},
        {{{0, 0}, {0, 0}, {10, 10}, {10, 10}, {20, 0}}, {{0, 0}, {10, 10}, {20, 0}}},
        {{{0, 0}, {int64_t(1) << 62, int64_t(1) << 62}, {-(int64_t(1) << 62), -(int64_t(1) << 62)}},
         {{0, 0}, {-(int64_t(1) << 62), -(int64_t(1) << 62)}}},
    };
    for (const Case& c : cases) {
        std::vector<IntVec2> points = c.in;
        electrical::remove_collinear_points(points);
        EXPECT_EQ(points, c.out);
    }
}

TEST(RouteGeometry, LengthPartsAndExactSigns) {
    // The first part sums axis-parallel length and the second counts diagonal steps along one
    // axis, so a move of (10, 10) adds 10 and no square root is rounded. Repeated points add
    // nothing.
    EXPECT_EQ(route_length_parts({{0, 0}, {10, 0}, {20, 10}}), (std::pair<int64_t, int64_t>{10, 10}));
    EXPECT_EQ(route_length_parts({{0, 0}, {0, -7}, {-5, -12}, {-5, -12}}), (std::pair<int64_t, int64_t>{7, 5}));
    EXPECT_EQ(route_length_parts({{4, 4}}), (std::pair<int64_t, int64_t>{0, 0}));

    const int64_t big = int64_t(1) << 62;
    struct Dot {
        IntVec2 a, b;
        bool nonnegative;
    };
    // A zero sum counts as nonnegative. In the first row the products are 2^64 and -2^64, which
    // 64-bit arithmetic would wrap to 0; in the second, -5 in place of -4 tips the sum to -2^62.
    const Dot dots[] = {
        {{big, big}, {4, -4}, true},
        {{big, big}, {4, -5}, false},
        {{INT64_MIN, INT64_MAX}, {INT64_MIN, INT64_MAX}, true},
        {{INT64_MIN, 1}, {INT64_MAX, 0}, false},
        {{0, 0}, {INT64_MIN, INT64_MIN}, true},
    };
    for (const Dot& d : dots) EXPECT_EQ(dot_nonnegative(d.a, d.b), d.nonnegative);

    // Random 64-bit inputs against 128-bit products, compared without forming their sum.
    std::mt19937_64 rng(velt_test::case_seed(7105));
    for (int i = 0; i < 2000; ++i) {
        const IntVec2 a{int64_t(rng()), int64_t(rng())}, b{int64_t(rng()), int64_t(rng())};
        const __int128 exact_x = __int128(a[0]) * b[0], exact_y = __int128(a[1]) * b[1];
        // Both products fit in 127 bits; their sum's sign is decided without overflow by comparing.
        const bool expected = exact_x >= 0 ? (exact_y >= 0 || exact_x >= -exact_y) : (exact_y >= -exact_x);
        EXPECT_EQ(dot_nonnegative(a, b), expected);
    }

    struct Key {
        ContinuationKey a, b;
        int order;
    };
    // The second value outranks the first: {9, 0, ...} comes before {0, 1, ...}. The first decides
    // when the second ties, the third orders the opening pair, and the fourth has no say, since 7
    // and -7 compare equal.
    const Key keys[] = {
        {{0, 0, -5, 100}, {0, 0, 5, -100}, -1},
        {{9, 0, 5, 0}, {0, 1, 5, 0}, -1},
        {{1, 1, 5, 0}, {0, 1, 5, 0}, 1},
        {{1, 1, 5, 7}, {1, 1, 5, -7}, 0},
    };
    for (const Key& k : keys) EXPECT_EQ(compare_continuation_keys(k.a, k.b), k.order);
}

}  // namespace test_electrical_own_metal
