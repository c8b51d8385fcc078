/*
 * Builds small component hierarchies and checks which conductor shapes, device markers and
 * terminal probes gather_conductors collects from them, in what order and at which placed
 * position. The hierarchy tests hand a root to gather(), which runs the walk with default layers,
 * checks that the walk has unwound its context and returns the collected lists for comparison.
 * Cell supplies a two-level hierarchy that two of the tests share. The last two tests leave the
 * walk aside and exercise is_box_polygon and apply_transform_stack on plain polygons.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "geometry/polygon.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"

namespace test_conductor_gathering {

using namespace velt;
using namespace hierarchy_test;

namespace {

// An electrical model that maps terminals onto its ports.
class PortMapModel : public Model {
  public:
    bool has_port_map() const override { return true; }
};

// Everything one walk writes to, kept together so that a test can check the lists, the error and
// the leftover context of a single call.
struct Gathered {
    std::vector<ConductorShape> conductors, markers;
    std::vector<TerminalProbe> probes;
    ErrorHandler error;
    GatherContext context;
};

// By default (1, 0) and (2, 0) conduct and (9, 0) marks devices; a shape on another layer, such as
// (4, 0), lands in neither list. Each call starts from a fresh Gathered, so results never mix
// between calls.
Gathered gather(const std::shared_ptr<Component>& root, const ConnectivityOptions& options = {},
                const std::set<Layer>& conductive = {L(1, 0), L(2, 0)}, const std::set<Layer>& devices = {L(9, 0)}) {
    Gathered g;
    gather_conductors(root, conductive, devices, options, 0, false, 0, true, g.context, g.conductors, g.markers,
                      g.probes, g.error);
    // Both must be empty again after a walk that stopped at a cycle too, since CyclesAreRefused
    // passes through here: an early return has to undo its entries as well.
    EXPECT_TRUE(g.context.visiting.empty());
    EXPECT_TRUE(g.context.stack.empty());
    return g;
}

std::shared_ptr<Terminal> pad(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Layer layer = {1, 0}) {
    return std::make_shared<Terminal>(layer, box(x0, y0, x1, y1));
}

// Strips the geometry but keeps the order, so one comparison covers which terminals were probed,
// how often and in what sequence.
std::vector<NetMember> identities(const std::vector<TerminalProbe>& probes) {
    std::vector<NetMember> result;
    for (const auto& probe : probes) result.push_back(probe.identity);
    return result;
}

// A leaf with a wire on (1, 0), a marker on (9, 0), a shape on the unused layer (4, 0) and a
// terminal "T"; it places `deeper`, whose terminal "D" is never probed.
struct Cell {
    std::shared_ptr<Component> deeper = component("deeper");
    std::shared_ptr<Component> leaf = component("leaf");
    Cell() {
        // Would show up as an extra "D" among the identities if the walk probed terminals two
        // levels down.
        deeper->terminals["D"] = pad(0, 0, 100, 100);
        // Placed at (500, 500) by the leaf, this square is the second conductor an opened leaf
        // yields, after the wire. The counts of two per leaf in the tests rest on it.
        deeper->structures[L(2, 0)].push_back(box(0, 0, 100, 100));
        leaf->structures[L(1, 0)].push_back(box(0, 0, 1000, 100));
        leaf->structures[L(9, 0)].push_back(box(400, 0, 500, 100));
        leaf->structures[L(4, 0)].push_back(box(0, 0, 1000, 1000));
        leaf->terminals["T"] = pad(0, 0, 100, 100);
        leaf->references.push_back(reference(deeper, {500, 500}));
    }
};

}  // namespace

TEST(ConductorGathering, CyclesAreRefused) {
    auto a = component("a");
    auto b = component("b");
    a->structures[L(1, 0)].push_back(box(0, 0, 100, 100));
    a->references.push_back(reference(b));
    b->references.push_back(reference(a));
    // The walk enters a, then b, and is refused when b leads back to a.
    Gathered through = gather(a);
    EXPECT_EQ(through.error.message, "Cyclic component hierarchy encountered during connectivity extraction.");

    auto self = component("self");
    self->references.push_back(reference(self));
    Gathered direct = gather(self);
    EXPECT_EQ(direct.error.message, "Cyclic component hierarchy encountered during connectivity extraction.");

    // An earlier error stands.
    Gathered earlier;
    // The error has to exist before the walk, hence the direct call: gather() starts with a clean
    // handler. Walking `self` would report a cycle, yet the message must stay "first".
    earlier.error.error("first");
    gather_conductors(self, {L(1, 0)}, {}, {}, 0, false, 0, true, earlier.context, earlier.conductors,
                      earlier.markers, earlier.probes, earlier.error);
    EXPECT_EQ(earlier.error.message, "first");

    // The same component twice side by side is no cycle.
    auto leaf = component("leaf");
    leaf->structures[L(1, 0)].push_back(box(0, 0, 100, 100));
    auto pair = component("pair");
    // The leaf is entered twice, but the first visit has ended before the second begins. Refusal
    // must therefore depend on the components on the current path, not on every component seen so
    // far.
    pair->references = {reference(leaf, {0, 0}), reference(leaf, {1000, 0})};
    Gathered side_by_side = gather(pair);
    EXPECT_EQ(side_by_side.error.level, 0);
    ASSERT_EQ(side_by_side.conductors.size(), 2u);
    EXPECT_EQ(side_by_side.conductors[1].bounds, (IntBox{{1000, 0}, {1100, 100}}));
}

TEST(ConductorGathering, ShapesProbesAndTheirOrder) {
    Cell cell;
    auto top = component("top");
    top->structures[L(2, 0)].push_back(box(0, 0, 100, 100));
    top->structures[L(1, 0)] = {nullptr, box(0, 0, 0, 100)};  // no area: dropped
    top->terminals["R"] = pad(0, 0, 100, 100, L(2, 0));
    top->terminals["flat"] = std::make_shared<Terminal>(L(1, 0), box(100, 0, 100, 100));  // no area: kept, empty
    top->terminals["off"] = pad(0, 0, 100, 100, L(4, 0));  // not conductive
    top->terminals["none"] = std::make_shared<Terminal>(L(1, 0), nullptr);
    // The two unusable entries are skipped but still count, so the leaf's reference has index 2,
    // the number its probes carry below. It is placed in 2 columns and 3 rows, 2000 apart in x and
    // 3000 in y, which makes 6 repetitions.
    top->references = {nullptr, reference(nullptr), reference(cell.leaf, {0, 10000}, 0, 1, false, 2, 3, {2000, 3000})};
    Gathered g = gather(top);
    ASSERT_EQ(g.error.level, 0) << g.error.message;

    // The root's own shapes first (layer by layer), then the repetitions' in index order, each
    // with its own shapes before those of the component it places.
    ASSERT_EQ(g.conductors.size(), 1u + 6u * 2u);
    // The null entry and the zero-width box on (1, 0) are gone, so the root contributes only its
    // (2, 0) square and the total is 1 + 6 * 2 = 13.
    EXPECT_EQ(g.conductors[0].layer, L(2, 0));
    EXPECT_TRUE(g.conductors[0].is_box);
    // Columns run fastest: k = 3 is column 1, row 1, placed at (2000, 13000). For each k the odd
    // index holds the wire and the even index after it the square of `deeper`.
    for (uint64_t k = 0; k < 6; ++k) {
        const IntVec2 t{int64_t(2000 * (k % 2)), int64_t(10000 + 3000 * (k / 2))};
        EXPECT_EQ(g.conductors[1 + 2 * k].bounds, (IntBox{{t[0], t[1]}, {t[0] + 1000, t[1] + 100}}));
        EXPECT_EQ(g.conductors[2 + 2 * k].layer, L(2, 0));
        EXPECT_EQ(g.conductors[2 + 2 * k].bounds.min, (IntVec2{t[0] + 500, t[1] + 500}));
    }
    ASSERT_EQ(g.markers.size(), 6u);
    // Repetition 5 sits at (2000, 16000), which moves the marker's x range from 400..500 to
    // 2400..2500.
    EXPECT_EQ(g.markers[5].bounds, (IntBox{{2400, 16000}, {2500, 16100}}));

    // Probes: the root's terminals, then every repetition's; nothing from two levels down.
    const std::vector<NetMember> expected{
        {root_ordinal, "R", 0, ""}, {root_ordinal, "flat", 0, ""}, {2, "T", 0, ""}, {2, "T", 1, ""},
        {2, "T", 2, ""},            {2, "T", 3, ""},               {2, "T", 4, ""}, {2, "T", 5, ""}};
    // "off" fails on its layer and "none" has no shape, so neither leaves a probe.
    EXPECT_EQ(identities(g.probes), expected);
    EXPECT_FALSE(g.probes[0].empty);
    EXPECT_TRUE(g.probes[0].is_box);
    EXPECT_TRUE(g.probes[1].empty);
    EXPECT_FALSE(g.probes[1].is_box);
    // The centre stays defined without area: x is 100 on both sides and y lies halfway between 0
    // and 100.
    EXPECT_EQ(g.probes[1].centre, (IntVec2{100, 50}));
    EXPECT_EQ(g.probes[7].bounds, (IntBox{{2000, 16000}, {2100, 16100}}));
    EXPECT_EQ(g.probes[7].centre, (IntVec2{2050, 16050}));
}

TEST(ConductorGathering, PortTerminalsAreProbedBesidePlainOnes) {
    auto spec = port_spec(1000, true);
    // Shares its name with the plain terminal below, which leaves the port name as the only
    // difference between the two identities.
    spec->path_profiles["T"] = PathProfile{400, 0, L(1, 0)};
    spec->path_profiles["G"] = PathProfile{200, 300, L(4, 0)};  // not conductive
    auto leaf = component("leaf");
    leaf->ports["E0"] = port({0, 0}, 0, spec);
    leaf->terminals["T"] = pad(0, 0, 100, 100);
    auto top = component("top");
    top->references.push_back(reference(leaf, {1000, 0}));
    Gathered g = gather(top);
    ASSERT_EQ(g.error.level, 0) << g.error.message;
    const std::vector<NetMember> expected{{0, "T", 0, ""}, {0, "T", 0, "E0"}};
    EXPECT_EQ(identities(g.probes), expected);
    EXPECT_NE(g.probes[0].identity, g.probes[1].identity);
    EXPECT_TRUE(g.probes[1].empty);  // a line across the port
    // The profile's 400 is spread evenly across the port, from -200 to 200, and the reference
    // moves the port to x = 1000.
    EXPECT_EQ(g.probes[1].bounds, (IntBox{{1000, -200}, {1000, 200}}));
    // Terminals of an ordinary component only probe; they become conductors when the component is
    // a black box, as the next test shows.
    EXPECT_TRUE(g.conductors.empty());
}

TEST(ConductorGathering, BlackBoxes) {
    Cell cell;
    auto model = std::make_shared<PortMapModel>();
    cell.leaf->models["lumped"] = model;
    // Must match the key used in `models` for the port-map model to be the active one.
    cell.leaf->active_electrical_model_name = "lumped";
    auto top = component("top");
    top->references.push_back(reference(cell.leaf, {0, 0}));

    // A placed component with a port-map model: only its terminal shapes conduct.
    Gathered lumped = gather(top);
    // The wire, the marker and `deeper` are all left out. The pad of "T" serves as conductor and
    // probe alike.
    ASSERT_EQ(lumped.conductors.size(), 1u);
    EXPECT_EQ(lumped.conductors[0].bounds, (IntBox{{0, 0}, {100, 100}}));
    EXPECT_TRUE(lumped.markers.empty());
    EXPECT_EQ(identities(lumped.probes), (std::vector<NetMember>{{0, "T", 0, ""}}));

    ConnectivityOptions restore;
    // Listing the component as conductive overrides its port-map model: the walk opens it again
    // and finds the wire and the square of `deeper`.
    restore.conductive_components = {cell.leaf};
    EXPECT_EQ(gather(top, restore).conductors.size(), 2u);
    ConnectivityOptions both = restore;
    // With the component in both lists, black_boxes wins and the count falls back to the single
    // pad.
    both.black_boxes = {cell.leaf};
    EXPECT_EQ(gather(top, both).conductors.size(), 1u);

    // The root's own model never makes it a black box; listing it does.
    Gathered root_model = gather(cell.leaf);
    EXPECT_EQ(root_model.conductors.size(), 2u);
    ConnectivityOptions root_listed;
    root_listed.black_boxes = {cell.leaf};
    Gathered root_box = gather(cell.leaf, root_listed);
    ASSERT_EQ(root_box.conductors.size(), 1u);
    EXPECT_TRUE(root_box.markers.empty());
    // Boxed as the root, the component still probes its own terminal, under root_ordinal instead
    // of a reference index.
    EXPECT_EQ(identities(root_box.probes), (std::vector<NetMember>{{root_ordinal, "T", 0, ""}}));
}

TEST(ConductorGathering, BoxTest) {
    auto poly = [](Ring ring, std::vector<Ring> holes = {}) { return Polygon(std::move(ring), std::move(holes)); };
    struct Case {
        Polygon polygon;
        bool is_box;
    };
    // A box has to fill its bounds and have no hole, whichever corner its ring starts from. The
    // trapezoid and the diamond have four vertices but leave part of their bounds uncovered; the
    // holed square fills them with its outer ring and is still refused.
    std::vector<Case> cases{
        {poly({{0, 0}, {400, 0}, {400, 100}, {0, 100}}), true},
        {poly({{0, 100}, {0, 0}, {400, 0}, {400, 100}}), true},
        {poly({{0, 0}, {400, 0}, {300, 100}, {0, 100}}), false},
        {poly({{0, 0}, {400, 0}, {0, 100}}), false},
        {poly({{0, 0}, {400, 0}, {400, 100}, {200, 100}, {200, 200}, {0, 200}}), false},
        {poly({{0, 0}, {400, 0}, {400, 400}, {0, 400}}, {{{100, 100}, {100, 200}, {200, 200}, {200, 100}}}), false},
        {poly({{200, 0}, {400, 200}, {200, 400}, {0, 200}}), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(is_box_polygon(cases[i].polygon, cases[i].polygon.bounds()), cases[i].is_box);
    }
}

TEST(ConductorGathering, ExactCompositionAgreesWithStepwisePlacement) {
    // The fixed seed draws the same stacks on each run, so a failing trial number can be
    // reproduced.
    std::mt19937_64 random(28);
    // An L with unequal arms has no symmetry, so a wrong turn or a missed reflection changes its
    // vertices.
    const Polygon shape(Ring{{0, 0}, {700, 0}, {700, 300}, {200, 300}, {200, 900}, {0, 900}});
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<PlacementTransform> stack;
        const int depth = 1 + int(random() % 12);
        for (int i = 0; i < depth; ++i) {
            const int64_t x = (int64_t(random() % 2001) - 1000) * 100, y = (int64_t(random() % 2001) - 1000) * 100;
            // From -360 to 360 in steps of 90. With whole offsets and a magnification of 1, each
            // entry maps integer points to integer points, which lets both results be compared
            // exactly.
            const double rotation = 90.0 * (int(random() % 9) - 4);
            stack.push_back({x, y, rotation, 1.0, random() % 2 == 0});
        }
        Polygon exact = shape, stepwise = shape;
        ErrorHandler error;
        apply_transform_stack(stack, true, exact, error);
        apply_transform_stack(stack, false, stepwise, error);
        ASSERT_EQ(error.level, 0);
        // Comparing vertices instead of bounds also catches a changed order or starting point.
        ASSERT_EQ(exact.vertices, stepwise.vertices) << "trial " << trial;
    }

    // A magnification falls back to placing entry by entry, innermost first.
    Polygon scaled(Ring{{0, 0}, {100, 0}, {100, 100}, {0, 100}});
    ErrorHandler error;
    // The last entry is the innermost. Doubling gives 0..200, the quarter turn moves x to -200..0
    // and the shift by 1000 gives 800..1000. The opposite order would end at x from 1800 to 2000.
    apply_transform_stack({{1000, 0, 90, 1.0, false}, {0, 0, 0, 2.0, false}}, true, scaled, error);
    EXPECT_EQ(scaled.bounds(), (IntBox{{800, 0}, {1000, 200}}));
}

}  // namespace test_conductor_gathering
