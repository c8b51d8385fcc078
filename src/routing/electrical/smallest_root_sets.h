#pragma once
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace velt {

// A union-find whose representative is the smallest member.
struct SmallestRootSets {
    std::vector<size_t> parent;

    explicit SmallestRootSets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t(0)); }
    size_t root(size_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    }
    // Joins the sets; returns the new representative.
    size_t unite(size_t a, size_t b) {
        a = root(a);
        b = root(b);
        if (a == b) return a;
        if (a > b) std::swap(a, b);
        parent[b] = a;
        return a;
    }
};

}  // namespace velt
