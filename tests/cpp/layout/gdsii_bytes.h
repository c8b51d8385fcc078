/*
 * Composes GDSII streams in memory and records what a reader reports about them. The helpers nest:
 * integers are packed into records, records into elements, elements into a structure and
 * structures into a library, and each level returns a string for the next to concatenate. Callers
 * can also join the pieces themselves to form partial or unusual streams. RecordingSink stands at
 * the receiving end of the event interface, so a test can compare its lines with the records it
 * composed.
 */
#pragma once
// GDSII byte strings built record by record for the reader tests, and an event sink that writes
// every event down as a line of text.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/properties.h"
#include "layout/layout_events.h"

namespace gdsii_bytes {

// High byte first, as GDSII requires: 600 is 0x0258 and gives 02 58. Higher bits are masked away.
inline std::string u16(uint32_t v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
inline std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }

// The length counts the four header bytes too, so a 2-byte payload gives 6. It has 16 bits, which
// limits the payload to 65531 bytes.
inline std::string record(uint8_t type, uint8_t data_type, const std::string& payload = {}) {
    return u16(uint32_t(payload.size() + 4)) + char(type) + char(data_type) + payload;
}
// Negative values become two's complement through the unsigned conversion: -1 is written as FF FF.
inline std::string int16_record(uint8_t type, std::initializer_list<int> values) {
    std::string payload;
    for (int v : values) payload += u16(uint32_t(v));
    return record(type, 2, payload);
}
// The low 32 bits of each value are kept, so -1 is written as FF FF FF FF.
inline std::string int32_record(uint8_t type, std::initializer_list<int64_t> values) {
    std::string payload;
    for (int64_t v : values) payload += u32(uint32_t(v));
    return record(type, 3, payload);
}
// GDSII records have even length, so an odd text gets a NUL: "TOP" takes 4 bytes and its record 8.
// The text is taken by value because it is padded in place.
inline std::string text_record(uint8_t type, std::string text) {
    if (text.size() % 2) text.push_back('\0');
    return record(type, 6, text);
}
inline std::string real_bytes(uint64_t word) { return u32(uint32_t(word >> 32)) + u32(uint32_t(word)); }
inline std::string real_record(uint8_t type, uint64_t word) { return record(type, 5, real_bytes(word)); }

// Excess-64 reals of the values the tests use.
constexpr uint64_t real_one = 0x4110000000000000ull;
constexpr uint64_t real_milli = 0x3E4189374BC6A7F0ull;
constexpr uint64_t real_nano = 0x3944B82FA09B5A53ull;
// The first byte holds the sign and the exponent of 16 plus 64, the rest a fraction: 0x42 means
// 16^2, and 0x5A/256 * 256 = 90.
constexpr uint64_t real_ninety = 0x425A000000000000ull;
constexpr uint64_t real_two = 0x4120000000000000ull;

// Record types used below.
enum : uint8_t {
    // An unscoped enum converts implicitly, so the names can be passed straight as the type
    // argument of the record helpers.
    HEADER = 0x00, BGNLIB = 0x01, LIBNAME = 0x02, UNITS = 0x03, ENDLIB = 0x04, BGNSTR = 0x05, STRNAME = 0x06,
    ENDSTR = 0x07, BOUNDARY = 0x08, PATH = 0x09, SREF = 0x0A, AREF = 0x0B, TEXT = 0x0C, LAYER = 0x0D,
    DATATYPE = 0x0E, WIDTH = 0x0F, XY = 0x10, ENDEL = 0x11, SNAME = 0x12, COLROW = 0x13, TEXTNODE = 0x14,
    NODE = 0x15, TEXTTYPE = 0x16, PRESENTATION = 0x17, SPACING = 0x18, STRING = 0x19, STRANS = 0x1A,
    MAG = 0x1B, ANGLE = 0x1C, PATHTYPE = 0x21, NODETYPE = 0x2A, PROPATTR = 0x2B, PROPVALUE = 0x2C, BOX = 0x2D,
    BOXTYPE = 0x2E, PLEX = 0x2F, BGNEXTN = 0x30, ENDEXTN = 0x31, LIBDIRSIZE = 0x39, SRFNAME = 0x3A,
};

inline std::string xy(std::initializer_list<int64_t> coordinates) { return int32_record(XY, coordinates); }
inline std::string header() { return int16_record(HEADER, {600}); }
// The 24 zero bytes fill the twelve two-byte date fields, which makes the record 28 bytes long.
inline std::string bgnlib() { return record(BGNLIB, 2, std::string(24, '\0')); }
// The order matters: the database unit in user units comes first, then the same unit in metres.
// The defaults are 0.001 and 1e-9.
inline std::string units(uint64_t user = real_milli, uint64_t meters = real_nano) {
    return record(UNITS, 5, real_bytes(user) + real_bytes(meters));
}
// HEADER to UNITS: 6 + 28 + 8 + 20 = 62 bytes.
inline std::string library_start(uint64_t meters = real_nano) {
    // The total of 62 bytes relies on "LIB" being padded to four; another name length would move
    // what follows.
    return header() + bgnlib() + text_record(LIBNAME, "LIB") + units(real_milli, meters);
}
// BGNSTR takes 28 bytes and STRNAME 8 for "TOP", so the body given to top() starts at byte 62 + 36
// = 98.
inline std::string structure(const std::string& name, const std::string& body) {
    return record(BGNSTR, 2, std::string(24, '\0')) + text_record(STRNAME, name) + body + record(ENDSTR, 0);
}
// The structures are plain bytes, so several results of structure() can be joined into one
// argument.
inline std::string library(const std::string& structures, uint64_t meters = real_nano) {
    return library_start(meters) + structures + record(ENDLIB, 0);
}
// A library with one structure TOP holding the body.
inline std::string top(const std::string& body) { return library(structure("TOP", body)); }

inline std::string element(uint8_t start, const std::string& body) {
    return record(start, 0) + body + record(ENDEL, 0);
}
// extra lands between DATATYPE and XY. The coordinates are written as given: nothing repeats the
// first point to close the outline.
inline std::string boundary(int layer, int datatype, std::initializer_list<int64_t> coordinates,
                            const std::string& extra = {}) {
    return element(BOUNDARY, int16_record(LAYER, {layer}) + int16_record(DATATYPE, {datatype}) + extra +
                                 xy(coordinates));
}
// extra goes ahead of XY, where GDSII expects STRANS, MAG and ANGLE.
inline std::string sref(const std::string& name, int64_t x, int64_t y, const std::string& extra = {}) {
    return element(SREF, text_record(SNAME, name) + extra + xy({x, y}));
}

// Writes every event down as one line.
class RecordingSink : public velt::layout::detail::EventSink {
  public:
    std::vector<std::string> events;
    // Grows by one for a polygon, path, text or placement, even when the pointer is null. Units,
    // cells and circles add a line but no entry here, so indices into the two vectors can differ.
    std::vector<std::shared_ptr<velt::Properties>> properties;
    bool fail_polygons = false;
    // Not owned. While it is null, a refused polygon returns false without an error being set.
    velt::ErrorHandler* handler = nullptr;

    static std::string points_text(const std::vector<velt::IntVec2>& points) {
        std::string text;
        // Each point brings its own leading space, so an empty list adds nothing to the line.
        for (const auto& p : points) text += " " + std::to_string(p[0]) + "," + std::to_string(p[1]);
        return text;
    }
    static std::string layer_text(velt::layout::detail::Layer layer) {
        return std::to_string(layer.layer) + "/" + std::to_string(layer.datatype);
    }

    bool set_units(const velt::layout::ExactRational& scale) override {
        // The scale is printed as a fraction, so no rounding enters the comparison.
        events.push_back("units " + scale.numerator.str() + "/" + scale.denominator.str());
        return true;
    }
    uint64_t begin_cell(const std::string& name) override {
        events.push_back("cell " + name);
        // Cells are numbered from 0 in the order they begin; the caller passes this number back as
        // the cell of later events.
        return cells++;
    }
    bool polygon(uint64_t cell, bool is_rectangle, velt::layout::detail::Layer layer,
                 std::vector<velt::IntVec2>& points, const velt::layout::detail::Repetition&,
                 std::shared_ptr<velt::Properties> p, uint64_t source) override {
        // The line is written before the refusal, so a rejected polygon still appears in events.
        // Its repetition is not recorded.
        events.push_back("polygon " + std::to_string(cell) + (is_rectangle ? " box " : " ") + layer_text(layer) +
                         points_text(points) + " @" + std::to_string(source));
        properties.push_back(p);
        if (fail_polygons && handler) handler->error("refused");
        return !fail_polygons;
    }
    bool circle(uint64_t, velt::layout::detail::Layer, int64_t, int64_t, uint64_t,
                const velt::layout::detail::Repetition&, std::shared_ptr<velt::Properties>, uint64_t) override {
        events.push_back("circle");
        return true;
    }
    bool path(uint64_t cell, velt::layout::detail::Layer layer, std::vector<velt::IntVec2>& points, uint64_t width,
              bool width_scales, uint32_t path_type, int64_t begin, int64_t end,
              const velt::layout::detail::Repetition&, std::shared_ptr<velt::Properties> p, uint64_t) override {
        events.push_back("path " + std::to_string(cell) + " " + layer_text(layer) + points_text(points) + " w=" +
                         std::to_string(width) + (width_scales ? "" : " absolute") + " type=" +
                         std::to_string(path_type) + " ext=" + std::to_string(begin) + "," + std::to_string(end));
        properties.push_back(p);
        return true;
    }
    bool text(uint64_t cell, velt::layout::detail::Layer layer, std::vector<velt::IntVec2>& points,
              const std::string& text, uint32_t anchor, bool x_reflection, const velt::layout::detail::Repetition&,
              double rotation, double magnification, std::shared_ptr<velt::Properties> p, uint64_t) override {
        // std::to_string prints doubles with six decimals, so a rotation of 90 reads
        // rot=90.000000.
        events.push_back("text " + std::to_string(cell) + " " + layer_text(layer) + points_text(points) + " '" +
                         text + "' anchor=" + std::to_string(anchor) + (x_reflection ? " reflected" : "") +
                         " rot=" + std::to_string(rotation) + " mag=" + std::to_string(magnification));
        properties.push_back(p);
        return true;
    }
    bool placement(velt::layout::detail::Placement&& p) override {
        const auto& r = p.repetition;
        std::string text = "placement " + std::to_string(p.cell) + " " + p.name + " at " +
                           std::to_string(p.origin[0]) + "," + std::to_string(p.origin[1]) + " kind=" +
                           std::to_string(p.source_kind) + " rot=" + std::to_string(p.rotation) +
                           " mag=" + std::to_string(p.magnification) + (p.x_reflection ? " reflected" : "");
        // Counts, steps and divisors are spelled out for repetition kind 1; with another kind the
        // line does not mention the repetition.
        if (r.kind == 1)
            text += " lattice " + std::to_string(r.count_a) + "x" + std::to_string(r.count_b) + " a=" +
                    std::to_string(r.step_a[0]) + "," + std::to_string(r.step_a[1]) + "/" +
                    std::to_string(r.divisor_a) + " b=" + std::to_string(r.step_b[0]) + "," +
                    std::to_string(r.step_b[1]) + "/" + std::to_string(r.divisor_b) +
                    (r.right_angle ? " right" : " oblique");
        events.push_back(text);
        properties.push_back(p.properties);
        return true;
    }
    // These calls leave no trace in events, and has_dependency_cycle answers false whatever was
    // placed.
    void cell_properties(uint64_t, std::shared_ptr<velt::Properties>&&) override {}
    void resolve_cell_names(const std::unordered_map<std::string, std::string>&) override {}
    bool has_dependency_cycle() const override { return false; }

  private:
    uint64_t cells = 0;
};

}  // namespace gdsii_bytes
