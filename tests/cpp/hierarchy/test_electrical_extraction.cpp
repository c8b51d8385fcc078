/*
 * Checks which terminals and ports end up on one net when connectivity is extracted from drawn
 * shapes, layer pairs and device markers. The hand-built cases draw onto a board() component, pin
 * terminals, call extract and compare the nets, mostly after names has turned members into
 * strings. Net order and member order are part of the result, so the expected lists are written in
 * sorted order. The last part draws random layouts and compares the extraction with lattice_nets,
 * a slow cell-by-cell computation that shares only the input shapes with it. CellShape supplies
 * both sides, so its cell test and its polygon have to describe the same area.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "connectivity_test_support.h"
#include "geometry/polygon.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "technology/layer_spec.h"
#include "technology/technology.h"

namespace test_electrical_extraction {

using namespace velt;
using namespace hierarchy_test;

namespace {

// The nets as lists of terminal names (port terminals as "port.terminal").
std::vector<std::vector<std::string>> names(const ExtractionResult& result) {
    // Keeps the order of nets and members but drops the reference ordinal and repetition index, so
    // tests with references compare NetMember values directly.
    std::vector<std::vector<std::string>> out;
    for (const auto& net : result.nets) {
        std::vector<std::string> members;
        for (const NetMember& m : net) members.push_back(m.port.empty() ? m.terminal : m.port + "." + m.terminal);
        out.push_back(members);
    }
    return out;
}

// With conductors set, the result also holds the polygons of each net, at the same index as the
// net itself.
ExtractionResult extract(const std::shared_ptr<Component>& c, const ConnectivityOptions& options, ErrorHandler& error,
                         bool conductors = false) {
    return extract_electrical_connectivity(c, options, error, conductors);
}

using Nets = std::vector<std::vector<std::string>>;

}  // namespace

TEST(ElectricalExtraction, ContactRules) {
    // Two shapes with a small terminal inside each; the case says whether they end in one net.
    const Ring ell{{0, 0}, {2000, 0}, {2000, 1000}, {1000, 1000}, {1000, 2000}, {0, 2000}};
    // The four flags and layers of a case vary independently of the pins, which are placed inside
    // their own shape so that only the shapes can join the nets.
    struct Case {
        const char* what;
        Layer a, b;
        std::array<int64_t, 4> second;  // box of the second shape; the first is (0, 0)-(1000, 1000)
        bool abutment;
        bool l_shape;  // the first shape is the L `ell` instead
        bool joined;
    };
    // On one layer a shared corner joins whatever the abutment option says. On a connected pair of
    // layers a shared corner or side joins only with abutment, while an overlap of positive area,
    // such as the strip from 900 to 1000, joins in either case. Layers without a pair stay apart
    // even when their shapes coincide.
    const std::vector<Case> cases{
        {"same layer, corner", L(1, 0), L(1, 0), {1000, 1000, 2000, 2000}, true, false, true},
        {"same layer, corner, no abutment", L(1, 0), L(1, 0), {1000, 1000, 2000, 2000}, false, false, true},
        {"pair, corner", L(1, 0), L(2, 0), {1000, 1000, 2000, 2000}, true, false, true},
        {"pair, corner, no abutment", L(1, 0), L(2, 0), {1000, 1000, 2000, 2000}, false, false, false},
        {"pair, side, no abutment", L(1, 0), L(2, 0), {1000, 0, 2000, 1000}, false, false, false},
        {"pair, overlap, no abutment", L(1, 0), L(2, 0), {900, 0, 2000, 1000}, false, false, true},
        {"pair reversed, overlap", L(2, 0), L(1, 0), {900, 0, 2000, 1000}, true, false, true},
        {"no pair, overlap", L(1, 0), L(3, 0), {0, 0, 1000, 1000}, true, false, false},
        {"L in notch, no abutment", L(1, 0), L(2, 0), {1000, 1000, 2000, 2000}, false, true, false},
        {"L in notch", L(1, 0), L(2, 0), {1000, 1000, 2000, 2000}, true, true, true},
        {"L overlapping, no abutment", L(1, 0), L(2, 0), {900, 900, 2000, 2000}, false, true, true},
        {"L beside on one layer", L(1, 0), L(1, 0), {2100, 0, 3000, 500}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto top = board();
        if (c.l_shape) {
            // The box (1000, 1000)-(2000, 2000) lies within the bounding box of the L but shares
            // only edges with it, so a decision made from bounding boxes alone would fail the
            // notch case without abutment.
            top->structures[c.a].push_back(std::make_shared<Polygon>(ell));
        } else {
            draw(*top, c.a, 0, 0, 1000, 1000);
        }
        draw(*top, c.b, c.second[0], c.second[1], c.second[2], c.second[3]);
        pin(*top, "A", c.a, 100, 100, 200, 200);
        // The pin is measured from the upper right corner of the second box: for {900, 0, 2000,
        // 1000} it covers (1800, 800)-(1900, 900), clear of the first shape.
        pin(*top, "B", c.b, c.second[2] - 200, c.second[3] - 200, c.second[2] - 100, c.second[3] - 100);
        ConnectivityOptions options;
        options.connect_by_abutment = c.abutment;
        ErrorHandler error;
        const Nets expected = c.joined ? Nets{{"A", "B"}} : Nets{{"A"}, {"B"}};
        EXPECT_EQ(names(extract(top, options, error)), expected);
        EXPECT_EQ(error.level, 0) << error.message;
    }
}

// Both boxes coincide, so geometry never separates A from B and the outcome depends on the options
// and the technology alone.
TEST(ElectricalExtraction, LayerPairOptions) {
    auto top = board();
    draw(*top, L(1, 0), 0, 0, 1000, 1000);
    draw(*top, L(2, 0), 0, 0, 1000, 1000);
    pin(*top, "A", L(1, 0), 100, 100, 200, 200);
    pin(*top, "B", L(2, 0), 100, 100, 200, 200);
    struct Case {
        const char* what;
        ConnectivityOptions options;
        Nets nets;
    };
    ConnectivityOptions excluded;
    excluded.excluded_layer_connections = {{L(1, 0), L(2, 0)}};
    ConnectivityOptions no_pairs;
    // An empty set of pairs is not the same as an unset option: unset falls back to the pairs of
    // the technology, empty means that no two layers connect.
    no_pairs.connected_layers.emplace();
    ConnectivityOptions other_pair;
    // Given pairs replace those of the technology instead of adding to them, so (1, 0) and (2, 0)
    // no longer connect.
    other_pair.connected_layers = std::set<LayerPair>{{L(2, 0), L(3, 0)}};
    ConnectivityOptions given;
    given.conductive_layers = std::set<Layer>{L(1, 0), L(2, 0)};
    ConnectivityOptions without_two;
    // Excluding a layer removes its terminals as well: B disappears from the result instead of
    // forming a net of its own.
    without_two.excluded_layers = {L(2, 0)};
    const std::vector<Case> cases{
        {"technology pairs", {}, {{"A", "B"}}},
        {"excluded pair", excluded, {{"A"}, {"B"}}},
        {"no pairs", no_pairs, {{"A"}, {"B"}}},
        {"other pairs", other_pair, {{"A"}, {"B"}}},
        {"given layers keep the pairs", given, {{"A", "B"}}},
        {"excluded layer", without_two, {{"A"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorHandler error;
        EXPECT_EQ(names(extract(top, c.options, error)), c.nets);
        EXPECT_EQ(error.level, 0);
    }

    // Without a technology there are no pairs, even when they are given.
    top->technology = nullptr;
    ConnectivityOptions bare;
    // The layers have to be given here, because without a technology nothing else makes a layer
    // conductive and A and B would not be reported at all.
    bare.conductive_layers = std::set<Layer>{L(1, 0), L(2, 0)};
    bare.connected_layers = std::set<LayerPair>{{L(1, 0), L(2, 0)}};
    ErrorHandler error;
    EXPECT_EQ(names(extract(top, bare, error)), (Nets{{"A"}, {"B"}}));
    EXPECT_TRUE(extract(top, {}, error).nets.empty());
    EXPECT_EQ(error.level, 0);
}

// Unless conductive layers are given, the set is the declared conductive layers plus both layers
// of every connected pair, less the excluded layers.
TEST(ElectricalExtraction, EffectiveConductiveLayers) {
    auto top = board();
    // Layer (5, 0) gets into the set through this connection only, which lets the cases tell pair
    // layers from declared ones.
    top->technology->add_connection(L(5, 0), L(1, 0));
    struct Case {
        const char* what;
        ConnectivityOptions options;
        std::set<Layer> layers;
    };
    ConnectivityOptions given;
    given.conductive_layers = std::set<Layer>{L(7, 0)};
    given.excluded_layers = {L(1, 0)};
    ConnectivityOptions no_pairs;
    no_pairs.connected_layers.emplace();
    ConnectivityOptions pairs;
    pairs.connected_layers = std::set<LayerPair>{{L(4, 0), L(6, 0)}};
    ConnectivityOptions excluded;
    excluded.excluded_layers = {L(2, 0), L(5, 0)};
    // Replacing the pairs, even by an empty set, drops (5, 0) but keeps the declared (1, 0) to (3,
    // 0). The pair (4, 0)-(6, 0) then adds its two layers, giving five. Conductive layers given by
    // the options are taken without adding declared or pair layers.
    const std::vector<Case> cases{
        {"declared and pair layers", {}, {L(1, 0), L(2, 0), L(3, 0), L(5, 0)}},
        {"given", given, {L(7, 0)}},
        {"given empty pairs", no_pairs, {L(1, 0), L(2, 0), L(3, 0)}},
        {"given pairs", pairs, {L(1, 0), L(2, 0), L(3, 0), L(4, 0), L(6, 0)}},
        {"excluded", excluded, {L(1, 0), L(3, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(effective_conductive_layers(*top, c.options), c.layers);
    }
    top->technology = nullptr;
    EXPECT_TRUE(effective_conductive_layers(*top, {}).empty());
    EXPECT_EQ(effective_conductive_layers(*top, given), std::set<Layer>{L(7, 0)});
}

TEST(ElectricalExtraction, NothingConductiveGivesNothing) {
    auto top = board();
    draw(*top, L(1, 0), 0, 0, 1000, 1000);
    pin(*top, "A", L(1, 0), 100, 100, 200, 200);
    ConnectivityOptions options;
    // An empty set given on purpose means no conductive layer, unlike an unset option, so even the
    // pin on a drawn shape yields no net.
    options.conductive_layers.emplace();
    options.device_layers = std::set<Layer>{L(1, 0)};  // no conflict without conductive layers
    ErrorHandler error;
    EXPECT_TRUE(extract(top, options, error).nets.empty());
    EXPECT_EQ(error.level, 0);
}

TEST(ElectricalExtraction, ConductiveDeviceLayerIsAnError) {
    auto top = board();
    draw(*top, L(1, 0), 0, 0, 1000, 1000);
    pin(*top, "A", L(1, 0), 100, 100, 200, 200);
    ConnectivityOptions options;
    // Both (2, 0) and (3, 0) conflict, and the message names the lower one whatever the order
    // written here. Layer (9, 0) is not conductive and raises no conflict.
    options.device_layers = std::set<Layer>{L(9, 0), L(3, 0), L(2, 0)};
    ErrorHandler error;
    EXPECT_TRUE(extract(top, options, error).nets.empty());
    EXPECT_EQ(error.message,
              "Layer (2, 0) is both conductive and a device layer. A device marker removes the conductor beneath it, "
              "so it cannot be a conductor itself.");

    // The same through the technology's flags.
    top->technology->layers["m1"]->device_marker = true;
    // A fresh handler is needed, since the first one already holds an error and its message.
    ErrorHandler flagged;
    EXPECT_TRUE(extract(top, {}, flagged).nets.empty());
    EXPECT_EQ(flagged.level, ErrorHandler::Error);
    // Thirteen characters reach just past the closing parenthesis and the space, enough to show
    // which layer is named without repeating the sentence.
    EXPECT_EQ(flagged.message.substr(0, 13), "Layer (1, 0) ");
}

TEST(ElectricalExtraction, DeviceMarkersCutConductorsExceptUnderTerminals) {
    auto top = board();
    draw(*top, L(1, 0), 0, 0, 3000, 200);
    draw(*top, L(2, 0), 0, 1000, 3000, 1200);  // another conductive layer, also cut
    // The marker crosses the full height of both wires, leaving x from 0 to 1400 and from 1600 to
    // 3000 on each, hence four nets with one piece apiece.
    draw(*top, L(9, 0), 1400, -100, 1600, 1300);
    pin(*top, "A", L(1, 0), 0, 0, 100, 200);
    pin(*top, "B", L(1, 0), 2900, 0, 3000, 200);
    pin(*top, "C", L(2, 0), 0, 1000, 100, 1200);
    pin(*top, "D", L(2, 0), 2900, 1000, 3000, 1200);
    ErrorHandler error;
    ExtractionResult cut = extract(top, {}, error, true);
    EXPECT_EQ(names(cut), (Nets{{"A"}, {"B"}, {"C"}, {"D"}}));
    ASSERT_EQ(cut.conductors.size(), 4u);
    ASSERT_EQ(cut.conductors[0].size(), 1u);
    EXPECT_EQ(cut.conductors[0][0].layer, L(1, 0));
    EXPECT_EQ(cut.conductors[0][0].polygon.bounds(), (IntBox{{0, 0}, {1400, 200}}));
    // Index 3 is the net of D, the right-hand piece of the upper wire.
    EXPECT_EQ(cut.conductors[3][0].polygon.bounds(), (IntBox{{1600, 1000}, {3000, 1200}}));

    // A terminal across the marker keeps the wire of its own layer whole.
    pin(*top, "K", L(1, 0), 1300, 0, 1700, 200);
    // K spans 1300 to 1700 and so covers the whole cut from 1400 to 1600 on (1, 0). The wire on
    // (2, 0) stays cut, because a terminal protects only conductors of its own layer.
    ExtractionResult kept = extract(top, {}, error, true);
    EXPECT_EQ(names(kept), (Nets{{"A", "B", "K"}, {"C"}, {"D"}}));
    // The part kept under K is merged with the pieces on either side, so the net has one polygon
    // and not three.
    ASSERT_EQ(kept.conductors[0].size(), 1u);
    EXPECT_EQ(kept.conductors[0][0].polygon.bounds(), (IntBox{{0, 0}, {3000, 200}}));
    EXPECT_EQ(error.level, 0);

    // The marker layer given by the options instead of the technology.
    top->technology->layers["device"]->device_marker = false;
    ErrorHandler unflagged;
    // With no marker left, the upper wire is whole and joins C and D. The two wires do not
    // overlap, so they remain separate nets.
    EXPECT_EQ(names(extract(top, {}, unflagged)), (Nets{{"A", "B", "K"}, {"C", "D"}}));
    ConnectivityOptions options;
    options.device_layers = std::set<Layer>{L(9, 0)};
    EXPECT_EQ(names(extract(top, options, unflagged)), (Nets{{"A", "B", "K"}, {"C"}, {"D"}}));
}

TEST(ElectricalExtraction, ProbesAndTheNetsTheyForm) {
    auto top = board();
    // A square ring with a hole, and two separate wires.
    top->structures[L(1, 0)].push_back(std::make_shared<Polygon>(
        Ring{{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}},
        std::vector<Ring>{{{1000, 1000}, {1000, 2000}, {2000, 2000}, {2000, 1000}}}));
    draw(*top, L(2, 0), 5000, 0, 6000, 100);
    draw(*top, L(2, 0), 5000, 200, 6000, 300);
    draw(*top, L(3, 0), 8000, 0, 9000, 1000);  // an island without terminals
    pin(*top, "ring", L(1, 0), 0, 0, 100, 100);
    pin(*top, "point", L(1, 0), 500, 500, 500, 500);  // no area, on the ring
    pin(*top, "hole", L(1, 0), 1500, 1500, 1500, 1500);  // no area, in the hole
    pin(*top, "bridge", L(2, 0), 5500, 0, 5600, 300);  // touches both wires
    pin(*top, "air", L(2, 0), 20000, 0, 20100, 100);
    pin(*top, "wrong", L(3, 0), 0, 0, 100, 100);  // over the ring, on another layer
    auto spec = port_spec(1000, true);
    // The profile gives the port a terminal named S on (2, 0), reported as "E1.S" where it finds a
    // conductor.
    spec->path_profiles["S"] = PathProfile{400, 0, L(2, 0)};
    // A port that touches no conductor is left out of the nets, whereas a plain terminal in the
    // same position, such as "air", still forms a net of its own.
    top->ports["E0"] = port({30000, 0}, 0, spec);  // over no conductor
    draw(*top, L(2, 0), 10000, 0, 11000, 1000);
    top->ports["E1"] = port({10500, 500}, 0, spec);  // across that pad
    ErrorHandler error;
    ExtractionResult result = extract(top, {}, error, true);
    // Members compare by terminal name before port name, so the port's S comes first: capitals
    // sort before lower case. The island on (3, 0) has no terminal and gives no net, and "bridge"
    // is absent because it would otherwise short two separate wires.
    EXPECT_EQ(names(result), (Nets{{"E1.S"}, {"air"}, {"hole"}, {"point", "ring"}, {"wrong"}}));
    EXPECT_EQ(error.warnings, std::vector<std::string>{"Terminal probe 'bridge' touches multiple disconnected "
                                                       "conductor islands and will be ignored."});
    // Conductors follow the nets: index 0 is the pad under E1, index 1 is "air" with nothing
    // beneath it, and index 3 is the ring, a single polygon despite its hole.
    ASSERT_EQ(result.conductors.size(), 5u);
    EXPECT_EQ(result.conductors[0].size(), 1u);
    EXPECT_TRUE(result.conductors[1].empty());
    EXPECT_EQ(result.conductors[3].size(), 1u);
    EXPECT_TRUE(result.warnings.empty());

    // The warning is dropped once an error is held, and then the result is empty anyway.
    ErrorHandler failed;
    failed.error("earlier");
    EXPECT_TRUE(extract(top, {}, failed).nets.empty());
    EXPECT_TRUE(failed.warnings.empty());
}

TEST(ElectricalExtraction, NetsAreOrderedByTheirFirstMember) {
    auto leaf = board("leaf");
    pin(*leaf, "T", L(1, 0), 0, 0, 100, 100);
    pin(*leaf, "A", L(1, 0), 200, 0, 300, 100);
    auto top = board();
    // The first reference repeats the leaf in two columns 10000 apart. The null entry is skipped
    // but still counts, so the last reference has ordinal 2.
    top->references = {reference(leaf, {0, 0}, 0, 1, false, 2, 1, {10000, 0}), nullptr, reference(leaf, {0, 5000})};
    pin(*top, "Z", L(1, 0), 10000, -1000, 10100, 100);
    // Drawn in reverse: the wire of reference 2 first, then the one joining the second repetition
    // of reference 0 with the root's "Z", then the one under the first repetition's "A" only.
    draw(*top, L(1, 0), 0, 5000, 100, 5100);
    // This wire lies under both Z and the T of the second repetition, whose box is shifted to
    // (10000, 0)-(10100, 100).
    draw(*top, L(1, 0), 10000, -1000, 10100, 100);
    draw(*top, L(1, 0), 200, 0, 300, 100);
    ErrorHandler error;
    ExtractionResult result = extract(top, {}, error);
    // A member lists reference ordinal, terminal, repetition and port. The net of Z leads because
    // root members sort first, and it takes the T of repetition 1 with it. Terminals over no wire,
    // such as the A of repetition 1, stand alone.
    const std::vector<std::vector<NetMember>> expected{
        {{root_ordinal, "Z", 0, ""}, {0, "T", 1, ""}},
        {{0, "A", 0, ""}},
        {{0, "T", 0, ""}},
        {{0, "A", 1, ""}},
        {{2, "A", 0, ""}},
        {{2, "T", 0, ""}},
    };
    EXPECT_EQ(result.nets, expected);
    EXPECT_EQ(error.level, 0);
}

TEST(ElectricalExtraction, MemberOrder) {
    // The sequence fixes the precedence of the keys: the root first, then reference ordinal,
    // repetition index, terminal name and port name. Z of repetition 0 therefore precedes A of
    // repetition 1, and an empty port precedes "P".
    const std::vector<NetMember> ordered{
        {root_ordinal, "A", 0, ""}, {root_ordinal, "B", 0, ""}, {0, "Z", 0, ""},     {0, "A", 1, ""},
        {0, "B", 1, ""},            {0, "B", 1, "P"},           {0, "B", 1, "Q"},     {0, "BB", 1, ""},
        {1, "A", 0, ""},            {UINT64_MAX - 1, "A", 0, ""}};
    // Comparing every pair in both directions, and each member with itself, also checks that the
    // order is strict: equal members must give false.
    for (size_t i = 0; i < ordered.size(); ++i)
        for (size_t j = 0; j < ordered.size(); ++j) EXPECT_EQ(net_member_less(ordered[i], ordered[j]), i < j) << i << " " << j;
}

TEST(ElectricalExtraction, LongChainsJoinIntoOneIsland) {
    // Conductors numbered against their order along the chain, so that unions meet large trees.
    auto top = board();
    const int64_t count = 100000;
    auto& list = top->structures[L(1, 0)];
    for (int64_t k = 0; k < count; ++k) {
        // Even k count up from the left end and odd k count down from the right: 0, 99999, 1,
        // 99998 and so on, meeting at 49999 and 50000. Neighbours in the chain share just an edge
        // and are not adjacent in the list.
        const int64_t i = (k % 2 == 0) ? k / 2 : count - 1 - k / 2;
        list.push_back(box(i * 100, 0, i * 100 + 100, 100));
    }
    pin(*top, "first", L(1, 0), 0, 0, 100, 100);
    pin(*top, "last", L(1, 0), (count - 1) * 100, 0, count * 100, 100);
    ErrorHandler error;
    EXPECT_EQ(names(extract(top, {}, error)), (Nets{{"first", "last"}}));
}

namespace {

// Random layouts on a lattice of 1000-unit cells, checked against connectivity computed cell by
// cell: every shape is a union of closed cells, so two shapes touch exactly when they share a
// lattice point, and overlap with positive area exactly when they share a cell.
constexpr int cells = 16;
constexpr int64_t unit = 1000;

// Cell ranges are half open: x0 = 2 and x1 = 4 cover cells 2 and 3, which is 2000 to 4000 in
// layout units.
struct CellShape {
    int layer;  // 0..2 for (1, 0)..(3, 0)
    int x0, y0, x1, y1;
    int notch = 0;  // 0 none, 1 upper right, 2 upper left corner removed
    int nx = 0, ny = 0;  // the notch's inner corner

    // Must describe the same area as structure(), otherwise the two computations would be given
    // different layouts. With notch 1, nx = 1 and ny = 2, cell (1, 2) is removed while (0, 2) and
    // (1, 1) stay.
    bool covers(int x, int y) const {  // cell (x, y)
        if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
        if (notch == 1) return !(x >= nx && y >= ny);
        if (notch == 2) return !(x < nx && y >= ny);
        return true;
    }
    std::shared_ptr<Structure> structure() const {
        const int64_t a = x0 * unit, b = y0 * unit, c = x1 * unit, d = y1 * unit, e = nx * unit, f = ny * unit;
        // Runs anticlockwise from the lower left and turns inward at (e, f), the inner corner of
        // the notch. The next ring does the same for the upper left corner.
        if (notch == 1) return std::make_shared<Polygon>(Ring{{a, b}, {c, b}, {c, f}, {e, f}, {e, d}, {a, d}});
        if (notch == 2) return std::make_shared<Polygon>(Ring{{a, b}, {c, b}, {c, d}, {e, d}, {e, f}, {a, f}});
        return box(a, b, c, d);
    }
};

CellShape random_shape(std::mt19937& random, int layer, int largest, bool notched) {
    CellShape s;
    s.layer = layer;
    // Starts from 0 to 14, so that at least one cell fits before the edge. The far side is
    // clipped: a start of 14 with an extent of 6 ends at 16.
    s.x0 = int(random() % (cells - 1));
    s.y0 = int(random() % (cells - 1));
    s.x1 = std::min(cells, s.x0 + 1 + int(random() % largest));
    s.y1 = std::min(cells, s.y0 + 1 + int(random() % largest));
    // A notch needs two cells in both directions. Its inner corner then lies strictly inside the
    // box, so neither arm of the L vanishes, and the remainders below never divide by zero.
    if (notched && s.x1 - s.x0 >= 2 && s.y1 - s.y0 >= 2) {
        s.notch = 1 + int(random() % 2);
        s.nx = s.x0 + 1 + int(random() % (s.x1 - s.x0 - 1));
        s.ny = s.y0 + 1 + int(random() % (s.y1 - s.y0 - 1));
    }
    return s;
}

// Connected components of a graph given by a union-find over node numbers.
struct Components {
    std::vector<int> parent;
    explicit Components(int n) : parent(n) {
        for (int i = 0; i < n; ++i) parent[i] = i;
    }
    // Points visited nodes straight at the root. Recursion is harmless at this size, as
    // lattice_nets uses 768 nodes.
    int find(int i) { return parent[i] == i ? i : parent[i] = find(parent[i]); }
    void join(int a, int b) { parent[find(a)] = find(b); }
};

// Works out the expected nets from the cells and returns in ignored the number of pins that touch
// more than one island. The steps depend on their order: metal first, then all joins, then the
// pins, because an island's root is final only after the last join.
Nets lattice_nets(const std::vector<CellShape>& shapes, const std::vector<CellShape>& markers,
                  const std::vector<CellShape>& pins, bool abutment, int& ignored) {
    // Conductor cells per layer: under a shape, and not under a marker unless under a pin of
    // that layer.
    bool metal[3][cells][cells] = {};
    for (int l = 0; l < 3; ++l)
        for (int x = 0; x < cells; ++x)
            for (int y = 0; y < cells; ++y) {
                bool shape = false, marker = false, kept = false;
                for (const auto& s : shapes) shape |= s.layer == l && s.covers(x, y);
                for (const auto& m : markers) marker |= m.covers(x, y);
                for (const auto& p : pins) kept |= p.layer == l && p.covers(x, y);
                // A pin preserves metal under a marker but creates none: without a shape in the
                // cell the result stays false.
                metal[l][x][y] = shape && (!marker || kept);
            }
    // Gives each layer and cell its own number below 768; layer 1, cell (2, 3) becomes (16 + 2) *
    // 16 + 3 = 291.
    auto node = [](int l, int x, int y) { return (l * cells + x) * cells + y; };
    Components islands(3 * cells * cells);
    for (int l = 0; l < 3; ++l)
        for (int x = 0; x < cells; ++x)
            for (int y = 0; y < cells; ++y) {
                if (!metal[l][x][y]) continue;
                // Visits the layer itself and the next one up, so (1, 0) pairs with (2, 0) and (2,
                // 0) with (3, 0), but (1, 0) never directly with (3, 0).
                for (int m = l; m < 3 && m <= l + 1; ++m)
                    for (int dx = -1; dx <= 1; ++dx)
                        for (int dy = -1; dy <= 1; ++dy) {
                            const int u = x + dx, v = y + dy;
                            if (u < 0 || v < 0 || u >= cells || v >= cells || !metal[m][u][v]) continue;
                            // Between layers, a neighbouring cell shares only an edge or corner,
                            // which counts as abutment; the same cell is a real overlap. Within a
                            // layer all eight neighbours join regardless.
                            if (m != l && !abutment && (dx != 0 || dy != 0)) continue;
                            islands.join(node(l, x, y), node(m, u, v));
                        }
            }
    // Each pin touches the islands of the cells of its layer that share a point with it.
    std::vector<std::vector<std::string>> by_island(3 * cells * cells);
    Nets nets;
    ignored = 0;
    for (size_t i = 0; i < pins.size(); ++i) {
        const CellShape& p = pins[i];
        std::set<int> touched;
        // Reaches one cell beyond the pin on each side, since those cells share at least a point
        // with it: a pin over cells 2 and 3 looks at 1 to 4. Pins have no notch, so the rectangle
        // is exact.
        for (int x = std::max(0, p.x0 - 1); x < std::min(cells, p.x1 + 1); ++x)
            for (int y = std::max(0, p.y0 - 1); y < std::min(cells, p.y1 + 1); ++y)
                if (metal[p.layer][x][y]) touched.insert(islands.find(node(p.layer, x, y)));
        // Starting at 10 keeps the ten names at two digits, so they sort as text in index order.
        // The test builds its terminals with the same names.
        const std::string name = "T" + std::to_string(10 + i);
        if (touched.size() == 1) by_island[*touched.begin()].push_back(name);
        // A pin over no metal is a net by itself, while one touching several islands joins none of
        // them and is merely counted.
        if (touched.empty()) nets.push_back({name});
        if (touched.size() > 1) ++ignored;
    }
    for (auto& members : by_island) {
        if (members.empty()) continue;
        std::sort(members.begin(), members.end());
        nets.push_back(members);
    }
    // All pins belong to the root and have no port, so comparing first names gives the same order
    // as the extraction.
    std::sort(nets.begin(), nets.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    return nets;
}

}  // namespace

TEST(ElectricalExtraction, AgreesWithCellByCellConnectivity) {
    // A fixed seed and plain remainders give the same layouts on every run, so a reported trial
    // number can be reproduced.
    std::mt19937 random(2028);
    for (int trial = 0; trial < 150; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<CellShape> shapes, markers, pins;
        for (int i = 0; i < 24; ++i) shapes.push_back(random_shape(random, int(random() % 3), 6, true));
        const int marker_count = int(random() % 3);
        // The layer passed for a marker is a placeholder: markers are drawn on (9, 0) and cut all
        // three conductive layers.
        for (int i = 0; i < marker_count; ++i) markers.push_back(random_shape(random, 0, 4, false));
        for (int i = 0; i < 10; ++i) pins.push_back(random_shape(random, int(random() % 3), 2, false));
        const bool abutment = random() % 2 == 0;

        auto top = board();
        for (const auto& s : shapes) top->structures[L(uint32_t(s.layer + 1), 0)].push_back(s.structure());
        for (const auto& m : markers) top->structures[L(9, 0)].push_back(m.structure());
        for (size_t i = 0; i < pins.size(); ++i)
            top->terminals["T" + std::to_string(10 + i)] =
                std::make_shared<Terminal>(L(uint32_t(pins[i].layer + 1), 0), pins[i].structure());
        ConnectivityOptions options;
        options.connect_by_abutment = abutment;
        ErrorHandler error;
        const Nets found = names(extract(top, options, error));
        int ignored = 0;
        EXPECT_EQ(found, lattice_nets(shapes, markers, pins, abutment, ignored));
        // One warning is expected for each pin that bridges separate islands, so only an error
        // counts as a failure below.
        EXPECT_EQ(int(error.warnings.size()), ignored);
        EXPECT_NE(error.level, ErrorHandler::Error) << error.message;
    }
}

}  // namespace test_electrical_extraction
