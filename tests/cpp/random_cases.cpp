/*
 * Decides which randomized cases run and what seeds their generators. The build sets a divisor,
 * and above 1 a single run seed is drawn during static initialization, from the environment or the
 * system's random source. Case seeds and the offset of each RandomCases object are both derived
 * from that seed, so repeating it repeats the whole selection. With a divisor of 0 or 1 nothing is
 * drawn and fixed seeds pass through unchanged.
 */
#include "random_cases.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#ifndef KELVARA_RANDOM_CASE_DIVISOR
#define KELVARA_RANDOM_CASE_DIVISOR 1
#endif

namespace velt_test {

namespace {

constexpr uint64_t divisor = KELVARA_RANDOM_CASE_DIVISOR;

// splitmix64: spreads nearby seeds over the whole range.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint64_t draw_run_seed() {
    if (divisor <= 1) return 0;
    if (const char* text = std::getenv("KELVARA_TEST_SEED"); text && *text) {
        char* end = nullptr;
        errno = 0;
        uint64_t seed = std::strtoull(text, &end, 10);
        // strtoull accepts a minus sign and wraps the value, stops quietly at trailing characters,
        // and reports overflow only through errno.
        if (text[0] != '-' && *end == '\0' && errno == 0) return seed;
        std::fprintf(stderr, "KELVARA_TEST_SEED is not a decimal integer: %s\n", text);
        std::exit(2);
    }
    std::random_device device;
    return (uint64_t(device()) << 32) ^ device();
}

const uint64_t the_run_seed = draw_run_seed();

// Says which sample this run took, at the start and once more after a failure.
class SeedReport : public ::testing::Environment {
public:
    void SetUp() override { print("take"); }
    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) print("took");
    }

private:
    static void print(const char* verb) {
        if (!sampling()) return;
        std::printf("Randomized tests %s one case in %llu: KELVARA_TEST_SEED=%llu repeats this run.\n", verb,
                    static_cast<unsigned long long>(divisor), static_cast<unsigned long long>(the_run_seed));
        std::fflush(stdout);
    }
};

// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const seed_report = ::testing::AddGlobalTestEnvironment(new SeedReport);

}  // namespace

bool sampling() { return divisor > 1; }

uint64_t run_seed() { return the_run_seed; }

uint64_t case_seed(uint64_t fixed) { return sampling() ? mix(fixed ^ mix(the_run_seed)) : fixed; }

RandomCases::RandomCases(uint64_t salt) {
    if (sampling()) offset_ = mix(the_run_seed ^ mix(salt)) % divisor;
}

// With divisor 10 and offset 3, calls 3, 13, 23 and so on, counted from 0, return true.
bool RandomCases::take() { return !sampling() || next_++ % divisor == offset_; }

}  // namespace velt_test
