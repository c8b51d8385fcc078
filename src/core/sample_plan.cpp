/*
 * Builds the table of sample values for a sweep, one row per sample and one column per variable. A
 * discrete-only sweep may list every combination; otherwise corner rows come first and stratified
 * random rows follow. All random numbers come from one seeded generator, so the number and order
 * of draws decide the results and must stay as they are.
 */
#include "core/sample_plan.h"

#include <algorithm>
#include <numeric>

namespace velt {

// Draws from 0 to i inclusive, without bias. Small ranges multiply a 32-bit word by m = i + 1 and
// keep the high half: for i = 2, the word 2^31 gives 3 * 2^31, whose high half is 1.
uint64_t SampleGenerator::uniform_integer(uint64_t i) {
    constexpr uint64_t word = uint64_t(1) << 32;
    if (i < word - 1) {
        const uint64_t m = i + 1;
        uint64_t product = uint64_t(next()) * m;
        uint32_t low = static_cast<uint32_t>(product);
        if (low < m) {
            // Equals 2^32 mod m, the number of surplus words to reject. For m = 3 it is 1, so only
            // the word 0 is redrawn. Since it is below m, the outer test skips this division for
            // most words.
            const uint32_t threshold = static_cast<uint32_t>((word - m) % m);
            while (low < threshold) {
                product = uint64_t(next()) * m;
                low = static_cast<uint32_t>(product);
            }
        }
        return product >> 32;
    }
    if (i == word - 1) return next();
    uint64_t result = 0;
    // The high part is at most i >> 32, so the sum cannot overflow, but it can exceed i and is
    // then drawn again.
    do {
        result = (uniform_integer(i >> 32) << 32) + next();
    } while (result > i);
    return result;
}

double SampleGenerator::uniform_double(double low, double high) {
    const uint64_t x1 = next();
    const uint64_t x2 = next();
    double u = static_cast<double>(x1 + (x2 << 32)) * 0x1p-64;
    // Converting a 64-bit integer near the top of its range can round up to 2^64, which would make
    // u exactly 1.
    if (u >= 1.0) u = 0.9999999999999999;
    return (high - low) * u + low;
}

void StratifiedSampler::reset(size_t dimensions, uint64_t count) {
    strata_.assign(dimensions, std::vector<int32_t>(static_cast<size_t>(count)));
    for (std::vector<int32_t>& list : strata_) std::iota(list.begin(), list.end(), 0);
    point_.assign(dimensions, 0.0);
    left_ = count;
}

const std::vector<double>& StratifiedSampler::next() {
    // Once the points are used up, the last one is returned again without drawing.
    if (left_ == 0 || strata_.empty()) {
        if (left_ > 0) --left_;
        return point_;
    }
    const uint64_t i = --left_;
    const double r = 1.0 / static_cast<double>(strata_[0].size());
    for (size_t d = 0; d < strata_.size(); ++d) {
        std::vector<int32_t>& list = strata_[d];
        int32_t k = list[0];
        // Entries 0 to i are the strata still free. The chosen one is replaced by the last, so
        // none repeats within a dimension. The final point has one stratum left and draws no
        // integer.
        if (i > 0) {
            const uint64_t j = generator_.uniform_integer(i);
            k = list[j];
            list[j] = list[i];
        }
        const double v = generator_.uniform_double(low_, high_);
        // With 4 strata, k = 2 and v = 0.5 give 0.625.
        point_[d] = (v + k) * r;
    }
    return point_;
}

// Fills `out` row by row with the values that reset and `count` calls of next() would give.
// Drawing everything first, in next()'s order, lets the second pass reuse a single strata list for
// all dimensions.
void StratifiedSampler::draw_series(size_t dimensions, uint64_t count, double* out) {
    strata_.clear();
    point_.assign(dimensions, 0.0);
    left_ = 0;
    if (count == 0 || dimensions == 0) return;
    const size_t cells = static_cast<size_t>(count) * dimensions;
    std::vector<uint32_t> places(cells);
    size_t cell = 0;
    for (uint64_t i = count; i-- > 0;)
        for (size_t d = 0; d < dimensions; ++d, ++cell) {
            places[cell] = i > 0 ? static_cast<uint32_t>(generator_.uniform_integer(i)) : 0;
            out[cell] = generator_.uniform_double(low_, high_);
        }
    const double r = 1.0 / static_cast<double>(count);
    std::vector<int32_t> strata(static_cast<size_t>(count));
    for (size_t d = 0; d < dimensions; ++d) {
        std::iota(strata.begin(), strata.end(), 0);
        for (uint64_t point = 0; point < count; ++point) {
            const size_t cell = static_cast<size_t>(point) * dimensions + d;
            const uint64_t i = count - 1 - point;
            const uint32_t j = places[cell];
            const int32_t k = strata[j];
            // For 3 points with places 1, 0, 0 the strata come out as 1, 0, 2.
            strata[j] = strata[i];
            out[cell] = (out[cell] + k) * r;
        }
    }
    // Leaves the sampler used up, with next() repeating the last row.
    std::copy(out + cells - dimensions, out + cells, point_.begin());
}

namespace {

// Whether a plan of `rows` rows can be held.
bool plan_fits(unsigned __int128 rows, size_t dimensions) {
    if (rows > max_plan_rows) return false;
    // A plan without variables is charged one column, so its rows still count against the byte
    // limit.
    const unsigned __int128 bytes = rows * (dimensions ? dimensions : 1) * sizeof(double);
    return bytes <= max_plan_bytes;
}

}  // namespace

SamplePlanStatus build_sample_plan(const std::vector<SampledVariable>& variables, int64_t random_samples,
                                   int64_t corner_samples, double coverage, uint32_t seed, SamplePlan& plan) {
    const size_t n = variables.size();
    plan = SamplePlan{};
    plan.dimensions = n;
    // Must come before the shift below, which is undefined for 64 or more variables.
    if (n > max_sampled_variables) return SamplePlanStatus::TooManyVariables;
    const uint64_t all_corners = uint64_t(1) << n;

    // Corner rows: every pattern, a stratified choice of them, or none.
    const bool every_corner = corner_samples < 0 || static_cast<uint64_t>(corner_samples) >= all_corners;
    // With 3 variables there are 8 corners: a request for 10 or a negative one gives all 8, a
    // request for 5 gives 5 stratified rows.
    const uint64_t corner_rows = every_corner ? all_corners : static_cast<uint64_t>(corner_samples);

    // The combinations are counted only when every variable is discrete.
    const bool all_discrete = std::all_of(variables.begin(), variables.end(), [](const SampledVariable& variable) {
        return variable.kind == SampledVariable::Discrete;
    });
    uint64_t combinations = 1;
    for (const SampledVariable& variable : variables) {
        if (!all_discrete) break;
        if (__builtin_mul_overflow(combinations, variable.value_count, &combinations))
            return SamplePlanStatus::CombinationOverflow;
    }
    // Sums in 128 bits: both counts may be near the 64-bit limit.
    const unsigned __int128 random_rows = random_samples > 0 ? static_cast<uint64_t>(random_samples) : 0;
    // Listing replaces sampling once the requested rows reach the combinations. With 2 and 3
    // values there are 6, so 4 corners and 2 random rows are enough.
    const bool enumerate =
        all_discrete && (random_samples < 0 || random_rows + corner_rows >= combinations);
    plan.random_samples_ignored = !all_discrete && random_samples < 0;

    const unsigned __int128 rows = enumerate ? combinations : corner_rows + random_rows;
    if (!plan_fits(rows, n)) return SamplePlanStatus::TooLarge;
    plan.rows = static_cast<size_t>(rows);
    plan.values.resize(plan.rows * n);

    if (enumerate) {
        double* out = plan.values.data();
        for (uint64_t d = 0; d < combinations; ++d) {
            // Reads d as a mixed-radix number, first variable fastest. For value counts 2 and 3, d
            // = 3 gives digits 1 and 1, stored as the interval midpoints 0.75 and 0.5.
            uint64_t q = d;
            for (const SampledVariable& variable : variables) {
                const uint64_t digit = q % variable.value_count;
                q /= variable.value_count;
                *out++ = (static_cast<double>(digit) + 0.5) / static_cast<double>(variable.value_count);
            }
        }
        return SamplePlanStatus::Ready;
    }

    StratifiedSampler sampler(seed);
    double* out = plan.values.data();
    if (every_corner) {
        for (uint64_t i = 0; i < corner_rows; ++i)
            for (size_t j = 0; j < n; ++j) *out++ = (i >> j) & 1 ? 1.0 : 0.0;
    } else if (corner_rows > 0) {
        sampler.draw_series(n, corner_rows, out);
        out += corner_rows * n;
    }
    // Corner values: the ends of the central `coverage` of a normal variable, else 0 and 1.
    for (size_t j = 0; j < n; ++j) {
        const bool normal = variables[j].kind == SampledVariable::Normal;
        const double low = normal ? (1 - coverage) * 0.5 : 0.0;
        const double high = normal ? coverage + low : 1.0;
        for (uint64_t i = 0; i < corner_rows; ++i) {
            double& entry = plan.values[i * n + j];
            // Both kinds of corner row pass through this split at 0.5. A normal variable with
            // coverage 0.9 gets about 0.05 or 0.95.
            entry = entry < 0.5 ? low : high;
        }
    }
    if (random_rows > 0) {
        // `out` already points past the corner rows. The strata start afresh, but the generator
        // continues, so stratified corner rows change the random rows that follow.
        sampler.draw_series(n, static_cast<uint64_t>(random_rows), out);
    }
    return SamplePlanStatus::Ready;
}

}  // namespace velt
