#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"

#include "routing_test_support.h"

namespace test_router_rasters {

using namespace velt;
using namespace routing_test;

namespace {

std::vector<Cell> raster_cells(const OpticalRouter& router, const std::vector<Polygon>& polygons, const CellBox& box) {
    ErrorHandler error;
    const CellRaster raster = router.rasterize(polygons, box, error);
    EXPECT_FALSE(error.failed()) << error.message;
    std::vector<Cell> cells;
    const int64_t width = int64_t(box.max[0]) - box.min[0] + 1;
    const int64_t height = int64_t(box.max[1]) - box.min[1] + 1;
    for (int64_t i = 0; i < width * height; ++i)
        if (raster_bit(raster, uint64_t(i))) cells.push_back({int32_t(box.min[0] + i % width), int32_t(box.min[1] + i / width)});
    return cells;
}

// A polygon over the cell squares listed, each square inset by one unit so that no edge lies on a
// cell boundary.
Polygon inset_box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return Polygon({{x0 * 100 - 49, y0 * 100 - 49}, {x1 * 100 + 49, y0 * 100 - 49}, {x1 * 100 + 49, y1 * 100 + 49},
                    {x0 * 100 - 49, y1 * 100 + 49}});
}

}  // namespace

TEST(RouterRasters, ShapesOnTheGrid) {
    FineGrid fine;  // the boolean snaps its results to the configured grid
    auto router = plain_router(100);
    struct Case {
        const char* what;
        std::vector<Polygon> polygons;
        CellBox box;
        std::vector<Cell> cells;
    };
    const Case cases[] = {
        {"L", {Polygon({{-49, -49}, {149, -49}, {149, 49}, {49, 49}, {49, 149}, {-49, 149}})}, {{0, 0}, {1, 1}},
         {{0, 0}, {1, 0}, {0, 1}}},
        {"L on boundaries",  // edges on cell boundaries touch the next cells with zero area; halves go up
         {Polygon({{-50, -50}, {150, -50}, {150, 50}, {50, 50}, {50, 150}, {-50, 150}})}, {{0, 0}, {1, 1}},
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
        {"ring", {Polygon({{-49, -49}, {249, -49}, {249, 249}, {-49, 249}}, {{{51, 51}, {51, 149}, {149, 149}, {149, 51}}})},
         {{0, 0}, {2, 2}},
         {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}},
        {"plus", {inset_box(1, 0, 1, 2), inset_box(0, 1, 2, 1)}, {{0, 0}, {2, 2}},
         {{1, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 2}}},
        {"empty row and column",
         {inset_box(0, 0, 0, 0), inset_box(2, 0, 2, 0), inset_box(0, 2, 0, 2), inset_box(2, 2, 2, 2)},
         {{0, 0}, {3, 3}},
         {{0, 0}, {2, 0}, {0, 2}, {2, 2}}},
        {"nothing", {}, {{0, 0}, {1, 1}}, {}},
        {"box beyond", {inset_box(5, 5, 6, 6)}, {{0, 0}, {1, 1}}, {}},
        {"single cell", {inset_box(3, -2, 3, -2)}, {{3, -2}, {3, -2}}, {{3, -2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(raster_cells(*router, c.polygons, c.box), c.cells) << c.what;

    // An empty row of a single-column box clears on an odd grid too.
    auto odd = plain_router(5);
    EXPECT_TRUE(raster_cells(*odd, {Polygon({{100, 100}, {110, 100}, {110, 110}, {100, 110}})}, {{0, 0}, {0, 0}}).empty());
    EXPECT_EQ(raster_cells(*odd, {Polygon({{-1, -1}, {1, -1}, {1, 1}, {-1, 1}})}, {{0, 0}, {0, 0}}),
              (std::vector<Cell>{{0, 0}}));
    // An inverted box gives an empty raster.
    ErrorHandler error;
    EXPECT_TRUE(router->rasterize({inset_box(0, 0, 0, 0)}, {{1, 0}, {0, 0}}, error).empty());
}

// The raster as one boolean per row and per column gives it: each row set over the extent of what
// the polygons leave inside its strip, then each column cleared outside its strip's extent.
std::vector<Cell> strip_by_strip_cells(const OpticalRouter& router, const std::vector<Polygon>& polygons,
                                      const CellBox& box, int64_t g) {
    const int64_t h = g / 2;
    const int64_t x0 = box.min[0], y0 = box.min[1], x1 = box.max[0], y1 = box.max[1];
    const int64_t width = x1 - x0 + 1;
    std::vector<char> set(size_t(width * (y1 - y0 + 1)), 0);
    auto span = [&](const IntBox& frame, int axis, int64_t& lo, int64_t& hi) {
        std::vector<Polygon> meeting;
        for (const Polygon& p : polygons) {
            const IntBox b = bounds_of_points(p.vertices);
            if (b.min[0] < frame.max[0] && b.max[0] > frame.min[0] && b.min[1] < frame.max[1] &&
                b.max[1] > frame.min[1])
                meeting.push_back(p);
        }
        bool found = false;
        if (meeting.empty()) return false;
        const Polygon strip({frame.min, {frame.max[0], frame.min[1]}, frame.max, {frame.min[0], frame.max[1]}});
        for (const Polygon& piece : boolean(meeting, {strip}, BooleanIntersection))
            for (const IntVec2& v : piece.vertices) {
                const int64_t c = v[size_t(axis)];
                lo = found ? std::min(lo, c) : c;
                hi = found ? std::max(hi, c) : c;
                found = true;
            }
        return found;
    };
    auto cell_of = [&](int64_t t) { return int64_t(router.to_cell(t)); };
    for (int64_t y = y0; y <= y1; ++y) {
        int64_t lo = 0, hi = 0;
        if (!span({{x0 * g - h, y * g - h}, {x1 * g - h + g, y * g - h + g}}, 0, lo, hi)) continue;
        for (int64_t x = std::max(x0, cell_of(lo)); x <= std::min(x1, cell_of(hi)); ++x)
            set[size_t((y - y0) * width + (x - x0))] = 1;
    }
    for (int64_t x = x0; x <= x1; ++x) {
        int64_t lo = 0, hi = 0;
        const bool found = span({{x * g - h, y0 * g - h}, {x * g - h + g, y1 * g - h + g}}, 1, lo, hi);
        for (int64_t y = y0; y <= y1; ++y)
            if (!found || y < cell_of(lo) || y > cell_of(hi)) set[size_t((y - y0) * width + (x - x0))] = 0;
    }
    std::vector<Cell> cells;
    for (size_t i = 0; i < set.size(); ++i)
        if (set[i]) cells.push_back({int32_t(x0 + int64_t(i) % width), int32_t(y0 + int64_t(i) / width)});
    return cells;
}

// Random bends, S shapes grown with round joins, stars, overlapping and holed polygons, on even
// and odd grids, without the configured snapping, with a fine one and with one too coarse to tell
// the strips of one boolean apart (grid 150 under snapping 100): the raster is the one that strip
// by strip booleans give.
TEST(RouterRasters, RastersEqualStripByStripBooleans) {
    std::mt19937_64 random(107);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); };
    auto integer = [&](int64_t a, int64_t b) { return std::uniform_int_distribution<int64_t>(a, b)(random); };
    for (const int64_t snap : {int64_t(0), int64_t(7), int64_t(100)}) {
        struct Snapping {
            Config saved = config;
            explicit Snapping(int64_t grid) { config.grid = grid; }
            ~Snapping() { config = saved; }
        } snapping(snap);
        for (const int64_t g : {int64_t(1000), int64_t(999), int64_t(250), int64_t(150)}) {
            auto router = plain_router(g);
            for (int round = 0; round < 12; ++round) {
                std::vector<Polygon> polygons;
                const int64_t shapes = integer(1, 3);
                for (int64_t s = 0; s < shapes; ++s) {
                    const double cx = uniform(-3000, 3000), cy = uniform(-3000, 3000);
                    const int64_t kind = integer(0, 2);
                    std::vector<IntVec2> ring;
                    if (kind == 0) {  // a ring sector: a bend of some radius and width
                        const double r = uniform(1500, 6000), w = uniform(200, 900), a0 = uniform(0, 6.3);
                        const double sweep = uniform(0.3, 3.0);
                        const int n = int(integer(8, 60));
                        for (int i = 0; i <= n; ++i) {
                            const double a = a0 + sweep * i / n;
                            ring.push_back({int64_t(std::lround(cx + (r + w) * std::cos(a))),
                                            int64_t(std::lround(cy + (r + w) * std::sin(a)))});
                        }
                        for (int i = n; i >= 0; --i) {
                            const double a = a0 + sweep * i / n;
                            ring.push_back({int64_t(std::lround(cx + r * std::cos(a))),
                                            int64_t(std::lround(cy + r * std::sin(a)))});
                        }
                    } else if (kind == 1) {  // an S shape, its centre line a raised cosine
                        const double length = uniform(2000, 9000), rise = uniform(-4000, 4000), w = uniform(200, 700);
                        const int n = int(integer(10, 80));
                        for (int side = 0; side < 2; ++side)
                            for (int j = 0; j <= n; ++j) {
                                const int i = side == 0 ? j : n - j;
                                const double t = double(i) / n;
                                const double y = cy + rise * (1 - std::cos(3.14159265358979 * t)) / 2;
                                ring.push_back({int64_t(std::lround(cx + length * t)),
                                                int64_t(std::lround(y + (side == 0 ? -w : w) / 2))});
                            }
                    } else {  // a star
                        const int n = int(integer(3, 12));
                        for (int i = 0; i < 2 * n; ++i) {
                            const double a = 3.14159265358979 * i / n, r = i % 2 ? uniform(300, 1500) : uniform(1500, 4000);
                            ring.push_back({int64_t(std::lround(cx + r * std::cos(a))),
                                            int64_t(std::lround(cy + r * std::sin(a)))});
                        }
                    }
                    polygons.emplace_back(std::move(ring));
                }
                if (integer(0, 2) == 0) {
                    ErrorHandler grown_error;
                    polygons = offset(polygons, integer(50, 600), true, grown_error);
                    ASSERT_FALSE(grown_error.failed()) << grown_error.message;
                }
                if (integer(0, 4) == 0) {  // a holed square
                    const int64_t x = integer(-4000, 0), y = integer(-4000, 0), side = integer(2000, 6000);
                    polygons.push_back(Polygon({{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}},
                                               {{{x + side / 4, y + side / 4}, {x + side / 4, y + 3 * side / 4},
                                                 {x + 3 * side / 4, y + 3 * side / 4}, {x + 3 * side / 4, y + side / 4}}}));
                }
                IntBox all = IntBox::empty();
                for (const Polygon& p : polygons) all.unite(bounds_of_points(p.vertices));
                if (polygons.empty()) continue;
                // The box of the shapes, sometimes cut short on a side.
                CellBox box = router->to_cell_box(all);
                if (integer(0, 3) == 0) box.max[0] = std::max(box.min[0], box.max[0] - int32_t(integer(1, 3)));
                ASSERT_EQ(raster_cells(*router, polygons, box), strip_by_strip_cells(*router, polygons, box, g))
                    << "snap " << snap << " grid " << g << " round " << round;
            }
        }
    }
}


// A polygon whose box only touches a strip is left out of that strip's own boolean; in a boolean
// over many strips it may still join a sliver's piece there through the rounding at the shared
// edge. Here the square's left edge lies on the right edge of column -1, which the sliver crosses.
TEST(RouterRasters, TouchingPolygonsLeaveAStripAsItsOwnBooleanGivesIt) {
    const Config saved = config;
    config.grid = 0;
    const std::vector<Polygon> polygons{
        Polygon({{1499, -900}, {-1367, 434}, {-1364, 437}, {1502, -897}}),
        Polygon({{-100, -699}, {899, -699}, {899, 300}, {-100, 300}}, {{{99, -599}, {99, -199}, {499, -199}, {499, -599}}})};
    config.grid = 1;
    auto router = plain_router(200);
    const CellBox box{{-7, -4}, {8, 2}};
    EXPECT_EQ(raster_cells(*router, polygons, box), strip_by_strip_cells(*router, polygons, box, 200));
    config = saved;
}

// Slivers, boxes, combs and holes with edges on strip boundaries or one unit off them, zero-area
// and self-crossing rings, grown by large clearances, on tiny to coarse grids and snapping grids up
// to and beyond half a strip: the raster is the one that strip by strip booleans give.
TEST(RouterRasters, AdversarialShapesEqualStripByStripBooleans) {
    std::mt19937_64 random(4242);
    auto integer = [&](int64_t a, int64_t b) { return std::uniform_int_distribution<int64_t>(a, b)(random); };
    for (const int64_t g : {int64_t(1), int64_t(4), int64_t(5), int64_t(200), int64_t(201), int64_t(999)}) {
        for (const int64_t snap : {int64_t(0), int64_t(1), int64_t(7), int64_t(100), int64_t(499)}) {
            struct Snapping {
                Config saved = config;
                explicit Snapping(int64_t grid) { config.grid = grid; }
                ~Snapping() { config = saved; }
            } snapping(snap);
            auto router = plain_router(g);
            const int64_t h = g / 2;
            // a coordinate: often exactly on a strip boundary (k g - h), or one off it, or random
            auto coord = [&](int64_t span) {
                const int64_t k = integer(-span, span);
                switch (integer(0, 4)) {
                    case 0: return k * g - h;
                    case 1: return k * g - h + integer(-1, 1);
                    case 2: return k * g - h + (g - 1);
                    case 3: return k * g + integer(-g, g);
                    default: return integer(-span * g, span * g);
                }
            };
            for (int round = 0; round < 25; ++round) {
                std::vector<Polygon> polygons;
                const int64_t shapes = integer(1, 5);
                for (int64_t s = 0; s < shapes; ++s) {
                    const int64_t kind = integer(0, 5);
                    std::vector<IntVec2> ring;
                    if (kind == 0) {  // thin sliver, diagonal or axis, width 1..3
                        const int64_t ax = coord(8), ay = coord(8), bx = coord(8), by = coord(8);
                        const int64_t w = integer(1, 3);
                        ring = {{ax, ay}, {bx, by}, {bx + w, by + (integer(0, 1) ? w : 0)}, {ax + w, ay + (integer(0, 1) ? w : 0)}};
                    } else if (kind == 1) {  // box with edges on boundaries
                        const int64_t ax = coord(8), ay = coord(8), bx = ax + integer(1, 6 * g), by = ay + integer(1, 6 * g);
                        ring = {{ax, ay}, {bx, ay}, {bx, by}, {ax, by}};
                    } else if (kind == 2) {  // random polygon (may self-intersect)
                        const int n = int(integer(3, 9));
                        for (int i = 0; i < n; ++i) ring.push_back({coord(6), coord(6)});
                    } else if (kind == 3) {  // triangle with a vertex exactly on a boundary, thin in the across direction
                        const int64_t y = coord(8), x = coord(8);
                        ring = {{x, y}, {x + integer(1, 8 * g), y + integer(-1, 1)}, {x + integer(1, 8 * g), y + integer(0, 2)}};
                    } else if (kind == 4) {  // zig-zag comb spanning many strips, teeth touching boundaries
                        const int64_t x = coord(6), y = coord(6), n = integer(2, 8);
                        for (int64_t i = 0; i <= n; ++i) ring.push_back({x + i * g, y + (i % 2 ? g : 0)});
                        ring.push_back({x + n * g, y - integer(1, 2 * g)});
                        ring.push_back({x, y - integer(1, 2 * g)});
                    } else {  // degenerate: collinear / zero area
                        const int64_t x = coord(6), y = coord(6), dx = integer(0, 3 * g), dy = integer(0, 3 * g);
                        ring = {{x, y}, {x + dx, y + dy}, {x + 2 * dx, y + 2 * dy}};
                    }
                    polygons.emplace_back(std::move(ring));
                }
                if (integer(0, 3) == 0) {  // a holed square, hole on boundaries
                    const int64_t x = coord(6), y = coord(6), side = integer(3, 10) * g;
                    const int64_t hx = x + g, hy = y + integer(1, 2) * g - h, hs = integer(1, 2) * g;
                    polygons.push_back(Polygon({{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}},
                                               {{{hx, hy}, {hx, hy + hs}, {hx + hs, hy + hs}, {hx + hs, hy}}}));
                }
                if (integer(0, 3) == 0) {  // a large clearance
                    ErrorHandler grown_error;
                    std::vector<Polygon> grown = offset(polygons, integer(1, 4 * g), integer(0, 1) == 1, grown_error);
                    if (!grown_error.failed()) polygons = grown;
                }
                if (polygons.empty()) continue;
                IntBox all = IntBox::empty();
                for (const Polygon& p : polygons) all.unite(bounds_of_points(p.vertices));
                CellBox box = router->to_cell_box(all);
                if (int64_t(box.max[0]) - box.min[0] > 400 || int64_t(box.max[1]) - box.min[1] > 400) continue;
                if (integer(0, 3) == 0) box.max[0] = std::max(box.min[0], box.max[0] - int32_t(integer(1, 2)));
                if (integer(0, 3) == 0) box.min[1] = std::min(box.max[1], box.min[1] + int32_t(integer(1, 2)));
                ASSERT_EQ(raster_cells(*router, polygons, box), strip_by_strip_cells(*router, polygons, box, g))
                    << "snap " << snap << " grid " << g << " round " << round;
            }
        }
    }
}

TEST(RouterRasters, OddGridsCoverTheLastUnitOfEachCell) {
    FineGrid fine;
    // On a grid of 5 cell 0 spans [-2, 3): a polygon within [2, 3] overlaps it with positive area.
    auto odd = plain_router(5);
    const Polygon last_unit({{2, -2}, {3, -2}, {3, 2}, {2, 2}});
    EXPECT_EQ(raster_cells(*odd, {last_unit}, {{0, 0}, {0, 0}}), (std::vector<Cell>{{0, 0}}));
    EXPECT_EQ(raster_cells(*odd, {Polygon({{-2, 2}, {2, 2}, {2, 3}, {-2, 3}})}, {{0, 0}, {0, 0}}),
              (std::vector<Cell>{{0, 0}}));
    // The far ends of a wider box.
    EXPECT_EQ(raster_cells(*odd, {Polygon({{7, -2}, {8, -2}, {8, 2}, {7, 2}})}, {{-1, 0}, {1, 0}}),
              (std::vector<Cell>{{1, 0}}));
    EXPECT_EQ(raster_cells(*odd, {Polygon({{-8, -2}, {-6, -2}, {-6, 2}, {-8, 2}})}, {{-1, 0}, {1, 0}}),
              (std::vector<Cell>{{-1, 0}}));
    // A grid of one unit: cell (i, j) is the unit square from (i, j).
    auto unit = plain_router(1);
    EXPECT_EQ(raster_cells(*unit, {Polygon({{0, 0}, {2, 0}, {2, 1}, {0, 1}})}, {{0, 0}, {2, 1}}),
              (std::vector<Cell>{{0, 0}, {1, 0}}));
}

TEST(RouterRasters, RastersBeyondTheGridCapacityAreRefused) {
    FineGrid fine;
    auto router = plain_router(100);
    const Polygon square({{-10, -10}, {10, -10}, {10, 10}, {-10, 10}});
    struct Case {
        const char* what;
        int64_t grid;
        CellBox box;
        bool refused;
    };
    const Case cases[] = {
        {"one column of 2^30 rows", 100, {{0, 0}, {0, (1 << 30) - 1}}, true},
        {"rows and columns at the limit", 100, {{0, 0}, {0, 65534}}, false},
        {"one more row", 100, {{0, 0}, {0, 65535}}, true},
        {"strips fit 64 bits", 4000000000000000000, {{-1, 0}, {0, 0}}, false},
        {"strips beyond 64 bits", 4000000000000000000, {{-2, 0}, {0, 0}}, true},
    };
    for (const Case& c : cases) {
        RouterSettings s;
        s.bend90 = bend90(500);
        s.grid_size = c.grid;
        ErrorHandler setup;
        auto r = make_router(s, setup);
        ASSERT_FALSE(setup.failed()) << setup.message;
        ErrorHandler error;
        const CellRaster raster = r->rasterize({square}, c.box, error);
        EXPECT_EQ(error.failed(), c.refused) << c.what;
        if (c.refused) {
            EXPECT_EQ(error.message, "Collision raster exceeds the routing grid capacity.") << c.what;
            EXPECT_TRUE(raster.empty()) << c.what;
        } else {
            EXPECT_TRUE(raster_bit(raster, uint64_t(0 - c.box.min[0]))) << c.what;  // the cell (0, 0)
        }
    }
}

TEST(RouterRasters, CoverHoldsWithTheConfiguredGridSnapping) {
    // The default grid of the configuration: boolean results snap to it. Polygons on that grid,
    // with edges off the router's cell boundaries (router grid 1000: cell 0 spans [-500, 500)).
    struct DefaultGrid {
        Config saved = config;
        DefaultGrid() { config.grid = 100; }
        ~DefaultGrid() { config = saved; }
    } snapping;
    auto router = plain_router(1000);
    struct Case {
        const char* what;
        Polygon polygon;
        std::vector<Cell> cells;
    };
    const Case cases[] = {
        {"reaches cell 1 by 100", Polygon({{-300, -300}, {600, -300}, {600, 300}, {-300, 300}}), {{0, 0}, {1, 0}}},
        {"reaches cell 0 by 100", Polygon({{400, -300}, {1300, -300}, {1300, 300}, {400, 300}}), {{0, 0}, {1, 0}}},
        {"reaches row 1 by 100", Polygon({{-300, -300}, {300, -300}, {300, 600}, {-300, 600}}), {{0, 0}, {0, 1}}},
        {"thin sliver in cell 0", Polygon({{300, -300}, {400, -300}, {400, 300}, {300, 300}}), {{0, 0}}},
        {"slanted edge", Polygon({{-300, -300}, {700, -300}, {-300, 700}}), {{0, 0}, {1, 0}, {0, 1}}},
        {"slanted into the corner", Polygon({{-300, -300}, {1300, -300}, {-300, 1300}}),
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
    };
    for (const Case& c : cases) {
        const std::vector<Cell> got = raster_cells(*router, {c.polygon}, {{-1, -1}, {2, 2}});
        std::set<std::pair<int32_t, int32_t>> set;
        for (const Cell& cell : got) set.insert({cell[0], cell[1]});
        for (const Cell& cell : c.cells)
            EXPECT_EQ(set.count({cell[0], cell[1]}), 1u) << c.what << ": " << cell[0] << ", " << cell[1];
    }
}

TEST(RouterRasters, SectionCellsOfAPlacedReference) {
    FineGrid fine;
    RouterSettings s;
    s.bend90 = bend90(500);
    s.collision_layers = {{9, 9}};
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_NE(error.level, ErrorHandler::Error);

    // No polygons on the collision layers: just the port cells.
    Reference placed(bend90(500));
    placed.origin = {1000, 0};
    std::vector<Cell> cells{{7, 7}};
    EXPECT_EQ(router->section_cells(placed, cells), 2);
    std::set<std::pair<int32_t, int32_t>> got;
    for (const Cell& c : cells) got.insert({c[0], c[1]});
    EXPECT_EQ(got, (std::set<std::pair<int32_t, int32_t>>{{10, 0}, {15, 5}}));

    // On the layer of the polygons: the raster, then every port of every repetition.
    s.collision_layers = {{1, 0}};
    s.bend90 = bend90(500);
    ErrorHandler error2;
    auto layered = make_router(s, error2);
    ASSERT_FALSE(error2.failed()) << error2.message;
    placed.repetition.columns = 2;
    placed.repetition.spacing = {2000, 0};
    const int64_t n = layered->section_cells(placed, cells);
    ASSERT_EQ(n, int64_t(cells.size()));
    std::set<std::pair<int32_t, int32_t>> all;
    for (const Cell& c : cells) all.insert({c[0], c[1]});
    for (std::pair<int32_t, int32_t> port : {std::pair{10, 0}, {15, 5}, {30, 0}, {35, 5}}) EXPECT_EQ(all.count(port), 1u);
    EXPECT_EQ(all.count({13, 1}), 1u);  // on the arc of the first placement
    EXPECT_EQ(all.count({33, 1}), 1u);  // and of the second
    // Far placements give nothing rather than a huge raster.
    placed.repetition.spacing = {1000000000000000, 0};
    EXPECT_EQ(layered->section_cells(placed, cells), 0);
    EXPECT_TRUE(cells.empty());
}

namespace {

// Ports facing each other `length` apart along x with a lateral offset, A on the left.
struct Link {
    Port a, b;
};
Link facing(int64_t length, int64_t offset) {
    return {port_at({0, 0}, 180), port_at({length, offset}, 0)};
}

LinkFactory s_bend_factory(int64_t miss_y = 0, double out_direction = 180, int ports = 2, bool fail = false) {
    return [=](int64_t length, int64_t offset, const std::shared_ptr<PortSpec>&, ErrorHandler& error) {
        if (fail) {
            error.error("no S bend here");
            return std::shared_ptr<Component>();
        }
        auto c = s_bend(length, offset + miss_y);
        c->ports["out"]->input_direction = out_direction;
        if (ports == 3) add_port(*c, "zz", {0, 500}, 0);
        return c;
    };
}

}  // namespace

TEST(RouterRasters, DirectLinks) {
    FineGrid fine;
    auto router = plain_router(100);
    std::vector<Cell> cells{{9, 9}};

    // Straight: both end cells.
    Link straight = facing(300, 0);
    EXPECT_EQ(router->direct_link_cells(straight.a, straight.b, nullptr, cells), 4);
    EXPECT_EQ(cells, (std::vector<Cell>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    Link reverse{port_at({0, 0}, 0), port_at({300, 0}, 180)};
    EXPECT_EQ(router->direct_link_cells(reverse.a, reverse.b, nullptr, cells), 0);  // B is behind
    Link diagonal{port_at({0, 0}, 225), port_at({200, 200}, 45)};
    EXPECT_EQ(router->direct_link_cells(diagonal.a, diagonal.b, nullptr, cells), 3);
    EXPECT_EQ(cells, (std::vector<Cell>{{0, 0}, {1, 1}, {2, 2}}));

    struct Case {
        const char* what;
        LinkFactory factory;
        bool linked;
    };
    const Case cases[] = {
        {"no factory", nullptr, false},
        {"lands", s_bend_factory(), true},
        {"misses by one", s_bend_factory(1), false},
        {"faces the wrong way", s_bend_factory(0, 0), false},
        {"three ports", s_bend_factory(0, 180, 3), false},
        {"factory error", s_bend_factory(0, 180, 2, true), false},
    };
    Link offset = facing(1000, 200);
    for (const Case& c : cases) {
        cells = {{9, 9}};
        const int64_t n = router->direct_link_cells(offset.a, offset.b, c.factory, cells);
        EXPECT_EQ(n > 0, c.linked) << c.what;
        EXPECT_EQ(n, int64_t(cells.size())) << c.what;
    }
    router->direct_link_cells(offset.a, offset.b, s_bend_factory(), cells);
    std::set<std::pair<int32_t, int32_t>> got;
    for (const Cell& c : cells) got.insert({c[0], c[1]});
    EXPECT_EQ(got.count({0, 0}), 1u);
    EXPECT_EQ(got.count({10, 2}), 1u);
    EXPECT_EQ(got.count({5, 0}), 1u);
    EXPECT_EQ(got.count({8, 1}), 1u);

    // The far port's specification must fit B's: an asymmetric profile needs the mirror image.
    auto lopsided = spec();
    lopsided->path_profiles["core"] = {50, 20, {1, 0}};
    Link mismatched{port_at({0, 0}, 180, lopsided), port_at({1000, 200}, 0, lopsided)};
    LinkFactory keeps_spec = [](int64_t length, int64_t off, const std::shared_ptr<PortSpec>& s, ErrorHandler&) {
        auto c = s_bend(length, off);
        // The input fits A without mirroring; the output carries A's own profile.
        c->ports["in"]->spec = std::make_shared<PortSpec>(s->inverted());
        c->ports["out"]->spec = s;
        return c;
    };
    EXPECT_EQ(router->direct_link_cells(mismatched.a, mismatched.b, keeps_spec, cells), 0);
    auto mirrored = std::make_shared<PortSpec>(lopsided->inverted());
    Link fitting{port_at({0, 0}, 180, lopsided), port_at({1000, 200}, 0, mirrored)};
    EXPECT_GT(router->direct_link_cells(fitting.a, fitting.b, keeps_spec, cells), 0);
}

TEST(RouterRasters, DirectLinksCompareInvertedFlagsAndElectricalParts) {
    FineGrid fine;
    auto router = plain_router(100);
    auto lopsided = spec();
    lopsided->path_profiles["core"] = {50, 20, {1, 0}};
    auto mirrored = std::make_shared<PortSpec>(lopsided->inverted());
    auto plain = spec();
    auto electrical = spec();
    electrical->electrical_spec = std::make_shared<ElectricalSpec>();
    // The far port carries A's spec, not inverted.
    LinkFactory keeps_spec = [](int64_t length, int64_t off, const std::shared_ptr<PortSpec>& s, ErrorHandler&) {
        auto c = s_bend(length, off);
        c->ports["in"]->spec = std::make_shared<PortSpec>(s->inverted());
        c->ports["out"]->spec = s;
        return c;
    };
    struct Case {
        const char* what;
        std::shared_ptr<PortSpec> a_spec, b_spec;
        bool b_inverted;
        bool linked;
    };
    const Case cases[] = {
        // Flags differ: the specs must match as they are.
        {"flags differ, same profile", lopsided, lopsided, true, true},
        {"flags differ, mirrored profile", lopsided, mirrored, true, false},
        // Flags equal: B's spec is mirrored first (or the far spec is symmetric).
        {"flags equal, same profile", lopsided, lopsided, false, false},
        {"flags equal, mirrored profile", lopsided, mirrored, false, true},
        {"electrical against optical", plain, electrical, false, false},
        {"optical against electrical", electrical, plain, false, false},
        {"electrical against optical, flags differ", electrical, plain, true, false},
        {"both electrical", electrical, electrical, false, true},
    };
    for (const Case& c : cases) {
        const Port a = port_at({0, 0}, 180, c.a_spec);
        const Port b({1000, 200}, 0, c.b_spec, false, c.b_inverted, 0);
        std::vector<Cell> cells;
        EXPECT_EQ(router->direct_link_cells(a, b, keeps_spec, cells) > 0, c.linked) << c.what;
    }
}

}  // namespace test_router_rasters
