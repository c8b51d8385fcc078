/*
 * Turns routes into polygons for each layer and finds where that metal comes closer than the
 * layer's spacing to obstacles or to other nets. A centre line becomes a path, then an outline,
 * which is grown by the spacing and intersected with the other shapes. Metal that a net's group
 * already owns is cut away before growing in the obstacle and conflict measurements, so only what
 * the route adds is judged there. RouteConflicts stores these shapes for each net, so that after a
 * change just the pairs with a changed net are measured again. Its order is fixed: measure the
 * nets, then the pairs, then collect.
 */
#include <algorithm>
#include <memory>

#include "geometry/path.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "geometry/rectangle.h"
#include "routing/electrical/electrical_router.h"

namespace velt {

namespace {

// Joins at route corners: bevelled beyond this ratio, as layout paths of the router always were.
constexpr double route_join_limit = 1.1;

// The bounds of every polygon of the list; false for an empty list.
bool metal_list_box(const std::vector<Polygon>& polygons, IntBox& box) {
    // The first polygon with vertices replaces the box instead of being united with it, so
    // whatever the caller left in the box has no influence. When the result is false the box is
    // untouched.
    bool any = false;
    for (const Polygon& polygon : polygons) {
        if (polygon.vertices.empty()) continue;
        const IntBox b = bounds_of_points(polygon.vertices);
        if (!any) {
            box = b;
            any = true;
            continue;
        }
        box.unite(b);
    }
    return any;
}

// The centre line as a path of the rule width, straight segments only.
std::shared_ptr<Path> route_path(const std::vector<IntVec2>& points, int64_t width, ErrorHandler& error) {
    // Reads points.front(), so the list may not be empty. The callers pass lists of two or more
    // points.
    auto path = std::make_shared<Path>(points.front(), width, 0, RealVec2{0.0, 0.0}, false, false, false);
    for (size_t i = 1; i < points.size(); ++i)
        path->segment_to(points[i][0], points[i][1], false, false, 0, 10000, nullptr, route_join_limit, nullptr, error);
    return path;
}

}  // namespace

LayerMetal route_metal(const ElectricalRouter& router, const ElectricalRoute& route, ErrorHandler& error) {
    const std::vector<RoutingRule>& rules = router.mesh.rules;
    // One polygon list for each rule, indexed by layer. A failure returns an empty list instead,
    // so callers check the error handler before they index the result.
    LayerMetal metal(rules.size());
    for (size_t i = 0; i < route.polylines.size(); ++i) {
        const std::vector<IntVec2>& points = route.polylines[i];
        if (points.size() < 2) continue;
        // A polyline without a layer entry gets -1 and is then reported as out of range, just like
        // a layer beyond the rules.
        const int64_t layer = i < route.layers.size() ? route.layers[i] : -1;
        if (layer < 0 || size_t(layer) >= rules.size()) {
            error.error("Routing layer index is out of range.");
            return {};
        }
        std::shared_ptr<Path> path = route_path(points, rules[size_t(layer)].width, error);
        if (error.failed()) return {};
        Polygon outline = path->to_polygon(error);
        if (error.failed()) return {};
        metal[size_t(layer)].push_back(std::move(outline));
    }
    for (const RouteVia& placed : route.vias) {
        if (placed.via < 0 || size_t(placed.via) >= router.vias.size()) {
            error.error("A route names a via that is not defined.");
            return {};
        }
        const ViaDefinition& via = router.vias[size_t(placed.via)];
        // The pad is centred on the via and reaches via.fx and via.fy to either side, so with
        // via.fx = 5 and placed.x = 100 it spans 95 to 105.
        Rectangle pad(IntBox{{placed.x - via.fx, placed.y - via.fy}, {placed.x + via.fx, placed.y + via.fy}}, 0.0);
        // Bit j of the mask puts the pad on layer j: a mask of 5 (binary 101) gives metal on
        // layers 0 and 2. The limit of 32 keeps the shift within the mask's bits, and bits past
        // the last rule are ignored.
        for (size_t j = 0; j < rules.size() && j < 32; ++j) {
            if (((via.metal_layers >> j) & 1u) == 0) continue;
            metal[j].push_back(pad.to_polygon(error));
            if (error.failed()) return {};
        }
    }
    return metal;
}

LayerMetal net_metal(const ElectricalRouter& router, const ConnectionRequest& net, const ElectricalRoute& route,
                     ErrorHandler& error) {
    LayerMetal metal = route_metal(router, route, error);
    if (error.failed()) return {};
    // The request's own metal follows the laid metal in the lists. Entries for a layer without a
    // rule are dropped without an error.
    for (const auto& [layer, polygon] : net.own_metal)
        if (layer < metal.size()) metal[layer].push_back(polygon);
    return metal;
}

std::vector<Polygon> route_obstacle_hits(const ElectricalRouter& router, const ElectricalRoute& route, int64_t group,
                                         ErrorHandler& error) {
    const RoutingMesh& mesh = router.mesh;
    // Holds the places where the grown route overlaps an obstacle. An empty result means either no
    // hit or a failure, so the caller has to look at the error handler too. The route's vias take
    // no part in this test.
    std::vector<Polygon> result;
    for (size_t i = 0; i < route.polylines.size(); ++i) {
        const std::vector<IntVec2>& points = route.polylines[i];
        if (points.size() < 2) continue;
        const int64_t layer_index = i < route.layers.size() ? route.layers[i] : -1;
        // A polyline with an unknown layer is passed over here, whereas route_metal reports it as
        // an error.
        if (layer_index < 0 || size_t(layer_index) >= mesh.rules.size()) continue;
        const size_t layer = size_t(layer_index);
        const int64_t w = mesh.rules[layer].width, s = mesh.rules[layer].spacing;
        std::shared_ptr<Path> path = route_path(points, w, error);
        if (error.failed()) return {};

        const IntBox pb = bounds_of_points(points);
        // The search box has to hold the outline after it is grown. With width 10 and spacing 4 a
        // straight run reaches 5 + 4 = 9 from its centre line, and the box reaches 14, which
        // leaves room for corners.
        const IntBox query = IntBox{pb.min[0], pb.min[1], pb.max[0], pb.max[1]}.grown(w + s);
        std::vector<Polygon> candidates;
        if (layer < mesh.obstacle_boxes.size()) {
            // The mesh files an obstacle in each bucket its box touches, so one obstacle can turn
            // up more than once in a visit. The flags keep it from being copied into the
            // candidates twice.
            std::vector<bool> taken(mesh.obstacle_boxes[layer].size(), false);
            mesh.visit_boxes(layer, query, [&](size_t j) {
                // The stored boxes already include the spacing, so this is a coarse choice. The
                // intersection with the true obstacle shapes below decides.
                if (!taken[j] && overlaps_strictly(mesh.obstacle_boxes[layer][j], query)) {
                    taken[j] = true;
                    candidates.push_back(mesh.obstacles[layer][j]);
                }
                return false;
            });
        }
        if (candidates.empty()) continue;

        const Polygon outline = path->to_polygon(error);
        if (error.failed()) return {};
        // Growing the route by the spacing turns a distance test into an overlap test: an obstacle
        // that shares area with the grown outline is nearer than the spacing allows.
        std::vector<Polygon> grown = offset({outline}, s, false, error);
        if (error.failed()) return {};
        std::vector<Polygon> hits = boolean(grown, candidates, BooleanIntersection);
        // The costlier second look is taken only after a hit. A route that starts inside a pad of
        // its own group beside an obstacle would otherwise be blamed for closeness the pad already
        // had, so that part is cut from the outline before it is grown again.
        if (!hits.empty() && layer < router.own_metal.size()) {
            std::vector<Polygon> own;
            // The lists own_metal, own_metal_groups and own_metal_boxes run in parallel: index k
            // names the same polygon in each.
            for (size_t k = 0; k < router.own_metal[layer].size(); ++k)
                if (router.own_metal_groups[layer][k] == group &&
                    overlaps_strictly(router.own_metal_boxes[layer][k], query))
                    own.push_back(router.own_metal[layer][k]);
            if (!own.empty()) {
                grown = offset(boolean({outline}, own, BooleanDifference), s, false, error);
                if (error.failed()) return {};
                hits = boolean(grown, candidates, BooleanIntersection);
            }
        }
        for (Polygon& hit : hits) result.push_back(std::move(hit));
    }
    return result;
}

bool ElectricalRouter::straight_run_allowed(const std::vector<IntVec2>& points, size_t layer, size_t net,
                                            const std::vector<int64_t>& groups, const std::vector<LayerMetal>& others,
                                            ErrorHandler& error) const {
    // Tries a polyline on one layer as if it were a route of the given net, first against
    // obstacles and then against the metal of other groups. A false result also covers bad indices
    // and failures, so the caller checks the error handler to tell them apart.
    if (points.empty() || layer >= mesh.rules.size() || net >= groups.size()) return false;
    ElectricalRoute run;
    run.polylines.push_back(points);
    run.layers.push_back(int64_t(layer));
    if (!route_obstacle_hits(*this, run, groups[net], error).empty() || error.failed()) return false;
    const LayerMetal metal = route_metal(*this, run, error);
    if (error.failed() || metal.size() <= layer) return false;
    const std::vector<Polygon> grown = offset(metal[layer], mesh.rules[layer].spacing, false, error);
    if (error.failed()) return false;
    // Starts from a point of the run itself, so the united box does not take in some unrelated
    // place such as the origin.
    IntBox reach = IntBox::of_point(points[0]);
    for (const Polygon& polygon : grown) {
        if (polygon.vertices.empty()) continue;
        const IntBox b = bounds_of_points(polygon.vertices);
        reach.unite(b);
    }
    for (size_t i = 0; i < others.size() && i < groups.size(); ++i) {
        // The net's own entry in the list is skipped by this group test as well, so a caller may
        // pass the metal of all nets, including the shape that is about to be replaced.
        if (groups[i] == groups[net] || others[i].size() <= layer) continue;
        for (const Polygon& other : others[i][layer]) {
            // The box test spares a polygon intersection for metal that is out of reach.
            if (other.vertices.empty() || !overlaps_strictly(bounds_of_points(other.vertices), reach)) continue;
            if (!boolean(grown, {other}, BooleanIntersection).empty()) return false;
        }
    }
    return true;
}

RouteConflicts::RouteConflicts(const ElectricalRouter& router, const std::vector<ConnectionRequest>& nets)
    : router_(router), nets_(nets), layers_(router.mesh.rules.size()) {}

bool RouteConflicts::measure_net(size_t i, const std::vector<ElectricalRoute>& routes, ErrorHandler& error) {
    const size_t layers = layers_;
    const ElectricalRouter& r = router_;
    // Everything stored for the net is reset first, so a repeated measurement leaves no shapes
    // from its former route.
    boxes_[i].assign(layers, IntBox{});
    has_metal_[i].assign(layers, false);
    grown_[i].assign(layers, {});
    grown_boxes_[i].assign(layers, IntBox{});
    const LayerMetal laid = i < routes.size() ? route_metal(r, routes[i], error) : LayerMetal(layers);
    if (error.failed()) return false;
    // Two views of the net are kept. metal_ holds its laid and own metal, which others must stay
    // clear of, while grown_ holds just the newly added metal, widened by the spacing.
    metal_[i] = laid;
    metal_[i].resize(layers);
    for (const auto& [layer, polygon] : nets_[i].own_metal)
        if (layer < layers) metal_[i][layer].push_back(polygon);
    // A net without a group entry stands for itself, with its index as the group. The pair loops
    // use the same fallback, and the two must agree.
    const int64_t group = i < r.net_groups.size() ? r.net_groups[i] : int64_t(i);
    for (size_t layer = 0; layer < layers; ++layer) {
        has_metal_[i][layer] = metal_list_box(metal_[i][layer], boxes_[i][layer]);
        if (layer >= laid.size() || laid[layer].empty()) continue;
        std::vector<Polygon> fresh = laid[layer];
        IntBox laid_box;
        if (layer < r.own_metal.size() && metal_list_box(laid[layer], laid_box)) {
            std::vector<Polygon> own;
            for (size_t k = 0; k < r.own_metal[layer].size(); ++k)
                if (r.own_metal_groups[layer][k] == group && overlaps_strictly(r.own_metal_boxes[layer][k], laid_box))
                    own.push_back(r.own_metal[layer][k]);
            if (!own.empty()) fresh = boolean(fresh, own, BooleanDifference);
        }
        // A route lying wholly on its group's metal adds nothing, so its grown list stays empty
        // and no conflict is filed under it. Other nets are still tested against its metal.
        if (fresh.empty()) continue;
        grown_[i][layer] = offset(fresh, r.mesh.rules[layer].spacing, false, error);
        if (error.failed()) return false;
        metal_list_box(grown_[i][layer], grown_boxes_[i][layer]);
    }
    return true;
}

// The conflict of a's new metal with b's metal, filed under a.
void RouteConflicts::measure_pair(size_t a, size_t b) {
    // The search ends at the first layer with an overlap, so an ordered pair yields at most one
    // conflict. The test is one-sided, a's grown new metal against b's whole metal, which is why
    // callers run it in both directions.
    for (size_t layer = 0; layer < layers_; ++layer) {
        if (grown_[a][layer].empty() || !has_metal_[b][layer]) continue;
        if (!overlaps_strictly(grown_boxes_[a][layer], boxes_[b][layer])) continue;
        const std::vector<Polygon> overlap = boolean(grown_[a][layer], metal_[b][layer], BooleanIntersection);
        if (overlap.empty()) continue;
        // The reported position is the middle of the first overlap's box: x from 10 to 16 gives
        // 13.
        const IntBox box = bounds_of_points(overlap.front().vertices);
        found_[a].push_back({int64_t(a), int64_t(b), (box.min[0] + box.max[0]) / 2, (box.min[1] + box.max[1]) / 2});
        return;
    }
}

void RouteConflicts::collect() {
    conflicts_.clear();
    const size_t n = nets_.size();
    // Conflict (a, b) sits at pair (min, max): a walk over a's and b's lists by the other net.
    std::vector<std::vector<const RouteConflict*>> by_pair(n);
    // The pointers refer into found_, which must not change until the conflicts have been copied
    // out below.
    for (size_t a = 0; a < n; ++a)
        for (const RouteConflict& c : found_[a]) by_pair[std::min(size_t(c.first), size_t(c.second))].push_back(&c);
    for (size_t i = 0; i < n; ++i) {
        std::vector<const RouteConflict*>& list = by_pair[i];
        // i's own against a later j comes before j's against i.
        std::stable_sort(list.begin(), list.end(), [i](const RouteConflict* x, const RouteConflict* y) {
            const size_t jx = size_t(x->first) == i ? size_t(x->second) : size_t(x->first);
            const size_t jy = size_t(y->first) == i ? size_t(y->second) : size_t(y->first);
            // With conflicts (2,0), (0,2), (2,1) and (0,1) the list of net 0 becomes (0,1), (0,2),
            // (2,0), and that of net 1 holds (2,1). As an ordered pair occurs once at most, the
            // order does not depend on when a pair was measured, so a partial measurement sorts
            // like a full one.
            if (jx != jy) return jx < jy;
            return size_t(x->first) == i && size_t(y->first) != i;
        });
        for (const RouteConflict* c : list) conflicts_.push_back(*c);
    }
}

bool RouteConflicts::measure(const std::vector<ElectricalRoute>& routes, ErrorHandler& error) {
    const size_t n = nets_.size();
    metal_.assign(n, {});
    boxes_.assign(n, {});
    has_metal_.assign(n, {});
    grown_.assign(n, {});
    grown_boxes_.assign(n, {});
    found_.assign(n, {});
    conflicts_.clear();
    // Each net has to be measured before the first pair, because a pair reads the stored shapes of
    // both sides.
    for (size_t i = 0; i < n; ++i)
        if (!measure_net(i, routes, error)) return false;
    const std::vector<int64_t>& groups = router_.net_groups;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            const int64_t gi = i < groups.size() ? groups[i] : int64_t(i);
            const int64_t gj = j < groups.size() ? groups[j] : int64_t(j);
            if (gi == gj) continue;
            measure_pair(i, j);
            measure_pair(j, i);
        }
    collect();
    return true;
}

bool RouteConflicts::measure_again(const std::vector<ElectricalRoute>& routes, const std::vector<size_t>& changed,
                                   ErrorHandler& error) {
    const size_t n = nets_.size();
    // Without an earlier measurement of the same size there is nothing to reuse. Otherwise the
    // routes of nets not named in changed must be as they were last time, since their stored
    // shapes are kept.
    if (metal_.size() != n) return measure(routes, error);
    std::vector<bool> is_changed(n, false);
    for (size_t c : changed)
        if (c < n) is_changed[c] = true;
    for (size_t i = 0; i < n; ++i) {
        if (!is_changed[i]) continue;
        // A failure here leaves conflicts_ with the list from the previous measurement.
        if (!measure_net(i, routes, error)) return false;
    }
    // Drop every conflict that holds a changed net, then measure those pairs again.
    for (size_t a = 0; a < n; ++a) {
        std::vector<RouteConflict>& list = found_[a];
        if (is_changed[a]) {
            list.clear();
            continue;
        }
        // found_[a] holds conflicts whose first net is a, so for an unchanged a the second net
        // alone decides.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const RouteConflict& c) { return is_changed[size_t(c.second)]; }),
                   list.end());
    }
    const std::vector<int64_t>& groups = router_.net_groups;
    const auto group = [&](size_t i) { return i < groups.size() ? groups[i] : int64_t(i); };
    for (size_t c = 0; c < n; ++c) {
        if (!is_changed[c]) continue;
        for (size_t x = 0; x < n; ++x) {
            // A pair of two changed nets is measured once, from the smaller one.
            if (x == c || (is_changed[x] && x < c) || group(c) == group(x)) continue;
            measure_pair(c, x);
            measure_pair(x, c);
        }
    }
    collect();
    return true;
}

bool ElectricalRouter::find_conflicts(const std::vector<ConnectionRequest>& nets,
                                      const std::vector<ElectricalRoute>& routes, std::vector<LayerMetal>& metal,
                                      std::vector<RouteConflict>& conflicts, ErrorHandler& error) const {
    RouteConflicts found(*this, nets);
    const bool measured = found.measure(routes, error);
    // Metal and conflicts are handed over even when the measurement failed, so the return value
    // has to be checked before they are used.
    metal = found.metal();
    conflicts = found.conflicts();
    return measured;
}

}  // namespace velt
