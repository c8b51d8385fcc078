#pragma once
// Encodings of the OASIS writer and the state of one export: integers with flag bits, b-strings,
// name tables, reals (with an exact conversion to IEEE bits), g-deltas, point lists, PROPERTY
// records, grid snapping and the compression of a cell body.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/error_handler.h"
#include "base/properties.h"
#include "core/layer.h"
#include "geometry/vector.h"
#include "hierarchy/export_preparation.h"
#include "layout/layout_export.h"

namespace velt {
class Component;
}

namespace velt::layout {

class OutputStream;

using OasInteger = boost::multiprecision::cpp_int;

// Largest b-string the writer emits.
inline constexpr uint64_t oasis_bstring_bound = 67108864;
// Vertices of one POLYGON or PATH point list, and instances of one PLACEMENT repetition.
inline constexpr uint64_t oasis_vertex_bound = 16777216;
inline constexpr uint64_t oasis_instance_bound = 16777216;
// Uncompressed plus compressed bytes of every CBLOCK of one export.
inline constexpr uint64_t oasis_cblock_work_bound = 536870912;
// Output taken from the compressor at a time.
inline constexpr size_t oasis_deflate_chunk = 65536;

// Where the standard property names of a bag are left out.
enum class OasPropertyScope { File, Cell, Element };

// The state of one OASIS export.
struct OasWriterContext : LayoutExportContent {
    OutputStream* stream = nullptr;
    uint8_t compression_level = 9;
    std::shared_ptr<Properties> library_properties;
    ErrorHandler* handler = nullptr;

    // Modal variables of the current cell; each is unset until a record writes it.
    bool layer_set = false;
    bool datatype_set = false;
    uint32_t layer = 0;
    uint32_t datatype = 0;
    bool textlayer_set = false;
    bool texttype_set = false;
    bool text_string_set = false;
    uint32_t textlayer = 0;
    uint32_t texttype = 0;
    uint64_t text_string = 0;
    bool placement_cell_set = false;
    uint64_t placement_cell = 0;

    std::unordered_map<const Component*, uint64_t> cell_index;
    // Byte-wise ordered string tables with their reference numbers.
    std::map<std::string, uint64_t> textstrings;
    std::map<std::string, uint64_t> propnames;
    std::map<std::string, uint64_t> propstrings;
    // CELLNAME, TEXTSTRING, PROPNAME, PROPSTRING, LAYERNAME, XNAME; 0 until written.
    uint64_t table_offsets[6] = {0, 0, 0, 0, 0, 0};
    uint64_t cblock_work_total = 0;

    // Reused by the shape writers for each shape's snapped outline and its offsets, so that they
    // keep their room from shape to shape.
    std::vector<IntVec2> ring;
    std::vector<IntVec2> offsets;

    void reset_modal();
};

// One byte (a record's info byte, a type byte) under `name`.
bool oasis_write_byte(OutputStream& stream, uint8_t byte, ErrorHandler& error, std::string_view name);
bool oasis_write_flagged_unsigned(OutputStream& stream, uint64_t value, unsigned flag_bits, uint64_t flag,
                                  ErrorHandler& error, std::string_view name);
bool oasis_write_unsigned(OutputStream& stream, uint64_t value, ErrorHandler& error, std::string_view name);
bool oasis_write_signed(OutputStream& stream, int64_t value, ErrorHandler& error, std::string_view name);
// Signed x under `name` + " x", then signed y under `name` + " y".
bool oasis_write_xy(OasWriterContext& context, OutputStream& stream, int64_t x, int64_t y, std::string_view name);
// The layer when bit 0 of `info` is set, the datatype when bit 1 is set.
bool oasis_write_layer_datatype(OasWriterContext& context, OutputStream& stream, uint8_t info, const Layer& key);
bool oasis_write_bstring(OasWriterContext& context, OutputStream& stream, const std::string& bytes,
                         std::string_view name);
// One record per entry in string order (record id, string, reference number) into the file
// stream; `offset` receives the position of the first record (left at 0 for an empty table).
bool oasis_write_name_table(OasWriterContext& context, const std::map<std::string, uint64_t>& table,
                            uint64_t record_id, uint64_t& offset, std::string_view table_name);
// Names (cell and property names): not empty, bytes 0x21 to 0x7E.
bool oasis_check_nstring(ErrorHandler& error, const std::string& text, std::string_view name);
// Label texts: bytes 0x20 to 0x7E, possibly empty.
bool oasis_check_astring(ErrorHandler& error, const std::string& text, std::string_view name);

// A database coordinate to the nearest grid step, halves away from zero.
bool oasis_snap_coordinate(ErrorHandler& error, int64_t value, int64_t& out);
// A length in database units to grid steps through a long double quotient.
bool oasis_snap_length(ErrorHandler& error, int64_t& out, std::string_view name, double value);

// OASIS direction (0 E, 1 N, 2 W, 3 S, 4 NE, 5 NW, 6 SW, 7 SE) and magnitude of a delta.
bool oasis_delta_direction(__int128 dx, __int128 dy, bool octangular, unsigned& direction, uint64_t& magnitude,
                           ErrorHandler& error, uint64_t position, std::string_view name);
bool oasis_write_g_delta(OutputStream& stream, __int128 dx, __int128 dy, ErrorHandler& error);
// Each vertex minus the first one.
bool oasis_point_offsets(OasWriterContext& context, const std::vector<IntVec2>& vertices,
                         std::vector<IntVec2>& offsets);
// A type-4 point list (g-deltas between consecutive offsets); a polygon's repeated closing
// vertex is written once and its closing edge is implied.
bool oasis_write_point_list(OutputStream& stream, const std::vector<IntVec2>& offsets, bool is_polygon,
                            ErrorHandler& error, uint64_t vertex_bound);

// The IEEE bits of p / q with the given exponent and fraction widths, when exact.
bool oasis_rational_to_ieee(const OasInteger& numerator, const OasInteger& denominator, unsigned exponent_bits,
                            unsigned fraction_bits, uint64_t& bits, ErrorHandler& error, uint64_t position);
// An OASIS real of type 0 to 7 holding exactly p / q.
bool oasis_write_real(OutputStream& stream, const OasInteger& numerator, const OasInteger& denominator,
                      unsigned real_type, ErrorHandler& error);
// A finite double as a type-7 real (negative zero as positive zero).
bool oasis_write_double(OasWriterContext& context, OutputStream& stream, std::string_view name, double value);

// One PROPERTY record naming `name` by reference, with its values.
bool oasis_write_property(OasWriterContext& context, OutputStream& stream, std::string_view name,
                          const std::vector<PropertyScalar>& values);
// The PROPERTY records of a bag (null: none), names sorted byte-wise, less the names the scope
// leaves out.
bool oasis_write_properties(OasWriterContext& context, OutputStream& stream, const Properties* properties,
                            OasPropertyScope scope);
// True when the scope leaves the standard property name out.
bool oasis_scope_excludes(OasPropertyScope scope, std::string_view name);

// Raw DEFLATE of a cell body at the context's compression level.
bool oasis_deflate_cblock(OasWriterContext& context, const std::vector<uint8_t>& body,
                          std::vector<uint8_t>& compressed);

}  // namespace velt::layout
