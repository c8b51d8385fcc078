#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "timedomain/circuit_kernel.h"

namespace test_circuit_kernel {

using namespace velt;
using Graph = std::vector<std::vector<size_t>>;

TEST(CircuitKernelGraph, StronglyConnectedOrder) {
    struct Case {
        Graph graph;
        std::vector<std::vector<size_t>> order;
    };
    const Case cases[] = {
        {{{1}, {0, 2}, {}}, {{0, 1}, {2}}},
        {{{}, {}, {0}}, {{2}, {1}, {0}}},
        {{}, {}},
        {{{0}}, {{0}}},
        // Units of one component stand in the order they were first reached.
        {{{2}, {0}, {1, 3}, {}}, {{0, 2, 1}, {3}}},
        {{{1}, {2}, {3}, {}}, {{0}, {1}, {2}, {3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(strongly_connected_order(c.graph), c.order);
}

TEST(CircuitKernelGraph, Reaches) {
    const Graph chain{{1}, {2}, {}};
    EXPECT_TRUE(graph_reaches(chain, 0, 2));
    EXPECT_FALSE(graph_reaches(chain, 2, 0));
    EXPECT_FALSE(graph_reaches(chain, 1, 1));
    const Graph cycle{{1}, {0}};
    EXPECT_TRUE(graph_reaches(cycle, 0, 0));
}

TEST(CircuitKernelGraph, DeepChainNeedsNoRecursion) {
    const size_t n = 200000;
    Graph chain(n);
    for (size_t i = 0; i + 1 < n; ++i) chain[i].push_back(i + 1);
    chain[n - 1].push_back(0);
    const auto order = strongly_connected_order(chain);
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(order[0].size(), n);
    EXPECT_EQ(order[0].front(), 0u);
    EXPECT_TRUE(graph_reaches(chain, n - 1, n - 2));
}

// Two one-port instances whose activation rows list each other's outputs, and a third whose row
// lists its input fed by an external.
TEST(CircuitKernelSilence, ActivationRows) {
    CircuitKernel kernel;
    kernel.instances.resize(4);
    for (KernelInstance& inst : kernel.instances) {
        inst.size = 1;
        inst.activated.assign(1, true);
        inst.activation_inputs.assign(1, {0});
    }
    kernel.instances[0].connections.push_back({0, 1, 0});
    kernel.instances[1].connections.push_back({0, 0, 0});
    kernel.externals.push_back({0, 2, 0});
    kernel.instances[3].activation_inputs[0].clear();
    const auto active = kernel.find_silent_outputs(false);
    const auto quiet = kernel.find_silent_outputs(true);
    const std::vector<std::vector<bool>> expected_active{{false}, {false}, {false}, {true}};
    const std::vector<std::vector<bool>> expected_quiet{{false}, {false}, {true}, {true}};
    EXPECT_EQ(active, expected_active);
    EXPECT_EQ(quiet, expected_quiet);
}

TEST(CircuitKernelDelayLine, RingsAndSizes) {
    KernelDelayLine line;
    ASSERT_TRUE(line.layout({0, 3, 1}));
    EXPECT_EQ(line.store.size(), 6u);
    std::vector<std::complex<double>> seen;
    for (int k = 1; k <= 6; ++k) {
        seen.push_back(line.read(1));
        line.push(1, double(k));
    }
    const std::vector<std::complex<double>> expected{0.0, 0.0, 0.0, 1.0, 2.0, 3.0};
    EXPECT_EQ(seen, expected);
    const uint64_t huge = std::numeric_limits<uint64_t>::max() / 2;
    EXPECT_FALSE(line.layout({huge, huge}));
    EXPECT_FALSE(line.layout({std::numeric_limits<uint64_t>::max()}));
}

}  // namespace test_circuit_kernel
