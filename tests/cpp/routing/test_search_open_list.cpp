#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "../random_cases.h"
#include "routing/optical/search_open_list.h"

namespace test_search_open_list {

using namespace velt;

// Pushes and pops in random order, with few distinct costs so that most entries tie: every pop
// gives the entry the standard library's heap gives, ties included, since the search's order of
// equal costs is that heap's.
TEST(SearchOpenList, PopsInTheStandardHeapsOrderWithTies) {
    std::mt19937_64 rng(velt_test::case_seed(10801));
    velt_test::RandomCases take(10801);
    const auto later = [](const QueueEntry& a, const QueueEntry& b) { return a.f > b.f; };
    int ties = 0;
    for (int trial = 0; trial < 40; ++trial) {
        if (!take.take()) continue;
        OpenList list;
        std::vector<QueueEntry> heap;
        const int distinct = 1 + int(rng() % 6);
        uint64_t key = 0;
        for (int step = 0; step < 3000; ++step) {
            // Growing, then shrinking to empty, so that heaps of odd and even sizes are sifted.
            const bool grow = step < 2000 ? rng() % 3 != 0 : rng() % 4 == 0;
            if (grow || heap.empty()) {
                const QueueEntry e{key++, double(rng() % distinct) * 0.5, double(rng() % 100)};
                list.push(e);
                heap.push_back(e);
                std::push_heap(heap.begin(), heap.end(), later);
            } else {
                ASSERT_EQ(list.top().key, heap.front().key);
                std::pop_heap(heap.begin(), heap.end(), later);
                const QueueEntry expected = heap.back();
                heap.pop_back();
                const QueueEntry got = list.pop();
                ASSERT_EQ(got.key, expected.key) << "trial " << trial << " step " << step;
                ASSERT_EQ(got.f, expected.f);
                ASSERT_EQ(got.g, expected.g);
                if (!heap.empty() && heap.front().f == got.f) ++ties;
            }
            ASSERT_EQ(list.size(), heap.size());
        }
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), later);
            ASSERT_EQ(list.pop().key, heap.back().key);
            heap.pop_back();
        }
        EXPECT_TRUE(list.empty());
    }
    if (!velt_test::sampling()) {
        EXPECT_GT(ties, 1000);
    }
}

}  // namespace test_search_open_list
