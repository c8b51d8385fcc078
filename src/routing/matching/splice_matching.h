#pragma once
// Path-length matching of route components that are already built: routes are read as chains of
// two-port cells, lengthened by splicing reshaped sub-routes into straight legs, by pushing out
// U-turns or by rebuilding them over bus tracks, and put back when the group cannot be matched.
// All lengths and coordinates are user units unless said otherwise.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "geometry/polygon.h"
#include "geometry/vector.h"
#include "hierarchy/port.h"
#include "routing/matching/insert_models.h"
#include "routing/matching/straight_index.h"

namespace velt {

class Component;
class Reference;

using Polyline = std::vector<RealVec2>;

enum SpliceBends : uint8_t { SpliceBendsFree = 0, SpliceBendsEqualAdded = 1, SpliceBendsEqual = 2 };

using RouteMeasureFunction = std::function<double(const std::shared_ptr<Component>&)>;
// Builds the sub-route between two ports with a bend radius; empty when it fails.
using BuildRouteFunction = std::function<std::shared_ptr<Component>(const Port&, const Port&, double)>;
using RerouteFunction = std::function<bool(const std::shared_ptr<Component>&, const Polyline&)>;
using RestoreFunction = std::function<bool(uint64_t)>;
using CancelledFunction = std::function<bool()>;

// What one matching call works on; never changed while it runs.
struct SpliceContext {
    std::vector<std::shared_ptr<Component>> routes;
    std::vector<double> targets;
    std::vector<double> radii;       // missing or not above 0: taken from the route
    std::vector<bool> parametric;    // missing: false
    std::vector<RealBox> obstacle_boxes;
    std::vector<Polygon> obstacle_polygons;
    RouteMeasureFunction measure;
    BuildRouteFunction build_route;
    RerouteFunction reroute;
    RestoreFunction restore;
    CancelledFunction cancelled;
    double tolerance = 0.0;
    StraightIndex straight_index;
    double spacing = 0.0;
    double min_gap = 0.0;
    uint8_t bends = SpliceBendsFree;
    StraightIndex insert_index;
};

// Working state of one call.
struct SpliceState {
    std::map<uint64_t, Polyline> polylines;
    std::vector<std::pair<uint64_t, Polyline>> settled;
    std::vector<RealBox> obstacle_boxes;
    std::vector<std::string> notes;
    std::vector<size_t> unspliced;
    int32_t matched = 0;
    // Set when a cluster of four or more found no room as one nest at all.
    bool crowded_cluster = false;
};

struct SpliceReport {
    bool handled = false;
    std::string notes;
    std::vector<double> targets;
    std::vector<bool> changed;
};

// One cell of a route in travel order, its ports as the reference places them.
struct RouteLeg {
    std::optional<Port> entry;
    std::optional<Port> exit;
    std::shared_ptr<Reference> cell;
};

// An axis-parallel piece of a route.
struct StraightRun {
    uint64_t index = 0;  // segment index for polylines, leg index for legs
    uint32_t axis = 0;   // 0 along x, 1 along y
    double level = 0.0;  // mean transverse coordinate
    double lo = 0.0;
    double hi = 0.0;
    double length = 0.0;
    double level_lo = 0.0;  // transverse coordinate at the lo end
    double level_hi = 0.0;
};

// The straight leg of a route that hosts an insert.
struct SpliceSite : StraightRun {
    bool found = false;
    std::optional<Port> entry;
    std::optional<Port> exit;
    std::shared_ptr<Reference> cell;
};

// One route under matching.
struct SpliceEntry {
    uint64_t net = 0;
    std::shared_ptr<Component> route;
    Polyline polyline;
    double target = 0.0;
    double deficit = 0.0;
    double radius = 0.0;
    bool parametric = false;
    SpliceSite site;
    std::shared_ptr<Component> splice;          // the sub-route standing in for the site's cell
    std::shared_ptr<Reference> removed_cell;    // the site's cell while the splice is in place
    bool rerouted = false;
};

// ---- Route reading and splices ----

// The cells ordered from "P0" to "P1"; false when they do not form one chain.
bool route_leg_measurement(const Component& route, std::vector<RouteLeg>& legs);
// The corner polyline (S-bends as square jogs); `polyline` untouched on failure.
bool recover_route_polyline(const Component& route, Polyline& polyline);
// `radius` when above 0, else the largest turning leg's radius, else 10.
double route_bend_radius(const Component& route, double radius);
SpliceSite find_splice_site(const Component& route, double min_length, double pad);
std::vector<StraightRun> polyline_straight_runs(const Polyline& polyline);
bool build_splice(SpliceEntry& entry, const BuildRouteFunction& build);
void remove_splice(SpliceEntry& entry);
void remove_splices(std::vector<size_t>& positions, std::vector<SpliceEntry>& entries);
void revert_entries(std::vector<SpliceEntry>& entries, const SpliceContext& context);

// ---- Boxes, bends and conflicts ----

using BendInventory = std::vector<std::pair<std::string, int32_t>>;

std::vector<RealBox> component_obstacle_boxes(Component& component, ErrorHandler& error);
// Boxes of the components the container places, in their own coordinates, leaving out routes and
// components that hold a route.
std::vector<RealBox> reference_obstacle_boxes(const Component& component,
                                              const std::vector<std::shared_ptr<Component>>& routes,
                                              ErrorHandler& error);
BendInventory bend_inventory(const Component& route);
void add_bend_count(BendInventory& inventory, const std::string& name, int32_t count);
int count_route_bends(const Component& route);
BendModel route_bend_model(const std::vector<std::shared_ptr<Component>>& routes, const RouteMeasureFunction& measure,
                           const StraightIndex& straight, double fallback_radius);
// One flag per route; mode 0 tests collisions (with the context's obstacles), mode 1 spacing.
std::vector<bool> route_conflicts(const SpliceContext& context, ErrorHandler& error, int mode, double clearance);
std::vector<bool> route_spacing_violations(const SpliceContext& context, ErrorHandler& error);
bool matching_cancellation_check(const SpliceContext& context, ErrorHandler& error);
std::string join_notes(const std::vector<std::string>& texts);
// Fixed notation with `decimals` decimals, whatever the process locale.
std::string fixed_note_number(double value, int decimals);

// ---- Box tests, trial reroutes and searches ----

bool box_overlaps_any(const RealBox& box, const std::vector<RealBox>& boxes);
bool segment_touches_box(const RealVec2& p, const RealVec2& q, const RealBox& box);
bool polyline_touches_box(const Polyline& polyline, const RealBox& box);

using TrialFunction = std::function<double(double)>;

// Every coordinate moved to the nearest multiple of the configured grid (ties to even).
Polyline snap_to_grid(const Polyline& points);
// Midpoints of the segments at least `min_length` long, snapped to the grid.
Polyline route_waypoints(const Polyline& polyline, double min_length);
Polyline trombone_polyline(const RealVec2& from, const RealVec2& to, int32_t axis, int64_t count, double center,
                           double width, double depth, double gap);
Polyline staircase_polyline(const RealVec2& from, const RealVec2& to, int32_t axis, double center, double width,
                            double depth);
Polyline bump_polyline(const RealVec2& from, const RealVec2& to, int32_t axis, double center, double width,
                       double depth);
// Insert centres to try: `steps` equal steps from `lo` and `hi` itself, the nearest to the middle
// first (equally near ones in rising order).
std::vector<double> centers_from_middle(double lo, double hi, int steps);
// Secant search for f(x) = target; `out` holds the value of the last trial made.
double search_target(const TrialFunction& trial, double& out, double target, double x0, double x1, double tolerance,
                     double step);
// Fixed-slope iteration of at most ten trials.
double u_shift_search(const TrialFunction& trial, double& out, double target, double x0, double tolerance,
                      double slope);

// ---- Matching phases ----

bool u_shift(SpliceEntry& entry, const std::vector<RealBox>& obstacle_boxes, const std::vector<Polyline>& others,
             const SpliceContext& context);
// With `concentric_loops`, the members' loops of a layout of two or more loops nest loop by loop
// (each loop two gaps wider than the one inside it, the space between loops narrower by as much),
// which takes a wider window than loops of one common spacing, whose arms meet.
int match_cluster(const std::vector<size_t>& cluster, std::vector<SpliceEntry>& entries, SpliceState& state,
                  const SpliceContext& context, bool concentric_loops = false);
bool match_ride_bus(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                    double& target, ErrorHandler& error);
SpliceReport match_census(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                          ErrorHandler& error);
SpliceReport match_path_lengths(const SpliceContext& context, ErrorHandler& error);

}  // namespace velt
