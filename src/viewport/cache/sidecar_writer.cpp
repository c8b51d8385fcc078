#include "viewport/cache/sidecar_writer.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/byte_stream.h"
#include "core/parallel.h"
#include "viewport/cache/sidecar_file.h"
#include "viewport/cache/sidecar_schema.h"
#include "viewport/stream/scene_builder.h"

namespace velt {

namespace {

// Temporary names of sidecar writes in this process.
std::atomic<uint64_t> sidecar_temporary_counter{0};

bool sidecar_add(uint64_t& total, uint64_t value) { return !__builtin_add_overflow(total, value, &total); }
bool sidecar_add_product(uint64_t& total, uint64_t a, uint64_t b) {
    uint64_t product;
    return !__builtin_mul_overflow(a, b, &product) && sidecar_add(total, product);
}
uint64_t sidecar_chunks_for(uint64_t entries, uint32_t section, uint32_t table) {
    const uint64_t per_chunk = sidecar_chunk_entries(section, table);
    return entries / per_chunk + (entries % per_chunk != 0);
}

// One staged geometry record as read back from a staging file.
struct SidecarStagedRecord {
    uint64_t layer_key = 0;
    uint32_t source_type = 0;
    bool implicit = false;
    ViewportBox bounds{};
    uint64_t first_word = 0;  // coordinate count, or the rectangle code of an implicit rectangle
    uint64_t vertices = 0;
    uint64_t triangles = 0;
    uint64_t edges = 0;
    uint64_t source_offset = 0;
    const uint8_t* arrays = nullptr;  // points, mesh vertices, triangles, edges of an explicit record
};

bool parse_sidecar_staged_record(const std::vector<uint8_t>& bytes, SidecarStagedRecord& out) {
    if (bytes.size() < viewport_staged_header_bytes) return false;
    const uint8_t* in = bytes.data();
    out.layer_key = uint64_t(load_le32(in)) | (uint64_t(load_le32(in + 4)) << 32);
    out.source_type = uint32_t(load_le32(in + 8));
    const uint64_t implicit = load_le32(in + 12);
    if (out.source_type > 3 || implicit > 1) return false;
    out.implicit = implicit == 1;
    std::array<int64_t, 4> bounds{};
    for (int k = 0; k < 4; ++k) bounds[k] = int64_t(load_le64(in + 16 + 8 * k));
    out.bounds = box_of_coordinates(bounds);
    out.first_word = load_le64(in + 48);
    out.vertices = load_le64(in + 56);
    out.triangles = load_le64(in + 64);
    out.edges = load_le64(in + 72);
    out.source_offset = load_le64(in + 80);
    out.arrays = in + viewport_staged_header_bytes;
    if (out.implicit)
        return bytes.size() == viewport_staged_header_bytes && out.vertices == 4 && out.triangles == 2 &&
               out.edges == 4 && valid_rectangle_code(out.first_word);
    uint64_t length = viewport_staged_header_bytes;
    return sidecar_add_product(length, 16, out.first_word) && sidecar_add_product(length, 16, out.vertices) &&
           sidecar_add_product(length, 24, out.triangles) && sidecar_add_product(length, 16, out.edges) &&
           length == bytes.size();
}

// Cuts one bulk section (or grid table) into chunks while its entries are written: the chunk
// digest runs over each chunk's bytes, and a chunk record is appended when a chunk is full or the
// section ends.
struct SidecarChunker {
    uint32_t section;
    uint32_t table = 0;
    uint64_t entry_size;
    uint64_t per_chunk;
    std::vector<SidecarChunkRecord>* chunks;
    uint64_t entries = 0;
    uint64_t in_chunk = 0;
    std::array<uint64_t, 6> begin{};

    SidecarChunker(uint32_t section_, std::vector<SidecarChunkRecord>& chunks_)
        : section(section_),
          entry_size(sidecar_entry_size(section_, 0)),
          per_chunk(sidecar_chunk_entries(section_, 0)),
          chunks(&chunks_) {}

    void before_entry(SidecarWriter& out, const std::array<uint64_t, 6>& values) {
        if (in_chunk != 0) return;
        out.chunk_digest = viewport_fnv_basis;
        out.chunk_digest_on = true;
        begin = values;
    }
    void after_entry(SidecarWriter& out, const std::array<uint64_t, 6>& values) {
        ++in_chunk;
        ++entries;
        if (in_chunk == per_chunk) close(out, values);
    }
    void finish(SidecarWriter& out, const std::array<uint64_t, 6>& values) {
        if (in_chunk != 0) close(out, values);
    }
    void close(SidecarWriter& out, const std::array<uint64_t, 6>& values) {
        out.chunk_digest_on = false;
        SidecarChunkRecord record;
        record.section = section;
        record.table = table;
        record.first_entry = entries - in_chunk;
        record.entry_count = in_chunk;
        record.byte_offset = record.first_entry * entry_size;
        record.byte_length = in_chunk * entry_size;
        record.begin = begin;
        record.end = values;
        record.digest = out.chunk_digest;
        chunks->push_back(record);
        in_chunk = 0;
    }
};

// Writes the fields of a schema (sidecar_schema.h); `ok` turns false at the first failed write.
struct SidecarFieldWriter {
    SidecarWriter& out;
    bool ok = true;

    void u32(uint32_t value) { ok = ok && out.write_u32(value); }
    void u64(uint64_t value) { ok = ok && out.write_u64(value); }
    void i64(int64_t value) { ok = ok && out.write_u64(uint64_t(value)); }
    void f64(double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        ok = ok && out.write_u64(bits);
    }
    void string(const std::string& value) { ok = ok && out.write_string(value); }
    void bytes4(const std::array<uint8_t, 4>& value) { ok = ok && out.write_raw(value.data(), 4); }
    void flag32(bool value) { ok = ok && out.write_u32(value ? 1 : 0); }
    void flag64(bool value) { ok = ok && out.write_u64(value ? 1 : 0); }
    void flags32(bool a, bool b, bool c) { ok = ok && out.write_u32(uint32_t(a) | uint32_t(b) << 1 | uint32_t(c) << 2); }
    void zero32() { ok = ok && out.write_u32(0); }
    void box(const ViewportBox& value) { ok = ok && out.write_box(value); }
    void range(const ViewportRange& value) { ok = ok && out.write_pair(value.first, value.count); }
};

// Writes a section of records: the count, then each record's fields.
template <class Schema, class Record>
bool write_sidecar_table(SidecarWriter& out, const std::vector<Record>& records) {
    SidecarFieldWriter writer{out};
    writer.u64(records.size());
    for (const Record& record : records) Schema::fields(writer, record);
    return writer.ok;
}

constexpr std::array<uint64_t, 6> sidecar_zero_values{};

// State of one write.
struct SidecarWrite {
    ViewportSceneBuilder& builder;
    const ViewportScene& scene;
    SidecarWriter out;
    std::vector<SidecarChunkRecord> chunks;
    std::vector<uint8_t> buffer;
    SidecarStagedRecord record;
    // Grid scratch files (anonymous; closing removes them).
    FILE* bucket_file = nullptr;
    FILE* node_file = nullptr;
    std::unique_ptr<char[]> bucket_buffer, node_buffer;
    uint64_t bucket_total = 0;
    uint64_t node_total = 0;
    std::vector<ViewportCellGrid> grids;

    SidecarWrite(ViewportSceneBuilder& builder_, const ViewportScene& scene_) : builder(builder_), scene(scene_) {}
    ~SidecarWrite() {
        if (bucket_file) std::fclose(bucket_file);
        if (node_file) std::fclose(node_file);
    }

    const ViewportSceneBuilder::Cell& builder_cell(uint64_t scene_cell) const {
        return builder.cells[builder.selected_order[scene_cell]];
    }

    // Reads the staged records of scene cell `cell` in staging order. `visit(record)` sees each
    // record read; a staging file closed earlier is allowed only for a chunk without records, or
    // (`arrays`) without explicit records, whose implicit records go to `skip(count)` instead.
    // `after(chunk, file)` runs after each chunk read from an open file.
    template <class Visit, class Skip, class After>
    bool read_cell_records(uint64_t cell, bool arrays, Visit&& visit, Skip&& skip, After&& after) {
        for (const ViewportSceneBuilder::StagedChunk& chunk : builder_cell(cell).staged_chunks) {
            const auto& list = builder.staging_files[chunk.list_selector & 1];
            if (chunk.file_index >= list.size()) return false;
            ViewportSceneBuilder::StagingFile& file = *list[chunk.file_index];
            if (!file.file) {
                if (chunk.record_count == 0) continue;
                if (!arrays || chunk.explicit_count != 0) return false;
                if (!skip(chunk.record_count)) return false;
                continue;
            }
            if (!seek_staged_chunk(file, chunk)) return false;
            file.read_position = UINT64_MAX;
            uint64_t position = chunk.offset;
            for (uint64_t r = 0; r < chunk.record_count; ++r) {
                uint8_t word[8];
                if (std::fread(word, 1, 8, file.file) != 8) return false;
                const uint64_t length = load_le64(word);
                // A length beyond the chunk cannot be a record of it.
                if (chunk.end < position || chunk.end - position < 8 || length > chunk.end - position - 8)
                    return false;
                buffer.resize(length);
                if (length != 0 && std::fread(buffer.data(), 1, length, file.file) != length) return false;
                position += 8 + length;
                if (!parse_sidecar_staged_record(buffer, record) || !visit(record)) return false;
            }
            if (position != chunk.end) return false;
            file.read_position = position;
            if (!after(chunk, file)) return false;
        }
        return true;
    }

    // Grid lists of every cell into the two scratch files, and the per-cell grid headers.
    bool build_sidecar_grids() {
        bucket_file = open_staging_stream(bucket_buffer);
        node_file = open_staging_stream(node_buffer);
        if (!bucket_file || !node_file) return false;
        grids.reserve(scene.cells.size());
        uint64_t g = 0;
        for (uint64_t i = 0; i < scene.cells.size(); ++i) {
            const ViewportCell& cell = scene.cells[i];
            const uint64_t n = cell.geometry_range.count;
            ViewportCellGridBuilder grid(n, cell.bounds, bucket_total, node_total);
            if (n == 0) {
                if (builder_cell(i).staged_geometry_count != 0) return false;
                grids.push_back(grid.grid());
                continue;
            }
            uint64_t read = 0;
            auto node = [&](uint64_t geometry, int64_t next) {
                uint8_t bytes[16];
                store_le64(bytes, geometry);
                store_le64(bytes + 8, uint64_t(next));
                ++node_total;
                return std::fwrite(bytes, 1, 16, node_file) == 16;
            };
            auto visit = [&](const SidecarStagedRecord& r) {
                if (++read > n) return false;
                return grid.add(g++, r.bounds, node);
            };
            if (!read_cell_records(
                    i, false, visit, [](uint64_t) { return false; },
                    [](const ViewportSceneBuilder::StagedChunk&, ViewportSceneBuilder::StagingFile&) { return true; }))
                return false;
            if (read != n) return false;
            for (int64_t head : grid.heads()) {
                uint8_t bytes[8];
                store_le64(bytes, uint64_t(head));
                if (std::fwrite(bytes, 1, 8, bucket_file) != 8) return false;
            }
            bucket_total += grid.grid().bucket_count;
            grids.push_back(grid.grid());
        }
        return std::fflush(bucket_file) == 0 && std::fflush(node_file) == 0;
    }

    // Section 5: the geometry records, chunked, with the six running logical counts.
    bool write_sidecar_geometry() {
        SidecarChunker chunker(SidecarGeometry, chunks);
        // Implicit rectangles, coordinates, ring ends, mesh vertices, triangles, edges.
        std::array<uint64_t, 6> running{};
        for (uint64_t i = 0; i < scene.cells.size(); ++i) {
            auto visit = [&](const SidecarStagedRecord& r) {
                const auto layer = builder.layer_index_map.find(r.layer_key);
                if (layer == builder.layer_index_map.end()) return false;
                ViewportGeometry g;
                g.cell = i;
                g.layer = layer->second;
                g.source_type = r.source_type;
                g.bounds = r.bounds;
                g.implicit_rectangle = r.implicit;
                g.rectangle_code = r.implicit ? r.first_word : 0;
                g.coordinate_range = {running[1], r.implicit ? 4 : r.first_word};
                g.ring_range = {running[2], 1};
                g.mesh_vertex_range = {running[3], r.implicit ? 4 : r.vertices};
                g.triangle_range = {running[4], r.implicit ? 2 : r.triangles};
                g.edge_range = {running[5], r.implicit ? 4 : r.edges};
                g.reserved = r.source_offset;
                chunker.before_entry(out, running);
                const auto bytes = encode_geometry_record(g, running[0]);
                if (!out.write_raw(bytes.data(), int64_t(bytes.size()))) return false;
                if (!sidecar_add(running[0], r.implicit ? 1 : 0) ||
                    !sidecar_add(running[1], g.coordinate_range.count) || !sidecar_add(running[2], 1) ||
                    !sidecar_add(running[3], g.mesh_vertex_range.count) ||
                    !sidecar_add(running[4], g.triangle_range.count) || !sidecar_add(running[5], g.edge_range.count))
                    return false;
                chunker.after_entry(out, running);
                return true;
            };
            auto after = [&](const ViewportSceneBuilder::StagedChunk& chunk, ViewportSceneBuilder::StagingFile& file) {
                if (file.pending_records < chunk.record_count) return false;
                file.pending_records -= chunk.record_count;
                if (file.pending_records == 0 && file.pending_explicit_records == 0) {
                    std::fclose(file.file);
                    file.file = nullptr;
                }
                return true;
            };
            if (!read_cell_records(i, false, visit, [](uint64_t) { return false; }, after)) return false;
        }
        chunker.finish(out, running);
        return true;
    }

    // One of sections 9 to 13: the stored entries of every explicit record, in geometry order.
    bool write_sidecar_geometry_array(uint32_t section) {
        SidecarChunker chunker(section, chunks);
        uint64_t coordinates = 0, vertices = 0;
        auto entry = [&](const void* bytes, uint64_t size) {
            chunker.before_entry(out, sidecar_zero_values);
            if (!out.write_raw(bytes, int64_t(size))) return false;
            chunker.after_entry(out, sidecar_zero_values);
            return true;
        };
        auto words = [&](const uint8_t* in, int count, uint64_t base) {
            uint8_t bytes[24];
            for (int w = 0; w < count; ++w) {
                const uint64_t value = load_le64(in + 8 * w) + base;
                store_le64(bytes + 8 * w, value);
            }
            return entry(bytes, uint64_t(8 * count));
        };
        for (uint64_t i = 0; i < scene.cells.size(); ++i) {
            auto visit = [&](const SidecarStagedRecord& r) {
                if (r.implicit) return sidecar_add(coordinates, 4) && sidecar_add(vertices, 4);
                const uint8_t* points = r.arrays;
                const uint8_t* mesh = points + 16 * r.first_word;
                const uint8_t* triangles = mesh + 16 * r.vertices;
                const uint8_t* edges = triangles + 24 * r.triangles;
                bool ok = true;
                switch (section) {
                    case SidecarCoordinates:
                        for (uint64_t k = 0; k < r.first_word && ok; ++k) ok = entry(points + 16 * k, 16);
                        break;
                    case SidecarRingEnds: {
                        // One past the record's last logical coordinate.
                        uint64_t end = coordinates;
                        if (!sidecar_add(end, r.first_word)) return false;
                        uint8_t bytes[8];
                        store_le64(bytes, end);
                        ok = entry(bytes, 8);
                        break;
                    }
                    case SidecarMeshVertices:
                        for (uint64_t k = 0; k < r.vertices && ok; ++k) ok = entry(mesh + 16 * k, 16);
                        break;
                    case SidecarTriangles:
                        for (uint64_t k = 0; k < r.triangles && ok; ++k) ok = words(triangles + 24 * k, 3, vertices);
                        break;
                    default:
                        for (uint64_t k = 0; k < r.edges && ok; ++k) ok = words(edges + 16 * k, 2, vertices);
                        break;
                }
                return ok && sidecar_add(coordinates, r.first_word) && sidecar_add(vertices, r.vertices);
            };
            auto skip = [&](uint64_t implicit_records) {
                return sidecar_add_product(coordinates, 4, implicit_records) &&
                       sidecar_add_product(vertices, 4, implicit_records);
            };
            if (!read_cell_records(
                    i, true, visit, skip,
                    [](const ViewportSceneBuilder::StagedChunk&, ViewportSceneBuilder::StagingFile&) { return true; }))
                return false;
        }
        chunker.finish(out, sidecar_zero_values);
        return true;
    }

    // One table of section 15, copied from its scratch file in blocks of one chunk each.
    bool copy_sidecar_grid_table(FILE* scratch, uint32_t table, uint64_t entry_size, uint64_t entry_count,
                                 uint64_t byte_base, uint64_t entry_base) {
        if (std::fflush(scratch) != 0 || fseeko(scratch, 0, SEEK_SET) != 0) return false;
        const uint64_t per_block = sidecar_chunk_bytes / entry_size;
        std::vector<uint8_t> block;
        for (uint64_t done = 0; done < entry_count;) {
            const uint64_t entries = std::min(per_block, entry_count - done);
            block.resize(entries * entry_size);
            if (std::fread(block.data(), 1, block.size(), scratch) != block.size()) return false;
            if (!out.write_raw(block.data(), int64_t(block.size()))) return false;
            SidecarChunkRecord record;
            record.section = SidecarGrid;
            record.table = table;
            record.byte_offset = byte_base + done * entry_size;
            record.byte_length = block.size();
            record.first_entry = entry_base + done;
            record.entry_count = entries;
            record.digest = viewport_fnv1a(block.data(), block.size());
            chunks.push_back(record);
            done += entries;
        }
        return std::fgetc(scratch) == EOF && std::feof(scratch);
    }
};

}  // namespace

SidecarWriter::~SidecarWriter() { stop(); }

void SidecarWriter::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SidecarWriter::write_pending() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return pending_ != nullptr || stopping_; });
        if (!pending_) return;
        const size_t size = pending_size_;
        guard.unlock();
        const bool written = std::fwrite(pending_.get(), 1, size, stream) == size;
        guard.lock();
        if (!written) write_failed_ = true;
        spare_ = std::move(pending_);
        changed_.notify_all();
    }
}

bool SidecarWriter::wait_idle() {
    if (!thread_.joinable()) return true;
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return pending_ == nullptr; });
    return !write_failed_;
}

bool SidecarWriter::hand_on() {
    if (buffered_ == 0) return true;
    if (!started_) {
        started_ = true;
        if (usable_cores() > 1) {
            try {
                thread_ = std::thread([this] { write_pending(); });
            } catch (const std::exception&) {
            }
        }
    }
    if (!thread_.joinable()) {
        if (std::fwrite(buffer_.get(), 1, buffered_, stream) != buffered_) return false;
        buffered_ = 0;
        return true;
    }
    if (!wait_idle()) return false;
    if (!spare_) spare_ = std::make_unique<uint8_t[]>(buffer_bytes);
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending_size_ = buffered_;
        pending_ = std::move(buffer_);
        buffer_ = std::move(spare_);
    }
    changed_.notify_all();
    buffered_ = 0;
    return true;
}

bool SidecarWriter::write_raw(const void* data, int64_t size) {
    if (size < 0 || stream == nullptr) return false;
    if (size == 0) return true;
    const size_t n = size_t(size);
    if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(buffer_bytes);
    if (n > buffer_bytes - buffered_ && !hand_on()) return false;
    if (n > buffer_bytes) {
        if (!wait_idle() || std::fwrite(data, 1, n, stream) != n || std::ferror(stream)) return false;
    } else {
        std::memcpy(buffer_.get() + buffered_, data, n);
        buffered_ += n;
    }
    position += uint64_t(size);
    if (file_digest_on) file_digest = viewport_fnv1a(data, n, file_digest);
    if (chunk_digest_on) chunk_digest = viewport_fnv1a(data, n, chunk_digest);
    return true;
}

bool SidecarWriter::flush() {
    if (stream == nullptr || !hand_on() || !wait_idle()) return false;
    return std::fflush(stream) == 0 && !std::ferror(stream);
}

bool SidecarWriter::write_magic(const char* magic) { return write_raw(magic, 4); }

bool SidecarWriter::write_u32(uint32_t value) {
    uint8_t bytes[4];
    store_le32(bytes, value);
    return write_raw(bytes, 4);
}

bool SidecarWriter::write_u64(uint64_t value) {
    uint8_t bytes[8];
    store_le64(bytes, value);
    return write_raw(bytes, 8);
}

bool SidecarWriter::write_string(const std::string& value) {
    return write_u64(value.size()) && write_raw(value.data(), int64_t(value.size()));
}

bool SidecarWriter::write_pair(uint64_t a, uint64_t b) { return write_u64(a) && write_u64(b); }

bool SidecarWriter::write_box(const ViewportBox& box) {
    for (int64_t v : box_coordinates(box))
        if (!write_u64(uint64_t(v))) return false;
    return true;
}

bool ViewportSceneBuilder::prepare_staging_reads() {
    for (auto& list : staging_files)
        for (auto& file : list) file->pending_records = file->pending_explicit_records = 0;
    for (uint64_t index : selected_order) {
        if (index >= cells.size()) return false;
        for (const StagedChunk& chunk : cells[index].staged_chunks) {
            auto& list = staging_files[chunk.list_selector & 1];
            if (chunk.file_index >= list.size()) return false;
            StagingFile& file = *list[chunk.file_index];
            if (!sidecar_add(file.pending_records, chunk.record_count) ||
                !sidecar_add(file.pending_explicit_records, chunk.explicit_count))
                return false;
        }
    }
    for (auto& list : staging_files)
        for (auto& file : list)
            if (file->file && file->pending_records == 0) {
                std::fclose(file->file);
                file->file = nullptr;
            }
    return true;
}

bool write_viewport_sidecar(ViewportSceneBuilder& builder, const std::string& target, const ViewportScene& scene,
                            const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                            uint64_t technology_key) {
    const uint64_t cell_count = scene.cells.size();
    if (builder.selected_order.size() != cell_count || scene.top_cell >= cell_count) return false;
    for (uint64_t index : builder.selected_order)
        if (index >= builder.cells.size()) return false;
    SidecarWrite write(builder, scene);

    // Grid lists through the scratch files.
    if (!write.build_sidecar_grids()) return false;

    // Totals of the staged geometry, logical and stored.
    uint64_t G = 0, I = 0, C = 0, M = 0, T = 0, E = 0;
    for (uint64_t i = 0; i < cell_count; ++i) {
        const ViewportSceneBuilder::Cell& cell = write.builder_cell(i);
        if (scene.cells[i].geometry_range.count != cell.staged_geometry_count) return false;
        if (!sidecar_add(G, cell.staged_geometry_count) || !sidecar_add(I, cell.staged_implicit_count) ||
            !sidecar_add(C, cell.staged_coordinate_count) || !sidecar_add(M, cell.staged_mesh_vertex_count) ||
            !sidecar_add(T, cell.staged_triangle_count) || !sidecar_add(E, cell.staged_edge_count))
            return false;
    }
    if (I > G || I > 2147483647u || I > C / 4 || I > M / 4 || I > T / 2 || I > E / 4) return false;
    const uint64_t stored_c = C - 4 * I, stored_r = G - I, stored_m = M - 4 * I, stored_t = T - 2 * I,
                   stored_e = E - 4 * I;
    const uint64_t placements = scene.placement_count(), offsets = scene.repetition_offset_count();
    const uint64_t buckets = write.bucket_total, nodes = write.node_total;

    // Bulk section sizes: entries times the entry size of each table.
    std::array<uint64_t, sidecar_section_count> sizes{};
    auto bulk = [&](uint32_t section, uint32_t table, uint64_t entries, uint64_t& bytes) {
        return !__builtin_mul_overflow(entries, sidecar_entry_size(section, table), &bytes);
    };
    const std::pair<SidecarSectionNumber, uint64_t> bulk_entries[] = {
        {SidecarGeometry, G},         {SidecarPlacements, placements}, {SidecarCoordinates, stored_c},
        {SidecarRingEnds, stored_r},  {SidecarMeshVertices, stored_m}, {SidecarTriangles, stored_t},
        {SidecarEdges, stored_e},     {SidecarRepetitionOffsets, offsets}};
    for (const auto& [section, entries] : bulk_entries)
        if (!bulk(section, 0, entries, sizes[section - 1])) return false;
    uint64_t bucket_bytes = 0, node_bytes = 0;
    if (!bulk(SidecarGrid, 1, buckets, bucket_bytes) || !bulk(SidecarGrid, 2, nodes, node_bytes)) return false;
    sizes[SidecarGrid - 1] = bucket_bytes;
    if (!sidecar_add(sizes[SidecarGrid - 1], node_bytes)) return false;

    // Ranks by Kahn's algorithm over the placements; a cycle fails the write.
    std::vector<uint64_t> rank(cell_count, 0), in_degree(cell_count, 0);
    for (uint64_t p = 0; p < placements; ++p) {
        const uint64_t child = scene.placement(p).child_cell;
        if (child >= cell_count || in_degree[child] == UINT64_MAX) return false;
        ++in_degree[child];
    }
    {
        std::deque<uint64_t> queue;
        for (uint64_t c = 0; c < cell_count; ++c)
            if (in_degree[c] == 0) queue.push_back(c);
        uint64_t processed = 0;
        while (!queue.empty()) {
            const uint64_t cell = queue.front();
            queue.pop_front();
            ++processed;
            const ViewportRange range = scene.cells[cell].placement_range;
            if (range.first > placements || range.count > placements - range.first) return false;
            for (uint64_t p = range.first; p < range.first + range.count; ++p) {
                const uint64_t child = scene.placement(p).child_cell;
                if (child >= cell_count || in_degree[child] == 0) return false;
                rank[child] = std::max(rank[child], rank[cell] + 1);
                if (--in_degree[child] == 0) queue.push_back(child);
            }
        }
        if (processed != cell_count) return false;
    }

    // Cell layer lists: scene layer indices of each cell's staged layer keys, ascending.
    std::vector<std::vector<uint64_t>> layer_lists(cell_count);
    uint64_t list_total = 0;
    for (uint64_t i = 0; i < cell_count; ++i) {
        for (uint64_t key : write.builder_cell(i).staged_layer_keys) {
            const auto found = builder.layer_index_map.find(key);
            if (found == builder.layer_index_map.end()) return false;
            layer_lists[i].push_back(found->second);
        }
        std::sort(layer_lists[i].begin(), layer_lists[i].end());
        if (!sidecar_add(list_total, layer_lists[i].size())) return false;
    }

    // Chunk counts.
    const uint64_t chunk_total = sidecar_chunks_for(G, SidecarGeometry, 0) +
                                 sidecar_chunks_for(placements, SidecarPlacements, 0) +
                                 sidecar_chunks_for(stored_c, SidecarCoordinates, 0) +
                                 sidecar_chunks_for(stored_r, SidecarRingEnds, 0) +
                                 sidecar_chunks_for(stored_m, SidecarMeshVertices, 0) +
                                 sidecar_chunks_for(stored_t, SidecarTriangles, 0) +
                                 sidecar_chunks_for(stored_e, SidecarEdges, 0) +
                                 sidecar_chunks_for(offsets, SidecarRepetitionOffsets, 0) +
                                 sidecar_chunks_for(buckets, SidecarGrid, 1) +
                                 sidecar_chunks_for(nodes, SidecarGrid, 2);

    // Eager section sizes.
    const std::string& top_name = scene.cells[scene.top_cell].name;
    const SidecarSourceRecord source{identity.path,  identity.size,        uint64_t(identity.modified), top_cell.has_value(),
                                     top_cell ? *top_cell : std::string(), top_name, technology_key};
    SidecarFieldSize source_size;
    SidecarSourceSchema::fields(source_size, source);
    if (source_size.overflow) return false;
    sizes[SidecarSource - 1] = source_size.bytes;
    sizes[SidecarSceneHeader - 1] = 16;
    if (!sidecar_table_bytes<SidecarCellSchema>(scene.cells, sizes[SidecarCells - 1]) ||
        !sidecar_table_bytes<SidecarLayerSchema>(scene.layers, sizes[SidecarLayers - 1]) ||
        !sidecar_table_bytes<SidecarLabelSchema>(scene.labels, sizes[SidecarLabels - 1]) ||
        !sidecar_table_bytes<SidecarPortSchema>(scene.ports, sizes[SidecarPorts - 1]))
        return false;
    uint64_t& index_size = sizes[SidecarIndex - 1];
    index_size = sidecar_index_header_size;
    if (!sidecar_add_product(index_size, sidecar_cell_record_size, cell_count) ||
        !sidecar_add_product(index_size, 8, list_total) ||
        !sidecar_add_product(index_size, sidecar_chunk_record_size, chunk_total))
        return false;
    uint64_t file_size = sidecar_first_section_offset;
    for (uint64_t size : sizes)
        if (!sidecar_add(file_size, size)) return false;
    std::array<uint8_t, sidecar_directory_size> directory;
    if (!encode_sidecar_directory(sizes, directory)) return false;

    if (!builder.prepare_staging_reads()) return false;

    ViewportTemporaryFile file(target, sidecar_temporary_counter);
    if (!file.valid()) return false;
    SidecarWriter& out = write.out;
    out.stream = file.stream;
    // The writing thread is done with the stream before the file is published or removed.
    struct StopWriting {
        SidecarWriter& out;
        ~StopWriting() { out.stop(); }
    } stop_writing{out};

    // Header (digest written last) and directory.
    const auto header = encode_sidecar_header(file_size, 0);
    if (!out.write_raw(header.data(), int64_t(header.size()))) return false;
    out.file_digest_on = true;
    if (!out.write_raw(directory.data(), int64_t(directory.size()))) return false;

    // Source, scene header, cells, layers.
    SidecarFieldWriter source_writer{out};
    SidecarSourceSchema::fields(source_writer, source);
    bool ok = source_writer.ok && out.write_u64(scene.top_cell) && out.write_u64(scene.instance_count) &&
              write_sidecar_table<SidecarCellSchema>(out, scene.cells) &&
              write_sidecar_table<SidecarLayerSchema>(out, scene.layers);
    if (!ok) return false;

    // Geometry records and placements (covered by their chunk digests).
    out.file_digest_on = false;
    if (!write.write_sidecar_geometry()) return false;
    {
        SidecarChunker chunker(SidecarPlacements, write.chunks);
        std::array<uint64_t, 6> running{};
        for (uint64_t p = 0; p < placements; ++p) {
            const ViewportPlacement placement = scene.placement(p);
            chunker.before_entry(out, running);
            const auto bytes = encode_placement_record(placement);
            if (!out.write_raw(bytes.data(), int64_t(bytes.size())) ||
                !sidecar_add(running[0], placement.offsets_count))
                return false;
            chunker.after_entry(out, running);
        }
        chunker.finish(out, running);
    }

    // Labels and ports.
    out.file_digest_on = true;
    ok = write_sidecar_table<SidecarLabelSchema>(out, scene.labels) &&
         write_sidecar_table<SidecarPortSchema>(out, scene.ports);
    if (!ok) return false;

    // Geometry arrays, repetition offsets and the grid tables.
    out.file_digest_on = false;
    for (uint32_t section : {SidecarCoordinates, SidecarRingEnds, SidecarMeshVertices, SidecarTriangles, SidecarEdges})
        if (!write.write_sidecar_geometry_array(section)) return false;
    {
        SidecarChunker chunker(SidecarRepetitionOffsets, write.chunks);
        for (uint64_t k = 0; k < offsets; ++k) {
            const IntVec2 offset = scene.repetition_offset(k);
            chunker.before_entry(out, sidecar_zero_values);
            if (!out.write_pair(uint64_t(offset.x()), uint64_t(offset.y()))) return false;
            chunker.after_entry(out, sidecar_zero_values);
        }
        chunker.finish(out, sidecar_zero_values);
    }
    if (!write.copy_sidecar_grid_table(write.bucket_file, 1, sidecar_entry_size(SidecarGrid, 1), buckets, 0, 0) ||
        !write.copy_sidecar_grid_table(write.node_file, 2, sidecar_entry_size(SidecarGrid, 2), nodes, bucket_bytes,
                                       buckets))
        return false;
    if (write.chunks.size() != chunk_total) return false;

    // Index: counts, per-cell records, layer lists, chunk table.
    out.file_digest_on = true;
    ok = out.write_magic("QXVM") && out.write_u32(0x00010001u) && out.write_u32(0) &&
         out.write_u32(uint32_t(sidecar_index_header_size)) && out.write_u32(uint32_t(sidecar_cell_record_size)) &&
         out.write_u32(uint32_t(sidecar_chunk_record_size));
    const SidecarIndexCounts counts{chunk_total, cell_count, list_total, G,        placements, C,     stored_c,
                                    G,           stored_r,   M,          stored_m, T,          stored_t, E,
                                    stored_e,    offsets,    buckets,    nodes,    I};
    SidecarFieldWriter index{out};
    SidecarIndexCountsSchema::fields(index, counts);
    uint64_t list_offset = 0;
    for (uint64_t i = 0; i < cell_count; ++i) {
        const ViewportSceneBuilder::Cell& cell = write.builder_cell(i);
        const SidecarCellIndexRecord record{cell.staged_bounds,
                                            cell.has_staged_bounds,
                                            rank[i],
                                            cell.staged_triangle_count,
                                            cell.staged_edge_count,
                                            cell.layer_run_count,
                                            {list_offset, layer_lists[i].size()},
                                            write.grids[i]};
        SidecarCellIndexSchema::fields(index, record);
        list_offset += layer_lists[i].size();
    }
    for (uint64_t i = 0; i < cell_count; ++i)
        for (uint64_t layer : layer_lists[i]) index.u64(layer);
    for (const SidecarChunkRecord& c : write.chunks) SidecarChunkSchema::fields(index, c);
    ok = ok && index.ok;
    if (!ok || out.position != file_size) return false;

    // The file digest goes into the header.
    out.file_digest_on = false;
    const uint64_t digest = out.file_digest;
    if (!out.flush() || fseeko(out.stream, 32, SEEK_SET) != 0 || !out.write_u64(digest) || !out.flush())
        return false;
    return file.publish();
}

}  // namespace velt
