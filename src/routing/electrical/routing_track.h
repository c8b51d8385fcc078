#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/checked_math.h"
#include "geometry/box.h"
#include "geometry/polygon.h"
#include "geometry/vector.h"

namespace velt {

// The double nearest to the square root of two, used by every diagonal distance of the router.
constexpr double sqrt2 = 1.4142135623730951;

// v rounded up to a whole multiple of the grid, in double precision (a grid below 1 counts as 1).
int64_t round_up_to_grid(double v, int64_t grid);
// The configured grid (database units).
int64_t routing_grid();

// Open boxes overlap: touching edges do not count (closed boxes that share a point `meet`).
inline bool overlaps_strictly(const IntBox& a, const IntBox& b) {
    return a.min[0] < b.max[0] && b.min[0] < a.max[0] && a.min[1] < b.max[1] && b.min[1] < a.max[1];
}
// Grown by dx across x and dy across y on both sides (shrunk for negative values); a side that
// would pass the 64-bit range stays at its end.
inline IntBox grown_by(const IntBox& box, int64_t dx, int64_t dy) {
    return {{saturating_sub(box.min[0], dx), saturating_sub(box.min[1], dy)},
            {saturating_add(box.max[0], dx), saturating_add(box.max[1], dy)}};
}
// The box of half sizes rx, ry around (x, y).
inline IntBox box_around(int64_t x, int64_t y, int64_t rx, int64_t ry) {
    return grown_by(IntBox::of_point({x, y}), rx, ry);
}

// The four corners of a box, counter-clockwise from the lower left.
inline std::vector<IntVec2> box_outline(const IntBox& box) {
    const std::array<IntVec2, 4> corners = box.corners();
    return {corners.begin(), corners.end()};
}
// The four corners of a box as a polygon, counter-clockwise from the lower left.
Polygon box_polygon(const IntBox& box);
// The points as a polygon rounded to the configured grid, without repeated or closing points.
Polygon snapped_polygon(std::vector<IntVec2> points);
// A copy of the polygon with its exterior and hole rings snapped the same way.
Polygon snapped_polygon(const Polygon& polygon);

enum class TrackKind : uint64_t { horizontal = 0, vertical = 1, rising = 2, falling = 3 };

inline bool is_diagonal(TrackKind kind) { return kind == TrackKind::rising || kind == TrackKind::falling; }

// The value that names the line of a kind through a point: y, x, x - y or x + y.
inline int64_t line_value(TrackKind kind, const IntVec2& p) {
    switch (kind) {
        case TrackKind::horizontal: return p[1];
        case TrackKind::vertical: return p[0];
        case TrackKind::rising: return p[0] - p[1];
        case TrackKind::falling: break;
    }
    return p[0] + p[1];
}

// One straight run of metal of one routing layer inside one mesh cell.
struct RoutingTrack {
    // Horizontal and vertical tracks: their metal (the width across, the length along); diagonal
    // tracks: the box of their two end points.
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;
    uint64_t cell = 0;
    uint64_t layer = 0;
    // y for horizontal, x for vertical, x - y for rising and x + y for falling tracks.
    int64_t coordinate = 0;
    TrackKind kind = TrackKind::horizontal;

    IntBox box() const { return {x0, y0, x1, y1}; }
    IntVec2 start() const;
    IntVec2 end() const;
    // Where the track meets a conductor nearest to the reference point along the track
    // (horizontal and vertical tracks only); false when it does not meet it.
    bool join_point(const std::vector<Polygon>& conductor, const IntVec2& reference, IntVec2& point) const;
    // The outline of the track's metal: its box, or for a diagonal track the segment outline of
    // half width a.
    std::vector<IntVec2> outline(int64_t a) const;
    // Whether the box comes within the metal of the track of half width a.
    bool band_meets_box(int64_t a, const IntBox& box) const;
};

// The tracks filed by layer, kind and line value, each line's tracks ordered by where they begin,
// so that the tracks near a point or a box are found without a pass over all tracks.
class TrackIndex {
  public:
    // Files the tracks, replacing what was filed before.
    void build(const std::vector<RoutingTrack>& tracks);
    // The number of tracks filed.
    size_t size() const { return size_; }
    // Appends to found the indices, in no particular order, of the tracks of the layer and kind
    // whose line value lies in [lo, hi] and whose extent along the line (x for horizontal and
    // diagonal tracks, y for vertical ones) meets the closed range [a, b].
    void find(uint64_t layer, TrackKind kind, int64_t lo, int64_t hi, int64_t a, int64_t b,
              std::vector<size_t>& found) const;
    // Appends to found the indices, in no particular order, of the horizontal and vertical tracks
    // of the layer whose box meets the closed box.
    void find_meeting(uint64_t layer, const IntBox& box, std::vector<size_t>& found) const;

  private:
    struct Entry {
        uint64_t layer = 0;
        uint64_t kind = 0;
        int64_t coordinate = 0;
        int64_t begin = 0;
        int64_t end = 0;
        size_t track = 0;
    };
    // Per layer and kind: the longest extent along the line and the farthest the box of a track
    // reaches across from its line value.
    struct Reach {
        uint64_t layer = 0;
        uint64_t kind = 0;
        int64_t along = 0;
        int64_t across = 0;
    };
    const Reach* reach_of(uint64_t layer, uint64_t kind) const;

    std::vector<Entry> entries_;
    std::vector<Reach> reaches_;
    size_t size_ = 0;
};

// The outline of a straight piece of metal of half width a from start to end, extended by about
// a at both ends: four points, counter-clockwise for an axis-parallel segment.
std::vector<IntVec2> segment_outline(const IntVec2& start, const IntVec2& end, int64_t a);

// One piece of a net's own metal grown by its layer's spacing.
struct MetalPiece {
    uint32_t group = 0;
    uint64_t layer = 0;
    IntBox box{};
    // Empty when the grown piece is exactly its box.
    std::vector<Polygon> polygons;

    // Whether the closed outline meets the piece; a piece without polygons always counts.
    bool touches(const std::vector<IntVec2>& outline) const;
};

}  // namespace velt
