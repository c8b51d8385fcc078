/*
 * Shifts empty 3D entries into the planar map and compares port maps by handing a test for two
 * ports to the shared walk named_maps_equal.
 */
#include "hierarchy/port_maps.h"

#include "geometry/primitives.h"
#include "hierarchy/port.h"
#include "solid/port3d.h"
#include "technology/port_spec.h"

namespace velt {

void gather_name_only_ports(PortMap& ports, Port3DMap& ports3d) {
    for (auto entry = ports3d.begin(); entry != ports3d.end();) {
        if (entry->second) {
            ++entry;
            continue;
        }
        // emplace does not overwrite: a planar port already stored under this name stays, and the
        // empty 3D entry just disappears.
        ports.emplace(entry->first, nullptr);
        entry = ports3d.erase(entry);
    }
}

bool ports_equal(const Port& a, const Port& b) {
    if (a.center != b.center || a.bend_radius != b.bend_radius) return false;
    if (a.extended != b.extended || a.inverted != b.inverted) return false;
    if (!equal_modulo(a.input_direction, b.input_direction, 360.0)) return false;
    // Also covers two missing specifications, so past this line at most one pointer is null.
    if (a.spec == b.spec) return true;
    if (!a.spec || !b.spec) return false;
    return *a.spec == *b.spec;
}

bool port_maps_equal(const PortMap& a, const PortMap& b) { return named_maps_equal(a, b, ports_equal); }

bool port3d_maps_equal(const Port3DMap& a, const Port3DMap& b) {
    // Centres, input vectors within 1e-16 and equal modes: the 3D port's own strict comparison.
    return named_maps_equal(a, b, [](const Port3D& x, const Port3D& y) { return x == y; });
}

}  // namespace velt
