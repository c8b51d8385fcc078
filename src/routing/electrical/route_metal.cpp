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
    auto path = std::make_shared<Path>(points.front(), width, 0, RealVec2{0.0, 0.0}, false, false, false);
    for (size_t i = 1; i < points.size(); ++i)
        path->segment_to(points[i][0], points[i][1], false, false, 0, 10000, nullptr, route_join_limit, nullptr, error);
    return path;
}

}  // namespace

LayerMetal route_metal(const ElectricalRouter& router, const ElectricalRoute& route, ErrorHandler& error) {
    const std::vector<RoutingRule>& rules = router.mesh.rules;
    LayerMetal metal(rules.size());
    for (size_t i = 0; i < route.polylines.size(); ++i) {
        const std::vector<IntVec2>& points = route.polylines[i];
        if (points.size() < 2) continue;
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
        Rectangle pad(IntBox{{placed.x - via.fx, placed.y - via.fy}, {placed.x + via.fx, placed.y + via.fy}}, 0.0);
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
    for (const auto& [layer, polygon] : net.own_metal)
        if (layer < metal.size()) metal[layer].push_back(polygon);
    return metal;
}

std::vector<Polygon> route_obstacle_hits(const ElectricalRouter& router, const ElectricalRoute& route, int64_t group,
                                         ErrorHandler& error) {
    const RoutingMesh& mesh = router.mesh;
    std::vector<Polygon> result;
    for (size_t i = 0; i < route.polylines.size(); ++i) {
        const std::vector<IntVec2>& points = route.polylines[i];
        if (points.size() < 2) continue;
        const int64_t layer_index = i < route.layers.size() ? route.layers[i] : -1;
        if (layer_index < 0 || size_t(layer_index) >= mesh.rules.size()) continue;
        const size_t layer = size_t(layer_index);
        const int64_t w = mesh.rules[layer].width, s = mesh.rules[layer].spacing;
        std::shared_ptr<Path> path = route_path(points, w, error);
        if (error.failed()) return {};

        const IntBox pb = bounds_of_points(points);
        const IntBox query = IntBox{pb.min[0], pb.min[1], pb.max[0], pb.max[1]}.grown(w + s);
        std::vector<Polygon> candidates;
        if (layer < mesh.obstacle_boxes.size()) {
            std::vector<bool> taken(mesh.obstacle_boxes[layer].size(), false);
            mesh.visit_boxes(layer, query, [&](size_t j) {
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
        std::vector<Polygon> grown = offset({outline}, s, false, error);
        if (error.failed()) return {};
        std::vector<Polygon> hits = boolean(grown, candidates, BooleanIntersection);
        if (!hits.empty() && layer < router.own_metal.size()) {
            std::vector<Polygon> own;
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
    if (points.empty() || layer >= mesh.rules.size() || net >= groups.size()) return false;
    ElectricalRoute run;
    run.polylines.push_back(points);
    run.layers.push_back(int64_t(layer));
    if (!route_obstacle_hits(*this, run, groups[net], error).empty() || error.failed()) return false;
    const LayerMetal metal = route_metal(*this, run, error);
    if (error.failed() || metal.size() <= layer) return false;
    const std::vector<Polygon> grown = offset(metal[layer], mesh.rules[layer].spacing, false, error);
    if (error.failed()) return false;
    IntBox reach = IntBox::of_point(points[0]);
    for (const Polygon& polygon : grown) {
        if (polygon.vertices.empty()) continue;
        const IntBox b = bounds_of_points(polygon.vertices);
        reach.unite(b);
    }
    for (size_t i = 0; i < others.size() && i < groups.size(); ++i) {
        if (groups[i] == groups[net] || others[i].size() <= layer) continue;
        for (const Polygon& other : others[i][layer]) {
            if (other.vertices.empty() || !overlaps_strictly(bounds_of_points(other.vertices), reach)) continue;
            if (!boolean(grown, {other}, BooleanIntersection).empty()) return false;
        }
    }
    return true;
}

bool ElectricalRouter::find_conflicts(const std::vector<ConnectionRequest>& nets,
                                      const std::vector<ElectricalRoute>& routes, std::vector<LayerMetal>& metal,
                                      std::vector<RouteConflict>& conflicts, ErrorHandler& error) const {
    conflicts.clear();
    const size_t n = nets.size(), layers = mesh.rules.size();
    metal.assign(n, {});
    std::vector<std::vector<IntBox>> boxes(n, std::vector<IntBox>(layers));
    std::vector<std::vector<bool>> has_metal(n, std::vector<bool>(layers, false));
    std::vector<LayerMetal> grown(n, LayerMetal(layers));
    std::vector<std::vector<IntBox>> grown_boxes(n, std::vector<IntBox>(layers));
    for (size_t i = 0; i < n; ++i) {
        const LayerMetal laid = i < routes.size() ? route_metal(*this, routes[i], error) : LayerMetal(layers);
        if (error.failed()) return false;
        metal[i] = laid;
        metal[i].resize(layers);
        for (const auto& [layer, polygon] : nets[i].own_metal)
            if (layer < layers) metal[i][layer].push_back(polygon);
        const int64_t group = i < net_groups.size() ? net_groups[i] : int64_t(i);
        for (size_t layer = 0; layer < layers; ++layer) {
            has_metal[i][layer] = metal_list_box(metal[i][layer], boxes[i][layer]);
            if (layer >= laid.size() || laid[layer].empty()) continue;
            std::vector<Polygon> fresh = laid[layer];
            IntBox laid_box;
            if (layer < own_metal.size() && metal_list_box(laid[layer], laid_box)) {
                std::vector<Polygon> own;
                for (size_t k = 0; k < own_metal[layer].size(); ++k)
                    if (own_metal_groups[layer][k] == group && overlaps_strictly(own_metal_boxes[layer][k], laid_box))
                        own.push_back(own_metal[layer][k]);
                if (!own.empty()) fresh = boolean(fresh, own, BooleanDifference);
            }
            if (fresh.empty()) continue;
            grown[i][layer] = offset(fresh, mesh.rules[layer].spacing, false, error);
            if (error.failed()) return false;
            metal_list_box(grown[i][layer], grown_boxes[i][layer]);
        }
    }
    auto first_overlap = [&](size_t a, size_t b) {
        for (size_t layer = 0; layer < layers; ++layer) {
            if (grown[a][layer].empty() || !has_metal[b][layer]) continue;
            if (!overlaps_strictly(grown_boxes[a][layer], boxes[b][layer])) continue;
            const std::vector<Polygon> overlap = boolean(grown[a][layer], metal[b][layer], BooleanIntersection);
            if (overlap.empty()) continue;
            const IntBox box = bounds_of_points(overlap.front().vertices);
            conflicts.push_back({int64_t(a), int64_t(b), (box.min[0] + box.max[0]) / 2, (box.min[1] + box.max[1]) / 2});
            return;
        }
    };
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            const int64_t gi = i < net_groups.size() ? net_groups[i] : int64_t(i);
            const int64_t gj = j < net_groups.size() ? net_groups[j] : int64_t(j);
            if (gi == gj) continue;
            first_overlap(i, j);
            first_overlap(j, i);
        }
    return true;
}

}  // namespace velt
