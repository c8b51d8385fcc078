/*
 * Collects the router's port names by position, two each for bend90, bend45 and s_bend, then four
 * for the crossing, so their order matters.
 */
#include "routing/matching/group_match_context.h"

namespace velt {

SectionPortNames router_section_port_names(const OpticalRouter& router) {
    return {router.bend90_port_names[0],   router.bend90_port_names[1],   router.bend45_port_names[0],
            router.bend45_port_names[1],   router.s_bend_port_names[0],   router.s_bend_port_names[1],
            router.crossing_port_names[0], router.crossing_port_names[1], router.crossing_port_names[2],
            router.crossing_port_names[3]};
}

}  // namespace velt
