#include "viewport/scene/viewport_scene.h"

#include <quadmath.h>

#include <algorithm>
#include <cmath>

#include "viewport/query/placement_transforms.h"
#include "viewport/scene/direct_field.h"

namespace velt {

ViewportScene::~ViewportScene() = default;

void ViewportScene::mark_failed() const {
    if (validation) validation->failed.store(1);
}

bool ViewportScene::check_sidecar(ErrorHandler& error) const {
    if (!validation || validation->failed.load() == 0) return true;
    if (error.level < ErrorHandler::Error) error.error("Viewport scene sidecar validation failed.");
    return false;
}

bool ViewportScene::sidecar_valid() const {
    ErrorHandler scratch;
    return check_sidecar(scratch);
}

namespace {

// The element at `index`, or `failure` with the scene marked failed.
template <class T>
T element_or(const ViewportScene& scene, const std::vector<T>& items, uint64_t index, const T& failure) {
    if (index >= items.size()) {
        scene.mark_failed();
        return failure;
    }
    return items[index];
}

}  // namespace

ViewportGeometry ViewportScene::geometry(uint64_t index) const {
    return element_or(*this, geometry_records, index, ViewportGeometry{});
}

ViewportPlacement ViewportScene::placement(uint64_t index) const {
    if (index < placement_records.size()) return placement_records[index];
    mark_failed();
    // The default placement places the deepest-ranked cell, with nothing repeated.
    ViewportPlacement failure;
    failure.columns = 0;
    failure.rows = 0;
    for (uint64_t c = 0; c < cell_ranks.size(); ++c)
        if (cell_ranks[c] > cell_ranks[failure.child_cell]) failure.child_cell = c;
    return failure;
}

IntVec2 ViewportScene::coordinate(uint64_t index) const { return element_or(*this, coordinates, index, IntVec2{}); }

uint64_t ViewportScene::ring_end(uint64_t index) const { return element_or(*this, ring_ends, index, uint64_t(0)); }

RealVec2 ViewportScene::mesh_vertex(uint64_t index) const {
    return element_or(*this, mesh_vertices, index, RealVec2{});
}

std::array<uint64_t, 3> ViewportScene::triangle(uint64_t index) const {
    return element_or(*this, triangles, index, std::array<uint64_t, 3>{});
}

std::array<uint64_t, 2> ViewportScene::edge(uint64_t index) const {
    return element_or(*this, edges, index, std::array<uint64_t, 2>{});
}

IntVec2 ViewportScene::repetition_offset(uint64_t index) const {
    return element_or(*this, repetition_offsets, index, IntVec2{});
}

ViewportCellGrid ViewportScene::cell_grid(uint64_t cell) const {
    return element_or(*this, cell_grids, cell, ViewportCellGrid{});
}

int64_t ViewportScene::grid_bucket_head(uint64_t bucket) const {
    return element_or(*this, grid_bucket_heads, bucket, int64_t(-1));
}

ViewportGridNode ViewportScene::grid_list_node(uint64_t node) const {
    return element_or(*this, grid_nodes, node, ViewportGridNode{});
}

namespace {

// The corner numbers 0 (x0, y0), 1 (x1, y0), 2 (x1, y1), 3 (x0, y1) are adjacent along a side.
bool corners_adjacent(uint64_t a, uint64_t b) { return b == ((a + 1) & 3) || a == ((b + 1) & 3); }

}  // namespace

bool valid_rectangle_code(uint64_t code) {
    if (code >= (uint64_t(1) << 44)) return false;
    uint64_t outline[4], mesh[4];
    for (int k = 0; k < 4; ++k) {
        outline[k] = (code >> (2 * k)) & 3;
        mesh[k] = (code >> (8 + 2 * k)) & 3;
    }
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
            if (outline[a] == outline[b] || mesh[a] == mesh[b]) return false;
    for (int k = 0; k < 4; ++k)
        if (!corners_adjacent(outline[k], outline[(k + 1) & 3])) return false;
    // Triangles name mesh vertices; what counts is the corner of each vertex.
    unsigned sets[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
        for (int j = 0; j < 3; ++j) {
            const uint64_t corner = mesh[(code >> (16 + 6 * t + 2 * j)) & 3];
            if (sets[t] & (1u << corner)) return false;
            sets[t] |= 1u << corner;
        }
    }
    if (sets[0] == sets[1]) return false;
    const unsigned shared = sets[0] & sets[1];
    if (shared != 0b0101 && shared != 0b1010) return false;
    unsigned sides = 0;
    for (int k = 0; k < 4; ++k) {
        const uint64_t a = mesh[(code >> (28 + 4 * k)) & 3], b = mesh[(code >> (30 + 4 * k)) & 3];
        if (!corners_adjacent(a, b)) return false;
        // Side {a, a + 1} is numbered by its lower corner in the walk order (side {3, 0} is 3).
        const uint64_t side = ((a + 1) & 3) == b ? a : b;
        if (sides & (1u << side)) return false;
        sides |= 1u << side;
    }
    return true;
}

bool ViewportScene::placement_instance_origin(const ViewportPlacement& placement, uint32_t column, uint32_t row,
                                              uint64_t offset, IntVec2& out) const {
    if (placement.repetition_kind == 0) {
        if (column >= placement.columns || row >= placement.rows) {
            mark_failed();
            return false;
        }
        const double a = column, b = row;
        const double x = a * placement.column_step[0] + placement.lattice_origin[0] + b * placement.row_step[0];
        const double y = a * placement.column_step[1] + placement.lattice_origin[1] + b * placement.row_step[1];
        constexpr double limit = 9223372036854775808.0;
        if (!(std::fabs(x) <= limit) || !(std::fabs(y) <= limit)) {
            mark_failed();
            return false;
        }
        out = IntVec2{{round_to_int64(x), round_to_int64(y)}};
        return true;
    }
    if (placement.repetition_kind == 1) {
        if (offset >= placement.offsets_count || placement.offsets_first > UINT64_MAX - offset) {
            mark_failed();
            return false;
        }
        const IntVec2 d = repetition_offset(placement.offsets_first + offset);
        if (!sidecar_valid()) return false;
        int64_t x, y;
        if (__builtin_add_overflow(placement.origin[0], d[0], &x) ||
            __builtin_add_overflow(placement.origin[1], d[1], &y)) {
            mark_failed();
            return false;
        }
        out = IntVec2{{x, y}};
        return true;
    }
    mark_failed();
    return false;
}

namespace {

// floor and ceil of doubles into int64, saturating at the range ends.
int64_t floor_to_int64(double v) { return round_to_int64(std::floor(v)); }
int64_t ceil_to_int64(double v) { return round_to_int64(std::ceil(v)); }

// Merges the instance box of one placement into the parent's bounds; false on a failed origin.
bool merge_placement_bounds(const ViewportScene& scene, const ViewportPlacement& p, const ViewportCell& child,
                            ViewportCell& parent) {
    if (!child.bounds_valid || placement_instances(p) == 0) return true;
    const RealBox local{{{double(child.bounds[0]), double(child.bounds[1])}},
                        {{double(child.bounds[2]), double(child.bounds[3])}}};
    const RealBox b = transform_box(local, placement_linear_transform(p));
    double lo[2] = {0.0, 0.0}, hi[2] = {0.0, 0.0};
    if (p.repetition_kind == 1) {
        for (uint64_t k = 0; k < p.offsets_count; ++k) {
            IntVec2 o;
            if (!scene.placement_instance_origin(p, 0, 0, k, o)) return false;
            for (int a = 0; a < 2; ++a) {
                if (k == 0 || double(o[a]) < lo[a]) lo[a] = double(o[a]);
                if (k == 0 || double(o[a]) > hi[a]) hi[a] = double(o[a]);
            }
        }
    } else {
        const double columns[2] = {0.0, double(p.columns - 1)}, rows[2] = {0.0, double(p.rows - 1)};
        bool first = true;
        for (double r : rows)
            for (double c : columns) {
                const double o[2] = {
                    double(round_to_int64(p.lattice_origin[0] + c * p.column_step[0] + r * p.row_step[0])),
                    double(round_to_int64(p.lattice_origin[1] + c * p.column_step[1] + r * p.row_step[1]))};
                for (int a = 0; a < 2; ++a) {
                    if (first || o[a] < lo[a]) lo[a] = o[a];
                    if (first || o[a] > hi[a]) hi[a] = o[a];
                }
                first = false;
            }
    }
    const ViewportBox box{floor_to_int64(lo[0] + b.min[0]), floor_to_int64(lo[1] + b.min[1]),
                          ceil_to_int64(b.max[0] + hi[0]), ceil_to_int64(b.max[1] + hi[1])};
    if (parent.bounds_valid) {
        parent.bounds = {std::min(parent.bounds[0], box[0]), std::min(parent.bounds[1], box[1]),
                         std::max(parent.bounds[2], box[2]), std::max(parent.bounds[3], box[3])};
    } else {
        parent.bounds = box;
        parent.bounds_valid = true;
    }
    return true;
}

}  // namespace

bool ViewportScene::compute_cell_bounds(uint64_t cell, std::vector<uint8_t>& state, std::vector<uint64_t>& height) {
    if (cell >= cells.size()) return false;
    if (state[cell] == 2) return true;
    if (state[cell] == 1) return false;
    // Depth first with an explicit stack: a frame is a cell, its next placement and whether that
    // placement's child has just been visited.
    struct Frame {
        uint64_t cell;
        uint64_t next;
        bool child_done;
    };
    std::vector<Frame> stack{{cell, 0, false}};
    state[cell] = 1;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const ViewportRange range = cells[frame.cell].placement_range;
        if (frame.next == range.count) {
            state[frame.cell] = 2;
            stack.pop_back();
            continue;
        }
        const ViewportPlacement p = placement(range.first + frame.next);
        const uint64_t child = p.child_cell;
        if (child >= cells.size()) return false;
        if (!frame.child_done) {
            if (state[child] == 1) return false;
            if (state[child] == 0) {
                frame.child_done = true;
                state[child] = 1;
                stack.push_back({child, 0, false});
                continue;
            }
        }
        frame.child_done = false;
        ++frame.next;
        height[frame.cell] = std::max(height[frame.cell], height[child] + 1);
        if (!merge_placement_bounds(*this, p, cells[child], cells[frame.cell])) return false;
    }
    return true;
}

ViewportGridSize viewport_grid_size(uint64_t count, const ViewportBox& box) {
    const uint64_t buckets =
        std::clamp<uint64_t>(count / viewport_grid_records_per_bucket + (count % viewport_grid_records_per_bucket != 0),
                             1, viewport_grid_max_buckets);
    const __int128 width_exact = __int128(box[2]) - box[0], height_exact = __int128(box[3]) - box[1];
    const __float128 width = width_exact > 1 ? __float128(width_exact) : __float128(1);
    const __float128 height = height_exact > 1 ? __float128(height_exact) : __float128(1);
    const __float128 root = ceilq(sqrtq(__float128(buckets) * width / height));
    // Columns beyond the bucket limit never survive the trimming below.
    uint64_t columns = root >= __float128(viewport_grid_max_buckets) ? viewport_grid_max_buckets * 2 : uint64_t(root);
    columns = std::max<uint64_t>(columns, 1);
    uint64_t rows = std::max<uint64_t>(buckets / columns + (buckets % columns != 0), 1);
    // Trims the larger side one step at a time until the grid fits; each run of steps on one side
    // is taken at once.
    while (columns * rows > viewport_grid_max_buckets) {
        if (columns < rows)
            rows = std::max(viewport_grid_max_buckets / columns, columns);
        else
            columns = std::max(viewport_grid_max_buckets / rows, rows - 1);
        if (columns == 0) columns = 1;
    }
    return {uint32_t(columns), uint32_t(rows)};
}

std::pair<uint32_t, uint32_t> viewport_grid_span(int64_t v0, int64_t v1, int64_t low, int64_t high, uint32_t cells) {
    if (cells < 2 || low >= high) return {0, 0};
    const __float128 extent = __float128(__int128(high) - low);
    auto bin = [&](int64_t v) -> uint32_t {
        const __float128 t = __float128(__int128(v) - low) / extent;
        if (t <= 0) return 0;
        if (t >= 1) return cells - 1;
        const __float128 scaled = floorq(__float128(cells) * t);
        return scaled >= __float128(cells - 1) ? cells - 1 : uint32_t(scaled);
    };
    return {bin(v0), bin(v1)};
}

void ViewportScene::build_cell_grids() {
    cell_grids.clear();
    grid_bucket_heads.clear();
    grid_nodes.clear();
    cell_grids.reserve(cells.size());
    for (const ViewportCell& cell : cells) {
        ViewportCellGrid header;
        header.bucket_first = grid_bucket_heads.size();
        header.node_first = grid_nodes.size();
        const uint64_t n = cell.geometry_range.count;
        if (n == 0) {
            cell_grids.push_back(header);
            continue;
        }
        const ViewportGridSize size = viewport_grid_size(n, cell.bounds);
        header.columns = size.columns;
        header.rows = size.rows;
        header.bucket_count = uint64_t(size.columns) * size.rows;
        grid_bucket_heads.resize(grid_bucket_heads.size() + header.bucket_count, -1);
        int64_t* heads = grid_bucket_heads.data() + header.bucket_first;
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t i = cell.geometry_range.first + k;
            const ViewportGeometry g = geometry(i);
            const auto [c0, c1] =
                viewport_grid_span(g.bounds[0], g.bounds[2], cell.bounds[0], cell.bounds[2], size.columns);
            const auto [r0, r1] =
                viewport_grid_span(g.bounds[1], g.bounds[3], cell.bounds[1], cell.bounds[3], size.rows);
            if (uint64_t(c1 - c0 + 1) * uint64_t(r1 - r0 + 1) > 4) {
                grid_nodes.push_back({i, header.overflow_head});
                header.overflow_head = int64_t(grid_nodes.size() - 1);
                continue;
            }
            for (uint32_t r = r0; r <= r1; ++r)
                for (uint32_t c = c0; c <= c1; ++c) {
                    int64_t& head = heads[uint64_t(r) * size.columns + c];
                    grid_nodes.push_back({i, head});
                    head = int64_t(grid_nodes.size() - 1);
                }
        }
        header.node_count = grid_nodes.size() - header.node_first;
        cell_grids.push_back(header);
    }
}

void ViewportScene::assign_geometry_slots() {
    uint64_t budget = viewport_slot_budget, slot = 0;
    for (ViewportCell& cell : cells) {
        cell.geometry_slot = -1;
        const uint64_t n = cell.geometry_range.count;
        if (n < 1 || n > viewport_slot_max_records) continue;
        uint64_t t = 0, e = 0, runs = 0;
        uint64_t last_layer = 0;
        for (uint64_t k = 0; k < n; ++k) {
            const ViewportGeometry g = geometry(cell.geometry_range.first + k);
            t = saturating_add(t, g.triangle_range.count);
            e = saturating_add(e, g.edge_range.count);
            if (k == 0 || g.layer != last_layer) ++runs;
            last_layer = g.layer;
        }
        if (t > viewport_slot_max_triangles) continue;
        // Every term is bounded by now except the edges, which saturate before they overflow.
        const uint64_t mesh = saturating_add(saturating_multiply(60, t), saturating_multiply(40, e));
        if (mesh > viewport_slot_max_mesh_bytes) continue;
        const uint64_t size = 68 + 16 * runs + mesh;
        if (size > budget) continue;
        cell.geometry_slot = int64_t(slot++);
        budget -= size;
    }
}

void ViewportScene::build_cell_layers() {
    cell_layers.assign(cells.size(), {});
    for (uint64_t c = 0; c < cells.size(); ++c) {
        std::vector<uint64_t>& list = cell_layers[c];
        const ViewportRange range = cells[c].geometry_range;
        for (uint64_t k = 0; k < range.count; ++k) {
            const uint64_t layer = geometry(range.first + k).layer;
            if (std::find(list.begin(), list.end(), layer) == list.end()) list.push_back(layer);
        }
    }
}

namespace {

template <class T>
uint64_t capacity_bytes(const std::vector<T>& items) {
    return uint64_t(items.capacity()) * sizeof(T);
}

}  // namespace

uint64_t ViewportScene::retained_geometry_bytes() const {
    uint64_t total = capacity_bytes(geometry_records) + capacity_bytes(coordinates) + capacity_bytes(ring_ends) +
                     capacity_bytes(mesh_vertices) + capacity_bytes(triangles) + capacity_bytes(edges) +
                     capacity_bytes(grid_bucket_heads) + capacity_bytes(grid_nodes);
    if (!validation) total += capacity_bytes(cell_grids);
    return total;
}

uint64_t ViewportScene::retained_placement_bytes() const {
    return capacity_bytes(placement_records) + capacity_bytes(repetition_offsets);
}

uint64_t ViewportScene::direct_field_width() const { return direct_field ? direct_field->width : 0; }
uint64_t ViewportScene::direct_field_height() const { return direct_field ? direct_field->height : 0; }
uint64_t ViewportScene::direct_field_plane_count() const {
    return direct_field ? direct_field->plane_layers.size() : 0;
}
uint64_t ViewportScene::mapped_direct_field_bytes() const {
    if (!direct_field || !direct_field->mapped_cells) return 0;
    return uint64_t(direct_field->width) * direct_field->height * 4 * direct_field->plane_layers.size();
}
uint64_t ViewportScene::retained_direct_field_bytes() const {
    return direct_field ? capacity_bytes(direct_field->cells) : 0;
}

}  // namespace velt
