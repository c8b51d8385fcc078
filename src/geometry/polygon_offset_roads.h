#pragma once
#include <cstdint>
#include <vector>

#include <polyclipping/clipper.hpp>

#include "geometry/vector.h"

namespace velt {

// True when every coordinate of the ring is below 2^30 in magnitude: differences of its points
// stay below 2^31, and their cross and dot products are exact in 64 bits.
bool narrow_ring(const Ring& ring);

// True when the ring (repeated points aside) turns the same way at every vertex, never reverses,
// and goes round exactly once: a simple convex ring of positive area, in either orientation.
bool is_convex_ring(const Ring& ring);
// A counter-clockwise convex ring without repeated points that turns left at every vertex.
bool is_strictly_convex_ring(const Ring& ring);

// A convex ring moved inward by `distance` (> 0) along every edge: the intersection of the
// half-planes of its edges, each moved by the distance rounded to whole database units, with the
// corners rounded to the nearest point. Counter-clockwise, without repeated or collinear points;
// empty when nothing is left. The ring must pass `is_convex_ring`, with every coordinate of
// magnitude at most 2^62.
Ring inset_convex_ring(const Ring& ring, int64_t distance);
// The same with a distance per edge (`distances[i]` for the edge from point i; any sign) of a
// counter-clockwise convex ring without repeated points; empty for any other ring.
Ring inset_convex_ring(const Ring& ring, const std::vector<int64_t>& distances);

// A ring cut along its convex hull: the hull, counter-clockwise without collinear points, and the
// pockets between it and the ring. A pocket is a stretch of the ring between two consecutive hull
// vertices that leaves the hull edge joining them, closed by that edge; it keeps the ring's
// direction once the ring runs counter-clockwise, so it runs clockwise. The ring is the hull less
// its pockets.
struct HullSplit {
    Ring hull;
    std::vector<Ring> pockets;
    // Per hull edge (from hull point i): whether a pocket lies under it, the ring leaving it.
    std::vector<bool> lids;
    // The ring runs clockwise (its pockets are taken from it reversed).
    bool reversed = false;
};

// Splits the ring (repeated points aside) at its hull; false when it does not split that way: its
// points are all in line, it visits a point twice, or its hull vertices come in an order that no
// simple ring gives.
bool split_at_hull(const Ring& ring, HullSplit& split);

// The clipping library sweeps its offset outline with horizontal scan lines from the largest y
// down. Every part of a ring that starts on the way goes into its list of the edges a line crosses
// by a walk of that list, and is joined to the part it meets by another walk (or by a walk of the
// whole outline built so far): a comb of many upright teeth costs it quadratic time, the same comb
// turned by a quarter turn linear time. The number of quarter turns (0 to 3, counter-clockwise)
// that makes the sweep of these paths offset by `delta` much cheaper by that measure; 0 for
// ordinary sets.
int cheapest_sweep_turn(const ClipperLib::Paths& paths, double delta);

// Turns every point by `quarters` quarter turns counter-clockwise about the origin. Exact: the
// library builds the same outline turned and unites it into the same region, turned (a crossing
// point may round to a neighbouring unit).
void turn_quarters(ClipperLib::Paths& paths, int quarters);
void turn_quarters(ClipperLib::PolyNode& node, int quarters);

}  // namespace velt
