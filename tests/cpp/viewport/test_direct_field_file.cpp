/*
 * Checks that a scene's direct field is written to a file beside its sidecar, mapped back by a
 * later scene, and recomputed when the stored copy cannot be used. The scenes come from one
 * helper, so a field computed in memory serves as the expected content. Byte helpers read the
 * layout, or damage a good file and renew its digest. A digest passed in for the sidecar ties the
 * file to it, so another digest forces a rewrite.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "viewport/cache/direct_field_file.h"
#include "viewport/cache/sidecar_format.h"
#include "viewport_test_support.h"

namespace test_direct_field_file {

using namespace velt;
using viewport_test::add_cell;

struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "direct-field-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so it needs the string's own writable
        // buffer.
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchDirectory() {
        std::error_code code;
        std::filesystem::remove_all(path, code);
    }
};

// A flat top cell just over the inline threshold: a 1,024 x 512 field of two planes.
std::unique_ptr<ViewportScene> field_scene() {
    auto scene = std::make_unique<ViewportScene>();
    scene->layers.resize(2);
    add_cell(*scene, {{0, 0, 100, 100}, {50, 50, 200, 100}});
    scene->geometry_records[1].layer = 1;
    scene->geometry_records[0].triangle_range.count = 200000;
    scene->geometry_records[0].edge_range.count = 200000;
    // 3 * 200,000 + 2 * 200,000 is 1,000,000 indices, which is not yet enough for a field; this
    // edge adds 2 more.
    scene->geometry_records[1].edge_range.count = 1;
    return scene;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint64_t load_u64(const std::string& bytes, size_t at) {
    uint64_t v = 0;
    // Little-endian: the loop starts at the highest byte, so bytes 34 12 and six zeros give 0x1234
    // whatever the host's byte order.
    for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + i]);
    return v;
}

// Rewrites the stored digest so only the deliberate damage is left to find.
void redigest(std::string& bytes) {
    // The digest sits in bytes 32 to 39 and covers byte 40 onwards, so neither it nor the fields
    // ahead of it are hashed.
    uint64_t digest = viewport_fnv1a(bytes.data() + 40, bytes.size() - 40);
    for (int i = 0; i < 8; ++i) bytes[32 + i] = char(digest >> (8 * i));
}

constexpr uint64_t sidecar_digest = 0x1234;

TEST(DirectFieldFile, WrittenMappedAndReused) {
    ScratchDirectory scratch;
    std::string sidecar = (scratch.path / "abc.qxvs").string();
    std::filesystem::path field_path = scratch.path / "abc.qxvl";

    auto reference = field_scene();
    reference->compute_direct_field();
    ASSERT_TRUE(reference->direct_field);
    const std::vector<float>& expected = reference->direct_field->cells;

    auto first = field_scene();
    first->attach_direct_field(sidecar, sidecar_digest);
    ASSERT_TRUE(first->direct_field);
    EXPECT_EQ(first->direct_field_path, field_path.string());
    EXPECT_FALSE(first->direct_field_cache_hit);
    EXPECT_TRUE(first->direct_field->cells.empty());
    ASSERT_NE(first->direct_field->mapped_cells, nullptr);
    EXPECT_EQ(std::memcmp(first->direct_field->mapped_cells, expected.data(), expected.size() * 4), 0);
    EXPECT_EQ(first->mapped_direct_field_bytes(), expected.size() * 4);
    EXPECT_EQ(first->direct_field->plane_layers, reference->direct_field->plane_layers);

    std::string bytes = read_all(field_path);
    // 112 header bytes, two 16-byte plane entries and 1,024 x 512 x 2 floats: 144 + 4,194,304 =
    // 4,194,448 bytes.
    ASSERT_EQ(bytes.size(), 112u + 16 * 2 + expected.size() * 4);
    EXPECT_EQ(bytes.substr(0, 4), "QXVL");
    EXPECT_EQ(load_u64(bytes, 16), bytes.size());
    EXPECT_EQ(load_u64(bytes, 24), sidecar_digest);
    EXPECT_EQ(load_u64(bytes, 32), viewport_fnv1a(bytes.data() + 40, bytes.size() - 40));
    EXPECT_EQ(load_u64(bytes, 104), 144u);
    // Plane entry 1 starts at 112 + 16 = 128 and keeps its offset 8 bytes in. Half of the 4-byte
    // values precede that plane, hence size * 2: 144 + 2,097,152.
    EXPECT_EQ(load_u64(bytes, 128 + 8), 144u + expected.size() * 2);  // second plane's offset

    auto second = field_scene();
    second->attach_direct_field(sidecar, sidecar_digest);
    ASSERT_TRUE(second->direct_field);
    EXPECT_TRUE(second->direct_field_cache_hit);
    EXPECT_EQ(std::memcmp(second->direct_field->mapped_cells, expected.data(), expected.size() * 4), 0);

    // Another sidecar digest (a rebuilt sidecar) replaces the file.
    auto rebuilt = field_scene();
    rebuilt->attach_direct_field(sidecar, sidecar_digest + 1);
    EXPECT_FALSE(rebuilt->direct_field_cache_hit);
    EXPECT_EQ(load_u64(read_all(field_path), 24), sidecar_digest + 1);
}

TEST(DirectFieldFile, DamagedFilesAreRecomputed) {
    ScratchDirectory scratch;
    std::string sidecar = (scratch.path / "abc.qxvs").string();
    std::filesystem::path field_path = scratch.path / "abc.qxvl";
    field_scene()->attach_direct_field(sidecar, sidecar_digest);
    const std::string good = read_all(field_path);
    const size_t values = 144;

    struct Damage {
        const char* what;
        size_t offset;  // byte to change; npos: size changes below
        uint8_t value;
        // Set where the damage lies in the digested bytes but a check other than the digest must
        // catch it. The version at byte 4 is outside them and needs no new digest.
        bool fix_digest;
    };
    // Value 1000 is a zero in row 0; 0x55 in its second byte makes it a tiny positive number,
    // which the digest has to catch. Offset values + 3 is the top byte of the first value, 1.0f
    // (0x3F800000), so 0x80 there gives the negative 0x80800000.
    const Damage damages[] = {
        {"value byte", values + 4 * 1000 + 1, 0x55, false},
        {"version 2", 4, 2, false},
        {"top cell", 40, 1, true},
        {"value kind", 92, 2, true},
        {"plane layer", 112, 1, true},
        {"plane reserved", 116, 1, true},
        {"negative value", values + 3, 0x80, true},
        {"NaN value", values + 3, 0x7F, true},
    };
    for (const Damage& d : damages) {
        std::string bytes = good;
        // 0x7F in the top byte alone would turn 1.0f into infinity (0x7F800000); 0xC0 below it
        // gives the NaN 0x7FC00000.
        if (d.what == std::string("NaN value")) bytes[values + 2] = char(0xC0);
        bytes[d.offset] = char(d.value);
        if (d.fix_digest) redigest(bytes);
        write_all(field_path, bytes);
        auto scene = field_scene();
        scene->attach_direct_field(sidecar, sidecar_digest);
        EXPECT_FALSE(scene->direct_field_cache_hit) << d.what;
        ASSERT_TRUE(scene->direct_field) << d.what;
        EXPECT_EQ(read_all(field_path), good) << d.what;  // rewritten
    }
    // An empty file, one a byte short of the 112-byte header, and one a byte short of its full
    // size.
    for (size_t size : {size_t(0), size_t(111), good.size() - 1}) {
        write_all(field_path, good.substr(0, size));
        auto scene = field_scene();
        scene->attach_direct_field(sidecar, sidecar_digest);
        EXPECT_FALSE(scene->direct_field_cache_hit) << size;
        EXPECT_EQ(read_all(field_path), good) << size;
    }
    // A surplus byte is damage too: the size stored at byte 16 no longer equals the file's.
    write_all(field_path, good + "x");
    auto longer = field_scene();
    longer->attach_direct_field(sidecar, sidecar_digest);
    EXPECT_FALSE(longer->direct_field_cache_hit);
}

TEST(DirectFieldFile, UnwritableDirectoryKeepsTheFieldInMemory) {
    ScratchDirectory scratch;
    auto scene = field_scene();
    // The parent directory does not exist and must not be created, as the emptiness check below
    // confirms. The field then stays in cells instead of being mapped.
    scene->attach_direct_field((scratch.path / "missing" / "abc.qxvs").string(), sidecar_digest);
    ASSERT_TRUE(scene->direct_field);
    EXPECT_TRUE(scene->direct_field_path.empty());
    EXPECT_FALSE(scene->direct_field->cells.empty());

    // A scene without a field writes nothing.
    ViewportScene small;
    small.layers.resize(1);
    add_cell(small, {{0, 0, 10, 10}});
    small.attach_direct_field((scratch.path / "small.qxvs").string(), sidecar_digest);
    EXPECT_FALSE(small.direct_field);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path));

    // A field whose value count does not match its grid is not written.
    ViewportDirectField broken = *scene->direct_field;
    broken.cells.pop_back();
    EXPECT_FALSE(write_direct_field_file((scratch.path / "b.qxvl").string(), sidecar_digest, broken));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path));
}

}  // namespace test_direct_field_file
