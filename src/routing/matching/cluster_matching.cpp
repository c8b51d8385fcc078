// Cluster matching: routes that run side by side through a common straight stretch get nested
// inserts at one common centre, all bulging to one side, the innermost lane the narrowest.
#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "core/units.h"
#include "hierarchy/component.h"
#include "routing/matching/splice_matching.h"
#include "routing/optical/route_measures.h"

namespace velt {

namespace {

// One lane of a cluster: a member's site or a settled route's straight run.
struct ClusterMember {
    // Index of the route in the group; it is the key used to find the lane's polyline in
    // `state.polylines`.
    uint64_t net = 0;
    double level = 0.0;
    // Length still missing along the path; a settled route carries 0, so the spacing check leaves
    // it at its own level.
    double deficit = 0.0;
    // Difference between the run's levels at its two ends; it widens the tolerance that recognises
    // a lane's own straight run.
    double skew = 0.0;
    uint32_t axis = 0;
    double lo = 0.0;
    double hi = 0.0;
};

// Extra width a bump needs on both sides of its loop.
double bump_allowance(double radius) { return 2 * (2 * radius + 2 + 12 + 3); }

// Geometric length used to build the bend model. A null component counts as 0, and errors stay in
// the local handler instead of reaching the caller.
double route_path_length(const std::shared_ptr<Component>& component) {
    if (!component) return 0.0;
    ErrorHandler ignored;
    return route_length(*component, false, Layer{}, ignored);
}

// A box given in the axis frame (along, across) as an (x, y) box.
RealBox axis_box(uint32_t axis, double along0, double along1, double across0, double across1) {
    RealBox box;
    // Axis 1 runs along y, any other value along x, so `1 - along` is the coordinate across the
    // lanes.
    const size_t along = axis == 1 ? 1 : 0;
    box.min[along] = along0;
    box.max[along] = along1;
    box.min[1 - along] = across0;
    box.max[1 - along] = across1;
    return box;
}

RealVec2 axis_point_of(uint32_t axis, double along, double across) {
    return axis == 1 ? RealVec2{across, along} : RealVec2{along, across};
}

// Result of the layout search. A `k` of 0 means nothing fitted yet and also keeps the search loops
// running; `side` is -1 or +1 across the axis.
struct ClusterLayout {
    int k = 0;
    double center = 0.0;
    double side = 0.0;
};

}  // namespace

// Returns how many members reached their target. The work has two phases: a search for one layout
// that suits the whole cluster, during which no route changes, then one insert per member tuned by
// measurement.
int match_cluster(const std::vector<size_t>& cluster, std::vector<SpliceEntry>& entries, SpliceState& state,
                  const SpliceContext& context, bool concentric_loops) {
    if (cluster.empty()) return 0;
    const uint32_t axis = entries[cluster.front()].site.axis;
    const size_t n = cluster.size();
    // The cluster shares the largest radius R and the largest deficit D, and its window [L, H] is
    // the intersection of all member sites.
    double R = 0.0, D = 0.0;
    double L = entries[cluster.front()].site.lo, H = entries[cluster.front()].site.hi;
    bool small = false;
    std::vector<std::shared_ptr<Component>> routes;
    for (size_t position : cluster) {
        const SpliceEntry& entry = entries[position];
        R = std::max(R, entry.radius);
        D = std::max(D, entry.deficit);
        L = std::max(L, entry.site.lo);
        H = std::min(H, entry.site.hi);
        routes.push_back(entry.route);
    }
    // Needs the final R, hence a second pass. With R = 5, a deficit below 12 is too short for a
    // trombone and calls for a bump, which takes more width.
    for (size_t position : cluster) small = small || entries[position].deficit < 2 * R + 2;
    const double G = std::max(context.spacing, context.min_gap);
    const double P = G + 2 * R;
    const double W = H - L;
    // The space between two loops of the innermost member: the loop pitch, or with concentric
    // loops as much more as the outermost member's loops are wider.
    const double loop_space = concentric_loops ? P + 2 * G * static_cast<double>(n - 1) : P;
    // Straight index 1 and plain path length keep the model in geometric units, matching the
    // deficits, which the caller has already divided by the straight index.
    const BendModel model = route_bend_model(routes, route_path_length, StraightIndex{1.0, 1.0}, R);
    const double b = model.bend_value;
    const double r = model.radius;
    // Lists every member as unspliced and returns 0. The caller recognises a cluster without room
    // by exactly this pair of results, so neither may change alone.
    auto give_up = [&]() {
        for (size_t position : cluster) state.unspliced.push_back(position);
        return 0;
    };

    // Window.
    const double margin = P + 2 * R + 4 <= W ? R + 2 : 2.0;
    const double lo = L + margin;
    const double hi = H - margin;
    // Width of the smallest possible layout, one loop per member; if even that does not fit the
    // window, no search is needed.
    const double nested = 2 * G * static_cast<double>(n - 1) + P + (small ? bump_allowance(R) : 0.0);
    if (lo + nested / 2 > hi - nested / 2) return give_up();

    // Lanes: the members, then settled routes running through the window's middle.
    std::vector<ClusterMember> lanes;
    double min_level = entries[cluster.front()].site.level, max_level = min_level;
    for (size_t position : cluster) {
        const SpliceSite& site = entries[position].site;
        lanes.push_back(ClusterMember{entries[position].net, site.level, entries[position].deficit,
                                      std::fabs(site.level_hi - site.level_lo), axis, site.lo, site.hi});
        min_level = std::min(min_level, site.level);
        max_level = std::max(max_level, site.level);
    }
    const double middle = (L + H) / 2;
    // Settled routes get no insert, but a crossbar must not land on them. One run per route is
    // enough, and it must cross the middle within 100 of the cluster's levels.
    for (const auto& [net, polyline] : state.settled) {
        for (const StraightRun& run : polyline_straight_runs(polyline)) {
            if (run.axis != axis || !(run.lo < middle && middle < run.hi)) continue;
            if (!(run.level > min_level - 100 && run.level < max_level + 100)) continue;
            lanes.push_back(
                ClusterMember{net, run.level, 0.0, std::fabs(run.level_hi - run.level_lo), axis, run.lo, run.hi});
            break;
        }
    }
    std::vector<ClusterMember> ordered = lanes;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ClusterMember& x, const ClusterMember& y) { return x.level < y.level; });

    // Extremes across the axis come from both ends of each member's run, so that slightly slanted
    // runs lie fully inside the band tested below.
    double tmin = 0.0, tmax = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const SpliceSite& site = entries[cluster[i]].site;
        const double low = std::min(site.level_lo, site.level_hi), high = std::max(site.level_lo, site.level_hi);
        tmin = i == 0 ? low : std::min(tmin, low);
        tmax = i == 0 ? high : std::max(tmax, high);
    }

    // Layout search over loop counts, centres and sides.
    ClusterLayout layout;
    // Fewer loops are tried first. More loops make each one shallower but the nest wider, so once
    // a count is too wide for the window, higher counts are too.
    for (int k = 1; k <= 4 && layout.k == 0; ++k) {
        const double kd = k;
        // Width of the outermost member's insert. With G = 3, R = 5, n = 3 and two loops it is 26
        // + 13 + 12 = 51, or 63 when the loops are concentric.
        const double width = (G + 2 * R) * kd + loop_space * (kd - 1) + 2 * G * static_cast<double>(n - 1) +
                             (small && k == 1 ? bump_allowance(R) : 0.0);
        const double lo_k = lo + width / 2;
        const double hi_k = hi - width / 2;
        if (lo_k > hi_k) return give_up();
        const std::vector<double> centers = centers_from_middle(lo_k, hi_k, 14);
        for (size_t ci = 0; ci < centers.size() && layout.k == 0; ++ci) {
            const double c = centers[ci];
            // The lower side comes first; `match_split_cluster` relies on this order when it
            // places its lower half before the upper one.
            for (double s : {-1.0, 1.0}) {
                bool spaced = true;
                double previous = 0.0;
                for (size_t j = 0; j < ordered.size() && spaced; ++j) {
                    const ClusterMember& lane = ordered[j];
                    // The deficit is shared by the two legs of each loop, hence the division by
                    // 2k: a deficit of 40 over two loops gives 10 per leg before the bend
                    // correction.
                    const double crossbar = lane.deficit <= context.tolerance
                                                ? lane.level
                                                : lane.level + s * (lane.deficit / (2 * kd) + 2 * r - b);
                    // Crossbars must keep the order of the lanes, at least G apart. Ignoring the
                    // bend correction, levels 0 and 10 with deficits 40 and 10 at k = 1 give 20
                    // and 15 upwards, which cross, but -20 and 5 downwards, which fit.
                    if (j > 0 && crossbar < previous + G) spaced = false;
                    previous = crossbar;
                }
                if (!spaced) continue;
                const double depth = D / (2 * kd) + 2 * R;
                // The band reaches past the outermost lane by the deepest loop on the chosen side
                // only, with G of clearance on both sides.
                const double across0 = (s < 0 ? tmin - depth : tmin) - G;
                const double across1 = (s < 0 ? tmax : tmax + depth) + G;
                const RealBox band = axis_box(axis, c - width / 2, c + width / 2, across0, across1);
                if (box_overlaps_any(band, state.obstacle_boxes)) continue;
                bool blocked = false;
                // A route outside the lanes may not touch the band at all, while a lane
                // necessarily does with its own run and is examined segment by segment next.
                for (const auto& [net, polyline] : state.polylines) {
                    bool lane_net = false;
                    for (const ClusterMember& lane : lanes) lane_net = lane_net || lane.net == net;
                    if (!lane_net && polyline_touches_box(polyline, band)) blocked = true;
                    if (blocked) break;
                }
                const size_t along = axis == 1 ? 1 : 0;
                for (size_t li = 0; li < lanes.size() && !blocked; ++li) {
                    const ClusterMember& lane = lanes[li];
                    auto found = state.polylines.find(lane.net);
                    if (found == state.polylines.end() || found->second.size() < 2) continue;
                    const Polyline& points = found->second;
                    for (size_t i = 1; i < points.size() && !blocked; ++i) {
                        const RealVec2& p = points[i - 1];
                        const RealVec2& q = points[i];
                        const double reach = lane.skew / 2 + 3;
                        // A segment near the lane's level and within 12 of its range is the run
                        // that will carry the insert; any other segment of a lane inside the band
                        // blocks the layout.
                        const bool own_run = std::fabs(p[1 - along] - lane.level) <= reach &&
                                             std::fabs(q[1 - along] - lane.level) <= reach &&
                                             std::min(p[along], q[along]) >= lane.lo - 12 &&
                                             std::max(p[along], q[along]) <= lane.hi + 12;
                        if (!own_run && segment_touches_box(p, q, band)) blocked = true;
                    }
                }
                if (blocked) continue;
                layout = ClusterLayout{k, c, s};
                break;
            }
        }
    }
    if (layout.k == 0) return give_up();

    // Inserts, innermost lane on the chosen side first.
    const int k = layout.k;
    const double kd = k;
    const double c = layout.center;
    const double s = layout.side;
    std::vector<size_t> members = cluster;
    std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) {
        // Multiplying by the side turns the estimated crossbar into a distance towards that side,
        // so ascending order puts the innermost first. For levels 0 and 10, deficits 40 and 10, k
        // = 1 and the lower side, the keys are 20 and -5.
        const double kx = (s * entries[x].deficit / (2 * kd) + entries[x].site.level) * s;
        const double ky = (s * entries[y].deficit / (2 * kd) + entries[y].site.level) * s;
        return kx < ky;
    });
    const double grid = to_user(config.grid.load());
    int count = 0;
    for (size_t j = 0; j < members.size(); ++j) {
        SpliceEntry& entry = entries[members[j]];
        const double width = 2 * G * static_cast<double>(j) + (2 * R + G) * kd + loop_space * (kd - 1);
        // Each loop of member j is P + 2Gj wide, so shrinking the gap by 2Gj keeps the loop
        // centres aligned between members: with G = 3, R = 5 and n = 3, gaps 25, 19, 13 go with
        // loops 13, 19, 25.
        const double space = concentric_loops ? loop_space - 2 * G * static_cast<double>(j) : P;
        if (!build_splice(entry, context.build_route)) {
            state.notes.push_back("r" + std::to_string(entry.net) + ": stub not built");
            continue;
        }
        const RealVec2 A{to_user(entry.site.entry->center[0]), to_user(entry.site.entry->center[1])};
        const RealVec2 B{to_user(entry.site.exit->center[0]), to_user(entry.site.exit->center[1])};
        // Decided per member, so one cluster can mix bumps and trombones.
        const bool bump = entry.deficit < 2 * R + 2;
        TrialFunction trial;
        double x0 = 0.0, x1 = 0.0, step = grid;
        if (bump) {
            trial = [&](double x) {
                // Only the size of x counts, the side giving the sign, and the depth stays below
                // 2R: at most 9.8 for R = 5.
                const double depth = std::min(std::fabs(x), 2 * R - 0.2) * s;
                const Polyline points = bump_polyline(A, B, static_cast<int32_t>(axis), c, 2 * (2 * R + 2) + width, depth);
                if (context.reroute) context.reroute(entry.splice, snap_to_grid(points));
                return context.measure ? context.measure(entry.route) : 0.0;
            };
            // Starting guess for the search: a deficit of 6 begins at depth 8, with 12 as the
            // second point.
            x0 = std::clamp(entry.deficit / 2 + 5, 3.0, 12.0);
            x1 = x0 + 4;
        } else {
            trial = [&](double x) {
                const Polyline points =
                    trombone_polyline(A, B, static_cast<int32_t>(axis), k, c, width, s * std::fabs(x), space);
                if (context.reroute) context.reroute(entry.splice, route_waypoints(points, 2 * R));
                return context.measure ? context.measure(entry.route) : 0.0;
            };
            x0 = insert_depth_for_length(TromboneInsert, k, model, entry.deficit);
            x1 = 1.2 * x0 + 2;
            // A depth change acts on 2k legs at once, so the finer step keeps the length change
            // per step the same for any loop count.
            step = grid / kd;
        }
        double out = 0.0;
        const double x = search_target(trial, out, entry.target, x0, x1, context.tolerance, step);
        if (std::fabs(entry.target - out) <= context.tolerance) {
            ++count;
            // Keeps the stored outline current, so that later clusters and u-shifts see the space
            // this insert occupies. All loops are recorded as one rectangle of the full width.
            Polyline& polyline = state.polylines[entry.net];
            const double level = entry.site.level;
            const double raised = level + s * std::fabs(x);
            for (const StraightRun& run : polyline_straight_runs(polyline)) {
                if (run.axis != axis || !(std::fabs(run.level - level) < 3) || !(run.lo <= c && c <= run.hi)) continue;
                const Polyline loop = {axis_point_of(axis, c - width / 2, level), axis_point_of(axis, c - width / 2, raised),
                                       axis_point_of(axis, c + width / 2, raised), axis_point_of(axis, c + width / 2, level)};
                polyline.insert(polyline.begin() + static_cast<std::ptrdiff_t>(run.index) + 1, loop.begin(), loop.end());
                break;
            }
        } else {
            // A missed target leaves no partial insert behind; the member goes back to the caller,
            // which may still try a u-shift.
            remove_splice(entry);
            state.unspliced.push_back(members[j]);
        }
    }
    state.notes.push_back("cluster[" + std::to_string(n) + "] axis" + std::to_string(axis) + " " +
                          (s > 0 ? "+" : "-") + " @ " + fixed_note_number(c, 0));
    return count;
}

}  // namespace velt
