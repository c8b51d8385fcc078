/*
 * Checks the binary assets packet built from hand-made viewport scenes, along with the text checks
 * and string table it uses. The tests build a scene from cells, placements and geometry records,
 * request the whole packet or one section, and read the result at fixed byte offsets. An empty
 * byte vector means failure, and the error handler tells a reported failure from a silent one. A
 * cell's geometry slot decides whether it is resident, so tests of resident cells assign slots
 * before the request, while those of nonresident edges leave them unassigned.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "viewport/packets/assets_packet.h"
#include "viewport/scene/viewport_scene.h"
#include "viewport_test_support.h"

namespace test_viewport_assets {

using namespace velt;
using viewport_test::add_cell;
using viewport_test::place;

// memcpy is used because packet fields need not be aligned; the double at byte 28, for one, is
// not. There is no range check here or in the two readers below, so tests check the size first.
uint32_t u32_at(const std::vector<uint8_t>& b, uint64_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
float f32_at(const std::vector<uint8_t>& b, uint64_t at) {
    float v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
double f64_at(const std::vector<uint8_t>& b, uint64_t at) {
    double v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// The body of section `id` of a viewer packet.
std::vector<uint8_t> section_of(const std::vector<uint8_t>& packet, uint32_t id) {
    // The directory starts at byte 32 with 24 bytes per entry: the id at 0, the offset at 8 and
    // the length at 16. Offsets count from the start of the packet. A missing section and an empty
    // one both come back empty.
    const uint32_t count = u32_at(packet, 12);
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t entry = 32 + 24 * uint64_t(k);
        if (u32_at(packet, entry) != id) continue;
        uint64_t offset, length;
        std::memcpy(&offset, packet.data() + entry + 8, 8);
        std::memcpy(&length, packet.data() + entry + 16, 8);
        return {packet.begin() + int64_t(offset), packet.begin() + int64_t(offset + length)};
    }
    return {};
}

ViewportLayer layer_of(uint32_t number, uint32_t datatype, std::array<uint8_t, 4> colour) {
    ViewportLayer layer;
    layer.layer = number;
    layer.datatype = datatype;
    layer.color = colour;
    return layer;
}

// Appends a geometry record of cell `cell` on `layer` with `edges` edges between the two given
// mesh vertices (database units).
void add_edges(ViewportScene& scene, uint64_t cell, uint64_t layer, uint64_t edges, RealVec2 a = {0, 0},
               RealVec2 b = {100000, 0}) {
    // Each call adds its own pair of vertices, and all its edges join that same pair. A count of
    // zero still adds a record, with an empty edge range.
    ViewportGeometry g;
    g.cell = cell;
    g.layer = layer;
    g.edge_range = {scene.edges.size(), edges};
    const uint64_t first = scene.mesh_vertices.size();
    scene.mesh_vertices.push_back(a);
    scene.mesh_vertices.push_back(b);
    for (uint64_t k = 0; k < edges; ++k) scene.edges.push_back({first, first + 1});
    ViewportCell& c = scene.cells[cell];
    // A cell's records form one contiguous range, so the records of one cell must be added before
    // those of the next. The start is set by the first record alone.
    if (c.geometry_range.count == 0) c.geometry_range.first = scene.geometry_records.size();
    ++c.geometry_range.count;
    scene.geometry_records.push_back(g);
}

TEST(ViewportAssets, Utf8CheckAndReplacement) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        bool valid;
        std::string replaced;
    };
    const std::vector<Case> cases = {
        {"", true, ""},
        {"abc", true, "abc"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"\xC0\x80", false, fffd + fffd},                       // overlong NUL
        {"\xE0\x9F\xBF", false, fffd + fffd + fffd},            // overlong three-byte form
        {"\xED\xA0\x80", false, fffd + fffd + fffd},            // surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"caf\xE9", false, "caf" + fffd},                       // Latin-1
        {"a\xE2\x82", false, "a" + fffd},                       // cut short
        {"\x80x\xF8", false, fffd + "x" + fffd},
    };
    // A cut-off but so far valid prefix, as in E2 82, gives one replacement character. E0 9F can
    // begin no valid sequence, so each of its bytes is replaced separately.
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(replace_invalid_utf8(c.text), c.replaced) << c.text;
        EXPECT_TRUE(is_valid_utf8(c.replaced));
    }
}

TEST(ViewportAssets, StringTableInternsOnceAndRefusesBadText) {
    OverlayStringTable table;
    ErrorHandler error;
    EXPECT_TRUE(table.intern("b", error));
    EXPECT_TRUE(table.intern("a", error));
    EXPECT_TRUE(table.intern("b", error));
    // Indices follow the order of first interning, not the alphabet. The second "b" succeeds
    // without adding an entry.
    EXPECT_EQ(table.index("b"), 0u);
    EXPECT_EQ(table.index("a"), 1u);
    EXPECT_FALSE(table.intern("\xED\xA0\x80", error));
    EXPECT_EQ(error.message, "Viewport overlay string is not valid UTF-8.");
    // The refused text leaves the table as it was: two strings of one byte each.
    EXPECT_EQ(table.strings().size(), 2u);
    EXPECT_EQ(table.byte_total(), 2u);
}

// A scene with one resident cell whose records on layers A, A, B, A carry no triangles or edges.
TEST(ViewportAssets, RunsSplitAtLayerChangesAndGenerationIsEchoed) {
    // Layers are referred to by their index in scene.layers, so record 2 moves to the second layer
    // and the order becomes A, A, B, A. Adjacent equal layers join, which gives three runs, with A
    // listed twice.
    ViewportScene scene;
    scene.layers = {layer_of(1, 0, {255, 0, 51, 255}), layer_of(2, 7, {0, 0, 0, 255})};
    add_cell(scene, {{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}});
    scene.geometry_records[2].layer = 1;
    // Slots are assigned once the records are in place and before the packet is requested.
    scene.assign_geometry_slots();
    ErrorHandler error;
    const std::vector<uint8_t> packet = scene.assets(UINT64_MAX, error);
    ASSERT_FALSE(packet.empty()) << error.message;
    uint64_t generation;
    std::memcpy(&generation, packet.data() + 16, 8);
    EXPECT_EQ(generation, UINT64_MAX);
    const std::vector<uint8_t> meshes = section_of(packet, 1);
    // A 16-byte header, 68 bytes for the one mesh and 16 for each of the three runs, so the runs
    // start at byte 84.
    ASSERT_EQ(meshes.size(), 16u + 68 + 16 * 3);
    // One database unit is 1e-5 in the packet. The box from 0 to 10 has its centre at 5 units, and
    // its left side lies 5 units before that.
    EXPECT_EQ(f64_at(meshes, 28), 5e-5);                      // centre x
    EXPECT_EQ(f32_at(meshes, 28 + 16), float(-5e-5));         // box x0 relative to the centre
    EXPECT_EQ(u32_at(meshes, 28 + 32), 0x3F000000u);           // 0.5
    EXPECT_EQ(f32_at(meshes, 28 + 36), 1.0f);                  // red of layer A
    EXPECT_EQ(f32_at(meshes, 28 + 44), 51.0f / 255.0f);
    EXPECT_EQ(u32_at(meshes, 76), 3u);
    EXPECT_EQ(u32_at(meshes, 80), 3u);
    const uint32_t layers[3][2] = {{1, 0}, {2, 7}, {1, 0}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(u32_at(meshes, 84 + 16 * k), layers[k][0]);
        EXPECT_EQ(u32_at(meshes, 88 + 16 * k), layers[k][1]);
    }

    // A layer number that does not fit a signed field fails the request.
    scene.layers[1].datatype = 0x80000000u;
    // The failure discards the whole packet, not just the run on that layer.
    ErrorHandler negative;
    EXPECT_TRUE(scene.assets(0, negative).empty());
    EXPECT_EQ(negative.message, "Viewport layer exceeds the packet limit.");
}

TEST(ViewportAssets, EmptySceneGivesFixedSections) {
    ViewportScene scene;
    ErrorHandler error;
    const std::vector<uint8_t> packet = scene.assets(0, error);
    ASSERT_FALSE(packet.empty());
    // The mesh section of an empty scene is a header of zeros; the other sections keep their fixed
    // headers too.
    EXPECT_EQ(section_of(packet, 1), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(section_of(packet, 4).size(), 48u);
    EXPECT_EQ(section_of(packet, 6).size(), 40u);
    EXPECT_EQ(section_of(packet, 10).size(), 32u);
}

// Damaged in-memory scenes fail without a message (the binding then raises its fallback); a
// scene with a failure flag reports the validation failure.
TEST(ViewportAssets, DamagedScenesFailTheRequest) {
    ViewportScene layer_outside;
    layer_outside.layers = {layer_of(1, 0, {})};
    add_cell(layer_outside, {{0, 0, 10, 10}});
    layer_outside.geometry_records[0].layer = 5;
    layer_outside.assign_geometry_slots();
    ErrorHandler error;
    EXPECT_TRUE(layer_outside.assets(0, error).empty());
    // An empty result with the level still at None is the silent failure.
    EXPECT_EQ(error.level, ErrorHandler::None);
    // The same damage is now reported, because the scene carries a validation object.
    layer_outside.validation = std::make_shared<ViewportSceneValidation>();
    EXPECT_TRUE(layer_outside.assets(0, error).empty());
    EXPECT_EQ(error.message, "Viewport scene sidecar validation failed.");

    // An explicit element whose origin leaves the 64-bit range.
    ViewportScene far;
    far.layers = {layer_of(1, 0, {})};
    add_cell(far, {});
    add_cell(far, {});
    add_cell(far, {{0, 0, 1, 1}});
    place(far, 0, 1);
    // The leaf is placed in cell 1, not in cell 0, so this placement is part of a recipe in the
    // atlas. The reference is used before any further placement is added, since growth could move
    // the records.
    ViewportPlacement& p = place(far, 1, 2, {INT64_MAX - 1, 0});
    p.repetition_kind = 1;
    p.offsets_first = 0;
    p.offsets_count = 1;
    // INT64_MAX - 1 plus 10 overflows. The offset of -10 used further down gives INT64_MAX - 11,
    // which fits, so the origin alone is no error.
    far.repetition_offsets = {{10, 0}};
    far.assign_geometry_slots();
    ErrorHandler quiet;
    EXPECT_TRUE(build_atlas_section(far, quiet).empty());
    EXPECT_TRUE(far.assets(0, quiet).empty());
    EXPECT_EQ(quiet.level, ErrorHandler::None);
    far.repetition_offsets = {{-10, 0}};
    EXPECT_FALSE(far.assets(0, quiet).empty());
}

// Counts and fields that do not fit the packet fail the request with their own message.
TEST(ViewportAssets, LimitsFailWithTheirMessages) {
    struct Case {
        const char* message;
        std::function<void(ViewportScene&)> damage;
    };
    // One such record has 1,610,612,736 vertices, which is below 2^31; two together have
    // 3,221,225,472, which is above it. No triangle is stored in these scenes, so the request has
    // to fail on the counts alone.
    const uint64_t big = uint64_t(1) << 29;  // triangles; three vertices each
    const std::vector<Case> cases = {
        {"Viewport asset geometry exceeds the packet limit.",
         [](ViewportScene& s) { s.geometry_records[0].triangle_range.count = uint64_t(1) << 31; }},
        {"Viewport asset layer run exceeds the packet limit.",
         [&](ViewportScene& s) {
             // Both records are on the same layer and join into one run, so the run is too long
             // although neither record is.
             s.geometry_records[0].triangle_range.count = big;
             s.geometry_records[1].triangle_range.count = big;
         }},
        {"Viewport asset packet is too large.",
         [&](ViewportScene& s) {
             s.geometry_records[0].triangle_range.count = big;
             s.geometry_records[1].triangle_range.count = big;
             // On separate layers each run stays within its limit, and the total size of the
             // packet is what fails.
             s.geometry_records[1].layer = 1;
         }},
        {"Viewport overlay cell range exceeds the packet limit.",
         [](ViewportScene& s) { s.cells[0].port_range.first = uint64_t(1) << 32; }},
        {"Viewport connection definition ID exceeds the packet limit.",
         [](ViewportScene& s) {
             s.connections.emplace_back();
             s.connections[0].definition_id = uint64_t(1) << 32;
         }},
        {"Viewport atlas cell range exceeds the packet limit.",
         [](ViewportScene& s) { s.cells[0].geometry_slot = 0xFFFFFFFF; }},
    };
    for (const Case& c : cases) {
        ViewportScene scene;
        scene.layers = {layer_of(1, 0, {}), layer_of(2, 0, {})};
        add_cell(scene, {{0, 0, 1, 1}, {0, 0, 1, 1}});
        // The slot is set by hand to make the cell resident. The damage comes afterwards so that a
        // case can overwrite it.
        scene.cells[0].geometry_slot = 0;
        c.damage(scene);
        ErrorHandler error;
        EXPECT_TRUE(scene.assets(0, error).empty());
        EXPECT_EQ(error.message, c.message);
    }
}

// The placements of recipe cell 1 (all of leaf 2): explicit lists of the given sizes (0: a 3 x 2
// lattice), sharing one pool of offsets.
std::vector<uint8_t> atlas_of_lists(const std::vector<uint64_t>& sizes) {
    // Cell 0 places cell 1, which holds the placements under test, all of leaf cell 2.
    ViewportScene scene;
    scene.layers = {layer_of(1, 0, {})};
    add_cell(scene, {});
    add_cell(scene, {});
    add_cell(scene, {{0, 0, 1, 1}});
    place(scene, 0, 1);
    // Entry k is (k, -k), so an offset in the output shows which pool entry it came from. Lists
    // start at entry 7, and even the longest tested, 4,097 entries, ends within the 5,000.
    for (int k = 0; k < 5000; ++k) scene.repetition_offsets.push_back({k, -k});
    for (uint64_t size : sizes) {
        // The reference is good until the next call of place, which may move the records.
        ViewportPlacement& p = place(scene, 1, 2, {200000, 300000}, size == 0 ? 3 : 1, size == 0 ? 2 : 1, {10, 20});
        if (size == 0) continue;
        p.repetition_kind = 1;
        p.offsets_first = 7;
        p.offsets_count = size;
    }
    ErrorHandler error;
    std::vector<uint8_t> out = build_atlas_section(scene, error);
    EXPECT_FALSE(error.failed()) << error.message;
    return out;
}

TEST(ViewportAssets, AtlasIncludesExplicitListsWithinLimits) {
    struct Case {
        std::vector<uint64_t> sizes;
        std::vector<uint32_t> availability;
        uint32_t offsets;
    };
    // Availability 1 marks a placement whose elements are given and 2 a list left out. Sixteen
    // lists of 4,096 use up 65,536 offsets, so the seventeenth is left out. In the second case
    // 4,097 is too long for one list, yet the shorter list after it is still included.
    const std::vector<Case> cases = {
        {std::vector<uint64_t>(17, 4096), [] {
             std::vector<uint32_t> a(17, 1);
             a[16] = 2;
             return a;
         }(),
         65536},
        {{0, 4097, 10}, {1, 2, 1}, 10},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> atlas = atlas_of_lists(c.sizes);
        const uint64_t placements = c.sizes.size(), cells = 3;
        // A 40-byte header, 72 bytes per cell, 112 per placement and 16 per offset. The second
        // case gives 40 + 216 + 336 + 160 = 752.
        ASSERT_EQ(atlas.size(), 40 + 72 * cells + 112 * placements + 16 * uint64_t(c.offsets));
        EXPECT_EQ(u32_at(atlas, 8), c.offsets);
        const uint64_t first_placement = 40 + 72 * cells;
        EXPECT_EQ(u32_at(atlas, 40 + 72 + 52), uint32_t(placements));  // cell 1's recipe count
        EXPECT_EQ(atlas[40 + 72 + 44], 16);  // planned; no bounds, no geometry
        uint32_t first_offset = 0;
        for (uint64_t k = 0; k < c.sizes.size(); ++k) {
            const uint64_t at = first_placement + 112 * k;
            const bool lattice = c.sizes[k] == 0;
            EXPECT_EQ(u32_at(atlas, at + 8), c.availability[k]);
            EXPECT_EQ(u32_at(atlas, at + 12), first_offset);
            // Byte 16 counts the offsets written and byte 20 the length of the list in the scene.
            // They differ for a list left out: 0 against 4,097 in the second case.
            const uint32_t included = c.availability[k] == 1 && !lattice ? uint32_t(c.sizes[k]) : 0;
            EXPECT_EQ(u32_at(atlas, at + 16), included);
            EXPECT_EQ(u32_at(atlas, at + 20), uint32_t(c.sizes[k]));
            // Lists left out do not advance the position. In the first case the seventeenth
            // placement therefore starts at 65,536 with nothing included.
            first_offset += included;
            if (lattice) {
                EXPECT_EQ(u32_at(atlas, at + 24), 3u);
                EXPECT_EQ(u32_at(atlas, at + 28), 2u);
                // The origin's x of 200,000 units becomes 2.0, and the steps of 10 and 20 units
                // become 1e-4 and 2e-4.
                EXPECT_EQ(f64_at(atlas, at + 64), 2.0);
                EXPECT_EQ(f64_at(atlas, at + 80), 1e-4);
                EXPECT_EQ(f64_at(atlas, at + 104), 2e-4);
            }
        }
        // The first included offset is pool entry 7.
        const uint64_t offsets_at = 40 + 72 * cells + 112 * placements;
        EXPECT_EQ(f64_at(atlas, offsets_at), 7e-5);
        EXPECT_EQ(f64_at(atlas, offsets_at + 8), -7e-5);
    }
}

// Cells 1 to 16 are candidates sharing one pool of records, the last of which has an edge; cell 0
// (65,537 records) is passed over without touching the budget, so cell 16 is still considered and
// accepted. The next candidate that exceeds the budget left ends the scan: cell 18, which would
// fit, is not considered.
TEST(ViewportAssets, NonresidentScanBudget) {
    struct Case {
        uint64_t last_count;  // records of cell 16
        uint64_t next_count;  // records of cell 17, which exceeds what is left
    };
    // Cells 1 to 15 use 15 x 65,536 = 983,040 records. With 65,536 more the total is exactly 2^20
    // and a single record is too many. With 65,535 one is left, so cell 17 with two records ends
    // the scan although cell 18 has just one.
    for (const Case& c : {Case{65536, 1}, Case{65535, 2}}) {
        ViewportScene scene;
        scene.layers = {layer_of(1, 0, {})};
        for (int k = 0; k < 19; ++k) add_cell(scene, {});
        // Records 0 to 65,536 have no edges, so cells 1 to 15 use the budget without adding
        // output. The record with the edge is appended after them.
        scene.geometry_records.resize(65537);
        add_edges(scene, 18, 0, 1);  // record 65537
        scene.cells[0].geometry_range = {0, 65537};
        for (int k = 1; k <= 15; ++k) scene.cells[k].geometry_range = {0, 65536};
        // Both ranges end just after record 65,537, the one with the edge. Cell 17 would therefore
        // show up in the output if it were considered.
        scene.cells[16].geometry_range = {65538 - c.last_count, c.last_count};
        scene.cells[17].geometry_range = {65538 - c.next_count, c.next_count};
        ErrorHandler error;
        const std::vector<uint8_t> edges = write_nonresident_edges(scene, error);
        // A 32-byte header, one cell of 40 bytes, one run of 24 and one edge of 16, so a second
        // accepted cell would change the size.
        ASSERT_EQ(edges.size(), 32u + 40 + 24 + 16) << error.message;
        EXPECT_EQ(u32_at(edges, 32), 16u);
    }
}

TEST(ViewportAssets, NonresidentCellsDroppedOrKept) {
    ViewportScene scene;
    scene.layers = {layer_of(1, 2, {1, 2, 3, 255}), layer_of(4, 5, {9, 8, 7, 255})};
    add_cell(scene, {});
    add_edges(scene, 0, 0, 70000);  // too many edges
    add_cell(scene, {});            // layers A, B (no edges), A, B, A: three runs
    add_edges(scene, 1, 0, 1);
    // The record without edges does not split the run: the A records on either side join into a
    // run of two edges.
    add_edges(scene, 1, 1, 0);
    add_edges(scene, 1, 0, 1);
    add_edges(scene, 1, 1, 2);
    add_edges(scene, 1, 0, 1);
    scene.cells[1].bounds = {200000, 0, 400000, 0};
    scene.cells[1].bounds_valid = true;
    add_cell(scene, {});  // a coordinate beyond float32
    add_edges(scene, 2, 0, 1, {0, 0}, {1e300, 0});
    add_cell(scene, {});  // bounds not valid: absolute coordinates
    add_edges(scene, 3, 1, 1, {100000, 200000}, {300000, 400000});
    ErrorHandler error;
    const std::vector<uint8_t> edges = write_nonresident_edges(scene, error);
    ASSERT_FALSE(edges.empty()) << error.message;
    // The header counts two cells, four runs and six edges. Cells 0 and 2 are dropped without
    // failing the request.
    EXPECT_EQ(u32_at(edges, 0), 2u);
    EXPECT_EQ(u32_at(edges, 4), 4u);
    EXPECT_EQ(u32_at(edges, 8), 6u);
    EXPECT_EQ(u32_at(edges, 32), 1u);
    // The bounds from 200,000 to 400,000 have their centre at 300,000 units, or 3.0, and edge
    // coordinates are relative to it. Cell 3 has no valid bounds, so its centre is 0.
    EXPECT_EQ(f64_at(edges, 32 + 24), 3.0);
    EXPECT_EQ(u32_at(edges, 72), 3u);
    EXPECT_EQ(f64_at(edges, 72 + 24), 0.0);
    // Each row is layer, datatype, first edge, edge count and colour. First edges count across
    // cells, so cell 3 starts at 5. The colour has red in the lowest byte and leaves out alpha:
    // {1, 2, 3, 255} becomes 0x030201.
    const uint32_t runs[4][5] = {{1, 2, 0, 2, 0x030201}, {4, 5, 2, 2, 0x070809}, {1, 2, 4, 1, 0x030201},
                                 {4, 5, 5, 1, 0x070809}};
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(u32_at(edges, 112 + 24 * k + 4 * j), runs[k][j]) << k << " " << j;
    // The cells and their runs end at byte 208, and five edges of 16 bytes come before the last
    // one.
    const uint64_t last_edge = 112 + 24 * 4 + 16 * 5;
    // The first vertex of cell 1 is at 0, which is -3 from the centre.
    EXPECT_EQ(f32_at(edges, 112 + 24 * 4), -3.0f);
    EXPECT_EQ(f32_at(edges, last_edge), 1.0f);
    EXPECT_EQ(f32_at(edges, last_edge + 12), 4.0f);

    scene.layers[1].layer = 0x80000000u;
    // Unlike a coordinate that is out of range, a layer number that does not fit fails the whole
    // section and not just its cell.
    EXPECT_TRUE(write_nonresident_edges(scene, error).empty());
    EXPECT_EQ(error.message, "Viewport nonresident edge layer exceeds the packet limit.");
}

}  // namespace test_viewport_assets
