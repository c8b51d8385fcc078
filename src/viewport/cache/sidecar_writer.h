#pragma once
// Publishing a streamed scene as a sidecar. The scene's small tables are in memory; its geometry
// is still in the builder's staging files, which are read once, in order, while other threads
// build the geometry records, the five geometry arrays and the cell grids from the same records,
// each section written at its own offset with its chunk digests. The small sections and the index
// follow, with the file digest. The file is written under an exclusive temporary name and renamed
// onto the target only when complete.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "viewport/cache/sidecar_format.h"
#include "viewport/scene/cell_grid.h"

namespace velt {

class ViewportSceneBuilder;

// Sequential output at a position of the file: every operation writes its bytes, returns false
// when a write failed, and otherwise folds the bytes into each digest that is switched on. The
// bytes are gathered in a buffer and reach the file in large positioned writes.
struct SidecarWriter {
    static constexpr size_t buffer_bytes = size_t(1) << 20;

    int descriptor = -1;
    uint64_t position = 0;  // file offset of the next byte written
    uint64_t file_digest = viewport_fnv_basis;
    uint64_t chunk_digest = viewport_fnv_basis;
    bool file_digest_on = false;
    bool chunk_digest_on = false;

    SidecarWriter() = default;
    explicit SidecarWriter(int descriptor_) : descriptor(descriptor_) {}
    SidecarWriter(const SidecarWriter&) = delete;
    SidecarWriter& operator=(const SidecarWriter&) = delete;

    bool write_raw(const void* data, int64_t size);
    // Writes every byte gathered so far to the file.
    bool flush();
    // Flushes, then goes on writing at `offset`.
    bool seek(uint64_t offset);
    bool write_magic(const char* magic);  // four bytes
    bool write_u32(uint32_t value);
    bool write_u64(uint64_t value);
    bool write_string(const std::string& value);
    bool write_pair(uint64_t a, uint64_t b);
    bool write_box(const ViewportBox& box);

  private:
    std::unique_ptr<uint8_t[]> buffer_;
    size_t buffered_ = 0;
};

// Writes all `size` bytes at `offset` of the file open on `descriptor` (retrying short and
// interrupted writes); false when the system refuses.
bool sidecar_write_at(int descriptor, const void* data, size_t size, uint64_t offset);

// Writes `scene` (finished from `builder` without materialising) as a sidecar at `target`. True
// when the sidecar was published; on false nothing is left behind and the target is untouched.
bool write_viewport_sidecar(ViewportSceneBuilder& builder, const std::string& target, const ViewportScene& scene,
                            const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                            uint64_t technology_key);

}  // namespace velt
