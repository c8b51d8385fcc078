#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "../random_cases.h"
#include "routing/electrical/open_heap.h"

namespace test_electrical_open_heap {

using namespace velt;
using connection_search::CompactEntries;
using connection_search::goal_flag;
using connection_search::OpenEntry;
using connection_search::OpenHeap;

// Smaller f first, then larger g, then smaller index (goal mark included).
bool later(const OpenEntry& a, const OpenEntry& b) {
    if (a.f != b.f) return a.f > b.f;
    if (a.g != b.g) return a.g < b.g;
    return a.index > b.index;
}

// Bursts of pushes, often of entries ahead of everything already open, each followed by a few
// pops, with few distinct costs so that most entries tie: every top and pop is the standard heap's.
// Some trials push estimates too large for the 16-byte entries part way through; now and then a
// share of the entries is dropped.
TEST(ElectricalOpenHeap, PopsInTheStandardHeapsOrderWithTies) {
    std::mt19937_64 rng(velt_test::case_seed(10702));
    velt_test::RandomCases take(10702);
    CompactEntries compact;
    std::vector<OpenEntry> wide;
    for (int trial = 0; trial < 60; ++trial) {
        if (!take.take()) continue;
        OpenHeap open(compact, wide);
        std::vector<OpenEntry> heap;
        const bool widen = trial % 3 == 2;
        uint64_t index = 0;
        int64_t floor = 0;
        for (int burst = 0; burst < 600; ++burst) {
            const int pushes = int(rng() % 7);
            for (int k = 0; k < pushes; ++k) {
                const int64_t f = floor + int64_t(rng() % 4);
                int64_t g = f - int64_t(rng() % 3);
                if (widen && burst > 300 && rng() % 50 == 0) g = f - (int64_t(1) << 40);
                const OpenEntry e{f, g, index++ | (rng() % 8 == 0 ? goal_flag : 0)};
                open.push(e);
                heap.push_back(e);
                std::push_heap(heap.begin(), heap.end(), later);
            }
            const int pops = int(rng() % (burst < 400 ? 4 : 9));
            for (int k = 0; k < pops && !heap.empty(); ++k) {
                ASSERT_FALSE(open.empty());
                const OpenEntry got = open.top();
                ASSERT_EQ(open.top_label(), got.index & ~goal_flag);
                ASSERT_EQ(got.index, heap.front().index) << "trial " << trial << " burst " << burst;
                ASSERT_EQ(got.f, heap.front().f);
                ASSERT_EQ(got.g, heap.front().g);
                std::pop_heap(heap.begin(), heap.end(), later);
                heap.pop_back();
                open.pop();
            }
            if (rng() % 5 == 0) ++floor;
            // Now and then entries go without being taken, as the open entries of dead labels do.
            if (burst % 97 == 96) {
                const uint64_t gone = rng() % 3;
                auto keep = [gone](const OpenEntry& e) { return e.index % 3 != gone; };
                open.remove_unless(keep);
                heap.erase(std::remove_if(heap.begin(), heap.end(), [&](const OpenEntry& e) { return !keep(e); }),
                           heap.end());
                std::make_heap(heap.begin(), heap.end(), later);
                ASSERT_EQ(open.size(), heap.size());
            }
        }
        while (!heap.empty()) {
            ASSERT_EQ(open.top().index, heap.front().index);
            std::pop_heap(heap.begin(), heap.end(), later);
            heap.pop_back();
            open.pop();
        }
        EXPECT_TRUE(open.empty());
    }
}

}  // namespace test_electrical_open_heap
