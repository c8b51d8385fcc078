/*
 * Turns search results into layout: the sections of a route are walked from the source port to the
 * target port, and the gaps between them are filled with straights or S bends. The state carried
 * along is the exit port of the last section, whose direction decides which named port of the next
 * one is entered. One walk serves two sinks, a maker of segment components and a recorder of
 * pieces, whose tape can be replayed without walking again. A crossing ends one segment and begins
 * the next. In add_routes the crossings must be inserted into the crossed nets first, because the
 * walk splits a route at its crossing sections.
 */
#include "routing/optical/route_building.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text_format.h"
#include "core/units.h"
#include "geometry/point_text.h"
#include "geometry/shape_support.h"
#include "geometry/primitives.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

// Indices into the section port names.
constexpr size_t bend90_entry = 0, bend90_exit = 1, bend45_first = 2, bend45_second = 3, s_bend_entry = 4,
                 s_bend_exit = 5, crossing_left = 6, crossing_right = 7, crossing_bottom = 8, crossing_top = 9;

void report_missing_section_port(const RouteSection& section, const std::string& name, ErrorHandler& error) {
    error.error(std::string(path_event_kind_name(section.kind)) + " of a route has no port named '" + name + "'.");
}

// A port at an end marker's origin; its spec and inversion come from a net port of the result.
Port marker_port(const RouteSection& section, double direction, const std::optional<Port>& net_port) {
    // The inversion is the opposite of the net port's, so ports_connected can compare the two
    // profiles directly. Without a net port the marker has no spec and counts as inverted.
    return Port(section.reference->origin, direction, net_port ? net_port->spec : nullptr, true,
                !(net_port && net_port->inverted), 0);
}

// Entry and exit names of a crossing travelled with the given rounded current direction.
bool crossing_port_names(int32_t direction, size_t& entry, size_t& exit) {
    // An input direction points into the component that owns the port, so a route leaving through
    // it heads the opposite way. At 0 degrees it travels towards -x, meets the crossing on its
    // right side and leaves on the left. The left port again has input direction 0, so the heading
    // is kept. The fixed mapping from direction to side presumes an unrotated crossing.
    switch (direction) {
        case 0: entry = crossing_right; exit = crossing_left; return true;
        case 90: entry = crossing_top; exit = crossing_bottom; return true;
        case 180: entry = crossing_left; exit = crossing_right; return true;
        case 270: entry = crossing_bottom; exit = crossing_top; return true;
        default: return false;
    }
}

// Entry (first) and exit (second) name indices of a named section for the previous exit
// direction; false when the section has none.
bool section_name_indices(PathEventKind kind, double previous_direction, size_t& entry, size_t& exit) {
    // Only the 45-degree bend and the crossing depend on the direction.
    bool exact = false;
    const auto rounded = [&]() { return round_direction(previous_direction, exact); };
    switch (kind) {
        case PathEventKind::bend90: entry = bend90_entry; exit = bend90_exit; return true;
        case PathEventKind::bend45:
            // The two ends of a 45-degree bend differ in kind: one lies along an axis, the other
            // on a diagonal. A route arriving at 0 or 90 degrees enters by the first name, one
            // arriving at 45 degrees enters by the second and leaves by the first.
            if (is_axis_aligned(rounded())) {
                entry = bend45_first;
                exit = bend45_second;
            } else {
                entry = bend45_second;
                exit = bend45_first;
            }
            return true;
        case PathEventKind::s_bend: entry = s_bend_entry; exit = s_bend_exit; return true;
        case PathEventKind::crossing: {
            // The call has to come before `exact` is read, since rounding is what sets it. A
            // direction that is not exact is refused here, whereas the 45-degree bend accepts the
            // rounded value.
            const int32_t d = rounded();
            return exact && crossing_port_names(d, entry, exit);
        }
        // End markers have no named ports. route_section_entry_port handles them before asking,
        // and route_section_exit_port returns nothing for them.
        default: return false;
    }
}

// The first placement of the reference's named port, as `Reference::get_ports` lists it first; a
// single placement is made directly, without the lists.
std::optional<Port> first_placed_port(const Reference& reference, const std::string& name, ErrorHandler& error) {
    // An array of placements, or an empty one, has to go through the full list. The direct way
    // below places the port once with the reference's own transformation.
    if (reference.repetition.count() != 1) {
        std::vector<Port> ports = reference.get_ports(name, error);
        if (ports.empty()) return std::nullopt;
        return std::move(ports.front());
    }
    if (!reference.component) return std::nullopt;
    const auto found = reference.component->ports.find(name);
    if (found == reference.component->ports.end() || !found->second) return std::nullopt;
    return found->second->transformed(reference.origin[0], reference.origin[1], reference.x_reflection,
                                      reference.rotation, reference.scaling, error);
}

}  // namespace

// Numbers below 1 add no suffix. For key 7, both -1 and 0 give "route_auto_7", and 1 gives
// "route_auto_7_1".
std::string route_segment_name(uint64_t key, int64_t number) {
    std::string name = "route_auto_" + std::to_string(key);
    if (number >= 1) name += "_" + std::to_string(number);
    return name;
}

// Placement errors stay in a local handler and come back as an empty result, so a caller that
// needs a message reports one itself.
std::optional<Port> section_port_by_name(const RouteSection& section, const std::string& name) {
    if (!section.reference) return std::nullopt;
    ErrorHandler unplaced;  // a port that cannot be placed is no port of the section
    std::optional<Port> port = first_placed_port(*section.reference, name, unplaced);
    if (unplaced.failed()) return std::nullopt;
    return port;
}

// Only the input direction of the previous exit matters here, and only for sections with named
// ports. An end marker gets a port made from its origin and rotation instead, with the spec of the
// target port.
std::optional<Port> route_section_entry_port(const RouteSection& section, const OpticalRouterResult& result,
                                             const SectionPortNames& names, const Port& previous_exit) {
    if (section.kind == PathEventKind::end) {
        if (!section.reference) return std::nullopt;
        return marker_port(section, section.reference->rotation, result.target_port);
    }
    size_t entry = 0, exit = 0;
    if (!section_name_indices(section.kind, previous_exit.input_direction, entry, exit)) return std::nullopt;
    return section_port_by_name(section, names[entry]);
}

// Has to be given the same previous exit as the entry lookup, because the direction selects entry
// and exit as a pair. An end marker yields nothing, so walks must stop before asking for its exit.
std::optional<Port> route_section_exit_port(const RouteSection& section, const SectionPortNames& names,
                                            const Port& previous_exit) {
    size_t entry = 0, exit = 0;
    if (!section_name_indices(section.kind, previous_exit.input_direction, entry, exit)) return std::nullopt;
    return section_port_by_name(section, names[exit]);
}

// The start marker seen as a section already passed: turned by 180 degrees, its port faces back so
// that the next section can be measured from it. Without a reference it sits at the origin with
// direction 180.
Port route_start_port(const RouteSection& first, const OpticalRouterResult& result) {
    const IntVec2 origin = first.reference ? first.reference->origin : IntVec2{};
    const double rotation = first.reference ? first.reference->rotation : 0.0;
    const std::optional<Port>& source = result.source_port;
    return Port(origin, rotation + 180.0, source ? source->spec : nullptr, true, !(source && source->inverted), 0);
}

// Measures the gap in the direction of travel at both ends: from the source port to the first
// marker, and from the last marker to the target port. That is why the marker is turned by 180
// degrees at the far end only and the argument order changes. Missing sections, end ports or
// marker reference give an empty result.
std::optional<FacingOffset> endpoint_link_offset(const OpticalRouterResult& result, bool at_end) {
    if (result.sections.empty() || !result.source_port || !result.target_port) return std::nullopt;
    const RouteSection& section = at_end ? result.sections.back() : result.sections.front();
    if (!section.reference) return std::nullopt;
    if (!at_end) {
        const Port p(section.reference->origin, section.reference->rotation, result.source_port->spec, true,
                     false, 0);
        return facing_port_offset(*result.source_port, p);
    }
    const Port p(section.reference->origin, section.reference->rotation + 180.0, result.target_port->spec, true,
                 false, 0);
    return facing_port_offset(p, *result.target_port);
}

// The caller supplies both messages. Success guarantees two sections or more, end markers first
// and last, and both end ports, which walk_route relies on when it dereferences them.
bool route_ends_present(const OpticalRouterResult& result, const char* no_end_sections, const char* no_endpoint_ports,
                        ErrorHandler& error) {
    const std::vector<RouteSection>& sections = result.sections;
    if (sections.size() < 2 || sections.front().kind != PathEventKind::end ||
        sections.back().kind != PathEventKind::end) {
        error.error(no_end_sections);
        return false;
    }
    if (!result.source_port || !result.target_port) {
        error.error(no_endpoint_ports);
        return false;
    }
    return true;
}

// Checks that straights alone could close the gaps between sections: each entry must lie straight
// ahead of the previous exit or on it. Fewer than two sections count as continuous, and the links
// to the net's own ports are not examined.
bool route_is_continuous(const OpticalRouterResult& result, const SectionPortNames& names) {
    const size_t n = result.sections.size();
    if (n < 2) return true;
    Port x = route_start_port(result.sections[0], result);
    for (size_t q = 1; q < n; ++q) {
        const std::optional<Port> w = route_section_entry_port(result.sections[q], result, names, x);
        if (!w) return false;
        const std::optional<FacingOffset> gap = facing_port_offset(x, *w);
        if (!gap || gap->longitudinal < 0 || gap->lateral != 0) return false;
        // The last section needs a reachable entry only; as an end marker it has no exit to
        // continue from.
        if (q + 1 == n) break;
        std::optional<Port> next = route_section_exit_port(result.sections[q], names, x);
        if (!next) return false;
        x = std::move(*next);
    }
    return true;
}

// Both a test and a report: each false result also puts an error on the handler, so it is unsuited
// to probing.
bool ports_connected(const Port& a, const Port& b, ErrorHandler& error) {
    bool connected = &a == &b || a.center == b.center;
    const bool a_electrical = a.spec && a.spec->electrical();
    const bool b_electrical = b.spec && b.spec->electrical();
    connected = connected && a_electrical == b_electrical;
    // The two ports must look into each other, compared over full turns: 0 against 180 gives -180,
    // which equals 180 modulo 360.
    connected = connected && equal_modulo(a.input_direction - 180.0, b.input_direction, 360.0);
    if (connected) {
        bool match = false;
        // Two ports without specs match, while one with and one without do not.
        if (!a.spec || !b.spec) {
            match = !a.spec && !b.spec;
        } else {
            // Ports of opposite inversion, or with a symmetric spec, compare profiles as they
            // stand. With equal inversion the second profile is turned over first, which a
            // symmetric spec also tries if the plain comparison failed.
            if (a.inverted != b.inverted || a.spec->symmetric()) match = a.spec->profile_matches(*b.spec);
            if (!match && a.inverted == b.inverted) match = a.spec->profile_matches(b.spec->inverted());
        }
        connected = match;
    }
    if (connected) return true;
    TextStream out;
    out << "Ports at " << times_user_unit_point_text(a.center) << " and " << times_user_unit_point_text(b.center)
        << " are not connected.";
    error.error(out.str());
    return false;
}

namespace {

// The piece that joins `from` to `to`: none when they already meet, else a straight or an S bend
// from the builder's factories, placed at `from` and tested against `to`.
bool place_link(const RouteBuilder& builder, const Port& from, const Port& to, ErrorHandler& error,
                std::shared_ptr<Reference>& placed_piece) {
    // Cleared first and set again only after the last check, so a true result with no piece means
    // that the ports already meet, and a failure hands out nothing.
    placed_piece.reset();
    const std::optional<FacingOffset> gap = facing_port_offset(from, to);
    const auto describe = [&](TextStream& out) {
        out << "Ports at " << times_user_unit_point_text(from.center) << "(" << from.input_direction << "°)"
            << " and " << times_user_unit_point_text(to.center) << "(" << to.input_direction << "°)";
    };
    if (!gap) {
        TextStream out;
        describe(out);
        out << " have non-supported input directions for direct connection.";
        error.error(out.str());
        return false;
    }
    // No piece is made for a gap without length. If there is still a sideways offset the centres
    // differ, and ports_connected reports the pair.
    if (gap->longitudinal == 0) return ports_connected(from, to, error);
    std::shared_ptr<Component> section;
    if (gap->lateral == 0) {
        if (!builder.straight_factory) {
            error.error("Straight route section requires a straight factory.");
            return false;
        }
        const IntVec2 displacement{to.center[0] - from.center[0], to.center[1] - from.center[1]};
        section = builder.straight_factory(displacement, to.spec, error);
    } else {
        if (gap->longitudinal < 0) {
            TextStream out;
            describe(out);
            out << " cannot be connected.";
            error.error(out.str());
            return false;
        }
        if (!builder.s_bend_factory) {
            error.error("S-bend route section requires an S-bend factory.");
            return false;
        }
        section = builder.s_bend_factory(gap->longitudinal, gap->lateral, from.spec, error);
    }
    if (!section) return false;
    const auto two_ports_message = [&]() {
        error.error("Straight and S bends must have 2 ports for routing. Component '" + section->name + "' has " +
                    std::to_string(uint64_t(section->ports.size())) + ".");
        return false;
    };
    if (section->ports.size() != 2) return two_ports_message();
    // The names are taken in the order of the port map: whichever comes first is attached to
    // `from`, and the other has to reach `to`. The factories therefore need no agreed port names.
    const std::string& first_name = section->ports.begin()->first;
    const std::string& second_name = std::next(section->ports.begin())->first;
    auto reference = std::make_shared<Reference>(section);
    if (!reference->connect(first_name, from, 0, error) || error.failed()) return false;
    const std::optional<Port> placed = first_placed_port(*reference, second_name, error);
    if (error.failed()) return false;
    if (!placed) return two_ports_message();
    // Attaching the first port fixes the whole placement, so this is where a piece of the wrong
    // length, offset or profile shows up.
    if (!ports_connected(*placed, to, error)) return false;
    placed_piece = std::move(reference);
    return true;
}

// Walks a route's sections as `build_route` does and hands what it places to the sink, in the
// order the built segments hold it: `begin_segment(number)` for each new segment,
// `add_piece(reference)` for each section or link piece of the current segment, and
// `add_port(port)` for each port whose reverse goes to the current segment.
template <class Sink>
bool walk_route(const RouteBuilder& builder, const OpticalRouterResult& result, const SectionPortNames& names,
                ErrorHandler& error, Sink& sink) {
    // Requires the checks of route_can_be_walked, since both end ports are dereferenced at once.
    // The sink receives pieces while the walk is under way, so after a failure it holds what was
    // placed up to that point.
    const std::vector<RouteSection>& sections = result.sections;
    const Port& source = *result.source_port;
    const Port& goal = *result.target_port;
    // A route without crossings starts at -1 and one with crossings at 0, and both give the bare
    // segment name. With key 7 and two crossings the segments are "route_auto_7", "route_auto_7_1"
    // and "route_auto_7_2".
    int64_t counter = result.num_crossings >= 1 ? 0 : -1;
    bool segment = false;
    std::optional<Port> current;
    std::shared_ptr<Reference> piece;
    const auto link = [&](const Port& from, const Port& to) {
        if (!place_link(builder, from, to, error, piece)) return false;
        if (piece) sink.add_piece(std::move(piece));
        return true;
    };
    // The named port of a placed section, reported when the section's component lacks it.
    const auto named_port = [&](const RouteSection& section, size_t index) -> std::optional<Port> {
        std::optional<Port> port = section_port_by_name(section, names[index]);
        if (!port) report_missing_section_port(section, names[index], error);
        return port;
    };

    for (size_t i = 0; i < sections.size(); ++i) {
        const RouteSection& section = sections[i];
        if ((section.kind == PathEventKind::end) && !section.reference) {
            error.error("Invalid route: missing end marker.");
            return false;
        }
        switch (section.kind) {
            case PathEventKind::end: {
                Port p = marker_port(section, section.reference->rotation, result.source_port);
                // The first end marker opens the route and the second closes it, told apart by
                // this flag rather than by position. `current` is set together with it, which is
                // why the other cases may dereference `current` once the flag is true.
                if (!segment) {
                    segment = true;
                    sink.begin_segment(counter);
                    sink.add_port(source);
                    if (!link(source, p)) return false;
                    // A marker is a single point passed straight through: its port first faces the
                    // piece arriving, then is turned by half a circle to serve as the exit towards
                    // the next one. This matches the direction route_start_port gives.
                    p.input_direction += 180.0;
                    current = std::move(p);
                    break;
                }
                if (!link(*current, p)) return false;
                p.input_direction += 180.0;
                const bool linked = link(p, goal);
                if (linked) sink.add_port(goal);
                return linked;
            }
            case PathEventKind::bend90:
            case PathEventKind::bend45:
            case PathEventKind::s_bend: {
                if (!segment) break;
                size_t entry = 0, exit = 0;
                // The result can be ignored because these three kinds have names for every
                // direction.
                section_name_indices(section.kind, current->input_direction, entry, exit);
                const std::optional<Port> e = named_port(section, entry);
                if (!e) return false;
                // The section goes to the sink before the link that leads up to it, so the segment
                // holds the bend first and its joining piece second. A tape keeps that order too.
                sink.add_section(i, section.reference);
                if (!link(*current, *e)) return false;
                std::optional<Port> x = named_port(section, exit);
                if (!x) return false;
                current = std::move(x);
                break;
            }
            case PathEventKind::crossing: {
                if (!segment) break;
                bool exact = false;
                const int32_t d = round_direction(current->input_direction, exact);
                size_t entry = 0, exit = 0;
                if (!exact || !crossing_port_names(d, entry, exit)) {
                    error.error("Invalid connection to crossing.");
                    return false;
                }
                const std::optional<Port> e = named_port(section, entry);
                if (!e) return false;
                // The link still belongs to the segment that ends here, so it has to be placed
                // before the next segment begins. The crossing itself is not handed to the sink:
                // two nets share it, and add_routes puts it into the target.
                if (!link(*current, *e)) return false;
                sink.add_port(*e);
                std::optional<Port> x = named_port(section, exit);
                if (!x) return false;
                ++counter;
                sink.begin_segment(counter);
                sink.add_port(*x);
                current = std::move(x);
                break;
            }
        }
        if (i + 1 == sections.size()) {
            error.error("Route reconstruction did not reach goal.");
            return false;
        }
    }
    error.error("Route reconstruction did not reach goal.");
    return false;
}

// The first two checks of `build_route`, reported as it reports them.
bool route_can_be_walked(const OpticalRouterResult& result, ErrorHandler& error) {
    return route_ends_present(result, "Invalid route: must have at least 2 sections.",
                              "Invalid route: missing endpoint ports.", error);
}

// Builds the walk into segment components referenced from the target.
struct SegmentMaker {
    const RouteBuilder& builder;
    Component& target;
    uint64_t key;
    // The segment being filled, set by begin_segment, which must come before the other calls. The
    // target's reference shares it, so pieces and ports added later appear in the target as well.
    std::shared_ptr<Component> segment;

    void begin_segment(int64_t number, size_t pieces = 0) {
        segment = std::make_shared<Component>(route_segment_name(key, number), target.technology);
        segment->references.reserve(pieces);
        target.references.push_back(std::make_shared<Reference>(segment));
        if (builder.inner_model) segment->new_model_name(builder.inner_model, true, false);
    }
    void add_section(size_t, std::shared_ptr<Reference> piece) { add_piece(std::move(piece)); }
    void add_piece(std::shared_ptr<Reference> piece) { segment->references.push_back(std::move(piece)); }
    // The walk passes ports of the neighbours: devices and crossings. The segment's own port faces
    // the other way, hence the reversal.
    void add_port(const Port& port) { segment->new_port_name(port.reversed()); }
};

// Keeps the walk's pieces in order, and with a tape the whole walk; nothing is made.
struct PieceList {
    // Receives sections and link pieces alike, in the order a segment would hold them, without any
    // split at crossings.
    std::vector<std::shared_ptr<Reference>>& pieces;
    RouteTape* tape;

    void begin_segment(int64_t number) {
        if (tape) tape->entries.push_back({RouteTape::Step::segment, number, nullptr});
    }
    void add_section(size_t index, std::shared_ptr<Reference> piece) {
        // Records the index instead of the reference, so a replay fetches the piece from the
        // result's sections. These must keep their order between recording and replay.
        if (tape) tape->entries.push_back({RouteTape::Step::section, int64_t(index), nullptr});
        pieces.push_back(std::move(piece));
    }
    void add_piece(std::shared_ptr<Reference> piece) {
        if (tape) tape->entries.push_back({RouteTape::Step::piece, 0, piece});
        pieces.push_back(std::move(piece));
    }
    void add_port(const Port& port) {
        if (!tape) return;
        // The number is the position the port is about to take in the tape's port list, so the
        // entry has to be written before the port is appended.
        tape->entries.push_back({RouteTape::Step::port, int64_t(tape->ports.size()), nullptr});
        tape->ports.push_back(port);
    }
};

}  // namespace

// Adds nothing, yet succeeds, when the two ports already meet.
bool RouteBuilder::link_ports(Component& segment, const Port& from, const Port& to, ErrorHandler& error) const {
    std::shared_ptr<Reference> piece;
    if (!place_link(*this, from, to, error, piece)) return false;
    if (piece) segment.references.push_back(std::move(piece));
    return true;
}

// The end ports are added before the walk starts, and segments as it proceeds, so a failed walk
// leaves both in the target. Without `counts` the target's ports are counted anew here; callers
// building several routes pass one shared set.
bool RouteBuilder::build_route(Component& target, const OpticalRouterResult& result, const SectionPortNames& names,
                               ErrorHandler& error, PortCounts* counts) const {
    if (!route_can_be_walked(result, error)) return false;
    PortCounts own_counts;
    if (!counts) {
        own_counts = target.port_counts();
        counts = &own_counts;
    }
    target.new_port_name(result.source_port->reversed(), *counts);
    target.new_port_name(result.target_port->reversed(), *counts);
    SegmentMaker maker{*this, target, result.net_key, nullptr};
    return walk_route(*this, result, names, error, maker);
}

// Repeats the sink calls of a recorded walk in their order, so it gives the same segments as
// build_route without calling the factories. Nothing is checked: the result must have both end
// ports and the sections the tape was recorded from.
void RouteBuilder::build_route_from_tape(Component& target, const OpticalRouterResult& result, const RouteTape& tape,
                                         PortCounts& counts) const {
    target.new_port_name(result.source_port->reversed(), counts);
    target.new_port_name(result.target_port->reversed(), counts);
    SegmentMaker maker{*this, target, result.net_key, nullptr};
    const auto end = tape.entries.end();
    for (auto at = tape.entries.begin(); at != end; ++at) {
        const RouteTape::Entry& entry = *at;
        switch (entry.step) {
            case RouteTape::Step::segment: {
                // The segment's pieces are the entries up to the next segment that place one.
                size_t pieces = 0;
                for (auto next = at + 1; next != end && next->step != RouteTape::Step::segment; ++next)
                    pieces += next->step == RouteTape::Step::section || next->step == RouteTape::Step::piece;
                maker.begin_segment(entry.number, pieces);
                break;
            }
            case RouteTape::Step::section: maker.add_piece(result.sections[size_t(entry.number)].reference); break;
            case RouteTape::Step::piece: maker.add_piece(entry.piece); break;
            case RouteTape::Step::port: maker.add_port(tape.ports[size_t(entry.number)]); break;
        }
    }
}

// Makes the same walk as build_route but leaves the target alone. The output list and the tape are
// emptied first, even when the route is then refused.
bool RouteBuilder::route_pieces(const OpticalRouterResult& result, const SectionPortNames& names, ErrorHandler& error,
                                std::vector<std::shared_ptr<Reference>>& pieces, RouteTape* tape) const {
    pieces.clear();
    if (tape) tape->clear();
    if (!route_can_be_walked(result, error)) return false;
    // Room for the whole walk at once: a link before each section after the first and one after
    // the last, and each section between the ends that is not a crossing.
    const size_t n = result.sections.size();
    const size_t crossings =
        size_t(std::count_if(result.sections.begin(), result.sections.end(),
                             [](const RouteSection& s) { return s.kind == PathEventKind::crossing; }));
    // Cannot go below zero, because the two end markers are neither crossings nor inner sections.
    // For end, bend, crossing, bend, end, n is 5: 6 possible links and 2 bends make 8 pieces.
    const size_t most_pieces = n + 1 + (n - 2 - crossings);
    pieces.reserve(most_pieces);
    // The same example adds 2 segments, 2 end ports and 2 crossing ports, which is 6 entries, and
    // stores 4 ports.
    if (tape) {
        // Besides the pieces: the segments, the two end ports and two ports at each crossing.
        tape->entries.reserve(most_pieces + 3 * crossings + 3);
        tape->ports.reserve(2 * crossings + 2);
    }
    PieceList list{pieces, tape};
    return walk_route(*this, result, names, error, list);
}

// A search records a crossing in the route of the crossing net alone, keyed by the net it crosses;
// this adds it to the crossed net's sections too. Collecting is finished before inserting starts,
// since inserted sections are crossings themselves. A second run over the same results would
// collect those again. A crossed net without a successful result is passed over silently.
bool insert_route_crossings(std::vector<OpticalRouterResult>& results, const SectionPortNames& names,
                            ErrorHandler& error) {
    std::unordered_map<uint64_t, std::vector<std::shared_ptr<Reference>>> crossings;
    for (const OpticalRouterResult& result : results) {
        if (!result.success || result.num_crossings == 0) continue;
        for (const RouteSection& section : result.sections) {
            if (section.kind == PathEventKind::crossing) crossings[uint64_t(section.key)].push_back(section.reference);
        }
    }
    if (crossings.empty()) return true;
    for (OpticalRouterResult& result : results) {
        if (!result.success) continue;
        const auto found = crossings.find(result.net_key);
        if (found == crossings.end()) continue;
        for (const std::shared_ptr<Reference>& crossing : found->second) {
            // The same reference is reused rather than copied, which lets add_routes recognize the
            // crossing by its address and place it once.
            const RouteSection placed{crossing, PathEventKind::crossing, int64_t(result.net_key)};
            const std::optional<Port> bottom = section_port_by_name(placed, names[crossing_bottom]);
            if (!bottom) {
                report_missing_section_port(placed, names[crossing_bottom], error);
                return false;
            }
            const std::optional<Port> left = section_port_by_name(placed, names[crossing_left]);
            if (!left) {
                report_missing_section_port(placed, names[crossing_left], error);
                return false;
            }
            // The centre is where the vertical line through the bottom port meets the horizontal
            // line through the left port: bottom (500, 400) and left (400, 500) give (500, 500).
            const int64_t cx = bottom->center[0], cy = left->center[1];
            const auto not_found = [&]() {
                TextStream out;
                out << "Could not find successful route crossing " << times_user_unit_point_text(crossing->origin)
                    << ".";
                error.error(out.str());
                return false;
            };
            std::vector<RouteSection>& sections = result.sections;
            if (sections.empty()) return not_found();
            // Starts over for each crossing, because an earlier insertion may have split the gap
            // that the next one falls into.
            Port x = route_start_port(sections[0], result);
            for (size_t q = 1;; ++q) {
                if (q >= sections.size()) return not_found();
                const std::optional<Port> w = route_section_entry_port(sections[q], result, names, x);
                if (!w) {
                    error.error("Invalid route crossing insertion path.");
                    return false;
                }
                const auto strictly_between = [](int64_t v, int64_t a, int64_t b) {
                    return (a < v && v < b) || (b < v && v < a);
                };
                // The centre has to lie on the axis-parallel line from exit to entry and strictly
                // between them. From (0, 500) to (1000, 500) a centre at (500, 500) fits, while
                // one at (0, 500) does not. Gaps on a diagonal are not considered.
                const bool inside =
                    (x.center[0] == w->center[0] && cx == x.center[0] &&
                     strictly_between(cy, x.center[1], w->center[1])) ||
                    (x.center[1] == w->center[1] && cy == x.center[1] &&
                     strictly_between(cx, x.center[0], w->center[0]));
                if (inside) {
                    // Placed before section q, so the crossing splits the gap just examined. The
                    // count must grow with it: a zero count would make add_routes skip the route's
                    // crossings and start the walk's numbering at -1.
                    sections.insert(sections.begin() + std::ptrdiff_t(q), placed);
                    ++result.num_crossings;
                    break;
                }
                if (q + 1 == sections.size()) return not_found();
                std::optional<Port> next = route_section_exit_port(sections[q], names, x);
                if (!next) {
                    error.error("Invalid route crossing insertion path.");
                    return false;
                }
                x = std::move(*next);
            }
        }
    }
    return true;
}

// Both factories are required up front, even if no route turns out to need them. Crossings are
// inserted before the refinement, which thus works on the complete sections of both nets.
void RouteBuilder::add_routes(Component& target, std::vector<OpticalRouterResult>& results,
                              const SectionPortNames& names, ErrorHandler& error, bool refine_now) const {
    if (!straight_factory) {
        error.error("Straight route section requires a straight factory.");
        return;
    }
    if (!s_bend_factory) {
        error.error("S-bend route section requires an S-bend factory.");
        return;
    }
    if (!insert_route_crossings(results, names, error)) return;
    // The refinement's walks over the routes as they end up are built again from their tapes.
    std::vector<std::optional<RouteTape>> tapes;
    if (refine_now && refine) refine_routes(results, names, error, &tapes);
    // Up to this point the target is untouched, though the results may already hold inserted
    // crossings and refined sections.
    if (error.failed() || cancel_requested()) return;
    std::unordered_set<const Reference*> added;
    for (const OpticalRouterResult& result : results) {
        if (!result.success || result.num_crossings == 0) continue;
        for (const RouteSection& section : result.sections) {
            if (section.kind != PathEventKind::crossing || !section.reference) continue;
            // A crossing appears in the sections of both nets it joins, so the set of addresses
            // keeps it from being placed twice.
            if (added.insert(section.reference.get()).second) target.references.push_back(section.reference);
        }
    }
    // Room for one reference per segment of every route built: one, and one after each crossing.
    size_t segments = 0;
    for (const OpticalRouterResult& result : results) {
        if (!result.success || result.sections.size() < 2) continue;
        segments += 1 + size_t(std::count_if(result.sections.begin(), result.sections.end(),
                                             [](const RouteSection& s) { return s.kind == PathEventKind::crossing; }));
    }
    target.references.reserve(target.references.size() + segments);
    // Naming the end ports counts the target's ports once, not once a route.
    PortCounts counts = target.port_counts();
    for (size_t k = 0; k < results.size(); ++k) {
        const OpticalRouterResult& result = results[k];
        if (!result.success || result.sections.size() < 2) continue;
        // A tape refers to sections by index, so the results must not change between the
        // refinement and this replay. Routes without a tape are walked afresh.
        if (k < tapes.size() && tapes[k]) {
            build_route_from_tape(target, result, *tapes[k], counts);
            continue;
        }
        // The first route that fails ends the loop: earlier routes stay in the target and later
        // ones are not built.
        if (!build_route(target, result, names, error, &counts)) return;
    }
}

}  // namespace velt
