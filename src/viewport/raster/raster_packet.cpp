/*
 * Turns the fill and stroke bit planes of a raster request into the bytes sent to the viewer.
 * build_raster_packet() picks a status, composites the layers in ascending index order into a
 * buffer with four samples per pixel, averages that into the image behind an 80-byte header and
 * wraps the result. The sample buffer, the image and the packet are charged to the request's byte
 * budget. When one of them is refused, the answer shrinks to a header that carries a status and no
 * image.
 */
#include "viewport/raster/raster_packet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>

#include "viewport/packets/viewer_packet.h"

namespace velt {

namespace {

// Copies the bit pattern, so the value reaches the packet without any rounding.
void raster_put_f64(std::vector<uint8_t>& bytes, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_packet_u64(bytes, bits);
}

// (a / 255)^0.3 * 255, the boosted opacity before rounding.
double raster_boost(uint8_t alpha) { return std::pow(double(alpha) / 255.0, 0.3) * 255.0; }

uint32_t raster_clamp_byte(long value) { return uint32_t(std::clamp<long>(value, 0, 255)); }

// Source-over with a straight colour onto a premultiplied pixel; adding 127 before dividing by 255
// rounds to nearest. On an empty pixel, colour 200 at alpha 128 stores (128 * 200 + 127) / 255 =
// 100 and alpha 128.
void raster_blend(uint8_t* pixel, const std::array<uint8_t, 4>& color, uint32_t alpha) {
    for (int k = 0; k < 3; ++k)
        pixel[k] = uint8_t(std::min<uint32_t>(
            255, ((255 - alpha) * pixel[k] + 127) / 255 + (alpha * color[size_t(k)] + 127) / 255));
    pixel[3] = uint8_t(std::min<uint32_t>(255, alpha + ((255 - alpha) * pixel[3] + 127) / 255));
}

// The clamp makes everything below 0 give 0 and everything above 1 give 1, so callers may pass
// distances far outside the soft edge.
double raster_smoothstep(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Uses floor rather than truncation, so the hatch period runs on unbroken through negative
// coordinates: -0.25 gives 0.75.
double raster_frac(double q) { return q - std::floor(q); }

// Whether the layer's planes hold a bit that the mode composites.
bool raster_layer_shows(const ViewportRasterState& state, const RasterLayerPlanes& entry) {
    // Fill bits count only where the mode paints fills: in hatched mode pattern 1 has none, so a
    // layer with fill bits alone shows nothing there.
    const uint32_t pattern = state.scene.layers[entry.layer].pattern;
    const bool fill = state.mode == RasterFilled || (state.mode == RasterHatched && pattern != 1);
    for (uint64_t k = 0; k < state.words_per_plane; ++k)
        if (entry.stroke[k] != 0 || (fill && entry.fill[k] != 0)) return true;
    return false;
}

void raster_composite_layer(const ViewportRasterState& state, const RasterLayerPlanes& entry, uint8_t* samples) {
    const ViewportLayer& layer = state.scene.layers[entry.layer];
    // The boost lifts faint colours: alpha 128 becomes 207, and the hatch alpha below, at 0.65 of
    // the unrounded value, becomes 135.
    const uint32_t boosted = raster_clamp_byte(std::lround(raster_boost(layer.color[3])));
    const uint32_t fill_alpha =
        layer.pattern == 0 ? 77 : raster_clamp_byte(std::lround(raster_boost(layer.color[3]) * 0.65));
    const bool fill = state.mode == RasterFilled || (state.mode == RasterHatched && layer.pattern != 1);
    for (uint64_t i = 0; i < state.plane_height; ++i)
        for (uint64_t w = 0; w < state.words_per_row; ++w) {
            const uint64_t at = i * state.words_per_row + w;
            // A stroke sample takes the layer colour whole, whatever lay below: a fill under it
            // is not blended first.
            const uint32_t stroke_word = entry.stroke[at], fill_word = fill ? entry.fill[at] & ~stroke_word : 0;
            uint32_t bits = fill_word | stroke_word;
            // Visits just the set bits, lowest first; `bits & (bits - 1)` clears the one handled,
            // so empty words cost a single test.
            while (bits != 0) {
                const int b = __builtin_ctz(bits);
                bits &= bits - 1;
                const uint64_t j = w * 32 + uint64_t(b);
                // The last word of a row may reach past the plane. Columns rise within a word, so
                // the first one beyond the width ends it.
                if (j >= state.plane_width) break;
                uint8_t* pixel = samples + 4 * (i * state.plane_width + j);
                if (fill_word & (uint32_t(1) << b)) {
                    if (state.mode == RasterFilled) {
                        raster_blend(pixel, layer.color, boosted);
                    } else {
                        const double coverage =
                            raster_hatch_coverage(state.frame, layer.pattern, layer.layer, layer.datatype, i, j);
                        const uint32_t alpha = uint32_t(std::lround(double(fill_alpha) * coverage));
                        // Blending with alpha 0 would leave the pixel as it is, so it is skipped.
                        if (alpha != 0) raster_blend(pixel, layer.color, alpha);
                    }
                }
                if (stroke_word & (uint32_t(1) << b)) {
                    pixel[0] = layer.color[0];
                    pixel[1] = layer.color[1];
                    pixel[2] = layer.color[2];
                    pixel[3] = 255;
                }
            }
        }
}

// A header-only body with `status`; false when even its 80 bytes cannot be had.
bool raster_header_body(ViewportRasterState& state, std::vector<uint8_t>& body, uint32_t status) {
    // Clearing keeps the capacity a larger body had. The free allowance equals the whole capacity
    // asked for, so this charges nothing and works even with the budget spent.
    body.clear();
    if (!state.reserve_bytes(body, raster_header_bytes, raster_header_bytes)) return false;
    write_raster_section_header(body, state.frame, state.mode, status, state.work);
    return true;
}

}  // namespace

// Four doubles, ten 32-bit words and one 64-bit word: 32 + 40 + 8 = 80 bytes. The status sits at
// byte 68, where build_raster_packet() patches it in place, so the order and sizes here must not
// change without that code.
void write_raster_section_header(std::vector<uint8_t>& bytes, const ViewportRasterFrame& frame,
                                 RasterDisplayMode mode, uint32_t status, uint64_t work) {
    raster_put_f64(bytes, frame.image_left);
    raster_put_f64(bytes, frame.image_bottom);
    raster_put_f64(bytes, frame.image_right);
    raster_put_f64(bytes, frame.image_top);
    put_packet_u32(bytes, frame.image_width);
    put_packet_u32(bytes, frame.image_height);
    put_packet_u32(bytes, frame.image_width * 4);
    put_packet_u32(bytes, 1);
    put_packet_u32(bytes, 1);
    put_packet_u32(bytes, 1);
    put_packet_u32(bytes, frame.content_width);
    put_packet_u32(bytes, frame.content_height);
    put_packet_u32(bytes, uint32_t(mode));
    put_packet_u32(bytes, status);
    put_packet_u64(bytes, work);
}

bool wrap_raster_packet(ViewportRasterState& state, const std::vector<uint8_t>& body, uint64_t generation,
                        std::vector<uint8_t>& packet) {
    packet.clear();
    // The container header, the section entry and the section header are not charged.
    const uint64_t free_allowance = raster_packet_prefix_bytes + raster_header_bytes;
    // Only what lies beyond the section header is charged: a body of 480 bytes costs 400, a
    // header-only body nothing.
    const uint64_t charged = body.size() > raster_header_bytes ? body.size() - raster_header_bytes : 0;
    if (!state.charge(charged)) return false;
    ErrorHandler container_error;
    try {
        packet = write_viewport_packet(ViewportRasterPacket, 0, generation, {{raster_section_id, std::cref(body)}},
                                       container_error);
    } catch (const std::bad_alloc&) {
        packet.clear();
    } catch (const std::length_error&) {
        packet.clear();
    }
    // The size decides success, as `container_error` is not looked at: 56 + 80 bytes plus the
    // charged part. A packet emptied by a failed allocation fails this test too, and its charge is
    // given back.
    if (packet.size() != free_allowance + charged) {
        state.refund(charged);
        state.flags |= raster_invalid_bit;
        packet.clear();
        return false;
    }
    return true;
}

double raster_hatch_coverage(const ViewportRasterFrame& frame, uint32_t pattern, uint32_t layer, uint32_t datatype,
                             uint64_t row, uint64_t column) {
    // Pattern 0 is solid, while 1 and anything above 15 paint nothing. The switch below therefore
    // sees 2 to 15 only.
    if (pattern == 0) return 1.0;
    if (pattern == 1 || pattern > 15) return 0.0;
    const double spacing = (pattern % 2 == 1) ? 16.0 * frame.dpr * 0.6 : 16.0 * frame.dpr;
    const double width = std::max(1.0, 16.0 * frame.dpr / 10.0);
    // The offsets depend on layer and datatype, so that layers sharing a pattern need not overlap
    // line on line. Layer 1, datatype 0 gives 11 and 7, a shift of 11/19 of the spacing in y and
    // 7/17 in x.
    const uint64_t phase_y = (3 * uint64_t(datatype) + 11 * uint64_t(layer)) % 19;
    const uint64_t phase_x = (13 * uint64_t(datatype) + 7 * uint64_t(layer)) % 17;
    // Halving the row as an integer gives both sample rows of a pixel the same coverage. The 0.5
    // is taken off because image pixel 0 is the ring pixel before `pixel_y`, with its centre half
    // a pixel below it. Being tied to absolute pixels, the hatch joins up across neighbouring
    // content boxes of one view.
    const double y = double(frame.pixel_y) + double(row / 2) - 0.5 - spacing * double(phase_y) / 19.0;
    const double x = double(frame.pixel_x) + double(column / 2) - 0.5 - spacing * double(phase_x) / 17.0;
    const double low = width / 2.0 - 0.75, high = width / 2.0 + 0.75;
    // A line runs where the fraction of q is 0.5. At width 1.6 the coverage is full within 0.05 of
    // its middle and fades to zero at 1.55.
    const auto line = [&](double q) {
        return 1.0 - raster_smoothstep((spacing * std::fabs(raster_frac(q) - 0.5) - low) / (high - low));
    };
    switch (pattern) {
    case 2:
    case 3:
        return line((x + y) / spacing);
    case 4:
    case 5:
        return line((x - y) / spacing);
    case 6:
    case 7:
        return line(x / spacing);
    case 8:
    case 9:
        return line(y / spacing);
    case 10:
    case 11:
        // The larger of the two coverages, not their sum, so crossings are no denser than the
        // lines.
        return std::max(line((x + y) / spacing), line((x - y) / spacing));
    case 12:
    case 13:
        return std::max(line(x / spacing), line(y / spacing));
    default: {
        const double fx = raster_frac(x / spacing) - 0.5, fy = raster_frac(y / spacing) - 0.5;
        // Patterns 14 and 15 draw a round dot in the middle of each period cell, with the fade
        // centred on a radius of `width`.
        const double t = (spacing * std::sqrt(fx * fx + fy * fy) - (width - 0.75)) / ((width + 0.75) - (width - 0.75));
        return 1.0 - raster_smoothstep(t);
    }
    }
}

std::vector<uint8_t> build_raster_packet(ViewportRasterState& state, uint64_t generation, ErrorHandler& error) {
    std::vector<uint8_t> body;
    uint64_t body_charge = 0;
    bool header_only = true;
    uint32_t status = state.flags;
    // A request that already raised a flag gets no image: its flags become the status.
    if (status == 0) {
        bool shows = false;
        for (const RasterLayerPlanes& entry : state.planes) shows = shows || raster_layer_shows(state, entry);
        status = shows ? raster_status_image : raster_status_empty;
    }
    if (status == raster_status_image) {
        // Two samples each way per pixel, 4 bytes per sample: an image of 4 x 3 pixels takes 8 * 6
        // * 4 = 192 bytes here and 48 in the body.
        const uint64_t samples_bytes = state.plane_width * state.plane_height * 4;
        std::vector<uint8_t> samples;
        if (!state.charged_allocation(samples_bytes, [&] { samples.assign(samples_bytes, 0); })) {
            status = raster_invalid_bit;
        } else {
            const uint64_t width = state.frame.image_width, height = state.frame.image_height;
            const uint64_t image_bytes = width * height * 4;
            if (!state.reserve_bytes(body, raster_header_bytes + image_bytes, raster_header_bytes)) {
                state.refund(samples_bytes);
                status = state.flags;
            } else {
                // Planes stand in the order their layers were first drawn, so they are sorted to
                // make the stacking follow the layer index.
                std::stable_sort(state.planes.begin(), state.planes.end(),
                                 [](const RasterLayerPlanes& a, const RasterLayerPlanes& b) { return a.layer < b.layer; });
                for (const RasterLayerPlanes& entry : state.planes) raster_composite_layer(state, entry, samples.data());
                write_raster_section_header(body, state.frame, state.mode, raster_status_image, state.work);
                // Each pixel the rounded mean of its 2 x 2 samples, written within the reserved capacity.
                const uint64_t image_at = body.size();
                body.resize(image_at + image_bytes);
                uint8_t* out = body.data() + image_at;
                uint32_t alphas = 0;
                for (uint64_t r = 0; r < height; ++r)
                    for (uint64_t c = 0; c < width; ++c, out += 4) {
                        const uint8_t* s00 = samples.data() + 4 * ((2 * r) * state.plane_width + 2 * c);
                        const uint8_t* s10 = s00 + 4 * state.plane_width;
                        // Adding 2 rounds the mean to nearest: samples 255, 255, 0, 0 give 512 / 4
                        // = 128.
                        for (int k = 0; k < 4; ++k)
                            out[k] = uint8_t((uint32_t(s00[k]) + s00[4 + k] + s10[k] + s10[4 + k] + 2) / 4);
                        alphas |= out[3];
                    }
                const bool any_alpha = alphas != 0;
                // Planes with bits can still come out blank, for instance where the set samples
                // all fall between hatch lines. The body is then cut back to its header and the
                // status rewritten from image to empty.
                if (!any_alpha) {
                    body.resize(raster_header_bytes);
                    body[68] = raster_status_empty;
                    body[69] = body[70] = body[71] = 0;
                }
                state.refund(samples_bytes);
                // What reserve_bytes() charged for the body, remembered so that it can be given
                // back if the packet itself is refused.
                body_charge = image_bytes;
                header_only = false;
            }
        }
    }
    if (header_only && !raster_header_body(state, body, status)) {
        error.set_error("Unable to allocate the viewport raster section header.");
        return {};
    }
    std::vector<uint8_t> packet;
    if (wrap_raster_packet(state, body, generation, packet)) return packet;
    // The packet is a second copy of the image, which the budget may not cover. The body's memory
    // and charge are then given up and a header-only packet with the flags raised meanwhile is
    // tried.
    state.refund(body_charge);
    // The swap frees the memory that was just refunded; clear() would keep the capacity.
    std::vector<uint8_t>().swap(body);
    if (!raster_header_body(state, body, state.flags)) {
        error.set_error("Unable to allocate the viewport raster section header.");
        return {};
    }
    if (wrap_raster_packet(state, body, generation, packet)) return packet;
    error.set_error("Unable to allocate the viewport raster packet.");
    return {};
}

}  // namespace velt
