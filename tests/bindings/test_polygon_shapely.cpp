// Point containment and cross-sections of random integer polygons with and without holes,
// checked against shapely in the embedded interpreter (neither has a Python entry point).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "geometry/polygon.h"
#include "python_helpers.h"

namespace test_polygon_shapely {

using testing_support::take_error;

namespace {

// Reference answers from shapely for one polygon: validity, containment by the boundary rules
// of the point test (exterior boundary inside, hole boundary outside), containment by the
// exterior alone, and the merged intervals of each axis-parallel cut.
constexpr char reference_source[] = R"(
import numpy as np
import shapely
import shapely.geometry as sg

def reference(exterior, holes, points, cuts):
    polygon = sg.Polygon(exterior, holes)
    outer = sg.Polygon(exterior)
    samples = shapely.points(np.array(points, dtype=float))
    in_exterior = shapely.covers(outer, samples)
    in_hole = np.zeros(len(points), dtype=bool)
    for hole in holes:
        in_hole |= shapely.covers(sg.Polygon(hole), samples)
    x0, y0, x1, y1 = outer.bounds
    sections = []
    for axis, c in cuts:
        if axis == 0:
            line = sg.LineString([(c, y0 - 1), (c, y1 + 1)])
        else:
            line = sg.LineString([(x0 - 1, c), (x1 + 1, c)])
        pieces = []
        for part in shapely.get_parts(polygon.intersection(line)):
            if part.geom_type != "LineString" or part.length == 0:
                continue
            along = [point[1 - axis] for point in part.coords]
            pieces.append((min(along), max(along)))
        merged = []
        for low, high in sorted(pieces):
            if merged and low <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], high)
            else:
                merged.append([low, high])
        sections.append(merged)
    return (polygon.is_valid, [bool(v) for v in in_exterior & ~in_hole], [bool(v) for v in in_exterior],
            sections)
)";

// Compiles the reference source once and keeps its namespace, so that later expressions can call
// the reference function without importing numpy and shapely again. A failed start is kept as text
// and does not raise, which lets the test skip.
class ShapelyReference {
  public:
    ShapelyReference() {
        globals_ = kelvara::PyRef(PyDict_New());
        kelvara::PyRef done(PyRun_String(reference_source, Py_file_input, globals_.get(), globals_.get()));
        // take_error also clears the pending exception, so later Python calls start clean. An
        // empty string means the source ran.
        if (!done) error_ = take_error();
    }
    const std::string& error() const { return error_; }
    // Null if the expression raised; the error then stays pending for the caller to collect.
    kelvara::PyRef evaluate(const std::string& expression) {
        return kelvara::PyRef(PyRun_String(expression.c_str(), Py_eval_input, globals_.get(), globals_.get()));
    }

  private:
    kelvara::PyRef globals_;
    std::string error_;
};

// Appends "(a,b)," to a Python literal under construction.
void append_pair(std::string& text, int64_t a, int64_t b) {
    text += '(';
    text += std::to_string(a);
    text += ',';
    text += std::to_string(b);
    text += "),";
}

// Two points (0,0) and (5,0) give "[(0,0),(5,0),]". Python accepts the trailing comma, so the last
// point needs no special case.
std::string ring_text(const velt::Ring& ring) {
    std::string text = "[";
    for (const velt::IntVec2& p : ring) append_pair(text, p[0], p[1]);
    text += ']';
    return text;
}

// Uniform integer in [low, high] from the generator's raw output (the same on every platform).
int64_t uniform(std::mt19937_64& rng, int64_t low, int64_t high) {
    // The standard fixes the output of mt19937_64 but not that of its distributions, hence the
    // plain remainder. For 6 to 16 the remainder by 11 is 0 to 10, which shifts to 6 to 16. Needs
    // high >= low, as otherwise the divisor may be zero.
    return low + static_cast<int64_t>(rng() % static_cast<uint64_t>(high - low + 1));
}

// Star-shaped ring about (cx, cy) with vertices on multiples of `step`, so that many vertices
// share coordinates and cuts run along edges and through vertices.
velt::Ring star(std::mt19937_64& rng, int64_t cx, int64_t cy, int64_t r_min, int64_t r_max, int n, int64_t step) {
    velt::Ring ring;
    for (int k = 0; k < n; ++k) {
        // Vertex k stays within the first 80% of its own sector, so the angles rise strictly
        // before rounding. With n = 6 a sector is 60 degrees, and vertex 1 falls between 60 and
        // 108 degrees while vertex 2 starts at 120.
        double angle = (k + 0.8 * double(uniform(rng, 0, 1000)) / 1000.0) * 2 * M_PI / n;
        double radius = double(uniform(rng, r_min, r_max));
        // Divides, rounds and multiplies back to land on a multiple of the step: 12345 with a step
        // of 1000 becomes 12000.
        int64_t x = std::llround((cx + radius * std::cos(angle)) / double(step)) * step;
        int64_t y = std::llround((cy + radius * std::sin(angle)) / double(step)) * step;
        // Rounding can move neighbouring vertices onto the same lattice point; the repeat is
        // dropped to avoid an edge of zero length.
        if (ring.empty() || ring.back() != velt::IntVec2{x, y}) ring.push_back({x, y});
    }
    return ring;
}

velt::Ring box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

struct Sample {
    velt::Ring exterior;
    std::vector<velt::Ring> holes;
};

std::vector<Sample> samples() {
    // A fixed seed makes the samples the same on each run. Adding, removing or reordering draws
    // changes the shapes that follow, and with them the counts checked at the end of the test.
    std::mt19937_64 rng(2024);
    std::vector<Sample> result;
    for (int i = 0; i < 24; ++i) {
        Sample s;
        int64_t step = i % 3 == 0 ? 100 : 1000;
        s.exterior = star(rng, 0, 0, 40000, 80000, int(uniform(rng, 6, 16)), step);
        // Cycles through 0, 1, 2 and 3 holes as i grows.
        int holes = i % 4;
        for (int h = 0; h < holes && h < 3; ++h) {
            double angle = 2 * M_PI * h / 3;
            // Hole centres lie 9000 from the origin and 120 degrees apart, so about 15588 from
            // each other. With radii up to 5000 the holes cannot meet, and they reach about 14000
            // from the origin. The exterior stays beyond about 23500 even with 6 vertices, whose
            // largest gap is 108 degrees (40000 * cos 54), so the holes lie inside it.
            velt::Ring hole = star(rng, std::llround(9000 * std::cos(angle)), std::llround(9000 * std::sin(angle)),
                                   2000, 5000, int(uniform(rng, 3, 8)), step);
            // Holes and exteriors are reversed independently, so the queries meet rings of equal
            // and of opposite orientation.
            if (uniform(rng, 0, 1)) std::reverse(hole.begin(), hole.end());
            s.holes.push_back(hole);
        }
        if (i % 2) std::reverse(s.exterior.begin(), s.exterior.end());
        result.push_back(std::move(s));
    }
    // Rectilinear rings: cuts along exterior and hole edges.
    result.push_back({box(0, 0, 10000, 8000), {box(2000, 2000, 5000, 6000), box(6000, 1000, 9000, 3000)}});
    // An L shape with its inner corner at (3000, 3000): the cut at x = 3000 runs along the edge
    // from there up to (3000, 6000).
    result.push_back({{{0, 0}, {6000, 0}, {6000, 3000}, {3000, 3000}, {3000, 6000}, {0, 6000}},
                      {box(1000, 1000, 2000, 2000)}});
    return result;
}

TEST(PolygonShapely, ContainmentAndCrossSections) {
    ShapelyReference reference;
    // Without shapely there is nothing to compare with, so the test is skipped instead of failing.
    if (!reference.error().empty()) GTEST_SKIP() << "shapely unavailable: " << reference.error();
    // These totals guard against passing without having tested anything, since samples can be
    // skipped inside the loop.
    int checked = 0, hole_points = 0, cuts_with_intervals = 0;
    for (const Sample& sample : samples()) {
        velt::Polygon polygon(sample.exterior, sample.holes);
        // Normalising is tried on a copy, only to filter out rings it rejects. The queries below
        // run on the polygon with its vertices in the order they were given.
        velt::Polygon oriented = polygon;
        if (!oriented.normalize()) continue;

        // Points: every vertex, every edge midpoint on the integer lattice, and a lattice over
        // the bounds whose step is a divisor of the vertex step.
        std::vector<velt::IntVec2> points;
        auto add_ring = [&](const velt::Ring& ring) {
            for (size_t i = 0; i < ring.size(); ++i) {
                const velt::IntVec2& a = ring[i];
                const velt::IntVec2& b = ring[(i + 1) % ring.size()];
                points.push_back(a);
                // Both sums must be even for the midpoint to be an integer point. Otherwise the
                // division would truncate and the sample would lie off the edge.
                if ((a[0] + b[0]) % 2 == 0 && (a[1] + b[1]) % 2 == 0)
                    points.push_back({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2});
            }
        };
        add_ring(polygon.vertices);
        for (const velt::Ring& hole : polygon.holes) add_ring(hole);
        velt::IntBox bounds = polygon.bounds();
        const int64_t lattice = 2000;
        // Starts one lattice step outside the bounds and may run up to one step past them, so
        // points outside the exterior are sampled as well.
        for (int64_t x = bounds.min[0] - lattice; x <= bounds.max[0] + lattice; x += lattice)
            for (int64_t y = bounds.min[1] - lattice; y <= bounds.max[1] + lattice; y += lattice)
                points.push_back({x, y});

        // Cuts: through every vertex coordinate (edges on the line, touching vertices), the
        // bounds themselves, and coordinates between vertices.
        std::vector<std::pair<uint32_t, int64_t>> cuts;
        // Axis 0 fixes x and axis 1 fixes y, the same meaning that the cuts have in the Python
        // reference.
        for (uint32_t axis = 0; axis < 2; ++axis) {
            std::vector<int64_t> values;
            for (const velt::IntVec2& p : polygon.vertices) values.push_back(p[axis]);
            for (const velt::Ring& hole : polygon.holes)
                for (const velt::IntVec2& p : hole) values.push_back(p[axis]);
            // Sorting must come first because std::unique removes only adjacent repeats. It also
            // makes the differences taken below positive.
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            for (size_t i = 0; i < values.size(); ++i) {
                cuts.push_back({axis, values[i]});
                // One third of the way to the next coordinate: between 2000 and 5000 the cut is at
                // 3000, and a gap of 100 puts it 33 above the lower one. Such cuts cross slanted
                // edges away from their ends.
                if (i + 1 < values.size()) cuts.push_back({axis, values[i] + (values[i + 1] - values[i]) / 3});
            }
        }

        // Builds one call holding all points and cuts of the sample, so that Python is entered
        // once per polygon. The answers come back in the same order and are matched by index
        // below.
        std::string expression = "reference(";
        expression += ring_text(polygon.vertices);
        expression += ",[";
        for (const velt::Ring& hole : polygon.holes) {
            expression += ring_text(hole);
            expression += ',';
        }
        expression += "],[";
        for (const velt::IntVec2& p : points) append_pair(expression, p[0], p[1]);
        expression += "],[";
        for (const auto& cut : cuts) append_pair(expression, cut.first, cut.second);
        expression += "])";
        kelvara::PyRef answer = reference.evaluate(expression);
        ASSERT_TRUE(answer) << take_error();
        if (!PyObject_IsTrue(PyTuple_GET_ITEM(answer.get(), 0))) continue;  // not a simple polygon
        ++checked;
        // These are borrowed references, valid only while answer is alive.
        PyObject* contained = PyTuple_GET_ITEM(answer.get(), 1);
        PyObject* in_exterior = PyTuple_GET_ITEM(answer.get(), 2);
        PyObject* sections = PyTuple_GET_ITEM(answer.get(), 3);

        for (size_t i = 0; i < points.size(); ++i) {
            // A new handler for each point keeps an error in one query from carrying over into the
            // next.
            velt::ErrorHandler error;
            bool expected = PyObject_IsTrue(PyList_GET_ITEM(contained, Py_ssize_t(i)));
            bool expected_exterior = PyObject_IsTrue(PyList_GET_ITEM(in_exterior, Py_ssize_t(i)));
            EXPECT_EQ(polygon.contains_point(points[i], false, error), expected)
                << polygon.to_string(true) << " at (" << points[i][0] << ", " << points[i][1] << ")";
            // With true as the second argument the holes are ignored, so the expected answer comes
            // from the exterior alone.
            EXPECT_EQ(polygon.contains_point(points[i], true, error), expected_exterior)
                << polygon.to_string(true) << " at (" << points[i][0] << ", " << points[i][1] << ")";
            // Counts points inside the exterior that a hole excludes, including those on the
            // boundary of the hole.
            hole_points += expected_exterior && !expected;
        }

        // Copied just before the cross-sections, so the comparison after the loop covers those
        // calls.
        const velt::Ring exterior_before = polygon.vertices;
        for (size_t k = 0; k < cuts.size(); ++k) {
            velt::ErrorHandler error;
            std::vector<velt::Interval> got = polygon.cross_section(cuts[k].first, cuts[k].second, error);
            EXPECT_FALSE(error.failed()) << error.message;
            // The reference intervals are in ascending order, so the result is sorted to pair them
            // up whatever order cross_section returns.
            std::sort(got.begin(), got.end());
            PyObject* expected = PyList_GET_ITEM(sections, Py_ssize_t(k));
            std::string where = polygon.to_string(true);
            where += " cut on axis ";
            where += std::to_string(cuts[k].first);
            where += " at ";
            where += std::to_string(cuts[k].second);
            // Has to stop the test on a mismatch, because PyList_GET_ITEM below does not check its
            // index against the length of the list.
            ASSERT_EQ(got.size(), size_t(PyList_GET_SIZE(expected))) << where;
            for (size_t j = 0; j < got.size(); ++j) {
                PyObject* pair = PyList_GET_ITEM(expected, Py_ssize_t(j));
                // Crossings of slanted edges are rounded to the nearest integer.
                EXPECT_NEAR(double(got[j].first), PyFloat_AsDouble(PyList_GET_ITEM(pair, 0)), 0.5 + 1e-6) << where;
                EXPECT_NEAR(double(got[j].second), PyFloat_AsDouble(PyList_GET_ITEM(pair, 1)), 0.5 + 1e-6) << where;
            }
            cuts_with_intervals += !got.empty();
        }
        // The queries measure without reorienting the polygon they were asked of.
        EXPECT_EQ(polygon.vertices, exterior_before);
    }
    // Of the 26 samples at least 15 must have been compared, so that skipped polygons cannot
    // quietly empty the test.
    EXPECT_GE(checked, 15);
    EXPECT_GT(hole_points, 0);
    EXPECT_GT(cuts_with_intervals, 100);
}

}  // namespace

}  // namespace test_polygon_shapely
