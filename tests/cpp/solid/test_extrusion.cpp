#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_offset.h"
#include "geometry/ring_tree.h"
#include "solid/extrusion.h"
#include "solid/ring_loft.h"
#include "solid_test_support.h"
#include "technology/extrusion_spec.h"

namespace test_extrusion {

using namespace velt;
using test_support::make_medium;
using test_support::volume6;

namespace {

ExtrusionSpec make_spec(int64_t bottom, int64_t top, double angle, int64_t reference) {
    ExtrusionSpec spec;
    spec.media.media[0] = make_medium();
    spec.limits = {bottom, top};
    spec.sidewall_angle = angle;
    spec.reference = reference;
    return spec;
}

Polygon rectangle(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return Polygon(Ring{{{x0, y0}}, {{x1, y0}}, {{x1, y1}}, {{x0, y1}}});
}

std::vector<std::shared_ptr<Polyhedron>> meshes(const std::vector<std::shared_ptr<Structure3D>>& solids) {
    std::vector<std::shared_ptr<Polyhedron>> result;
    for (const auto& solid : solids) {
        EXPECT_EQ(solid->kind, Structure3D::PolyhedronKind);
        if (solid->kind == Structure3D::PolyhedronKind) result.push_back(std::static_pointer_cast<Polyhedron>(solid));
    }
    return result;
}

// Area of the flat faces of a mesh at each height (a cap's area is its cross-section).
std::map<int64_t, double> cap_areas(const Polyhedron& solid) {
    std::map<int64_t, double> areas;
    for (const auto& t : solid.triangles) {
        const auto &a = solid.vertices[t[0]], &b = solid.vertices[t[1]], &c = solid.vertices[t[2]];
        if (a[2] != b[2] || b[2] != c[2]) continue;
        const __int128 cross = __int128(b[0] - a[0]) * (c[1] - a[1]) - __int128(b[1] - a[1]) * (c[0] - a[0]);
        areas[a[2]] += double(cross < 0 ? -cross : cross) / 2;
    }
    return areas;
}

}  // namespace

TEST(Extrusion, VerticalWalls) {
    ErrorHandler error;
    ExtrusionSpec spec = make_spec(0, 22000, 0, 11000);
    auto solids = spec.extrude({rectangle(0, 0, 1000, 1000), rectangle(5000, 0, 6000, 2000)}, 0, 0, error);
    ASSERT_EQ(solids.size(), 2u);
    for (const auto& solid : solids) {
        ASSERT_EQ(solid->kind, Structure3D::ExtrudedKind);
        const auto& prism = static_cast<const Extruded&>(*solid);
        EXPECT_EQ(prism.limits, (std::array<int64_t, 2>{0, 22000}));
        EXPECT_EQ(prism.dilations, (std::array<int64_t, 2>{0, 0}));
        EXPECT_EQ(prism.axis, 2);
        EXPECT_EQ(prism.medium, spec.media.media[0]);
        EXPECT_TRUE(prism.face->kind == PolygonKind);
    }

    // 0.01 degree over 0.22 user units moves the walls by less than a grid step: vertical walls
    // at the offset of mid-height. With the reference 1e9 above, that offset is
    // llround((1e9 - 11000) * tan(0.0001 degree)) = 1745, not 0.
    spec = make_spec(0, 22000, 0.01, 22000);
    solids = spec.extrude({rectangle(0, 0, 10000, 10000)}, 0, 0, error);
    ASSERT_EQ(solids.size(), 1u);
    ASSERT_EQ(solids[0]->kind, Structure3D::ExtrudedKind);
    spec = make_spec(0, 22000, 0.0001, 1000000000);
    solids = spec.extrude({rectangle(0, 0, 10000, 10000)}, 0, 0, error);
    ASSERT_EQ(solids.size(), 1u);
    const auto& grown = static_cast<const Extruded&>(*solids[0]);
    auto expected = offset({rectangle(0, 0, 10000, 10000)}, 1745, false, error);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_TRUE(structure_equal(*grown.face, expected[0]));
    EXPECT_NE(grown.face->bounds(error), rectangle(0, 0, 10000, 10000).bounds());
    EXPECT_EQ(error.level, 0) << error.message;

    // No medium for the classification: nothing, silently.
    EXPECT_TRUE(spec.extrude({rectangle(0, 0, 10000, 10000)}, 0, 2, error).empty());
    EXPECT_TRUE(spec.extrude({}, 0, 0, error).empty());
    EXPECT_EQ(error.level, 0);
}

TEST(Extrusion, AngledRectangleIsOnePrismatoid) {
    // 4 by 2 user units, 20 degrees over 0.5, reference on top: the bottom grows by
    // llround(50000 * tan(20 degrees)) = 18199 (numpy).
    ErrorHandler error;
    auto solids = make_spec(0, 50000, 20, 50000).extrude({rectangle(-200000, -100000, 200000, 100000)}, 0, 0, error);
    EXPECT_EQ(error.level, 0) << error.message;
    auto pieces = meshes(solids);
    ASSERT_EQ(pieces.size(), 1u);
    const Polyhedron& solid = *pieces[0];
    EXPECT_TRUE(solid.is_closed());
    const IntBox3 box = solid.bounds3d(error);
    EXPECT_EQ(box.min[2], 0);
    EXPECT_EQ(box.max[2], 50000);
    EXPECT_NEAR(double(box.max[0]), 218199.0, 100.0);  // within a grid step
    // h / 6 (A_b + 4 A_m + A_t) with the areas of shapely's mitre buffers (limit 5) of the
    // rectangle by 18199 and 9099.5: 103163614404 and 91250603601, A_t = 8e10.
    const double prismatoid6 = 50000.0 * (103163614404.0 + 4 * 91250603601.0 + 8e10);
    EXPECT_NEAR(double(volume6(solid)) / prismatoid6, 1.0, 1e-4);
    // trimesh read the PLY file of this mesh as watertight, winding-consistent, volume 4.568082665968575.
    EXPECT_NEAR(double(volume6(solid)) / 6e15, 4.568082665968575, 1e-6);

    // The reference at the bottom keeps the bottom and erodes the top.
    solids = make_spec(0, 50000, 20, 0).extrude({rectangle(-200000, -100000, 200000, 100000)}, 0, 0, error);
    pieces = meshes(solids);
    ASSERT_EQ(pieces.size(), 1u);
    const auto areas = cap_areas(*pieces[0]);
    EXPECT_EQ(areas.at(0), 8e10);
    EXPECT_NEAR(areas.at(50000), (400000 - 2 * 18199.0) * (200000 - 2 * 18199.0), 2e-3 * 8e10);
}

TEST(Extrusion, LevelsMatchMitreBuffers) {
    // An L shape, 15 degrees about the middle of 0.6 user units: the sections at the limits are
    // the mitre offsets by +-llround(30000 * tan(15 degrees)) = +-8038 on the grid of 100, whose
    // areas shapely gives (buffer by +-8000, join_style=mitre, mitre_limit=5).
    ErrorHandler error;
    Polygon l_shape(Ring{{{0, 0}}, {{300000, 0}}, {{300000, 100000}}, {{100000, 100000}}, {{100000, 300000}}, {{0, 300000}}});
    auto pieces = meshes(make_spec(0, 60000, 15, 30000).extrude({l_shape}, 0, 0, error));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0]->is_closed());
    const auto areas = cap_areas(*pieces[0]);
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas.at(0), 59856000000.0);
    EXPECT_EQ(areas.at(60000), 40656000000.0);
    // trimesh: watertight, winding-consistent, 12 vertices, 20 faces, volume 3.005120185941062 (from
    // the file's 32-bit floating coordinates, hence the looser match).
    EXPECT_EQ(pieces[0]->vertices.size(), 12u);
    EXPECT_EQ(pieces[0]->triangles.size(), 20u);
    EXPECT_NEAR(double(volume6(*pieces[0])) / 6e15, 3.005120185941062, 1e-6);
}

TEST(Extrusion, TopologyChangesAreLocated) {
    ErrorHandler error;
    const int64_t tol = config.tolerance;
    // Two squares 0.2 apart grow toward the bottom at 30 degrees and touch where the offset
    // reaches half the gap: z = 1 - 0.1 / tan(30 degrees) = 0.8267949 user units (numpy).
    auto solids = make_spec(0, 100000, 30, 100000)
                      .extrude({rectangle(0, 0, 100000, 100000), rectangle(120000, 0, 220000, 100000)}, 0, 0, error);
    EXPECT_EQ(error.level, 0) << error.message;
    auto pieces = meshes(solids);
    ASSERT_EQ(pieces.size(), 3u);
    std::vector<IntBox3> boxes;
    for (const auto& piece : pieces) {
        EXPECT_TRUE(piece->is_closed());
        EXPECT_GT(volume6(*piece), 0);
        boxes.push_back(piece->bounds3d(error));
    }
    const int64_t change = boxes[0].max[2];
    EXPECT_EQ(boxes[0].min[2], 0);
    EXPECT_LT(boxes[0].min[0], 0);  // the merged column below
    EXPECT_GT(boxes[0].max[0], 220000);
    EXPECT_LE(std::fabs(double(change) - 82679.49192431122), double(tol));
    for (int i : {1, 2}) {
        EXPECT_EQ(boxes[i].min[2], change);
        EXPECT_EQ(boxes[i].max[2], 100000);
    }

    // A square 1 wide eroded from the bottom at 30 degrees vanishes at 0.5 / tan(30 degrees) =
    // 0.8660254 user units (numpy): the solids end there.
    solids = make_spec(0, 200000, 30, 0).extrude({rectangle(0, 0, 100000, 300000)}, 0, 0, error);
    pieces = meshes(solids);
    ASSERT_FALSE(pieces.empty());
    int64_t top = std::numeric_limits<int64_t>::min();
    for (const auto& piece : pieces) top = std::max(top, piece->bounds3d(error).max[2]);
    EXPECT_LE(std::fabs(double(top) - 86602.54037844387), double(tol));

    // A tolerance of 0 or less is the configured one; a finer one locates the change closer.
    auto again = make_spec(0, 100000, 30, 100000)
                     .extrude({rectangle(0, 0, 100000, 100000), rectangle(120000, 0, 220000, 100000)}, -5, 0, error);
    ASSERT_EQ(again.size(), solids.size() + 2);
    auto fine = meshes(make_spec(0, 100000, 30, 100000)
                           .extrude({rectangle(0, 0, 100000, 100000), rectangle(120000, 0, 220000, 100000)}, 50, 0,
                                    error));
    ASSERT_EQ(fine.size(), 3u);
    EXPECT_LE(std::fabs(double(fine[0]->bounds3d(error).max[2]) - 82679.49192431122), 50.0);
}

TEST(Extrusion, OffsetsOutsideTheCoordinateRangeAreRefused) {
    for (double angle : {90.0, -90.0, 89.9999999999999, std::nan(""), std::numeric_limits<double>::infinity()}) {
        ErrorHandler error;
        auto solids = make_spec(0, 22000, angle, 22000).extrude({rectangle(0, 0, 1000, 1000)}, 0, 0, error);
        EXPECT_TRUE(solids.empty()) << angle;
        EXPECT_EQ(error.message, "Sidewall angle gives offsets outside the coordinate range.") << angle;
    }
    // Far limits with a moderate angle.
    ErrorHandler far;
    auto solids = make_spec(-(int64_t(1) << 62), 0, 60, 0).extrude({rectangle(0, 0, 1000, 1000)}, 0, 0, far);
    EXPECT_TRUE(solids.empty());
    EXPECT_EQ(far.message, "Sidewall angle gives offsets outside the coordinate range.");
    // Huge distances between reference and limits with no angle are no offsets at all.
    ErrorHandler flat;
    solids = make_spec(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, 0)
                 .extrude({rectangle(0, 0, 1000, 1000)}, 0, 0, flat);
    EXPECT_EQ(solids.size(), 1u);
    EXPECT_EQ(flat.level, 0) << flat.message;
}

TEST(Extrusion, SlabStacksMergePerColumn) {
    auto medium = make_medium();
    RingTree tree({rectangle(0, 0, 1000, 1000)});
    auto triangulation = tree.triangulate();
    auto slab = [&](int64_t z0, int64_t z1) {
        auto pieces = loft_ring_trees(tree, tree, *triangulation, *triangulation, z0, z1, 0, medium);
        std::vector<SlabPiece> records;
        for (auto& piece : pieces)
            records.push_back(SlabPiece{piece, (*triangulation)[0].vertices.size(), (*triangulation)[0].triangles.size(),
                                        2 * (*triangulation)[0].triangles.size()});
        return records;
    };
    std::vector<std::shared_ptr<Structure3D>> out;
    SlabStack stack;
    merge_slab_stack(stack, out);
    EXPECT_TRUE(out.empty());

    stack.slabs = {slab(0, 1000)};
    stack.last_upper = triangulation;
    merge_slab_stack(stack, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(stack.slabs.empty());
    EXPECT_FALSE(stack.last_upper);

    out.clear();
    stack.slabs = {slab(0, 1000), slab(1000, 2500), slab(2500, 3000)};
    merge_slab_stack(stack, out);
    ASSERT_EQ(out.size(), 1u);
    const auto& column = static_cast<const Polyhedron&>(*out[0]);
    EXPECT_TRUE(column.is_closed());
    EXPECT_EQ(column.vertices.size(), 16u);        // four rings of four points
    EXPECT_EQ(column.triangles.size(), 4u + 3 * 8); // two caps and three walls
    EXPECT_EQ(volume6(column), __int128(6) * 1000 * 1000 * 3000);
    EXPECT_EQ(column.medium, medium);

    // A column that does not close keeps its slabs as they are.
    out.clear();
    stack.slabs = {slab(0, 1000), slab(1000, 2000)};
    stack.slabs[1][0].lower_cap = 0;  // the inner cap would stay: two faces on one place
    const auto first = stack.slabs[0][0].piece, second = stack.slabs[1][0].piece;
    merge_slab_stack(stack, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], first);
    EXPECT_EQ(out[1], second);
}

TEST(Extrusion, SplitSlabsMergeIntoOneColumn) {
    // A sharp spike: its mitred tip is cut square beyond the mitre limit, so the walls near the
    // tip bend. A fine configured tolerance makes the slope check split the slabs; the stacked
    // slabs merge into one closed mesh with the inner caps dropped.
    const int64_t saved = config.tolerance;
    config.tolerance = 5;
    ErrorHandler error;
    Polygon spike(Ring{{{0, 0}}, {{1000000, 50000}}, {{0, 100000}}});
    auto pieces = meshes(make_spec(0, 100000, 30, 100000).extrude({spike}, 500, 0, error));
    config.tolerance = saved;
    EXPECT_EQ(error.level, 0) << error.message;
    ASSERT_EQ(pieces.size(), 1u);
    const Polyhedron& column = *pieces[0];
    EXPECT_TRUE(column.is_closed());
    EXPECT_GT(volume6(column), 0);
    const auto areas = cap_areas(column);
    EXPECT_EQ(areas.size(), 2u);  // only the outer caps are left
    EXPECT_EQ(areas.begin()->first, 0);
    EXPECT_EQ(areas.rbegin()->first, 100000);
    std::vector<int64_t> heights;
    for (const auto& v : column.vertices) heights.push_back(v[2]);
    std::sort(heights.begin(), heights.end());
    EXPECT_GT(std::unique(heights.begin(), heights.end()) - heights.begin(), 2);  // slabs were split
}

TEST(Extrusion, ThinSlabsAreExtrudedFaces) {
    // 0.0005 user units at 89 degrees: the offsets differ by llround(50 * tan(89 degrees)) = 2864,
    // but the slab is thinner than the grid: one Extruded with that difference as dilation.
    ErrorHandler error;
    auto solids = make_spec(0, 50, 89, 0).extrude({rectangle(0, 0, 100000, 100000)}, 0, 0, error);
    ASSERT_EQ(solids.size(), 1u);
    ASSERT_EQ(solids[0]->kind, Structure3D::ExtrudedKind);
    const auto& slab = static_cast<const Extruded&>(*solids[0]);
    EXPECT_EQ(slab.limits, (std::array<int64_t, 2>{0, 50}));
    EXPECT_EQ(slab.dilations, (std::array<int64_t, 2>{0, -2864}));
    EXPECT_EQ(error.level, 0) << error.message;
}

TEST(Extrusion, FailedLoftsFallBackToVerticalWalls) {
    // A hole that touches the outline at a corner: near the reference the rings cannot be lofted,
    // and those slabs get vertical walls with a warning; no open mesh is ever returned.
    Polygon touching(Ring{{{0, 0}}, {{400000, 0}}, {{400000, 400000}}, {{0, 400000}}},
                     {Ring{{{0, 0}}, {{100000, 200000}}, {{200000, 100000}}}});
    const std::string head = "Unable to generate angled extrusion between ";
    const std::string tail = " \u03bcm. Using an orthogonal profile.";
    for (double angle : {30.0, -30.0, 60.0, -60.0}) {
        ErrorHandler error;
        auto solids = make_spec(0, 100000, angle, 50000).extrude({touching}, 0, 0, error);
        EXPECT_EQ(error.level, ErrorHandler::Warning) << angle;
        ASSERT_FALSE(error.warnings.empty()) << angle;
        for (const std::string& warning : error.warnings) {
            EXPECT_EQ(warning.rfind(head, 0), 0u) << warning;
            EXPECT_EQ(warning.substr(warning.size() - tail.size()), tail) << warning;
        }
        size_t fallbacks = 0;
        for (const auto& solid : solids) {
            if (solid->kind == Structure3D::ExtrudedKind) {
                ++fallbacks;
                EXPECT_EQ(static_cast<const Extruded&>(*solid).dilations, (std::array<int64_t, 2>{0, 0}));
            } else {
                EXPECT_TRUE(static_cast<const Polyhedron&>(*solid).is_closed()) << angle;
            }
        }
        EXPECT_GT(fallbacks, 0u) << angle;
    }
}

}  // namespace test_extrusion
