// SVG pictures of components and references. Each (component, remaining depth) is drawn once as a
// group with an id and placed by use elements; below the depth limit placements are boxes. Ports,
// terminals, labels, virtual connections and virtual nets are drawn over the geometry.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "base/checked_math.h"
#include "base/text_format.h"
#include "core/config.h"
#include "core/units.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "geometry/svg.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/hierarchy_geometry.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/svg_definitions.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"
#include "technology/technology.h"

namespace velt {

namespace {

using std::numbers::pi;

std::string number(double value) { return format_fixed6(value); }

RealBox svg_user_box(const IntBox& box) {
    return {{times_user_unit(box.min[0]), times_user_unit(box.min[1])},
            {times_user_unit(box.max[0]), times_user_unit(box.max[1])}};
}

// The connection symbol centred on a point in user units.
std::string connection_symbol(double x, double y) {
    return "<g transform=\"translate(" + number(x) + " " + number(y) + ")\"><use href=\"#connection-symbol\" /></g>";
}

// Keeps what an operation run with a handler of its own reported.
void forward_report(const ErrorHandler& from, ErrorHandler& to) {
    for (const std::string& warning : from.warnings) to.warning(warning);
    if (from.failed()) to.error(from.message);
}

// The groups of every entry of the table except (own, own_depth), each drawn as a definition.
// Drawing one may enter new keys; the loop by position reaches them too, so every key is drawn
// exactly once.
std::string draw_definitions(SvgDefinitions& definitions, const Component* own, int64_t own_depth, bool light_page,
                             ErrorHandler& error) {
    std::string text;
    for (size_t position = 0; position < definitions.size(); ++position) {
        const SvgDefinitions::Entry entry = definitions[position];  // a copy: drawing adds entries
        if (entry.component == own && entry.depth == own_depth) continue;
        text += entry.component->to_svg(definitions, false, true, false, config.svg_reference_labels, entry.depth,
                                        light_page, error);
    }
    return text;
}

// One end of a virtual connection placed in the component: centre and the direction it is entered in.
struct ConnectionEnd {
    IntVec2 center;
    double dx = 0.0;
    double dy = 0.0;
};

// The planar port of the end's name as its repetition places it, else the 3D port of that name;
// none when neither exists or the repetition index is out of range. Only the one repetition is
// placed, so ends in large arrays cost no more than ends of single placements.
std::optional<ConnectionEnd> place_end(const VirtualEndpoint& end) {
    const Reference* reference = end.reference.get();
    if (!reference || !reference->component || end.repetition_index >= reference->repetition.count()) {
        return std::nullopt;
    }
    // The index is in range; a port that cannot be placed is drawn where it stands.
    ErrorHandler unused;
    const IntVec2 t = saturating_add(reference->origin, reference->repetition.offset(end.repetition_index, unused));
    const Component& component = *reference->component;
    auto port = component.ports.find(end.port);
    if (port != component.ports.end() && port->second) {
        const Port placed =
            port->second->transformed(t[0], t[1], reference->x_reflection, reference->rotation, reference->scaling,
                                      unused);
        const double a = placed.input_direction / 180.0 * pi;
        return ConnectionEnd{placed.center, std::cos(a), std::sin(a)};
    }
    auto port3d = component.ports3d.find(end.port);
    if (port3d != component.ports3d.end() && port3d->second) {
        const Port3D placed = port3d->second->transformed(t[0], t[1], reference->x_reflection, reference->rotation,
                                                          reference->scaling, unused);
        return ConnectionEnd{{placed.center[0], placed.center[1]}, placed.input_vector[0], placed.input_vector[1]};
    }
    return std::nullopt;
}

// A symbol at each end and a curve that leaves each port against its input direction.
void append_virtual_connections(const Component& component, std::string& out) {
    for (const VirtualConnection& connection : component.virtual_connections) {
        const std::optional<ConnectionEnd> first = place_end(connection.first);
        if (!first) continue;
        const std::optional<ConnectionEnd> second = place_end(connection.second);
        if (!second) continue;
        const double x1 = times_user_unit(first->center[0]), y1 = times_user_unit(first->center[1]);
        const double x2 = times_user_unit(second->center[0]), y2 = times_user_unit(second->center[1]);
        out += connection_symbol(x1, y1);
        if (first->center == second->center) continue;
        const double length = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1)) / 6.0;
        out += connection_symbol(x2, y2);
        out += "<path class=\"virtual-connection\" d=\"M " + number(x1) + "," + number(y1) + " C " +
               number(x1 - length * first->dx) + "," + number(y1 - length * first->dy) + " " +
               number(x2 - length * second->dx) + "," + number(y2 - length * second->dy) + " " + number(x2) +
               "," + number(y2) + "\" />";
    }
}

using NetPoint = std::pair<double, double>;  // user units
using NetCluster = std::vector<NetPoint>;

// The conductor island a member's terminal touches, when connectivity extraction found one.
std::optional<uint64_t> island_of(const std::map<SvgNetKey, uint64_t>& islands, const VirtualNetMember& member) {
    auto found = islands.find(SvgNetKey{member.reference.get(), member.repetition_index, member.terminal, member.port});
    if (found == islands.end()) return std::nullopt;
    return found->second;
}

// The structure of the terminal a virtual net member names: a terminal of a placed component
// (of one of its ports when the member names a port), of one of the component's own ports, or
// of the component itself. Null when there is none.
std::shared_ptr<Structure> member_structure(const Component& component, const VirtualNetMember& member,
                                            ErrorHandler& error) {
    // The lookups run with a handler of their own: a placed terminal is not found once a handler
    // holds an error, and earlier errors of the drawing must not hide members.
    ErrorHandler lookup;
    std::shared_ptr<Structure> structure;
    if (member.reference) {
        std::optional<Terminal> terminal =
            member.reference->find_terminal(member.port, member.terminal, member.repetition_index, lookup);
        if (terminal) structure = terminal->structure;
    } else if (!member.port.empty()) {
        auto port = component.ports.find(member.port);
        if (port != component.ports.end() && port->second) {
            std::shared_ptr<Terminal> terminal = port->second->get_terminal(member.terminal, lookup);
            if (terminal) structure = terminal->structure;
        }
    } else {
        auto terminal = component.terminals.find(member.terminal);
        if (terminal != component.terminals.end() && terminal->second) structure = terminal->second->structure;
    }
    forward_report(lookup, error);
    return structure;
}

double distance(const NetPoint& a, const NetPoint& b) {
    const double dx = b.first - a.first, dy = b.second - a.second;
    return std::sqrt(dx * dx + dy * dy);
}

// Path data of the minimum spanning tree over the clusters (at least two), grown from the cluster
// that holds the smallest point: each segment joins the closest pair of points between the part
// already joined and the cluster joined next.
std::string spanning_tree_path(std::vector<NetCluster> clusters) {
    for (NetCluster& cluster : clusters) std::sort(cluster.begin(), cluster.end());
    std::sort(clusters.begin(), clusters.end());
    const size_t n = clusters.size();
    std::vector<bool> joined(n, false);
    std::vector<double> best(n, std::numeric_limits<double>::infinity());
    std::vector<std::pair<NetPoint, NetPoint>> best_pair(n);
    auto examine = [&](size_t k) {
        for (const NetPoint& p : clusters[k]) {
            for (size_t j = 0; j < n; ++j) {
                if (joined[j]) continue;
                for (const NetPoint& q : clusters[j]) {
                    const double d = distance(p, q);
                    if (d < best[j]) {
                        best[j] = d;
                        best_pair[j] = {p, q};
                    }
                }
            }
        }
    };
    joined[0] = true;
    examine(0);
    std::string data;
    for (size_t step = 1; step < n; ++step) {
        size_t next = n;
        for (size_t j = 0; j < n; ++j) {
            if (!joined[j] && (next == n || best[j] < best[next])) next = j;
        }
        joined[next] = true;
        const auto& [from, to] = best_pair[next];
        data += step == 1 ? "M " : " M ";
        data += number(from.first) + "," + number(from.second) + " L " + number(to.first) + "," + number(to.second);
        examine(next);
    }
    return data;
}

// A symbol at the centre of every terminal of each virtual net, and a dashed tree joining the
// groups of terminals that are not already joined by a conductor island.
void append_virtual_nets(const Component& component, std::string& out, ErrorHandler& error) {
    if (component.virtual_nets.empty()) return;
    const std::map<SvgNetKey, uint64_t> islands = svg_connectivity(component);
    for (const VirtualNet& net : component.virtual_nets) {
        std::vector<NetCluster> clusters;
        std::vector<std::pair<uint64_t, size_t>> island_clusters;  // island, cluster position
        for (const VirtualNetMember& member : net) {
            const std::shared_ptr<Structure> structure = member_structure(component, member, error);
            if (!structure) continue;
            const IntVec2 middle = box_middle(structure->bounds(error));
            const NetPoint point{times_user_unit(middle[0]), times_user_unit(middle[1])};
            out += connection_symbol(point.first, point.second);
            const std::optional<uint64_t> island = island_of(islands, member);
            if (!island) {
                clusters.push_back({point});
                continue;
            }
            auto known = std::find_if(island_clusters.begin(), island_clusters.end(),
                                      [&](const auto& entry) { return entry.first == *island; });
            if (known != island_clusters.end()) {
                clusters[known->second].push_back(point);
            } else {
                island_clusters.emplace_back(*island, clusters.size());
                clusters.push_back({point});
            }
        }
        if (clusters.size() < 2) continue;
        out += "<path class=\"virtual-connection dashed\" d=\"" + spanning_tree_path(std::move(clusters)) + "\" />";
    }
}

}  // namespace

std::string Component::to_svg(SvgDefinitions& definitions, bool partial, bool definition, bool top_level,
                              bool with_labels, int64_t depth, bool light_page, ErrorHandler& error) {
    int64_t key_depth = -1;
    std::string id;
    if (partial) {
        if (pda_id.empty()) {
            error.error("Missing PDA id for partial SVG in " + name);
            return {};
        }
        id = definitions.enter(this, -1, pda_id);
        // Placed components are named by their PDA ids, to be resolved where partial pictures
        // are assembled.
        for (const auto& reference : references) {
            if (!reference || !reference->component || reference->component->pda_id.empty()) continue;
            definitions.enter(reference->component.get(), -1, reference->component->pda_id);
        }
    } else {
        key_depth = depth < 0 ? -1 : depth;
        id = definitions.enter(this, key_depth);
    }

    std::string group = "<g id=\"" + escape_xml(id) + "\"";
    if (!name.empty()) group += " data-name=\"" + escape_xml(name) + "\"";
    group += ">";
    const int64_t reference_depth = partial ? -1 : depth;
    for (const auto& reference : references) {
        if (reference) group += reference->to_svg(definitions, true, reference_depth, error);
    }
    // Layer keys are ordered by layer, then datatype.
    for (const auto& [layer, list] : structures) {
        const std::string css_class = "layer_" + std::to_string(layer.layer) + "_" + std::to_string(layer.datatype);
        for (const auto& structure : list) {
            if (structure) group += structure->to_svg(css_class, true, error);
        }
    }
    for (const auto& [port_name, port] : ports) {
        if (port) group += port->to_svg(port_name, top_level);
    }
    for (const auto& [port_name, port] : ports3d) {
        if (port) group += port->to_svg(port_name, top_level);
    }
    for (const auto& [terminal_name, terminal] : terminals) {
        if (terminal) group += terminal->to_svg(true, terminal_name, top_level, error);
    }
    if (with_labels && (partial || config.svg_labels)) {
        for (const auto& [layer, list] : labels) {
            for (const auto& label : list) {
                if (label) group += label->to_svg(layer, true);
            }
        }
    }
    if (partial || config.svg_virtual_connections) {
        append_virtual_connections(*this, group);
        append_virtual_nets(*this, group, error);
    }
    group += "</g>";
    if (definition) return group;

    const RealBox bounds = svg_user_box(compute_bounds(*this, top_level, true, error));
    std::string styles;
    std::string extra_definitions;
    if (technology) {
        styles = technology->svg_layer_styles(light_page);
        extra_definitions = technology->svg_fill_patterns(bounds, light_page, 2.0);
    }
    // A partial picture defines nothing: its placed components are named by their PDA ids.
    if (!partial) extra_definitions += draw_definitions(definitions, this, key_depth, light_page, error);
    return svg_document(group, bounds, styles, extra_definitions, 2.0);
}

std::string Reference::to_svg(SvgDefinitions& definitions, bool partial, int64_t depth, ErrorHandler& error) {
    if (!component || repetition.count() == 0) return {};
    std::string text;
    if (depth != 0) {
        const int64_t child_depth = depth < 1 ? -1 : depth - 1;
        const std::string id = escape_xml(definitions.enter(component.get(), child_depth));
        std::string suffix;
        if (rotation != 0) suffix += " rotate(" + number(rotation) + ")";
        if (x_reflection) suffix += " scale(1 -1)";
        if (scaling != 1) suffix += " scale(" + number(scaling) + ")";
        suffix += "\" href=\"#" + id + "\" />";
        for (const IntVec2& offset : repetition.offsets()) {
            const IntVec2 t = saturating_add(offset, origin);
            text += "<use transform=\"translate(" + number(to_user(t[0])) + " " + number(to_user(t[1])) + ")" + suffix;
        }
    } else {
        // Each repetition measured on this reference is the box of its single placement; the
        // caches keep the placed component's box for every repetition.
        BoundsCache bounds_cache;
        HullCache hull_cache;
        const uint64_t count = repetition.count();
        for (uint64_t index = 0; index < count; ++index) {
            const IntBox box = bounds(true, nullptr, int64_t(index), bounds_cache, hull_cache, error);
            text += "<rect class=\"reference\" x=\"" + number(times_user_unit(box.min[0])) + "\" y=\"" +
                    number(times_user_unit(box.min[1])) + "\" width=\"" +
                    number(times_user_unit(saturating_sub(box.max[0], box.min[0]))) + "\" height=\"" +
                    number(times_user_unit(saturating_sub(box.max[1], box.min[1]))) + "\" />";
            if (config.svg_reference_names) {
                const IntVec2 middle = box_middle(box);
                text += svg_name_text("text-anchor=\"middle\" dominant-baseline=\"central\"",
                                      number(times_user_unit(middle[0])), number(-times_user_unit(middle[1])),
                                      component->name);
            }
        }
    }
    if (partial) return text;

    std::string extra_definitions = draw_definitions(definitions, nullptr, -1, false, error);
    BoundsCache bounds_cache;
    HullCache hull_cache;
    const RealBox page = svg_user_box(bounds(true, nullptr, -1, bounds_cache, hull_cache, error));
    std::string styles;
    if (component->technology) {
        styles = component->technology->svg_layer_styles(false);
        extra_definitions += component->technology->svg_fill_patterns(page, false, 1.0);
    }
    return svg_document(text, page, styles, extra_definitions, 1.0);
}

}  // namespace velt
