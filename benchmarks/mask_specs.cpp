// Cost of mask expressions and of large unions.
// Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_mask_specs.
//
// - Parsing texts nested 5 to 60 levels deep: the time per level must stay flat (linear growth).
// - Normalising, hashing and comparing unions of 10^4 layer masks, with the members of the other
//   union in the same order (ordered pass) or shuffled (set pass).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "technology/mask_expression.h"
#include "technology/mask_spec.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean wall time of one call, in seconds. The clock is read once before and once after the loop,
// so its own cost is spread over all calls and short functions stay measurable.
template <class F>
double seconds_per_call(F&& f, int calls) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

// Here f returns a time, not a result to be timed. Keeping the smallest of the runs drops those
// slowed by other load on the machine.
template <class F>
double best_of(int runs, F&& f) {
    double best = f();
    for (int i = 1; i < runs; ++i) best = std::min(best, f());
    return best;
}

// A primary nested `depth` levels deep, alternating groups and complements.
std::string nested_text(int depth) {
    // Even levels open two parentheses and odd levels one, after a first operand (1, 0). Depth 2
    // gives "(((1, 0) + -((2, 0))))".
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "(1, 0) + -(" : "((";
    text += "(2, 0)";
    // The closers run in the same order as the openers, not reversed. Only their number matters,
    // since each one is the same character.
    for (int i = 0; i < depth; ++i) text += i % 2 ? ")" : "))";
    return text;
}

std::vector<velt::MaskSpec> layer_masks(int count) {
    std::vector<velt::MaskSpec> masks;
    masks.reserve(count);
    // Every mask gets its own layer number, so a union of them holds no duplicates.
    for (int i = 0; i < count; ++i) masks.emplace_back(velt::Layer{static_cast<uint32_t>(i), 0});
    return masks;
}

}  // namespace

int main() {
    int status = 0;
    std::printf("parse time by nesting depth (reading the text; building the mask in brackets)\n");
    double first_per_level = 0, last_per_level = 0;
    for (int depth = 5; depth <= 60; depth += 5) {
        const std::string text = nested_text(depth);
        velt::MaskExpressionParser parser;
        double t = best_of(5, [&] {
            return seconds_per_call([&] { parser.parse(text, nullptr); }, 2000);
        });
        if (!parser.root) std::printf("%s\n", parser.error.message.c_str());
        double built = best_of(5, [&] {
            return seconds_per_call([&] { parser.root->build_mask_spec(); }, 200);
        });
        double per_level = t / depth;
        // The shallowest text sets the reference for the growth check below, so the loop has to
        // start at depth 5.
        if (depth == 5) first_per_level = per_level;
        last_per_level = per_level;
        std::printf("  depth %2d: %8.2f us (%5.3f us per level) [build %8.2f us]\n", depth, t * 1e6,
                    per_level * 1e6, built * 1e6);
    }
    // Linear parsing keeps this near 1, while quadratic parsing would give about 60 / 5 = 12. The
    // limit of 2 leaves room for timing noise. Build times are printed but do not affect the exit
    // status.
    double growth = last_per_level / first_per_level;
    std::printf("  time per level at 60 / at 5: %.2f (%s)\n", growth, growth < 2 ? "linear" : "TOO STEEP");
    if (growth >= 2) status = 1;

    const int n = 10000;
    std::vector<velt::MaskSpec> ordered = layer_masks(n);
    std::vector<velt::MaskSpec> shuffled = layer_masks(n);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    double normalise = seconds_per_call(
        [&] {
            // The constructor consumes its members, so each call needs a new copy. The reported
            // time therefore includes copying 10^4 masks.
            std::vector<velt::MaskSpec> members = ordered;
            velt::MaskSpec u(std::move(members), {}, velt::MaskUnion, 0, 0, 0);
        },
        20);
    velt::MaskSpec a(layer_masks(n), {}, velt::MaskUnion, 0, 0, 0);
    velt::MaskSpec same(layer_masks(n), {}, velt::MaskUnion, 0, 0, 0);
    velt::MaskSpec other(std::move(shuffled), {}, velt::MaskUnion, 0, 0, 0);
    uint64_t sink = 0;
    double hash = seconds_per_call([&] { sink += a.hash(); }, 20);
    // Both comparisons share this flag. After one unequal result the && skips the remaining calls,
    // so the times printed then mean nothing and the run ends with status 1.
    bool equal = true;
    double in_order = seconds_per_call([&] { equal = equal && a == same; }, 20);
    double as_sets = seconds_per_call([&] { equal = equal && a == other; }, 20);
    std::printf("unions of %d layer masks\n", n);
    std::printf("  normalise: %8.3f ms\n  hash:      %8.3f ms\n", normalise * 1e3, hash * 1e3);
    std::printf("  == in order: %8.3f ms\n  == shuffled: %8.3f ms (ratio %.1f)\n", in_order * 1e3, as_sets * 1e3,
                as_sets / in_order);
    if (!equal) {
        std::printf("unions compared unequal\n");
        status = 1;
    }
    // Printing a bit of the sum gives the hash results a use, so the timed calls are not dropped
    // as dead code.
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink & 1));
    return status;
}
