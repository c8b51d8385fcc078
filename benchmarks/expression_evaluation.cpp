// Cost and heap allocations of one evaluation of a compiled Expression.
// Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_expression_evaluation.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/expression.h"

namespace {
std::atomic<long> allocations{0};
}

// Replaces the global allocator for the whole program, so allocations inside the library count
// too; the default array form also forwards here. A zero size becomes 1 because malloc(0) may
// return null, which would be thrown as bad_alloc.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
    velt::Expression expression({"u"});
    expression.append_entry("a", "", 2.0);
    expression.append_entry("r", "u^(a - 1) * sin(u) + sqrt(abs(u) + 1)", 0.0);
    expression.append_entry("g", "if(u, a * cos(u) / (1 + u^2), -a)", 0.0);
    velt::ErrorHandler error;
    if (!expression.compile(error)) {
        std::printf("%s\n", error.message.c_str());
        return 1;
    }
    // Fetched once and reread after each evaluation, so the result must stay at this address
    // throughout the loop.
    const double* result = expression.value_at(-1);
    const long calls = 5000000;
    double sink = 0;
    // Read after compiling, so setup allocations are excluded.
    long before = allocations.load();
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        // The argument sweeps from 0 to 4.999999.
        expression.evaluate_single(1e-6 * static_cast<double>(i));
        sink += *result;
    }
    auto stop = std::chrono::steady_clock::now();
    long allocated = allocations.load() - before;
    double ns = std::chrono::duration<double, std::nano>(stop - start).count() / calls;
    std::printf("Expression.evaluate_single: %.1f ns per call, %.3f allocations per call (checksum %g)\n", ns,
                static_cast<double>(allocated) / calls, sink);
    // Tests the raw count, since the printed average can hide a few: 1000 allocations over 5000000
    // calls print as 0.000 but still exit with 2.
    return allocated == 0 ? 0 : 2;
}
