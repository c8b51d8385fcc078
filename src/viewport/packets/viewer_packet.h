#pragma once
// The viewer packet: the one byte form of every answer the live viewer receives (assets,
// level-of-detail query results, rasters). A 32-byte header, a table of 24-byte section entries
// and the section bodies back to back, all little-endian, with no padding.
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "base/byte_stream.h"
#include "base/error_handler.h"

namespace velt {

constexpr uint16_t viewport_packet_version = 1;
constexpr uint64_t viewport_packet_header_size = 32;
constexpr uint64_t viewport_packet_entry_size = 24;

// Packet kinds.
enum ViewportPacketKind : uint16_t { ViewportAssetsPacket = 1, ViewportQueryPacket = 2, ViewportRasterPacket = 3 };

// A section of a packet: its ID and its already serialised body.
using ViewportPacketSection = std::pair<uint32_t, std::reference_wrapper<const std::vector<uint8_t>>>;

// A section written straight into the packet: its ID, its byte length and what writes exactly that
// many bytes at the given place (a large body is then never held twice).
struct ViewportPacketBody {
    uint32_t id = 0;
    uint64_t size = 0;
    std::function<void(uint8_t*)> fill;
};

// A body already serialised, copied into the packet.
ViewportPacketBody copied_packet_body(uint32_t id, const std::vector<uint8_t>& bytes);

// A packet laid out and written later into storage of its size that the caller provides (such as
// the bytes object a binding returns, so that a large packet is neither zero-filled nor copied).
// The sections' fill functions read what the writer, or a class derived from it, holds.
class ViewportPacketWriter {
  public:
    ViewportPacketWriter() = default;
    ViewportPacketWriter(const ViewportPacketWriter&) = delete;
    ViewportPacketWriter& operator=(const ViewportPacketWriter&) = delete;
    virtual ~ViewportPacketWriter() = default;

    // Lays out the header and the section table; false with the message in `error` when the
    // section count or the total size does not fit its field.
    bool lay_out(uint16_t kind, uint16_t flags, uint64_t generation, std::vector<ViewportPacketBody> sections,
                 ErrorHandler& error);
    // The packet's byte length (0 before a successful `lay_out`).
    uint64_t size() const { return size_; }
    // Writes the `size()` bytes of the packet at `at`.
    void write(uint8_t* at) const;
    // The packet as a vector (empty before a successful `lay_out`).
    std::vector<uint8_t> bytes() const;

  private:
    std::vector<uint8_t> head_;  // the header and the section table
    std::vector<ViewportPacketBody> sections_;
    uint64_t size_ = 0;
};

// The whole packet, or an empty vector with the message in `error` when the section count or the
// total size does not fit its field.
std::vector<uint8_t> write_viewport_packet_bodies(uint16_t kind, uint16_t flags, uint64_t generation,
                                                  const std::vector<ViewportPacketBody>& sections,
                                                  ErrorHandler& error);
std::vector<uint8_t> write_viewport_packet(uint16_t kind, uint16_t flags, uint64_t generation,
                                           const std::vector<ViewportPacketSection>& sections, ErrorHandler& error);

// Little-endian appenders of the packet writers.
inline void put_packet_u16(std::vector<uint8_t>& out, uint16_t v) { append_le(out, v, 2); }
inline void put_packet_u32(std::vector<uint8_t>& out, uint32_t v) { append_le(out, v, 4); }
inline void put_packet_u64(std::vector<uint8_t>& out, uint64_t v) { append_le(out, v, 8); }
inline void put_packet_f32(std::vector<uint8_t>& out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_packet_u32(out, bits);
}
inline void put_packet_f64(std::vector<uint8_t>& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put_packet_u64(out, bits);
}

}  // namespace velt
