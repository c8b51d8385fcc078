#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "timedomain/circuit_kernel.h"
#include "timedomain/step_kernels.h"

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

// A chain of two-port direct-form filters (input 0, output 1; output 0 always zero) from
// external 0 into the first to external 1 out of the last, built as the binding builds it.
struct FilterChain {
    CircuitKernel kernel;
    std::vector<KernelComplex> buffer;
    std::vector<std::vector<double>> states;

    // Orders (numerator taps, denominator taps) per filter; `back` adds a connection from the
    // last filter's output to the first one's control-free input 1, read a sample late.
    FilterChain(const std::vector<std::pair<size_t, size_t>>& orders, bool back = false, bool shared = false) {
        const size_t n = orders.size();
        buffer.assign(4 * n, 0.0);
        states.resize(n);
        kernel.instances.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const auto [nb, na] = orders[i];
            std::vector<double>& s = states[i];
            s.assign(10 + 2 * nb - 1 + 2 * na, 0.0);
            s[0] = 1;
            s[1] = 0.5 + 0.1 * double(i);
            s[7] = double(nb);
            s[8] = double(na);
            for (size_t k = 0; k < nb + na; ++k) s[10 + k] = (k < nb ? 0.3 : -0.2) / double(k + 1);
            KernelInstance& inst = kernel.instances[i];
            inst.entry = filter_kernel;
            inst.state = (shared && i == 1 ? states[0] : s).data();
            inst.state_size = (shared && i == 1 ? states[0] : s).size();
            inst.size = 2;
            inst.port_inputs = inst.body_inputs = buffer.data() + 4 * i;
            inst.port_outputs = inst.body_outputs = buffer.data() + 4 * i + 2;
            inst.committed.assign(2, 0.0);
            inst.silent.assign(2, false);
            inst.activated = {true, true};
            inst.activation_inputs = {{}, {0}};
            inst.paths_none = false;
            inst.paths = {{0, 1, 0}};
            if (i + 1 < n) {
                inst.connections.push_back({1, i + 1, 0});
                kernel.instances[i + 1].connections.push_back({0, i, 1});
            }
        }
        if (back) {
            // The first filter's unused input 1 is fed by the last one's output.
            kernel.instances[n - 1].connections.push_back({1, 0, 1});
        }
        kernel.num_keys = 2;
        kernel.externals = {{0, 0, 0}, {1, n - 1, 1}};
        kernel.monitors = {{1, n / 2, 0, false}};
        std::string error;
        EXPECT_TRUE(kernel.plan_builder(error)) << error;
    }
};

TEST(CircuitKernelBlocks, SeriesMatchesStepSampleBySample) {
    struct Case {
        std::vector<std::pair<size_t, size_t>> orders;
        bool back, shared, blocks;
    };
    // Orders inside and beyond the block forms' table; a connection against the member order,
    // shared state and a circuit too large for the block streams each keep the per-sample step.
    const Case cases[] = {
        {{{2, 1}, {3, 2}, {8, 8}, {1, 0}, {12, 3}}, false, false, true},
        {{{2, 1}, {2, 1}, {2, 1}}, true, false, false},
        {{{2, 1}, {2, 1}, {2, 1}}, false, true, false},
        {std::vector<std::pair<size_t, size_t>>(5000, {2, 1}), false, false, false},
    };
    for (const Case& c : cases) {
        FilterChain blocked(c.orders, c.back, c.shared), stepped(c.orders, c.back, c.shared);
        EXPECT_EQ(!blocked.kernel.block_members.empty(), c.blocks);
        const size_t samples = 300;
        std::vector<KernelComplex> inputs(2 * samples), series(2 * samples), expected(2 * samples);
        for (size_t t = 0; t < samples; ++t) inputs[2 * t] = {std::sin(0.37 * double(t)), double(t % 7)};
        int64_t offset = -1;
        ASSERT_TRUE(blocked.kernel.step_series(inputs.data(), series.data(), int64_t(samples), 40, true, &offset));
        for (size_t t = 0; t < samples; ++t)
            ASSERT_TRUE(stepped.kernel.step(inputs.data() + 2 * t, expected.data() + 2 * t, int64_t(40 + t), nullptr,
                                            true, t + 1 == samples));
        EXPECT_EQ(offset, -1);
        EXPECT_EQ(series, expected);
        EXPECT_EQ(blocked.states, stepped.states);
        EXPECT_EQ(blocked.buffer, stepped.buffer);
        EXPECT_EQ(blocked.kernel.evaluations, stepped.kernel.evaluations);
    }
}

}  // namespace test_circuit_kernel
