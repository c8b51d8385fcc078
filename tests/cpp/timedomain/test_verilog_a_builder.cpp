/*
 * Pins the text layer that the Verilog-A blocks are built on: naming, number formatting, quoting,
 * and arithmetic on signals held as pairs of expression strings. The builder tests check how
 * requested names are cleaned, made unique and recorded as declarations, and how added lines are
 * trimmed. The signal tests treat an empty imaginary text as a purely real signal, which the
 * operations either preserve or replace with an explicit 0.0. Rendering errors go to an
 * ErrorHandler while a placeholder text is still returned, so callers have to look at the handler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "timedomain/verilog_a_builder.h"

namespace test_verilog_a_builder {

using namespace velt;

namespace {

// Adds a check that rendering raised no error, so a placeholder cannot pass for a real result.
std::string rendered(double value) {
    ErrorHandler error;
    std::string text = render_number(error, value);
    EXPECT_FALSE(error.failed()) << text;
    return text;
}

const std::string ONE = "1.00000000000000000e+00";
const std::string TWO = "2.00000000000000000e+00";

}  // namespace

// Unusable characters become underscores, outer underscores are stripped, and names that are then
// reserved or start with a digit get the prefix m_. The order shows in "or_", which turns into
// "or" first and only then into m_or. Nothing left over gives "model".
TEST(VerilogAIdentifiers, SanitizeFollowsTheIdentifierRule) {
    // The two bytes of an accented letter yield a single underscore. That literal is split in two
    // because b is a hex digit and would otherwise be read as part of the escape before it.
    const std::pair<const char*, const char*> cases[] = {
        {"out port", "out_port"}, {"__a-b__", "a_b"},    {"\xc3\xa9\xc3\xa8", "model"}, {"2x", "m_2x"},
        {"module", "m_module"},   {"Module", "Module"},   {"end", "m_end"},             {"END", "END"},
        {"12", "m_12"},           {"exp", "exp"},        {"", "model"},                {"___", "model"},
        {"a\xc3\xa9" "b", "a_b"}, {"a__b", "a__b"},      {"or_", "m_or"},              {"abstol", "m_abstol"},
        {"xor", "m_xor"},         {"pulsestyle_ondetect", "m_pulsestyle_ondetect"},   {"idt", "idt"},
        {"x\x01y", "x_y"},        {"_9", "m_9"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_identifier(name), expected) << name;
}

// Fragments such as "bstol" and "xo" guard against a lookup that matches inside a longer word.
// Function names like exp and idt count as free.
TEST(VerilogAIdentifiers, ReservedWordsAreExactAndCaseSensitive) {
    for (const char* word : {"abstol", "xor", "begin", "wire", "units", "idt_nature", "ddt_nature"})
        EXPECT_TRUE(is_reserved_word(word)) << word;
    for (const char* word : {"", "abs", "bstol", "xo", "Begin", "exp", "V", "white_noise", "idt"})
        EXPECT_FALSE(is_reserved_word(word)) << word;
}

// Uniqueness is decided after cleaning, so "a b", "a-b" and "a_b" compete for one name. Counting
// starts at 2.
TEST(VerilogAIdentifiers, UniqueNamesCountUpAndSkipTakenSuffixes) {
    VerilogABuilder builder;
    EXPECT_EQ(builder.unique("a b"), "a_b");
    EXPECT_EQ(builder.unique("a-b"), "a_b_2");
    EXPECT_EQ(builder.unique("a_b"), "a_b_3");
    EXPECT_EQ(builder.unique(""), "model");
    EXPECT_EQ(builder.unique("___"), "model_2");
    EXPECT_EQ(builder.unique("\xc3\xa9"), "model_3");
    EXPECT_EQ(builder.unique("x"), "x");
    EXPECT_EQ(builder.unique("x"), "x_2");
    // A suffixed name requested directly is taken as well: with x_3 gone, the next x skips to x_4,
    // and likewise x_5 pushes it to x_6.
    EXPECT_EQ(builder.unique("x_3"), "x_3");
    EXPECT_EQ(builder.unique("x"), "x_4");
    EXPECT_EQ(builder.unique("x_5"), "x_5");
    EXPECT_EQ(builder.unique("x"), "x_6");
    // Reserving a name does not declare it; that is left to node and variable.
    EXPECT_TRUE(builder.declarations.empty());
}

// In array mode the returned text carries the index while the declaration carries the range. The
// range sits before the name for a node and after it for a variable.
TEST(VerilogAIdentifiers, NodesAndVariablesOutsideAndInArrayMode) {
    VerilogABuilder plain;
    EXPECT_EQ(plain.node("x"), "x");
    EXPECT_EQ(plain.variable("gain"), "gain");
    EXPECT_EQ(plain.declarations, (std::vector<std::string>{"electrical x", "real gain"}));

    VerilogABuilder array("channel", "channels");
    // The index name is reserved from construction on, so a later request for it has to move to a
    // suffix.
    EXPECT_EQ(array.unique("channel"), "channel_2");
    EXPECT_EQ(array.node("x"), "x[channel]");
    EXPECT_EQ(array.variable("gain"), "gain[channel]");
    EXPECT_EQ(array.declarations, (std::vector<std::string>{"genvar channel", "electrical [0:channels-1] x",
                                                            "real gain[0:channels-1]"}));
}

// Trailing semicolons are removed only at the very end, so "y; " keeps its semicolon because a
// space follows it. Text that ends up empty is still stored as an entry.
TEST(VerilogABuilderLists, TrailingSemicolonsAndFunctionWhitespace) {
    VerilogABuilder builder;
    builder.declare("x;;");
    builder.declare(";;");
    builder.declare("y; ");
    builder.equation("a = b;");
    builder.initial_statement("");
    builder.function("  analog function f;\n");
    // Trimming for functions covers the separators \x1c to \x1f and vertical tab and form feed
    // besides the usual blanks, while the semicolon inside the text stays.
    builder.function("\x1c\x1f\t f \x0b\x0c\r");
    builder.function(" \t\n");
    builder.fit_frequency_range(2.0, 1.0);
    EXPECT_EQ(builder.declarations, (std::vector<std::string>{"x", "", "y; "}));
    EXPECT_EQ(builder.statements, (std::vector<std::string>{"a = b"}));
    EXPECT_EQ(builder.initial_statements, (std::vector<std::string>{""}));
    EXPECT_EQ(builder.functions, (std::vector<std::string>{"analog function f;", "f", ""}));
    ASSERT_EQ(builder.fitted_ranges.size(), 1u);
    // The bounds are stored as given, even in descending order; no sorting or check takes place.
    EXPECT_EQ(builder.fitted_ranges[0], std::make_pair(2.0, 1.0));
}

// Seventeen digits after the point make eighteen significant ones, enough to read back the same
// double. The sign of negative zero survives, and the exponent grows to three digits only when
// needed.
TEST(VerilogANumbers, OneScientificFormWithSeventeenDigits) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.00000000000000000e+00"},
        {0.0, "0.00000000000000000e+00"},
        {-0.0, "-0.00000000000000000e+00"},
        {0.1, "1.00000000000000006e-01"},
        {299792458.0, "2.99792458000000000e+08"},
        {-2.5, "-2.50000000000000000e+00"},
        {1e-300, "1.00000000000000003e-300"},
        {std::numeric_limits<double>::denorm_min(), "4.94065645841246544e-324"},
        {std::numeric_limits<double>::max(), "1.79769313486231571e+308"},
        {1e22, "1.00000000000000000e+22"},
        {2.718281828459045, "2.71828182845904509e+00"},
        {3.141592653589793, "3.14159265358979312e+00"},
        {6.283185307179586, "6.28318530717958623e+00"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(rendered(value), expected);
}

// A non-finite value renders as 0.0 and records an error. The second call uses the opposite sign,
// so for infinity its own message would differ; the unchanged text shows that the first error is
// kept.
TEST(VerilogANumbers, NonFiniteValuesRecordTheFirstError) {
    const std::pair<double, const char*> cases[] = {
        {std::nan(""), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, word] : cases) {
        ErrorHandler error;
        EXPECT_EQ(render_number(error, value), "0.0");
        EXPECT_EQ(error.message, std::string("Cannot emit non-finite numeric value ") + word + ".");
        EXPECT_EQ(render_number(error, -value), "0.0");
        EXPECT_EQ(error.message, std::string("Cannot emit non-finite numeric value ") + word + ".");
        EXPECT_EQ(error.level, ErrorHandler::Error);
    }
}

// Single quotes are the default. Double quotes are used when the text holds a single quote but no
// double one; with both present, the single quote is escaped instead. Control characters are
// escaped, while an accented letter passes through.
TEST(VerilogATexts, QuotingJoiningAndPairs) {
    const std::pair<const char*, const char*> quoted[] = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"a'b\"c", "'a\\'b\"c'"},
        {"say \"x\"", "'say \"x\"'"},
        {"\x1f", "'\\x1f'"},
        {"\n\r\t", "'\\n\\r\\t'"},
        {"\\", "'\\\\'"},
        {"\x7f\x01", "'\\x7f\\x01'"},
        {"\xc3\xa9", "'\xc3\xa9'"},
        {"", "''"},
    };
    for (const auto& [text, expected] : quoted) EXPECT_EQ(quote_text(text), expected) << text;
    EXPECT_EQ(join_texts({"a", "b"}, ", "), "a, b");
    // An empty first item leaves no separator behind, whereas an empty item in the middle keeps
    // both of its separators.
    EXPECT_EQ(join_texts({"", "b"}, ", "), "b");
    EXPECT_EQ(join_texts({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(join_texts({}, ", "), "");
    EXPECT_EQ(key_pair_text("in", "it's"), "('in', \"it's\")");
}

// The lines are wrapped in an ifndef/endif pair on EFIELD, so the definitions are skipped where
// that macro already exists. The blank entry counts towards the seventeen.
TEST(VerilogATexts, OpticalDisciplinePreamble) {
    const auto& lines = optical_discipline_preamble();
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "`ifndef EFIELD");
    EXPECT_EQ(lines[3], "    units = \"V/m\";");
    EXPECT_EQ(lines[5], "    sigtype = \"optical\";");
    EXPECT_EQ(lines[12], "");
    EXPECT_EQ(lines[16], "`endif");
}

// Conjugating a real signal keeps the empty imaginary text. multiply_dynamic instead fills a
// missing part with 0.0 and always returns both parts, without simplifying, even for two real
// factors.
TEST(VerilogASignals, ConjugatePolarAndProducts) {
    EXPECT_EQ(conjugate({"x", ""}).imag, "");
    EXPECT_EQ(conjugate({"x", "y"}).imag, "-(y)");
    EXPECT_EQ(conjugate({"x", "y"}).real, "x");
    VerilogASignal p = polar("a", "f");
    EXPECT_EQ(p.real, "(a)*cos(f)");
    EXPECT_EQ(p.imag, "(a)*sin(f)");
    VerilogASignal real_product = multiply_dynamic({"a", ""}, {"b", ""});
    EXPECT_EQ(real_product.real, "(a)*(b) - (0.0)*(0.0)");
    EXPECT_EQ(real_product.imag, "(a)*(0.0) + (0.0)*(b)");
    VerilogASignal product = multiply_dynamic({"a", "c"}, {"b", "d"});
    EXPECT_EQ(product.real, "(a)*(b) - (c)*(d)");
    EXPECT_EQ(product.imag, "(a)*(d) + (c)*(b)");
}

// Terms are compared as text, not as numbers: "0.0" vanishes but "0.00" stays. An empty sum gives
// "0.0", so the result is always a usable expression.
TEST(VerilogASignals, SumsDropOnlyTheExactZeroText) {
    EXPECT_EQ(sum_terms({"0.0", "0.0"}), "0.0");
    EXPECT_EQ(sum_terms({"0.0", "t"}), "(t)");
    EXPECT_EQ(sum_terms({"0.00", "t"}), "(0.00) + (t)");
    EXPECT_EQ(sum_terms({}), "0.0");
    // A real signal adds nothing to the imaginary sum, which therefore holds r alone; when no
    // input has an imaginary part, it stays empty.
    VerilogASignal mixed = sum_signals({{"p", ""}, {"q", "r"}});
    EXPECT_EQ(mixed.real, "(p) + (q)");
    EXPECT_EQ(mixed.imag, "(r)");
    VerilogASignal empty = sum_signals({});
    EXPECT_EQ(empty.real, "0.0");
    EXPECT_EQ(empty.imag, "");
    EXPECT_EQ(sum_signals({{"p", ""}, {"0.0", ""}}).imag, "");
}

// Follows (x + jy)(a + jb) = (ax - by) + j(ay + bx) with zero coefficients left out, negative zero
// included. For 1 + 2j this gives x - 2y and y + 2x; for -j it gives y and -x.
TEST(VerilogASignals, ScalingByComplexCoefficients) {
    struct Case {
        VerilogASignal signal;
        std::complex<double> coefficient;
        const char* real;
        const char* imag;
    };
    const std::string C1 = "(" + ONE + ")";
    // The imaginary text is empty only if signal and coefficient are both real. A complex signal
    // times zero gives "0.0" in both parts.
    const Case cases[] = {
        {{"x", ""}, {2.0, 0.0}, "((2.00000000000000000e+00)*(x))", ""},
        {{"x", ""}, {2.0, -0.0}, "((2.00000000000000000e+00)*(x))", ""},
        {{"x", ""}, {0.0, 1.0}, "0.0", "((1.00000000000000000e+00)*(x))"},
        {{"x", "y"},
         {1.0, 2.0},
         "((1.00000000000000000e+00)*(x)) + ((-2.00000000000000000e+00)*(y))",
         "((1.00000000000000000e+00)*(y)) + ((2.00000000000000000e+00)*(x))"},
        {{"x", ""}, {0.0, 0.0}, "0.0", ""},
        {{"x", "y"}, {-0.0, 0.0}, "0.0", "0.0"},
        {{"x", "y"}, {0.0, -1.0}, "((1.00000000000000000e+00)*(y))", "((-1.00000000000000000e+00)*(x))"},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        VerilogASignal result = multiply_signal(c.signal, c.coefficient, error);
        EXPECT_EQ(result.real, c.real);
        EXPECT_EQ(result.imag, c.imag);
        EXPECT_FALSE(error.failed());
    }
    // NaN does not count as zero, so its term stays in the sum with the 0.0 placeholder and the
    // error is recorded.
    ErrorHandler error;
    VerilogASignal failed = multiply_signal({"x", ""}, {std::nan(""), 0.0}, error);
    EXPECT_EQ(error.message, "Cannot emit non-finite numeric value nan.");
    EXPECT_EQ(failed.real, "((0.0)*(x))");
}

// The limit of 1e-9 is inclusive and applies to real and imaginary coefficients of either sign.
// NaN is not negligible, so it is not silently dropped as if it were zero.
TEST(VerilogASignals, Negligibility) {
    EXPECT_TRUE(is_negligible(1e-9));
    EXPECT_TRUE(is_negligible({0.0, -1e-9}));
    EXPECT_FALSE(is_negligible(1.0000001e-9));
    EXPECT_FALSE(is_negligible(2.0));
    EXPECT_FALSE(is_negligible(std::nan("")));
}

}  // namespace test_verilog_a_builder
