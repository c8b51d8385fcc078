/*
 * Turns a scene's placement hierarchy into a bounded tree of nested records, and finds the world
 * boxes where one cell occurs. Both carry a list of occurrence transforms downwards:
 * compose_placement_list combines a parent's list with the elements of one placement, and
 * cell_boxes_under turns a list into boxes. A tree request follows a path of placement IDs from
 * the top cell, then expands recursively from the cell it reaches. A box request first marks the
 * ancestors of its cell, so its descent enters only cells that can lead there.
 */
#include "viewport/query/scene_tree.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "viewport/query/placement_transforms.h"

#include "core/units.h"

namespace velt {

// Works parent by parent, so a cut list keeps the occurrences of the leading parents. With 3
// parents and 1,000 elements it holds those of the first two and is marked truncated. No elements
// or no parents give an empty list that is not truncated.
ViewportTransformList compose_placement_list(const ViewportScene& scene, const ViewportPlacement& placement,
                                             const std::vector<ViewportTransform>& parent) {
    ViewportTransformList result;
    const uint64_t n = placement_instances(placement);
    // Dividing the cap avoids a product that could wrap: with 3 parents, 2000 / 3 is 666, so 667
    // elements already count as truncated. The empty test must precede the division.
    result.truncated = n > 0 && !parent.empty() && n > viewport_tree_max_transforms / parent.size();
    if (!result.truncated && n > 0) result.truncated = n * parent.size() > viewport_tree_max_transforms;
    const double angle = placement.rotation * 3.141592653589793 / 180.0;
    const double v = placement.scaling * std::cos(angle), w = placement.scaling * std::sin(angle);
    // The local matrix has rows (v, -c*w) and (w, c*v): reflection negates y first, then rotation
    // and scaling apply. With rotation 90, scaling 2 and no reflection, v is about 0 and w is 2,
    // so the x axis maps to (0, 2) and the y axis to (-2, 0).
    const double c = placement.x_reflection ? -1.0 : 1.0;
    for (const ViewportTransform& m : parent) {
        for (uint64_t i = 0; i < n && result.transforms.size() < viewport_tree_max_transforms; ++i) {
            IntVec2 origin;
            // An unreadable origin empties the whole list instead of leaving a partial one, and
            // callers run check_sidecar before they use the result.
            if (!placement_element_origin(scene, placement, i, origin)) {
                result.transforms.clear();
                return result;
            }
            const double x = to_user(origin[0]), y = to_user(origin[1]);
            result.transforms.push_back({m.m00 * v + m.m01 * w, c * (m.m01 * v - m.m00 * w), m.m10 * v + m.m11 * w,
                                         c * (m.m11 * v - m.m10 * w), m.m00 * x + m.m01 * y + m.tx,
                                         m.m10 * x + m.m11 * y + m.ty});
        }
        if (result.transforms.size() >= viewport_tree_max_transforms) break;
    }
    return result;
}

std::vector<RealBox> cell_boxes_under(const ViewportCell& cell, const std::vector<ViewportTransform>& list,
                                      uint64_t limit) {
    std::vector<RealBox> boxes;
    if (!cell.bounds_valid) return boxes;
    const RealBox local = box_to_user_units(cell.bounds);
    const uint64_t count = std::min<uint64_t>(limit, list.size());
    boxes.reserve(count);
    for (uint64_t k = 0; k < count; ++k) boxes.push_back(transform_box(local, list[k]));
    return boxes;
}

namespace {

// State shared by the recursion of one tree call. nodes starts at 1 for the root and counts listed
// references but not placeholders; boxes runs against viewport_tree_max_boxes. The reference
// members must outlive the builder.
struct TreeBuilder {
    const ViewportScene& scene;
    const ViewportTreeOptions& options;
    ErrorHandler& error;
    uint64_t nodes = 1;
    uint64_t boxes = 0;
    std::unordered_set<uint64_t> seen;

    bool depth_limited() const { return options.max_depth != 0; }

    static ViewportTreeNode placeholder(uint64_t hidden, uint64_t offset) {
        ViewportTreeNode node;
        node.placeholder = true;
        node.hidden = hidden;
        node.offset = offset;
        node.truncated = true;
        return node;
    }

    // Expands the node of `cell` (depth at most 12, so recursion stays shallow); false on a
    // scene failure.
    bool expand(ViewportTreeNode& node, uint64_t cell, const std::vector<ViewportTransform>& list, uint64_t depth,
                uint64_t offset, uint64_t budget, bool inherited) {
        // budget is the total that nodes may reach once this subtree is done, not the number still
        // free. offset can be nonzero only for the root, since children are expanded from 0.
        const ViewportCell& record = scene.cells[cell];
        node.cell = cell;
        // Without by_reference, a cell met again is marked shared and lists no references, which
        // avoids repeating its subtree.
        node.shared = !options.by_reference && seen.count(cell) != 0;
        seen.insert(cell);
        // An unlimited tree carries boxes on its nodes at every level, a depth-limited one only at
        // exactly max_depth.
        if (options.by_reference && (!depth_limited() || depth == options.max_depth) && record.bounds_valid) {
            const uint64_t room = viewport_tree_max_boxes - std::min(boxes, viewport_tree_max_boxes);
            const uint64_t listed = std::min<uint64_t>(room, list.size());
            node.bboxes = cell_boxes_under(record, list, listed);
            // The boxes are also incomplete when the transform list was already cut higher up,
            // even if all of it fits here.
            node.bboxes_truncated = listed < list.size() || inherited;
            boxes += listed;
        }
        const uint64_t count = record.placement_range.count;
        const uint64_t references = node.shared ? 0 : count - std::min(offset, count);
        const uint64_t remaining = nodes >= budget ? 0 : budget - nodes;
        // Reaching the requested depth leaves no placeholder and no truncated mark, unlike the
        // built-in depth cap below.
        if (depth_limited() && depth >= options.max_depth) return true;
        if (!depth_limited() && depth >= viewport_tree_unlimited_depth) {
            if (references > 0) {
                node.references.push_back({placeholder(references, offset), 0, 0, 0, 0});
                node.truncated = true;
            }
            return true;
        }
        uint64_t listed = std::min(remaining, references);
        if (!depth_limited()) listed = std::min(listed, viewport_tree_max_references);
        // The extra slot is for the placeholder that follows a cut listing.
        node.references.reserve(listed + (listed < references));
        for (uint64_t k = 0; k < listed; ++k) {
            const uint64_t index = record.placement_range.first + offset + k;
            const ViewportPlacement p = scene.placement(index);
            const ViewportTransformList composed = compose_placement_list(scene, p, list);
            if (!scene.check_sidecar(error)) return false;
            ++nodes;
            ViewportTreeReference reference;
            reference.placement_id = index;
            reference.reference_index = offset + k;
            reference.columns = p.columns;
            reference.rows = p.rows;
            if (p.child_cell >= scene.cells.size()) {
                scene.mark_failed();
                if (!scene.check_sidecar(error)) return false;
                continue;
            }
            // A cut above matters only if this placement has instances; without any, the child's
            // empty list is complete.
            const bool child_inherited = composed.truncated || (inherited && placement_instances(p) > 0);
            // Each child must leave one node for every sibling still to come. With budget 10 and 4
            // listed references, the first child gets 10 + 1 + 0 - 4 = 7, which keeps 3 for the
            // others. The sum cannot wrap, because listed is at most budget - nodes.
            if (!expand(reference.child, p.child_cell, composed.transforms, depth + 1, 0, budget + 1 + k - listed,
                        child_inherited))
                return false;
            node.references.push_back(std::move(reference));
        }
        // With 18 placements, offset 10 and 5 nodes left, references 10 to 14 are listed and the
        // placeholder hides 3, continuing at 15.
        if (listed < references) {
            node.references.push_back({placeholder(references - listed, offset + listed), 0, 0, 0, 0});
            node.truncated = true;
        }
        return true;
    }
};

}  // namespace

bool build_viewport_tree(const ViewportScene& scene, const ViewportTreeOptions& options, ViewportTreeNode& root,
                         std::string& argument_error, ErrorHandler& error) {
    const ViewportRequestScope request;
    if (!scene.check_files(error) || !scene.check_sidecar(error)) return false;
    if (scene.top_cell >= scene.cells.size()) {
        scene.mark_failed();
        scene.check_sidecar(error);
        return false;
    }
    uint64_t cell = scene.top_cell;
    std::vector<ViewportTransform> list{ViewportTransform{}};
    bool inherited = false;
    for (uint64_t id : options.path) {
        const ViewportRange range = scene.cells[cell].placement_range;
        // Testing id against first before subtracting keeps the unsigned difference from wrapping.
        // The ID must pass before it is used to read a placement.
        if (id < range.first || id - range.first >= range.count) {
            argument_error = "Tree path does not belong to the current cell.";
            return false;
        }
        const ViewportPlacement p = scene.placement(id);
        ViewportTransformList composed = compose_placement_list(scene, p, list);
        if (!scene.check_sidecar(error)) return false;
        if (p.child_cell >= scene.cells.size()) {
            argument_error = "Tree path does not belong to the current cell.";
            return false;
        }
        inherited = composed.truncated || (inherited && placement_instances(p) > 0);
        list = std::move(composed.transforms);
        cell = p.child_cell;
    }
    // An offset equal to the count is accepted and gives a node without references.
    if (options.offset > scene.cells[cell].placement_range.count) {
        argument_error = "'offset' exceeds the cell's placement count.";
        return false;
    }
    TreeBuilder builder{scene, options, error, 1, 0, {}};
    // A max_nodes of 0 is raised to 1, which returns the root with at most a placeholder below it.
    const uint64_t budget = std::clamp<uint64_t>(options.max_nodes, 1, viewport_tree_max_nodes);
    if (!builder.expand(root, cell, list, 0, options.offset, budget, inherited)) return false;
    return scene.check_sidecar(error);
}

bool viewport_cell_bboxes(const ViewportScene& scene, uint64_t cell, std::vector<RealBox>& boxes, ErrorHandler& error) {
    boxes.clear();
    const ViewportRequestScope request;
    if (!scene.check_files(error) || !scene.check_sidecar(error)) return false;
    const uint64_t cell_count = scene.cells.size();
    // An unknown cell is not an error: the result is true with no boxes.
    if (cell >= cell_count || scene.top_cell >= cell_count) return true;
    // The parents of every cell, one entry per placement; then the cell and its ancestors marked
    // by a walk over them.
    std::vector<std::vector<uint64_t>> parents(cell_count);
    for (uint64_t c = 0; c < cell_count; ++c) {
        const ViewportRange range = scene.cells[c].placement_range;
        for (uint64_t k = 0; k < range.count; ++k) {
            const uint64_t child = scene.placement(range.first + k).child_cell;
            if (child < cell_count) parents[child].push_back(c);
        }
    }
    if (!scene.check_sidecar(error)) return false;
    std::vector<uint8_t> marked(cell_count, 0);
    std::vector<uint64_t> pending{cell};
    marked[cell] = 1;
    while (!pending.empty()) {
        const uint64_t c = pending.back();
        pending.pop_back();
        for (uint64_t parent : parents[c])
            if (!marked[parent]) {
                marked[parent] = 1;
                pending.push_back(parent);
            }
    }
    // The top cell is unmarked when no chain of placements leads from it to the cell, so there are
    // no occurrences.
    if (!marked[scene.top_cell]) return true;

    // Descent from the top cell through marked cells, each frame holding its composed list and
    // the output size when it was entered. Whether a composed list is empty depends only on the
    // placement once the parent's list is not, so a cell whose descent added nothing adds nothing
    // on any other path either: it is not entered again, which keeps a chain of shared cells above
    // empty placements from being walked once per path.
    std::vector<ViewportTransform> found;
    struct Frame {
        uint64_t cell;
        std::vector<ViewportTransform> list;
        uint64_t next;
        uint64_t found_before;
    };
    // on_path marks the cells now on the stack, and barren those whose finished descent found
    // nothing.
    std::vector<uint8_t> on_path(cell_count, 0), barren(cell_count, 0);
    std::vector<Frame> stack;
    stack.push_back({scene.top_cell, {ViewportTransform{}}, 0, 0});
    on_path[scene.top_cell] = 1;
    while (!stack.empty() && found.size() < viewport_tree_max_transforms) {
        Frame& frame = stack.back();
        // The target is never descended into; its whole list is taken, up to the room left, and
        // its frame is dropped.
        if (frame.cell == cell) {
            const uint64_t room = viewport_tree_max_transforms - found.size();
            const uint64_t taken = std::min<uint64_t>(room, frame.list.size());
            found.insert(found.end(), frame.list.begin(), frame.list.begin() + taken);
            on_path[frame.cell] = 0;
            stack.pop_back();
            continue;
        }
        const ViewportRange range = scene.cells[frame.cell].placement_range;
        if (frame.next >= range.count) {
            if (found.size() == frame.found_before) barren[frame.cell] = 1;
            on_path[frame.cell] = 0;
            stack.pop_back();
            continue;
        }
        // next advances before the child is pushed, so the frame resumes at the following
        // placement.
        const ViewportPlacement p = scene.placement(range.first + frame.next++);
        // Skipping cells on the current path keeps a cyclic hierarchy from descending forever.
        if (p.child_cell >= cell_count || !marked[p.child_cell] || on_path[p.child_cell] || barren[p.child_cell])
            continue;
        ViewportTransformList composed = compose_placement_list(scene, p, frame.list);
        if (!scene.check_sidecar(error)) return false;
        // An empty list can add no occurrence: the descent stops here.
        if (composed.transforms.empty()) continue;
        on_path[p.child_cell] = 1;
        // The push may reallocate the stack and invalidate frame, so frame must not be used after
        // it. Only non-empty lists are pushed, which the barren rule relies on.
        stack.push_back({p.child_cell, std::move(composed.transforms), 0, found.size()});
    }
    boxes = cell_boxes_under(scene.cells[cell], found);
    return scene.check_sidecar(error);
}

}  // namespace velt
