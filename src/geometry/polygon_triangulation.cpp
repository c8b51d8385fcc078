#include "geometry/polygon_triangulation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "core/config.h"
#include "geometry/triangulation.h"

namespace velt {

namespace {

using quad = __float128;

quad quad_abs(quad v) { return v < 0 ? -v : v; }

// Absolute error allowance for products and sums that fall below the normal double range.
constexpr double tiny_error = 0x1p-1000;

// Bound on the rounding error of a sum of n terms formed by a product or a difference of products,
// relative to the sum of the products' magnitudes, valid for both double and extended precision
// (about twice the double rounding bound).
double sum_error_bound(uint64_t n, double magnitude) {
    return (double(n) + 4) * 0x1p-52 * magnitude + (double(n) + 4) * tiny_error;
}

// Compensated sum: the rounding error of every addition is kept aside and added at the end, so the
// result is within about one rounding of the exact sum plus (n eps)^2 times the sum of magnitudes.
struct CompensatedSum {
    double sum = 0, compensation = 0;
    void add(double x) {
        const double s = sum + x;
        compensation += std::fabs(sum) >= std::fabs(x) ? (sum - s) + x : (x - s) + sum;
        sum = s;
    }
    double value() const { return sum + compensation; }
};

// Error bound of a CompensatedSum of n terms with the given sum of magnitudes, against its value.
double compensated_error_bound(uint64_t n, double value, double magnitude) {
    const double spread = (double(n) + 2) * 0x1p-52;
    return 0x1p-52 * std::fabs(value) + spread * spread * magnitude + (double(n) + 4) * tiny_error;
}

// x - y rounded, with the rounding error in `error` (x - y == result + error exactly).
double exact_difference(double x, double y, double& error) {
    const double d = x - y;
    const double back = d - x;
    error = (x - (d - back)) + (-y - back);
    return d;
}

// Twice the signed area of the ring [start, end) in extended precision.
quad ring_area_sum(const std::vector<RealVec2>& working, uint64_t start, uint64_t end) {
    quad sum = 0;
    for (uint64_t k = start; k < end; ++k) {
        const uint64_t next = k + 1 == end ? start : k + 1;
        sum += quad(working[k][0]) * quad(working[next][1]) - quad(working[next][0]) * quad(working[k][1]);
    }
    return sum;
}

// Integer points for the triangulator: the working coordinates scaled by a power of two so that
// the largest magnitude stays within 2^52.
std::vector<CdtPoint> to_cdt_points(const std::vector<RealVec2>& points) {
    double largest = 0;
    for (const RealVec2& p : points) largest = std::max({largest, std::fabs(p[0]), std::fabs(p[1])});
    int exponent = 0;
    if (largest > 0) std::frexp(largest, &exponent);
    // The working coordinates are at most 1e100 in magnitude and the largest nonzero one at least
    // 1e-100 (the normalisation sees to it), so 2^shift is a normal double and multiplying by it
    // rounds as ldexp does.
    const double factor = std::ldexp(1.0, 52 - exponent);
    // Every scaled value is below 2^52 in magnitude: the conversion truncates it exactly and the
    // exact remainder gives the rounding, halves away from zero as llround.
    auto rounded = [factor](double v) {
        const double x = v * factor;
        const int64_t t = int64_t(x);
        const double rest = x - double(t);
        return t + (rest >= 0.5 ? 1 : 0) - (rest <= -0.5 ? 1 : 0);
    };
    std::vector<CdtPoint> out;
    out.reserve(points.size());
    for (const RealVec2& p : points) out.push_back({rounded(p[0]), rounded(p[1])});
    return out;
}

}  // namespace

void triangulate_rings(const std::vector<RealVec2>& vertices, const std::vector<uint64_t>& ring_ends,
                       std::vector<RealVec2>& triangles, ErrorHandler& error) {
    triangles.clear();
    try {
        if (ring_ends.empty() || ring_ends.back() != vertices.size()) {
            error.error("Ring ends must terminate at the vertex count.");
            return;
        }
        double largest = 0;
        for (const RealVec2& p : vertices)
            for (int c = 0; c < 2; ++c) {
                if (!std::isfinite(p[c])) {
                    error.error("Triangulation vertices must be finite.");
                    return;
                }
                largest = std::max(largest, std::fabs(p[c]));
            }
        const double s = (largest > 1e100 || (largest > 0 && largest < 1e-100)) ? largest : 1.0;
        std::vector<RealVec2> working;
        working.reserve(vertices.size());
        for (const RealVec2& p : vertices) working.push_back({p[0] / s, p[1] / s});
        if (vertices.size() > size_t(UINT32_MAX) / 2) {
            error.error("Unable to triangulate polygon: Too many triangulation vertices.");
            return;
        }

        // The area checks are decided in double arithmetic with an error bound that covers both the
        // double sums and the extended-precision ones; only a decision too close to call is taken
        // again in extended precision, so the outcome is that of the extended-precision sums.
        std::vector<CdtEdge> edges;
        edges.reserve(vertices.size());
        double total = 0, total_error = 0, total_magnitude = 0;
        uint64_t start = 0;
        for (size_t r = 0; r < ring_ends.size(); ++r) {
            const uint64_t end = ring_ends[r];
            if (end <= start || end - start < 3 || end > vertices.size()) {
                error.error("Each triangulation ring must contain at least 3 vertices.");
                return;
            }
            // Each product is split exactly into its rounded value and its error.
            CompensatedSum accumulated;
            double magnitude = 0;
            for (uint64_t k = start; k < end; ++k) {
                const uint64_t next = k + 1 == end ? start : k + 1;
                if (vertices[k][0] == vertices[next][0] && vertices[k][1] == vertices[next][1]) {
                    error.error("Triangulation rings cannot contain consecutive duplicate vertices.");
                    return;
                }
                const double x0 = working[k][0], y1 = working[next][1], x1 = working[next][0], y0 = working[k][1];
                const double l = x0 * y1, rr = x1 * y0;
                accumulated.add(l);
                accumulated.add(-rr);
                accumulated.add(std::fma(x0, y1, -l));
                accumulated.add(-std::fma(x1, y0, -rr));
                magnitude += std::fabs(l) + std::fabs(rr);
                edges.push_back({uint32_t(std::min(k, next)), uint32_t(std::max(k, next))});
            }
            double sum = accumulated.value();
            // The bound covers the compensated double sum and the extended-precision one.
            double sum_error = compensated_error_bound(4 * (end - start), sum, 2 * magnitude) +
                               sum_error_bound(end - start, magnitude) * 0x1p-60;
            if (!(std::fabs(sum) > sum_error)) {
                const quad exact = ring_area_sum(working, start, end);
                if (exact == 0) {
                    error.error("Triangulation rings must have nonzero area.");
                    return;
                }
                sum = double(exact);
                sum_error = std::fabs(sum) * 0x1p-52 + tiny_error;
            }
            total += r == 0 ? std::fabs(sum) / 2 : -std::fabs(sum) / 2;
            total_error += sum_error / 2;
            total_magnitude += std::fabs(sum) / 2;
            start = end;
        }
        total_error += sum_error_bound(ring_ends.size(), total_magnitude + total_error);
        // The extended-precision total, computed only when the double one cannot decide.
        bool have_exact_total = false;
        quad exact_total = 0;
        auto compute_exact_total = [&] {
            uint64_t first = 0;
            for (size_t r = 0; r < ring_ends.size(); ++r) {
                const quad sum = ring_area_sum(working, first, ring_ends[r]);
                exact_total += r == 0 ? quad_abs(sum) / 2 : -quad_abs(sum) / 2;
                first = ring_ends[r];
            }
            have_exact_total = true;
        };
        if (!(total > total_error)) {
            if (!(total < -total_error)) compute_exact_total();
            if (!have_exact_total || exact_total <= 0) {
                error.error("Hole area must be smaller than the exterior area.");
                return;
            }
        }

        std::vector<CdtPoint> points = to_cdt_points(working);
        const std::vector<uint32_t> index = remove_duplicate_points(points, edges);
        if (points.size() < 3) {
            error.error("Triangulation requires at least 3 distinct vertices.");
            return;
        }
        // The working vertex of each distinct point: its first occurrence.
        std::vector<size_t> original(points.size(), SIZE_MAX);
        for (size_t k = 0; k < index.size(); ++k)
            if (original[index[k]] == SIZE_MAX) original[index[k]] = k;

        ConstrainedDelaunay cdt(0, false);
        cdt.insert_vertices(points);
        cdt.insert_edges(edges);
        cdt.erase_outer_triangles_and_holes();

        // Triangle areas with the differences and products kept exact as double pairs, so that thin
        // triangles (whose products nearly cancel) are still summed to within a few roundings.
        CompensatedSum covered_sum;
        double covered_magnitude = 0;
        for (const auto& t : cdt.triangles()) {
            const RealVec2& a = working[original[t.vertices[0]]];
            const RealVec2& b = working[original[t.vertices[1]]];
            const RealVec2& c = working[original[t.vertices[2]]];
            double pe, qe, ue, ve;
            const double p = exact_difference(b[0], a[0], pe), q = exact_difference(c[1], a[1], qe);
            const double u = exact_difference(b[1], a[1], ue), v = exact_difference(c[0], a[0], ve);
            const double l = p * q, rr = u * v;
            const double tail = (std::fma(p, q, -l) - std::fma(u, v, -rr)) + ((p * qe + pe * q) - (u * ve + ue * v));
            covered_sum.add(std::fabs((l - rr) + tail) / 2);
            covered_magnitude += std::fabs(l) + std::fabs(rr);
        }
        const double covered = covered_sum.value();
        bool covers = !cdt.triangles().empty();
        if (covers) {
            // Each area is within 3 roundings of its own size plus 2^-101 of its products' magnitudes.
            const double slack = compensated_error_bound(cdt.triangles().size(), covered, covered) +
                                 4 * 0x1p-52 * covered + 0x1p-98 * covered_magnitude +
                                 double(cdt.triangles().size()) * tiny_error +
                                 (have_exact_total ? std::fabs(double(exact_total)) * 0x1p-52 + tiny_error : total_error);
            if (have_exact_total) total = double(exact_total);
            const double difference = std::fabs(covered - total), larger = std::max(covered, total);
            const double limit = 1e-10;
            const bool surely_covers = difference * (1 + 0x1p-50) + slack < (larger - slack) * limit * (1 - 0x1p-50);
            const bool surely_not = difference * (1 - 0x1p-50) - slack > (larger + slack) * limit * (1 + 0x1p-50);
            if (!surely_covers) {
                if (surely_not) {
                    covers = false;
                } else {
                    if (!have_exact_total) compute_exact_total();
                    quad exact_covered = 0;
                    for (const auto& t : cdt.triangles()) {
                        const RealVec2& a = working[original[t.vertices[0]]];
                        const RealVec2& b = working[original[t.vertices[1]]];
                        const RealVec2& c = working[original[t.vertices[2]]];
                        exact_covered += quad_abs((quad(b[0]) - a[0]) * (quad(c[1]) - a[1]) -
                                                  (quad(b[1]) - a[1]) * (quad(c[0]) - a[0])) / 2;
                    }
                    const quad exact_larger = exact_covered > exact_total ? exact_covered : exact_total;
                    covers = !(quad_abs(exact_covered - exact_total) > exact_larger * quad(limit));
                }
            }
        }
        if (!covers) {
            error.error("Hole rings must be disjoint and contained by the exterior ring.");
            return;
        }
        triangles.reserve(cdt.triangles().size() * 3);
        for (const auto& t : cdt.triangles())
            for (int i = 0; i < 3; ++i) {
                const RealVec2& p = working[original[t.vertices[i]]];
                triangles.push_back({p[0] * s, p[1] * s});
            }
    } catch (const std::exception& e) {
        triangles.clear();
        error.error(std::string("Unable to triangulate polygon: ") + e.what());
    } catch (...) {
        triangles.clear();
        error.error("Unable to triangulate polygon.");
    }
}

void conforming_triangulation(Triangulation& result, std::vector<RealVec2>& vertices,
                              std::vector<std::array<uint32_t, 2>>& edges) {
    result.vertices.clear();
    result.triangles.clear();
    result.boundaries.clear();
    if (!(result.scale > 0)) return;
    try {
        const double inverse = 1.0 / result.scale;
        std::vector<CdtPoint> points;
        points.reserve(vertices.size());
        for (const RealVec2& p : vertices)
            points.push_back({round_to_int64(p[0] * inverse), round_to_int64(p[1] * inverse)});
        for (const CdtPoint& p : points)
            if (std::llabs(p[0]) > cdt_max_coordinate || std::llabs(p[1]) > cdt_max_coordinate) return;
        std::vector<CdtEdge> cdt_edges;
        cdt_edges.reserve(edges.size());
        for (const auto& e : edges) {
            if (e[0] >= points.size() || e[1] >= points.size()) return;
            cdt_edges.push_back({e[0], e[1]});
        }
        const std::vector<uint32_t> index = remove_duplicate_points(points, cdt_edges);
        std::vector<RealVec2> kept(points.size());
        for (size_t k = index.size(); k-- > 0;) kept[index[k]] = vertices[k];
        vertices.swap(kept);
        for (size_t k = 0; k < edges.size(); ++k) {
            const uint32_t a = cdt_edges[k].a, b = cdt_edges[k].b;
            edges[k] = {std::min(a, b), std::max(a, b)};
        }
        if (points.size() <= 2) return;

        ConstrainedDelaunay cdt(12, false);
        cdt.insert_vertices(points);
        cdt.conform_to_edges(cdt_edges);
        cdt.erase_outer_triangles_and_holes();
        std::vector<std::vector<uint64_t>> loops;
        if (!trace_boundary_loops(cdt.triangles(), loops)) return;
        result.vertices.reserve(cdt.vertices().size());
        for (const CdtPoint& p : cdt.vertices()) result.vertices.push_back(IntVec2{{p[0], p[1]}});
        result.triangles.reserve(cdt.triangles().size());
        for (const auto& t : cdt.triangles())
            result.triangles.push_back({t.vertices[0], t.vertices[1], t.vertices[2]});
        result.boundaries = std::move(loops);
    } catch (const std::exception&) {
        result.vertices.clear();
        result.triangles.clear();
        result.boundaries.clear();
    }
}

void append_ring_edges(const Ring& ring, double scale, std::vector<RealVec2>& vertices,
                       std::vector<std::array<uint32_t, 2>>& edges) {
    const uint32_t o = uint32_t(vertices.size()), m = uint32_t(ring.size());
    for (const IntVec2& p : ring) vertices.push_back({double(p[0]) * scale, double(p[1]) * scale});
    if (m == 0) return;
    edges.push_back({std::min(o, o + m - 1), std::max(o, o + m - 1)});
    for (uint32_t k = 0; k + 1 < m; ++k) edges.push_back({o + k, o + k + 1});
}

void triangulate_conforming(Triangulation& result, const Polygon& polygon) {
    result.vertices.clear();
    result.triangles.clear();
    result.boundaries.clear();
    result.scale = 0.001 / double(config.grid);
    std::vector<RealVec2> vertices;
    std::vector<std::array<uint32_t, 2>> edges;
    size_t total = polygon.vertices.size();
    for (const Ring& h : polygon.holes) total += h.size();
    if (total > size_t(UINT32_MAX) / 2) return;
    vertices.reserve(total);
    edges.reserve(total);
    append_ring_edges(polygon.vertices, result.scale, vertices, edges);
    for (const Ring& h : polygon.holes) append_ring_edges(h, result.scale, vertices, edges);
    conforming_triangulation(result, vertices, edges);
}

}  // namespace velt
