#pragma once
// The small arithmetic language of parametric values: texts are compiled once against a table
// of named double slots into a folded tree, which is then evaluated as often as needed.
#include <cstddef>
#include <cstdint>

namespace velt {

// One entry of a caller's variable table. Neither the name nor the slot is owned by the table.
struct ExpressionSymbol {
    const char* name;
    double* slot;
};

// The function of a call node, stored type-erased and called through the type of its arity:
// double() for 0, double(double) for 1, and so on.
using ExpressionFunction = void (*)();

constexpr int max_expression_arity = 3;
// Bounds that keep compiling, folding and evaluating off the end of the stack: the height of
// a compiled tree, and the nesting of parentheses and function arguments in a text. Texts
// beyond either are syntax errors at the place where the bound is reached.
constexpr int max_expression_depth = 1000;
constexpr int max_expression_nesting = 256;

// One node of a compiled tree; every node owns its children.
struct ExpressionNode {
    enum Kind : uint8_t { Constant, Variable, Call };
    Kind kind = Constant;
    bool pure = false;   // calls only: the value depends on the arguments alone (allows folding)
    uint8_t arity = 0;   // calls only
    uint16_t depth = 1;  // height of the subtree rooted here
    union {
        double value;
        const double* slot;
        ExpressionFunction function;
    };
    ExpressionNode* children[max_expression_arity] = {};

    ExpressionNode() : value(0.0) {}
};

// Compiles `text` against `count` symbols. `error_position` (optional) receives 0 on success,
// the 1-based position just past the offending token on a syntax error, or -1 when memory
// runs out. Returns the folded tree (owned by the caller) or null.
ExpressionNode* compile_expression(const char* text, const ExpressionSymbol* symbols, size_t count,
                                   int* error_position);

// Value of a tree; NaN for a null tree. Allocates nothing.
double evaluate_expression_tree(const ExpressionNode* tree);

// Frees a tree (null is ignored).
void free_expression_tree(ExpressionNode* tree);

// Compiles a text without symbols, evaluates and frees it; NaN when it does not compile.
double evaluate_expression_text(const char* text, int* error_position);

// Diagnostic dump of a tree to standard output, one node per line.
void print_expression_tree(const ExpressionNode* tree);

}  // namespace velt
