/*
 * Checks the graph an electrical router builds over a mesh's cells: straight and diagonal tracks,
 * the junctions where a path can change track, and the vias between layers. Each test builds a
 * mesh, makes a router on it and calls build_tracks with endpoint x and y values, paired by
 * position in the two lists. Most then hand the router to expect_consistent_graph, which compares
 * the junction lists kept per track with each other and with the router's flat junction store.
 * That store has to be refilled with index_junctions when a test changes owners by hand.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "electrical_test_support.h"
#include "random_cases.h"

namespace test_track_graph {

using namespace velt;
using namespace electrical_test;

namespace {

// Gives the one number that is the same for all points of a line of the track's kind, to be
// compared with the track's coordinate. On a rising line x - y is constant, so (301, 0) and (402,
// 101) both give 301; on a falling line it is x + y.
int64_t line_value(const RoutingTrack& t, const IntVec2& p) {
    switch (t.kind) {
        case TrackKind::horizontal: return p[1];
        case TrackKind::vertical: return p[0];
        case TrackKind::rising: return p[0] - p[1];
        case TrackKind::falling: return p[0] + p[1];
    }
    return 0;
}

// Both tests are needed: the box of a straight track is wider than its centre line, and the line
// alone has no ends. The ends themselves count as on the track.
bool on_track(const RoutingTrack& t, const IntVec2& p) {
    return line_value(t, p) == t.coordinate && t.x0 <= p[0] && p[0] <= t.x1 && t.y0 <= p[1] && p[1] <= t.y1;
}

// Keeps the order of router.tracks, which callers may rely on to see which lines were added first.
// Layers are not told apart, so it suits meshes with tracks on one layer.
std::vector<int64_t> coordinates(const ElectricalRouter& router, TrackKind kind, uint64_t cell) {
    std::vector<int64_t> found;
    for (const RoutingTrack& t : router.tracks)
        if (t.kind == kind && t.cell == cell) found.push_back(t.coordinate);
    return found;
}

// The invariants every track graph keeps.
void expect_consistent_graph(const ElectricalRouter& router) {
    const auto& tracks = router.tracks;
    expect_free_parts(router);
    // The junction lists are parallel arrays indexed by track and then by position, so unequal
    // sizes must stop the check before anything is indexed.
    ASSERT_EQ(router.junction_tracks.size(), tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t) {
        ASSERT_EQ(router.junction_vias[t].size(), router.junction_tracks[t].size());
        ASSERT_EQ(router.junction_points[t].size(), router.junction_tracks[t].size());
        // This holds for vertical tracks too, because a straight track's box includes breadth
        // across the line.
        EXPECT_LT(tracks[t].x0, tracks[t].x1);
        for (size_t k = 0; k < router.junction_tracks[t].size(); ++k) {
            const size_t u = size_t(router.junction_tracks[t][k]);
            const IntVec2 p = router.junction_points[t][k];
            const int64_t via = router.junction_vias[t][k];
            EXPECT_TRUE(on_track(tracks[t], p));
            EXPECT_TRUE(on_track(tracks[u], p));
            // A via of -1 means that the junction stays in its layer; any other value is an index
            // into the router's via definitions.
            EXPECT_EQ(via == -1, tracks[t].layer == tracks[u].layer);
            // Stored on both tracks at the same point.
            bool back = false;
            for (size_t j = 0; j < router.junction_tracks[u].size(); ++j)
                back |= size_t(router.junction_tracks[u][j]) == t && router.junction_points[u][j] == p &&
                        router.junction_vias[u][j] == via;
            EXPECT_TRUE(back);
            // Pieces of one line join end to start.
            if (tracks[t].kind == tracks[u].kind) {
                // Tracks of the same kind are parallel, so the single point they can share is
                // where one ends and the next starts, in the same layer. A layer change therefore
                // always joins tracks of different kinds.
                EXPECT_EQ(tracks[t].layer, tracks[u].layer);
                EXPECT_TRUE(tracks[t].end() == tracks[u].start() || tracks[u].end() == tracks[t].start());
                EXPECT_EQ(p, tracks[t].end() == tracks[u].start() ? tracks[t].end() : tracks[t].start());
            }
        }
        // The search's flat store holds the same junctions in the same order.
        ASSERT_TRUE(router.junctions_indexed());
        if (router.junction_owners.empty()) {
            ASSERT_TRUE(router.junction_store.stepped());
        }
        const JunctionStore& store = router.junction_store;
        // The store keeps the junctions of all tracks in one array: those of track t lie from
        // begin[t] up to, but not including, begin[t + 1].
        ASSERT_EQ(store.begin[t + 1] - store.begin[t], router.junction_tracks[t].size());
        for (size_t k = 0; k < router.junction_tracks[t].size(); ++k) {
            const JunctionRecord& r = store.records[store.begin[t] + k];
            EXPECT_EQ(int64_t(r.track), router.junction_tracks[t][k]);
            EXPECT_EQ(r.point, router.junction_points[t][k]);
            EXPECT_EQ(r.via, router.junction_vias[t][k]);
            EXPECT_EQ(r.owner, router.junction_owners.empty() ? -1 : router.junction_owners[t][k]);
            // Without owners the junctions, all on their tracks' lines, are also laid out as steps.
            if (!store.stepped()) continue;
            const JunctionStep& step = store.steps[store.begin[t] + k];
            // A step keeps just the position along its track; the full point is rebuilt from that
            // and the track's kind and coordinate.
            EXPECT_EQ(line_point(tracks[t].kind, tracks[t].coordinate, step.along), r.point);
            EXPECT_EQ(step.track, r.track);
            EXPECT_EQ(step.via, r.via);
        }
        for (int64_t u : router.crossing_tracks[t]) {
            // Crossings are listed within one cell and one layer, and on both tracks. A crossing
            // need not be a junction: lines that meet between whole units are listed here without
            // being joined.
            EXPECT_EQ(tracks[size_t(u)].cell, tracks[t].cell);
            EXPECT_EQ(tracks[size_t(u)].layer, tracks[t].layer);
            const auto& back = router.crossing_tracks[size_t(u)];
            EXPECT_NE(std::find(back.begin(), back.end(), int64_t(t)), back.end());
        }
    }
}

}  // namespace

TEST(TrackGraph, LatticeLinesAreGlobalAndContinue) {
    GridSetting grid(1);
    // Width 10, spacing 10: pitch 20. The obstacle refines the mesh to depth 2; the width-0 rule
    // carries no tracks.
    const RoutingMesh mesh =
        built_mesh({rule(1, 10, 10), rule(2, 0, 10)}, {0, 0, 1000, 1000}, 2, {{rect(300, 300, 320, 320)}, {}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    router.build_tracks({}, {});
    ASSERT_FALSE(router.tracks.empty());
    for (const RoutingTrack& t : router.tracks) {
        EXPECT_EQ(t.layer, 0u);
        // Lines lie at multiples of the pitch counted from the global origin and not from the
        // cell's corner, which starts at -12 here. That is what lets a line go on at the same
        // coordinate in the next cell.
        EXPECT_EQ(t.coordinate % 20, 0);
        const MeshCell& cell = mesh.cells[size_t(t.cell)];
        // Without endpoints there is nothing to cut a line at, so a track runs across its whole
        // cell or is left out when the obstacle blocks it.
        const int64_t along0 = t.kind == TrackKind::horizontal ? t.x0 : t.y0;
        const int64_t along1 = t.kind == TrackKind::horizontal ? t.x1 : t.y1;
        EXPECT_EQ(along0, t.kind == TrackKind::horizontal ? cell.x0 : cell.y0);
        EXPECT_EQ(along1, t.kind == TrackKind::horizontal ? cell.x1 : cell.y1);
        EXPECT_TRUE(router.box_clear(t.box(), 0));
    }
    expect_consistent_graph(router);
    // Line y = 0 runs through both lower quarters and continues from one to the other.
    size_t continued = 0;
    for (size_t t = 0; t < router.tracks.size(); ++t)
        for (size_t k = 0; k < router.junction_tracks[t].size(); ++k)
            continued += router.tracks[size_t(router.junction_tracks[t][k])].kind == router.tracks[t].kind;
    EXPECT_GT(continued, 0u);
}

TEST(TrackGraph, LinesKeepAStepFromEndpointsTheyMiss) {
    GridSetting grid(1);
    const RoutingMesh mesh = built_mesh({rule(1, 10, 10)}, {0, 0, 1000, 1000}, 0, {{}});
    ASSERT_EQ(mesh.cells.size(), 1u);
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    // Endpoint y values 125 and 160: lattice lines 120 and 140 are within a step of 125 and left
    // out; 160 is kept because an endpoint lies on it; 180, a whole step from 160, stays.
    router.build_tracks({500, 700}, {125, 160});
    const std::vector<int64_t> ys = coordinates(router, TrackKind::horizontal, 0);
    // Lines through endpoints come ahead of the lattice lines in the track order, so they are the
    // first two.
    EXPECT_EQ(ys[0], 125);
    EXPECT_EQ(ys[1], 160);
    for (int64_t gone : {120, 140}) EXPECT_EQ(std::count(ys.begin(), ys.end(), gone), 0) << gone;
    for (int64_t kept : {100, 180, 200}) EXPECT_EQ(std::count(ys.begin(), ys.end(), kept), 1) << kept;
    // 160 is both an endpoint's line and a lattice line, 8 * 20, and must still be built once.
    EXPECT_EQ(std::count(ys.begin(), ys.end(), 160), 1);
    expect_consistent_graph(router);
}

TEST(TrackGraph, BlockedLinesKeepTheirClearStretchesBetweenEndpoints) {
    GridSetting grid(1);
    const RoutingMesh mesh = built_mesh({rule(1, 10, 10)}, {0, 0, 1000, 1000}, 0, {{rect(480, 560, 520, 610)}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    // Endpoints on line y = 600 at x 200 and 800; line 580 has none.
    router.build_tracks({200, 800}, {600, 600});
    std::vector<IntBox> at600, at580;
    for (const RoutingTrack& t : router.tracks)
        if (t.kind == TrackKind::horizontal) {
            if (t.coordinate == 600) at600.push_back(t.box());
            if (t.coordinate == 580) at580.push_back(t.box());
        }
    for (const IntBox& b : at600) EXPECT_TRUE(b.max[0] <= 200 || b.min[0] >= 800);
    EXPECT_EQ(at600.size(), 2u);
    EXPECT_TRUE(at580.empty());
    expect_consistent_graph(router);
}

TEST(TrackGraph, HalfUnitCrossingsAreNeverJoined) {
    GridSetting grid(1);
    const RoutingMesh mesh = built_mesh({rule(1, 10, 10)}, {0, 0, 1000, 1000}, 0, {{}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, true, error);
    // Rising x - y = 301 and falling x + y = 504 cross at (402.5, 101.5). The third endpoint is
    // the cell's upper-left corner, where the rising line x - y = -1024 only touches the cell.
    ASSERT_EQ(mesh.cells[0].box(), (IntBox{-12, -12, 1012, 1012}));
    // The endpoints are (301, 0), (302, 202) and (-12, 1012). The first gives x - y = 301 and the
    // second x + y = 504, which meet at x = (301 + 504) / 2 = 402.5, a point that integer
    // coordinates cannot hold.
    router.build_tracks({301, 302, -12}, {0, 202, 1012});
    for (const RoutingTrack& t : router.tracks) EXPECT_FALSE(t.kind == TrackKind::rising && t.coordinate == -1024);
    EXPECT_FALSE(coordinates(router, TrackKind::falling, 0).empty());
    size_t rising = SIZE_MAX, falling = SIZE_MAX;
    for (size_t t = 0; t < router.tracks.size(); ++t) {
        if (router.tracks[t].kind == TrackKind::rising && router.tracks[t].coordinate == 301) rising = t;
        if (router.tracks[t].kind == TrackKind::falling && router.tracks[t].coordinate == 504) falling = t;
    }
    ASSERT_NE(rising, SIZE_MAX);
    ASSERT_NE(falling, SIZE_MAX);
    const auto& crossing = router.crossing_tracks[rising];
    EXPECT_NE(std::find(crossing.begin(), crossing.end(), int64_t(falling)), crossing.end());
    const auto& joined = router.junction_tracks[rising];
    EXPECT_EQ(std::find(joined.begin(), joined.end(), int64_t(falling)), joined.end());
    // Diagonal tracks have positive length and lie in their cell.
    for (const RoutingTrack& t : router.tracks) {
        if (!is_diagonal(t.kind)) continue;
        EXPECT_LT(t.x0, t.x1);
        EXPECT_GE(t.x0, mesh.cells[0].x0);
        EXPECT_LE(t.y1, mesh.cells[0].y1);
    }
    expect_consistent_graph(router);
}

TEST(TrackGraph, LayerChangesUseTheFirstSuitableClearVia) {
    GridSetting grid(1);
    struct Case {
        std::vector<ViaDefinition> vias;
        int64_t via;  // -2: no junction
    };
    // The first mask names the layers a via joins, the second those where it has metal, and the
    // sizes reach that far each way from the centre. A via of 50 at (500, 500) extends to 550 and
    // runs into the obstacle starting at 540, but this matters only with metal on the third layer,
    // bit 0b100. The result is the index of the first via that fits, so in the fourth case the via
    // at 0 wins although the one at 1 would fit too.
    const Case cases[] = {
        {{}, -2},
        {{{0b101, 0b101, 0, 0}}, -2},  // joins other layers
        {{{0b101, 0b101, 0, 0}, {0b11, 0b111, 50, 50}, {0b11, 0b11, 50, 50}}, 2},  // the second is blocked
        {{{0b11, 0b111, 0, 0}, {0b11, 0b11, 5, 5}}, 0},
        {{{0b11, 0b111, 50, 50}}, -2},
    };
    // Layer 0 horizontal only near y 500, layer 1 vertical near x 500 (one endpoint each layer's
    // line); an obstacle on layer 2 near the crossing point blocks only vias with metal there.
    const RoutingMesh mesh = built_mesh({rule(1, 10, 10), rule(2, 10, 10), rule(3, 0, 10)}, {0, 0, 1000, 1000}, 0,
                                        {{}, {}, {rect(540, 540, 560, 560)}});
    for (const Case& c : cases) {
        ErrorHandler error;
        ElectricalRouter router(mesh, c.vias, false, error);
        router.build_tracks({500}, {500});
        size_t h = SIZE_MAX, v = SIZE_MAX;
        for (size_t t = 0; t < router.tracks.size(); ++t) {
            const RoutingTrack& track = router.tracks[t];
            if (track.layer == 0 && track.kind == TrackKind::horizontal && track.coordinate == 500) h = t;
            if (track.layer == 1 && track.kind == TrackKind::vertical && track.coordinate == 500) v = t;
        }
        ASSERT_NE(h, SIZE_MAX);
        ASSERT_NE(v, SIZE_MAX);
        int64_t found = -2;
        for (size_t k = 0; k < router.junction_tracks[h].size(); ++k)
            if (router.junction_tracks[h][k] == int64_t(v)) {
                found = router.junction_vias[h][k];
                EXPECT_EQ(router.junction_points[h][k], (IntVec2{500, 500}));
            }
        EXPECT_EQ(found, c.via);
        expect_consistent_graph(router);
    }
}

TEST(TrackGraph, ChannelLinesJoinTheLattice) {
    GridSetting grid(100);
    // A gap of 450 between obstacles: the channel line y = 1300, off the lattice of pitch 300, is
    // offered in the cells it meets.
    const RoutingMesh mesh = built_mesh({rule(1, 200, 100)}, {-5000, -5000, 5000, 5000}, 2,
                                        {{rect(0, 0, 1000, 1100), rect(200, 1550, 800, 2550)}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    // The track needs 200 for its width and 100 on either side, 400 in all, and the gap from 1100
    // to 1550 has 450. Its middle, 1325, goes to 1300 on the grid of 100. The track then fills
    // 1200..1400, which keeps 100 below and 150 above; the lattice lines at 1200 and 1500 come too
    // close.
    ASSERT_EQ(router.channel_lines.size(), 1u);
    router.build_tracks({}, {});
    bool through_gap = false;
    for (const RoutingTrack& t : router.tracks)
        if (t.kind == TrackKind::horizontal && t.coordinate == 1300 && t.x0 < 500 && 500 < t.x1) through_gap = true;
    EXPECT_TRUE(through_gap);
    expect_consistent_graph(router);
}

TEST(TrackGraph, FreePartsEndAtTakenTracksAndJunctions) {
    GridSetting grid(1);
    const RoutingMesh mesh = built_mesh({rule(1, 10, 10)}, {0, 0, 400, 400}, 1, {{}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    router.build_tracks({}, {});
    ASSERT_GT(router.tracks.size(), 2u);
    expect_free_parts(router);
    // Own metal takes every junction of track 0 and the whole of the last track.
    router.junction_owners.assign(router.tracks.size(), {});
    for (size_t t = 0; t < router.tracks.size(); ++t) router.junction_owners[t].assign(router.junction_tracks[t].size(), -1);
    for (size_t k = 0; k < router.junction_tracks[0].size(); ++k) {
        const size_t u = size_t(router.junction_tracks[0][k]);
        router.junction_owners[0][k] = 3;
        for (size_t j = 0; j < router.junction_tracks[u].size(); ++j)
            if (router.junction_tracks[u][j] == 0) router.junction_owners[u][j] = 3;
    }
    router.track_owners.assign(router.tracks.size(), {});
    router.track_owners.back() = {3};
    // The free parts are worked out from the owners, so the store has to be indexed again after
    // they change.
    router.index_junctions();
    expect_free_parts(router);
    EXPECT_EQ(router.junction_store.free_component[0], 0u);
    EXPECT_EQ(router.junction_store.free_component.back(), JunctionStore::taken);
    // With its junctions taken, track 0 is a free part by itself, so no other track may share its
    // number.
    for (size_t t = 1; t < router.tracks.size(); ++t) EXPECT_NE(router.junction_store.free_component[t], 0u);
}

TEST(TrackGraph, RandomGraphsKeepTheirInvariants) {
    std::mt19937_64 rng(velt_test::case_seed(7103));
    velt_test::RandomCases take(7103);
    for (int round = 0; round < 12; ++round) {
        std::uniform_int_distribution<int64_t> position(0, 1500), size(30, 200);
        std::vector<std::vector<Polygon>> obstacles(2);
        for (int i = 0; i < 6; ++i) {
            const int64_t x = position(rng), y = position(rng);
            obstacles[rng() % 2].push_back(rect(x, y, x + size(rng), y + size(rng)));
        }
        std::vector<int64_t> xs, ys;
        std::vector<IntVec2> targets;
        for (int i = 0; i < 4; ++i) {
            xs.push_back(position(rng) / 10 * 10);
            ys.push_back(position(rng) / 10 * 10);
            targets.push_back({xs.back(), ys.back()});
        }
        const bool diagonal = rng() % 2;
        const int64_t g = (rng() % 2) ? 1 : 10;
        // The round's random draws are already made, so skipping it leaves the cases of later
        // rounds unchanged.
        if (!take.take()) continue;
        GridSetting grid(g);
        const RoutingMesh mesh =
            built_mesh({rule(1, 40, 40), rule(2, 60, 30)}, {0, 0, 1500, 1500}, 3, obstacles, targets);
        ErrorHandler error;
        ElectricalRouter router(mesh, {{0b11, 0b11, 20, 20}}, diagonal, error);
        router.build_tracks(xs, ys);
        expect_consistent_graph(router);
        for (const RoutingTrack& t : router.tracks) {
            // A diagonal's box is the rectangle around the whole segment and may hold obstacles
            // that the track itself passes clear of, so diagonals need their own test.
            if (is_diagonal(t.kind))
                EXPECT_TRUE(mesh.diagonal_clear(t, 0));
            else
                EXPECT_TRUE(router.box_clear(t.box(), size_t(t.layer)));
        }
    }
}

TEST(TrackGraph, GraphTooLargeForMemoryIsRefusedEmpty) {
    // 92 mm at a 2 um track pitch (database units of 1e-5 um): cells of tens of thousands of tracks
    // each way would join at billions of crossings. In a child whose address space may grow by
    // 512 MB only, the graph is refused before it takes the memory and left empty.
    auto child = [] {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        struct rlimit limit {};
        getrlimit(RLIMIT_AS, &limit);
        // The first number in statm is the process's present address space in pages. The limit is
        // set to that plus 512 << 20 bytes, so what is already mapped does not use up the
        // allowance.
        limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
        // Exit code 2 tells a failed setup from code 3, which stands for a graph that was not
        // refused or not left empty. The parent accepts 0 alone.
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
        GridSetting grid(1);
        const int64_t um = 100000;
        const RoutingMesh mesh = built_mesh({rule(1, um, um)}, {0, 0, 92000 * um, 92000 * um}, 6, {{}},
                                            {{10 * um, 10 * um}, {60 * um, 40 * um}});
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        const std::string start = "The track graph of the electrical routing, ";
        bool refused = false;
        try {
            router.build_tracks({10 * um, 60 * um}, {10 * um, 40 * um});
        } catch (const TrackGraphTooLarge& e) {
            // Searching backwards from position 0 tests for a prefix. The text between the two
            // fragments, with the track count, is not compared. Another exception, such as
            // std::bad_alloc, is not caught here and so does not pass as a refusal.
            refused = std::string(e.what()).rfind(start, 0) == 0 &&
                      std::string(e.what()).find(" tracks joined at their crossings, would take more than the ") !=
                          std::string::npos;
        }
        if (!refused || !router.tracks.empty() || !router.junction_tracks.empty()) std::_Exit(3);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace test_track_graph
