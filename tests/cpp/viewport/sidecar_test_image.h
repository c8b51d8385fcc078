/*
 * Builds a complete sidecar file in memory from a scene, so that reader tests can load it or
 * damage it on purpose. The scene's vectors are first written into sixteen byte sections while
 * running totals are kept; these totals then fill the index in section 16, with its per-cell
 * records, layer lists and chunk table. The directory and header go in front once all sizes are
 * known, and the digests are filled in last because they cover everything else. A test that edits
 * the image can recompute the digests to reach the checks behind them, then wrap the bytes as a
 * mapping for the reader.
 */
#pragma once
// Sidecar images of in-memory scenes for the reader tests, assembled from the format's record
// encoders, with chunks of any size up to the format's limit so that small scenes span many.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewport/cache/sidecar_file.h"
#include "viewport/cache/sidecar_format.h"
#include "viewport/scene/viewport_scene.h"

namespace viewport_test {

// An append-only byte buffer that writes numbers with the lowest byte first, whatever the byte
// order of the machine. For example, u32(0x01020304) appends 04 03 02 01.
struct SidecarBytes {
    std::vector<uint8_t> data;
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) data.push_back(uint8_t(v >> (8 * i)));
    }
    // Stores the exact bit pattern of the double. memcpy is the permitted way to read it as an
    // integer.
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        u64(bits);
    }
    // The length goes first as eight bytes and no terminator follows, so "ab" takes ten bytes.
    void text(const std::string& s) {
        u64(s.size());
        data.insert(data.end(), s.begin(), s.end());
    }
    // Appends an already encoded record of fixed size, without a length in front.
    template <size_t N>
    void bytes(const std::array<uint8_t, N>& b) {
        data.insert(data.end(), b.begin(), b.end());
    }
};

// Reads from the highest byte down, the reverse of SidecarBytes::u64. The caller must make sure
// that eight bytes exist from this offset on.
inline uint64_t sidecar_image_u64(const std::vector<uint8_t>& image, uint64_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | image[at + i];
    return v;
}

// Overwrites eight bytes in place; the image doesn't grow, so the offsets after them stay valid.
inline void sidecar_image_put_u64(std::vector<uint8_t>& image, uint64_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) image[at + i] = uint8_t(v >> (8 * i));
}

// Offset of section `number` in an image.
inline uint64_t sidecar_image_section(const std::vector<uint8_t>& image, uint32_t number) {
    // The 40-byte header is followed by directory records of 24 bytes, with the section's offset
    // at byte 8 and its size at byte 16. Sections count from 1, so the offset of section 16 is
    // read at 40 + 24 * 15 + 8 = 408.
    return sidecar_image_u64(image, 40 + 24 * (number - 1) + 8);
}

inline uint64_t sidecar_image_section_size(const std::vector<uint8_t>& image, uint32_t number) {
    return sidecar_image_u64(image, 40 + 24 * (number - 1) + 16);
}

// Recomputes every chunk digest from the chunk table, then the file digest, so that an edited
// image fails only the checks behind the digests.
inline void refresh_sidecar_digests(std::vector<uint8_t>& image) {
    // Section 16 is the index. Its head holds the numbers of chunks, cells and layer list entries
    // at bytes 24, 32 and 40.
    const uint64_t index = sidecar_image_section(image, 16);
    const uint64_t chunks = sidecar_image_u64(image, index + 24), cells = sidecar_image_u64(image, index + 32),
                   lists = sidecar_image_u64(image, index + 40);
    // The chunk table comes last in the index, after the 176-byte head, 136 bytes for each cell
    // and 8 for each layer list entry.
    const uint64_t table = index + 176 + 136 * cells + 8 * lists;
    for (uint64_t k = 0; k < chunks; ++k) {
        const uint64_t record = table + 144 * k;
        // The first eight bytes hold two 32-bit fields, with the section in the low half and the
        // table in the high half.
        const uint32_t section = uint32_t(sidecar_image_u64(image, record) & 0xffffffffu);
        // A section number outside 1 to 16 has no directory record to look up.
        if (section < 1 || section > 16) continue;
        const uint64_t at = sidecar_image_section(image, section) + sidecar_image_u64(image, record + 8),
                       length = sidecar_image_u64(image, record + 16);
        // The offset is tested first, so the subtraction can't wrap, and a huge length can't
        // overflow a sum.
        if (at > image.size() || length > image.size() - at) continue;  // a damaged record stays damaged
        sidecar_image_put_u64(image, record + 136, velt::viewport_fnv1a(image.data() + at, length));
    }
    velt::SidecarSections sections{};
    // This must follow the loop above: the chunk digests lie inside section 16, which the file
    // digest covers. The file digest itself sits at byte 32 of the header, outside the bytes
    // handed to the function.
    for (uint32_t s = 1; s <= 16; ++s)
        sections[s - 1] = {image.data() + sidecar_image_section(image, s), sidecar_image_section_size(image, s)};
    sidecar_image_put_u64(image, 32, velt::sidecar_file_digest(image.data() + 40, sections));
}

// Choices for a test image. The defaults give an image with full chunks and ascending layer lists,
// while the last two fields produce tables that disagree with the rest of the index or with the
// expected order.
struct SidecarImageOptions {
    velt::ViewportSourceIdentity source{"/layouts/chip.gds", 1234, 5678};
    std::optional<std::string> top_cell;
    uint64_t technology_key = 0xA8C7F832281A39C5ull;
    uint64_t entries_per_chunk = 0;  // 0: the format's full chunks
    // Grid entries moved from the node table to the bucket-head table (the section shrinks by
    // 8 bytes for each, the counts in the index stay).
    uint64_t heads_taken_from_nodes = 0;
    bool descending_layer_lists = false;
};

// The sidecar image of an in-memory scene (every record kind read from its vectors).
inline std::vector<uint8_t> sidecar_image(const velt::ViewportScene& scene, const SidecarImageOptions& options = {}) {
    using namespace velt;
    const uint64_t n = scene.cells.size();
    // Section numbers start at 1 and this array at 0, so sections[4] is section 5.
    std::array<SidecarBytes, 16> sections;
    SidecarBytes& source = sections[0];
    source.text(options.source.path);
    source.u64(options.source.size);
    source.u64(uint64_t(options.source.modified));
    // The flag tells a missing top cell from an empty name, since both write an empty text after
    // it.
    source.u64(options.top_cell ? 1 : 0);
    source.text(options.top_cell.value_or(""));
    // The scene's top cell is an index into its cells, so the scene needs at least one cell.
    source.text(scene.cells[scene.top_cell].name);
    source.u64(options.technology_key);
    sections[1].u64(scene.top_cell);
    sections[1].u64(scene.instance_count);
    SidecarBytes& cells = sections[2];
    cells.u64(n);
    for (const ViewportCell& c : scene.cells) {
        cells.text(c.name);
        for (int64_t v : box_coordinates(c.bounds)) cells.u64(uint64_t(v));
        cells.u64(c.bounds_valid ? 1 : 0);
        cells.u64(uint64_t(c.geometry_slot));
        for (const ViewportRange* r :
             {&c.geometry_range, &c.placement_range, &c.label_range, &c.port_range, &c.connection_range}) {
            cells.u64(r->first);
            cells.u64(r->count);
        }
        cells.u64(c.effective_geometry_count);
        cells.u64(c.effective_instance_count);
    }
    SidecarBytes& layers = sections[3];
    layers.u64(scene.layers.size());
    for (const ViewportLayer& l : scene.layers) {
        layers.u32(l.layer);
        layers.u32(l.datatype);
        layers.text(l.name);
        layers.text(l.description);
        layers.data.insert(layers.data.end(), l.color.begin(), l.color.end());
        layers.u32(l.pattern);
    }
    // Geometry and the stored entries of records that are not implicit rectangles.
    uint64_t implicit = 0;
    // Entry k holds the totals before record k, so there is one entry more than records. A chunk
    // over records 4 to 7 begins at entry 4 and ends at entry 8. The first number counts implicit
    // rectangles.
    std::vector<std::array<uint64_t, 6>> geometry_running{{0, 0, 0, 0, 0, 0}};
    for (const ViewportGeometry& g : scene.geometry_records) {
        // The encoder receives the number of implicit rectangles before this record, so the count
        // is raised only afterwards.
        sections[4].bytes(encode_geometry_record(g, implicit));
        if (g.implicit_rectangle) {
            ++implicit;
        } else {
            for (uint64_t k = 0; k < g.coordinate_range.count; ++k) {
                sections[8].u64(uint64_t(scene.coordinates[g.coordinate_range.first + k][0]));
                sections[8].u64(uint64_t(scene.coordinates[g.coordinate_range.first + k][1]));
            }
            for (uint64_t k = 0; k < g.ring_range.count; ++k) sections[9].u64(scene.ring_ends[g.ring_range.first + k]);
            for (uint64_t k = 0; k < g.mesh_vertex_range.count; ++k) {
                sections[10].f64(scene.mesh_vertices[g.mesh_vertex_range.first + k][0]);
                sections[10].f64(scene.mesh_vertices[g.mesh_vertex_range.first + k][1]);
            }
            for (uint64_t k = 0; k < g.triangle_range.count; ++k)
                for (uint64_t v : scene.triangles[g.triangle_range.first + k]) sections[11].u64(v);
            for (uint64_t k = 0; k < g.edge_range.count; ++k)
                for (uint64_t v : scene.edges[g.edge_range.first + k]) sections[12].u64(v);
        }
        const std::array<uint64_t, 6>& last = geometry_running.back();
        // Implicit rectangles store no entries, yet their ranges still count here. The stored
        // counts are worked out later by subtraction.
        geometry_running.push_back({implicit, last[1] + g.coordinate_range.count, last[2] + g.ring_range.count,
                                    last[3] + g.mesh_vertex_range.count, last[4] + g.triangle_range.count,
                                    last[5] + g.edge_range.count});
    }
    std::vector<uint64_t> offsets_running{0};
    for (const ViewportPlacement& p : scene.placement_records) {
        sections[5].bytes(encode_placement_record(p));
        // Only repetition kind 1 uses the shared offset table; other kinds leave the running total
        // unchanged.
        offsets_running.push_back(offsets_running.back() + (p.repetition_kind == 1 ? p.offsets_count : 0));
    }
    SidecarBytes& labels = sections[6];
    labels.u64(scene.labels.size());
    for (const ViewportLabel& l : scene.labels) {
        labels.u64(l.cell);
        labels.u64(l.layer);
        labels.text(l.text);
        labels.u64(uint64_t(l.origin[0]));
        labels.u64(uint64_t(l.origin[1]));
        labels.f64(l.rotation);
        labels.f64(l.scaling);
        labels.u32(l.anchor);
        labels.u32(l.x_reflection ? 1 : 0);
        labels.u64(l.reserved);
    }
    SidecarBytes& ports = sections[7];
    ports.u64(scene.ports.size());
    for (const ViewportPort& p : scene.ports) {
        ports.u64(p.cell);
        ports.text(p.name);
        ports.u32(p.kind);
        // Three flags share one word: 1 electrical, 2 extended, 4 inverted. An electrical,
        // inverted port gives 5.
        ports.u32((p.electrical ? 1u : 0u) | (p.extended ? 2u : 0u) | (p.inverted ? 4u : 0u));
        for (int64_t v : p.center) ports.u64(uint64_t(v));
        for (double v : p.input_vector) ports.f64(v);
        ports.u64(uint64_t(p.bend_radius));
        ports.u64(uint64_t(p.width));
    }
    for (const IntVec2& d : scene.repetition_offsets) {
        sections[13].u64(uint64_t(d[0]));
        sections[13].u64(uint64_t(d[1]));
    }
    // Section 15 holds two tables back to back, first the bucket heads at 8 bytes each, then the
    // nodes at 16 bytes each.
    for (int64_t head : scene.grid_bucket_heads) sections[14].u64(uint64_t(head));
    for (const ViewportGridNode& node : scene.grid_nodes) {
        sections[14].u64(node.geometry);
        sections[14].u64(uint64_t(node.next));
    }

    // Per-cell tables: own boxes, ranks (longest path from a root), mesh counts, layer runs and
    // ascending layer lists.
    std::vector<uint64_t> ranks(n, 0);
    // Each pass carries ranks at least one level down, whatever the order of the placements.
    // Without cycles the longest path has at most n - 1 steps, so n passes are enough. For A
    // containing B and B containing C the ranks become 0, 1 and 2.
    for (uint64_t pass = 0; pass < n; ++pass)
        for (const ViewportPlacement& p : scene.placement_records)
            ranks[p.child_cell] = std::max(ranks[p.child_cell], ranks[p.parent_cell] + 1);
    SidecarBytes& index = sections[15];
    std::vector<std::vector<uint64_t>> lists(n);
    SidecarBytes per_cell;
    uint64_t list_total = 0;
    for (uint64_t c = 0; c < n; ++c) {
        const ViewportRange range = scene.cells[c].geometry_range;
        ViewportBox box{};
        uint64_t triangles = 0, edges = 0, runs = 0;
        for (uint64_t k = 0; k < range.count; ++k) {
            const ViewportGeometry& g = scene.geometry_records[range.first + k];
            // The box starts from the first record, because uniting with a zero box would pull in
            // the origin. A cell without geometry keeps the zero box and gets the flag 0 below.
            if (k == 0) box = g.bounds;
            box.unite(g.bounds);
            triangles += g.triangle_range.count;
            edges += g.edge_range.count;
            // A run is a stretch of neighbouring records on one layer. Layers 1, 1, 2, 1 make
            // three runs, but the list holds just 1 and 2.
            if (k == 0 || g.layer != scene.geometry_records[range.first + k - 1].layer) ++runs;
            if (std::find(lists[c].begin(), lists[c].end(), g.layer) == lists[c].end()) lists[c].push_back(g.layer);
        }
        std::sort(lists[c].begin(), lists[c].end());
        if (options.descending_layer_lists) std::reverse(lists[c].begin(), lists[c].end());
        for (int64_t v : box_coordinates(box)) per_cell.u64(uint64_t(v));
        per_cell.u32(range.count ? 1 : 0);
        per_cell.u32(0);
        per_cell.u64(ranks[c]);
        per_cell.u64(triangles);
        per_cell.u64(edges);
        per_cell.u64(runs);
        // The start of this cell's list is written before the total grows. Lists of 2 and 3
        // entries start at 0 and 2.
        per_cell.u64(list_total);
        per_cell.u64(lists[c].size());
        list_total += lists[c].size();
        const ViewportCellGrid& grid = scene.cell_grids[c];
        per_cell.u32(grid.columns);
        per_cell.u32(grid.rows);
        per_cell.u64(grid.bucket_first);
        per_cell.u64(grid.bucket_count);
        per_cell.u64(grid.node_first);
        per_cell.u64(grid.node_count);
        per_cell.u64(uint64_t(grid.overflow_head));
    }
    SidecarBytes chunks;
    uint64_t chunk_count = 0;
    struct Table {
        uint32_t section, table;
        uint64_t entries, first;
    };
    const uint64_t buckets = scene.grid_bucket_heads.size(), moved = options.heads_taken_from_nodes;
    // A moved entry shrinks from a 16-byte node to an 8-byte head, so 8 bytes go for each. The
    // number moved must not exceed the number of nodes.
    sections[14].data.resize(sections[14].data.size() - 8 * moved);
    // Each row gives section, table, entry count and the number of the first entry. Sections 9 to
    // 13 are counted from their bytes, since they lack the entries of implicit rectangles. Nodes
    // are numbered on after the heads of the same section.
    const Table tables[] = {{5, 0, scene.geometry_records.size(), 0},
                            {6, 0, scene.placement_records.size(), 0},
                            {9, 0, sections[8].data.size() / 16, 0},
                            {10, 0, sections[9].data.size() / 8, 0},
                            {11, 0, sections[10].data.size() / 16, 0},
                            {12, 0, sections[11].data.size() / 24, 0},
                            {13, 0, sections[12].data.size() / 16, 0},
                            {14, 0, scene.repetition_offsets.size(), 0},
                            {15, 1, buckets + moved, 0},
                            {15, 2, scene.grid_nodes.size() - moved, buckets + moved}};
    for (const Table& t : tables) {
        const uint64_t size = sidecar_entry_size(t.section, t.table);
        const uint64_t step = options.entries_per_chunk ? options.entries_per_chunk : sidecar_chunk_entries(t.section, t.table);
        // The last chunk takes what is left: 10 entries with a step of 4 give chunks of 4, 4 and
        // 2. An empty table gives none.
        for (uint64_t first = 0; first < t.entries; first += step) {
            const uint64_t count = std::min(step, t.entries - first);
            chunks.u32(t.section);
            chunks.u32(t.table);
            // The offset counts from the start of the section, so nodes must skip the heads. With
            // 3 heads, the chunk that starts at node 2 lies at 8 * 3 + 2 * 16 = 56.
            chunks.u64((t.table == 2 ? 8 * (buckets + moved) : 0) + first * size);
            chunks.u64(count * size);
            chunks.u64(t.first + first);
            chunks.u64(count);
            // Running totals before and after the chunk let it be decoded without reading earlier
            // ones. Sections other than 5 and 6 leave all twelve numbers zero.
            std::array<uint64_t, 6> begin{}, end{};
            if (t.section == 5) {
                begin = geometry_running[first];
                end = geometry_running[first + count];
            } else if (t.section == 6) {
                begin[0] = offsets_running[first];
                end[0] = offsets_running[first + count];
            }
            for (uint64_t v : begin) chunks.u64(v);
            for (uint64_t v : end) chunks.u64(v);
            chunks.u64(0);  // digest, filled below
            ++chunk_count;
        }
    }
    // The head of the index must come to exactly 176 bytes, because the cell records follow
    // directly. The three sizes written next are those of the head, a cell record and a chunk
    // record.
    index.data.insert(index.data.end(), {'Q', 'X', 'V', 'M', 1, 0, 1, 0});
    index.u32(0);
    index.u32(176);
    index.u32(136);
    index.u32(144);
    index.u64(chunk_count);
    index.u64(n);
    index.u64(list_total);
    index.u64(scene.geometry_records.size());
    index.u64(scene.placement_records.size());
    const std::array<uint64_t, 6>& totals = geometry_running.back();
    for (int k = 0; k < 5; ++k) {
        // What one implicit rectangle counts for without being stored: 4 coordinates, 1 ring end,
        // 4 mesh vertices, 2 triangles and 4 edges. With two of them beside a polygon of 6
        // coordinates, the total is 14 and the stored count 14 - 4 * 2 = 6. Their ranges in the
        // scene must have these counts.
        const uint64_t allowance[5] = {4, 1, 4, 2, 4};
        index.u64(totals[k + 1]);
        index.u64(totals[k + 1] - allowance[k] * implicit);
    }
    index.u64(scene.repetition_offsets.size());
    index.u64(buckets);
    index.u64(scene.grid_nodes.size());
    index.u64(implicit);
    index.data.insert(index.data.end(), per_cell.data.begin(), per_cell.data.end());
    for (const auto& list : lists)
        for (uint64_t layer : list) index.u64(layer);
    index.data.insert(index.data.end(), chunks.data.begin(), chunks.data.end());

    // Sizes are taken only now, after section 15 was cut and the index completed.
    std::array<uint64_t, 16> sizes{};
    for (int s = 0; s < 16; ++s) sizes[s] = sections[s].data.size();
    std::array<uint8_t, sidecar_directory_size> directory{};
    encode_sidecar_directory(sizes, directory);
    // Forty zero bytes keep the header's place, so that the image has its final size when the
    // header is encoded.
    std::vector<uint8_t> image(40);
    image.insert(image.end(), directory.begin(), directory.end());
    for (const SidecarBytes& s : sections) image.insert(image.end(), s.data.begin(), s.data.end());
    const std::array<uint8_t, 40> header = encode_sidecar_header(image.size(), 0);
    std::copy(header.begin(), header.end(), image.begin());
    // Needs the directory and the index in place, as it finds each chunk through them. It replaces
    // the zero digests written so far.
    refresh_sidecar_digests(image);
    return image;
}

// A mapping over bytes held by the caller (nothing is unmapped when it goes).
inline std::shared_ptr<velt::ViewportSidecarMapping> sidecar_bytes_mapping(const std::vector<uint8_t>& image) {
    auto mapping = std::make_shared<velt::ViewportSidecarMapping>();
    // The pointer is borrowed, not copied. The vector must outlive the mapping and must not be
    // resized meanwhile, because that could move its bytes.
    mapping->data = image.data();
    mapping->size = image.size();
    return mapping;
}

}  // namespace viewport_test
