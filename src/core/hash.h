#pragma once
#include <cstdint>

namespace velt {

// Combination rule shared by every hash of a composite key.
inline void hash_combine(uint64_t& seed, uint64_t value) {
    seed ^= value + 0x517cc1b727220a95ull + (seed << 6) + (seed >> 2);
}

}  // namespace velt
