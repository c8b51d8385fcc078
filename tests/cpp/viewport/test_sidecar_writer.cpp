/*
 * Writes viewport scenes to a sidecar file, reads the bytes back and checks them field by field.
 * One fixture feeds the same small hierarchy to two builders: the writer gets the streamed builder
 * together with its scene, and the scene held in memory is the reference for the decoded sections.
 * Larger scenes then test where geometry chunks split, and damaged ones test that a failed write
 * leaves the old target in place. The last tests compare the integer bin calculation of the grid
 * with hand-worked values and with a binary128 quotient. The fixture changes the global
 * configuration, so a guard restores it afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "viewport/cache/sidecar_file.h"
#include "viewport/cache/sidecar_writer.h"
#include "viewport/stream/scene_builder.h"

namespace test_sidecar_writer {

using namespace velt;
using velt::layout::detail::Layer;
using velt::layout::detail::PointList;
using velt::layout::detail::Repetition;

// The member initialisers save the global grid and tolerance at construction, and the destructor
// puts them back. The guard must therefore exist before a test changes either value.
struct GridGuard {
    int64_t grid = config.grid;
    int64_t tolerance = config.tolerance;
    ~GridGuard() {
        config.grid = grid;
        config.tolerance = tolerance;
    }
};

// A fresh directory under the temporary directory, removed with everything in it.
struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory() {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/sidecar_writer_XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~ScratchDirectory() {
        // With an error code, a failed removal is reported through the argument and not thrown
        // from the destructor.
        std::error_code code;
        std::filesystem::remove_all(path, code);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path)) out.push_back(entry.path().filename());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with a list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Kind 1 is the lattice form. Three columns stepping by (30, 0) and two rows stepping by (0, 40)
// give six elements, the farthest at (60, 40).
Repetition sidecar_lattice(uint32_t columns, uint32_t rows, IntVec2 column_step, IntVec2 row_step) {
    Repetition r;
    r.kind = 1;
    r.count_a = columns;
    r.count_b = rows;
    r.step_a = column_step;
    r.step_b = row_step;
    return r;
}

// A polygon of 2 + `teeth` + 1 vertices with a toothed top edge, from x0 on.
PointList comb(int64_t x0, int64_t teeth) {
    // The two bottom corners come first, then the top edge from right to left, with y = 15 at odd
    // i and 10 at even i. comb(0, 2) gives (0,0), (4,0), (4,10), (2,15), (0,10).
    PointList points{{x0, 0}, {x0 + 2 * teeth, 0}};
    for (int64_t i = teeth; i >= 0; --i) points.push_back({x0 + 2 * i, 10 + (i % 2) * 5});
    return points;
}

// Feeds one small hierarchy into a builder: polygons, implicit rectangles on two layers, a
// repeated square (a builder-made cell), a lattice and an explicit-offset placement, a label;
// `large_polygons` polygons whose staged records are larger than one read of the sidecar writer,
// between squares.
void feed(ViewportSceneBuilder& builder, uint64_t extra_squares = 0, uint64_t large_polygons = 0) {
    // Equal arguments give two builders the same input in the same order, which the
    // record-by-record comparison relies on. A failed ASSERT only returns early from this void
    // function, so callers learn of it from the recorded test failure and not from a result.
    layout::ExactRational scale{1, 1};
    builder.set_units(scale);
    // TOP is begun first because the tests take cell 0 to be TOP.
    const uint64_t top = builder.begin_cell("TOP");
    const uint64_t leaf = builder.begin_cell("LEAF");
    auto square = [&](uint64_t cell, Layer layer, int64_t x, int64_t y, int64_t side, const Repetition& r = {}) {
        PointList points{{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
        // A failed ASSERT here leaves the lambda only; feed carries on with its next call.
        ASSERT_TRUE(builder.polygon(cell, false, layer, points, r, nullptr, uint64_t(x + 1)));
    };
    PointList l_shape{{0, 0}, {30, 0}, {30, 10}, {10, 10}, {10, 30}, {0, 30}};
    ASSERT_TRUE(builder.polygon(leaf, false, {2, 3}, l_shape, {}, nullptr, 99));
    square(leaf, {1, 0}, 40, 0, 10);
    PointList triangle{{0, 50}, {20, 50}, {10, 70}};
    ASSERT_TRUE(builder.polygon(leaf, false, {1, 0}, triangle, {}, nullptr, 5));
    for (uint64_t k = 0; k < extra_squares; ++k) {
        // Rows of 20 squares with a pitch of 20 and a side of 10, so neighbours stay apart. Square
        // 25 lands at (100, 20).
        square(top, {4, 0}, int64_t(k % 20) * 20, int64_t(k / 20) * 20, 10);
        // Large polygons follow squares 7, 57, 107 and so on, so three of them need at least 108
        // extra squares; with fewer, some are silently left out.
        if (k % 50 == 7 && k / 50 < large_polygons) {
            // The first comb has 9,007 teeth and 9,010 vertices, and is 18,014 wide. Starts 40,000
            // apart keep the combs from overlapping.
            PointList large = comb(-40000 * int64_t(k / 50 + 1), 9000 + int64_t(k));
            ASSERT_TRUE(builder.polygon(top, false, {4, 0}, large, {}, nullptr, k));
        }
    }
    square(top, {1, 0}, 0, 0, 1000);
    // The repetition puts this square in a cell of its own. Without extras the scene thus has
    // three cells and five geometry records: three in LEAF, the large square in TOP and this one.
    square(top, {2, 3}, 500, 500, 10, sidecar_lattice(3, 2, {30, 0}, {0, 40}));
    layout::detail::Placement lattice;
    lattice.cell = top;
    lattice.name = "LEAF";
    lattice.origin = {100, 100};
    lattice.repetition = sidecar_lattice(2, 2, {200, 0}, {0, 200});
    ASSERT_TRUE(builder.placement(std::move(lattice)));
    layout::detail::Placement listed;
    listed.cell = top;
    listed.name = "LEAF";
    listed.origin = {-300, 0};
    // Kind 2 takes its elements from the offset list, each added to the origin: (-300, 0), (-250,
    // 7) and (-320, 90).
    listed.repetition.kind = 2;
    listed.repetition.offsets = {{0, 0}, {50, 7}, {-20, 90}};
    ASSERT_TRUE(builder.placement(std::move(listed)));
    PointList at{{5, 5}};
    ASSERT_TRUE(builder.text(top, {7, 1}, at, "hello", 0, false, {}, 0.0, 1.0, nullptr, 11));
}

// Assembles a little-endian integer from its highest byte down, whatever the byte order of the
// host. The bytes 10 27 with width 2 give 0x2710, which is 10,000. The caller must make sure that
// width bytes are there.
uint64_t le(const uint8_t* p, int width = 8) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A streamed scene written as a sidecar, and the same source materialised in memory.
struct Written {
    // Declared first, the guard saves the settings before the constructor body changes them and
    // restores them after the builders and scenes are gone.
    GridGuard guard;
    // The builders are constructed from this handler, so it has to be declared before them.
    ErrorHandler error;
    ViewportSceneBuilder streamed{error, nullptr, std::nullopt};
    ViewportSceneBuilder materialised{error, nullptr, std::nullopt};
    std::shared_ptr<ViewportScene> scene;
    std::shared_ptr<ViewportScene> expected;
    ViewportSourceIdentity identity{"/data/chip.gds", 1234, -77};

    explicit Written(uint64_t extra_squares = 0, bool with_expected = true, uint64_t large_polygons = 0) {
        config.grid = 1;
        feed(streamed, extra_squares, large_polygons);
        // The streamed scene still depends on its builder's staging files, so tests pass both to
        // the writer and keep the builder alive until then.
        scene = streamed.build_scene(false);
        // Tests that need no reference skip the second feed, which would double the work for
        // scenes of over 100,000 records.
        if (!with_expected) return;
        feed(materialised, extra_squares, large_polygons);
        expected = materialised.build_scene(true);
    }
};

class SidecarWriterContents : public testing::TestWithParam<uint64_t> {};

// 200 more records give the top cell a grid of several buckets; its large square overflows. The
// parameter adds polygons whose records each take more than one read of the staging files.
TEST_P(SidecarWriterContents, WrittenFileMatchesTheMaterialisedScene) {
    Written w(200, true, GetParam());
    ASSERT_TRUE(w.scene && w.expected) << w.error.message;
    const ViewportScene& e = *w.expected;
    // These two checks guard the fixture: with one bucket or an empty overflow list, the grid
    // comparison below would prove little.
    ASSERT_GT(e.cell_grids[0].bucket_count, 1u);
    ASSERT_NE(e.cell_grids[0].overflow_head, -1);
    ScratchDirectory dir;
    const auto target = dir.path / "abc.qxvs";
    ASSERT_TRUE(write_viewport_sidecar(w.streamed, target, *w.scene, w.identity, std::string("TOP"), 42));
    // The target is the sole entry, so no temporary file is left beside it.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"abc.qxvs"});
    const std::vector<uint8_t> file = read_bytes(target);
    SidecarSections sections;
    ASSERT_TRUE(read_sidecar_sections(file.data(), file.size(), sections));
    // The digest at byte 32 covers the header from byte 40 on and the sections. Its own eight
    // bytes lie outside that range, since a digest cannot include itself.
    EXPECT_EQ(le(file.data() + 32), sidecar_file_digest(file.data() + 40, sections));

    // Source section.
    SidecarCursor source{sections[0].data, sections[0].size};
    std::string path, requested, top_name;
    uint64_t size = 0, modified = 0, flag = 0, key = 0;
    // The fields have no labels, so they must be read in stored order. The && chain keeps that
    // order and stops at the first failed read.
    ASSERT_TRUE(source.read_string(path) && source.read_u64(size) && source.read_u64(modified) &&
                source.read_u64(flag) && source.read_string(requested) && source.read_string(top_name) &&
                source.read_u64(key));
    EXPECT_EQ(source.remaining(), 0u);
    EXPECT_EQ(path, w.identity.path);
    // The modification time is read as an unsigned word; casting it back to signed recovers the
    // negative value.
    EXPECT_EQ(int64_t(modified), -77);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(requested, "TOP");
    EXPECT_EQ(top_name, "TOP");
    EXPECT_EQ(key, 42u);

    // Geometry records equal the materialised ones; flags count the implicit rectangles before.
    ASSERT_EQ(sections[4].size, e.geometry_count() * 144);
    // Counts the rectangles passed so far. For a rectangle followed by two polygons, flags >> 1
    // must be 0, 1 and 1.
    uint64_t implicit = 0;
    std::vector<uint64_t> stored_coordinates, stored_ring_ends, stored_triangles;
    for (uint64_t i = 0; i < e.geometry_count(); ++i) {
        ViewportGeometry g;
        uint32_t flags = 0;
        ASSERT_TRUE(decode_geometry_record(sections[4].data + 144 * i, g, flags));
        const ViewportGeometry x = e.geometry(i);
        EXPECT_EQ(flags >> 1, implicit);
        EXPECT_EQ(g.implicit_rectangle, x.implicit_rectangle);
        EXPECT_EQ(g.bounds, x.bounds);
        EXPECT_EQ(g.layer, x.layer);
        EXPECT_EQ(g.reserved, x.reserved);
        // Coordinate ranges must match for implicit rectangles too, although the file stores no
        // coordinates for them. Their numbering therefore has gaps compared with the stored data.
        EXPECT_EQ(g.coordinate_range.first, x.coordinate_range.first);
        EXPECT_EQ(g.coordinate_range.count, x.coordinate_range.count);
        EXPECT_EQ(g.triangle_range.first, x.triangle_range.first);
        EXPECT_EQ(g.edge_range.count, x.edge_range.count);
        if (x.implicit_rectangle) {
            EXPECT_EQ(g.rectangle_code, x.rectangle_code);
            ++implicit;
            continue;
        }
        for (uint64_t k = 0; k < x.coordinate_range.count; ++k) {
            const IntVec2 p = e.coordinate(x.coordinate_range.first + k);
            // Casting to unsigned keeps the two's complement bits, so negative coordinates compare
            // equal to the raw words of the file.
            stored_coordinates.push_back(uint64_t(p.x()));
            stored_coordinates.push_back(uint64_t(p.y()));
        }
        // The fixture's polygons have no holes, so each stored polygon adds one ring end, in the
        // numbering that also counts rectangle corners.
        stored_ring_ends.push_back(x.coordinate_range.first + x.coordinate_range.count);
        for (uint64_t k = 0; k < x.triangle_range.count; ++k)
            for (uint64_t v : e.triangle(x.triangle_range.first + k)) stored_triangles.push_back(v);
    }
    // Splits a section into 8-byte words; a tail shorter than a word is ignored.
    auto words = [](const SidecarSection& s) {
        std::vector<uint64_t> out;
        for (uint64_t k = 0; k + 8 <= s.size; k += 8) out.push_back(le(s.data + k));
        return out;
    };
    EXPECT_EQ(words(sections[8]), stored_coordinates);
    EXPECT_EQ(words(sections[9]), stored_ring_ends);
    EXPECT_EQ(words(sections[11]), stored_triangles);

    // Placements and repetition offsets.
    ASSERT_EQ(sections[5].size, e.placement_count() * 160);
    for (uint64_t p = 0; p < e.placement_count(); ++p) {
        ViewportPlacement placement;
        ASSERT_TRUE(decode_placement_record(sections[5].data + 160 * p, placement));
        EXPECT_EQ(placement.child_cell, e.placement(p).child_cell);
        EXPECT_EQ(placement.offsets_count, e.placement(p).offsets_count);
        EXPECT_EQ(placement.column_step, e.placement(p).column_step);
    }
    // An offset takes 16 bytes, two 64-bit values.
    EXPECT_EQ(sections[13].size, 16 * e.repetition_offset_count());

    // Grid: the same buckets and lists as the in-memory grid.
    std::vector<uint64_t> grid;
    // The section holds the bucket heads first and then the nodes as pairs of geometry and next.
    // An end mark of -1 becomes a word of all ones.
    for (int64_t head : e.grid_bucket_heads) grid.push_back(uint64_t(head));
    for (const ViewportGridNode& node : e.grid_nodes) {
        grid.push_back(node.geometry);
        grid.push_back(uint64_t(node.next));
    }
    EXPECT_EQ(words(sections[14]), grid);

    // Index: counts, per-cell records and chunk digests.
    const uint8_t* index = sections[15].data;
    ASSERT_EQ(std::memcmp(index, "QXVM", 4), 0);
    // The index is a 176-byte header, 136 bytes per cell, the cell lists as 8-byte words and 144
    // bytes per chunk. These three counts locate each part, and the size check below confirms the
    // sum.
    const uint64_t chunks = le(index + 24), cells = le(index + 32), lists = le(index + 40);
    EXPECT_EQ(cells, e.cells.size());
    EXPECT_EQ(le(index + 48), e.geometry_count());
    EXPECT_EQ(le(index + 64), e.coordinate_count());
    // Byte 64 counts coordinates with those of implicit rectangles, byte 72 just the ones stored
    // in the file.
    EXPECT_EQ(le(index + 72), stored_coordinates.size() / 2);
    EXPECT_EQ(le(index + 112), e.triangle_count());
    EXPECT_EQ(le(index + 168), implicit);
    ASSERT_EQ(sections[15].size, 176 + 136 * cells + 8 * lists + 144 * chunks);
    for (uint64_t c = 0; c < cells; ++c) {
        const uint8_t* record = index + 176 + 136 * c;
        const ViewportCellGrid& g = e.cell_grids[c];
        EXPECT_EQ(le(record + 88, 4), g.columns);
        EXPECT_EQ(le(record + 92, 4), g.rows);
        EXPECT_EQ(le(record + 104), g.bucket_count);
        EXPECT_EQ(int64_t(le(record + 128)), g.overflow_head);
        EXPECT_EQ(le(record + 80), e.cell_layers[c].size());
        // The cell's triangle count is not kept in the reference scene, so it is summed over the
        // cell's records.
        uint64_t triangles = 0;
        for (uint64_t k = 0; k < e.cells[c].geometry_range.count; ++k)
            triangles += e.geometry(e.cells[c].geometry_range.first + k).triangle_range.count;
        EXPECT_EQ(le(record + 48), triangles);
    }
    // Ranks: TOP 0, the builder-made cell and LEAF 1.
    EXPECT_EQ(le(index + 176 + 40), 0u);
    // A placed cell ranks one above its parent here, and both of these are placed directly by TOP.
    for (uint64_t c = 1; c < cells; ++c) EXPECT_EQ(le(index + 176 + 136 * c + 40), 1u);
    const uint8_t* table = index + 176 + 136 * cells + 8 * lists;
    uint64_t previous_section = 0;
    for (uint64_t k = 0; k < chunks; ++k) {
        const uint8_t* record = table + 144 * k;
        const uint32_t section = uint32_t(le(record, 4));
        // Chunks are grouped by section in rising order, so a section's chunks are adjacent in the
        // table.
        EXPECT_GE(section, previous_section);
        previous_section = section;
        const uint64_t offset = le(record + 8), length = le(record + 16);
        // Section ids count from one and the array from zero. This must be an ASSERT, since the
        // digest below would otherwise read past the section.
        ASSERT_LE(offset + length, sections[section - 1].size);
        EXPECT_EQ(le(record + 136), viewport_fnv1a(sections[section - 1].data + offset, length)) << section;
        if (section == SidecarPlacements) {
            EXPECT_EQ(le(record + 40), 0u);
            // A few hundred records fit one chunk, so the chunk's totals equal those of the whole
            // scene. Byte 88 counts offsets in a placement chunk but implicit rectangles in a
            // geometry chunk.
            EXPECT_EQ(le(record + 88), e.repetition_offset_count());
        }
        if (section == SidecarGeometry) {
            EXPECT_EQ(le(record + 88), implicit);
            EXPECT_EQ(le(record + 96), e.coordinate_count());
        }
    }
}

// Runs the test without large polygons and with three, which follow squares 7, 57 and 107.
INSTANTIATE_TEST_SUITE_P(LargeRecords, SidecarWriterContents, testing::Values(0, 3));

// The sidecar of a scene with `records` geometry records (the fixture's five among them): its
// sections and the first of its chunk records.
struct WrittenChunks {
    // At least five records must be asked for, because the subtraction is unsigned and would wrap.
    // Any failure returns early and leaves table null, which the tests check first.
    explicit WrittenChunks(uint64_t records) : w(records - 5, false) {
        if (!w.scene) return;
        // The directory is removed when the constructor ends; the bytes stay in file, which
        // sections and table point into, so file must not change afterwards.
        ScratchDirectory dir;
        const auto target = dir.path / "chunks.qxvs";
        if (!write_viewport_sidecar(w.streamed, target, *w.scene, w.identity, std::nullopt, 1)) return;
        file = read_bytes(target);
        if (!read_sidecar_sections(file.data(), file.size(), sections)) return;
        const uint8_t* index = sections[15].data;
        const uint64_t cells = le(index + 32), lists = le(index + 40);
        table = index + 176 + 136 * cells + 8 * lists;
    }
    Written w;
    std::vector<uint8_t> file;
    SidecarSections sections;
    const uint8_t* table = nullptr;
};

TEST(SidecarWriter, GeometryChunksSplitAfterFullChunks) {
    // 29,127 records fill one chunk; one more starts a second at byte 29,127 x 144.
    WrittenChunks written(29128);
    ASSERT_NE(written.table, nullptr) << written.w.error.message;
    const Written& w = written.w;
    // Confirms that the fixture adds exactly five records; otherwise the chunk boundary would not
    // be where the test expects it.
    uint64_t geometry = w.scene->cells[0].geometry_range.count + w.scene->cells[1].geometry_range.count +
                        w.scene->cells[2].geometry_range.count;
    ASSERT_EQ(geometry, 29128u);
    const uint8_t* table = written.table;
    const SidecarSections& sections = written.sections;
    ASSERT_EQ(le(table, 4), uint64_t(SidecarGeometry));
    EXPECT_EQ(le(table + 32), 29127u);
    ASSERT_EQ(le(table + 144, 4), uint64_t(SidecarGeometry));
    // 29,127 records of 144 bytes are 4,194,288 bytes, 16 short of 4 MiB, so one more record would
    // pass that size.
    EXPECT_EQ(le(table + 144 + 8), 4194288u);
    EXPECT_EQ(le(table + 144 + 24), 29127u);
    EXPECT_EQ(le(table + 144 + 32), 1u);
    EXPECT_EQ(le(table + 144 + 136), viewport_fnv1a(sections[4].data + 4194288, 144));
}

// Geometry chunks are written by several threads taking turns; the chunk table lists them in file
// order, each with its own entries, bytes and digest.
TEST(SidecarWriter, GeometryChunksListedInFileOrder) {
    constexpr uint64_t per_chunk = 29127, chunks = 5;
    // Four full chunks and one record: 116,509 records in all.
    WrittenChunks written(per_chunk * (chunks - 1) + 1);
    ASSERT_NE(written.table, nullptr) << written.w.error.message;
    const uint8_t* table = written.table;
    const SidecarSections& sections = written.sections;
    for (uint64_t k = 0; k < chunks; ++k, table += 144) {
        ASSERT_EQ(le(table, 4), uint64_t(SidecarGeometry)) << k;
        // The last chunk holds the single record left over, at byte 16,777,152.
        const uint64_t entries = k + 1 < chunks ? per_chunk : 1;
        EXPECT_EQ(le(table + 8), 144 * per_chunk * k) << k;
        EXPECT_EQ(le(table + 16), 144 * entries) << k;
        EXPECT_EQ(le(table + 24), per_chunk * k) << k;
        EXPECT_EQ(le(table + 32), entries) << k;
        EXPECT_EQ(le(table + 136), viewport_fnv1a(sections[4].data + 144 * per_chunk * k, 144 * entries)) << k;
    }
    // The loop has moved table to the sixth record, which belongs to another section, so there are
    // exactly five geometry chunks. The fixture's placements ensure that a sixth record exists.
    EXPECT_NE(le(table, 4), uint64_t(SidecarGeometry));
}

// A cell with just a label must still get its record in the index, with an empty grid.
TEST(SidecarWriter, CellWithoutGeometryHasNoBulkData) {
    ErrorHandler error;
    ViewportSceneBuilder builder{error, nullptr, std::nullopt};
    layout::ExactRational scale{1, 1};
    builder.set_units(scale);
    const uint64_t top = builder.begin_cell("ONLY");
    PointList at{{5, 5}};
    ASSERT_TRUE(builder.text(top, {7, 1}, at, "note", 0, false, {}, 0.0, 1.0, nullptr, 0));
    auto scene = builder.build_scene(false);
    ASSERT_TRUE(scene) << error.message;
    ScratchDirectory dir;
    const auto target = dir.path / "empty.qxvs";
    ASSERT_TRUE(write_viewport_sidecar(builder, target, *scene, {"/a.gds", 1, 2}, std::nullopt, 1));
    const std::vector<uint8_t> file = read_bytes(target);
    SidecarSections sections;
    ASSERT_TRUE(read_sidecar_sections(file.data(), file.size(), sections));
    // These are section ids, hence the subtraction.
    for (int k : {5, 6, 9, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(sections[k - 1].size, 0u) << k;
    const uint8_t* index = sections[15].data;
    EXPECT_EQ(le(index + 24), 0u);  // no chunks
    // The header and one cell record, with no cell lists and no chunks.
    ASSERT_EQ(sections[15].size, 176u + 136u);
    const uint8_t* grid = index + 176 + 88;
    // The OR is zero only if all six grid fields are zero, so one check covers them. The list head
    // after them is -1, because 0 would name a node.
    EXPECT_EQ(le(grid, 4) | le(grid + 4, 4) | le(grid + 8) | le(grid + 16) | le(grid + 24) | le(grid + 32), 0u);
    EXPECT_EQ(int64_t(le(grid + 40)), -1);
}

TEST(SidecarWriter, FailuresLeaveNothingAndTheTargetUntouched) {
    struct Case {
        const char* name;
        std::function<void(Written&)> damage;
    };
    const std::vector<Case> cases = {
        // A cell placing itself: no rank order exists.
        {"cycle",
         [](Written& w) { w.scene->placement_records[0].child_cell = w.scene->placement_records[0].parent_cell; }},
        {"child out of range", [](Written& w) { w.scene->placement_records[0].child_cell = 99; }},
        {"unknown layer", [](Written& w) { w.streamed.layer_index_map.clear(); }},
        {"truncated staging", [](Written& w) {
             // Buffered bytes are flushed first, since a later flush could make the file longer
             // again after the cut to 50 bytes.
             FILE* file = w.streamed.staging_files[0][0]->file;
             ASSERT_EQ(std::fflush(file), 0);
             ASSERT_EQ(ftruncate(fileno(file), 50), 0);
         }},
    };
    for (const Case& c : cases) {
        // Damage is permanent, so each case builds its own scene.
        Written w;
        ASSERT_TRUE(w.scene) << w.error.message;
        c.damage(w);
        ScratchDirectory dir;
        const auto target = dir.path / "t.qxvs";
        // The temporary stream closes at the end of the statement, so the three bytes are on disk
        // before the writer runs.
        std::ofstream(target) << "old";
        EXPECT_FALSE(write_viewport_sidecar(w.streamed, target, *w.scene, w.identity, std::nullopt, 1)) << c.name;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"t.qxvs"}) << c.name;
        EXPECT_EQ(read_bytes(target).size(), 3u) << c.name;
    }
}

TEST(SidecarWriter, PublishedFileIsPrivate) {
    Written w;
    ASSERT_TRUE(w.scene) << w.error.message;
    ScratchDirectory dir;
    const auto target = dir.path / "s.qxvs";
    ASSERT_TRUE(write_viewport_sidecar(w.streamed, target, *w.scene, w.identity, std::nullopt, 1));
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"s.qxvs"});
}

TEST(SidecarWriter, GridBinIndexClampsAndTruncates) {
    struct Case {
        int64_t v, lo, hi;
        uint32_t count, expected;
    };
    // With four bins over 0 to 100, 24 gives 0.96 and so bin 0, and 25 gives bin 1. 100 gives 4,
    // which is clamped to 3. The full 64-bit cases need a width that no signed 64-bit integer
    // holds.
    const Case cases[] = {{-5, 0, 100, 4, 0},  {0, 0, 100, 4, 0},   {24, 0, 100, 4, 0},
                          {25, 0, 100, 4, 1},  {99, 0, 100, 4, 3},  {100, 0, 100, 4, 3},
                          {500, 0, 100, 4, 3}, {INT64_MAX, INT64_MIN, INT64_MAX, 1000, 999},
                          {0, INT64_MIN, INT64_MAX, 2, 1}};
    for (const Case& c : cases) EXPECT_EQ(grid_bin_index(c.v, c.lo, c.hi, c.count), c.expected) << c.v;
}

// The bin of the quotient taken in binary128, the definition the faster integer form must match.
uint32_t binary128_bin(int64_t v, int64_t lo, int64_t hi, uint32_t count) {
    if (count == 0) return 0;
    // Both differences are taken in 128 bits, so they cannot overflow, and binary128 represents
    // them exactly; rounding starts with the division.
    const __float128 t = __float128(__int128(v) - lo) / __float128(__int128(hi) - lo);
    // Written as a negation so that NaN, from 0 / 0 when v, lo and hi are equal, also gives bin 0.
    if (!(t > 0)) return 0;
    if (t >= 1) return count - 1;
    const __float128 scaled = __float128(count) * t;
    // The comparison before the cast keeps a product that rounds up from passing the last bin.
    return scaled >= __float128(count - 1) ? count - 1 : uint32_t(scaled);
}

TEST(SidecarWriter, GridBinIndexEqualsTheBinary128Quotient) {
    // A fixed seed makes a failing case repeatable.
    std::mt19937_64 random(7);
    const int64_t spans[] = {1, 3, 7, 100, 999983, int64_t(1) << 40, INT64_MAX};
    const uint32_t counts[] = {1, 2, 3, 7, 64, 1000, 65535, UINT32_MAX};
    for (int64_t span : spans)
        for (uint32_t count : counts)
            for (int k = 0; k < 200; ++k) {
                // lo is never above zero, so adding the largest span, INT64_MAX, cannot overflow.
                // Every third round moves the range far into the negative numbers.
                const int64_t lo = int64_t(random() % 2001) - 2000 - (k % 3 == 0 ? INT64_MAX / 2 : 0);
                const int64_t hi = lo + span;
                // Points on the bin edges, just beside them, anywhere, and outside.
                const uint64_t edge = random() % (uint64_t(count) + 1);
                // The product needs up to 95 bits, hence 128-bit arithmetic. With span 100 and 3
                // bins, edge 1 lies at 33.3 and this gives lo + 33, so the neighbours tested below
                // fall on both sides of the edge.
                const __int128 on_edge = lo + __int128((unsigned __int128)edge * uint64_t(span) / count);
                const __int128 any = lo + __int128(random() % (uint64_t(span) + 1));
                for (__int128 v : {on_edge - 1, on_edge, on_edge + 1, any, __int128(lo) - 1, __int128(hi) + 1}) {
                    // hi + 1 can leave the 64-bit range, for example when lo is 0 and the span is
                    // INT64_MAX.
                    if (v < INT64_MIN || v > INT64_MAX) continue;
                    ASSERT_EQ(grid_bin_index(int64_t(v), lo, hi, count), binary128_bin(int64_t(v), lo, hi, count))
                        << int64_t(v) << " in [" << lo << ", " << hi << "] of " << count;
                }
            }
    // Empty and reversed ranges must agree as well. From 5 to 5, values below give bin 0 and
    // values above give bin 8; from 5 to -5, the value 0 is halfway and gives bin 4.
    for (int64_t v : {INT64_MIN, int64_t(-1), int64_t(0), int64_t(1), INT64_MAX}) {
        EXPECT_EQ(grid_bin_index(v, 5, 5, 9), binary128_bin(v, 5, 5, 9));
        EXPECT_EQ(grid_bin_index(v, 5, -5, 9), binary128_bin(v, 5, -5, 9));
    }
}

}  // namespace test_sidecar_writer
