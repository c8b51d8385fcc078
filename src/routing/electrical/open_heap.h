#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace velt {
namespace connection_search {

// Marks a heap entry that completes a route at its label.
constexpr uint64_t goal_flag = uint64_t(1) << 63;

// An entry of the connection search's open list: the estimated total f, the cost so far g and the
// label index, with goal_flag set when the entry completes a route at that label.
struct OpenEntry {
    int64_t f = 0;
    int64_t g = 0;
    uint64_t index = 0;
};

// An open entry in 16 bytes, for the entries whose f - g (the estimate) and label index are small,
// which in practice is all of them: the high word is f with its sign bit flipped, the low word
// f - g above the index (its goal mark moved to bit 31). The order of (high, low) as one unsigned
// 128-bit number is that of the entries.
struct CompactEntry {
    uint64_t low = 0;
    uint64_t high = 0;
};

// Storage on 64-byte boundaries, so that every fourth entry of an array of compact entries starts
// a cache line.
template <typename T>
struct LineAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    LineAlignedAllocator() = default;
    template <typename U>
    LineAlignedAllocator(const LineAlignedAllocator<U>&) {}

    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    void deallocate(T* p, size_t) { ::operator delete(p, alignment); }
    template <typename U>
    bool operator==(const LineAlignedAllocator<U>&) const {
        return true;
    }
};

// The compact entries of the open heap, a whole number of cache lines.
using CompactEntries = std::vector<CompactEntry, LineAlignedAllocator<CompactEntry>>;

// The open entries, smallest f on top, then larger g, then smaller index. The order is total (no
// two entries share an index), so the sequence of pops is that of any heap over it. Four children
// per node halve the depth of a binary heap. Entries are kept in 16 bytes while every entry fits
// (see CompactEntry), the four children of a node on one cache line; the first entry that does not
// fit moves them all to 24-byte entries for the rest of the search. Either way an entry's key
// compares as one unsigned 128-bit number, so that choosing among children takes no branches.
class OpenHeap {
  public:
    // Keeps its entries in the scratch's storage, which it empties.
    OpenHeap(CompactEntries& compact, std::vector<OpenEntry>& wide) : compact_(compact), wide_(wide) {
        wide_.clear();
        if (compact_.empty()) compact_.resize(256);
        base_ = compact_.data() + 3;
    }

    bool empty() const { return size_ == 0 && held_count_ == 0; }
    OpenEntry top() const { return held_count_ != 0 ? held_[held_count_ - 1] : heap_top(); }
    // The label index of the top entry, goal mark cleared.
    uint64_t top_label() const { return held_count_ != 0 ? top().index & ~goal_flag : heap_top_label(); }
    // Entries that come before every entry of the heap are held apart from it, a few at most: the
    // search most often takes them next, and then neither their push nor their pop moves the heap.
    void push(const OpenEntry& entry) {
        if (size_ != 0 && !ahead(entry, heap_top())) {
            heap_push(entry);
            return;
        }
        if (held_count_ == held_capacity) {
            // The last of the held entries, or the new one when it comes after them all, leads
            // the heap from now on.
            if (ahead(held_[0], entry)) {
                heap_push(entry);
                return;
            }
            heap_push(held_[0]);
            std::copy(held_ + 1, held_ + held_count_, held_);
            --held_count_;
        }
        uint32_t j = held_count_++;
        for (; j > 0 && ahead(held_[j - 1], entry); --j) held_[j] = held_[j - 1];
        held_[j] = entry;
    }
    void pop() {
        if (held_count_ != 0)
            --held_count_;
        else
            heap_pop();
    }
    size_t size() const { return size_ + held_count_; }
    // Drops every entry for which keep(entry) is false and orders the rest into a heap again. The
    // order is total, so the entries kept come off in the order they would have come off before.
    template <typename Keep>
    void remove_unless(Keep keep) {
        uint32_t held = 0;
        for (uint32_t k = 0; k < held_count_; ++k)
            if (keep(held_[k])) held_[held++] = held_[k];
        held_count_ = held;
        size_t n = 0;
        if (wide_mode_) {
            for (size_t k = 0; k < size_; ++k) {
                const OpenEntry& e = wide_[k];
                if (keep(OpenEntry{int64_t(uint64_t(e.f) ^ sign), int64_t(~uint64_t(e.g) ^ sign), e.index}))
                    wide_[n++] = e;
            }
            wide_.resize(n);
            size_ = n;
            heapify(wide_.data(), n);
            return;
        }
        for (size_t k = 0; k < size_; ++k)
            if (keep(decoded(base_[k]))) base_[n++] = base_[k];
        size_ = n;
        heapify(base_, n);
    }

  private:
    // Whether a comes before b: smaller f, then larger g, then smaller index (goal mark included,
    // which orders as it does in the heap).
    static bool ahead(const OpenEntry& a, const OpenEntry& b) {
        if (a.f != b.f) return a.f < b.f;
        if (a.g != b.g) return a.g > b.g;
        return a.index < b.index;
    }
    OpenEntry heap_top() const {
        if (wide_mode_) {
            const OpenEntry& e = wide_.front();
            return {int64_t(uint64_t(e.f) ^ sign), int64_t(~uint64_t(e.g) ^ sign), e.index};
        }
        return decoded(base_[0]);
    }
    uint64_t heap_top_label() const {
        return wide_mode_ ? wide_.front().index & ~goal_flag : base_[0].low & compact_index_mask & ~compact_goal;
    }
    void heap_push(const OpenEntry& entry) {
        const uint64_t h = uint64_t(entry.f) - uint64_t(entry.g), label = entry.index & ~goal_flag;
        // In 16 bytes g is f - h, which then neither wraps nor leaves the order of g.
        if (!wide_mode_ && (h >> 32 == 0) & (label < compact_goal) & (entry.f >= INT64_MIN + compact_h_limit)) {
            const CompactEntry keyed{(h << 32) | label | (entry.index & goal_flag ? compact_goal : 0),
                                     uint64_t(entry.f) ^ sign};
            if (size_ + 3 == compact_.size()) {
                compact_.resize(2 * compact_.size());
                base_ = compact_.data() + 3;
            }
            rise(base_, size_++, keyed);
            return;
        }
        if (!wide_mode_) widen();
        // f with its sign bit flipped orders as unsigned; g the other way round.
        const OpenEntry keyed{int64_t(uint64_t(entry.f) ^ sign), int64_t(~uint64_t(entry.g) ^ sign), entry.index};
        wide_.push_back(keyed);
        rise(wide_.data(), size_++, keyed);
    }
    // Takes the top away: the hole it leaves moves down along the smaller children to a leaf,
    // and the last entry moves up from there.
    void heap_pop() {
        --size_;
        if (wide_mode_) {
            const OpenEntry last = wide_.back();
            wide_.pop_back();
            if (size_ != 0) rise(wide_.data(), sift_down(wide_.data(), size_), last);
            return;
        }
        if (size_ != 0) {
            const CompactEntry last = base_[size_];
            rise(base_, sift_down(base_, size_), last);
        }
    }

    static constexpr uint64_t sign = uint64_t(1) << 63;
    static constexpr uint64_t compact_goal = uint64_t(1) << 31;
    static constexpr uint64_t compact_index_mask = (uint64_t(1) << 32) - 1;
    static constexpr int64_t compact_h_limit = int64_t(1) << 32;
    using Key = unsigned __int128;
    // The entry in its plain form: f, g = f - h, and the index with its goal mark at bit 63.
    static OpenEntry decoded(const CompactEntry& e) {
        const int64_t f = int64_t(e.high ^ sign);
        const uint64_t index = e.low & compact_index_mask;
        const uint64_t goal = index & compact_goal ? goal_flag : 0;
        return {f, int64_t(uint64_t(f) - (e.low >> 32)), (index & ~compact_goal) | goal};
    }
    static bool before(const CompactEntry& a, const CompactEntry& b) {
        return ((Key(a.high) << 64) | a.low) < ((Key(b.high) << 64) | b.low);
    }
    static bool before(const OpenEntry& a, const OpenEntry& b) {
        const Key ka = (Key(uint64_t(a.f)) << 64) | Key(uint64_t(a.g));
        const Key kb = (Key(uint64_t(b.f)) << 64) | Key(uint64_t(b.g));
        return (ka < kb) | ((ka == kb) & (a.index < b.index));
    }
    // Moves the hole at the top down to a leaf of a heap of n entries; returns the leaf.
    template <typename Entry>
    static size_t sift_down(Entry* e, size_t n) {
        size_t i = 0;
        for (;;) {
            const size_t first = 4 * i + 1;
            if (first >= n) break;
            // The children of the four children lie together: they are asked for while these
            // are compared, so that each level does not wait on the last one's choice.
            const uintptr_t below = reinterpret_cast<uintptr_t>(e) + (4 * first + 1) * sizeof(Entry);
            for (uintptr_t k = 0; k < 16 * sizeof(Entry); k += 64)
                __builtin_prefetch(reinterpret_cast<const void*>(below + k));
            size_t best = first;
            if (first + 4 <= n) {
                const size_t a = before(e[first + 1], e[first]) ? first + 1 : first;
                const size_t b = before(e[first + 3], e[first + 2]) ? first + 3 : first + 2;
                best = before(e[b], e[a]) ? b : a;
            } else {
                for (size_t c = first + 1; c < n; ++c) best = before(e[c], e[best]) ? c : best;
            }
            e[i] = e[best];
            i = best;
        }
        return i;
    }
    // Places `entry` at hole i or above it.
    template <typename Entry>
    static void rise(Entry* e, size_t i, const Entry& entry) {
        while (i > 0) {
            const size_t parent = (i - 1) / 4;
            if (!before(entry, e[parent])) break;
            e[i] = e[parent];
            i = parent;
        }
        e[i] = entry;
    }
    // Orders n entries into a heap: each entry rises into the heap of those before it.
    template <typename Entry>
    static void heapify(Entry* e, size_t n) {
        for (size_t i = 1; i < n; ++i) rise(e, i, Entry(e[i]));
    }
    // Moves the compact entries to wide ones; their array order is a heap order of both forms.
    void widen() {
        wide_mode_ = true;
        wide_.reserve(2 * size_ + 16);
        const size_t n = size_;
        size_ = 0;
        for (size_t k = 0; k < n; ++k) {
            const OpenEntry e = decoded(base_[k]);
            wide_.push_back({int64_t(uint64_t(e.f) ^ sign), int64_t(~uint64_t(e.g) ^ sign), e.index});
            ++size_;
        }
    }

    // Holds a multiple of four entries, more than size_ + 3.
    CompactEntries& compact_;
    std::vector<OpenEntry>& wide_;
    // Heap position p lives at base_[p], entry p + 3 of the storage, so that the children of node
    // i, at 4i + 1 to 4i + 4, fill the storage's cache line i + 1.
    CompactEntry* base_ = nullptr;
    size_t size_ = 0;
    bool wide_mode_ = false;
    // The entries held apart, each ahead of every entry of the heap: the first held_count_, in
    // order, the one taken next last.
    static constexpr uint32_t held_capacity = 4;
    OpenEntry held_[held_capacity];
    uint32_t held_count_ = 0;
};

}  // namespace connection_search
}  // namespace velt
