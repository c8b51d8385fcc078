/*
 * Runs a viewport query and packs what it finds into a binary packet made of numbered sections.
 * `prepare_query` checks the arguments, walks the hierarchy from the top cell for geometry and
 * then for overlays, and writes most sections into buffers of their own; the inline mesh is only
 * measured there and is filled in when the packet's bytes are written. The direct field image
 * comes last, because its size depends on the bytes the other sections take, and if it cannot be
 * made a proxy box replaces it and the query section is written again. Positions are stored
 * relative to the query's origin as f32, with the origin itself as f64.
 */
#include <cmath>
#include <cstring>
#include <memory>

#include "base/byte_stream.h"
#include "core/units.h"
#include "viewport/packets/viewer_packet.h"
#include "viewport/query/overlay_walk.h"
#include "viewport/query/placement_transforms.h"
#include "viewport/query/query_state.h"

namespace velt {

namespace {

constexpr uint32_t section_query = 2, section_inline = 3, section_overlay = 5, section_atlas = 7,
                   section_density = 8, section_direct_field = 9;

bool fits_u32(uint64_t v) { return v <= UINT32_MAX; }

// In-place stores for a section sized up front; each returns the address after the value.
uint8_t* store_u32_at(uint8_t* at, uint32_t v) {
    store_le32(at, v);
    return at + 4;
}
uint8_t* store_f32_at(uint8_t* at, float v) {
    // The bits are copied with memcpy because reading a float through an integer pointer breaks
    // the aliasing rules.
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return store_u32_at(at, bits);
}

// A transform as six f32 (m00, m10, m01, m11, tx, ty), the translation relative to the origin;
// false when a written value is not finite as f32.
bool put_transform(std::vector<uint8_t>& out, const ViewportTransform& t, double tx, double ty) {
    // The matrix is written column by column, while `ViewportTransform` lists its members row by
    // row, so m10 comes before m01 here.
    const float values[6] = {float(t.m00), float(t.m10), float(t.m01), float(t.m11), float(tx), float(ty)};
    for (float v : values) {
        // A double such as 1e39 is beyond the f32 range of about 3.4e38 and fails here. Values
        // before it are already in `out`, so a caller must give up the buffer on false.
        if (!std::isfinite(v)) return false;
        put_packet_f32(out, v);
    }
    return true;
}

bool query_error(ErrorHandler& error, const char* message) {
    error.error(message);
    return false;
}

}  // namespace

// Section 2: slots with their instances, then the proxy boxes.
bool write_query_result(const ViewportQueryState& state, std::vector<uint8_t>& out, ErrorHandler& error) {
    // Starting from an empty buffer lets `prepare_query` call this a second time after it has
    // added a proxy box.
    out.clear();
    uint64_t slots = 0;
    // Only slots with instances get a table entry, so this count must follow the same test as the
    // table loop below.
    for (const auto& list : state.slot_instances) slots += list.empty() ? 0 : 1;
    if (!fits_u32(slots) || !fits_u32(state.proxy_boxes.size()))
        return query_error(error, "Viewport query result exceeds the packet limit.");
    put_packet_u32(out, 0);
    put_packet_u32(out, uint32_t(slots));
    put_packet_u32(out, uint32_t(state.proxy_boxes.size()));
    // A tally of 2^32 or more is written as the largest u32; `prepare_query` sets flag 2 for the
    // same condition, which tells a capped value from an exact one.
    put_packet_u32(out, state.instance_tally >= (uint64_t(1) << 32) ? 0xFFFFFFFFu : uint32_t(state.instance_tally));
    put_packet_f64(out, state.origin_x);
    put_packet_f64(out, state.origin_y);
    for (uint64_t slot = 0; slot < state.slot_instances.size(); ++slot) {
        const auto& list = state.slot_instances[slot];
        if (list.empty()) continue;
        if (!fits_u32(list.size())) return query_error(error, "Viewport query result exceeds the packet limit.");
        put_packet_u32(out, uint32_t(slot));
        put_packet_u32(out, uint32_t(list.size()));
    }
    // Instances follow in the order of the slot table, which holds counts but no offsets. A reader
    // finds a slot's first instance by adding up the counts before it, so both loops must visit
    // the slots alike.
    for (uint64_t slot = 0; slot < state.slot_instances.size(); ++slot) {
        const auto [cx, cy] = state.slot_centers[slot];
        for (const ViewportTransform& t : state.slot_instances[slot]) {
            // The translation written is where the slot's centre lands, so the stored transform
            // applies to coordinates measured from that centre. With magnification 2, centre (100,
            // 50), translation (10, 0) and origin (200, 90), it is (10, 10). The origin is
            // subtracted in double before narrowing: near 1,000,000 neighbouring f32 values are
            // 0.0625 apart, which would swallow small details.
            const double tx = t.m00 * cx + t.m01 * cy + t.tx - state.origin_x;
            const double ty = t.m10 * cx + t.m11 * cy + t.ty - state.origin_y;
            const float values[6] = {float(t.m00), float(t.m10), float(t.m01), float(t.m11), float(tx), float(ty)};
            for (float v : values) put_packet_f32(out, v);
        }
    }
    for (const ViewportProxyBox& box : state.proxy_boxes) {
        put_packet_u32(out, box.source);
        put_packet_u32(out, box.flag);
        // A proxy box is stored as its lower corner and its size, not as two corners, so only the
        // corner needs the origin subtracted.
        put_packet_f32(out, float(box.box.min[0] - state.origin_x));
        put_packet_f32(out, float(box.box.min[1] - state.origin_y));
        put_packet_f32(out, float(box.box.max[0] - box.box.min[0]));
        put_packet_f32(out, float(box.box.max[1] - box.box.min[1]));
        for (uint8_t c : box.color) put_packet_f32(out, float(c) / 255.0f);
    }
    return true;
}

namespace {

// The byte length of the inline mesh section; false (with the message) when its counts do not fit
// their fields.
bool inline_size(const ViewportQueryState& state, uint64_t& size, ErrorHandler& error) {
    // Vertices are stored as x, y pairs, hence half the number of floats.
    const uint64_t vt = state.triangle_vertices.size() / 2, ve = state.edge_vertices.size() / 2;
    const uint64_t runs = state.inline_runs.size();
    if (!fits_u32(vt) || !fits_u32(ve) || !fits_u32(runs))
        return query_error(error, "Viewport inline geometry exceeds the packet limit.");
    // The header takes 32 bytes (four u32, two f64), a vertex 20 (two f32 of position, three of
    // colour) and a run 40 (six u32, four f32). Three triangle vertices, two edge vertices and one
    // run make 32 + 100 + 40 = 172. Any change to what `write_inline` stores must be made here
    // too, as it writes into space of exactly this length.
    size = 32 + 20 * (vt + ve) + 40 * runs;
    return true;
}

// Writes the inline mesh section (of the length `inline_size` gives) at `at`: a full view carries
// up to a million vertices, so the section is filled in its place in the packet.
void write_inline(const ViewportQueryState& state, uint8_t* at) {
    // The vertex counts of the runs must add up to vt and ve, and the vertices must be stored in
    // run order: the colour blocks are produced from the runs and are matched to the positions by
    // index alone. The state must not change between the measuring and this call.
    const uint64_t vt = state.triangle_vertices.size() / 2, ve = state.edge_vertices.size() / 2;
    const uint64_t runs = state.inline_runs.size();
    const ViewportScene& s = *state.scene;
    auto u32 = [&](uint32_t v) { at = store_u32_at(at, v); };
    auto f32 = [&](float v) { at = store_f32_at(at, v); };
    auto f64 = [&](double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        store_le64(at, bits);
        at += 8;
    };
    u32(uint32_t(vt));
    u32(uint32_t(ve));
    u32(uint32_t(runs));
    u32(0);
    f64(state.origin_x);
    f64(state.origin_y);
    auto colour = [&](uint64_t layer) {
        // A layer index outside the scene's table gives zeros, which is black, and the run table
        // below falls back to a default layer for the same case.
        return layer < s.layers.size() ? s.layers[layer].color : std::array<uint8_t, 4>{};
    };
    // One vertex colour, three f32, repeated for every vertex of a run.
    auto colours = [&](uint64_t layer, uint32_t count) {
        const std::array<uint8_t, 4> c = colour(layer);
        // The colour is converted once per run and then copied for each vertex, which keeps the
        // work per vertex to a 12 byte copy.
        uint8_t pattern[12];
        for (int j = 0; j < 3; ++j) store_f32_at(pattern + 4 * j, float(c[j]) / 255.0f);
        for (uint32_t k = 0; k < count; ++k, at += 12) std::memcpy(at, pattern, 12);
    };
    for (float v : state.triangle_vertices) f32(v);
    for (const ViewportInlineRun& run : state.inline_runs) colours(run.layer, run.triangle_vertices);
    for (float v : state.edge_vertices) f32(v);
    for (const ViewportInlineRun& run : state.inline_runs) colours(run.layer, run.edge_vertices);
    for (const ViewportInlineRun& run : state.inline_runs) {
        const ViewportLayer layer = run.layer < s.layers.size() ? s.layers[run.layer] : ViewportLayer();
        u32(uint32_t(run.cell));
        u32(layer.layer);
        u32(layer.datatype);
        u32(run.triangle_vertices);
        u32(run.edge_vertices);
        u32(0);
        // The key holds two x, y pairs in world units, so even entries lose the origin's x and odd
        // ones its y.
        f32(float(run.key[0] - state.origin_x));
        f32(float(run.key[1] - state.origin_y));
        f32(float(run.key[2] - state.origin_x));
        f32(float(run.key[3] - state.origin_y));
    }
}

bool write_atlas(const ViewportQueryState& state, std::vector<uint8_t>& out, ErrorHandler& error) {
    if (!fits_u32(state.atlas_proxies.size()) || !fits_u32(state.atlas_blocks.size()))
        return query_error(error, "Viewport atlas proxy section exceeds the packet limit.");
    put_packet_f64(out, state.origin_x);
    put_packet_f64(out, state.origin_y);
    put_packet_u32(out, uint32_t(state.atlas_proxies.size()));
    put_packet_u32(out, uint32_t(state.atlas_blocks.size()));
    // These two values equal the byte lengths of the records below: a proxy has four u32 and six
    // f32, which is 40, and a block has six u32 and ten f32, which is 64. They must change
    // together with the records.
    put_packet_u32(out, 40);
    put_packet_u32(out, 64);
    put_packet_u32(out, 0);
    put_packet_u32(out, 0);
    for (const ViewportAtlasProxy& p : state.atlas_proxies) {
        put_packet_u32(out, p.cell);
        put_packet_u32(out, p.mode);
        put_packet_u32(out, p.slot);
        put_packet_u32(out, p.flag);
        if (!put_transform(out, p.transform, p.transform.tx - state.origin_x, p.transform.ty - state.origin_y))
            return query_error(error, "Viewport atlas proxy exceeds the float32 range.");
    }
    for (const ViewportAtlasBlock& b : state.atlas_blocks) {
        for (uint32_t v : {b.cell, b.mode, b.slot, b.flag, b.columns, b.rows}) put_packet_u32(out, v);
        if (!put_transform(out, b.transform, b.transform.tx - state.origin_x, b.transform.ty - state.origin_y))
            return query_error(error, "Viewport atlas block exceeds the float32 range.");
        // The steps are differences between elements, not positions, so the origin is not
        // subtracted from them.
        for (double v : {b.column_step[0], b.column_step[1], b.row_step[0], b.row_step[1]}) {
            const float f = float(v);
            if (!std::isfinite(f)) return query_error(error, "Viewport atlas block exceeds the float32 range.");
            put_packet_f32(out, f);
        }
    }
    return true;
}

bool write_overlays(const OverlayQueryState& overlays, const ViewportQueryState& state, std::vector<uint8_t>& out,
                    ErrorHandler& error) {
    uint64_t cells = 0;
    for (const auto& list : overlays.instances) cells += list.empty() ? 0 : 1;
    if (!fits_u32(cells) || !fits_u32(overlays.instance_total))
        return query_error(error, "Viewport overlay query result exceeds the packet limit.");
    put_packet_f64(out, state.origin_x);
    put_packet_f64(out, state.origin_y);
    put_packet_u32(out, uint32_t(cells));
    put_packet_u32(out, uint32_t(overlays.instance_total));
    put_packet_u32(out, 0);
    put_packet_u32(out, 0);
    // Runs along the table as the index of each cell's first transform in the block after it.
    // Lists of 3, 0 and 2 transforms give the entries (0, 0, 3) and (2, 3, 2), the empty cell
    // being left out.
    uint64_t first = 0;
    for (uint64_t cell = 0; cell < overlays.instances.size(); ++cell) {
        const auto& list = overlays.instances[cell];
        if (list.empty()) continue;
        put_packet_u32(out, uint32_t(cell));
        put_packet_u32(out, uint32_t(first));
        put_packet_u32(out, uint32_t(list.size()));
        first += list.size();
    }
    for (const auto& list : overlays.instances)
        for (const ViewportTransform& t : list) {
            const float values[6] = {float(t.m00), float(t.m10), float(t.m01), float(t.m11),
                                     float(t.tx - state.origin_x), float(t.ty - state.origin_y)};
            for (float v : values) put_packet_f32(out, v);
        }
    return true;
}

void put_image_header(std::vector<uint8_t>& out, const RealBox& box, uint32_t width, uint32_t height) {
    // Takes 48 bytes, four f64 and four u32, which is the figure `write_direct_field` sets aside
    // from its budget. The last value is the length of a row in bytes at four bytes a pixel.
    put_packet_f64(out, box.min[0]);
    put_packet_f64(out, box.min[1]);
    put_packet_f64(out, box.max[0]);
    put_packet_f64(out, box.max[1]);
    put_packet_u32(out, width);
    put_packet_u32(out, height);
    put_packet_u32(out, 1);
    put_packet_u32(out, width * 4);
}

bool write_density(const ViewportQueryState& state, std::vector<uint8_t>& out, ErrorHandler& error) {
    // No density is a success with an empty section, not an error.
    if (!state.density_used) return true;
    const uint32_t w = state.density_width, h = state.density_height;
    // The pixel bytes must match the stated size exactly, as a reader has only the header's width
    // and height to go by.
    if (w < 1 || w > 256 || h < 1 || h > 256 || state.density_image.size() != uint64_t(w) * h * 4)
        return query_error(error, "Viewport density image exceeds the packet limit.");
    put_image_header(out, state.query_box, w, h);
    out.insert(out.end(), state.density_image.begin(), state.density_image.end());
    return true;
}

// Section 9 within `budget_used` bytes of packet so far; false when no image can be made.
bool write_direct_field(const ViewportQueryState& state, uint64_t used, std::vector<uint8_t>& out) {
    // Clips the query to the field, expresses the clip in field cells as [ua, ub] x [va, vb],
    // chooses an output size that fits the screen, the field's detail and the bytes left, and then
    // averages the coloured cells into the pixels. Each false return comes before anything is
    // appended to `out`.
    const ViewportDirectField* field = state.scene->direct_field.get();
    if (field == nullptr || field->width == 0 || field->height == 0) return false;
    constexpr uint64_t budget = 4194304;
    // The first test keeps the unsigned subtraction from wrapping; the second asks for more room
    // than the 48 byte header takes.
    if (used > 4194303 || budget - used <= 48) return false;
    const RealBox fb = box_to_user_units(field->bounds);
    const RealBox& q = state.query_box;
    const RealBox clip{{{std::max(q.min[0], fb.min[0]), std::max(q.min[1], fb.min[1])}},
                       {{std::min(q.max[0], fb.max[0]), std::min(q.max[1], fb.max[1])}}};
    const double qw = q.max[0] - q.min[0], qh = q.max[1] - q.min[1];
    const double cw = clip.max[0] - clip.min[0], ch = clip.max[1] - clip.min[1];
    // Written as negated comparisons so that a NaN is turned away along with zero and negative
    // sizes.
    if (!(qw > 0.0) || !(qh > 0.0) || !(cw > 0.0) || !(ch > 0.0) || !(state.viewport_width > 0.0) ||
        !(state.viewport_height > 0.0))
        return false;
    const uint32_t W = field->width, H = field->height;
    auto field_coordinate = [](double v, int64_t lo, int64_t hi, uint32_t count) {
        // Maps a user-unit position to field cells, clamped to [0, count]. For a field from 0 to
        // 1,000,000 database units with 50 cells, v = 2 gives 200,000 * 50 / 1,000,000 = 10. The
        // span is widened before the subtraction, so distant bounds cannot overflow.
        const __float128 u = (__float128(v) * database_units_per_user_unit - lo) * count / (__float128(hi) - lo);
        return double(std::max<__float128>(0, std::min<__float128>(count, u)));
    };
    const double ua = field_coordinate(clip.min[0], field->bounds.min[0], field->bounds.max[0], W);
    // When the clip reaches the field's edge the coordinate is set to the full count, because
    // converting the rounded edge back could land slightly inside and lose a sliver of the last
    // cell.
    const double ub = clip.max[0] >= fb.max[0] ? double(W) : field_coordinate(clip.max[0], field->bounds.min[0], field->bounds.max[0], W);
    const double va = field_coordinate(clip.min[1], field->bounds.min[1], field->bounds.max[1], H);
    const double vb = clip.max[1] >= fb.max[1] ? double(H) : field_coordinate(clip.max[1], field->bounds.min[1], field->bounds.max[1], H);
    if (!(ub > ua) || !(vb > va)) return false;
    // Shrinks the viewport to fit 1024 x 768 and never enlarges it: 2048 x 768 gives r = 0.5 and
    // so 1024 x 384. The image then gets the share of those pixels that the clip has of the query,
    // so a clip half as wide as the query is 512 wide.
    const double r = std::min({1.0, 1024.0 / state.viewport_width, 768.0 / state.viewport_height});
    int64_t w = std::llround(double(std::max<int64_t>(1, std::llround(state.viewport_width * r))) * cw / qw);
    int64_t h = std::llround(double(std::max<int64_t>(1, std::llround(state.viewport_height * r))) * ch / qh);
    // More pixels than field cells would add no detail, so the cells touched by the span set the
    // upper limit: from 2.5 to 7.2 that is 8 - 2 = 6.
    w = std::min<int64_t>(std::max<int64_t>(w, 1), std::max<int64_t>(int64_t(std::ceil(ub) - std::floor(ua)), 1));
    h = std::min<int64_t>(std::max<int64_t>(h, 1), std::max<int64_t>(int64_t(std::ceil(vb) - std::floor(va)), 1));
    // 4194256 is the budget less the 48 byte header. The earlier test left `used` below it, so the
    // subtraction cannot wrap, and one pixel needs four bytes.
    if (4194256 - used <= 3) return false;
    const uint64_t pixel_budget = (4194256 - used) / 4;
    if (uint64_t(w) * uint64_t(h) > pixel_budget) {
        // The square root shrinks both sides by the same factor and so keeps the shape. Raising a
        // side to 1 can still leave too many pixels: 1024 x 1 with room for 100 gives a factor of
        // 0.3125 and 320 x 1, which the loop then cuts to 100 x 1.
        const double f = std::sqrt(double(pixel_budget) / (double(w) * double(h)));
        w = std::max<int64_t>(1, int64_t(std::floor(double(w) * f)));
        h = std::max<int64_t>(1, int64_t(std::floor(double(h) * f)));
        while (uint64_t(w) * uint64_t(h) > pixel_budget) {
            if (w >= h && w >= 2) --w;
            else if (h >= 2) --h;
            else return false;
        }
    }
    // Colour of every field cell in the span, then area-weighted averaging into the output pixels.
    const uint32_t fx0 = uint32_t(std::floor(ua)), fx1 = uint32_t(std::min<double>(W, std::ceil(ub)));
    const uint32_t fy0 = uint32_t(std::floor(va)), fy1 = uint32_t(std::min<double>(H, std::ceil(vb)));
    // The mapped cells are used when present, otherwise the field's own array; both are read as
    // one plane after another, each stored row by row.
    const float* values = field->mapped_cells ? field->mapped_cells : field->cells.data();
    const ViewportScene& s = *state.scene;
    std::vector<double> sums(uint64_t(w) * uint64_t(h) * 4, 0.0);
    const double px = (ub - ua) / double(w), py = (vb - va) / double(h);
    for (uint32_t gy = fy0; gy < fy1; ++gy)
        for (uint32_t gx = fx0; gx < fx1; ++gx) {
            double rgba[4] = {0, 0, 0, 0};
            for (uint64_t plane = 0; plane < field->plane_layers.size(); ++plane) {
                const uint64_t layer = field->plane_layers[plane];
                // A set bit in the mask marks a hidden layer, as the mask is built from
                // `hidden_layers`.
                if (mask_bit(state.layer_mask, layer) || layer >= s.layers.size()) continue;
                const double c = values[(plane * H + gy) * W + gx];
                const double a = double(s.layers[layer].color[3]) / 255.0;
                // The opacity of c stacked sheets of alpha a, 1 - (1 - a)^c: two sheets of 0.5
                // give 0.75. The expm1 and log1p forms keep precision when the result is small,
                // and full opacity is handled apart because the logarithm of zero is infinite.
                const double weight = (c <= 0.0 || a <= 0.0) ? 0.0 : (a >= 1.0 ? 1.0 : -std::expm1(c * std::log1p(-a)));
                // Each plane is laid over those before it, so the order of `plane_layers` decides
                // what ends up on top. The colour is kept multiplied by its opacity, which lets
                // the area sums below mix cells of different opacity correctly.
                for (int k = 0; k < 3; ++k)
                    rgba[k] = double(s.layers[layer].color[k]) / 255.0 * weight + (1.0 - weight) * rgba[k];
                rgba[3] = (1.0 - weight) * rgba[3] + weight;
            }
            // The cell [gx, gx + 1] x [gy, gy + 1] clipped to the span, spread over the pixels it touches.
            const double cx0 = std::max<double>(gx, ua), cx1 = std::min<double>(gx + 1.0, ub);
            const double cy0 = std::max<double>(gy, va), cy1 = std::min<double>(gy + 1.0, vb);
            if (!(cx1 > cx0) || !(cy1 > cy0)) continue;
            const int64_t i0 = std::max<int64_t>(0, int64_t(std::floor((cx0 - ua) / px)));
            // A cell that ends on the span's edge computes index w, hence the cap. One that ends
            // exactly on a pixel boundary also names the next pixel, whose overlap is zero and is
            // skipped below.
            const int64_t i1 = std::min<int64_t>(w - 1, int64_t(std::floor((cx1 - ua) / px)));
            const int64_t j0 = std::max<int64_t>(0, int64_t(std::floor((cy0 - va) / py)));
            const int64_t j1 = std::min<int64_t>(h - 1, int64_t(std::floor((cy1 - va) / py)));
            for (int64_t j = j0; j <= j1; ++j) {
                const double oy = std::min(cy1, va + (j + 1) * py) - std::max(cy0, va + j * py);
                if (!(oy > 0.0)) continue;
                for (int64_t i = i0; i <= i1; ++i) {
                    const double ox = std::min(cx1, ua + (i + 1) * px) - std::max(cx0, ua + i * px);
                    if (!(ox > 0.0)) continue;
                    double* sum = &sums[(uint64_t(j) * uint64_t(w) + uint64_t(i)) * 4];
                    for (int k = 0; k < 4; ++k) sum[k] += rgba[k] * ox * oy;
                }
            }
        }
    // The header carries the clipped box, not the query box as for the density image, since the
    // pixels cover only the part where the field lies.
    put_image_header(out, clip, uint32_t(w), uint32_t(h));
    const double area = px * py;
    // The sums are weighted by area, so dividing by a pixel's area gives the mean: a pixel
    // covering one opaque and one clear cell has 1 / 2 * 255 = 127.5, stored as 128. The clamp
    // absorbs rounding just outside the byte range. Rows run from the lowest y upwards.
    for (double v : sums) out.push_back(uint8_t(std::clamp<long>(std::lround(v / area * 255.0), 0, 255)));
    return true;
}

}  // namespace

namespace {

// A query's packet between its walk and its bytes: what the sections are written from.
class QueryPacketWriter final : public ViewportPacketWriter {
  public:
    // The query runs until its bytes are written.
    ViewportRequestScope request;
    // Declared before `state`, which is built from it, so it is destroyed after it.
    ViewportVisibility visibility;
    std::unique_ptr<ViewportQueryState> state;
    std::vector<uint8_t> result, overlay, atlas, density, field_image;
};

}  // namespace

std::unique_ptr<ViewportPacketWriter> ViewportScene::prepare_query(
    double x0, double y0, double x1, double y1, uint64_t generation, uint64_t max_instances, uint64_t max_depth,
    double viewport_width, double viewport_height, double min_cell_pixels,
    const std::vector<std::pair<uint32_t, uint32_t>>& hidden_layers, const ViewportFilters& filters,
    ErrorHandler& error) const {
    // Made before any check so that the request scope it holds is open for the whole preparation
    // and lives on with the returned packet.
    auto packet = std::make_unique<QueryPacketWriter>();
    if (!check_files(error) || !check_sidecar(error)) return nullptr;
    if (!parse_visibility(*this, filters, packet->visibility, error)) return nullptr;
    constexpr double largest = 1.7976931348623157e308;
    // A NaN fails the comparison as well as an infinity, so one test turns both away.
    auto finite = [](double v) { return std::fabs(v) <= largest; };
    if (!finite(x0) || !finite(y0) || !finite(x1) || !finite(y1)) {
        error.error("Viewport query bounds must be finite.");
        return nullptr;
    }
    if (!finite(viewport_width) || !finite(viewport_height) || !finite(min_cell_pixels) || viewport_width < 0.0 ||
        viewport_height < 0.0 || min_cell_pixels < 0.0) {
        error.error("Viewport dimensions and minimum cell pixels must be finite and non-negative.");
        return nullptr;
    }
    if (max_instances > UINT32_MAX) {
        error.error("Viewport query instance budget exceeds the packet limit.");
        return nullptr;
    }
    if (cells.size() > UINT32_MAX) {
        error.error("Viewport query cell count exceeds the packet limit.");
        return nullptr;
    }
    packet->state = std::make_unique<ViewportQueryState>(
        *this, packet->visibility, RealBox{{{x0, y0}}, {{x1, y1}}}, max_instances, max_depth, viewport_width,
        viewport_height, min_cell_pixels, layer_mask(hidden_layers), !hidden_layers.empty());
    ViewportQueryState& state = *packet->state;
    state.walk(top_cell, 0, ViewportTransform{}, 0);
    OverlayQueryState overlays(state, max_instances, max_depth);
    // A scene without labels, ports or connections skips this walk; the overlay section is still
    // written, with its header.
    if (!labels.empty() || !ports.empty() || !connections.empty())
        overlays.walk(top_cell, 0, ViewportTransform{}, 0);
    // Checked again because a failure may have come up during the walks, in which case their
    // results must not be sent.
    if (!check_sidecar(error)) return nullptr;

    std::vector<uint8_t>&result = packet->result, &overlay = packet->overlay, &atlas = packet->atlas,
                        &density = packet->density, &field_image = packet->field_image;
    uint64_t inline_bytes = 0;
    if (!write_query_result(state, result, error) || !inline_size(state, inline_bytes, error) ||
        !write_atlas(state, atlas, error) || !write_density(state, density, error))
        return nullptr;
    if (!write_overlays(overlays, state, overlay, error)) return nullptr;
    bool field_image_written = false;
    if (state.direct_field_used && direct_field) {
        // Counts the other five sections and a fixed 176 bytes, so the sections above must have
        // their final lengths before the image is sized.
        const uint64_t used = result.size() + inline_bytes + overlay.size() + atlas.size() + density.size() + 176;
        field_image_written = write_direct_field(state, used, field_image);
        if (!field_image_written) {
            field_image.clear();
            // Without an image the field's whole bounds are shown as one proxy box of the top cell
            // instead. The query section already holds the old box count, so it has to be written
            // anew.
            state.direct_field_used = false;
            const CellSummary top = state.cell_summary(top_cell, 0, 0);
            const RealBox fb = box_to_user_units(direct_field->bounds);
            state.add_proxy_box(uint32_t(top_cell), top.own_layer, 0, fb.min[0], fb.min[1], fb.max[0], fb.max[1]);
            if (!write_query_result(state, result, error)) return nullptr;
        }
    }
    // Set only now, because the fallback above can add the first proxy box and decides whether an
    // image exists.
    uint16_t flags = 0;
    if (!state.proxy_boxes.empty()) flags |= 1;
    if (state.instance_tally >= (uint64_t(1) << 32)) flags |= 2;
    if (overlays.stopped) flags |= 4;
    if (field_image_written) flags |= 8;
    if (state.stop) flags |= 16;
    // The inline callback refers to the state owned by the packet, not to a local object, so it is
    // still valid when the bytes are written after this function has returned.
    if (!packet->lay_out(ViewportQueryPacket, flags, generation,
                         {copied_packet_body(section_query, result),
                          {section_inline, inline_bytes, [&state](uint8_t* at) { write_inline(state, at); }},
                          copied_packet_body(section_overlay, overlay), copied_packet_body(section_atlas, atlas),
                          copied_packet_body(section_density, density),
                          copied_packet_body(section_direct_field, field_image)},
                         error))
        return nullptr;
    return packet;
}

std::vector<uint8_t> ViewportScene::query(double x0, double y0, double x1, double y1, uint64_t generation,
                                          uint64_t max_instances, uint64_t max_depth, double viewport_width,
                                          double viewport_height, double min_cell_pixels,
                                          const std::vector<std::pair<uint32_t, uint32_t>>& hidden_layers,
                                          const ViewportFilters& filters, ErrorHandler& error) const {
    const std::unique_ptr<ViewportPacketWriter> packet =
        prepare_query(x0, y0, x1, y1, generation, max_instances, max_depth, viewport_width, viewport_height,
                      min_cell_pixels, hidden_layers, filters, error);
    // A failed query gives an empty vector; the reason has gone to the error handler.
    return packet ? packet->bytes() : std::vector<uint8_t>();
}

}  // namespace velt
