#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/cache_mutex.h"

namespace test_cache_mutex {

namespace {

// Threads that take the lock nested and update a plain counter in several steps each leave every
// update whole.
TEST(CacheMutex, NestedLocksExcludeOtherThreads) {
    velt::CacheMutex mutex;
    long counter = 0;
    constexpr int threads_count = 6, rounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                const velt::CacheLock outer(mutex);
                long seen = counter;
                {
                    const velt::CacheLock inner(mutex);
                    if (i % 512 == 0) std::this_thread::yield();
                    counter = seen + 1;
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, long(threads_count) * rounds);
}

// A copy starts unlocked, whatever the state of the mutex it was copied from.
TEST(CacheMutex, CopiesAreFreshAndUnlocked) {
    velt::CacheMutex mutex;
    const velt::CacheLock held(mutex);
    velt::CacheMutex copy(mutex);
    velt::CacheMutex assigned;
    assigned = mutex;
    bool entered = false;
    std::thread other([&] {
        const velt::CacheLock a(copy);
        const velt::CacheLock b(assigned);
        entered = true;
    });
    other.join();
    EXPECT_TRUE(entered);
}

}  // namespace

}  // namespace test_cache_mutex
