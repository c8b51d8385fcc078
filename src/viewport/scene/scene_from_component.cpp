// A viewport scene of a component hierarchy, and the passes over the placement graph that every
// scene builder shares. The passes walk depth first with explicit stacks, so that a hierarchy as
// deep as a crafted file can make it does not exhaust the call stack.
#include <cmath>
#include <map>
#include <unordered_map>

#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"
#include "technology/layer_spec.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "viewport/scene/scene_mesh.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

// The result is a rounded unit vector: 90 degrees gives a cosine of about 6e-17 rather than
// exactly 0, so compare with a tolerance.
std::pair<double, double> direction_cos_sin(double degrees) {
    const double angle = degrees / 180.0 * 3.141592653589793;
    return {std::cos(angle), std::sin(angle)};
}

// Splits the key into layer (low 32 bits) and datatype (high 32 bits), fills in a default colour
// and pattern, then lets a matching technology entry replace them. A key of 0x0000000200000005 is
// layer 5, datatype 2.
ViewportLayer make_viewport_layer(uint64_t key, const std::shared_ptr<Technology>& technology) {
    ViewportLayer record;
    record.layer = uint32_t(key);
    record.datatype = uint32_t(key >> 32);
    const uint32_t rgba = default_layer_color(Layer{record.layer, record.datatype}, -1);
    // The packed colour is taken apart from the lowest byte up, so the first component is the low
    // byte of `rgba`.
    record.color = {uint8_t(rgba), uint8_t(rgba >> 8), uint8_t(rgba >> 16), uint8_t(rgba >> 24)};
    // Larger minus smaller, because the values are unsigned and the plain difference could wrap.
    const uint32_t difference =
        record.layer > record.datatype ? record.layer - record.datatype : record.datatype - record.layer;
    // Gives a pattern from 2 to 15: layer 5 with datatype 2 differs by 3 and gets pattern 5.
    record.pattern = 2 + difference % 14;
    if (!technology) return record;
    for (const auto& [name, spec] : technology->layers) {
        // Null specs are skipped, and the first match in the map's order wins when several names
        // share a layer and datatype.
        if (!spec || spec->layer.layer != record.layer || spec->layer.datatype != record.datatype) continue;
        record.name = name;
        record.description = spec->description;
        record.color = spec->color;
        record.pattern = spec->pattern;
        break;
    }
    return record;
}

namespace {

// Depth-first post-order walk over the placements below `root`, in placement order, without
// recursion. `descend(placement)` says whether an unvisited child is walked first; `after(cell,
// placement)` runs for each placement once its child is done; `finish(cell)` when a cell's
// placements are all done. `state` holds 0 unvisited, 1 on the path, 2 done per cell.
template <class Descend, class After, class Finish>
void walk_placement_graph(uint64_t root, const std::vector<ViewportCell>& cells,
                          const std::vector<ViewportPlacement>& placements, std::vector<uint8_t>& state,
                          Descend descend, After after, Finish finish) {
    // A cell already done is not walked again, so callers can start from each cell in turn with
    // one shared `state` and still visit each cell once. `state` needs one entry per cell.
    if (root >= cells.size() || state[root] == 2) return;
    // `next` is the offset of the current placement within the cell's range; `child_done` says
    // that its child has been walked and `after` is due.
    struct Frame {
        uint64_t cell;
        uint64_t next;
        bool child_done;
    };
    std::vector<Frame> stack{{root, 0, false}};
    state[root] = 1;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const ViewportRange range = cells[frame.cell].placement_range;
        // The second test stops at the end of the placement table, so a range that reaches past it
        // simply ends the cell early.
        if (frame.next >= range.count || range.first + frame.next >= placements.size()) {
            finish(frame.cell);
            state[frame.cell] = 2;
            stack.pop_back();
            continue;
        }
        const ViewportPlacement& p = placements[range.first + frame.next];
        // Only an unvisited child is entered. One still on the path is not, which keeps a cycle
        // from looping forever; one already done goes straight to `after` with its finished
        // result.
        if (!frame.child_done && p.child_cell < cells.size() && state[p.child_cell] == 0 && descend(p)) {
            // `next` stays where it is, so the same placement comes round again once the child has
            // been popped. Both marks are set before the push because growing the stack can move
            // the frame that `frame` refers to.
            frame.child_done = true;
            state[p.child_cell] = 1;
            stack.push_back({p.child_cell, 0, false});
            continue;
        }
        frame.child_done = false;
        ++frame.next;
        // A placement whose child index is out of range is passed over without a call, so the
        // callbacks may index `cells` by the child freely.
        if (p.child_cell < cells.size()) after(frame.cell, p);
    }
}

}  // namespace

// Marks a cell as having valid bounds when a child placed at least once has them, working upwards
// from the leaves. An empty cell that places a filled one becomes valid; if that placement has
// zero instances, nothing changes. Children behind such placements are not entered, so they need a
// call of their own.
void propagate_cell_content(uint64_t cell, std::vector<ViewportCell>& cells,
                            const std::vector<ViewportPlacement>& placements, std::vector<uint8_t>& state) {
    walk_placement_graph(
        cell, cells, placements, state, [](const ViewportPlacement& p) { return placement_instances(p) != 0; },
        [&](uint64_t parent, const ViewportPlacement& p) {
            if (placement_instances(p) != 0 && cells[p.child_cell].bounds_valid) cells[parent].bounds_valid = true;
        },
        [](uint64_t) {});
}

// Adds to each cell's own geometry that of its children times their instances. A cell with 1
// geometry that places a child of 3 geometries 10 times gets 1 + 10 * 3 = 31 geometries and 1 + 10
// * 1 = 11 instances. The sums saturate instead of wrapping, as nested arrays multiply quickly.
void count_effective_instances(uint64_t cell, std::vector<ViewportCell>& cells,
                               const std::vector<ViewportPlacement>& placements, std::vector<uint8_t>& state) {
    // Running sums of the cells on the path, filled into the records when each is done.
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> sums;
    auto running = [&](uint64_t c) -> std::pair<uint64_t, uint64_t>& {
        auto [entry, fresh] = sums.try_emplace(c);
        if (fresh) {
            // A cell counts as one instance of itself only when it has geometry of its own; a cell
            // of placements alone starts at 0 and gets its count from its children.
            const uint64_t own = cells[c].geometry_range.count;
            entry->second = {own, own > 0 ? 1 : 0};
        }
        return entry->second;
    };
    walk_placement_graph(
        cell, cells, placements, state, [](const ViewportPlacement&) { return true; },
        [&](uint64_t parent, const ViewportPlacement& p) {
            auto& [g, i] = running(parent);
            const uint64_t n = placement_instances(p);
            // The child's totals are final here, since `after` runs only once the child is
            // finished.
            const ViewportCell& child = cells[p.child_cell];
            if (n != 0 && child.effective_geometry_count != 0)
                g = saturating_sum(g, saturating_product(n, child.effective_geometry_count));
            if (n != 0 && child.effective_instance_count != 0)
                i = saturating_sum(i, saturating_product(n, child.effective_instance_count));
        },
        [&](uint64_t c) {
            // Copied rather than bound by reference, because the entry is erased below. For a cell
            // without placements this call is also what creates the entry, since `after` never ran
            // for it.
            const auto [g, i] = running(c);
            cells[c].effective_geometry_count = g;
            cells[c].effective_instance_count = i;
            sums.erase(c);
        });
}

// Height is the longest chain of placements below a cell. If the top places A and B, and A places
// B, then B has 0, A has 1 and the top has 2. `heights` must start at zero with one entry per
// cell; zero-instance placements count as well.
uint64_t hierarchy_height(uint64_t cell, const std::vector<ViewportCell>& cells,
                          const std::vector<ViewportPlacement>& placements, std::vector<uint64_t>& heights,
                          std::vector<uint8_t>& state) {
    if (cell >= cells.size()) return 0;
    walk_placement_graph(
        cell, cells, placements, state, [](const ViewportPlacement&) { return true; },
        [&](uint64_t parent, const ViewportPlacement& p) {
            // A maximum, not an assignment, because a cell may place children of different
            // heights.
            heights[parent] = std::max(heights[parent], heights[p.child_cell] + 1);
        },
        [](uint64_t) {});
    return heights[cell];
}

namespace {

// The layer key of the scene: layer number low, datatype high.
uint64_t layer_key(const Layer& layer) { return uint64_t(layer.layer) | (uint64_t(layer.datatype) << 32); }

// The hierarchy below the component in breadth-first order of first discovery; false with the
// error reported for an empty or component-less reference.
bool list_components(const std::shared_ptr<Component>& top, std::vector<std::shared_ptr<Component>>& list,
                     std::unordered_map<const Component*, uint64_t>& index, ErrorHandler& error) {
    list.push_back(top);
    // The top component gets index 0, which `from_component` relies on when it asks for the height
    // of cell 0.
    index.emplace(top.get(), 0);
    for (size_t position = 0; position < list.size(); ++position) {
        // Holds the component while its references are read: appending may move the list.
        const std::shared_ptr<Component> component = list[position];
        for (const auto& reference : component->references) {
            if (!reference) {
                error.error("Viewport scene found a null reference.");
                return false;
            }
            if (!reference->component) {
                error.error("Viewport scene reference is missing a component.");
                return false;
            }
            // The index is the position the component is about to take in the list. A failed
            // insertion means it is already listed, so shared components appear once and the loop
            // ends even if the references form a cycle.
            if (index.emplace(reference->component.get(), list.size()).second) list.push_back(reference->component);
        }
    }
    return true;
}

// Checks the contents of every listed component and gathers the layer keys in use.
bool validate_components(const std::vector<std::shared_ptr<Component>>& list, std::map<Layer, uint64_t>& layers,
                         ErrorHandler& error) {
    // A per-layer listing holds no null entry; each layer with an entry is in use.
    const auto check_layered = [&](const auto& by_layer, const char* null_message) {
        for (const auto& [layer, items] : by_layer)
            for (const auto& item : items) {
                if (!item) {
                    error.error(null_message);
                    return false;
                }
                // The 0 is a placeholder: `from_component` writes the real index once the set of
                // layers is complete. A layer whose list is empty is not added and so gets no
                // entry in the scene.
                layers.emplace(layer, 0);
            }
        return true;
    };
    for (const auto& component : list) {
        if (!check_layered(component->structures, "Viewport scene found a null structure.") ||
            !check_layered(component->labels, "Viewport scene found a null label."))
            return false;
        for (const auto& [name, port] : component->ports)
            if (!port || !port->spec) {
                // A missing spec is refused here because `append_cell` reads the port's width
                // through it unchecked.
                error.error("Viewport scene found an invalid port.");
                return false;
            }
        for (const auto& [name, port] : component->ports3d)
            if (!port || !port->mode) {
                error.error("Viewport scene found an invalid 3D port.");
                return false;
            }
        // Terminals produce no records of their own, but `append_cell` counts them when it decides
        // whether a cell has content.
        for (const auto& [name, terminal] : component->terminals)
            if (!terminal) {
                error.error("Viewport scene found a null terminal.");
                return false;
            }
    }
    return true;
}

// One end of a virtual connection: its centre and normal, or false when it cannot be resolved.
bool resolve_endpoint(const VirtualEndpoint& end, double centre[2], double normal[2]) {
    // Planar ports are looked up first, and 3D ports only when that finds none. Errors go to a
    // local handler, so an end that cannot be resolved drops its connection without failing the
    // scene.
    if (!end.reference) return false;
    ErrorHandler unplaced;  // a port that cannot be placed has no end to draw
    const std::vector<Port> ports = end.reference->get_ports(end.port, unplaced);
    if (!ports.empty()) {
        // A repeated reference yields several ports under one name; the repetition index picks one
        // and must lie within the list.
        if (unplaced.failed() || end.repetition_index >= ports.size()) return false;
        const Port& port = ports[end.repetition_index];
        centre[0] = double(port.center[0]);
        centre[1] = double(port.center[1]);
        std::tie(normal[0], normal[1]) = direction_cos_sin(port.input_direction);
        return true;
    }
    const std::vector<Port3D> ports3d = end.reference->get_ports3d(end.port, unplaced);
    if (unplaced.failed() || end.repetition_index >= ports3d.size()) return false;
    const Port3D& port = ports3d[end.repetition_index];
    centre[0] = double(port.center[0]);
    centre[1] = double(port.center[1]);
    // Only the x and y parts are kept, so a vector tilted out of the plane gives a normal shorter
    // than the vector itself.
    normal[0] = port.input_vector[0];
    normal[1] = port.input_vector[1];
    return true;
}

// Appends the records of one component as cell `cell_index`; false with the error reported.
bool append_cell(ViewportScene& scene, uint64_t cell_index, Component& component,
                 const std::unordered_map<const Component*, uint64_t>& component_index,
                 const std::map<Layer, uint64_t>& layer_index, BoundsCache& bounds_cache, HullCache& hull_cache,
                 ErrorHandler& error) {
    // This reference stays valid because `from_component` sizes `cells` beforehand and nothing
    // here adds to it.
    ViewportCell& cell = scene.cells[cell_index];
    const IntBox box = component.bounds(true, true, nullptr, bounds_cache, hull_cache, error);
    if (error.failed()) return false;
    cell.name = component.name;
    cell.bounds = box;
    // Covers the cell's own content only. A cell holding just references starts out false and is
    // settled later by `propagate_cell_content`.
    cell.bounds_valid = component.structure_count() != 0 || component.label_count() != 0 || !component.ports.empty() ||
                        !component.ports3d.empty() || !component.terminals.empty();
    cell.geometry_slot = -1;

    // The meshers append straight to the scene's tables, which is why each range below takes its
    // start before meshing and its count from the growth afterwards.
    ViewportMesh mesh{scene.mesh_vertices, scene.triangles, scene.edges};
    uint64_t first = scene.geometry_records.size();
    for (const auto& [layer, structures] : component.structures) {
        for (const auto& structure : structures) {
            const Polygon polygon = structure->to_polygon(error);
            if (error.failed()) return false;
            ViewportGeometry record;
            record.cell = cell_index;
            record.layer = layer_index.at(layer);
            record.source_type = uint32_t(structure->kind);
            // The outer ring is enough for the bounds, since holes lie within it.
            record.bounds = bounds_of_points(polygon.vertices);
            record.coordinate_range.first = scene.coordinates.size();
            record.ring_range.first = scene.ring_ends.size();
            auto append_ring = [&](const Ring& ring) {
                // An empty ring gets no end entry, so no stored ring has zero length.
                if (ring.empty()) return;
                scene.coordinates.insert(scene.coordinates.end(), ring.begin(), ring.end());
                // Ends are positions in the scene-wide coordinate table, not within the polygon.
                // With 100 coordinates already stored, an outline of 4 points and a hole of 3 add
                // the ends 104 and 107.
                scene.ring_ends.push_back(scene.coordinates.size());
            };
            append_ring(polygon.vertices);
            for (const Ring& hole : polygon.holes) append_ring(hole);
            record.coordinate_range.count = scene.coordinates.size() - record.coordinate_range.first;
            record.ring_range.count = scene.ring_ends.size() - record.ring_range.first;
            record.mesh_vertex_range.first = scene.mesh_vertices.size();
            record.triangle_range.first = scene.triangles.size();
            record.edge_range.first = scene.edges.size();
            const bool meshed = structure->kind == CircleKind ? append_polygon_mesh(polygon, mesh, error)
                                                              : triangulate_viewport_polygon(polygon, mesh, error);
            if (!meshed) return false;
            record.mesh_vertex_range.count = scene.mesh_vertices.size() - record.mesh_vertex_range.first;
            record.triangle_range.count = scene.triangles.size() - record.triangle_range.first;
            record.edge_range.count = scene.edges.size() - record.edge_range.first;
            scene.geometry_records.push_back(record);
        }
    }
    // One first index and a count describe the cell's geometry because all its records are
    // appended before the next cell's; the other tables are handled the same way.
    cell.geometry_range = {first, scene.geometry_records.size() - first};

    first = scene.placement_records.size();
    for (const auto& reference : component.references) {
        const uint64_t n = reference->repetition.count();
        // Tested before adding, so the total never wraps. It sums the instances of the placement
        // records themselves and is not multiplied through the hierarchy.
        if (scene.instance_count > UINT64_MAX - n) {
            error.error("Viewport scene instance count overflow.");
            return false;
        }
        scene.instance_count += n;
        ViewportPlacement p;
        p.parent_cell = cell_index;
        // The look-up cannot miss: `list_components` has indexed the component of each reference.
        p.child_cell = component_index.at(reference->component.get());
        p.origin = reference->origin;
        p.rotation = reference->rotation;
        p.scaling = reference->scaling;
        p.x_reflection = reference->x_reflection;
        p.columns = reference->repetition.columns;
        p.rows = reference->repetition.rows;
        p.spacing = reference->repetition.spacing;
        p.repetition_kind = 0;
        // The lattice restates the repetition as vectors along the axes: a spacing of (500, 300)
        // gives a column step of (500, 0) and a row step of (0, 300).
        p.lattice_origin = {double(p.origin[0]), double(p.origin[1])};
        p.column_step = {double(p.spacing[0]), 0.0};
        p.row_step = {0.0, double(p.spacing[1])};
        scene.placement_records.push_back(p);
    }
    cell.placement_range = {first, scene.placement_records.size() - first};

    first = scene.labels.size();
    for (const auto& [layer, items] : component.labels)
        for (const auto& label : items) {
            ViewportLabel record;
            record.cell = cell_index;
            // Label layers were gathered along with structure layers, so a layer that holds only
            // labels is found here too.
            record.layer = layer_index.at(layer);
            record.text = label->text;
            record.origin = label->origin;
            record.rotation = label->rotation;
            record.scaling = label->scaling;
            record.anchor = uint32_t(label->anchor);
            record.x_reflection = label->x_reflection;
            scene.labels.push_back(std::move(record));
        }
    cell.label_range = {first, scene.labels.size() - first};

    first = scene.ports.size();
    for (const auto& [name, port] : component.ports) {
        ViewportPort record;
        record.cell = cell_index;
        record.name = name;
        record.kind = ViewportPlanarPort;
        record.center = {port->center[0], port->center[1], 0};
        // Turns the planar port's angle into a vector in the plane, so planar and 3D ports store
        // their direction in the same form.
        const auto [c, s] = direction_cos_sin(port->input_direction);
        record.input_vector = {c, s, 0.0};
        record.bend_radius = port->bend_radius;
        record.width = port->spec->width;
        record.electrical = port->spec->electrical();
        record.extended = port->extended;
        record.inverted = port->inverted;
        scene.ports.push_back(std::move(record));
    }
    for (const auto& [name, port] : component.ports3d) {
        ViewportPort record;
        record.cell = cell_index;
        record.name = name;
        // Any mode other than the Gaussian one is recorded as a fibre port, so a new kind of mode
        // would need a case here.
        record.kind = port->mode->kind == PortMode::GaussianKind ? ViewportGaussianPort : ViewportFiberPort;
        record.center = port->center;
        record.input_vector = port->input_vector;
        scene.ports.push_back(std::move(record));
    }
    // Planar and 3D ports share one range, the planar ones first.
    cell.port_range = {first, scene.ports.size() - first};

    first = scene.connections.size();
    for (uint64_t k = 0; k < component.virtual_connections.size(); ++k) {
        const VirtualConnection& connection = component.virtual_connections[k];
        // The first end fills elements 0 and 1, the second 2 and 3, which is the layout of the
        // record's arrays.
        double centres[4], normals[4];
        if (!resolve_endpoint(connection.first, centres, normals) ||
            !resolve_endpoint(connection.second, centres + 2, normals + 2))
            continue;
        ViewportConnection record;
        record.cell = cell_index;
        // The id is the position in the component's own list, not in the scene. If the second of
        // three connections cannot be resolved, the remaining two keep ids 0 and 2.
        record.definition_id = k;
        record.endpoint_names = {connection.first.port, connection.second.port};
        std::copy(centres, centres + 4, record.centers.begin());
        std::copy(normals, normals + 4, record.normals.begin());
        scene.connections.push_back(std::move(record));
    }
    cell.connection_range = {first, scene.connections.size() - first};
    return true;
}

}  // namespace

// Lists and checks the whole hierarchy before building anything, then appends one cell per
// component and runs the passes that need all cells in place. Any failure returns null with the
// error reported, and the partly built scene is discarded.
std::shared_ptr<ViewportScene> ViewportScene::from_component(const std::shared_ptr<Component>& component,
                                                             const std::shared_ptr<Technology>& technology,
                                                             ErrorHandler& error) {
    if (!component) {
        error.error("Viewport scene requires a component.");
        return nullptr;
    }
    std::vector<std::shared_ptr<Component>> list;
    std::unordered_map<const Component*, uint64_t> component_index;
    if (!list_components(component, list, component_index, error)) return nullptr;
    // Comes after the listing, which has by then refused null references and references without a
    // component.
    if (component->detect_dependency_cycle()) {
        error.error("Viewport scene component hierarchy contains a cycle.");
        return nullptr;
    }
    std::map<Layer, uint64_t> layer_index;
    if (!validate_components(list, layer_index, error)) return nullptr;

    auto scene = std::make_shared<ViewportScene>();
    for (auto& [layer, index] : layer_index) {
        // The map is walked in layer order, and each index is the position its record is about to
        // take, so the indices used by `append_cell` match `scene->layers`.
        index = scene->layers.size();
        scene->layers.push_back(make_viewport_layer(layer_key(layer), technology));
    }
    // Cell i belongs to component i of the list, the same numbering that `component_index` gives
    // to placements.
    scene->cells.resize(list.size());
    // Both caches are shared by all cells, so bounds worked out for one component can serve the
    // components that place it.
    BoundsCache bounds_cache;
    HullCache hull_cache;
    for (uint64_t i = 0; i < list.size(); ++i)
        if (!append_cell(*scene, i, *list[i], component_index, layer_index, bounds_cache, hull_cache, error))
            return nullptr;

    scene->assign_geometry_slots();
    scene->build_cell_grids();
    scene->build_cell_layers();
    // One `state` serves all the calls of a pass, so cells finished from an earlier start are
    // skipped at once.
    std::vector<uint8_t> state(scene->cells.size(), 0);
    for (uint64_t c = 0; c < scene->cells.size(); ++c)
        propagate_cell_content(c, scene->cells, scene->placement_records, state);
    // The finished pass leaves each cell marked done; without this reset the next one would skip
    // them all.
    state.assign(scene->cells.size(), 0);
    for (uint64_t c = 0; c < scene->cells.size(); ++c)
        count_effective_instances(c, scene->cells, scene->placement_records, state);
    state.assign(scene->cells.size(), 0);
    std::vector<uint64_t> heights(scene->cells.size(), 0);
    // One call from the top is enough here: each listed component is reachable from cell 0, and
    // this pass enters zero-instance placements too.
    scene->hierarchy_depth = hierarchy_height(0, scene->cells, scene->placement_records, heights, state);
    scene->compute_direct_field();
    return scene;
}

}  // namespace velt
