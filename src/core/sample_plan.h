#pragma once
// Sample plans of Monte Carlo and corner sweeps: one 32-bit Mersenne Twister per plan, uniform
// draws written out here (so that a seed gives the same plan with every standard library), a
// stratified (Latin hypercube) sampler, and the plan of corner rows, stratified rows or every
// combination of discrete values. Each row holds one CDF value in [0, 1] per sampled variable.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace velt {

// MT19937 with its standard seeding and tempering, and the two draws the sampler uses.
class SampleGenerator {
  public:
    explicit SampleGenerator(uint32_t seed) : engine_(seed) {}
    uint32_t next() { return static_cast<uint32_t>(engine_()); }
    // Uniform integer in [0, i] by multiply-and-reject.
    uint64_t uniform_integer(uint64_t i);
    // Uniform double in [low, high) from two outputs, the first as the low word.
    double uniform_double(double low, double high);

  private:
    std::mt19937 engine_;
};

// Draws series of points of which, in every dimension, each of the n strata [k/n, (k+1)/n) holds
// exactly one.
class StratifiedSampler {
  public:
    explicit StratifiedSampler(uint32_t seed) : generator_(seed) {}
    // A new series of `count` points in `dimensions` dimensions; the generator keeps its state.
    // `count` must fit the 32-bit strata (the plan checks it before).
    void reset(size_t dimensions, uint64_t count);
    // The next point of the series; after the last, the last point again.
    const std::vector<double>& next();
    // A whole series of `count` points at once (as reset, then next `count` times), written row
    // after row to `out`: the draws are taken in the same order, and the strata are then walked one
    // dimension at a time, which keeps each dimension's strata in cache.
    void draw_series(size_t dimensions, uint64_t count, double* out);

  private:
    SampleGenerator generator_;
    double low_ = 0.0;
    double high_ = 1.0;
    std::vector<std::vector<int32_t>> strata_;
    std::vector<double> point_;
    uint64_t left_ = 0;
};

struct SampledVariable {
    enum Kind : int { Normal = 1, Uniform = 2, Discrete = 3 };
    int kind = Uniform;
    uint64_t value_count = 0;  // discrete variables: their number of values
};

struct SamplePlan {
    size_t dimensions = 0;
    size_t rows = 0;
    std::vector<double> values;  // rows × dimensions, row after row
    // A negative number of random samples that was ignored because a variable is not discrete.
    bool random_samples_ignored = false;

    const double* row(size_t index) const { return values.data() + index * dimensions; }
};

enum class SamplePlanStatus {
    Ready,
    TooManyVariables,     // more than max_sampled_variables
    CombinationOverflow,  // the product of the discrete value counts exceeds 64 bits
    TooLarge,             // the plan cannot be held
};

constexpr size_t max_sampled_variables = 62;

// The most rows a plan may hold (the strata are 32-bit) and the most bytes it may take.
constexpr uint64_t max_plan_rows = 0x7fffffff;
constexpr uint64_t max_plan_bytes = uint64_t(1) << 32;

// Builds the plan: corners (all of them when `corner_samples` is negative or at least 2^N, else
// that many stratified points thresholded at one half; normal variables at the two ends of the
// central `coverage` of their mass), then `random_samples` stratified rows; when every variable is
// discrete and the counts ask for at least all combinations (or `random_samples` is negative),
// every combination once instead. Nothing is allocated unless the plan can be held.
SamplePlanStatus build_sample_plan(const std::vector<SampledVariable>& variables, int64_t random_samples,
                                   int64_t corner_samples, double coverage, uint32_t seed, SamplePlan& plan);

}  // namespace velt
