#pragma once
// Publishing a streamed scene as a sidecar. The scene's small tables are in memory; its geometry
// is still in the builder's staging files, which are streamed once for the cell grids (through two
// scratch files), once for the geometry records and once per geometry array. Digests are folded
// in while writing, and the file is written under an exclusive temporary name and renamed onto
// the target only when complete.
#include <array>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>

#include "viewport/cache/sidecar_format.h"
#include "viewport/scene/cell_grid.h"

namespace velt {

class ViewportSceneBuilder;

// The output of one sidecar write. Every operation writes its bytes, returns false when the
// stream failed, and otherwise folds the bytes into each digest that is switched on.
// The bytes are gathered in a buffer of their own and reach the stream in large writes: where
// more than one core is usable, a second thread writes each full buffer while the next fills.
struct SidecarWriter {
    static constexpr size_t buffer_bytes = size_t(1) << 20;

    FILE* stream = nullptr;
    uint64_t position = 0;
    uint64_t file_digest = viewport_fnv_basis;
    uint64_t chunk_digest = viewport_fnv_basis;
    bool file_digest_on = false;
    bool chunk_digest_on = false;

    SidecarWriter() = default;
    SidecarWriter(const SidecarWriter&) = delete;
    SidecarWriter& operator=(const SidecarWriter&) = delete;
    ~SidecarWriter();

    bool write_raw(const void* data, int64_t size);
    // Writes every byte gathered so far to the stream and flushes it.
    bool flush();
    // Ends the writing thread once its buffer is written (before the stream is closed).
    void stop();
    bool write_magic(const char* magic);  // four bytes
    bool write_u32(uint32_t value);
    bool write_u64(uint64_t value);
    bool write_string(const std::string& value);
    bool write_pair(uint64_t a, uint64_t b);
    bool write_box(const ViewportBox& box);

  private:
    // Hands the filled buffer on (or writes it here without a writing thread).
    bool hand_on();
    // Waits until the writing thread holds no buffer; false when one of its writes failed.
    bool wait_idle();
    void write_pending();

    std::unique_ptr<uint8_t[]> buffer_, spare_, pending_;
    size_t buffered_ = 0, pending_size_ = 0;
    bool started_ = false, stopping_ = false, write_failed_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    std::thread thread_;
};

// One 144-byte record of the chunk table.
struct SidecarChunkRecord {
    uint32_t section = 0;
    uint32_t table = 0;
    uint64_t byte_offset = 0;
    uint64_t byte_length = 0;
    uint64_t first_entry = 0;
    uint64_t entry_count = 0;
    std::array<uint64_t, 6> begin{};
    std::array<uint64_t, 6> end{};
    uint64_t digest = 0;
};

// Writes `scene` (finished from `builder` without materialising) as a sidecar at `target`. True
// when the sidecar was published; on false nothing is left behind and the target is untouched.
bool write_viewport_sidecar(ViewportSceneBuilder& builder, const std::string& target, const ViewportScene& scene,
                            const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                            uint64_t technology_key);

}  // namespace velt
