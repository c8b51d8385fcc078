#pragma once
// Reading a mapped sidecar back as a file-backed viewport scene. Opening checks the header, the
// directory and the file digest, parses the small tables into memory and cross-checks the index;
// the bulk sections stay in the mapping and each chunk of them is checked on first use
// (`ViewportScene::validate_chunk`).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "viewport/cache/sidecar_file.h"
#include "viewport/cache/sidecar_format.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

// The scene stored in `mapping`, when the sidecar is sound and was built from `source` with the
// same top-cell request and technology key; empty otherwise (wrong, stale and damaged files
// alike, nothing reported). The caller sets `file_backed`, `cache_hit`, `sidecar_path` and
// `sidecar`.
std::shared_ptr<ViewportScene> scene_from_sidecar(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                  const ViewportSourceIdentity& source,
                                                  const std::optional<std::string>& top_cell, uint64_t technology_key);

// Reads the index section into `scene` (counts, per-cell tables, cell layer lists and the chunk
// table), creates its validation state and points the scene at the bulk sections. False when
// anything is inconsistent with the sections or with the cells already read.
bool read_sidecar_index(const SidecarSections& sections, ViewportScene& scene);

}  // namespace velt
