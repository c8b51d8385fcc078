/*
 * Writes small hierarchies as SPICE schematics and compares the exact text and the placements
 * returned beside it. Components are built in memory, mostly from pieces with two ports, and
 * joined by virtual connections or by ports at the same point. They are prepared for export before
 * writing, because the writer takes the prepared list and the names made with it. Placements are
 * kept per component in reference order, with null for a reference that writes no line, so an
 * index agrees with the number in an `X` line.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../hierarchy/component_test_support.h"
#include "core/parametric_data.h"
#include "hierarchy/component.h"
#include "hierarchy/export_preparation.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "verification/spice_writer.h"
#include "verification_test_support.h"

namespace test_spice_writer {

namespace {

using hierarchy_test::component;
using hierarchy_test::port;
using hierarchy_test::reference;

// Parametric data that reports a function name and nothing else.
class NamedFunction : public velt::ParametricData {
public:
    explicit NamedFunction(std::string name) : name_(std::move(name)) {}
    std::string function_name() const override { return name_; }
    // The copy keeps the name, so a component copied together with its parametric data is still
    // recognised as a route.
    std::shared_ptr<velt::ParametricData> deep_copy(bool, velt::CopyContext&) const override {
        return std::make_shared<NamedFunction>(name_);
    }
    bool equals(const std::shared_ptr<velt::ParametricData>&, velt::ErrorHandler&) const override { return false; }
    bool write_kvx(velt::ByteBuffer&, velt::KvxStream&, velt::ErrorHandler&) const override { return false; }
    std::shared_ptr<velt::ParametricData> read_kvx(velt::KvxStream&, velt::ErrorHandler&) const override {
        return nullptr;
    }
    bool to_json(nlohmann::json&, velt::Store&, velt::ErrorHandler&) const override { return false; }
    std::shared_ptr<velt::ParametricData> from_json(const nlohmann::json&, velt::Store&,
                                                    velt::ErrorHandler&) const override {
        return nullptr;
    }

private:
    std::string name_;
};

// A straight piece of 1000 units with ports A (facing left) and B (facing right).
std::shared_ptr<velt::Component> piece(const std::string& name, const std::string& a = "A",
                                       const std::string& b = "B") {
    auto c = component(name);
    // The ports lie 1000 units apart, so unrotated pieces placed at steps of 1000 meet end to end.
    c->ports[a] = port({0, 0}, 180.0);
    c->ports[b] = port({1000, 0}, 0.0);
    return c;
}

// Places `child` and joins its `port` to port `other_port` of `other` by a virtual connection.
void link(velt::Component& top, const std::shared_ptr<velt::Reference>& a, const std::string& port_a,
          const std::shared_ptr<velt::Reference>& b, const std::string& port_b) {
    // This adds only the connection. The caller must also put both references into
    // `top.references`.
    top.virtual_connections.push_back({{a, port_a, 0}, {b, port_b, 0}});
}

// When preparation fails, `ok` stays false and `text` stays empty, and `error` holds the reason.
struct Written {
    bool ok = false;
    std::string text;
    nlohmann::json instances;
    velt::ErrorHandler error;
};

Written write(const std::shared_ptr<velt::Component>& top) {
    Written w;
    std::vector<std::shared_ptr<velt::Component>> prepared;
    velt::ExportMap names;
    if (!velt::prepare_export_components({top.get()}, prepared, names, nullptr, w.error)) return w;
    verification_test::ScratchFolder folder;
    bool discard = false;
    std::string path = folder.file("schematic.cir");
    w.ok = velt::write_spice_schematic(path, prepared, names, w.instances, discard, w.error);
    // The file is read back even after a refusal, so that an empty text can show that nothing was
    // written.
    w.text = verification_test::read_file(path);
    return w;
}

TEST(SpiceWriter, ChildrenFirstNetsAndPlacements) {
    auto wg = piece("wg");
    auto top = component("top");
    top->ports["IN"] = port({0, 0}, 180.0);
    auto r0 = reference(wg);
    // There are 100000 units to one user unit, so -150000 becomes -1.5 and 250 becomes 0.0025. The
    // rotation of -90 is reported as 270.
    auto r1 = reference(wg, {-150000, 250}, -90.0, 1.0, true);
    top->references = {r0, r1};
    link(*top, r0, "B", r1, "A");
    Written w = write(top);
    ASSERT_TRUE(w.ok) << w.error.message;
    // Nothing links `IN`: its net reaches port A of `r0` because both lie at the origin. The
    // linked ports share `N1`, and the open end of `r1` gets the unused net `N2`.
    EXPECT_EQ(w.text,
              ".SUBCKT wg A B\n.ENDS\n"
              ".SUBCKT top IN\nX0 IN N1 wg\nX1 N1 N2 wg\n.ENDS\n");
    EXPECT_EQ(w.instances["top"][1],
              nlohmann::json::parse(R"({"x": -1.5, "y": 0.0025, "rotation": 270.0, "mirror": true, "scale": 1.0})"));
    EXPECT_EQ(w.instances["top"][0]["mirror"], false);
    // A component that is written but has no references gets an empty array, so its key is still
    // present.
    EXPECT_EQ(w.instances["wg"], nlohmann::json::array());
}

TEST(SpiceWriter, PlacementsFarOutKeepTheirCoordinates) {
    // 10^10 user units: past the range where nine decimals fit a 64-bit integer.
    auto wg = piece("wg");
    auto top = component("top");
    // With nine decimals, 10^10 would need the integer 10^19, above the signed 64-bit limit of
    // about 9.22 * 10^18.
    top->references = {reference(wg, {1000000000000000, -1000000000000000}, 0.0, 1.0, false)};
    Written w = write(top);
    ASSERT_TRUE(w.ok) << w.error.message;
    EXPECT_EQ(w.instances["top"][0]["x"], 1e10);
    EXPECT_EQ(w.instances["top"][0]["y"], -1e10);
}

TEST(SpiceWriter, RoutesAreWiresAndGeneratedNamesSkipPins) {
    auto wg = piece("wg");
    auto route = piece("route");
    route->parametric_data = std::make_shared<NamedFunction>("kelvara.parametric.route_s_bend");
    auto top = component("top");
    // Neither pin is linked. `n1` lies where `r0` starts and `A` at 4000, where `r3` ends, and
    // each gives its name to the net there.
    top->ports["n1"] = port({0, 0}, 180.0);
    top->ports["A"] = port({4000, 0}, 0.0);
    auto r0 = reference(wg);
    auto r1 = reference(route, {1000, 0});
    auto r2 = reference(wg, {2000, 0});
    auto r3 = reference(wg, {3000, 0});
    top->references = {r0, r1, r2, r3};
    link(*top, r0, "B", r1, "A");
    link(*top, r1, "B", r2, "A");
    link(*top, r2, "B", r3, "A");
    Written w = write(top);
    ASSERT_TRUE(w.ok) << w.error.message;
    // The route writes no line and no subcircuit; its ends share one net. N1 is skipped because a
    // pin named n1 exists.
    EXPECT_EQ(w.text,
              ".SUBCKT wg A B\n.ENDS\n"
              ".SUBCKT top A n1\nX0 n1 N2 wg\nX2 N2 N3 wg\nX3 N3 A wg\n.ENDS\n");
    // The null holds index 1 for the route, so `X2` still finds its placement at index 2.
    EXPECT_TRUE(w.instances["top"][1].is_null());
}

TEST(SpiceWriter, QuotedHeadersAndPinlessChildren) {
    auto odd = piece("ring-1");
    auto blank = component("geometry");
    // The component has a shape but no ports, so there is nothing to connect: it gets no
    // subcircuit, no `X` line and no key in `instances`.
    blank->structures[hierarchy_test::L(1, 0)].push_back(hierarchy_test::box(0, 0, 10, 10));
    auto top = component("top");
    top->references = {reference(blank), reference(odd)};
    Written w = write(top);
    ASSERT_TRUE(w.ok) << w.error.message;
    // The hyphenated name is quoted in the header and bare in the instance line. The instance is
    // `X1` although it is the first one written, because the number is its position among the
    // references.
    EXPECT_EQ(w.text, ".SUBCKT \"ring-1\" A B\n.ENDS\n.SUBCKT top\nX1 N1 N2 ring-1\n.ENDS\n");
    EXPECT_TRUE(w.instances["top"][0].is_null());
    EXPECT_FALSE(w.instances.contains("geometry"));
}

TEST(SpiceWriter, RefusedNamesWriteNothing) {
    struct Case {
        std::shared_ptr<velt::Component> top;
        std::string message;
    };
    // Letter case does not tell SPICE names apart, so the pins `a` and `A` would be one pin. The
    // same rule refuses the two components named `Ring` and `RING`.
    auto case_pins = piece("top", "a", "A");
    auto spaced = piece("top", "in put", "B");
    auto semicolon = piece("top", ";A", "B");
    auto both = component("top");
    both->references = {reference(piece("Ring")), reference(piece("RING"))};
    const std::string naming =
        " cannot be written to a SPICE schematic: names must be non-empty, without whitespace, '=', '\"' or \"'\", "
        "and must not start with '*' or ';'.";
    const Case cases[] = {
        {case_pins, "Component 'top' has ports or terminals named 'a' that differ only in case."},
        {spaced, "Port or terminal 'in put' of component 'top'" + naming},
        {semicolon, "Port or terminal ';A' of component 'top'" + naming},
        {piece("bad=name"), "Component name 'bad=name'" + naming},
        {both, "Components 'Ring' and 'RING' differ only in case, which SPICE schematics do not distinguish."},
    };
    for (const Case& c : cases) {
        Written w = write(c.top);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.error.message, c.message);
        EXPECT_EQ(w.text, "");  // no file at all
    }
    // `write` passes a component every time, so an empty list can be tested only by calling the
    // writer directly.
    velt::ErrorHandler error;
    nlohmann::json instances;
    bool discard = false;
    EXPECT_FALSE(velt::write_spice_schematic("unused", {}, velt::ExportMap(), instances, discard, error));
    EXPECT_EQ(error.message, "No component to write as a SPICE schematic.");
}

TEST(SpiceWriter, RouteNamesByPrefix) {
    // A component without parametric data is no route. With it, the function name must begin with
    // the route prefix: `ring` differs within the prefix, and a leading `x.` moves it away from
    // the start.
    auto c = component("c");
    EXPECT_FALSE(velt::is_route_component(*c));
    c->parametric_data = std::make_shared<NamedFunction>("kelvara.parametric.route");
    EXPECT_TRUE(velt::is_route_component(*c));
    c->parametric_data = std::make_shared<NamedFunction>("kelvara.parametric.ring");
    EXPECT_FALSE(velt::is_route_component(*c));
    c->parametric_data = std::make_shared<NamedFunction>("x.kelvara.parametric.route");
    EXPECT_FALSE(velt::is_route_component(*c));
}

}  // namespace

}  // namespace test_spice_writer
