/*
 * Checks how a reference turns one of its repetitions into a new component of its own, with the
 * contents of the referenced component moved to where that repetition puts them. A shared fixture
 * builds a source with geometry, ports, models, nested references, connections and nets, and the
 * tests call transformed_component with a name and a repetition index. They then compare positions
 * with hand-derived ones and pointers with the source's, to tell what is copied, shared or left
 * out. The source must stay unchanged throughout, and failures give an empty result plus an error
 * in the handler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/properties.h"
#include "component_test_support.h"
#include "geometry/polygon.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"

namespace test_transformed_component {

using namespace velt;
using namespace hierarchy_test;

namespace {

// The outline's vertices in coordinate order (where a ring starts depends on the shape's kind).
Ring outline(Structure& s) {
    ErrorHandler error;
    Ring ring = s.to_polygon(error).vertices;
    std::sort(ring.begin(), ring.end(), [](const IntVec2& a, const IntVec2& b) {
        return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
    });
    return ring;
}

// Placement p -> t + R(90)(F(p)) with F negating y.
IntVec2 turned_reflected(IntVec2 p, IntVec2 t) { return {t[0] + p[1], t[1] + p[0]}; }

// `inner` holds one rectangle. `source` holds a rectangle and a label (listed twice each) on
// (1, 0), empty lists on (7, 0), a planar and a 3D port, a terminal, a model, a 2x2 array of
// `inner` with update dictionaries and a property, a single `inner`, and a virtual connection
// and nets between them.
struct Source {
    std::shared_ptr<Component> inner = component("inner");
    std::shared_ptr<Component> source = component("source");
    std::shared_ptr<Structure> rect = box(0, 0, 400, 100);
    std::shared_ptr<Label> text = label("L", {100, 200});
    std::shared_ptr<Reference> array = reference(inner, {1000, 0}, 0, 1, false, 2, 2, {500, 600});
    std::shared_ptr<Reference> single = reference(inner, {0, 3000});
    std::shared_ptr<NamedModel> model = std::make_shared<NamedModel>();

    Source() {
        inner->structures[L(1, 0)].push_back(box(0, 0, 100, 100));
        inner->ports["A"] = port({0, 50}, 0, port_spec(100));
        // Structure and label are listed twice through the same pointer, to show that the two
        // kinds are treated differently: structures get a copy per listing, labels keep sharing
        // one.
        source->structures[L(1, 0)] = {rect, rect};
        // Indexing alone creates the entry with an empty list, which must survive in the result.
        source->structures[L(7, 0)];
        source->labels[L(1, 0)] = {text, text};
        source->labels[L(7, 0)];
        source->ports["P"] = port({0, 50}, 0, port_spec(100));
        source->ports3d["G"] = std::make_shared<Port3D>(std::array<int64_t, 3>{100, 200, 300},
                                                        std::array<double, 3>{1, 0, 0},
                                                        std::make_shared<GaussianMode>(1000, 0, 0, 0.1));
        source->terminals["T"] = std::make_shared<Terminal>(L(3, 0), box(0, 0, 100, 100));
        source->models["M"] = model;
        source->active_optical_model_name = "M";
        // No model is registered under this name, so the test also shows that active names are
        // copied without being looked up.
        source->active_electrical_model_name = "none";
        array->update_kwargs = std::make_shared<RecordingUpdateKwargs>();
        array->ensure_properties().entries["key"] = {};
        source->references = {array, single};
        // The number after the port name is the repetition index; 3 is the last of the four
        // placements in the 2x2 array.
        source->virtual_connections.push_back({{array, "A", 3}, {single, "A", 0}});
        source->virtual_connections.push_back({{reference(inner), "A", 0}, {single, "A", 0}});  // not placed
        // The first member sits on a placed reference, the second has no reference because it lies
        // on the component's boundary, and the third names a reference that the source does not
        // list.
        source->virtual_nets.push_back({{array, "T", 1, ""}, {nullptr, "VDD", 0, ""}, {reference(inner), "T", 0, ""}});
    }
};

}  // namespace

TEST(TransformedComponent, PlacesTheTopLevelOfOneRepetition) {
    Source s;
    auto placing = reference(s.source, {100, 200}, 90, 1, true, 3, 1, {1000, 0});
    ErrorHandler error;
    auto result = placing->transformed_component("copy", 2, error);
    ASSERT_TRUE(result);
    EXPECT_EQ(error.level, 0) << error.message;
    EXPECT_EQ(result->name, "copy");
    EXPECT_EQ(result->technology, s.source->technology);
    // Index 2 of three columns spaced by (1000, 0) adds (2000, 0) to the origin (100, 200). The
    // spacing is not turned by the reference's own rotation.
    const IntVec2 t{2100, 200};

    // Structures: a copy per listing, placed; layers with empty lists kept.
    ASSERT_EQ(result->structures.size(), 2u);
    EXPECT_TRUE(result->structures.at(L(7, 0)).empty());
    const auto& structures = result->structures.at(L(1, 0));
    ASSERT_EQ(structures.size(), 2u);
    EXPECT_NE(structures[0], structures[1]);
    EXPECT_NE(structures[0], s.rect);
    for (const auto& structure : structures) {
        Ring expected;
        // The corner (400, 100), for example, moves to (2100 + 100, 200 + 400) = (2200, 600). The
        // mapping swaps the axes and so disturbs the sorted order, which is why the expected
        // points go through outline again.
        for (const IntVec2& p : outline(*s.rect)) expected.push_back(turned_reflected(p, t));
        Polygon sorted(expected);
        EXPECT_EQ(outline(*structure), outline(sorted));
    }
    EXPECT_EQ(outline(*s.rect), (Ring{{0, 0}, {0, 100}, {400, 0}, {400, 100}}));  // the source is untouched

    // Labels: one clone listed twice, placed once.
    ASSERT_EQ(result->labels.size(), 2u);
    EXPECT_TRUE(result->labels.at(L(7, 0)).empty());
    const auto& labels = result->labels.at(L(1, 0));
    ASSERT_EQ(labels.size(), 2u);
    // Because both entries are the same object, transforming it once per listing would move it
    // twice; the origin below, (2300, 300), proves a single move.
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_NE(labels[0], s.text);
    EXPECT_EQ(labels[0]->origin, turned_reflected({100, 200}, t));

    // Ports placed under their names; no terminals.
    ASSERT_EQ(result->ports.size(), 1u);
    const Port& p = *result->ports.at("P");
    EXPECT_NE(result->ports.at("P"), s.source->ports.at("P"));
    EXPECT_EQ(p.center, turned_reflected({0, 50}, t));
    // The reflection leaves direction 0 as it is and the rotation adds 90. The reflection shows up
    // in the inverted flag.
    EXPECT_DOUBLE_EQ(p.input_direction, 90);
    EXPECT_TRUE(p.inverted);
    ASSERT_EQ(result->ports3d.size(), 1u);
    // The placement acts in the plane, so z keeps its 300.
    EXPECT_EQ(result->ports3d.at("G")->center, (std::array<int64_t, 3>{2100 + 200, 200 + 100, 300}));
    EXPECT_TRUE(result->terminals.empty());

    // Models shared, active names copied.
    EXPECT_EQ(result->models.at("M"), s.model);
    EXPECT_EQ(result->active_optical_model_name, "M");
    EXPECT_EQ(result->active_electrical_model_name, "none");
}

TEST(TransformedComponent, ReferencesConnectionsAndNets) {
    Source s;
    auto placing = reference(s.source, {100, 200}, 90, 1, false, 1, 1, {0, 0});
    ErrorHandler error;
    auto result = placing->transformed_component("copy", 0, error);
    ASSERT_TRUE(result);
    EXPECT_EQ(error.level, 0) << error.message;
    ASSERT_EQ(result->references.size(), 2u);
    const auto& array = result->references[0];
    EXPECT_NE(array, s.array);
    // Nested components are not copied: the new reference points at the same inner component, and
    // the update arguments are shared as well. Properties are the exception and get their own
    // object.
    EXPECT_EQ(array->component, s.inner);
    EXPECT_EQ(array->update_kwargs, s.array->update_kwargs);
    EXPECT_EQ(array->repetition.columns, 2u);
    EXPECT_EQ(array->repetition.rows, 2u);
    EXPECT_EQ(array->repetition.spacing, (IntVec2{500, 600}));
    // The origin (1000, 0) turns to (0, 1000) and shifts by (100, 200) to (100, 1200). In the same
    // way, (0, 3000) of the single reference turns to (-3000, 0) and ends at (-2900, 200).
    EXPECT_EQ(array->origin, (IntVec2{100, 1200}));
    EXPECT_DOUBLE_EQ(array->rotation, 90);
    ASSERT_TRUE(array->properties);
    EXPECT_NE(array->properties, s.array->properties);
    EXPECT_EQ(*array->properties, *s.array->properties);
    EXPECT_EQ(result->references[1]->origin, (IntVec2{-2900, 200}));
    EXPECT_EQ(s.array->origin, (IntVec2{1000, 0}));

    // The placed connection is re-declared on the new references; the unplaced one is dropped.
    ASSERT_EQ(result->virtual_connections.size(), 1u);
    // Endpoints identify references by pointer, so they must be switched to the new objects; port
    // name and repetition index carry over unchanged.
    EXPECT_EQ(result->virtual_connections[0].first, (VirtualEndpoint{array, "A", 3}));
    EXPECT_EQ(result->virtual_connections[0].second, (VirtualEndpoint{result->references[1], "A", 0}));

    // Net members move to the new references; boundary members and unknown references hold none.
    ASSERT_EQ(result->virtual_nets.size(), 1u);
    // The third member keeps its name "T" but loses its reference, since there is no new object to
    // point to. Unlike a connection, a net is not dropped for this.
    const VirtualNet expected{{array, "T", 1, ""}, {nullptr, "VDD", 0, ""}, {nullptr, "T", 0, ""}};
    EXPECT_EQ(result->virtual_nets[0], expected);
}

TEST(TransformedComponent, SinglePlacementAtIndexZeroIsTheReferenceItself) {
    Source s;
    auto placing = reference(s.source, {300, -400}, 0, 1, false);
    ErrorHandler error;
    auto result = placing->transformed_component("same", 0, error);
    ASSERT_TRUE(result);
    // With no rotation, reflection or scaling, only the shift by (300, -400) remains: x from 0 to
    // 400 becomes 300 to 700, and y from 0 to 100 becomes -400 to -300.
    EXPECT_EQ(outline(*result->structures.at(L(1, 0))[0]), (Ring{{300, -400}, {300, -300}, {700, -400}, {700, -300}}));
    EXPECT_EQ(result->ports.at("P")->center, (IntVec2{300, -350}));
}

TEST(TransformedComponent, Failures) {
    Source s;
    struct Case {
        std::shared_ptr<Reference> reference;
        uint64_t index;
        std::string earlier;  // an error already held
        std::string message;
    };
    // Valid indices run from 0 to columns times rows minus 1, so 3 is just past the end of three
    // columns, and with zero columns even index 0 is too large.
    const std::vector<Case> cases{
        {reference(s.source, {0, 0}, 0, 1, false, 3, 1, {10, 0}), 3, "", "Index larger than the maximum repetition index"},
        {reference(s.source, {0, 0}, 0, 1, false, 0, 1, {10, 0}), 0, "", "Index larger than the maximum repetition index"},
        {reference(nullptr), 0, "", "Reference is missing a component."},
        {reference(s.source), 0, "earlier", "earlier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ErrorHandler error;
        // A handler that already holds an error makes the call return empty, although this
        // reference and index are valid, and the first message must not be overwritten.
        if (!c.earlier.empty()) error.error(c.earlier);
        EXPECT_FALSE(c.reference->transformed_component("x", c.index, error));
        EXPECT_EQ(error.level, ErrorHandler::Error);
        EXPECT_EQ(error.message, c.message);
    }
}

}  // namespace test_transformed_component
