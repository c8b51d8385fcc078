#pragma once
// The lock of a cache that a value object fills on first use, so that readers on several threads
// (core work running without the interpreter lock) fill it once and see it whole.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace velt {

// A recursive mutex that copies and assignments of its owner do not share: each copy gets a
// fresh, unlocked one (the owner copies or empties its cache itself).
//
// It takes 8 bytes rather than the 40 of the standard recursive mutex, as every path and circle
// holds one: one word holds the number of the owning thread (0 when free) shifted left by one,
// its low bit set while other threads may be waiting for it; the depth of the owner's nested
// locks is the other. Waiting threads sleep on the word and are woken by the last unlock.
class CacheMutex {
  public:
    CacheMutex() = default;
    CacheMutex(const CacheMutex&) {}
    CacheMutex& operator=(const CacheMutex&) { return *this; }

    void lock() {
        const uint32_t owner = current_thread() << 1;
        uint32_t state = state_.load(std::memory_order_relaxed);
        if ((state & ~waiting) == owner) {
            ++depth_;
            return;
        }
        // After waiting once, the lock is taken with the waiting bit set: other threads may
        // still be asleep on it, and the unlock must wake them.
        uint32_t taken = owner;
        for (;;) {
            state = 0;
            if (state_.compare_exchange_weak(state, taken, std::memory_order_acquire, std::memory_order_relaxed))
                break;
            if (state == 0) continue;
            if (!(state & waiting) &&
                !state_.compare_exchange_weak(state, state | waiting, std::memory_order_relaxed))
                continue;
            state_.wait(state | waiting, std::memory_order_relaxed);
            taken = owner | waiting;
        }
        depth_ = 1;
    }

    void unlock() {
        if (--depth_ != 0) return;
        if (state_.exchange(0, std::memory_order_release) & waiting) state_.notify_all();
    }

  private:
    static constexpr uint32_t waiting = 1;

    // The number of the calling thread: its system thread id, which no other living thread of the
    // process has (a count of the threads made would come round again and give two living threads
    // one number), never 0 (0 is free) and below 2^22, so that it fits beside the waiting bit.
    static uint32_t current_thread() {
        const uint32_t number = thread_number_;
        return number != 0 ? number : first_thread_number();
    }
    // Reads the id of the calling thread into thread_number_ (kept out of the header: it needs
    // the system's headers).
    static uint32_t first_thread_number();
    static inline thread_local uint32_t thread_number_ = 0;

    std::atomic<uint32_t> state_{0};
    uint32_t depth_ = 0;
};

using CacheLock = std::lock_guard<CacheMutex>;

}  // namespace velt
