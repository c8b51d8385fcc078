/*
 * Checks the small formula language by value, by error position and by the shape of the compiled
 * tree. evaluate_expression_text handles a text in one call, while compile_expression builds a
 * tree that reads its symbols through pointers and has to be freed. Position 0 means success; on
 * failure the value is NaN or the tree is null. The last test covers the nesting and depth limits
 * that keep hostile or huge texts from exhausting the stack.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "core/expression_language.h"

namespace test_expression_language {

using namespace velt;

namespace {

struct ValueCase {
    const char* text;
    double value;
};

// Powers group from the right: 2^3^2 is 2^9 = 512. A minus on the base is lifted over the power
// even out of parentheses, so (-2)^2 is -4 while (0-2)^2 is 4; in an exponent it binds tighter, so
// 2^-3^2 is 2^9. A function without parentheses also binds tighter than a power, making sin 1^2
// the square of sin(1). The condition of if holds when it is above zero, and a comma inside a
// one-argument call yields its last value.
const ValueCase value_cases[] = {
    {"2+3*4", 14},
    {"(2+3)*4", 20},
    {"7%3", 1},
    {"-7%3", -1},
    {"1/0", std::numeric_limits<double>::infinity()},
    {"2^3^2", 512},
    {"-2^2", -4},
    {"(-2)^2", -4},
    {"(0-2)^2", 4},
    {"2^-2", 0.25},
    {"2^-3^2", 512},
    {"--2^2", 4},
    {"+2", 2},
    {"pi", 3.141592653589793},
    {"pi()", 3.141592653589793},
    {"e", 2.718281828459045},
    {"log(e)", 1},
    {"ln(e)", 1},
    {"log10(1000)", 3},
    {"if(0, 1, 2)", 2},
    {"if(-1, 1, 2)", 2},
    {"if(0.5, 1, 2)", 1},
    {"and(3, 4)", 4},
    {"and(0, 4)", 0},
    {"or(0, 4)", 4},
    {"or(3, 4)", 3},
    {"1, 2", 2},
    {"sin(1, 2)", std::sin(2.0)},
    {"sin 0", 0},
    {"sin -1", std::sin(-1.0)},
    {"sin 1^2", std::sin(1.0) * std::sin(1.0)},
    {"1e3", 1000},
    {"1.5e-3", 0.0015},
    {".5", 0.5},
    {"0x10", 16},
    {"1\t+\n2\r", 3},
    {"max(1, 2)", 2},
    {"min(1, 2)", 1},
    {"atan2(1, 0)", std::atan2(1.0, 0.0)},
    {"pow(2, 10)", 1024},
    {"abs(-3) + floor(2.5) + ceil(2.5)", 8},
    {"sqrt(16) + exp(0) + cosh(0) + sinh(0) + tanh(0)", 6},
    {"acos(1) + asin(0) + atan(0) + cos(0) + tan(0)", 1},
    {"1e999", std::numeric_limits<double>::infinity()},
};

// The position counts characters up to the end of the offending token, not its start: "foo" gives
// 3, and the second comma in "max(1,2,3)" gives 8. An empty text gives 1, since 0 means success.
struct ErrorCase {
    std::string text;
    int position;
};

const ErrorCase error_cases[] = {
    {"", 1},       {"   ", 3},      {"1+", 2},           {"1 2", 3},   {"(1", 2},
    {"1)", 2},     {"foo", 3},      {"PI", 2},           {"2pi", 3},   {"1e", 2},
    {"max(1)", 6}, {"max(1,2,3)", 8}, {"pi(1)", 4},      {"1+.", 2},   {"1 +\f2", 4},
    {"_a", 1},     {"1 + \xc3\xa9", 5}, {"max 1, 2", 5}, {"sin", 3},   {"(", 1},
};

}  // namespace

TEST(ExpressionLanguage, ValuesOfTexts) {
    for (const ValueCase& c : value_cases) {
        // Starting from a value that is neither 0 nor a valid position shows that success really
        // writes 0.
        int position = -2;
        double value = evaluate_expression_text(c.text, &position);
        EXPECT_EQ(position, 0) << c.text;
        // Infinity is compared exactly because EXPECT_DOUBLE_EQ allows a few units in the last
        // place and would accept the largest finite double.
        if (std::isinf(c.value))
            EXPECT_EQ(value, c.value) << c.text;
        else
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
}

TEST(ExpressionLanguage, ErrorPositions) {
    for (const ErrorCase& c : error_cases) {
        int position = 0;
        double value = evaluate_expression_text(c.text.c_str(), &position);
        EXPECT_TRUE(std::isnan(value)) << c.text;
        EXPECT_EQ(position, c.position) << "text: " << c.text;
    }
}

TEST(ExpressionLanguage, NumbersIgnoreTheProcessLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string behind the returned pointer.
    std::string saved = previous ? previous : "C";
    bool changed = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    int position = -1;
    EXPECT_DOUBLE_EQ(evaluate_expression_text("1.5 + 0.25", &position), 1.75);
    EXPECT_EQ(position, 0);
    // The locale belongs to the whole process, so it is restored before the skip, which returns
    // from the test.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!changed) GTEST_SKIP() << "no comma-decimal locale installed";
}

TEST(ExpressionLanguage, SymbolsAreReadAtEachEvaluation) {
    double x = 3, y = 4;
    ExpressionSymbol symbols[] = {{"x", &x}, {"y", &y}};
    int position = -1;
    ExpressionNode* tree = compile_expression("sqrt(x^2 + y^2)", symbols, 2, &position);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(position, 0);
    EXPECT_DOUBLE_EQ(evaluate_expression_tree(tree), 5);
    // Changing x alters the next result from 5 to 4 without compiling again, so x and y must live
    // as long as the tree is evaluated.
    x = 0;
    EXPECT_DOUBLE_EQ(evaluate_expression_tree(tree), 4);
    free_expression_tree(tree);
}

TEST(ExpressionLanguage, NegatedVariableIsLiftedOverPowers) {
    double x = 3;
    ExpressionSymbol symbols[] = {{"x", &x}};
    ExpressionNode* tree = compile_expression("-x^2", symbols, 1, nullptr);
    ASSERT_NE(tree, nullptr);
    // The variable prevents folding, so the sign is applied by the tree itself: -(3^2) = -9, not
    // (-3)^2 = 9.
    EXPECT_DOUBLE_EQ(evaluate_expression_tree(tree), -9);
    free_expression_tree(tree);
}

TEST(ExpressionLanguage, SymbolsHideBuiltins) {
    double value = 7;
    ExpressionSymbol pi_symbol[] = {{"pi", &value}};
    ExpressionNode* tree = compile_expression("pi", pi_symbol, 1, nullptr);
    ASSERT_NE(tree, nullptr);
    // The node kind shows that the symbol was found before the builtin constant, which would have
    // produced a Constant node.
    EXPECT_EQ(tree->kind, ExpressionNode::Variable);
    EXPECT_DOUBLE_EQ(evaluate_expression_tree(tree), 7);
    free_expression_tree(tree);

    ExpressionSymbol sin_symbol[] = {{"sin", &value}};
    int position = 0;
    EXPECT_EQ(compile_expression("sin(1)", sin_symbol, 1, &position), nullptr);
    // As a plain variable sin cannot be called, so the parenthesis at position 4 is the offending
    // token.
    EXPECT_EQ(position, 4);
}

TEST(ExpressionLanguage, FirstMatchingSymbolWins) {
    double first = 1, second = 2;
    ExpressionSymbol symbols[] = {{"a", &first}, {"a", &second}};
    ExpressionNode* tree = compile_expression("a", symbols, 2, nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_DOUBLE_EQ(evaluate_expression_tree(tree), 1);
    free_expression_tree(tree);
}

TEST(ExpressionLanguage, ConstantTextsFoldToOneNode) {
    ExpressionNode* tree = compile_expression("sin(pi/2) * 2 + max(1, 3)^2", nullptr, 0, nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->kind, ExpressionNode::Constant);
    // sin(pi/2) * 2 is 2 and max(1, 3)^2 is 9, so the whole text folds to 11 while compiling.
    EXPECT_DOUBLE_EQ(tree->value, 11);
    free_expression_tree(tree);
}

TEST(ExpressionLanguage, NoShortCircuit) {
    double x = 1;
    ExpressionSymbol symbols[] = {{"x", &x}};
    // NaN in the branch not chosen must not reach the result; it shows once x = 0 selects it.
    ExpressionNode* tree = compile_expression("if(x, 1, 0/0)", symbols, 1, nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_DOUBLE_EQ(evaluate_expression_tree(tree), 1);
    x = 0;
    EXPECT_TRUE(std::isnan(evaluate_expression_tree(tree)));
    free_expression_tree(tree);
}

TEST(ExpressionLanguage, AbsentTreeEvaluatesToNan) {
    EXPECT_TRUE(std::isnan(evaluate_expression_tree(nullptr)));
    free_expression_tree(nullptr);
}

TEST(ExpressionLanguage, DeepNestingIsAnErrorAtTheBound) {
    // Parentheses: the first '(' beyond the bound is the offending token.
    std::string nested(100000, '(');
    nested += "1";
    int position = 0;
    EXPECT_EQ(compile_expression(nested.c_str(), nullptr, 0, &position), nullptr);
    // Each parenthesis is one character, so the position equals the nesting level that was
    // refused.
    EXPECT_EQ(position, max_expression_nesting + 1);

    // Chains of unary functions nest the same way.
    std::string functions;
    for (int i = 0; i < 20000; ++i) functions += "sin ";
    functions += "1";
    EXPECT_EQ(compile_expression(functions.c_str(), nullptr, 0, &position), nullptr);
    EXPECT_GT(position, 0);
    EXPECT_LT(position, static_cast<int>(functions.size()));

    // Long operator chains build tall trees without recursion in the parser.
    for (const char* op : {"+", "^", ","}) {
        std::string chain = "1";
        for (int i = 0; i < 100000; ++i) chain += std::string(op) + "1";
        EXPECT_EQ(compile_expression(chain.c_str(), nullptr, 0, &position), nullptr) << op;
        // Each further link adds two characters and one tree level, so this lower bound shows that
        // the parser reached the depth limit instead of giving up early.
        EXPECT_GT(position, 2 * (max_expression_depth - 2)) << op;
        EXPECT_LT(position, static_cast<int>(chain.size())) << op;
    }

    // Within the bounds everything compiles.
    std::string fine(200, '(');
    fine += "1" + std::string(200, ')');
    EXPECT_DOUBLE_EQ(evaluate_expression_text(fine.c_str(), &position), 1);
    std::string sum = "1";
    // 900 additions to the first 1 give 901 and a tall tree that still lies within the depth
    // limit.
    for (int i = 0; i < 900; ++i) sum += "+1";
    EXPECT_DOUBLE_EQ(evaluate_expression_text(sum.c_str(), &position), 901);
}

}  // namespace test_expression_language
