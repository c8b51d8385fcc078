#include "layout/mapped_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>

namespace velt::layout {

namespace {

// Enough for a file block and a block of copied records for each of a few loads running at once;
// what a large load frees beyond it goes back to the system.
constexpr size_t kept_bytes_bound = size_t(8) << 20;
constexpr size_t kept_blocks_bound = 16;
// Smaller blocks cost little to map again and would take the places of large ones.
constexpr size_t kept_block_minimum = size_t(64) << 10;

struct KeptBlocks {
    std::mutex lock;
    std::vector<MappedBlock> blocks;
    size_t bytes = 0;
};

// Never destroyed: a load on another thread may still give a block back while the process ends.
KeptBlocks& kept() {
    static KeptBlocks* blocks = [] {
        auto* made = new KeptBlocks;
        made->blocks.reserve(kept_blocks_bound);
        return made;
    }();
    return *blocks;
}

}  // namespace

void* map_block_pages(size_t bytes) {
    void* pages =
        ::mmap(nullptr, std::max<size_t>(bytes, 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return pages;
}

void unmap_block_pages(void* pages, size_t bytes) noexcept {
    ::munmap(pages, std::max<size_t>(bytes, 1));
}

MappedBlock take_mapped_block(size_t size, size_t reserve) {
    MappedBlock block;
    {
        KeptBlocks& cache = kept();
        std::lock_guard<std::mutex> guard(cache.lock);
        // The smallest block kept that is large enough.
        auto best = cache.blocks.end();
        for (auto it = cache.blocks.begin(); it != cache.blocks.end(); ++it)
            if (it->capacity() >= size && (best == cache.blocks.end() || it->capacity() < best->capacity())) best = it;
        if (best != cache.blocks.end()) {
            cache.bytes -= best->capacity();
            block.swap(*best);
            if (best + 1 != cache.blocks.end()) best->swap(cache.blocks.back());
            cache.blocks.pop_back();
        }
    }
    if (block.capacity() < size) block.reserve(std::max(size, reserve));
    return block;
}

void give_back_mapped_block(MappedBlock& block) noexcept {
    MappedBlock taken;
    taken.swap(block);
    taken.clear();
    if (taken.capacity() < kept_block_minimum) return;
    KeptBlocks& cache = kept();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.blocks.size() >= kept_blocks_bound || cache.bytes + taken.capacity() > kept_bytes_bound) return;
    // The list has room reserved for every block it may keep, so this does not allocate.
    cache.bytes += taken.capacity();
    cache.blocks.push_back(std::move(taken));
}

}  // namespace velt::layout
