/*
 * Relates the metal that nets already have to the routing mesh, so that tracks and junctions are
 * tied to the group of nets whose metal they come near. Nets whose metal meets on one layer are
 * merged into a group, named by its smallest net index. Own polygons are listed per layer with
 * their boxes and groups, and separately grown by the layer's spacing and tested against track
 * outlines and junction footprints. The marking step reads the tracks and the junction arrays, so
 * these must be filled first; group numbers come from net_groups, or the net's own index past its
 * end.
 */
#include <algorithm>

#include "geometry/polygon_intersection.h"
#include "geometry/polygon_offset.h"
#include "routing/electrical/electrical_router.h"

namespace velt {

namespace {

// Whether the grown polygons are exactly their box: one ring without holes, every vertex a
// corner of the box.
bool is_its_box(const std::vector<Polygon>& grown, const IntBox& box) {
    // An offset that yields no polygon also fails here.
    if (grown.size() != 1 || !grown[0].holes.empty()) return false;
    for (const IntVec2& p : grown[0].vertices)
        if ((p[0] != box.min[0] && p[0] != box.max[0]) || (p[1] != box.min[1] && p[1] != box.max[1])) return false;
    return true;
}

}  // namespace

void ElectricalRouter::index_own_metal(const std::vector<ConnectionRequest>& nets) {
    const size_t layers = mesh.rules.size();
    // The three lists of a layer run in parallel: entry i of each describes the same polygon, so
    // they must be filled together.
    own_metal.assign(layers, {});
    own_metal_boxes.assign(layers, {});
    own_metal_groups.assign(layers, {});
    for (size_t n = 0; n < nets.size(); ++n)
        for (const auto& [layer, polygon] : nets[n].own_metal) {
            if (layer >= layers) continue;
            own_metal_boxes[layer].push_back(bounds_of_points(polygon.vertices));
            own_metal[layer].push_back(polygon);
            // A net beyond the end of net_groups is a group of its own: with net_groups empty, net
            // 5 gets group 5.
            own_metal_groups[layer].push_back(n < net_groups.size() ? net_groups[n] : int64_t(n));
        }
}

void ElectricalRouter::mark_own_metal(const std::vector<ConnectionRequest>& nets) {
    const size_t layers = mesh.rules.size();
    const int64_t g = routing_grid();
    track_owners.assign(tracks.size(), {});
    metal_pieces.clear();
    for (size_t n = 0; n < nets.size(); ++n)
        for (const auto& [layer, polygon] : nets[n].own_metal) {
            if (layer >= layers) continue;
            const int64_t s = mesh.rules[layer].spacing;
            ErrorHandler ignored;
            MetalPiece piece;
            piece.group = uint32_t(n < net_groups.size() ? net_groups[n] : int64_t(n));
            piece.layer = layer;
            // Growing the metal by the spacing puts the clearance into the piece, so tracks and
            // junctions are tested below at their bare width.
            piece.polygons = offset({polygon}, s, false, ignored);
            piece.box = bounds_of_points(polygon.vertices).grown(s);
            // The box alone then describes the shape.
            if (is_its_box(piece.polygons, piece.box)) piece.polygons.clear();
            metal_pieces.push_back(std::move(piece));
        }

    // Starts at -1, no owner, which junctions skipped below keep.
    junction_owners.assign(tracks.size(), {});
    for (size_t t = 0; t < tracks.size() && t < junction_tracks.size(); ++t)
        junction_owners[t].assign(junction_tracks[t].size(), -1);

    auto half_width = [&](const RoutingTrack& track) { return mesh.rules[size_t(track.layer)].width / 2; };
    // The farthest that a track's band or a junction's footprint extends from the centre line,
    // over all layers and vias, so one list of near pieces serves both tests.
    int64_t reach = 0;
    for (const RoutingRule& rule : mesh.rules)
        reach = std::max(reach, round_up_to_grid(double(rule.width / 2) * sqrt2, g));
    for (const ViaDefinition& via : vias) reach = std::max(reach, std::max(via.fx, via.fy));

    std::vector<size_t> near;
    for (size_t t = 0; t < tracks.size(); ++t) {
        const RoutingTrack& track = tracks[t];
        const int64_t h = half_width(track);
        near.clear();
        const IntBox reached = track.box().grown(reach);
        // Layers are not compared here, because a junction's footprint can lie on other layers
        // than the track.
        for (size_t p = 0; p < metal_pieces.size(); ++p)
            if (overlaps_strictly(metal_pieces[p].box, reached)) near.push_back(p);

        // Every piece within the track's band lies within the reach: the near pieces hold them all.
        const std::vector<IntVec2> outline = track.outline(h);
        for (size_t p : near) {
            const MetalPiece& piece = metal_pieces[p];
            if (piece.layer != track.layer || !track.band_meets_box(h, piece.box)) continue;
            std::vector<uint32_t>& owners = track_owners[t];
            // One touching piece is enough to list a group, so further pieces of it skip the
            // outline test.
            if (std::find(owners.begin(), owners.end(), piece.group) != owners.end()) continue;
            if (piece.touches(outline)) owners.push_back(piece.group);
        }

        if (t >= junction_tracks.size()) continue;
        for (size_t k = 0; k < junction_tracks[t].size(); ++k) {
            const size_t other = size_t(junction_tracks[t][k]);
            const int64_t via = junction_vias[t][k];
            const RoutingTrack& u = tracks[other];
            // Tracks of the same kind that meet without a via get no owner here.
            if (via == -1 && u.kind == track.kind) continue;
            const IntVec2 q = junction_points[t][k];
            const bool slanted = is_diagonal(track.kind) || is_diagonal(u.kind);
            auto radius = [&](const RoutingTrack& x) {
                const int64_t hx = half_width(x);
                // The edge of a diagonal band crosses a horizontal or vertical line through its
                // centre at half width times sqrt2, so a half width of 100 needs about 142 before
                // rounding to the grid.
                return slanted ? round_up_to_grid(double(hx) * sqrt2, g) : hx;
            };
            const int64_t rt = radius(track), ru = radius(u);
            std::vector<std::pair<uint64_t, IntBox>> footprint{
                {track.layer, {q[0] - rt, q[1] - rt, q[0] + rt, q[1] + rt}},
                {u.layer, {q[0] - ru, q[1] - ru, q[0] + ru, q[1] + ru}}};
            if (via >= 0 && size_t(via) < vias.size()) {
                const ViaDefinition& v = vias[size_t(via)];
                for (size_t j = 0; j < layers && j < 32; ++j)
                    if ((v.metal_layers >> j) & 1u)
                        footprint.push_back({j, box_around(q[0], q[1], v.fx, v.fy)});
            }
            // -1 means no group, -2 more than one. Pieces of groups 4, 4 and 7 take it from -1 to
            // 4, leave it, then make it -2, which stays because no group equals it.
            int64_t owner = -1;
            for (const auto& [layer, box] : footprint)
                for (size_t p : near) {
                    const MetalPiece& piece = metal_pieces[p];
                    if (piece.layer != layer || !overlaps_strictly(piece.box, box)) continue;
                    if (!piece.touches(box_outline(box))) continue;
                    if (owner == -1)
                        owner = piece.group;
                    else if (owner != int64_t(piece.group))
                        owner = -2;
                }
            junction_owners[t][k] = int32_t(owner);
        }
    }
    index_junctions();
}

// Union-find over net indices: a net without metal, or whose metal meets no other net's, stays its
// own group. Touching counts between boxes, but the polygons themselves decide.
std::vector<int64_t> group_nets(const std::vector<ConnectionRequest>& nets) {
    std::vector<int64_t> parent(nets.size());
    for (size_t i = 0; i < nets.size(); ++i) parent[i] = int64_t(i);
    auto root = [&](int64_t i) {
        while (parent[size_t(i)] != i) {
            // Halves the path while walking it: with links 3 to 2 to 1 to 0, root(3) relinks 3 to
            // 1 and then reaches 0.
            parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
            i = parent[size_t(i)];
        }
        return i;
    };
    struct Entry {
        size_t net;
        uint64_t layer;
        IntBox box;
        // Points into nets, so sorting the entries moves no polygon.
        const Polygon* polygon;
    };
    std::vector<Entry> entries;
    for (size_t n = 0; n < nets.size(); ++n)
        for (const auto& [layer, polygon] : nets[n].own_metal)
            entries.push_back({n, layer, bounds_of_points(polygon.vertices), &polygon});
    // With the left edges in order, the inner loop below can stop at the first box that starts
    // right of the current one.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.box.min[0] < b.box.min[0]; });
    for (size_t q = 0; q < entries.size(); ++q)
        for (size_t r = q + 1; r < entries.size() && entries[r].box.min[0] <= entries[q].box.max[0]; ++r) {
            const Entry &a = entries[q], &b = entries[r];
            if (a.layer != b.layer || b.box.max[0] < a.box.min[0] || b.box.max[1] < a.box.min[1] ||
                a.box.max[1] < b.box.min[1])
                continue;
            const int64_t ra = root(int64_t(a.net)), rb = root(int64_t(b.net));
            // Nets already joined skip the costly polygon test.
            if (ra == rb || !intersects(*a.polygon, *b.polygon)) continue;
            // The smaller root wins, so links only lead to smaller indices and cannot form a
            // cycle. If 2 joins 1 and then 1 joins 0, all three end in group 0.
            parent[size_t(std::max(ra, rb))] = std::min(ra, rb);
        }
    std::vector<int64_t> groups(nets.size());
    // Roots are taken only after the last merge, since an earlier one could still be joined to a
    // smaller index.
    for (size_t i = 0; i < nets.size(); ++i) groups[i] = root(int64_t(i));
    return groups;
}

}  // namespace velt
