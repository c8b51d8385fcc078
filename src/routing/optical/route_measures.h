#pragma once
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "geometry/polygon.h"

namespace velt {

class Component;
class PortSpec;
class Reference;
class Structure;

// Polygons of a finished route or an obstacle on the collision layers, through every level of the
// hierarchy; every layer when `layers` is empty. Empty when collecting one of the layers failed
// (the error stays in `error`).
std::vector<Polygon> collision_polygons(const Component& component, const std::vector<Layer>& layers,
                                        ErrorHandler& error);
std::vector<Polygon> reference_collision_polygons(const Reference& reference, const std::vector<Layer>& layers,
                                                  ErrorHandler& error);

// Where routes come closer than `clearance` to the obstacles (first list) and to one another
// (second list). Each route is grown by the clearance with mitred joins; a pair of routes is tested
// once, the later route grown against the earlier route's own polygons, so a route collision
// lies on the earlier route.
std::pair<std::vector<Polygon>, std::vector<Polygon>> find_route_collisions(
    const std::vector<std::vector<Polygon>>& routes, const std::vector<Polygon>& obstacles, int64_t clearance);

// The layer of the central path profile: smallest |offset|, then width, layer number, datatype.
std::optional<Layer> port_spec_center_layer(const std::shared_ptr<PortSpec>& spec);
// The specification of a route's two optical ports, else of its two electrical ports.
std::shared_ptr<PortSpec> route_port_spec(const Component& component);

// Signal length of a route in user units: the spine of its paths on `layer` (or, without a layer,
// the longest layer), paths over the same snapped end points counted once by their mean length.
// 0 after an error, which stays in `error`.
double route_length(const Component& component, bool has_layer, const Layer& layer, ErrorHandler& error);
double structures_route_length(const std::vector<std::shared_ptr<Structure>>& structures, ErrorHandler& error);

}  // namespace velt
