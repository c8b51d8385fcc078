// Components gathered for a layout file, their cell names, unique renaming and default file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_test_support.h"
#include "hierarchy/export_preparation.h"

namespace test_export_preparation {

using namespace hierarchy_test;
using velt::Component;

namespace {

using List = std::vector<std::shared_ptr<Component>>;

std::vector<std::string> names_of(const List& list) {
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c->name);
    return names;
}

// Runs the preparation in its constructor and keeps the outputs for inspection. The list may refer
// to the source components without owning them, so these must outlive it.
struct Prepared {
    List list;
    velt::ExportMap map;
    velt::ErrorHandler error;
    bool ok = false;
    Prepared(Component* top, const velt::PreExportFunction& pre_export = nullptr) {
        ok = velt::prepare_export_components({top}, list, map, pre_export, error);
    }
};

// Appends, so the order of the calls in a test is the order in which children are visited.
void place(const std::shared_ptr<Component>& parent, const std::shared_ptr<Component>& child,
           velt::IntVec2 origin = {0, 0}) {
    parent->references.push_back(reference(child, origin));
}

const char renamed_prefix[] =
    "The following components have been renamed in the layout because all names must be non-empty and unique: ";

}  // namespace

TEST(ExportPreparation, UniqueNamesExportTheSources) {
    // top places a twice and b; b places a: pre-order, each once, no copies.
    auto top = component("top"), a = component("a"), b = component("b");
    place(top, a);
    place(top, b);
    place(top, a, {10, 0});
    place(b, a);
    Prepared prepared(top.get());
    ASSERT_TRUE(prepared.ok);
    // The later placements of a, under top and under b, add nothing, because a component already
    // reached is not listed again.
    EXPECT_EQ(names_of(prepared.list), (std::vector<std::string>{"top", "a", "b"}));
    EXPECT_EQ(prepared.list[0].get(), top.get());
    EXPECT_EQ(prepared.list[1].get(), a.get());
    // Without copies the map leads from a source to that same object, so a lookup works the same
    // way whether or not copies were made.
    EXPECT_EQ(prepared.map.at(b.get()).get(), b.get());
    EXPECT_EQ(prepared.error.level, 0);
    // The list holds the sources without owning them.
    EXPECT_EQ(prepared.list[0].use_count(), 0);
}

TEST(ExportPreparation, RenamesCopiesAndWarns) {
    struct Case {
        std::vector<std::string> children;
        std::vector<std::string> written;
        std::string listed;
    };
    // Names are given in visiting order, and a taken name gets the first free suffix. In the third
    // case the second "wg" takes "wg_1", so the component really called "wg_1" becomes "wg_1_1".
    // Empty names count up from "C_0", which likewise pushes a real "C_0" to "C_0_1".
    const std::vector<Case> cases{
        {{"wg", "wg"}, {"top", "wg", "wg_1"}, "'wg_1'"},
        {{"", "", ""}, {"top", "C_0", "C_1", "C_2"}, "'C_0', 'C_1', 'C_2'"},
        {{"wg", "wg", "wg_1"}, {"top", "wg", "wg_1", "wg_1_1"}, "'wg_1', 'wg_1_1'"},
        {{"", "C_0", "C"}, {"top", "C_0", "C_0_1", "C"}, "'C_0', 'C_0_1'"},
        {{"top"}, {"top", "top_1"}, "'top_1'"},
    };
    for (const Case& c : cases) {
        auto top = component("top");
        List children;
        for (const auto& name : c.children) {
            children.push_back(component(name));
            place(top, children.back());
        }
        Prepared prepared(top.get());
        ASSERT_TRUE(prepared.ok);
        EXPECT_EQ(names_of(prepared.list), c.written) << c.listed;
        // All renamed components share a single warning that lists their new names.
        ASSERT_EQ(prepared.error.warnings.size(), 1u) << c.listed;
        EXPECT_EQ(prepared.error.warnings[0], renamed_prefix + c.listed + ".");
        // The user's components keep their names; the file gets copies that the map finds.
        for (size_t i = 0; i < children.size(); ++i) {
            EXPECT_EQ(children[i]->name, c.children[i]);
            auto copy = prepared.map.at(children[i].get());
            // One rename is enough to copy every component, including those that keep their names,
            // such as the first "wg".
            EXPECT_NE(copy, children[i]);
            EXPECT_EQ(copy, prepared.list[i + 1]);
        }
        // The copies' references still name the sources.
        EXPECT_EQ(prepared.list[0]->references[0]->component, children[0]);
    }
}

TEST(ExportPreparation, WarningOnlyWithoutAnError) {
    auto top = component("");
    velt::ErrorHandler error;
    error.error("earlier");
    List list;
    velt::ExportMap map;
    // An error already held does not stop the preparation: it succeeds and still renames, and only
    // the warning is withheld.
    ASSERT_TRUE(velt::prepare_export_components({top.get()}, list, map, nullptr, error));
    EXPECT_EQ(list[0]->name, "C_0");
    EXPECT_TRUE(error.warnings.empty());
}

TEST(ExportPreparation, PreExportFunctionSeesCopiesBeforeTheirReferences) {
    auto top = component("top"), a = component("a"), b = component("b"), extra = component("extra");
    place(top, a);
    place(top, b);
    place(b, a);
    std::vector<std::string> seen;
    std::vector<const Component*> seen_objects;
    // Called with the copy before its references are followed, which is why a reference added here
    // can still bring in a further component.
    auto function = [&](const std::shared_ptr<Component>& c) {
        seen.push_back(c->name);
        seen_objects.push_back(c.get());
        // References the function adds count; its geometry reaches the copy only.
        if (c->name == "a") c->references.push_back(reference(extra));
        c->structures[L(5, 0)].push_back(box(0, 0, 10, 10));
        return true;
    };
    Prepared prepared(top.get(), function);
    ASSERT_TRUE(prepared.ok);
    // "extra" follows "a" directly because the walk descends into the reference just added.
    // Although both top and b place a, the function sees it once.
    EXPECT_EQ(seen, (std::vector<std::string>{"top", "a", "extra", "b"}));
    EXPECT_EQ(names_of(prepared.list), seen);
    // The objects handed to the function are the ones listed for export, so its changes are not
    // lost in a later copy.
    for (size_t i = 0; i < seen_objects.size(); ++i) EXPECT_EQ(seen_objects[i], prepared.list[i].get());
    for (const auto& source : {top, a, b, extra}) {
        EXPECT_TRUE(source->structures.empty()) << source->name;
        // Exactly one box in the copy confirms a single call for the component, and the empty
        // source above shows that the copy has its own structures.
        EXPECT_EQ(prepared.map.at(source.get())->structures.at(L(5, 0)).size(), 1u);
    }
    EXPECT_TRUE(a->references.empty());
    EXPECT_TRUE(prepared.error.warnings.empty());
}

TEST(ExportPreparation, PreExportFunctionFailureStops) {
    auto top = component("top"), a = component("a"), b = component("b");
    place(top, a);
    place(top, b);
    int calls = 0;
    Prepared prepared(top.get(), [&](const std::shared_ptr<Component>& c) {
        ++calls;
        return c->name != "a";
    });
    EXPECT_FALSE(prepared.ok);
    // The calls are for top and then a, whose failure ends the walk before b is reached.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(prepared.error.level, 0);  // the preparation adds no message of its own
}

TEST(ExportPreparation, CyclesAndComponentlessReferencesEnd) {
    auto top = component("top"), loop = component("loop");
    place(top, loop);
    place(loop, loop);
    top->references.push_back(std::make_shared<velt::Reference>(nullptr));
    Prepared plain(top.get());
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(names_of(plain.list), (std::vector<std::string>{"top", "loop"}));
    // A function that changes nothing still forces the copying path, so the cycle and the empty
    // reference are tried on both paths.
    Prepared copied(top.get(), [](const std::shared_ptr<Component>&) { return true; });
    ASSERT_TRUE(copied.ok);
    EXPECT_EQ(names_of(copied.list), (std::vector<std::string>{"top", "loop"}));
    // A reference without a component no longer makes the copy fail.
    EXPECT_EQ(copied.list[0]->references.size(), 2u);
    // The component holds a reference that shares ownership of the component, so without clearing
    // the list neither would be freed.
    loop->references.clear();
}

TEST(UniqueNames, ComponentKeepsTheNameItGotFirst) {
    // The map carries the names already given from call to call; uniqueness holds only among
    // components that use the same map.
    velt::NamesMap names;
    auto a = component("wg"), b = component("wg"), unnamed = component("");
    EXPECT_EQ(velt::unique_component_name(*a, names), "wg");
    EXPECT_EQ(velt::unique_component_name(*b, names), "wg_1");
    EXPECT_EQ(velt::unique_component_name(*a, names), "wg");
    EXPECT_EQ(velt::unique_component_name(*unnamed, names), "C_0");
    EXPECT_EQ(velt::unique_component_name(*unnamed, names), "C_0");
    EXPECT_EQ(a->name, "wg");
    EXPECT_EQ(b->name, "wg");  // not renamed here
    // A renamed component reached again asks with its old name and gets a further one.
    EXPECT_EQ(velt::unique_component_name(*b, names), "wg_2");
}

// Unlike the export preparation, this changes the components themselves and returns just the
// renamed ones, in the order they were reached.
TEST(UniqueNames, SetUniqueNamesRenamesInDependencyOrder) {
    auto first = component("x"), second = component("x");
    auto c1 = component("cell"), c2 = component("cell"), c3 = component("cell");
    place(second, c1);
    place(c1, c2);
    place(second, c3);
    place(c3, c1);
    auto renamed = velt::set_unique_names({first, second});
    // The walk goes first, second, c1, c2, c3. The earliest "x" and "cell" keep their names, and
    // meeting c1 again below c3 does not rename it.
    EXPECT_EQ(renamed, (List{second, c2, c3}));
    EXPECT_EQ(first->name, "x");
    EXPECT_EQ(second->name, "x_1");
    EXPECT_EQ(c1->name, "cell");
    EXPECT_EQ(c2->name, "cell_1");
    EXPECT_EQ(c3->name, "cell_2");
    // All names are unique by now, so a second run finds nothing to change.
    EXPECT_TRUE(velt::set_unique_names({first, second}).empty());

    auto loop = component("");
    place(loop, loop);
    EXPECT_EQ(velt::set_unique_names({loop}), (List{loop}));
    EXPECT_EQ(loop->name, "C_0");
    loop->references.clear();
}

TEST(LayoutFileName, KeepsPrintableAsciiButSeparators) {
    // Bytes outside printable ASCII are dropped one by one, so the two UTF-8 bytes of an accented
    // letter both go, while space and "~" at the ends of the range stay. If nothing is left, the
    // stem becomes "component".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b:c", "abc"},
        {"wg\\1 x~", "wg1 x~"},
        {"\x01\x7f\xc3\xa9", "component"},
        {"caf\xc3\xa9", "caf"},
        {"", "component"},
        {"/:\\", "component"},
    };
    for (const auto& [name, stem] : cases) {
        EXPECT_EQ(velt::layout_file_name(name, ".gds"), stem + ".gds");
        EXPECT_EQ(velt::layout_file_name(name, ".oas"), stem + ".oas");
    }
}

}  // namespace test_export_preparation
