#include "viewport/packets/viewer_packet.h"

namespace velt {

std::vector<uint8_t> write_viewport_packet(uint16_t kind, uint16_t flags, uint64_t generation,
                                           const std::vector<ViewportPacketSection>& sections, ErrorHandler& error) {
    const uint64_t count = sections.size();
    if (count > UINT32_MAX) {
        error.error("Viewport packet section count exceeds the packet limit.");
        return {};
    }
    // 32 + 24 x count cannot overflow for a count that fits 32 bits.
    const uint64_t table_end = viewport_packet_header_size + viewport_packet_entry_size * count;
    uint64_t size = table_end;
    for (const ViewportPacketSection& section : sections) {
        const uint64_t length = section.second.get().size();
        if (length > UINT64_MAX - size) {
            error.error("Viewport packet size exceeds the packet limit.");
            return {};
        }
        size += length;
    }
    std::vector<uint8_t> out;
    out.reserve(size);
    out.insert(out.end(), {'Q', 'X', 'L', 'V'});
    put_packet_u16(out, viewport_packet_version);
    put_packet_u16(out, 0);
    put_packet_u16(out, kind);
    put_packet_u16(out, flags);
    put_packet_u32(out, uint32_t(count));
    put_packet_u64(out, generation);
    put_packet_u64(out, size);
    uint64_t offset = table_end;
    for (const ViewportPacketSection& section : sections) {
        const uint64_t length = section.second.get().size();
        put_packet_u32(out, section.first);
        put_packet_u32(out, 0);
        put_packet_u64(out, offset);
        put_packet_u64(out, length);
        offset += length;
    }
    for (const ViewportPacketSection& section : sections)
        out.insert(out.end(), section.second.get().begin(), section.second.get().end());
    return out;
}

}  // namespace velt
