#include "viewport/cache/sidecar_writer.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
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

// Checks the `size` bytes of one staged record (after its length word) and describes them.
bool parse_sidecar_staged_record(const uint8_t* in, uint64_t size, SidecarStagedRecord& out) {
    if (size < viewport_staged_header_bytes) return false;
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
        return size == viewport_staged_header_bytes && out.vertices == 4 && out.triangles == 2 && out.edges == 4 &&
               valid_rectangle_code(out.first_word);
    uint64_t length = viewport_staged_header_bytes;
    return sidecar_add_product(length, 16, out.first_word) && sidecar_add_product(length, 16, out.vertices) &&
           sidecar_add_product(length, 24, out.triangles) && sidecar_add_product(length, 16, out.edges) &&
           length == size;
}

using SidecarChunkValues = std::array<uint64_t, 6>;
constexpr SidecarChunkValues sidecar_zero_values{};

// One bulk section (or grid table) written from its offset in the file on, by whichever thread
// builds it. Entries gather in a buffer that reaches the file in positioned writes, and the table
// is cut into chunks as they come: each chunk's digest is folded over its buffered bytes when the
// buffer goes out or the chunk closes (or sooner, side by side with other streams: `fold_together`),
// and its chunk record is appended when it is full or the table ends.
class SidecarSectionStream {
  public:
    SidecarSectionStream(int descriptor, uint64_t offset, uint32_t section, uint32_t table, uint64_t byte_base = 0,
                         uint64_t entry_base = 0)
        : descriptor_(descriptor),
          position_(offset),
          section_(section),
          table_(table),
          entry_size_(sidecar_entry_size(section, table)),
          per_chunk_(sidecar_chunk_entries(section, table)),
          byte_base_(byte_base),
          entry_base_(entry_base),
          buffer_(std::make_unique_for_overwrite<uint8_t[]>(buffer_bytes)) {}

    // Room for the next entry's bytes (null when a write failed); a chunk starting with it notes
    // `begin` as its begin values.
    uint8_t* entry(const SidecarChunkValues& begin) {
        if (in_chunk_ == 0 && !open(begin)) return nullptr;
        if (buffer_bytes - buffered_ < entry_size_ && !flush()) return nullptr;
        uint8_t* at = buffer_.get() + buffered_;
        buffered_ += entry_size_;
        return at;
    }
    // Ends the entry; a chunk it fills closes with `end` as its end values.
    void entry_done(const SidecarChunkValues& end) {
        ++entries_;
        if (++in_chunk_ == per_chunk_) close(end);
    }
    // `count` entries copied as they are, in chunks without begin and end values.
    bool append(const uint8_t* bytes, uint64_t count) {
        while (count != 0) {
            if (in_chunk_ == 0 && !open(sidecar_zero_values)) return false;
            const uint64_t room = (buffer_bytes - buffered_) / entry_size_;
            if (room == 0) {
                if (!flush()) return false;
                continue;
            }
            const uint64_t n = std::min({count, room, per_chunk_ - in_chunk_});
            std::memcpy(buffer_.get() + buffered_, bytes, size_t(n * entry_size_));
            buffered_ += size_t(n * entry_size_);
            bytes += n * entry_size_;
            count -= n;
            entries_ += n;
            in_chunk_ += n;
            if (in_chunk_ == per_chunk_) close(sidecar_zero_values);
        }
        return true;
    }
    // Passes over one entry that another stream writes, between chunks of this one. The bytes
    // still buffered go out before the next chunk begins (so that the last chunk's tail can still
    // be folded side by side with other streams).
    bool skip() {
        if (in_chunk_ != 0) return false;
        if (buffered_ == 0) position_ += entry_size_;
        else skipped_ += entry_size_;
        ++entries_;
        return true;
    }
    // Closes the last chunk and writes what is buffered; false when a write failed.
    bool finish(const SidecarChunkValues& end) {
        if (in_chunk_ != 0) close(end);
        return flush();
    }

    uint64_t entries() const { return entries_; }
    // The file offset after the last entry.
    uint64_t end_offset() const { return position_ + buffered_ + skipped_; }
    std::vector<SidecarChunkRecord> chunks;

    // Folds the bytes each stream buffered since its last fold into its chunk's digest, the
    // streams side by side.
    static void fold_together(SidecarSectionStream* const* streams, size_t count) {
        // Two lanes per stream: the chunk it is in, and the tail of a chunk closed since the last fold.
        std::array<ViewportDigestLane, 16> lanes;
        for (size_t first = 0; first < count; first += lanes.size() / 2) {
            const size_t n = std::min(lanes.size() / 2, count - first);
            for (size_t k = 0; k < n; ++k) {
                const SidecarSectionStream& stream = *streams[first + k];
                lanes[2 * k] = {stream.buffer_.get() + stream.digest_from_, stream.buffered_ - stream.digest_from_,
                                stream.digest_};
                lanes[2 * k + 1] = {stream.buffer_.get() + stream.closing_from_,
                                    stream.closing_ ? stream.closing_to_ - stream.closing_from_ : 0,
                                    stream.closing_digest_};
            }
            viewport_fnv1a_lanes(lanes.data(), 2 * n);
            for (size_t k = 0; k < n; ++k) {
                SidecarSectionStream& stream = *streams[first + k];
                stream.digest_ = lanes[2 * k].state;
                stream.digest_from_ = stream.buffered_;
                if (stream.closing_) {
                    stream.chunks[stream.closing_index_].digest = lanes[2 * k + 1].state;
                    stream.closing_ = false;
                }
            }
        }
    }

    // Whether the bytes not yet folded fill a quarter of the buffer: the builders' streams are then
    // folded together, and the rest of the buffer holds what the next batch of staged records gives.
    bool quarter_unfolded() const {
        return buffered_ - (closing_ ? closing_from_ : digest_from_) >= buffer_bytes / 4;
    }

  private:
    static constexpr size_t buffer_bytes = size_t(1) << 20;

    // Starts a chunk; false when the bytes before a skip could not be written.
    bool open(const SidecarChunkValues& begin) {
        if (skipped_ != 0 && !flush()) return false;
        digest_ = viewport_fnv_basis;
        digest_from_ = buffered_;
        begin_ = begin;
        return true;
    }
    void fold() {
        digest_ = viewport_fnv1a(buffer_.get() + digest_from_, buffered_ - digest_from_, digest_);
        digest_from_ = buffered_;
    }
    // Completes the digest of the chunk closed last, alone.
    void fold_closing() {
        if (!closing_) return;
        chunks[closing_index_].digest =
            viewport_fnv1a(buffer_.get() + closing_from_, closing_to_ - closing_from_, closing_digest_);
        closing_ = false;
    }
    // Appends the chunk's record; the bytes of the chunk not yet folded are kept as the closing
    // tail, folded with the next fold of the stream.
    void close(const SidecarChunkValues& end) {
        fold_closing();
        SidecarChunkRecord record;
        record.section = section_;
        record.table = table_;
        record.first_entry = entry_base_ + entries_ - in_chunk_;
        record.entry_count = in_chunk_;
        record.byte_offset = byte_base_ + (entries_ - in_chunk_) * entry_size_;
        record.byte_length = in_chunk_ * entry_size_;
        record.begin = begin_;
        record.end = end;
        chunks.push_back(record);
        closing_ = true;
        closing_index_ = chunks.size() - 1;
        closing_from_ = digest_from_;
        closing_to_ = buffered_;
        closing_digest_ = digest_;
        digest_from_ = buffered_;
        in_chunk_ = 0;
    }
    bool flush() {
        fold_closing();
        fold();
        if (!sidecar_write_at(descriptor_, buffer_.get(), buffered_, position_)) return false;
        position_ += buffered_ + skipped_;
        buffered_ = digest_from_ = 0;
        skipped_ = 0;
        return true;
    }

    int descriptor_;
    uint64_t position_;
    uint32_t section_, table_;
    uint64_t entry_size_, per_chunk_, byte_base_, entry_base_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t buffered_ = 0, digest_from_ = 0;
    uint64_t skipped_ = 0;  // bytes of other streams' entries after the buffered ones
    uint64_t entries_ = 0, in_chunk_ = 0;
    uint64_t digest_ = viewport_fnv_basis;
    // The chunk closed since the last fold, whose digest still takes buffered bytes.
    bool closing_ = false;
    size_t closing_index_ = 0, closing_from_ = 0, closing_to_ = 0;
    uint64_t closing_digest_ = viewport_fnv_basis;
    SidecarChunkValues begin_{};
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

// Follows the staged records through the scene's cells: each cell takes its geometry count of
// records in turn.
class SidecarCellCursor {
  public:
    explicit SidecarCellCursor(const ViewportScene& scene) : scene_(scene) {}

    // Moves to the cell of the next record, passing every cell without geometry on the way to
    // `empty(cell)`; false when no cell is left to take one.
    template <class Empty>
    bool next_record(Empty&& empty) {
        while (left_ == 0) {
            if (started_) ++cell_;
            started_ = true;
            if (cell_ >= scene_.cells.size()) return false;
            left_ = scene_.cells[cell_].geometry_range.count;
            if (left_ == 0) empty(cell_);
        }
        --left_;
        return true;
    }
    // Whether the current cell has taken all its records.
    bool cell_full() const { return left_ == 0; }
    // Passes the cells after the last record, all of which must be without geometry.
    template <class Empty>
    bool finish(Empty&& empty) {
        if (left_ != 0) return false;
        for (uint64_t c = started_ ? cell_ + 1 : 0; c < scene_.cells.size(); ++c) {
            if (scene_.cells[c].geometry_range.count != 0) return false;
            empty(c);
        }
        return true;
    }
    uint64_t cell() const { return cell_; }

  private:
    const ViewportScene& scene_;
    uint64_t cell_ = 0;
    uint64_t left_ = 0;
    bool started_ = false;
};

// What builds one bulk section from the staged records, seen in staging order.
class SidecarSectionBuilder {
  public:
    virtual ~SidecarSectionBuilder() = default;
    virtual bool add(const SidecarStagedRecord& record) = 0;
    // After the last record: writes what is left; false when the records did not add up.
    virtual bool finish() = 0;
    // Appends the streams the builder writes.
    virtual void streams(std::vector<SidecarSectionStream*>& out) = 0;
};

// Section 5: the geometry records, chunked, with the six running logical counts as each chunk's
// begin and end values. The section's digests take the longest of all, so `shares` builders
// share it: each follows every record and writes the chunks whose number modulo `shares` is its
// `share`.
class SidecarGeometryBuilder final : public SidecarSectionBuilder {
  public:
    SidecarGeometryBuilder(int descriptor, uint64_t offset, const ViewportScene& scene,
                           const std::unordered_map<uint64_t, uint64_t>& layer_index_map, uint64_t share,
                           uint64_t shares)
        : stream(descriptor, offset, SidecarGeometry, 0),
          cursor_(scene),
          layers_(layer_index_map),
          share_(share),
          shares_(shares) {}

    bool add(const SidecarStagedRecord& r) override {
        if (!cursor_.next_record([](uint64_t) {})) return false;
        if ((records_++ / sidecar_chunk_entries(SidecarGeometry, 0)) % shares_ != share_)
            return stream.skip() && advance(r.implicit, r.implicit ? 4 : r.first_word, r.implicit ? 4 : r.vertices,
                                            r.implicit ? 2 : r.triangles, r.implicit ? 4 : r.edges);
        const auto layer = layers_.find(r.layer_key);
        if (layer == layers_.end()) return false;
        ViewportGeometry g;
        g.cell = cursor_.cell();
        g.layer = layer->second;
        g.source_type = r.source_type;
        g.bounds = r.bounds;
        g.implicit_rectangle = r.implicit;
        g.rectangle_code = r.implicit ? r.first_word : 0;
        g.coordinate_range = {running_[1], r.implicit ? 4 : r.first_word};
        g.ring_range = {running_[2], 1};
        g.mesh_vertex_range = {running_[3], r.implicit ? 4 : r.vertices};
        g.triangle_range = {running_[4], r.implicit ? 2 : r.triangles};
        g.edge_range = {running_[5], r.implicit ? 4 : r.edges};
        g.reserved = r.source_offset;
        uint8_t* at = stream.entry(running_);
        if (at == nullptr) return false;
        const auto bytes = encode_geometry_record(g, running_[0]);
        std::memcpy(at, bytes.data(), bytes.size());
        if (!advance(r.implicit, g.coordinate_range.count, g.mesh_vertex_range.count, g.triangle_range.count,
                     g.edge_range.count))
            return false;
        stream.entry_done(running_);
        return true;
    }
    bool finish() override { return cursor_.finish([](uint64_t) {}) && stream.finish(running_); }
    void streams(std::vector<SidecarSectionStream*>& out) override { out.push_back(&stream); }

    SidecarSectionStream stream;

  private:
    bool advance(bool implicit, uint64_t coordinates, uint64_t vertices, uint64_t triangles, uint64_t edges) {
        return sidecar_add(running_[0], implicit ? 1 : 0) && sidecar_add(running_[1], coordinates) &&
               sidecar_add(running_[2], 1) && sidecar_add(running_[3], vertices) &&
               sidecar_add(running_[4], triangles) && sidecar_add(running_[5], edges);
    }

    SidecarCellCursor cursor_;
    const std::unordered_map<uint64_t, uint64_t>& layers_;
    uint64_t share_, shares_;
    uint64_t records_ = 0;
    // Implicit rectangles, coordinates, ring ends, mesh vertices, triangles, edges.
    SidecarChunkValues running_{};
};

// One of sections 9 to 13: the stored entries of every explicit record, in geometry order, with
// the running logical coordinate and mesh-vertex counts (an implicit rectangle stores nothing and
// counts four of each).
class SidecarArrayBuilder final : public SidecarSectionBuilder {
  public:
    SidecarArrayBuilder(int descriptor, uint64_t offset, uint32_t section)
        : stream(descriptor, offset, section, 0), section_(section) {}

    bool add(const SidecarStagedRecord& r) override {
        if (r.implicit) return sidecar_add(coordinates_, 4) && sidecar_add(vertices_, 4);
        const uint8_t* points = r.arrays;
        const uint8_t* mesh = points + 16 * r.first_word;
        const uint8_t* triangles = mesh + 16 * r.vertices;
        const uint8_t* edges = triangles + 24 * r.triangles;
        bool ok = true;
        switch (section_) {
            case SidecarCoordinates: ok = stream.append(points, r.first_word); break;
            case SidecarRingEnds: {
                // One past the record's last logical coordinate.
                uint64_t end = coordinates_;
                uint8_t* at = stream.entry(sidecar_zero_values);
                if (!sidecar_add(end, r.first_word) || at == nullptr) return false;
                store_le64(at, end);
                stream.entry_done(sidecar_zero_values);
                break;
            }
            case SidecarMeshVertices: ok = stream.append(mesh, r.vertices); break;
            case SidecarTriangles: ok = shifted(triangles, r.triangles, 3); break;
            default: ok = shifted(edges, r.edges, 2); break;
        }
        return ok && sidecar_add(coordinates_, r.first_word) && sidecar_add(vertices_, r.vertices);
    }
    bool finish() override { return stream.finish(sidecar_zero_values); }
    void streams(std::vector<SidecarSectionStream*>& out) override { out.push_back(&stream); }

    SidecarSectionStream stream;

  private:
    // Entries of `words` local vertex indices each, written with the record's first logical mesh
    // vertex added.
    bool shifted(const uint8_t* in, uint64_t count, int words) {
        for (uint64_t k = 0; k < count; ++k) {
            uint8_t* at = stream.entry(sidecar_zero_values);
            if (at == nullptr) return false;
            for (int w = 0; w < words; ++w, in += 8, at += 8) store_le64(at, load_le64(in) + vertices_);
            stream.entry_done(sidecar_zero_values);
        }
        return true;
    }

    uint32_t section_;
    uint64_t coordinates_ = 0, vertices_ = 0;
};

// Section 15: each cell's grid (`ViewportCellGridBuilder`, as scenes in memory build it), its
// bucket heads in table 1 once the cell is complete and its nodes in table 2 as they come. The
// bucket total is known before (it follows from the cells' counts and bounds), so both tables are
// written in place at once.
class SidecarGridBuilder final : public SidecarSectionBuilder {
  public:
    SidecarGridBuilder(int descriptor, uint64_t offset, const ViewportScene& scene, uint64_t bucket_total)
        : heads(descriptor, offset, SidecarGrid, 1),
          nodes(descriptor, offset + 8 * bucket_total, SidecarGrid, 2, 8 * bucket_total, bucket_total),
          scene_(scene),
          cursor_(scene) {
        grids.reserve(scene.cells.size());
    }

    bool add(const SidecarStagedRecord& r) override {
        if (!cursor_.next_record([&](uint64_t cell) { empty_cell(cell); })) return false;
        if (!grid_) {
            const ViewportCell& cell = scene_.cells[cursor_.cell()];
            grid_.emplace(cell.geometry_range.count, cell.bounds, bucket_total_, node_total_);
        }
        auto node = [&](uint64_t geometry, int64_t next) {
            uint8_t* at = nodes.entry(sidecar_zero_values);
            if (at == nullptr) return false;
            store_le64(at, geometry);
            store_le64(at + 8, uint64_t(next));
            nodes.entry_done(sidecar_zero_values);
            ++node_total_;
            return true;
        };
        if (!grid_->add(geometry_++, r.bounds, node)) return false;
        return !cursor_.cell_full() || close_cell();
    }
    bool finish() override {
        return !grid_ && cursor_.finish([&](uint64_t cell) { empty_cell(cell); }) &&
               heads.finish(sidecar_zero_values) && nodes.finish(sidecar_zero_values);
    }
    void streams(std::vector<SidecarSectionStream*>& out) override {
        out.push_back(&heads);
        out.push_back(&nodes);
    }
    uint64_t node_total() const { return node_total_; }
    uint64_t bucket_total() const { return bucket_total_; }

    SidecarSectionStream heads, nodes;
    std::vector<ViewportCellGrid> grids;

  private:
    void empty_cell(uint64_t cell) {
        grids.push_back(ViewportCellGridBuilder(0, scene_.cells[cell].bounds, bucket_total_, node_total_).grid());
    }
    bool close_cell() {
        for (int64_t head : grid_->heads()) {
            uint8_t* at = heads.entry(sidecar_zero_values);
            if (at == nullptr) return false;
            store_le64(at, uint64_t(head));
            heads.entry_done(sidecar_zero_values);
        }
        bucket_total_ += grid_->grid().bucket_count;
        grids.push_back(grid_->grid());
        grid_.reset();
        return true;
    }

    const ViewportScene& scene_;
    SidecarCellCursor cursor_;
    std::optional<ViewportCellGridBuilder> grid_;
    uint64_t geometry_ = 0, bucket_total_ = 0, node_total_ = 0;
};

// Staged records read in order, in one block of memory that the section builders read at once.
struct SidecarBatch {
    static constexpr uint64_t target_bytes = uint64_t(512) << 10;

    std::unique_ptr<uint8_t[]> bytes;
    uint64_t capacity = 0;
    uint64_t used = 0;    // bytes read into the batch
    uint64_t parsed = 0;  // bytes of its records, from the start
    std::vector<uint64_t> starts;  // where each record's length word lies
    std::vector<SidecarStagedRecord> records;  // the records described, once the batch is handed on

    // New storage for at least `size` bytes (the batch holds none yet).
    void grow(uint64_t size) {
        capacity = std::max(size, target_bytes);
        bytes = std::make_unique<uint8_t[]>(size_t(capacity));
    }
    void clear() {
        used = parsed = 0;
        starts.clear();
        records.clear();
    }
    // Checks and describes each record of the batch; false for one that is not a staged record.
    bool describe() {
        records.resize(starts.size());
        for (size_t k = 0; k < starts.size(); ++k) {
            const uint8_t* at = bytes.get() + starts[k];
            if (!parse_sidecar_staged_record(at + 8, load_le64(at), records[k])) return false;
        }
        return true;
    }
};

// Hands the batches the reading thread fills to the threads that build sections from them. Each
// reader takes every batch in order; a batch is reused once all have passed it, and the reading
// thread waits while `limit` batches are in use, so memory stays bounded.
class SidecarBatchQueue {
  public:
    SidecarBatchQueue(size_t readers, size_t limit) : positions_(readers, 0), limit_(limit) {}

    // An empty batch to fill, or null after a failure.
    std::unique_ptr<SidecarBatch> empty() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return failed_ || in_use_ < limit_; });
        if (failed_) return nullptr;
        ++in_use_;
        if (spares_.empty()) return std::make_unique<SidecarBatch>();
        std::unique_ptr<SidecarBatch> batch = std::move(spares_.back());
        spares_.pop_back();
        batch->clear();
        return batch;
    }
    void publish(std::unique_ptr<SidecarBatch> batch) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            published_.push_back(std::move(batch));
        }
        changed_.notify_all();
    }
    // Gives back a batch that was not published.
    void give_back(std::unique_ptr<SidecarBatch> batch) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            --in_use_;
            spares_.push_back(std::move(batch));
        }
        changed_.notify_all();
    }
    // No batch follows.
    void close() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    void fail() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            failed_ = true;
        }
        changed_.notify_all();
    }
    bool failed() {
        std::lock_guard<std::mutex> guard(lock_);
        return failed_;
    }

    // The batch `reader` reads next; null at the end or after a failure.
    const SidecarBatch* next(size_t reader) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return failed_ || closed_ || positions_[reader] < first_ + published_.size(); });
        if (failed_ || positions_[reader] >= first_ + published_.size()) return nullptr;
        return published_[positions_[reader] - first_].get();
    }
    // `reader` is done with its batch.
    void done(size_t reader) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++positions_[reader];
            const uint64_t slowest = *std::min_element(positions_.begin(), positions_.end());
            while (!published_.empty() && first_ < slowest) {
                spares_.push_back(std::move(published_.front()));
                published_.pop_front();
                ++first_;
                --in_use_;
            }
        }
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<SidecarBatch>> published_;
    std::vector<std::unique_ptr<SidecarBatch>> spares_;
    uint64_t first_ = 0;  // number of the oldest published batch
    std::vector<uint64_t> positions_;
    size_t limit_;
    size_t in_use_ = 0;
    bool closed_ = false, failed_ = false;
};

// Runs the section builders over batches: on threads of their own where the process may use
// more than one core (the calling thread reads), else on the calling thread as each batch is
// complete. Every thread is joined before this is gone.
class SidecarSectionThreads {
  public:
    explicit SidecarSectionThreads(std::vector<SidecarSectionBuilder*> builders) : builders_(std::move(builders)) {
        const size_t wanted = std::min(builders_.size(), usable_cores() - 1);
        streams_of_.resize(std::max<size_t>(wanted, 1));
        try {
            for (size_t t = 0; t < wanted; ++t) threads_.emplace_back([this, t] { run(t); });
        } catch (const std::exception&) {
            // Where the system refuses a thread, those running share the builders.
        }
        {
            std::lock_guard<std::mutex> guard(plan_lock_);
            if (!threads_.empty()) queue_.emplace(threads_.size(), batches_in_use);
            assigned_ = threads_.size();
            planned_ = true;
        }
        plan_changed_.notify_all();
        if (queue_) {
            try {
                describer_ = std::thread([this] { describe_batches(); });
            } catch (const std::exception&) {
                // Without it the reading thread describes each batch before handing it on.
            }
        }
    }
    ~SidecarSectionThreads() { stop(); }

    std::unique_ptr<SidecarBatch> empty() {
        if (queue_) return queue_->empty();
        if (!inline_batch_) inline_batch_ = std::make_unique<SidecarBatch>();
        inline_batch_->clear();
        return std::move(inline_batch_);
    }
    // Hands a filled batch on; false after a failure.
    bool publish(std::unique_ptr<SidecarBatch> batch) {
        if (queue_ && describer_.joinable()) {
            {
                std::lock_guard<std::mutex> guard(describe_lock_);
                undescribed_.push_back(std::move(batch));
            }
            to_describe_.notify_one();
            return !queue_->failed();
        }
        if (!batch->describe()) {
            if (queue_) queue_->fail();
            return false;
        }
        if (queue_) {
            queue_->publish(std::move(batch));
            return !queue_->failed();
        }
        const bool ok = build(*batch, 0, 1);
        inline_batch_ = std::move(batch);
        return ok;
    }
    void give_back(std::unique_ptr<SidecarBatch> batch) {
        if (queue_) queue_->give_back(std::move(batch));
        else inline_batch_ = std::move(batch);
    }
    // Waits until every batch was built; true when every builder succeeded. `ok` false ends the
    // threads without waiting for the rest.
    bool finish(bool ok) {
        if (queue_) {
            // Every batch handed on is described (or, after a failure, dropped) before the end.
            if (!ok) queue_->fail();
            stop_describer();
            if (ok) queue_->close();
            for (std::thread& thread : threads_) thread.join();
            threads_.clear();
            // What a builder threw reaches the caller as it would without threads.
            if (thrown_) std::rethrow_exception(thrown_);
            ok = ok && !queue_->failed();
        }
        return ok;
    }

    static constexpr size_t batches_in_use = 8;

  private:
    void stop() {
        if (queue_) queue_->fail();
        stop_describer();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }
    // The describing thread: describes the batches the reading thread hands on, in order, and
    // publishes them to the builders; after a failure the rest are dropped.
    void describe_batches() {
        std::unique_lock<std::mutex> guard(describe_lock_);
        for (;;) {
            to_describe_.wait(guard, [&] { return describing_done_ || !undescribed_.empty(); });
            if (undescribed_.empty()) return;
            std::unique_ptr<SidecarBatch> batch = std::move(undescribed_.front());
            undescribed_.pop_front();
            guard.unlock();
            bool described = false;
            try {
                described = !queue_->failed() && batch->describe();
            } catch (...) {
                std::lock_guard<std::mutex> plan_guard(plan_lock_);
                if (!thrown_) thrown_ = std::current_exception();
            }
            if (described) queue_->publish(std::move(batch));
            else queue_->fail();
            guard.lock();
        }
    }
    void stop_describer() {
        if (!describer_.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(describe_lock_);
            describing_done_ = true;
        }
        to_describe_.notify_one();
        describer_.join();
    }
    // Thread `index` of `count` builds the builders whose position modulo `count` is `index`.
    // Their streams' bytes are folded side by side once one of them has a quarter buffer unfolded:
    // by then the others have gathered bytes too (a share of the geometry records writes only
    // every third chunk), so the lanes run mostly full.
    bool build(const SidecarBatch& batch, size_t index, size_t count) {
        std::vector<SidecarSectionStream*>& streams = streams_of_[index];
        for (size_t b = index; b < builders_.size(); b += count)
            for (const SidecarStagedRecord& record : batch.records)
                if (!builders_[b]->add(record)) return false;
        if (streams.empty())
            for (size_t b = index; b < builders_.size(); b += count) builders_[b]->streams(streams);
        if (std::any_of(streams.begin(), streams.end(), [](const SidecarSectionStream* s) { return s->quarter_unfolded(); }))
            SidecarSectionStream::fold_together(streams.data(), streams.size());
        return true;
    }
    void run(size_t reader) {
        {
            std::unique_lock<std::mutex> guard(plan_lock_);
            plan_changed_.wait(guard, [&] { return planned_; });
        }
        if (reader >= assigned_) return;
        while (const SidecarBatch* batch = queue_->next(reader)) {
            bool built = false;
            try {
                built = build(*batch, reader, assigned_);
            } catch (...) {
                std::lock_guard<std::mutex> guard(plan_lock_);
                if (!thrown_) thrown_ = std::current_exception();
            }
            if (!built) queue_->fail();
            queue_->done(reader);
        }
    }

    std::vector<SidecarSectionBuilder*> builders_;
    // Per thread, the streams of its builders (filled by the thread at its first batch).
    std::vector<std::vector<SidecarSectionStream*>> streams_of_;
    std::optional<SidecarBatchQueue> queue_;
    std::vector<std::thread> threads_;
    std::unique_ptr<SidecarBatch> inline_batch_;
    std::mutex plan_lock_;
    std::condition_variable plan_changed_;
    bool planned_ = false;
    size_t assigned_ = 0;
    std::exception_ptr thrown_;  // the first exception a builder threw on a thread
    // Batches read but not yet described, and the thread describing them.
    std::mutex describe_lock_;
    std::condition_variable to_describe_;
    std::deque<std::unique_ptr<SidecarBatch>> undescribed_;
    bool describing_done_ = false;
    std::thread describer_;
};

// Moves all `size` bytes between `bytes` and `offset` of the file open on `descriptor` through
// `transfer` (pread or pwrite), retrying short and interrupted calls; false when the system
// refuses or a call moves nothing (a read at the end of the file).
template <class Byte, class Transfer>
bool sidecar_transfer_at(int descriptor, Byte* bytes, size_t size, uint64_t offset, Transfer transfer) {
    while (size != 0) {
        if (offset > uint64_t(INT64_MAX)) return false;
        const ssize_t moved = transfer(descriptor, bytes, size, off_t(offset));
        if (moved < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (moved == 0) return false;
        bytes += moved;
        size -= size_t(moved);
        offset += uint64_t(moved);
    }
    return true;
}

bool sidecar_read_at(int descriptor, uint8_t* bytes, size_t size, uint64_t offset) {
    return sidecar_transfer_at(descriptor, bytes, size, offset, ::pread);
}

// State of one write.
struct SidecarWrite {
    ViewportSceneBuilder& builder;
    const ViewportScene& scene;
    // Closes the staging files read to the end on a thread of its own where the process may use
    // more than one core: closing drops the file's cached pages, a cost the reading need not wait
    // for. Every file handed on is closed before the write is gone.
    OrderedWorkers<FILE*> closer{usable_cores() > 1 ? 1u : 0u, UINT64_MAX, [](FILE*& file) { std::fclose(file); }};

    SidecarWrite(ViewportSceneBuilder& builder_, const ViewportScene& scene_) : builder(builder_), scene(scene_) {}

    const ViewportSceneBuilder::Cell& builder_cell(uint64_t scene_cell) const {
        return builder.cells[builder.selected_order[scene_cell]];
    }

    // Reads the bytes of one staged chunk into batches in large reads straight from the file (past
    // the stream's buffer, which holds nothing unwritten once the reads are prepared) and describes
    // its records; a record the batch cannot hold whole moves on to the next batch. False when the
    // bytes do not make up exactly the chunk's records, or a read fails.
    bool read_chunk(ViewportSceneBuilder::StagingFile& file, const ViewportSceneBuilder::StagedChunk& chunk,
                    SidecarSectionThreads& threads, std::unique_ptr<SidecarBatch>& batch) {
        if (chunk.end < chunk.offset) return false;
        uint64_t unread = chunk.end - chunk.offset;  // bytes of the chunk not yet in a batch
        uint64_t records = chunk.record_count;
        uint64_t position = chunk.offset;  // file offset of the first byte not yet described
        for (;;) {
            // Describe the complete records the batch holds.
            while (records != 0 && batch->used - batch->parsed >= 8) {
                const uint8_t* at = batch->bytes.get() + batch->parsed;
                const uint64_t length = load_le64(at);
                // A length beyond the chunk cannot be a record of it.
                if (chunk.end - position < 8 || length > chunk.end - position - 8) return false;
                if (batch->used - batch->parsed - 8 < length) break;
                batch->starts.push_back(batch->parsed);
                batch->parsed += 8 + length;
                position += 8 + length;
                --records;
            }
            if (records == 0) return unread == 0 && batch->used == batch->parsed;
            if (unread == 0) return false;
            // Room for the rest of the record begun (or for its length word).
            const uint64_t begun = batch->used - batch->parsed;
            uint64_t needed = 8;
            if (begun >= 8) needed = 8 + load_le64(batch->bytes.get() + batch->parsed);
            if (batch->capacity - batch->parsed < needed) {
                const uint8_t* tail = batch->bytes.get() + batch->parsed;
                if (batch->starts.empty()) {
                    // Only the record begun is held: larger storage for it.
                    SidecarBatch larger;
                    larger.grow(needed);
                    if (begun != 0) std::memcpy(larger.bytes.get(), tail, size_t(begun));
                    batch->bytes = std::move(larger.bytes);
                    batch->capacity = larger.capacity;
                } else {
                    std::unique_ptr<SidecarBatch> next = threads.empty();
                    if (!next) return false;
                    if (next->capacity < needed) next->grow(needed);
                    if (begun != 0) std::memcpy(next->bytes.get(), tail, size_t(begun));
                    batch->used = batch->parsed;
                    if (!threads.publish(std::move(batch))) return false;
                    batch = std::move(next);
                }
                batch->used = begun;
                batch->parsed = 0;
            }
            const uint64_t n = std::min(unread, batch->capacity - batch->used);
            if (!sidecar_read_at(fileno(file.file), batch->bytes.get() + batch->used, size_t(n), chunk.end - unread))
                return false;
            batch->used += n;
            unread -= n;
        }
    }

    // Reads every scene cell's staged records once, in staging order, into batches for the section
    // builders. A staging file closed earlier is allowed only for a chunk without records; a file
    // is closed once its last pending record was read.
    bool read_staged_records(SidecarSectionThreads& threads) {
        std::unique_ptr<SidecarBatch> batch = threads.empty();
        if (!batch) return false;
        for (uint64_t i = 0; i < scene.cells.size(); ++i) {
            uint64_t read = 0;
            for (const ViewportSceneBuilder::StagedChunk& chunk : builder_cell(i).staged_chunks) {
                const auto& list = builder.staging_files[chunk.list_selector & 1];
                if (chunk.file_index >= list.size()) return false;
                ViewportSceneBuilder::StagingFile& file = *list[chunk.file_index];
                if (!file.file) {
                    if (chunk.record_count == 0) continue;
                    return false;
                }
                if (!read_chunk(file, chunk, threads, batch) || !sidecar_add(read, chunk.record_count)) return false;
                if (file.pending_records < chunk.record_count || file.pending_explicit_records < chunk.explicit_count)
                    return false;
                file.pending_records -= chunk.record_count;
                file.pending_explicit_records -= chunk.explicit_count;
                if (file.pending_records == 0) {
                    closer.add(file.file, 0);
                    file.file = nullptr;
                    // The closed files are not kept as entries of the pool.
                    for (FILE* closed = nullptr; closer.next(closed, false);) {
                    }
                }
            }
            if (read != scene.cells[i].geometry_range.count) return false;
        }
        if (batch->starts.empty()) {
            threads.give_back(std::move(batch));
            return true;
        }
        return threads.publish(std::move(batch));
    }
};

}  // namespace

bool sidecar_write_at(int descriptor, const void* data, size_t size, uint64_t offset) {
    return sidecar_transfer_at(descriptor, static_cast<const uint8_t*>(data), size, offset, ::pwrite);
}

bool SidecarWriter::write_raw(const void* data, int64_t size) {
    if (size < 0 || descriptor < 0) return false;
    if (size == 0) return true;
    const size_t n = size_t(size);
    if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(buffer_bytes);
    if (n > buffer_bytes - buffered_ && !flush()) return false;
    if (n > buffer_bytes) {
        if (!sidecar_write_at(descriptor, data, n, position)) return false;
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
    if (descriptor < 0) return false;
    if (buffered_ == 0) return true;
    if (!sidecar_write_at(descriptor, buffer_.get(), buffered_, position - buffered_)) return false;
    buffered_ = 0;
    return true;
}

bool SidecarWriter::seek(uint64_t offset) {
    if (!flush()) return false;
    position = offset;
    return true;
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
    // The files still needed are read past their streams' buffers: what those hold goes out first.
    for (auto& list : staging_files)
        for (auto& file : list)
            if (file->file && file->pending_records == 0) {
                std::fclose(file->file);
                file->file = nullptr;
            } else if (file->file && std::fflush(file->file) != 0) {
                return false;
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

    // Totals of the staged geometry, logical and stored, and the grid's bucket total, which
    // follows from each cell's count and bounds.
    uint64_t G = 0, I = 0, C = 0, M = 0, T = 0, E = 0, buckets = 0;
    for (uint64_t i = 0; i < cell_count; ++i) {
        const ViewportSceneBuilder::Cell& cell = write.builder_cell(i);
        const uint64_t n = scene.cells[i].geometry_range.count;
        if (n != cell.staged_geometry_count) return false;
        if (!sidecar_add(G, cell.staged_geometry_count) || !sidecar_add(I, cell.staged_implicit_count) ||
            !sidecar_add(C, cell.staged_coordinate_count) || !sidecar_add(M, cell.staged_mesh_vertex_count) ||
            !sidecar_add(T, cell.staged_triangle_count) || !sidecar_add(E, cell.staged_edge_count))
            return false;
        if (n != 0) {
            const ViewportGridSize size = viewport_grid_size(n, scene.cells[i].bounds);
            if (!sidecar_add_product(buckets, size.columns, size.rows)) return false;
        }
    }
    if (I > G || I > 2147483647u || I > C / 4 || I > M / 4 || I > T / 2 || I > E / 4) return false;
    const uint64_t stored_c = C - 4 * I, stored_r = G - I, stored_m = M - 4 * I, stored_t = T - 2 * I,
                   stored_e = E - 4 * I;
    const uint64_t placements = scene.placement_count(), offsets = scene.repetition_offset_count();

    // Bulk section sizes: entries times the entry size of each table. The grid's node count, and
    // with it the sizes of sections 15 and 16, is known once the records were read.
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
    uint64_t bucket_bytes = 0;
    if (!bulk(SidecarGrid, 1, buckets, bucket_bytes)) return false;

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
    // Offsets of sections 1 to 15, which do not depend on the node count.
    std::array<uint64_t, sidecar_section_count> offset_of{};
    uint64_t running_offset = sidecar_first_section_offset;
    for (uint32_t k = 0; k + 1 < SidecarGrid; ++k) {
        offset_of[k] = running_offset;
        if (!sidecar_add(running_offset, sizes[k])) return false;
    }
    offset_of[SidecarGrid - 1] = running_offset;
    if (running_offset > uint64_t(INT64_MAX) || bucket_bytes > uint64_t(INT64_MAX) - running_offset) return false;
    auto at = [&](uint32_t section) { return offset_of[section - 1]; };

    if (!builder.prepare_staging_reads()) return false;

    ViewportTemporaryFile file(target, sidecar_temporary_counter);
    if (!file.valid()) return false;
    const int descriptor = fileno(file.stream);

    // The staged records, read once: geometry records, arrays and grids built beside the reading.
    SidecarGeometryBuilder geometry(descriptor, at(SidecarGeometry), scene, builder.layer_index_map, 0, 3),
        geometry_second(descriptor, at(SidecarGeometry), scene, builder.layer_index_map, 1, 3),
        geometry_third(descriptor, at(SidecarGeometry), scene, builder.layer_index_map, 2, 3);
    SidecarArrayBuilder coordinates(descriptor, at(SidecarCoordinates), SidecarCoordinates),
        ring_ends(descriptor, at(SidecarRingEnds), SidecarRingEnds),
        mesh_vertices(descriptor, at(SidecarMeshVertices), SidecarMeshVertices),
        triangles(descriptor, at(SidecarTriangles), SidecarTriangles), edges(descriptor, at(SidecarEdges), SidecarEdges);
    SidecarGridBuilder grid(descriptor, at(SidecarGrid), scene, buckets);
    {
        // Costliest first, so that threads fewer than the builders share them evenly.
        SidecarSectionThreads threads(
            {&geometry, &geometry_second, &geometry_third, &triangles, &grid, &mesh_vertices, &coordinates, &edges,
             &ring_ends});
        const bool read = write.read_staged_records(threads);
        if (!threads.finish(read)) return false;
    }
    for (SidecarSectionBuilder* section : std::initializer_list<SidecarSectionBuilder*>{
             &geometry, &geometry_second, &geometry_third, &coordinates, &ring_ends, &mesh_vertices, &triangles,
             &edges, &grid})
        if (!section->finish()) return false;
    const uint64_t nodes = grid.node_total();
    if (grid.bucket_total() != buckets) return false;

    // Placements and repetition offsets, from the scene in memory.
    SidecarSectionStream placement_stream(descriptor, at(SidecarPlacements), SidecarPlacements, 0);
    {
        SidecarChunkValues running{};
        for (uint64_t p = 0; p < placements; ++p) {
            const ViewportPlacement placement = scene.placement(p);
            uint8_t* entry = placement_stream.entry(running);
            if (entry == nullptr) return false;
            const auto bytes = encode_placement_record(placement);
            std::memcpy(entry, bytes.data(), bytes.size());
            if (!sidecar_add(running[0], placement.offsets_count)) return false;
            placement_stream.entry_done(running);
        }
        if (!placement_stream.finish(running)) return false;
    }
    SidecarSectionStream offset_stream(descriptor, at(SidecarRepetitionOffsets), SidecarRepetitionOffsets, 0);
    for (uint64_t k = 0; k < offsets; ++k) {
        const IntVec2 offset = scene.repetition_offset(k);
        uint8_t* entry = offset_stream.entry(sidecar_zero_values);
        if (entry == nullptr) return false;
        store_le64(entry, uint64_t(offset.x()));
        store_le64(entry + 8, uint64_t(offset.y()));
        offset_stream.entry_done(sidecar_zero_values);
    }
    if (!offset_stream.finish(sidecar_zero_values)) return false;

    // Every bulk section ends where the next begins.
    const std::pair<const SidecarSectionStream*, uint32_t> ends[] = {
        {&geometry.stream, SidecarPlacements},     {&geometry_second.stream, SidecarPlacements},
        {&geometry_third.stream, SidecarPlacements},
        {&placement_stream, SidecarLabels},
        {&coordinates.stream, SidecarRingEnds},    {&ring_ends.stream, SidecarMeshVertices},
        {&mesh_vertices.stream, SidecarTriangles}, {&triangles.stream, SidecarEdges},
        {&edges.stream, SidecarRepetitionOffsets}, {&offset_stream, SidecarGrid},
        {&grid.heads, 0}};
    for (const auto& [stream, next] : ends)
        if (stream->end_offset() != (next == 0 ? at(SidecarGrid) + bucket_bytes : at(next))) return false;

    // Chunk records in file order; the three shares of the geometry records take turns.
    std::vector<SidecarChunkRecord> chunks;
    for (const SidecarGeometryBuilder* share : {&geometry, &geometry_second, &geometry_third}) {
        const size_t merged = chunks.size();
        chunks.insert(chunks.end(), share->stream.chunks.begin(), share->stream.chunks.end());
        std::inplace_merge(chunks.begin(), chunks.begin() + ptrdiff_t(merged), chunks.end(),
                           [](const SidecarChunkRecord& a, const SidecarChunkRecord& b) {
                               return a.first_entry < b.first_entry;
                           });
    }
    for (const SidecarSectionStream* stream :
         {&placement_stream, &coordinates.stream, &ring_ends.stream, &mesh_vertices.stream,
          &triangles.stream, &edges.stream, &offset_stream, &grid.heads, &grid.nodes})
        chunks.insert(chunks.end(), stream->chunks.begin(), stream->chunks.end());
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
    if (chunks.size() != chunk_total) return false;

    // Sizes of the grid and the index, the directory and the file size.
    uint64_t node_bytes = 0;
    if (!bulk(SidecarGrid, 2, nodes, node_bytes)) return false;
    sizes[SidecarGrid - 1] = bucket_bytes;
    if (!sidecar_add(sizes[SidecarGrid - 1], node_bytes)) return false;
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
    const uint64_t index_offset = file_size - index_size;
    if (grid.nodes.end_offset() != index_offset || grid.grids.size() != cell_count) return false;

    // The sections the file digest covers, in file order: header (digest written last),
    // directory, source, scene header, cells, layers; labels and ports; the index.
    SidecarWriter out(descriptor);
    const auto header = encode_sidecar_header(file_size, 0);
    if (!out.write_raw(header.data(), int64_t(header.size()))) return false;
    out.file_digest_on = true;
    if (!out.write_raw(directory.data(), int64_t(directory.size()))) return false;
    SidecarFieldWriter source_writer{out};
    SidecarSourceSchema::fields(source_writer, source);
    bool ok = source_writer.ok && out.write_u64(scene.top_cell) && out.write_u64(scene.instance_count) &&
              write_sidecar_table<SidecarCellSchema>(out, scene.cells) &&
              write_sidecar_table<SidecarLayerSchema>(out, scene.layers) && out.position == at(SidecarGeometry) &&
              out.seek(at(SidecarLabels)) && write_sidecar_table<SidecarLabelSchema>(out, scene.labels) &&
              write_sidecar_table<SidecarPortSchema>(out, scene.ports) && out.position == at(SidecarCoordinates) &&
              out.seek(index_offset);
    if (!ok) return false;

    // Index: counts, per-cell records, layer lists, chunk table.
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
                                            grid.grids[i]};
        SidecarCellIndexSchema::fields(index, record);
        list_offset += layer_lists[i].size();
    }
    for (uint64_t i = 0; i < cell_count; ++i)
        for (uint64_t layer : layer_lists[i]) index.u64(layer);
    for (const SidecarChunkRecord& c : chunks) SidecarChunkSchema::fields(index, c);
    ok = ok && index.ok;
    if (!ok || out.position != file_size) return false;

    // The file digest goes into the header.
    out.file_digest_on = false;
    const uint64_t digest = out.file_digest;
    if (!out.seek(32) || !out.write_u64(digest) || !out.flush()) return false;
    return file.publish();
}

}  // namespace velt
