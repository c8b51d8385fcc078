/*
 * Routes several nets side by side by searching one path for the middle net and copying it
 * sideways for the others. The request is first reduced to offsets from that net, then router
 * settings are changed while the shared connection search runs on a shortened request. The centre
 * path must pass shape checks before members are derived from it, extended to their own endpoints
 * and tested against obstacles and each other. One refusal drops the whole bundle. The settings
 * are router state, so setting, search and reset must keep that order.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "routing/electrical/electrical_router.h"
#include "routing/electrical/route_geometry.h"

namespace velt {

namespace {

int64_t bundle_sign(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// The unit left normal of a run along an axis or at 45 degrees.
IntVec2 bundle_left_normal(const IntVec2& a, const IntVec2& b) {
    const int64_t sx = bundle_sign(b[0] - a[0]), sy = bundle_sign(b[1] - a[1]);
    // A run of zero length also ends here and gets {0, 0}, so it is not shifted.
    if (sy == 0) return {0, sx};
    if (sx == 0) return {-sy, 0};
    // Each component is 1 in size, so a multiple m moves a diagonal by m on both axes, a distance
    // of m * sqrt(2). The caller's diagonal step allows for this.
    return {-sy, sx};
}

// Where the line of class ka with value a meets the line of class kb with value b; false for
// lines of one class (parallel).
bool shifted_lines_cross(int ka, int64_t a, int kb, int64_t b, IntVec2& point) {
    if (ka == kb || ka > 3 || kb > 3) return false;
    if (ka > kb) {
        std::swap(ka, kb);
        std::swap(a, b);
    }
    // Class 0 fixes y, class 1 fixes x, class 2 fixes x - y and class 3 fixes x + y. The swap
    // above leaves only pairs with ka < kb. For example x = 5 and x - y = 2 meet at (5, 3).
    if (ka == 0 && kb == 1) point = {b, a};
    else if (ka == 0 && kb == 2) point = {b + a, a};
    else if (ka == 0 && kb == 3) point = {b - a, a};
    else if (ka == 1 && kb == 2) point = {a, a - b};
    else if (ka == 1 && kb == 3) point = {a, b - a};
    else point = {(a + b) / 2, (b - a) / 2};
    return true;
}

// The polyline moved sideways: axis runs by q, diagonal runs by d, along their left normals.
std::vector<IntVec2> offset_polyline(const std::vector<IntVec2>& points, int64_t q, int64_t d) {
    // A zero q means the centre member, whose d is zero as well. Otherwise the result has as many
    // points as the input, which lets the caller compare runs by index.
    if (points.size() < 2 || q == 0) return points;
    const size_t runs = points.size() - 1;
    std::vector<IntVec2> shift(runs);
    std::vector<int> classes(runs);
    for (size_t i = 0; i < runs; ++i) {
        classes[i] = electrical::run_class(points[i], points[i + 1]);
        const int64_t m = classes[i] >= 2 ? d : q;
        const IntVec2 normal = bundle_left_normal(points[i], points[i + 1]);
        shift[i] = {m * normal[0], m * normal[1]};
    }
    std::vector<IntVec2> result;
    result.push_back(points.front() + shift.front());
    for (size_t i = 1; i < runs; ++i) {
        // The corner is where the two shifted lines meet. With q = 2, the path (0,0), (10,0),
        // (10,20) has lines y = 2 and x = 8 there, giving (0,2), (8,2), (8,20). Parallel
        // neighbours have no crossing and take the point shifted with the later run.
        const IntVec2 before = points[i] + shift[i - 1], after = points[i] + shift[i];
        IntVec2 corner{};
        if (!shifted_lines_cross(classes[i - 1], electrical::run_line_value(classes[i - 1], before), classes[i],
                                 electrical::run_line_value(classes[i], after), corner))
            corner = after;
        result.push_back(corner);
    }
    result.push_back(points.back() + shift.back());
    return result;
}

bool bundle_dot_positive(const IntVec2& a, const IntVec2& b) {
    // The 128-bit products cannot overflow for 64-bit coordinates. Perpendicular, opposed and
    // zero-length runs all give false.
    return __int128(a[0]) * b[0] + __int128(a[1]) * b[1] > 0;
}

}  // namespace

// Routes come back in the order of nets. An empty result means either no nets or a failure, and
// only the error handler tells the two apart.
std::vector<ElectricalRoute> ElectricalRouter::route_bundle(const std::vector<ConnectionRequest>& nets,
                                                            ErrorHandler& error) {
    const size_t n = nets.size();
    if (n == 0) return {};
    if (n == 1) return route(nets, 1, false, false, error);
    auto fail = [&](const char* text) {
        error.error(text);
        return std::vector<ElectricalRoute>{};
    };

    // Each net is its own group, numbered by its index; the obstacle check below passes the same
    // index.
    net_groups.resize(n);
    std::iota(net_groups.begin(), net_groups.end(), int64_t(0));

    const ConnectionRequest& first = nets[0];
    for (const ConnectionRequest& k : nets)
        if (k.start_layer != first.start_layer || k.end_layer != first.end_layer)
            return fail("Every member of a bundle must start and end on the same layers.");
    // This must precede the lookup of the start layer's rule, which is not checked again.
    if (std::max(first.start_layer, first.end_layer) >= mesh.rules.size())
        return fail("Routing layer index is out of range.");

    auto all_share = [&](size_t axis) {
        return std::all_of(nets.begin(), nets.end(), [&](const ConnectionRequest& k) {
            return k.start[axis] == first.start[axis] && k.end[axis] == first.end[axis];
        });
    };
    // Axis a runs along the row of members and b is the direction of travel. If every start shares
    // one y and every end shares one y, the row lies along x and a is 0.
    size_t a = 0;
    if (all_share(1))
        a = 0;
    else if (all_share(0))
        a = 1;
    else
        return fail("A bundle's members must line up at each end, sharing one coordinate there.");
    const size_t b = 1 - a;

    std::vector<size_t> sorted(n);
    std::iota(sorted.begin(), sorted.end(), size_t(0));
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](size_t x, size_t y) { return nets[x].start[a] < nets[y].start[a]; });
    // An even count takes the upper of the two middle nets. Starts at 0, 100, 200 and 300 centre
    // on 200, so with a pitch of 100 the offsets are -200, -100, 0 and 100 and half_count is 2,
    // the larger side.
    const ConnectionRequest& centre = nets[sorted[n / 2]];
    const RoutingRule& rule = mesh.rules[first.start_layer];
    const int64_t pitch = rule.width + rule.spacing;
    int32_t half_count = 0;
    std::vector<int64_t> offsets(n);
    for (size_t k = 0; k < n; ++k) {
        const int64_t o = nets[k].start[a] - centre.start[a];
        offsets[k] = o;
        // Equal offsets at both ends let one sideways shift serve the whole member; a mirrored row
        // is refused.
        if (o != nets[k].end[a] - centre.end[a])
            return fail(
                "A bundle's members must be arranged the same way at both ends; these are ordered or spaced "
                "differently where they arrive.");
        // A zero pitch would divide by zero, so it admits only members that coincide with the
        // centre.
        if (pitch == 0 ? o != 0 : o % pitch != 0)
            return fail("A bundle's members must be spaced a whole number of tracks apart.");
        if (pitch != 0) half_count = std::max(half_count, int32_t(std::llabs(o) / pitch));
    }

    build_tracks_for(nets);
    track_owners.clear();
    track_blockers.clear();
    pass_factor = 8;
    use_count.assign(tracks.size(), 0);
    cross_use_count.assign(tracks.size(), 0);
    base_count.assign(tracks.size(), 0);
    base_cross_count.assign(tracks.size(), 0);

    const int64_t travel = centre.end[b] - centre.start[b];
    int64_t pad_reach = 0;
    for (const ConnectionRequest& k : nets)
        for (const auto& [layer, polygon] : k.own_metal) {
            const IntBox box = bounds_of_points(polygon.vertices);
            const int64_t middle = (box.min[b] + box.max[b]) / 2;
            // A pad belongs to the end whose row is nearer its middle, the start on a tie. Its
            // reach is measured from that row towards the other end.
            const bool end_row = std::llabs(k.end[b] - middle) < std::llabs(k.start[b] - middle);
            int64_t reach = 0;
            if (travel >= 1)
                reach = end_row ? k.end[b] - box.min[b] : box.max[b] - k.start[b];
            else
                reach = end_row ? box.max[b] - k.end[b] : k.start[b] - box.min[b];
            pad_reach = std::max(pad_reach, reach);
        }
    // With a pad reach of 50, half_count 2 and pitch 100 this is 350, so the bundle must run more
    // than 700.
    const int64_t fan_out = pad_reach + int64_t(half_count) * pitch + pitch;
    if (fan_out > 0 && std::llabs(travel) <= 2 * fan_out)
        return fail(
            "A bundle is too wide for how far it runs: its members need room to fan out at each end before the "
            "route may turn.");

    ConnectionRequest request = centre;
    const int64_t sigma = travel >= 1 ? 1 : -1;
    request.start[b] += sigma * fan_out;
    request.end[b] -= sigma * fan_out;
    set_bundle_mask(half_count);
    // A row along x leaves endpoint_tracks with vertical tracks exactly through the endpoint, a
    // row along y with horizontal ones; diagonal tracks are skipped.
    endpoint_kind = int32_t(a);
    turn_window = true;
    turn_axis = int64_t(b);
    // The search refuses a change of track kind outside this window. For a centre running from 0
    // to 2000 with a fan-out of 350 and a half width of 200, the request spans 350 to 1650 and
    // turns are allowed from 550 to 1450.
    turn_low = std::min(request.start[b], request.end[b]) + int64_t(half_count) * pitch;
    turn_high = std::max(request.start[b], request.end[b]) - int64_t(half_count) * pitch;
    std::vector<int64_t> centre_tracks;
    const ElectricalRoute centre_route = search_route(request, centre_tracks, error);
    // The settings are cleared before the error test, so a failed search does not leave them on
    // the router for later ones.
    bundle_mask.clear();
    endpoint_kind = -1;
    turn_window = false;
    // A failed search returns a route without polylines, so front() below depends on this exit.
    if (error.failed()) return {};

    const std::vector<IntVec2>& line = centre_route.polylines.front();
    const std::vector<IntVec2>& last_line = centre_route.polylines.back();
    auto along_travel = [&](const IntVec2& p, const IntVec2& q) { return p[a] == q[a]; };
    if ((line.size() >= 2 && !along_travel(line[0], line[1])) ||
        (last_line.size() >= 2 && !along_travel(last_line[last_line.size() - 2], last_line.back())))
        return fail(
            "A bundle must leave and arrive across its members' row, but no track runs through the endpoints for "
            "it to do that on.");
    for (size_t i = 0; i + 2 < line.size(); ++i)
        if (!dot_nonnegative(line[i + 1] - line[i], line[i + 2] - line[i + 1]))
            return fail("A bundle cannot turn back on itself: a hairpin leaves its members' corners no room.");
    const int64_t width_reach = int64_t(half_count) * pitch;
    if (width_reach >= 1 && line.size() >= 2) {
        auto run_length = [](const IntVec2& p, const IntVec2& q) { return std::llabs(q[0] - p[0]) + std::llabs(q[1] - p[1]); };
        // A member's run can shorten at a corner by as much as its offset, so the end runs must be
        // at least half the bundle's width long.
        if (run_length(line[0], line[1]) < width_reach ||
            run_length(line[line.size() - 2], line.back()) < width_reach)
            return fail(
                "A bundle turns too soon after leaving its row: a run shorter than the bundle is wide cannot carry "
                "every member around the corner.");
    }
    if (!centre_route.vias.empty())
        return fail(
            "A bundle cannot change layer yet: offsetting its members around a via would move them along the "
            "bundle rather than across it.");

    const int64_t g = routing_grid();
    // This is the shift per axis for a diagonal. For pitch 100 and grid 5, 110 * 0.7071 rounds up
    // to 78, which puts neighbouring diagonals about 110.3 apart.
    const double diagonal_step = std::ceil(double(pitch + 2 * g) * sqrt2 * 0.5);
    std::vector<ElectricalRoute> routes(n);
    for (size_t k = 0; k < n; ++k) {
        ElectricalRoute member = centre_route;
        // Offsets grow along the positive row axis, while q counts along the left normal.
        // Travelling up in y the left is negative x, so an offset of 100 becomes q = -100.
        const int64_t q = ((travel > 0) != (a == 1)) ? -offsets[k] : offsets[k];
        const int64_t d = pitch == 0 ? 0 : (q / pitch) * int64_t(diagonal_step);
        for (std::vector<IntVec2>& points : member.polylines) {
            if (points.size() < 2) continue;
            const std::vector<IntVec2> centre_points = points;
            points = offset_polyline(points, q, d);
            // Only interior runs are tested. One that shrinks past nothing comes out pointing
            // against the centre's run, which the dot product detects.
            if (diagonal)
                for (size_t r = 1; r + 2 < points.size(); ++r) {
                    const IntVec2 own = points[r + 1] - points[r];
                    const IntVec2 middle = centre_points[r + 1] - centre_points[r];
                    if (!bundle_dot_positive(own, middle) ||
                        std::max(std::llabs(own[0]), std::llabs(own[1])) < rule.width)
                        return fail("A bundle's members cannot all follow a leg this short between turns at 45 degrees.");
                }
        }
        if (fan_out > 0 && !member.polylines.empty() && !member.polylines.front().empty()) {
            std::vector<IntVec2>& points = member.polylines.front();
            IntVec2 head = points.front(), tail = points.back();
            // The shifted path already has the member's row coordinate, so changing only b adds a
            // straight lead over the fan-out. Collinear points go afterwards, since the test above
            // needs matching indices.
            head[b] = nets[k].start[b];
            tail[b] = nets[k].end[b];
            points.insert(points.begin(), head);
            points.push_back(tail);
            electrical::remove_collinear_points(points);
        }
        const bool hit = !route_obstacle_hits(*this, member, int64_t(k), error).empty();
        if (error.failed()) return {};
        if (hit)
            return fail(
                "A bundle member runs into an obstacle the centre of the bundle cleared: its corner reaches past the "
                "room the centre was checked for.");
        routes[k] = std::move(member);
    }

    std::vector<LayerMetal> metal(n);
    for (size_t i = 0; i < n; ++i) {
        metal[i] = net_metal(*this, nets[i], routes[i], error);
        if (error.failed()) return {};
    }
    for (size_t i = 0; i < n; ++i)
        for (size_t layer = 0; layer < metal[i].size(); ++layer) {
            if (metal[i][layer].empty()) continue;
            // Growing one side by the full spacing is enough to find a pair that is too close, so
            // each pair is tested once, with j above i.
            const std::vector<Polygon> grown = offset(metal[i][layer], mesh.rules[layer].spacing, false, error);
            if (error.failed()) return {};
            for (size_t j = i + 1; j < n; ++j) {
                if (layer >= metal[j].size() || metal[j][layer].empty()) continue;
                if (!boolean(grown, metal[j][layer], BooleanIntersection).empty())
                    return fail(
                        "A bundle's route runs over one of its own members' pads. The pads are kept out of the mesh "
                        "so they do not block the bundle, so a bundle cannot presently pass through the row it "
                        "starts from.");
            }
        }
    return routes;
}

}  // namespace velt
