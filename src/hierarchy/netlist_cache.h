#pragma once
#include <cstdint>
#include <utility>

namespace velt {

// Entries of the electrical-extraction cache, then of the port-connectivity cache.
std::pair<uint64_t, uint64_t> netlist_cache_sizes();
// Capacity of both caches; 1 or more evicts down to it, below 1 only stores it.
void set_netlist_cache_capacity(int64_t capacity);
int64_t netlist_cache_capacity();
void clear_netlist_caches();

}  // namespace velt
