#pragma once
// Encoders of the GDSII writer: the state of one export with its 64 KiB output buffer, record
// framing, integer, string, coordinate and real records, transformations, element properties and
// the fracturing of polygons into triangles.
#include <ctime>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "geometry/vector.h"
#include "hierarchy/export_preparation.h"
#include "layout/exact_arithmetic.h"
#include "layout/layout_stream.h"

namespace velt {
class Polygon;
class Properties;
}  // namespace velt

namespace velt::layout {

// Record types written by the GDSII writer.
enum GdsiiRecordType : uint8_t {
    GdsiiHeader = 0x00,
    GdsiiBgnLib = 0x01,
    GdsiiLibName = 0x02,
    GdsiiUnits = 0x03,
    GdsiiEndLib = 0x04,
    GdsiiBgnStr = 0x05,
    GdsiiStrName = 0x06,
    GdsiiEndStr = 0x07,
    GdsiiBoundary = 0x08,
    GdsiiPath = 0x09,
    GdsiiSref = 0x0A,
    GdsiiAref = 0x0B,
    GdsiiText = 0x0C,
    GdsiiLayer = 0x0D,
    GdsiiDatatype = 0x0E,
    GdsiiWidth = 0x0F,
    GdsiiXy = 0x10,
    GdsiiEndEl = 0x11,
    GdsiiSname = 0x12,
    GdsiiColRow = 0x13,
    GdsiiTextType = 0x16,
    GdsiiPresentation = 0x17,
    GdsiiString = 0x19,
    GdsiiStrans = 0x1A,
    GdsiiMag = 0x1B,
    GdsiiAngle = 0x1C,
    GdsiiPathType = 0x21,
    GdsiiPropAttr = 0x2B,
    GdsiiPropValue = 0x2C,
    GdsiiBgnExtn = 0x30,
    GdsiiEndExtn = 0x31,
};

// Data types of the record payloads.
enum GdsiiDataType : uint8_t {
    GdsiiNoData = 0,
    GdsiiBitArray = 1,
    GdsiiInt16 = 2,
    GdsiiInt32 = 3,
    GdsiiReal8 = 5,
    GdsiiAscii = 6,
};

constexpr uint64_t gdsii_buffer_size = 65536;

// The state of one GDSII export.
struct GdsiiWriterContext {
    OutputStream* stream = nullptr;
    const std::vector<std::shared_ptr<Component>>* components = nullptr;
    const ExportMap* preparation_map = nullptr;
    bool paths_to_polygons = true;
    uint64_t fracture_limit = 0;
    ErrorHandler* handler = nullptr;
    std::tm timestamp{};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(gdsii_buffer_size);
    uint64_t buffered = 0;

    // Copies n bytes into the buffer, first handing the whole buffer to the stream (with the
    // item's context) when it lacks room.
    bool put(const uint8_t* data, uint64_t n, std::string_view context) {
        if (gdsii_buffer_size - buffered < n && !flush(context)) return false;
        for (uint64_t i = 0; i < n; ++i) buffer[buffered + i] = data[i];
        buffered += n;
        return true;
    }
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
