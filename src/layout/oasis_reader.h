#pragma once
// The OASIS reader: one file of the compact layout format read strictly into an event sink.
// Every defect stops the read with one error naming the file, the record, its id and its byte;
// names may be used before their name records, and properties attach to the record before them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "base/properties.h"
#include "layout/exact_arithmetic.h"
#include "layout/layout_events.h"
#include "layout/layout_stream.h"
#include "layout/oas_physical_input.h"

namespace velt::layout {

using OasInt128 = __int128;

// Where a record stands: its id, the file offset of its first byte (or of the enclosing CBLOCK),
// and inside a CBLOCK its offset in the decompressed data (the place the reader names elements by).
using OasRecordContext = detail::ElementPlace;

// A delta of the format: each component carries a full 64-bit magnitude and a sign.
struct OasDelta {
    OasInt128 x = 0;
    OasInt128 y = 0;
};

// Fixed bounds of the reader.
namespace oas_bounds {
constexpr uint64_t integer_bytes = 1024;
constexpr uint64_t string_bytes = 67108864;
constexpr uint64_t all_string_bytes = 536870912;
constexpr uint64_t end_padding = 255;
constexpr uint64_t table_entries = 16777216;
constexpr uint64_t points = 16777216;
constexpr uint64_t repetition_dimension = 16777214;
constexpr uint64_t repetition_elements = 16777216;
constexpr uint64_t path_points = 16777216;
constexpr uint64_t properties = 16777216;
constexpr uint64_t property_values = 16777216;
constexpr uint64_t cblock_bytes = 536870912;
}  // namespace oas_bounds

// An integer at `bytes` whose first byte gives its bits above the low `dropped` ones, when the
// `available` bytes hold it whole in at most 9 bytes: those carry at most 63 bits, so nothing can
// overflow or reach the encoding bound and the byte-wise decoder would report nothing either.
// Its length, or 0 when it is not held so.
// Bytes are decoded as they are scanned: most integers end in their first or second byte.
inline uint64_t decode_short_integer(const uint8_t* bytes, uint64_t available, unsigned dropped, uint64_t& value) {
    if (available == 0) return 0;
    uint64_t result = uint64_t(bytes[0] & 0x7F) >> dropped;
    if (!(bytes[0] & 0x80)) {
        value = result;
        return 1;
    }
    const uint64_t limit = available < 9 ? available : 9;
    unsigned shift = 7 - dropped;
    for (uint64_t k = 1; k < limit; ++k, shift += 7) {
        result |= uint64_t(bytes[k] & 0x7F) << shift;
        if (!(bytes[k] & 0x80)) {
            value = result;
            return k + 1;
        }
    }
    return 0;
}

// The integers of one record decoded in sequence from the bytes the source's window holds, each
// held whole as decode_short_integer takes it; `held` turns false at the first that is not. Nothing
// is consumed here: the caller takes `used` bytes once every field is known to be good.
struct WindowFields {
    // `available` is set by the window's call in the constructor: it is declared first.
    uint64_t available = 0;
    const uint8_t* bytes = nullptr;
    uint64_t used = 0;
    bool held = true;

    explicit WindowFields(const InputStream& stream) : bytes(stream.window(available)) {}

    uint64_t take(unsigned dropped, uint8_t& first) {
        uint64_t value = 0;
        const uint64_t length = held ? decode_short_integer(bytes + used, available - used, dropped, value) : 0;
        if (length == 0) {
            held = false;
            return 0;
        }
        first = bytes[used];
        used += length;
        return value;
    }
    uint64_t take_unsigned() {
        uint8_t first = 0;
        return take(0, first);
    }
    int64_t take_signed() {
        uint8_t first = 0;
        const uint64_t magnitude = take(1, first);
        return (first & 1) ? -int64_t(magnitude) : int64_t(magnitude);
    }
    // The coordinates asked for, taken as they are (absolute) or added to x and y; false when a
    // sum leaves the 64-bit range.
    bool take_xy(bool take_x, bool take_y, bool absolute, int64_t& x, int64_t& y) {
        bool sums_fit = true;
        for (int axis = 0; axis < 2; ++axis) {
            if (!(axis == 0 ? take_x : take_y)) continue;
            const int64_t value = take_signed();
            int64_t& target = axis == 0 ? x : y;
            if (absolute)
                target = value;
            else
                sums_fit &= !__builtin_add_overflow(target, value, &target);
        }
        return sums_fit;
    }
};

// Primitive decoders. Each returns false after one report into the handler.
bool read_integer_with_info(InputStream& stream, unsigned info_bits, uint32_t& info, uint64_t& value,
                            ErrorHandler& error, std::string_view item);
// The bytes of an integer after its first byte (already taken, at `start`), from bit `shift` on.
bool read_integer_continuation(InputStream& stream, uint8_t first, uint64_t start, uint64_t& value,
                               ErrorHandler& error, std::string_view item, unsigned shift = 7);
bool read_unsigned(InputStream& stream, uint64_t& value, ErrorHandler& error, std::string_view item);
bool read_signed(InputStream& stream, int64_t& value, ErrorHandler& error, std::string_view item);
bool read_one_delta(InputStream& stream, int64_t& value, ErrorHandler& error);
bool read_two_delta(InputStream& stream, OasDelta& delta, ErrorHandler& error);
bool read_three_delta(InputStream& stream, OasDelta& delta, ErrorHandler& error);
bool read_g_delta(InputStream& stream, OasDelta& delta, ErrorHandler& error);
// `count` general deltas after the one point of `points`, each added to the point before it (with
// `cumulative`, their running sums are), decoded in place when the source's window holds them all
// and every value and sum stays within 64 bits: then the same points as the byte-wise reads. False,
// with nothing consumed and `points` as it was, otherwise.
bool read_g_deltas_in_place(InputStream& stream, uint64_t count, bool cumulative, detail::PointList& points);
bool direction_delta(uint32_t direction, uint64_t magnitude, OasDelta& delta, ErrorHandler& error,
                     uint64_t position, std::string_view item);
bool read_length_prefixed(InputStream& stream, std::string& bytes, uint64_t bound, ErrorHandler& error,
                          std::string_view item);
bool read_real(InputStream& stream, ExactRational& value, ErrorHandler& error);
// The texts of one reader of an OASIS real: the items its parts are read under, the item of the
// value made from them, and the reports of a zero denominator. The real of a record reports those
// at the real's first byte under `rational`; a property value's real reports them as they are.
struct OasRealTexts {
    std::string_view integer;
    std::string_view reciprocal;
    std::string_view numerator;
    std::string_view denominator;
    std::string_view single_float;
    std::string_view double_float;
    std::string_view rational;
    std::string_view zero_reciprocal;
    std::string_view zero_ratio;
    bool zero_at_position;
};
// The value of a real whose type (at most 7) is read: an integer, reciprocal or ratio, or the IEEE
// bits of a float or double. `position` is where a float's conversion reports, and where a zero
// denominator does with `zero_at_position`.
bool read_real_of_type(InputStream& stream, uint64_t type, ExactRational& value, ErrorHandler& error,
                       const OasRealTexts& texts, uint64_t position);
bool ieee_to_rational(uint64_t bits, unsigned exponent_width, unsigned fraction_width, ExactRational& value,
                      ErrorHandler& error, uint64_t position);
void report_undefined_modal(ErrorHandler& error, std::string_view variable);
// "label: NAME record ID at byte P[ (CBLOCK at byte C, decompressed byte D)]: message".
void report_record_error(ErrorHandler& error, const std::string& label, const OasRecordContext& context,
                         std::string_view message);
// The record's name for its id ("UNKNOWN" above 34).
const char* oas_record_name(uint64_t record_id);


// The absolute points of a point list read from `start`; polygon lists get their implied vertex
// and closing tests.
bool read_point_list(InputStream& stream, detail::Point start, bool polygon, detail::PointList& points,
                     ErrorHandler& error, uint64_t bound);
bool add_point_delta(const detail::Point& point, const OasDelta& delta, detail::Point& out, ErrorHandler& error,
                     uint64_t list_position);

// Appends every value of source under the same names after target's own; a null target becomes
// a new bag first.
void merge_properties(std::shared_ptr<Properties>& target, const std::shared_ptr<Properties>& source);

// The names of one kind, filled by name records, with placeholders for numbers used before
// their record.
struct OasNameTable {
    enum Mode : uint32_t { Unset = 0, Implicit = 1, Explicit = 2 };

    std::string table_name;
    bool unique_values = false;
    uint32_t mode = Unset;
    uint64_t entry_count = 0;
    std::unordered_map<uint64_t, std::string> names;
    std::unordered_map<std::string, uint64_t> values;
    std::unordered_map<uint64_t, std::string> placeholders;

    bool insert(bool implicit, uint64_t number, const std::string& name,
                std::unordered_map<std::string, std::string>& placeholder_map, ErrorHandler& error);
    std::string name_or_placeholder(uint64_t number, uint64_t& placeholder_counter);
    bool check_references(ErrorHandler& error) const;
};

// The modal variables of the format.
struct OasModalState {
    bool xy_defined = false;
    bool xy_absolute = true;
    int64_t placement_x = 0, placement_y = 0;
    int64_t text_x = 0, text_y = 0;
    int64_t geometry_x = 0, geometry_y = 0;
    bool has_placement_cell = false;
    std::string placement_cell;
    bool has_text_string = false;
    std::string text_string;
    bool has_layer = false, has_datatype = false;
    uint32_t layer = 0, datatype = 0;
    bool has_textlayer = false, has_texttype = false;
    uint32_t textlayer = 0, texttype = 0;
    bool has_geometry_w = false, has_geometry_h = false;
    uint64_t geometry_w = 0, geometry_h = 0;
    bool has_polygon_points = false, has_path_points = false;
    detail::PointList polygon_points, path_points;
    bool has_path_halfwidth = false;
    uint64_t path_halfwidth = 0;
    bool has_start_extension = false, has_end_extension = false;
    int64_t start_extension = 0, end_extension = 0;
    bool has_ctrapezoid_type = false;
    uint32_t ctrapezoid_type = 0;
    bool has_circle_radius = false;
    uint64_t circle_radius = 0;
    bool has_repetition = false;
    detail::Repetition repetition;
    bool has_last_property_name = false;
    std::string last_property_name;
    bool has_last_value_list = false;
    PropertyList last_value_list;
};

class CompactVeltBuilder;
class OasCellReading;

// Told of every pending event just before it is sent, with the record that made it.
class OasFlushObserver {
  public:
    virtual ~OasFlushObserver() = default;
    virtual void flushing(const OasRecordContext& context) = 0;
};

// The cells of a file of this many bytes or more are read ahead on threads where they come as a
// CELL record followed by compressed blocks; smaller files are read on one thread. Tests lower it.
extern uint64_t oasis_cells_on_threads_from;
// A cell whose compressed blocks hold more bytes than this is copied only that far (the rest is
// read here in order): the copies of cells read ahead stay bounded on a file of huge cells. Tests
// lower it.
extern uint64_t oasis_cell_copy_bound;

class OasReader {
  public:
    using Action = std::function<bool(std::shared_ptr<Properties>)>;

    OasReader(InputStream& source, std::string label, std::shared_ptr<Properties>& library_properties,
              detail::EventSink& sink, ErrorHandler& error);
    ~OasReader();

    // Reads the whole file; false after an error in the handler. Called once.
    bool parse_start();

    // Record parsers, entered after the record id.
    bool parse_name(InputStream& stream, const OasRecordContext& context);
    bool oasis_property(InputStream& stream, const OasRecordContext& context);
    bool parse_cblock(InputStream& stream, const OasRecordContext& context);
    // The header of a CBLOCK, its bounds checked and its bytes counted.
    bool read_cblock_header(InputStream& stream, const OasRecordContext& context, uint64_t& uncompressed,
                            uint64_t& compressed);
    bool parse_end(InputStream& stream, const OasRecordContext& context);
    bool parse_xy_mode(const OasRecordContext& context);
    bool parse_cell(InputStream& stream, const OasRecordContext& context);
    bool parse_text(InputStream& stream, const OasRecordContext& context);
    bool parse_placement(InputStream& stream, const OasRecordContext& context);
    bool parse_rectangle(InputStream& stream, const OasRecordContext& context);
    bool parse_polygon(InputStream& stream, const OasRecordContext& context);
    bool parse_path(InputStream& stream, const OasRecordContext& context);
    bool parse_trapezoid(InputStream& stream, const OasRecordContext& context);
    bool parse_ctrapezoid(InputStream& stream, const OasRecordContext& context);
    bool parse_circle(InputStream& stream, const OasRecordContext& context);

    bool read_uint32(InputStream& stream, uint32_t& value, std::string_view item);
    bool read_string(InputStream& stream, char kind, std::string& value, std::string_view item);
    // Re-reports the handler's message (or "invalid record") against the record's context.
    bool fail_record(const OasRecordContext& context);
    bool read_table_offsets(InputStream& stream);
    bool skip_layer_interval(InputStream& stream);
    bool flush_pending();
    bool defer_record(const OasRecordContext& context, Action action);
    void reset_modal(bool xy_defined);
    bool read_xy(InputStream& stream, uint32_t info, uint32_t x_bit, uint32_t y_bit, int64_t& x, int64_t& y);
    bool translate_point_list(const detail::PointList& points, int64_t dx, int64_t dy, detail::PointList& out);
    bool read_repetition(InputStream& stream, detail::Repetition& repetition);
    std::string property_string_placeholder(const std::string& text);

    // Lets the cells of a large file be read on threads: `builder`, the sink, measures what the
    // load may create by the input's position, which reading ahead moves.
    void read_cells_on_threads(CompactVeltBuilder* builder) { cell_builder_ = builder; }
    CompactVeltBuilder* cells_builder() const { return cell_builder_; }
    // Lets the cells of a large file be read on threads into any sink: a worker decodes a cell
    // into a list of its events, which are sent to the sink here in file order.
    void send_cells_read_on_threads() { send_cells_ = true; }
    bool reads_cells_ahead() const { return cell_builder_ || send_cells_; }

    bool end_seen() const { return end_seen_; }
    const std::string& label() const { return label_; }
    ErrorHandler& handler() { return error_; }
    OasPhysicalInput& physical() { return input_; }

  private:
    friend bool read_oasis_records(OasReader& reader, InputStream& stream, bool in_cblock, uint64_t cblock_position);
    friend class OasCellReading;
    friend bool read_cells_ahead(OasReader& reader, InputStream& stream, const OasRecordContext& cell,
                                 bool& handled);

    struct CellEntry {
        uint64_t cell = 0;
        std::string name;
        std::shared_ptr<Properties> properties;
        uint64_t sequence = 0;
    };
    struct CellnameEntry {
        std::string name;
        std::shared_ptr<Properties> properties;
        uint64_t sequence = 0;
    };
    struct Registered {
        std::shared_ptr<Properties> properties;
        std::vector<std::pair<std::string, PropertyValue>> entries;
    };
    struct PropstringUse {
        uint64_t reference = 0;
        uint8_t type = 0;
    };

    // One property value of a PROPERTY record.
    bool read_property_value(InputStream& stream, const OasRecordContext& context, PropertyValue& value,
                             bool& record_error);
    // The element frame: outside-a-cell refusal and the info byte.
    bool element_start(InputStream& stream, const OasRecordContext& context, const char* name, uint8_t& info);
    bool require(bool defined, const char* variable, const OasRecordContext& context);
    bool read_layer_datatype(InputStream& stream, uint8_t info);
    // A RECTANGLE without a repetition whose fields the source's window holds whole, read from it
    // at once into the modal variables and the shape's points. False, with nothing consumed or
    // changed, where the field-by-field read is needed (a field not held so, or anything it would
    // report).
    bool rectangle_in_window(InputStream& stream, uint8_t info);
    bool element_repetition(InputStream& stream, uint8_t info, uint32_t bit, detail::Repetition& repetition);
    // The polygon event of a shape record made pending. The points are taken by swapping buffers
    // with the pending event's (the caller's list is left with the previous points).
    bool defer_polygon(const OasRecordContext& context, bool is_rectangle, detail::PointList& points,
                       detail::Repetition&& repetition);
    // What a path's event holds besides the values of every shape.
    struct PendingPath {
        uint64_t width = 0;
        uint32_t type = 0;
        int64_t start = 0, end = 0;
    };
    // What the pending event is: an action, or a shape event sent from the values held for it.
    enum class PendingKind : uint8_t { Action, Polygon, Path };
    // Makes the record at `context` the pending one, of the kind given, its properties still to come.
    void mark_pending(const OasRecordContext& context, PendingKind kind);
    // Makes a shape's event pending from the values every shape holds, taken as defer_polygon takes
    // them; false where the event pending before it fails.
    bool hold_shape(const OasRecordContext& context, detail::PointList& points, detail::Repetition&& repetition,
                    PendingKind kind);
    // The path event of a PATH record made pending, its points taken as defer_polygon takes them.
    bool defer_path(const OasRecordContext& context, detail::PointList& points, detail::Repetition&& repetition,
                    const PendingPath& path);
    bool narrow_vertices(const std::vector<std::pair<OasInt128, OasInt128>>& vertices, const char* x_item,
                         const char* y_item, detail::PointList& points);
    std::string resolve(const std::string& text) const;
    bool end_of_file();

    OasPhysicalInput input_;
    std::string label_;
    std::shared_ptr<Properties>& library_properties_;
    detail::EventSink& sink_;
    ErrorHandler& error_;
    ExactRational scale_;
    OasModalState modal_;

    bool pending_ = false;
    OasRecordContext pending_context_;
    std::shared_ptr<Properties> pending_properties_;
    uint64_t pending_registration_ = 0;
    Action pending_action_;
    // The polygon or path event of the pending shape record, held here so that making it pending
    // takes no allocation and no action (flush_pending sends it by its kind), and the list the
    // shape records build their points in; the two swap, and keep their room.
    detail::PointList pending_points_;
    detail::PointList shape_points_;
    detail::Repetition pending_repetition_;
    uint64_t pending_cell_ = 0;
    detail::Layer pending_layer_;
    bool pending_rectangle_ = false;
    PendingPath pending_path_;
    PendingKind pending_kind_ = PendingKind::Action;
    uint64_t pending_position_ = 0;

    OasRecordContext end_context_;
    OasNameTable cellnames_, textstrings_, propnames_, propstrings_, xnames_;
    std::unordered_map<std::string, std::string> placeholder_map_;
    std::unordered_map<std::string, std::string> property_strings_;
    std::vector<CellEntry> cells_;
    std::vector<CellnameEntry> cellname_records_;
    std::vector<Registered> registered_;
    std::vector<PropstringUse> propstring_uses_;
    uint64_t table_offsets_[6][2] = {};

    uint64_t placeholder_counter_ = 0;
    uint64_t string_bytes_ = 0;
    uint64_t property_records_ = 0;
    uint64_t property_values_ = 0;
    uint64_t cblock_total_ = 0;
    uint64_t sequence_ = 0;
    uint64_t ignored_properties_ = 0;
    uint64_t current_cell_ = 0;
    bool in_cell_ = false;
    bool tables_in_end_ = false;
    bool end_seen_ = false;

    // Reading a block ahead on a thread: anything that touches the file's shared state (names,
    // properties, placeholders) stops it, and the block is read again here in order.
    bool speculative_ = false;
    bool refuse_speculation();
    OasFlushObserver* observer_ = nullptr;
    CompactVeltBuilder* cell_builder_ = nullptr;
    bool send_cells_ = false;
    std::unique_ptr<OasCellReading> cell_reading_;
};

// Reads the records of a CBLOCK whose header is read, inflating `compressed` bytes of `source`.
bool read_cblock_records(OasReader& reader, InputStream& source, uint64_t uncompressed, uint64_t compressed,
                         uint64_t cblock_position);
// Reads CELL records with their compressed blocks ahead on threads, from the CELL record whose id
// (`cell`) was just read, and takes them in in file order. `handled` stays false, with nothing
// read, where that record is not followed by a compressed block.
bool read_cells_ahead(OasReader& reader, InputStream& stream, const OasRecordContext& cell, bool& handled);

// Reads records until END (outside a CBLOCK) or until the stream is exhausted (inside one).
bool read_oasis_records(OasReader& reader, InputStream& stream, bool in_cblock, uint64_t cblock_position);

}  // namespace velt::layout
