#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_boolean_scan.h"
#include "boolean_test_support.h"
#include "random_cases.h"

namespace test_polygon_boolean_scan {

using namespace velt;
using boolean_test::expect_same;
using boolean_test::GridGuard;
using boolean_test::raw;

// The search for the points where edges must be split prunes points before the library's grid
// square test; every boolean must give, ring for ring and in order, what the library's exhaustive
// search gives.

namespace {

// A band of the given width that runs `turns` times round a circle, outlined as one ring (out along
// the outer circle, back along the inner one), its vertices every `step` radians from `phase` and
// rounded to multiples of `unit`: the outline of a path arc of many turns.
Polygon winding_band(int64_t cx, int64_t cy, double radius, double width, double turns, double step, double phase,
                     int64_t unit) {
    int count = int(std::ceil(2 * M_PI * turns / step));
    Ring outer, inner;
    for (int i = 0; i <= count; ++i) {
        double angle = phase + 2 * M_PI * turns * i / count;
        auto at = [&](double r) {
            return IntVec2{cx + unit * std::llround(r * std::cos(angle) / double(unit)),
                           cy + unit * std::llround(r * std::sin(angle) / double(unit))};
        };
        outer.push_back(at(radius + width / 2));
        inner.push_back(at(radius - width / 2));
    }
    Ring ring(outer.begin(), outer.end());
    ring.insert(ring.end(), inner.rbegin(), inner.rend());
    return raw(ring);
}

// A fan of thin triangles sharing one apex: many edges through one point and crossings that round
// onto the same or neighbouring grid points.
Polygon fan(int64_t cx, int64_t cy, int64_t radius, int blades, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> jitter(0.0, 0.3);
    Ring ring;
    for (int i = 0; i < blades; ++i) {
        double a = 2 * M_PI * (i + jitter(rng)) / blades;
        double b = 2 * M_PI * (i + 0.5 + jitter(rng)) / blades;
        ring.push_back({cx, cy});
        ring.push_back({cx + std::llround(radius * std::cos(a)), cy + std::llround(radius * std::sin(a))});
        ring.push_back({cx + std::llround(radius * std::cos(b)), cy + std::llround(radius * std::sin(b))});
    }
    return raw(ring);
}

}  // namespace

TEST(PolygonBooleanScan, SameRingsAsExhaustiveSearch) {
    struct Case {
        const char* name;
        int64_t grid;
        int64_t unit;
        int64_t origin;
        double radius;
        double turns;
    };
    // Small and large radii, vertices on a coarse grid as path outlines have them, and coordinates
    // near the end of the 64-bit road.
    const Case cases[] = {
        {"small circle", 1, 1, 0, 400, 4.3},
        {"outline grid", 100, 100, 6'000'000, 100'000, 5.7},
        {"large circle", 5, 1, -3'000'000, 1'000'000, 3.2},
        {"near the range end", 1, 1, 0, 1'400'000'000, 2.6},
    };
    std::mt19937_64 rng(velt_test::case_seed(4049));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    velt_test::RandomCases sample(4051);
    for (const Case& c : cases) {
        GridGuard guard(c.grid);
        for (int round = 0; round < 2; ++round) {
            double width = c.radius * (0.2 + unit(rng));
            double step = 2 * M_PI / (24 + 40 * unit(rng));
            Polygon band = winding_band(c.origin, c.origin, c.radius, width, c.turns + round, step,
                                        2 * M_PI * unit(rng), c.unit);
            int64_t side = int64_t(c.radius * (0.3 + unit(rng)));
            Polygon rectangle = boolean_test::raw(
                boolean_test::box(c.origin - side / 3, c.origin + side / 5, side, side / 2));
            Polygon blades = fan(c.origin + int64_t(c.radius / 2), c.origin, int64_t(c.radius), 9 + round, rng);
            const std::vector<std::pair<std::vector<Polygon>, std::vector<Polygon>>> operands = {
                {{rectangle, band}, {}}, {{band}, {rectangle}}, {{band, blades}, {rectangle, blades}}};
            for (size_t k = 0; k < operands.size(); ++k) {
                if (!sample.take()) continue;
                const auto& [a, b] = operands[k];
                for (int operation = 0; operation < 4; ++operation) {
                    std::vector<Polygon> reference;
                    {
                        boolean_scan::ExhaustiveSearch exhaustive;
                        reference = boolean(a, b, operation);
                    }
                    std::string what = std::string(c.name) + ", round " + std::to_string(round) + ", operands " +
                                       std::to_string(k) + ", operation " + std::to_string(operation);
                    ASSERT_FALSE(reference.empty() && operation != BooleanIntersection) << what;
                    expect_same(boolean(a, b, operation), reference, what);
                }
            }
        }
    }
}

// Hundreds of polygons overlapping everywhere: the library cuts the edges into many bands in y, and
// points gathered in one band feed the next.
TEST(PolygonBooleanScan, DenseFieldSameAsLibrary) {
    std::mt19937_64 rng(velt_test::case_seed(4057));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double shape[5][2] = {{0, 0}, {1, 0}, {1.3, 0.8}, {0.5, 1.2}, {-0.2, 0.7}};
    GridGuard guard(1);
    for (int round = 0; round < 2; ++round) {
        std::vector<Polygon> a, b;
        for (int i = 0; i < 300; ++i) {
            double cx = 100'000 * unit(rng), cy = 100'000 * unit(rng), size = 1'000 + 19'000 * unit(rng);
            Ring ring;
            for (const auto& corner : shape)
                ring.push_back({std::llround(cx + size * corner[0]), std::llround(cy + size * corner[1])});
            (i % 2 ? b : a).push_back(raw(ring));
        }
        for (int operation = 0; operation < 4; ++operation) {
            std::vector<Polygon> reference;
            {
                boolean_scan::ExhaustiveSearch exhaustive;
                reference = boolean(a, b, operation);
            }
            ASSERT_FALSE(reference.empty());
            expect_same(boolean(a, b, operation), reference,
                        "round " + std::to_string(round) + ", operation " + std::to_string(operation));
        }
    }
}

// The crossings of the scan's bands found on several threads: the library's own operations give
// the rings they give with the crossings found on one thread and with its exhaustive search.
TEST(PolygonBooleanScan, BandsOnThreadsSameAsOneThread) {
    using LibrarySet = boost::polygon::polygon_set_data<long long>;
    using LibraryPolygon = boost::polygon::polygon_with_holes_data<long long>;
    using LibraryPoint = boost::polygon::point_data<long long>;
    std::mt19937_64 rng(velt_test::case_seed(4061));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double shape[5][2] = {{0, 0}, {1, 0}, {1.3, 0.8}, {0.5, 1.2}, {-0.2, 0.7}};
    LibrarySet a, b;
    for (int i = 0; i < 600; ++i) {
        double cx = 100'000 * unit(rng), cy = 100'000 * unit(rng), size = 1'000 + 19'000 * unit(rng);
        std::vector<LibraryPoint> ring;
        for (const auto& corner : shape)
            ring.push_back({std::llround(cx + size * corner[0]), std::llround(cy + size * corner[1])});
        LibraryPolygon polygon;
        polygon.set(ring.begin(), ring.end());
        (i % 2 ? b : a).insert(polygon);
    }
    auto solve = [&](int operation) {
        using namespace boost::polygon::operators;
        LibrarySet result;
        if (operation == 0) result = a | b;
        if (operation == 1) result = a & b;
        if (operation == 2) result = a - b;
        if (operation == 3) result = a ^ b;
        std::vector<LibraryPolygon> polygons;
        result.get(polygons);
        std::vector<std::vector<LibraryPoint>> rings;
        for (const LibraryPolygon& polygon : polygons) {
            rings.emplace_back(polygon.begin(), polygon.end());
            for (auto hole = polygon.begin_holes(); hole != polygon.end_holes(); ++hole)
                rings.emplace_back(hole->begin(), hole->end());
        }
        return rings;
    };
    for (int operation = 0; operation < 4; ++operation) {
        std::vector<std::vector<LibraryPoint>> reference;
        {
            boolean_scan::ExhaustiveSearch exhaustive;
            reference = solve(operation);
        }
        ASSERT_FALSE(reference.empty()) << operation;
        for (size_t workers : {1, 4}) {
            boolean_scan::BandWorkers band_workers(workers);
            EXPECT_TRUE(solve(operation) == reference) << "operation " << operation << ", workers " << workers;
        }
    }
}

}  // namespace test_polygon_boolean_scan
