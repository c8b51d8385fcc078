#pragma once
// Encoders of the GDSII writer: the state of one export with its 64 KiB output buffer, record
// framing, integer, string, coordinate and real records, transformations, element properties and
// the fracturing of polygons into triangles.
#include <ctime>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "geometry/vector.h"
#include "hierarchy/export_preparation.h"
#include "layout/exact_arithmetic.h"
#include "layout/gdsii_format.h"
#include "layout/layout_export.h"
#include "layout/layout_stream.h"

namespace velt {
class Polygon;
class Properties;
}  // namespace velt

namespace velt::layout {

constexpr uint64_t gdsii_buffer_size = 65536;

// The state of one GDSII export.
struct GdsiiWriterContext : LayoutExportContent {
    OutputStream* stream = nullptr;
    uint64_t fracture_limit = 0;
    ErrorHandler* handler = nullptr;
    std::tm timestamp{};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(gdsii_buffer_size);
    uint64_t buffered = 0;
    std::vector<IntVec2> ring;  // reused by the writer for the snapped outline of each polygon

    // Elements encoded on another thread go, instead of to the stream, to `body`, and the sizes of
    // the pieces they were put in to `pieces` (runs of equal sizes), so that putting them into the
    // file's buffer later flushes it exactly where putting them one by one would have.
    struct Pieces {
        std::vector<std::pair<uint32_t, uint64_t>> runs;  // (piece size, count)
        void add(uint32_t size, uint64_t count) {
            if (!runs.empty() && runs.back().first == size)
                runs.back().second += count;
            else
                runs.emplace_back(size, count);
        }
    };
    std::vector<uint8_t>* body = nullptr;
    Pieces* pieces = nullptr;

    // Copies n bytes into the buffer, first handing the whole buffer to the stream (with the
    // item's context) when it lacks room.
    bool put(const uint8_t* data, uint64_t n, std::string_view context) {
        if (body) {
            const size_t size = body->size();
            body->resize(size + n);
            std::memcpy(body->data() + size, data, n);
            pieces->add(uint32_t(n), 1);
            return true;
        }
        if (gdsii_buffer_size - buffered < n && !flush(context)) return false;
        for (uint64_t i = 0; i < n; ++i) buffer[buffered + i] = data[i];
        buffered += n;
        return true;
    }
    // Puts bytes encoded into a body, piece by piece as they were encoded.
    bool put_pieces(const std::vector<uint8_t>& bytes, const Pieces& encoded);
    // Writes the buffered bytes to the stream.
    bool flush(std::string_view context);
};

// Reports `text` as the export's error; false.
bool gdsii_fail(GdsiiWriterContext& context, std::string_view text);

bool gdsii_write_empty_record(GdsiiWriterContext& context, uint8_t record);
bool gdsii_write_record_header(GdsiiWriterContext& context, uint8_t record, uint8_t data_type,
                               uint64_t payload_length);
bool gdsii_write_int16_record(GdsiiWriterContext& context, uint8_t record, uint16_t value,
                              uint8_t data_type);
bool gdsii_write_int32_record(GdsiiWriterContext& context, uint8_t record, int32_t value);
bool gdsii_write_int16(GdsiiWriterContext& context, uint16_t value, std::string_view item);
bool gdsii_write_int32(GdsiiWriterContext& context, int32_t value, std::string_view item);
// Data type 6, the text padded with one zero byte to even length.
bool gdsii_write_string_record(GdsiiWriterContext& context, uint8_t record, std::string_view text);
// The points in grid steps, in XY records of at most 8,191 points; with `close` the first point
// again at the end.
bool gdsii_write_xy(GdsiiWriterContext& context, const std::vector<IntVec2>& points, bool close);
// A database coordinate in grid steps, rounded to nearest with ties away from zero.
bool gdsii_snap_coordinate(GdsiiWriterContext& context, const ExactInteger& value, int32_t& out);
// A length in database units in grid steps; failures name the item.
bool gdsii_snap_length(GdsiiWriterContext& context, int32_t& out, std::string_view item, double value);
// The 8-byte excess-64 base-16 real nearest to the rational, as a big-endian bit pattern.
bool gdsii_rational_to_real(GdsiiWriterContext& context, const ExactRational& value, uint64_t& out);
bool gdsii_write_real(GdsiiWriterContext& context, const ExactRational& value);
// A record holding the real nearest to the exact binary value of the double.
bool gdsii_write_real_record(GdsiiWriterContext& context, uint8_t record, std::string_view item,
                             double value);
// STRANS, MAG and ANGLE as the placement needs them.
bool gdsii_write_transform(GdsiiWriterContext& context, bool x_reflection, double rotation,
                           double magnification);
// The PROPATTR/PROPVALUE pairs of the "S_GDS_PROPERTY" entries.
bool gdsii_write_properties(GdsiiWriterContext& context, const std::shared_ptr<Properties>& properties);
// LAYER and DATATYPE (or TEXTTYPE) of an element, in four-byte form only above 65,535.
bool gdsii_write_layer_records(GdsiiWriterContext& context, Layer layer, uint8_t type_record);
// A BOUNDARY element of the ring, closed with its first point.
bool gdsii_write_boundary(GdsiiWriterContext& context, const std::vector<IntVec2>& ring, Layer layer,
                          const std::shared_ptr<Properties>& properties);
// One BOUNDARY per triangle of the polygon, using only the polygon's own vertices.
bool gdsii_write_fractured_polygon(GdsiiWriterContext& context, const Polygon& polygon, Layer layer,
                                   const std::shared_ptr<Properties>& properties);

}  // namespace velt::layout
