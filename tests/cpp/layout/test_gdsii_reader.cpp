/*
 * Feeds byte strings built in memory to the GDSII reader and compares what comes out: events and
 * warnings seen by a recording sink, an error message with its byte position, or the components
 * built. The first tests go through read(), which fills a ReadResult. The thread tests go through
 * loaded(), which turns a whole load into one text, so that a load without threads can be the
 * reference for those with them. Expected messages hold absolute byte offsets, so a change in the
 * length of a helper's record shifts the positions after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/properties.h"
#include "core/parallel.h"
#include "gdsii_bytes.h"
#include "layout_test_support.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/gdsii_reader.h"
#include "layout/layout_loading.h"
#include "layout/memory_input_stream.h"
#include "technology/technology.h"

namespace test_gdsii_reader {

namespace {

using namespace gdsii_bytes;
using velt::ErrorHandler;
using velt::layout::MemoryInputStream;

// The sink gets a pointer to the error of the same object, so a result has to stay where it is
// once read() has run: the sink of a copy would still point to the handler of the first one.
struct ReadResult {
    bool ok = false;
    ErrorHandler error;
    RecordingSink sink;
    std::shared_ptr<velt::Properties> library_properties;
};

// The result is passed in and not returned, so that a test can prepare it first: one sets
// sink.fail_polygons, another puts a warning into error.
void read(const std::string& bytes, ReadResult& result) {
    MemoryInputStream stream(bytes);
    result.sink.handler = &result.error;
    result.ok = velt::layout::read_gdsii(stream, "a.gds", result.library_properties, result.sink, result.error);
}

// Byte offsets in the files of top(): the first element of TOP starts at 62 + 28 + 8 = 98.
constexpr uint64_t first_element = 98;

struct ErrorCase {
    const char* name;
    std::string bytes;
    std::string message;
};

std::string at(uint64_t position) { return std::to_string(position); }

// Each row is built to trip one check of the reader. The positions follow from the record sizes:
// HEADER takes 6 bytes, BGNLIB 28, LIBNAME 8 and UNITS 20, so the first structure starts at 62,
// its STRNAME at 90 and its first element at 98.
std::vector<ErrorCase> error_cases() {
    const std::string lib = library_start();
    const std::string body_start = lib + record(BGNSTR, 2, std::string(24, '\0')) + text_record(STRNAME, "TOP");
    const std::string e = "a.gds: BOUNDARY record at byte " + at(first_element);
    // The start record of the element is 4 bytes long, so the first record of body is at 98 + 4 =
    // 102.
    auto in_element = [&](uint8_t start, const std::string& body) { return top(element(start, body)); };
    const std::string layer_type = int16_record(LAYER, {1}) + int16_record(DATATYPE, {0});
    const std::string square = xy({0, 0, 0, 10, 10, 10, 10, 0, 0, 0});
    // Position of the record that follows LAYER and DATATYPE in an element of TOP.
    const std::string after_tags = at(first_element + 4 + 6 + 6);
    // A LAYER with a 2-byte value takes 6 bytes, so a record right after it is at 108, and one
    // after DATATYPE as well is at 114.
    const std::string after_layer = at(first_element + 4 + 6);
    // A defect in a record is reported at that record. One that shows when the element is
    // complete, such as a missing field, a wrong point count or an open polygon, is reported at
    // the start record, byte 98. In the late XY row, BOUNDARY takes 4 bytes, the tags 12, an XY
    // with one pair 12, PROPATTR 6 and the padded PROPVALUE 6, which puts the second XY at 98 + 40
    // = 138. Tags may have 2 or 4 bytes, so the tag form rows fail because they hold two values.
    std::vector<ErrorCase> cases = {
        {"record length", header() + u16(5) + "\x01\x02", "a.gds: GDSII record header at byte 6: invalid record length"},
        {"payload size", header() + record(BGNLIB, 5, std::string(12, '\0')),
         "a.gds: GDSII record header at byte 6: invalid data type or payload size"},
        {"truncated header", header() + "\x00", "a.gds: GDSII record header at byte 6: truncated input"},
        {"truncated payload", header() + u16(28) + "\x01\x02" + std::string(10, '\0'),
         "a.gds: GDSII record 0x1 payload at byte 10: truncated input"},
        {"header form", int16_record(HEADER, {600, 0}), "a.gds: HEADER record at byte 0 in library: expected HEADER"},
        {"bgnlib", header() + text_record(LIBNAME, "L"), "a.gds: LIBNAME record at byte 6 in library: expected BGNLIB"},
        {"libname", header() + bgnlib() + units(), "a.gds: UNITS record at byte 34 in library: expected LIBNAME"},
        {"units", header() + bgnlib() + text_record(LIBNAME, "LIB") + record(ENDLIB, 0),
         "a.gds: ENDLIB record at byte 42 in library: expected UNITS"},
        {"units positive", header() + bgnlib() + text_record(LIBNAME, "LIB") + units(real_milli, 0),
         "a.gds: UNITS record at byte 42 in library UNITS: units must be positive"},
        {"zero with an exponent", header() + bgnlib() + text_record(LIBNAME, "LIB") + units(real_milli, 0x4100000000000000ull),
         "a.gds: UNITS record at byte 42 in library UNITS: units must be positive"},
        {"unnormalized", header() + bgnlib() + text_record(LIBNAME, "LIB") + units(real_milli, 0x4101000000000000ull),
         "a.gds: UNITS record at byte 42 in library UNITS: GDSII real at byte 0: unnormalized mantissa"},
        {"bgnstr", lib + record(BGNSTR, 2, std::string(22, '\0')), "a.gds: BGNSTR record at byte 62 in library: invalid BGNSTR"},
        {"endlib", lib + int16_record(ENDLIB, {0}), "a.gds: ENDLIB record at byte 62 in library: invalid ENDLIB"},
        {"library record", lib + record(BOUNDARY, 0), "a.gds: BOUNDARY record at byte 62 in library/cell: unexpected library record"},
        {"0x40 record", lib + record(0x40, 0), "a.gds: 0x40 record at byte 62 in library/cell: unexpected library record"},
        {"strname", lib + record(BGNSTR, 2, std::string(24, '\0')) + record(ENDSTR, 0),
         "a.gds: ENDSTR record at byte 90 in structure: expected STRNAME"},
        {"endstr", body_start + int16_record(ENDSTR, {1}), "a.gds: ENDSTR record at byte 98 in structure: invalid ENDSTR"},
        {"element payload", body_start + int16_record(BOUNDARY, {1}),
         "a.gds: BOUNDARY record at byte 98 in structure: element-start record must have no payload"},
        {"structure record", body_start + int16_record(LAYER, {1}),
         "a.gds: LAYER record at byte 98 in library/cell: unexpected or geometry-bearing record"},
        {"late XY", in_element(BOUNDARY, layer_type + xy({0, 0}) + int16_record(PROPATTR, {1}) + text_record(PROPVALUE, "v") + xy({1, 1})),
         "a.gds: XY record at byte " + at(first_element + 4 + 12 + 12 + 6 + 6) +
             " in current element: late XY record is not adjacent to the coordinate sequence"},
        {"XY form", in_element(BOUNDARY, layer_type + int32_record(XY, {0})),
         "a.gds: XY record at byte " + after_tags + " in current element: XY must contain 1 to 8191 complete coordinate pairs"},
        {"tag form", in_element(BOUNDARY, int32_record(LAYER, {1, 2})),
         "a.gds: LAYER record at byte " + at(first_element + 4) + " in current element: tag record must use a 2-byte or 4-byte integer"},
        {"duplicate layer", in_element(BOUNDARY, int16_record(LAYER, {1}) + int32_record(LAYER, {1})),
         "a.gds: LAYER record at byte " + after_layer + " in current element: duplicate LAYER"},
        {"type record", in_element(BOUNDARY, int16_record(LAYER, {1}) + int16_record(TEXTTYPE, {0})),
         "a.gds: TEXTTYPE record at byte " + after_layer + " in current element: unexpected or duplicate element type record"},
        {"second type record form", in_element(BOUNDARY, layer_type + int32_record(DATATYPE, {1, 2})),
         "a.gds: DATATYPE record at byte " + after_tags + " in current element: tag record must use a 2-byte or 4-byte integer"},
        {"second type record", in_element(BOUNDARY, layer_type + int16_record(DATATYPE, {1})),
         "a.gds: DATATYPE record at byte " + after_tags + " in current element: unexpected or duplicate element type record"},
        {"width", in_element(PATH, int16_record(WIDTH, {1})),
         "a.gds: WIDTH record at byte " + at(first_element + 4) + " in PATH: invalid WIDTH"},
        {"pathtype form", in_element(PATH, int32_record(PATHTYPE, {1})),
         "a.gds: PATHTYPE record at byte " + at(first_element + 4) + " in PATH: invalid PATHTYPE"},
        {"pathtype value", in_element(PATH, int16_record(PATHTYPE, {3})),
         "a.gds: PATHTYPE record at byte " + at(first_element + 4) + " in PATH: unsupported PATHTYPE"},
        {"extension", in_element(BOUNDARY, int32_record(BGNEXTN, {5})),
         "a.gds: BGNEXTN record at byte " + at(first_element + 4) + " in PATH: invalid path extension"},
        {"sname", in_element(BOUNDARY, text_record(SNAME, "A")),
         "a.gds: SNAME record at byte " + at(first_element + 4) + " in reference: invalid SNAME"},
        {"colrow", in_element(AREF, int16_record(COLROW, {1})),
         "a.gds: COLROW record at byte " + at(first_element + 4) + " in AREF: invalid COLROW"},
        {"colrow zero", in_element(AREF, int16_record(COLROW, {0, 2})),
         "a.gds: COLROW record at byte " + at(first_element + 4) + " in AREF: columns and rows must be positive"},
        {"colrow negative", in_element(AREF, int16_record(COLROW, {65, -766})),
         "a.gds: COLROW record at byte " + at(first_element + 4) + " in AREF: columns and rows must be positive"},
        {"strans", in_element(SREF, int16_record(STRANS, {0})),
         "a.gds: STRANS record at byte " + at(first_element + 4) + " in transform: invalid STRANS"},
        {"real transform", in_element(SREF, int32_record(MAG, {1, 2})),
         "a.gds: MAG record at byte " + at(first_element + 4) + " in transform: invalid real transform"},
        {"undecodable", in_element(SREF, real_record(ANGLE, 0x4101000000000000ull)),
         "a.gds: ANGLE record at byte " + at(first_element + 4) + " in transform: GDSII real at byte 0: unnormalized mantissa"},
        {"magnification", in_element(AREF, real_record(MAG, 0xC110000000000000ull)),
         "a.gds: MAG record at byte " + at(first_element + 4) + " in transform: magnification must be positive"},
        {"endel", top(record(BOUNDARY, 0) + int16_record(ENDEL, {0})),
         "a.gds: ENDEL record at byte " + at(first_element + 4) + " in current element: invalid ENDEL"},
        {"geometry record", in_element(BOUNDARY, record(BOX, 0)),
         "a.gds: BOX record at byte " + at(first_element + 4) + " in current element: unknown or invalid geometry-bearing record"},
        {"missing field", in_element(BOUNDARY, int16_record(LAYER, {1}) + square), e + " in element: missing required element field"},
        {"aref points", in_element(AREF, text_record(SNAME, "A") + int16_record(COLROW, {2, 2}) + xy({0, 0, 10, 0})),
         "a.gds: AREF record at byte " + at(first_element) + " in AREF: AREF must contain exactly 3 control points"},
        {"sref points", in_element(SREF, text_record(SNAME, "A") + xy({0, 0, 10, 0})),
         "a.gds: SREF record at byte " + at(first_element) + " in element: element must contain exactly 1 point"},
        {"not closed", in_element(BOUNDARY, layer_type + xy({0, 0, 0, 10, 10, 10, 10, 0})), e + " in area element: polygon is not closed"},
        {"box points", in_element(BOX, int16_record(LAYER, {1}) + int16_record(BOXTYPE, {0}) + xy({0, 0, 0, 10, 10, 0, 0, 0})),
         "a.gds: BOX record at byte " + at(first_element) + " in BOX: BOX must contain 5 points"},
        {"pathtype 4", in_element(PATH, layer_type + int16_record(PATHTYPE, {4}) + int32_record(ENDEXTN, {1}) + xy({0, 0, 10, 0})),
         "a.gds: PATH record at byte " + at(first_element) + " in PATH: PATHTYPE 4 requires BGNEXTN and ENDEXTN"},
        {"extensions", in_element(PATH, layer_type + int16_record(PATHTYPE, {2}) + int32_record(BGNEXTN, {1}) + xy({0, 0, 10, 0})),
         "a.gds: PATH record at byte " + at(first_element) + " in PATH: path extensions require PATHTYPE 4"},
        {"conversion", top(boundary(1, 0, {0, 0, 0, 10, 10, 10, 0, 0})), e + " in element conversion: refused"},
        {"unterminated", top(boundary(1, 0, {0, 0, 0, 10, 10, 10, 0, 0})).substr(0, first_element + 4),
         "a.gds: GDSII record header at byte " + at(first_element + 4) + ": truncated input"},
    };
    return cases;
}

TEST(GdsiiReader, EveryErrorNamesTheRecordAndItsByte) {
    for (const ErrorCase& c : error_cases()) {
        ReadResult result;
        // The conversion row is a well-formed file whose error comes from the sink, told here to
        // refuse polygons. It shows that a failure in the sink is passed on with the position of
        // the element.
        result.sink.fail_polygons = std::string(c.name) == "conversion";
        read(c.bytes, result);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error.level, ErrorHandler::Error) << c.name;
        EXPECT_EQ(result.error.message, c.message) << c.name;
        EXPECT_TRUE(result.error.warnings.empty()) << c.name;
        // Counted warnings of a failed read never reach the sink.
        for (const std::string& w : result.sink.warnings()) EXPECT_EQ(w.find("a.gds:"), std::string::npos) << c.name;
    }
}

TEST(GdsiiReader, TruncatedPayloadReplacesEarlierWarnings) {
    ReadResult result;
    // A warning is already present when the read starts. The record announces 28 bytes, 4 of them
    // its header, so 24 bytes of payload are due and 3 follow; the error then takes the place of
    // the warning.
    result.error.warning("earlier");
    read(header() + u16(28) + "\x01\x02" + std::string(3, '\0'), result);
    EXPECT_EQ(result.error.message, "a.gds: GDSII record 0x1 payload at byte 10: truncated input");
    EXPECT_TRUE(result.error.warnings.empty());
}

TEST(GdsiiReader, EventsOfEveryElement) {
    // The first BOUNDARY takes 4 + 12 + 36 + 4 = 56 bytes, which puts the BOX at 98 + 56 = 154.
    // The negative WIDTH comes out as 2000 marked absolute, and the two XY records of the PATH are
    // joined into one list of points. The SREF carries LAYER and DATATYPE, which are dropped
    // without a warning.
    std::string body =
        boundary(1, 2, {0, 0, 0, 10, 10, 10, 0, 0}) +
        element(BOX, int16_record(LAYER, {3}) + int16_record(BOXTYPE, {4}) + xy({0, 0, 0, 5, 5, 5, 5, 0, 0, 0})) +
        element(PATH, int16_record(LAYER, {5}) + int16_record(DATATYPE, {6}) + int32_record(WIDTH, {-2000}) +
                          int16_record(PATHTYPE, {4}) + int32_record(BGNEXTN, {3}) + int32_record(ENDEXTN, {-4}) +
                          xy({0, 0}) + xy({100, 0})) +
        element(TEXT, int16_record(LAYER, {7}) + int16_record(TEXTTYPE, {8}) + record(PRESENTATION, 1, u16(0x0006)) +
                          record(STRANS, 1, u16(0x8000)) + real_record(MAG, real_two) +
                          real_record(ANGLE, real_ninety) + xy({1, 2}) + text_record(STRING, "hi")) +
        element(NODE, int16_record(LAYER, {9}) + int16_record(NODETYPE, {1}) + xy({1, 1, 2, 2})) +
        sref("A", 5, 6, record(STRANS, 1, u16(0x8000)) + int16_record(LAYER, {1}) + int16_record(DATATYPE, {1})) +
        element(AREF, text_record(SNAME, "A") + int16_record(COLROW, {3, 2}) + real_record(ANGLE, real_ninety) +
                          xy({0, 0, 30, 0, 0, 20}));
    ReadResult result;
    read(top(body), result);
    ASSERT_TRUE(result.ok) << result.error.message;
    // The first event is the number of internal units per database unit, close to 100 but not
    // equal to it, because the stored real is just the nearest one to 1e-9. Polygons lose their
    // closing point. The array keeps its full extents 30,0 and 0,20 next to the divisors 3 and 2,
    // so the pitch of 10 is not worked out at this stage.
    std::vector<std::string> expected = {
        "units 944473296573929052734375/9444732965739290427392",
        "cell TOP",
        "polygon 0 1/2 0,0 0,10 10,10 @98",
        "polygon 0 box 3/4 0,0 0,5 5,5 5,0 @154",
        "path 0 5/6 0,0 100,0 w=2000 absolute type=4 ext=3,-4",
        "text 0 7/8 1,2 'hi' anchor=6 reflected rot=90.000000 mag=2.000000",
        "placement 0 A at 5,6 kind=0 rot=0.000000 mag=1.000000 reflected",
        "placement 0 A at 0,0 kind=1 rot=90.000000 mag=1.000000 lattice 3x2 a=30,0/3 b=0,20/2 right",
    };
    EXPECT_EQ(result.sink.events, expected);
    ASSERT_TRUE(result.library_properties);
    EXPECT_TRUE(result.library_properties->entries.empty());
    // The NODE is skipped with a warning (counted once per file); nothing else is odd here.
    ASSERT_EQ(result.sink.warnings().size(), 1u);
    EXPECT_NE(result.sink.warnings()[0].find("NODE"), std::string::npos) << result.sink.warnings()[0];
    EXPECT_NE(result.sink.warnings()[0].find("skipped"), std::string::npos) << result.sink.warnings()[0];
}

TEST(GdsiiReader, ObliqueArrayAndPropertyOrder) {
    // Attribute 1 occurs twice. Its later value "c" replaces "a" but keeps the place ahead of
    // attribute 2, so the list follows first appearance. The properties stand before XY here and
    // still end up with the placement.
    std::string props = int16_record(PROPATTR, {1}) + text_record(PROPVALUE, "a") + int16_record(PROPATTR, {2}) +
                        text_record(PROPVALUE, "bb") + int16_record(PROPATTR, {1}) + text_record(PROPVALUE, "c");
    std::string body = element(AREF, text_record(SNAME, "A") + int16_record(COLROW, {2, 2}) +
                                         real_record(ANGLE, 0x422D000000000000ull) + props + xy({0, 0, 20, 0, 0, 20}));
    ReadResult result;
    read(top(body), result);
    ASSERT_TRUE(result.ok) << result.error.message;
    // The lattice vectors are at right angles, as in the test above; it is the rotation by 45
    // instead of 90 degrees that turns "right" into "oblique".
    EXPECT_NE(result.sink.events.back().find("rot=45.000000"), std::string::npos);
    EXPECT_NE(result.sink.events.back().find(" oblique"), std::string::npos);
    ASSERT_EQ(result.sink.properties.size(), 1u);
    const velt::PropertyList& list = result.sink.properties[0]->entries.at("S_GDS_PROPERTY");
    using Pair = std::vector<velt::PropertyScalar>;
    // Values are stored with a closing zero byte. The lengths 2 and 3 have to be given, since a
    // plain literal would end at that zero. "bb" has an even length and needs no padding in its
    // record, so the zero is not just padding left over.
    velt::PropertyList expected = {Pair{int64_t(1), std::string("c\0", 2)}, Pair{int64_t(2), std::string("bb\0", 3)}};
    EXPECT_EQ(list, expected);
}

TEST(GdsiiReader, CountedWarningsComeLastInMessageOrder) {
    // Each defect is counted under its own message: PRESENTATION has data type 2 instead of 1 and
    // both anchor fields at 3, PROPATTR is followed by XY and not by PROPVALUE, there are two
    // points and there is no STRING. WIDTH and PATHTYPE show that a TEXT may carry them without a
    // warning.
    std::string odd_text = element(TEXT, int16_record(LAYER, {1}) + int16_record(TEXTTYPE, {0}) +
                                             record(PRESENTATION, 2, u16(0x000F)) + int32_record(WIDTH, {5}) +
                                             int16_record(PATHTYPE, {1}) + int16_record(PROPATTR, {1}) +
                                             xy({0, 0, 5, 5}) + record(SPACING, 0));
    // Two TEXT elements with the same defects (at 110 and 180), a label without a type (250), a
    // BOUNDARY with stray records (282), then a second library after ENDLIB and tape padding.
    std::string body = odd_text + odd_text +
                       element(TEXT, int16_record(LAYER, {1}) + xy({0, 0}) + text_record(STRING, "x")) +
                       boundary(1, 0, {0, 0, 0, 10, 10, 10, 0, 0},
                                int16_record(PROPATTR, {1}) + int16_record(PLEX, {1}) + record(STRANS, 1, u16(2)) +
                                    text_record(STRING, "s") + int32_record(WIDTH, {1}) +
                                    real_record(MAG, real_one) + text_record(PROPVALUE, "p"));
    // The two optional records before LIBNAME take 6 bytes each and move the first element from 98
    // to 110. Each odd TEXT takes 70 bytes, which gives 180 and then 250. ENDLIB ends at 396 and
    // 600 zero bytes follow. The HEADER after them itself begins with a zero byte at 996, so the
    // first nonzero byte is at 997.
    std::string file = header() + bgnlib() + record(LIBDIRSIZE, 2, u16(1)) + record(SRFNAME, 6, "ab") +
                       text_record(LIBNAME, "LIB") + units() + structure("TOP", body) + record(ENDLIB, 0) +
                       std::string(600, '\0') + header();
    ReadResult result;
    read(file, result);
    ASSERT_TRUE(result.ok) << result.error.message;
    // The order is by kind of message, not by position: WIDTH at 322 stands before TEXT at 110. A
    // repeated message names its first place and a count. The third dropped PROPATTR is that of
    // the BOUNDARY, where PLEX follows it, and this leaves the PROPVALUE at 342 without an
    // attribute. The STRANS on the BOUNDARY has an absolute flag, but as a stray record it is
    // reported as such and adds no warning about flags.
    const std::vector<std::string> expected = {
        "a.gds: nonzero trailing tape data at byte 997 was ignored; only the first library was read",
        "ignored geometry-neutral GDSII records: SPACING=2 PLEX=1 LIBDIRSIZE=1 SRFNAME=1",
        "a.gds: PRESENTATION record at byte 126 in TEXT: PRESENTATION record is not a bit array (2 occurrences)",
        "a.gds: XY record at byte 152 in current element: PROPATTR not followed by PROPVALUE was dropped "
        "(3 occurrences)",
        "a.gds: STRANS record at byte 310 in element: STRANS record outside a reference or TEXT was ignored",
        "a.gds: STRING record at byte 316 in element: STRING record outside TEXT was ignored",
        "a.gds: WIDTH record at byte 322 in element: WIDTH record outside PATH was ignored",
        "a.gds: TEXT record at byte 110 in TEXT: element with several points became one label per point "
        "(2 occurrences)",
        "a.gds: TEXT record at byte 110 in TEXT: element without a STRING was kept empty (2 occurrences)",
        "a.gds: TEXT record at byte 250 in element: label without a layer, type, or position was skipped",
        "a.gds: PRESENTATION record at byte 126 in TEXT: out-of-range presentation anchor subfield was clamped "
        "(2 occurrences)",
        "a.gds: MAG record at byte 330 in element: transform record outside a reference or TEXT was ignored",
        "a.gds: PROPVALUE record at byte 342 in current element: unusable PROPVALUE record was ignored",
    };
    EXPECT_EQ(result.sink.warnings(), expected);
}

TEST(GdsiiReader, DirectWarningsComeFirst) {
    // Absolute flags on two references, then a TEXT without STRING: the flags warning is added
    // when it is met (once), the counted one at ENDLIB.
    std::string body = sref("A", 0, 0, record(STRANS, 1, u16(0x8002))) + sref("A", 0, 0, record(STRANS, 1, u16(4))) +
                       element(TEXT, int16_record(LAYER, {1}) + int16_record(TEXTTYPE, {0}) + xy({0, 0}));
    ReadResult result;
    // The database unit of 2^-20 m adds the grid warning. It comes from UNITS and so stands ahead
    // of the one raised inside the cell.
    read(library(structure("TOP", body), 0x3C10000000000000ull), result);
    ASSERT_TRUE(result.ok) << result.error.message;
    // Two references have absolute flags, yet their warning has no count, because a direct warning
    // is added just once. Each SREF here takes 32 bytes, which puts the TEXT at 98 + 64 = 162.
    const std::vector<std::string> expected = {
        "current config.grid does not exactly support the GDSII database unit; polygon vertices are snapped to "
        "config.grid",
        "absolute GDSII magnification/rotation flags were ignored",
        "a.gds: TEXT record at byte 162 in TEXT: element without a STRING was kept empty",
    };
    EXPECT_EQ(result.sink.warnings(), expected);
    // Events 0 and 1 are the units and the cell, so this is the first SREF. Its reflection has to
    // survive although the absolute flag in the same word is ignored.
    EXPECT_NE(result.sink.events[2].find(" reflected"), std::string::npos);
}

TEST(GdsiiReader, UnitsAndGridWarning) {
    struct UnitCase {
        uint64_t meters;
        std::string scale;
        bool warns;
    };
    // Scales are exact fractions in lowest terms: 10^11 / 2^20 = 5^11 / 2^9 = 48828125/512, about
    // 95367.43. A fraction alone is no reason to warn: the first and last rows are not whole
    // either, but lie close enough to 100 and 10^8.
    const std::vector<UnitCase> cases = {
        // The excess-64 real nearest 1e-9 m is a whole number of grid steps to within 2^-52.
        {real_nano, "944473296573929052734375/9444732965739290427392", false},
        // 2^-20 m per unit: 10^11 / 2^20 internal units, no whole number of grid steps.
        {0x3C10000000000000ull, "48828125/512", true},
        {real_milli, "56294995342131201171875/562949953421312", false},
    };
    for (const UnitCase& c : cases) {
        ReadResult unit_result;
        read(library("", c.meters), unit_result);
        ASSERT_TRUE(unit_result.ok) << unit_result.error.message;
        EXPECT_EQ(unit_result.sink.events.at(0), "units " + c.scale);
        // The grid warning is a direct one, so it has to be the first in the list, and the search
        // result 0 ties it to the start of the text.
        bool warned = !unit_result.sink.warnings().empty() &&
                      unit_result.sink.warnings()[0].find("current config.grid does not exactly support") == 0;
        EXPECT_EQ(warned, c.warns) << c.scale;
    }
}

TEST(GdsiiReader, RealsDecodeExactly) {
    struct RealCase {
        uint64_t word;
        double value;
    };
    // A word holds a sign bit, a 7-bit power of 16 offset by 64 and a 56-bit fraction. In
    // 0xC110000000000000 the sign is set, the power is 0x41 - 64 = 1 and the fraction is 1/16, so
    // the value is -(16 * 1/16) = -1.
    const std::vector<RealCase> cases = {
        {0, 0.0}, {real_one, 1.0}, {real_milli, 1e-3}, {real_nano, 1e-9}, {0xC110000000000000ull, -1.0},
        {real_ninety, 90.0}, {0x401999999999999Aull, 0.1},
        // A zero mantissa is zero whatever the sign and exponent say.
        {0x4000000000000000ull, 0.0}, {0x8000000000000000ull, 0.0}, {0x7F00000000000000ull, 0.0},
    };
    for (const RealCase& c : cases) {
        velt::layout::ExactRational exact;
        ErrorHandler error;
        ASSERT_TRUE(velt::layout::decode_gdsii_real(c.word, exact, error)) << c.word;
        // The tolerance scales with the expected value and is therefore 0 in the zero rows, which
        // have to match exactly.
        EXPECT_NEAR(velt::layout::rational_to_double(exact), c.value, std::abs(c.value) * 1e-15) << c.word;
    }
    // 1/1000 as an excess-64 real is not exactly 1e-3, but it is the double nearest to it.
    velt::layout::ExactRational milli;
    ErrorHandler error;
    velt::layout::decode_gdsii_real(real_milli, milli, error);
    EXPECT_EQ(velt::layout::rational_to_double(milli), 1e-3);
}

TEST(LayoutFormat, SniffsTheFirstBytesWithoutConsuming) {
    struct SniffCase {
        std::string bytes;
        uint32_t format;
        std::string message;
    };
    // The first row gives its length because its first byte is zero and a plain literal would end
    // there. Input that stops inside the OASIS magic, such as %SEMI, is called truncated, while 13
    // bytes that differ from the magic in the last one are unrecognized.
    const std::vector<SniffCase> cases = {
        {std::string("\x00\x06\x00\x02", 4), 1, ""},
        {"%SEMI-OASIS\r\ngarbage", 2, ""},
        {"%SEMI", 0, "layout format at byte 0: truncated OASIS magic"},
        {"%", 0, "layout format at byte 0: truncated OASIS magic"},
        {"\x1f\x8b", 0, "layout format at byte 0: gzip input is not supported yet"},
        {"", 0, "layout format at byte 0: unrecognized content signature"},
        {"%SEMI-OASIS\r\r", 0, "layout format at byte 0: unrecognized content signature"},
        {"ab", 0, "layout format at byte 0: unrecognized content signature"},
    };
    for (const SniffCase& c : cases) {
        MemoryInputStream stream(c.bytes);
        ErrorHandler error;
        // 7 is none of the expected values, so the 0 in the failing rows shows that format is
        // written on failure too.
        uint32_t format = 7;
        bool ok = velt::layout::sniff_format(stream, format, error);
        EXPECT_EQ(ok, c.message.empty()) << c.bytes;
        EXPECT_EQ(format, c.format) << c.bytes;
        EXPECT_EQ(error.message, c.message) << c.bytes;
        // This holds after failures as well as successes. The reader chosen by the format starts
        // on the same stream and needs these bytes again.
        EXPECT_EQ(stream.position(), 0u);
    }
}

TEST(GdsiiReader, RecordNames) {
    EXPECT_EQ(velt::layout::gdsii_record_name(0x00), "HEADER");
    // 0x3B still has a name and 0x3C has none. A code without a name is written as 0x and two
    // lower-case hex digits, which is also how it appears in messages, as in the 0x40 row of
    // error_cases.
    EXPECT_EQ(velt::layout::gdsii_record_name(0x3B), "LIBSECUR");
    EXPECT_EQ(velt::layout::gdsii_record_name(0x3C), "0x3c");
    EXPECT_EQ(velt::layout::gdsii_record_name(0xFF), "0xff");
}

// Cells read on threads: the same components, warnings and first error as one thread gives, for
// files whose cells hold every kind of element, counted and builder warnings, placements between
// cells, an error in one cell with valid cells after it, and every cut and many corruptions of
// such a file.

struct ThreadsGuard {
    // The settings are copied when the guard is made, so it has to be declared before they are
    // changed. The destructor writes them back however the scope is left; otherwise later tests
    // would run with these limits.
    uint64_t saved = velt::layout::gdsii_cells_on_threads_from;
    uint64_t saved_job_bytes = velt::layout::gdsii_cell_job_bytes;
    uint64_t saved_block_bytes = velt::layout::gdsii_job_block_bytes;
    ~ThreadsGuard() {
        velt::layout::gdsii_cells_on_threads_from = saved;
        velt::layout::gdsii_cell_job_bytes = saved_job_bytes;
        velt::layout::gdsii_job_block_bytes = saved_block_bytes;
    }
};

// Bytes served through a window of `chunk` bytes at a time, as a file is: readers take records
// from the window in place, or copy those it does not hold whole.
class ChunkedStream : public velt::layout::InputStream {
  public:
    // Keeps a reference to the bytes, and the window points straight into them, so the string has
    // to outlive the stream and stay unchanged.
    ChunkedStream(const std::string& bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
    // Copies from the place the reader has reached and then opens a new window behind the copied
    // bytes. With a chunk of 64, a first read of 10 bytes copies bytes 0 to 9 and sets the window
    // to bytes 10 to 73. A read past the end gives a smaller got and is no error.
    bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler&) override {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes_.data());
        // The start pointer of the window is the one record of the position, so bytes taken from
        // the window in place count too. Null stands for byte 0. At the end of the bytes the
        // window is empty but its pointer is not null, so the position is kept.
        size_t next = window_next() ? size_t(window_next() - data) : 0;
        got = std::min<uint64_t>(count, bytes_.size() - next);
        if (got > 0) std::memcpy(buffer, data + next, size_t(got));
        next += size_t(got);
        set_window(data + next, data + std::min(bytes_.size(), next + chunk_));
        return true;
    }

  private:
    const std::string& bytes_;
    size_t chunk_;
};

// The load of `bytes` as text: error, warnings and components. Without `threads` every cell is
// read here; with it every cell is read on a thread, from a stream with a window of `chunk` bytes
// (0: a stream without a window). Cells of 100 bytes or more have a job each; smaller ones share.
// The copied records of a job are kept in blocks of `block` bytes (1: a block for each record).
std::string loaded(const std::string& bytes, bool threads, size_t chunk = 0, size_t block = 1 << 20) {
    ThreadsGuard guard;
    // 0 is reached by a library of whatever size, so its cells go to threads; UINT64_MAX is out of
    // reach and keeps them on the calling thread.
    velt::layout::gdsii_cells_on_threads_from = threads ? 0 : UINT64_MAX;
    velt::layout::gdsii_cell_job_bytes = 100;
    velt::layout::gdsii_job_block_bytes = block;
    MemoryInputStream plain(bytes);
    ChunkedStream chunked(bytes, chunk);
    velt::layout::InputStream& stream = chunk > 0 ? static_cast<velt::layout::InputStream&>(chunked) : plain;
    ErrorHandler error;
    std::shared_ptr<velt::Properties> library_properties;
    const velt::layout::LayerFilter layers;
    const std::vector<std::string> cells;
    const auto components = velt::layout::read_format_components(
        velt::layout::GdsiiFormat, stream, "a.gds", library_properties, std::make_shared<velt::Technology>(), layers, cells, false, "", error);
    return layout_test::load_text(components, error);
}

// Positions move by 100 and some layers by 1 with each index, so cells that were mixed up would
// change the text. The second BOUNDARY has two vertices once its closing point is dropped, the
// TEXT has no STRING and the NODE is skipped, so each cell gives warnings from the builder and
// from the reader.
std::string cell_of_everything(const std::string& name, int index, const std::string& child) {
    const int64_t d = index * 100;
    const std::string tags = int16_record(LAYER, {1 + index}) + int16_record(DATATYPE, {0});
    std::string body = boundary(1 + index, 0, {d, 0, d, 10, d + 10, 10, d + 10, 0, d, 0}) +
                       boundary(2, 0, {d, 0, d + 4, 0, d, 0}) +  // too few vertices: a builder warning
                       element(PATH, tags + int32_record(WIDTH, {2}) + xy({d, 0, d + 20, 0, d + 20, 30})) +
                       element(TEXT, int16_record(LAYER, {5}) + int16_record(TEXTTYPE, {0}) + xy({d, 5})) +
                       element(NODE, int16_record(LAYER, {1}) + int16_record(NODETYPE, {0}) + xy({d, 0})) + record(SPACING, 2, u16(1)) +
                       element(BOX, int16_record(LAYER, {3}) + int16_record(BOXTYPE, {0}) +
                                        xy({d, 0, d, 8, d + 8, 8, d + 8, 0, d, 0}));
    // An empty name ends the chain. Otherwise the child is placed once alone and once as an array
    // of 3 by 2 with a pitch of 100 both ways, from 300 / 3 and 200 / 2.
    if (!child.empty()) {
        body += sref(child, d, 50);
        body += element(AREF, text_record(SNAME, child) + int16_record(COLROW, {3, 2}) +
                                  xy({0, 0, 300, 0, 0, 200}));
    }
    return structure(name, body);
}

// Cell C0 places C1, C1 places C2 and so on, so a reference comes before the cell it names. The
// default of -1 matches no index and gives a valid file; a failing cell places nothing.
std::string library_of_cells(int count, int failing = -1) {
    std::string cells;
    for (int i = 0; i < count; ++i) {
        const std::string name = "C" + std::to_string(i);
        if (i == failing) {
            // A BOX of four points: an error in the middle of the file.
            cells += structure(name, element(BOX, int16_record(LAYER, {3}) + int16_record(BOXTYPE, {0}) +
                                                      xy({0, 0, 0, 8, 8, 8, 0, 0})));
            continue;
        }
        cells += cell_of_everything(name, i, i + 1 < count ? "C" + std::to_string(i + 1) : "");
    }
    return library(cells);
}

TEST(GdsiiCellThreads, SameResultAsOneThread) {
    const std::string valid = library_of_cells(6);
    const std::string one = loaded(valid, false);
    // Checks the reference itself. If the load without threads had failed early or lost its
    // warnings, the equal texts below would prove little.
    ASSERT_EQ(one.rfind("level 1: layout polygon with fewer than three vertices was skipped", 0), 0u) << one;
    // A window of 64 bytes cuts records in two, so these have to be copied, while one of 1 << 20
    // holds the whole file and lets records be used in place. The block sizes vary how the copies
    // are stored.
    for (size_t chunk : {0, 64, 1 << 20})
        for (size_t block : {1, 40, 1 << 20})
            EXPECT_EQ(loaded(valid, true, chunk, block), one) << "window " << chunk << " block " << block;
    // An error in a cell with valid cells after it, and the same followed by a broken record.
    for (const std::string& bytes : {library_of_cells(6, 2), library_of_cells(6, 2) + u16(5) + "\x01\x02"}) {
        // Cells behind the bad one may be finished before it on other threads, but the error
        // reported has to be the one that comes first in the file.
        const std::string failed = loaded(bytes, false);
        ASSERT_NE(failed.find("BOX must contain 5 points"), std::string::npos) << failed;
        for (size_t chunk : {0, 64, 1 << 20}) EXPECT_EQ(loaded(bytes, true, chunk), failed) << "window " << chunk;
    }
    // Small cells that share jobs (several per job): placements, counted warnings and an error in
    // a cell in the middle of a job.
    auto small_cells = [](int failing) {
        // A NODE of 32 bytes and an SREF of 26 make about 58 bytes of elements, less than the 100
        // that give a cell a job of its own, so several cells come to share one.
        std::string cells;
        for (int i = 0; i < 12; ++i) {
            std::string body = i == failing ? element(BOX, int16_record(LAYER, {3}) + int16_record(BOXTYPE, {0}) +
                                                              xy({0, 0, 0, 8, 8, 8, 0, 0}))
                                            : element(NODE, int16_record(LAYER, {1}) + int16_record(NODETYPE, {0}) +
                                                                xy({i, 0}));
            // Each cell places the one before it, the reverse of library_of_cells, so here the
            // child has been read when its name is met.
            if (i > 0) body += sref("S" + std::to_string(i - 1), i, 0);
            cells += structure("S" + std::to_string(i), body);
        }
        return library(cells);
    };
    // No failure, then one in the first, a middle and the last cell. Cells before and after the
    // bad one in the same job must not change the outcome.
    for (int failing : {-1, 0, 5, 11}) {
        const std::string bytes = small_cells(failing);
        const std::string one_thread = loaded(bytes, false);
        for (size_t chunk : {0, 64})
            for (size_t block : {1, 40, 1 << 20})
                EXPECT_EQ(loaded(bytes, true, chunk, block), one_thread) << "failing " << failing << " block " << block;
    }
    // ENDSTR inside an element.
    const std::string open_element =
        library(structure("A", record(BOUNDARY, 0) + int16_record(LAYER, {1})) + cell_of_everything("B", 1, ""));
    // The ENDSTR of A arrives while its BOUNDARY is still open. Splitting the file into cells at
    // such a record has to lead to the same error as reading the elements in order.
    for (size_t chunk : {0, 64, 1 << 20})
        EXPECT_EQ(loaded(open_element, true, chunk), loaded(open_element, false)) << "window " << chunk;
}

TEST(GdsiiCellThreads, CallWithOneCoreReadsItsCellsItself) {
    // As many calls running beside this one as there are cores: it gets one core and reads its
    // cells itself, with the result, warnings and first error of a reading of them on threads.
    std::vector<std::unique_ptr<velt::RunningCall>> beside;
    for (size_t i = 0; i < velt::usable_cores(); ++i) beside.push_back(std::make_unique<velt::RunningCall>());
    // The objects count as running calls while they live, so keeping them in beside is what holds
    // the share at one core. Without this check the cells could go to threads and the test would
    // show nothing.
    ASSERT_EQ(velt::cores_for_call(), 1u);
    const std::string valid = library_of_cells(6);
    for (const std::string& bytes :
         {valid, library_of_cells(6, 2), valid.substr(0, valid.size() / 2), valid.substr(0, valid.size() - 3)}) {
        // The threads argument is true, so the size limit alone would send the cells to threads;
        // the share of one core is what keeps them on this one.
        const std::string alone = loaded(bytes, true, 64);
        // Ends the other calls, so that the next load may use threads where the machine has more
        // than one core.
        beside.clear();
        EXPECT_EQ(loaded(bytes, true, 64), alone);
        EXPECT_EQ(loaded(bytes, false), alone);
        // Restores the crowd for the next file. Without it, alone would be loaded with free cores
        // from the second round on.
        for (size_t i = 0; i < velt::usable_cores(); ++i) beside.push_back(std::make_unique<velt::RunningCall>());
    }
}

TEST(GdsiiCellThreads, CutsAndCorruptionsFailAlike) {
    const std::string valid = library_of_cells(4);
    // Steps of 3 put the cuts at changing places within headers, payloads and cells. Sizes
    // alternate between even and odd, so the two windows take turns, and each fifth cut also gets
    // a block for each record: size 9 has a window of 64 and large blocks, size 30 the large
    // window and blocks of 1.
    for (size_t size = 0; size < valid.size(); size += 3) {
        const std::string cut = valid.substr(0, size);
        const std::string one = loaded(cut, false);
        ASSERT_EQ(loaded(cut, true), one) << "cut at " << size;
        ASSERT_EQ(loaded(cut, true, size % 2 ? 64 : 1 << 20, size % 5 == 0 ? 1 : 1 << 20), one) << "cut at " << size;
    }
    // The standard fixes the numbers this generator gives for a seed, so a failing corruption can
    // be repeated. The generator is shared by the whole loop, so index i is reached again by
    // running from the start.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        std::string bytes = valid;
        // One to three bytes are written, but a new byte may equal the old one or hit the same
        // place twice. The file may thus still be valid, and the test asks just that both loads
        // agree.
        for (int k = 0; k < 1 + i % 3; ++k) bytes[random() % bytes.size()] = char(random());
        // The remainder that sets the number of writes also picks the window: i = 4 writes two
        // bytes, reads through a window of 64 and, since 4 % 4 is 0, keeps each copied record in a
        // block of its own.
        ASSERT_EQ(loaded(bytes, true, i % 3 == 0 ? 0 : i % 3 == 1 ? 64 : 1 << 20, i % 4 == 0 ? 1 : 1 << 20),
                  loaded(bytes, false))
            << "corruption " << i;
    }
}

}  // namespace

}  // namespace test_gdsii_reader
