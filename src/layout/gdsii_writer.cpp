/*
 * Writes prepared components as one GDSII library file. Header and units come first, then each
 * component with its structures, labels and references, then the end record; flushing the buffer
 * and closing the stream come last and put the file in place. Paths the format can hold stay
 * paths, and other structures become polygon outlines. Large components encode their structures on
 * several threads into separate bodies, which are joined in order. Stored coordinates count grid
 * steps and the units give the size of one step, so config.grid must not change during an export.
 */
#include "layout/gdsii_writer.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <deque>
#include <exception>
#include <typeinfo>

#include "core/config.h"
#include "core/parallel.h"
#include "core/units.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/polygon_offset.h"
#include "geometry/primitives.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/gdsii_records.h"

namespace velt::layout {

namespace {

// The 12 values of BGNLIB and BGNSTR: modification and access (or creation and modification)
// time, both the export's one timestamp.
bool write_timestamp_record(GdsiiWriterContext& context, uint8_t record) {
    // tm_mon counts from 0, hence the 1 added to it. Six values of 2 bytes, written twice, make up
    // the 24 bytes announced in the header.
    const std::tm& t = context.timestamp;
    const int values[6] = {t.tm_year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    if (!gdsii_write_record_header(context, record, gdsii::Int16, 24)) return false;
    for (int copy = 0; copy < 2; ++copy)
        for (int value : values)
            if (!gdsii_write_int16(context, uint16_t(value), "GDSII timestamp")) return false;
    return true;
}

// Exterior exceeding the fracture limit (only limits above 4 count).
bool exceeds_limit(const GdsiiWriterContext& context, const Ring& ring) {
    // A limit of 4 or less turns fracturing off. With a limit of 199, a ring of 199 vertices stays
    // whole and one of 200 is fractured; the closing point is not counted.
    return context.fracture_limit > 4 && ring.size() > context.fracture_limit;
}

// A hole-free polygon: fractured above the limit, skipped below 3 points, else one BOUNDARY.
bool write_simple_polygon(GdsiiWriterContext& context, const Polygon& polygon, Layer layer,
                          const std::shared_ptr<Properties>& properties) {
    // A polygon that still has holes also goes to the triangles, as a BOUNDARY holds a single
    // ring.
    if (!polygon.holes.empty() || exceeds_limit(context, polygon.vertices))
        return gdsii_write_fractured_polygon(context, polygon, layer, properties);
    if (polygon.vertices.size() < 3) return true;
    return gdsii_write_boundary(context, polygon.vertices, layer, properties);
}

// The converted outline of a structure, through the polygon writer.
bool write_structure_polygon(GdsiiWriterContext& context, Structure& structure, Layer layer) {
    // The conversion reports through the handler, so its result is used only once the handler
    // shows no failure.
    Polygon polygon = structure.to_polygon(*context.handler);
    if (context.handler->failed()) return false;
    return gdsii_write_polygon(context, polygon, layer);
}

// A polygon through the polygon writer, as its converted outline: the rings snapped to the grid
// with repeated points dropped. A plain hole-free polygon within the fracture limit, by far the
// most common element, is snapped into the context's reused ring and written as one BOUNDARY with
// its own properties, the bytes its converted copy would give.
bool write_polygon_structure(GdsiiWriterContext& context, Polygon& polygon, Layer layer) {
    // The exact type is compared, so an object of a class derived from Polygon is converted
    // through to_polygon instead of having its vertices taken as they are.
    if (typeid(polygon) != typeid(Polygon) || !polygon.holes.empty())
        return write_structure_polygon(context, polygon, layer);
    // The ring keeps its capacity from one polygon to the next, and its content lasts only until
    // the next one. Threads do not share it, since each job encodes with a context of its own.
    Ring& ring = context.ring;
    ring.assign(polygon.vertices.begin(), polygon.vertices.end());
    snap_ring(ring, config.grid);
    remove_repeated_points(ring);
    // The count is taken after snapping and dropping repeats, so the limit applies to the points
    // that would be written. Above it, the work starts again from the original polygon.
    if (exceeds_limit(context, ring)) return write_structure_polygon(context, polygon, layer);
    // A polygon that snapping collapses to fewer than three points is left out without an error.
    if (ring.size() < 3) return true;
    return gdsii_write_boundary(context, ring, layer, polygon.properties);
}

// PATH only when the format holds the path exactly: equal end caps, constant width, no offset
// and plain joins or the joins a PATH is read with (so a loaded path is written back as one).
bool writes_as_path(const GdsiiWriterContext& context, const Structure& structure) {
    // The kind is tested first because the cast below is valid only for a path.
    if (context.paths_to_polygons || structure.kind != PathKind) return false;
    const Path& path = static_cast<const Path&>(structure);
    return path.round_caps[0] == path.round_caps[1] && path.has_constant_width() && !path.has_offset() &&
           path.has_layout_path_joins();
}

bool write_path(GdsiiWriterContext& context, Path& path, Layer layer) {
    std::vector<IntVec2> center;
    path.vertices(center, true, *context.handler, 0.0, 1.0);
    if (context.handler->failed()) return false;
    if (center.empty()) return true;
    // A single point gives a PATH no segment to draw, so the converted outline is written instead.
    if (center.size() == 1) return write_structure_polygon(context, path, layer);

    // Only the first round cap is looked at, since writes_as_path requires both to be equal.
    // Extensions are fractions of the width: 0 at both ends is the flush type 0, 0.5 at both is
    // type 2, whose square caps reach half a width, and any other pair needs type 4 with explicit
    // lengths.
    uint16_t path_type;
    if (path.round_caps[0]) {
        path_type = 1;
    } else if (path.cap_extensions[0] == 0 && path.cap_extensions[1] == 0) {
        path_type = 0;
    } else if (path.cap_extensions[0] == 0.5 && path.cap_extensions[1] == 0.5) {
        path_type = 2;
    } else {
        path_type = 4;
    }
    int32_t width;
    ExactInteger exact_width(path.end_width);
    // In GDSII a negative WIDTH is absolute: the magnification of a placement does not scale it.
    if (!path.scale_profile) exact_width = -exact_width;
    if (!gdsii_snap_coordinate(context, exact_width, width)) return false;
    if (!gdsii_write_empty_record(context, gdsii::PATH) || !gdsii_write_layer_records(context, layer, gdsii::DATATYPE) ||
        !gdsii_write_int16_record(context, gdsii::PATHTYPE, path_type, gdsii::Int16) ||
        !gdsii_write_int32_record(context, gdsii::WIDTH, width))
        return false;
    if (path_type == 4) {
        double magnitude = std::fabs(double(path.end_width));
        int32_t begin, end;
        // An extension of 0.25 on a width of 2000 is 500 database units, or 100 steps on a grid of
        // 5. The && order matters: each length is snapped before the record that holds it is
        // written.
        if (!gdsii_snap_length(context, begin, "GDSII path beginning extension", path.cap_extensions[0] * magnitude) ||
            !gdsii_write_int32_record(context, gdsii::BGNEXTN, begin) ||
            !gdsii_snap_length(context, end, "GDSII path ending extension", path.cap_extensions[1] * magnitude) ||
            !gdsii_write_int32_record(context, gdsii::ENDEXTN, end))
            return false;
    }
    return gdsii_write_xy(context, center, false) && gdsii_write_properties(context, path.properties) &&
           gdsii_write_empty_record(context, gdsii::ENDEL);
}

bool write_label(GdsiiWriterContext& context, const Label& label, Layer layer) {
    // The mask keeps the four bits for vertical and horizontal justification and leaves the font
    // bits at zero.
    return gdsii_write_empty_record(context, gdsii::TEXT) && gdsii_write_layer_records(context, layer, gdsii::TEXTTYPE) &&
           gdsii_write_int16_record(context, gdsii::PRESENTATION, uint16_t(label.anchor & 0xF), gdsii::BitArray) &&
           gdsii_write_transform(context, label.x_reflection, label.rotation, label.scaling) &&
           gdsii_write_xy(context, {label.origin}, false) && gdsii_write_string_record(context, gdsii::STRING, label.text) &&
           gdsii_write_properties(context, label.properties) && gdsii_write_empty_record(context, gdsii::ENDEL);
}

// XY of one or more points given exactly, each coordinate snapped to the grid.
bool write_exact_points(GdsiiWriterContext& context, const std::vector<std::array<ExactInteger, 2>>& points) {
    // Exact integers let an array corner exceed 64 bits before the grid divides it. The points are
    // not split over records, so the list must stay short: callers pass one point for SREF and
    // three for AREF.
    if (!gdsii_write_record_header(context, gdsii::XY, gdsii::Int32, 8 * points.size())) return false;
    for (const auto& p : points) {
        int32_t x, y;
        if (!gdsii_snap_coordinate(context, p[0], x) || !gdsii_write_int32(context, x, "GDSII x coordinate") ||
            !gdsii_snap_coordinate(context, p[1], y) || !gdsii_write_int32(context, y, "GDSII y coordinate"))
            return false;
    }
    return true;
}

bool write_sref(GdsiiWriterContext& context, const Reference& reference, const std::string& target,
                const ExactInteger& x, const ExactInteger& y) {
    return gdsii_write_empty_record(context, gdsii::SREF) && gdsii_write_string_record(context, gdsii::SNAME, target) &&
           gdsii_write_transform(context, reference.x_reflection, reference.rotation, reference.scaling) &&
           write_exact_points(context, {{x, y}}) && gdsii_write_properties(context, reference.properties) &&
           gdsii_write_empty_record(context, gdsii::ENDEL);
}

bool write_reference(GdsiiWriterContext& context, const Reference& reference) {
    // The name is taken from the component that the map gives for the target, not from the target
    // itself. A target that is not in the map, or is mapped to null, fails the export.
    auto found = context.preparation_map->find(reference.component.get());
    if (found == context.preparation_map->end() || !found->second)
        return gdsii_fail(context, "GDSII reference target was not prepared for export");
    const std::string& target = found->second->name;
    const uint32_t columns = reference.repetition.columns, rows = reference.repetition.rows;
    // An empty array has no instances, so it writes nothing and counts as success.
    if (columns == 0 || rows == 0) return true;
    const ExactInteger ox(reference.origin[0]), oy(reference.origin[1]);
    const ExactInteger sx(reference.repetition.spacing[0]), sy(reference.repetition.spacing[1]);
    // The product is formed in 64 bits, because 65536 by 65536 would wrap to 0 in 32.
    if (uint64_t(columns) * rows == 1) return write_sref(context, reference, target, ox, oy);

    double turns = std::round(reference.rotation / 90.0);
    // An AREF is used only for whole quarter turns, where the repetition's x and y steps still
    // line up with the rotated axes. A rotation of -90 gives turns = -1 and a difference of 0.
    if (std::fabs(90.0 * turns - reference.rotation) < 1e-16) {
        // An odd quarter turn swaps the array's axes in the placed cell's frame.
        bool odd = std::fmod(std::fabs(turns), 2.0) == 1.0;
        // Counts and corners swap together. Three columns by two rows at 90 degrees give COLROW 2,
        // 3, with the row corner as second point and the column corner as third, so each count
        // stays with the corner it divides.
        uint32_t first = odd ? rows : columns, second = odd ? columns : rows;
        if (first > 65535 || second > 65535)
            return gdsii_fail(context, "GDSII array reference exceeds 65535 columns or rows");
        // The corners lie one step past the last instance: three columns 1000 apart, starting at
        // 0, end at 3000 although the last cell is at 2000. Dividing the distance by the count
        // gives the step back.
        std::array<ExactInteger, 2> column_corner{ox + columns * sx, oy};
        std::array<ExactInteger, 2> row_corner{ox, oy + rows * sy};
        return gdsii_write_empty_record(context, gdsii::AREF) &&
               gdsii_write_string_record(context, gdsii::SNAME, target) &&
               gdsii_write_transform(context, reference.x_reflection, reference.rotation, reference.scaling) &&
               gdsii_write_record_header(context, gdsii::COLROW, gdsii::Int16, 4) &&
               gdsii_write_int16(context, uint16_t(first), "GDSII array columns") &&
               gdsii_write_int16(context, uint16_t(second), "GDSII array rows") &&
               write_exact_points(context, {{ox, oy}, odd ? row_corner : column_corner,
                                            odd ? column_corner : row_corner}) &&
               gdsii_write_properties(context, reference.properties) &&
               gdsii_write_empty_record(context, gdsii::ENDEL);
    }
    // Other rotations: one placement per instance, row by row.
    for (uint32_t i = 0; i < rows; ++i)
        for (uint32_t j = 0; j < columns; ++j)
            if (!write_sref(context, reference, target, ox + j * sx, oy + i * sy)) return false;
    return true;
}

// The path test comes first; a path that fails it falls through to the last line and is written as
// its converted outline.
bool write_structure(GdsiiWriterContext& context, Structure& structure, Layer layer) {
    if (writes_as_path(context, structure)) return write_path(context, static_cast<Path&>(structure), layer);
    if (structure.kind == PolygonKind) return write_polygon_structure(context, static_cast<Polygon&>(structure), layer);
    return write_structure_polygon(context, structure, layer);
}

// Elements of a component encoded on several threads, a run of structures of one layer each,
// then put into the file in order with what each run reported (its warnings, then its error or
// exception) at its turn: the bytes, their flushes and the reports are those of the writer
// encoding them one by one, which stops at the same element with the same message.
class ParallelElements {
  public:
    static constexpr size_t run_length = 2048;  // structures of one job
    // From 4096 structures in a component, counted over all its layers, write_component takes the
    // threaded way.
    static constexpr size_t least_structures = 2 * run_length;

    ParallelElements(GdsiiWriterContext& context, size_t workers) : context_(context), workers_(workers) {}

    bool write(const Component& component) {
        // A job stays within one layer, so a layer of 5000 structures gives runs of 2048, 2048 and
        // 904. Batches are written as they fill up, and what is left goes out after the loop.
        for (const auto& [layer, structures] : component.structures)
            for (size_t begin = 0; begin < structures.size(); begin += run_length) {
                Job& job = jobs_.emplace_back();
                job.layer = layer;
                // Points into the component, which must not change until the batch has been
                // written.
                job.structures = &structures;
                job.begin = begin;
                job.end = std::min(structures.size(), begin + run_length);
                if (jobs_.size() == jobs_per_batch() && !write_batch()) return false;
            }
        return write_batch();
    }

  private:
    struct Job {
        Layer layer;
        const std::vector<std::shared_ptr<Structure>>* structures = nullptr;
        size_t begin = 0, end = 0;
        std::vector<uint8_t> body;
        GdsiiWriterContext::Pieces pieces;
        ErrorHandler handler;
        std::exception_ptr failure;
    };

    // Bounds the encoded bytes held at once: with 8 workers a batch is 32 jobs, at most 65536
    // structures, and it is put into the file before more jobs are collected.
    size_t jobs_per_batch() const { return 4 * workers_; }

    void encode(Job& job) const {
        // An exception is kept in the job instead of leaving the worker's function; write_batch
        // throws it again on the calling thread.
        try {
            // The export's content and settings, with the job's own output and report.
            GdsiiWriterContext local;
            static_cast<LayoutExportContent&>(local) = context_;
            local.fracture_limit = context_.fracture_limit;
            local.timestamp = context_.timestamp;
            local.handler = &job.handler;
            // With a body set, put appends there and does not touch the stream, which stays null
            // in this context.
            local.body = &job.body;
            local.pieces = &job.pieces;
            for (size_t i = job.begin; i < job.end; ++i)
                if (!write_structure(local, *(*job.structures)[i], job.layer)) return;
        } catch (...) {
            job.failure = std::current_exception();
        }
    }

    bool write_batch() {
        // The shared counter gives each index to one thread, so a job needs no lock. The deque
        // must keep its size while the threads run.
        std::atomic<size_t> next{0};
        run_in_parallel(std::min(workers_, jobs_.size()), [&] {
            for (size_t i = next++; i < jobs_.size(); i = next++) encode(jobs_[i]);
        });
        ErrorHandler& error = *context_.handler;
        // The first job that failed ends the loop. Later jobs may be encoded already, but their
        // bytes, warnings and errors are dropped.
        for (Job& job : jobs_) {
            for (std::string& warning : job.handler.warnings) error.warning(std::move(warning));
            // A failed run's bytes up to its failure are put first, as the one-by-one writer
            // would have put them, then its report.
            if (!context_.put_pieces(job.body, job.pieces)) return false;
            if (job.failure) {
                // Copied first, since clearing the deque destroys the job that holds it.
                std::exception_ptr failure = job.failure;
                jobs_.clear();
                std::rethrow_exception(failure);
            }
            if (job.handler.failed()) {
                error.error(std::move(job.handler.message));
                return false;
            }
        }
        jobs_.clear();
        return true;
    }

    GdsiiWriterContext& context_;
    const size_t workers_;
    std::deque<Job> jobs_;
};

bool write_component(GdsiiWriterContext& context, Component& component) {
    if (!write_timestamp_record(context, gdsii::BGNSTR) ||
        !gdsii_write_string_record(context, gdsii::STRNAME, component.name))
        return false;
    size_t count = 0;
    for (const auto& entry : component.structures) count += entry.second.size();
    // On one core, or with fewer structures, the plain loop encodes straight into the context. At
    // most 8 workers are used, however many cores there are.
    const size_t cores = cores_for_call();
    if (cores > 1 && count >= ParallelElements::least_structures) {
        ParallelElements elements(context, std::min<size_t>(cores, 8));
        if (!elements.write(component)) return false;
    } else {
        for (const auto& [layer, structures] : component.structures)
            for (const std::shared_ptr<Structure>& structure : structures)
                if (!write_structure(context, *structure, layer)) return false;
    }
    for (const auto& [layer, labels] : component.labels)
        for (const std::shared_ptr<Label>& label : labels)
            if (!write_label(context, *label, layer)) return false;
    for (const std::shared_ptr<Reference>& reference : component.references)
        if (!write_reference(context, *reference)) return false;
    return gdsii_write_empty_record(context, gdsii::ENDSTR);
}

// The size of one grid step as a rational of the given power of ten.
bool write_unit(GdsiiWriterContext& context, const ExactInteger& per, const char* item) {
    ExactRational unit;
    // A grid of 5 with 1000 units per user unit gives 5/1000, so a coordinate stored as 200 stands
    // for 1 user unit.
    return make_rational(ExactInteger(config.grid.load()), per, unit, *context.handler, item) &&
           gdsii_write_real(context, unit);
}

}  // namespace

bool gdsii_write_polygon(GdsiiWriterContext& context, const Polygon& polygon, Layer layer) {
    if (polygon.holes.empty()) return write_simple_polygon(context, polygon, layer, polygon.properties);
    // merge_polygons takes a range, so the polygon goes in as a list of one. The pieces that come
    // back are written with the properties of the original.
    std::vector<Polygon> single{polygon};
    std::vector<Polygon> merged = merge_polygons(single.begin(), single.end(), *context.handler);
    if (context.handler->failed()) return false;
    // An empty result is an error, as the polygon would otherwise be missing from the file without
    // a word.
    if (merged.empty()) return gdsii_fail(context, "Unable to remove polygon holes for GDSII export");
    for (const Polygon& piece : merged)
        if (!write_simple_polygon(context, piece, layer, polygon.properties)) return false;
    return true;
}

bool write_gdsii(const std::string& file_name, const std::vector<std::shared_ptr<Component>>& components,
                 const ExportMap& preparation_map, bool paths_to_polygons, uint64_t fracture_limit,
                 const std::string& library_name, ErrorHandler& error) {
    FileOutputStream stream(file_name, error);
    if (!stream.is_open()) return false;
    GdsiiWriterContext context;
    context.stream = &stream;
    context.components = &components;
    context.preparation_map = &preparation_map;
    context.paths_to_polygons = paths_to_polygons;
    context.fracture_limit = fracture_limit;
    context.handler = &error;
    std::time_t now = std::time(nullptr);
    // When the local time cannot be determined, the export goes on with a zeroed timestamp.
    if (!::localtime_r(&now, &context.timestamp)) {
        context.timestamp = std::tm{};
        context.timestamp.tm_mon = 0;
    }

    bool ok = gdsii_write_int16_record(context, gdsii::HEADER, 600, gdsii::Int16) &&
              write_timestamp_record(context, gdsii::BGNLIB) &&
              gdsii_write_string_record(context, gdsii::LIBNAME, library_name) &&
              gdsii_write_record_header(context, gdsii::UNITS, gdsii::Real8, 16) &&
              write_unit(context, database_units_per_user_unit, "GDSII user unit") &&
              write_unit(context, database_units_per_metre, "GDSII database unit");
    // The first component that fails ends the loop, and ok then skips the end record, the flush
    // and the close.
    for (size_t i = 0; ok && i < components.size(); ++i) ok = write_component(context, *components[i]);
    // The last bytes are still in the buffer, so the flush has to come before the stream is
    // closed.
    ok = ok && gdsii_write_empty_record(context, gdsii::ENDLIB) && context.flush("GDSII library");
    // Closing moves the file into place; after a failure the stream's destructor drops it.
    return ok && stream.close(error);
}

bool write_gdsii_file(const std::string& file_name, const std::vector<Component*>& components,
                      bool paths_to_polygons, uint64_t fracture_limit, const std::string& library_name,
                      const PreExportFunction& pre_export, ErrorHandler& error) {
    // The export refers to both without copying them, so they must live until write_gdsii returns.
    std::vector<std::shared_ptr<Component>> prepared;
    ExportMap map;
    if (!prepare_export_components(components, prepared, map, pre_export, error)) return false;
    return write_gdsii(file_name, prepared, map, paths_to_polygons, fracture_limit, library_name, error);
}

}  // namespace velt::layout
