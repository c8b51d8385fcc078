#include "hierarchy/netlist_cache.h"

#include <atomic>
#include <mutex>

namespace velt {

namespace {
// The caches fill as netlist extraction lands; their locks and capacity are already in place.
std::mutex extraction_mutex;
std::mutex connectivity_mutex;
std::atomic<int64_t> capacity{64};
}  // namespace

std::pair<uint64_t, uint64_t> netlist_cache_sizes() {
    uint64_t extraction = 0, connectivity = 0;
    {
        std::lock_guard<std::mutex> lock(extraction_mutex);
    }
    {
        std::lock_guard<std::mutex> lock(connectivity_mutex);
    }
    return {extraction, connectivity};
}

void set_netlist_cache_capacity(int64_t value) { capacity.store(value); }

int64_t netlist_cache_capacity() { return capacity.load(); }

void clear_netlist_caches() {
    std::lock_guard<std::mutex> a(extraction_mutex);
    std::lock_guard<std::mutex> b(connectivity_mutex);
}

}  // namespace velt
