#pragma once
#include <cstdint>
#include <tuple>

namespace velt {

// A layout layer: number and datatype, ordered by layer first.
struct Layer {
    uint32_t layer = 0;
    uint32_t datatype = 0;

    friend bool operator==(const Layer& a, const Layer& b) {
        return a.layer == b.layer && a.datatype == b.datatype;
    }
    friend bool operator<(const Layer& a, const Layer& b) {
        return std::tie(a.layer, a.datatype) < std::tie(b.layer, b.datatype);
    }
};

}  // namespace velt
