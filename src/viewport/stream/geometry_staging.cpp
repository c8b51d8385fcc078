// Staged geometry: one shape becomes a finished geometry record (outline, mesh, edges, implicit
// rectangle code) and is appended in a compact little-endian form to an anonymous temporary
// file; materialising reads the records back into a scene.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "base/byte_stream.h"
#include "core/parallel.h"
#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "viewport/scene/scene_mesh.h"
#include "viewport/stream/scene_builder.h"

namespace velt {

namespace {

// Corner numbers are those of `corners()`: 0 (x0, y0), 1 (x1, y0), 2 (x1, y1), 3 (x0, y1).
int staging_corner_of(const ViewportBox& box, const IntVec2& p) {
    for (int c = 0; c < 4; ++c)
        if (box.corners()[c] == p) return c;
    return -1;
}

bool staging_adjacent(int a, int b) { return b == ((a + 1) & 3) || a == ((b + 1) & 3); }

// Whether the ring is a walk around the corners of its bounding box (of positive width and height).
bool staging_is_rectangle(const Ring& ring, const ViewportBox& box) {
    if (ring.size() != 4 || !(box.min[0] < box.max[0]) || !(box.min[1] < box.max[1])) return false;
    int corners[4];
    unsigned seen = 0;
    for (int k = 0; k < 4; ++k) {
        corners[k] = staging_corner_of(box, ring[k]);
        if (corners[k] < 0 || (seen & (1u << corners[k]))) return false;
        seen |= 1u << corners[k];
    }
    for (int k = 0; k < 4; ++k)
        if (!staging_adjacent(corners[k], corners[(k + 1) & 3])) return false;
    return true;
}

void staging_put_u32(uint8_t* out, uint32_t v) { store_le32(out, v); }
void staging_put_u64(uint8_t* out, uint64_t v) { store_le64(out, v); }
uint32_t staging_get_u32(const uint8_t* in) { return load_le32(in); }
uint64_t staging_get_u64(const uint8_t* in) { return load_le64(in); }
double staging_real(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

// Stores the `count` elements at `items`, each made of 8-byte words, as little-endian words;
// returns the end of what was stored.
template <class Item>
uint8_t* staging_put_words(uint8_t* out, const Item* items, uint64_t count) {
    constexpr size_t words = sizeof(Item) / 8;
    static_assert(sizeof(Item) == 8 * words && std::is_trivially_copyable_v<Item>);
    if constexpr (std::endian::native == std::endian::little) {
        if (count != 0) std::memcpy(out, items, size_t(count) * sizeof(Item));
        return out + size_t(count) * sizeof(Item);
    } else {
        for (uint64_t k = 0; k < count; ++k)
            for (size_t j = 0; j < words; ++j) {
                uint64_t word;
                std::memcpy(&word, reinterpret_cast<const uint8_t*>(items + k) + 8 * j, 8);
                staging_put_u64(out, word);
                out += 8;
            }
        return out;
    }
}

bool staging_report(ErrorHandler& error, const char* message) {
    if (!error.failed()) error.error(message);
    return false;
}

// a + b * c into out without passing 2^64 - 1.
bool staging_add_product(uint64_t& out, uint64_t b, uint64_t c) {
    uint64_t product;
    return !__builtin_mul_overflow(b, c, &product) && !__builtin_add_overflow(out, product, &out);
}

}  // namespace

ViewportSceneBuilder::StagingFile::~StagingFile() {
    if (file) std::fclose(file);
}

bool append_staged_shape(ViewportSceneBuilder& builder, ViewportScene& scene, uint64_t cell, uint64_t layer,
                         ViewportSceneBuilder::Shape& shape) {
    return append_staged_shape(*builder.error_handler, scene, cell, layer, shape);
}

bool append_staged_shape(ErrorHandler& error, ViewportScene& scene, uint64_t cell, uint64_t layer,
                         ViewportSceneBuilder::Shape& shape) {
    Polygon polygon(std::move(shape.points));
    shape.points.clear();
    polygon.snap_to_grid();

    ViewportBox box{};
    bool rectangle = false;
    if (shape.has_circle) {
        const int64_t cx = shape.circle_center[0], cy = shape.circle_center[1], r = shape.circle_radius;
        box = ViewportBox::of_point({cx, cy}).grown(r);
    } else {
        box = polygon.bounds();
        rectangle = staging_is_rectangle(polygon.vertices, box);
    }
    if (error.failed()) return false;

    ViewportGeometry record;
    record.cell = cell;
    record.layer = layer;
    record.source_type = shape.source_type;
    record.bounds = box;
    record.reserved = shape.source_offset;
    record.coordinate_range = {scene.coordinates.size(), polygon.vertices.size()};
    record.ring_range = {scene.ring_ends.size(), 1};
    scene.coordinates.insert(scene.coordinates.end(), polygon.vertices.begin(), polygon.vertices.end());
    scene.ring_ends.push_back(scene.coordinates.size());

    const uint64_t first_vertex = scene.mesh_vertices.size();
    const uint64_t first_triangle = scene.triangles.size();
    const uint64_t first_edge = scene.edges.size();
    ViewportMesh mesh{scene.mesh_vertices, scene.triangles, scene.edges};
    if (shape.has_circle) {
        Circle circle({shape.circle_radius, shape.circle_radius}, {0, 0}, shape.circle_center, {0.0, 0.0}, 0.0,
                      shape.circle_vertex_count);
        const Polygon outline = circle.to_polygon(error);
        if (error.failed() || !append_polygon_mesh(outline, mesh, error)) return false;
    } else if (!triangulate_viewport_polygon(polygon, mesh, error)) {
        return false;
    }
    record.mesh_vertex_range = {first_vertex, scene.mesh_vertices.size() - first_vertex};
    record.triangle_range = {first_triangle, scene.triangles.size() - first_triangle};
    record.edge_range = {first_edge, scene.edges.size() - first_edge};

    if (rectangle) {
        constexpr char encode_failed[] = "Unable to encode implicit viewport rectangle.";
        if (record.mesh_vertex_range.count != 4 || record.triangle_range.count != 2 || record.edge_range.count != 4)
            return staging_report(error, encode_failed);
        uint64_t code = 0;
        for (uint64_t k = 0; k < 4; ++k) {
            const int corner = staging_corner_of(box, scene.coordinate(record.coordinate_range.first + k));
            if (corner < 0) return staging_report(error, encode_failed);
            code |= uint64_t(corner) << (2 * k);
        }
        for (uint64_t k = 0; k < 4; ++k) {
            const RealVec2 v = scene.mesh_vertex(first_vertex + k);
            int corner = -1;
            for (int c = 0; c < 4 && corner < 0; ++c) {
                const IntVec2 p = box.corners()[c];
                if (v[0] == double(p[0]) && v[1] == double(p[1])) corner = c;
            }
            if (corner < 0) return staging_report(error, encode_failed);
            code |= uint64_t(corner) << (8 + 2 * k);
        }
        for (uint64_t t = 0; t < 2; ++t) {
            const auto triangle = scene.triangle(first_triangle + t);
            for (uint64_t j = 0; j < 3; ++j) {
                if (triangle[j] < first_vertex || triangle[j] - first_vertex >= 4)
                    return staging_report(error, encode_failed);
                code |= (triangle[j] - first_vertex) << (16 + 6 * t + 2 * j);
            }
        }
        for (uint64_t k = 0; k < 4; ++k) {
            const auto edge = scene.edge(first_edge + k);
            for (uint64_t j = 0; j < 2; ++j) {
                if (edge[j] < first_vertex || edge[j] - first_vertex >= 4) return staging_report(error, encode_failed);
                code |= (edge[j] - first_vertex) << (28 + 4 * k + 2 * j);
            }
        }
        if (!valid_rectangle_code(code)) return staging_report(error, encode_failed);
        record.rectangle_code = code;
        record.implicit_rectangle = true;
    }
    scene.geometry_records.push_back(record);
    return true;
}

FILE* open_staging_stream(std::unique_ptr<char[]>& buffer) {
    FILE* stream = std::tmpfile();
    if (!stream) return nullptr;
    buffer = std::make_unique<char[]>(viewport_staging_buffer_bytes);
    // Without its own buffer the stream still works, only in smaller steps.
    if (std::setvbuf(stream, buffer.get(), _IOFBF, viewport_staging_buffer_bytes) != 0) buffer.reset();
    return stream;
}

bool seek_staged_chunk(ViewportSceneBuilder::StagingFile& file, const ViewportSceneBuilder::StagedChunk& chunk) {
    if (file.read_position == chunk.offset) return true;
    file.read_position = UINT64_MAX;
    if (std::fflush(file.file) != 0 || chunk.offset > uint64_t(INT64_MAX) ||
        fseeko(file.file, off_t(chunk.offset), SEEK_SET) != 0)
        return false;
    file.read_position = chunk.offset;
    return true;
}

bool encode_staged_shape(ErrorHandler& error, ViewportScene& scratch, uint64_t cell, uint8_t list_selector,
                         ViewportSceneBuilder::Shape& shape, std::vector<uint8_t>& bytes,
                         ViewportSceneBuilder::StagedShape& staged) {
    if (shape.has_path && !outline_staged_path(shape, error)) return false;
    scratch.geometry_records.clear();
    scratch.coordinates.clear();
    scratch.ring_ends.clear();
    scratch.mesh_vertices.clear();
    scratch.triangles.clear();
    scratch.edges.clear();
    if (!append_staged_shape(error, scratch, cell, 0, shape)) return false;
    const ViewportGeometry& r = scratch.geometry_records.back();
    const bool implicit = r.implicit_rectangle;
    const uint64_t c = r.coordinate_range.count, v = r.mesh_vertex_range.count, t = r.triangle_range.count,
                   e = r.edge_range.count;
    uint64_t length = viewport_staged_header_bytes;
    if (!implicit && (!staging_add_product(length, 16, c) || !staging_add_product(length, 16, v) ||
                      !staging_add_product(length, 24, t) || !staging_add_product(length, 16, e)))
        return staging_report(error, "Viewport staged geometry size overflow.");
    if (length > UINT64_MAX - 8 || length + 8 > bytes.max_size() - bytes.size())
        return staging_report(error, "Viewport staged geometry size overflow.");
    const uint64_t needed = length + 8;
    staged.cell = cell;
    staged.list_selector = list_selector;
    staged.layer_key = shape.layer_key;
    staged.implicit = implicit;
    staged.coordinates = implicit ? 4 : c;
    staged.vertices = implicit ? 4 : v;
    staged.triangles = implicit ? 2 : t;
    staged.edges = implicit ? 4 : e;
    staged.bounds = r.bounds;
    staged.bytes = needed;

    // The record is assembled whole, to be written in one call.
    const size_t at = bytes.size();
    bytes.resize(at + needed);
    uint8_t* out = bytes.data() + at;
    const uint64_t key = shape.layer_key;
    staging_put_u64(out, length);
    uint8_t* header = out + 8;
    staging_put_u32(header + 0, uint32_t(key));
    staging_put_u32(header + 4, uint32_t(key >> 32));
    staging_put_u32(header + 8, r.source_type);
    staging_put_u32(header + 12, implicit ? 1 : 0);
    const std::array<int64_t, 4> bounds = box_coordinates(r.bounds);
    for (int k = 0; k < 4; ++k) staging_put_u64(header + 16 + 8 * k, uint64_t(bounds[k]));
    staging_put_u64(header + 48, implicit ? r.rectangle_code : c);
    staging_put_u64(header + 56, v);
    staging_put_u64(header + 64, t);
    staging_put_u64(header + 72, e);
    staging_put_u64(header + 80, r.reserved);
    out = header + viewport_staged_header_bytes;
    if (!implicit) {
        // The scratch scene is in memory and holds this record alone: its arrays are read directly,
        // each element a run of 8-byte words (doubles by their bit patterns).
        out = staging_put_words(out, scratch.coordinates.data() + r.coordinate_range.first, c);
        out = staging_put_words(out, scratch.mesh_vertices.data() + r.mesh_vertex_range.first, v);
        out = staging_put_words(out, scratch.triangles.data() + r.triangle_range.first, t);
        staging_put_words(out, scratch.edges.data() + r.edge_range.first, e);
    }
    return true;
}

// Where one staged record goes: its staging file and its offset there. Outside the unnamed
// namespace, as the staging workers (declared in the header) keep one per entry.
struct StagedPlace {
    ViewportSceneBuilder::StagingFile* file = nullptr;
    uint64_t file_index = 0;
    uint64_t offset = 0;
};

namespace {

// Chooses the staging file of a record and its offset, the file taking its bytes as written; the
// message of the failure, or null.
const char* place_staged_record(ViewportSceneBuilder& builder, const ViewportSceneBuilder::StagedShape& staged,
                                StagedPlace& place) {
    const uint64_t needed = staged.bytes;
    auto& list = builder.staging_files[staged.list_selector & 1];
    if (list.empty() ||
        (list.back()->bytes_written != 0 &&
         viewport_staging_file_bytes - std::min(list.back()->bytes_written, viewport_staging_file_bytes) < needed)) {
        auto file = std::make_unique<ViewportSceneBuilder::StagingFile>();
        file->file = open_staging_stream(file->buffer);
        if (!file->file) return "Unable to create viewport geometry staging file.";
        list.push_back(std::move(file));
    }
    ViewportSceneBuilder::StagingFile& file = *list.back();
    // Records are only ever appended, so the stream stands at the bytes written so far.
    if (file.read_position != UINT64_MAX) {
        file.read_position = UINT64_MAX;
        if (std::fflush(file.file) != 0 || file.bytes_written > uint64_t(INT64_MAX) ||
            fseeko(file.file, off_t(file.bytes_written), SEEK_SET) != 0)
            return "Viewport geometry staging lost chunk contiguity.";
    }
    place = {&file, list.size() - 1, file.bytes_written};
    file.bytes_written += needed;
    return nullptr;
}

constexpr char staging_write_failed[] = "Unable to write viewport geometry staging data.";

bool write_staged_record(const StagedPlace& place, const uint8_t* bytes, uint64_t size) {
    return std::fwrite(bytes, 1, size_t(size), place.file->file) == size;
}

// Notes a written record in its cell's staged chunks and counts; the message of the failure, or
// null.
const char* book_staged_record(ViewportSceneBuilder& builder, const ViewportSceneBuilder::StagedShape& staged,
                               const StagedPlace& place) {
    const uint64_t needed = staged.bytes, offset = place.offset, file_index = place.file_index;
    const uint8_t list_selector = staged.list_selector;
    const bool implicit = staged.implicit;
    ViewportSceneBuilder::Cell& cell = builder.cells[staged.cell];
    if (!cell.staged_chunks.empty() && cell.staged_chunks.back().list_selector == list_selector &&
        cell.staged_chunks.back().file_index == file_index && cell.staged_chunks.back().end == offset) {
        ViewportSceneBuilder::StagedChunk& chunk = cell.staged_chunks.back();
        chunk.end = offset + needed;
        ++chunk.record_count;
        if (!implicit) ++chunk.explicit_count;
    } else {
        cell.staged_chunks.push_back({list_selector, file_index, offset, offset + needed, 1, implicit ? 0u : 1u});
    }

    const uint64_t key = staged.layer_key;
    if (cell.staged_geometry_count == UINT64_MAX || staged.coordinates > UINT64_MAX - cell.staged_coordinate_count ||
        staged.vertices > UINT64_MAX - cell.staged_mesh_vertex_count ||
        staged.triangles > UINT64_MAX - cell.staged_triangle_count ||
        staged.edges > UINT64_MAX - cell.staged_edge_count || (implicit && cell.staged_implicit_count == UINT64_MAX))
        return "Viewport staged geometry count overflow.";
    if (!cell.has_last_layer_key || cell.last_layer_key != key) {
        ++cell.layer_run_count;
        cell.last_layer_key = key;
        cell.has_last_layer_key = true;
    }
    if (std::find(cell.staged_layer_keys.begin(), cell.staged_layer_keys.end(), key) == cell.staged_layer_keys.end())
        cell.staged_layer_keys.push_back(key);
    ++cell.staged_geometry_count;
    cell.staged_coordinate_count += staged.coordinates;
    cell.staged_mesh_vertex_count += staged.vertices;
    cell.staged_triangle_count += staged.triangles;
    cell.staged_edge_count += staged.edges;
    if (implicit) ++cell.staged_implicit_count;
    if (!cell.has_staged_bounds) {
        cell.staged_bounds = staged.bounds;
        cell.has_staged_bounds = true;
    } else {
        cell.staged_bounds.unite(staged.bounds);
    }
    return nullptr;
}

}  // namespace

bool commit_staged_shape(ViewportSceneBuilder& builder, const ViewportSceneBuilder::StagedShape& staged,
                         const uint8_t* bytes) {
    StagedPlace place;
    if (const char* failure = place_staged_record(builder, staged, place))
        return staging_report(*builder.error_handler, failure);
    if (!write_staged_record(place, bytes, staged.bytes))
        return staging_report(*builder.error_handler, staging_write_failed);
    if (const char* failure = book_staged_record(builder, staged, place))
        return staging_report(*builder.error_handler, failure);
    return true;
}

// Shapes converted on other threads in batches while the events go on. Batches are committed to
// the staging files in event order, each shape as `stage_viewport_geometry` would commit it in
// turn, in three steps: the reading thread places each record of a converted batch in its staging
// file, a writing thread of its own writes the batch's records there, and the reading thread then
// books them in their cells. A batch in which a shape failed (its conversion, placement, write or
// booking) is committed up to that shape, whose report then replaces what the handler received
// after the shape was handed on, as if the shapes had been staged in turn. The shapes and records
// waiting are bounded by the number of batches in flight: those being converted and the few
// placed batches that wait for the writer.
class ViewportStagingWorkers {
    struct Batch;

  public:
    explicit ViewportStagingWorkers(size_t workers)
        : writer_(1, unwritten_batches, [this](std::unique_ptr<Batch>& batch) { write(*batch); }),
          pool_(workers, 4 * workers * batch_points, [](std::unique_ptr<Batch>& batch) { convert(*batch); }) {}
    // The batches not yet written are dropped, not written.
    ~ViewportStagingWorkers() { writer_.cancel(); }
    ViewportStagingWorkers(const ViewportStagingWorkers&) = delete;
    ViewportStagingWorkers& operator=(const ViewportStagingWorkers&) = delete;

    bool running() const { return pool_.threads() != 0; }

    // Copies the shape into the open batch (its points after those of the batch's earlier shapes,
    // the caller keeping its point storage); hands the batch on when full and commits the batches
    // whose conversion is done. False once a shape failed.
    bool add(ViewportSceneBuilder& builder, uint64_t cell, uint8_t list_selector, ViewportSceneBuilder::Shape& shape) {
        if (failed_) return false;
        if (!open_) open_ = take_batch();
        Batch& batch = *open_;
        if (batch.count == batch.shapes.size()) batch.shapes.emplace_back();
        Entry& entry = batch.shapes[batch.count++];
        entry.first_point = batch.points.size();
        entry.point_count = shape.points.size();
        batch.points.insert(batch.points.end(), shape.points.begin(), shape.points.end());
        // The entry's shape holds no points of its own: assigning it the fields allocates nothing.
        std::vector<IntVec2> points;
        points.swap(shape.points);
        entry.shape = shape;
        points.swap(shape.points);
        entry.cell = cell;
        entry.list_selector = list_selector;
        entry.reported = builder.error_handler->warnings.size();
        entry.place = builder.place;
        if (batch.count == batch_shapes || batch.points.size() >= batch_points) hand_on();
        return commit_ready(builder, false);
    }

    // Commits every batch.
    bool finish(ViewportSceneBuilder& builder) {
        if (failed_) return false;
        if (open_ && open_->count != 0) hand_on();
        return commit_ready(builder, true);
    }

  private:
    static constexpr size_t batch_shapes = 512;
    static constexpr size_t batch_points = 16384;
    // Record bytes a spare batch keeps room for.
    static constexpr size_t spare_bytes = size_t(4) << 20;
    // Placed batches not yet booked past which the reading thread waits for the writer: a batch
    // holds its shapes' point storage too, so only a few wait.
    static constexpr size_t unwritten_batches = 2;

    struct Entry {
        ViewportSceneBuilder::Shape shape;  // without its points, which are in the batch's list
        size_t first_point = 0, point_count = 0;
        uint64_t cell = 0;
        uint8_t list_selector = 0;
        size_t reported = 0;  // warnings in the builder's handler when the shape was handed on
        layout::detail::ElementPlace place;  // where the reader stood when it handed the shape on
        ViewportSceneBuilder::StagedShape staged;
        StagedPlace target;  // where its record is written
    };

    struct Batch {
        std::vector<Entry> shapes;
        size_t count = 0;
        // The points of every shape, one after the other: written in one run as the shapes come,
        // rather than into storage of each shape's own that would pass from thread to thread.
        std::vector<IntVec2> points;
        std::vector<uint8_t> bytes;
        size_t converted = 0;  // shapes converted; fewer than `count` when one failed
        ErrorHandler report;
        size_t placed = 0;  // shapes placed in staging files; fewer than `converted` when one failed
        const char* place_failure = nullptr;
        size_t written = 0;  // records written; fewer than `placed` when a write failed
    };

    std::unique_ptr<Batch> take_batch() {
        std::unique_ptr<Batch> batch;
        if (!spare_.empty()) {
            batch = std::move(spare_.back());
            spare_.pop_back();
        } else {
            batch = std::make_unique<Batch>();
        }
        batch->points.clear();
        batch->count = batch->converted = batch->placed = batch->written = 0;
        batch->place_failure = nullptr;
        batch->bytes.clear();
        batch->report = ErrorHandler();
        return batch;
    }

    // A batch weighs its points, counted as at least a full batch's and at most four: the batches
    // waiting stay within four per thread, and their points within that many full batches' unless
    // no more than one batch per thread waits, so that large shapes, each a batch of its own, are
    // not held many times over what converting them in turn holds.
    void hand_on() {
        const uint64_t weight = std::clamp<uint64_t>(open_->points.size(), batch_points, 4 * batch_points);
        pool_.add(std::move(open_), weight);
    }

    // Converts a copy of each shape, its points copied from the batch's list: the conversion takes
    // the copy's points over. Each thread converts in its own scratch scene, whose arrays keep
    // their storage from batch to batch unless a very large shape grew them.
    static void convert(Batch& batch) {
        thread_local ViewportScene scratch;
        thread_local ViewportSceneBuilder::Shape shape;
        for (; batch.converted < batch.count; ++batch.converted) {
            Entry& entry = batch.shapes[batch.converted];
            shape = entry.shape;
            const auto first = batch.points.begin() + ptrdiff_t(entry.first_point);
            shape.points.assign(first, first + ptrdiff_t(entry.point_count));
            if (!encode_staged_shape(batch.report, scratch, entry.cell, entry.list_selector, shape, batch.bytes,
                                     entry.staged))
                break;
        }
        release_large(scratch);
    }

    // Frees the scratch arrays a very large shape grew, so that each thread keeps only what
    // ordinary batches need.
    static void release_large(ViewportScene& scratch) {
        if (scratch.coordinates.capacity() <= batch_points && scratch.mesh_vertices.capacity() <= batch_points)
            return;
        std::vector<IntVec2>().swap(scratch.coordinates);
        decltype(scratch.mesh_vertices)().swap(scratch.mesh_vertices);
        decltype(scratch.triangles)().swap(scratch.triangles);
        decltype(scratch.edges)().swap(scratch.edges);
    }

    // Commits the converted batches at the front, waiting for the front one while more are in
    // flight than the bound allows, or until none is left with `all`. A batch that failed is
    // booked at once, with all before it, so that the reading stops where it would in turn. After
    // a failure the batches not yet started are dropped.
    bool commit_ready(ViewportSceneBuilder& builder, bool all) {
        std::unique_ptr<Batch> batch;
        for (;;) {
            if (!book_written(builder, false)) return stop_after_failure();
            try {
                if (!pool_.next(batch, all)) break;
            } catch (...) {
                stop_after_failure();
                throw;
            }
            // A staging file read back is not positioned while the writer may still write to it.
            for (const auto& list : builder.staging_files)
                if (!list.empty() && list.back()->read_position != UINT64_MAX && !book_written(builder, true))
                    return stop_after_failure();
            place(builder, *batch);
            const bool complete = !batch->place_failure && !batch->report.failed();
            writer_.add(std::move(batch), 1);
            if (!complete) {
                book_written(builder, true);
                return stop_after_failure();
            }
        }
        if (all && !book_written(builder, true)) return stop_after_failure();
        return true;
    }

    bool stop_after_failure() {
        failed_ = true;
        pool_.cancel();
        writer_.cancel();
        return false;
    }

    // Places each converted record of the batch in its staging file, in order, and adds the
    // warnings of its conversion unless a placement failed.
    static void place(ViewportSceneBuilder& builder, Batch& batch) {
        for (; batch.placed < batch.converted; ++batch.placed) {
            Entry& entry = batch.shapes[batch.placed];
            batch.place_failure = place_staged_record(builder, entry.staged, entry.target);
            if (batch.place_failure) break;
        }
        if (!batch.place_failure)
            for (std::string& warning : batch.report.warnings) builder.error_handler->warning(std::move(warning));
    }

    // The writer's work: writes the placed records of the batch in order, up to the first that
    // fails; after a failure the later batches are passed on unwritten (the first is reported).
    void write(Batch& batch) {
        if (write_failed_) return;
        const uint8_t* bytes = batch.bytes.data();
        for (; batch.written < batch.placed; ++batch.written) {
            const Entry& entry = batch.shapes[batch.written];
            if (!write_staged_record(entry.target, bytes, entry.staged.bytes)) break;
            bytes += entry.staged.bytes;
        }
        write_failed_ = batch.written < batch.placed;
    }

    // Books the written batches in order, waiting for the front one while more wait than the
    // bound allows, or until none is left with `all`. False at the first failure, reported.
    bool book_written(ViewportSceneBuilder& builder, bool all) {
        std::unique_ptr<Batch> batch;
        while (writer_.next(batch, all)) {
            const bool ok = book(builder, *batch);
            // A batch that held a very large shape keeps no storage for the next.
            if (batch->bytes.capacity() > spare_bytes) std::vector<uint8_t>().swap(batch->bytes);
            if (batch->points.capacity() > 2 * batch_points) std::vector<IntVec2>().swap(batch->points);
            spare_.push_back(std::move(batch));
            if (!ok) return false;
        }
        return true;
    }

    // A failure of the shape, found after the reader has moved past it, is named as the reader
    // names one found at the shape itself (where the reader can name its places).
    static bool fail_at(ViewportSceneBuilder& builder, const Entry& entry) {
        ErrorHandler& error = *builder.error_handler;
        if (builder.place_text && error.failed()) {
            error.set_error(builder.place_text(entry.place, error.message));
            builder.failure_named = true;
        }
        return false;
    }

    // Shape `k` failed in its conversion, placement, write or booking: the handler is left as
    // staging the shapes in turn leaves it, failing at that shape. What was reported after the
    // shape was handed on would not have been reported.
    static bool fail_committed(ViewportSceneBuilder& builder, const Batch& batch, size_t k, std::string_view message) {
        ErrorHandler& error = *builder.error_handler;
        const size_t reported = batch.shapes[k].reported;
        if (error.warnings.size() > reported) {
            error.warnings.resize(reported);
            error.level = reported != 0 ? ErrorHandler::Warning : ErrorHandler::None;
            if (reported == 0) error.message.clear();
        }
        error.set_error(message);
        return fail_at(builder, batch.shapes[k]);
    }

    // Books the written records of a batch in their cells, and reports the first failure of its
    // placement, writes, booking or conversion.
    static bool book(ViewportSceneBuilder& builder, Batch& batch) {
        for (size_t k = 0; k < batch.written; ++k)
            if (const char* failure = book_staged_record(builder, batch.shapes[k].staged, batch.shapes[k].target))
                return fail_committed(builder, batch, k, failure);
        if (batch.written < batch.placed) return fail_committed(builder, batch, batch.written, staging_write_failed);
        if (batch.place_failure) return fail_committed(builder, batch, batch.placed, batch.place_failure);
        if (batch.report.failed()) return fail_committed(builder, batch, batch.converted, batch.report.message);
        return true;
    }

    bool failed_ = false;
    std::unique_ptr<Batch> open_;
    std::vector<std::unique_ptr<Batch>> spare_;
    bool write_failed_ = false;  // the writer's own: a write failed
    // Writes the placed batches in order on a thread of its own (in `add`, where none could start).
    OrderedWorkers<std::unique_ptr<Batch>> writer_;
    OrderedWorkers<std::unique_ptr<Batch>> pool_;  // last: its workers stop before the batches go
};

void ViewportStagingWorkersDeleter::operator()(ViewportStagingWorkers* workers) const { delete workers; }

void ViewportSceneBuilder::start_staging_workers() {
    const size_t cores = usable_cores();
    if (cores < 2 || staging_workers) return;
    ViewportStagingWorkers* workers = new ViewportStagingWorkers(std::min<size_t>(cores - 1, 7));
    staging_workers.reset(workers);
    if (!workers->running()) staging_workers.reset();
}

bool ViewportSceneBuilder::finish_staging() {
    if (!staging_workers) return true;
    const bool ok = staging_workers->finish(*this);
    staging_workers.reset();
    return ok;
}

bool stage_viewport_geometry(ViewportSceneBuilder& builder, uint64_t cell_index, ViewportSceneBuilder::Shape& shape,
                             uint8_t list_selector) {
    if (builder.staging_workers) return builder.staging_workers->add(builder, cell_index, list_selector, shape);
    // One scratch scene serves every shape, so its arrays keep their storage between shapes.
    if (!builder.staging_scene) builder.staging_scene = std::make_unique<ViewportScene>();
    ViewportSceneBuilder::StagedShape staged;
    builder.staging_record.clear();
    return encode_staged_shape(*builder.error_handler, *builder.staging_scene, cell_index, list_selector, shape,
                               builder.staging_record, staged) &&
           commit_staged_shape(builder, staged, builder.staging_record.data());
}

bool append_staged_geometry(ViewportSceneBuilder& builder, ViewportScene& scene, uint64_t cell,
                            const std::vector<uint8_t>& record) {
    if (record.size() < viewport_staged_header_bytes) return false;
    const uint8_t* in = record.data();
    const uint32_t layer = staging_get_u32(in), datatype = staging_get_u32(in + 4);
    const uint32_t source_type = staging_get_u32(in + 8), implicit = staging_get_u32(in + 12);
    if (source_type > 3 || implicit > 1) return false;
    std::array<int64_t, 4> coordinates{};
    for (int k = 0; k < 4; ++k) coordinates[k] = int64_t(staging_get_u64(in + 16 + 8 * k));
    const ViewportBox box = box_of_coordinates(coordinates);
    const uint64_t first_word = staging_get_u64(in + 48), v = staging_get_u64(in + 56), t = staging_get_u64(in + 64),
                   e = staging_get_u64(in + 72), source_offset = staging_get_u64(in + 80);
    const uint64_t rest = record.size() - viewport_staged_header_bytes;
    if (implicit) {
        if (!valid_rectangle_code(first_word) || v != 4 || t != 2 || e != 4 || rest != 0) return false;
    } else {
        uint64_t needed = 0;
        if (!staging_add_product(needed, 16, first_word) || !staging_add_product(needed, 16, v) ||
            !staging_add_product(needed, 24, t) || !staging_add_product(needed, 16, e) || needed != rest)
            return false;
    }
    const auto layer_entry = builder.layer_index_map.find(uint64_t(layer) | (uint64_t(datatype) << 32));
    if (layer_entry == builder.layer_index_map.end()) return false;

    ViewportGeometry geometry;
    geometry.cell = cell;
    geometry.layer = layer_entry->second;
    geometry.source_type = source_type;
    geometry.bounds = box;
    geometry.reserved = source_offset;
    const uint64_t base = scene.mesh_vertices.size();
    geometry.coordinate_range.first = scene.coordinates.size();
    geometry.ring_range.first = scene.ring_ends.size();
    geometry.mesh_vertex_range.first = base;
    geometry.triangle_range.first = scene.triangles.size();
    geometry.edge_range.first = scene.edges.size();
    if (implicit) {
        const uint64_t code = first_word;
        for (int k = 0; k < 4; ++k) scene.coordinates.push_back(box.corners()[(code >> (2 * k)) & 3]);
        scene.ring_ends.push_back(scene.coordinates.size());
        for (int k = 0; k < 4; ++k) {
            const IntVec2 p = box.corners()[(code >> (8 + 2 * k)) & 3];
            scene.mesh_vertices.push_back({double(p[0]), double(p[1])});
        }
        for (int tr = 0; tr < 2; ++tr)
            scene.triangles.push_back({base + ((code >> (16 + 6 * tr)) & 3), base + ((code >> (18 + 6 * tr)) & 3),
                                       base + ((code >> (20 + 6 * tr)) & 3)});
        for (int k = 0; k < 4; ++k)
            scene.edges.push_back({base + ((code >> (28 + 4 * k)) & 3), base + ((code >> (30 + 4 * k)) & 3)});
        geometry.rectangle_code = code;
        geometry.implicit_rectangle = true;
    } else {
        const uint8_t* p = in + viewport_staged_header_bytes;
        for (uint64_t k = 0; k < first_word; ++k, p += 16)
            scene.coordinates.push_back({int64_t(staging_get_u64(p)), int64_t(staging_get_u64(p + 8))});
        if (first_word != 0) scene.ring_ends.push_back(scene.coordinates.size());
        for (uint64_t k = 0; k < v; ++k, p += 16)
            scene.mesh_vertices.push_back({staging_real(staging_get_u64(p)), staging_real(staging_get_u64(p + 8))});
        for (uint64_t k = 0; k < t; ++k, p += 24)
            scene.triangles.push_back(
                {base + staging_get_u64(p), base + staging_get_u64(p + 8), base + staging_get_u64(p + 16)});
        for (uint64_t k = 0; k < e; ++k, p += 16)
            scene.edges.push_back({base + staging_get_u64(p), base + staging_get_u64(p + 8)});
    }
    geometry.coordinate_range.count = scene.coordinates.size() - geometry.coordinate_range.first;
    geometry.ring_range.count = scene.ring_ends.size() - geometry.ring_range.first;
    geometry.mesh_vertex_range.count = scene.mesh_vertices.size() - base;
    geometry.triangle_range.count = scene.triangles.size() - geometry.triangle_range.first;
    geometry.edge_range.count = scene.edges.size() - geometry.edge_range.first;
    scene.geometry_records.push_back(geometry);
    return true;
}

}  // namespace velt
