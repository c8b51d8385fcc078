#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "geometry/box.h"
#include "geometry/polygon.h"
#include "geometry/vector.h"
#include "routing/optical/router_result.h"
#include "routing/optical/routing_grid.h"

namespace velt {

class Component;
class Model;
class PortSpec;
struct PortCounts;
class Reference;

// Makers of the straight and S-bend sections that fill the gaps of a route. A straight spans the
// displacement from its start port to its end port; an S bend runs `length` along the direction of
// travel and `offset` to the left of it (database units). An empty result means the maker has
// reported its failure on the handler.
using RouteStraightFactory =
    std::function<std::shared_ptr<Component>(const IntVec2& displacement, const std::shared_ptr<PortSpec>& spec,
                                             ErrorHandler& error)>;
using RouteSBendFactory = std::function<std::shared_ptr<Component>(
    int64_t length, int64_t offset, const std::shared_ptr<PortSpec>& spec, ErrorHandler& error)>;

// The router's port names of its section components: 90° bend entry and exit, 45° bend entry and
// exit, S bend entry and exit, then the crossing's left, right, bottom and top ports.
using SectionPortNames = std::array<std::string, 10>;

// The proposed result of each changed route by its index (null for none): from a list with an
// entry for every route, or from a lookup, so that a caller need not hold an entry for every route.
class ProposedRoutes {
  public:
    ProposedRoutes(const std::vector<OpticalRouterResult>& list)
        : lookup_([&list](size_t i) { return i < list.size() ? &list[i] : nullptr; }) {}
    template <class Lookup, class = std::enable_if_t<std::is_invocable_r_v<const OpticalRouterResult*, const Lookup&,
                                                                          size_t>>>
    ProposedRoutes(Lookup lookup) : lookup_(std::move(lookup)) {}
    const OpticalRouterResult* operator()(size_t i) const { return lookup_(i); }

  private:
    std::function<const OpticalRouterResult*(size_t)> lookup_;
};

// A changed route's index, its polygons and their bounds, as measured by `RouteBuilder::routes_collide`.
struct RouteCollisionRecord {
    size_t route = 0;
    std::vector<Polygon> polygons;
    IntBox bounds = IntBox::empty();
};
using RouteCollisionRecords = std::vector<RouteCollisionRecord>;

// The bounds of each route's collision polygons filed in a grid of square cells, and the routes
// that hold crossing sections, so that a collision test visits the routes near a change instead of
// every route.
class RouteBoxIndex {
  public:
    // Files the boxes (an empty box is filed nowhere), with cells about as large as a box and no
    // more cells than boxes.
    explicit RouteBoxIndex(const std::vector<IntBox>& boxes);

    size_t size() const { return boxes_.size(); }
    const IntBox& box(size_t i) const { return boxes_[i]; }
    // Files route i's new bounds (an index within size()).
    void set_box(size_t i, const IntBox& box);
    // Notes whether route i holds crossing sections.
    void set_crossings(size_t i, bool crossings);
    // The routes holding crossing sections, in index order.
    const std::vector<size_t>& crossing_routes() const { return crossing_routes_; }
    // The routes whose bounds meet the closed box, in index order.
    std::vector<size_t> find(const IntBox& box) const;

  private:
    // The cells' column and row span of a box, clamped to the grid.
    void cell_span(const IntBox& box, size_t& x0, size_t& y0, size_t& x1, size_t& y1) const;
    void file(size_t i, bool add);

    std::vector<IntBox> boxes_;
    std::vector<std::vector<uint32_t>> cells_;
    IntVec2 origin_{};
    int64_t cell_ = 1;
    size_t columns_ = 1;
    size_t rows_ = 1;
    std::vector<size_t> crossing_routes_;
    mutable std::vector<uint32_t> seen_;
    mutable uint32_t stamp_ = 0;
};

// What a walk along one route placed, in order, so that the route can be built again without
// walking it: new segments, the route's own sections (by index), the link pieces the factories
// made and the ports whose reverses go to the segments.
struct RouteTape {
    enum class Step : uint8_t { segment, section, piece, port };
    struct Entry {
        Step step;
        int64_t number = 0;  // segment number, section index, or index into `ports`
        std::shared_ptr<Reference> piece;
    };
    std::vector<Entry> entries;
    std::vector<Port> ports;

    void clear() {
        entries.clear();
        ports.clear();
    }
};

// The collision polygons of each distinct section component in its own coordinates, collected once
// per layer selection, so that every further placement of the component only places copies. Each
// entry holds its component, so that no other component can take its address while the entry
// lives; it serves one builder for one refinement or test, over which the section components do
// not change. A selection is 0 for all layers and k + 1 for the builder's collision layer k.
// Factories that run outside code may change a component they returned earlier: the entries are
// dropped whenever the count of such calls has moved since they were made.
class SectionPolygons {
  public:
    // Drops every entry when `calls` differs from the count the entries were made under.
    void renew(uint64_t calls) {
        if (calls == calls_) return;
        entries_.clear();
        calls_ = calls;
    }
    // The polygons of `component` for selection `slot`, or null when not collected yet.
    const std::vector<Polygon>* find(const Component* component, size_t slot) const;
    // Keeps the polygons of `component` for selection `slot`; returns the kept list.
    const std::vector<Polygon>& keep(const std::shared_ptr<Component>& component, size_t slot,
                                     std::vector<Polygon> polygons);

  private:
    struct Entry {
        std::shared_ptr<Component> component;
        size_t slot;
        std::vector<Polygon> polygons;
    };
    // By component address; a component has one entry per selection it was collected for.
    std::unordered_map<const Component*, std::vector<Entry>> entries_;
    uint64_t calls_ = 0;
};

// Turns routed nets into layout: route segment components made of the placed bends, S bends and
// crossings and of the sections the factories make, referenced from a target component. Filled
// member by member by its creator and left unchanged afterwards.
struct RouteBuilder {
    std::shared_ptr<Model> inner_model;
    RouteStraightFactory straight_factory;
    RouteSBendFactory s_bend_factory;
    // The number of calls the factories made into outside code (a user's callable), which may
    // change the components they returned before; null for factories that never do.
    std::shared_ptr<const uint64_t> factory_calls;
    std::vector<Polygon> obstacles;
    std::vector<Layer> collision_layers;
    int64_t collision_offset = 0;
    bool refine = false;
    // Asked before each route that refinement measures or works on, and again before anything is
    // added to the target; true stops there: the results keep the changes made so far and the
    // target is left as it was. It must keep answering true once it has.
    std::function<bool()> cancelled;

    bool cancel_requested() const { return cancelled && cancelled(); }

    // Builds one routed net into `target`: its two reversed end ports, then one segment component
    // per stretch between the ends and the crossings, each referenced from `target`. `counts`,
    // when given, are `target`'s port counts, kept up to date for the next route.
    bool build_route(Component& target, const OpticalRouterResult& result, const SectionPortNames& names,
                     ErrorHandler& error, PortCounts* counts = nullptr) const;
    // The pieces `build_route` would place for the result (sections and the link pieces the factories
    // make), in the order its segments would hold them, without building anything; false, with the
    // report, where `build_route` would fail.
    // `tape`, when given, records the walk.
    bool route_pieces(const OpticalRouterResult& result, const SectionPortNames& names, ErrorHandler& error,
                      std::vector<std::shared_ptr<Reference>>& pieces, RouteTape* tape = nullptr) const;
    // Builds the route as `build_route` does from the tape of a walk that succeeded over this very
    // result with these factories, without walking it again.
    void build_route_from_tape(Component& target, const OpticalRouterResult& result, const RouteTape& tape,
                               PortCounts& counts) const;
    // Joins `from` to `to` inside `segment`: nothing when they already meet, else a straight or an
    // S bend from the factories, placed at `from` and tested against `to`.
    bool link_ports(Component& segment, const Port& from, const Port& to, ErrorHandler& error) const;

    // The route built into a throw-away component, as polygons on the collision layers.
    // `sections`, when given, keeps the polygons of each section component for later routes;
    // `bounds`, when given, is grown by the bounds of every polygon returned (after an error,
    // of those placed before it, while no polygon is returned).
    std::vector<Polygon> route_collision_polygons(const OpticalRouterResult& result, const SectionPortNames& names,
                                                  ErrorHandler& error, RouteTape* tape = nullptr,
                                                  SectionPolygons* sections = nullptr,
                                                  IntBox* bounds = nullptr) const;
    std::vector<Polygon> component_polygons(const Component& component, ErrorHandler& error) const;
    std::vector<Polygon> reference_polygons(const Reference& reference, ErrorHandler& error) const;
    // Whether the proposed results make a collision the current ones did not have; only the proposed
    // results of the changed routes are read. An error while measuring counts as a collision.
    // `cache_boxes`, when given, files the bounds of each route's cached polygons and the routes with
    // crossings, so that far routes are passed over without a visit. `tapes`, when given, gets the
    // tape of each measured route, parallel to what `records` gets. `sections` serves the measures
    // as for `route_collision_polygons`.
    bool routes_collide(const std::vector<OpticalRouterResult>& current, const ProposedRoutes& proposed,
                        const std::vector<size_t>& changed,
                        const std::vector<std::shared_ptr<Reference>>& replaced_crossings,
                        const std::vector<std::shared_ptr<Reference>>& replacing_crossings,
                        const SectionPortNames& names, const std::vector<std::vector<Polygon>>& cache,
                        ErrorHandler& error, RouteCollisionRecords* records,
                        const RouteBoxIndex* cache_boxes = nullptr,
                        std::vector<RouteTape>* tapes = nullptr, SectionPolygons* sections = nullptr) const;
    // Whether a pair of the tested routes, one of them changed, comes closer than the clearance.
    // An error while measuring counts as a violation.
    bool routes_violate_spacing(const std::vector<OpticalRouterResult>& results, const std::vector<size_t>& tested,
                                const std::vector<size_t>& changed, const SectionPortNames& names,
                                ErrorHandler& error) const;

    // Drops S-bend steps next to route ends, or slides the last run in line with the port, where
    // that adds no collision.
    void refine_routes(std::vector<OpticalRouterResult>& results, const SectionPortNames& names,
                       ErrorHandler& error) const;
    // As above; `tapes` gets, for each result, the tape of the walk that measured it as it ends up,
    // where there is one.
    void refine_routes(std::vector<OpticalRouterResult>& results, const SectionPortNames& names, ErrorHandler& error,
                       std::vector<std::optional<RouteTape>>* tapes) const;
    void update_route_polygons(const std::vector<size_t>& changed, RouteCollisionRecords& records,
                               const std::vector<OpticalRouterResult>& results, const SectionPortNames& names,
                               std::vector<std::vector<Polygon>>& cache, ErrorHandler& error) const;

    // Inserts the crossings, refines when asked, adds every crossing once to `target` and builds
    // every successful route; stops at the first failure, keeping the work done before it.
    void add_routes(Component& target, std::vector<OpticalRouterResult>& results, const SectionPortNames& names,
                    ErrorHandler& error, bool refine_now) const;
};

// "route_auto_<key>", with "_<number>" for numbers from 1.
std::string route_segment_name(uint64_t key, int64_t number);

// Port queries on route sections. The previous exit port supplies only its input direction.
std::optional<Port> section_port_by_name(const RouteSection& section, const std::string& name);
std::optional<Port> route_section_entry_port(const RouteSection& section, const OpticalRouterResult& result,
                                             const SectionPortNames& names, const Port& previous_exit);
std::optional<Port> route_section_exit_port(const RouteSection& section, const SectionPortNames& names,
                                            const Port& previous_exit);
// Whether a route has an end section at both ends (of at least two sections) and both endpoint
// ports; reports `no_end_sections` or `no_endpoint_ports`, each caller's own text, when not.
bool route_ends_present(const OpticalRouterResult& result, const char* no_end_sections, const char* no_endpoint_ports,
                        ErrorHandler& error);
// The port a route leaves from, derived from its first (end) section.
Port route_start_port(const RouteSection& first, const OpticalRouterResult& result);
// Facing offset of the link between a net's port and the route's end marker at one end.
std::optional<FacingOffset> endpoint_link_offset(const OpticalRouterResult& result, bool at_end);
// Whether every gap between consecutive sections is a straight run forward.
bool route_is_continuous(const OpticalRouterResult& result, const SectionPortNames& names);
// Whether two ports meet face to face with fitting specifications; reports when not.
bool ports_connected(const Port& a, const Port& b, ErrorHandler& error);

// Puts every crossing placed over a net into that net's own section list, in travel order.
bool insert_route_crossings(std::vector<OpticalRouterResult>& results, const SectionPortNames& names,
                            ErrorHandler& error);

// Whether the new polygons, grown by the clearance, meet candidates where the old ones did not.
bool adds_collisions(const std::vector<Polygon>& old_polygons, const std::vector<Polygon>& new_polygons,
                     const std::vector<Polygon>& candidates, int64_t clearance);

// A copy of the results whose section references are cloned, each distinct one once.
std::vector<OpticalRouterResult> copy_route_results(const std::vector<OpticalRouterResult>& results);
// The move that brings a route end in line with a port across the direction of travel.
IntVec2 lateral_shift(int32_t direction, int64_t distance);

}  // namespace velt
