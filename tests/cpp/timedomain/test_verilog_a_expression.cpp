/*
 * Pins the translation of TinyExpr-style formulas into Verilog-A expressions, covering operator
 * grouping, function names, literals and error positions. An Expression holds named entries, and
 * expression translates them in order, with parameters replaced by the input signals' real texts
 * and one output signal added per entry. Conditionals cannot stay inline, so they add declarations
 * and statements to the builder, and the output refers to the variable they assign. On failure the
 * outputs and builder may hold partial results, so the return value has to be checked before
 * either is used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/expression.h"
#include "timedomain/verilog_a_blocks.h"

namespace test_verilog_a_expression {

using namespace velt;

namespace {

std::string R(double value) {
    ErrorHandler error;
    return render_number(error, value);
}

// Translates one entry over the parameters u, a, b, c, x bound to V(a), a, b, c, x.
struct Translation {
    bool ok;
    // Real part of the first output, or empty if translation stopped before producing one.
    std::string text;
    std::string message;
};

// Passing a shared builder lets names and statements build up over several calls; otherwise the
// call gets a fresh one, and its generated lines are discarded.
Translation translate(const std::string& text, VerilogABuilder* shared = nullptr) {
    Expression source({"u", "a", "b", "c", "x"});
    source.append_entry("y", text, 0.0);
    VerilogABuilder own;
    VerilogABuilder& builder = shared ? *shared : own;
    ErrorHandler error;
    std::vector<VerilogASignal> outputs;
    // Inputs match the parameters by position. The first carries an imaginary text that must not
    // turn up in a result, since only real parts are used.
    bool ok = expression(builder, source, {{"V(a)", "ignored"}, {"a", ""}, {"b", ""}, {"c", ""}, {"x", ""}},
                         "gain", outputs, error);
    return {ok, outputs.empty() ? "" : outputs[0].real, error.message};
}

}  // namespace

// Subtraction and division group from the left, powers from the right, and a leading minus applies
// after the power. A comma list yields its last value, and a function without parentheses takes
// just the next operand, so sin x^2 is the square of sin(x).
TEST(VerilogAExpression, TranslatedTexts) {
    // Verilog-A uses ln for the natural logarithm and log for base ten, hence log becomes ln and
    // log10 becomes log. Rounding up is expressed as -floor(-x). A literal too small for a double
    // becomes zero, whereas one too large is an error in the next test.
    const std::pair<std::string, std::string> cases[] = {
        {"2*u", "(" + R(2) + ") * (V(a))"},
        {"a - b - c", "((a) - (b)) - (c)"},
        {"a / b * c", "((a) / (b)) * (c)"},
        {"a ^ b ^ c", "pow((a), (pow((b), (c))))"},
        {"-a ^ 2", "-(pow((a), (" + R(2) + ")))"},
        {"2 ^ -1", "pow((" + R(2) + "), (-(" + R(1) + ")))"},
        {"--3", R(3)},
        {"+-+a", "-(a)"},
        {"(1, 2)", R(2)},
        {"1, 2", R(2)},
        {"log(x)", "ln(x)"},
        {"log10(x)", "log(x)"},
        {"ln(x)", "ln(x)"},
        {"ceil(x)", "-floor(-(x))"},
        {"atan2(a, b + 1)", "atan2(a, (b) + (" + R(1) + "))"},
        {"pow(a, 2)", "pow(a, " + R(2) + ")"},
        {"sin x^2", "pow((sin(x)), (" + R(2) + "))"},
        {"sin -a", "sin(-(a))"},
        {"e", "2.71828182845904509e+00"},
        {"pi()", "3.14159265358979312e+00"},
        {"e() * pi", "(2.71828182845904509e+00) * (3.14159265358979312e+00)"},
        {"0x1p4", "1.60000000000000000e+01"},
        {"0X.8", "5.00000000000000000e-01"},
        {".5", "5.00000000000000000e-01"},
        {"1.", R(1)},
        {"1e5", "1.00000000000000000e+05"},
        {"2.5E-1", "2.50000000000000000e-01"},
        {"1e-400", "0.00000000000000000e+00"},
        {" \t\n\ra\r", "a"},
        // A negation in the base of a power is put around the whole chain, as the evaluator does.
        {"(-a)^2", "-(pow((a), (" + R(2) + ")))"},
        {"((-a))^2", "-(pow((a), (" + R(2) + ")))"},
        {"-(-a)^2", "-(pow((-(a)), (" + R(2) + ")))"},
        {"(-a)^b^c", "-(pow((a), (pow((b), (c)))))"},
        {"(1, -a)^2", "pow((-(a)), (" + R(2) + "))"},
        {"(-a*b)^2", "pow(((-(a)) * (b)), (" + R(2) + "))"},
        {"2^(-a)^2", "pow((" + R(2) + "), (pow((-(a)), (" + R(2) + "))))"},
        {"(-a)", "-(a)"},
    };
    for (const auto& [text, expected] : cases) {
        Translation t = translate(text);
        EXPECT_TRUE(t.ok) << text << ": " << t.message;
        EXPECT_EQ(t.text, expected) << text;
    }
}

// Positions count from 1 and point at the token where parsing stopped; at the end of the text that
// is one past the last character, so "a +" reports 4. For the modulo case it is the operand after
// the operator, at 5. An incomplete exponent or hex prefix is not a number error: "1e" reads as 1
// followed by a stray e.
TEST(VerilogAExpression, SyntaxErrorsWithPositions) {
    const std::pair<const char*, const char*> cases[] = {
        {"1 % 2", "Unsupported TinyExpr syntax at position 5: modulo operator is not supported."},
        {"2 3", "Unsupported TinyExpr syntax at position 3: unexpected token '3'."},
        {"   ", "Unsupported TinyExpr syntax at position 4: unexpected token ''."},
        {"a +", "Unsupported TinyExpr syntax at position 4: unexpected token ''."},
        {"1e999", "Unsupported TinyExpr syntax at position 1: non-finite numbers are not supported."},
        {"2 * 0x1p5000", "Unsupported TinyExpr syntax at position 5: non-finite numbers are not supported."},
        {".", "Unsupported TinyExpr syntax at position 1: invalid number."},
        {"$x", "Unsupported TinyExpr syntax at position 1: unsupported character '$'."},
        {"_x", "Unsupported TinyExpr syntax at position 1: unsupported character '_'."},
        {"a\xc3\xa9", "Unsupported TinyExpr syntax at position 2: unsupported character '\xc3\xa9'."},
        {"pi(1)", "Unsupported TinyExpr syntax at position 4: expected ')'."},
        {"max(a b)", "Unsupported TinyExpr syntax at position 7: expected ','."},
        {"max a", "Unsupported TinyExpr syntax at position 5: expected '('."},
        {"(a", "Unsupported TinyExpr syntax at position 3: expected ')'."},
        {"foo + 1", "Unsupported TinyExpr syntax at position 1: unknown identifier 'foo'."},
        {"1e", "Unsupported TinyExpr syntax at position 2: unexpected token 'e'."},
        {"0xg", "Unsupported TinyExpr syntax at position 2: unexpected token 'xg'."},
        {"a)", "Unsupported TinyExpr syntax at position 2: unexpected token ')'."},
        {"*a", "Unsupported TinyExpr syntax at position 1: unexpected token '*'."},
    };
    for (const auto& [text, message] : cases) {
        Translation t = translate(text);
        EXPECT_FALSE(t.ok) << text;
        EXPECT_EQ(t.message, message) << text;
        // A failed formula must not leave a partly translated text behind.
        EXPECT_EQ(t.text, "") << text;
    }
    // Extreme nesting has to come back as an ordinary failure instead of exhausting the stack. The
    // message is left open.
    Translation deep = translate(std::string(100000, '(') + "a" + std::string(100000, ')'));
    EXPECT_FALSE(deep.ok);
}

// A condition holds when its value is above 0.0. and(u, 2) gives 2 if u holds and u itself
// otherwise, while or(a, b) gives a if a holds and b otherwise, so the result is one of the
// operands and not 0 or 1. The shared builder makes the numbering continue over the three calls.
TEST(VerilogAExpression, ConditionalsBecomeSelectedVariables) {
    VerilogABuilder builder;
    EXPECT_EQ(translate("if(u, 1, 2)", &builder).text, "gain_condition");
    EXPECT_EQ(translate("and(u, 2)", &builder).text, "gain_condition_2");
    EXPECT_EQ(translate("or(a, b) + 1", &builder).text, "(gain_condition_3) + (" + R(1) + ")");
    EXPECT_EQ(builder.declarations,
              (std::vector<std::string>{"real gain_condition", "real gain_condition_2", "real gain_condition_3"}));
    EXPECT_EQ(builder.statements,
              (std::vector<std::string>{
                  "if ((V(a)) > 0.0) gain_condition = (" + R(1) + "); else gain_condition = (" + R(2) + ")",
                  "if ((V(a)) > 0.0) gain_condition_2 = (" + R(2) + "); else gain_condition_2 = (V(a))",
                  "if ((a) > 0.0) gain_condition_3 = (a); else gain_condition_3 = (b)"}));
    VerilogABuilder array("channel", "channels");
    EXPECT_EQ(translate("if(u, 1, 2)", &array).text, "gain_condition[channel]");
}

// Later entries may use earlier ones, whose text is inserted in parentheses, as v and k are in w.
// An entry with empty text stands for its constant.
TEST(VerilogAExpression, EntriesParametersAndFailures) {
    Expression source({"u"});
    // This entry has the same name as the parameter, and the parameter wins: v below refers to
    // V(a), not to 5.
    source.append_entry("u", "5", 0.0);
    source.append_entry("v", "u * 2", 0.0);
    source.append_entry("k", "", 2.5);
    source.append_entry("w", "v + k", 0.0);
    VerilogABuilder builder;
    ErrorHandler error;
    std::vector<VerilogASignal> outputs;
    ASSERT_TRUE(expression(builder, source, {{"V(a)", ""}}, "p", outputs, error)) << error.message;
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_EQ(outputs[0].real, R(5));
    EXPECT_EQ(outputs[1].real, "(V(a)) * (" + R(2) + ")");
    EXPECT_EQ(outputs[2].real, R(2.5));
    EXPECT_EQ(outputs[3].real, "((V(a)) * (" + R(2) + ")) + (" + R(2.5) + ")");
    EXPECT_EQ(outputs[3].imag, "");

    // A mismatch between parameters and inputs is caught before the outputs are touched, so the
    // earlier content survives.
    std::vector<VerilogASignal> kept{{"kept", ""}};
    ErrorHandler mismatch;
    Expression two({"u", "v"});
    two.append_entry("y", "u", 0.0);
    EXPECT_FALSE(expression(builder, two, {{"V(a)", ""}}, "p", kept, mismatch));
    EXPECT_EQ(mismatch.message, "Expression parameters do not match the inputs.");
    EXPECT_EQ(kept.size(), 1u);

    // Translation stops at the modulo in the second entry, and the third is never reached. Only
    // the first output remains, replacing the four from the earlier call, and the variable
    // declared for its condition is not rolled back.
    Expression failing({"u"});
    failing.append_entry("y", "if(u, 1, 2)", 0.0);
    failing.append_entry("z", "u % 2", 0.0);
    failing.append_entry("w", "3", 0.0);
    VerilogABuilder partial;
    ErrorHandler failure;
    EXPECT_FALSE(expression(partial, failing, {{"V(a)", ""}}, "p", outputs, failure));
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_EQ(partial.declarations, (std::vector<std::string>{"real p_condition"}));

    // An entry without text still has its constant checked when rendered. The outputs end up empty
    // although they held one signal before, because they are cleared and the failing entry adds
    // none.
    Expression constant(std::vector<std::string>{});
    constant.append_entry("k", "", NAN);
    ErrorHandler nan_error;
    EXPECT_FALSE(expression(partial, constant, {}, "p", outputs, nan_error));
    EXPECT_EQ(nan_error.message, "Cannot emit non-finite numeric value nan.");
    EXPECT_TRUE(outputs.empty());
}

}  // namespace test_verilog_a_expression
