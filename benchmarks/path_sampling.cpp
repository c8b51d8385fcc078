// Sampling cost per output vertex of arc, Euler and Bézier sections over a range of tolerances.
// Prints CSV: kind,tolerance_user_units,vertices,ns_per_vertex. Built with -DKELVARA_BENCHMARKS=ON;
// run through benchmarks/path_sampling.py.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/units.h"
#include "geometry/path_section.h"
#include "geometry/path_section_curves.h"

using namespace velt;

namespace {

std::shared_ptr<PathInterpolator> constant(int64_t v) { return std::make_shared<ConstantPathInterpolator>(v); }

// Prints one CSV row for a section. The section is built by the caller, and only its sampling is
// timed.
void measure(const char* kind, PathSection& section, double tolerance_user) {
    size_t vertices = 0;
    int rounds = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    // Repeats for at least 0.2 s and at least 3 rounds, so quick sections are averaged over many
    // rounds and slow ones still get three.
    while (elapsed < 0.2 || rounds < 3) {
        // New containers each round keep the vertex count to that round alone, and their
        // allocation is part of the measured cost.
        std::vector<IntVec2> points;
        SectionSamples samples;
        ErrorHandler error;
        section.sample(points, false, false, samples, error, 0, section.size, 0.5, 0);
        if (error.failed()) {
            // A failure still fills four columns, with "error" in place of the vertex count.
            std::printf("%s,%g,error,%s\n", kind, tolerance_user, error.message.c_str());
            return;
        }
        vertices = points.size() + 1;
        ++rounds;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // For example, 0.2 s over 1000 rounds of 200 vertices gives 1000 ns per vertex.
    std::printf("%s,%g,%zu,%.1f\n", kind, tolerance_user, vertices, elapsed * 1e9 / (double(rounds) * vertices));
}

}  // namespace

int main() {
    // A fine grid keeps the rounding of vertices well below every tolerance measured.
    config.grid = 1;
    const int64_t radius = 10000000;  // 100 user units
    const uint32_t max_evals = 1000000;
    std::printf("kind,tolerance,vertices,ns_per_vertex\n");
    for (double tolerance_user : {1e-3, 3e-4, 1e-4, 3e-5, 1e-5}) {
        // The tolerance is global state, so it is set before the sections of this pass are built
        // and sampled. Adding 0.5 makes the cast round to nearest: at 100000 database units per
        // user unit, 3e-5 becomes 3 even if the product falls just below it.
        config.tolerance = static_cast<int64_t>(to_database(tolerance_user) + 0.5);
        ArcPathSection arc(IntVec2{0, 0}, radius, radius, -90, 0, 0, 0, max_evals, constant(100000), constant(0));
        measure("arc", arc, tolerance_user);
        ErrorHandler error;
        EulerPathSection euler(RealVec2{0, 0}, RealVec2{0, 0}, radius, -90, 0, 1.0, 0, max_evals, constant(100000),
                               constant(0), error);
        measure("euler", euler, tolerance_user);
        BezierPathSection bezier({{0, 0}, {radius, 0}, {0, radius}, {radius, radius}}, 0, max_evals,
                                 constant(100000), constant(0));
        measure("bezier", bezier, tolerance_user);
    }
    return 0;
}
