#pragma once
// Naming of viewport sidecars: the source identity, the technology and cache keys, the sidecar
// file name and the cache directory that holds the sidecars.
#include <cstdint>
#include <optional>
#include <string>

#include "viewport/cache/sidecar_format.h"

namespace velt {

class Technology;

// Key of a layout opened without a technology.
constexpr uint64_t viewport_no_technology_key = 0xA8C7F832281A39C5ull;

// FNV-1a-64 over the technology's layer table (names, numbers, descriptions, colours, patterns).
uint64_t viewport_technology_key(const Technology* technology);

// FNV-1a-64 over the canonical source path, the top-cell request, the technology key and the
// grid and tolerance (database units) that shape the scene's geometry and meshes.
uint64_t viewport_cache_key(const std::string& path, const std::optional<std::string>& top_cell,
                            uint64_t technology_key, int64_t grid, int64_t tolerance);

// The key in lowercase hexadecimal without leading zeros, then ".qxvs".
std::string viewport_sidecar_name(uint64_t key);

// Canonical path, size and last write time of `path`; false (identity untouched) when any of them
// cannot be read.
bool read_source_identity(const std::string& path, ViewportSourceIdentity& identity);

// Where sidecars go. `private_root` is set for the fallback under the temporary directory: that
// directory must be a real directory owned by the effective user and writable by nobody else.
struct ViewportCacheDirectory {
    std::string path;
    std::string private_root;
};

// The cache directory for a `cache_dir` argument: empty means caching is off; a non-empty
// argument is used as it is; without one, "$XDG_CACHE_HOME/kelvara/live-viewer", else
// "$HOME/.cache/kelvara/live-viewer", else "<temp dir>/kelvara-<euid>/live-viewer".
std::optional<ViewportCacheDirectory> resolve_viewport_cache_directory(const std::optional<std::string>& cache_dir);

// Creates the directory and its missing parents (each with mode 0700) and checks the private
// root; false means caching is off.
bool prepare_viewport_cache_directory(const ViewportCacheDirectory& directory);

}  // namespace velt
