#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "base/checked_math.h"
#include "core/memory_budget.h"
#include "routing/electrical/electrical_router.h"
#include "routing/electrical/smallest_root_sets.h"
#include "routing/electrical/route_geometry.h"

namespace velt {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if (a % b != 0 && (a < 0) != (b < 0)) --q;
    return q;
}

// The line value of a point for a kind of track.
int64_t line_value(TrackKind kind, int64_t x, int64_t y) {
    switch (kind) {
        case TrackKind::horizontal: return y;
        case TrackKind::vertical: return x;
        case TrackKind::rising: return x - y;
        case TrackKind::falling: return x + y;
    }
    return 0;
}

// The candidate line values of one kind in one cell: endpoint values, lattice multiples, then
// channel lines, each kept once, leaving out values less than a step from an endpoint near the
// cell unless some endpoint lies on the line.
std::vector<int64_t> kept_line_values(const MeshCell& cell, size_t layer, TrackKind kind, int64_t step,
                                      const std::vector<int64_t>& xs, const std::vector<int64_t>& ys,
                                      const std::vector<size_t>& near, const std::vector<ChannelLine>& channels) {
    int64_t lo = 0, hi = 0;
    switch (kind) {
        case TrackKind::horizontal: lo = cell.y0, hi = cell.y1; break;
        case TrackKind::vertical: lo = cell.x0, hi = cell.x1; break;
        case TrackKind::rising: lo = cell.x0 - cell.y1 + 1, hi = cell.x1 - cell.y0; break;
        case TrackKind::falling: lo = cell.x0 + cell.y0 + 1, hi = cell.x1 + cell.y1; break;
    }
    std::vector<int64_t> candidates;
    for (size_t i = 0; i < xs.size(); ++i) {
        const int64_t v = line_value(kind, xs[i], ys[i]);
        if (lo <= v && v < hi) candidates.push_back(v);
    }
    for (int64_t v = floor_div(lo + step - 1, step) * step; v < hi; v += step) candidates.push_back(v);
    if (!is_diagonal(kind))
        for (const ChannelLine& line : channels)
            if (line.layer == layer && line.kind == kind && lo <= line.coordinate && line.coordinate < hi &&
                line.box().meets(cell.box()))
                candidates.push_back(line.coordinate);

    std::vector<int64_t> kept;
    std::unordered_set<int64_t> seen;
    for (int64_t v : candidates) {
        if (seen.count(v) != 0) continue;
        bool on_line = false, too_close = false;
        for (size_t i : near) {
            const int64_t e = line_value(kind, xs[i], ys[i]);
            const int64_t distance = e > v ? e - v : v - e;
            if (distance == 0) on_line = true;
            else if (distance < step) too_close = true;
        }
        if (too_close && !on_line) continue;
        kept.push_back(v);
        seen.insert(v);
    }
    return kept;
}

// The crossing point of two track lines in doubled coordinates, the first track of the lower kind.
IntVec2 doubled_crossing(TrackKind k1, int64_t c1, TrackKind k2, int64_t c2) {
    using K = TrackKind;
    if (k1 == K::horizontal && k2 == K::vertical) return {2 * c2, 2 * c1};
    if (k1 == K::horizontal && k2 == K::rising) return {2 * (c2 + c1), 2 * c1};
    if (k1 == K::horizontal && k2 == K::falling) return {2 * (c2 - c1), 2 * c1};
    if (k1 == K::vertical && k2 == K::rising) return {2 * c1, 2 * (c1 - c2)};
    if (k1 == K::vertical && k2 == K::falling) return {2 * c1, 2 * (c2 - c1)};
    return {c2 + c1, c2 - c1};
}

bool holds_doubled(const RoutingTrack& t, const IntVec2& p) {
    return 2 * t.x0 <= p[0] && p[0] <= 2 * t.x1 && 2 * t.y0 <= p[1] && p[1] <= 2 * t.y1;
}

// The least memory the track graph takes: per track its record, its three junction lists, its
// crossing list and its entry in the search's junction store; per junction its entries on both
// tracks in the three junction lists and in the store's records and steps (every junction of a
// new graph is a step); per crossing of two tracks of one layer its entries in both crossing lists.
constexpr uint64_t track_list_bytes = 4 * sizeof(std::vector<int64_t>) + sizeof(size_t);
constexpr uint64_t track_bytes = sizeof(RoutingTrack) + track_list_bytes;
constexpr uint64_t junction_bytes =
    2 * (2 * sizeof(int64_t) + sizeof(IntVec2) + sizeof(JunctionRecord) + sizeof(JunctionStep));
constexpr uint64_t crossing_bytes = 2 * sizeof(int64_t);

// `tracks` describes the tracks, as "more than 1000 tracks" or "1000 tracks joined at their
// crossings".
[[noreturn]] void refuse_track_graph(const std::string& tracks, uint64_t usable) {
    throw TrackGraphTooLarge("The track graph of the electrical routing, " + tracks +
                             ", would take more than the " + memory_size_text(usable) +
                             " of memory this process may use: refused to protect memory. A cell holds a track at "
                             "every track pitch and a junction at every crossing of its tracks: a wider pitch or "
                             "a smaller routing area needs less.");
}

// Walks the pairs of tracks a < b of the cell holding tracks [first, last) whose lines cross inside
// both tracks: cross(a, b) for a pair on one layer, then join(a, b, via, point) for a crossing that
// becomes a junction. Stops and returns false as soon as either returns false.
template <class Cross, class Join>
bool walk_crossings(const ElectricalRouter& router, size_t first, size_t last, int64_t g, Cross&& cross,
                    Join&& join) {
    const std::vector<RoutingTrack>& tracks = router.tracks;
    const RoutingMesh& mesh = router.mesh;
    for (size_t a = first; a < last; ++a)
        for (size_t b = a + 1; b < last; ++b) {
            const RoutingTrack &ta = tracks[a], &tb = tracks[b];
            if (ta.kind == tb.kind) continue;
            const bool a_first = uint64_t(ta.kind) < uint64_t(tb.kind);
            const RoutingTrack &t1 = a_first ? ta : tb, &t2 = a_first ? tb : ta;
            const IntVec2 doubled = doubled_crossing(t1.kind, t1.coordinate, t2.kind, t2.coordinate);
            if (!holds_doubled(ta, doubled) || !holds_doubled(tb, doubled)) continue;
            if (ta.layer == tb.layer && !cross(a, b)) return false;
            if ((doubled[0] & 1) != 0 || (doubled[1] & 1) != 0) continue;
            const IntVec2 p{doubled[0] / 2, doubled[1] / 2};
            const bool slanted = is_diagonal(ta.kind) || is_diagonal(tb.kind);
            auto reach = [&](const RoutingTrack& t) {
                const int64_t h = mesh.rules[size_t(t.layer)].width / 2;
                return slanted ? round_up_to_grid(double(h) * sqrt2, g) : h;
            };
            const int64_t ra = reach(ta);
            if (!router.box_clear({p[0] - ra, p[1] - ra, p[0] + ra, p[1] + ra}, size_t(ta.layer))) continue;
            if (ta.layer == tb.layer) {
                if (!join(a, b, int64_t(-1), p)) return false;
                continue;
            }
            const int64_t rb = reach(tb);
            if (!router.box_clear({p[0] - rb, p[1] - rb, p[0] + rb, p[1] + rb}, size_t(tb.layer))) continue;
            const uint64_t both = (uint64_t(1) << ta.layer) | (uint64_t(1) << tb.layer);
            for (size_t via = 0; via < router.vias.size(); ++via)
                if ((router.vias[via].joined_layers & both) == both && router.via_clear(p[0], p[1], router.vias[via])) {
                    if (!join(a, b, int64_t(via), p)) return false;
                    break;
                }
        }
    return true;
}

// The tracks of one layer and kind that follow each other in a cell.
struct TrackRun {
    uint64_t layer;
    TrackKind kind;
    uint64_t count;
};

// The most memory the junctions and crossings of the tracks [first, last) of one cell can take:
// every two tracks of different kinds crossing, and joining on one layer or through a via. The
// tracks of a cell come layer by layer and kind by kind, so each (layer, kind) is one run; `runs`
// is scratch.
uint64_t crossings_bound(const ElectricalRouter& router, size_t first, size_t last, std::vector<TrackRun>& runs) {
    runs.clear();
    for (size_t t = first; t < last; ++t) {
        const RoutingTrack& track = router.tracks[t];
        if (runs.empty() || runs.back().layer != track.layer || runs.back().kind != track.kind)
            runs.push_back({track.layer, track.kind, 0});
        ++runs.back().count;
    }
    uint64_t bytes = 0;
    for (size_t i = 0; i < runs.size(); ++i)
        for (size_t j = i + 1; j < runs.size(); ++j) {
            if (runs[i].kind == runs[j].kind) continue;
            uint64_t each = junction_bytes;
            if (runs[i].layer == runs[j].layer) {
                each += crossing_bytes;
            } else {
                const uint64_t both = (uint64_t(1) << runs[i].layer) | (uint64_t(1) << runs[j].layer);
                bool joined = false;
                for (const ViaDefinition& via : router.vias) joined |= (via.joined_layers & both) == both;
                if (!joined) continue;
            }
            bytes = saturating_sum(bytes, saturating_product(saturating_product(runs[i].count, runs[j].count), each));
        }
    return bytes;
}

}  // namespace

void ElectricalRouter::add_junction(size_t a, size_t b, int64_t via, const IntVec2& point) {
    junction_tracks[a].push_back(int64_t(b));
    junction_vias[a].push_back(via);
    junction_points[a].push_back(point);
    junction_tracks[b].push_back(int64_t(a));
    junction_vias[b].push_back(via);
    junction_points[b].push_back(point);
}

void ElectricalRouter::index_tracks() { track_index.build(tracks); }

void ElectricalRouter::index_junctions() {
    // The old layout goes first, so that two are never held at once.
    junction_store = {};
    junction_store = laid_out_junctions();
}

JunctionStore ElectricalRouter::laid_out_junctions() const {
    JunctionStore store;
    store.begin.reserve(tracks.size() + 1);
    store.begin.assign(1, 0);
    store.owned = !junction_owners.empty();
    // Sized once: the store is the graph's largest table, and growing it would hold two copies.
    size_t total = 0;
    for (size_t t = 0; t < tracks.size() && t < junction_tracks.size(); ++t) total += junction_tracks[t].size();
    store.records.reserve(total);
    for (size_t t = 0; t < tracks.size(); ++t) {
        if (t < junction_tracks.size()) {
            const std::vector<int64_t>& others = junction_tracks[t];
            for (size_t k = 0; k < others.size(); ++k) {
                JunctionRecord r;
                r.point = junction_points[t][k];
                r.track = uint32_t(others[k]);
                r.via = junction_vias[t][k];
                if (t < junction_owners.size() && k < junction_owners[t].size()) r.owner = junction_owners[t][k];
                store.records.push_back(r);
            }
        }
        store.begin.push_back(store.records.size());
    }
    // Once own metal is marked every junction has an owner entry, nearly all -1: only a junction
    // that own metal takes keeps the search on the records.
    bool steps = true;
    // Without owners every junction of a built graph is a step.
    if (!store.owned) store.steps.reserve(total);
    for (size_t t = 0; t < tracks.size() && steps; ++t)
        for (size_t k = store.begin[t]; k < store.begin[t + 1] && steps; ++k) {
            const JunctionRecord& r = store.records[k];
            const TrackKind kind = tracks[t].kind;
            const int64_t along = kind == TrackKind::vertical ? r.point[1] : r.point[0];
            steps = r.owner == -1 && r.via >= -1 && r.via <= INT32_MAX &&
                    line_point(kind, tracks[t].coordinate, along) == r.point;
            if (steps) store.steps.push_back({along, r.track, int32_t(r.via)});
        }
    if (!steps) store.steps = {};
    const size_t n = tracks.size();
    if (n < JunctionStore::taken) {
        auto free = [&](size_t t) { return t >= track_owners.size() || track_owners[t].empty(); };
        SmallestRootSets sets(n);
        for (size_t t = 0; t < n; ++t) {
            if (!free(t)) continue;
            for (size_t k = store.begin[t]; k < store.begin[t + 1]; ++k) {
                const JunctionRecord& r = store.records[k];
                if (r.owner == -1 && r.track < n && free(r.track)) sets.unite(t, r.track);
            }
        }
        store.free_component.resize(n);
        for (size_t t = 0; t < n; ++t) store.free_component[t] = free(t) ? uint32_t(sets.root(t)) : JunctionStore::taken;
    }
    return store;
}

bool ElectricalRouter::junctions_indexed() const {
    const JunctionStore& store = junction_store;
    if (store.begin.size() != tracks.size() + 1 || store.owned == junction_owners.empty()) return false;
    for (size_t t = 0; t < tracks.size(); ++t) {
        const size_t count = t < junction_tracks.size() ? junction_tracks[t].size() : 0;
        if (store.begin[t + 1] - store.begin[t] != count) return false;
    }
    return true;
}

std::vector<size_t> ElectricalRouter::tracks_near(size_t layer, const IntBox& box, bool straight_only) const {
    std::vector<size_t> found;
    if (track_index.size() != tracks.size()) {
        for (size_t t = 0; t < tracks.size(); ++t)
            if (tracks[t].layer == layer && !(straight_only && is_diagonal(tracks[t].kind))) found.push_back(t);
        return found;
    }
    track_index.find_meeting(layer, box, found);
    if (!straight_only) {
        // A diagonal track's box is that of its end points: its line values over the box's
        // corners bound those of every point in it.
        track_index.find(layer, TrackKind::rising, saturating_sub(box.min[0], box.max[1]),
                         saturating_sub(box.max[0], box.min[1]), box.min[0], box.max[0], found);
        track_index.find(layer, TrackKind::falling, saturating_add(box.min[0], box.min[1]),
                         saturating_add(box.max[0], box.max[1]), box.min[0], box.max[0], found);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

void ElectricalRouter::build_tracks_for(const std::vector<ConnectionRequest>& nets) {
    std::vector<int64_t> xs, ys;
    for (const ConnectionRequest& net : nets) {
        xs.push_back(net.start[0]);
        xs.push_back(net.end[0]);
        ys.push_back(net.start[1]);
        ys.push_back(net.end[1]);
    }
    index_own_metal(nets);
    build_tracks(xs, ys);
}

void ElectricalRouter::build_tracks(const std::vector<int64_t>& xs_in, const std::vector<int64_t>& ys_in) {
    tracks.clear();
    junction_tracks.clear();
    junction_vias.clear();
    junction_points.clear();
    crossing_tracks.clear();
    junction_owners.clear();
    junction_store = {};
    const size_t count = std::min(xs_in.size(), ys_in.size());
    const std::vector<int64_t> xs(xs_in.begin(), xs_in.begin() + std::ptrdiff_t(count));
    const std::vector<int64_t> ys(ys_in.begin(), ys_in.begin() + std::ptrdiff_t(count));
    const int64_t g = routing_grid();

    const TrackKind all_kinds[] = {TrackKind::horizontal, TrackKind::vertical, TrackKind::rising, TrackKind::falling};
    // The graph is refused, emptied, before it takes more memory than the process may use.
    auto refuse = [&](const std::string& described, uint64_t usable) {
        tracks = {};
        index_tracks();
        refuse_track_graph(described, usable);
    };
    // Each time the track list grows, the least that its tracks will take must fit.
    auto keep = [&](const RoutingTrack& track) {
        if (tracks.size() == tracks.capacity()) {
            const uint64_t need = saturating_product(tracks.size() + 1, track_bytes);
            if (!memory_fits(need)) refuse("more than " + std::to_string(tracks.size()) + " tracks", usable_memory());
        }
        tracks.push_back(track);
    };
    const size_t kind_count = diagonal ? 4 : 2;
    // The first track of every cell, and one past the last cell's.
    std::vector<size_t> cell_start;
    cell_start.reserve(mesh.cells.size() + 1);
    for (size_t i = 0; i < mesh.cells.size(); ++i) {
        cell_start.push_back(tracks.size());
        const MeshCell& cell = mesh.cells[i];
        for (size_t layer = 0; layer < mesh.rules.size(); ++layer) {
            const RoutingRule& rule = mesh.rules[layer];
            if (rule.width == 0) continue;
            const int64_t pitch = rule.width + rule.spacing, h = rule.width / 2;
            const int64_t diagonal_pitch = 2 * int64_t(std::ceil(double(pitch + 2 * g) * sqrt2 / 2.0));
            std::vector<size_t> near;
            for (size_t e = 0; e < count; ++e)
                if (cell.x0 - pitch < xs[e] && xs[e] < cell.x1 + pitch && cell.y0 - pitch < ys[e] &&
                    ys[e] < cell.y1 + pitch)
                    near.push_back(e);
            for (size_t k = 0; k < kind_count; ++k) {
                const TrackKind kind = all_kinds[k];
                const int64_t step = is_diagonal(kind) ? diagonal_pitch : pitch;
                for (int64_t v : kept_line_values(cell, layer, kind, step, xs, ys, near, channel_lines)) {
                    RoutingTrack track;
                    track.cell = i;
                    track.layer = layer;
                    track.coordinate = v;
                    track.kind = kind;
                    if (is_diagonal(kind)) {
                        const bool rising = kind == TrackKind::rising;
                        const int64_t a = rising ? std::max(cell.x0, v + cell.y0) : std::max(cell.x0, v - cell.y1);
                        const int64_t b = rising ? std::min(cell.x1, v + cell.y1) : std::min(cell.x1, v - cell.y0);
                        if (a >= b) continue;
                        track.x0 = a;
                        track.x1 = b;
                        track.y0 = rising ? a - v : v - b;
                        track.y1 = rising ? b - v : v - a;
                        if (mesh.diagonal_clear(track, 0)) keep(track);
                        continue;
                    }
                    const bool horizontal = kind == TrackKind::horizontal;
                    const int64_t run0 = horizontal ? cell.x0 : cell.y0, run1 = horizontal ? cell.x1 : cell.y1;
                    auto place = [&](int64_t a, int64_t b) {
                        if (horizontal) {
                            track.x0 = a, track.x1 = b, track.y0 = v - h, track.y1 = v + h;
                        } else {
                            track.x0 = v - h, track.x1 = v + h, track.y0 = a, track.y1 = b;
                        }
                        return box_clear(track.box(), layer);
                    };
                    if (place(run0, run1)) {
                        keep(track);
                        continue;
                    }
                    // A blocked line keeps its clear stretches between the endpoints lying on it.
                    std::vector<int64_t> cuts{run0, run1};
                    for (size_t e = 0; e < count; ++e) {
                        const int64_t across = horizontal ? ys[e] : xs[e], along = horizontal ? xs[e] : ys[e];
                        if (across == v && run0 < along && along < run1) cuts.push_back(along);
                    }
                    if (cuts.size() == 2) continue;
                    std::sort(cuts.begin(), cuts.end());
                    for (size_t c = 0; c + 1 < cuts.size(); ++c)
                        if (cuts[c] < cuts[c + 1] && place(cuts[c], cuts[c + 1])) keep(track);
                }
            }
        }
    }
    cell_start.push_back(tracks.size());

    // Junctions and crossings grow with the square of the tracks in a cell. When all pairs that
    // could cross might not fit, the ones that do are counted, stopping once they cannot fit.
    const size_t cell_count = cell_start.size() - 1;
    uint64_t bound = saturating_product(tracks.size(), track_list_bytes);
    std::vector<TrackRun> runs;
    for (size_t i = 0; i < cell_count; ++i)
        bound = saturating_sum(bound, crossings_bound(*this, cell_start[i], cell_start[i + 1], runs));
    if (!memory_fits(bound)) {
        const uint64_t usable = usable_memory();
        uint64_t need = saturating_product(tracks.size(), track_list_bytes);
        auto add = [&](uint64_t bytes) {
            need = saturating_sum(need, bytes);
            return need <= usable;
        };
        bool fits = need <= usable;
        for (size_t i = 0; i < cell_count && fits; ++i)
            fits = walk_crossings(
                *this, cell_start[i], cell_start[i + 1], g, [&](size_t, size_t) { return add(crossing_bytes); },
                [&](size_t, size_t, int64_t, const IntVec2&) { return add(junction_bytes); });
        if (!fits) refuse(std::to_string(tracks.size()) + " tracks joined at their crossings", usable);
    }
    index_tracks();

    junction_tracks.resize(tracks.size());
    junction_vias.resize(tracks.size());
    junction_points.resize(tracks.size());
    crossing_tracks.resize(tracks.size());

    for (size_t i = 0; i < cell_count; ++i)
        walk_crossings(
            *this, cell_start[i], cell_start[i + 1], g,
            [&](size_t a, size_t b) {
                crossing_tracks[a].push_back(int64_t(b));
                crossing_tracks[b].push_back(int64_t(a));
                return true;
            },
            [&](size_t a, size_t b, int64_t via, const IntVec2& p) {
                add_junction(a, b, via, p);
                return true;
            });

    std::map<ContinuationKey, std::vector<size_t>, ContinuationKeyLess> starts;
    for (size_t t = 0; t < tracks.size(); ++t) {
        const IntVec2 s = tracks[t].start();
        starts[{tracks[t].layer, uint64_t(tracks[t].kind), s[1], s[0]}].push_back(t);
    }
    for (size_t t = 0; t < tracks.size(); ++t) {
        const IntVec2 e = tracks[t].end();
        const auto found = starts.find({tracks[t].layer, uint64_t(tracks[t].kind), e[1], e[0]});
        if (found == starts.end()) continue;
        for (size_t u : found->second) add_junction(t, u, -1, e);
    }
    index_junctions();
}

}  // namespace velt
