/*
 * Runs net extraction on a small board component and checks what its callers receive: warnings,
 * virtual nets, the conductors of each net and the net map used for SVG drawing. Tests start from
 * board(), add shapes, pins or references as needed, and edit its technology to provoke a warning
 * or an error. Warnings are mostly compared as complete lists, so both wording and order matter.
 * Results are cached across calls, so the test that counts cache entries clears the caches first.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "connectivity_test_support.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist_cache.h"
#include "hierarchy/reference.h"

namespace test_connectivity_report {

using namespace velt;
using namespace hierarchy_test;

namespace {

using Warnings = std::vector<std::string>;

}  // namespace

TEST(ConnectivityReport, DeclarationWarnings) {
    const std::string none =
        "Electrical connectivity extraction found no conductive layers. Declare them in 'LayerSpec.conductive' or "
        "pass 'conductive_layers' explicitly.";
    struct Case {
        const char* what;
        bool technology;
        std::vector<LayerPair> extra_pairs;
        bool declare_none;
        // Unset leaves the choice of layers to the technology. A set, even an empty one, counts as
        // the caller's decision, and the warning about missing layers stays away.
        std::optional<std::set<Layer>> given;
        Warnings warnings;
    };
    // The pair in "two undeclared" is given as (7, 0), (6, 0) but must be reported in ascending
    // order, with the plural wording.
    const std::vector<Case> cases{
        {"no technology", false, {}, false, {}, {none}},
        {"declared", true, {}, false, {}, {}},
        {"nothing declared, no pairs", true, {}, true, {}, {none}},
        {"one undeclared",
         true,
         {{L(1, 0), L(5, 0)}},
         false,
         {},
         {"Connected layer pairs use undeclared conductive layer (5, 0), which extraction treats as conductive. "
          "Declare them in 'LayerSpec.conductive'."}},
        {"two undeclared",
         true,
         {{L(7, 0), L(6, 0)}},
         false,
         {},
         {"Connected layer pairs use undeclared conductive layers (6, 0), (7, 0), which extraction treats as "
          "conductive. Declare them in 'LayerSpec.conductive'."}},
        {"given, even empty", false, {}, false, std::set<Layer>{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new board for each case, because the lines below alter its technology.
        auto top = board();
        // A case without technology must also leave extra_pairs empty and declare_none false,
        // since the following lines dereference the pointer.
        if (!c.technology) top->technology = nullptr;
        if (c.declare_none) {
            top->technology->layers.clear();
            // The pairs have to go as well: one left behind would name undeclared layers and bring
            // up the other warning.
            top->technology->connected_layers.clear();
        }
        for (const auto& [a, b] : c.extra_pairs) top->technology->add_connection(a, b);
        ConnectivityOptions options;
        options.conductive_layers = c.given;
        ErrorHandler error;
        // No case adds a pin, so there are no nets to return; the warnings about declarations must
        // appear regardless.
        EXPECT_TRUE(top->extract_connectivity(options, error, nullptr).empty());
        EXPECT_EQ(error.warnings, c.warnings);
    }
}

TEST(ConnectivityReport, TerminalWarningsAndMembers) {
    auto leaf = pad("pad", "A");
    pin(*leaf, "X", L(4, 0), 0, 0, 10, 10);  // oxide: not conductive
    auto top = board();
    // Two placements 5000 apart, which extraction reports as two separate nets.
    top->references.push_back(reference(leaf, {0, 0}, 0.0, 1.0, false, 2, 1, {5000, 0}));
    pin(*top, "VDD", L(4, 0), 0, 0, 10, 10);
    ErrorHandler error;
    const std::vector<VirtualNet> nets = top->extract_connectivity({}, error, nullptr);
    // "X" is named once although its component is placed twice, while "A" is named for each of its
    // two dangling nets. The warning about layers comes before the one about dangling terminals.
    EXPECT_EQ(error.warnings,
              (Warnings{"These terminals are not reported because their layers are not conductive in this extraction: "
                        "'VDD' from component 'top' on layer (4, 0), 'X' from reference to 'pad' on layer (4, 0).",
                        "These terminals are dangling, each forming a net with no other terminal: 'A' from reference "
                        "to 'pad', 'A' from reference to 'pad'."}));
    ASSERT_EQ(nets.size(), 2u);
    for (uint64_t i = 0; i < 2; ++i) {
        ASSERT_EQ(nets[i].size(), 1u);
        // A member holds the reference itself, not its index, and tells the placements apart by
        // repetition: net 0 has repetition 0, net 1 has repetition 1.
        EXPECT_EQ(nets[i][0], (VirtualNetMember{top->references[0], "A", i, ""}));
    }

    // One of each gives the singular forms.
    top->references[0]->repetition = {1, 1, {0, 0}};
    // With a single placement left and "X" gone, each warning has exactly one terminal to name,
    // "VDD" in the first and "A" in the second.
    leaf->terminals.erase("X");
    ErrorHandler single;
    top->extract_connectivity({}, single, nullptr);
    EXPECT_EQ(single.warnings,
              (Warnings{"Terminal 'VDD' from component 'top' is on layer (4, 0), which is not conductive in this "
                        "extraction, so it is not reported.",
                        "Terminal 'A' from reference to 'pad' is dangling: it forms a net with no other terminal."}));
}

TEST(ConnectivityReport, DescribesMembers) {
    auto top = board();
    top->references.push_back(reference(pad("pad", "A")));
    struct Case {
        NetMember member;
        std::string text;
    };
    // The first value of a member indexes the references of `top`, with root_ordinal standing for
    // the component itself. Index 7 lies past the only reference, so just the terminal name is
    // left. The repetition, 3 in the second case, does not appear in the text.
    const std::vector<Case> cases{
        {{root_ordinal, "VDD", 0, ""}, "'VDD' from component 'top'"},
        {{0, "A", 3, "E0"}, "'A' of port 'E0' from reference to 'pad'"},
        {{7, "A", 0, ""}, "'A'"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        describe_net_member(out, *top, c.member);
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(ConnectivityReport, RepeatedReportsReplayProbeWarnings) {
    // The caches outlast a single test; without this the count at the end could include entries
    // made by others.
    clear_netlist_caches();
    auto top = board();
    draw(*top, L(1, 0), 0, 0, 1000, 1000);
    draw(*top, L(1, 0), 2000, 0, 3000, 1000);
    // Spans x from 500 to 2500, while one island ends at 1000 and the next begins at 2000, so it
    // overlaps each by 500.
    pin(*top, "W", L(1, 0), 500, 0, 2500, 1000);  // over both islands
    pin(*top, "A", L(1, 0), 0, 0, 100, 100);
    pin(*top, "B", L(1, 0), 2000, 0, 2100, 100);
    const std::string probe = "Terminal probe 'W' touches multiple disconnected conductor islands and will be ignored.";
    std::vector<VirtualNet> first;
    // The second call can take its nets from the cache but still has to repeat the probe warning,
    // so the warning must be kept with the cached result.
    for (int call = 0; call < 2; ++call) {
        ErrorHandler error;
        bool incomplete = false;
        std::vector<VirtualNet> nets = top->extract_connectivity({}, error, &incomplete);
        EXPECT_FALSE(incomplete);
        // Only the first warning is compared, because "A" and "B" are each alone on an island and
        // bring a dangling warning after it.
        EXPECT_EQ(error.warnings.front(), probe) << call;
        if (call == 0) first = nets;
        else EXPECT_EQ(nets, first);
    }
    // One entry after two identical calls: the second added none of its own.
    EXPECT_EQ(netlist_cache_sizes().first, 1u);
}

TEST(ConnectivityReport, NetConductorsFollowTheNets) {
    auto top = board();
    draw(*top, L(1, 0), 0, 0, 1000, 1000);
    // Overlaps the first shape from 500 to 1000 in both axes. The board connects the two layers,
    // so both shapes belong to the net of "A".
    draw(*top, L(2, 0), 500, 500, 1500, 1500);
    pin(*top, "A", L(1, 0), 0, 0, 100, 100);
    pin(*top, "Z", L(3, 0), 5000, 5000, 5100, 5100);  // over nothing
    ErrorHandler error;
    const std::vector<VirtualNet> nets = top->extract_connectivity({}, error, nullptr);
    const auto conductors = top->extract_net_conductors({}, error);
    ASSERT_EQ(nets.size(), 2u);
    // Entry i belongs to net i, so both lists need the same length. "Z" touches no shape and keeps
    // its place with an empty entry.
    ASSERT_EQ(conductors.size(), 2u);
    EXPECT_EQ(nets[0][0].terminal, "A");
    ASSERT_EQ(conductors[0].size(), 2u);
    EXPECT_EQ(conductors[0][0].layer, L(1, 0));
    EXPECT_EQ(conductors[0][1].layer, L(2, 0));
    EXPECT_TRUE(conductors[1].empty());

    // The extraction's error reaches the caller and nothing is returned.
    top->technology->layers["m1"]->device_marker = true;
    ErrorHandler failed;
    EXPECT_TRUE(top->extract_net_conductors({}, failed).empty());
    EXPECT_TRUE(failed.failed());
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves the rest open.
    EXPECT_EQ(failed.message.rfind("Layer (1, 0) is both conductive and a device layer.", 0), 0u);
}

TEST(ConnectivityReport, SvgConnectivity) {
    auto leaf = pad("pad", "A");
    auto top = board();
    // At a spacing of 500 the two pads end up in one net, unlike the 5000 used for the terminal
    // warnings.
    top->references.push_back(reference(leaf, {0, 0}, 0.0, 1.0, false, 2, 1, {500, 0}));
    draw(*top, L(1, 0), 5000, 0, 6000, 1000);
    pin(*top, "VDD", L(1, 0), 5000, 0, 5100, 100);
    // Without virtual nets there is nothing to draw.
    EXPECT_TRUE(svg_connectivity(*top).empty());

    // Names only repetition 1 of "A", yet the map must also hold repetition 0, which shares its
    // extracted net.
    top->virtual_nets.push_back({{nullptr, "VDD", 0, ""}, {top->references[0], "A", 1, ""}});
    const auto map = svg_connectivity(*top);
    const Reference* placed = top->references[0].get();
    // A null reference in the key means a terminal of the component itself. "VDD" and "A" keep
    // different numbers although the virtual net links them: the values number the nets found in
    // the geometry.
    const std::map<SvgNetKey, uint64_t> expected{
        {{nullptr, 0, "VDD", ""}, 0},
        {{placed, 0, "A", ""}, 1},
        {{placed, 1, "A", ""}, 1},
    };
    // Equal size plus every expected key found means the maps are equal, and a failure in the loop
    // names the key.
    EXPECT_EQ(map.size(), expected.size());
    for (const auto& [key, net] : expected) {
        auto found = map.find(key);
        ASSERT_NE(found, map.end()) << key.terminal << key.repetition_index;
        EXPECT_EQ(found->second, net);
    }

    // An extraction error gives an empty map and reports nothing.
    top->technology->layers["m1"]->device_marker = true;
    // There is no error handler to pass, so a caller sees the same empty map as for a component
    // without virtual nets.
    EXPECT_TRUE(svg_connectivity(*top).empty());
}

}  // namespace test_connectivity_report
