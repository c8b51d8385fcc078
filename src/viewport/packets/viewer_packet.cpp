#include "viewport/packets/viewer_packet.h"

#include <cstring>

namespace velt {

ViewportPacketBody copied_packet_body(uint32_t id, const std::vector<uint8_t>& bytes) {
    return {id, bytes.size(), [&bytes](uint8_t* at) { std::memcpy(at, bytes.data(), bytes.size()); }};
}

std::vector<uint8_t> write_viewport_packet_bodies(uint16_t kind, uint16_t flags, uint64_t generation,
                                                  const std::vector<ViewportPacketBody>& sections,
                                                  ErrorHandler& error) {
    const uint64_t count = sections.size();
    if (count > UINT32_MAX) {
        error.error("Viewport packet section count exceeds the packet limit.");
        return {};
    }
    // 32 + 24 x count cannot overflow for a count that fits 32 bits.
    const uint64_t table_end = viewport_packet_header_size + viewport_packet_entry_size * count;
    uint64_t size = table_end;
    for (const ViewportPacketBody& section : sections) {
        if (section.size > UINT64_MAX - size) {
            error.error("Viewport packet size exceeds the packet limit.");
            return {};
        }
        size += section.size;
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
    for (const ViewportPacketBody& section : sections) {
        put_packet_u32(out, section.id);
        put_packet_u32(out, 0);
        put_packet_u64(out, offset);
        put_packet_u64(out, section.size);
        offset += section.size;
    }
    out.resize(size);
    uint8_t* at = out.data() + table_end;
    for (const ViewportPacketBody& section : sections) {
        if (section.size != 0) section.fill(at);
        at += section.size;
    }
    return out;
}

std::vector<uint8_t> write_viewport_packet(uint16_t kind, uint16_t flags, uint64_t generation,
                                           const std::vector<ViewportPacketSection>& sections, ErrorHandler& error) {
    std::vector<ViewportPacketBody> bodies;
    bodies.reserve(sections.size());
    for (const ViewportPacketSection& section : sections)
        bodies.push_back(copied_packet_body(section.first, section.second.get()));
    return write_viewport_packet_bodies(kind, flags, generation, bodies, error);
}

}  // namespace velt
