#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "../random_cases.h"
#include "routing/optical/search_footprints.h"

namespace test_search_footprints {

using namespace velt;

namespace {

struct Node {
    FootprintChain footprints;
    uint32_t parent = no_search_record;
    Cell origin{};
    const CellFootprint* footprint = nullptr;
};

// Random footprints in a small box, with repeated cells; the first has no cells, the second is
// long and low (rows wider than a word), the last has a box narrower than its cells, whose cells
// outside it never count, and the one before it has a few far cells too (a box large for its
// cells, kept as a list rather than a bit per cell).
std::vector<CellFootprint> random_footprints(std::mt19937_64& rng) {
    std::vector<CellFootprint> result(8);
    for (size_t k = 1; k < result.size(); ++k) {
        CellFootprint& f = result[k];
        const bool long_rows = k == 1;
        const int count = long_rows ? 60 + int(rng() % 80) : 1 + int(rng() % 12);
        for (int i = 0; i < count; ++i) {
            const Cell c = long_rows ? Cell{int32_t(rng() % 141) - 70, int32_t(rng() % 3) - 1}
                                     : Cell{int32_t(rng() % 7) - 3, int32_t(rng() % 7) - 3};
            f.cells.push_back(c);
            if (rng() % 4 == 0) f.cells.push_back(c);
        }
        if (k + 2 == result.size()) {
            for (int32_t side : {-1, 1}) f.cells.push_back({side * int32_t(40 + rng() % 20), side * int32_t(40 + rng() % 20)});
        }
        index_footprint(f);
    }
    CellFootprint& narrow = result.back();
    narrow.cells.push_back({narrow.max_cell[0] + 1, narrow.min_cell[1]});
    return result;
}

// The plain answer: whether any offset cell lies in the footprint of an ancestor of `node`, walking
// every parent up to the root (excluded); `distance` receives how far up the first one is.
bool plain_walk(const std::vector<Cell>& cells, const Cell& origin, const std::deque<Node>& nodes, const Node& node,
                int& distance) {
    distance = 0;
    for (uint32_t i = node.parent; i != no_search_record && nodes[i].parent != no_search_record; i = nodes[i].parent) {
        const Node* a = &nodes[i];
        ++distance;
        const CellFootprint& f = *a->footprint;
        for (const Cell& c : cells) {
            const Cell p{origin[0] + c[0], origin[1] + c[1]};
            const Cell offset{p[0] - a->origin[0], p[1] - a->origin[1]};
            if (offset[0] < f.min_cell[0] || offset[1] < f.min_cell[1] || offset[0] > f.max_cell[0] ||
                offset[1] > f.max_cell[1])
                continue;
            for (const Cell& q : f.cells)
                if (q == offset) return true;
        }
    }
    return false;
}

}  // namespace

// Records made from random earlier records (a state bettered by another way starts a new branch),
// mostly from the newest to grow long paths that wind back over themselves: the summaries must
// give the plain walk's answer for every test of a move's cells.
TEST(SearchFootprints, AncestorTestMatchesThePlainWalk) {
    std::mt19937_64 rng(velt_test::case_seed(10701));
    velt_test::RandomCases take(10701);
    int met = 0, missed = 0, met_far = 0;
    for (int trial = 0; trial < 30; ++trial) {
        const bool taken = take.take();
        const std::vector<CellFootprint> footprints = random_footprints(rng);
        FootprintShapes shapes;
        std::deque<Node> nodes(1);
        nodes[0].footprint = &footprints[0];
        for (int i = 0; i < 400; ++i) {
            const size_t parent = rng() % 10 < 7 ? nodes.size() - 1 : size_t(rng() % nodes.size());
            Node& n = nodes.emplace_back();
            n.parent = uint32_t(parent);
            const Node& up = nodes[parent];
            n.origin = {up.origin[0] + int32_t(rng() % 5) - 2, up.origin[1] + int32_t(rng() % 5) - 2};
            n.footprint = &footprints[rng() % footprints.size()];
            n.footprints.shape = shapes.of(*n.footprint);
            n.footprints.box = {{n.origin[0] + n.footprint->min_cell[0], n.origin[1] + n.footprint->min_cell[1]},
                                {n.origin[0] + n.footprint->max_cell[0], n.origin[1] + n.footprint->max_cell[1]}};
            n.footprints.follow(up.footprints, uint32_t(parent));
        }
        if (!taken) continue;
        const auto chain_of = [&](uint32_t index) -> const FootprintChain& { return nodes[index].footprints; };
        std::vector<uint32_t> parents;
        for (const Node& n : nodes) parents.push_back(n.parent);
        for (int q = 0; q < 2000; ++q) {
            const Node& node = nodes[rng() % nodes.size()];
            const CellFootprint& tested = footprints[1 + rng() % (footprints.size() - 2)];
            const Cell origin{node.origin[0] + int32_t(rng() % 9) - 4, node.origin[1] + int32_t(rng() % 9) - 4};
            const Cell lo{origin[0] + tested.min_cell[0], origin[1] + tested.min_cell[1]};
            const Cell hi{origin[0] + tested.max_cell[0], origin[1] + tested.max_cell[1]};
            int distance = 0;
            const bool expected = plain_walk(tested.cells, origin, nodes, node, distance);
            // Cell by cell and, where the runs hold the same cells, run by run.
            ASSERT_EQ(meets_ancestors(shapes, tested.cells, nullptr, origin, lo, hi, node.footprints, chain_of,
                                      parents.data()),
                      expected)
                << "trial " << trial << " query " << q;
            ASSERT_EQ(meets_ancestors(shapes, tested.cells, &tested.rows, origin, lo, hi, node.footprints, chain_of,
                                      parents.data()),
                      expected)
                << "trial " << trial << " query " << q << " by rows";
            ++(expected ? met : missed);
            if (expected && distance > int(FootprintChain::near_count)) ++met_far;
        }
    }
    if (!velt_test::sampling()) {
        EXPECT_GT(met, 5000);
        EXPECT_GT(missed, 5000);
        EXPECT_GT(met_far, 1000);
    }
}

}  // namespace test_search_footprints
