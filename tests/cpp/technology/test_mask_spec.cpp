/*
 * Checks masks, trees of layers joined by union, intersection, difference and symmetric
 * difference, each node with an optional dilation and translation. Expected trees are built with
 * short helpers that go through the normalising constructor, then compared with what the
 * expression parser, the JSON reader and the native reader produce. Many tests go both ways: a
 * mask is written out and read back, and the two must be equal and hash alike. Seeded random trees
 * and random texts extend the fixed examples. The remaining tests feed damaged or extremely deep
 * input and expect an error message instead of a crash or a long wait.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <clocale>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "../hex_text.h"
#include "base/properties.h"
#include "core/copy_context.h"
#include "record_test_support.h"
#include "store/kvx_container.h"
#include "store/store_document.h"
#include "technology/mask_expression.h"
#include "technology/mask_spec.h"
#include "technology/technology.h"

namespace test_mask_spec {

using namespace velt;
using test_support::hex;
using test_support::RecordStream;
using test_support::unhex;

namespace {

// Builds a layer mask. The dilation is in database units, 100000 to one unit of the expression
// text, so 50000 here matches **0.5 there.
MaskSpec L(uint32_t layer, uint32_t datatype = 0, int64_t dilation = 0) {
    MaskSpec mask(Layer{layer, datatype});
    mask.dilation = dilation;
    return mask;
}

// Collects its arguments in order through a fold over push_back. Temporaries are moved in, while a
// named mask passed as an argument is copied and stays usable.
template <class... M>
std::vector<MaskSpec> list(M&&... members) {
    std::vector<MaskSpec> result;
    (result.push_back(std::forward<M>(members)), ...);
    return result;
}

// Puts the operation first for readability and hands everything to the constructor, which
// normalises. The result may therefore have another shape than the arguments: a union of L(1) with
// itself comes back as a plain layer. Tests that need an unnormalised mask set the fields
// directly.
MaskSpec op(uint32_t operation, std::vector<MaskSpec> first, std::vector<MaskSpec> second = {},
            int64_t dilation = 0, int64_t tx = 0, int64_t ty = 0) {
    return MaskSpec(std::move(first), std::move(second), operation, dilation, tx, ty);
}

// The mask's native body: its record without the leading type byte (no properties location).
std::string body_hex(const MaskSpec& mask) {
    RecordStream stream(AbstractKvxStream::Write);
    ByteBuffer out;
    ErrorHandler error;
    MaskSpec::write_kvx(stream, out, std::make_shared<MaskSpec>(mask), error);
    EXPECT_EQ(out.substr(0, 1), "\x08");
    return hex(out.substr(1));
}

// Puts the type byte back in front of the body, so it accepts what body_hex returns. The result is
// null when the record cannot be read, yet a mask can also come back together with an error
// message.
std::shared_ptr<MaskSpec> read_body(const std::string& body_hex_text, ErrorHandler& error) {
    RecordStream stream("\x08" + unhex(body_hex_text));
    return MaskSpec::read_kvx(stream, error);
}

std::shared_ptr<MaskSpec> json_read(const nlohmann::json& value, ErrorHandler& error) {
    StoreDocument store(error);
    return MaskSpec::from_json(value, store, error);
}

nlohmann::json json_of(const MaskSpec& mask) {
    ErrorHandler error;
    StoreDocument store(error);
    return MaskSpec::to_json(mask, store, error);
}

// Gives a technology named "T" with a single layer entry; the name T shows up in the messages for
// unknown layer names.
std::shared_ptr<Technology> technology_with(const std::string& name, Layer layer) {
    auto technology = std::make_shared<Technology>();
    technology->name = "T";
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = layer;
    technology->layers[name] = spec;
    return technology;
}

// Keeps the three results of one parse together. The mask is meaningful when ok is true; error
// holds the handler's message.
struct ParseOutcome {
    bool ok;
    MaskSpec mask;
    std::string error;
};

// Each call uses its own error handler, so a message always belongs to this text. Without a
// technology, quoted layer names cannot be resolved.
ParseOutcome parse(const std::string& text, const Technology* technology = nullptr) {
    ParseOutcome outcome{false, MaskSpec(), ""};
    ErrorHandler error;
    outcome.ok = parse_mask(text, technology, outcome.mask, error);
    outcome.error = error.message;
    return outcome;
}

const char* const bounds_repr = "MaskSpec(operand1=[], operand2=[], operation='+')";

}  // namespace

// Every example mask: the texts that read as it, its normal form, both text forms and its body.
TEST(MaskSpec, ExamplesInAllForms) {
    const MaskSpec bounds;
    // The body of this mask shows the layout: 00 for no dilation or translation, 00 for an
    // operation, 02 for difference, then a count of 01 with the member 00 01 01 00, and another
    // count with the member for (2, 0). In a member the second byte 01 means a layer, followed by
    // its two numbers.
    const MaskSpec difference = op(MaskDifference, list(L(1)), list(L(2)));
    // The texts fix the grammar as well. Intersection binds tighter than union and difference, and
    // these bind tighter than ^, so (1, 0) ^ (2, 0) + (3, 0) has the union on its right.
    // Successive subtractions gather in the second list: a - b - c is a - (b + c). A leading minus
    // subtracts from the bounds, written (). The infix column adds parentheses around nested
    // operations, so it need not equal the text that was read.
    const struct {
        std::vector<std::string> texts;
        MaskSpec expected;
        const char* repr;
        const char* infix;
        const char* body;
    } cases[] = {
        {{"", "   ", "()", " ( ) "}, MaskSpec(), bounds_repr, "()", "00 00 00 00 00"},
        {{"(1,0)", "( 1 , 0 )", "((1, 0))"}, L(1), "MaskSpec((1, 0))", "(1, 0)", "00 01 01 00"},
        {{"(1, 0)**0.5", "(1, 0) * * 0.5", "(1,0)**(0.5)", "(1, 0)**5e-1", "(1, 0)**0x1p-1"},
         L(1, 0, 50000), "MaskSpec((1, 0), dilation=0.5)", "(1, 0)**0.5", "01 01 C0 31 0A 01 00"},
        {{"(1, 0)**(-0.5)", "(1, 0)**-0.5"}, L(1, 0, -50000), "MaskSpec((1, 0), dilation=-0.5)", "(1, 0)**(-0.5)",
         "01 01 C1 31 0A 01 00"},
        {{"(1, 0)**(-0.1)"}, L(1, 0, -10000), "MaskSpec((1, 0), dilation=-0.1)", "(1, 0)**(-0.1)",
         "01 01 C1 6D 00 01 00"},
        {{"(1, 0) * (2, 0)"}, op(MaskIntersection, list(L(1)), list(L(2))),
         "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], operation='*')", "(1, 0) * (2, 0)",
         "00 00 01 01 00 01 01 00 01 00 01 02 00"},
        {{"(1, 0) - (2, 0)"}, difference,
         "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], operation='-')", "(1, 0) - (2, 0)",
         "00 00 02 01 00 01 01 00 01 00 01 02 00"},
        {{"(((1, 0) + (2, 0)) * (3, 0))**0.1", "((((1, 0) + (2, 0)) * (3, 0)) ** 0.1)"},
         op(MaskIntersection, list(L(1), L(2)), list(L(3)), 10000),
         "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[MaskSpec((3, 0))], operation='*', "
         "dilation=0.1)",
         "(((1, 0) + (2, 0)) * (3, 0))**0.1", "01 00 C0 6D 00 01 02 00 01 01 00 00 01 02 00 01 00 01 03 00"},
        {{"((1, 0) + (2, 0))**0.2"}, op(MaskUnion, list(L(1), L(2)), {}, 20000),
         "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+', dilation=0.2)",
         "((1, 0) + (2, 0))**0.2", "01 00 C0 DE 02 00 02 00 01 01 00 00 01 02 00 00"},
        {{"() - (1, 0)", "-(1, 0)", " - ( 1 , 0 )"}, op(MaskDifference, list(MaskSpec()), list(L(1))),
         "MaskSpec(operand1=[MaskSpec(operand1=[], operand2=[], operation='+')], operand2=[MaskSpec((1, 0))], "
         "operation='-')",
         "() - (1, 0)", "00 00 02 01 00 00 00 00 00 01 00 01 01 00"},
        {{"(1, 0) + (2, 0) * (3, 0)"}, op(MaskUnion, list(L(1), op(MaskIntersection, list(L(2)), list(L(3))))),
         "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec(operand1=[MaskSpec((2, 0))], operand2=[MaskSpec((3, 0))], "
         "operation='*')], operand2=[], operation='+')",
         "(1, 0) + ((2, 0) * (3, 0))", "00 00 00 02 00 01 01 00 00 00 01 01 00 01 02 00 01 00 01 03 00 00"},
        {{"(1, 0) ^ (2, 0) + (3, 0)"}, op(MaskXor, list(L(1)), list(L(2), L(3))),
         "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0)), MaskSpec((3, 0))], operation='^')",
         "(1, 0) ^ ((2, 0) + (3, 0))", "00 00 03 01 00 01 01 00 02 00 01 02 00 00 01 03 00"},
        {{"(1, 0) - (2, 0) - (3, 0)"}, op(MaskDifference, list(L(1)), list(L(2), L(3))),
         "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0)), MaskSpec((3, 0))], operation='-')",
         "(1, 0) - ((2, 0) + (3, 0))", "00 00 02 01 00 01 01 00 02 00 01 02 00 00 01 03 00"},
        {{"(1, 0) - (2, 0) + (3, 0)"}, op(MaskUnion, list(op(MaskDifference, list(L(1)), list(L(2))), L(3))),
         "MaskSpec(operand1=[MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], operation='-'), "
         "MaskSpec((3, 0))], operand2=[], operation='+')",
         "((1, 0) - (2, 0)) + (3, 0)", "00 00 00 02 00 00 02 01 00 01 01 00 01 00 01 02 00 00 01 03 00 00"},
        {{"(1, 0) + (2, 0) + (1, 0)", "(1, 0) + (2, 0)"}, op(MaskUnion, list(L(1), L(2))),
         "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+')", "(1, 0) + (2, 0)",
         "00 00 00 02 00 01 01 00 00 01 02 00 00"},
        {{"(1, 0)**0.5@(1, 2)", "(1, 0)@(1, 2)**0.5", "(1, 0) @ ( 1 , 2 ) * * 0.5"},
         [] {
             // L takes no translation, so it is set afterwards. The text @(1, 2) is in the same
             // units as the dilation, which makes it 100000 and 200000 here.
             MaskSpec m = L(1, 0, 50000);
             m.translation = {100000, 200000};
             return m;
         }(),
         "MaskSpec((1, 0), dilation=0.5, translation=(1, 2))", "(1, 0)**0.5@(1, 2)",
         "03 01 C0 31 0A C0 66 16 C0 D0 2E 01 00"},
        {{"((1, 0)**0.1)**-0.2"}, op(MaskUnion, list(L(1, 0, 10000)), {}, -20000),
         "MaskSpec(operand1=[MaskSpec((1, 0), dilation=0.1)], operand2=[], operation='+', dilation=-0.2)",
         "((1, 0)**0.1)**(-0.2)", "01 00 C1 DE 02 00 01 01 01 C0 6D 00 01 00 00"},
        {{"((1, 0)**0.1)**0.2"}, L(1, 0, 30000), "MaskSpec((1, 0), dilation=0.3)", "(1, 0)**0.3",
         "01 01 C0 4F 05 01 00"},
        {{"(1, 0) + - - (2, 0)"}, op(MaskDifference, list(L(1)), list(op(MaskDifference, list(MaskSpec()), list(L(2))))),
         "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec(operand1=[MaskSpec(operand1=[], operand2=[], "
         "operation='+')], operand2=[MaskSpec((2, 0))], operation='-')], operation='-')",
         "(1, 0) - (() - (2, 0))", "00 00 02 01 00 01 01 00 01 00 00 02 01 00 00 00 00 00 01 00 01 02 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.infix);
        // The expected mask is checked on its own first. If it fails here, the fault lies in the
        // constructor or the printing and not in the parser.
        EXPECT_EQ(c.expected.to_string(true), c.repr);
        EXPECT_EQ(c.expected.to_string(false), c.infix);
        EXPECT_EQ(body_hex(c.expected), c.body);
        for (const std::string& text : c.texts) {
            ParseOutcome outcome = parse(text);
            ASSERT_TRUE(outcome.ok) << text << ": " << outcome.error;
            EXPECT_EQ(outcome.mask.to_string(true), c.repr) << text;
            EXPECT_TRUE(outcome.mask == c.expected) << text;
            // Masks that compare equal must hash alike, or they would be lost in hashed
            // containers.
            EXPECT_EQ(outcome.mask.hash(), c.expected.hash()) << text;
        }
        // The infix text reads back as the same mask; the body reads back as it too.
        ParseOutcome again = parse(c.infix);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(again.mask.to_string(true), c.repr);
        ErrorHandler error;
        auto read = read_body(c.body, error);
        ASSERT_TRUE(read) << error.message;
        // A correct body must leave the handler untouched, since the native reader can return a
        // mask and still report an error.
        EXPECT_EQ(error.level, 0) << error.message;
        EXPECT_EQ(read->to_string(true), c.repr);
    }
}

TEST(MaskSpec, ParseErrorsNameThePosition) {
    // Positions count from 1 and name the piece that could not be used. In "(1, 0)**0.5**0.5" the
    // second ** starts at character 12. An operator whose operand is missing or unusable is itself
    // the position, so "(1, 0) +" gives 8 and "(1, 0)**inf" gives 7.
    const struct {
        const char* text;
        int position;
    } cases[] = {
        {"(1)", 1}, {"foo", 1}, {"  foo", 3}, {"(1, 0) +", 8}, {"(1, 0)**0.5**0.5", 12}, {"'abc", 1},
        {"(1, 0) (2, 0)", 8}, {"((1, 0)", 1}, {"(1, 0))", 7}, {"(-1, 0)", 1},
        // Numbers that are not finite or do not fit in database units are not numbers.
        {"(1, 0)**inf", 7}, {"(1, 0)**nan", 7}, {"(1, 0)**1e300", 7}, {"(1, 0)@(1e300, 0)", 7},
        {"(1, 0)@(0, -inf)", 7}, {"(1, 0)**92233720368548", 7},
        // Layer and datatype numbers beyond 32 bits are refused, never wrapped.
        {"(4294967297, 0)", 1}, {"(0, 4294967296)", 1}, {"(1180591620717411303424, 7)", 1},
    };
    for (const auto& c : cases) {
        ParseOutcome outcome = parse(c.text);
        EXPECT_FALSE(outcome.ok) << c.text;
        EXPECT_EQ(outcome.error, "Failed parsing expression <" + std::string(c.text) + "> at position " +
                                     std::to_string(c.position) + ".");
    }
    // The largest dilation that fits is read.
    ParseOutcome large = parse("(1, 0)**92233720368547");
    ASSERT_TRUE(large.ok) << large.error;
    // Doubles of this size are 1024 apart, so 9223372036854700000 has no exact double. The
    // expected value is therefore computed through a double product and not written as a literal.
    EXPECT_EQ(large.mask.dilation, std::llround(92233720368547.0 * 100000.0));
}

TEST(MaskSpec, LayerNamesResolveThroughTheTechnology) {
    auto technology = technology_with("WG", Layer{1, 0});
    // The key holds a backslash followed by a quote. In the text, the backslash keeps the quote
    // from ending the name, but it stays part of the name that is looked up.
    technology->layers["a\\'b"] = technology->layers["WG"];
    ParseOutcome named = parse("'WG' * (2, 0)", technology.get());
    ASSERT_TRUE(named.ok) << named.error;
    EXPECT_TRUE(named.mask == op(MaskIntersection, list(L(1)), list(L(2))));
    ParseOutcome escaped = parse("\"WG\" + 'a\\'b'", technology.get());
    ASSERT_TRUE(escaped.ok) << escaped.error;
    // Both names lead to layer (1, 0), so the union has two equal members and normalises to the
    // layer.
    EXPECT_TRUE(escaped.mask == L(1));

    EXPECT_EQ(parse("'WG' * (2, 0)").error, "Technology must be provided to parse layer name 'WG'.");
    // The name error stands over the later position error.
    EXPECT_EQ(parse("(2, 0) + 'X'", technology.get()).error, "LayerSpec name 'X' not found in technology 'T'.");
    EXPECT_EQ(parse("''", technology.get()).error, "LayerSpec name '' not found in technology 'T'.");

    // A name map replaces the pair text in both forms.
    LayerNameMap names{{Layer{1, 0}, "'WG'"}};
    MaskSpec mask = op(MaskIntersection, list(L(1)), list(L(2)));
    EXPECT_EQ(mask.format(names, false, false), "'WG' * (2, 0)");
    EXPECT_EQ(mask.format(names, true, false),
              "MaskSpec(operand1=[MaskSpec('WG')], operand2=[MaskSpec((2, 0))], operation='*')");
    // The second argument chooses the constructor form over the infix form, and the third wraps an
    // infix operation in outer parentheses, as needed when it is placed inside a larger
    // expression.
    EXPECT_EQ(mask.format(LayerNameMap(), false, true), "((1, 0) * (2, 0))");
}

TEST(MaskSpec, NumbersIgnoreTheProcessLocale) {
    const char* saved = std::setlocale(LC_NUMERIC, nullptr);
    // The string is copied because later setlocale calls may overwrite the storage behind the
    // returned pointer.
    std::string previous = saved ? saved : "C";
    bool changed = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (std::setlocale(LC_NUMERIC, name)) {
            changed = true;
            break;
        }
    // Under a locale with a decimal comma, a parser based on strtod would stop at the point and
    // read 0.
    ParseOutcome outcome = parse("(1, 0)**0.5");
    // The locale is restored before the skip and the assertions, which return from the test.
    // Otherwise the changed locale would stay in force for the tests that follow.
    std::setlocale(LC_NUMERIC, previous.c_str());
    if (!changed) GTEST_SKIP() << "no locale with a decimal comma installed";
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.mask.dilation, 50000);
}

// Texts that once took time doubling with each level of parentheses, or overflowed the stack.
TEST(MaskSpec, DeepTextsParseInLinearTimeOrFailCleanly) {
    auto started = std::chrono::steady_clock::now();
    // Reading each level twice would mean 2^40 steps for forty parentheses, so a return to that
    // behaviour shows up as a test that does not finish.
    std::string nested = std::string(40, '(') + "(1, 0)" + std::string(40, ')');
    ParseOutcome forty = parse(nested + " + (2, 0)");
    ASSERT_TRUE(forty.ok) << forty.error;
    EXPECT_TRUE(forty.mask == op(MaskUnion, list(L(1), L(2))));
    std::string alternating;
    // Alternates a union, a unary minus and an opening parenthesis, which takes the parser through
    // several grammar levels on each of the 60 rounds.
    for (int i = 0; i < 60; ++i) alternating += "(1, 0) + -(";
    alternating += "(2, 0)" + std::string(60, ')');
    EXPECT_TRUE(parse(alternating).ok);

    // Too deep: the position error, no crash.
    const int deep = 100000;
    std::string parentheses = std::string(deep, '(') + "1, 0" + std::string(deep, ')');
    ParseOutcome refused = parse(parentheses);
    EXPECT_FALSE(refused.ok);
    // The message repeats the whole text of 200004 characters, so just its last 16 are compared,
    // the length of the expected ending.
    EXPECT_EQ(refused.error.substr(refused.error.size() - 16), "> at position 1.");
    std::string minus = std::string(deep, '-') + "(1, 0)";
    EXPECT_FALSE(parse(minus).ok);
    // A long chain of intersections nests one level per operator; it stops at the depth limit.
    std::string chain = "(1, 0)";
    for (int i = 0; i < 2000; ++i) chain += " * (1, 0)";
    ParseOutcome long_chain = parse(chain);
    EXPECT_FALSE(long_chain.ok);
    // Every link adds nine characters, with its operator at the second. The first star is at 6 + 2
    // = 8, and the one numbered max_mask_depth is at 6 + (max_mask_depth - 1) * 9 + 2. That is the
    // first operator to be refused.
    EXPECT_EQ(long_chain.error.substr(long_chain.error.find("> at")),
              "> at position " + std::to_string(6 + (max_mask_depth - 1) * 9 + 2) + ".");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Covers the whole test, with a bound wide enough for slow machines but far below what
    // exponential parsing would need.
    EXPECT_LT(seconds, 5.0);
}

TEST(MaskSpec, NormalForms) {
    // The bounds drop operation and dilation, keep their translation.
    MaskSpec bounds = op(MaskXor, {}, {}, 500, 7, 8);
    EXPECT_EQ(bounds.operation, MaskUnion);
    EXPECT_EQ(bounds.dilation, 0);
    EXPECT_EQ(bounds.translation, (std::array<int64_t, 2>{7, 8}));
    EXPECT_EQ(bounds.to_string(false), "()");
    EXPECT_EQ(bounds.to_string(true), "MaskSpec(operand1=[], operand2=[], operation='+', translation=(7e-05, 8e-05))");
    // An empty first list takes the second as a union.
    MaskSpec moved = op(MaskDifference, {}, list(L(1), L(2)));
    EXPECT_TRUE(moved == op(MaskUnion, list(L(1), L(2))));
    EXPECT_TRUE(moved.operands1.empty());
    // A union of one layer twice is that layer; a single operand is lifted.
    EXPECT_TRUE(op(MaskUnion, list(L(1), L(1))).is_layer());
    // Lifting hands the outer translation to the member, and its own dilation of 5 survives
    // because the outer one is 0.
    MaskSpec lifted = op(MaskIntersection, list(L(3, 1, 5)), {}, 0, 1, 2);
    MaskSpec layer = L(3, 1, 5);
    layer.translation = {1, 2};
    EXPECT_TRUE(lifted == layer);
    // Opposite dilation signs keep the union of one; like signs add up.
    MaskSpec kept = op(MaskUnion, list(L(1, 0, 10000)), {}, -20000);
    EXPECT_FALSE(kept.is_layer());
    EXPECT_EQ(kept.operands0.size(), 1u);
    EXPECT_EQ(op(MaskUnion, list(L(1, 0, 10000)), {}, 20000).dilation, 30000);
    // Lifting an operation member takes its operation and lists, once.
    MaskSpec inner = op(MaskXor, list(L(1)), list(L(2)), 3);
    MaskSpec outer = op(MaskIntersection, list(inner), {}, 4);
    EXPECT_TRUE(outer == op(MaskXor, list(L(1)), list(L(2)), 7));
    EXPECT_TRUE(op(MaskUnion, list(MaskSpec()), {}, 0, 5, 0) == op(MaskUnion, {}, {}, 0, 5, 0));
    // The inner union keeps its lone member because 10 and -5 differ in sign. The outer one has no
    // dilation and gives way to the inner, which must come out unchanged and not be merged a
    // second time.
    MaskSpec twice = op(MaskUnion, list(op(MaskUnion, list(L(1, 0, 10)), {}, -5)), {}, 0);
    EXPECT_TRUE(twice == op(MaskUnion, list(L(1, 0, 10)), {}, -5));
    // Duplicates go from each list of an operation; the union gathers both lists.
    MaskSpec duplicates = op(MaskIntersection, list(L(1), L(2), L(1)), list(L(3), L(3)));
    EXPECT_EQ(duplicates.operands0.size(), 2u);
    EXPECT_EQ(duplicates.operands1.size(), 1u);
    // A union has no use for a second list: 1, 2 and 2, 3 are joined in order, and the repeated 2
    // goes.
    MaskSpec gathered(list(L(1), L(2)), list(L(2), L(3)), MaskUnion, 0, 0, 0);
    EXPECT_EQ(gathered.to_string(false), "(1, 0) + (2, 0) + (3, 0)");
}

TEST(MaskSpec, EqualityAndHashIgnoreOrderAndRepetition) {
    MaskSpec ab = op(MaskUnion, list(L(1), L(2)));
    MaskSpec ba = op(MaskUnion, list(L(2), L(1)));
    // Assigning the list directly bypasses the constructor, so the duplicate stays. Equality and
    // hash have to cope with that themselves and cannot count on normalised input.
    MaskSpec aab;  // as a reader that does not normalise would leave it
    aab.operands0 = list(L(1), L(1), L(2));
    EXPECT_TRUE(ab == ba && ba == aab && aab == ab);
    EXPECT_EQ(ab.hash(), ba.hash());
    EXPECT_EQ(ab.hash(), aab.hash());
    EXPECT_FALSE(ab == op(MaskUnion, list(L(1), L(3))));
    // A dilation of a single database unit is enough to make two masks differ.
    EXPECT_FALSE(ab == op(MaskUnion, list(L(1), L(2)), {}, 1));
    EXPECT_FALSE(L(1) == L(1, 1));
    EXPECT_FALSE(L(1) == op(MaskUnion, list(L(1), L(2))));
    // Lists are compared pair by pair: the same members in the other list differ.
    EXPECT_FALSE(op(MaskDifference, list(L(1)), list(L(2))) == op(MaskDifference, list(L(2)), list(L(1))));
    // Properties and ids take no part.
    MaskSpec with_properties = ab;
    with_properties.ensure_properties().entries["k"] = {int64_t{1}};
    EXPECT_TRUE(with_properties == ab);
    EXPECT_EQ(with_properties.hash(), ab.hash());
}

namespace {

// A random normalised mask whose infix text reads back as itself: list members are layers
// (possibly dilated and translated), or intersections and symmetric differences, never plain
// unions (which the parser would flatten into the list).
MaskSpec random_mask(std::mt19937& random, int depth, bool member) {
    // Gives a number from 0 to n - 1. The slight bias of the remainder does not matter for these
    // tests.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Adds a dilation from -0.3 to 0.3 in steps of 0.1, and a translation of up to 2 units in x
    // and 5 in y. Such values print as short decimals and read back to the same database units. A
    // dilation or translation of zero is possible too.
    auto suffix = [&](MaskSpec& m) {
        if (pick(3) == 0) m.dilation = (pick(7) - 3) * 10000;
        if (pick(4) == 0) m.translation = {(pick(5) - 2) * 100000, (pick(5) - 2) * 250000};
    };
    // A layer is forced at depth 0, which ends the recursion, and chosen one time in three above
    // it, so branches differ in length.
    if (depth == 0 || pick(3) == 0) {
        MaskSpec m = L(static_cast<uint32_t>(pick(5)), static_cast<uint32_t>(pick(2)));
        suffix(m);
        return m;
    }
    // At the top all four operations may appear; members are limited to intersection and symmetric
    // difference.
    uint32_t operation = member ? (pick(2) == 0 ? MaskIntersection : MaskXor) : static_cast<uint32_t>(pick(4));
    std::vector<MaskSpec> first, second;
    // Each list gets one to three members. With five layers and two datatypes to draw from,
    // repeated members are likely, so removal of duplicates is exercised as well.
    for (int i = 0, n = 1 + pick(3); i < n; ++i) first.push_back(random_mask(random, depth - 1, true));
    if (operation != MaskUnion)
        for (int i = 0, n = 1 + pick(3); i < n; ++i) second.push_back(random_mask(random, depth - 1, true));
    // The first list of a difference must not start a chain of differences.
    MaskSpec m(std::move(first), std::move(second), operation, 0, 0, 0);
    // The suffix overwrites dilation and translation, so a layer that was lifted out of a
    // one-member union is left with the values it already has.
    if (!m.is_layer()) suffix(m);
    return m;
}

// Reorders the members inside each list at every level. Nothing moves from one list to the other,
// as that would change the meaning of a difference.
void shuffle_lists(MaskSpec& mask, std::mt19937& random) {
    for (auto* list : {&mask.operands0, &mask.operands1}) {
        std::vector<MaskSpec> members;
        for (MaskSpec& member : *list) members.push_back(std::move(member));
        std::shuffle(members.begin(), members.end(), random);
        for (MaskSpec& member : members) shuffle_lists(member, random);
        *list = std::move(members);
    }
}

bool reads_as_itself_expected(const MaskSpec& mask) {
    // Dilated lone-member unions and lifted masks are fine; the bounds print without translation.
    if (!mask.is_layer() && mask.operands0.empty() && mask.operands1.empty())
        return mask.translation[0] == 0 && mask.translation[1] == 0;
    return true;
}

}  // namespace

TEST(MaskSpec, RandomMasksHashShuffleAndReadBack) {
    // The seed is fixed so that a failure can be repeated. The same generator also drives the
    // shuffling, so an extra draw anywhere changes the masks that follow.
    std::mt19937 random(12345);
    int checked = 0;
    for (int i = 0; i < 400; ++i) {
        MaskSpec mask = random_mask(random, 3, false);
        // The copy is shuffled while the original stays as it was, which tests that order counts
        // neither in equality nor in the hash, at any depth.
        MaskSpec copy = mask;
        shuffle_lists(copy, random);
        ASSERT_TRUE(copy == mask) << mask.to_string(true);
        ASSERT_EQ(copy.hash(), mask.hash()) << mask.to_string(true);
        if (!reads_as_itself_expected(mask)) continue;
        const std::string text = mask.to_string(false);
        ParseOutcome outcome = parse(text);
        ASSERT_TRUE(outcome.ok) << text << ": " << outcome.error;
        ASSERT_TRUE(outcome.mask == mask) << text << "\n" << mask.to_string(true) << "\n"
                                          << outcome.mask.to_string(true);
        ASSERT_EQ(body_hex(outcome.mask).size() > 0, true);
        ++checked;
    }
    // Guards against the test passing emptily if the skip above came to reject nearly all masks.
    EXPECT_GT(checked, 300);
}

TEST(MaskSpec, CopiesAndClones) {
    auto mask = std::make_shared<MaskSpec>(op(MaskIntersection, list(L(1)), list(L(2)), 5));
    mask->ensure_properties().entries["k"] = {int64_t{1}};
    CopyContext context;
    auto copy = MaskSpec::clone(mask, context);
    EXPECT_NE(copy.get(), mask.get());
    EXPECT_TRUE(*copy == *mask);
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties.get(), mask->properties.get());
    // The same context returns the copy it made before, while the properties are a separate object
    // from the original's.
    EXPECT_EQ(MaskSpec::clone(mask, context).get(), copy.get());
    // Appending as union members.
    std::vector<MaskSpec> members;
    // A plain union hands over its members one by one; anything else is added as a single member.
    // The calls add 2, 1, 1, 1 and 1, six in all. The last union must stay whole because its
    // dilation of 9 applies to both layers together and would be lost if they were separated.
    op(MaskUnion, list(L(1), L(2))).append_union_operands(members);
    L(3).append_union_operands(members);
    MaskSpec().append_union_operands(members);
    mask->append_union_operands(members);
    op(MaskUnion, list(L(4), L(5)), {}, 9).append_union_operands(members);
    ASSERT_EQ(members.size(), 6u);
    EXPECT_TRUE(members[0] == L(1) && members[1] == L(2) && members[2] == L(3) && members[3] == MaskSpec());
    EXPECT_TRUE(members[4] == *mask);
    EXPECT_EQ(members[5].dilation, 9);
}

TEST(MaskSpec, JsonForm) {
    // A layer is written with the operation keys as well, in their default state, so both kinds of
    // mask have the same set of keys.
    nlohmann::json layer = json_of(L(1));
    EXPECT_EQ(layer, nlohmann::json::parse(R"({"type": 8, "type_version": "0.0", "mask_type": "layer",
        "layer": [1, 0], "operation": "+", "operands0": [], "operands1": [], "dilation": 0,
        "translation": [0, 0], "properties": null})"));
    MaskSpec mask = op(MaskDifference, list(L(1), L(2, 3, -7)), list(L(4)), 11, -5, 6);
    mask.ensure_properties().entries["k"] = {std::string("v")};
    ErrorHandler error;
    auto back = json_read(json_of(mask), error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == mask);
    EXPECT_EQ(back->to_string(true), mask.to_string(true));
    ASSERT_TRUE(back->properties);
    // An unknown kind text reads as an operation mask, an unknown operation as a union.
    nlohmann::json odd = json_of(op(MaskIntersection, list(L(1)), list(L(2))));
    odd["mask_type"] = "polygon";
    odd["operation"] = "?";
    back = json_read(odd, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == op(MaskUnion, list(L(1), L(2))));
    // Refusals.
    nlohmann::json wrong = layer;
    // A wrong type tag is reported through the handler with a null result, whereas a missing key
    // or a wrong JSON type throws.
    wrong["type"] = 7;
    EXPECT_FALSE(json_read(wrong, error));
    EXPECT_EQ(error.message, "Expected type 'MaskSpec', found 'LayerSpec'.");
    nlohmann::json missing = layer;
    missing.erase("dilation");
    ErrorHandler quiet;
    EXPECT_THROW(json_read(missing, quiet), nlohmann::json::out_of_range);
    nlohmann::json not_array = layer;
    // An empty object would pass for an empty list if it were merely iterated, so the reader has
    // to look at the JSON type to refuse it.
    not_array["operands1"] = nlohmann::json::object();
    try {
        json_read(not_array, quiet);
        ADD_FAILURE() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be array, but is object"), std::string::npos);
    }
}

// A mask means the same whatever file it came from: a document's mask is normalised as the
// native reader and the constructor normalise it.
TEST(MaskSpec, JsonReaderNormalises) {
    // Turns the document of a layer into an intersection with one operand, a form that the
    // constructor would not leave standing.
    nlohmann::json value = json_of(L(1));
    value["mask_type"] = "boolean";
    value["operation"] = "*";
    value["operands0"] = nlohmann::json::array({json_of(L(1))});
    value["operands1"] = nlohmann::json::array();
    ErrorHandler error;
    auto from_json = json_read(value, error);
    ASSERT_TRUE(from_json) << error.message;
    EXPECT_TRUE(*from_json == L(1));
    // Setting the fields directly avoids the constructor's lifting, so the body written below
    // really holds a one-operand intersection.
    MaskSpec unnormalised;
    unnormalised.operation = MaskIntersection;
    unnormalised.operands0 = list(L(1));
    auto from_kvx = read_body(body_hex(unnormalised), error);
    ASSERT_TRUE(from_kvx);
    EXPECT_TRUE(*from_json == *from_kvx);
}

TEST(MaskSpec, DamagedNativeBodies) {
    ErrorHandler kind;
    // The first byte, 03, announces both a dilation and a translation, and the second, 02, is a
    // kind other than operation (00) and layer (01). The reader reports the error but still
    // returns a mask, the plain bounds.
    auto odd_kind = read_body("03 02 02 04 06", kind);  // dilation and translation are read, then dropped
    ASSERT_TRUE(odd_kind);
    EXPECT_TRUE(*odd_kind == MaskSpec());
    EXPECT_EQ(odd_kind->translation, (std::array<int64_t, 2>{0, 0}));
    EXPECT_EQ(kind.message, "Unexpected MaskSpec type: invalid or corrupted file.");
    ErrorHandler operation;
    // Operation 07 is unknown, so the mask becomes a union of both lists and the error is reported
    // beside it.
    auto odd_operation = read_body("00 00 07 01 00 01 01 00 01 00 01 02 00", operation);
    ASSERT_TRUE(odd_operation);
    EXPECT_TRUE(*odd_operation == op(MaskUnion, list(L(1), L(2))));
    EXPECT_EQ(operation.message, "Unexpected MaskSpec operation: invalid or corrupted file.");

    // Every cut of a record fails cleanly.
    const std::string body = "01 00 C0 6D 00 01 02 00 01 01 00 00 01 02 00 01 00 01 03 00";
    // Each byte takes three characters of the hex text, so a step of 3 cuts between bytes. With n
    // = 0 just the type byte is left.
    for (size_t n = 0; n + 3 <= body.size(); n += 3) {
        ErrorHandler error;
        EXPECT_FALSE(read_body(body.substr(0, n), error)) << n;
        EXPECT_EQ(error.level, ErrorHandler::Error);
    }
    // A count beyond the bytes left reserves nothing.
    ErrorHandler count;
    EXPECT_FALSE(read_body("00 00 00 FF 00 00 00 00 01 00 00 00 00", count));
    EXPECT_EQ(count.message, "Invalid count in kvx stream: corrupted or invalid file.");

    // Bodies nested 10^5 deep stop at the depth limit.
    std::string deep;
    // Each level is a union with one member in its first list: no suffix, operation kind, union,
    // count 1. The explicit length of 4 is needed because the literal contains zero bytes, at
    // which a plain string conversion would stop.
    for (int i = 0; i < 100000; ++i) deep += std::string("\x00\x00\x00\x01", 4);
    deep += std::string("\x00\x01\x01\x00", 4);
    // After the innermost layer, every open level still needs the zero count of its second list.
    for (int i = 0; i < 100000; ++i) deep += '\x00';
    RecordStream stream("\x08" + deep);
    ErrorHandler nested;
    EXPECT_FALSE(MaskSpec::read_kvx(stream, nested));
    EXPECT_EQ(nested.message, "MaskSpec nested too deeply: invalid or corrupted file.");
    // Within the limit it reads (and lifts every level into the layer).
    std::string shallow;
    // Fifty levels follow the same pattern. Each has one operand and nothing of its own, so they
    // all dissolve and layer (1, 0) remains.
    for (int i = 0; i < 50; ++i) shallow += std::string("\x00\x00\x00\x01", 4);
    shallow += std::string("\x00\x01\x01\x00", 4) + std::string(50, '\0');
    RecordStream fine("\x08" + shallow);
    ErrorHandler ok;
    auto lifted = MaskSpec::read_kvx(fine, ok);
    ASSERT_TRUE(lifted) << ok.message;
    EXPECT_TRUE(*lifted == L(1));
}

TEST(MaskSpec, DeepTreesInJsonAndInMemory) {
    nlohmann::json value = json_of(L(1));
    // A template for one level: an intersection whose second list already holds layer (2, 0). With
    // two operands the level cannot be lifted away, so the nesting is real.
    nlohmann::json level = json_of(MaskSpec());
    level["operation"] = "*";
    level["operands1"] = nlohmann::json::array({json_of(L(2))});
    for (int i = 0; i < max_mask_depth + 100; ++i) {
        nlohmann::json outer = level;
        // Moving the tree into its new parent avoids copying everything built so far at each
        // level.
        outer["operands0"].push_back(std::move(value));
        value = std::move(outer);
    }
    ErrorHandler error;
    EXPECT_FALSE(json_read(value, error));
    EXPECT_EQ(error.message, "MaskSpec nested too deeply: invalid or corrupted file.");
    // A tree built 10^5 levels deep is freed without overflowing the stack.
    MaskSpec deep = L(1);
    for (int i = 0; i < 100000; ++i) {
        MaskSpec outer;
        outer.operation = MaskIntersection;
        outer.operands0.push_back(std::move(deep));
        outer.operands1.push_back(L(2));
        deep = MaskSpec(std::move(outer));
    }
}

TEST(MaskSpec, NativeRoundTripWithProperties) {
    // Mixes a member with a negative dilation and an outer translation with both signs, so that
    // signs have to survive the container as well.
    auto mask = std::make_shared<MaskSpec>(op(MaskXor, list(L(1), L(2, 0, -3)), list(L(3)), 0, 4, -4));
    mask->ensure_properties().entries["k"] = {int64_t{4}};
    ErrorHandler error;
    KvxContainer writer(error);
    uint64_t location = writer.write_object(mask, error, true);
    writer.close(error);
    KvxContainer reader(writer.bytes(), error);
    auto back = reader.read_object<MaskSpec>(location, error, true, "MaskSpec");
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *mask);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *mask->properties);
}

namespace {

// Bounds with a dilation or translation, anywhere in the tree.
bool has_decorated_bounds(const MaskSpec& mask) {
    if (!mask.is_layer() && mask.operands0.empty() && mask.operands1.empty())
        return mask.dilation != 0 || mask.translation[0] != 0 || mask.translation[1] != 0;
    for (const auto* list : {&mask.operands0, &mask.operands1})
        for (const MaskSpec& member : *list)
            if (has_decorated_bounds(member)) return true;
    return false;
}

}  // namespace

// Random token soups: each text parses or fails with the position error, quickly; a mask read
// from text prints an infix text that reads back as the same mask (the bounds print as "()"
// without their dilation or translation, so masks holding such bounds are left out).
TEST(MaskSpec, RandomTextsParseOrFailAndReadBack) {
    const char* const tokens[] = {"(1, 0)", "(2, 1)", "()", "(", ")", " + ", " - ", " * ", " ^ ", "-",
                                  "**0.25", "**(-0.5)", "**2", "@(1, -2)", "@(0.5, 0)", "'A'", " "};
    // The name 'A' from the token list resolves, so unknown names cannot occur and a failed parse
    // must carry the position message.
    auto technology = technology_with("A", Layer{7, 0});
    std::mt19937 random(99);
    int parsed = 0;
    for (int i = 0; i < 60000; ++i) {
        std::string text;
        // Joins 1 to 12 tokens without regard to grammar, so most structure arises by chance.
        for (int n = 1 + static_cast<int>(random() % 12); n > 0; --n) text += tokens[random() % std::size(tokens)];
        ParseOutcome outcome = parse(text, technology.get());
        if (!outcome.ok) {
            // Searching backwards from index 0 can match just at the start, so this tests that the
            // message begins with the expected text. The position itself is not checked, as it
            // differs from text to text.
            ASSERT_EQ(outcome.error.rfind("Failed parsing expression <" + text + "> at position ", 0), 0u) << text;
            continue;
        }
        ++parsed;
        if (has_decorated_bounds(outcome.mask)) continue;
        // Maps layer (7, 0) back to its quoted name, so the second parse resolves names through
        // the technology as the first did.
        LayerNameMap names{{Layer{7, 0}, "'A'"}};
        const std::string infix = outcome.mask.format(names, false, false);
        ParseOutcome again = parse(infix, technology.get());
        ASSERT_TRUE(again.ok) << text << " -> " << infix << ": " << again.error;
        ASSERT_TRUE(again.mask == outcome.mask) << text << " -> " << infix << "\n"
                                                << outcome.mask.to_string(true) << "\n"
                                                << again.mask.to_string(true);
    }
    // Makes sure that enough texts were valid; otherwise the comparison above might hardly ever
    // run.
    EXPECT_GT(parsed, 2000);
}

}  // namespace test_mask_spec
