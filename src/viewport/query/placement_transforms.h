#pragma once
// Mapping boxes between a cell's local frame and the world through placements: unit conversion,
// the 2x3 transform of a placement, composition, transformed and inverse-transformed bounds, the
// bounds of a whole repetition, the elements of a repetition that can meet a window, index
// calculations and the exact centre of a cell. Pure functions of their arguments and the scene.
#include <cstdint>
#include <utility>
#include <vector>

#include "viewport/scene/viewport_scene.h"

namespace velt {

// Each value times 1e-5.
RealBox box_to_user_units(const ViewportBox& box);
// Reflection about the x axis, then magnification, then rotation; no translation.
ViewportTransform placement_linear_transform(const ViewportPlacement& placement);
// A's transform after B's linear part placed at (x, y); B's own translation is ignored.
ViewportTransform compose_transform(const ViewportTransform& a, const ViewportTransform& b, double x, double y);
// Bounds of the four transformed corners.
RealBox transform_box(const RealBox& box, const ViewportTransform& transform);
// Bounds of the preimage of a world box; a near-singular transform gives a box that covers all.
RealBox inverse_transform_box(const ViewportTransform& transform, const RealBox& box);
// The integral origin of instance `k` of a placement: its `k`th explicit offset, or lattice element
// k counted along the rows; false (the scene marked failed) as `placement_instance_origin`.
bool placement_element_origin(const ViewportScene& scene, const ViewportPlacement& placement, uint64_t k,
                              IntVec2& out);
// A lattice whose axes can be culled separately: no shear and integral origin and steps.
bool placement_is_integral_grid(const ViewportPlacement& placement);
// First and last index of the elements of one lattice axis whose extent meets [qmin, qmax];
// (0, -1) when none does.
std::pair<int64_t, int64_t> visible_index_range(uint32_t count, double qmin, double qmax, double origin, double lo,
                                                double hi, double step);

// The placement a walk's frame is entering: the placement, its child's node on the visibility path,
// the linear part of its transformation, the child's bounds under that part and whether its
// elements stand on an integral lattice. The walks' frames build on it.
struct PlacementEntry {
    ViewportPlacement placement;
    int64_t child_node = -1;
    ViewportTransform linear;
    RealBox child_box{};
    bool integral = false;

    // Sets the linear part, the child box and the lattice kind of `p`, whose child has the bounds
    // `child_bounds` (user units, in its own frame).
    void enter(const ViewportPlacement& p, const RealBox& child_bounds);
};

// First and last column and row of a lattice.
struct LatticeRange {
    int64_t c0 = 0, c1 = -1, r0 = 0, r1 = -1;

    bool empty() const { return c0 > c1 || r0 > r1; }
};

// The columns and rows of an integral lattice whose child boxes meet `window`, each axis as
// `visible_index_range`.
LatticeRange visible_lattice_range(const PlacementEntry& entry, const RealBox& window);

// The bin of v among `count` equal bins over [lo, hi].
uint32_t bin_index(uint32_t count, double v, double lo, double hi);
// Centre of an integer box in user units: the sums exact, divided in binary128 and rounded once.
std::pair<double, double> box_center_user_units(const ViewportBox& box);
// Centre of a cell's bounds in user units, as `box_center_user_units`.
std::pair<double, double> cell_center(const ViewportCell& cell);

}  // namespace velt
