#pragma once
// The `.qxvl` file beside a sidecar: the direct field of a file-backed scene, tied to its sidecar
// by the sidecar's file digest and mapped instead of held in memory.
#include <cstdint>
#include <memory>
#include <string>

#include "viewport/cache/sidecar_file.h"
#include "viewport/scene/direct_field.h"

namespace velt {

constexpr uint64_t direct_field_file_header_size = 112;

// Writes `field` (computed in memory) to `target` through an exclusive temporary file renamed into
// place; false, with nothing left behind, on any failure.
bool write_direct_field_file(const std::string& target, uint64_t sidecar_digest, const ViewportDirectField& field);

// A field whose values stay in `mapping`, when the mapped file belongs to the sidecar of
// `sidecar_digest` and matches the direct-field layout of `scene`; empty otherwise.
std::shared_ptr<ViewportDirectField> load_direct_field(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                       uint64_t sidecar_digest, const ViewportScene& scene);

}  // namespace velt
