#pragma once
// How many cases the randomized comparison tests run, and from which seed.
//
// The release suite runs every case from the tests' fixed seeds. The sanitizer suite, where each
// case costs ten to fifty times as much, runs a share of them: the build sets the share
// (KELVARA_RANDOM_CASE_DIVISOR, 1 for all cases, 10 for about a tenth), and each sampled run draws
// a fresh seed, which picks the cases and varies their random inputs. The seed is printed at the
// start and again after a failure; KELVARA_TEST_SEED=<seed> repeats the run.
#include <cstddef>
#include <cstdint>

namespace velt_test {

// True when the randomized tests run a sample of their cases.
bool sampling();

// The seed of a sampled run (0 when every case runs).
uint64_t run_seed();

// The seed a test's generator starts from: `fixed` when every case runs, else `fixed` mixed with
// the run's seed, so that each sampled run draws other inputs.
uint64_t case_seed(uint64_t fixed);

// Picks the cases of one test in the order it meets them: every case in a full run, else one in
// every KELVARA_RANDOM_CASE_DIVISOR, at an offset drawn from the run's seed and `salt`, so the
// share is exact and spread over the whole table.
class RandomCases {
public:
    explicit RandomCases(uint64_t salt);
    bool take();

private:
    uint64_t next_ = 0;
    uint64_t offset_ = 0;
};

}  // namespace velt_test
