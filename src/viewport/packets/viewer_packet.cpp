/*
 * Assembles viewer packets in two steps: lay_out fixes every size and offset and builds the header
 * and table, then write copies that head and lets each section fill its own place. The free
 * functions wrap both steps for callers that want a vector.
 */
#include "viewport/packets/viewer_packet.h"

#include <cstring>

namespace velt {

// The body keeps a reference, not a copy, so the vector must outlive it and keep its size until
// the packet is written.
ViewportPacketBody copied_packet_body(uint32_t id, const std::vector<uint8_t>& bytes) {
    return {id, bytes.size(), [&bytes](uint8_t* at) { std::memcpy(at, bytes.data(), bytes.size()); }};
}

bool ViewportPacketWriter::lay_out(uint16_t kind, uint16_t flags, uint64_t generation,
                                   std::vector<ViewportPacketBody> sections, ErrorHandler& error) {
    // The old layout is cleared first, so a failed call leaves size 0 rather than a stale packet.
    head_.clear();
    sections_.clear();
    size_ = 0;
    const uint64_t count = sections.size();
    if (count > UINT32_MAX) {
        error.error("Viewport packet section count exceeds the packet limit.");
        return false;
    }
    // 32 + 24 x count cannot overflow for a count that fits 32 bits.
    const uint64_t table_end = viewport_packet_header_size + viewport_packet_entry_size * count;
    uint64_t size = table_end;
    for (const ViewportPacketBody& section : sections) {
        // Compared by subtraction because the sum itself could wrap.
        if (section.size > UINT64_MAX - size) {
            error.error("Viewport packet size exceeds the packet limit.");
            return false;
        }
        size += section.size;
    }
    head_.reserve(table_end);
    head_.insert(head_.end(), {'Q', 'X', 'L', 'V'});
    put_packet_u16(head_, viewport_packet_version);
    put_packet_u16(head_, 0);
    put_packet_u16(head_, kind);
    put_packet_u16(head_, flags);
    put_packet_u32(head_, uint32_t(count));
    put_packet_u64(head_, generation);
    put_packet_u64(head_, size);
    // Offsets count from the start of the packet. Two sections of 10 and 5 bytes follow a table
    // ending at 32 + 48 = 80, so they start at 80 and 90 and the size is 95.
    uint64_t offset = table_end;
    for (const ViewportPacketBody& section : sections) {
        put_packet_u32(head_, section.id);
        put_packet_u32(head_, 0);
        put_packet_u64(head_, offset);
        put_packet_u64(head_, section.size);
        offset += section.size;
    }
    sections_ = std::move(sections);
    size_ = size;
    return true;
}

void ViewportPacketWriter::write(uint8_t* at) const {
    // A laid-out packet has at least its 32-byte header, so size 0 means there is no layout to
    // write.
    if (size_ == 0) return;
    std::memcpy(at, head_.data(), head_.size());
    at += head_.size();
    for (const ViewportPacketBody& section : sections_) {
        // The position advances by the declared size whatever fill does, so a fill that writes
        // fewer or more bytes breaks the layout. Empty sections are skipped, as their source
        // pointer may be null.
        if (section.size != 0) section.fill(at);
        at += section.size;
    }
}

std::vector<uint8_t> ViewportPacketWriter::bytes() const {
    std::vector<uint8_t> out(size_);
    write(out.data());
    return out;
}

std::vector<uint8_t> write_viewport_packet_bodies(uint16_t kind, uint16_t flags, uint64_t generation,
                                                  const std::vector<ViewportPacketBody>& sections,
                                                  ErrorHandler& error) {
    ViewportPacketWriter writer;
    if (!writer.lay_out(kind, flags, generation, sections, error)) return {};
    return writer.bytes();
}

std::vector<uint8_t> write_viewport_packet(uint16_t kind, uint16_t flags, uint64_t generation,
                                           const std::vector<ViewportPacketSection>& sections, ErrorHandler& error) {
    std::vector<ViewportPacketBody> bodies;
    bodies.reserve(sections.size());
    // The bodies refer to the caller's vectors, which are copied into the result before this call
    // returns.
    for (const ViewportPacketSection& section : sections)
        bodies.push_back(copied_packet_body(section.first, section.second.get()));
    return write_viewport_packet_bodies(kind, flags, generation, bodies, error);
}

}  // namespace velt
