// Cutting a component's contents down to an axis-aligned box.
#include <algorithm>

#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/rectangle.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"

namespace velt {

namespace {

// Cuts a component down to a closed box, in place. Each item's bounding box or points are tested
// against the box, and the result decides whether the item stays, goes or is cut. References come
// first, because flattening a straddling one appends its structures to the component's own lists,
// which the structure pass then clips with the rest. Labels, planar ports and terminals are kept
// or removed whole, and 3D ports are not touched.
enum class BoxPlacement { Inside, Outside, Overlapping };

bool contains(const IntBox& r, const IntVec2& p) {
    return r.min[0] <= p[0] && p[0] <= r.max[0] && r.min[1] <= p[1] && p[1] <= r.max[1];
}

// Where box b lies against r; touching an edge from outside counts as overlapping.
BoxPlacement classify(const IntBox& b, const IntBox& r) {
    // Two corners are enough, since both boxes are axis-aligned.
    if (contains(r, b.min) && contains(r, b.max)) return BoxPlacement::Inside;
    // Strict comparisons keep edge contact out of this case: with r spanning x 0 to 10, a box
    // starting at 10 overlaps and one starting at 11 is outside.
    if (b.max[0] < r.min[0] || b.min[0] > r.max[0] || b.max[1] < r.min[1] || b.min[1] > r.max[1])
        return BoxPlacement::Outside;
    return BoxPlacement::Overlapping;
}

// The part of an overlapping structure within r: an unrotated rectangle stays a rectangle,
// anything else becomes the polygons of its intersection with the clip polygon.
void clip_structure(Structure& structure, const IntBox& b, const IntBox& r, const Polygon& clip,
                    std::vector<std::shared_ptr<Structure>>& out, ErrorHandler& error) {
    // Without rotation the bounding box is the shape itself, so intersecting the boxes is exact: x
    // 5 to 15 against 0 to 10 gives 5 to 10.
    if (structure.kind == RectangleKind && static_cast<Rectangle&>(structure).rotation == 0.0) {
        const IntBox overlap{{std::max(b.min[0], r.min[0]), std::max(b.min[1], r.min[1])},
                             {std::min(b.max[0], r.max[0]), std::min(b.max[1], r.max[1])}};
        out.push_back(std::make_shared<Rectangle>(overlap, 0.0));
        return;
    }
    // The intersection may give several polygons, or none when only the bounding box reaches into
    // r; the structure then disappears.
    for (Polygon& part : boolean_pair(clip, structure.to_polygon(error), BooleanIntersection))
        out.push_back(std::make_shared<Polygon>(std::move(part)));
}

}  // namespace

void Component::set_bounds(const IntBox& r, ErrorHandler& error) {
    // References: kept inside, dropped outside; overlapping single placements are flattened and
    // overlapping arrays split into single placements that the walk examines later.
    BoundsCache bounds_cache;
    HullCache hull_cache;
    std::vector<std::shared_ptr<Reference>> kept;
    // The size is read again on each pass, so single placements appended below are classified in
    // turn.
    for (size_t i = 0; i < references.size(); ++i) {
        // Copied, not bound by reference: the push_back below can reallocate the vector while this
        // array is still in use.
        const std::shared_ptr<Reference> reference = references[i];
        if (!reference) continue;
        const IntBox b = reference->bounds(true, nullptr, -1, bounds_cache, hull_cache, error);
        const BoxPlacement placement = classify(b, r);
        if (placement == BoxPlacement::Inside) {
            kept.push_back(reference);
        } else if (placement == BoxPlacement::Overlapping && reference->repetition.count() <= 1) {
            StructureMap placed;
            reference->get_all_structures(placed, UINT32_MAX, {}, error);
            // Only structures are brought up; labels inside the placed component go with its
            // reference.
            for (auto& [layer, list] : placed) {
                auto& dest = structures[layer];
                dest.insert(dest.end(), list.begin(), list.end());
            }
        } else if (placement == BoxPlacement::Overlapping) {
            for (const Reference& single : reference->get_repetitions())
                references.push_back(std::make_shared<Reference>(single));
        }
    }
    // Everything not kept is dropped, split arrays included. The set must be built before
    // `references` is overwritten. Virtual links match by identity, so those naming a split array
    // are purged even when some of its single placements stay.
    ReferenceSet dropped;
    for (const auto& reference : references) dropped.insert(reference.get());
    for (const auto& reference : kept) dropped.erase(reference.get());
    references = std::move(kept);
    purge_virtual_links(dropped);

    const Polygon clip = Rectangle(r, 0.0).to_polygon(error);
    for (auto entry = structures.begin(); entry != structures.end();) {
        std::vector<std::shared_ptr<Structure>> clipped;
        for (const auto& structure : entry->second) {
            const IntBox b = structure->bounds(error);
            const BoxPlacement placement = classify(b, r);
            if (placement == BoxPlacement::Inside) {
                clipped.push_back(structure);
            } else if (placement == BoxPlacement::Overlapping) {
                clip_structure(*structure, b, r, clip, clipped, error);
            }
        }
        // Replacing the list leaves the original structure objects unmodified, as cut parts are
        // new objects.
        entry->second = std::move(clipped);
        entry = entry->second.empty() ? structures.erase(entry) : std::next(entry);
    }

    for (auto entry = labels.begin(); entry != labels.end();) {
        auto& list = entry->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& l) { return !contains(r, l->origin); }),
                   list.end());
        entry = list.empty() ? labels.erase(entry) : std::next(entry);
    }

    for (auto entry = ports.begin(); entry != ports.end();) {
        // A port stays only when both its ends lie in r; one crossing the edge is removed, not
        // shortened.
        const auto ends = port_ends(*entry->second);
        entry = contains(r, ends[0]) && contains(r, ends[1]) ? std::next(entry) : ports.erase(entry);
    }

    // A terminal without a structure has no extent and stays.
    for (auto entry = terminals.begin(); entry != terminals.end();) {
        const auto& structure = entry->second->structure;
        const bool keep = !structure || classify(structure->bounds(error), r) == BoxPlacement::Inside;
        entry = keep ? std::next(entry) : terminals.erase(entry);
    }
}

}  // namespace velt
