/*
 * Checks a terminal, which pairs a routing layer with an optional structure, first in memory and
 * then through storage. The in-memory tests compare terminals, build content keys, print text,
 * transform, clone and draw SVG, and several repeat this with a null structure or one whose bounds
 * fail. The record tests write terminals to the native byte form and to JSON, read them back, and
 * damage the data to pin the exact error messages. Failures travel through an ErrorHandler passed
 * by the caller, so tests inspect that handler as well as the returned pointer. The last test
 * hands its reader hand-built records that point at objects of the wrong kind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "../hex_text.h"
#include "../technology/record_test_support.h"
#include "base/properties.h"
#include "core/copy_context.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/svg.h"
#include "geometry/rectangle.h"
#include "hierarchy/port.h"
#include "hierarchy/terminal.h"
#include "hierarchy_test_support.h"
#include "store/store_document.h"
#include "technology/port_spec.h"

namespace test_terminal {

using namespace velt;
using hierarchy_test::ConfigGuard;
using test_support::hex;

namespace {

std::shared_ptr<Rectangle> rectangle(IntVec2 center, IntVec2 size = {20000, 10000}) {
    return std::make_shared<Rectangle>(center, size, 0.0);
}

// Callers that need a known bounding box rely on the default size here: a centre of (100000, 0)
// gives x from 90000 to 110000 and y from -5000 to 5000.
std::shared_ptr<Terminal> terminal_at(IntVec2 center, Layer layer = {1, 0}) {
    return std::make_shared<Terminal>(layer, rectangle(center));
}

// A rectangle whose bounds cannot be computed.
struct BrokenRectangle : Rectangle {
    BrokenRectangle() : Rectangle(IntVec2{0, 0}, IntVec2{10, 10}, 0.0) {}
    // The returned box carries no information; the failure is visible through the handler alone,
    // so a caller that ignores the handler would go on with an empty box.
    IntBox bounds(ErrorHandler& error) override {
        error.error("Broken shape.");
        return {};
    }
};

// A rectangle reporting the given bounds.
struct BoxedRectangle : Rectangle {
    // Independent of the centre and size handed to the base, so a test can choose odd or uneven
    // corners that a centred rectangle would not give.
    IntBox box;
    explicit BoxedRectangle(const IntBox& box_) : Rectangle(IntVec2{0, 0}, IntVec2{10, 10}, 0.0), box(box_) {}
    IntBox bounds(ErrorHandler&) override { return box; }
};

// A terminal without a structure, as only its JSON record can make one.
std::shared_ptr<Terminal> bare_terminal(Layer layer = {4, 5}) { return std::make_shared<Terminal>(layer, nullptr); }

}  // namespace

TEST(Terminal, EqualityAndContentKey) {
    auto a = terminal_at({0, 0});
    auto b = terminal_at({0, 0});
    // Properties are set on one side only, so the equality that follows shows that they take no
    // part in the comparison.
    b->ensure_properties().entries["k"] = {std::string("v")};
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *terminal_at({0, 0}, {1, 1}));
    EXPECT_FALSE(*a == *terminal_at({100, 0}));
    // The layer matches that of a, which leaves the missing structure as the one difference. Two
    // terminals that both lack a structure do compare equal.
    EXPECT_FALSE(*a == *bare_terminal({1, 0}));
    EXPECT_TRUE(*bare_terminal() == *bare_terminal());

    auto keyed = terminal_at({50000, -100000}, {1, 2});
    ContentKeyMemo memo;
    std::string key;
    ASSERT_TRUE(keyed->append_content_key(key, memo));
    // The key opens with the type tag 0x17, then the two layer numbers as four bytes each, lowest
    // byte first, then 01 to say that a structure follows. That makes 1 + 4 + 4 + 1 = 10 bytes,
    // which is why the structure's own key is expected from offset 10.
    EXPECT_EQ(hex(key.substr(0, 10)), "17 01 00 00 00 02 00 00 00 01");
    std::string shape;
    keyed->structure->append_content_key(shape, memo);
    EXPECT_EQ(key.substr(10), shape);
    std::string bare;
    // Four different byte values in the layer number make the byte order visible: 0x01020304 comes
    // out as 04 03 02 01. The closing 00 marks the absent structure, and nothing comes after it.
    EXPECT_TRUE(bare_terminal({0x01020304, 0})->append_content_key(bare, memo));
    EXPECT_EQ(hex(bare), "17 04 03 02 01 00 00 00 00 00");
}

TEST(Terminal, TextForms) {
    auto terminal = terminal_at({50000, -100000}, {3, 0});
    // The short form prints the middle of the structure's bounds times 1e-5, so (50000, -100000)
    // becomes (0.5, -1). The long form embeds the structure's own long text instead.
    EXPECT_EQ(terminal->to_string(false), "Terminal at (0.5, -1)");
    EXPECT_EQ(terminal->to_string(true),
              "Terminal(routing_layer=(3, 0), structure=" + terminal->structure->to_string(true) + ")");
    EXPECT_EQ(terminal->to_string(true).rfind("Terminal(routing_layer=(3, 0), structure=", 0), 0u);
    // The middle is halved on the integers toward zero: x from -3 to 0 gives -1.
    Terminal odd({0, 0}, std::make_shared<BoxedRectangle>(IntBox{{-3, 0}, {0, 5}}));
    // In y the box runs from 0 to 5, so the integer half is 2 and prints as 2e-05; halving in
    // floating point would print 2.5e-05.
    EXPECT_EQ(odd.to_string(false), "Terminal at (-1e-05, 2e-05)");
    // The middle is scaled by multiplying with 1e-5: 2999995 gives 30 (dividing by 100000 would
    // give a double just below 29.99995, printed 29.9999).
    Terminal near({0, 0}, std::make_shared<BoxedRectangle>(IntBox{{2999990, -3000000}, {3000000, -2999990}}));
    EXPECT_EQ(near.to_string(false), "Terminal at (30, -30)");
    Terminal broken({0, 0}, std::make_shared<BrokenRectangle>());
    // to_string takes no handler, so a failure of the bounds has to appear in the returned text,
    // with the message appended directly after the colon.
    EXPECT_EQ(broken.to_string(false), "Terminal with invalid structure:Broken shape.");
    // 4294967295 is the largest unsigned 32-bit value; it would print as -1 if the layer number
    // passed through a signed 32-bit type on its way to the text.
    Terminal high({4294967295u, 7}, rectangle({0, 0}));
    EXPECT_EQ(high.to_string(true).rfind("Terminal(routing_layer=(4294967295, 7), ", 0), 0u);
}

TEST(Terminal, TransformedAndCloned) {
    auto source = terminal_at({100000, 0}, {2, 1});
    source->ensure_properties().entries["k"] = {std::string("v")};
    ErrorHandler error;
    // The centre is scaled, then rotated, then shifted: (100000, 0) doubles to (200000, 0), turns
    // by 90 degrees to (0, 200000), and moves by (0, 50000) to (0, 250000). The size doubles but
    // its two sides are not swapped by the turn.
    Terminal placed = source->transformed(0, 50000, false, 90, 2, error);
    // Unlike clone, transformed leaves the properties behind, even though the source has an entry.
    EXPECT_FALSE(placed.properties);
    EXPECT_EQ(placed.routing_layer, (Layer{2, 1}));
    ASSERT_TRUE(placed.structure);
    // The placed terminal must own a new structure, because moving the shared one in place would
    // also move the source; the source's centre is checked again below.
    EXPECT_NE(placed.structure, source->structure);
    auto moved = std::dynamic_pointer_cast<Rectangle>(placed.structure);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->center, (IntVec2{0, 250000}));
    EXPECT_EQ(moved->size, (IntVec2{40000, 20000}));
    EXPECT_EQ(std::dynamic_pointer_cast<Rectangle>(source->structure)->center, (IntVec2{100000, 0}));

    // Two terminals sharing a structure (as a layout may share it too) keep sharing one copy.
    auto shared = rectangle({0, 0});
    auto first = std::make_shared<Terminal>(Layer{1, 0}, shared);
    first->ensure_properties().entries["k"] = {std::string("v")};
    auto second = std::make_shared<Terminal>(Layer{1, 1}, shared);
    // The context remembers which copy belongs to which original. Using one context for the
    // structure and both terminals is what keeps the sharing intact; a fresh context for a call
    // would produce a separate copy.
    CopyContext context;
    auto layout_copy = clone_structure(*shared, context);
    auto first_copy = first->clone(context);
    auto second_copy = second->clone(context);
    // Cloning the same terminal again with the same context returns the earlier copy, not a new
    // one.
    EXPECT_EQ(first->clone(context), first_copy);
    EXPECT_NE(first_copy->structure, shared);
    EXPECT_EQ(first_copy->structure, second_copy->structure);
    EXPECT_EQ(first_copy->structure, layout_copy);
    ASSERT_TRUE(first_copy->properties);
    // The copy gets its own properties object with equal contents, so a later edit of one
    // terminal's properties does not reach the other. Terminal equality would not notice a loss
    // here, hence the separate checks.
    EXPECT_NE(first_copy->properties, first->properties);
    EXPECT_EQ(*first_copy->properties, *first->properties);
    EXPECT_FALSE(second_copy->properties);
    EXPECT_TRUE(*first_copy == *first);
}

TEST(Terminal, WithoutAStructureNothingFails) {
    auto bare = bare_terminal();
    ErrorHandler error;
    EXPECT_EQ(bare->to_string(true), "Terminal(routing_layer=(4, 5), structure=None)");
    EXPECT_EQ(bare->to_string(false), "Terminal without structure");
    Terminal placed = bare->transformed(10, 10, true, 30, 2, error);
    EXPECT_FALSE(placed.structure);
    CopyContext context;
    auto copy = bare->clone(context);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->structure);
    EXPECT_EQ(bare->to_svg(true, "T", true, error), "");
    EXPECT_EQ(bare->to_svg(false, "", true, error), "");
    // One handler is passed to the transformation and both drawings, so this shows that none of
    // them treats the missing structure as an error.
    EXPECT_FALSE(error.failed());
}

TEST(TerminalSvg, FragmentsAndDocuments) {
    ConfigGuard guard;
    auto terminal = terminal_at({100000, 0}, {2, 1});
    ErrorHandler error;
    // The expected fragments come from the structure itself, so the test pins the class names and
    // the composition, not the drawing of a rectangle. The third argument of the terminal's to_svg
    // picks between them: true gives the plain class, false the dashed one.
    const std::string solid = terminal->structure->to_svg("terminal", true, error);
    const std::string dashed = terminal->structure->to_svg("terminal dashed", true, error);
    EXPECT_NE(solid.find("class=\"terminal\""), std::string::npos);
    EXPECT_EQ(terminal->to_svg(true, "", true, error), solid);
    EXPECT_EQ(terminal->to_svg(true, "", false, error), dashed);

    // The name as a label centred on the structure, on the routing layer.
    const Label label("T1", {100000, 0}, 0.0, 1.0, AnchorO, false);
    // The label comes before the structure in the output, and SVG paints later elements over
    // earlier ones, so swapping the two would change the picture.
    EXPECT_EQ(terminal->to_svg(true, "T1", true, error), label.to_svg({2, 1}, true) + solid);
    EXPECT_NE(label.to_svg({2, 1}, true).find("text-anchor=\"middle\" dominant-baseline=\"central\""),
              std::string::npos);
    // The config is global and the switch stays off for the rest of this test, including the page
    // and the failing structure below.
    config.svg_port_names = false;
    EXPECT_EQ(terminal->to_svg(true, "T1", true, error), solid);
    EXPECT_EQ(terminal->to_svg(true, "T1", false, error), dashed);
    // Now the dashed drawing shows its name although svg_port_names is still off: each of the two
    // drawing modes follows its own switch.
    config.svg_reference_port_names = true;
    EXPECT_EQ(terminal->to_svg(true, "T1", false, error), label.to_svg({2, 1}, true) + dashed);

    // The whole page holds only the structure.
    const std::string page = terminal->to_svg(false, "", true, error);
    // The rectangle covers 90000 to 110000 in x and -5000 to 5000 in y, which times 1e-5 gives the
    // corners (0.9, -0.05) and (1.1, 0.05).
    EXPECT_EQ(page, svg_document(solid, RealBox{{0.9, -0.05}, {1.1, 0.05}}, "", "", 1.0));
    EXPECT_EQ(page.find("<text"), std::string::npos);
    // The page's box is the structure's box times 1e-5.
    const IntBox box{{-290348, 99721}, {-110391, 156501}};
    Terminal boxed({2, 1}, std::make_shared<BoxedRectangle>(box));
    const std::string boxed_fragment = boxed.structure->to_svg("terminal", true, error);
    // The expected corners are computed by the same multiplication instead of being typed as
    // decimals, because a product can differ from the nearest double to the decimal in its last
    // bits and so change the printed digits.
    EXPECT_EQ(boxed.to_svg(false, "", true, error),
              svg_document(boxed_fragment,
                           RealBox{{box.min[0] * 1e-5, box.min[1] * 1e-5}, {box.max[0] * 1e-5, box.max[1] * 1e-5}},
                           "", "", 1.0));
    EXPECT_FALSE(error.failed());

    // A structure whose bounds fail reports through the caller's handler; text is still returned.
    Terminal broken({0, 0}, std::make_shared<BrokenRectangle>());
    ErrorHandler broken_error;
    // Returned text therefore does not prove success; a caller has to look at the handler. Names
    // are switched off at this point, and the failure is still reported.
    EXPECT_FALSE(broken.to_svg(true, "T", true, broken_error).empty());
    EXPECT_EQ(broken_error.message, "Broken shape.");
}

TEST(TerminalRecords, NativeBytesAndRoundTrips) {
    std::string record = hierarchy_test::record_of(terminal_at({0, 0}, {1, 0}));
    // The bytes are the type tag 0x17, the layer numbers 1 and 0, and the location 0x1A of the
    // structure, which is stored as an object of its own and not inside the terminal.
    EXPECT_EQ(hex(record), "17 01 00 1A");
    EXPECT_EQ(hex(hierarchy_test::record_of(terminal_at({0, 0}, {200, 3}))), "17 88 01 03 1A");

    auto shared = std::make_shared<Circle>(IntVec2{1000, 1000}, IntVec2{0, 0}, IntVec2{0, 0}, RealVec2{0, 0}, 0.0, 0);
    auto a = std::make_shared<Terminal>(Layer{1, 0}, shared);
    a->ensure_properties().entries["k"] = {std::string("v")};
    auto b = std::make_shared<Terminal>(Layer{7, 8}, shared);
    ErrorHandler error;
    // Both terminals go through one round trip, so that the structure they share can come back as
    // a single object. The pointer comparison below would fail if it were read once per terminal.
    auto back = hierarchy_test::kvx_round_trip<Terminal>({a, b}, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_TRUE(back[0] && back[1]);
    EXPECT_TRUE(*back[0] == *a);
    EXPECT_TRUE(*back[1] == *b);
    EXPECT_EQ(back[0]->structure, back[1]->structure);
    ASSERT_TRUE(back[0]->properties);
    EXPECT_EQ(*back[0]->properties, *a->properties);
    EXPECT_FALSE(back[1]->properties);
}

TEST(TerminalRecords, DamagedNativeRecordsFailCleanly) {
    // Neither 300 nor 70000 fits in one byte, so some of the cuts fall inside a number and not
    // just between two fields.
    const std::string record = hierarchy_test::record_of(terminal_at({0, 0}, {300, 70000}));
    // Here the location 0x1A has been read correctly, but no object is known at that place, so the
    // error names the location.
    EXPECT_EQ(hierarchy_test::expect_truncations_fail<Terminal>(record),
              "Structure not found in data: unknown location 0x1a");
}

TEST(TerminalRecords, WithoutAStructureFromJsonThroughTheNativeStream) {
    // A JSON record may leave the structure out; the native form writes location 0 for it, and
    // reading that back gives the same terminal without a structure.
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json json = Terminal::to_json(*terminal_at({0, 0}, {5, 6}), store, error);
    // The key stays in the object with a null value. Removing the key is a different case, which
    // the Json test expects to fail.
    json["structure"] = nullptr;
    auto bare = Terminal::from_json(json, store, error);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->structure);
    EXPECT_EQ(hex(hierarchy_test::record_of(bare)), "17 05 06 00");
    auto back = hierarchy_test::kvx_round_trip<Terminal>({bare}, error);
    ASSERT_TRUE(back[0]) << error.message;
    EXPECT_FALSE(error.failed()) << error.message;
    EXPECT_FALSE(back[0]->structure);
    EXPECT_EQ(back[0]->routing_layer, (Layer{5, 6}));
    // The missing structure is written as an explicit null, so the result can be read again by
    // from_json.
    EXPECT_EQ(Terminal::to_json(*back[0], store, error)["structure"], nullptr);
}

TEST(TerminalRecords, Json) {
    ErrorHandler error;
    StoreDocument store(error);
    auto terminal = terminal_at({50000, -100000}, {3, 4});
    nlohmann::json json = Terminal::to_json(*terminal, store, error);
    // The library's default object type keeps its keys sorted, which makes the dumped text
    // predictable. The structure is nested in full, and type 23 is the same tag as the 0x17 of the
    // native form.
    EXPECT_EQ(json.dump(), R"({"properties":null,"routing_layer":[3,4],"structure":)" +
                               Structure::to_json(*terminal->structure, store, error).dump() +
                               R"(,"type":23,"type_version":"0.0"})");
    auto back = Terminal::from_json(json, store, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *terminal);
    EXPECT_FALSE(back->properties);
    EXPECT_EQ(Terminal::to_json(*back, store, error), json);

    nlohmann::json unversioned = json;
    // A record without a version is still accepted, whereas the table below shows that leaving out
    // the layer, the structure or the properties is an error.
    unversioned.erase("type_version");
    // ensure_properties creates the properties on the terminal itself, so this has to come after
    // the comparisons that expect null. The object json was built earlier and keeps its null.
    unversioned["properties"] = Properties::to_json(terminal->ensure_properties());
    back = Terminal::from_json(unversioned, store, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->properties);
    EXPECT_FALSE(error.failed()) << error.message;

    // Each row holds a label, an edit of the valid record and the message expected from it. A tag
    // of a known but different kind is named in the message, while an unknown tag such as 99
    // leaves the name empty. A one-element layer passes index 0 and fails at index 1.
    hierarchy_test::expect_store_reports<Terminal>(json, {
        {"component tag", [](nlohmann::json& v) { v["type"] = 26; }, "Expected type 'Terminal', found 'Component'."},
        {"unknown tag", [](nlohmann::json& v) { v["type"] = 99; }, "Expected type 'Terminal', found ''."},
        {"no layer", [](nlohmann::json& v) { v.erase("routing_layer"); }, "key 'routing_layer' not found"},
        {"short layer", [](nlohmann::json& v) { v["routing_layer"] = {1}; }, "array index 1 is out of range"},
        {"text layer", [](nlohmann::json& v) { v["routing_layer"] = {"1", 0}; }, "type must be number"},
        {"no structure", [](nlohmann::json& v) { v.erase("structure"); }, "key 'structure' not found"},
        {"no properties", [](nlohmann::json& v) { v.erase("properties"); }, "key 'properties' not found"},
        {"text type", [](nlohmann::json& v) { v["type"] = "Terminal"; }, "type must be number"},
        {"array", [](nlohmann::json& v) { v = nlohmann::json::array(); }, "cannot use at() with array"},
    });
}

TEST(TerminalRecords, StoreDocumentRoundTrip) {
    // Ports and terminals saved as top-level objects of a document load back by their stored type.
    auto spec = std::make_shared<PortSpec>();
    spec->width = 50000;
    auto port = std::make_shared<Port>(IntVec2{100, 350}, 0, spec, true, false, -500);
    auto terminal = terminal_at({50000, -100000}, {3, 4});
    terminal->ensure_properties().entries["k"] = {std::string("v")};
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    {
        StoreDocument store(stream, Store::Write, error);
        store.save_object(port, true, error);
        store.save_object(terminal, true, error);
        // The stream is complete only after this call, so it has to follow the last save_object
        // and precede the reader.
        store.write_document(error);
    }
    ASSERT_FALSE(error.failed()) << error.message;
    // The reader works on a new stream made from the finished text, so it does not depend on where
    // the writer left its position.
    StoreDocument reader(std::make_shared<std::stringstream>(stream->str()), Store::Read, error);
    auto loaded = reader.load_by_type(error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(loaded.size(), 2u);
    // Objects come back in the order in which they were saved. A wrong stored type would make the
    // cast null and stop the test at the assertion below.
    auto port_back = std::dynamic_pointer_cast<Port>(loaded[0]);
    auto terminal_back = std::dynamic_pointer_cast<Terminal>(loaded[1]);
    ASSERT_TRUE(port_back && terminal_back);
    EXPECT_EQ(port_back->center, port->center);
    EXPECT_EQ(port_back->bend_radius, -500);
    EXPECT_TRUE(port_back->extended);
    EXPECT_TRUE(*port_back->spec == *spec);
    EXPECT_TRUE(*terminal_back == *terminal);
    ASSERT_TRUE(terminal_back->properties);
    EXPECT_EQ(*terminal_back->properties, *terminal->properties);
}

TEST(HierarchyRecords, LocationsHoldingAnotherKindAreErrors) {
    // A port's specification location and a terminal's structure location that name an object of
    // another kind, already read, give an empty result with an error rather than a silent nothing.
    auto spec = std::make_shared<PortSpec>();
    spec->width = 50000;
    auto port = std::make_shared<Port>(IntVec2{0, 0}, 0, spec, false, false, 0);
    auto terminal = terminal_at({0, 0});
    ErrorHandler setup;
    KvxContainer writer(setup);
    writer.write_object(port, setup, true);
    writer.write_object(terminal, setup, true);
    // The specification and the structure were not written by name: writing the port and the
    // terminal stored them too. Their locations are looked up by object id, and at() throws if one
    // was not stored.
    const uint64_t spec_at = writer.written_objects.at(spec->object_id()).location;
    const uint64_t shape_at = writer.written_objects.at(terminal->structure->object_id()).location;
    writer.close(setup);
    ASSERT_FALSE(setup.failed()) << setup.message;

    KvxContainer reader(writer.bytes(), setup);
    // Reading both objects first makes the reader hold them with their real kinds, so the bad
    // records below meet an object that exists but does not fit.
    ASSERT_TRUE(reader.read_object<PortSpec>(spec_at, setup));
    ASSERT_TRUE(reader.read_object<Structure>(shape_at, setup));
    ASSERT_FALSE(setup.failed()) << setup.message;

    ByteBuffer bad_terminal;
    write_byte(bad_terminal, TerminalTag);
    write_varint(bad_terminal, 0);  // no properties
    write_varint(bad_terminal, 1);
    write_varint(bad_terminal, 0);
    // The last field should lead to a structure but carries the location of the port
    // specification; the fields before it are valid, so the error can come only from here.
    write_varint(bad_terminal, spec_at);
    // Only the input is exchanged. The objects already read stay with the reader, which the test
    // depends on.
    reader.input = ByteReader(bad_terminal);
    ErrorHandler terminal_error;
    EXPECT_FALSE(Terminal::read_kvx(reader, terminal_error));
    EXPECT_EQ(terminal_error.message,
              "Structure at 0x" + hex_text(spec_at) + " could not be read: invalid or corrupted file.");

    ByteBuffer bad_port;
    write_byte(bad_port, PortTag);
    write_varint(bad_port, 0);  // no properties
    write_byte(bad_port, 0);
    write_signed_varint(bad_port, 0);
    write_signed_varint(bad_port, 0);
    write_double(bad_port, 0.0);
    // The mirror case: the location of the terminal's rectangle stands where a port specification
    // is expected.
    write_varint(bad_port, shape_at);
    reader.input = ByteReader(bad_port);
    ErrorHandler port_error;
    EXPECT_FALSE(Port::read_kvx(reader, port_error));
    EXPECT_EQ(port_error.message,
              "PortSpec at 0x" + hex_text(shape_at) + " could not be read: invalid or corrupted file.");
}

}  // namespace test_terminal
