/*
 * Pins down how viewport sidecar files are named, keyed and placed on disk. The key tests rebuild
 * the hashed byte stream by hand, with integers as eight little-endian bytes and strings closed by
 * 0xFF, and compare its FNV hash with the library's key, so a change of field order or encoding
 * fails here. The directory tests first resolve a location from an argument or the environment,
 * then prepare it on disk and check its permissions. Environment changes and scratch directories
 * belong to guard objects, which undo them even when an ASSERT leaves a test early.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "technology/layer_spec.h"
#include "technology/technology.h"
#include "viewport/cache/sidecar_keys.h"

namespace test_sidecar_keys {

using namespace velt;

// FNV-1a-64 written out again, over a byte string built by the test.
uint64_t reference_fnv(const std::string& bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    // The bytes must be read as unsigned: a signed 0xFF separator would sign-extend and flip the
    // upper 56 bits of the hash too.
    for (unsigned char c : bytes) {
        h ^= c;
        // The product wraps modulo 2^64, as the hash requires; unsigned arithmetic makes that well
        // defined.
        h *= 0x100000001B3ull;
    }
    return h;
}

// Shifting makes the low byte come first on any host: 0x0102 gives 02 01 and then six zero bytes.
std::string le64(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(char(v >> (8 * i)));
    return out;
}

// Sets or clears environment variables for one test and restores them.
struct EnvironmentGuard {
    std::string name;
    // Empty means the variable was not set at all, which is kept apart from being set to an empty
    // string.
    std::optional<std::string> saved;
    explicit EnvironmentGuard(const char* variable) : name(variable) {
        // The value is copied because a later setenv or unsetenv may invalidate the pointer from
        // getenv.
        if (const char* v = std::getenv(variable)) saved = v;
    }
    void set(const char* value) {
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvironmentGuard() { set(saved ? saved->c_str() : nullptr); }
};

// A fresh directory removed with its contents at the end.
struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory() {
        // mkdtemp needs the six trailing X characters and overwrites them in place, hence a
        // mutable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "sidecar-keys-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchDirectory() {
        // With an error code remove_all reports failure without a filesystem exception, which must
        // not leave a destructor.
        std::error_code code;
        std::filesystem::remove_all(path, code);
    }
};

TEST(SidecarKeys, SidecarNameIsLowercaseHexWithoutLeadingZeros) {
    EXPECT_EQ(viewport_sidecar_name(0), "0.qxvs");
    EXPECT_EQ(viewport_sidecar_name(0xABC), "abc.qxvs");
    // The top byte is 0x0F, so the name has 15 digits rather than 16.
    EXPECT_EQ(viewport_sidecar_name(0x0F00000000000001ull), "f00000000000001.qxvs");
    EXPECT_EQ(viewport_sidecar_name(UINT64_MAX), "ffffffffffffffff.qxvs");
}

TEST(SidecarKeys, TechnologyKeyFollowsTheLayerTable) {
    EXPECT_EQ(viewport_technology_key(nullptr), 0xA8C7F832281A39C5ull);
    Technology technology;
    // A technology without layers still hashes a leading 1.
    EXPECT_EQ(viewport_technology_key(&technology), reference_fnv(le64(1)));

    auto spec = std::make_shared<LayerSpec>();
    spec->layer = {3, 7};
    spec->description = "Core";
    spec->color = {1, 2, 3, 255};
    spec->pattern = PatternCross;
    technology.layers["WG"] = spec;
    technology.layers["EMPTY"] = nullptr;
    std::string stream = le64(1);
    // EMPTY comes first although WG was inserted first: layers are hashed in name order. A null
    // spec adds only its name and a 0.
    stream += std::string("EMPTY") + '\xFF' + le64(0);
    stream += std::string("WG") + '\xFF' + le64(1) + le64(3) + le64(7) + "Core" + '\xFF';
    stream += le64(1) + le64(2) + le64(3) + le64(255) + le64(PatternCross);
    uint64_t key = viewport_technology_key(&technology);
    EXPECT_EQ(key, reference_fnv(stream));
    // The technology shares this spec, so changing one colour component from 255 to 254 must reach
    // the key.
    spec->color[3] = 254;
    EXPECT_NE(viewport_technology_key(&technology), key);
}

TEST(SidecarKeys, CacheKeyCoversPathRequestTechnologyGridAndTolerance) {
    uint64_t tech = viewport_no_technology_key;
    // The 0 after the path says that no top cell was requested; a request writes 1, the name and a
    // separator instead.
    std::string stream = std::string("/data/chip.gds") + '\xFF' + le64(0) + le64(tech) + le64(5) + le64(2);
    uint64_t plain = viewport_cache_key("/data/chip.gds", std::nullopt, tech, 5, 2);
    EXPECT_EQ(plain, reference_fnv(stream));
    std::string requested = std::string("/data/chip.gds") + '\xFF' + le64(1) + "TOP" + '\xFF' + le64(tech) + le64(5) + le64(2);
    EXPECT_EQ(viewport_cache_key("/data/chip.gds", std::string("TOP"), tech, 5, 2), reference_fnv(requested));

    // Every input makes another sidecar.
    const uint64_t others[] = {
        viewport_cache_key("/data/chip.gds", std::string(""), tech, 5, 2),
        viewport_cache_key("/data/chip.gds", std::string("OTHER"), tech, 5, 2),
        viewport_cache_key("/data/chip2.gds", std::nullopt, tech, 5, 2),
        viewport_cache_key("/data/chip.gds", std::nullopt, tech + 1, 5, 2),
        viewport_cache_key("/data/chip.gds", std::nullopt, tech, 1, 2),
        viewport_cache_key("/data/chip.gds", std::nullopt, tech, 5, 1),
    };
    // The empty requested name differs from no request because it still writes the 1 and the
    // separator.
    for (uint64_t other : others) EXPECT_NE(other, plain);
}

TEST(SidecarKeys, CacheDirectoryFromArgumentAndEnvironment) {
    EnvironmentGuard xdg("XDG_CACHE_HOME"), home("HOME"), tmpdir("TMPDIR");
    // An explicit empty argument gives no directory; it does not fall back to the environment.
    EXPECT_FALSE(resolve_viewport_cache_directory(std::string("")));
    auto given = resolve_viewport_cache_directory(std::string("relative/dir"));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->path, "relative/dir");
    EXPECT_TRUE(given->private_root.empty());

    xdg.set("/xdg");
    home.set("/home/u");
    EXPECT_EQ(resolve_viewport_cache_directory(std::nullopt)->path, "/xdg/kelvara/live-viewer");
    // An empty XDG_CACHE_HOME counts as unset, so HOME decides.
    xdg.set("");
    EXPECT_EQ(resolve_viewport_cache_directory(std::nullopt)->path, "/home/u/.cache/kelvara/live-viewer");
    xdg.set(nullptr);
    home.set("");
    // Made before TMPDIR is redirected, since its own location comes from the temporary directory.
    ScratchDirectory scratch;  // the temporary directory must exist
    tmpdir.set(scratch.path.c_str());
    auto fallback = resolve_viewport_cache_directory(std::nullopt);
    ASSERT_TRUE(fallback);
    // The effective user id in the name gives each user a separate root in a shared temporary
    // directory.
    std::string root = (scratch.path / ("kelvara-" + std::to_string(::geteuid()))).string();
    EXPECT_EQ(fallback->private_root, root);
    EXPECT_EQ(fallback->path, root + "/live-viewer");
}

TEST(SidecarKeys, CreatedDirectoriesArePrivate) {
    ScratchDirectory scratch;
    std::filesystem::path target = scratch.path / "a" / "b" / "live-viewer";
    ASSERT_TRUE(prepare_viewport_cache_directory({target.string(), {}}));
    for (const auto& made : {scratch.path / "a", scratch.path / "a" / "b", target}) {
        struct stat info;
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }
    EXPECT_TRUE(prepare_viewport_cache_directory({target.string(), {}}));  // existing is fine
    std::ofstream(scratch.path / "file") << "x";
    EXPECT_FALSE(prepare_viewport_cache_directory({(scratch.path / "file" / "sub").string(), {}}));
}

TEST(SidecarKeys, TemporaryFallbackRootMustBeOursAlone) {
    ScratchDirectory scratch;
    std::filesystem::path root = scratch.path / "kelvara-1";
    // Captures root by reference, so each later assignment to root changes the directory being
    // prepared.
    auto directory = [&] { return ViewportCacheDirectory{(root / "live-viewer").string(), root.string()}; };

    ASSERT_TRUE(prepare_viewport_cache_directory(directory()));
    struct stat info;
    // lstat does not follow links, so this inspects the root itself.
    ASSERT_EQ(::lstat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A root writable by the group or others is refused.
    ::chmod(root.c_str(), 0770);
    EXPECT_FALSE(prepare_viewport_cache_directory(directory()));
    ::chmod(root.c_str(), 0757);
    // 0757 gives write permission to others but not to the group, so each of the two bits is
    // tested alone.
    EXPECT_FALSE(prepare_viewport_cache_directory(directory()));
    ::chmod(root.c_str(), 0755);
    // Read access for others is accepted; only write access leads to refusal.
    EXPECT_TRUE(prepare_viewport_cache_directory(directory()));

    // A symbolic link planted at the root's name is refused, even to a good directory.
    std::filesystem::path elsewhere = scratch.path / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    root = scratch.path / "kelvara-2";
    std::filesystem::create_directory_symlink(elsewhere, root);
    EXPECT_FALSE(prepare_viewport_cache_directory(directory()));
    // The refusal must come before anything is created through the link.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "live-viewer"));

    // So is a plain file.
    root = scratch.path / "kelvara-3";
    std::ofstream(root) << "x";
    EXPECT_FALSE(prepare_viewport_cache_directory(directory()));
}

TEST(SidecarKeys, SourceIdentity) {
    ScratchDirectory scratch;
    std::filesystem::path file = scratch.path / "chip.gds";
    // The temporary stream closes at the end of this statement, so all five bytes are in the file
    // before its size is read.
    std::ofstream(file) << "12345";
    ViewportSourceIdentity identity;
    ASSERT_TRUE(read_source_identity((scratch.path / "." / "chip.gds").string(), identity));
    // The path is stored in canonical form, so different spellings of one file give equal
    // identities.
    EXPECT_EQ(identity.path, std::filesystem::canonical(file).string());
    EXPECT_EQ(identity.size, 5u);
    ViewportSourceIdentity again;
    ASSERT_TRUE(read_source_identity(file.string(), again));
    EXPECT_EQ(again, identity);

    ViewportSourceIdentity untouched = identity;
    EXPECT_FALSE(read_source_identity((scratch.path / "missing.gds").string(), untouched));
    // A failed read leaves the caller's identity as it was.
    EXPECT_EQ(untouched, identity);
}

}  // namespace test_sidecar_keys
