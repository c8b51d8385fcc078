/*
 * Derives the name and the place of a cached scene from what was asked for. The canonical path
 * from the source identity and the technology key feed the cache key, and that key becomes the
 * file name. Source size and write time stay out of the key, so an edited layout maps to the same
 * name and is told apart by the identity stored inside the sidecar. The directory is first chosen,
 * then created and checked in a separate call that must succeed before anything is written there.
 * No state is shared between the functions.
 */
#include "viewport/cache/sidecar_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/byte_stream.h"
#include "base/text_format.h"
#include "technology/layer_spec.h"
#include "technology/technology.h"

namespace velt {

namespace {

// Incremental FNV-1a-64 over the fields of a key.
struct ViewportKeyHasher {
    uint64_t state = viewport_fnv_basis;
    void bytes(const void* data, size_t size) { state = viewport_fnv1a(data, size, state); }
    void u64(uint64_t value) {
        // Fixed little-endian order keeps the key independent of the machine's byte order.
        uint8_t out[8];
        store_le64(out, value);
        bytes(out, 8);
    }
    // The closing 0xFF, a byte that UTF-8 text cannot contain, marks where a string ends: without
    // it "ab" then "c" would hash the same as "a" then "bc".
    void terminated(const std::string& text) {
        bytes(text.data(), text.size());
        uint8_t end = 0xFF;
        bytes(&end, 1);
    }
};

// A variable set to the empty string counts as unset, so the caller moves on to its next choice.
const char* cache_environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Creates `path` with mode 0700 unless something exists there already.
bool make_private_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // EEXIST also covers another process creating the directory first. What exists must be a
    // directory or a link to one, and keeps its mode.
    if (errno != EEXIST) return false;
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates every missing component of `path` with mode 0700.
bool make_private_directories(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const std::filesystem::path& part : path) {
        partial /= part;
        // The root is never created, and a trailing slash yields an empty last part that names
        // nothing new.
        if (part.empty() || part == partial.root_path()) continue;
        struct stat info;
        if (::stat(partial.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return false;
            continue;
        }
        if (!make_private_directory(partial)) return false;
    }
    return true;
}

}  // namespace

// The key depends on the order in which the layers are visited as well as on their contents.
uint64_t viewport_technology_key(const Technology* technology) {
    if (technology == nullptr) return viewport_no_technology_key;
    ViewportKeyHasher hasher;
    hasher.u64(1);
    for (const auto& [name, spec] : technology->layers) {
        hasher.terminated(name);
        // A layer without a spec still adds its name and a 0, so it differs from a layer that is
        // absent.
        hasher.u64(spec ? 1 : 0);
        if (!spec) continue;
        hasher.u64(spec->layer.layer);
        hasher.u64(spec->layer.datatype);
        hasher.terminated(spec->description);
        for (uint8_t channel : spec->color) hasher.u64(channel);
        // Sign extension gives a negative pattern one fixed form: -1 is hashed as eight 0xFF
        // bytes.
        hasher.u64(uint64_t(int64_t(int32_t(spec->pattern))));
    }
    return hasher.state;
}

uint64_t viewport_cache_key(const std::string& path, const std::optional<std::string>& top_cell,
                            uint64_t technology_key, int64_t grid, int64_t tolerance) {
    ViewportKeyHasher hasher;
    hasher.terminated(path);
    // The flag separates no request (0) from a request for an empty name (1, then the end byte).
    hasher.u64(top_cell ? 1 : 0);
    if (top_cell) hasher.terminated(*top_cell);
    hasher.u64(technology_key);
    // The grid and tolerance snap and mesh the stored geometry: a scene made for other values is
    // another scene.
    hasher.u64(uint64_t(grid));
    hasher.u64(uint64_t(tolerance));
    return hasher.state;
}

std::string viewport_sidecar_name(uint64_t key) { return hex_text(key) + ".qxvs"; }

bool read_source_identity(const std::string& path, ViewportSourceIdentity& identity) {
    std::error_code code;
    // Links are resolved first, so size and time are those of the target and every alias of a file
    // gives one path.
    std::filesystem::path canonical = std::filesystem::canonical(path, code);
    if (code) return false;
    uintmax_t size = std::filesystem::file_size(canonical, code);
    if (code) return false;
    auto modified = std::filesystem::last_write_time(canonical, code);
    if (code) return false;
    identity.path = canonical.string();
    identity.size = uint64_t(size);
    // Raw ticks of the file clock, meaningful only for comparison with another value taken the
    // same way.
    identity.modified = int64_t(modified.time_since_epoch().count());
    return true;
}

std::optional<ViewportCacheDirectory> resolve_viewport_cache_directory(const std::optional<std::string>& cache_dir) {
    if (cache_dir) {
        if (cache_dir->empty()) return std::nullopt;
        return ViewportCacheDirectory{*cache_dir, {}};
    }
    if (const char* xdg = cache_environment_value("XDG_CACHE_HOME"))
        return ViewportCacheDirectory{(std::filesystem::path(xdg) / "kelvara" / "live-viewer").string(), {}};
    if (const char* home = cache_environment_value("HOME"))
        return ViewportCacheDirectory{(std::filesystem::path(home) / ".cache" / "kelvara" / "live-viewer").string(), {}};
    std::error_code code;
    std::filesystem::path temp = std::filesystem::temp_directory_path(code);
    if (code || temp.empty()) return std::nullopt;
    // The user id keeps users of one temporary directory apart; it is the same effective id that
    // the ownership check compares later.
    std::filesystem::path root = temp / ("kelvara-" + std::to_string(::geteuid()));
    return ViewportCacheDirectory{(root / "live-viewer").string(), root.string()};
}

bool prepare_viewport_cache_directory(const ViewportCacheDirectory& directory) {
    if (directory.path.empty()) return false;
    if (!directory.private_root.empty()) {
        // A shared temporary directory: the root must be ours alone, never a link or a directory
        // someone else could have planted or can write into.
        std::filesystem::path root(directory.private_root);
        if (!make_private_directories(root.parent_path())) return false;
        // An existing entry is accepted here only because the lstat below decides about it. This
        // must come before the full path is created, which follows links.
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat info;
        // lstat looks at the entry itself, so a link fails S_ISDIR even when it leads to a
        // directory. Mode 0755 passes; 0775 fails on the group write bit.
        if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
    }
    return make_private_directories(std::filesystem::path(directory.path));
}

}  // namespace velt
