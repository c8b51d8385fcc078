/*
 * Builds the section of outline edges for cells that have geometry but no geometry slot. A scan
 * first gathers cells, runs and edges into three parallel stores, and only a scan without errors
 * is then written out as head, cell records, run records and edge coordinates. Cells that are too
 * large or cannot be represented are left out silently, whereas a failed read or a bad layer ends
 * the whole section with an empty result.
 */
#include <cmath>
#include <tuple>
#include <vector>

#include "core/units.h"
#include "viewport/packets/assets_packet.h"
#include "viewport/packets/viewer_packet.h"
#include "viewport/query/placement_transforms.h"

namespace velt {

namespace {

constexpr uint64_t nonresident_u32_max = 0xFFFFFFFFu;
// The largest finite float32, held as a double so that coordinates can be compared before they are
// narrowed.
constexpr double nonresident_float_max = 3.4028234663852886e38;

// One accepted cell. Its run and edge ranges index the section-wide arrays, and its edge
// coordinates are relative to the centre kept here.
struct NonresidentCell {
    uint64_t cell = 0;
    uint64_t run_first = 0, run_count = 0;
    uint64_t edge_first = 0, edge_count = 0;
    double center_x = 0.0, center_y = 0.0;
};

// Consecutive edges of one layer; edge_first counts from the start of the section, not of the
// cell.
struct NonresidentRun {
    uint64_t layer = 0;  // index into the scene's layers
    uint64_t edge_first = 0;
    uint64_t edge_count = 0;
};

// Gathers the accepted cells with their runs and edges, in cell order.
class NonresidentEdgeScan {
  public:
    NonresidentEdgeScan(const ViewportScene& scene, ErrorHandler& error) : scene_(scene), error_(error) {}

    // The budget counts geometry elements, not edges, and is spent even on cells that are later
    // left out, which bounds the reading work. At 65536 elements a cell, 16 cells use it up. The
    // first eligible cell that exceeds what remains ends the scan, even if smaller ones follow.
    bool run() {
        uint64_t budget = viewport_nonresident_geometry_budget;
        for (uint64_t c = 0; c < scene_.cells.size() && c <= nonresident_u32_max; ++c) {
            const ViewportCell& cell = scene_.cells[c];
            const uint64_t n = cell.geometry_range.count;
            if (n < 1 || n > viewport_nonresident_cell_edges || cell.geometry_slot >= 0) continue;
            if (n > budget) break;
            budget -= n;
            if (!consider(c)) return false;
        }
        return true;
    }

    // With no accepted cells this still yields the 32-byte head, so an empty vector is left to
    // mean failure.
    std::vector<uint8_t> write() const {
        std::vector<uint8_t> out;
        out.reserve(32 + 40 * cells_.size() + 24 * runs_.size() + 16 * (edges_.size() / 4));
        for (uint64_t v : {uint64_t(cells_.size()), uint64_t(runs_.size()), uint64_t(edges_.size() / 4),
                           uint64_t(40), uint64_t(24), uint64_t(16), viewport_nonresident_cell_edges,
                           viewport_nonresident_edge_limit})
            put_packet_u32(out, uint32_t(v));
        for (const NonresidentCell& cell : cells_) {
            for (uint64_t v :
                 {cell.cell, uint64_t(1), cell.run_first, cell.run_count, cell.edge_first, cell.edge_count})
                put_packet_u32(out, uint32_t(v));
            put_packet_f64(out, cell.center_x);
            put_packet_f64(out, cell.center_y);
        }
        for (const NonresidentRun& run : runs_) {
            const ViewportLayer& layer = scene_.layers[run.layer];
            put_packet_u32(out, layer.layer);
            put_packet_u32(out, layer.datatype);
            put_packet_u32(out, uint32_t(run.edge_first));
            put_packet_u32(out, uint32_t(run.edge_count));
            // Red, green and blue in the low three bytes, the top byte 0.
            put_packet_u32(out, uint32_t(load_le(layer.color.data(), 3)));
            put_packet_u32(out, 0);
        }
        for (float v : edges_) put_packet_f32(out, v);
        return out;
    }

  private:
    // Accepts the cell or leaves it out; false only on an error.
    bool consider(uint64_t c) {
        // Works in two passes: the first counts edges and forms runs, the second reads
        // coordinates. Results stay in locals until the end, so leaving the cell out midway needs
        // no undoing.
        const ViewportCell& cell = scene_.cells[c];
        const uint64_t section_edges = edges_.size() / 4;
        std::vector<NonresidentRun> runs;
        uint64_t edges = 0;
        for (uint64_t k = 0; k < cell.geometry_range.count; ++k) {
            const ViewportGeometry g = scene_.geometry(cell.geometry_range.first + k);
            if (!scene_.check_sidecar(error_)) return false;
            if (g.layer >= scene_.layers.size())
                return asset_error(error_, "Viewport nonresident edge layer index exceeds the packet limit.");
            const ViewportLayer& layer = scene_.layers[g.layer];
            if (int32_t(layer.layer) < 0 || int32_t(layer.datatype) < 0)
                return asset_error(error_, "Viewport nonresident edge layer exceeds the packet limit.");
            const uint64_t count = g.edge_range.count;
            // The running total never exceeds the limit, so the subtraction cannot wrap.
            if (count > viewport_nonresident_cell_edges - edges) return true;
            if (count == 0) continue;
            // Only neighbours merge: elements on layers A, A, B, A give three runs. Elements
            // without edges were skipped above and do not split a run.
            if (runs.empty() || runs.back().layer != g.layer)
                runs.push_back({g.layer, section_edges + edges, 0});
            runs.back().edge_count += count;
            edges += count;
        }
        if (edges == 0 || cells_.size() >= nonresident_u32_max || runs.size() > nonresident_u32_max - runs_.size() ||
            edges > nonresident_u32_max - section_edges)
            return true;
        // The section's size if this cell joins: a first cell with one run and 10 edges takes 32 +
        // 40 + 24 + 160 = 256 bytes. A cell that would pass the limit is skipped, and later
        // smaller ones may still fit.
        const uint64_t size = 32 + 40 * (cells_.size() + 1) + 24 * (runs_.size() + runs.size()) +
                              16 * (section_edges + edges);
        if (size > viewport_nonresident_edge_limit) return true;

        NonresidentCell record{c, runs_.size(), runs.size(), section_edges, edges, 0.0, 0.0};
        // Without valid bounds the centre stays at 0, 0 and the coordinates go out unshifted.
        if (cell.bounds_valid) std::tie(record.center_x, record.center_y) = cell_center(cell);
        std::vector<float> values;
        values.reserve(4 * edges);
        for (uint64_t k = 0; k < cell.geometry_range.count; ++k) {
            const ViewportGeometry g = scene_.geometry(cell.geometry_range.first + k);
            if (!scene_.check_sidecar(error_)) return false;
            for (uint64_t e = 0; e < g.edge_range.count; ++e) {
                const std::array<uint64_t, 2> edge = scene_.edge(g.edge_range.first + e);
                if (!scene_.check_sidecar(error_)) return false;
                for (uint64_t vertex : edge) {
                    const RealVec2 p = scene_.mesh_vertex(vertex);
                    if (!scene_.check_sidecar(error_)) return false;
                    // The centre is subtracted in double, before narrowing, to keep detail far
                    // from the origin: near 1000000 neighbouring float32 values are 0.0625 apart.
                    // The negated comparisons below also catch NaN.
                    const double x = to_user(p[0]) - record.center_x, y = to_user(p[1]) - record.center_y;
                    // A coordinate float32 cannot hold leaves the cell out.
                    if (!(std::fabs(x) <= nonresident_float_max) || !(std::fabs(y) <= nonresident_float_max))
                        return true;
                    values.push_back(float(x));
                    values.push_back(float(y));
                }
            }
        }
        // The runs were counted in the first pass, so a second pass that read a different number
        // of edges would make their ranges wrong.
        if (values.size() != 4 * edges) return true;
        // The three stores grow together, which keeps the ranges in the record and the runs valid.
        cells_.push_back(record);
        runs_.insert(runs_.end(), runs.begin(), runs.end());
        edges_.insert(edges_.end(), values.begin(), values.end());
        return true;
    }

    const ViewportScene& scene_;
    ErrorHandler& error_;
    std::vector<NonresidentCell> cells_;
    std::vector<NonresidentRun> runs_;
    std::vector<float> edges_;  // x0, y0, x1, y1 per edge
};

}  // namespace

std::vector<uint8_t> write_nonresident_edges(const ViewportScene& scene, ErrorHandler& error) {
    NonresidentEdgeScan scan(scene, error);
    if (!scan.run()) return {};
    return scan.write();
}

}  // namespace velt
