// Reading built routes: the chain of cells from "P0" to "P1", the corner polyline, the bend
// radius, the straight leg that hosts an insert, and splicing a sub-route into that leg and out.
#include <cmath>

#include "core/units.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "routing/matching/splice_matching.h"

namespace velt {

namespace {

// Coordinates within this distance count as the same point.
constexpr double point_epsilon = 1e-6;

RealVec2 user_point(const IntVec2& p) { return {to_user(p[0]), to_user(p[1])}; }

// Ports placed by different cells meet within a tolerance relative to the coordinates, since
// rotated placements round their ports independently.
bool chain_point_matches(const RealVec2& p, const RealVec2& around) {
    // The tolerance grows with `around`: at a coordinate of 1000 it is 0.010001, at 0 it is 1e-6.
    // Each axis is tested on its own.
    return std::fabs(p[0] - around[0]) <= std::fabs(around[0]) * 1e-5 + 1e-6 &&
           std::fabs(p[1] - around[1]) <= std::fabs(around[1]) * 1e-5 + 1e-6;
}

struct LegShape {
    double dx = 0.0;
    double dy = 0.0;
    double turn = 0.0;  // entry direction minus exit direction, in [0, 360)
    bool diagonal = false;
    bool s_bend = false;
};

// Classifies a leg by its displacement and the angle between its port directions. Entry 0 and exit
// 180 give fmod -180, lifted to 180, which means the leg leaves the way it came in. A straight
// also has a turn of 180, so an S-bend must be diagonal as well.
LegShape leg_shape(const RouteLeg& leg) {
    LegShape shape;
    const RealVec2 a = user_point(leg.entry->center);
    const RealVec2 b = user_point(leg.exit->center);
    shape.dx = b[0] - a[0];
    shape.dy = b[1] - a[1];
    shape.turn = std::fmod(leg.entry->input_direction - leg.exit->input_direction, 360.0);
    if (shape.turn < 0) shape.turn += 360.0;
    shape.diagonal = std::fabs(shape.dx) > point_epsilon && std::fabs(shape.dy) > point_epsilon;
    shape.s_bend = shape.diagonal && std::fabs(shape.turn - 180.0) < point_epsilon;
    return shape;
}

// A displacement as a run: 0 along x, 1 along y, -1 neither.
int run_axis(double dx, double dy) {
    // A slope of up to one third still counts as a run, so a long, shallow S-bend qualifies: (30,
    // 10) gives 0, while (30, 11) gives -1. The epsilon tests keep a zero displacement from
    // passing as a run.
    if (std::fabs(dx) > point_epsilon && std::fabs(dy) <= std::fabs(dx) / 3) return 0;
    if (std::fabs(dy) > point_epsilon && std::fabs(dx) <= std::fabs(dy) / 3) return 1;
    return -1;
}

// Fills the run fields of a piece from `a` to `b` along `axis`.
void fill_run(StraightRun& run, uint64_t index, int axis, const RealVec2& a, const RealVec2& b) {
    const size_t along = axis == 0 ? 0 : 1;
    const size_t across = 1 - along;
    run.index = index;
    run.axis = static_cast<uint32_t>(axis);
    const bool forward = a[along] <= b[along];
    // The ends are ordered by the coordinate along the run, and level_lo is the level at the `lo`
    // end, not the smaller level. For a = (10, 2), b = (0, 4) on axis 0: lo 0, hi 10, level_lo 4,
    // level_hi 2, level 3, length 10.
    const RealVec2& low = forward ? a : b;
    const RealVec2& high = forward ? b : a;
    run.lo = low[along];
    run.hi = high[along];
    run.level_lo = low[across];
    run.level_hi = high[across];
    run.level = (a[across] + b[across]) / 2;
    run.length = std::fabs(b[along] - a[along]);
}

// Brings an angle into one turn; fmod keeps the sign of its argument, hence the correction: -90
// becomes 270.
double reduce_degrees(double angle) {
    double reduced = std::fmod(angle, 360.0);
    if (reduced < 0) reduced += 360.0;
    return reduced;
}

}  // namespace

// Collects one leg per reference, then orders the legs into a chain by matching port positions, so
// the order of the route's references does not matter. Every reference has to be a cell with
// exactly two ports and no 3D ports, and has to lie on the chain. After a false return `legs` may
// be partly filled or moved from and must not be used.
bool route_leg_measurement(const Component& route, std::vector<RouteLeg>& legs) {
    auto first = route.ports.find("P0");
    auto last = route.ports.find("P1");
    if (first == route.ports.end() || last == route.ports.end() || !first->second || !last->second) return false;
    legs.clear();
    legs.reserve(route.references.size());
    for (const std::shared_ptr<Reference>& reference : route.references) {
        if (!reference || !reference->component) return false;
        const Component& cell = *reference->component;
        if (cell.ports.size() != 2 || !cell.ports3d.empty()) return false;
        auto name = cell.ports.begin();
        ErrorHandler unplaced;  // a leg whose ports cannot be placed cannot be measured
        std::vector<Port> a = reference->get_ports(name->first, unplaced);
        std::vector<Port> b = reference->get_ports(std::next(name)->first, unplaced);
        if (a.empty() || b.empty() || unplaced.failed()) return false;
        // Entry and exit follow the order of the port container for now; the chain search below
        // swaps them where needed.
        legs.push_back(RouteLeg{std::move(a.front()), std::move(b.front()), reference});
    }
    std::vector<bool> used(legs.size(), false);
    std::vector<RouteLeg> chain;
    chain.reserve(legs.size());
    RealVec2 current = user_point(first->second->center);
    // Each step looks for one unused leg touching the current point, trying entry before exit, and
    // the first match wins. A step without a match means a gap or a stray cell and fails the whole
    // route.
    for (size_t step = 0; step < legs.size(); ++step) {
        bool taken = false;
        for (size_t i = 0; i < legs.size() && !taken; ++i) {
            if (used[i]) continue;
            RouteLeg& leg = legs[i];
            if (chain_point_matches(user_point(leg.entry->center), current)) {
                taken = true;
            } else if (chain_point_matches(user_point(leg.exit->center), current)) {
                // The leg was stored against the walking direction. Swapping makes `entry` the
                // port nearer P0, which the turn and corner computations rely on.
                std::swap(leg.entry, leg.exit);
                taken = true;
            }
            if (taken) {
                used[i] = true;
                current = user_point(leg.exit->center);
                chain.push_back(std::move(leg));
            }
        }
        if (!taken) return false;
    }
    legs = std::move(chain);
    // A route without references passes only if P0 and P1 coincide.
    return chain_point_matches(current, user_point(last->second->center));
}

// Rebuilds the corner points from the chained legs. Straight legs add nothing, since their ends
// lie on the lines between the neighbouring corners. `polyline` is left untouched when the route
// cannot be chained.
bool recover_route_polyline(const Component& route, Polyline& polyline) {
    std::vector<RouteLeg> legs;
    if (!route_leg_measurement(route, legs)) return false;
    Polyline points;
    points.push_back(user_point(route.ports.at("P0")->center));
    for (const RouteLeg& leg : legs) {
        const LegShape shape = leg_shape(leg);
        if (!shape.diagonal) continue;
        const RealVec2 a = user_point(leg.entry->center);
        const RealVec2 b = user_point(leg.exit->center);
        const double angle = reduce_degrees(leg.entry->input_direction);
        // The absolute cosine is 1 for 0 and 180 degrees and 0 for 90 and 270, so 0.5 separates
        // the axes with ample room for rounding.
        const bool along_x = std::fabs(std::cos(angle * M_PI / 180.0)) > 0.5;
        // An S-bend becomes two corners at its midpoint: entering along x from (0, 0) to (10, 4)
        // gives (5, 0) and (5, 4).
        if (shape.s_bend) {
            if (along_x) {
                const double m = (a[0] + b[0]) / 2;
                points.push_back({m, a[1]});
                points.push_back({m, b[1]});
            } else {
                const double m = (a[1] + b[1]) / 2;
                points.push_back({a[0], m});
                points.push_back({b[0], m});
            }
        } else {
            // The corner of a bend is where the entry line meets the exit line: entering along x
            // from (0, 0) to (5, 5) gives (5, 0).
            points.push_back(along_x ? RealVec2{b[0], a[1]} : RealVec2{a[0], b[1]});
        }
    }
    points.push_back(user_point(route.ports.at("P1")->center));
    polyline.clear();
    polyline.push_back(points.front());
    for (size_t i = 1; i < points.size(); ++i)
        if (norm(points[i] - polyline.back()) > point_epsilon) polyline.push_back(points[i]);
    return true;
}

// A positive `radius` is returned as given. Otherwise the largest bend of the route decides,
// taking the shorter side of its displacement, and 10.0 stands in when the route cannot be chained
// or has no bend.
double route_bend_radius(const Component& route, double radius) {
    if (radius > 0) return radius;
    std::vector<RouteLeg> legs;
    if (!route_leg_measurement(route, legs) || legs.empty()) return 10.0;
    double largest = 0.0;
    for (const RouteLeg& leg : legs) {
        const LegShape shape = leg_shape(leg);
        if (shape.diagonal && !shape.s_bend)
            largest = std::max(largest, std::min(std::fabs(shape.dx), std::fabs(shape.dy)));
    }
    return largest > 0 ? largest : 10.0;
}

SpliceSite find_splice_site(const Component& route, double min_length, double pad) {
    std::vector<RouteLeg> legs;
    if (!route_leg_measurement(route, legs)) return SpliceSite{};
    // The second pass, with a pad of 2.0, runs only if no leg fits the requested one. With
    // min_length 20 and pad 5 a leg must first be 30 long, then 24.
    for (double w : {pad, 2.0}) {
        const RouteLeg* best = nullptr;
        SpliceSite site;
        for (size_t i = 0; i < legs.size(); ++i) {
            const RealVec2 a = user_point(legs[i].entry->center);
            const RealVec2 b = user_point(legs[i].exit->center);
            const int axis = run_axis(b[0] - a[0], b[1] - a[1]);
            if (axis < 0) continue;
            StraightRun run;
            fill_run(run, i, axis, a, b);
            if (run.length < min_length + 2 * w) continue;
            // The longest fitting leg wins; on a tie the earlier one along the route stays.
            if (best && run.length <= site.length) continue;
            best = &legs[i];
            // Only the run fields are copied here; the ports and the cell are filled in once the
            // best leg is known.
            static_cast<StraightRun&>(site) = run;
        }
        if (best) {
            site.found = true;
            site.entry = best->entry;
            site.exit = best->exit;
            site.cell = best->cell;
            return site;
        }
    }
    return SpliceSite{};
}

std::vector<StraightRun> polyline_straight_runs(const Polyline& polyline) {
    std::vector<StraightRun> runs;
    for (size_t i = 1; i < polyline.size(); ++i) {
        const RealVec2& a = polyline[i - 1];
        const RealVec2& b = polyline[i];
        const int axis = run_axis(b[0] - a[0], b[1] - a[1]);
        if (axis < 0) continue;
        StraightRun run;
        // The index is that of the segment's first point. Segments without an axis are skipped, so
        // the indices of the result may have gaps.
        fill_run(run, i - 1, axis, a, b);
        runs.push_back(run);
    }
    return runs;
}

// Replaces the site's cell by a sub-route built between the same two points. The route is changed
// only after `build` has succeeded, so a false return leaves it as it was. The entry has room for
// one splice, so the previous one must be removed before building again.
bool build_splice(SpliceEntry& entry, const BuildRouteFunction& build) {
    const SpliceSite& site = entry.site;
    if (!build || !site.found || !site.entry || !site.exit || !entry.route) return false;
    const IntVec2 a = site.entry->center;
    const IntVec2 b = site.exit->center;
    const double theta = reduce_degrees(std::atan2(static_cast<double>(b[1] - a[1]), static_cast<double>(b[0] - a[0])) *
                                        180.0 / M_PI);
    // The two ports point away from each other along the leg: from (0, 0) to (10, 0) theta is 0,
    // the start gets 180 and the end 0.
    const Port start(a, std::fmod(theta + 180.0, 360.0), site.entry->spec, true, false, 0);
    const Port end(b, theta, site.exit->spec, true, false, 0);
    std::shared_ptr<Component> built = build(start, end, entry.radius);
    if (!built) return false;
    // Keeping the replaced cell in the entry is what lets remove_splice put it back.
    entry.removed_cell = site.cell;
    entry.route->remove_references({site.cell.get()});
    // The reference gets no transform, so the built component must already lie in the route's
    // coordinates.
    entry.route->references.push_back(std::make_shared<Reference>(built));
    entry.splice = std::move(built);
    return true;
}

// Undoes build_splice. The placed reference was not stored, so it is found by its component.
// Resetting `splice` at the end makes a second call do nothing. The restored cell goes to the end
// of the references, which chaining by position tolerates.
void remove_splice(SpliceEntry& entry) {
    if (!entry.splice) return;
    ReferenceSet spliced;
    for (const std::shared_ptr<Reference>& reference : entry.route->references)
        if (reference && reference->component == entry.splice) spliced.insert(reference.get());
    entry.route->remove_references(spliced);
    if (entry.removed_cell) entry.route->references.push_back(entry.removed_cell);
    entry.removed_cell.reset();
    entry.splice.reset();
}

// Positions beyond the entries are skipped, and the list is emptied so that the same splices are
// not undone again.
void remove_splices(std::vector<size_t>& positions, std::vector<SpliceEntry>& entries) {
    for (size_t position : positions)
        if (position < entries.size()) remove_splice(entries[position]);
    positions.clear();
}

// A spliced entry is undone from its own saved cell; a rerouted one needs the context's restore
// callback, which is called with the net.
void revert_entries(std::vector<SpliceEntry>& entries, const SpliceContext& context) {
    for (SpliceEntry& entry : entries) {
        if (entry.splice) {
            remove_splice(entry);
        } else if (entry.rerouted) {
            if (context.restore) context.restore(entry.net);
            entry.rerouted = false;
        }
    }
}

}  // namespace velt
