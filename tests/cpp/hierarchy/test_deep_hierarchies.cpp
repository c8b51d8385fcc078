// Hierarchies far deeper than any walk follows: every walk over them ends with the nesting error
// or a correct result, never by exhausting the call stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/nesting.h"
#include "component_test_support.h"
#include "core/copy_context.h"
#include "hierarchy/component.h"
#include "hierarchy/name_pattern.h"
#include "hierarchy/reference.h"
#include "hierarchy/svg_definitions.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_deep_hierarchies {

using namespace velt;
using namespace hierarchy_test;

namespace {

// Far past the nesting bound, so a walk that recursed once per level without checking its depth
// would risk running out of stack.
constexpr int chain_levels = 20000;

// A chain of components, each placing the one below it (turned by `rotation`); the lowest holds
// a square, a label and a port. Returns the top; `all` keeps every level.
std::shared_ptr<Component> chain(double rotation, std::vector<std::shared_ptr<Component>>& all, int levels = chain_levels) {
    // Names count upwards from the leaf, so the top of a chain is "c" followed by levels - 1. The
    // read-back test relies on this to recognise each level.
    auto leaf = component("c0");
    leaf->structures[L(1, 0)].push_back(box(0, 0, 1000, 1000));
    leaf->labels[L(1, 0)].push_back(label("x", {0, 0}));
    leaf->add_port(port(), "P0");
    all.push_back(leaf);
    for (int i = 1; i < levels; ++i) {
        auto next = component("c" + std::to_string(i));
        // Each level shifts the one below by 1000 in x. Without rotation the square of the leaf
        // ends up (levels - 1) * 1000 to the right, seen from the top.
        next->references.push_back(reference(all.back(), {1000, 0}, rotation));
        all.push_back(next);
    }
    return all.back();
}

// walks() copies these strings into its table, so they have to be initialised before it is first
// called.
const std::string too_deep = nesting_message("Hierarchy");
const std::string too_deep_to_save = "Records nested too deeply: more than 1000 levels cannot be saved.";

// One walk over the hierarchy and the error it ends with ("" where it walks without recursing).
struct Walk {
    const char* name;
    std::function<void(const std::shared_ptr<Component>&, ErrorHandler&)> run;
    std::string expected;
};

// The table is built once, on the first call, and handed out by reference. A new kind of walk
// needs only a new row with its expected error.
const std::vector<Walk>& walks() {
    static const std::vector<Walk> table = {
        {"bounds", [](const std::shared_ptr<Component>& c, ErrorHandler& e) { c->bounds(true, true, e); }, too_deep},
        {"convex_hull",
         [](const std::shared_ptr<Component>& c, ErrorHandler& e) {
             // A new cache for each run, so that no hull stored by an earlier walk can shorten
             // this one.
             HullCache cache;
             c->convex_hull(true, nullptr, cache, e);
         }, too_deep},
        {"get_structures",
         [](const std::shared_ptr<Component>& c, ErrorHandler& e) {
             std::vector<std::shared_ptr<Structure>> out;
             // UINT32_MAX asks for unlimited depth, which leaves the nesting bound as the only
             // thing that stops the walk.
             c->get_structures(out, L(1, 0), UINT32_MAX, {}, e);
         }, too_deep},
        {"get_all_structures",
         [](const std::shared_ptr<Component>& c, ErrorHandler& e) {
             StructureMap out;
             c->get_all_structures(out, UINT32_MAX, {}, e);
         }, too_deep},
        {"collect_polygons", [](const std::shared_ptr<Component>& c, ErrorHandler& e) { c->collect_polygons(false, L(1, 0), UINT32_MAX, {}, e); }, too_deep},
        {"flatten", [](const std::shared_ptr<Component>& c, ErrorHandler& e) { c->flatten(e); }, too_deep},
        {"copy",
         [](const std::shared_ptr<Component>& c, ErrorHandler& e) {
             CopyContext context;
             // Copying reports failure through a null result and the text in its context, not
             // through an ErrorHandler. The text is carried over so that this row can be compared
             // like the others.
             if (!c->copy(true, false, context)) e.error(context.failure);
         }, too_deep},
        {"equality", [](const std::shared_ptr<Component>& c, ErrorHandler&) { (void)(*c == *c); }, ""},
        {"query",
         [](const std::shared_ptr<Component>& c, ErrorHandler& e) {
             // The marker lets the pattern after it match at any depth. The only "P0" sits in the
             // leaf, so the query has to try to go all the way down.
             QuerySpec spec{QueryEntry::marker(), {NamePattern::compile("P0", e), -1}};
             std::vector<std::shared_ptr<Port>> ports;
             std::vector<std::shared_ptr<Port3D>> ports3d;
             std::vector<std::shared_ptr<Terminal>> terminals;
             c->query(spec.begin(), spec.end(), ports, ports3d, terminals, e);
         }, too_deep},
        {"write_kvx",
         [](const std::shared_ptr<Component>& c, ErrorHandler& e) {
             KvxContainer writer(e);
             // No error is expected even at 20000 levels; NativeRecordsOfAnyDepthReadBack checks
             // that such a record can also be read.
             writer.write_object(c, e);
         }, ""},
        {"to_json",
         [](const std::shared_ptr<Component>& c, ErrorHandler& e) {
             // This path has a limit of its own, 1000 levels of records, and so ends with a
             // different message from the geometry walks.
             StoreDocument store(e);
             store.save_object(c, true, e);
         }, too_deep_to_save},
        {"to_svg",
         [](const std::shared_ptr<Component>& c, ErrorHandler& e) {
             SvgDefinitions definitions;
             c->to_svg(definitions, false, false, true, true, -1, false, e);
         }, too_deep},
        {"layers", [](const std::shared_ptr<Component>& c, ErrorHandler&) { c->layers(true, true); }, ""},
        {"dependencies", [](const std::shared_ptr<Component>& c, ErrorHandler&) { c->dependencies(); }, ""},
    };
    return table;
}

// The parameterised tests run under the suite name Walks/DeepHierarchy, so the plain tests named
// DeepHierarchy below form a separate suite and need no parameter.
class DeepHierarchy : public testing::TestWithParam<Walk> {};

// Reaching the comparisons is already half the result: an exhausted stack would end the whole test
// process instead of failing one case.
TEST_P(DeepHierarchy, EndsWithoutExhaustingTheStack) {
    // 30 degrees is not a multiple of 90, so each walk meets both aligned and oblique placements.
    for (double rotation : {0.0, 30.0}) {
        std::vector<std::shared_ptr<Component>> all;
        std::shared_ptr<Component> top = chain(rotation, all);
        ErrorHandler error;
        GetParam().run(top, error);
        EXPECT_EQ(error.message, GetParam().expected) << rotation;
        // A walk refused changes nothing.
        EXPECT_EQ(top->references.size(), 1u);
        EXPECT_TRUE(top->structures.empty());
    }
}

// The row's name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Walks, DeepHierarchy, testing::ValuesIn(walks()),
                         [](const testing::TestParamInfo<Walk>& info) { return std::string(info.param.name); });

TEST(DeepHierarchy, ChainsWithinTheBoundAreWalkedWhole) {
    // Native records nest two levels per component (the component and its reference).
    std::vector<std::shared_ptr<Component>> all;
    // 450 components and the 449 references between them make 899 nested records.
    const int levels = 450;
    std::shared_ptr<Component> top = chain(0.0, all, levels);
    ErrorHandler error;
    const IntBox box = top->bounds(false, false, error);
    // The leaf lies 449 steps of 1000 from the origin, so the box runs from x = 449000 to 450000.
    EXPECT_EQ(box.min, (IntVec2{int64_t(levels - 1) * 1000, 0}));
    EXPECT_EQ(box.max, (IntVec2{int64_t(levels) * 1000, 1000}));
    LabelMap labels;
    top->get_all_labels(labels, UINT32_MAX, {}, error);
    EXPECT_EQ(labels[L(1, 0)].size(), 1u);
    KvxContainer writer(error);
    writer.write_object(top, error);
    // Flattening comes last because it replaces the references with placed shapes; the bounds, the
    // labels and the written record need the chain intact.
    top->flatten(error);
    // The same handler went through all the calls above, so one check covers them.
    EXPECT_EQ(error.message, "");
    EXPECT_TRUE(top->references.empty());
    ASSERT_EQ(top->structures[L(1, 0)].size(), 1u);
    // The flattened square must lie exactly where the walk over the references found it before.
    EXPECT_EQ(top->structures[L(1, 0)][0]->bounds(error), box);
}

TEST(DeepHierarchy, NativeRecordsOfAnyDepthReadBack) {
    // Written bottom-up and read in file order: what the writer writes, the reader reads.
    for (int levels : {600, chain_levels}) {
        std::vector<std::shared_ptr<Component>> all;
        std::shared_ptr<Component> top = chain(0.0, all, levels);
        ErrorHandler error;
        KvxContainer writer(error);
        // The returned location is where the reader starts, so it has to be kept until the
        // container is opened again.
        const uint64_t location = writer.write_object(top, error, true);
        // The container is closed before its bytes are taken for the reader.
        writer.close(error);
        ASSERT_EQ(error.message, "") << levels;
        KvxContainer reader(writer.bytes(), error);
        std::shared_ptr<Component> back = reader.read_object<Component>(location, error, true, "Component");
        ASSERT_TRUE(back) << error.message;
        int depth = 0;
        // Follows the chain in a loop, since a recursive check would meet the very depth under
        // test. With 600 levels the names run from "c599" down to "c1" inside the loop, which ends
        // at "c0" after 599 steps.
        for (auto level = back; !level->references.empty(); level = level->references[0]->component) {
            ASSERT_EQ(level->name, "c" + std::to_string(levels - 1 - depth));
            ++depth;
        }
        EXPECT_EQ(depth, levels - 1);
    }
}

TEST(DeepHierarchy, QueriesAtAnyDepthStopAtACycle) {
    auto a = component("A");
    auto b = component("B");
    a->add_port(port(), "P0");
    a->references.push_back(reference(b));
    b->references.push_back(reference(a));
    ErrorHandler error;
    QuerySpec spec{QueryEntry::marker(), {NamePattern::compile("P0", error), -1}};
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<Port3D>> ports3d;
    std::vector<std::shared_ptr<Terminal>> terminals;
    a->query(spec.begin(), spec.end(), ports, ports3d, terminals, error);
    // The walk goes from A to B and back to A, and the message names the component met for the
    // second time. A loop is thus told apart from a chain that is merely deep.
    EXPECT_EQ(error.message, "Component A is self-referencing: the query cannot follow it.");
    // The cycle is broken by hand so that the components can be released.
    b->references.clear();
}

// The start and the end of the refusal of a walk that would create `copies` placed copies (the
// memory it names in between depends on the machine).
void expect_refused(const std::string& message, const std::string& copies, const std::string& what) {
    const std::string start = "Hierarchy would create " + copies + " placed copies, taking at least ";
    const std::string end = " of memory this process may use: refused to protect memory.";
    EXPECT_EQ(message.substr(0, start.size()), start) << what << ": " << message;
    // The size is tested first because the subtraction would wrap around for a message shorter
    // than `end`, and substr throws when its start lies past the end.
    EXPECT_TRUE(message.size() > end.size() && message.substr(message.size() - end.size()) == end)
        << what << ": " << message;
}

TEST(DeepHierarchy, ArraysTooLargeToGatherAreRefusedBeforeCopying) {
    auto leaf = component("leaf");
    leaf->structures[L(1, 0)].push_back(box(0, 0, 10, 10));
    leaf->labels[L(1, 0)].push_back(label("x", {0, 0}));
    // One array of 65535 x 65535 (hundreds of gigabytes of copies), and arrays of 65536 x 65536
    // nested until the count leaves 64 bits.
    auto wide = component("wide");
    wide->references.push_back(reference(leaf, {0, 0}, 0, 1, false, 65535, 65535, {20, 20}));
    auto nested = leaf;
    // Each level multiplies the count by 65536 * 65536 = 2^32, so two levels already reach 2^64.
    // The count has to stay at UINT64_MAX from there on; a wrapped product would be 0 and look
    // harmless.
    for (int i = 0; i < 5; ++i) {
        auto next = component("n" + std::to_string(i));
        next->references.push_back(reference(nested, {0, 0}, 0, 1, false, 65536, 65536, {20, 20}));
        nested = next;
    }
    // The cast comes before the multiplication because 4294836225 does not fit a 32-bit int.
    const uint64_t wide_copies = uint64_t(65535) * 65535;
    for (const auto& [top, copies] : {std::pair{wide, std::to_string(wide_copies)},
                                      std::pair{nested, std::to_string(UINT64_MAX)}}) {
        // One handler per walk, so that each refusal is checked on its own message.
        ErrorHandler structures, labels, flat;
        std::vector<std::shared_ptr<Structure>> found;
        top->get_structures(found, L(1, 0), UINT32_MAX, {}, structures);
        expect_refused(structures.message, copies, "structures");
        // Still empty, which shows that the count is made before the first copy is placed.
        EXPECT_TRUE(found.empty());
        LabelMap placed_labels;
        top->get_all_labels(placed_labels, UINT32_MAX, {}, labels);
        expect_refused(labels.message, copies, "labels");
        // For `wide` the shape and the label together make 2 * 4294836225 = 8589672450 copies,
        // while the count for `nested` is already at its maximum and cannot grow.
        top->flatten(flat);
        // Flattening places the structures and the labels.
        expect_refused(flat.message, top == wide ? std::to_string(2 * wide_copies) : copies, "flatten");
        // A refused flatten must leave the component as it was, with its array still a reference
        // and no shapes of its own.
        EXPECT_EQ(top->references.size(), 1u);
        EXPECT_TRUE(top->structures.empty());
    }
    // A limited depth counts only the levels it follows.
    ErrorHandler shallow;
    std::vector<std::shared_ptr<Structure>> found;
    // Depth 0 stays within `wide` itself, so the array it places does not count and nothing is
    // refused.
    wide->get_structures(found, L(1, 0), 0, {}, shallow);
    EXPECT_EQ(shallow.message, "");
}

TEST(DeepHierarchy, PlacedCopiesAreBoundByTheMemoryTheyTake) {
    // A photonic crystal of 4096 x 4096 cells with two shapes each: 2^25 copies, which fit where
    // the memory is there.
    const uint64_t crystal = uint64_t(4096) * 4096 * 2;
    ErrorHandler roomy;
    // At 100 bytes a copy the 33554432 copies take 3355443200 bytes, well below the 64 * 2^30
    // allowed here.
    EXPECT_TRUE(placed_copies_fit(crystal, 100, uint64_t(64) << 30, roomy));
    EXPECT_EQ(roomy.message, "");
    ErrorHandler tight;
    // The same copies against a limit of 10^9 bytes. The message counts a GB as 10^9 bytes and
    // rounds 3.36 up to 3.4.
    EXPECT_FALSE(placed_copies_fit(crystal, 100, 1000000000, tight));
    EXPECT_EQ(tight.message, "Hierarchy would create 33554432 placed copies, taking at least 3.4 GB, more than the "
                             "1.0 GB of memory this process may use: refused to protect memory.");
    ErrorHandler saturated;
    // The product with 100 does not fit 64 bits. Wrapped, it would be 2^64 - 100, just below the
    // limit of 2^64 - 2, and the copies would seem to fit, so it must saturate instead.
    EXPECT_FALSE(placed_copies_fit(UINT64_MAX, 100, UINT64_MAX - 1, saturated));
    // The first 45 characters end just after the full count, which is enough to show that it is
    // printed without loss.
    EXPECT_EQ(saturated.message.substr(0, 45), "Hierarchy would create 18446744073709551615 p");
}

}  // namespace

}  // namespace test_deep_hierarchies
