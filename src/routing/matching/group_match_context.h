#pragma once
// What matching one group inside automatic routing reads: the router and its route builders, the
// group's measure, its bend model and its gap.
#include <string>

#include "routing/matching/insert_models.h"
#include "routing/matching/route_event_measure.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/route_building.h"

namespace velt {

struct GroupMatchContext {
    OpticalRouter* router = nullptr;  // places the inserts' bends and S-bends
    const RouteBuilder* builder = nullptr;
    const RouteBuilder* spacing_builder = nullptr;  // only with a positive minimum gap
    std::string bend_port;  // the first port name of the router's 90-degree bend
    GroupMeasure measure;
    RouteSBendFactory s_bend_factory;
    BendModel model;
    double gap = 5.0;
};

// The router's port names of its stamps, as route walks and builders read them. S-bend names are
// known once the router has made an S-bend stamp, so they are read afresh after placing one.
SectionPortNames router_section_port_names(const OpticalRouter& router);

}  // namespace velt
