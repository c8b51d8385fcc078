// Reading a path: values at a parameter, polylines at a lateral position, lengths, values at
// distances, integration points and the outline polygon.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "base/text_format.h"
#include "core/config.h"
#include "geometry/path.h"
#include "geometry/path_sampling.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

using std::numbers::pi;

// Vectors shorter than 1e-16 come back unchanged, which avoids dividing by zero where a gradient
// vanishes; the result is then not of unit length.
RealVec2 unit(const RealVec2& v) {
    double n = norm(v);
    return n < 1e-16 ? v : RealVec2{v[0] / n, v[1] / n};
}

IntVec2 rounded(const RealVec2& p) { return {round_to_int64(p[0]), round_to_int64(p[1])}; }

// Cap points on the full grid, without repeats. `forward` is the sign of the extension: -1 at
// the start (behind the path), +1 at the end.
Ring cap_points(const RealVec2& first, const RealVec2& second, const RealVec2& g_first, const RealVec2& g_second,
                bool round_cap, double extension, double forward) {
    // The points run from first to second. build_outline passes left then right at the start and
    // right then left at the end, so both caps continue the ring in the same turning direction.
    Ring cap;
    RealVec2 d = first - second;
    double W = norm(d);
    if (round_cap) {
        // The half turn starts at first and goes counterclockwise to second. For a path heading
        // along +x with first (0, 5) and second (0, -5), alpha is pi/2 and the arc passes through
        // (-5, 0), behind the path.
        double alpha = std::atan2(d[1], d[0]);
        cap = circular_arc_points(W / 2.0, alpha, alpha + pi, (first[0] + second[0]) / 2.0,
                                  (first[1] + second[1]) / 2.0);
    } else if (extension != 0.0 && W > 0.0) {
        // The cap extends along the mean direction of the two edges, by the extension times the
        // width. With W = 10, extension 0.5, forward -1 and a sum of (2, 0), scale is -2.5 and v
        // is (-5, 0).
        RealVec2 sum = g_first + g_second;
        double length = norm(sum);
        RealVec2 v = sum;
        if (!(length < 1e-16)) {
            double scale = forward * extension * W / length;
            v = {sum[0] * scale, sum[1] * scale};
        }
        cap = {rounded(first), rounded(first + v), rounded(second + v), rounded(second)};
    } else {
        cap = {rounded(first), rounded(second)};
    }
    // Snapping comes before the removal of repeats because it can make distinct points coincide.
    snap_ring(cap, config.grid);
    remove_repeated_points(cap);
    return cap;
}

// Gives each section a memo of its spine values for as long as it lives: the two edges, the caps
// and the joins of an outline then evaluate the spine once per parameter they share. The memos
// come from a pool of the thread, so that outlines made one after the other reuse their storage
// instead of allocating it for every section; an outline made while another is being made on the
// same thread gets memos of its own.
class SpineMemos {
  public:
    // The guard keeps a reference to the sections and hands each a raw pointer, so the list must
    // outlive the guard and stay unchanged while it exists.
    explicit SpineMemos(const PathSections& sections) : sections_(sections) {
        Pool& pool = thread_pool();
        if (!pool.in_use) {
            // Marked in use only once the memos exist: a failed resize leaves the pool free.
            if (pool.memos.size() < sections_.size()) pool.memos.resize(sections_.size());
            pool.in_use = true;
            pooled_ = true;
            // Pointers into the vector are taken after its resize, and in_use keeps a nested
            // outline from resizing it and leaving them dangling.
            for (size_t i = 0; i < sections_.size(); ++i) sections_[i]->spine_memo = &pool.memos[i];
            return;
        }
        own_.resize(sections_.size());
        for (size_t i = 0; i < sections_.size(); ++i) sections_[i]->spine_memo = &own_[i];
    }
    ~SpineMemos() {
        // The sections outlive this guard, so they let go of their memos before the storage is
        // cleared or freed.
        for (const auto& section : sections_) section->spine_memo = nullptr;
        if (!pooled_) return;
        Pool& pool = thread_pool();
        // The pool keeps what a typical outline needs; a long path's storage is given back.
        for (SpineMemo& memo : pool.memos) {
            // Entries are looked up by parameter and not by section, so values left here would be
            // returned to whichever section gets this memo next.
            memo.clear();
            if (memo.capacity() > kept_entries) memo = SpineMemo();
        }
        if (pool.memos.size() > kept_memos) {
            pool.memos.resize(kept_memos);
            pool.memos.shrink_to_fit();
        }
        pool.in_use = false;
    }
    SpineMemos(const SpineMemos&) = delete;
    SpineMemos& operator=(const SpineMemos&) = delete;

  private:
    struct Pool {
        std::vector<SpineMemo> memos;
        bool in_use = false;
    };
    static constexpr size_t kept_entries = 512;
    static constexpr size_t kept_memos = 32;

    // One pool per thread means that in_use and the memos need no lock.
    static Pool& thread_pool() {
        thread_local Pool pool;
        return pool;
    }

    const PathSections& sections_;
    std::vector<SpineMemo> own_;
    bool pooled_ = false;
};

}  // namespace

// The parameter u runs through the sections by their sizes: with sizes 1 and 2, u = 1.5 is 0.5 in
// the second section. A u exactly on a joint belongs to the end of the earlier section. The
// position is on the spine, and the outputs are written only on success.
void Path::at(IntVec2& position, RealVec2& gradient, int64_t& width, int64_t& offset, ErrorHandler& error,
              double u) {
    if (u >= 0.0) {
        double r = u;
        for (auto& section : path_sections) {
            if (section->size >= r) {
                IntVec2 p{};
                RealVec2 g{};
                double w = 0.0, o = 0.0;
                section->evaluate_on_grid(p, g, w, o, nullptr, error, r, 0.0, 0.0);
                if (error.failed()) return;
                position = p;
                gradient = g;
                width = round_to_int64(w);
                offset = round_to_int64(o);
                return;
            }
            r -= section->size;
        }
        if (path_sections.empty() && u == 0.0) {
            position = end_position;
            gradient = {0.0, 0.0};
            width = end_width;
            offset = end_offset;
            return;
        }
    }
    // Reached for a negative or NaN u, for one beyond the last section, and for any nonzero u on
    // an empty path.
    error.error("Invalid path position: outside range [0, " + std::to_string(total_size()) + "].");
}

// Appends the polyline at lateral position of * offset + wf * width: (0, 0) is the spine, (0, 1)
// the centre line and (0.5, 1) and (-0.5, 1) the left and right edges. For the spine and the
// centre line it also refills the cached table that length, interpolate and integration_points
// read.
void Path::vertices(std::vector<IntVec2>& points, bool include_end, ErrorHandler& error, double wf, double of) {
    // length, interpolate, integration_points and build_outline already hold this lock when they
    // get here, so the same thread must be able to take it again.
    const CacheLock lock(cache_mutex);
    std::vector<SectionSamples> scratch;
    bool spine = wf == 0.0 && of == 0.0;
    bool center = wf == 0.0 && of == 1.0;
    std::vector<SectionSamples>& table = spine ? cache().spine_table : (center ? cache().center_table : scratch);
    table.clear();
    size_t n = path_sections.size();
    if (n == 0) {
        if (include_end) {
            double t = wf * double(end_width) + of * double(end_offset);
            // Clamping keeps the cast within the int64 range, where an out-of-range conversion
            // would be undefined. An empty path is treated as heading along +x, so the lateral
            // shift goes into y.
            int64_t lift = std::isfinite(t) ? static_cast<int64_t>(std::clamp(t, -9.2e18, 9.2e18)) : 0;
            points.push_back({end_position[0], wrapping_add(end_position[1], lift)});
        }
        return;
    }
    // One entry per section, including those a join swallows; their entries stay empty, and
    // readers of the table have to skip them.
    table.resize(n);
    if (wf != 0.0)
        for (SectionSamples& entry : table) entry.points_only = true;
    // m is the last section kept so far and o, below, the parameter where its part of the line
    // starts.
    size_t m = 0;
    auto sample = [&](size_t index, double t0, double t1) {
        path_sections[index]->sample(points, index == 0, index == n - 1, table[index], error, t0, t1, wf, of);
        return !error.failed();
    };
    bool ok = true;
    if (n == 1) {
        ok = sample(0, 0.0, path_sections[0]->size);
    } else {
        double o = 0.0;
        // Each section is joined to the last one kept. If the join uses up all of section l (uB
        // reaches its size), l is dropped, m stays and the next section is joined to m instead. A
        // kept section is sampled once its end uA is known, that is, one join later.
        for (size_t l = 1; l < n && ok; ++l) {
            double uA = path_sections[m]->size, uB = 0.0;
            IntVec2 met{};
            if (!section_join_parameters(*path_sections[m], uA, *path_sections[l], uB, met, error, wf, of)) {
                ok = false;
                break;
            }
            if (uB < path_sections[l]->size) {
                // The next join can fall at or before the start of this part, which leaves nothing
                // to sample.
                if (uA > o) ok = sample(m, o, uA);
                m = l;
                o = uB;
                // The search has evaluated the line where section l's range starts.
                table[l].start_known = true;
                table[l].start_point = met;
            }
        }
        if (ok) ok = sample(m, o, path_sections[m]->size);
    }
    if (!ok || error.failed()) {
        // An empty table counts as not measured, so a failure here makes length measure again.
        // Points already appended stay in the caller's vector.
        table.clear();
        return;
    }
    // Turns the steps into running totals across all sections: steps 0, 3, 4 followed by 0, 5
    // become 0, 3, 7 and 7, 12.
    if (spine || center) {
        double total = 0.0;
        for (SectionSamples& entry : table)
            for (double& step : entry.lengths) {
                total += step;
                step = total;
            }
    }
    if (include_end) {
        // The line ends on section m, which need not be the last of the path when joins have
        // swallowed the ones after it.
        PathSection& last = *path_sections[m];
        IntVec2 p{};
        RealVec2 g{};
        double w = 0.0, o = 0.0;
        last.evaluate_on_grid(p, g, w, o, nullptr, error, last.size, wf, of);
        if (error.failed()) {
            table.clear();
            return;
        }
        points.push_back(p);
    }
}

// Returns -1 on failure, and 0 for an empty path.
double Path::length(bool include_offset, ErrorHandler& error) {
    const CacheLock lock(cache_mutex);
    if (path_sections.empty()) return 0.0;
    std::vector<SectionSamples>& table = include_offset ? cache().center_table : cache().spine_table;
    if (table.empty()) {
        std::vector<IntVec2> scratch;
        // Called for the table it fills; the points are thrown away.
        vertices(scratch, true, error, 0.0, include_offset ? 1.0 : 0.0);
        if (error.failed()) return -1.0;
    }
    // Searched from the back because sections dropped at the end of the path have no lengths. The
    // last running total is the whole length.
    for (auto entry = table.rbegin(); entry != table.rend(); ++entry)
        if (!entry->lengths.empty()) return entry->lengths.back();
    return 0.0;
}

void Path::interpolate(const std::vector<double>& distances, bool include_offset, std::vector<IntVec2>& positions,
                       std::vector<RealVec2>& gradients, std::vector<int64_t>& widths,
                       std::vector<int64_t>& offsets, ErrorHandler& error) {
    const CacheLock lock(cache_mutex);
    // This call also fills the table read below, so it has to come first.
    double L = length(include_offset, error);
    if (error.failed()) return;
    positions.reserve(positions.size() + distances.size());
    gradients.reserve(gradients.size() + distances.size());
    widths.reserve(widths.size() + distances.size());
    offsets.reserve(offsets.size() + distances.size());
    if (L == 0.0) {
        for (size_t i = 0; i < distances.size(); ++i) {
            positions.push_back(end_position);
            gradients.push_back({1.0, 0.0});
            widths.push_back(end_width);
            offsets.push_back(end_offset);
        }
        return;
    }
    const std::vector<SectionSamples>& table = include_offset ? cache().center_table : cache().spine_table;
    double of = include_offset ? 1.0 : 0.0;
    for (double d : distances) {
        // Distances outside the path are moved to its nearer end.
        if (d < 0.0) d = 0.0;
        if (d > L) d = L;
        size_t index = table.size();
        for (size_t i = 0; i < table.size(); ++i) {
            const SectionSamples& entry = table[i];
            if (entry.lengths.size() >= 2 && entry.lengths.back() >= d) {
                index = i;
                break;
            }
        }
        // A NaN distance passes the clamping and fails every comparison, so it ends here.
        if (index == table.size()) {
            error.error("Unexpected error in distance parametrization.");
            return;
        }
        const SectionSamples& entry = table[index];
        const std::vector<double>& s = entry.lengths;
        // Finds the sample interval holding d and interpolates the parameter linearly in it. For s
        // = 0, 3, 7 and d = 5, k is 1 and t lies midway between u[1] and u[2]. For d = 7 the
        // search runs past the end and k is pulled back to 1, giving u[2]. The search above
        // guarantees two samples.
        size_t k = static_cast<size_t>(std::upper_bound(s.begin(), s.end(), d) - s.begin());
        k = k == 0 ? 0 : k - 1;
        if (k + 1 >= s.size()) k = s.size() - 2;
        const std::vector<double>& u = entry.parameters;
        double t = s[k + 1] == s[k] ? u[k] : (u[k] * (s[k + 1] - d) + u[k + 1] * (d - s[k])) / (s[k + 1] - s[k]);
        IntVec2 p{};
        RealVec2 g{};
        double w = 0.0, o = 0.0;
        path_sections[index]->evaluate_on_grid(p, g, w, o, nullptr, error, t, 0.0, of);
        if (error.failed()) return;
        positions.push_back(p);
        gradients.push_back(unit(g));
        widths.push_back(round_to_int64(w));
        offsets.push_back(round_to_int64(o));
    }
}

// Records the table's samples and, where width, offset or curvature changes too much between two
// records, points in between. Both sections at a joint record it, each with its own values.
std::vector<IntegrationPoint> Path::integration_points(bool include_offset, ErrorHandler& error,
                                                       double width_rtol, double offset_rtol,
                                                       double curvature_rtol) {
    const CacheLock lock(cache_mutex);
    std::vector<IntegrationPoint> records;
    double L = length(include_offset, error);
    if (error.failed()) return records;
    if (L <= 0.0) {
        IntegrationPoint point;
        point.position = end_position;
        point.direction = {1.0, 0.0};
        point.width = double(end_width);
        point.offset = double(end_offset);
        records.push_back(point);
        return records;
    }
    const std::vector<SectionSamples>& table = include_offset ? cache().center_table : cache().spine_table;
    double of = include_offset ? 1.0 : 0.0;
    // The tolerance is relative to the larger magnitude, and zero or less turns the test off. With
    // 0.01, values 100 and 102 differ because 2 exceeds 1.02.
    auto differs = [](double rtol, double a, double b) {
        return rtol > 0.0 && std::fabs(a - b) > rtol * std::max(std::fabs(a), std::fabs(b));
    };
    for (size_t i = 0; i < path_sections.size() && i < table.size(); ++i) {
        const SectionSamples& entry = table[i];
        if (entry.parameters.empty()) continue;
        PathSection& section = *path_sections[i];
        double cw = 0.0, co = 0.0;
        bool constant = section.width->is_constant(cw) && section.offset->is_constant(co);
        auto evaluate = [&](double u, double s, bool with_curvature, IntegrationPoint& point) {
            RealVec2 g{};
            double w = 0.0, o = 0.0, c = 0.0;
            section.evaluate_on_grid(point.position, g, w, o, with_curvature ? &c : nullptr, error, u, 0.0, of);
            point.direction = unit(g);
            point.arc_length = s;
            point.width = w;
            point.offset = o;
            point.curvature = c;
            return !error.failed();
        };
        double fixed_curvature = 0.0;
        bool fixed = false;
        // With constant profiles, a straight segment or a circular arc has the same curvature
        // throughout, so its samples need no refinement.
        if (constant && section.kind == PathSection::Segment) {
            fixed = true;
        } else if (constant && section.kind == PathSection::Arc) {
            auto& arc = static_cast<ArcPathSection&>(section);
            if (std::fabs(arc.radius[0] - arc.radius[1]) < 1e-16 && std::fabs(arc.endpoint_delta[0]) < 1e-16 &&
                std::fabs(arc.endpoint_delta[1]) < 1e-16) {
                fixed = true;
                double sigma = arc.initial_theta < arc.final_theta ? 1.0 : -1.0;
                // A positive offset lies to the left, towards the centre of a counterclockwise
                // arc. With radius 10 and offset 2 the curvature is 1/8 counterclockwise and -1/12
                // clockwise.
                fixed_curvature = 1.0 / (sigma * arc.radius[0] - of * co);
            }
        }
        if (fixed) {
            for (size_t k = 0; k < entry.parameters.size(); ++k) {
                IntegrationPoint point;
                if (!evaluate(entry.parameters[k], entry.lengths[k], false, point)) return records;
                point.width = cw;
                point.offset = co;
                point.curvature = fixed_curvature;
                records.push_back(point);
            }
            continue;
        }
        IntegrationPoint last;
        if (!evaluate(entry.parameters[0], entry.lengths[0], true, last)) return records;
        records.push_back(last);
        double u_last = entry.parameters[0];
        for (size_t k = 1; k < entry.parameters.size(); ++k) {
            // The top of the stack is the next candidate. If it differs too much from the last
            // record, the midpoint goes on top and is tried first; once that is accepted, the
            // candidate below is compared again, now with a nearer record. Records therefore come
            // out in order of parameter.
            std::vector<std::pair<double, double>> stack{{entry.parameters[k], entry.lengths[k]}};
            while (!stack.empty()) {
                auto [u, s] = stack.back();
                IntegrationPoint point;
                if (!evaluate(u, s, true, point)) return records;
                bool refine = differs(width_rtol, point.width, last.width) ||
                              differs(offset_rtol, point.offset, last.offset) ||
                              differs(curvature_rtol, point.curvature, last.curvature);
                // Splitting stops once the interval is no longer than size / max_evals, which
                // bounds the work where a value jumps. With size 1 and max_evals 4, an interval of
                // 0.5 is still split and one of 0.25 is accepted.
                if (refine && (u - u_last) * double(section.max_evals) > section.size) {
                    stack.push_back({(u_last + u) / 2.0, (last.arc_length + s) / 2.0});
                    continue;
                }
                stack.pop_back();
                records.push_back(point);
                last = point;
                u_last = u;
            }
        }
    }
    return records;
}

bool Path::build_outline(ErrorHandler& error) {
    const CacheLock lock(cache_mutex);
    if (caches && !caches->outline.vertices.empty()) return true;
    // Lives until the function returns, so that the end points and both edge passes share the
    // spine values.
    SpineMemos memos(path_sections);
    RealVec2 Ls{}, Rs{}, gL{1.0, 0.0}, gR{1.0, 0.0};
    RealVec2 Le{}, Re{}, gLe{1.0, 0.0}, gRe{1.0, 0.0};
    if (path_sections.empty()) {
        // An empty path has no edges, and its outline is made of the two caps alone, around the
        // end position and facing along +x.
        double x = double(end_position[0]), y = double(end_position[1]);
        double half = double(end_width) / 2.0, o = double(end_offset);
        Ls = {x, y + half + o};
        Rs = {x, y - half + o};
        Le = Ls;
        Re = Rs;
    } else {
        double w = 0.0, o = 0.0;
        PathSection& first = *path_sections.front();
        first.evaluate(Ls, gL, w, o, nullptr, error, 0.0, 0.5, 1.0);
        first.evaluate(Rs, gR, w, o, nullptr, error, 0.0, -0.5, 1.0);
        PathSection& last = *path_sections.back();
        last.evaluate(Le, gLe, w, o, nullptr, error, last.size, 0.5, 1.0);
        last.evaluate(Re, gRe, w, o, nullptr, error, last.size, -0.5, 1.0);
        if (error.failed()) return false;
    }
    // The ring runs forward along the right edge, across the end cap, back along the left edge and
    // across the start cap. For a path from (0, 0) to (10, 0) of width 2, the end cap goes from
    // (10, -1) to (10, 1) and the start cap from (0, 1) to (0, -1).
    Ring start_cap = cap_points(Ls, Rs, gL, gR, round_caps[0], cap_extensions[0], -1.0);
    Ring end_cap = cap_points(Re, Le, gRe, gLe, round_caps[1], cap_extensions[1], 1.0);

    // Room for as many points as the last outline of this thread had on its left edge: outlines
    // made one after another are mostly alike, and the edge then grows without moving.
    thread_local size_t left_size_hint = 0;
    std::vector<IntVec2> left;
    left.reserve(left_size_hint);
    vertices(left, false, error, 0.5, 1.0);
    if (error.failed()) return false;
    // Capped at 65536 points so that one very long outline does not make each later one reserve as
    // much.
    left_size_hint = std::min<size_t>(left.size(), 1 << 16);
    Ring ring;
    ring.reserve(start_cap.size() + end_cap.size() + left.size() * 5 / 2);
    vertices(ring, false, error, -0.5, 1.0);
    if (error.failed()) return false;
    ring.insert(ring.end(), end_cap.begin(), end_cap.end());
    // The first left point is left out because the start cap begins there; likewise the cap's last
    // point is dropped below, where the ring closes on the start of the right edge.
    if (left.size() > 1) ring.insert(ring.end(), left.rbegin(), left.rend() - 1);
    if (!start_cap.empty()) ring.insert(ring.end(), start_cap.begin(), start_cap.end() - 1);

    // The edges are evaluated on the grid and the caps snapped to it: the ring goes into the
    // outline as it is, without rounding it again.
    Polygon& outline = cache().outline;
    outline = Polygon();
    outline.vertices = std::move(ring);
    remove_repeated_points(outline.vertices);
    // An outline that cannot be normalized becomes empty without an error, and it is built again
    // on the next call because an empty one does not count as cached.
    if (!outline.normalize()) outline = Polygon();
    return true;
}

Polygon Path::to_polygon(ErrorHandler& error) {
    const CacheLock lock(cache_mutex);
    // A failed outline comes back empty and without the properties.
    if (!build_outline(error)) return cache().outline;
    Polygon& outline = cache().outline;
    // Copied on each call, so a cached outline still gets the path's current properties.
    outline.copy_properties_from(*this);
    return outline;
}

}  // namespace velt
