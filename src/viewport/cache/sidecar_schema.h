#pragma once
// The sidecar's variable-size records described once. Each schema lists a record's fields in file
// order; a visitor walks the list: `SidecarFieldSize` adds up the bytes (the writer's size pass),
// the writer's visitor writes them and `SidecarFieldReader` reads them back. A record's smallest
// size, all strings empty, bounds how many records a section's count may claim. The fixed-size
// records are declared as layouts in sidecar_format.h.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "viewport/cache/sidecar_format.h"

namespace velt {

// Field kinds: u32, u64 and i64 words, f64 (finite on reading), a string (u64 length and bytes),
// four raw bytes, a bool stored as a u32 or u64 (0 or 1), three bools packed into the low bits of a
// u32, a box (four int64) and a range (two u64).

// Section 1: what the sidecar was built from and for.
struct SidecarSourceRecord {
    std::string path;
    uint64_t size = 0;
    uint64_t modified = 0;
    bool top_cell_requested = false;
    std::string requested_top_cell;  // empty when none was requested
    std::string top_cell;            // name of the scene's top cell
    uint64_t technology_key = 0;
};
struct SidecarSourceSchema {
    template <class V, class Source>
    static constexpr void fields(V& v, Source& s) {
        v.string(s.path);
        v.u64(s.size);
        v.u64(s.modified);
        v.flag64(s.top_cell_requested);
        v.string(s.requested_top_cell);
        v.string(s.top_cell);
        v.u64(s.technology_key);
    }
};

// Section 3: one per cell.
struct SidecarCellSchema {
    template <class V, class Cell>
    static constexpr void fields(V& v, Cell& c) {
        v.string(c.name);
        v.box(c.bounds);
        v.flag64(c.bounds_valid);
        v.i64(c.geometry_slot);
        v.range(c.geometry_range);
        v.range(c.placement_range);
        v.range(c.label_range);
        v.range(c.port_range);
        v.range(c.connection_range);
        v.u64(c.effective_geometry_count);
        v.u64(c.effective_instance_count);
    }
};

// Section 4: one per layer.
struct SidecarLayerSchema {
    template <class V, class Layer>
    static constexpr void fields(V& v, Layer& l) {
        v.u32(l.layer);
        v.u32(l.datatype);
        v.string(l.name);
        v.string(l.description);
        v.bytes4(l.color);
        v.u32(l.pattern);
    }
};

// Section 7: one per label.
struct SidecarLabelSchema {
    template <class V, class Label>
    static constexpr void fields(V& v, Label& l) {
        v.u64(l.cell);
        v.u64(l.layer);
        v.string(l.text);
        v.i64(l.origin.e[0]);
        v.i64(l.origin.e[1]);
        v.f64(l.rotation);
        v.f64(l.scaling);
        v.u32(l.anchor);
        v.flag32(l.x_reflection);
        v.u64(l.reserved);
    }
};

// Section 8: one per port.
struct SidecarPortSchema {
    template <class V, class Port>
    static constexpr void fields(V& v, Port& p) {
        v.u64(p.cell);
        v.string(p.name);
        v.u32(p.kind);
        v.flags32(p.electrical, p.extended, p.inverted);
        for (auto& c : p.center) v.i64(c);
        for (auto& d : p.input_vector) v.f64(d);
        v.i64(p.bend_radius);
        v.i64(p.width);
    }
};

// Section 16, the index. Its header after the magic, version, revision, reserved word and the
// three record sizes: the table sizes of the file.
struct SidecarIndexCounts {
    uint64_t chunks = 0;
    uint64_t cells = 0;
    uint64_t cell_layer_entries = 0;
    uint64_t geometry = 0;
    uint64_t placements = 0;
    uint64_t coordinates = 0;
    uint64_t stored_coordinates = 0;
    uint64_t ring_ends = 0;
    uint64_t stored_ring_ends = 0;
    uint64_t mesh_vertices = 0;
    uint64_t stored_mesh_vertices = 0;
    uint64_t triangles = 0;
    uint64_t stored_triangles = 0;
    uint64_t edges = 0;
    uint64_t stored_edges = 0;
    uint64_t repetition_offsets = 0;
    uint64_t grid_buckets = 0;
    uint64_t grid_nodes = 0;
    uint64_t implicit_rectangles = 0;
};
struct SidecarIndexCountsSchema {
    template <class V, class Counts>
    static constexpr void fields(V& v, Counts& c) {
        for (auto* count : {&c.chunks, &c.cells, &c.cell_layer_entries, &c.geometry, &c.placements, &c.coordinates,
                            &c.stored_coordinates, &c.ring_ends, &c.stored_ring_ends, &c.mesh_vertices,
                            &c.stored_mesh_vertices, &c.triangles, &c.stored_triangles, &c.edges, &c.stored_edges,
                            &c.repetition_offsets, &c.grid_buckets, &c.grid_nodes, &c.implicit_rectangles})
            v.u64(*count);
    }
};

// Section 16, one per cell: what the index holds of the cell's own geometry, its layer list and
// its grid.
struct SidecarCellIndexRecord {
    ViewportBox own_bounds{};
    bool has_own_bounds = false;
    uint64_t rank = 0;
    uint64_t triangles = 0;
    uint64_t edges = 0;
    uint64_t layer_runs = 0;
    ViewportRange layer_list;
    ViewportCellGrid grid;
};
struct SidecarCellIndexSchema {
    template <class V, class Record>
    static constexpr void fields(V& v, Record& r) {
        v.box(r.own_bounds);
        v.flag32(r.has_own_bounds);
        v.zero32();
        v.u64(r.rank);
        v.u64(r.triangles);
        v.u64(r.edges);
        v.u64(r.layer_runs);
        v.range(r.layer_list);
        v.u32(r.grid.columns);
        v.u32(r.grid.rows);
        v.u64(r.grid.bucket_first);
        v.u64(r.grid.bucket_count);
        v.u64(r.grid.node_first);
        v.u64(r.grid.node_count);
        v.i64(r.grid.overflow_head);
    }
};

// Section 16, one per chunk of a bulk table (`SidecarChunkRecord`, which the reader's chunks extend).
struct SidecarChunkSchema {
    template <class V, class Chunk>
    static constexpr void fields(V& v, Chunk& c) {
        v.u32(c.section);
        v.u32(c.table);
        v.u64(c.byte_offset);
        v.u64(c.byte_length);
        v.u64(c.first_entry);
        v.u64(c.entry_count);
        for (auto& value : c.begin) v.u64(value);
        for (auto& value : c.end) v.u64(value);
        v.u64(c.digest);
    }
};

// Bytes of the fields a visitor walks.
struct SidecarFieldSize {
    uint64_t bytes = 0;
    bool overflow = false;

    constexpr void add(uint64_t n) { overflow = overflow || __builtin_add_overflow(bytes, n, &bytes); }
    constexpr void u32(uint32_t) { add(4); }
    constexpr void u64(uint64_t) { add(8); }
    constexpr void i64(int64_t) { add(8); }
    constexpr void f64(double) { add(8); }
    void string(const std::string& s) {
        add(8);
        add(s.size());
    }
    constexpr void bytes4(const std::array<uint8_t, 4>&) { add(4); }
    constexpr void flag32(bool) { add(4); }
    constexpr void flag64(bool) { add(8); }
    constexpr void flags32(bool, bool, bool) { add(4); }
    constexpr void zero32() { add(4); }
    constexpr void box(const ViewportBox&) { add(32); }
    constexpr void range(const ViewportRange&) { add(16); }
};

// The size of every record of a schema without strings.
template <class Schema, class Record>
constexpr uint64_t sidecar_fixed_bytes() {
    SidecarFieldSize size;
    const Record record{};
    Schema::fields(size, record);
    return size.bytes;
}

constexpr uint64_t sidecar_cell_record_size = sidecar_fixed_bytes<SidecarCellIndexSchema, SidecarCellIndexRecord>();
constexpr uint64_t sidecar_chunk_record_size = sidecar_fixed_bytes<SidecarChunkSchema, SidecarChunkRecord>();
static_assert(sidecar_cell_record_size == 136 && sidecar_chunk_record_size == 144);

// The stored size of one record.
template <class Schema, class Record>
uint64_t sidecar_record_bytes(const Record& record) {
    SidecarFieldSize size;
    Schema::fields(size, record);
    return size.bytes;
}

// The smallest stored size of a record of the schema: its strings empty.
template <class Schema, class Record>
uint64_t sidecar_record_min_bytes() {
    static const uint64_t bytes = sidecar_record_bytes<Schema>(Record{});
    return bytes;
}

// Bytes of a section of records: the u64 count, then the records; false on overflow.
template <class Schema, class Record>
bool sidecar_table_bytes(const std::vector<Record>& records, uint64_t& bytes) {
    SidecarFieldSize size;
    size.add(8);
    for (const Record& record : records) Schema::fields(size, record);
    bytes = size.bytes;
    return !size.overflow;
}

// Reads fields through a bounded cursor; `ok` turns false at the first field that is missing or
// out of its range (a bool above 1, packed bools above 7, a double that is not finite).
struct SidecarFieldReader {
    SidecarCursor& cursor;
    bool ok = true;

    void u32(uint32_t& value) { ok = ok && cursor.read_u32(value); }
    void u64(uint64_t& value) { ok = ok && cursor.read_u64(value); }
    void i64(int64_t& value) { ok = ok && cursor.read_i64(value); }
    void f64(double& value) { ok = ok && cursor.read_finite(value); }
    void string(std::string& value) { ok = ok && cursor.read_string(value); }
    void bytes4(std::array<uint8_t, 4>& value) {
        const uint8_t* bytes = nullptr;
        ok = ok && cursor.read_bytes(4, bytes);
        if (ok) std::copy(bytes, bytes + 4, value.begin());
    }
    void flag32(bool& value) {
        uint32_t word = 0;
        ok = ok && cursor.read_u32(word) && word <= 1;
        value = word == 1;
    }
    void flag64(bool& value) {
        uint64_t word = 0;
        ok = ok && cursor.read_u64(word) && word <= 1;
        value = word == 1;
    }
    void flags32(bool& a, bool& b, bool& c) {
        uint32_t word = 0;
        ok = ok && cursor.read_u32(word) && word <= 7;
        a = (word & 1) != 0;
        b = (word & 2) != 0;
        c = (word & 4) != 0;
    }
    // A reserved word that must be 0.
    void zero32() {
        uint32_t word = 1;
        ok = ok && cursor.read_u32(word) && word == 0;
    }
    void box(ViewportBox& value) { ok = ok && cursor.read_box(value); }
    void range(ViewportRange& value) { ok = ok && cursor.read_pair(value.first, value.count); }
};

// Reads a section of one record that fills it exactly.
template <class Schema, class Record>
bool read_sidecar_record(const SidecarSection& section, Record& record) {
    SidecarCursor cursor{section.data, section.size};
    SidecarFieldReader reader{cursor};
    Schema::fields(reader, record);
    return reader.ok && cursor.remaining() == 0;
}

// Reads a section of records: a count the section's bytes can hold at the schema's smallest
// record size, then the records; `check` refuses a record whose fields read but do not hold
// together. False unless the records fill the section exactly.
template <class Schema, class Record, class Check>
bool read_sidecar_table(const SidecarSection& section, std::vector<Record>& records, Check&& check) {
    SidecarCursor cursor{section.data, section.size};
    uint64_t count = 0;
    if (!cursor.read_count(sidecar_record_min_bytes<Schema, Record>(), count)) return false;
    records.resize(count);
    SidecarFieldReader reader{cursor};
    for (Record& record : records) {
        Schema::fields(reader, record);
        if (!reader.ok || !check(record)) return false;
    }
    return cursor.remaining() == 0;
}

}  // namespace velt
