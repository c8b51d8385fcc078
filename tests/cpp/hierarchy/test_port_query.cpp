#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"

namespace test_port_query {

using namespace velt;
using namespace hierarchy_test;

// The reference's placed ports of that name, with a check that placing them reported nothing.
std::vector<Port> placed_ports_of(const Reference& r, const std::string& name) {
    ErrorHandler error;
    std::vector<Port> ports = r.get_ports(name, error);
    EXPECT_EQ(error.level, ErrorHandler::None) << error.message;
    return ports;
}

namespace {

// The query specification from patterns (index -1 unless given) as the Python
// methods build it: nullptr for a marker.
struct Step {
    const char* pattern;
    int64_t index = -1;
};

QuerySpec spec(const std::vector<Step>& steps) {
    QuerySpec result;
    for (const Step& step : steps) {
        if (!step.pattern) {
            result.push_back(QueryEntry::marker());
            continue;
        }
        ErrorHandler error;
        auto pattern = NamePattern::compile(step.pattern, error);
        EXPECT_TRUE(pattern) << error.message;
        result.push_back({pattern, step.index});
    }
    return result;
}

struct Selection {
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<Port3D>> ports3d;
    std::vector<std::shared_ptr<Terminal>> terminals;
    ErrorHandler error;
};

template <class Holder>
Selection run(const Holder& holder, const std::vector<Step>& steps) {
    Selection s;
    const QuerySpec q = spec(steps);
    holder.query(q.begin(), q.end(), s.ports, s.ports3d, s.terminals, s.error);
    return s;
}

std::vector<IntVec2> centers(const std::vector<std::shared_ptr<Port>>& ports) {
    std::vector<IntVec2> result;
    for (const auto& port : ports) result.push_back(port->center);
    return result;
}

// A component named `name` with a port of that name at `at`.
std::shared_ptr<Component> cell(const std::string& name, const std::string& port_name, IntVec2 at) {
    auto c = component(name);
    c->ports[port_name] = port(at, 0.0);
    return c;
}

}  // namespace

TEST(NamePattern, FullMatchAgreesWithPythonFullmatch) {
    const std::vector<std::string> names = {"P1", "P10", "p1", "", "A23", "ab", "a", "P2", "P", "a\n",
                                            "port_01", "ababc", "yy", "x", "P.1", "abab", "a_b"};
    struct Case {
        const char* pattern;
        std::vector<std::string> matches;
    };
    // Generated with Python's re.fullmatch over the names above.
    const Case cases[] = {
        {"P1", {"P1"}},
        {"P1.*", {"P1", "P10"}},
        {"[A-Z]\\d+", {"P1", "P10", "A23", "P2"}},
        {"a|ab", {"ab", "a"}},
        {"(?=P)P\\d", {"P1", "P2"}},
        {"P(?!1)\\d*", {"P2", "P"}},
        {"a.*", {"ab", "a", "ababc", "abab", "a_b"}},
        {"", {""}},
        {".*", {"P1", "P10", "p1", "", "A23", "ab", "a", "P2", "P", "port_01", "ababc", "yy", "x", "P.1", "abab", "a_b"}},
        {".", {"a", "P", "x"}},
        {"\\w+_\\d{2}", {"port_01"}},
        {"(a|b)*c", {"ababc"}},
        {"x?y+", {"yy"}},
        {"[^_]+", {"P1", "P10", "p1", "A23", "ab", "a", "P2", "P", "a\n", "ababc", "yy", "x", "P.1", "abab"}},
        {"P\\.1", {"P.1"}},
        {"(?:ab)+", {"ab", "abab"}},
        {"\\bP\\b", {"P"}},
        {"^P$", {"P"}},
        {"P1$", {"P1"}},
    };
    for (const Case& k : cases) {
        ErrorHandler error;
        auto pattern = NamePattern::compile(k.pattern, error);
        ASSERT_TRUE(pattern) << k.pattern << ": " << error.message;
        std::vector<std::string> matched;
        for (const auto& name : names)
            if (pattern->full_match(name, error)) matched.push_back(name);
        EXPECT_EQ(matched, k.matches) << k.pattern;
        EXPECT_EQ(error.level, 0);
    }
}

TEST(NamePattern, InvalidPatternsAreRefused) {
    for (const char* text : {"(", "[a-", "*a", "a{2,1}", "(?<", "\\"}) {
        EXPECT_TRUE(NamePattern::check(text)) << text;
        ErrorHandler error;
        EXPECT_FALSE(NamePattern::compile(text, error)) << text;
        EXPECT_TRUE(error.failed());
        EXPECT_EQ(error.message.rfind(std::string("Invalid regular expression '") + text + "': ", 0), 0u) << error.message;
    }
    EXPECT_FALSE(NamePattern::check("P.*"));
}

TEST(NamePattern, LongNamesAndRunawayPatternsNeverExhaustTheStack) {
    ErrorHandler error;
    const std::string long_name = "a" + std::string(1000000, 'x');
    for (const char* text : {"a.*", "a.*x", "a[xy]*", "(?:a|x)*", "a(?:x)*"}) {
        auto pattern = NamePattern::compile(text, error);
        EXPECT_TRUE(pattern->full_match(long_name, error)) << text;
    }
    EXPECT_FALSE(NamePattern::compile("a.*y", error)->full_match(long_name, error));
    EXPECT_EQ(error.level, 0);

    // Matches that cannot be finished end with an error, never a hang or a crash: exponential
    // backtracking, and a capturing group repeated once per character of a long name.
    struct Case {
        const char* pattern;
        size_t length;
    };
    for (const Case& k : {Case{"(x+x+)+y", 5000}, Case{"(a|x)*", 100000}}) {
        ErrorHandler runaway;
        auto pattern = NamePattern::compile(k.pattern, runaway);
        EXPECT_FALSE(pattern->full_match(std::string(k.length, 'x'), runaway));
        EXPECT_TRUE(runaway.failed()) << k.pattern;
        const std::string start = std::string("Unable to match the regular expression '") + k.pattern +
                                  "' against a name of " + std::to_string(k.length) + " bytes: ";
        EXPECT_EQ(runaway.message.rfind(start, 0), 0u) << runaway.message;
    }
}

TEST(PortQuery, FullMatchSelectsAmongOwnObjects) {
    auto c = component("c");
    c->ports["P1"] = port({0, 0});
    c->ports["P10"] = port({100, 0});
    c->ports["p1"] = port({200, 0});
    c->ports3d["P11"] = port3d();
    c->terminals["P1"] = std::make_shared<Terminal>(Layer{1, 0}, box(0, 0, 1, 1));
    struct Case {
        std::vector<Step> steps;
        size_t ports, ports3d, terminals;
    };
    const Case cases[] = {
        {{{"P1"}}, 1, 0, 1},
        {{{"P1.*"}}, 2, 1, 1},
        {{{"P1", 0}}, 1, 0, 0},      // the port takes index 0 of its name
        {{{"P1", 1}}, 0, 0, 1},      // the terminal of the same name counts after it
        {{{"P1.*", 0}}, 2, 1, 0},    // every name keeps its own count
        {{{"P1.*", 2}}, 0, 0, 0},
        {{{"p.*"}}, 1, 0, 0},        // case-sensitive
        {{}, 0, 0, 0},               // nothing to match
        {{{"P1"}, {nullptr}}, 0, 0, 0},  // a component entry without a final pattern
    };
    for (const Case& k : cases) {
        Selection s = run(*c, k.steps);
        EXPECT_EQ(s.ports.size(), k.ports) << k.steps.size();
        EXPECT_EQ(s.ports3d.size(), k.ports3d);
        EXPECT_EQ(s.terminals.size(), k.terminals);
        EXPECT_EQ(s.error.level, 0);
        // Copies, never the component's own objects.
        for (const auto& p : s.ports) EXPECT_NE(p, c->ports[p->center[0] == 0 ? "P1" : "P10"]);
    }
}

TEST(PortQuery, SubComponentsThroughEveryRepetition) {
    auto sub = cell("SUB", "T1", {100, 0});
    sub->terminals["T2"] = std::make_shared<Terminal>(Layer{1, 0}, box(0, 0, 10, 10));
    auto other = cell("OTHER", "T1", {0, 0});
    auto top = component("top");
    top->references = {reference(sub, {1000, 0}, 0.0, 1.0, false, 2, 1, {500, 0}), reference(other),
                       reference(sub, {0, 3000}, 90.0)};
    Selection s = run(*top, {{"SUB"}, {"T.*"}});
    EXPECT_EQ(centers(s.ports), (std::vector<IntVec2>{{1100, 0}, {1600, 0}, {0, 3100}}));
    ASSERT_EQ(s.terminals.size(), 3u);
    EXPECT_EQ(s.terminals[2]->structure->bounds(s.error), (IntBox{{-10, 3000}, {0, 3010}}));
    EXPECT_EQ(sub->terminals["T2"]->structure->bounds(s.error), (IntBox{{0, 0}, {10, 10}}));
}

TEST(PortQuery, IndicesCountPlacementsPerComponentName) {
    auto array = cell("ARRAY", "P0", {0, 0});
    auto top = component("top");
    top->references = {reference(array, {0, 0}, 0.0, 1.0, false, 2, 1, {100, 0}),
                       reference(array, {0, 1000}, 0.0, 1.0, false, 3, 1, {100, 0})};
    EXPECT_EQ(centers(run(*top, {{"ARRAY", 2}, {"P0"}}).ports), (std::vector<IntVec2>{{0, 1000}}));
    EXPECT_EQ(centers(run(*top, {{"ARRAY", 4}, {"P0"}}).ports), (std::vector<IntVec2>{{200, 1000}}));
    EXPECT_TRUE(run(*top, {{"ARRAY", 5}, {"P0"}}).ports.empty());

    // One count per name: index 0 picks the first placement of A1 and of A2.
    auto top2 = component("top2");
    top2->references = {reference(cell("A1", "P", {0, 0}), {0, 0}), reference(cell("A2", "P", {0, 0}), {0, 100}),
                        reference(cell("A1", "P", {0, 0}), {0, 200})};
    EXPECT_EQ(centers(run(*top2, {{"A.*", 0}, {"P"}}).ports), (std::vector<IntVec2>{{0, 0}, {0, 100}}));

    // A matching reference with no repetitions adds nothing and counts nothing.
    auto top3 = component("top3");
    top3->references = {reference(array, {0, 0}, 0.0, 1.0, false, 0, 1), reference(array, {0, 500})};
    EXPECT_EQ(centers(run(*top3, {{"ARRAY", 0}, {"P0"}}).ports), (std::vector<IntVec2>{{0, 500}}));
}

TEST(PortQuery, MarkersMatchAtAnyDepth) {
    auto leaf = cell("leaf", "P", {0, 0});
    leaf->ports["Q"] = port({0, 50});
    auto sub = cell("SUB", "P", {0, 100});
    sub->references = {reference(leaf, {1000, 0})};
    auto top = cell("top", "P", {0, 200});
    top->references = {reference(sub, {0, 10000}), reference(leaf, {5000, 0})};

    // Depth first: top's own, then through each reference in order.
    EXPECT_EQ(centers(run(*top, {{nullptr}, {"P"}}).ports),
              (std::vector<IntVec2>{{0, 200}, {0, 10100}, {1000, 10000}, {5000, 0}}));
    // Everything of SUB and below.
    EXPECT_EQ(centers(run(*top, {{"SUB"}, {nullptr}, {".*"}}).ports),
              (std::vector<IntVec2>{{0, 10100}, {1000, 10000}, {1000, 10050}}));
    // A specification that ends with a marker selects nothing.
    EXPECT_TRUE(run(*top, {{nullptr}}).ports.empty());
}

TEST(PortQuery, PlacementThroughReferencesKeepsBendRadii) {
    auto leaf = component("leaf");
    leaf->ports["P"] = std::make_shared<Port>(IntVec2{1000, 0}, 0.0, port_spec(), false, false, 300);
    auto top = component("top");
    auto r = reference(leaf, {0, 0}, 90.0, 2.0, true);
    top->references = {r};
    Selection s = run(*top, {{"leaf"}, {"P"}});
    ASSERT_EQ(s.ports.size(), 1u);
    EXPECT_EQ(s.ports[0]->center, (IntVec2{0, 2000}));
    EXPECT_EQ(s.ports[0]->bend_radius, -300);
    EXPECT_TRUE(s.ports[0]->inverted);
    // Seen as placed ports, the radius scales with the reference.
    EXPECT_EQ(placed_ports_of(*r, "P")[0].bend_radius, -600);
    // Through a reference, the same selection appears once per repetition of it.
    Selection through = run(*r, {{"P"}});
    ASSERT_EQ(through.ports.size(), 1u);
    EXPECT_EQ(through.ports[0]->center, (IntVec2{0, 2000}));
}

}  // namespace test_port_query
