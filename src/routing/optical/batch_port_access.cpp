// Port access of the batch router: routing ports spread in front of crowded devices, their
// corridors and approach cells, and the routing order of the nets.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "base/text_format.h"
#include "core/config.h"
#include "core/units.h"
#include "geometry/point_text.h"
#include "geometry/shape_support.h"
#include "geometry/polygon.h"
#include "routing/optical/batch_router.h"

namespace velt {

namespace {

// One port of a device instance facing one side.
struct AccessEntry {
    ReferencePort reference_port;
    IntVec2 port_center{};
    Port port;
};

// A device instance carrying net ends: its ports by side and the box they and it cover.
struct AccessInstance {
    std::shared_ptr<Reference> reference;
    uint64_t repetition_index = 0;
    std::map<int32_t, std::vector<AccessEntry>> sides;
    IntBox box = IntBox::empty();
};

// The length an S bend of bend size r needs for a lateral shift m, in whole global grid steps.
int64_t s_bend_length(int64_t r, int64_t m) {
    if (m == 0) return 0;
    if (m == 2 * r) return 2 * r;
    const int64_t step = std::max<int64_t>(config.grid, 1);
    const double bare = std::sqrt((4.0 * double(r) - double(m)) * double(m));
    return step * int64_t(std::ceil(bare / double(step)));
}

// The first routing-grid line at or beyond `a0` going outward (sign +1 up, -1 down).
int64_t access_line(const OpticalRouter& router, int64_t a0, int sign) {
    const int64_t g = router.grid_size;
    int64_t a = router.to_dbu(router.to_cell(a0));
    if (sign > 0 && a < a0) a += ((a0 - a) + g - 1) / g * g;
    if (sign < 0 && a > a0) a -= ((a - a0) + g - 1) / g * g;
    return a;
}

std::string congestion_message(const ReferencePort& port, const IntVec2& centre) {
    TextStream out;
    out << "Port congestion avoidance for port " << port.port_name;
    if (port.repetition_index != 0) out << "[" << port.repetition_index << "]";
    out << " at " << times_user_unit_point_text(centre)
        << " requires an offset larger than 2 * radius, which leads to access collisions. Please separate "
           "neighboring ports manually, decrease the collision offset, or increase the routing radius.";
    return out.str();
}

// Spreads the cells of one side's sorted entries at least `step` apart, alternately pushing
// predecessors back and the current port forward, so that a tight row spreads about its middle.
void spread_cells(std::vector<int64_t>& c, int64_t step) {
    bool toggle = false;
    const size_t n = c.size();
    for (size_t i = 1; i < n; ++i) {
        if (c[i] >= c[i - 1] + step) continue;
        if (!toggle && i != n - 1) {
            for (size_t k = i; k >= 1; --k) {
                if (c[k - 1] + step <= c[k]) break;
                c[k - 1] = c[k] - step;
            }
        } else {
            c[i] = c[i - 1] + step;
        }
        toggle = !toggle;
    }
}

// Where a net end sits: 0 for the source, 1 for the target, and the net's position.
struct NetEnd {
    int end = 0;
    size_t position = 0;
};

}  // namespace

bool BatchRouter::prepare_port_access(ErrorHandler& error) {
    if (prepared) {
        if (net_index.size() != nets.size()) rebuild_net_index();
        return true;
    }

    // Net ends by reference port, and the instances they sit on in order of first appearance,
    // so that a run visits them the same way every time.
    std::unordered_map<ReferencePort, NetEnd, ReferencePortHash> lookup;
    std::vector<AccessInstance> instances;
    std::map<std::pair<const Reference*, uint64_t>, size_t> instance_of;
    for (size_t i = 0; i < nets.size(); ++i) {
        for (int end = 0; end < 2; ++end) {
            const ReferencePort& rp = end == 0 ? nets[i].source : nets[i].target;
            lookup.emplace(rp, NetEnd{end, i});
            if (instance_of.emplace(std::make_pair(rp.reference.get(), rp.repetition_index), instances.size()).second)
                instances.push_back(AccessInstance{rp.reference, rp.repetition_index, {}, IntBox::empty()});
        }
    }

    const int64_t g = router.grid_size;
    const int64_t spacing = (g + router.collision_offset - 1) / g + 1;
    const int64_t extent_bend = std::max(router.bend_extent(), g);
    const int64_t extent_crossing = std::max(router.crossing_extent(), g);
    const int64_t r = router.bend_size;

    for (AccessInstance& instance : instances) {
        if (!instance.reference) continue;
        const Reference placed = instance.reference->get_repetition(instance.repetition_index, error);
        if (error.failed()) return false;

        // Ports in name order, so that the box's seed and the entries do not depend on the
        // map's iteration order.
        const std::unordered_map<std::string, std::vector<Port>> all_ports = placed.get_all_ports(error);
        if (error.failed()) return false;
        std::vector<const std::pair<const std::string, std::vector<Port>>*> named;
        for (const auto& entry : all_ports)
            if (!entry.second.empty()) named.push_back(&entry);
        std::sort(named.begin(), named.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        if (!named.empty()) instance.box.unite(named.front()->second.front().center);
        for (const auto* entry : named) {
            const Port& p = entry->second.front();
            bool exact = false;
            const int32_t d = round_direction(p.input_direction + 180.0, exact);
            if (!exact || !is_axis_aligned(d)) continue;
            instance.sides[d].push_back(
                AccessEntry{ReferencePort{instance.reference, entry->first, instance.repetition_index}, p.center, p});
            instance.box.unite(p.center);
        }

        std::vector<Polygon> polygons = router.section_polygons(placed, error);
        if (error.failed()) return false;
        for (Polygon& polygon : polygons) instance.box.unite(polygon.bounds(error));

        // Spreading along each side.
        for (auto& [side, entries] : instance.sides) {
            const int axis = side == 0 || side == 180 ? 1 : 0;
            std::stable_sort(entries.begin(), entries.end(), [axis](const AccessEntry& a, const AccessEntry& b) {
                if (a.port_center[axis] != b.port_center[axis]) return a.port_center[axis] < b.port_center[axis];
                if (a.reference_port.port_name != b.reference_port.port_name)
                    return a.reference_port.port_name < b.reference_port.port_name;
                return a.reference_port.repetition_index < b.reference_port.repetition_index;
            });
            std::vector<int64_t> cells;
            cells.reserve(entries.size());
            for (const AccessEntry& e : entries) cells.push_back(router.to_cell(e.port_center[axis]));
            spread_cells(cells, spacing);
            for (size_t i = 0; i < entries.size(); ++i) {
                IntVec2 point = entries[i].port_center;
                point[axis] = router.to_dbu(cells[i]);
                entries[i].port.set_center(point);
                instance.box.unite(point);
            }
        }

        // Access line and corridors of each side.
        for (auto& [side, entries] : instance.sides) {
            const int lateral = side == 0 || side == 180 ? 1 : 0;
            const int normal = 1 - lateral;
            const int sign = side == 0 || side == 90 ? 1 : -1;
            int64_t m = 0;
            for (const AccessEntry& e : entries) {
                const int64_t shift = std::llabs(e.port.center[lateral] - e.port_center[lateral]);
                if (shift > 2 * r) {
                    auto found = lookup.find(e.reference_port);
                    if (found != lookup.end()) {
                        std::string& message = nets[found->second.position].preparation_message;
                        if (message.empty()) message = congestion_message(e.reference_port, e.port_center);
                    }
                    continue;
                }
                m = std::max(m, shift);
            }
            const int64_t length = s_bend_length(r, m);
            const int64_t a0 = (sign > 0 ? instance.box.max[normal] : instance.box.min[normal]) + sign * length;
            const int64_t line = access_line(router, a0, sign);

            const size_t n = entries.size();
            for (size_t i = 0; i < n; ++i) {
                AccessEntry& e = entries[i];
                IntVec2 centre = e.port.center;
                centre[normal] = line;
                e.port.set_center(centre);
                const int64_t px = e.port.center[0], py = e.port.center[1];
                const int64_t rank = int64_t(std::min(i, n - 1 - i));
                const int64_t corridor_length = rank * extent_crossing + extent_bend + g;
                IntBox corridor{};
                if (side == 0)
                    corridor = {{px + g + 1, py}, {px + corridor_length - 1, py}};
                else if (side == 90)
                    corridor = {{px, py + g + 1}, {px, py + corridor_length - 1}};
                else if (side == 180)
                    corridor = {{px - corridor_length + 1, py}, {px - g - 1, py}};
                else
                    corridor = {{px, py - corridor_length + 1}, {px, py - g - 1}};

                auto found = lookup.find(e.reference_port);
                if (found == lookup.end()) continue;
                Net& net = nets[found->second.position];
                const bool source_end = found->second.end == 0;
                const Port& device_port = source_end ? net.source_port : net.target_port;
                Port reversed(e.port.center, e.port.input_direction + 180.0, device_port.spec, true,
                              !device_port.inverted, 0);
                const Port& link_a = source_end ? net.source_port : reversed;
                const Port& link_b = source_end ? reversed : net.target_port;
                std::vector<Cell>& approach = source_end ? net.source_approach_cells : net.target_approach_cells;
                if (source_end) {
                    net.source_routing_port = e.port;
                    net.source_access_box = instance.box;
                    net.source_corridor = net.prepared_source_corridor = corridor;
                } else {
                    net.target_routing_port = e.port;
                    net.target_access_box = instance.box;
                    net.target_corridor = net.prepared_target_corridor = corridor;
                }
                router.direct_link_cells(link_a, link_b, s_bend_factory, approach);
                // A device port that is its own routing port has no link, but its net still
                // holds the port's cell while it waits, so no other net is laid over it.
                if (approach.empty())
                    if (const std::optional<Cell> cell = router.coincident_port_cell(link_a, link_b))
                        approach.push_back(*cell);
            }
        }
    }

    for (Net& net : nets) {
        net.update_corridor_cells(router);
        net.prepared_source_corridor_cells = net.source_corridor_cells;
        net.prepared_target_corridor_cells = net.target_corridor_cells;
        net.prepared_source_corridor_cell_count = net.source_corridor_cell_count;
        net.prepared_target_corridor_cell_count = net.target_corridor_cell_count;
    }
    rebuild_net_index();
    prepared = true;
    return true;
}

namespace {

// The nets ending on one side of one device instance.
struct NetGroup {
    IntVec2 centroid{};
    double min_distance = std::numeric_limits<double>::max();
    uint64_t min_key = std::numeric_limits<uint64_t>::max();
};

int32_t target_side(const BatchRouter::Net& net) {
    bool exact = false;
    return round_direction(net.target_routing_port.input_direction + 180.0, exact);
}

// Whether net a is routed before net b: groups by their closest source-target pair, then by their
// oldest net; inside a group the target nearest the middle of the group's sources first, then the
// older net.
bool net_order_less(const BatchRouter::Net& a, const NetGroup& ga, const BatchRouter::Net& b, const NetGroup& gb) {
    if (ga.min_distance != gb.min_distance) return ga.min_distance < gb.min_distance;
    if (ga.min_key != gb.min_key) return ga.min_key < gb.min_key;
    auto dist = [&](const BatchRouter::Net& net) {
        const IntVec2& t = net.target_routing_port.center;
        return std::llabs(t[0] - ga.centroid[0]) + std::llabs(t[1] - ga.centroid[1]);
    };
    const int64_t da = dist(a), db = dist(b);
    if (da != db) return da < db;
    return a.key < b.key;
}

}  // namespace

void BatchRouter::prepare(bool net_reorder) {
    if (!net_reorder) {
        std::sort(nets.begin(), nets.end(), [](const Net& a, const Net& b) { return a.key < b.key; });
        rebuild_net_index();
        return;
    }
    ErrorHandler own_error;
    if (!prepare_port_access(own_error)) return;

    using GroupKey = std::tuple<const Reference*, uint64_t, int32_t>;
    std::map<GroupKey, std::vector<size_t>> members;
    for (size_t i = 0; i < nets.size(); ++i)
        members[GroupKey{nets[i].target.reference.get(), nets[i].target.repetition_index, target_side(nets[i])}]
            .push_back(i);
    std::unordered_map<uint64_t, NetGroup> group_of;
    for (const auto& [key, list] : members) {
        NetGroup group;
        __int128 sx = 0, sy = 0;
        for (size_t i : list) {
            const Net& net = nets[i];
            const IntVec2& s = net.source_routing_port.center;
            const IntVec2& t = net.target_routing_port.center;
            sx += s[0];
            sy += s[1];
            const double dx = double(__int128(s[0]) - t[0]), dy = double(__int128(s[1]) - t[1]);
            group.min_distance = std::min(group.min_distance, dx * dx + dy * dy);
            group.min_key = std::min(group.min_key, net.key);
        }
        const __int128 count = __int128(list.size());
        group.centroid = {int64_t(sx / count), int64_t(sy / count)};
        for (size_t i : list) group_of[nets[i].key] = group;
    }
    std::stable_sort(nets.begin(), nets.end(), [&](const Net& a, const Net& b) {
        return net_order_less(a, group_of.at(a.key), b, group_of.at(b.key));
    });
    rebuild_net_index();
}

}  // namespace velt
