/*
 * Builds the outlines and answers the proximity questions for straight router tracks, and keeps a
 * sorted index over them. Polygon helpers round points to the configured grid before exact
 * geometry runs. Horizontal and vertical tracks are plain boxes; diagonal ones are worked out from
 * their two end points and their line value. TrackIndex must be built before it is searched: build
 * sorts the entries and records the largest extents, and find and find_meeting use those extents
 * to bound a binary search.
 */
#include "routing/electrical/routing_track.h"

#include <algorithm>
#include <cmath>

#include "base/checked_math.h"
#include "core/config.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_intersection.h"
#include "geometry/primitives.h"

namespace velt {

int64_t round_up_to_grid(double v, int64_t grid) {
    if (grid <= 1) return saturating_truncate(std::ceil(v));
    const double g = double(grid);
    // Rounds towards positive infinity for either sign: with a grid of 5, 7.2 gives 5 * ceil(1.44)
    // = 10, and -7 gives 5 * ceil(-1.4) = -5.
    return saturating_truncate(g * std::ceil(v / g));
}

int64_t routing_grid() { return config.grid; }

Polygon box_polygon(const IntBox& box) {
    return Polygon(Ring(box_outline(box)));
}

Polygon snapped_polygon(std::vector<IntVec2> points) {
    snap_ring(points, routing_grid());
    // Must follow the snapping, which can move distinct points onto the same grid point.
    remove_repeated_points(points);
    return Polygon(std::move(points));
}

Polygon snapped_polygon(const Polygon& polygon) {
    Polygon copy = polygon;
    const int64_t grid = routing_grid();
    snap_ring(copy.vertices, grid);
    remove_repeated_points(copy.vertices);
    for (Ring& hole : copy.holes) {
        snap_ring(hole, grid);
        remove_repeated_points(hole);
    }
    // The rings were changed in place, so anything cached with the copied polygon would describe
    // the old points.
    copy.clear_caches();
    return copy;
}

namespace {

// One end of a track, given the box values of that end (`x`, `y`) and the box's other y value:
// the point of the line there for horizontal and vertical tracks, the corner (x, y) for a rising
// track and (x, y_other) for a falling one.
IntVec2 track_end(const RoutingTrack& track, int64_t x, int64_t y, int64_t y_other) {
    switch (track.kind) {
        case TrackKind::horizontal: return {x, track.coordinate};
        case TrackKind::vertical: return {track.coordinate, y};
        case TrackKind::rising: return {x, y};
        case TrackKind::falling: return {x, y_other};
    }
    return {x, y};
}

}  // namespace

// Start is the left end of a diagonal track and end the right one. A falling track in the box (0,
// 0) to (10, 10) runs from (0, 10) to (10, 0), and both points have x + y = 10.
IntVec2 RoutingTrack::start() const { return track_end(*this, x0, y0, y1); }

IntVec2 RoutingTrack::end() const { return track_end(*this, x1, y1, y0); }

// Cuts the conductor against the track's rectangle and picks the piece whose extent along the
// track lies nearest the reference. The result is the middle of that extent, on the track's line.
// With extents 0..10 and 40..60 and a reference at 35, the distances are 25 and 5, so the point
// lies at 50.
bool RoutingTrack::join_point(const std::vector<Polygon>& conductor, const IntVec2& reference, IntVec2& point) const {
    if (is_diagonal(kind)) return false;
    const size_t axis = kind == TrackKind::horizontal ? 0 : 1;
    const IntBox own = box();
    const std::vector<Polygon> rectangle{box_polygon(own)};
    bool found = false;
    int64_t best = 0, best_lo = 0, best_hi = 0;
    for (const Polygon& polygon : conductor) {
        const IntBox b = bounds_of_points(polygon.vertices);
        // A cheap box test that spares the boolean for polygons that share no area with the track.
        if (!overlaps_strictly(own, b)) continue;
        for (const Polygon& piece : boolean(rectangle, {polygon}, 1)) {
            const IntBox pb = bounds_of_points(piece.vertices);
            const int64_t lo = pb.min[axis], hi = pb.max[axis], r = reference[axis];
            const int64_t distance = r < lo ? lo - r : (r > hi ? r - hi : 0);
            // On equal distances the piece found first stays, so the order of the conductor's
            // polygons decides ties.
            if (found && distance >= best) continue;
            found = true;
            best = distance;
            best_lo = lo;
            best_hi = hi;
        }
    }
    if (!found) return false;
    const int64_t middle = (best_lo + best_hi) / 2;
    point = axis == 0 ? IntVec2{middle, coordinate} : IntVec2{coordinate, middle};
    return true;
}

std::vector<IntVec2> segment_outline(const IntVec2& start, const IntVec2& end, int64_t a) {
    // Also takes a segment of zero length, which becomes a square of side 2a.
    if (start[0] == end[0] || start[1] == end[1]) {
        const int64_t lx = std::min(start[0], end[0]) - a, hx = std::max(start[0], end[0]) + a;
        const int64_t ly = std::min(start[1], end[1]) - a, hy = std::max(start[1], end[1]) + a;
        return {{lx, ly}, {hx, ly}, {hx, hy}, {lx, hy}};
    }
    // Rounded up so that the metal is not narrower than asked. For a = 10, d is 8 and the half
    // width is 8 * sqrt2, about 11.3. A segment from (0, 0) to (100, 100) then gets the corners
    // (0, -16), (116, 100), (100, 116) and (-16, 0).
    const int64_t d = saturating_truncate(std::ceil(double(a) / sqrt2));
    const IntVec2 u{end[0] > start[0] ? d : -d, end[1] > start[1] ? d : -d};
    const IntVec2 n{u[1], -u[0]};
    return {start - u + n, end + u + n, end + u - n, start - u - n};
}

std::vector<IntVec2> RoutingTrack::outline(int64_t a) const {
    if (is_diagonal(kind)) return segment_outline(start(), end(), a);
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// For a diagonal track, tests for a separating gap along x and y, then along x - y and x + y.
// Comparisons are strict, so mere contact does not count. Half width a matters only for diagonal
// tracks, as the box of a straight one already includes its width.
bool RoutingTrack::band_meets_box(int64_t a, const IntBox& b) const {
    if (!is_diagonal(kind)) return overlaps_strictly(box(), b);
    const int64_t g = routing_grid();
    const int64_t e = round_up_to_grid(double(a) / sqrt2, g);
    // A distance a across the line changes x - y or x + y by a * sqrt2, hence the larger factor
    // here than for the box growth.
    const int64_t reach = round_up_to_grid(double(a) * sqrt2, g);
    if (!overlaps_strictly(box().grown(e), b)) return false;
    const IntVec2 s = start(), t = end();
    // With coordinate 0, a = 10 and grid 1, reach is 15. A box with x 20..30 and y 0..5 has its
    // smallest x - y at 15, which is not below 15, so it does not meet the band.
    if (kind == TrackKind::rising)
        return coordinate - reach < b.max[0] - b.min[1] && b.min[0] - b.max[1] < coordinate + reach &&
               s[0] + s[1] < b.max[0] + b.max[1] && b.min[0] + b.min[1] < t[0] + t[1];
    // The two sums swap roles for a falling track: x + y is measured across it and x - y grows
    // from start to end.
    return coordinate - reach < b.max[0] + b.max[1] && b.min[0] + b.min[1] < coordinate + reach &&
           s[0] - s[1] < b.max[0] - b.min[1] && b.min[0] - b.max[1] < t[0] - t[1];
}

namespace {

// The extent of a track along its line and the farthest its box reaches across from its line
// value.
void track_extent(const RoutingTrack& t, int64_t& begin, int64_t& end, int64_t& across) {
    const bool vertical = t.kind == TrackKind::vertical;
    begin = vertical ? t.y0 : t.x0;
    end = vertical ? t.y1 : t.x1;
    across = 0;
    if (t.kind == TrackKind::horizontal) across = std::max(t.coordinate - t.y0, t.y1 - t.coordinate);
    if (vertical) across = std::max(t.coordinate - t.x0, t.x1 - t.coordinate);
    across = std::max<int64_t>(across, 0);
}

}  // namespace

void TrackIndex::build(const std::vector<RoutingTrack>& tracks) {
    entries_.clear();
    reaches_.clear();
    entries_.reserve(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        const RoutingTrack& t = tracks[i];
        Entry e;
        e.layer = t.layer;
        e.kind = uint64_t(t.kind);
        e.coordinate = t.coordinate;
        e.track = i;
        int64_t across = 0;
        track_extent(t, e.begin, e.end, across);
        entries_.push_back(e);
        Reach* reach = nullptr;
        for (Reach& r : reaches_)
            if (r.layer == e.layer && r.kind == e.kind) reach = &r;
        if (reach == nullptr) {
            reaches_.push_back({e.layer, e.kind, 0, 0});
            // Taken after the push, which may move the stored elements.
            reach = &reaches_.back();
        }
        // An inverted extent counts as none: such a track meets no range.
        if (e.end >= e.begin) reach->along = std::max(reach->along, saturating_sub(e.end, e.begin));
        reach->across = std::max(reach->across, across);
    }
    // The first four keys must stay in step with the comparison in find, whose binary search
    // relies on this order. The track index only makes the order of ties definite.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.layer != b.layer) return a.layer < b.layer;
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.coordinate != b.coordinate) return a.coordinate < b.coordinate;
        if (a.begin != b.begin) return a.begin < b.begin;
        return a.track < b.track;
    });
    // ElectricalRouter::tracks_near compares this count with its track list and passes over all
    // tracks when they differ.
    size_ = tracks.size();
}

const TrackIndex::Reach* TrackIndex::reach_of(uint64_t layer, uint64_t kind) const {
    for (const Reach& r : reaches_)
        if (r.layer == layer && r.kind == kind) return &r;
    return nullptr;
}

void TrackIndex::find(uint64_t layer, TrackKind kind, int64_t lo, int64_t hi, int64_t a, int64_t b,
                      std::vector<size_t>& found) const {
    const Reach* reach = reach_of(layer, uint64_t(kind));
    if (reach == nullptr || lo > hi || a > b) return;
    // A track that meets [a, b] begins at most its longest extent before a.
    const int64_t first_begin = saturating_sub(a, reach->along);
    auto before = [](const Entry& e, const Entry& key) {
        if (e.layer != key.layer) return e.layer < key.layer;
        if (e.kind != key.kind) return e.kind < key.kind;
        if (e.coordinate != key.coordinate) return e.coordinate < key.coordinate;
        return e.begin < key.begin;
    };
    Entry key;
    key.layer = layer;
    key.kind = uint64_t(kind);
    key.coordinate = lo;
    key.begin = first_begin;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, before);
    while (it != entries_.end() && it->layer == layer && it->kind == key.kind && it->coordinate <= hi) {
        const int64_t line = it->coordinate;
        // Jumps within the current line to the first entry that can still reach a. With a = 100
        // and a longest extent of 30, entries beginning before 70 are skipped. If none remain, the
        // search lands on the next line or past the end, and the loop checks its conditions again.
        if (it->begin < first_begin) {
            key.coordinate = line;
            it = std::lower_bound(it, entries_.end(), key, before);
            continue;
        }
        for (; it != entries_.end() && it->layer == layer && it->kind == key.kind && it->coordinate == line; ++it) {
            if (it->begin > b) break;
            // The longest extent is only a bound, so a shorter track may end before a and has to
            // be tested itself.
            if (it->end >= a && it->end >= it->begin) found.push_back(it->track);
        }
        // On to the next line value.
        while (it != entries_.end() && it->layer == layer && it->kind == key.kind && it->coordinate == line) ++it;
    }
}

void TrackIndex::find_meeting(uint64_t layer, const IntBox& box, std::vector<size_t>& found) const {
    for (const TrackKind kind : {TrackKind::horizontal, TrackKind::vertical}) {
        const Reach* reach = reach_of(layer, uint64_t(kind));
        if (reach == nullptr) continue;
        const bool horizontal = kind == TrackKind::horizontal;
        const int64_t lo = horizontal ? box.min[1] : box.min[0], hi = horizontal ? box.max[1] : box.max[0];
        // Widened because a track's metal can reach the box while its line lies outside. With a
        // reach of 5 and a box starting at 100, a line at 96 has metal up to 101. The largest
        // reach serves the whole layer and kind, so narrower tracks that stop short may be
        // returned too.
        find(layer, kind, saturating_sub(lo, reach->across), saturating_add(hi, reach->across),
             horizontal ? box.min[0] : box.min[1], horizontal ? box.max[0] : box.max[1], found);
    }
}

bool MetalPiece::touches(const std::vector<IntVec2>& outline) const {
    // The piece's box is not compared with the outline here, so a caller that needs that test
    // makes it separately.
    if (polygons.empty()) return true;
    const Polygon query = snapped_polygon(outline);
    for (const Polygon& polygon : polygons)
        if (intersects(query, polygon)) return true;
    return false;
}

}  // namespace velt
