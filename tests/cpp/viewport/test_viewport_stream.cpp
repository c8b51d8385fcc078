#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../layout/gdsii_bytes.h"
#include "../layout/oasis_bytes.h"
#include "core/config.h"
#include "core/parallel.h"
#include "layout/oasis_reader.h"
#include "viewport/cache/open_scene.h"
#include "viewport/stream/scene_builder.h"

namespace test_viewport_stream {

using namespace velt;
using velt::layout::detail::Layer;
using velt::layout::detail::PointList;
using velt::layout::detail::Repetition;

// Restores the grid and tolerance a test changes.
struct GridGuard {
    int64_t grid = config.grid;
    int64_t tolerance = config.tolerance;
    ~GridGuard() {
        config.grid = grid;
        config.tolerance = tolerance;
    }
};

// A builder with scale 1/1 and its own handler.
struct Fixture {
    ErrorHandler error;
    ViewportSceneBuilder builder{error, nullptr, std::nullopt};
    explicit Fixture(int64_t numerator = 1, int64_t denominator = 1) {
        layout::ExactRational scale{numerator, denominator};
        builder.set_units(scale);
    }
    bool square(uint64_t cell, Layer layer, int64_t x0, int64_t y0, int64_t side, const Repetition& r = {}) {
        PointList points{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
        return builder.polygon(cell, false, layer, points, r, nullptr, 0);
    }
    bool place(uint64_t parent, const std::string& child, int64_t x = 0, int64_t y = 0, const Repetition& r = {}) {
        layout::detail::Placement p;
        p.cell = parent;
        p.name = child;
        p.origin = {x, y};
        p.repetition = r;
        return builder.placement(std::move(p));
    }
};

Repetition lattice(uint32_t columns, uint32_t rows, IntVec2 column_step, IntVec2 row_step, uint32_t column_divisor = 1,
                   uint32_t row_divisor = 1) {
    Repetition r;
    r.kind = 1;
    r.count_a = columns;
    r.count_b = rows;
    r.step_a = column_step;
    r.step_b = row_step;
    r.divisor_a = column_divisor;
    r.divisor_b = row_divisor;
    return r;
}

std::vector<std::string> unique_names(const ViewportSceneBuilder& builder) {
    std::vector<std::string> names;
    for (const auto& cell : builder.cells) names.push_back(cell.unique_name);
    return names;
}

TEST(ViewportStreamNames, DuplicatesSkipTakenCandidatesAndSyntheticNames) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"A", "A", "A"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_2"}},
        {{"A_DUPLICATE_1", "A", "A"}, {"A_DUPLICATE_1", "A", "A_DUPLICATE_2"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (const auto& name : c.names) f.builder.begin_cell(name);
        EXPECT_EQ(unique_names(f.builder), c.expected);
        EXPECT_EQ(f.builder.cell_index_by_name.at(c.names.back()), c.names.back() == "A" && c.names[0] != "A" ? 1u : 0u);
    }

    // A repeated element's synthetic cell takes its name before a later file cell of that name.
    Fixture f;
    const uint64_t top = f.builder.begin_cell("TOP");
    ASSERT_TRUE(f.square(top, {1, 0}, 0, 0, 100, lattice(2, 1, {1000, 0}, {0, 0})));
    f.builder.begin_cell("_KELVARA_VIEWPORT_0");
    EXPECT_EQ(unique_names(f.builder),
              (std::vector<std::string>{"TOP", "_KELVARA_VIEWPORT_0", "_KELVARA_VIEWPORT_0_DUPLICATE_1"}));

    // Renaming X to A while a cell A exists: the earlier one in cell order keeps A.
    Fixture g;
    g.builder.begin_cell("X");
    g.builder.begin_cell("A");
    g.builder.resolve_cell_names({{"X", "A"}});
    EXPECT_EQ(unique_names(g.builder), (std::vector<std::string>{"A", "A_DUPLICATE_1"}));
    EXPECT_EQ(g.builder.cell_index_by_name.at("A"), 0u);
}

TEST(ViewportStreamUnits, RationalScalesRoundHalvesAwayFromZero) {
    struct Case {
        int64_t numerator, denominator, value, expected;
    };
    const Case cases[] = {{1, 1, 7, 7}, {1, 3, 2, 1}, {1, 3, -2, -1}, {3, 2, 1, 2}, {3, 2, -1, -2}, {3, 2, 3, 5}};
    for (const Case& c : cases) {
        Fixture f(c.numerator, c.denominator);
        const uint64_t top = f.builder.begin_cell("TOP");
        ASSERT_TRUE(f.place(top, "X", c.value, 0));
        EXPECT_EQ(f.builder.cells[top].placements[0].record.origin[0], c.expected)
            << c.numerator << "/" << c.denominator << " of " << c.value;
    }
    Fixture f(1, 3);
    EXPECT_DOUBLE_EQ(f.builder.units_scale_value, 1.0 / 3.0);
    layout::ExactRational bad{0, 1};
    EXPECT_FALSE(f.builder.set_units(bad));
}

TEST(ViewportStreamPlacements, RepetitionsFillStepsSpacingAndRangeChecks) {
    Fixture f;
    const uint64_t top = f.builder.begin_cell("TOP");
    ASSERT_TRUE(f.place(top, "X", 0, 0, lattice(3, 2, {10, 0}, {0, 5})));
    const ViewportPlacement& axis = f.builder.cells[top].placements[0].record;
    EXPECT_EQ(axis.spacing, (IntVec2{10, 5}));
    EXPECT_EQ(axis.columns, 3u);
    EXPECT_EQ(axis.rows, 2u);

    // AREF-like divisors and a rotated lattice: steps divided, no spacing.
    ASSERT_TRUE(f.place(top, "X", 0, 0, lattice(2, 2, {20, 20}, {-10, 10}, 2, 2)));
    const ViewportPlacement& rotated = f.builder.cells[top].placements[1].record;
    EXPECT_EQ(rotated.column_step, (RealVec2{10.0, 10.0}));
    EXPECT_EQ(rotated.spacing, (IntVec2{0, 0}));

    Repetition list;
    list.kind = 2;
    ASSERT_TRUE(f.place(top, "X", 5, 5, list));
    EXPECT_EQ(f.builder.cells[top].placements[2].record.columns, 0u);
    EXPECT_EQ(f.builder.cells[top].placements[2].record.rows, 1u);
    list.offsets = {{1, 2}, {-3, 4}};
    ASSERT_TRUE(f.place(top, "X", 5, 5, list));
    EXPECT_EQ(f.builder.cells[top].placements[3].offsets, (std::vector<IntVec2>{{1, 2}, {-3, 4}}));
    EXPECT_EQ(f.builder.cells[top].placements[3].record.repetition_kind, 1);

    // Zero columns check column 4294967295; a zero divisor never passes.
    for (const Repetition& r : {lattice(0, 1, {INT64_C(1) << 42, 0}, {0, 0}), lattice(2, 2, {10, 0}, {0, 10}, 0, 1)}) {
        Fixture g;
        const uint64_t cell = g.builder.begin_cell("TOP");
        EXPECT_FALSE(g.place(cell, "X", 0, 0, r));
        EXPECT_EQ(g.error.message, "layout repetition endpoint exceeds the coordinate range");
        EXPECT_TRUE(g.builder.cells[cell].placements.empty());
    }

    // A single column and row check only the origin, so their steps may lie beyond the int64
    // range: the spacing saturates.
    Fixture wide(4, 1);
    const uint64_t wide_top = wide.builder.begin_cell("TOP");
    ASSERT_TRUE(wide.place(wide_top, "X", 0, 0, lattice(1, 1, {INT64_C(1) << 62, 0}, {0, -(INT64_C(1) << 62)})));
    EXPECT_EQ(wide.builder.cells[wide_top].placements[0].record.spacing, (IntVec2{INT64_MAX, INT64_MIN}));

    // An explicit offset whose sum leaves the int64 range fails without a message of its own.
    Fixture h;
    const uint64_t cell = h.builder.begin_cell("TOP");
    list.offsets = {{INT64_MAX, 0}};
    EXPECT_FALSE(h.place(cell, "X", 1, 0, list));
    EXPECT_FALSE(h.error.failed());
}

TEST(ViewportStreamGeometry, PolygonCoordinatesSnapToTheGrid) {
    GridGuard guard;
    struct Case {
        int64_t grid, value, expected;
    };
    const Case cases[] = {{10, 15, 20},  {10, 14, 10}, {10, -15, -10}, {10, -16, -20}, {10, 20, 20},
                          {5, 7, 5},     {5, 8, 10},   {5, -7, -5},    {5, -8, -5}};
    for (const Case& c : cases) {
        config.grid = c.grid;
        Fixture f;
        const uint64_t top = f.builder.begin_cell("TOP");
        PointList points{{c.value, 0}, {1000, 0}, {1000, 1000}};
        ASSERT_TRUE(f.builder.polygon(top, false, {1, 0}, points, {}, nullptr, 0)) << f.error.message;
        EXPECT_EQ(f.builder.cells[top].staged_bounds.min[0], c.expected) << "grid " << c.grid << " value " << c.value;
    }
}

TEST(ViewportStreamGeometry, ClassifiesSkipsAndWarnsOnce) {
    GridGuard guard;
    config.grid = 1;
    Fixture f;
    const uint64_t top = f.builder.begin_cell("TOP");
    PointList two{{0, 0}, {10, 0}, {10, 0}, {0, 0}};
    EXPECT_TRUE(f.builder.polygon(top, false, {1, 0}, two, {}, nullptr, 0));
    PointList again{{0, 0}, {0, 0}};
    EXPECT_TRUE(f.builder.polygon(top, false, {1, 0}, again, {}, nullptr, 0));
    EXPECT_EQ(f.builder.warnings(), (std::vector<std::string>{"layout polygon with fewer than three vertices was skipped"}));
    EXPECT_EQ(f.builder.cells[top].staged_geometry_count, 0u);

    // Odd sides stay polygons, even sides become rectangles (and implicit records).
    PointList odd{{0, 0}, {3, 0}, {3, 2}, {0, 2}};
    PointList even{{0, 0}, {4, 0}, {4, 2}, {0, 2}};
    ASSERT_TRUE(f.builder.polygon(top, false, {1, 0}, odd, {}, nullptr, 0));
    ASSERT_TRUE(f.builder.polygon(top, true, {1, 0}, even, {}, nullptr, 0));
    EXPECT_EQ(f.builder.cells[top].staged_implicit_count, 2u);  // both axis-aligned four-corner outlines

    ErrorHandler flushed;
    f.builder.flush_warnings(flushed);
    EXPECT_EQ(flushed.level, ErrorHandler::Warning);
    EXPECT_EQ(flushed.message, "layout polygon with fewer than three vertices was skipped");

    auto scene = f.builder.build_scene(true);
    ASSERT_TRUE(scene);
    ASSERT_EQ(scene->geometry_count(), 2u);
    EXPECT_EQ(scene->geometry(0).source_type, uint32_t(ViewportPolygonSource));
    EXPECT_EQ(scene->geometry(1).source_type, uint32_t(ViewportRectangleSource));
}

// Coordinates scaled by whole-multiple, near-integer (a unit stored as binary floating point),
// off-grid and fractional scales, including values beyond the magnitudes the integer path takes,
// land exactly where exact rounding and snapping to the grid put them; path grid checks agree.
TEST(ViewportStreamGeometry, ScaledCoordinatesSnapAsExactRounding) {
    GridGuard guard;
    config.grid = 100;
    using layout::ExactInteger;
    const std::pair<ExactInteger, ExactInteger> scales[] = {
        {100, 1}, {ExactInteger(879609302220800000), ExactInteger(8796093022207999)}, {150, 1}, {3, 2}};
    auto expected = [](int64_t v, const ExactInteger& n, const ExactInteger& d) {
        const ExactInteger c = layout::divide_rounded(ExactInteger(v) * n, d);
        // Nearest multiple of the grid, halves upwards.
        ExactInteger q, r;
        boost::multiprecision::divide_qr(ExactInteger(c + 50), ExactInteger(100), q, r);
        if (r < 0) --q;
        return int64_t(q * 100);
    };
    const int64_t far = 60000000000000;  // beyond the integer path of the near-integer scale
    // One shape within the integer path of every scale, one with a coordinate beyond it.
    const PointList triangles[] = {{{0, 0}, {707, 351}, {-93, 1029}}, {{0, 0}, {707, 351}, {-far - 13, far + 29}}};
    for (const auto& [n, d] : scales) {
        for (const PointList& triangle : triangles) {
            Fixture f;
            f.builder.set_units(layout::ExactRational{n, d});
            const uint64_t top = f.builder.begin_cell("TOP");
            PointList points = triangle;
            ASSERT_TRUE(f.builder.polygon(top, false, {1, 0}, points, {}, nullptr, 0)) << f.error.message;
            auto scene = f.builder.build_scene(true);
            ASSERT_TRUE(scene);
            const ViewportRange range = scene->geometry(0).coordinate_range;
            ASSERT_EQ(range.count, triangle.size());
            for (size_t k = 0; k < triangle.size(); ++k)
                for (int axis = 0; axis < 2; ++axis)
                    EXPECT_EQ(scene->coordinate(range.first + k)[axis], expected(triangle[k][axis], n, d))
                        << n << "/" << d << " point " << k;
        }

        // A path is accepted exactly when every scaled coordinate is a multiple of half the grid.
        for (const int64_t x : {int64_t(1), int64_t(2), far}) {
            Fixture g;
            g.builder.set_units(layout::ExactRational{n, d});
            const uint64_t cell = g.builder.begin_cell("TOP");
            PointList path{{x, 0}, {x + 10, 0}, {x + 10, 20}};
            bool on_grid = true;
            for (const auto& p : path)
                for (int64_t c : {p[0], p[1]})
                    on_grid = on_grid && layout::divide_rounded(ExactInteger(c) * n, d) % 50 == 0;
            const bool ok = g.builder.path(cell, {2, 0}, path, 400, true, 0, 0, 0, {}, nullptr, 0);
            EXPECT_EQ(ok, on_grid) << n << "/" << d << " x " << x << ": " << g.error.message;
        }
    }
}

TEST(ViewportStreamGeometry, PathAndCircleChecks) {
    GridGuard guard;
    config.grid = 100;
    struct Case {
        uint64_t width;
        int64_t x;
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {150, 0, "layout path width or extension is not representable on the configured Path grid"},
        {200, 50, ""},
        {200, 25, "layout path coordinate is not representable on the configured Path grid"},
        {uint64_t(1) << 63, 0, "layout path width at byte 0: scaled value is outside the output range"},
    };
    for (const Case& c : cases) {
        Fixture f;
        const uint64_t top = f.builder.begin_cell("TOP");
        PointList points{{c.x, 0}, {c.x + 1000, 0}};
        const bool ok = f.builder.path(top, {2, 0}, points, c.width, true, 0, 0, 0, {}, nullptr, 0);
        EXPECT_EQ(ok, std::string(c.message).empty()) << c.width << " " << c.x;
        EXPECT_EQ(f.error.message, c.message);
    }
    Fixture f;
    const uint64_t top = f.builder.begin_cell("TOP");
    PointList none;
    EXPECT_FALSE(f.builder.path(top, {2, 0}, none, 200, true, 0, 0, 0, {}, nullptr, 0));
    EXPECT_EQ(f.error.message, "layout path has no coordinates");

    Fixture g;
    const uint64_t cell = g.builder.begin_cell("TOP");
    EXPECT_FALSE(g.builder.circle(cell, {3, 0}, 0, 0, uint64_t(1) << 63, {}, nullptr, 0));
    EXPECT_EQ(g.error.message, "OASIS circle radius exceeds the supported range");
    Fixture h;
    const uint64_t other = h.builder.begin_cell("TOP");
    EXPECT_FALSE(h.builder.circle(other, {3, 0}, INT64_MAX - 10, 0, 20, {}, nullptr, 0));
    EXPECT_EQ(h.error.message, "layout circle bounds exceed the coordinate range");
}

TEST(ViewportStreamStaging, RecordsChunksRunsAndLayout) {
    GridGuard guard;
    config.grid = 2;
    Fixture f;
    const uint64_t a = f.builder.begin_cell("A");
    const uint64_t b = f.builder.begin_cell("B");
    const Layer one{1, 0}, two{2, 7};
    ASSERT_TRUE(f.square(a, one, 0, 0, 10));
    ASSERT_TRUE(f.square(a, one, 20, 0, 10));
    ASSERT_TRUE(f.square(a, two, 40, 0, 10));
    ASSERT_TRUE(f.square(b, one, 0, 0, 10));
    ASSERT_TRUE(f.square(a, one, 60, 0, 10));
    const auto& cell = f.builder.cells[a];
    EXPECT_EQ(cell.layer_run_count, 3u);
    EXPECT_EQ(cell.staged_layer_keys, (std::vector<uint64_t>{1, 2 | (uint64_t(7) << 32)}));
    ASSERT_EQ(cell.staged_chunks.size(), 2u);
    EXPECT_EQ(cell.staged_chunks[0].offset, 0u);
    EXPECT_EQ(cell.staged_chunks[0].end, 3 * 96u);  // implicit rectangles take 96 bytes each
    EXPECT_EQ(cell.staged_chunks[0].record_count, 3u);
    EXPECT_EQ(cell.staged_chunks[0].explicit_count, 0u);
    EXPECT_EQ(cell.staged_chunks[1].offset, 4 * 96u);
    EXPECT_EQ(cell.staged_coordinate_count, 16u);
    EXPECT_EQ(cell.staged_triangle_count, 8u);
    EXPECT_EQ(cell.staged_bounds, (ViewportBox{0, 0, 70, 10}));

    // The first record, byte for byte: length 88, layer, datatype, type 0, implicit, bounds, code,
    // counts 4, 2, 4 and the source offset.
    FILE* file = f.builder.staging_files[0][0]->file;
    ASSERT_EQ(std::fflush(file), 0);
    ASSERT_EQ(fseeko(file, 0, SEEK_SET), 0);
    uint8_t bytes[96];
    ASSERT_EQ(std::fread(bytes, 1, 96, file), 96u);
    auto u64 = [&](int at) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(bytes[at + i]) << (8 * i);
        return v;
    };
    EXPECT_EQ(u64(0), 88u);
    EXPECT_EQ(u64(8), 1u);        // layer 1, datatype 0
    EXPECT_EQ(u64(16), 1ull << 32);  // type 0, implicit 1
    EXPECT_EQ(u64(40), 10u);
    EXPECT_TRUE(valid_rectangle_code(u64(56)));
    EXPECT_EQ(u64(64), 4u);
    EXPECT_EQ(u64(72), 2u);
    EXPECT_EQ(u64(80), 4u);

    // A file 64 bytes short of 64 MiB takes no further record: the next one starts a new file and
    // chunk, even for the same cell. A repeated element stages into the second list.
    f.builder.staging_files[0].back()->bytes_written = viewport_staging_file_bytes - 64;
    ASSERT_TRUE(f.square(b, one, 0, 20, 10));
    ASSERT_EQ(f.builder.staging_files[0].size(), 2u);
    EXPECT_EQ(f.builder.cells[b].staged_chunks.back().file_index, 1u);
    EXPECT_EQ(f.builder.cells[b].staged_chunks.back().offset, 0u);
    EXPECT_TRUE(f.builder.staging_files[1].empty());
    ASSERT_TRUE(f.square(b, one, 0, 40, 10, lattice(2, 1, {100, 0}, {0, 0})));
    EXPECT_EQ(f.builder.staging_files[1].size(), 1u);
    EXPECT_EQ(f.builder.cells.back().staged_chunks.at(0).list_selector, 1u);

    // A read positioned the stream at a chunk start: the next record is still appended at the end,
    // and a read of that chunk again seeks back to it.
    ViewportSceneBuilder::StagingFile& last = *f.builder.staging_files[0].back();
    const ViewportSceneBuilder::StagedChunk first = f.builder.cells[b].staged_chunks.back();
    ASSERT_TRUE(seek_staged_chunk(last, first));
    EXPECT_EQ(last.read_position, 0u);
    const uint64_t written = last.bytes_written;
    ASSERT_TRUE(f.square(a, one, 80, 0, 10));
    EXPECT_EQ(last.read_position, UINT64_MAX);
    EXPECT_EQ(f.builder.cells[a].staged_chunks.back().offset, written);
    ASSERT_EQ(std::fflush(last.file), 0);
    EXPECT_EQ(ftello(last.file), off_t(written + 8 + 88));
    ASSERT_TRUE(seek_staged_chunk(last, first));
    EXPECT_EQ(ftello(last.file), 0);
}

TEST(ViewportStreamStaging, MaterialisedRecordsEqualTheConvertedShapes) {
    GridGuard guard;
    config.grid = 1;
    Fixture f;
    const uint64_t top = f.builder.begin_cell("TOP");
    PointList l_shape{{0, 0}, {30, 0}, {30, 10}, {10, 10}, {10, 30}, {0, 30}};
    PointList box{{0, 0}, {0, 40}, {60, 40}, {60, 0}};
    ViewportSceneBuilder::Shape first{1, ViewportPolygonSource, l_shape}, second{1, ViewportRectangleSource, box};
    first.source_offset = 7;
    ViewportScene expected;
    ASSERT_TRUE(append_staged_shape(f.builder, expected, 0, 0, first));
    ASSERT_TRUE(append_staged_shape(f.builder, expected, 0, 0, second));
    EXPECT_TRUE(expected.geometry(1).implicit_rectangle);
    ASSERT_TRUE(f.builder.polygon(top, false, {1, 0}, l_shape, {}, nullptr, 7));
    ASSERT_TRUE(f.builder.polygon(top, false, {1, 0}, box, {}, nullptr, 0));
    auto scene = f.builder.build_scene(true);
    ASSERT_TRUE(scene) << f.error.message;
    EXPECT_EQ(scene->coordinates, expected.coordinates);
    EXPECT_EQ(scene->ring_ends, expected.ring_ends);
    EXPECT_EQ(scene->mesh_vertices, expected.mesh_vertices);
    EXPECT_EQ(scene->triangles, expected.triangles);
    EXPECT_EQ(scene->edges, expected.edges);
    ASSERT_EQ(scene->geometry_count(), 2u);
    EXPECT_EQ(scene->geometry(0).reserved, 7u);
    EXPECT_EQ(scene->geometry(1).rectangle_code, expected.geometry(1).rectangle_code);
}

TEST(ViewportStreamStaging, ExplicitRecordsKeepTheirFixedLayout) {
    // A polygon and a circle, each laid out field by field from its converted scene: length,
    // layer, datatype, type, implicit flag, bounds, counts and source offset, then the
    // coordinates, mesh vertex bit patterns, triangles and edges as little-endian words.
    GridGuard guard;
    config.grid = 1;
    ErrorHandler error;
    ViewportSceneBuilder::Shape polygon{uint64_t(3) | (uint64_t(9) << 32), ViewportPolygonSource,
                                        {{0, 0}, {30, 0}, {30, 10}, {10, 10}, {10, 30}, {-5, 30}}};
    polygon.source_offset = 12345;
    ViewportSceneBuilder::Shape circle{2, ViewportCircleSource, {}};
    circle.has_circle = true;
    circle.circle_center = {-40, 7};
    circle.circle_radius = 20;
    circle.circle_vertex_count = 16;
    for (const ViewportSceneBuilder::Shape& shape : {polygon, circle}) {
        ViewportSceneBuilder::Shape converted = shape, encoded = shape;
        ViewportScene reference, scratch;
        ASSERT_TRUE(append_staged_shape(error, reference, 0, 0, converted)) << error.message;
        const ViewportGeometry r = reference.geometry(0);
        ASSERT_FALSE(r.implicit_rectangle);
        std::vector<uint8_t> expected;
        auto put = [&](uint64_t value, int width) {
            for (int i = 0; i < width; ++i) expected.push_back(uint8_t(value >> (8 * i)));
        };
        const uint64_t c = reference.coordinates.size(), v = reference.mesh_vertices.size(),
                       t = reference.triangles.size(), e = reference.edges.size();
        put(88 + 16 * c + 16 * v + 24 * t + 16 * e, 8);
        put(shape.layer_key & 0xffffffffu, 4);
        put(shape.layer_key >> 32, 4);
        put(shape.source_type, 4);
        put(0, 4);
        for (const int64_t bound : {r.bounds.min[0], r.bounds.min[1], r.bounds.max[0], r.bounds.max[1]})
            put(uint64_t(bound), 8);
        for (const uint64_t count : {c, v, t, e, shape.source_offset}) put(count, 8);
        for (const IntVec2& p : reference.coordinates) put(uint64_t(p[0]), 8), put(uint64_t(p[1]), 8);
        for (const RealVec2& p : reference.mesh_vertices)
            for (const double value : {p[0], p[1]}) {
                uint64_t bits;
                std::memcpy(&bits, &value, 8);
                put(bits, 8);
            }
        for (const auto& triangle : reference.triangles)
            for (const uint64_t index : triangle) put(index, 8);
        for (const auto& edge : reference.edges) put(edge[0], 8), put(edge[1], 8);

        std::vector<uint8_t> bytes{0xaa};  // a record is appended after what the buffer holds
        ViewportSceneBuilder::StagedShape staged;
        ASSERT_TRUE(encode_staged_shape(error, scratch, 0, 0, encoded, bytes, staged)) << error.message;
        ASSERT_EQ(bytes.front(), 0xaa);
        bytes.erase(bytes.begin());
        EXPECT_EQ(bytes, expected) << shape.source_type;
        EXPECT_EQ(staged.bytes, expected.size());
    }
}

TEST(ViewportStreamStaging, StagingReadFailuresAreReported) {
    // Staged data lost from the file: materialising reports it instead of yielding no scene silently.
    GridGuard guard;
    config.grid = 2;
    Fixture f;
    const uint64_t top = f.builder.begin_cell("TOP");
    ASSERT_TRUE(f.square(top, {1, 0}, 0, 0, 10));
    ASSERT_TRUE(f.square(top, {1, 0}, 20, 0, 10));
    FILE* file = f.builder.staging_files[0][0]->file;
    ASSERT_EQ(std::fflush(file), 0);
    ASSERT_EQ(ftruncate(fileno(file), 100), 0);
    EXPECT_FALSE(f.builder.build_scene(true));
    EXPECT_EQ(f.error.message, "Unable to read viewport geometry staging data.");
}

// Hands shapes to the builder as a reader does: each at its own place, a failure named by the
// reader's text unless the builder has named it already (found after the reader moved on).
struct PlacingReader {
    ViewportSceneBuilder& builder;
    explicit PlacingReader(ViewportSceneBuilder& b) : builder(b) {
        builder.place_text = [](const layout::detail::ElementPlace& place, const std::string& message) {
            return "shape " + std::to_string(place.position) + ": " + message;
        };
    }
    template <class Event>
    bool element(uint64_t position, Event&& event) {
        builder.place.position = position;
        if (event()) return true;
        if (!builder.failure_named)
            builder.error_handler->set_error(builder.place_text(builder.place, builder.error_handler->message));
        return false;
    }
};

struct StagingOutcome {
    int level = 0;
    std::string message;
    std::vector<std::string> warnings;
    uint64_t staged = 0;
    std::vector<ViewportSceneBuilder::StagedChunk> chunks;
};

void expect_same_outcome(const StagingOutcome& threaded, const StagingOutcome& in_turn, uint64_t failing) {
    EXPECT_EQ(threaded.level, in_turn.level) << failing;
    EXPECT_EQ(threaded.message, in_turn.message) << failing;
    EXPECT_EQ(threaded.warnings, in_turn.warnings) << failing;
    EXPECT_EQ(threaded.staged, in_turn.staged) << failing;
    ASSERT_EQ(threaded.chunks.size(), in_turn.chunks.size()) << failing;
    for (size_t k = 0; k < in_turn.chunks.size(); ++k) {
        EXPECT_EQ(threaded.chunks[k].offset, in_turn.chunks[k].offset);
        EXPECT_EQ(threaded.chunks[k].end, in_turn.chunks[k].end);
        EXPECT_EQ(threaded.chunks[k].record_count, in_turn.chunks[k].record_count);
    }
}

// Squares, warnings between them and one shape whose conversion fails, staged until staging
// refuses. Converted in turn the failure stops the staging at once; converted on other threads
// the failure is found later, and the handler (its message naming the failing shape's place) and
// the staged records must come out as in turn.
TEST(ViewportStreamStaging, AShapeFailingOnAnotherThreadLeavesWhatTheConversionInTurnLeaves) {
    if (usable_cores() < 2) GTEST_SKIP() << "one usable core: shapes are converted in turn";
    GridGuard guard;
    config.grid = 2;
    for (const uint64_t failing : {uint64_t(0), uint64_t(5), uint64_t(1800), uint64_t(2999)}) {
        auto stage = [&](bool workers) {
            Fixture f;
            PlacingReader reader(f.builder);
            const uint64_t top = f.builder.begin_cell("TOP");
            if (workers) f.builder.start_staging_workers();
            bool ok = true;
            for (uint64_t i = 0; i < 3000 && ok; ++i) {
                if (i % 400 == 3) f.error.warning("warning " + std::to_string(i));
                ok = reader.element(i, [&] {
                    if (i != failing) return f.square(top, {1, 0}, int64_t(i % 50) * 20, int64_t(i / 50) * 20, 10);
                    ViewportSceneBuilder::Shape path;
                    path.layer_key = 1;
                    path.source_type = ViewportPathSource;
                    path.has_path = true;
                    return stage_viewport_geometry(f.builder, top, path, 0);
                });
            }
            if (!f.builder.finish_staging()) ok = false;
            EXPECT_FALSE(ok);
            const auto& cell = f.builder.cells[top];
            return StagingOutcome{f.error.level, f.error.message, f.error.warnings, cell.staged_geometry_count,
                                  cell.staged_chunks};
        };
        const StagingOutcome in_turn = stage(false), threaded = stage(true);
        EXPECT_EQ(in_turn.level, ErrorHandler::Error);
        EXPECT_EQ(in_turn.message, "shape " + std::to_string(failing) + ": layout path has no coordinates");
        EXPECT_EQ(in_turn.staged, failing);
        expect_same_outcome(threaded, in_turn, failing);
    }
}

// A staging file that takes only so many bytes: the write that passes them fails, in turn and
// on other threads alike (where a thread of its own writes the records), and the message names
// the shape whose record it was, also where the reader failed after handing that shape on.
TEST(ViewportStreamStaging, AFailedStagingWriteNamesItsShapeOnEveryPath) {
    if (usable_cores() < 2) GTEST_SKIP() << "one usable core: shapes are converted in turn";
    GridGuard guard;
    config.grid = 2;
    for (const size_t room : {size_t(50), size_t(96 * 1700 + 40), size_t(96 * 2999 + 10)}) {
        auto stage = [&](bool workers) {
            Fixture f;
            PlacingReader reader(f.builder);
            std::vector<char> storage(room);
            auto file = std::make_unique<ViewportSceneBuilder::StagingFile>();
            file->file = fmemopen(storage.data(), storage.size(), "w");
            EXPECT_TRUE(file->file);
            std::setvbuf(file->file, nullptr, _IONBF, 0);
            f.builder.staging_files[0].push_back(std::move(file));
            const uint64_t top = f.builder.begin_cell("TOP");
            if (workers) f.builder.start_staging_workers();
            bool ok = true;
            for (uint64_t i = 0; i < 3000 && ok; ++i) {
                // Warnings the reader gives past the failing shape, while its record waits to be
                // written, must not outlast the failure.
                if (i % 300 == 7) f.error.warning("warning " + std::to_string(i));
                ok = reader.element(i, [&] { return f.square(top, {1, 0}, int64_t(i % 50) * 20, int64_t(i / 50) * 20, 10); });
            }
            // A reader that fails after the last shape while the failing write is not yet found:
            // the write failed first, so its report stands, as in turn.
            if (ok) f.error.error("layout ends early");
            if (!f.builder.finish_staging()) ok = false;
            EXPECT_FALSE(ok);
            const auto& cell = f.builder.cells[top];
            StagingOutcome outcome{f.error.level, f.error.message, f.error.warnings, cell.staged_geometry_count,
                                   cell.staged_chunks};
            // The stream goes before the storage it writes into.
            f.builder.staging_files[0].clear();
            return outcome;
        };
        const StagingOutcome in_turn = stage(false), threaded = stage(true);
        EXPECT_EQ(in_turn.message,
                  "shape " + std::to_string(in_turn.staged) + ": Unable to write viewport geometry staging data.")
            << room;
        expect_same_outcome(threaded, in_turn, room);
    }
}

TEST(ViewportStreamFinish, TopCellReachabilityAndMessages) {
    {
        Fixture f;  // unreferenced B and A: A; B's child is left out
        const uint64_t b = f.builder.begin_cell("B");
        f.builder.begin_cell("A");
        f.builder.begin_cell("C");
        ASSERT_TRUE(f.place(b, "C"));
        EXPECT_EQ(f.builder.select_top_cell(), 1u);
        auto scene = f.builder.build_scene(true);
        ASSERT_TRUE(scene);
        ASSERT_EQ(scene->cells.size(), 1u);
        EXPECT_EQ(scene->cells[0].name, "A");
    }
    {
        Fixture f;  // a proper prefix is smaller
        f.builder.begin_cell("AB");
        f.builder.begin_cell("A");
        EXPECT_EQ(f.builder.select_top_cell(), 1u);
    }
    {
        Fixture f;  // a ring: the smallest name, then the cycle error
        const uint64_t b = f.builder.begin_cell("B");
        const uint64_t a = f.builder.begin_cell("A");
        ASSERT_TRUE(f.place(b, "A"));
        ASSERT_TRUE(f.place(a, "B"));
        EXPECT_TRUE(f.builder.has_dependency_cycle());
        EXPECT_EQ(f.builder.select_top_cell(), a);
        EXPECT_FALSE(f.builder.build_scene(true));
        EXPECT_EQ(f.error.message, "Viewport scene component hierarchy contains a cycle.");
    }
    {
        Fixture f;  // a ring the top cell does not reach: the file has a cycle, the scene has none
        const uint64_t top = f.builder.begin_cell("TOP");
        f.builder.begin_cell("LEAF");
        const uint64_t c = f.builder.begin_cell("C");
        const uint64_t d = f.builder.begin_cell("D");
        ASSERT_TRUE(f.place(top, "LEAF"));
        ASSERT_TRUE(f.place(c, "D"));
        ASSERT_TRUE(f.place(d, "C"));
        EXPECT_TRUE(f.builder.has_dependency_cycle());
        EXPECT_EQ(f.builder.select_top_cell(), top);
        auto scene = f.builder.build_scene(true);
        ASSERT_TRUE(scene) << f.error.message;
        ASSERT_EQ(scene->cells.size(), 2u);
        EXPECT_EQ(scene->cells[1].name, "LEAF");
        EXPECT_EQ(scene->placement_count(), 1u);
    }
    {
        Fixture f;  // a missing child: one warning, placements dropped
        const uint64_t top = f.builder.begin_cell("TOP");
        ASSERT_TRUE(f.place(top, "GONE"));
        ASSERT_TRUE(f.place(top, "GONE"));
        EXPECT_FALSE(f.builder.has_dependency_cycle());
        auto scene = f.builder.build_scene(true);
        ASSERT_TRUE(scene);
        EXPECT_EQ(scene->placement_count(), 0u);
        EXPECT_EQ(f.builder.warnings(), (std::vector<std::string>{"cell 'GONE' missing in layout"}));
    }
    {
        ErrorHandler error;  // a requested synthetic cell is not a top cell
        ViewportSceneBuilder builder(error, nullptr, std::string("_KELVARA_VIEWPORT_0"));
        builder.set_units({1, 1});
        const uint64_t top = builder.begin_cell("TOP");
        PointList points{{0, 0}, {200, 0}, {200, 200}, {0, 200}};
        ASSERT_TRUE(builder.polygon(top, false, {1, 0}, points, lattice(2, 1, {1000, 0}, {0, 0}), nullptr, 0));
        EXPECT_FALSE(builder.build_scene(true));
        EXPECT_EQ(error.message, "Viewport top cell '_KELVARA_VIEWPORT_0' was not found in the layout.");
    }
}

TEST(ViewportStreamFinish, LatticeBoundsLayersAndLabels) {
    GridGuard guard;
    config.grid = 2;
    Fixture f;
    const uint64_t top = f.builder.begin_cell("TOP");
    const uint64_t child = f.builder.begin_cell("CHILD");
    ASSERT_TRUE(f.square(child, {1, 1}, 0, 0, 10));
    ASSERT_TRUE(f.place(top, "CHILD", 0, 0, lattice(3, 2, {100, 0}, {0, 50})));
    PointList at{{-40, 300}};
    ASSERT_TRUE(f.builder.text(top, {2, 0}, at, "hi", 0, false, {}, 0.0, 1.0, nullptr, 99));
    auto scene = f.builder.build_scene(true);
    ASSERT_TRUE(scene) << f.error.message;
    EXPECT_EQ(scene->cells[0].bounds, (ViewportBox{-40, 0, 210, 300}));
    EXPECT_EQ(scene->hierarchy_depth, 1u);
    EXPECT_EQ(scene->instance_count, 6u);
    EXPECT_EQ(scene->cells[0].effective_geometry_count, 6u);
    // Layers in ascending key order: datatype first, so (2, 0) comes before (1, 1).
    ASSERT_EQ(scene->layers.size(), 2u);
    EXPECT_EQ(scene->layers[0].layer, 2u);
    EXPECT_EQ(scene->layers[1].layer, 1u);
    EXPECT_EQ(scene->layers[1].datatype, 1u);
    ASSERT_EQ(scene->labels.size(), 1u);
    EXPECT_EQ(scene->labels[0].layer, 0u);
    EXPECT_EQ(scene->labels[0].reserved, 99u);
}

TEST(ViewportStreamFinish, DeepChainsNeedNoDeepStack) {
    Fixture f;
    const uint64_t depth = 20000;  // the 200,000-deep file opens in the Python suite
    for (uint64_t k = 0; k < depth; ++k) f.builder.begin_cell("C" + std::to_string(k));
    for (uint64_t k = 0; k + 1 < depth; ++k) ASSERT_TRUE(f.place(k, "C" + std::to_string(k + 1)));
    PointList points{{0, 0}, {200, 0}, {200, 200}};
    ASSERT_TRUE(f.builder.polygon(depth - 1, false, {1, 0}, points, {}, nullptr, 0));
    EXPECT_FALSE(f.builder.has_dependency_cycle());
    auto scene = f.builder.build_scene(true);
    ASSERT_TRUE(scene) << f.error.message;
    EXPECT_EQ(scene->hierarchy_depth, depth - 1);
    EXPECT_TRUE(scene->cells[0].bounds_valid);
    EXPECT_EQ(scene->cells[0].effective_geometry_count, 1u);
}

TEST(ViewportStreamOpen, OpensByteBuiltFilesAndReportsFailures) {
    using namespace gdsii_bytes;
    char name[] = "/tmp/kelvara_viewport_stream_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    auto write = [&](const std::string& bytes) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    auto open = [&](std::optional<std::string> top_cell, ErrorHandler& error) {
        return open_viewport_scene(name, nullptr, top_cell, std::string(), error);
    };
    struct Case {
        std::string bytes;
        std::optional<std::string> top_cell;
        const char* message;
    };
    const std::string child = structure("CHILD", boundary(1, 0, {0, 0, 100, 0, 100, 100, 0, 100, 0, 0}));
    const Case cases[] = {
        {library(""), std::nullopt, "Viewport layout contains no cells."},
        {library(child), std::string("NOPE"), "Viewport top cell 'NOPE' was not found in the layout."},
        {library(child).substr(0, 70), std::nullopt, ""},
    };
    for (const Case& c : cases) {
        write(c.bytes);
        ErrorHandler error;
        EXPECT_FALSE(open(c.top_cell, error));
        EXPECT_TRUE(error.failed());
        if (*c.message) {
            EXPECT_EQ(error.message, c.message);
        }
    }

    write(library(structure("TOP", sref("CHILD", 10, 20) + sref("MISSING", 0, 0)) + child));
    ErrorHandler error;
    auto scene = open(std::nullopt, error);
    ASSERT_TRUE(scene) << error.message;
    EXPECT_EQ(error.level, ErrorHandler::Warning);
    EXPECT_EQ(error.message, "cell 'MISSING' missing in layout");
    ASSERT_EQ(scene->cells.size(), 2u);
    EXPECT_EQ(scene->cells[0].name, "TOP");
    EXPECT_EQ(scene->cells[0].bounds, (ViewportBox{1000, 2000, 11000, 12000}));  // file units are 100 here
    EXPECT_GT(scene->geometry(0).reserved, 0u);

    // Truncations and byte flips of a file with every element kind fail cleanly or open.
    const std::string full = library(
        structure("TOP", sref("CHILD", 10, 20) +
                             element(AREF, text_record(SNAME, "CHILD") + int16_record(COLROW, {3, 2}) +
                                               xy({0, 0, 3000, 0, 0, 2000})) +
                             element(TEXT, int16_record(LAYER, {5}) + int16_record(TEXTTYPE, {1}) +
                                               xy({7, 7}) + text_record(STRING, "label"))) +
        structure("CHILD", boundary(1, 0, {0, 0, 100, 0, 100, 100, 0, 100, 0, 0}) +
                               element(PATH, int16_record(LAYER, {2}) + int16_record(DATATYPE, {0}) +
                                                 int16_record(PATHTYPE, {2}) + int32_record(WIDTH, {10}) +
                                                 xy({0, 0, 200, 0, 200, 200}))));
    uint64_t state = 12345;
    for (int k = 0; k < 96; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::string bytes = full;
        if (k % 3 == 0) {
            bytes.resize((state >> 33) % full.size());
        } else {
            bytes[(state >> 33) % full.size()] ^= char(1 + (state >> 20) % 255);
        }
        write(bytes);
        ErrorHandler flipped;
        auto result = open(std::nullopt, flipped);
        EXPECT_EQ(bool(result), !flipped.failed()) << k;
    }
    std::remove(name);
}

// OASIS cells read ahead on threads and sent to the scene builder in file order.
struct OasisScratch {
    std::filesystem::path directory;
    std::string file;
    OasisScratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvara_viewport_cells_XXXXXX").string();
        directory = ::mkdtemp(pattern.data());
        file = (directory / "cells.oas").string();
    }
    ~OasisScratch() {
        std::error_code code;
        std::filesystem::remove_all(directory, code);
    }
    void write(const std::string& bytes) const {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // The open of the file as text: its error, or its warnings and the bytes of its sidecar, the
    // cells read ahead on threads or each in turn.
    std::string opened(bool threads) const {
        const uint64_t saved = layout::oasis_cells_on_threads_from;
        layout::oasis_cells_on_threads_from = threads ? 0 : UINT64_MAX;
        const std::filesystem::path cache = directory / "cache";
        std::error_code code;
        std::filesystem::remove_all(cache, code);
        ErrorHandler error;
        const bool ok = bool(open_viewport_scene(file, nullptr, std::nullopt, cache.string(), error));
        layout::oasis_cells_on_threads_from = saved;
        std::string text = (ok ? "open " : "failed ") + std::to_string(int(error.level)) + " " + error.message;
        if (!ok) return text;
        for (const auto& entry : std::filesystem::directory_iterator(cache)) {
            std::ifstream in(entry.path(), std::ios::binary);
            text += "\n" + entry.path().filename().string() + " " +
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }
};

// A POLYGON record on layer 1 through the points of `ring` (not closed), by general deltas.
std::string oasis_polygon(const std::vector<std::pair<int64_t, int64_t>>& ring) {
    using namespace oasis_bytes;
    std::string list = uint_bytes(4) + uint_bytes(ring.size() - 1);
    for (size_t i = 1; i < ring.size(); ++i) {
        const int64_t dx = ring[i].first - ring[i - 1].first, dy = ring[i].second - ring[i - 1].second;
        const uint64_t magnitude = dx < 0 ? 0 - uint64_t(dx) : uint64_t(dx);
        list += uint_bytes((magnitude << 2) | (dx < 0 ? 2 : 0) | 1) + sint_bytes(dy);
    }
    return uint_bytes(21) + std::string(1, char(0x3B)) + uint_bytes(1) + uint_bytes(0) + list +
           sint_bytes(ring[0].first) + sint_bytes(ring[0].second);
}

TEST(ViewportStreamOasisCells, CellsReadAheadOpenAsOnOneThread) {
    using namespace oasis_bytes;
    OasisScratch scratch;
    // Every element kind, cells read again in order (names by number, properties, a reader's
    // warning), the builder's warning, both signatures.
    const std::string file = cells_file();
    scratch.write(file);
    const std::string one = scratch.opened(false);
    EXPECT_EQ(one.rfind("open 1 ", 0), 0u) << one.substr(0, 300);
    EXPECT_NE(one.find("fewer than three vertices"), std::string::npos) << one.substr(0, 300);
    EXPECT_NE(one.find(".qxvs "), std::string::npos) << one.substr(0, 300);
    EXPECT_EQ(scratch.opened(true), one);
    for (const uint32_t scheme : {1u, 2u}) {
        scratch.write(signed_file(file, scheme));
        EXPECT_EQ(scratch.opened(true), scratch.opened(false)) << "scheme " << scheme;
    }
    // A shape the scene cannot take, in a cell read ahead: named at its own record in its block.
    const std::vector<std::pair<int64_t, int64_t>> unmeshable = {{33490, 6010}, {31900, 4490}, {30970, 6050},
                                                                 {32440, 6460}, {30070, 4720}, {31150, 6920},
                                                                 {30060, 5570}, {30610, 7130}};
    const std::string failing = file.substr(0, file.size() - 256) + named_cell("G") +
                                cblock(rectangle(1, 0, 0) + oasis_polygon(unmeshable) + rectangle(1, 9, 9)) +
                                file.substr(file.size() - 256);
    scratch.write(failing);
    const std::string refused = scratch.opened(false);
    EXPECT_NE(refused.find("POLYGON record 21 at byte"), std::string::npos) << refused;
    EXPECT_NE(refused.find("(CBLOCK at byte"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Unable to triangulate viewport polygon."), std::string::npos) << refused;
    EXPECT_EQ(scratch.opened(true), refused);
}

TEST(ViewportStreamOasisCells, LargeCellsAmongCellsReadAheadOpenAsOnOneThread) {
    using namespace oasis_bytes;
    OasisScratch scratch;
    // Cells whose blocks inflate to more than a few of them may wait as events are read in order,
    // between cells read ahead; the last one's blocks together, not each, cross that size.
    std::string large, larger;
    for (int64_t i = 0; i < 9000; ++i) large += rectangle(1 + uint64_t(i % 3), 7 * i, i % 101);
    for (int64_t i = 0; i < 6000; ++i) larger += rectangle(2, 5 * i, i % 37);
    std::string cells;
    for (int k = 0; k < 6; ++k) {
        const std::string name(1, char('A' + k));
        cells += named_cell(name) + cblock(rectangle(1, k, k) + placement("Z", 10 * k, 0));
        if (k == 2) cells += named_cell("L") + cblock(large);
        if (k == 4) cells += named_cell("M") + cblock(larger) + cblock(larger);
    }
    cells += named_cell("Z") + cblock(rectangle(3, 0, 0, 4, 3));
    scratch.write(oasis_file(uint_bytes(0) + uint_bytes(1000), cells));
    const std::string one = scratch.opened(false);
    EXPECT_EQ(one.rfind("open 0 ", 0), 0u) << one.substr(0, 300);
    EXPECT_EQ(scratch.opened(true), one);
}

TEST(ViewportStreamOasisCells, DamagedCellsReadAheadFailAsOnOneThread) {
    using namespace oasis_bytes;
    OasisScratch scratch;
    const std::string file = cells_file();
    for (size_t size = 0; size < file.size(); size += 7) {
        scratch.write(file.substr(0, size));
        ASSERT_EQ(scratch.opened(true), scratch.opened(false)) << "cut at " << size;
    }
    for (size_t at = 13; at < file.size(); at += 5) {
        std::string damaged = file;
        damaged[at] = char(damaged[at] ^ (at % 2 ? 0x01 : 0x80));
        scratch.write(damaged);
        ASSERT_EQ(scratch.opened(true), scratch.opened(false)) << "byte " << at;
    }
}

}  // namespace test_viewport_stream
