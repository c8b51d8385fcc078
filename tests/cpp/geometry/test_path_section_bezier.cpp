// Bézier sections of other than three or four controls against the plain repeated interpolation,
// bit for bit: the evaluation shares its passes between position and gradient and keeps its work
// space apart from the controls, and none of that may change a single result.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bezier_reference.h"
#include "geometry/path_section_curves.h"

namespace test_path_section_bezier {

using namespace velt;

namespace {

std::shared_ptr<PathInterpolator> zero() { return std::make_shared<ConstantPathInterpolator>(0); }

// Controls in one of three ranges: small, huge (1e15 to 1e17) and the whole int64 range, where the
// derivative controls wrap.
std::vector<IntVec2> random_controls(std::mt19937_64& rng, size_t count, int range) {
    std::uniform_int_distribution<int64_t> small(-1000, 1000);
    std::uniform_int_distribution<int64_t> huge(int64_t(1e15), int64_t(1e17));
    std::uniform_int_distribution<int64_t> any(INT64_MIN, INT64_MAX);
    std::vector<IntVec2> controls;
    for (size_t i = 0; i < count; ++i) {
        IntVec2 p;
        for (int c = 0; c < 2; ++c) {
            if (range == 0) p[c] = small(rng);
            else if (range == 1) p[c] = rng() % 2 ? huge(rng) : -huge(rng);
            else p[c] = any(rng);
        }
        controls.push_back(p);
    }
    return controls;
}

std::vector<double> parameters(std::mt19937_64& rng) {
    std::vector<double> ts{0.0, 1.0, 0.5, 1e-300, 1.0 - 0x1p-53};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 12; ++i) ts.push_back(unit(rng));
    return ts;
}

// Bits of every coordinate of position and gradient at t, against the plain scheme on the section's
// current controls; returns the number of differences.
int differences(BezierPathSection& section, double t) {
    RealVec2 position{}, gradient{};
    ErrorHandler error;
    section.position_and_gradient(position, gradient, error, t);
    RealVec2 expected_position = plain_interpolation(section.controls, t);
    RealVec2 expected_gradient = plain_interpolation(section.derivative_controls, t);
    int count = 0;
    for (int c = 0; c < 2; ++c) {
        count += std::bit_cast<uint64_t>(position[c]) != std::bit_cast<uint64_t>(expected_position[c]);
        count += std::bit_cast<uint64_t>(gradient[c]) != std::bit_cast<uint64_t>(expected_gradient[c]);
    }
    return count;
}

}  // namespace

TEST(BezierEvaluation, EqualsThePlainInterpolationBitForBit) {
    std::mt19937_64 rng(20261217);
    for (int range = 0; range < 3; ++range) {
        for (size_t count = 0; count <= 80; ++count) {
            if (count == 3 || count == 4) continue;  // closed forms
            BezierPathSection section(random_controls(rng, count, range), 0, 100, zero(), zero());
            for (double t : parameters(rng))
                EXPECT_EQ(differences(section, t), 0) << "range " << range << ", " << count << " controls, t = " << t;
            // The cached values follow the controls through a placement.
            section.transform(12345, -678, true, 30, 0.5);
            for (double t : parameters(rng))
                EXPECT_EQ(differences(section, t), 0)
                    << "placed, range " << range << ", " << count << " controls, t = " << t;
        }
    }
}

// Sections too large for the stack work space, evaluated from several threads at once.
TEST(BezierEvaluation, LargeSectionsEvaluateIndependentlyPerThread) {
    std::vector<std::unique_ptr<BezierPathSection>> sections;
    std::mt19937_64 rng(7);
    for (size_t count : {65, 80, 200, 73})
        sections.push_back(
            std::make_unique<BezierPathSection>(random_controls(rng, count, 1), 0, 100, zero(), zero()));
    std::vector<int> failures(sections.size(), 0);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < sections.size(); ++k)
        threads.emplace_back([&, k] {
            std::mt19937_64 local(k);
            for (int round = 0; round < 20; ++round) {
                BezierPathSection& section = *sections[(k + round) % sections.size()];
                for (double t : parameters(local)) failures[k] += differences(section, t);
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (size_t k = 0; k < sections.size(); ++k) EXPECT_EQ(failures[k], 0) << "thread " << k;
}

}  // namespace test_path_section_bezier
