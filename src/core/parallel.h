#pragma once
// Work shared by a few threads: the cores this process may use, and one piece of work run on
// several threads at once.
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velt {

// The cores this process may run on: its affinity where the system tells it, at least 1.
inline size_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(CPU_COUNT(&set), 1));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// Calls `work` on this thread and on up to `workers - 1` more at once and returns when every call
// has returned; each call takes its share of the items itself (from a shared counter). Where the
// system refuses a thread, those already running share the work. The first exception a call
// throws is thrown here once all have returned.
template <class Work>
void run_in_parallel(size_t workers, Work&& work) {
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto guarded = [&]() {
        try {
            work();
        } catch (...) {
            std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    // Room for every thread before the first starts: a failure to grow the list afterwards would
    // leave running threads behind the exception.
    threads.reserve(workers > 1 ? workers - 1 : 0);
    for (size_t t = 1; t < workers; ++t) {
        try {
            threads.emplace_back(guarded);
        } catch (const std::exception&) {
            break;
        }
    }
    guarded();
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velt
