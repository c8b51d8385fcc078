// The router's grid against independent references: numpy for cell conversions and port frames,
// shapely for the cells under polygons, gdstk for bend outlines (tests/tools/make_routing_grid_table.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "routing_test_support.h"

namespace test_routing_references {

namespace {
#include "routing_grid_table.inc"
}  // namespace

using namespace velt;
using namespace routing_test;

TEST(RoutingReferences, CellConversionsMatchNumpyFloor) {
    // A row holds the grid size, the coordinate and the expected cell. The expected value may lie
    // outside 32 bits, so it is clamped first: the conversion saturates at the int32_t limits and
    // must not wrap.
    for (const auto& row : cell_conversion_table) {
        const int64_t expected =
            std::clamp<int64_t>(row[2], std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
        EXPECT_EQ(grid_cell(row[1], row[0]), expected) << row[0] << " " << row[1];
    }
    // The router converts with its own grid size.
    auto router = plain_router(37);
    // Cells are centred on multiples of the grid size, so coordinates round to the nearest one:
    // -19 / 37 is about -0.51 and gives -1, while -18 / 37 is about -0.49 and gives 0.
    EXPECT_EQ(router->to_cell(-19), -1);
    EXPECT_EQ(router->to_cell(-18), 0);
}

TEST(RoutingReferences, FacingOffsetsMatchARotatedPortFrame) {
    FineGrid fine;
    for (const auto& row : facing_offset_table) {
        // The offset is measured in the first port's frame, along its direction and across it, so
        // the result also carries the first port's angle, row[2].
        const auto offset = facing_port_offset(port_at({row[0], row[1]}, double(row[2])),
                                               port_at({row[3], row[4]}, double(row[5])));
        ASSERT_TRUE(offset) << row[2];
        EXPECT_EQ(offset->longitudinal, row[6]) << row[2];
        EXPECT_EQ(offset->lateral, row[7]) << row[2];
        EXPECT_EQ(offset->direction, row[2]);
    }
}

TEST(RoutingReferences, RastersCoverEveryOverlappedCell) {
    FineGrid fine;
    for (const RasterTableCase& c : raster_table) {
        auto router = plain_router(c.grid);
        std::vector<Ring> rings;
        for (const auto& r : c.rings) {
            Ring ring;
            for (const auto& p : r) ring.push_back({p[0], p[1]});
            rings.push_back(ring);
        }
        Polygon polygon(rings[0], std::vector<Ring>(rings.begin() + 1, rings.end()));
        ErrorHandler error;
        const CellBox box = router->to_cell_box(polygon.bounds(error));
        const CellRaster raster = router->rasterize({polygon}, box, error);
        ASSERT_FALSE(error.failed()) << error.message;
        const int64_t width = int64_t(box.max[0]) - box.min[0] + 1;
        size_t set = 0;
        for (uint64_t i = 0; i < uint64_t(width) * uint64_t(box.max[1] - box.min[1] + 1); ++i) set += raster_bit(raster, i);
        // The raster may set more cells than the reference lists, but it may not miss one; the
        // loop below checks the listed cells singly.
        EXPECT_GE(set, c.cells.size());
        for (const auto& cell : c.cells) {
            // These must stop the test before the index is formed: a cell outside the box would
            // give the bit of some other cell, or a wrapped unsigned index.
            ASSERT_GE(cell[0], box.min[0]);
            ASSERT_LE(cell[0], box.max[0]);
            ASSERT_GE(cell[1], box.min[1]);
            ASSERT_LE(cell[1], box.max[1]);
            const uint64_t i = uint64_t(cell[1] - box.min[1]) * uint64_t(width) + uint64_t(cell[0] - box.min[0]);
            EXPECT_TRUE(raster_bit(raster, i)) << c.grid << ": (" << cell[0] << ", " << cell[1] << ")";
        }
        // Obstacles stamp exactly the raster.
        router->add_obstacle(polygon, error);
        for (const auto& cell : c.cells) EXPECT_TRUE(router->cell_state({cell[0], cell[1]}).first);
    }
}

TEST(RoutingReferences, BendStampsHoldTheCellsUnderTheirOutlines) {
    FineGrid fine;
    for (const BendTableCase& c : bend_table) {
        auto bend = component("arc");
        add_port(*bend, "P0", {0, 0}, 0);
        add_port(*bend, "P1", {c.radius, c.radius}, 270);
        Ring ring;
        for (const auto& p : c.ring) ring.push_back({p[0], p[1]});
        add_polygon(*bend, ring);
        RouterSettings s;
        s.bend90 = bend;
        s.grid_size = c.grid;
        ErrorHandler error;
        auto router = make_router(s, error);
        ASSERT_FALSE(error.failed()) << error.message;
        const ComponentStamp<2>& stamp = router->bend90_stamp;
        const int32_t r = int32_t(c.radius / c.grid);
        // Stamp cells are counted from the point where the two port axes meet, here (radius, 0).
        // From there P0 at (0, 0) is r cells to the left and P1 at (radius, radius) is r cells up.
        ASSERT_EQ(stamp.port_cells[0], (Cell{-r, 0}));
        ASSERT_EQ(stamp.port_cells[1], (Cell{0, r}));
        std::set<uint64_t> core;
        for (const Cell& cell : stamp.core_cells) core.insert(cell_key(cell));
        for (const auto& cell : c.cells)
            EXPECT_EQ(core.count(cell_key({cell[0], cell[1]})), 1u) << r << ": (" << cell[0] << ", " << cell[1] << ")";
        // Every footprint holds the transformed cells and exits at the transformed port offset.
        for (int32_t d = 0; d < 360; d += 45) {
            // Eight directions with two turns each give 16 footprints, stored with the two turns
            // of a direction side by side: 90 degrees with turn 1 is at 2 * 2 + 1 = 5.
            for (int32_t turn = 0; turn < 2; ++turn) {
                const StampTransform t = stamp_transform(d, turn);
                const Cell entry = stamp.port_cells[size_t(t.entry_port)];
                const Cell exit = stamp.port_cells[size_t(1 - t.entry_port)];
                const CellFootprint& f = stamp.core_footprints[size_t(2 * (d / 45) + turn)];
                // Footprints are relative to the entry port, so the entry cell is subtracted
                // before the transform. Entering at port 0, the untransformed exit offset is (0 -
                // -r, r - 0) = (r, r).
                EXPECT_EQ(f.exit_offset, t.apply({exit[0] - entry[0], exit[1] - entry[1]}));
                std::set<uint64_t> cells;
                for (const Cell& cell : f.cells) cells.insert(cell_key(cell));
                for (const auto& cell : c.cells)
                    EXPECT_EQ(cells.count(cell_key(t.apply({cell[0] - entry[0], cell[1] - entry[1]}))), 1u);
            }
        }
    }
}

}  // namespace test_routing_references
