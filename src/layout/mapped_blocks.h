#pragma once
// Blocks of bytes that the layout readers fill and drop again within a call (file blocks, copied
// records): each is a mapping of pages of its own, and a few are kept across calls, so that a
// load does not map, fault in and unmap the same megabytes as the one before it did.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace velt::layout {

// A mapping of at least `bytes` (at least one page); throws std::bad_alloc when refused.
void* map_block_pages(size_t bytes);
void unmap_block_pages(void* pages, size_t bytes) noexcept;

// The allocator of mapped blocks: each allocation is a mapping of pages of its own, given back to
// the system when freed (memory freed to the heap by one thread and taken by another would stay
// resident as free memory among the other thread's allocations). Growing a block leaves the new
// bytes unset: readers write them before they read them.
template <class T>
struct MappedBlockAllocator {
    using value_type = T;
    MappedBlockAllocator() = default;
    template <class U>
    MappedBlockAllocator(const MappedBlockAllocator<U>&) {}
    T* allocate(size_t count) { return static_cast<T*>(map_block_pages(count * sizeof(T))); }
    void deallocate(T* pages, size_t count) { unmap_block_pages(pages, count * sizeof(T)); }
    template <class U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Arguments>
    void construct(U* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) U(static_cast<Arguments&&>(arguments)...);
    }
    template <class U>
    bool operator==(const MappedBlockAllocator<U>&) const {
        return true;
    }
};

using MappedBlock = std::vector<uint8_t, MappedBlockAllocator<uint8_t>>;

// An empty block with room for at least `size` bytes, reserved as `reserve` bytes or more when it
// has to be mapped: one kept from an earlier call where one is large enough, else a new mapping.
MappedBlock take_mapped_block(size_t size, size_t reserve);
// Keeps `block` for a later call while the blocks kept stay within a few megabytes (blocks of
// less than 64 KiB are not kept), else unmaps it; `block` is left empty.
void give_back_mapped_block(MappedBlock& block) noexcept;

}  // namespace velt::layout
