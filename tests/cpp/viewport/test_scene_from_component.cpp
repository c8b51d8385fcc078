/*
 * Checks how ViewportScene::from_component turns a component hierarchy into a scene. A table of
 * builders gives one broken hierarchy per case, and a single loop runs them and compares the error
 * text. A second test builds valid hierarchies and looks at cells, placements, counts and depth.
 * The hierarchies hold shared pointers, so the loop has to take a cyclic one apart after use.
 */
#include <gtest/gtest.h>

#include <functional>

#include "geometry/label.h"
#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "viewport/scene/viewport_scene.h"

namespace test_scene_from_component {

using namespace velt;

std::shared_ptr<Component> make(const char* name) { return std::make_shared<Component>(name, nullptr); }

std::shared_ptr<Reference> place(const std::shared_ptr<Component>& child) { return std::make_shared<Reference>(child); }

// The hierarchy is made by a call, not stored, so a cyclic one exists only while the loop is on
// its case.
struct MessageCase {
    const char* name;
    std::function<std::shared_ptr<Component>()> build;
    const char* message;
};

// Hierarchies that break one rule each, and one where a deeper cycle comes before a broken
// structure in walk order.
const MessageCase message_cases[] = {
    {"none", [] { return std::shared_ptr<Component>(); }, "Viewport scene requires a component."},
    {"null reference",
     [] {
         auto top = make("top");
         top->references.push_back(nullptr);
         return top;
     },
     "Viewport scene found a null reference."},
    {"reference without component",
     [] {
         auto top = make("top");
         top->references.push_back(place(nullptr));
         return top;
     },
     "Viewport scene reference is missing a component."},
    {"deep cycle",
     [] {
         auto top = make("top"), a = make("a"), b = make("b");
         // This null structure sits in the top component, yet the expected message is the one for
         // the cycle a, b, a further down: references are followed before contents are judged.
         top->structures[{1, 0}].push_back(nullptr);
         top->references.push_back(place(a));
         a->references.push_back(place(b));
         b->references.push_back(place(a));
         return top;
     },
     "Viewport scene component hierarchy contains a cycle."},
    {"null structure",
     [] {
         auto top = make("top");
         top->structures[{1, 0}].push_back(nullptr);
         // A second fault, which must stay unreported because structures are checked before
         // labels.
         top->labels[{1, 0}].push_back(nullptr);
         return top;
     },
     "Viewport scene found a null structure."},
    {"null label",
     [] {
         auto top = make("top");
         top->labels[{1, 0}].push_back(nullptr);
         return top;
     },
     "Viewport scene found a null label."},
    {"port without specification",
     [] {
         auto top = make("top");
         top->ports["a"] = std::make_shared<Port>(IntVec2{}, 0.0, nullptr, false, false, 0);
         top->ports3d["b"] = nullptr;
         return top;
     },
     "Viewport scene found an invalid port."},
    {"null 3D port",
     [] {
         auto top = make("top");
         top->ports3d["b"] = nullptr;
         top->terminals["t"] = nullptr;
         return top;
     },
     "Viewport scene found an invalid 3D port."},
    {"null terminal",
     [] {
         auto top = make("top"), child = make("child");
         top->references.push_back(place(child));
         // The fault is in the child, so a check of the top component alone would miss it.
         child->terminals["t"] = nullptr;
         return top;
     },
     "Viewport scene found a null terminal."},
    {"instance count overflow",
     [] {
         auto top = make("top"), child = make("child");
         for (int k = 0; k < 2; ++k) {
             auto array = place(child);
             // One array has (2^32 - 1)^2 = 2^64 - 2^33 + 1 instances, which still fits in 64
             // bits. The sum over the two arrays is what passes the limit.
             array->repetition.columns = UINT32_MAX;
             array->repetition.rows = UINT32_MAX;
             top->references.push_back(array);
         }
         return top;
     },
     "Viewport scene instance count overflow."},
};

TEST(ViewportSceneFromComponent, MessagesInWalkOrder) {
    for (const MessageCase& c : message_cases) {
        ErrorHandler error;
        auto component = c.build();
        EXPECT_FALSE(ViewportScene::from_component(component, nullptr, error)) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        // In the cyclic case a and b own each other through shared pointers and would never be
        // freed; clearing the references of a breaks the loop. The null tests are needed because
        // other cases hold a null component, reference or child.
        if (component)
            for (const auto& reference : component->references)
                if (reference && reference->component) reference->component->references.clear();
    }
}

TEST(ViewportSceneFromComponent, SharedChildrenAndEmptyCells) {
    auto top = make("top"), a = make("a"), b = make("b"), shared = make("shared");
    shared->structures[{1, 0}].push_back(std::make_shared<Rectangle>(IntBox{{{0, 0}}, {{100, 100}}}, 0.0));
    top->references = {place(a), place(b), place(a)};
    a->references = {place(shared)};
    b->references = {place(shared)};
    ErrorHandler error;
    const auto scene = ViewportScene::from_component(top, nullptr, error);
    ASSERT_TRUE(scene) << error.message;
    ASSERT_EQ(scene->cells.size(), 4u);
    // The shared cell is stored once and comes after both of its parents.
    EXPECT_EQ(scene->cells[3].name, "shared");
    EXPECT_EQ(scene->placement_records[0].child_cell, scene->placement_records[2].child_cell);
    // One rectangle counted once per path from the top: two through the placements of a and one
    // through b.
    EXPECT_EQ(scene->cells[0].effective_geometry_count, 3u);
    EXPECT_EQ(scene->hierarchy_depth, 2u);

    const auto empty = ViewportScene::from_component(make("empty"), nullptr, error);
    ASSERT_TRUE(empty);
    // Without geometry there is no box to report, which is a valid scene and not an error.
    EXPECT_FALSE(empty->cells[0].bounds_valid);
    EXPECT_TRUE(empty->layers.empty());
    EXPECT_EQ(empty->hierarchy_depth, 0u);
    EXPECT_EQ(empty->cell_grids[0].overflow_head, -1);
}

}  // namespace test_scene_from_component
