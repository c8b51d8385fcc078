#pragma once
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "core/hash.h"

namespace velt {

// A layout layer: number and datatype, ordered by layer first.
struct Layer {
    uint32_t layer = 0;
    uint32_t datatype = 0;

    friend bool operator==(const Layer& a, const Layer& b) {
        return a.layer == b.layer && a.datatype == b.datatype;
    }
    friend bool operator!=(const Layer& a, const Layer& b) { return !(a == b); }
    friend bool operator<(const Layer& a, const Layer& b) {
        return std::tie(a.layer, a.datatype) < std::tie(b.layer, b.datatype);
    }
};

// The layer number combined with the datatype by the shared combination rule.
inline uint64_t layer_hash(const Layer& key) {
    uint64_t seed = key.layer;
    hash_combine(seed, key.datatype);
    return seed;
}

// Hash of unordered containers keyed by layers.
struct LayerHash {
    size_t operator()(const Layer& key) const { return static_cast<size_t>(layer_hash(key)); }
};

}  // namespace velt
