/*
 * Prepares the data an electrical router works from and answers its legality and cost questions.
 * Construction validates the via definitions, then scans neighbouring obstacles for channels that
 * hold exactly one wire and stores a sorted centre line for each. Tracks are filtered by ownership
 * and an optional bundle mask, and priced from blocker and use counters. Clearance questions go
 * from a cheap box lookup to polygon tests, ending with one that takes the router's own metal into
 * account. The mask is built from those same clearance tests, so it reflects the tracks and own
 * metal present when it was set.
 */
#include "routing/electrical/electrical_router.h"

#include <algorithm>
#include <cmath>

#include "geometry/polygon_boolean.h"
#include "geometry/polygon_intersection.h"
#include "geometry/polygon_offset.h"
#include "routing/electrical/route_geometry.h"

namespace velt {

namespace {

// The first failing via definition's message, or nothing.
const char* via_failure(const std::vector<ViaDefinition>& vias) {
    for (const ViaDefinition& via : vias) {
        if (via.fx < 0 || via.fy < 0) return "Via footprint may not be negative.";
        // Joined layers must be a subset of metal layers: joined 6 with metal 2 leaves bit 4 and
        // is rejected.
        if ((via.joined_layers & ~via.metal_layers) != 0) return "A via's metal layers must include the layers it joins.";
    }
    return nullptr;
}

}  // namespace

ElectricalRouter::ElectricalRouter(const RoutingMesh& mesh_, std::vector<ViaDefinition> vias_, bool diagonal_,
                                   ErrorHandler& error)
    : mesh(mesh_), vias(std::move(vias_)), diagonal(diagonal_) {
    // A bad via is reported and construction stops here, leaving the channel lines unbuilt.
    if (const char* failure = via_failure(vias)) {
        error.error(failure);
        return;
    }
    build_channel_lines();
}

void ElectricalRouter::build_channel_lines() {
    channel_lines.clear();
    const int64_t g = routing_grid();
    for (size_t layer = 0; layer < mesh.rules.size() && layer < mesh.obstacle_boxes.size(); ++layer) {
        const RoutingRule& rule = mesh.rules[layer];
        const std::vector<IntBox>& boxes = mesh.obstacle_boxes[layer];
        if (rule.width == 0 || boxes.empty()) continue;
        // A channel must be at least gap wide for one wire and gap + pitch for two. With width 4
        // and spacing 3, pitch is 7 and gap 10, so widths 10 to 16 hold exactly one wire.
        const int64_t s = rule.spacing, pitch = rule.width + s, gap = rule.width + 2 * s;
        for (const IntBox& grown : boxes) {
            // The stored boxes already include the spacing; shrinking by it gives the bare extents
            // that gap is measured between.
            const IntBox a = grown.grown(-s);
            // Looking only upward and rightward finds a facing pair from its lower or left box,
            // not once from each side.
            for (int k = 0; k < 2; ++k) {
                const bool upward = k == 0;
                const int64_t m = upward ? a.max[1] : a.max[0];
                const IntBox probe = upward ? IntBox{a.min[0], m, a.max[0], m + gap + pitch}
                                             : IntBox{m, a.min[1], m + gap + pitch, a.max[1]};
                mesh.visit_boxes(layer, probe, [&](size_t j) {
                    const IntBox b = boxes[j].grown(-s);
                    const int64_t r = upward ? b.min[1] : b.min[0];
                    const int64_t low = upward ? std::max(a.min[0], b.min[0]) : std::max(a.min[1], b.min[1]);
                    const int64_t high = upward ? std::min(a.max[0], b.max[0]) : std::min(a.max[1], b.max[1]);
                    const int64_t across = r - m;
                    // The overlap must have positive length, so boxes that meet only at a corner
                    // make no channel.
                    if (gap <= across && across < gap + pitch && low < high) {
                        const double middle = double(m + across / 2);
                        // Floor rounds towards negative infinity, so negative coordinates snap the
                        // same way as positive ones: with grid 5, a middle of 17 becomes 15 and
                        // -17 becomes -20.
                        const int64_t coordinate =
                            g > 0 ? int64_t(double(g) * std::floor(middle / double(g))) : m + across / 2;
                        ChannelLine line;
                        line.layer = layer;
                        line.kind = upward ? TrackKind::horizontal : TrackKind::vertical;
                        line.coordinate = coordinate;
                        if (upward) {
                            line.x0 = low - 3 * pitch;
                            line.y0 = m;
                            line.x1 = high + 3 * pitch;
                            line.y1 = r;
                        } else {
                            line.x0 = m;
                            line.y0 = low - 3 * pitch;
                            line.x1 = r;
                            line.y1 = high + 3 * pitch;
                        }
                        channel_lines.push_back(line);
                    }
                    return false;
                });
            }
        }
    }
    // The stable sort keeps lines that compare equal in discovery order, so the result is
    // repeatable for the same mesh.
    std::stable_sort(channel_lines.begin(), channel_lines.end(), channel_line_before);
}

// An empty mask restricts nothing, but a non-empty one rejects tracks beyond its end. Missing
// owner data leaves a track free, while a single owner outside the current group rules it out.
bool ElectricalRouter::track_usable(size_t track) const {
    if (!bundle_mask.empty() && (track >= bundle_mask.size() || !bundle_mask[track])) return false;
    if (!track_owners.empty() && track < track_owners.size())
        for (uint32_t owner : track_owners[track])
            if (int64_t(owner) != current_group) return false;
    return true;
}

namespace {

// a * b in 32-bit two's-complement arithmetic.
int32_t product32(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }
// Unsigned addition makes overflow wrap instead of being undefined: 2147483647 + 1 gives
// -2147483648.
int32_t sum32(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

// Counters that are empty or too short read as zero.
int32_t counter_at(const std::vector<int32_t>& counters, size_t track) {
    return track < counters.size() ? counters[track] : 0;
}

}  // namespace

// Weights wrap in 32 bits and are widened only when multiplied by the width. With width 10, one
// foreign blocker, pass factor 3, three uses and one base count, the cost is 40 + 90 + 20 = 150.
int64_t ElectricalRouter::track_cost(size_t track) const {
    const int64_t w = mesh.rules[size_t(tracks[track].layer)].width;
    int32_t n = 0;
    if (track < track_blockers.size())
        for (uint32_t blocker : track_blockers[track])
            if (int64_t(blocker) != current_group) ++n;
    const int32_t blocked = product32(4, n);
    const int32_t used = product32(
        pass_factor, sum32(counter_at(use_count, track), counter_at(cross_use_count, track)));
    const int32_t base = product32(2, sum32(counter_at(base_count, track), counter_at(base_cross_count, track)));
    return int64_t(blocked) * w + int64_t(used) * w + int64_t(base) * w;
}

bool ElectricalRouter::box_clear(const IntBox& box, size_t layer) const {
    if (layer >= mesh.rules.size()) return false;
    const std::vector<size_t> found = mesh.obstacles_meeting(layer, box);
    if (found.empty()) return true;
    // Growing by one less than the spacing accepts an obstacle at exactly the legal distance: with
    // spacing 3, the box grows by 2 and a gap of 1 remains.
    const IntBox quick = box.grown(mesh.rules[layer].spacing - 1);
    // A box without area after growing makes no usable rectangle, so it goes straight to the exact
    // test.
    if (quick.min[0] < quick.max[0] && quick.min[1] < quick.max[1]) {
        const Polygon rectangle = box_polygon(quick);
        bool hit = false;
        for (size_t j : found)
            if (intersects(rectangle, mesh.obstacles[layer][j])) {
                hit = true;
                break;
            }
        if (!hit) return true;
    }
    return box_clear_exact(box, layer);
}

bool ElectricalRouter::box_clear_exact(const IntBox& box, size_t layer) const {
    if (layer >= own_metal.size() || layer >= mesh.rules.size()) return false;
    std::vector<Polygon> covering;
    for (size_t i = 0; i < own_metal[layer].size(); ++i)
        if (overlaps_strictly(own_metal_boxes[layer][i], box)) covering.push_back(own_metal[layer][i]);
    // With no own metal over the box, nothing can excuse the conflict already found by the caller.
    if (covering.empty()) return false;
    ErrorHandler ignored;
    const std::vector<Polygon> left = boolean({box_polygon(box)}, covering, 2);
    const std::vector<Polygon> grown = offset(left, mesh.rules[layer].spacing - 1, false, ignored);
    // Only the pieces remaining after the boolean have to keep their distance. If none remain, the
    // loop has nothing to test and the box is clear.
    for (const Polygon& polygon : grown) {
        const IntBox b = bounds_of_points(polygon.vertices);
        const std::vector<size_t> found = mesh.obstacles_meeting(layer, b);
        if (found.empty()) continue;
        const Polygon query = snapped_polygon(polygon);
        for (size_t j : found)
            if (intersects(query, mesh.obstacles[layer][j])) return false;
    }
    return true;
}

bool ElectricalRouter::via_clear(int64_t x, int64_t y, const ViaDefinition& via) const {
    const IntBox footprint = box_around(x, y, via.fx, via.fy);
    // Bit n of metal_layers selects layer n, so 6 tests layers 1 and 2. The limit of 32 keeps the
    // shift within the mask's width.
    for (size_t layer = 0; layer < mesh.rules.size() && layer < 32; ++layer)
        if ((via.metal_layers >> layer) & 1u)
            if (!box_clear(footprint, layer)) return false;
    return true;
}

void ElectricalRouter::set_bundle_mask(int32_t a) {
    bundle_mask.clear();
    // Below 1 the mask stays empty, which track_usable reads as no restriction.
    if (a < 1) return;
    bundle_mask.assign(tracks.size(), false);
    const int64_t g = routing_grid();
    for (size_t t = 0; t < tracks.size(); ++t) {
        const RoutingTrack& track = tracks[t];
        const RoutingRule& rule = mesh.rules[size_t(track.layer)];
        const int64_t w = rule.width, s = rule.spacing;
        bool clear;
        if (track.kind == TrackKind::horizontal || track.kind == TrackKind::vertical) {
            // Reaches the outer edge of the a-th neighbouring wire on either side. With a = 1,
            // width 4 and spacing 3, the neighbour's centre lies 7 away and its edge at r = 9.
            const int64_t r = int64_t(a) * (w + s) + w / 2, c = track.coordinate;
            clear = track.kind == TrackKind::horizontal ? box_clear({track.x0, c - r, track.x1, c + r}, size_t(track.layer))
                                                        : box_clear({c - r, track.y0, c + r, track.y1}, size_t(track.layer));
        } else {
            // Rounding up happens before multiplying by a, so the allowance never falls short as
            // the bundle grows. With width 4, spacing 3 and grid 1, 9 * 0.707 rounds up to 7,
            // giving 14 for a = 1.
            const int64_t extra = 2 * int64_t(a) * int64_t(std::ceil(double(w + s + 2 * g) * sqrt2 * 0.5));
            clear = mesh.diagonal_clear(track, extra);
        }
        bundle_mask[t] = clear;
    }
}

}  // namespace velt
