#pragma once
// The raster packet: the bit planes of a finished raster request composited layer by layer in the
// display mode (fills, hatches, opaque outlines), averaged 2 x 2 into an RGBA image of the content
// box and its one-pixel ring, and framed as a viewer packet of kind 3 with one section (ID 11).
#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "viewport/raster/raster_state.h"

namespace velt {

constexpr uint32_t raster_section_id = 11;
constexpr uint64_t raster_header_bytes = 80;
constexpr uint64_t raster_packet_prefix_bytes = 56;  // container header and one section entry
constexpr uint32_t raster_status_image = 1;
constexpr uint32_t raster_status_empty = 3;

// Appends the 80-byte raster section header.
void write_raster_section_header(std::vector<uint8_t>& bytes, const ViewportRasterFrame& frame,
                                 RasterDisplayMode mode, uint32_t status, uint64_t work);
// The whole packet around `body`, or false (with 0x10 set) when the budget refuses it.
bool wrap_raster_packet(ViewportRasterState& state, const std::vector<uint8_t>& body, uint64_t generation,
                        std::vector<uint8_t>& packet);
// Hatch coverage in [0, 1] of plane sample (row, column) for a layer's pattern.
double raster_hatch_coverage(const ViewportRasterFrame& frame, uint32_t pattern, uint32_t layer, uint32_t datatype,
                             uint64_t row, uint64_t column);
// The packet of a finished request; empty (with the message reported) on failure.
std::vector<uint8_t> build_raster_packet(ViewportRasterState& state, uint64_t generation, ErrorHandler& error);

}  // namespace velt
