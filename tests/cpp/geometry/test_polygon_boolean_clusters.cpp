#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "boolean_test_support.h"
#include "geometry/polygon_boolean_roads.h"
#include "random_cases.h"

namespace test_polygon_boolean_clusters {

using namespace velt;
using boolean_test::expect_same;
using boolean_test::box;
using boolean_test::GridGuard;
using boolean_test::raw;

// Operands whose boxes overlap are still solved apart when neither their edges come near each
// other nor one lies inside the other; the results must equal, ring for ring and in order, those
// of one library call over all operands.

namespace {

// A star of `points` tips around (cx, cy), in either orientation; `folded` visits the tips in the
// order of a pentagram-like ring that crosses itself.
Ring star(int64_t cx, int64_t cy, double size, int points, bool reverse, bool folded, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Ring ring;
    int count = folded ? points : 2 * points;
    for (int i = 0; i < count; ++i) {
        double step = folded ? 2.0 * M_PI * ((2 * i) % points) / points : M_PI * i / points;
        double angle = (reverse ? -1.0 : 1.0) * step;
        double radius = size * (folded || i % 2 == 0 ? 0.7 + 0.3 * unit(rng) : 0.3 + 0.3 * unit(rng));
        ring.push_back({cx + int64_t(std::llround(radius * std::cos(angle))),
                        cy + int64_t(std::llround(radius * std::sin(angle)))});
    }
    return ring;
}

// Stars scattered over a field, so that some overlap in chains, many only share box corners, and
// now and then one crosses itself.
std::vector<Polygon> stars(int count, int64_t field, int64_t origin, std::mt19937_64& rng) {
    std::uniform_int_distribution<int64_t> place(0, field);
    std::uniform_real_distribution<double> size(40, 160);
    std::vector<Polygon> result;
    for (int i = 0; i < count; ++i)
        result.push_back(raw(star(origin + place(rng), origin + place(rng), size(rng), 4 + int(rng() % 7), rng() % 2,
                                  rng() % 8 == 0, rng)));
    return result;
}

// Nested arrangements around (x, y): a frame with a star in its hole, a star inside the frame's
// solid part, a C whose notch holds a star that touches nothing, four bars around an island (a
// hole only the union makes), and pieces `gap` units from their neighbours.
void nested(int64_t x, int64_t y, int64_t gap, std::vector<Polygon>& a, std::vector<Polygon>& b,
            std::mt19937_64& rng) {
    a.push_back(raw(box(x, y, 300, 300), {box(x + 60, y + 60, 180, 180)}));
    b.push_back(raw(star(x + 150, y + 150, 80, 5, rng() % 2, false, rng)));
    b.push_back(raw(box(x + 10, y + 10, 30, 30)));
    a.push_back(raw({{x + 400, y}, {x + 700, y}, {x + 700, y + 80}, {x + 480, y + 80}, {x + 480, y + 220},
                     {x + 700, y + 220}, {x + 700, y + 300}, {x + 400, y + 300}}));
    b.push_back(raw(star(x + 600, y + 150, 55, 6, rng() % 2, rng() % 2, rng)));
    b.push_back(raw({{x + 700 + gap, y + 60}, {x + 800, y + 60}, {x + 800, y + 100}}));  // slanted near the C
    for (const Ring& bar : {box(x + 900, y, 300, 40), box(x + 900, y + 260, 300, 40), box(x + 900, y, 40, 300),
                            box(x + 1160, y, 40, 300)})
        a.push_back(raw(bar));
    b.push_back(raw(star(x + 1050, y + 150, 90, 7, rng() % 2, false, rng)));
    a.push_back(raw({{x + 1300, y}, {x + 1400, y + 100}, {x + 1300, y + 100}}));
    b.push_back(raw({{x + 1300 + 2 * gap, y}, {x + 1400 + 2 * gap, y + 100}, {x + 1400 + 2 * gap, y}}));
}

}  // namespace

TEST(PolygonBooleanClusters, SameRingsInSameOrderAsOneCall) {
    struct Case {
        int stars;         // random stars per operand
        int64_t field;     // their field's side
        int64_t grid;
        int64_t origin;
    };
    // Few stars (one call), many (batches on threads), a coarse grid, and coordinates beyond the
    // range of the exact edge test.
    const Case cases[] = {
        {8, 600, 1, 0}, {300, 6000, 1, 0}, {300, 6000, 5, -3000}, {200, 3000, 1, int64_t(1) << 40},
        {60, 3000, 3, int64_t(1) << 62},
    };
    std::mt19937_64 rng(velt_test::case_seed(4099));
    velt_test::RandomCases sample(4099);
    for (const Case& c : cases) {
        GridGuard guard(c.grid);
        for (int64_t gap = 0; gap <= 4; ++gap) {
            std::vector<Polygon> a = stars(c.stars, c.field, c.origin, rng);
            std::vector<Polygon> b = stars(c.stars, c.field, c.origin, rng);
            for (int k = 0; k < 4; ++k)
                nested(c.origin + c.field + 200, c.origin + 400 * k, gap, k % 2 ? a : b, k % 2 ? b : a, rng);
            if (!sample.take()) continue;
            for (int operation = 0; operation < 4; ++operation) {
                std::string what = "stars " + std::to_string(c.stars) + ", grid " + std::to_string(c.grid) +
                                   ", gap " + std::to_string(gap) + ", operation " + std::to_string(operation);
                expect_same(boolean(a, b, operation), boolean_whole(a, b, operation), what);
            }
        }
    }
}

TEST(PolygonBooleanClusters, WhichPolygonsMayInteract) {
    auto bounds = [](const Polygon& p) {
        IntBox result = bounds_of_points(p.vertices);
        for (const Ring& hole : p.holes) {
            IntBox h = bounds_of_points(hole);
            for (int axis = 0; axis < 2; ++axis) {
                result.min[axis] = std::min(result.min[axis], h.min[axis]);
                result.max[axis] = std::max(result.max[axis], h.max[axis]);
            }
        }
        return result;
    };
    Polygon frame = raw(box(0, 0, 100, 100), {box(20, 20, 60, 60)});
    Polygon c_shape = raw({{0, 0}, {100, 0}, {100, 20}, {20, 20}, {20, 80}, {100, 80}, {100, 100}, {0, 100}});
    Polygon bowtie = raw({{0, 0}, {100, 100}, {100, 0}, {0, 100}});
    Polygon diagonal = raw({{0, 0}, {100, 100}, {0, 100}});
    auto below = [](int64_t shift) { return raw({{shift, 0}, {100 + shift, 100}, {100 + shift, 0}}); };
    constexpr int64_t far = INT64_MAX - 200;
    auto far_away = [](const Polygon& p) {
        Polygon moved = p;
        for (IntVec2& v : moved.vertices) v = {far - v[0], far - v[1]};
        return moved;
    };
    // Just inside the range of the exact edge test, with the longest edges it takes.
    constexpr int64_t reach = (int64_t(1) << 61) - 10;
    auto at_limit = [](const Polygon& p) {
        Polygon moved = p;
        for (IntVec2& v : moved.vertices) v = {v[0] + reach - 100, v[1] + reach - 100};
        return moved;
    };
    auto long_below = [](int64_t shift) { return raw({{-reach + shift, -reach}, {reach, reach - shift}, {reach, -reach}}); };
    Polygon long_diagonal = raw({{-reach, -reach}, {reach, reach}, {-reach, reach}});
    struct Case {
        const char* what;
        Polygon p, q;
        bool expected;
    };
    const Case cases[] = {
        // Parallel slanted edges: the larger axis distance is half the shift; the boxes overlap throughout.
        {"slanted edges 2 apart", diagonal, below(4), true},
        {"slanted edges 2.5 apart", diagonal, below(5), false},
        {"slanted edges 3 apart", diagonal, below(6), false},
        // Where the products of the exact test could overflow, overlapping edge boxes decide.
        {"slanted edges 2.5 apart far from the origin", far_away(diagonal), far_away(below(5)), true},
        {"slanted edges 2 apart at the range limit", at_limit(diagonal), at_limit(below(4)), true},
        {"slanted edges 2.5 apart at the range limit", at_limit(diagonal), at_limit(below(5)), false},
        {"edges across the range 2 apart", long_diagonal, long_below(4), true},
        {"edges across the range 2.5 apart", long_diagonal, long_below(5), false},
        {"a ring inside another far from the origin", raw({{far, far}, {-far, far}, {-far, -far}, {far, -far}}),
         raw(box(far - 100, far - 100, 10, 10)), true},
        {"axis-parallel edges 2 apart", raw(box(0, 0, 10, 10)), raw(box(12, 5, 10, 10)), true},
        {"crossing edges", raw(box(0, 0, 10, 10)), raw(box(5, 5, 10, 10)), true},
        {"inside the hole", frame, raw(box(40, 40, 10, 10)), true},
        {"around the whole", raw(box(30, 30, 10, 10)), raw(box(-50, -50, 200, 200)), true},
        {"inside the solid part", frame, raw(box(5, 5, 10, 10)), true},
        {"in the notch of a C", c_shape, raw(box(40, 40, 20, 20)), false},
        {"in a lobe of a folded ring", bowtie, raw(box(80, 40, 10, 20)), true},
        {"between the lobes of a folded ring", bowtie, raw(box(40, 80, 20, 10)), false},
    };
    for (const Case& c : cases) {
        size_t work = 1000000;
        EXPECT_EQ(boolean_roads::may_interact(c.p, bounds(c.p), c.q, bounds(c.q), 2, work), c.expected) << c.what;
        work = 1000000;
        EXPECT_EQ(boolean_roads::may_interact(c.q, bounds(c.q), c.p, bounds(c.p), 2, work), c.expected) << c.what;
        // With the work used up, every pair counts as interacting.
        work = 0;
        EXPECT_TRUE(boolean_roads::may_interact(c.p, bounds(c.p), c.q, bounds(c.q), 2, work)) << c.what;
    }
}

namespace {

// One adversarial shape around (x, y) within about `size`: rings that cross themselves, zero-area
// spikes, repeated points, collinear and point rings, frames whose hole holds another shape, and
// slanted strips a fractional distance from their neighbour.
void adversarial(int64_t x, int64_t y, int64_t size, std::mt19937_64& rng, std::vector<Polygon>& out) {
    std::uniform_int_distribution<int64_t> offset(-size, size);
    auto point = [&]() { return IntVec2{x + offset(rng), y + offset(rng)}; };
    switch (rng() % 10) {
        case 0: {  // random ring, often crossing itself, sometimes with repeated points
            Ring ring;
            int n = 3 + int(rng() % 6);
            for (int i = 0; i < n; ++i) {
                ring.push_back(point());
                if (rng() % 4 == 0) ring.push_back(ring.back());
            }
            out.push_back(raw(ring));
            break;
        }
        case 1: {  // a box with a zero-area spike
            int64_t s = 1 + size / 2;
            IntVec2 tip = point();
            out.push_back(raw({{x, y}, {x + s, y}, tip, {x + s, y}, {x + s, y + s}, {x, y + s}}));
            break;
        }
        case 2: {  // collinear ring, or one of fewer than three distinct points
            IntVec2 a = point(), d{1 + int64_t(rng() % 5), int64_t(rng() % 7) - 3};
            int n = 1 + int(rng() % 4);
            Ring ring;
            for (int i = 0; i < n; ++i) ring.push_back({a[0] + d[0] * int64_t(rng() % 20), a[1] + d[1] * int64_t(rng() % 20)});
            out.push_back(raw(ring));
            break;
        }
        case 3: {  // a frame whose hole holds a shape (or, with a ring as the hole, one that folds)
            int64_t s = size;
            Ring hole = box(x - s / 2, y - s / 2, s, s);
            if (rng() % 2) std::reverse(hole.begin(), hole.end());
            out.push_back(raw(box(x - s, y - s, 2 * s, 2 * s), {hole}));
            adversarial(x, y, s / 4 + 1, rng, out);
            break;
        }
        case 4: {  // a large shape over others
            out.push_back(raw(box(x - 3 * size, y - 3 * size, 6 * size, 6 * size)));
            break;
        }
        case 5: {  // two slanted strips a small fractional distance apart
            int64_t shift = 3 + int64_t(rng() % 5);
            int64_t s = size;
            out.push_back(raw({{x, y}, {x + s, y + s + 1}, {x, y + s}}));
            out.push_back(raw({{x + shift, y}, {x + s + shift, y + s + 1}, {x + s + shift, y}}));
            break;
        }
        case 6: {  // a bow tie with a shape in one lobe
            int64_t s = size;
            out.push_back(raw({{x - s, y - s}, {x + s, y + s}, {x + s, y - s}, {x - s, y + s}}));
            adversarial(x + s / 2 + 3, y, s / 6 + 1, rng, out);
            break;
        }
        case 7: {  // a ring wound twice around its centre
            Ring ring;
            for (int i = 0; i < 10; ++i) {
                double angle = 4 * M_PI * i / 10;
                ring.push_back({x + int64_t(std::llround(size * std::cos(angle))), y + int64_t(std::llround(size * std::sin(angle)))});
            }
            out.push_back(raw(ring));
            break;
        }
        case 8: {  // a thin ring crossing itself at shallow angles beside a slanted neighbour
            int64_t s = 4 * size;
            auto jitter = [&]() { return int64_t(rng() % 5) - 2; };
            out.push_back(raw({{x, y + jitter()}, {x + s, y + s + jitter()}, {x + s, y + s + jitter()}, {x, y + jitter()}}));
            int64_t shift = 4 + int64_t(rng() % 5);
            out.push_back(raw({{x + shift, y}, {x + s + shift, y + s + jitter()}, {x + s + shift, y}}));
            break;
        }
        default: {  // a polygon whose hole sticks out of its exterior
            int64_t s = 1 + size / 2;
            out.push_back(raw(box(x, y, s, s), {box(x + s / 2, y + s / 2, s, s)}));
            break;
        }
    }
}

}  // namespace

TEST(PolygonBooleanClusters, AdversarialShapesMatchOneCall) {
    struct Case {
        int shapes;  // per operand
        int64_t field;
        int64_t grid;
        int64_t origin;
        bool boxes_left;  // only rectangles in the left half, whose groups take the rectilinear road
    };
    const Case cases[] = {
        {40, 800, 1, 0, false},    {120, 2000, 1, 0, false}, {120, 2000, 5, -1000, false},
        {400, 5000, 1, 0, false},  {400, 5000, 1, 0, true},  {80, 1500, 1, int64_t(1) << 31, false},
        {80, 1500, 1, (int64_t(1) << 61) - 1200, false},     {60, 1500, 1, INT64_MAX - 2000, false},
    };
    velt_test::RandomCases sample(7919);
    for (const Case& c : cases) {
        GridGuard guard(c.grid);
        for (uint64_t seed = 0; seed < 16; ++seed) {
            if (!sample.take()) continue;
            std::mt19937_64 rng(velt_test::case_seed(seed * 7919 + uint64_t(c.shapes)));
            std::uniform_int_distribution<int64_t> place(0, c.field);
            std::uniform_int_distribution<int64_t> size(3, 60);
            std::vector<Polygon> operands[2];
            for (int i = 0; i < 2 * c.shapes; ++i) {
                int64_t x = place(rng), y = place(rng);
                std::vector<Polygon>& operand = operands[rng() % 2];
                if (c.boxes_left && x < c.field / 2)
                    operand.push_back(raw(box(c.origin + x, c.origin + y, size(rng), size(rng))));
                else
                    adversarial(c.origin + x, c.origin + y, size(rng), rng, operand);
            }
            for (int operation = 0; operation < 4; ++operation) {
                std::string what = "field " + std::to_string(c.field) + ", origin " + std::to_string(c.origin) +
                                   ", grid " + std::to_string(c.grid) + ", seed " + std::to_string(seed) +
                                   ", operation " + std::to_string(operation);
                expect_same(boolean(operands[0], operands[1], operation),
                            boolean_whole(operands[0], operands[1], operation), what);
            }
        }
    }
}

}  // namespace test_polygon_boolean_clusters
