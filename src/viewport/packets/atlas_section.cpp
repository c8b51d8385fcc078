/*
 * Serialises the atlas section in one pass over a plan made from the scene. The plan's placements
 * are walked three times in the same order: first to choose which explicit offset lists travel,
 * then to write the placement records, then to write the chosen offsets. That shared order is what
 * makes each record's first-offset index right. Scene reads return plain values, so check_sidecar
 * is asked after them, and a failure drops everything written so far and returns an empty vector.
 */
#include <vector>

#include "core/units.h"
#include "viewport/packets/assets_packet.h"
#include "viewport/packets/viewer_packet.h"
#include "viewport/query/atlas_plan.h"
#include "viewport/query/placement_transforms.h"

namespace velt {

namespace {

constexpr uint64_t atlas_section_u32_end = uint64_t(1) << 32;

// Appends one 72-byte cell record. Its field order and widths must add up to the 72 announced in
// the section head.
void put_atlas_cell(std::vector<uint8_t>& out, const ViewportCell& cell, const ViewportLayerCoverage& coverage,
                    const ViewportAtlasRecipe& recipe) {
    // Without valid bounds a default box is written to keep the record's length, and the lowest
    // flag bit stays clear to say so.
    const RealBox box = cell.bounds_valid ? box_to_user_units(cell.bounds) : RealBox{};
    put_packet_f64(out, box.min[0]);
    put_packet_f64(out, box.min[1]);
    put_packet_f64(out, box.max[0]);
    put_packet_f64(out, box.max[1]);
    put_packet_u32(out, cell.geometry_slot < 0 ? 0xFFFFFFFFu : uint32_t(cell.geometry_slot));
    put_packet_u32(out, coverage.layer);
    put_packet_u32(out, coverage.datatype);
    // The flags add up: a cell with bounds, geometry and a planned recipe but no slot and no
    // sampled coverage gives 1 + 2 + 16 = 19.
    const uint8_t flags = (cell.bounds_valid ? 1 : 0) | (cell.geometry_range.count != 0 ? 2 : 0) |
                          (cell.geometry_slot >= 0 ? 4 : 0) | (coverage.sampled != 0 ? 8 : 0) |
                          (recipe.planned != 0 ? 16 : 0);
    out.insert(out.end(), {flags, 0, 0, 0});
    put_packet_u32(out, uint32_t(recipe.first));
    // An unplanned recipe goes out with count 0, so its first index refers to no placements.
    put_packet_u32(out, recipe.planned != 0 ? uint32_t(recipe.count) : 0);
    put_packet_u64(out, cell.geometry_range.count);
    put_packet_f32(out, coverage.coverage);
    // The zero word brings the record from 68 to 72 bytes, a multiple of 8.
    put_packet_u32(out, 0);
}

// Appends one 112-byte placement record. A left-out list still reports its true length: 5000
// offsets give mode 2, a carried count of 0 and a full count of 5000, while an included list of
// 300 gives mode 1 and 300 twice.
void put_atlas_placement(std::vector<uint8_t>& out, const ViewportPlacement& p, bool included, uint64_t first_offset) {
    const bool explicit_list = p.repetition_kind == 1;
    put_packet_u32(out, uint32_t(p.child_cell));
    put_packet_u32(out, p.repetition_kind);
    put_packet_u32(out, explicit_list && !included ? 2 : 1);
    put_packet_u32(out, uint32_t(first_offset));
    put_packet_u32(out, included ? uint32_t(p.offsets_count) : 0);
    put_packet_u32(out, explicit_list ? uint32_t(p.offsets_count) : 0);
    put_packet_u32(out, p.columns);
    put_packet_u32(out, p.rows);
    const ViewportTransform linear = placement_linear_transform(p);
    // The matrix goes out column by column.
    for (double v : {linear.m00, linear.m10, linear.m01, linear.m11}) put_packet_f64(out, v);
    if (explicit_list) {
        put_packet_f64(out, times_user_unit(p.origin[0]));
        put_packet_f64(out, times_user_unit(p.origin[1]));
    } else {
        put_packet_f64(out, to_user(p.lattice_origin[0]));
        put_packet_f64(out, to_user(p.lattice_origin[1]));
    }
    for (double v : {p.column_step[0], p.column_step[1], p.row_step[0], p.row_step[1]}) put_packet_f64(out, to_user(v));
}

}  // namespace

std::vector<uint8_t> build_atlas_section(const ViewportScene& scene, ErrorHandler& error) {
    const uint64_t cells = scene.cells.size();
    if (cells >= atlas_section_u32_end) {
        asset_error(error, "Viewport atlas recipe count exceeds the packet limit.");
        return {};
    }
    // The plan itself reads the scene, so the check comes before any of its contents are used.
    const ViewportAtlasPlan plan = atlas_recipe_plan(scene);
    if (!scene.check_sidecar(error)) return {};

    // Which explicit offset lists travel, chosen once before anything is written.
    const uint64_t placements = plan.placements.size();
    std::vector<bool> included(placements, false);
    uint64_t offsets = 0;
    for (uint64_t k = 0; k < placements; ++k) {
        const ViewportPlacement p = scene.placement(plan.placements[k]);
        if (!scene.check_sidecar(error)) return {};
        if (p.child_cell >= atlas_section_u32_end || p.offsets_count >= atlas_section_u32_end) {
            asset_error(error, "Viewport atlas placement exceeds the packet limit.");
            return {};
        }
        // Lists are taken greedily in plan order, and one that does not fit is skipped without
        // ending the search. With 65000 offsets taken, a list of 600 would reach 65600 and stays
        // out, yet a later one of 500 still fits.
        if (p.repetition_kind == 1 && p.offsets_count <= atlas_section_list_offsets &&
            offsets + p.offsets_count <= atlas_section_total_offsets) {
            included[k] = true;
            offsets += p.offsets_count;
        }
    }

    std::vector<uint8_t> out;
    // The exact final size: ten 4-byte head words, then the three record arrays.
    out.reserve(40 + 72 * cells + 112 * placements + 16 * offsets);
    for (uint64_t v : {cells, placements, offsets, uint64_t(72), uint64_t(112), uint64_t(16),
                       atlas_max_cell_placements, atlas_placement_budget, atlas_section_list_offsets,
                       atlas_section_total_offsets})
        put_packet_u32(out, uint32_t(v));
    for (uint64_t c = 0; c < cells; ++c) {
        const ViewportCell& cell = scene.cells[c];
        // 0xFFFFFFFF marks a cell without a slot, so a real slot must stay below it.
        if (cell.geometry_slot >= int64_t(0xFFFFFFFF)) {
            asset_error(error, "Viewport atlas cell range exceeds the packet limit.");
            return {};
        }
        const ViewportLayerCoverage coverage = scene.cell_layer_coverage(cell);
        if (!scene.check_sidecar(error)) return {};
        put_atlas_cell(out, cell, coverage, plan.recipes[c]);
    }
    // Running index into the offset array. Included lists of 3 and 5 offsets start at 0 and 3.
    uint64_t first_offset = 0;
    for (uint64_t k = 0; k < placements; ++k) {
        const ViewportPlacement p = scene.placement(plan.placements[k]);
        if (!scene.check_sidecar(error)) return {};
        put_atlas_placement(out, p, included[k], first_offset);
        if (included[k]) first_offset += p.offsets_count;
    }
    for (uint64_t k = 0; k < placements; ++k) {
        if (!included[k]) continue;
        const ViewportPlacement p = scene.placement(plan.placements[k]);
        for (uint64_t j = 0; j < p.offsets_count; ++j) {
            // The element's origin must fit the 64-bit range, else the scene is damaged (an
            // in-memory scene then fails without a message).
            IntVec2 origin;
            if (!scene.placement_instance_origin(p, 0, 0, j, origin)) {
                scene.check_sidecar(error);
                return {};
            }
            // The origin above is only a range check; what is written is the stored offset of the
            // repetition.
            const IntVec2 offset = scene.repetition_offset(p.offsets_first + j);
            if (!scene.check_sidecar(error)) return {};
            put_packet_f64(out, to_user(offset[0]));
            put_packet_f64(out, to_user(offset[1]));
        }
    }
    return out;
}

}  // namespace velt
