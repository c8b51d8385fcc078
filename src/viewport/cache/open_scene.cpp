#include "viewport/cache/open_scene.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/byte_stream.h"
#include "base/properties.h"
#include "core/config.h"
#include "layout/layout_loading.h"
#include "viewport/cache/sidecar_file.h"
#include "viewport/cache/sidecar_keys.h"
#include "viewport/cache/sidecar_reader.h"
#include "viewport/cache/sidecar_writer.h"
#include "viewport/stream/scene_builder.h"

namespace velt {

namespace {

// The sidecar's file digest: the little-endian word at byte 32 of its header.
uint64_t open_scene_file_digest(const ViewportSidecarMapping& mapping) {
    return load_le64(mapping.data + 32);
}

// Makes `scene` the file-backed scene of `mapping`: its sidecar, its direct field (mapped from
// the file beside it or written there), then drops the pages touched while checking.
void attach_sidecar(ViewportScene& scene, const std::string& sidecar_path,
                    const std::shared_ptr<ViewportSidecarMapping>& mapping, bool hit) {
    scene.file_backed = true;
    scene.cache_hit = hit;
    scene.sidecar_path = sidecar_path;
    scene.sidecar = mapping;
    scene.attach_direct_field(sidecar_path, open_scene_file_digest(*mapping));
    mapping->release_pages();
}

// The scene of an existing sidecar made for this very source state, top-cell request and
// technology; empty for a miss (no file, another source state, a damaged file, a source changed
// while mapping).
std::shared_ptr<ViewportScene> open_cached_scene(const std::string& path, const std::string& sidecar_path,
                                                 const ViewportSourceIdentity& identity,
                                                 const std::optional<std::string>& top_cell, uint64_t technology_key) {
    try {
        std::shared_ptr<ViewportSidecarMapping> mapping = map_viewport_sidecar(sidecar_path);
        if (!mapping) return nullptr;
        std::shared_ptr<ViewportScene> scene = scene_from_sidecar(mapping, identity, top_cell, technology_key);
        if (!scene) return nullptr;
        ViewportSourceIdentity again;
        if (!read_source_identity(path, again) || !(again == identity)) return nullptr;
        attach_sidecar(*scene, sidecar_path, mapping, true);
        return scene;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<ViewportScene> open_viewport_scene(const std::string& path, const std::shared_ptr<Technology>& technology,
                                                   const std::optional<std::string>& top_cell,
                                                   const std::optional<std::string>& cache_dir, ErrorHandler& error) {
    // Where the sidecar of this source, request and technology lives; empty with caching off.
    const uint64_t technology_key = viewport_technology_key(technology.get());
    ViewportSourceIdentity identity;
    std::string sidecar_path;
    if (std::optional<ViewportCacheDirectory> directory = resolve_viewport_cache_directory(cache_dir)) {
        if (read_source_identity(path, identity) && prepare_viewport_cache_directory(*directory)) {
            const uint64_t key = viewport_cache_key(identity.path, top_cell, technology_key, config.grid.load(),
                                                    config.tolerance.load());
            sidecar_path = (std::filesystem::path(directory->path) / viewport_sidecar_name(key)).string();
        }
    }
    // No sidecar can be published over a directory: such a scene stays in memory, with a warning.
    struct stat occupant;
    if (!sidecar_path.empty() && ::lstat(sidecar_path.c_str(), &occupant) == 0 && S_ISDIR(occupant.st_mode)) {
        error.warning("Viewport sidecar path '" + sidecar_path + "' is a directory; the scene is kept in memory.");
        sidecar_path.clear();
    }
    const bool caching = !sidecar_path.empty();
    if (caching) {
        if (std::shared_ptr<ViewportScene> scene =
                open_cached_scene(path, sidecar_path, identity, top_cell, technology_key))
            return scene;
    }

    ViewportSceneBuilder builder(error, technology, top_cell);
    std::shared_ptr<Properties> library_properties;
    builder.start_staging_workers();
    const bool read = layout::read_layout_events(path, builder, library_properties, error);
    // Every shape staged before anything is judged: a shape that failed on another thread stops
    // the open with its own report even where the events went on past it.
    if (!builder.finish_staging() || !read) return nullptr;
    std::shared_ptr<ViewportScene> scene = builder.build_scene(!caching);
    if (!scene) {
        if (!error.failed())
            error.error(top_cell ? "Viewport top cell '" + *top_cell + "' was not found in the layout."
                                 : std::string("Viewport layout contains no cells."));
        builder.flush_warnings(error);
        return nullptr;
    }
    builder.flush_warnings(error);
    if (error.failed()) return scene;
    if (!caching) {
        try {
            scene->compute_direct_field();
        } catch (...) {
            scene->direct_field.reset();
        }
        return scene;
    }

    // Publish the sidecar, then serve the scene from it.
    ViewportSourceIdentity again;
    if (!read_source_identity(path, again) || !(again == identity)) {
        error.error("Viewport source changed while the sidecar was being built.");
        return nullptr;
    }
    try {
        if (!write_viewport_sidecar(builder, sidecar_path, *scene, identity, top_cell, technology_key)) {
            error.error("Unable to publish the viewport sidecar.");
            return nullptr;
        }
        std::shared_ptr<ViewportSidecarMapping> mapping = map_viewport_sidecar(sidecar_path);
        std::shared_ptr<ViewportScene> mapped =
            mapping ? scene_from_sidecar(mapping, identity, top_cell, technology_key) : nullptr;
        if (!mapped) {
            error.error("Published viewport sidecar failed validation.");
            return nullptr;
        }
        attach_sidecar(*mapped, sidecar_path, mapping, false);
        return mapped;
    } catch (...) {
        error.error("Unable to reopen the published viewport sidecar.");
        return nullptr;
    }
}

}  // namespace velt
