#pragma once
// The lock of a cache that a value object fills on first use, so that readers on several threads
// (core work running without the interpreter lock) fill it once and see it whole.
#include <mutex>

namespace velt {

// A recursive mutex that copies and assignments of its owner do not share: each copy gets a
// fresh, unlocked one (the owner copies or empties its cache itself).
class CacheMutex {
  public:
    CacheMutex() = default;
    CacheMutex(const CacheMutex&) {}
    CacheMutex& operator=(const CacheMutex&) { return *this; }

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};

using CacheLock = std::lock_guard<CacheMutex>;

}  // namespace velt
