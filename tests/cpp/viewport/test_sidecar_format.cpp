/*
 * Pins the byte layout of the sidecar cache image: digests, chunk sizes, bounded reads, records,
 * header and directory. Expected values are literal offsets and numbers, read with small loaders
 * defined here, so an encoder and decoder that share a wrong layout would still fail. sample_image
 * builds a whole image with the library's encoders, directory first and header last. The tests
 * after it change copies of that image and expect them to be refused, or accepted where the
 * changed byte lies outside the file digest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "viewport/cache/sidecar_format.h"
#include "viewport/cache/sidecar_schema.h"

namespace test_sidecar_format {

using namespace velt;

// Reads little-endian on any host: the loop starts at p[7], which ends up in the top byte. Bytes
// 2C 01 followed by zeros give 0x012C = 300.
uint64_t load_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Each byte is widened to unsigned before the shift; otherwise p[3] << 24 would be done in signed
// int.
uint32_t load_u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

TEST(SidecarFormat, FnvMatchesPublishedVectors) {
    EXPECT_EQ(viewport_fnv1a("", 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(viewport_fnv1a("a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(viewport_fnv1a("foobar", 6), 0x85944171F73967E8ull);
    // Continuing a digest equals hashing the concatenation.
    EXPECT_EQ(viewport_fnv1a("bar", 3, viewport_fnv1a("foo", 3)), viewport_fnv1a("foobar", 6));
    // The technology key without a technology: eight zero bytes.
    uint8_t zeros[8] = {};
    EXPECT_EQ(viewport_fnv1a(zeros, 8), 0xA8C7F832281A39C5ull);
}

// Lanes of unequal lengths, empty ones and more than run side by side at once, each continued
// from its own state, give the digests hashed one by one.
TEST(SidecarFormat, FnvLanesMatchOneByOne) {
    std::vector<uint8_t> bytes(4096);
    // i * 151 alone repeats after 256 bytes. The added i >> 7 breaks that period, so a lane
    // reading from the wrong place gets a different digest.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 151 + (i >> 7));
    const std::vector<std::pair<size_t, size_t>> runs = {{0, 1000}, {7, 0},    {100, 1},   {5, 333},
                                                         {64, 4000}, {3, 999}, {1, 2047}, {2000, 17}};
    for (size_t count : {size_t(1), size_t(2), size_t(5), runs.size()}) {
        std::vector<ViewportDigestLane> lanes;
        std::vector<uint64_t> expected;
        for (size_t k = 0; k < count; ++k) {
            const auto [from, size] = runs[k];
            // Odd lanes go on from a digest of three other bytes and even ones start at the basis,
            // so a lane that ignores its own state is noticed.
            const uint64_t state = k % 2 ? viewport_fnv1a(&bytes[k], 3) : viewport_fnv_basis;
            lanes.push_back({bytes.data() + from, size, state});
            expected.push_back(viewport_fnv1a(bytes.data() + from, size, state));
        }
        // The call works in place: it leaves the digest in state and counts size down to 0. The
        // expected digests are therefore computed beforehand.
        viewport_fnv1a_lanes(lanes.data(), lanes.size());
        for (size_t k = 0; k < count; ++k) {
            EXPECT_EQ(lanes[k].state, expected[k]) << count << " " << k;
            EXPECT_EQ(lanes[k].size, 0u);
        }
    }
}

TEST(SidecarFormat, ChunkEntriesPerTable) {
    struct Case {
        uint32_t section, table;
        uint64_t entries;
    };
    // A section and table pair without chunks gives 0. In section 15, tables 1 and 2 have chunks,
    // while 0 and 3 do not.
    const Case cases[] = {{5, 0, 29127},  {6, 0, 26214},  {9, 0, 262144},  {10, 0, 524288}, {11, 0, 262144},
                          {12, 0, 174762}, {13, 0, 262144}, {14, 0, 262144}, {15, 1, 524288}, {15, 2, 262144},
                          {15, 0, 0},      {15, 3, 0},      {5, 1, 0},       {1, 0, 0},       {16, 0, 0}};
    for (const Case& c : cases) EXPECT_EQ(sidecar_chunk_entries(c.section, c.table), c.entries) << c.section << "/" << c.table;
    // The 29,128th geometry record starts a second chunk at byte 4,194,288.
    EXPECT_EQ(sidecar_chunk_entries(5, 0) * sidecar_entry_size(5, 0), 4194288u);
}

TEST(SidecarFormat, CursorReadsAreBounded) {
    std::vector<uint8_t> bytes(24, 0);
    // Counts are little-endian 64-bit words, so setting the first byte sets the whole value.
    bytes[0] = 2;  // count 2
    SidecarCursor cursor{bytes.data(), bytes.size()};
    uint64_t count = 0;
    EXPECT_FALSE(cursor.read_count(9, count));  // 16 bytes left: at most one 9-byte element
    // A refused read leaves the cursor where it was, so the same count can be read again with
    // another element size.
    EXPECT_EQ(cursor.offset, 0u);
    // Two elements of 8 bytes fill the remaining 16 exactly, which is still allowed.
    EXPECT_TRUE(cursor.read_count(8, count));
    EXPECT_EQ(count, 2u);
    cursor.offset = 0;
    EXPECT_FALSE(cursor.read_count(0, count));  // size 0 takes only a count of 0

    // A string whose length passes the end fails without moving; one that fits is read.
    bytes[0] = 17;
    cursor.offset = 0;
    std::string text;
    EXPECT_FALSE(cursor.read_string(text));
    EXPECT_EQ(cursor.offset, 0u);
    bytes[0] = 16;
    EXPECT_TRUE(cursor.read_string(text));
    EXPECT_EQ(text.size(), 16u);
    uint32_t word;
    // The string used up the last byte, so not even four more can be read.
    EXPECT_FALSE(cursor.read_u32(word));

    // A huge length never allocates.
    std::memset(bytes.data(), 0xFF, 8);
    cursor.offset = 0;
    // The length is now 2^64 - 1. Adding it to the offset 8 would wrap to 7 and look as if it
    // fitted, so it has to be compared with the bytes that are left.
    EXPECT_FALSE(cursor.read_string(text));
    EXPECT_FALSE(cursor.read_count(1, count));

    // Non-finite pairs are refused without moving.
    std::vector<uint8_t> pair(16, 0);
    double inf = std::numeric_limits<double>::infinity();
    std::memcpy(pair.data() + 8, &inf, 8);
    SidecarCursor reals{pair.data(), pair.size()};
    RealVec2 value{};
    // The first value of the pair is a finite 0 and the second is infinite, so both must be
    // checked before the cursor moves.
    EXPECT_FALSE(reals.read_finite_pair(value));
    EXPECT_EQ(reals.offset, 0u);
}

// The ranges start at 40, 10, 50, 60 and 70, all different, so a range read from another one's
// place is noticed. The flag switches between a rectangle with 4 corners and 2 triangles and a
// path with larger counts.
ViewportGeometry sample_geometry(bool implicit) {
    ViewportGeometry g;
    g.cell = 3;
    g.layer = 2;
    g.source_type = implicit ? ViewportRectangleSource : ViewportPathSource;
    g.bounds = {-5, -6, 7, 8};
    g.coordinate_range = {40, implicit ? 4u : 9u};
    g.ring_range = {10, 1};
    g.mesh_vertex_range = {50, implicit ? 4u : 11u};
    g.triangle_range = {60, implicit ? 2u : 9u};
    g.edge_range = {70, implicit ? 4u : 9u};
    g.reserved = 0x1122334455667788ull;
    g.implicit_rectangle = implicit;
    g.rectangle_code = implicit ? 0xABCDu : 0;
    return g;
}

TEST(SidecarFormat, GeometryRecordLayoutAndRoundTrip) {
    for (bool implicit : {false, true}) {
        ViewportGeometry g = sample_geometry(implicit);
        auto bytes = encode_geometry_record(g, 5);
        EXPECT_EQ(load_u64(bytes.data()), 3u);
        EXPECT_EQ(load_u32(bytes.data() + 16), g.source_type);
        // Bit 0 holds the implicit flag and the second argument sits above it: 5 << 1 = 10, or 11
        // for an implicit rectangle.
        EXPECT_EQ(load_u32(bytes.data() + 20), (implicit ? 1u : 0u) | (5u << 1));
        EXPECT_EQ(int64_t(load_u64(bytes.data() + 24)), -5);
        // This word has two uses, the rectangle code for an implicit rectangle and the coordinate
        // count otherwise. A reader needs bit 0 of the flags to tell which.
        EXPECT_EQ(load_u64(bytes.data() + 64), implicit ? 0xABCDu : 9u);
        EXPECT_EQ(load_u64(bytes.data() + 136), 0x1122334455667788ull);
        ViewportGeometry back;
        uint32_t flags = 0;
        ASSERT_TRUE(decode_geometry_record(bytes.data(), back, flags));
        EXPECT_EQ(flags, (implicit ? 1u : 0u) | (5u << 1));
        EXPECT_EQ(back.cell, g.cell);
        EXPECT_EQ(back.bounds, g.bounds);
        // An implicit record stores no coordinate count, yet decoding has to give back 4.
        EXPECT_EQ(back.coordinate_range.count, g.coordinate_range.count);
        EXPECT_EQ(back.rectangle_code, g.rectangle_code);
        EXPECT_EQ(back.implicit_rectangle, implicit);
        EXPECT_EQ(back.edge_range.first, 70u);
        EXPECT_EQ(back.reserved, g.reserved);
    }
    auto bytes = encode_geometry_record(sample_geometry(false), 0);
    bytes[16] = 4;  // source type beyond path
    ViewportGeometry back;
    uint32_t flags;
    EXPECT_FALSE(decode_geometry_record(bytes.data(), back, flags));
}

TEST(SidecarFormat, DeclaredLayoutsAndSchemasMatchTheRecordsWritten) {
    // The mapped accessors read ranges at the declared offsets: they must be where the encoder
    // puts them.
    const ViewportGeometry g = sample_geometry(false);
    const auto bytes = encode_geometry_record(g, 0);
    const std::pair<SidecarGeometryField, const ViewportRange*> ranges[] = {
        {SidecarGeometryRingRange, &g.ring_range},
        {SidecarGeometryMeshVertexRange, &g.mesh_vertex_range},
        {SidecarGeometryTriangleRange, &g.triangle_range},
        {SidecarGeometryEdgeRange, &g.edge_range}};
    // Each range is two 64-bit words, the first index and then the count 8 bytes later.
    for (const auto& [field, range] : ranges) {
        EXPECT_EQ(load_u64(bytes.data() + sidecar_geometry_layout.offset(field)), range->first) << field;
        EXPECT_EQ(load_u64(bytes.data() + sidecar_geometry_layout.offset(field) + 8), range->count) << field;
    }
    EXPECT_EQ(load_u64(bytes.data() + sidecar_geometry_layout.offset(SidecarGeometryCoordinateWord)),
              g.coordinate_range.count);
    EXPECT_EQ(load_u64(bytes.data() + sidecar_geometry_layout.offset(SidecarGeometryReserved)), g.reserved);
    // The smallest records of the small tables bound their counts: a record with empty strings.
    EXPECT_EQ((sidecar_record_min_bytes<SidecarCellSchema, ViewportCell>()), 152u);
    // The additional parentheses stop the macro from splitting its arguments at the comma in the
    // template list.
    EXPECT_EQ((sidecar_record_min_bytes<SidecarLayerSchema, ViewportLayer>()), 32u);
    EXPECT_EQ((sidecar_record_min_bytes<SidecarLabelSchema, ViewportLabel>()), 72u);
    EXPECT_EQ((sidecar_record_min_bytes<SidecarPortSchema, ViewportPort>()), 88u);
    ViewportLayer named;
    named.name = "metal";
    named.description = "top";
    // 32 bytes for the record with empty strings plus 5 for "metal" and 3 for "top"; no terminator
    // or padding is added.
    EXPECT_EQ(sidecar_record_bytes<SidecarLayerSchema>(named), 40u);
}

TEST(SidecarFormat, PlacementRecordLayoutAndRefusals) {
    ViewportPlacement p;
    p.parent_cell = 1;
    p.child_cell = 2;
    p.origin = {-3, 4};
    p.rotation = 90.0;
    p.scaling = 2.0;
    p.x_reflection = true;
    p.columns = 3;
    p.rows = 4;
    p.spacing = {10, 20};
    p.repetition_kind = 1;
    p.lattice_origin = {1.5, 2.5};
    p.column_step = {10, 0};
    p.row_step = {0, 20};
    p.offsets_first = 7;
    p.offsets_count = 3;
    p.reserved = 99;
    auto bytes = encode_placement_record(p);
    EXPECT_EQ(load_u64(bytes.data() + 48), 1u);
    EXPECT_EQ(load_u32(bytes.data() + 56), 3u);
    EXPECT_EQ(load_u32(bytes.data() + 80), 1u);
    EXPECT_EQ(load_u32(bytes.data() + 84), 0u);
    EXPECT_EQ(load_u64(bytes.data() + 136), 7u);
    EXPECT_EQ(load_u64(bytes.data() + 152), 99u);
    ViewportPlacement back;
    ASSERT_TRUE(decode_placement_record(bytes.data(), back));
    // Encoding the decoded placement again compares all stored fields at once, including those
    // without a check of their own above.
    EXPECT_EQ(encode_placement_record(back), bytes);

    double nan = std::nan("");
    struct Damage {
        size_t offset;
        uint64_t value;
        int width;
    };
    uint64_t nan_bits;
    std::memcpy(&nan_bits, &nan, 8);
    // NaN or infinity in a real field, a reflection word that is neither 0 nor 1, a repetition
    // kind of 2 and a nonzero word at 84 must each be refused.
    const Damage damages[] = {{32, nan_bits, 8},  {40, 0x7FF0000000000000ull, 8}, {48, 2, 8},
                              {80, 2, 4},         {84, 1, 4},                      {120, nan_bits, 8}};
    for (const Damage& d : damages) {
        auto broken = bytes;
        // Writes the value low byte first, over 4 or 8 bytes to suit the field, and leaves the
        // neighbouring fields alone.
        for (int i = 0; i < d.width; ++i) broken[d.offset + i] = uint8_t(d.value >> (8 * i));
        EXPECT_FALSE(decode_placement_record(broken.data(), back)) << d.offset;
    }
}

// A small image: header, directory and sixteen sections of distinct sizes.
std::vector<uint8_t> sample_image() {
    // Sizes run from 5 for section 1 to 20 for section 16, so sections start at uneven offsets.
    // With 3 and 12 empty they add up to 177, and the image is 424 + 177 = 601 bytes.
    std::array<uint64_t, sidecar_section_count> sizes{};
    for (uint32_t k = 0; k < sidecar_section_count; ++k) sizes[k] = (k == 2 || k == 11) ? 0 : k + 5;  // sections 3 and 12 empty
    std::array<uint8_t, sidecar_directory_size> directory{};
    EXPECT_TRUE(encode_sidecar_directory(sizes, directory));
    uint64_t total = sidecar_first_section_offset;
    for (uint64_t s : sizes) total += s;
    std::vector<uint8_t> image(total, 0);
    std::memcpy(image.data() + sidecar_header_size, directory.data(), directory.size());
    for (uint64_t i = sidecar_first_section_offset; i < total; ++i) image[i] = uint8_t(i * 7 + 1);
    // The sections point into the image, so it must not be resized from here on.
    SidecarSections sections{};
    uint64_t at = sidecar_first_section_offset;
    for (uint32_t k = 0; k < sidecar_section_count; ++k) {
        sections[k] = {image.data() + at, sizes[k]};
        at += sizes[k];
    }
    // The digest covers the directory and section bytes, so both have to be in place before the
    // header that stores it is made.
    auto header = encode_sidecar_header(total, sidecar_file_digest(image.data() + sidecar_header_size, sections));
    std::memcpy(image.data(), header.data(), header.size());
    return image;
}

uint64_t section_offset(const std::vector<uint8_t>& image, uint32_t number) {
    // Section numbers start at 1. An entry takes 24 bytes with its offset 8 bytes in, so for
    // section 2 the word is at 40 + 24 + 8 = 72.
    return load_u64(image.data() + sidecar_header_size + (number - 1) * 24 + 8);
}

TEST(SidecarFormat, HeaderAndDirectoryAreRecognised) {
    std::vector<uint8_t> image = sample_image();
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "QXVS");
    // The 40-byte header and sixteen entries of 24 bytes come first: 40 + 384 = 424.
    EXPECT_EQ(section_offset(image, 1), 424u);
    SidecarSections sections{};
    ASSERT_TRUE(read_sidecar_sections(image.data(), image.size(), sections));
    EXPECT_EQ(sections[0].data, image.data() + 424);
    EXPECT_EQ(sections[15].data + sections[15].size, image.data() + image.size());

    // Bytes of bulk sections are not in the file digest.
    for (uint32_t bulk : {5u, 6u, 9u, 10u, 11u, 13u, 14u, 15u}) {
        // An empty section has no byte of its own, and the flip would land in the next one. After
        // the first round the data pointers refer to a copy that is gone, so only the sizes may be
        // used.
        ASSERT_NE(sections[bulk - 1].size, 0u);
        auto copy = image;
        copy[section_offset(copy, bulk)] ^= 0x10;
        EXPECT_TRUE(read_sidecar_sections(copy.data(), copy.size(), sections)) << bulk;
    }
    // Every byte of the eagerly parsed sections is.
    for (uint32_t eager : {1u, 2u, 4u, 7u, 8u, 16u}) {
        ASSERT_NE(sections[eager - 1].size, 0u);
        auto copy = image;
        copy[section_offset(copy, eager)] ^= 0x10;
        EXPECT_FALSE(read_sidecar_sections(copy.data(), copy.size(), sections)) << eager;
    }
}

TEST(SidecarFormat, DamagedHeadersAreRefused) {
    const std::vector<uint8_t> image = sample_image();
    struct Damage {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    const Damage damages[] = {{"magic", 0, 'X'},         {"version 2", 4, 2},       {"revision", 6, 2},
                              {"byte order", 8, 0x05},   {"section count", 12, 15}, {"directory offset", 16, 41},
                              {"file size", 24, 0x00},   {"digest", 32, 0x00},      {"entry number", 40, 2},
                              {"entry reserved", 44, 1}, {"entry offset", 48, 0x01}, {"entry size", 56 + 24, 0x40}};
    SidecarSections sections{};
    for (const Damage& d : damages) {
        auto copy = image;
        // If the byte already has the damaging value, one more is written instead, so the copy
        // always differs from the image.
        copy[d.offset] = copy[d.offset] == d.value ? uint8_t(d.value + 1) : d.value;
        EXPECT_FALSE(read_sidecar_sections(copy.data(), copy.size(), sections)) << d.what;
    }
    auto longer = image;
    longer.push_back(0);
    EXPECT_FALSE(read_sidecar_sections(longer.data(), longer.size(), sections));
    // The buffer length must equal the size stored in the header, so one byte too few is refused
    // just like one too many.
    EXPECT_FALSE(read_sidecar_sections(image.data(), image.size() - 1, sections));
    EXPECT_FALSE(read_sidecar_sections(image.data(), 0, sections));
    // One byte less than header and directory together, so the last directory entry is cut.
    EXPECT_FALSE(read_sidecar_sections(image.data(), 423, sections));
    // A size field that agrees with a shorter buffer still fails the directory end.
    auto header_only = std::vector<uint8_t>(image.begin(), image.begin() + 424);
    // Stores 0x01A8 = 424 in the size field, low byte first, so the length check agrees and the
    // sections named by the directory lie past the end.
    header_only[24] = 0xA8;
    header_only[25] = 0x01;
    for (int i = 26; i < 32; ++i) header_only[i] = 0;
    EXPECT_FALSE(read_sidecar_sections(header_only.data(), header_only.size(), sections));
}

TEST(SidecarFormat, DirectoryOverflowIsRefused) {
    std::array<uint64_t, sidecar_section_count> sizes{};
    // Section 4 starts at 424 and would end at 2^64 + 323. Unchecked, that wraps to 323 and
    // section 5 would seem to start inside the directory.
    sizes[3] = UINT64_MAX - 100;
    sizes[4] = 200;
    std::array<uint8_t, sidecar_directory_size> directory{};
    EXPECT_FALSE(encode_sidecar_directory(sizes, directory));
}

}  // namespace test_sidecar_format
