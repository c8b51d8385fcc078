/*
 * Turns geometry and placement records, the header and the section directory of a sidecar file
 * into little-endian bytes and back, and computes the digest that ties them together. Writing has
 * a fixed order: the section sizes give the directory, the directory and section bytes give the
 * digest, and the header is encoded last because it holds the digest. Reading goes through a
 * bounds-checked cursor, except for geometry records, which are loaded at fixed offsets. A file is
 * accepted only when header, directory and digest all agree, and the sections handed out then
 * point into the caller's bytes. The encoders and decoders of a record must change together, since
 * field order is the format.
 */
#include "viewport/cache/sidecar_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velt {

namespace {

constexpr double sidecar_largest_finite = 1.7976931348623157e308;

// False for both infinities and for NaN, because a comparison with NaN is false.
bool sidecar_finite(double value) { return std::fabs(value) <= sidecar_largest_finite; }

// Little-endian field writer over a fixed record buffer.
struct SidecarRecordWriter {
    // Borrowed and not bounds-checked: the widths written after the starting `at` must add up to
    // no more than the buffer holds.
    uint8_t* out;
    size_t at = 0;
    void u32(uint32_t value) {
        store_le32(out + at, value);
        at += 4;
    }
    void u64(uint64_t value) {
        store_le64(out + at, value);
        at += 8;
    }
    void i64(int64_t value) { u64(uint64_t(value)); }
    // Copies the bit pattern, so the value comes back bit for bit. Nothing is checked here; the
    // placement decoder is what refuses values that are not finite.
    void f64(double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        u64(bits);
    }
    void range(const ViewportRange& range) {
        u64(range.first);
        u64(range.count);
    }
};

}  // namespace

// Bytes per entry of a section's table, or 0 when there is no such table. The grid section has
// tables 1 and 2, while the other sections have table 0 alone.
uint64_t sidecar_entry_size(uint32_t section, uint32_t table) {
    if (section == SidecarGrid) return table == 1 ? 8 : table == 2 ? 16 : 0;
    if (table != 0) return 0;
    switch (section) {
        case SidecarGeometry: return sidecar_geometry_record_size;
        case SidecarPlacements: return sidecar_placement_record_size;
        case SidecarCoordinates:
        case SidecarMeshVertices:
        case SidecarEdges:
        case SidecarRepetitionOffsets: return 16;
        case SidecarRingEnds: return 8;
        case SidecarTriangles: return 24;
        default: return 0;
    }
}

// Whole entries that fit in one chunk, rounded down. The size is tested first because an unknown
// table has entry size 0, which would divide by zero.
uint64_t sidecar_chunk_entries(uint32_t section, uint32_t table) {
    uint64_t size = sidecar_entry_size(section, table);
    return size == 0 ? 0 : sidecar_chunk_bytes / size;
}

bool SidecarCursor::read_u16(uint16_t& value) {
    if (remaining() < 2) return false;
    value = uint16_t(load_le16(data + offset));
    offset += 2;
    return true;
}

bool SidecarCursor::read_u32(uint32_t& value) {
    if (remaining() < 4) return false;
    value = uint32_t(load_le32(data + offset));
    offset += 4;
    return true;
}

bool SidecarCursor::read_u64(uint64_t& value) {
    if (remaining() < 8) return false;
    value = load_le64(data + offset);
    offset += 8;
    return true;
}

bool SidecarCursor::read_i64(int64_t& value) {
    uint64_t bits;
    if (!read_u64(bits)) return false;
    value = int64_t(bits);
    return true;
}

bool SidecarCursor::read_f64(double& value) {
    uint64_t bits;
    if (!read_u64(bits)) return false;
    std::memcpy(&value, &bits, 8);
    return true;
}

// Refuses a value that is not finite and steps back over it, so on failure neither the offset nor
// `value` has changed.
bool SidecarCursor::read_finite(double& value) {
    if (remaining() < 8) return false;
    double candidate;
    uint64_t start = offset;
    read_f64(candidate);
    if (!sidecar_finite(candidate)) {
        offset = start;
        return false;
    }
    value = candidate;
    return true;
}

// Both words are checked for at once, so a cursor with only 8 to 15 bytes left consumes nothing.
bool SidecarCursor::read_pair(uint64_t& a, uint64_t& b) {
    if (remaining() < 16) return false;
    read_u64(a);
    read_u64(b);
    return true;
}

bool SidecarCursor::read_box(ViewportBox& box) {
    if (remaining() < 32) return false;
    std::array<int64_t, 4> c{};
    for (int64_t& v : c) read_i64(v);
    box = box_of_coordinates(c);
    return true;
}

bool SidecarCursor::read_finite_pair(RealVec2& value) {
    if (remaining() < 16) return false;
    uint64_t start = offset;
    double x, y;
    read_f64(x);
    read_f64(y);
    if (!sidecar_finite(x) || !sidecar_finite(y)) {
        offset = start;
        return false;
    }
    value = {x, y};
    return true;
}

// Reads an element count and refuses one whose elements could not fit in the bytes that follow, so
// a damaged count cannot drive a huge allocation or loop. With 40 bytes remaining and 16-byte
// elements, 32 bytes follow the count: 2 is accepted, 3 is refused. Elements of size 0 allow only
// a count of 0.
bool SidecarCursor::read_count(uint64_t element_size, uint64_t& count) {
    if (remaining() < 8) return false;
    uint64_t value = load_le64(data + offset);
    uint64_t left = remaining() - 8;
    // Dividing the bytes left, rather than multiplying the count, keeps a huge count from
    // overflowing and passing.
    if (element_size == 0 ? value != 0 : value > left / element_size) return false;
    offset += 8;
    count = value;
    return true;
}

bool SidecarCursor::read_string(std::string& value) {
    if (remaining() < 8) return false;
    uint64_t length = load_le64(data + offset);
    // The check for 8 bytes above keeps this subtraction from wrapping. The offset moves only
    // after the length is accepted.
    if (length > remaining() - 8) return false;
    offset += 8;
    value.assign(reinterpret_cast<const char*>(data + offset), size_t(length));
    offset += length;
    return true;
}

// Hands out a pointer into the cursor's data without copying, so it is valid only as long as that
// data is.
bool SidecarCursor::read_bytes(uint64_t count, const uint8_t*& bytes) {
    if (count > remaining()) return false;
    bytes = data + offset;
    offset += count;
    return true;
}

std::array<uint8_t, 144> encode_geometry_record(const ViewportGeometry& geometry, uint64_t implicit_before) {
    std::array<uint8_t, 144> out{};
    SidecarRecordWriter w{out.data()};
    w.u64(geometry.cell);
    w.u64(geometry.layer);
    w.u32(geometry.source_type);
    // Bit 0 marks an implicit rectangle and the upper 31 bits hold `implicit_before`: a rectangle
    // with 5 before it stores 5 * 2 + 1 = 11. Counts of 2^31 or more do not fit.
    w.u32(uint32_t((geometry.implicit_rectangle ? 1u : 0u) | (uint32_t(implicit_before) << 1)));
    for (int64_t v : box_coordinates(geometry.bounds)) w.i64(v);
    w.u64(geometry.coordinate_range.first);
    // One word serves two uses, told apart by flag bit 0. An implicit rectangle stores its code
    // here; its coordinate count is not stored, and decoding sets it to 4.
    w.u64(geometry.implicit_rectangle ? geometry.rectangle_code : geometry.coordinate_range.count);
    w.range(geometry.ring_range);
    w.range(geometry.mesh_vertex_range);
    w.range(geometry.triangle_range);
    w.range(geometry.edge_range);
    w.u64(geometry.reserved);
    return out;
}

bool decode_geometry_record(const uint8_t* bytes, ViewportGeometry& geometry, uint32_t& flags) {
    // Every field lies at a fixed offset of the 144 bytes: read in place, no cursor. Walks over
    // large scenes decode one record per shape drawn.
    const auto word = [bytes](SidecarGeometryField field, uint64_t extra = 0) {
        return sidecar_load_u64(bytes + sidecar_geometry_layout.offset(field) + extra);
    };
    const uint64_t type_flags = word(SidecarGeometrySourceType);
    const uint32_t source_type = uint32_t(type_flags);
    // The source type and the flags were written as two 32-bit fields, so in one little-endian
    // load the flags are the high half. They are set even when the source type is then refused,
    // while `geometry` is still untouched at that point.
    flags = uint32_t(type_flags >> 32);
    if (source_type > ViewportPathSource) return false;
    const auto range = [&](SidecarGeometryField field) { return ViewportRange{word(field), word(field, 8)}; };
    geometry.cell = word(SidecarGeometryCell);
    geometry.layer = word(SidecarGeometryLayer);
    geometry.source_type = source_type;
    geometry.bounds = box_of_coordinates({int64_t(word(SidecarGeometryBounds)), int64_t(word(SidecarGeometryBounds, 8)),
                                          int64_t(word(SidecarGeometryBounds, 16)),
                                          int64_t(word(SidecarGeometryBounds, 24))});
    geometry.coordinate_range.first = word(SidecarGeometryCoordinateFirst);
    const uint64_t coordinate_word = word(SidecarGeometryCoordinateWord);
    geometry.ring_range = range(SidecarGeometryRingRange);
    geometry.mesh_vertex_range = range(SidecarGeometryMeshVertexRange);
    geometry.triangle_range = range(SidecarGeometryTriangleRange);
    geometry.edge_range = range(SidecarGeometryEdgeRange);
    geometry.reserved = word(SidecarGeometryReserved);
    geometry.implicit_rectangle = (flags & 1u) != 0;
    geometry.rectangle_code = geometry.implicit_rectangle ? coordinate_word : 0;
    geometry.coordinate_range.count = geometry.implicit_rectangle ? 4 : coordinate_word;
    return true;
}

std::array<uint8_t, 160> encode_placement_record(const ViewportPlacement& placement) {
    std::array<uint8_t, 160> out{};
    SidecarRecordWriter w{out.data()};
    w.u64(placement.parent_cell);
    w.u64(placement.child_cell);
    w.i64(placement.origin.x());
    w.i64(placement.origin.y());
    w.f64(placement.rotation);
    w.f64(placement.scaling);
    w.u64(placement.x_reflection ? 1 : 0);
    w.u32(placement.columns);
    w.u32(placement.rows);
    w.i64(placement.spacing.x());
    w.i64(placement.spacing.y());
    w.u32(placement.repetition_kind);
    // Pads the 32-bit kind to 8 bytes, so the doubles after it start at offset 88. The decoder
    // insists on zero here.
    w.u32(0);
    for (const RealVec2* v : {&placement.lattice_origin, &placement.column_step, &placement.row_step}) {
        w.f64(v->x());
        w.f64(v->y());
    }
    w.u64(placement.offsets_first);
    w.u64(placement.offsets_count);
    w.u64(placement.reserved);
    return out;
}

// Decodes into a local copy, so `placement` keeps its old value when anything is refused. The
// offset range is not compared with the size of any section here.
bool decode_placement_record(const uint8_t* bytes, ViewportPlacement& placement) {
    SidecarCursor cursor{bytes, sidecar_placement_record_size};
    ViewportPlacement p;
    uint64_t reflection = 0;
    // Starts at 1, a value the check below refuses, so only a zero actually read can pass.
    uint32_t kind = 0, reserved_word = 1;
    bool ok = cursor.read_u64(p.parent_cell) && cursor.read_u64(p.child_cell) && cursor.read_i64(p.origin.e[0]) &&
              cursor.read_i64(p.origin.e[1]) && cursor.read_finite(p.rotation) && cursor.read_finite(p.scaling) &&
              cursor.read_u64(reflection) && cursor.read_u32(p.columns) && cursor.read_u32(p.rows) &&
              cursor.read_i64(p.spacing.e[0]) && cursor.read_i64(p.spacing.e[1]) && cursor.read_u32(kind) &&
              cursor.read_u32(reserved_word) && cursor.read_finite_pair(p.lattice_origin) &&
              cursor.read_finite_pair(p.column_step) && cursor.read_finite_pair(p.row_step) &&
              cursor.read_u64(p.offsets_first) && cursor.read_u64(p.offsets_count) && cursor.read_u64(p.reserved);
    if (!ok || cursor.remaining() != 0 || reflection > 1 || kind > 1 || reserved_word != 0) return false;
    p.x_reflection = reflection == 1;
    p.repetition_kind = uint8_t(kind);
    placement = p;
    return true;
}

std::array<uint8_t, 40> encode_sidecar_header(uint64_t file_size, uint64_t file_digest) {
    std::array<uint8_t, 40> out{};
    std::memcpy(out.data(), "QXVS", 4);
    // Low bytes of the 16-bit version at offset 4 and revision at offset 6; their high bytes stay
    // zero from the initializer. The writer continues at offset 8.
    out[4] = 1;
    out[6] = 1;
    SidecarRecordWriter w{out.data(), 8};
    w.u32(0x01020304u);
    w.u32(sidecar_section_count);
    w.u64(sidecar_header_size);
    w.u64(file_size);
    w.u64(file_digest);
    return out;
}

// Lays the sections end to end from the first section offset and numbers them from 1. An empty
// section gets the same offset as the one after it. Returns false when the running offset would
// pass 64 bits, leaving the directory only partly filled.
bool encode_sidecar_directory(const std::array<uint64_t, sidecar_section_count>& sizes,
                              std::array<uint8_t, sidecar_directory_size>& directory) {
    SidecarRecordWriter w{directory.data()};
    uint64_t offset = sidecar_first_section_offset;
    for (uint32_t k = 0; k < sidecar_section_count; ++k) {
        w.u32(k + 1);
        w.u32(0);
        w.u64(offset);
        w.u64(sizes[k]);
        if (sizes[k] > UINT64_MAX - offset) return false;
        offset += sizes[k];
    }
    return true;
}

// Checks a whole file image and fills `sections` only when everything matches. The pointers it
// stores are into `data`, which must outlive them.
bool read_sidecar_sections(const uint8_t* data, uint64_t size, SidecarSections& sections) {
    if (data == nullptr || size < sidecar_first_section_offset) return false;
    SidecarCursor header{data, sidecar_header_size};
    uint16_t version = 0, revision = 0;
    uint32_t order = 0, count = 0;
    uint64_t directory_offset = 0, file_size = 0, digest = 0;
    header.offset = 4;
    if (std::memcmp(data, "QXVS", 4) != 0 || !header.read_u16(version) || !header.read_u16(revision) ||
        !header.read_u32(order) || !header.read_u32(count) || !header.read_u64(directory_offset) ||
        !header.read_u64(file_size) || !header.read_u64(digest))
        return false;
    if (version != 1 || revision != 1 || order != 0x01020304u || count != sidecar_section_count ||
        directory_offset != sidecar_header_size || file_size != size)
        return false;
    SidecarCursor directory{data + sidecar_header_size, sidecar_directory_size};
    SidecarSections found{};
    uint64_t running = sidecar_first_section_offset;
    for (uint32_t k = 1; k <= sidecar_section_count; ++k) {
        uint32_t number = 0, reserved = 1;
        uint64_t offset = 0, length = 0;
        directory.read_u32(number);
        directory.read_u32(reserved);
        directory.read_u64(offset);
        directory.read_u64(length);
        // Each section must start exactly where the previous one ended, so gaps and overlaps are
        // refused. `running` never exceeds `size`, so the subtraction cannot wrap and the length
        // test keeps the section inside the file.
        if (number != k || reserved != 0 || offset != running || length > size - running) return false;
        found[k - 1] = {data + offset, length};
        running += length;
    }
    // Bytes after the last section are refused too.
    if (running != size) return false;
    // Comes last because it reads the section bytes, whose bounds are proven only by the loop
    // above.
    if (sidecar_file_digest(data + sidecar_header_size, found) != digest) return false;
    sections = found;
    return true;
}

namespace {

// The first `n` bytes of the N lanes, side by side.
template <size_t N>
void fnv1a_side_by_side(ViewportDigestLane* const* lanes, size_t n) {
    // Local copies keep the chains out of memory during the loop; the lanes are brought up to date
    // once, afterwards.
    std::array<uint64_t, N> state;
    std::array<const uint8_t*, N> bytes;
    for (size_t k = 0; k < N; ++k) {
        state[k] = lanes[k]->state;
        bytes[k] = lanes[k]->data;
    }
    // One byte load per step: with several chains, the loads cost less than taking bytes out of
    // a loaded word.
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < N; ++k) state[k] = (state[k] ^ bytes[k][i]) * viewport_fnv_prime;
    for (size_t k = 0; k < N; ++k) {
        lanes[k]->state = state[k];
        lanes[k]->data += n;
        lanes[k]->size -= n;
    }
}

}  // namespace

// Gives each lane the same state as hashing it alone, but interleaves up to four, since the
// multiplications of one chain must wait for each other while those of separate chains can
// overlap. Sizes 10, 4, 0, 7 and 9 run as four lanes for 4 bytes, three lanes for 3, two lanes for
// 2, then the last byte alone. Every round empties at least one lane, so the loop ends. The lanes
// are consumed: data is advanced and size ends at 0.
void viewport_fnv1a_lanes(ViewportDigestLane* lanes, size_t count) {
    for (;;) {
        // Up to four lanes with bytes left, as far as the shortest of them reaches.
        std::array<ViewportDigestLane*, 4> active{};
        size_t taken = 0, n = SIZE_MAX;
        for (size_t k = 0; k < count && taken < active.size(); ++k)
            if (lanes[k].size != 0) {
                active[taken++] = &lanes[k];
                n = std::min(n, lanes[k].size);
            }
        switch (taken) {
            case 0: return;
            case 1:
                active[0]->state = viewport_fnv1a(active[0]->data, active[0]->size, active[0]->state);
                active[0]->data += active[0]->size;
                active[0]->size = 0;
                break;
            case 2: fnv1a_side_by_side<2>(active.data(), n); break;
            case 3: fnv1a_side_by_side<3>(active.data(), n); break;
            default: fnv1a_side_by_side<4>(active.data(), n); break;
        }
    }
}

// One chain over the directory and then the listed sections, so their order matters. The header is
// not covered, which lets it carry the result; `directory` must hold the full directory size.
uint64_t sidecar_file_digest(const uint8_t* directory, const SidecarSections& sections) {
    uint64_t state = viewport_fnv1a(directory, sidecar_directory_size);
    for (uint32_t number : sidecar_digest_sections) {
        const SidecarSection& section = sections[number - 1];
        if (section.size != 0) state = viewport_fnv1a(section.data, size_t(section.size), state);
    }
    return state;
}

}  // namespace velt
