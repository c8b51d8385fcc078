// OASIS element records: CELL, PLACEMENT, TEXT and the six geometry records. Each record keeps
// the modal variables current, builds its vertices exactly in file units and leaves its event
// pending, so that the PROPERTY records after it can still attach to it.
#include <boost/multiprecision/cpp_int.hpp>

#include "layout/oasis_reader.h"

namespace velt::layout {

namespace {

using Vertex = std::pair<OasInt128, OasInt128>;

// Divides in exact rational arithmetic and rounds once at the end, so a quotient such as 1/3 is
// not built from two operands already rounded. The denominator must not be zero. The quotient can
// exceed a double's range, so callers compare the result with largest_double before they use it.
double rational_double(const ExactRational& value) {
    boost::multiprecision::cpp_rational exact(value.numerator, value.denominator);
    return exact.convert_to<double>();
}

// Compared in the form !(value <= largest_double), which is also true for a NaN, where value >
// largest_double would let it pass.
constexpr double largest_double = 1.7976931348623157e308;

}  // namespace

// Reads a whole RECTANGLE body from the bytes already in the stream's window. The fields go into
// locals, and the modal variables change only once the checks have passed and the bytes are taken.
// A false return reports nothing and leaves the modal variables as they were, so parse_rectangle
// can read the same fields again from the byte after the info byte.
bool OasReader::rectangle_in_window(InputStream& stream, uint8_t info) {
    // No repetition is decoded here, so a record that carries one goes to the field-by-field read,
    // as does one met while the modal position is not defined.
    if ((info & 0x04) || !modal_.xy_defined) return false;
    WindowFields fields(stream);
    const bool square = info & 0x80;
    const uint64_t layer = (info & 0x01) ? fields.take_unsigned() : modal_.layer;
    const uint64_t datatype = (info & 0x02) ? fields.take_unsigned() : modal_.datatype;
    uint64_t w = modal_.geometry_w, h = modal_.geometry_h;
    bool has_w = modal_.has_geometry_w, has_h = modal_.has_geometry_h;
    // The width comes before the height in the record, and a square copies the width just settled.
    // With a modal width of 10, a square that supplies 5 gets 5 by 5, and one that supplies none
    // gets 10 by 10. has_h follows has_w, so a square without any width is still turned away
    // below.
    if (info & 0x40) {
        w = fields.take_unsigned();
        has_w = true;
    }
    if (square) {
        h = w;
        has_h = has_w;
    } else if (info & 0x20) {
        h = fields.take_unsigned();
        has_h = true;
    }
    // The locals start from the modal position because a relative record adds its fields to it,
    // and an omitted coordinate keeps it.
    int64_t x = modal_.geometry_x, y = modal_.geometry_y;
    const bool sums_fit = fields.take_xy(info & 0x10, info & 0x08, modal_.xy_absolute, x, y);
    int64_t x1 = 0, y1 = 0;
    // Anything the field-by-field read would report, or a field the window does not hold whole,
    // leaves the record to that read.
    if (!fields.held || !sums_fit || !has_w || !has_h || (!(info & 0x01) && !modal_.has_layer) ||
        (!(info & 0x02) && !modal_.has_datatype) || layer > UINT32_MAX || datatype > UINT32_MAX ||
        w > uint64_t(INT64_MAX) || h > uint64_t(INT64_MAX) || __builtin_add_overflow(x, int64_t(w), &x1) ||
        __builtin_add_overflow(y, int64_t(h), &y1) || !stream.take_in_place(fields.used))
        return false;
    // From here on nothing can fail: the bytes are taken and the modal variables are brought to
    // what the field-by-field read would have left, including the height a square derives from its
    // width.
    modal_.layer = uint32_t(layer);
    modal_.datatype = uint32_t(datatype);
    modal_.has_layer = modal_.has_datatype = true;
    modal_.geometry_w = w;
    modal_.geometry_h = h;
    modal_.has_geometry_w = modal_.has_geometry_h = true;
    modal_.geometry_x = x;
    modal_.geometry_y = y;
    // Corners run counter-clockwise from the lower left: x 10, y 20, w 5, h 3 gives (10,20),
    // (15,20), (15,23), (10,23). The slower path in parse_rectangle uses the same order.
    shape_points_.assign({{{x, y}}, {{x1, y}}, {{x1, y1}}, {{x, y1}}});
    return true;
}

// Checks that a modal variable a record relies on has been set. On failure both the variable and
// the record are already reported, so callers return false directly; they call fail_record
// themselves only after a failed read.
bool OasReader::require(bool defined, const char* variable, const OasRecordContext& context) {
    if (defined) return true;
    report_undefined_modal(error_, variable);
    return fail_record(context);
}

// The info byte decides which fields follow, so it is read before anything else of the record.
// Being outside a cell is reported first, without taking a byte. The info value means something
// only when this returns true.
bool OasReader::element_start(InputStream& stream, const OasRecordContext& context, const char* name,
                              uint8_t& info) {
    if (!in_cell_) {
        report_record_error(error_, label_, context, std::string(name) + " appears outside a cell");
        return false;
    }
    if (!stream.read_exact(&info, 1, error_, "OASIS info byte")) return fail_record(context);
    return true;
}

// Tries both fields together in the window, then falls back to reading them one at a time. Success
// does not mean that a layer and a datatype are known: an omitted field just keeps its modal
// state, and callers check has_layer and has_datatype afterwards. A failure carries no record
// context, so callers pass it on through fail_record.
bool OasReader::read_layer_datatype(InputStream& stream, uint8_t info) {
    WindowFields fields(stream);
    // An omitted field stands as 0 here only so that it passes the range test; its info bit keeps
    // that 0 from reaching the modal variable.
    const uint64_t layer = (info & 0x01) ? fields.take_unsigned() : 0;
    const uint64_t datatype = (info & 0x02) ? fields.take_unsigned() : 0;
    // Nothing is stored before both fields are accepted. If the layer lies in the window but the
    // datatype is cut off at its end, neither is taken, and the reads below begin with the layer
    // again.
    if (fields.held && layer <= UINT32_MAX && datatype <= UINT32_MAX && stream.take_in_place(fields.used)) {
        if (info & 0x01) {
            modal_.layer = uint32_t(layer);
            modal_.has_layer = true;
        }
        if (info & 0x02) {
            modal_.datatype = uint32_t(datatype);
            modal_.has_datatype = true;
        }
        return true;
    }
    // A field the window does not hold whole, or one out of range, read with its report.
    if (info & 0x01) {
        if (!read_uint32(stream, modal_.layer, "OASIS geometry layer")) return false;
        modal_.has_layer = true;
    }
    if (info & 0x02) {
        if (!read_uint32(stream, modal_.datatype, "OASIS geometry datatype")) return false;
        modal_.has_datatype = true;
    }
    return true;
}

// The caller passes the bit because its place differs: 0x08 in a PLACEMENT, 0x04 in the other
// elements. The repetition is the last field of a record, so this must run after the position is
// read. Without the bit the result is reset to a single occurrence.
bool OasReader::element_repetition(InputStream& stream, uint8_t info, uint32_t bit, detail::Repetition& repetition) {
    if (info & bit) return read_repetition(stream, repetition);
    repetition = detail::Repetition{};
    return true;
}

// Brings vertices computed in 128 bits down to the 64-bit coordinates of the sink. A vertex that
// does not fit is reported under the given item name and stops the loop, which leaves the points
// before it in the list, so the list must not be used after a false return.
bool OasReader::narrow_vertices(const std::vector<Vertex>& vertices, const char* x_item, const char* y_item,
                                detail::PointList& points) {
    points.clear();
    points.reserve(vertices.size());
    for (const Vertex& vertex : vertices) {
        int64_t x = 0, y = 0;
        if (!narrow_int128(error_, vertex.first, x, x_item) ||
            !narrow_int128(error_, vertex.second, y, y_item))
            return false;
        points.push_back(detail::Point{{x, y}});
    }
    return true;
}

// Makes a shape the pending event, which is sent when a later record, or the end of the cell,
// flushes it. The layer, cell and position are stored with it because later records change the
// modal variables before that happens. If sending the earlier event fails, the new shape is not
// held and the caller's points stay where they are.
bool OasReader::hold_shape(const OasRecordContext& context, detail::PointList& points,
                           detail::Repetition&& repetition, PendingKind kind) {
    const detail::Layer layer{modal_.layer, modal_.datatype};
    const uint64_t cell = current_cell_;
    // The event pending before this one is still to be sent from the values held for it.
    if (!flush_pending()) return false;
    // Swapping hands the shape over without copying its points and gives the caller the storage of
    // an earlier shape. The caller's list then holds stale points and must be refilled from the
    // start before its next use.
    pending_points_.swap(points);
    pending_repetition_ = std::move(repetition);
    pending_cell_ = cell;
    pending_layer_ = layer;
    pending_position_ = context.position;
    mark_pending(context, kind);
    return true;
}

// The rectangle flag is set only after hold_shape has returned, since the flush inside it still
// sends the previous event with its own flag. Set earlier, a RECTANGLE followed by a POLYGON would
// be sent as a plain polygon.
bool OasReader::defer_polygon(const OasRecordContext& context, bool is_rectangle, detail::PointList& points,
                              detail::Repetition&& repetition) {
    if (!hold_shape(context, points, std::move(repetition), PendingKind::Polygon)) return false;
    pending_rectangle_ = is_rectangle;
    return true;
}

// As with the rectangle flag, the path values wait until the previous event has gone out: for two
// paths of width 20 and then 40, storing them first would send the first one with width 40.
bool OasReader::defer_path(const OasRecordContext& context, detail::PointList& points, detail::Repetition&& repetition,
                           const PendingPath& path) {
    if (!hold_shape(context, points, std::move(repetition), PendingKind::Path)) return false;
    pending_path_ = path;
    return true;
}

// Begins a new cell. The pending event belongs to the cell before, so it is flushed before the
// modal variables are reset and before the sink is told of the new cell. Workers do not come
// through here: they are given a current cell and decode only the blocks after the CELL record.
bool OasReader::parse_cell(InputStream& stream, const OasRecordContext& context) {
    if (!flush_pending()) return false;
    reset_modal(true);
    std::string name;
    // Record 13 names the cell by a number and the other form carries the name itself. The name
    // for a number may be defined later in the file; until then the table supplies a placeholder.
    if (context.record == 13) {
        uint64_t reference = 0;
        if (!read_unsigned(stream, reference, error_, "OASIS CELL reference")) return fail_record(context);
        name = cellnames_.name_or_placeholder(reference, placeholder_counter_);
    } else if (!read_string(stream, 'n', name, "OASIS CELL name")) {
        return fail_record(context);
    }
    current_cell_ = sink_.begin_cell(name);
    // The entry is remembered by index because cells_ grows as further cells are read, which could
    // leave a reference to the element dangling.
    const size_t entry = cells_.size();
    cells_.push_back(CellEntry{current_cell_, name, nullptr, sequence_++});
    in_cell_ = true;
    // Properties follow the record they belong to, so the entry starts without any and this
    // deferred step fills them in. It sends nothing to the sink, which already learned of the cell
    // through begin_cell.
    return defer_record(context, [this, entry](std::shared_ptr<Properties> properties) {
        cells_[entry].properties = std::move(properties);
        return true;
    });
}

// Reads a label. Its layer, type and position have modal variables of their own, separate from
// those of the geometry records, so a TEXT neither inherits from a preceding RECTANGLE nor changes
// what the next one inherits.
bool OasReader::parse_text(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!element_start(stream, context, "TEXT", info)) return false;
    if (info & 0x80) {
        report_record_error(error_, label_, context, "TEXT has a reserved info bit set");
        return false;
    }
    // Bit 0x40 says that a string is supplied and 0x20 that it is given by number; without 0x40
    // the second bit is not looked at and the modal string is used again.
    if (info & 0x40) {
        if (info & 0x20) {
            uint64_t reference = 0;
            // A worker's reader starts with empty name tables, so it would find no name for the
            // number. It gives up before reading the number, and the cell is then read again in
            // order with the file's own tables.
            if (speculative_) return refuse_speculation();
            if (!read_unsigned(stream, reference, error_, "OASIS TEXTSTRING reference")) return fail_record(context);
            modal_.text_string = textstrings_.name_or_placeholder(reference, placeholder_counter_);
        } else if (!read_string(stream, 'a', modal_.text_string, "OASIS text string")) {
            return fail_record(context);
        }
        modal_.has_text_string = true;
    } else if (!require(modal_.has_text_string, "text-string", context)) {
        return false;
    }
    if (info & 0x01) {
        if (!read_uint32(stream, modal_.textlayer, "OASIS text layer")) return fail_record(context);
        modal_.has_textlayer = true;
    }
    if (info & 0x02) {
        if (!read_uint32(stream, modal_.texttype, "OASIS text type")) return fail_record(context);
        modal_.has_texttype = true;
    }
    if (!require(modal_.has_textlayer, "textlayer", context) || !require(modal_.has_texttype, "texttype", context))
        return false;
    detail::Repetition repetition;
    if (!read_xy(stream, info, 0x10, 0x08, modal_.text_x, modal_.text_y) ||
        !element_repetition(stream, info, 0x04, repetition))
        return fail_record(context);
    const Layer layer{modal_.textlayer, modal_.texttype};
    const uint64_t cell = current_cell_;
    const detail::Point point{{modal_.text_x, modal_.text_y}};
    // The values are captured as copies because the next TEXT overwrites the modal string and
    // position while it is being parsed, before this event is sent. The record has no fields for
    // anchor, reflection, rotation or magnification, so fixed values are passed: anchor 8, not
    // reflected, 0 degrees, scale 1.
    return defer_record(context, [this, cell, layer, point, text = modal_.text_string,
                                  repetition = std::move(repetition),
                                  position = context.position](std::shared_ptr<Properties> properties) {
        detail::PointList points{point};
        return sink_.text(cell, layer, points, text, 8, false, repetition, 0.0, 1.0, std::move(properties),
                          position);
    });
}

// Reads a reference to another cell. The two record types share their layout except for bits 0x04
// and 0x02: in record 17 they hold a quarter-turn count, in the other they announce an explicit
// magnification and angle.
bool OasReader::parse_placement(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!element_start(stream, context, "PLACEMENT", info)) return false;
    if (info & 0x80) {
        if (info & 0x40) {
            uint64_t reference = 0;
            if (speculative_) return refuse_speculation();
            if (!read_unsigned(stream, reference, error_, "OASIS placement cell reference"))
                return fail_record(context);
            modal_.placement_cell = cellnames_.name_or_placeholder(reference, placeholder_counter_);
        } else if (!read_string(stream, 'n', modal_.placement_cell, "OASIS placement cell name")) {
            return fail_record(context);
        }
        modal_.has_placement_cell = true;
    } else if (!require(modal_.has_placement_cell, "placement-cell", context)) {
        return false;
    }
    double magnification = 1.0, rotation = 0.0;
    if (context.record == 17) {
        // The two bits count quarter turns: an info byte with 0x04 set and 0x02 clear gives 2,
        // which is 180 degrees. Magnification stays 1 in this form.
        rotation = ((info >> 1) & 3) * 90.0;
    } else {
        // The magnification precedes the angle in the record, so the two reads cannot be
        // exchanged.
        if (info & 0x04) {
            ExactRational value;
            if (!read_real(stream, value, error_)) return fail_record(context);
            magnification = rational_double(value);
            // The sign is tested on the exact numerator, and the size on the rounded double, which
            // is what the placement stores.
            if (value.numerator <= 0 || !(magnification <= largest_double)) {
                report_record_error(error_, label_, context, "placement magnification must be positive and finite");
                return false;
            }
            if (magnification > largest_layout_magnification) {
                report_record_error(error_, label_, context,
                                    "placement magnification places the cell outside the coordinate range");
                return false;
            }
        }
        if (info & 0x02) {
            ExactRational value;
            if (!read_real(stream, value, error_)) return fail_record(context);
            rotation = rational_double(value);
            // An angle may be negative, so both ends of the range are tested. It is passed on as
            // read and is not reduced to a single turn.
            if (!(rotation <= largest_double && rotation >= -largest_double)) {
                report_record_error(error_, label_, context, "placement angle must be finite");
                return false;
            }
        }
    }
    detail::Placement placement;
    // The position bits sit one place higher than in the other elements, at 0x20 and 0x10, and the
    // repetition bit at 0x08, because the low three bits are taken by the transformation.
    if (!read_xy(stream, info, 0x20, 0x10, modal_.placement_x, modal_.placement_y) ||
        !element_repetition(stream, info, 0x08, placement.repetition))
        return fail_record(context);
    placement.cell = current_cell_;
    placement.name = modal_.placement_cell;
    placement.origin = detail::Point{{modal_.placement_x, modal_.placement_y}};
    placement.rotation = rotation;
    placement.magnification = magnification;
    placement.x_reflection = (info & 0x01) != 0;
    placement.source_kind = 2;
    placement.source_position = context.position;
    // The placement is moved out when the event is sent, so this callable can run only once, and
    // it has to be mutable for the move to take place.
    return defer_record(context, [this, placement = std::move(placement)](std::shared_ptr<Properties> properties) mutable {
        placement.properties = std::move(properties);
        return sink_.placement(std::move(placement));
    });
}

bool OasReader::parse_rectangle(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!element_start(stream, context, "RECTANGLE", info)) return false;
    const bool square = info & 0x80;
    if (square && (info & 0x20)) {
        report_record_error(error_, label_, context, "square RECTANGLE explicitly supplies a height");
        return false;
    }
    // The usual short rectangle ends here. Otherwise the fields are read below in file order:
    // layer, datatype, width, height, position, repetition.
    if (rectangle_in_window(stream, info)) return defer_polygon(context, true, shape_points_, detail::Repetition{});
    if (!read_layer_datatype(stream, info)) return fail_record(context);
    if (info & 0x40) {
        if (!read_unsigned(stream, modal_.geometry_w, error_, "OASIS rectangle width")) return fail_record(context);
        modal_.has_geometry_w = true;
        if (square) {
            modal_.geometry_h = modal_.geometry_w;
            modal_.has_geometry_h = true;
        }
    } else if (square) {
        // The width is checked before it is copied; otherwise an undefined width would mark the
        // height as defined.
        if (!require(modal_.has_geometry_w, "geometry-w", context)) return false;
        modal_.geometry_h = modal_.geometry_w;
        modal_.has_geometry_h = true;
    }
    if (!square && (info & 0x20)) {
        if (!read_unsigned(stream, modal_.geometry_h, error_, "OASIS rectangle height")) return fail_record(context);
        modal_.has_geometry_h = true;
    }
    if (!require(modal_.has_layer, "layer", context) || !require(modal_.has_datatype, "datatype", context) ||
        !require(modal_.has_geometry_w, "geometry-w", context) || !require(modal_.has_geometry_h, "geometry-h", context))
        return false;
    if (!read_xy(stream, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y)) return fail_record(context);
    // Modal sizes are unsigned 64-bit values while coordinates are signed, so a size of 2^63 or
    // more is reported here.
    int64_t w = 0, h = 0;
    if (!narrow_int128(error_, modal_.geometry_w, w, "OASIS rectangle width") ||
        !narrow_int128(error_, modal_.geometry_h, h, "OASIS rectangle height"))
        return fail_record(context);
    // The far edges are summed in 128 bits so that an overflow is seen and reported instead of
    // wrapping: x = 2^63 - 1 with a width of 1 gives 2^63, which no longer fits.
    const OasInt128 x = modal_.geometry_x, y = modal_.geometry_y;
    int64_t x1 = 0, y1 = 0;
    if (!narrow_int128(error_, x + w, x1, "OASIS rectangle x") ||
        !narrow_int128(error_, y + h, y1, "OASIS rectangle y"))
        return fail_record(context);
    detail::Repetition repetition;
    if (!element_repetition(stream, info, 0x04, repetition)) return fail_record(context);
    const int64_t x0 = modal_.geometry_x, y0 = modal_.geometry_y;
    shape_points_.assign({{{x0, y0}}, {{x1, y0}}, {{x1, y1}}, {{x0, y1}}});
    return defer_polygon(context, true, shape_points_, std::move(repetition));
}

bool OasReader::parse_polygon(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!element_start(stream, context, "POLYGON", info)) return false;
    if (info >= 64) {
        report_record_error(error_, label_, context, "POLYGON has reserved info bits set");
        return false;
    }
    if (!read_layer_datatype(stream, info)) return fail_record(context);
    if (info & 0x20) {
        // The list is read straight into the modal variable, so it counts as undefined until the
        // read succeeds; a list broken off halfway is never taken for a usable one.
        modal_.has_polygon_points = false;
        if (!read_point_list(stream, detail::Point{{0, 0}}, true, modal_.polygon_points, error_, oas_bounds::points))
            return fail_record(context);
        modal_.has_polygon_points = true;
    }
    if (!require(modal_.has_layer, "layer", context) || !require(modal_.has_datatype, "datatype", context) ||
        !require(modal_.has_polygon_points, "polygon-point-list", context))
        return false;
    detail::PointList& points = shape_points_;
    detail::Repetition repetition;
    // The modal list stays relative to (0,0) and a shifted copy is made for this record, so that a
    // later POLYGON can place the same list elsewhere. The points (0,0), (10,0), (10,5) at
    // position (100,50) become (100,50), (110,50), (110,55). The position must therefore be read
    // before the translation.
    if (!read_xy(stream, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y) ||
        !translate_point_list(modal_.polygon_points, modal_.geometry_x, modal_.geometry_y, points) ||
        !element_repetition(stream, info, 0x04, repetition))
        return fail_record(context);
    return defer_polygon(context, false, points, std::move(repetition));
}

// Reads a path: half-width, end extensions, point list, position and repetition, in that order.
// The half-width has to be settled before the extensions, since an extension can be defined as
// equal to it. The info byte has no reserved bits to test, as each of its eight bits is used.
bool OasReader::parse_path(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!element_start(stream, context, "PATH", info)) return false;
    if (!read_layer_datatype(stream, info)) return fail_record(context);
    if (info & 0x40) {
        if (!read_unsigned(stream, modal_.path_halfwidth, error_, "OASIS path half-width")) return fail_record(context);
        modal_.has_path_halfwidth = true;
    } else if (!require(modal_.has_path_halfwidth, "path-halfwidth", context)) {
        return false;
    }
    if (info & 0x80) {
        uint64_t scheme = 0;
        if (!read_unsigned(stream, scheme, error_, "OASIS path extension scheme")) return fail_record(context);
        if (scheme >= 16) {
            report_record_error(error_, label_, context, "PATH extension scheme has reserved bits set");
            return false;
        }
        // The start is handled before the end because explicit extensions follow the scheme in
        // that order. The start's code is in bits 2 and 3, the end's in bits 0 and 1: scheme 11,
        // binary 1011, makes the start equal to the half-width (code 2) and reads the end from the
        // stream (code 3).
        for (int end = 0; end < 2; ++end) {
            const uint64_t code = end == 0 ? (scheme >> 2) & 3 : scheme & 3;
            bool& defined = end == 0 ? modal_.has_start_extension : modal_.has_end_extension;
            int64_t& extension = end == 0 ? modal_.start_extension : modal_.end_extension;
            // Code 0 keeps the modal extension, which must have been set by an earlier path of the
            // cell.
            if (code == 0) {
                if (!require(defined, end == 0 ? "path-start-extension" : "path-end-extension", context))
                    return false;
            } else if (code == 1) {
                extension = 0;
                defined = true;
            } else if (code == 2) {
                if (modal_.path_halfwidth >= (uint64_t(1) << 63)) {
                    report_record_error(error_, label_, context, "PATH half-width exceeds the supported range");
                    return false;
                }
                // The extension is stored as a number, not as a link to the half-width. If a path
                // of half-width 5 sets it and the next path supplies half-width 10 without a
                // scheme, the extension is still 5.
                extension = int64_t(modal_.path_halfwidth);
                defined = true;
            } else {
                if (!read_signed(stream, extension, error_,
                                 end == 0 ? "OASIS path start extension" : "OASIS path end extension"))
                    return fail_record(context);
                defined = true;
            }
        }
    } else if (!require(modal_.has_start_extension, "path-start-extension", context) ||
               !require(modal_.has_end_extension, "path-end-extension", context)) {
        return false;
    }
    if (info & 0x20) {
        modal_.has_path_points = false;
        if (!read_point_list(stream, detail::Point{{0, 0}}, false, modal_.path_points, error_, oas_bounds::points))
            return fail_record(context);
        modal_.has_path_points = true;
    }
    if (!require(modal_.has_layer, "layer", context) || !require(modal_.has_datatype, "datatype", context) ||
        !require(modal_.has_path_points, "path-point-list", context))
        return false;
    detail::PointList& points = shape_points_;
    detail::Repetition repetition;
    if (!read_xy(stream, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y) ||
        !translate_point_list(modal_.path_points, modal_.geometry_x, modal_.geometry_y, points) ||
        !element_repetition(stream, info, 0x04, repetition))
        return fail_record(context);
    // A repetition of kind 2 lists its offsets one by one; the others are counted as a grid. The
    // cast makes the product 64 bits wide.
    const uint64_t copies = repetition.kind == 2 ? repetition.offsets.size()
                                                 : uint64_t(repetition.count_a) * repetition.count_b;
    // Dividing the bound avoids a product of copies and points that could overflow. With a bound
    // of 1000 and 3 points, 1000 / 3 is 333: 333 copies make 999 points and pass, 334 would make
    // 1002 and are refused. The list must hold at least one point for the division.
    if (copies > oas_bounds::path_points / points.size()) {
        report_record_error(error_, label_, context, "expanded PATH point count exceeds the configured bound");
        return false;
    }
    const uint64_t halfwidth = modal_.path_halfwidth;
    // The full width is twice this value, at most 2^63 - 2, so it still fits a signed 64-bit
    // integer. The limit also keeps the signed casts in the comparison below from changing the
    // value.
    if (halfwidth > (uint64_t(1) << 62) - 1) {
        report_record_error(error_, label_, context, "PATH width exceeds the supported range");
        return false;
    }
    const int64_t start = modal_.start_extension, end = modal_.end_extension;
    // Type 4 stands for ends given by their own extensions and is kept unless both ends match a
    // simpler form. With half-width 5, extensions 0 and 0 give type 0, 5 and 5 give type 2, and 5
    // and 0 stay type 4. A path of half-width 0 with no extensions is type 0, as that test comes
    // first.
    uint32_t path_type = 4;
    if (start == 0 && end == 0)
        path_type = 0;
    else if (start == int64_t(halfwidth) && end == int64_t(halfwidth))
        path_type = 2;
    return defer_path(context, points, std::move(repetition), PendingPath{2 * halfwidth, path_type, start, end});
}

// Builds a trapezoid from its bounding box and two signed deltas that slant the sides between the
// parallel edges. Corners are worked out in 128 bits and checked against the box before they are
// narrowed.
bool OasReader::parse_trapezoid(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!element_start(stream, context, "TRAPEZOID", info)) return false;
    if (!read_layer_datatype(stream, info)) return fail_record(context);
    if (info & 0x40) {
        if (!read_unsigned(stream, modal_.geometry_w, error_, "OASIS trapezoid width")) return fail_record(context);
        modal_.has_geometry_w = true;
    }
    if (info & 0x20) {
        if (!read_unsigned(stream, modal_.geometry_h, error_, "OASIS trapezoid height")) return fail_record(context);
        modal_.has_geometry_h = true;
    }
    if (!require(modal_.has_layer, "layer", context) || !require(modal_.has_datatype, "datatype", context) ||
        !require(modal_.has_geometry_w, "geometry-w", context) || !require(modal_.has_geometry_h, "geometry-h", context))
        return false;
    int64_t a = 0, b = 0;
    // Record 24 carries only the first delta and record 25 only the second; the other form carries
    // both, in this order. A delta that is not carried stays 0, which leaves its side straight.
    if ((context.record != 25 && !read_one_delta(stream, a, error_)) ||
        (context.record != 24 && !read_one_delta(stream, b, error_)))
        return fail_record(context);
    if (!read_xy(stream, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y)) return fail_record(context);
    int64_t w64 = 0, h64 = 0;
    if (!narrow_int128(error_, modal_.geometry_w, w64, "OASIS trapezoid width") ||
        !narrow_int128(error_, modal_.geometry_h, h64, "OASIS trapezoid height"))
        return fail_record(context);
    const OasInt128 x = modal_.geometry_x, y = modal_.geometry_y, w = w64, h = h64;
    // Splitting a delta by sign picks the corner that moves inward. At x = 0, a = 3 puts the top
    // left corner at 3 and leaves the bottom left at 0, while a = -3 does the reverse.
    const OasInt128 max_a = std::max<int64_t>(a, 0), min_a = std::min<int64_t>(a, 0);
    const OasInt128 max_b = std::max<int64_t>(b, 0), min_b = std::min<int64_t>(b, 0);
    std::vector<Vertex> vertices;
    bool fits = true;
    auto within = [](OasInt128 v, OasInt128 low, OasInt128 high) { return v >= low && v <= high; };
    if (!(info & 0x80)) {
        const OasInt128 top_left = x + max_a, bottom_left = x - min_a, top_right = x + w + min_b,
                        bottom_right = x + w - max_b;
        vertices = {{bottom_left, y}, {bottom_right, y}, {top_right, y + h}, {top_left, y + h}};
        // Besides lying in the box, the corners on a parallel edge must not cross. With w = 10,
        // deltas 6 and -6 put the top left at 6 and the top right at 4, which is refused; 5 and -5
        // meet at 5 and pass as a triangle.
        fits = within(top_left, x, x + w) && within(bottom_left, x, x + w) && within(top_right, x, x + w) &&
               within(bottom_right, x, x + w) && top_left <= top_right && bottom_left <= bottom_right;
    } else {
        // With bit 0x80 the parallel edges are vertical, so the deltas move corners up and down.
        // At y = 0 with h = 10, a = 3 and b = -2 the left edge runs from 3 to 8 and the right edge
        // from 0 to 10.
        const OasInt128 left_bottom = y + max_a, right_bottom = y - min_a, right_top = y + h - max_b,
                        left_top = y + h + min_b;
        vertices = {{x, left_bottom}, {x + w, right_bottom}, {x + w, right_top}, {x, left_top}};
        fits = within(left_bottom, y, y + h) && within(right_bottom, y, y + h) && within(right_top, y, y + h) &&
               within(left_top, y, y + h) && left_bottom <= left_top && right_bottom <= right_top;
    }
    if (!fits) {
        report_record_error(error_, label_, context, "TRAPEZOID deltas do not fit within its bounding box");
        return false;
    }
    detail::PointList& points = shape_points_;
    detail::Repetition repetition;
    if (!narrow_vertices(vertices, "OASIS trapezoid x", "OASIS trapezoid y", points) ||
        !element_repetition(stream, info, 0x04, repetition))
        return fail_record(context);
    return defer_polygon(context, false, points, std::move(repetition));
}

// Builds one of 26 fixed shapes from a type and at most two sizes. The type is settled first
// because it decides which sizes may be supplied, which are derived, what ratio they must keep and
// how the corners are placed.
bool OasReader::parse_ctrapezoid(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!element_start(stream, context, "CTRAPEZOID", info)) return false;
    if (!read_layer_datatype(stream, info)) return fail_record(context);
    if (info & 0x80) {
        uint64_t type = 0;
        if (!read_unsigned(stream, type, error_, "OASIS CTRAPEZOID type")) return fail_record(context);
        if (type > 25) {
            report_record_error(error_, label_, context, "CTRAPEZOID type exceeds 25");
            return false;
        }
        modal_.ctrapezoid_type = uint32_t(type);
        modal_.has_ctrapezoid_type = true;
    } else if (!require(modal_.has_ctrapezoid_type, "ctrapezoid-type", context)) {
        return false;
    }
    const uint32_t t = modal_.ctrapezoid_type;
    // These types are fixed by one size alone, so supplying the other is an error. The size left
    // out is derived below.
    const bool width_only = (t >= 16 && t <= 19) || t == 22 || t == 23 || t == 25;
    const bool height_only = t == 20 || t == 21;
    if (width_only && (info & 0x20)) {
        report_record_error(error_, label_, context, "CTRAPEZOID type forbids an explicit height");
        return false;
    }
    if (height_only && (info & 0x40)) {
        report_record_error(error_, label_, context, "CTRAPEZOID type forbids an explicit width");
        return false;
    }
    if (!height_only && (info & 0x40)) {
        if (!read_unsigned(stream, modal_.geometry_w, error_, "OASIS CTRAPEZOID width")) return fail_record(context);
        modal_.has_geometry_w = true;
    }
    if (!width_only && (info & 0x20)) {
        if (!read_unsigned(stream, modal_.geometry_h, error_, "OASIS CTRAPEZOID height")) return fail_record(context);
        modal_.has_geometry_h = true;
    }
    if (!require(modal_.has_layer, "layer", context) || !require(modal_.has_datatype, "datatype", context))
        return false;
    constexpr uint64_t half = uint64_t(1) << 63;
    if (height_only) {
        if (!require(modal_.has_geometry_h, "geometry-h", context)) return false;
        if (modal_.geometry_h >= half) {
            report_record_error(error_, label_, context, "CTRAPEZOID derived width overflows");
            return false;
        }
        // The derived size goes into the modal variable too, so later records inherit it: a height
        // of 7 leaves a modal width of 14. The test above keeps the doubling from wrapping.
        modal_.geometry_w = 2 * modal_.geometry_h;
        modal_.has_geometry_w = true;
    } else if (width_only) {
        if (!require(modal_.has_geometry_w, "geometry-w", context)) return false;
        if (t == 22 || t == 23) {
            if (modal_.geometry_w >= half) {
                report_record_error(error_, label_, context, "CTRAPEZOID derived height overflows");
                return false;
            }
            modal_.geometry_h = 2 * modal_.geometry_w;
        } else {
            modal_.geometry_h = modal_.geometry_w;
        }
        modal_.has_geometry_h = true;
    } else if (!require(modal_.has_geometry_w, "geometry-w", context) ||
               !require(modal_.has_geometry_h, "geometry-h", context)) {
        return false;
    }
    const uint64_t uw = modal_.geometry_w, uh = modal_.geometry_h;
    const char* constraint = nullptr;
    // The slanted sides are at 45 degrees, so a slant over the height h also uses h of the width.
    // With w = 10 and h = 6, type 0 fits, but type 4 slants inward at both ends and would need 12.
    // Testing against half first keeps 2 * uh from wrapping to a small number that would pass.
    if ((t <= 3 || t == 6 || t == 7) && uw < uh)
        constraint = "CTRAPEZOID width is smaller than its height";
    else if ((t == 4 || t == 5) && (uh >= half || uw < 2 * uh))
        constraint = "CTRAPEZOID width is smaller than twice its height";
    else if (((t >= 8 && t <= 11) || t == 14 || t == 15) && uh < uw)
        constraint = "CTRAPEZOID height is smaller than its width";
    else if ((t == 12 || t == 13) && (uw >= half || uh < 2 * uw))
        constraint = "CTRAPEZOID height is smaller than twice its width";
    if (constraint) {
        report_record_error(error_, label_, context, constraint);
        return false;
    }
    if (!read_xy(stream, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y)) return fail_record(context);
    int64_t w64 = 0, h64 = 0;
    if (!narrow_int128(error_, uw, w64, "OASIS CTRAPEZOID width") ||
        !narrow_int128(error_, uh, h64, "OASIS CTRAPEZOID height"))
        return fail_record(context);
    const OasInt128 x = modal_.geometry_x, y = modal_.geometry_y, w = w64, h = h64;
    std::vector<Vertex> vertices;
    if (t <= 15 || t == 24 || t == 25) {
        // The shape starts as its bounding box, corners counter-clockwise from the lower left, and
        // the switch moves corners along its edges: types 0 to 7 sideways by h, 8 to 15 up or down
        // by w. Type 4 at the origin with w = 20, h = 5 becomes (0,0), (20,0), (15,5), (5,5).
        // Types 24 and 25 keep the box.
        vertices = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
        auto& v = vertices;
        switch (t) {
            case 0: v[2].first -= h; break;
            case 1: v[1].first -= h; break;
            case 2: v[3].first += h; break;
            case 3: v[0].first += h; break;
            case 4: v[2].first -= h; v[3].first += h; break;
            case 5: v[0].first += h; v[1].first -= h; break;
            case 6: v[1].first -= h; v[3].first += h; break;
            case 7: v[0].first += h; v[2].first -= h; break;
            case 8: v[2].second -= w; break;
            case 9: v[3].second -= w; break;
            case 10: v[1].second += w; break;
            case 11: v[0].second += w; break;
            case 12: v[1].second += w; v[2].second -= w; break;
            case 13: v[0].second += w; v[3].second -= w; break;
            case 14: v[1].second += w; v[3].second -= w; break;
            case 15: v[0].second += w; v[2].second -= w; break;
            default: break;
        }
    } else {
        static constexpr int offsets[8][6] = {
            // V0, V1, V2 as multiples of (w, w) for 16-19 and 22-23, of (h, h) for 20-21.
            {0, 0, 1, 0, 0, 1}, {0, 0, 1, 1, 0, 1}, {0, 0, 1, 0, 1, 1}, {1, 0, 1, 1, 0, 1},
            {0, 0, 2, 0, 1, 1}, {1, 0, 2, 1, 0, 1}, {0, 0, 1, 1, 0, 2}, {1, 0, 1, 2, 0, 1},
        };
        // The rows follow the types from 16 to 23 in order, and types 24 and 25 never reach this
        // branch. Type 20 at the origin with h = 5 takes the fifth row and gives (0,0), (10,0),
        // (5,5).
        const int* o = offsets[t - 16];
        const OasInt128 unit = (t == 20 || t == 21) ? h : w;
        for (int i = 0; i < 3; ++i) vertices.push_back({x + o[2 * i] * unit, y + o[2 * i + 1] * unit});
    }
    detail::PointList& points = shape_points_;
    detail::Repetition repetition;
    if (!narrow_vertices(vertices, "OASIS CTRAPEZOID x", "OASIS CTRAPEZOID y", points) ||
        !element_repetition(stream, info, 0x04, repetition))
        return fail_record(context);
    // Types 24 and 25 are an untouched box, so they reach the sink marked as rectangles, as a
    // RECTANGLE record would.
    return defer_polygon(context, t == 24 || t == 25, points, std::move(repetition));
}

// Reads a circle whose centre shares the modal position of the other geometry records, so a
// relative position counts from the last of those, whatever its kind. The radius is passed on
// unsigned, with no narrowing here.
bool OasReader::parse_circle(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!element_start(stream, context, "CIRCLE", info)) return false;
    if (info >= 64) {
        report_record_error(error_, label_, context, "CIRCLE has reserved info bits set");
        return false;
    }
    if (!read_layer_datatype(stream, info)) return fail_record(context);
    if (info & 0x20) {
        if (!read_unsigned(stream, modal_.circle_radius, error_, "OASIS circle radius")) return fail_record(context);
        modal_.has_circle_radius = true;
    }
    if (!require(modal_.has_layer, "layer", context) || !require(modal_.has_datatype, "datatype", context) ||
        !require(modal_.has_circle_radius, "circle-radius", context))
        return false;
    detail::Repetition repetition;
    if (!read_xy(stream, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y) ||
        !element_repetition(stream, info, 0x04, repetition))
        return fail_record(context);
    const Layer layer{modal_.layer, modal_.datatype};
    // A circle has no point list, so it is held as a callable with its own copies instead of
    // through hold_shape. The copies are needed because the next record changes the modal position
    // before this event is sent.
    return defer_record(context, [this, cell = current_cell_, layer, x = modal_.geometry_x, y = modal_.geometry_y,
                                  radius = modal_.circle_radius, repetition = std::move(repetition),
                                  position = context.position](std::shared_ptr<Properties> properties) {
        return sink_.circle(cell, layer, x, y, radius, repetition, std::move(properties), position);
    });
}

}  // namespace velt::layout
