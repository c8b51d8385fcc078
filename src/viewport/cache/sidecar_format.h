#pragma once
// The viewport sidecar file: a memory-mappable image of a scene streamed from a layout file. A
// 40-byte header, a directory of 16 sections, then the sections back to back from byte 424. The
// small tables are covered by one file digest; the bulk sections by one digest per chunk. This
// header holds the format's constants, the FNV-1a-64 digest, the bounded reader used on mapped
// bytes, the fixed-size record codecs and the recognition of the header and directory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/byte_stream.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

// FNV-1a-64: the one hash of the viewport's stored data.
constexpr uint64_t viewport_fnv_basis = 0xCBF29CE484222325ull;
constexpr uint64_t viewport_fnv_prime = 0x100000001B3ull;

// Continues `state` over `size` bytes. The hash takes one byte per step; eight bytes are loaded
// at a time (lowest address first), which leaves the value as it is and spares a load per byte.
inline uint64_t viewport_fnv1a(const void* data, size_t size, uint64_t state = viewport_fnv_basis) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word = load_le64(bytes + i);
        for (int k = 0; k < 8; ++k, word >>= 8) {
            state ^= word & 0xFFu;
            state *= viewport_fnv_prime;
        }
    }
    for (; i < size; ++i) {
        state ^= bytes[i];
        state *= viewport_fnv_prime;
    }
    return state;
}

// Bytes whose digest continues from `state`.
struct ViewportDigestLane {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t state = viewport_fnv_basis;
};

// Continues the digest of every lane over its bytes (each lane's `state` becomes its digest; its
// `data` and `size` are used up). Each byte of one digest waits for the multiply before it, which
// leaves the multiplier mostly idle: up to four independent lanes run side by side in about the
// time of one.
void viewport_fnv1a_lanes(ViewportDigestLane* lanes, size_t count);

// Little-endian fields of mapped sidecar bytes (the caller has checked that they lie inside the
// mapping); one unaligned load each.
inline uint64_t sidecar_load_u64(const uint8_t* bytes) { return load_le64(bytes); }

inline double sidecar_load_f64(const uint8_t* bytes) {
    const uint64_t bits = sidecar_load_u64(bytes);
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

// What a sidecar was built from: canonical path, size and last write time of the source file.
struct ViewportSourceIdentity {
    std::string path;
    uint64_t size = 0;
    int64_t modified = 0;
    bool operator==(const ViewportSourceIdentity&) const = default;
};

// The records read in place from the mapping (geometry, placements) and the index header are
// declared as their fields' widths in file order; sizes and offsets are made from the declaration,
// so the writer, the reader and the mapped accessors share one layout. The records parsed into
// memory are described as schemas (sidecar_schema.h).
template <size_t N>
struct SidecarRecordLayout {
    std::array<uint64_t, N> widths;
    // Byte offset of field `field` (N: the record size).
    constexpr uint64_t offset(size_t field) const {
        uint64_t at = 0;
        for (size_t k = 0; k < field; ++k) at += widths[k];
        return at;
    }
    constexpr uint64_t size() const { return offset(N); }
};

// Geometry record (section 5): cell, layer, source type, flags (bit 0 implicit rectangle, bits 1 to
// 31 the implicit rectangles before), bounds, coordinate first, coordinate count (the rectangle
// code of an implicit rectangle), then the ring, mesh vertex, triangle and edge ranges and the
// reserved word.
enum SidecarGeometryField : size_t {
    SidecarGeometryCell,
    SidecarGeometryLayer,
    SidecarGeometrySourceType,
    SidecarGeometryFlags,
    SidecarGeometryBounds,
    SidecarGeometryCoordinateFirst,
    SidecarGeometryCoordinateWord,
    SidecarGeometryRingRange,
    SidecarGeometryMeshVertexRange,
    SidecarGeometryTriangleRange,
    SidecarGeometryEdgeRange,
    SidecarGeometryReserved,
};
constexpr SidecarRecordLayout<12> sidecar_geometry_layout{{8, 8, 4, 4, 32, 8, 8, 16, 16, 16, 16, 8}};

// Placement record (section 6), field by field as `encode_placement_record` writes it.
constexpr SidecarRecordLayout<17> sidecar_placement_layout{
    {8, 8, 16, 8, 8, 8, 4, 4, 16, 4, 4, 16, 16, 16, 8, 8, 8}};

// Index header: magic, version, revision, reserved, the three record sizes, then nineteen counts.
constexpr SidecarRecordLayout<8> sidecar_index_header_layout{{4, 2, 2, 4, 4, 4, 4, 19 * 8}};

constexpr uint64_t sidecar_header_size = 40;
constexpr uint32_t sidecar_section_count = 16;
constexpr uint64_t sidecar_directory_entry_size = 24;
constexpr uint64_t sidecar_directory_size = sidecar_section_count * sidecar_directory_entry_size;
constexpr uint64_t sidecar_first_section_offset = sidecar_header_size + sidecar_directory_size;  // 424
constexpr uint64_t sidecar_geometry_record_size = sidecar_geometry_layout.size();
constexpr uint64_t sidecar_placement_record_size = sidecar_placement_layout.size();
constexpr uint64_t sidecar_index_header_size = sidecar_index_header_layout.size();
static_assert(sidecar_geometry_record_size == 144 && sidecar_placement_record_size == 160 &&
              sidecar_index_header_size == 176);
constexpr uint64_t sidecar_chunk_bytes = 4194304;

// Section numbers.
enum SidecarSectionNumber : uint32_t {
    SidecarSource = 1,
    SidecarSceneHeader = 2,
    SidecarCells = 3,
    SidecarLayers = 4,
    SidecarGeometry = 5,
    SidecarPlacements = 6,
    SidecarLabels = 7,
    SidecarPorts = 8,
    SidecarCoordinates = 9,
    SidecarRingEnds = 10,
    SidecarMeshVertices = 11,
    SidecarTriangles = 12,
    SidecarEdges = 13,
    SidecarRepetitionOffsets = 14,
    SidecarGrid = 15,
    SidecarIndex = 16,
};

// The sections the file digest covers after the directory, in digest order.
constexpr std::array<uint32_t, 7> sidecar_digest_sections{1, 2, 3, 4, 7, 8, 16};

// Entry size of a bulk section (table 0, or table 1 / 2 of the grid section); 0 when the pair
// names no bulk table.
uint64_t sidecar_entry_size(uint32_t section, uint32_t table);
// Entries per chunk of a bulk table: floor(4 MiB / entry size); 0 when the pair names none.
uint64_t sidecar_chunk_entries(uint32_t section, uint32_t table);

// Bounded little-endian reader over mapped bytes. Every read checks the remaining bytes first and
// fails without moving; values are copied byte-wise, so unaligned data is fine.
struct SidecarCursor {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;

    uint64_t remaining() const { return size - offset; }
    bool read_u16(uint16_t& value);
    bool read_u32(uint32_t& value);
    bool read_u64(uint64_t& value);
    bool read_i64(int64_t& value);
    bool read_f64(double& value);
    bool read_finite(double& value);
    bool read_pair(uint64_t& a, uint64_t& b);
    bool read_box(ViewportBox& box);
    bool read_finite_pair(RealVec2& value);
    // A u64 count no larger than the remaining bytes allow for elements of `element_size` bytes
    // (for size 0: only a count of 0).
    bool read_count(uint64_t element_size, uint64_t& count);
    // A u64 length no larger than the remaining bytes, then that many bytes.
    bool read_string(std::string& value);
    // `count` bytes in place.
    bool read_bytes(uint64_t count, const uint8_t*& bytes);
};

// The 144-byte geometry record; `implicit_before` fills bits 1 to 31 of its flag word.
std::array<uint8_t, 144> encode_geometry_record(const ViewportGeometry& geometry, uint64_t implicit_before);
// Decodes a 144-byte geometry record into `geometry` and its raw flag word; false for a source
// type above 3. An implicit rectangle gets its code from the coordinate count word and count 4.
bool decode_geometry_record(const uint8_t* bytes, ViewportGeometry& geometry, uint32_t& flags);

// The 160-byte placement record.
std::array<uint8_t, 160> encode_placement_record(const ViewportPlacement& placement);
// Decodes a 160-byte placement record; false when rotation, scaling or a vector pair is not
// finite, reflection or repetition kind is above 1, or the reserved word is not 0.
bool decode_placement_record(const uint8_t* bytes, ViewportPlacement& placement);

// One section of a mapped sidecar: its first byte and its size.
struct SidecarSection {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};
using SidecarSections = std::array<SidecarSection, sidecar_section_count>;

// The header with the given file size and digest.
std::array<uint8_t, 40> encode_sidecar_header(uint64_t file_size, uint64_t file_digest);
// The directory of sections of the given sizes, laid out back to back from byte 424; false when
// the offsets overflow 64 bits.
bool encode_sidecar_directory(const std::array<uint64_t, sidecar_section_count>& sizes,
                              std::array<uint8_t, sidecar_directory_size>& directory);

// Recognises a sidecar image of `size` bytes: the header's fixed fields, its file size equal to
// `size`, a directory of contiguous sections that ends at the file size and a file digest that
// matches. On success `sections` holds every section.
bool read_sidecar_sections(const uint8_t* data, uint64_t size, SidecarSections& sections);

// The file digest of a sidecar image whose directory starts at `directory`: the directory bytes,
// then sections 1, 2, 3, 4, 7, 8 and 16.
uint64_t sidecar_file_digest(const uint8_t* directory, const SidecarSections& sections);

}  // namespace velt
