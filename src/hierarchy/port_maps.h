#pragma once
#include <map>
#include <memory>
#include <string>

namespace velt {

class Port;
class Port3D;

// Name-to-port maps as network matrices keep them; an empty pointer is a port known by name only.
using PortMap = std::map<std::string, std::shared_ptr<Port>>;
using Port3DMap = std::map<std::string, std::shared_ptr<Port3D>>;

// Name-only ports live in the planar map, whichever road made the matrix (constructor, records,
// conversions), so equal data compares equal: moves every empty entry of `ports3d` into `ports`.
void gather_name_only_ports(PortMap& ports, Port3DMap& ports3d);

// Two planar ports are equal when they have equal centres, bend radii, `extended` and `inverted`
// flags, input directions equal modulo 360 (within 1e-16) and equal specifications, tested in
// this order.
bool ports_equal(const Port& a, const Port& b);
// Walks two name-ordered maps of shared objects together: the same names in the same order,
// empty in both or set in both, and `equal` true for every two different objects.
template <class Map, class Equal>
bool named_maps_equal(const Map& a, const Map& b, Equal equal) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        if (!i->second != !j->second) return false;
        if (i->second && i->second != j->second && !equal(*i->second, *j->second)) return false;
    }
    return true;
}

// Same names in the same order, empty where the other is empty, and ports that are the same
// object or have equal centres, bend radii, flags, specifications and input directions (modulo
// 360 within 1e-16).
bool port_maps_equal(const PortMap& a, const PortMap& b);

// The same walk over 3D ports; two different 3D port objects are compared by the 3D port's strict
// equality (centres, input vectors within 1e-16 and equal modes).
bool port3d_maps_equal(const Port3DMap& a, const Port3DMap& b);

}  // namespace velt
