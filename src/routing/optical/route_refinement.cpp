#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "routing/optical/route_building.h"
#include "routing/optical/route_measures.h"
#include "technology/technology.h"

namespace velt {

namespace {

// A box that holds nothing; growing it by another box gives that box.
IntBox refinement_empty_box() {
    IntBox box;
    box.min = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};
    box.max = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()};
    return box;
}

bool refinement_box_is_empty(const IntBox& box) { return box.min[0] > box.max[0] || box.min[1] > box.max[1]; }

void refinement_add_bounds(IntBox& box, const std::vector<Polygon>& polygons) {
    for (const Polygon& polygon : polygons) {
        if (polygon.vertices.empty()) continue;
        const IntBox b = bounds_of_points(polygon.vertices);
        box.min = {std::min(box.min[0], b.min[0]), std::min(box.min[1], b.min[1])};
        box.max = {std::max(box.max[0], b.max[0]), std::max(box.max[1], b.max[1])};
    }
}

// Saturating growth, so boxes near the coordinate limits stay ordered.
IntBox refinement_grow(const IntBox& box, int64_t distance) {
    if (refinement_box_is_empty(box)) return box;
    const auto clamp = [](__int128 v) {
        constexpr __int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
        return int64_t(v < lo ? lo : (v > hi ? hi : v));
    };
    IntBox grown;
    grown.min = {clamp(__int128(box.min[0]) - distance), clamp(__int128(box.min[1]) - distance)};
    grown.max = {clamp(__int128(box.max[0]) + distance), clamp(__int128(box.max[1]) + distance)};
    return grown;
}

bool refinement_boxes_overlap(const IntBox& a, const IntBox& b) {
    return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1];
}

bool refinement_polygon_overlaps(const Polygon& polygon, const IntBox& box) {
    if (polygon.vertices.empty()) return false;
    return refinement_boxes_overlap(bounds_of_points(polygon.vertices), box);
}

bool refinement_contains(const std::vector<size_t>& indices, size_t index) {
    return std::find(indices.begin(), indices.end(), index) != indices.end();
}

void refinement_append(std::vector<Polygon>& out, const std::vector<Polygon>& polygons) {
    out.insert(out.end(), polygons.begin(), polygons.end());
}

// A link offset that needs an S-bend step: sideways with no backward run.
bool refinement_needs_step(const std::optional<FacingOffset>& offset) {
    return offset && offset->lateral != 0 && offset->longitudinal >= 0;
}

// A link offset the builder can fill: forward, and sideways only with some run.
bool refinement_acceptable(const std::optional<FacingOffset>& offset) {
    return offset && offset->longitudinal >= 0 && !(offset->lateral != 0 && offset->longitudinal == 0);
}

void refinement_move(Reference& reference, const IntVec2& v) {
    reference.origin = {reference.origin[0] + v[0], reference.origin[1] + v[1]};
}

}  // namespace

std::vector<Polygon> RouteBuilder::component_polygons(const Component& component, ErrorHandler& error) const {
    std::vector<Polygon> result = collision_polygons(component, collision_layers, error);
    if (error.failed()) return {};
    return result;
}

std::vector<Polygon> RouteBuilder::reference_polygons(const Reference& reference, ErrorHandler& error) const {
    std::vector<Polygon> result = reference_collision_polygons(reference, collision_layers, error);
    if (error.failed()) return {};
    return result;
}

std::vector<Polygon> RouteBuilder::route_collision_polygons(const OpticalRouterResult& result,
                                                            const SectionPortNames& names,
                                                            ErrorHandler& error) const {
    Component scratch("route_refinement", std::make_shared<Technology>());
    if (!build_route(scratch, result, names, error)) return {};
    return component_polygons(scratch, error);
}

bool adds_collisions(const std::vector<Polygon>& old_polygons, const std::vector<Polygon>& new_polygons,
                     const std::vector<Polygon>& candidates, int64_t clearance) {
    if (new_polygons.empty() || candidates.empty()) return false;
    IntBox box = refinement_empty_box();
    refinement_add_bounds(box, new_polygons);
    refinement_add_bounds(box, old_polygons);
    box = refinement_grow(box, clearance);
    std::vector<Polygon> kept;
    for (const Polygon& candidate : candidates) {
        if (refinement_polygon_overlaps(candidate, box)) kept.push_back(candidate);
    }
    if (kept.empty()) return false;
    ErrorHandler ignored;
    const std::vector<Polygon> added = boolean(offset(new_polygons, clearance, true, ignored), kept, 1);
    if (added.empty()) return false;
    if (old_polygons.empty()) return true;
    const std::vector<Polygon> before = boolean(offset(old_polygons, clearance, true, ignored), kept, 1);
    if (before.empty()) return true;
    return !boolean(added, before, 2).empty();
}

bool RouteBuilder::routes_collide(const std::vector<OpticalRouterResult>& current,
                                  const std::vector<OpticalRouterResult>& proposed,
                                  const std::vector<size_t>& changed,
                                  const std::vector<std::shared_ptr<Reference>>& replaced_crossings,
                                  const std::vector<std::shared_ptr<Reference>>& replacing_crossings,
                                  const SectionPortNames& names, const std::vector<std::vector<Polygon>>& cache,
                                  ErrorHandler& error, RouteCollisionRecords* records,
                                  const std::vector<IntBox>* cache_boxes) const {
    static const std::vector<Polygon> no_polygons;
    const auto cached = [&](size_t i) -> const std::vector<Polygon>& {
        return i < cache.size() ? cache[i] : no_polygons;
    };
    std::vector<size_t> others;
    std::vector<Polygon> old_polygons, new_polygons;
    for (size_t i = 0; i < current.size(); ++i) {
        if (!current[i].success) continue;
        if (!refinement_contains(changed, i)) {
            others.push_back(i);
            continue;
        }
        if (i >= proposed.size() || !proposed[i].success) continue;
        refinement_append(old_polygons, cached(i));
        std::vector<Polygon> polygons = route_collision_polygons(proposed[i], names, error);
        if (error.failed()) return true;
        refinement_append(new_polygons, polygons);
        if (records) records->emplace_back(i, std::move(polygons));
    }

    IntBox box = refinement_empty_box();
    bool filtering = false;
    if (replaced_crossings.empty() && replacing_crossings.empty() &&
        (!new_polygons.empty() || !old_polygons.empty())) {
        refinement_add_bounds(box, new_polygons);
        refinement_add_bounds(box, old_polygons);
        box = refinement_grow(box, collision_offset);
        filtering = true;
    }
    const auto keep = [&](const Polygon& polygon) { return !filtering || refinement_polygon_overlaps(polygon, box); };

    std::vector<Polygon> candidates;
    for (const Polygon& obstacle : obstacles) {
        if (keep(obstacle)) candidates.push_back(obstacle);
    }
    for (size_t i : others) {
        const std::vector<Polygon>& polygons = cached(i);
        if (filtering) {
            IntBox route_box = refinement_empty_box();
            if (cache_boxes && i < cache_boxes->size())
                route_box = (*cache_boxes)[i];
            else
                refinement_add_bounds(route_box, polygons);
            if (!refinement_box_is_empty(route_box) && !refinement_boxes_overlap(route_box, box)) continue;
        }
        refinement_append(candidates, polygons);
    }
    std::unordered_set<const Reference*> taken;
    for (const std::shared_ptr<Reference>& replaced : replaced_crossings) taken.insert(replaced.get());
    for (const OpticalRouterResult& result : current) {
        if (!result.success) continue;
        for (const RouteSection& section : result.sections) {
            if (section.kind != PathEventKind::crossing || !section.reference) continue;
            if (!taken.insert(section.reference.get()).second) continue;
            const std::vector<Polygon> polygons = reference_polygons(*section.reference, error);
            if (error.failed()) return true;
            for (const Polygon& polygon : polygons) {
                if (keep(polygon)) candidates.push_back(polygon);
            }
        }
    }

    if (adds_collisions(old_polygons, new_polygons, candidates, collision_offset)) return true;

    std::vector<Polygon> replaced_polygons, replacing_polygons;
    for (const std::shared_ptr<Reference>& reference : replaced_crossings) {
        if (!reference) continue;
        refinement_append(replaced_polygons, reference_polygons(*reference, error));
        if (error.failed()) return true;
    }
    for (const std::shared_ptr<Reference>& reference : replacing_crossings) {
        if (!reference) continue;
        refinement_append(replacing_polygons, reference_polygons(*reference, error));
        if (error.failed()) return true;
    }
    return adds_collisions(replaced_polygons, replacing_polygons, candidates, collision_offset);
}

bool RouteBuilder::routes_violate_spacing(const std::vector<OpticalRouterResult>& results,
                                          const std::vector<size_t>& tested, const std::vector<size_t>& changed,
                                          const SectionPortNames& names, ErrorHandler& error) const {
    const size_t n = tested.size();
    std::vector<std::vector<Polygon>> own(n), grown(n);
    std::vector<IntBox> boxes(n, refinement_empty_box());
    for (size_t k = 0; k < n; ++k) {
        const size_t index = tested[k];
        if (index >= results.size() || !results[index].success) continue;
        own[k] = route_collision_polygons(results[index], names, error);
        if (error.failed()) return true;
        ErrorHandler ignored;
        grown[k] = offset(own[k], collision_offset, true, ignored);
        refinement_add_bounds(boxes[k], grown[k]);
    }
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = a + 1; b < n; ++b) {
            if (own[a].empty() || own[b].empty()) continue;
            if (!refinement_contains(changed, tested[a]) && !refinement_contains(changed, tested[b])) continue;
            if (!refinement_boxes_overlap(boxes[a], boxes[b])) continue;
            if (!boolean(grown[a], own[b], 1).empty()) return true;
        }
    }
    return false;
}

std::vector<OpticalRouterResult> copy_route_results(const std::vector<OpticalRouterResult>& results) {
    std::vector<OpticalRouterResult> copy = results;
    std::unordered_map<const Reference*, std::shared_ptr<Reference>> clones;
    for (OpticalRouterResult& result : copy) {
        for (RouteSection& section : result.sections) {
            if (!section.reference) continue;
            std::shared_ptr<Reference>& clone = clones[section.reference.get()];
            if (!clone) clone = std::make_shared<Reference>(*section.reference);
            section.reference = clone;
        }
    }
    return copy;
}

namespace {

// The proposals of refinement, each made for one route l: the routes it touches (l and every route
// that shares a section reference with l, a crossing) are copied into a list as long as the
// results, where every other entry stays an empty failed result. The copy of route l gets fresh
// clones of its section references, and the copies of the other touched routes share those
// clones wherever they shared the original, since a proposal moves only the references of the
// route it is made for. Copying only the touched routes keeps a proposal's cost that of its own
// routes instead of all routes.
class RouteProposals {
  public:
    explicit RouteProposals(const std::vector<OpticalRouterResult>& results) : proposed_(results.size()) {
        for (size_t i = 0; i < results.size(); ++i) add_users(results[i], i);
    }

    std::vector<OpticalRouterResult>& proposed() { return proposed_; }
    // The routes the last proposal touched, in index order.
    const std::vector<size_t>& touched() const { return touched_; }

    // Makes the proposal for route l; returns its copy of route l.
    OpticalRouterResult& make(const std::vector<OpticalRouterResult>& results, size_t l) {
        drop();
        touched_.assign(1, l);
        for (const RouteSection& section : results[l].sections) {
            if (!section.reference) continue;
            const auto found = users_.find(section.reference.get());
            if (found != users_.end()) touched_.insert(touched_.end(), found->second.begin(), found->second.end());
        }
        std::sort(touched_.begin(), touched_.end());
        touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
        for (size_t i : touched_) proposed_[i] = results[i];
        std::vector<std::pair<const Reference*, std::shared_ptr<Reference>>> clones;
        const auto clone_of = [&](const Reference* original) -> std::shared_ptr<Reference>* {
            for (auto& [from, to] : clones)
                if (from == original) return &to;
            return nullptr;
        };
        for (RouteSection& section : proposed_[l].sections) {
            if (!section.reference) continue;
            std::shared_ptr<Reference>* clone = clone_of(section.reference.get());
            if (!clone) {
                clones.emplace_back(section.reference.get(), std::make_shared<Reference>(*section.reference));
                clone = &clones.back().second;
            }
            section.reference = *clone;
        }
        for (size_t i : touched_) {
            if (i == l) continue;
            for (RouteSection& section : proposed_[i].sections)
                if (section.reference)
                    if (std::shared_ptr<Reference>* clone = clone_of(section.reference.get()))
                        section.reference = *clone;
        }
        return proposed_[l];
    }

    // Takes the last proposal into the results.
    void accept(std::vector<OpticalRouterResult>& results) {
        for (size_t i : touched_) remove_users(results[i], i);
        for (size_t i : touched_) {
            results[i] = std::move(proposed_[i]);
            proposed_[i] = OpticalRouterResult();
            add_users(results[i], i);
        }
        touched_.clear();
    }

    // Forgets the last proposal.
    void drop() {
        for (size_t i : touched_) proposed_[i] = OpticalRouterResult();
        touched_.clear();
    }

  private:
    void add_users(const OpticalRouterResult& result, size_t i) {
        for (const RouteSection& section : result.sections)
            if (section.reference) {
                std::vector<size_t>& list = users_[section.reference.get()];
                if (list.empty() || list.back() != i) list.push_back(i);
            }
    }
    void remove_users(const OpticalRouterResult& result, size_t i) {
        for (const RouteSection& section : result.sections) {
            if (!section.reference) continue;
            const auto found = users_.find(section.reference.get());
            if (found == users_.end()) continue;
            std::vector<size_t>& list = found->second;
            list.erase(std::remove(list.begin(), list.end(), i), list.end());
            if (list.empty()) users_.erase(found);
        }
    }

    std::vector<OpticalRouterResult> proposed_;
    std::vector<size_t> touched_;
    // The routes whose sections hold each reference.
    std::unordered_map<const Reference*, std::vector<size_t>> users_;
};

}  // namespace

IntVec2 lateral_shift(int32_t direction, int64_t distance) {
    switch (direction) {
        case 0: return {0, -distance};
        case 90: return {distance, 0};
        case 180: return {0, distance};
        case 270: return {-distance, 0};
        default: return {0, 0};
    }
}

void RouteBuilder::update_route_polygons(const std::vector<size_t>& changed, RouteCollisionRecords& records,
                                         const std::vector<OpticalRouterResult>& results,
                                         const SectionPortNames& names, std::vector<std::vector<Polygon>>& cache,
                                         ErrorHandler& error) const {
    for (size_t c : changed) {
        if (c >= results.size() || !results[c].success) continue;
        if (cache.size() < results.size()) cache.resize(results.size());
        const auto record = std::find_if(records.begin(), records.end(),
                                         [&](const auto& entry) { return entry.first == c; });
        if (record != records.end()) {
            cache[c] = std::move(record->second);
            continue;
        }
        cache[c] = route_collision_polygons(results[c], names, error);
        if (error.failed()) return;
    }
}

void RouteBuilder::refine_routes(std::vector<OpticalRouterResult>& results, const SectionPortNames& names,
                                 ErrorHandler& error) const {
    std::vector<std::vector<Polygon>> cache(results.size());
    for (size_t k = 0; k < results.size(); ++k) {
        if (!results[k].success) continue;
        if (cancel_requested()) return;
        cache[k] = route_collision_polygons(results[k], names, error);
        if (error.failed()) return;
    }
    // The bounds of each route's cached polygons, kept with the cache.
    std::vector<IntBox> boxes;
    const auto refresh_boxes = [&](const std::vector<size_t>& changed) {
        boxes.resize(cache.size(), refinement_empty_box());
        for (size_t c : changed) {
            if (c >= cache.size()) continue;
            boxes[c] = refinement_empty_box();
            refinement_add_bounds(boxes[c], cache[c]);
        }
    };
    {
        std::vector<size_t> all(cache.size());
        for (size_t k = 0; k < all.size(); ++k) all[k] = k;
        refresh_boxes(all);
    }

    RouteProposals proposals(results);
    for (size_t l = 0; l < results.size(); ++l) {
        if (!results[l].success) continue;
        if (cancel_requested()) return;

        // Steps next to the two ends, the start first.
        for (const bool at_end : {false, true}) {
            const std::vector<RouteSection>& sections = results[l].sections;
            if (sections.size() < 3) continue;
            std::optional<FacingOffset> link = endpoint_link_offset(results[l], at_end);
            if (!refinement_needs_step(link)) continue;
            size_t j = at_end ? sections.size() - 2 : 1;

            if (sections[j].kind == PathEventKind::s_bend) {
                OpticalRouterResult& route = proposals.make(results, l);
                // The end marker moves to where the S bend meets the rest of the route.
                bool placed = false;
                Port x = route_start_port(route.sections[0], route);
                if (!at_end) {
                    const std::optional<Port> exit = route_section_exit_port(route.sections[1], names, x);
                    if (exit) {
                        route.sections[0].reference->origin = exit->center;
                        route.sections[0].reference->rotation = exit->input_direction - 180.0;
                        placed = true;
                    }
                } else {
                    for (size_t q = 1; q <= j; ++q) {
                        const std::optional<Port> entry = route_section_entry_port(route.sections[q], route, names, x);
                        if (!entry) break;
                        if (q == j) {
                            route.sections.back().reference->origin = entry->center;
                            route.sections.back().reference->rotation = entry->input_direction;
                            placed = true;
                            break;
                        }
                        std::optional<Port> exit = route_section_exit_port(route.sections[q], names, x);
                        if (!exit) break;
                        x = std::move(*exit);
                    }
                }
                route.sections.erase(route.sections.begin() + std::ptrdiff_t(j));
                RouteCollisionRecords records;
                const bool accepted = placed && refinement_acceptable(endpoint_link_offset(route, at_end)) &&
                                      route_is_continuous(route, names) &&
                                      !routes_collide(results, proposals.proposed(), {l}, {}, {}, names, cache, error,
                                                      &records, &boxes);
                // An error while measuring rejects the proposal and ends the refinement: the makers
                // are not called again once one has failed.
                if (error.failed()) return;
                if (accepted) {
                    proposals.accept(results);
                    update_route_polygons({l}, records, results, names, cache, error);
                    if (error.failed()) return;
                    refresh_boxes({l});
                    if (results[l].sections.size() < 3) continue;
                    link = endpoint_link_offset(results[l], at_end);
                    if (!refinement_needs_step(link)) continue;
                    // The section next to this end is a new one now.
                    j = at_end ? results[l].sections.size() - 2 : 1;
                }
            }

            // Slide the last run, with the section next to the end, in line with the port.
            OpticalRouterResult& route = proposals.make(results, l);
            std::vector<OpticalRouterResult>& proposal = proposals.proposed();
            RouteSection& end_section = at_end ? route.sections.back() : route.sections.front();
            RouteSection& next = route.sections[j];
            if (!end_section.reference || !next.reference) continue;
            IntVec2 v = lateral_shift(link->direction, link->lateral);
            if (!at_end) v = {-v[0], -v[1]};
            refinement_move(*end_section.reference, v);
            refinement_move(*next.reference, v);
            // Only the routes the proposal touched can hold the moved clone.
            std::vector<size_t> changed;
            for (size_t i : proposals.touched()) {
                if (!proposal[i].success) continue;
                const bool uses = std::any_of(proposal[i].sections.begin(), proposal[i].sections.end(),
                                              [&](const RouteSection& s) { return s.reference == next.reference; });
                if (uses) changed.push_back(i);
            }
            bool continuous = true;
            for (size_t i : changed) continuous = continuous && route_is_continuous(proposal[i], names);
            const std::optional<FacingOffset> moved = endpoint_link_offset(route, at_end);
            if (!continuous || !moved || moved->longitudinal < 0 || moved->lateral != 0) continue;
            std::vector<std::shared_ptr<Reference>> replaced, replacing;
            if (next.kind == PathEventKind::crossing) {
                replaced.push_back(results[l].sections[j].reference);
                replacing.push_back(next.reference);
            }
            RouteCollisionRecords records;
            if (routes_collide(results, proposal, changed, replaced, replacing, names, cache, error, &records, &boxes)) {
                if (error.failed()) return;
                continue;
            }
            proposals.accept(results);
            update_route_polygons(changed, records, results, names, cache, error);
            if (error.failed()) return;
            refresh_boxes(changed);
        }

        // A single run between the ends: line it up with the target, else with the source.
        if (results[l].sections.size() != 2) continue;
        for (int t = 0; t < 2; ++t) {
            const std::optional<FacingOffset> start_link = endpoint_link_offset(results[l], false);
            const std::optional<FacingOffset> end_link = endpoint_link_offset(results[l], true);
            if (!start_link || !end_link || start_link->lateral == 0 || end_link->lateral == 0 ||
                start_link->longitudinal < 1 || end_link->longitudinal < 1) {
                continue;
            }
            OpticalRouterResult& route = proposals.make(results, l);
            IntVec2 v = lateral_shift(end_link->direction, end_link->lateral);
            if (t == 1) {
                const IntVec2 w = lateral_shift(start_link->direction, start_link->lateral);
                v = {-w[0], -w[1]};
            }
            if (!route.sections.front().reference || !route.sections.back().reference) continue;
            refinement_move(*route.sections.front().reference, v);
            if (route.sections.back().reference != route.sections.front().reference) {
                refinement_move(*route.sections.back().reference, v);
            }
            if (!refinement_acceptable(endpoint_link_offset(route, t == 1)) || !route_is_continuous(route, names)) {
                continue;
            }
            RouteCollisionRecords records;
            if (routes_collide(results, proposals.proposed(), {l}, {}, {}, names, cache, error, &records, &boxes)) {
                if (error.failed()) return;
                continue;
            }
            proposals.accept(results);
            update_route_polygons({l}, records, results, names, cache, error);
            if (error.failed()) return;
            refresh_boxes({l});
            break;
        }
    }
}

}  // namespace velt
