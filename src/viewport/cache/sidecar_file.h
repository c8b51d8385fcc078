#pragma once
// Files of the viewport cache on disk: read-only mappings of sidecar and direct-field files, and
// temporary files that are written completely and then renamed onto their target.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace velt {

// A read-only shared mapping of one cache file; destroying it unmaps the file and closes its
// descriptor. `device` and `inode` name the file that was mapped.
class ViewportSidecarMapping {
  public:
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;

    ViewportSidecarMapping() = default;
    ViewportSidecarMapping(const ViewportSidecarMapping&) = delete;
    ViewportSidecarMapping& operator=(const ViewportSidecarMapping&) = delete;
    ~ViewportSidecarMapping();

    // Advises the kernel that the mapped pages are not needed for now.
    void release_pages() const;
    // Copies `length` mapped bytes from `begin` on out of the file itself (not through the
    // mapping, so no page of it becomes resident here). False when the mapping has no file or the
    // file no longer holds them all.
    bool read_file_bytes(const uint8_t* begin, uint64_t length, uint8_t* out) const;

    // Whether the mapped file still holds every mapped byte. Another process (or a full disk) may
    // shorten the file while it is mapped, and a read of a page past its new end raises SIGBUS:
    // requests ask this first and fail cleanly instead. A shrink after that check is caught by the
    // guard below; a mapping it has caught is never intact again.
    bool intact() const;

    // Whether a read of this mapping faulted because its file shrank: the guard then mapped zero
    // pages over the lost pages, so the read went on with zeros.
    bool truncated() const { return truncated_.load(std::memory_order_acquire) != 0; }
    // A failure flag the guard also raises when it catches a read of this mapping (the scene's
    // failure flag, so that walks stop); null to unlink. Returns once no fault handler can still
    // raise the flag linked before.
    void link_failure_flag(std::atomic<uint8_t>* flag) const;

  private:
    void* address = reinterpret_cast<void*>(~uintptr_t(0));
    int descriptor = -1;
    mutable std::atomic<uint8_t> truncated_{0};
    mutable std::atomic<std::atomic<uint8_t>*> failure_flag_{nullptr};
    friend void viewport_mapping_fault(ViewportSidecarMapping& mapping);
    friend std::shared_ptr<ViewportSidecarMapping> map_viewport_sidecar(const std::string& path);
};

// Maps the regular file at `path` read-only and registers it with the process's SIGBUS guard: a
// read of a page that the file lost to a shrink gets a page of zeros instead of killing the
// process, and the mapping is flagged `truncated`. Faults elsewhere go to the handler that was in
// place before. Empty when it cannot be opened (a symbolic link at
// the name included), is not a regular file (a FIFO or device is never waited on), is empty or
// cannot be mapped. The descriptor stays open with the mapping, to tell whether the file shrank.
std::shared_ptr<ViewportSidecarMapping> map_viewport_sidecar(const std::string& path);

// Tests only: when set, runs right after every request's check of the mapped file sizes, to
// shrink a file between that check and the request's reads.
extern void (*viewport_files_checked_hook)();

// Removes the file at `path` when it is still the file `mapping` maps (same device and inode), so
// a damaged cache file is rebuilt by the next open; a file renamed there since is left alone.
void remove_mapped_cache_file(const std::string& path, const ViewportSidecarMapping& mapping);

// A temporary file beside `target`, named target + ".tmp." + process id + "." + counter, created
// exclusively with mode 0600 (never through a link). Written through `stream`; `publish` renames
// it onto the target. Unless published, it is removed when destroyed.
class ViewportTemporaryFile {
  public:
    // Takes counter values until a free name is found (a few attempts); `valid` tells.
    ViewportTemporaryFile(const std::string& target, std::atomic<uint64_t>& counter);
    ViewportTemporaryFile(const ViewportTemporaryFile&) = delete;
    ViewportTemporaryFile& operator=(const ViewportTemporaryFile&) = delete;
    ~ViewportTemporaryFile();

    bool valid() const { return stream != nullptr; }
    const std::string& path() const { return temporary_path; }
    // Flushes and closes the stream and renames the file onto the target; false (and the
    // temporary file removed) when any write failed or the rename fails.
    bool publish();
    // Closes and removes the temporary file.
    void discard();

    FILE* stream = nullptr;

  private:
    std::string target_path;
    std::string temporary_path;
};

}  // namespace velt
