#pragma once
// The generator of the benchmarks' random inputs, shared with their Python peers (sequence.py): a
// 64-bit linear congruential sequence, so both sides draw the same shapes.
#include <cstdint>

struct Sequence {
    uint64_t state;
    uint64_t next(uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    }
};
