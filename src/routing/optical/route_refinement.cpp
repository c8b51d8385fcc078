#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/nesting.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "routing/optical/route_building.h"
#include "routing/optical/route_measures.h"
#include "technology/technology.h"

namespace velt {

namespace {

// The record of `route` among a measure's records, or null.
template <class Records>
auto* record_of(Records& records, size_t route) {
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const RouteCollisionRecord& entry) { return entry.route == route; });
    return it != records.end() ? &*it : nullptr;
}

// The box grown by the bounds of the polygons.
void add_bounds(IntBox& box, const std::vector<Polygon>& polygons) {
    for (const Polygon& polygon : polygons)
        if (!polygon.vertices.empty()) box.unite(bounds_of_points(polygon.vertices));
}

IntBox bounds_of_polygons(const std::vector<Polygon>& polygons) {
    IntBox box = IntBox::empty();
    add_bounds(box, polygons);
    return box;
}

// Saturating growth, so boxes near the coordinate limits stay ordered; an empty box stays empty.
IntBox grown_box(const IntBox& box, int64_t distance) { return box.is_empty() ? box : box.grown(distance); }

bool polygon_meets(const Polygon& polygon, const IntBox& box) {
    return !polygon.vertices.empty() && bounds_of_points(polygon.vertices).meets(box);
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

RouteBoxIndex::RouteBoxIndex(const std::vector<IntBox>& boxes) : boxes_(boxes), seen_(boxes.size(), 0) {
    IntBox extent = IntBox::empty();
    double mean = 0.0;
    size_t filed = 0;
    for (const IntBox& box : boxes_) {
        if (box.is_empty()) continue;
        extent.unite(box);
        mean += std::max(double(box.max[0]) - double(box.min[0]), double(box.max[1]) - double(box.min[1]));
        ++filed;
    }
    if (filed == 0) return;
    // Cells as large as the mean box and at least as large as an equal share of the extent, so a
    // box lies in a few cells and there are no more cells than boxes.
    const double width = double(extent.max[0]) - double(extent.min[0]) + 1.0;
    const double height = double(extent.max[1]) - double(extent.min[1]) + 1.0;
    double cell = std::max({mean / double(filed), std::sqrt(width * height / double(filed)), 1.0});
    cell = std::min(cell, 4.0e18);
    cell_ = int64_t(std::ceil(cell));
    origin_ = extent.min;
    columns_ = size_t(std::min(width / double(cell_) + 1.0, double(filed) + 1.0));
    rows_ = size_t(std::min(height / double(cell_) + 1.0, double(filed) + 1.0));
    cells_.assign(columns_ * rows_, {});
    for (size_t i = 0; i < boxes_.size(); ++i) file(i, true);
}

void RouteBoxIndex::cell_span(const IntBox& box, size_t& x0, size_t& y0, size_t& x1, size_t& y1) const {
    const auto cell_of = [&](int64_t v, int64_t origin, size_t count) {
        const double c = std::floor((double(v) - double(origin)) / double(cell_));
        return c <= 0.0 ? size_t(0) : (c >= double(count - 1) ? count - 1 : size_t(c));
    };
    x0 = cell_of(box.min[0], origin_[0], columns_);
    x1 = cell_of(box.max[0], origin_[0], columns_);
    y0 = cell_of(box.min[1], origin_[1], rows_);
    y1 = cell_of(box.max[1], origin_[1], rows_);
}

void RouteBoxIndex::file(size_t i, bool add) {
    if (cells_.empty() || boxes_[i].is_empty()) return;
    size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    cell_span(boxes_[i], x0, y0, x1, y1);
    for (size_t y = y0; y <= y1; ++y)
        for (size_t x = x0; x <= x1; ++x) {
            std::vector<uint32_t>& list = cells_[y * columns_ + x];
            if (add) list.push_back(uint32_t(i));
            else list.erase(std::remove(list.begin(), list.end(), uint32_t(i)), list.end());
        }
}

void RouteBoxIndex::set_box(size_t i, const IntBox& box) {
    if (i >= boxes_.size()) return;
    file(i, false);
    boxes_[i] = box;
    if (cells_.empty() && !box.is_empty()) {
        // Nothing was filed when the index was made: file everything afresh.
        std::vector<size_t> crossings = std::move(crossing_routes_);
        *this = RouteBoxIndex(boxes_);
        crossing_routes_ = std::move(crossings);
        return;
    }
    file(i, true);
}

void RouteBoxIndex::set_crossings(size_t i, bool crossings) {
    const auto at = std::lower_bound(crossing_routes_.begin(), crossing_routes_.end(), i);
    const bool held = at != crossing_routes_.end() && *at == i;
    if (crossings && !held) crossing_routes_.insert(at, i);
    if (!crossings && held) crossing_routes_.erase(at);
}

std::vector<size_t> RouteBoxIndex::find(const IntBox& box) const {
    std::vector<size_t> found;
    if (cells_.empty() || box.is_empty()) return found;
    size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    cell_span(box, x0, y0, x1, y1);
    // A box over more cells than there are routes is answered by a walk over the routes.
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > boxes_.size()) {
        for (size_t i = 0; i < boxes_.size(); ++i)
            if (!boxes_[i].is_empty() && boxes_[i].meets(box)) found.push_back(i);
        return found;
    }
    if (++stamp_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        stamp_ = 1;
    }
    for (size_t y = y0; y <= y1; ++y)
        for (size_t x = x0; x <= x1; ++x)
            for (uint32_t i : cells_[y * columns_ + x]) {
                if (seen_[i] == stamp_) continue;
                seen_[i] = stamp_;
                if (boxes_[i].meets(box)) found.push_back(i);
            }
    std::sort(found.begin(), found.end());
    return found;
}

const std::vector<Polygon>* SectionPolygons::find(const Component* component, size_t slot) const {
    const auto found = entries_.find(component);
    if (found == entries_.end()) return nullptr;
    for (const Entry& entry : found->second)
        if (entry.slot == slot) return &entry.polygons;
    return nullptr;
}

const std::vector<Polygon>& SectionPolygons::keep(const std::shared_ptr<Component>& component, size_t slot,
                                                  std::vector<Polygon> polygons) {
    std::vector<Entry>& list = entries_[component.get()];
    list.push_back({component, slot, std::move(polygons)});
    return list.back().polygons;
}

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

// The polygons of the route as `component_polygons` of a throw-away component holding it would
// give them: that component references one segment per stretch, placed as they are, and each
// segment its pieces, so the pieces' polygons in segment order are the component's, found two
// levels down.
std::vector<Polygon> RouteBuilder::route_collision_polygons(const OpticalRouterResult& result,
                                                            const SectionPortNames& names, ErrorHandler& error,
                                                            RouteTape* tape, SectionPolygons* sections,
                                                            IntBox* bounds) const {
    std::vector<std::shared_ptr<Reference>> pieces;
    // A tape is handed back only for a route measured in full.
    const auto failed = [&]() {
        if (tape) tape->clear();
        return std::vector<Polygon>{};
    };
    if (!route_pieces(result, names, error, pieces, tape)) return failed();
    // The walk's factory calls may have changed kept sections: they are collected again.
    if (sections && factory_calls) sections->renew(*factory_calls);
    const NestingLevel component_level, segment_level;
    if (!component_level.ok || !segment_level.ok) {
        error.error(nesting_message("Hierarchy"));
        return failed();
    }
    constexpr uint32_t piece_depth = std::numeric_limits<uint32_t>::max() - 2;
    const NameSet skip;
    std::vector<Polygon> result_polygons;
    // Each piece's kept polygons for the selection being collected, found once per selection: a
    // list kept for one selection stays where it is while others are kept for the same one.
    std::vector<const std::vector<Polygon>*> found;
    // The bounds of the polygons from `from` on, taken while they are fresh in the cache.
    const auto add_bounds_from = [&](size_t from) {
        if (!bounds) return;
        for (size_t k = from; k < result_polygons.size(); ++k)
            if (!result_polygons[k].vertices.empty()) bounds->unite(bounds_of_points(result_polygons[k].vertices));
    };
    const auto collect = [&](bool use_layer, const Layer& layer, size_t slot) {
        if (sections) {
            // Room for what the kept sections place, and a polygon for each other piece.
            found.clear();
            size_t expected = 0;
            for (const std::shared_ptr<Reference>& piece : pieces) {
                found.push_back(piece->component ? sections->find(piece->component.get(), slot) : nullptr);
                expected += found.back() ? found.back()->size() : 1;
            }
            result_polygons.reserve(result_polygons.size() + expected);
        }
        for (size_t p = 0; p < pieces.size(); ++p) {
            const std::shared_ptr<Reference>& piece = pieces[p];
            if (error.failed()) return false;
            const size_t first = result_polygons.size();
            std::vector<Polygon> placed;
            if (piece->component && piece->repetition.count() == 1) {
                // One placement: the component's own polygons are placed where they are, as the
                // reference would place copies of them. Kept ones are copied into place; a piece
                // whose component was not kept yet is looked up again, as an earlier piece of this
                // walk may have kept it.
                const std::vector<Polygon>* kept = nullptr;
                if (sections) kept = found[p] ? found[p] : sections->find(piece->component.get(), slot);
                if (!kept) {
                    placed = piece->component->collect_polygons(use_layer, layer, piece_depth, skip, error);
                    if (sections && !error.failed()) kept = &sections->keep(piece->component, slot, std::move(placed));
                }
                if (kept) {
                    for (const Polygon& polygon : *kept) {
                        result_polygons.push_back(polygon);
                        result_polygons.back().transform(piece->origin[0], piece->origin[1], piece->x_reflection,
                                                         piece->rotation, piece->scaling, error);
                    }
                    add_bounds_from(first);
                    continue;
                }
                for (Polygon& polygon : placed)
                    polygon.transform(piece->origin[0], piece->origin[1], piece->x_reflection, piece->rotation,
                                      piece->scaling, error);
            } else {
                placed = piece->collect_polygons(use_layer, layer, piece_depth, skip, error);
            }
            result_polygons.insert(result_polygons.end(), std::make_move_iterator(placed.begin()),
                                   std::make_move_iterator(placed.end()));
            add_bounds_from(first);
        }
        return !error.failed();
    };
    if (collision_layers.empty()) {
        if (!collect(false, Layer{}, 0)) return failed();
    } else {
        for (size_t k = 0; k < collision_layers.size(); ++k)
            if (!collect(true, collision_layers[k], k + 1)) return failed();
    }
    return result_polygons;
}

bool adds_collisions(const std::vector<Polygon>& old_polygons, const std::vector<Polygon>& new_polygons,
                     const std::vector<Polygon>& candidates, int64_t clearance) {
    if (new_polygons.empty() || candidates.empty()) return false;
    IntBox box = IntBox::empty();
    add_bounds(box, new_polygons);
    add_bounds(box, old_polygons);
    box = grown_box(box, clearance);
    std::vector<Polygon> kept;
    for (const Polygon& candidate : candidates) {
        if (polygon_meets(candidate, box)) kept.push_back(candidate);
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

bool RouteBuilder::routes_collide(const std::vector<OpticalRouterResult>& current, const ProposedRoutes& proposed,
                                  const std::vector<size_t>& changed,
                                  const std::vector<std::shared_ptr<Reference>>& replaced_crossings,
                                  const std::vector<std::shared_ptr<Reference>>& replacing_crossings,
                                  const SectionPortNames& names, const std::vector<std::vector<Polygon>>& cache,
                                  ErrorHandler& error, RouteCollisionRecords* records,
                                  const RouteBoxIndex* cache_boxes, std::vector<RouteTape>* tapes,
                                  SectionPolygons* sections) const {
    static const std::vector<Polygon> no_polygons;
    const auto cached = [&](size_t i) -> const std::vector<Polygon>& {
        return i < cache.size() ? cache[i] : no_polygons;
    };
    std::vector<size_t> in_order = changed;
    std::sort(in_order.begin(), in_order.end());
    in_order.erase(std::unique(in_order.begin(), in_order.end()), in_order.end());
    // The old and new polygons of the changed routes stay where they are (the cache and the
    // records) until a candidate makes them needed as one list each.
    RouteCollisionRecords own_records;
    RouteCollisionRecords& measured = records ? *records : own_records;
    const size_t first_measured = measured.size();
    std::vector<size_t> old_routes;
    bool any_polygon = false;
    for (size_t i : in_order) {
        if (i >= current.size() || !current[i].success) continue;
        const OpticalRouterResult* result = proposed(i);
        if (!result || !result->success) continue;
        old_routes.push_back(i);
        RouteTape tape;
        IntBox bounds = IntBox::empty();
        std::vector<Polygon> polygons =
            route_collision_polygons(*result, names, error, tapes ? &tape : nullptr, sections, &bounds);
        if (error.failed()) return true;
        if (tapes) tapes->push_back(std::move(tape));
        any_polygon = any_polygon || !cached(i).empty() || !polygons.empty();
        measured.push_back({i, std::move(polygons), bounds});
    }
    const auto flattened = [&](bool old_ones) {
        std::vector<Polygon> out;
        if (old_ones) {
            for (size_t i : old_routes) refinement_append(out, cached(i));
        } else {
            for (size_t k = first_measured; k < measured.size(); ++k) refinement_append(out, measured[k].polygons);
        }
        return out;
    };

    IntBox box = IntBox::empty();
    bool filtering = false;
    if (replaced_crossings.empty() && replacing_crossings.empty() && any_polygon) {
        for (size_t k = first_measured; k < measured.size(); ++k) box.unite(measured[k].bounds);
        // The index files the bounds of the cached polygons.
        for (size_t i : old_routes) {
            if (cache_boxes && i < cache_boxes->size()) box.unite(cache_boxes->box(i));
            else add_bounds(box, cached(i));
        }
        box = grown_box(box, collision_offset);
        filtering = true;
    }
    const auto keep = [&](const Polygon& polygon) { return !filtering || polygon_meets(polygon, box); };

    std::vector<Polygon> candidates;
    for (const Polygon& obstacle : obstacles) {
        if (keep(obstacle)) candidates.push_back(obstacle);
    }
    // The other routes, in index order: with the index, only those filed near the box (a route
    // with no polygons adds nothing either way) and any the index does not hold.
    const auto add_other = [&](size_t i) {
        if (!current[i].success || refinement_contains(in_order, i)) return;
        const std::vector<Polygon>& polygons = cached(i);
        if (filtering) {
            const IntBox route_box =
                cache_boxes && i < cache_boxes->size() ? cache_boxes->box(i) : bounds_of_polygons(polygons);
            if (!route_box.is_empty() && !route_box.meets(box)) return;
        }
        refinement_append(candidates, polygons);
    };
    if (filtering && cache_boxes) {
        for (size_t i : cache_boxes->find(box))
            if (i < current.size()) add_other(i);
        for (size_t i = cache_boxes->size(); i < current.size(); ++i) add_other(i);
    } else {
        for (size_t i = 0; i < current.size(); ++i) add_other(i);
    }
    std::unordered_set<const Reference*> taken;
    for (const std::shared_ptr<Reference>& replaced : replaced_crossings) taken.insert(replaced.get());
    // The crossings of the current routes, in route order: with the index, of the routes it notes
    // as holding crossings and of any it does not hold.
    std::vector<size_t> crossing_holders;
    if (cache_boxes) {
        for (size_t i : cache_boxes->crossing_routes())
            if (i < current.size()) crossing_holders.push_back(i);
        for (size_t i = cache_boxes->size(); i < current.size(); ++i) crossing_holders.push_back(i);
    } else {
        for (size_t i = 0; i < current.size(); ++i) crossing_holders.push_back(i);
    }
    for (size_t holder : crossing_holders) {
        const OpticalRouterResult& result = current[holder];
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

    if (!candidates.empty() && adds_collisions(flattened(true), flattened(false), candidates, collision_offset))
        return true;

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
    std::vector<IntBox> boxes(n, IntBox::empty());
    for (size_t k = 0; k < n; ++k) {
        const size_t index = tested[k];
        if (index >= results.size() || !results[index].success) continue;
        own[k] = route_collision_polygons(results[index], names, error);
        if (error.failed()) return true;
        ErrorHandler ignored;
        grown[k] = offset(own[k], collision_offset, true, ignored);
        add_bounds(boxes[k], grown[k]);
    }
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = a + 1; b < n; ++b) {
            if (own[a].empty() || own[b].empty()) continue;
            if (!refinement_contains(changed, tested[a]) && !refinement_contains(changed, tested[b])) continue;
            if (!boxes[a].meets(boxes[b])) continue;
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
// that shares a section reference with l, a crossing) are copied, one copy per touched route in
// index order, into slots kept from one proposal to the next. The copy of route l gets fresh
// clones of its section references, and the copies of the other touched routes share those
// clones wherever they shared the original, since a proposal moves only the references of the
// route it is made for. Copying only the touched routes keeps a proposal's cost that of its own
// routes instead of all routes. The copies go without the grid paths, which refinement neither
// reads nor changes: accepting a proposal keeps each route's path.
class RouteProposals {
  public:
    explicit RouteProposals(const std::vector<OpticalRouterResult>& results) {
        size_t sections = 0;
        for (const OpticalRouterResult& result : results) sections += result.sections.size();
        users_.reserve(sections);
        for (size_t i = 0; i < results.size(); ++i) add_users(results[i], i);
    }

    // The last proposal's copy of route i, or null when it did not touch route i.
    OpticalRouterResult* find(size_t i) {
        const auto at = std::lower_bound(touched_.begin(), touched_.end(), i);
        return at != touched_.end() && *at == i ? &copies_[size_t(at - touched_.begin())] : nullptr;
    }
    // The routes the last proposal touched, in index order (still after it was accepted).
    const std::vector<size_t>& touched() const { return touched_; }

    // Makes the proposal for route l; returns its copy of route l.
    OpticalRouterResult& make(std::vector<OpticalRouterResult>& results, size_t l) {
        drop();
        touched_.assign(1, l);
        for (const RouteSection& section : results[l].sections) {
            if (!section.reference) continue;
            const auto found = users_.find(section.reference.get());
            if (found == users_.end()) continue;
            touched_.push_back(found->second.first);
            touched_.insert(touched_.end(), found->second.more.begin(), found->second.more.end());
        }
        std::sort(touched_.begin(), touched_.end());
        touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
        if (copies_.size() < touched_.size()) copies_.resize(touched_.size());
        for (size_t k = 0; k < touched_.size(); ++k) {
            OpticalRouterResult& result = results[touched_[k]];
            std::vector<RoutingState> path = std::move(result.path);
            copies_[k] = result;
            result.path = std::move(path);
        }
        OpticalRouterResult& own = *find(l);
        std::vector<std::pair<const Reference*, std::shared_ptr<Reference>>> clones;
        const auto clone_of = [&](const Reference* original) -> std::shared_ptr<Reference>* {
            for (auto& [from, to] : clones)
                if (from == original) return &to;
            return nullptr;
        };
        for (RouteSection& section : own.sections) {
            if (!section.reference) continue;
            std::shared_ptr<Reference>* clone = clone_of(section.reference.get());
            if (!clone) {
                clones.emplace_back(section.reference.get(), std::make_shared<Reference>(*section.reference));
                clone = &clones.back().second;
            }
            section.reference = *clone;
        }
        for (size_t k = 0; k < touched_.size(); ++k) {
            if (touched_[k] == l) continue;
            for (RouteSection& section : copies_[k].sections)
                if (section.reference)
                    if (std::shared_ptr<Reference>* clone = clone_of(section.reference.get()))
                        section.reference = *clone;
        }
        return own;
    }

    // Takes the last proposal into the results. The replaced results go to the slots, which keep
    // their storage for the next proposal and let go of their section references at once.
    void accept(std::vector<OpticalRouterResult>& results) {
        for (size_t i : touched_) remove_users(results[i], i);
        for (size_t k = 0; k < touched_.size(); ++k) {
            const size_t i = touched_[k];
            std::vector<RoutingState> path = std::move(results[i].path);
            std::swap(results[i], copies_[k]);
            results[i].path = std::move(path);
            copies_[k].sections.clear();
            add_users(results[i], i);
        }
    }

    // Forgets the last proposal.
    void drop() {
        for (size_t k = 0; k < touched_.size(); ++k) copies_[k].sections.clear();
        touched_.clear();
    }

  private:
    void add_users(const OpticalRouterResult& result, size_t i) {
        for (const RouteSection& section : result.sections)
            if (section.reference) {
                const auto [found, added] = users_.try_emplace(section.reference.get(), Users{i, {}});
                if (!added && found->second.last() != i) found->second.more.push_back(i);
            }
    }
    void remove_users(const OpticalRouterResult& result, size_t i) {
        for (const RouteSection& section : result.sections) {
            if (!section.reference) continue;
            const auto found = users_.find(section.reference.get());
            if (found == users_.end()) continue;
            Users& users = found->second;
            users.more.erase(std::remove(users.more.begin(), users.more.end(), i), users.more.end());
            if (users.first != i) continue;
            if (users.more.empty()) {
                users_.erase(found);
                continue;
            }
            users.first = users.more.front();
            users.more.erase(users.more.begin());
        }
    }

    // The routes whose sections hold one reference, in the order they were noted: the first one
    // kept inline, since most references belong to a single route, and any others after it.
    struct Users {
        size_t first;
        std::vector<size_t> more;

        size_t last() const { return more.empty() ? first : more.back(); }
    };

    // The copies of the touched routes, parallel to `touched_`; slots past it are left over.
    std::vector<OpticalRouterResult> copies_;
    std::vector<size_t> touched_;
    // The routes whose sections hold each reference.
    std::unordered_map<const Reference*, Users> users_;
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
        if (RouteCollisionRecord* record = record_of(records, c)) {
            cache[c] = std::move(record->polygons);
            continue;
        }
        cache[c] = route_collision_polygons(results[c], names, error);
        if (error.failed()) return;
    }
}

void RouteBuilder::refine_routes(std::vector<OpticalRouterResult>& results, const SectionPortNames& names,
                                 ErrorHandler& error) const {
    refine_routes(results, names, error, nullptr);
}

void RouteBuilder::refine_routes(std::vector<OpticalRouterResult>& results, const SectionPortNames& names,
                                 ErrorHandler& error, std::vector<std::optional<RouteTape>>* tapes) const {
    if (tapes) tapes->assign(results.size(), std::nullopt);
    // The tape of the walk that measured route k as it now is, when asked for.
    const auto keep_tape = [&](size_t k, RouteTape& tape) {
        if (tapes && k < tapes->size() && !tape.entries.empty()) (*tapes)[k] = std::move(tape);
    };
    std::vector<std::vector<Polygon>> cache(results.size());
    // The bounds of each route's cached polygons, taken as they are measured.
    std::vector<IntBox> bounds(cache.size(), IntBox::empty());
    // The section components' own polygons, collected once for all the measures of this call.
    SectionPolygons section_polygons;
    for (size_t k = 0; k < results.size(); ++k) {
        if (!results[k].success) continue;
        if (cancel_requested()) return;
        RouteTape tape;
        cache[k] = route_collision_polygons(results[k], names, error, tapes ? &tape : nullptr, &section_polygons,
                                            &bounds[k]);
        if (error.failed()) return;
        keep_tape(k, tape);
    }
    // The bounds of each route's cached polygons and the routes with crossings, kept with the cache.
    const auto holds_crossings = [](const OpticalRouterResult& result) {
        return std::any_of(result.sections.begin(), result.sections.end(), [](const RouteSection& section) {
            return section.kind == PathEventKind::crossing && section.reference;
        });
    };
    RouteBoxIndex boxes(bounds);
    for (size_t k = 0; k < results.size() && k < boxes.size(); ++k) boxes.set_crossings(k, holds_crossings(results[k]));
    RouteProposals proposals(results);
    const std::function<const OpticalRouterResult*(size_t)> proposed = [&](size_t i) { return proposals.find(i); };
    // Measured proposals' tapes, parallel to their collision records.
    std::vector<RouteTape> proposal_tapes;
    const auto with_tapes = [&]() -> std::vector<RouteTape>* {
        proposal_tapes.clear();
        return tapes ? &proposal_tapes : nullptr;
    };
    // After an accepted proposal: the routes it touched lose their tapes, and the measured ones
    // take the tapes of their new versions.
    const auto take_tapes = [&](const RouteCollisionRecords& records) {
        if (!tapes) return;
        for (size_t i : proposals.touched())
            if (i < tapes->size()) (*tapes)[i].reset();
        for (size_t k = 0; k < records.size() && k < proposal_tapes.size(); ++k)
            keep_tape(records[k].route, proposal_tapes[k]);
    };
    // A measured route's bounds come with its record; the others' are taken from the cache.
    const auto refresh_boxes = [&](const std::vector<size_t>& changed, const RouteCollisionRecords& records) {
        for (size_t c : changed) {
            if (c >= cache.size()) continue;
            const RouteCollisionRecord* record = record_of(records, c);
            boxes.set_box(c, record ? record->bounds : bounds_of_polygons(cache[c]));
        }
        for (size_t c : proposals.touched())
            if (c < boxes.size()) boxes.set_crossings(c, holds_crossings(results[c]));
    };

    // The lists each proposal fills, kept from one proposal to the next.
    RouteCollisionRecords records;
    std::vector<size_t> only_l(1), changed;
    // Whether the proposal for the routes `moved` collides, measuring it into `records`; the
    // crossings in `replaced` are taken over by those in `replacing`.
    const auto collides = [&](const std::vector<size_t>& moved,
                              const std::vector<std::shared_ptr<Reference>>& replaced = {},
                              const std::vector<std::shared_ptr<Reference>>& replacing = {}) {
        records.clear();
        return routes_collide(results, proposed, moved, replaced, replacing, names, cache, error, &records, &boxes,
                              with_tapes(), &section_polygons);
    };
    // Takes the measured proposal into `results` with its tapes, polygons and boxes; false when
    // updating the polygons failed.
    const auto take_proposal = [&](const std::vector<size_t>& moved) {
        proposals.accept(results);
        take_tapes(records);
        update_route_polygons(moved, records, results, names, cache, error);
        if (error.failed()) return false;
        refresh_boxes(moved, records);
        return true;
    };
    for (size_t l = 0; l < results.size(); ++l) {
        if (!results[l].success) continue;
        if (cancel_requested()) return;
        only_l[0] = l;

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
                const bool accepted = placed && refinement_acceptable(endpoint_link_offset(route, at_end)) &&
                                      route_is_continuous(route, names) && !collides(only_l);
                // An error while measuring rejects the proposal and ends the refinement: the makers
                // are not called again once one has failed.
                if (error.failed()) return;
                if (accepted) {
                    if (!take_proposal(only_l)) return;
                    if (results[l].sections.size() < 3) continue;
                    link = endpoint_link_offset(results[l], at_end);
                    if (!refinement_needs_step(link)) continue;
                    // The section next to this end is a new one now.
                    j = at_end ? results[l].sections.size() - 2 : 1;
                }
            }

            // Slide the last run, with the section next to the end, in line with the port.
            OpticalRouterResult& route = proposals.make(results, l);
            RouteSection& end_section = at_end ? route.sections.back() : route.sections.front();
            RouteSection& next = route.sections[j];
            if (!end_section.reference || !next.reference) continue;
            IntVec2 v = lateral_shift(link->direction, link->lateral);
            if (!at_end) v = {-v[0], -v[1]};
            refinement_move(*end_section.reference, v);
            refinement_move(*next.reference, v);
            // Only the routes the proposal touched can hold the moved clone.
            changed.clear();
            for (size_t i : proposals.touched()) {
                const OpticalRouterResult& copy = *proposals.find(i);
                if (!copy.success) continue;
                const bool uses = std::any_of(copy.sections.begin(), copy.sections.end(),
                                              [&](const RouteSection& s) { return s.reference == next.reference; });
                if (uses) changed.push_back(i);
            }
            bool continuous = true;
            for (size_t i : changed) continuous = continuous && route_is_continuous(*proposals.find(i), names);
            const std::optional<FacingOffset> moved = endpoint_link_offset(route, at_end);
            if (!continuous || !moved || moved->longitudinal < 0 || moved->lateral != 0) continue;
            std::vector<std::shared_ptr<Reference>> replaced, replacing;
            if (next.kind == PathEventKind::crossing) {
                replaced.push_back(results[l].sections[j].reference);
                replacing.push_back(next.reference);
            }
            if (collides(changed, replaced, replacing)) {
                if (error.failed()) return;
                continue;
            }
            if (!take_proposal(changed)) return;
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
            if (collides(only_l)) {
                if (error.failed()) return;
                continue;
            }
            if (!take_proposal(only_l)) return;
            break;
        }
    }
}

}  // namespace velt
