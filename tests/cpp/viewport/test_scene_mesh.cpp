/*
 * Checks the way from polygons to vertices, triangles and edges: cutting rings at repeated points,
 * centring and scaling coordinates, the triangulator with its fallback and its kept meshes, and
 * append_polygon_mesh with its different vertex layout. Each mesher writes through a ViewportMesh
 * into vectors that the test owns and then inspects. Tests that change the global grid must
 * restore it. Tests of kept meshes take their expected result from a new thread, which has nothing
 * kept yet.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "core/config.h"
#include "viewport/scene/scene_mesh.h"

namespace test_scene_mesh {

using namespace velt;

// Restores the grid on scope exit, so that a failing ASSERT, which returns early, does not leave a
// changed grid to later tests. The old value is read at construction, so the guard has to be
// declared before the grid is assigned.
struct GridGuard {
    int64_t saved = config.grid;
    ~GridGuard() { config.grid = saved; }
};

// Owns the storage behind the mesh handed out by mesh(). Results are read back from these vectors,
// so the buffers must outlive that mesh.
struct MeshBuffers {
    std::vector<RealVec2> vertices;
    std::vector<std::array<uint64_t, 3>> triangles;
    std::vector<std::array<uint64_t, 2>> edges;
    ViewportMesh mesh() { return ViewportMesh{vertices, triangles, edges}; }

    // Sums half the absolute cross product of each triangle, so winding does not matter and
    // overlapping triangles count twice. For (0,0), (400,0), (400,200) this is 400 * 200 / 2 =
    // 40000.
    double area() const {
        double total = 0;
        for (const auto& t : triangles) {
            const RealVec2 &a = vertices[t[0]], &b = vertices[t[1]], &c = vertices[t[2]];
            total += std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2;
        }
        return total;
    }
};

Ring ring_of(std::initializer_list<std::array<int64_t, 2>> points) {
    Ring ring;
    for (const auto& p : points) ring.push_back(IntVec2{{p[0], p[1]}});
    return ring;
}

TEST(ViewportRingSplit, CutsLoopsAtRepeatedPoints) {
    const IntVec2 a{{0, 0}}, b{{10, 0}}, c{{20, 0}}, d{{20, 10}}, e{{10, 10}}, f{{0, 10}};
    // A B C D B E F: the outer ring A B E F first, then the loop B C D.
    const std::vector<Ring> pieces = split_ring_at_repeated_vertices({a, b, c, d, b, e, f});
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (Ring{a, b, e, f}));
    EXPECT_EQ(pieces[1], (Ring{b, c, d}));
    // Cutting at the repeated point leaves pieces of two points and one point; a piece needs three
    // to be kept.
    EXPECT_TRUE(split_ring_at_repeated_vertices({a, b, a}).empty());
    EXPECT_TRUE(split_ring_at_repeated_vertices({a, b}).empty());
    EXPECT_EQ(split_ring_at_repeated_vertices({a, b, e}).size(), 1u);
}

TEST(ViewportRingScaling, ExactUpToTheLimit) {
    // The largest magnitude accepted after scaling, 2^61 - 1; the refused case below is just one
    // larger.
    const int64_t limit = (int64_t(1) << 61) - 1;
    Ring out;
    ASSERT_TRUE(center_and_scale_ring(ring_of({{limit, -limit}, {0, 0}}), IntVec2{}, 1, false, out));
    EXPECT_EQ(out, ring_of({{limit, -limit}, {0, 0}}));
    out.clear();
    EXPECT_FALSE(center_and_scale_ring(ring_of({{limit + 1, 0}}), IntVec2{}, 1, false, out));
    out.clear();
    // The difference needs 65 bits; the product would need far more.
    EXPECT_FALSE(center_and_scale_ring(ring_of({{INT64_MAX, 0}}), IntVec2{{INT64_MIN, 0}}, 10000, false, out));
    out.clear();
    // The centre is subtracted before scaling: (7 - 2) * 10000 = 50000 and (-3 - 2) * 10000 =
    // -50000.
    ASSERT_TRUE(center_and_scale_ring(ring_of({{7, -3}}), IntVec2{{2, 2}}, 10000, false, out));
    EXPECT_EQ(out, ring_of({{50000, -50000}}));
}

TEST(ViewportPolygonMesh, RectangleMeshesOnItsCorners) {
    MeshBuffers buffers;
    ErrorHandler error;
    const Polygon rectangle(ring_of({{0, 0}, {400, 0}, {400, 200}, {0, 200}}));
    ASSERT_TRUE(triangulate_viewport_polygon(rectangle, buffers.mesh(), error));
    EXPECT_EQ(buffers.vertices.size(), 4u);
    EXPECT_EQ(buffers.triangles.size(), 2u);
    EXPECT_EQ(buffers.edges.size(), 4u);
    // Compared as a set, so the order in which the corners are stored is left open.
    std::set<std::pair<double, double>> corners;
    for (const RealVec2& v : buffers.vertices) corners.insert({v[0], v[1]});
    EXPECT_EQ(corners, (std::set<std::pair<double, double>>{{0, 0}, {400, 0}, {400, 200}, {0, 200}}));
    EXPECT_EQ(buffers.area(), 80000.0);
}

TEST(ViewportPolygonMesh, IndicesAreAbsolute) {
    MeshBuffers buffers;
    // Five vertices already in the buffer take the place of earlier meshes. Indices counted from
    // the polygon's own first vertex would start at 0 and point into those.
    buffers.vertices.resize(5);
    ErrorHandler error;
    ASSERT_TRUE(triangulate_viewport_polygon(Polygon(ring_of({{0, 0}, {400, 0}, {0, 400}})), buffers.mesh(), error));
    for (const auto& t : buffers.triangles)
        for (uint64_t v : t) EXPECT_GE(v, 5u);
    for (const auto& e : buffers.edges) EXPECT_GE(std::min(e[0], e[1]), 5u);
}

// Beyond the direct triangulator's coordinate range (2^59) a polygon is centred, scaled by the
// squared grid, merged and split: this self-touching outline becomes a triangle and a square.
TEST(ViewportPolygonMesh, FarPolygonsMeshThroughTheFallback) {
    const int64_t far = 1152921504606846800;  // about 2^60, a multiple of 100
    // The squared grids are 4 and 10000. Only the first has an inverse that a double holds
    // exactly, hence the two tolerances below.
    for (int64_t grid : {2, 100}) {
        GridGuard guard;
        config.grid = grid;
        // The outline passes (200000, 0) twice. Cut there, it gives a triangle of area 1e10 and a
        // square of area 4e10.
        Ring outline =
            ring_of({{0, 0}, {200000, 0}, {300000, -100000}, {400000, 0}, {200000, 0}, {200000, 200000}, {0, 200000}});
        // Only x is moved far out; y stays small, so it can be checked much more tightly.
        for (IntVec2& p : outline) p[0] += far;
        MeshBuffers buffers;
        ErrorHandler error;
        ASSERT_TRUE(triangulate_viewport_polygon(Polygon(outline), buffers.mesh(), error)) << error.message;
        // One triangle for the small piece and two for the square. The touching point belongs to
        // both pieces, so vertices and edges number 3 + 4 = 7.
        EXPECT_EQ(buffers.triangles.size(), 3u) << grid;
        EXPECT_EQ(buffers.vertices.size(), 7u) << grid;
        EXPECT_EQ(buffers.edges.size(), 7u) << grid;
        for (const RealVec2& v : buffers.vertices) {
            EXPECT_GE(v[0], double(far) - 256);
            EXPECT_LE(v[0], double(far + 400000) + 256);
            // Mapped back as y * (1 / S) + c: exact where 1 / S is (grid 2), within rounding otherwise.
            const double tolerance = grid == 2 ? 0.0 : 1e-6;
            EXPECT_TRUE(std::fabs(v[1] + 100000) <= tolerance || std::fabs(v[1]) <= tolerance ||
                        std::fabs(v[1] - 200000) <= tolerance)
                << grid << " " << v[1];
        }
        // Doubles near 2^60 are 256 apart; the area is right to that precision.
        EXPECT_NEAR(buffers.area(), 5e10, 5e8) << grid;
    }
}

TEST(ViewportPolygonMesh, FallbackRefusesCoordinatesBeyondTheScaledRange) {
    GridGuard guard;
    config.grid = 100;
    const int64_t far = 1152921504606846800;
    MeshBuffers buffers;
    ErrorHandler error;
    // The outline is 2 * far wide, so whatever the centre, one end stays at least far away from
    // it. Times 10000 that is about 1.15e22, well past 2^61 - 1.
    const Polygon huge(ring_of({{-far, 0}, {far, 0}, {far, 100}, {-far, 100}}));
    EXPECT_FALSE(triangulate_viewport_polygon(huge, buffers.mesh(), error));
    EXPECT_EQ(error.message, "Unable to triangulate viewport polygon.");
}

TEST(ViewportCircleMesh, RingPointsThenFreshTriangleVertices) {
    MeshBuffers buffers;
    ErrorHandler error;
    const Polygon square(ring_of({{0, 0}, {100, 0}, {100, 100}, {0, 100}}));
    ASSERT_TRUE(append_polygon_mesh(square, buffers.mesh(), error));
    ASSERT_EQ(buffers.triangles.size(), 2u);
    // The four ring points come first and serve the edges; each of the two triangles then brings
    // three vertices of its own, so triangle indices start at 4.
    EXPECT_EQ(buffers.vertices.size(), 4u + 6u);
    EXPECT_EQ(buffers.triangles[0], (std::array<uint64_t, 3>{4, 5, 6}));
    EXPECT_EQ(buffers.triangles[1], (std::array<uint64_t, 3>{7, 8, 9}));
    EXPECT_EQ(buffers.edges, (std::vector<std::array<uint64_t, 2>>{{0, 1}, {1, 2}, {2, 3}, {3, 0}}));
    EXPECT_EQ(buffers.area(), 10000.0);
}

TEST(ViewportCircleMesh, TwoPointOutlinesKeepTheirEdges) {
    MeshBuffers buffers;
    ErrorHandler error;
    Polygon degenerate;
    degenerate.vertices = ring_of({{0, 0}, {100, 0}});
    ASSERT_TRUE(append_polygon_mesh(degenerate, buffers.mesh(), error));
    // An outline without area gives no triangles, but that counts as success and must leave the
    // error untouched.
    EXPECT_EQ(error.level, 0);
    EXPECT_TRUE(error.message.empty());
    EXPECT_TRUE(buffers.triangles.empty());
    // Edges join each point to the next and wrap at the end, so two points give one edge each way
    // and a single point gives an edge to itself.
    EXPECT_EQ(buffers.edges, (std::vector<std::array<uint64_t, 2>>{{0, 1}, {1, 0}}));
    Polygon single;
    single.vertices = ring_of({{5, 5}});
    MeshBuffers one;
    ASSERT_TRUE(append_polygon_mesh(single, one.mesh(), error));
    EXPECT_EQ(one.edges, (std::vector<std::array<uint64_t, 2>>{{0, 0}}));
}

// A thread triangulates a translated copy of an outline it met before as a fresh thread
// triangulates the copy itself: same vertices, triangles and edges in the same order. The
// outlines include repeated and collinear points, crossings and needles (whose conforming
// triangulation adds split points); the moves cross zero by odd amounts and reach far past 2^40,
// out to where a copy's triangulation is no longer the kept one moved (2^56: fewer refinement bits,
// inexact insertion keys), so that a mesh kept from there must not serve a copy near the origin.
TEST(ViewportPolygonMesh, TranslatedCopiesMeshAsOnAFreshThread) {
    auto fresh = [](const Polygon& polygon, MeshBuffers& out, bool& ok) {
        // The thread is joined before the lambda returns, which keeps the captured references
        // valid.
        std::thread([&] {
            ErrorHandler error;
            ok = triangulate_viewport_polygon(polygon, out.mesh(), error);
        }).join();
    };
    auto moved = [](const Ring& ring, IntVec2 by) {
        Ring out = ring;
        for (IntVec2& p : out) p = IntVec2{{p[0] + by[0], p[1] + by[1]}};
        return Polygon(out);
    };
    // A fixed seed gives the same outlines on each run, so the counter printed with a failure
    // leads back to its case.
    std::mt19937_64 random(7);
    const int64_t edge = int64_t(1) << 40;
    const std::vector<IntVec2> moves{{{0, 0}},          {{-13, 7}},         {{100001, -99999}}, {{-edge + 30, 5}},
                                     {{edge - 30, -edge}}, {{edge + 1, 0}}, {{-3, -edge - 9}},
                                     {{(edge << 4) + 5, 1}}, {{7, -(edge << 10)}},
                                     {{(edge << 16) + 7, 3}}};
    std::vector<Ring> outlines{ring_of({{0, 0}, {2000, 0}, {2000, 1000}, {0, 1000}}),
                               ring_of({{0, 0}, {2000, 0}, {1000, 2000}}),
                               ring_of({{0, 0}, {100000, 1}, {0, 2}}),
                               ring_of({{0, 0}, {100000, 0}, {100000, 3}, {50001, 1}, {0, 3}}),
                               ring_of({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {10, 0}})};
    for (int k = 0; k < 300; ++k) {
        Ring ring;
        // Three to twelve points. Every third outline is packed into coordinates from -300 to 299,
        // the others into -2500 to 2499.
        const int count = 3 + int(random() % 10);
        const int64_t span = k % 3 == 0 ? 600 : 5000;
        for (int j = 0; j < count; ++j)
            ring.push_back(IntVec2{{int64_t(random() % span) - span / 2, int64_t(random() % span) - span / 2}});
        outlines.push_back(ring);
    }
    size_t meshed = 0;
    for (const Ring& outline : outlines) {
        for (size_t m = 0; m < moves.size(); ++m) {
            // The copy uses the move three places on, wrapping around. At m = 9 the first mesh is
            // made near 2^56 and the copy takes entry 2, (100001, -99999), close to the origin.
            const Polygon first = moved(outline, moves[m]), second = moved(outline, moves[(m + 3) % moves.size()]);
            MeshBuffers primed, copy, expected;
            ErrorHandler error, copy_error;
            bool expected_ok = false;
            // The order matters: this call leaves a mesh kept on the thread that the next call
            // could reuse.
            const bool first_ok = triangulate_viewport_polygon(first, primed.mesh(), error);
            const bool copy_ok = triangulate_viewport_polygon(second, copy.mesh(), copy_error);
            fresh(second, expected, expected_ok);
            // Refusals have to agree too; a pair that both threads refuse still passes.
            ASSERT_EQ(copy_ok, expected_ok) << meshed;
            EXPECT_EQ(copy.vertices, expected.vertices) << meshed;
            EXPECT_EQ(copy.triangles, expected.triangles) << meshed;
            EXPECT_EQ(copy.edges, expected.edges) << meshed;
            meshed += first_ok && copy_ok;
        }
    }
    // Guards against a run in which nearly everything is refused and the comparisons say little:
    // with 305 outlines and 3050 pairs, more than 305 pairs must mesh.
    EXPECT_GT(meshed, outlines.size());
}

// A kept mesh does not outlive the grid it was made under.
TEST(ViewportPolygonMesh, GridChangeMeshesAfresh) {
    GridGuard guard;
    const Polygon triangle(ring_of({{0, 0}, {400, 0}, {0, 400}}));
    // The same triangle on the same thread, so only the grid tells the rounds apart. Returning to
    // 100 also checks the change back from 0.
    for (int64_t grid : {100, 0, 100}) {
        config.grid = grid;
        MeshBuffers here, expected;
        ErrorHandler error;
        bool expected_ok = false;
        const bool ok = triangulate_viewport_polygon(triangle, here.mesh(), error);
        std::thread([&] {
            ErrorHandler fresh_error;
            expected_ok = triangulate_viewport_polygon(triangle, expected.mesh(), fresh_error);
        }).join();
        EXPECT_EQ(ok, expected_ok) << grid;
        EXPECT_EQ(here.vertices, expected.vertices) << grid;
        EXPECT_EQ(here.triangles, expected.triangles) << grid;
        EXPECT_EQ(here.edges, expected.edges) << grid;
    }
}

}  // namespace test_scene_mesh
