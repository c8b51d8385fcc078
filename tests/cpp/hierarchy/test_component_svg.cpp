/*
 * Pins down the SVG text that components and references produce, mostly by comparing exact
 * strings. The helpers render through a fresh SvgDefinitions table, so expected ids start again at
 * C0, and then cut the text into the drawing and its definitions for the tests to compare. Whole
 * pictures read the global config for their reference depth, and tests that change config hold a
 * ConfigGuard while they do. Geometry is given in integers, 100000 of which make one unit in the
 * SVG: an origin of 50000 prints as 0.500000. Spanning trees are also checked by total length
 * against an independent calculation, since random points have no literal text to compare with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <regex>
#include <set>

#include "component_test_support.h"
#include "connectivity_test_support.h"
#include "core/config.h"
#include "geometry/svg.h"
#include "hierarchy/svg_definitions.h"
#include "hierarchy_test_support.h"
#include "technology/layer_spec.h"
#include "technology/path_profile.h"
#include "technology/port_spec.h"

namespace test_component_svg {

using namespace velt;
using hierarchy_test::box;
using hierarchy_test::component;
using hierarchy_test::ConfigGuard;
using hierarchy_test::label;
using hierarchy_test::port;
using hierarchy_test::port_spec;
using hierarchy_test::reference;

namespace {

// The picture `Component._repr_svg_` asks for.
std::string picture(Component& c, ErrorHandler& error, bool partial = false, bool light_page = false) {
    SvgDefinitions definitions;
    // The third argument chooses the form of the result: false gives a whole document here, while
    // group passes true and gets only the g element.
    return c.to_svg(definitions, partial, false, true, true, config.svg_reference_depth, light_page, error);
}

// For drawings that must succeed. An error is recorded as a test failure with its message, but the
// text is still returned so the caller's comparison also runs.
std::string picture(Component& c) {
    ErrorHandler error;
    std::string text = picture(c, error);
    EXPECT_FALSE(error.failed()) << error.message;
    return text;
}

// The picture `Reference._repr_svg_` asks for.
std::string picture(Reference& r, ErrorHandler& error) {
    SvgDefinitions definitions;
    // A reference takes no light-page flag, so its document has just one style to compare with.
    return r.to_svg(definitions, false, config.svg_reference_depth, error);
}

// The group of a component alone, as a definition of a fresh table would draw it at the top.
std::string group(Component& c, int64_t depth = -1, bool top_level = true, bool with_labels = true) {
    // The table dies with the call, so definitions of placed components are not in the result,
    // only the use elements that point at them. Depth is passed directly and not read from config,
    // with -1 meaning unlimited, but the other drawing settings still apply.
    SvgDefinitions definitions;
    ErrorHandler error;
    std::string text = c.to_svg(definitions, false, true, top_level, with_labels, depth, false, error);
    EXPECT_FALSE(error.failed()) << error.message;
    return text;
}

// What a document draws inside its flipping group.
std::string body(const std::string& document) {
    const std::string open = "<g transform=\"scale(1 -1)\">";
    const size_t start = document.find(open);
    const std::string close = "</g></svg>";
    // The length is tested first because the subtraction in the compare is unsigned and would wrap
    // for a text shorter than the closing tags. Matching the close at the very end keeps nested
    // closing g tags from being taken for it.
    if (start == std::string::npos || document.size() < close.size() ||
        document.compare(document.size() - close.size(), close.size(), close) != 0) {
        ADD_FAILURE() << "not a document: " << document;
        return {};
    }
    // The length removes what lies before the drawing, the opening tag and the closing tags. With
    // 200 characters and the 27-character tag at 100, it takes 200 - 10 - 100 - 27 = 63 characters
    // from 127, ending at 190 where the 10-character close begins.
    return document.substr(start + open.size(), document.size() - close.size() - start - open.size());
}

// The definitions a document adds after the fixed symbols.
std::string extra_definitions(const std::string& document) {
    // Relies on the connection symbol being the last of the fixed symbols. A symbol added after it
    // would show up as an extra definition and break the tests that expect none.
    const std::string last_symbol = "<circle id=\"connection-symbol\"";
    const size_t symbol = document.find(last_symbol);
    const size_t start = document.find("/>", symbol) + 2;
    const size_t end = document.find("</defs>");
    // The marker differs from an empty string on purpose: a malformed document must not pass a
    // test that expects no extra definitions.
    if (symbol == std::string::npos || end == std::string::npos) return "<missing>";
    return document.substr(start, end - start);
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moves on by one character and not by the length of the part, so overlapping occurrences
    // count too: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Returns the first capture group of each match, so the pattern needs one; without it the strings
// would come back empty.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    // The expression needs a name because sregex_iterator keeps a pointer to it, and a temporary
    // would be gone before the loop runs.
    const std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    return found;
}

// Every id that a use element points at is defined exactly once in the document; returns the
// number of use elements.
size_t expect_uses_defined_once(const std::string& document) {
    std::map<std::string, int> defined;
    // The drawing's own top group has an id as well, so it is counted with the definitions and
    // must be just as unique.
    for (const std::string& id : matches(document, "<g id=\"([^\"]*)\"")) ++defined[id];
    // Requires a transform on the use element itself, which leaves out the uses of the connection
    // symbol, whose transform sits on the group around them.
    const std::vector<std::string> used = matches(document, "<use transform=\"[^\"]*\" href=\"#([^\"]*)\"");
    // Looking up an undefined id inserts it with a count of zero, so a dangling use fails here and
    // once more in the loop below.
    for (const std::string& id : used) EXPECT_EQ(defined[id], 1) << id << " in " << document;
    for (const auto& [id, n] : defined) EXPECT_EQ(n, 1) << id;
    return used.size();
}

// The square is 0.2 units wide and centred on the given point, which is where the net tests expect
// its symbol and the ends of its tree lines.
std::shared_ptr<Terminal> terminal(IntVec2 center, Layer layer = {3, 0}) {
    return std::make_shared<Terminal>(layer, std::make_shared<Rectangle>(center, IntVec2{20000, 20000}, 0.0));
}

VirtualEndpoint end(std::shared_ptr<Reference> reference, const std::string& port, uint64_t repetition = 0) {
    return {std::move(reference), port, repetition};
}

// A null reference names a terminal of the component that owns the net. With a port given, the
// terminal is instead looked up among that port's path profiles, so "s" on port "E" is the profile
// named "s" in its specification.
VirtualNetMember member(std::shared_ptr<Reference> reference, const std::string& terminal, uint64_t repetition = 0,
                        const std::string& port = "") {
    return {std::move(reference), terminal, repetition, port};
}

// A port whose specification has one named profile "s": its terminal is a line across the port
// centred on it.
std::shared_ptr<Port> port_with_terminal(IntVec2 center) {
    auto spec = port_spec(50000);
    // The key is what a net member gives as its terminal name when it also names this port.
    spec->path_profiles.emplace("s", PathProfile{50000, 0, Layer{3, 0}});
    return port(center, 0.0, spec);
}

}  // namespace

TEST(ComponentSvg, GroupOpensWithTheIdAndEscapedName) {
    // A component without a name gets no data-name attribute at all, not an empty one.
    auto empty = component();
    EXPECT_EQ(body(picture(*empty)), "<g id=\"C0\"></g>");
    auto top = component("top");
    EXPECT_EQ(body(picture(*top)), "<g id=\"C0\" data-name=\"top\"></g>");
    // The name contains all five characters that XML reserves, so each replacement is exercised,
    // including both kinds of quote.
    auto odd = component("a<b&c>'d\"");
    EXPECT_EQ(group(*odd), "<g id=\"C0\" data-name=\"a&lt;b&amp;c&gt;&apos;d&quot;\"></g>");
}

TEST(ComponentSvg, UseElementsPlaceEachRepetition) {
    auto leaf = component("leaf");
    leaf->structures[{1, 0}].push_back(box(0, 0, 100000, 50000));
    auto top = component("top");
    top->references.push_back(reference(leaf, {100000, 0}, 90.0, 2.0, true));
    // SVG applies a transform list from right to left, so the copy is scaled, mirrored, rotated
    // and only then moved. Any other order would put a rotated or mirrored copy in the wrong
    // place.
    EXPECT_EQ(group(*top), "<g id=\"C0\" data-name=\"top\"><use transform=\"translate(1.000000 0.000000) "
                           "rotate(90.000000) scale(1 -1) scale(2.000000)\" href=\"#C1\" /></g>");
    top->references[0] = reference(leaf, {100000, 0});
    // Rotation, mirroring and scaling that change nothing are left out of the transform.
    EXPECT_EQ(group(*top), "<g id=\"C0\" data-name=\"top\"><use transform=\"translate(1.000000 0.000000)\" "
                           "href=\"#C1\" /></g>");

    // Columns fastest; origin and offset summed before the division.
    top->references[0] = reference(leaf, {50000, 25000}, 0.0, 1.0, false, 2, 3, {100000, 200000});
    // The origin is 0.5, 0.25 and the spacing 1 by 2, so column 1 of row 2 lands at 0.5 + 1 and
    // 0.25 + 2 * 2, the final 1.500000 4.250000.
    const std::vector<std::string> translations =
        matches(group(*top), "<use transform=\"translate\\(([^)]*)\\)\" href=\"#C1\" />");
    EXPECT_EQ(translations, (std::vector<std::string>{"0.500000 0.250000", "1.500000 0.250000", "0.500000 2.250000",
                                                      "1.500000 2.250000", "0.500000 4.250000",
                                                      "1.500000 4.250000"}));

    // No component, or no repetition: nothing.
    top->references[0] = reference(leaf, {0, 0}, 0.0, 1.0, false, 0, 3);
    top->references.push_back(reference(nullptr));
    EXPECT_EQ(group(*top), "<g id=\"C0\" data-name=\"top\"></g>");
    // Calls the references directly to keep hold of the table: one that draws nothing must not
    // leave a definition behind, even when, as with zero columns, its component exists.
    SvgDefinitions definitions;
    ErrorHandler error;
    EXPECT_EQ(top->references[0]->to_svg(definitions, false, -1, error), "");
    EXPECT_EQ(top->references[1]->to_svg(definitions, false, -1, error), "");
    EXPECT_EQ(definitions.size(), 0u);
}

TEST(ComponentSvg, EachComponentAndDepthIsDefinedOnce) {
    auto leaf = component("leaf");
    auto rectangle = box(0, 0, 100000, 50000);
    leaf->structures[{1, 0}].push_back(rectangle);
    auto middle = component("middle");
    middle->references.push_back(reference(leaf));
    middle->references.push_back(reference(leaf, {200000, 0}));
    auto top = component("top");
    top->references.push_back(reference(middle));
    // Sixteen more placements of leaf, reached straight from top and not through middle, give the
    // table a chance to define it twice.
    top->references.push_back(reference(leaf, {0, 300000}, 0.0, 1.0, false, 4, 4, {200000, 200000}));

    ErrorHandler error;
    const std::string rect = rectangle->to_svg("layer_1_0", true, error);
    const std::string document = picture(*top);
    // One use of middle in top, two of leaf inside the single definition of middle, and sixteen
    // from the 4 by 4 array.
    EXPECT_EQ(expect_uses_defined_once(document), 1u + 2u + 16u);
    // Unlimited depth: leaf is one key however it is reached.
    EXPECT_EQ(count(document, "data-name=\"leaf\""), 1u);
    EXPECT_NE(extra_definitions(document).find("<g id=\"C2\" data-name=\"leaf\">" + rect + "</g>"), std::string::npos);

    // Limited depth: leaf is reached with one level left (through middle) and with two.
    ConfigGuard guard;
    // Top's own placements leave two levels and those inside middle leave one. The remaining depth
    // is part of the key, so leaf gets two definitions with different ids although it has no
    // references of its own.
    config.svg_reference_depth = 3;
    const std::string limited = picture(*top);
    expect_uses_defined_once(limited);
    // A reverse search limited to position 0 can only match at the start, so comparing with 0
    // means "begins with".
    EXPECT_EQ(body(limited).rfind("<g id=\"C0\" data-name=\"top\"><use transform=\"translate(0.000000 0.000000)\" "
                                  "href=\"#C1\" />",
                                  0),
              0u);
    EXPECT_EQ(count(limited, "data-name=\"leaf\""), 2u);
    EXPECT_EQ(count(limited, "data-name=\"middle\""), 1u);
}

TEST(ComponentSvg, PlacementsBelowTheDepthAreBoxes) {
    ConfigGuard guard;
    auto leaf = component("l<f");
    leaf->structures[{1, 0}].push_back(box(0, 0, 100000, 50000));
    leaf->labels[{2, 0}].push_back(label("L", {0, 150000}));
    auto middle = component("middle");
    // Leaf spans 1 by 1.5 units, its label at y = 1.5 raising the top above the box at 0.5. Two
    // copies 3 apart, starting at -0.50001, therefore cover 4 by 1.5, which is the single box
    // expected at depth 0.
    middle->references.push_back(reference(leaf, {-50001, 0}, 0.0, 1.0, false, 2, 1, {300000, 0}));
    auto top = component("top");
    top->references.push_back(reference(middle));

    config.svg_reference_depth = 0;
    const std::string flat = picture(*top);
    EXPECT_EQ(body(flat), "<g id=\"C0\" data-name=\"top\"><rect class=\"reference\" x=\"-0.500010\" y=\"0.000000\" "
                          "width=\"4.000000\" height=\"1.500000\" /></g>");
    EXPECT_EQ(extra_definitions(flat), "");

    // Depth 1: the middle component is defined and its placements of leaf are boxes (labels
    // included), one per repetition, each followed by the escaped name at its centre when asked.
    config.svg_reference_depth = 1;
    config.svg_reference_names = true;
    config.svg_label_scaling = 3;
    const std::string one = picture(*top);
    EXPECT_EQ(body(one), "<g id=\"C0\" data-name=\"top\"><use transform=\"translate(0.000000 0.000000)\" "
                         "href=\"#C1\" /></g>");
    // The name sits at the centre of its box: -0.50001 + 0.5 gives x = -0.00001, and half of 1.5
    // gives 0.75, written with y negated. The coordinates are not divided by the label scaling.
    const std::string name = "<g transform=\"scale(3.000000)\"><text class=\"label\" text-anchor=\"middle\" "
                             "dominant-baseline=\"central\" ";
    EXPECT_EQ(extra_definitions(one),
              "<g id=\"C1\" data-name=\"middle\"><rect class=\"reference\" x=\"-0.500010\" y=\"0.000000\" "
              "width=\"1.000000\" height=\"1.500000\" />" +
                  name + "x=\"-0.000010\" y=\"-0.750000\">l&lt;f</text></g><rect class=\"reference\" "
                         "x=\"2.499990\" y=\"0.000000\" width=\"1.000000\" height=\"1.500000\" />" +
                  name + "x=\"2.999990\" y=\"-0.750000\">l&lt;f</text></g></g>");
    // With its placements drawn as boxes, leaf must not be defined, since no use would point at
    // it.
    EXPECT_EQ(count(one, "data-name=\"l&lt;f\""), 0u);
}

TEST(ComponentSvg, LayersInOrderThenPortsTerminalsAndLabels) {
    ConfigGuard guard;
    auto c = component("c");
    // The three widths differ, so each rectangle has its own text and a wrong drawing order shows
    // in the comparison.
    auto a = box(0, 0, 1000, 1000), b = box(0, 0, 2000, 1000), d = box(0, 0, 3000, 1000);
    // Filled out of order: layer 2/0 goes in first but must be drawn last, after 1/0 and 1/5.
    c->structures[{2, 0}].push_back(a);
    c->structures[{1, 5}].push_back(b);
    c->structures[{1, 0}].push_back(d);
    auto p = port({100000, 0}, 90.0, port_spec(50000));
    c->ports["P0"] = p;
    auto p3 = hierarchy_test::port3d({0, 100000, 0});
    c->ports3d["F0"] = p3;
    auto t = terminal({0, 0});
    c->terminals["T0"] = t;
    auto text = label("x&y", {0, 50000});
    c->labels[{4, 1}].push_back(text);

    ErrorHandler error;
    // The flag after the name asks for the style of a component's own ports; the same calls with
    // false further down give the style used inside a definition.
    const std::string expected_ports = p->to_svg("P0", true) + p3->to_svg("F0", true) + t->to_svg(true, "T0", true, error);
    const std::string geometry = d->to_svg("layer_1_0", true, error) + b->to_svg("layer_1_5", true, error) +
                                 a->to_svg("layer_2_0", true, error);
    const std::string labels = text->to_svg({4, 1}, true);
    EXPECT_NE(labels.find("x&amp;y"), std::string::npos);
    EXPECT_EQ(body(picture(*c)), "<g id=\"C0\" data-name=\"c\">" + geometry + expected_ports + labels + "</g>");

    // Inside a definition ports and terminals are drawn in reference style; labels follow the
    // label flag and the setting.
    config.svg_reference_ports = true;
    const std::string referenced = p->to_svg("P0", false) + p3->to_svg("F0", false) + t->to_svg(true, "T0", false, error);
    EXPECT_NE(referenced.find("terminal dashed"), std::string::npos);
    EXPECT_EQ(group(*c, -1, false), "<g id=\"C0\" data-name=\"c\">" + geometry + referenced + labels + "</g>");
    // The label flag passed by group is still true here, so both the flag and the setting have to
    // allow labels.
    config.svg_labels = false;
    EXPECT_EQ(group(*c, -1, false), "<g id=\"C0\" data-name=\"c\">" + geometry + referenced + "</g>");
    EXPECT_FALSE(error.failed());

    // The definitions of placed components take their labels from the reference-label setting.
    config.svg_labels = true;
    auto top = component("top");
    top->references.push_back(reference(c));
    // The text of the label appears only in the definition of the placed component, so the count
    // shows which setting governs it. General labels are switched on here, yet they do not bring
    // it back.
    EXPECT_EQ(count(picture(*top), "x&amp;y"), 0u);
    config.svg_reference_labels = true;
    EXPECT_EQ(count(picture(*top), "x&amp;y"), 1u);
}

TEST(ComponentSvg, PartialPicturesUsePdaIds) {
    ConfigGuard guard;
    // Both are switched off so that the label and the connection found below can only come from
    // partial mode ignoring the settings.
    config.svg_labels = false;
    config.svg_virtual_connections = false;
    auto named = component("named");
    named->pda_id = "P2";
    auto anonymous = component("anonymous");
    auto top = component("top");
    top->labels[{1, 0}].push_back(label("L", {0, 0}));
    top->references.push_back(reference(named));
    top->references.push_back(reference(anonymous));

    ErrorHandler error;
    // Only the drawn component itself must have a PDA id. The failure gives an empty string and a
    // message naming top, though its anonymous reference has no id either.
    EXPECT_EQ(picture(*top, error, true), "");
    EXPECT_EQ(error.message, "Missing PDA id for partial SVG in top");
    EXPECT_TRUE(error.failed());

    top->pda_id = "P1";
    auto [a, b] = std::pair(port({0, 0}, 0.0), port({600000, 0}, 180.0));
    named->ports["A"] = a;
    named->ports["B"] = b;
    top->virtual_connections.push_back({{top->references[0], "A", 0}, {top->references[0], "B", 0}});
    ErrorHandler fine;
    const std::string document = picture(*top, fine, true);
    EXPECT_FALSE(fine.failed()) << fine.message;
    const std::string drawn = body(document);
    // A placed component without a PDA id falls back to its number in the table. Top and named
    // take 0 and 1 even though they are written with their PDA ids, so the anonymous one becomes
    // C2.
    EXPECT_EQ(drawn.rfind("<g id=\"P1\" data-name=\"top\"><use transform=\"translate(0.000000 0.000000)\" "
                          "href=\"#P2\" /><use transform=\"translate(0.000000 0.000000)\" href=\"#C2\" />",
                          0),
              0u)
        << drawn;
    // Labels and virtual connections are drawn whatever the settings; nothing is defined.
    EXPECT_EQ(count(drawn, "text class=\"label label_1_0\""), 1u);
    EXPECT_EQ(count(drawn, "class=\"virtual-connection\""), 1u);
    EXPECT_EQ(extra_definitions(document), "");

    // A PDA id is written escaped where it names a definition.
    named->pda_id = "P\"2";
    EXPECT_NE(picture(*top, fine, true).find("href=\"#P&quot;2\""), std::string::npos);
}

TEST(ComponentSvg, VirtualConnections) {
    auto device = component("device");
    device->ports["A"] = port({0, 0}, 0.0);
    device->ports["B"] = port({600000, 0}, 180.0);
    device->ports3d["F"] = hierarchy_test::port3d({0, 0, 0});
    auto top = component("top");
    auto r = reference(device);
    // The copies lie at (0, 10) and (20, 10), so repetition 0 is the left one, repetition 1 the
    // right one and repetition 2 does not exist.
    auto array = reference(device, {0, 1000000}, 0.0, 1.0, false, 2, 1, {2000000, 0});
    top->references = {r, array};

    const std::string symbol0 = "<g transform=\"translate(0.000000 0.000000)\"><use href=\"#connection-symbol\" /></g>";
    // The control points lie one sixth of the distance between the ends away from them, on the
    // side opposite to the port's direction. Ports 6 apart get arms of 1, giving x = -1 and 7.
    // Ends 20 and 10 apart are 22.36 away from each other, giving arms of 3.726780 and a second
    // control point at 20 - 3.726780 = 16.273220.
    const struct {
        VirtualConnection connection;
        std::string drawn;
    } cases[] = {
        {{end(r, "A"), end(r, "B")},
         symbol0 + "<g transform=\"translate(6.000000 0.000000)\"><use href=\"#connection-symbol\" /></g>"
                   "<path class=\"virtual-connection\" d=\"M 0.000000,0.000000 C -1.000000,0.000000 "
                   "7.000000,-0.000000 6.000000,0.000000\" />"},
        // Both ends at one place: the symbol alone.
        {{end(r, "A"), end(r, "F")}, symbol0},
        // A 3D port's input vector directs the curve; the second repetition of the array.
        {{end(r, "F"), end(array, "F", 1)},
         symbol0 + "<g transform=\"translate(20.000000 10.000000)\"><use href=\"#connection-symbol\" /></g>"
                   "<path class=\"virtual-connection\" d=\"M 0.000000,0.000000 C -3.726780,0.000000 "
                   "16.273220,10.000000 20.000000,10.000000\" />"},
        // Out of range, unknown port, no reference: nothing.
        {{end(r, "A"), end(array, "B", 2)}, ""},
        {{end(r, "A"), end(r, "missing")}, ""},
        {{end(nullptr, "A"), end(r, "B")}, ""},
    };
    for (const auto& c : cases) {
        top->virtual_connections = {c.connection};
        const std::string drawn = group(*top);
        // The placements do not depend on the connection, so this prefix is the same in every
        // case, and connections must follow it.
        const std::string uses = "<use transform=\"translate(0.000000 0.000000)\" href=\"#C1\" />"
                                 "<use transform=\"translate(0.000000 10.000000)\" href=\"#C1\" />"
                                 "<use transform=\"translate(20.000000 10.000000)\" href=\"#C1\" />";
        EXPECT_EQ(drawn, "<g id=\"C0\" data-name=\"top\">" + uses + c.drawn + "</g>");
    }

    ConfigGuard guard;
    config.svg_virtual_connections = false;
    // The first case draws two symbols when connections are enabled, so a count of zero below is
    // the effect of the setting.
    top->virtual_connections = {cases[0].connection};
    EXPECT_EQ(count(group(*top), "connection-symbol"), 0u);
}

TEST(ComponentSvg, VirtualNetsJoinTerminalsByASpanningTree) {
    auto top = component("top");
    top->terminals["A"] = terminal({0, 0});
    top->terminals["B"] = terminal({1000000, 0});
    top->terminals["C"] = terminal({1000000, 1000000});
    // This terminal is found by name but has no structure to locate it, so it must be skipped like
    // an unknown name.
    top->terminals["bare"] = std::make_shared<Terminal>(Layer{3, 0}, nullptr);
    // Listed out of order, with members that resolve to nothing or to a terminal without structure.
    top->virtual_nets = {{member(nullptr, "C"), member(nullptr, "missing"), member(nullptr, "A"),
                          member(nullptr, "bare"), member(nullptr, "B")}};
    const std::string drawn = group(*top);
    auto symbol = [](const char* at) {
        return std::string("<g transform=\"translate(") + at + ")\"><use href=\"#connection-symbol\" /></g>";
    };
    // Symbols follow the order in which the members are listed, C, A, B, while the tree lines have
    // an order of their own, here A to B and then B to C.
    const std::string nets = symbol("10.000000 10.000000") + symbol("0.000000 0.000000") + symbol("10.000000 0.000000") +
                             "<path class=\"virtual-connection dashed\" d=\"M 0.000000,0.000000 L 10.000000,0.000000 "
                             "M 10.000000,0.000000 L 10.000000,10.000000\" />";
    // The net is the tail of the group, before the 4 characters of its closing tag. Stopping here
    // on a shorter text keeps the unsigned start position from wrapping in the substr below.
    ASSERT_GE(drawn.size(), nets.size() + 4);
    EXPECT_EQ(drawn.substr(drawn.size() - nets.size() - 4), nets + "</g>");

    // Ties go to the lowest cluster; a pair is replaced only by a strictly closer one.
    const struct {
        std::vector<IntVec2> centres;
        std::string path;
    } trees[] = {
        {{{0, 1000000}, {1000000, 0}, {0, 0}},
         "M 0.000000,0.000000 L 0.000000,10.000000 M 0.000000,0.000000 L 10.000000,0.000000"},
        {{{1000000, 0}, {500000, 1000000}, {0, 0}},
         "M 0.000000,0.000000 L 10.000000,0.000000 M 0.000000,0.000000 L 5.000000,10.000000"},
    };
    // Both layouts contain a tie. In the first, the corner at 0,0 is 10 from each of the others;
    // in the second, the point at 5,10 is about 11.18 from both ends of the base. Several trees
    // are equally short, so only the expected text fixes which one is drawn.
    for (const auto& tree : trees) {
        auto c = component();
        c->virtual_nets.emplace_back();
        for (size_t i = 0; i < tree.centres.size(); ++i) {
            std::string name = "T";
            name += std::to_string(i);
            c->terminals[name] = terminal(tree.centres[i]);
            c->virtual_nets[0].push_back(member(nullptr, name));
        }
        EXPECT_NE(group(*c).find("<path class=\"virtual-connection dashed\" d=\"" + tree.path + "\" />"),
                  std::string::npos)
            << tree.path;
    }

    // One resolvable member: its symbol and no path.
    top->virtual_nets = {{member(nullptr, "A"), member(nullptr, "missing")}};
    // A member that resolves is marked even when it has nothing to be joined to.
    EXPECT_EQ(count(group(*top), "connection-symbol"), 1u);
    EXPECT_EQ(count(group(*top), "virtual-connection dashed"), 0u);
}

// The total length of a minimum spanning tree over the points, by Kruskal's algorithm on the
// complete graph.
double minimum_tree_length(const std::vector<std::pair<double, double>>& points) {
    struct Edge {
        double length;
        size_t a, b;
    };
    // Holds all n(n - 1)/2 pairs, which is fine for the few points used here. The order of equal
    // lengths may vary without changing the total.
    std::vector<Edge> edges;
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t j = i + 1; j < points.size(); ++j)
            edges.push_back({std::hypot(points[i].first - points[j].first, points[i].second - points[j].second), i, j});
    std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.length < y.length; });
    std::vector<size_t> parent(points.size());
    std::iota(parent.begin(), parent.end(), size_t(0));
    // Finds the representative of a point's tree and, on the way up, points each visited entry at
    // its grandparent, which keeps later walks short.
    auto root = [&](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    double total = 0;
    for (const Edge& e : edges) {
        const size_t a = root(e.a), b = root(e.b);
        // Both ends are already joined by shorter or equal edges, so this one would close a cycle.
        // Once the tree is complete, all remaining edges are dropped here, so no early exit is
        // needed.
        if (a == b) continue;
        parent[a] = b;
        total += e.length;
    }
    return total;
}

TEST(ComponentSvg, NetTreesOfSinglePointsAreMinimal) {
    // The fixed seed makes failures repeatable. The distribution may map the same numbers to other
    // points in another standard library, which is harmless because only lengths are compared.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> coordinate(-1000, 1000);
    const std::regex segment("M (-?[0-9.]+),(-?[0-9.]+) L (-?[0-9.]+),(-?[0-9.]+)");
    for (int trial = 0; trial < 20; ++trial) {
        const size_t n = 2 + trial;
        auto c = component();
        c->virtual_nets.emplace_back();
        std::vector<std::pair<double, double>> points;
        for (size_t i = 0; i < n; ++i) {
            // Coordinates are multiples of 1000, or 0.01 units, between -10 and 10 units, so the
            // six printed decimals lose nothing when the path is parsed back. Values in braces are
            // evaluated from left to right, so x is drawn before y.
            const IntVec2 centre{coordinate(random) * 1000, coordinate(random) * 1000};
            points.emplace_back(times_user_unit(centre[0]), times_user_unit(centre[1]));
            std::string name = "T";
            name += std::to_string(i);
            c->terminals[name] = terminal(centre);
            c->virtual_nets[0].push_back(member(nullptr, name));
        }
        const std::vector<std::string> paths = matches(group(*c), "class=\"virtual-connection dashed\" d=\"([^\"]*)\"");
        // Stops the test here because the first path is read next.
        ASSERT_EQ(paths.size(), 1u);
        double total = 0;
        size_t segments = 0;
        for (auto it = std::sregex_iterator(paths[0].begin(), paths[0].end(), segment); it != std::sregex_iterator();
             ++it, ++segments) {
            total += std::hypot(std::stod((*it)[3]) - std::stod((*it)[1]), std::stod((*it)[4]) - std::stod((*it)[2]));
        }
        // A tree over n points has n - 1 edges. The count catches a missing or surplus line, and
        // the length below then shows that the right ones were chosen.
        EXPECT_EQ(segments, n - 1);
        // The tolerance grows with the number of points because rounding errors add up over the
        // segments.
        EXPECT_NEAR(total, minimum_tree_length(points), 1e-6 * double(n)) << paths[0];
    }
}

TEST(ComponentSvg, VirtualNetMembersOfPlacedComponentsAndPorts) {
    auto pad = component("pad");
    pad->terminals["T"] = terminal({0, 0});
    pad->ports["Q"] = port_with_terminal({0, 0});
    auto top = component("top");
    top->ports["E"] = port_with_terminal({2000000, 0});
    // The three copies put their terminals at x = 0, 5 and 10, and port E of top lies at 20.
    auto pads = reference(pad, {0, 0}, 0.0, 1.0, false, 3, 1, {500000, 0});
    top->references.push_back(pads);
    // Repetition 3 does not exist; the others lie at x = 10, 0, 20 (the own port) and 5.
    top->virtual_nets = {{member(pads, "T", 2), member(pads, "T", 0), member(pads, "T", 3), member(nullptr, "s", 0, "E"),
                          member(pads, "s", 1, "Q"), member(pads, "missing", 1, "Q"), member(nullptr, "s", 0, "F")}};
    const std::string drawn = group(*top);
    // The members are listed as 10, 0, 20, 5, yet the tree is the chain 0, 5, 10, 20, which mixes
    // plain terminals, a placed port and the component's own port.
    EXPECT_NE(drawn.find("<path class=\"virtual-connection dashed\" d=\"M 0.000000,0.000000 L 5.000000,0.000000 "
                         "M 5.000000,0.000000 L 10.000000,0.000000 M 10.000000,0.000000 L 20.000000,0.000000\" />"),
              std::string::npos)
        << drawn;
    // Four of the seven members resolve. The repetition past the end, the profile that Q does not
    // have and the port F that does not exist leave no symbol.
    EXPECT_EQ(count(drawn, "connection-symbol"), 4u);
}

TEST(ComponentSvg, TerminalsOnOneConductorIslandNeedNoTreeBetweenThem) {
    using hierarchy_test::board;
    using hierarchy_test::draw;
    using hierarchy_test::pin;
    using hierarchy_test::L;
    auto top = board();
    // A and B sit on one bar of metal; C on a piece of its own.
    draw(*top, L(1, 0), 0, 0, 1000000, 100000);
    // The bar above ends at x = 10 and this piece starts at 12, so the gap makes it a separate
    // island.
    draw(*top, L(1, 0), 1200000, 0, 1300000, 100000);
    pin(*top, "A", L(1, 0), 0, 0, 100000, 100000);
    pin(*top, "B", L(1, 0), 900000, 0, 1000000, 100000);
    pin(*top, "C", L(1, 0), 1200000, 0, 1300000, 100000);
    // The first net needs no line, since the metal already joins A and B. The second needs one, to
    // bring in C.
    top->virtual_nets = {{member(nullptr, "A"), member(nullptr, "B")},
                         {member(nullptr, "C"), member(nullptr, "A"), member(nullptr, "B")}};
    const std::string drawn = group(*top);
    // Symbols are drawn for each member whether or not it needs a line: two for the first net and
    // three for the second.
    EXPECT_EQ(count(drawn, "connection-symbol"), 5u);
    // The island of A and B is joined to C by its closest point.
    EXPECT_EQ(count(drawn, "virtual-connection dashed"), 1u);
    // The line runs between pin centres, not between the facing metal edges at 10 and 12. B at 9.5
    // is 3 away from C at 12.5, while A at 0.5 is 12 away, so B represents the island.
    EXPECT_NE(drawn.find("<path class=\"virtual-connection dashed\" d=\"M 9.500000,0.500000 L 12.500000,0.500000\" />"),
              std::string::npos)
        << drawn;
}

TEST(ComponentSvg, EarlierErrorsNeitherStopTheDrawingNorHideMembers) {
    auto pad = component("pad");
    pad->terminals["T"] = terminal({0, 0});
    auto top = component("top");
    auto pads = reference(pad, {0, 0}, 0.0, 1.0, false, 2, 1, {500000, 0});
    top->references.push_back(pads);
    top->virtual_nets = {{member(pads, "T", 0), member(pads, "T", 1)}};
    SvgDefinitions definitions;
    ErrorHandler error;
    // The handler has already failed before drawing starts, so code that took its state for a
    // failed lookup would drop the members.
    error.error("Earlier.");
    // Called directly because group makes its own handler and expects it to stay free of errors.
    const std::string drawn = top->to_svg(definitions, false, false, true, true, -1, false, error);
    EXPECT_NE(drawn.find("d=\"M 0.000000,0.000000 L 5.000000,0.000000\""), std::string::npos);
    EXPECT_EQ(error.message, "Earlier.");
}

TEST(ComponentSvg, DocumentsCarryTheTechnologyStylesAndBounds) {
    auto technology = std::make_shared<Technology>();
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = {1, 0};
    spec->color = {64, 160, 192, 128};
    spec->pattern = PatternDoubleSlash;
    technology->layers["L"] = spec;
    auto leaf = std::make_shared<Component>("leaf", technology);
    leaf->structures[{1, 0}].push_back(box(0, 0, 400000, 200000));
    leaf->ports["P"] = port({0, 600000}, 0.0, port_spec(100000));
    leaf->labels[{2, 0}].push_back(label("L", {-300000, 0}));

    // Component document: ports count at the top level, labels always; patterns first, then
    // the definitions.
    for (bool light : {false, true}) {
        ErrorHandler error;
        const std::string document = picture(*leaf, error, false, light);
        // The label at x = -3 sets the left edge and the box the right one at 4. The port centred
        // at y = 6 is 1 unit wide, so half of it reaches up to 6.5.
        const RealBox bounds{{times_user_unit(-300000), 0}, {times_user_unit(400000), times_user_unit(650000)}};
        // The drawing is taken from the document itself, so this comparison tests what surrounds
        // it: bounds, layer styles, fill patterns and their order.
        EXPECT_EQ(document, svg_document(body(document), bounds, technology->svg_layer_styles(light),
                                         technology->svg_fill_patterns(bounds, light, 2.0), 2.0));
    }
    auto top = std::make_shared<Component>("top", technology);
    top->references.push_back(reference(leaf, {100000, 0}));
    ErrorHandler error;
    const std::string document = picture(*top, error, false, true);
    // Leaf is placed 1 unit to the right, so its x range of -3 to 4 becomes -2 to 5. The height is
    // just the 2 units of the box: the port at y = 6 does not count once its component is placed.
    const RealBox top_bounds{{times_user_unit(-200000), 0}, {times_user_unit(500000), times_user_unit(200000)}};
    const std::string definitions = extra_definitions(document);
    const std::string patterns = technology->svg_fill_patterns(top_bounds, true, 2.0);
    EXPECT_EQ(definitions.rfind(patterns + "<g id=\"C1\" data-name=\"leaf\">", 0), 0u) << definitions;

    // Reference document: definitions first, patterns after them; never light.
    const std::string placed = picture(*top->references[0], error);
    EXPECT_FALSE(error.failed());
    // Rebuilds the definition by drawing leaf in reference style without labels. Its fresh table
    // gives it C0, the id it also has in the reference document, where no enclosing component
    // takes the first number.
    const std::string leaf_definition = group(*leaf, -1, false, false);
    EXPECT_EQ(placed, svg_document("<use transform=\"translate(1.000000 0.000000)\" href=\"#C0\" />", top_bounds,
                                   technology->svg_layer_styles(false),
                                   leaf_definition + technology->svg_fill_patterns(top_bounds, false, 1.0), 1.0));
}

TEST(ComponentSvg, ReferenceDocumentsDefineEverythingTheyUse) {
    auto leaf = component("leaf");
    leaf->structures[{1, 0}].push_back(box(0, 0, 1000, 1000));
    auto middle = component("middle");
    middle->references.push_back(reference(leaf, {0, 0}, 0.0, 1.0, false, 2, 3, {2000, 2000}));
    auto r = reference(middle, {0, 0}, 45.0);
    ErrorHandler error;
    const std::string document = picture(*r, error);
    // One use of middle and six of leaf, from the 2 by 3 array inside its definition.
    EXPECT_EQ(expect_uses_defined_once(document), 7u);

    ConfigGuard guard;
    config.svg_reference_depth = 0;
    // At depth 0 the reference itself is already below the limit, so the document starts with its
    // box and not with a use element.
    EXPECT_EQ(body(picture(*r, error)).rfind("<rect class=\"reference\"", 0), 0u);
    EXPECT_FALSE(error.failed());
}

}  // namespace test_component_svg
