/*
 * Turns a text such as 2 * x + 1 into a tree of constants, variable slots and calls, and computes
 * its value. The parser looks one token ahead and descends through list, expr, term, factor and
 * base, from the loosest binding to the tightest. Once the whole text is parsed, calls on
 * constants are folded into their values. The evaluator then walks what is left and reads the
 * slots afresh on each run. Null stands for failure throughout the parser, and the first failure
 * fixes the reported position.
 */
#include "core/expression_language.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "base/text_format.h"

namespace velt {

namespace {

double op_add(double a, double b) { return a + b; }
double op_subtract(double a, double b) { return a - b; }
double op_multiply(double a, double b) { return a * b; }
double op_divide(double a, double b) { return a / b; }
// The result keeps the sign of the left operand: -7 % 3 gives -1, not 2.
double op_remainder(double a, double b) { return std::fmod(a, b); }
double op_power(double a, double b) { return std::pow(a, b); }
// A comma outside a function's argument list yields its right side, so 1, 2, 3 evaluates to 3.
double op_sequence(double, double b) { return b; }
double op_negate(double a) { return -a; }

double f_abs(double a) { return std::fabs(a); }
double f_acos(double a) { return std::acos(a); }
// Truth means greater than zero, and the result is one of the operands rather than 0 or 1: and(2,
// 5) is 5, and(-1, 5) is -1, and or(0, 5) is 5.
double f_and(double a, double b) { return a > 0 ? b : a; }
double f_asin(double a) { return std::asin(a); }
double f_atan(double a) { return std::atan(a); }
double f_atan2(double a, double b) { return std::atan2(a, b); }
double f_ceil(double a) { return std::ceil(a); }
double f_cos(double a) { return std::cos(a); }
double f_cosh(double a) { return std::cosh(a); }
double f_e() { return 2.718281828459045; }
double f_exp(double a) { return std::exp(a); }
double f_floor(double a) { return std::floor(a); }
// Zero, negative and NaN conditions all select c, because none of them compares greater than zero.
double f_if(double a, double b, double c) { return a > 0 ? b : c; }
// Serves both ln and log in the table, so log is the natural logarithm and base 10 needs log10.
double f_ln(double a) { return std::log(a); }
double f_log10(double a) { return std::log10(a); }
// When exactly one argument is NaN, fmax and fmin return the other one.
double f_max(double a, double b) { return std::fmax(a, b); }
double f_min(double a, double b) { return std::fmin(a, b); }
double f_or(double a, double b) { return a > 0 ? a : b; }
double f_pi() { return 3.141592653589793; }
double f_sin(double a) { return std::sin(a); }
double f_sinh(double a) { return std::sinh(a); }
double f_sqrt(double a) { return std::sqrt(a); }
double f_tan(double a) { return std::tan(a); }
double f_tanh(double a) { return std::tanh(a); }

// The arity must match the real signature of the function, since evaluate_call chooses the call
// type from the arity alone.
struct Builtin {
    const char* name;
    uint8_t arity;
    ExpressionFunction function;
};

template <class F>
ExpressionFunction erase(F f) {
    // A function pointer may be stored under another function type, but it must be cast back to
    // its own type before it is called. evaluate_call does that.
    return reinterpret_cast<ExpressionFunction>(f);
}

// Sorted by name for bisection.
const Builtin builtins[] = {
    {"abs", 1, erase(f_abs)},     {"acos", 1, erase(f_acos)},   {"and", 2, erase(f_and)},
    {"asin", 1, erase(f_asin)},   {"atan", 1, erase(f_atan)},   {"atan2", 2, erase(f_atan2)},
    {"ceil", 1, erase(f_ceil)},   {"cos", 1, erase(f_cos)},     {"cosh", 1, erase(f_cosh)},
    {"e", 0, erase(f_e)},         {"exp", 1, erase(f_exp)},     {"floor", 1, erase(f_floor)},
    {"if", 3, erase(f_if)},       {"ln", 1, erase(f_ln)},       {"log", 1, erase(f_ln)},
    {"log10", 1, erase(f_log10)}, {"max", 2, erase(f_max)},     {"min", 2, erase(f_min)},
    {"or", 2, erase(f_or)},       {"pi", 0, erase(f_pi)},       {"pow", 2, erase(op_power)},
    {"sin", 1, erase(f_sin)},     {"sinh", 1, erase(f_sinh)},   {"sqrt", 1, erase(f_sqrt)},
    {"tan", 1, erase(f_tan)},     {"tanh", 1, erase(f_tanh)},
};

const Builtin* find_builtin(std::string_view name) {
    const Builtin* first = std::begin(builtins);
    const Builtin* last = std::end(builtins);
    // lower_bound returns the first name that is not smaller, which need not be a match: "lo"
    // lands on "log", so equality is tested afterwards.
    const Builtin* found = std::lower_bound(
        first, last, name, [](const Builtin& b, std::string_view n) { return std::string_view(b.name) < n; });
    if (found != last && std::string_view(found->name) == name) return found;
    return nullptr;
}

// Numbers read the same in every process locale.
locale_t c_locale() {
    // Created on first use and kept from then on, so reading a number does not build a locale each
    // time.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

enum class TokenKind { End, Number, Variable, Builtin, Operator, Open, Close, Separator, Error };

// Only the field that belongs to the kind has a meaning: op for Operator, value for Number, slot
// for Variable, builtin for Builtin. The others hold their defaults, because next resets the whole
// token.
struct Token {
    TokenKind kind = TokenKind::End;
    char op = 0;
    double value = 0;
    const double* slot = nullptr;
    const Builtin* builtin = nullptr;
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct OutOfMemory {};

// Each rule starts with its first token already in token_ and, on success, leaves there the first
// token it did not use. position_ is therefore just past the lookahead token. The text and the
// symbol table are borrowed and must outlive the parser.
class Parser {
  public:
    Parser(const char* text, const ExpressionSymbol* symbols, size_t count)
        : text_(text), length_(std::strlen(text)), symbols_(symbols), count_(count) {}

    ExpressionNode* parse() {
        next();
        ExpressionNode* root = list();
        // A complete expression must reach the end of the text. In "2 3" the rules stop happily
        // after the 2, and this test rejects the 3.
        if (root && token_.kind != TokenKind::End) {
            free_expression_tree(root);
            root = fail();
        }
        return root;
    }

    // Running out of memory takes precedence over any position. An empty text fails with position
    // 0, which is reported as 1 because 0 means success to callers of compile_expression.
    int error_position() const {
        if (out_of_memory_) return -1;
        return error_position_ == 0 ? 1 : error_position_;
    }

  private:
    const char* text_;
    size_t length_;
    const ExpressionSymbol* symbols_;
    size_t count_;
    size_t position_ = 0;
    Token token_;
    int nesting_ = 0;
    bool failed_ = false;
    bool out_of_memory_ = false;
    int error_position_ = 0;

    ExpressionNode* fail() {
        // Only the first failure is recorded, so rules further out can call fail again without
        // moving the reported position.
        if (!failed_) {
            failed_ = true;
            error_position_ = static_cast<int>(std::min<size_t>(position_, 0x7FFFFFFF));
        }
        return nullptr;
    }

    void next() {
        while (position_ < length_) {
            char c = text_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++position_;
        }
        token_ = Token{};
        if (position_ >= length_) {
            token_.kind = TokenKind::End;
            return;
        }
        const char* start = text_ + position_;
        char c = *start;
        if (is_digit(c) || c == '.') {
            char* end = nullptr;
            token_.kind = TokenKind::Number;
            // Accepts what strtod accepts, such as 1e3 or 0x1F. A name straight after a number
            // becomes a token of its own, so 2x is a syntax error and not a product. For a lone
            // "." nothing is consumed, the same token comes up again, and the parse fails on it.
            token_.value = strtod_l(start, &end, c_locale());
            position_ += static_cast<size_t>(end - start);
            return;
        }
        if (is_letter(c)) {
            size_t end = position_ + 1;
            while (end < length_ && (is_letter(text_[end]) || is_digit(text_[end]) || text_[end] == '_')) ++end;
            std::string_view name(start, end - position_);
            position_ = end;
            // Symbols are searched before builtins, so a parameter named e hides the constant. The
            // scan goes from the front, so the earlier of two equal names wins.
            for (size_t i = 0; i < count_; ++i) {
                const char* symbol = symbols_[i].name;
                if (symbol && std::string_view(symbol) == name) {
                    token_.kind = TokenKind::Variable;
                    token_.slot = symbols_[i].slot;
                    return;
                }
            }
            if (const Builtin* builtin = find_builtin(name)) {
                token_.kind = TokenKind::Builtin;
                token_.builtin = builtin;
                return;
            }
            // An unknown name does not fail here. It becomes a token that no rule accepts, so the
            // failure is recorded by the rule that meets it, just past the name.
            token_.kind = TokenKind::Error;
            return;
        }
        ++position_;
        switch (c) {
            case '+': case '-': case '*': case '/': case '^': case '%':
                token_.kind = TokenKind::Operator;
                token_.op = c;
                return;
            case '(': token_.kind = TokenKind::Open; return;
            case ')': token_.kind = TokenKind::Close; return;
            case ',': token_.kind = TokenKind::Separator; return;
            default: token_.kind = TokenKind::Error; return;
        }
    }

    // The default b of 0 means there is no second operator to test.
    bool is_operator(char a, char b = 0) const {
        return token_.kind == TokenKind::Operator && (token_.op == a || (b && token_.op == b));
    }

    ExpressionNode* new_node() {
        ExpressionNode* node = new (std::nothrow) ExpressionNode();
        if (!node) {
            out_of_memory_ = true;
            fail();
        }
        return node;
    }

    // A leaf of `kind` for the current token, its operand set by `fill`; the token is consumed.
    template <class Fill>
    ExpressionNode* leaf(ExpressionNode::Kind kind, Fill fill) {
        ExpressionNode* node = new_node();
        if (!node) return nullptr;
        node->kind = kind;
        // The operand must be taken before next runs, because fill reads token_ and next
        // overwrites it.
        fill(*node);
        next();
        return node;
    }

    // A call node over `arity` arguments; the arguments stay the caller's on failure.
    ExpressionNode* call(ExpressionFunction function, uint8_t arity, ExpressionNode* const* args) {
        int depth = 0;
        for (uint8_t i = 0; i < arity; ++i) depth = std::max<int>(depth, args[i]->depth);
        // A leaf has depth 1 and each operator of a chain adds one, so a sum of 1000 numbers just
        // reaches the bound and one more term fails. The bound also keeps the depth within the 16
        // bits of the node field.
        if (depth + 1 > max_expression_depth) return fail();
        ExpressionNode* node = new_node();
        if (!node) return nullptr;
        node->kind = ExpressionNode::Call;
        node->pure = true;
        node->arity = arity;
        node->depth = static_cast<uint16_t>(depth + 1);
        node->function = function;
        for (uint8_t i = 0; i < arity; ++i) node->children[i] = args[i];
        return node;
    }

    // Takes ownership of both operands: they end up in the new node or are freed here, so callers
    // must not touch them after a failure.
    ExpressionNode* binary(ExpressionFunction function, ExpressionNode* left, ExpressionNode* right) {
        ExpressionNode* args[2] = {left, right};
        ExpressionNode* node = call(function, 2, args);
        if (!node) {
            free_expression_tree(left);
            free_expression_tree(right);
        }
        return node;
    }

    // A left-associative chain of operands: `function_of` gives the function of the operator at
    // hand, or null where the chain ends.
    template <class FunctionOf>
    ExpressionNode* left_chain(ExpressionNode* (Parser::*operand)(), FunctionOf function_of) {
        ExpressionNode* node = (this->*operand)();
        ExpressionFunction function = nullptr;
        // The result so far becomes the left operand of the next operator, so 8 - 3 - 2 is (8 - 3)
        // - 2 = 3. If binary fails, node is null and already released, which ends the loop.
        while (node && (function = function_of()) != nullptr) {
            next();
            ExpressionNode* right = (this->*operand)();
            if (!right) {
                free_expression_tree(node);
                return nullptr;
            }
            node = binary(function, node, right);
        }
        return node;
    }

    ExpressionNode* list() {
        return left_chain(&Parser::expr, [this]() -> ExpressionFunction {
            return token_.kind == TokenKind::Separator ? erase(op_sequence) : nullptr;
        });
    }

    ExpressionNode* expr() {
        return left_chain(&Parser::term, [this]() -> ExpressionFunction {
            if (!is_operator('+', '-')) return nullptr;
            return token_.op == '+' ? erase(op_add) : erase(op_subtract);
        });
    }

    // The three operators share one level and group from the left: 7 % 4 * 2 is 3 * 2 = 6.
    ExpressionNode* term() {
        return left_chain(&Parser::factor, [this]() -> ExpressionFunction {
            if (!is_operator('*', '/') && !is_operator('%')) return nullptr;
            return token_.op == '*' ? erase(op_multiply) : token_.op == '/' ? erase(op_divide) : erase(op_remainder);
        });
    }

    // Recognises a negation by its function pointer. This works because folding waits until the
    // parse is over; folded earlier, -2 would be a plain constant and -2^2 would come out as 4.
    static bool is_negation(const ExpressionNode* node) {
        return node->kind == ExpressionNode::Call && node->pure && node->arity == 1 &&
               node->function == erase(op_negate);
    }

    // A signed base followed by a right-associative chain of powers; a leading negation is
    // lifted over the whole chain.
    ExpressionNode* factor() {
        ExpressionNode* first = signed_base();
        if (!first) return nullptr;
        bool negated = is_negation(first);
        if (negated) {
            ExpressionNode* operand = first->children[0];
            // The child is detached first, since freeing the negation node would otherwise free
            // the operand with it. The sign is put back after the powers are built, so -2^2 is
            // -(2^2) = -4.
            first->children[0] = nullptr;
            free_expression_tree(first);
            first = operand;
        }
        std::vector<ExpressionNode*> chain;
        auto release_chain = [&] {
            for (ExpressionNode* node : chain) free_expression_tree(node);
            chain.clear();
        };
        try {
            chain.push_back(first);
            int height = first->depth;
            while (is_operator('^')) {
                next();
                ExpressionNode* exponent = signed_base();
                if (!exponent) {
                    release_chain();
                    return nullptr;
                }
                chain.push_back(exponent);
                // In a^b^c the operand b lies under two power nodes, and the chain holds two
                // entries once b is pushed, so the chain length is added to the operand's own
                // depth. For the last operand this is one too many. Testing here stops a long
                // chain while it is still being read.
                height = std::max<int>(height, static_cast<int>(chain.size()) + exponent->depth);
                if (height + 1 > max_expression_depth) {
                    release_chain();
                    return fail();
                }
            }
        } catch (const std::bad_alloc&) {
            release_chain();
            out_of_memory_ = true;
            return fail();
        }
        ExpressionNode* node = chain.back();
        chain.pop_back();
        while (!chain.empty()) {
            ExpressionNode* base = chain.back();
            chain.pop_back();
            // Works from the right end, so 2^3^2 is 2^(3^2) = 512. The two operands have left the
            // chain by now and binary frees them on failure, so release_chain covers only the
            // rest.
            node = binary(erase(op_power), base, node);
            if (!node) {
                release_chain();
                return nullptr;
            }
        }
        if (negated) node = negate(node);
        return node;
    }

    ExpressionNode* negate(ExpressionNode* operand) {
        ExpressionNode* node = call(erase(op_negate), 1, &operand);
        if (!node) free_expression_tree(operand);
        return node;
    }

    ExpressionNode* signed_base() {
        bool negative = false;
        while (is_operator('+', '-')) {
            // Signs are counted in a loop, not by recursion, so a long run of them uses no extra
            // stack and adds at most one node: --3 is 3 and -+3 is -3.
            if (token_.op == '-') negative = !negative;
            next();
        }
        ExpressionNode* node = base();
        if (node && negative) node = negate(node);
        return node;
    }

    struct NestingGuard {
        int& nesting;
        explicit NestingGuard(int& n) : nesting(n) { ++nesting; }
        ~NestingGuard() { --nesting; }
    };

    ExpressionNode* base() {
        NestingGuard guard(nesting_);
        // Each parenthesis or function argument runs base one level deeper. A number inside 255
        // pairs of parentheses sits at level 256 and passes; one more pair fails.
        if (nesting_ > max_expression_nesting) return fail();
        switch (token_.kind) {
            case TokenKind::Number:
                return leaf(ExpressionNode::Constant, [&](ExpressionNode& node) { node.value = token_.value; });
            case TokenKind::Variable:
                return leaf(ExpressionNode::Variable, [&](ExpressionNode& node) { node.slot = token_.slot; });
            case TokenKind::Builtin: return builtin_call();
            case TokenKind::Open: {
                next();
                ExpressionNode* node = list();
                if (!node) return nullptr;
                if (token_.kind != TokenKind::Close) {
                    free_expression_tree(node);
                    return fail();
                }
                next();
                return node;
            }
            default: return fail();
        }
    }

    ExpressionNode* builtin_call() {
        const Builtin* builtin = token_.builtin;
        next();
        if (builtin->arity == 0) {
            // A function without arguments may be written with or without parentheses: pi and pi()
            // give the same node.
            if (token_.kind == TokenKind::Open) {
                next();
                if (token_.kind != TokenKind::Close) return fail();
                next();
            }
            return call(builtin->function, 0, nullptr);
        }
        if (builtin->arity == 1) {
            // A single argument is only a signed base, so it needs no parentheses and ends before
            // any operator: sqrt 16^2 is (sqrt 16)^2 = 16, while sqrt(16^2) is 256.
            ExpressionNode* argument = signed_base();
            if (!argument) return nullptr;
            ExpressionNode* node = call(builtin->function, 1, &argument);
            if (!node) free_expression_tree(argument);
            return node;
        }
        ExpressionNode* args[max_expression_arity] = {};
        uint8_t parsed = 0;
        // Frees the arguments parsed so far. They belong to this method until call succeeds,
        // because call leaves them alone when it fails.
        auto abandon = [&]() -> ExpressionNode* {
            for (uint8_t i = 0; i < parsed; ++i) free_expression_tree(args[i]);
            return nullptr;
        };
        if (token_.kind != TokenKind::Open) return fail();
        next();
        for (uint8_t i = 0; i < builtin->arity; ++i) {
            if (i > 0) {
                if (token_.kind != TokenKind::Separator) {
                    fail();
                    return abandon();
                }
                next();
            }
            // Arguments are read with expr rather than list, which would swallow the commas
            // between them as the sequence operator.
            ExpressionNode* argument = expr();
            if (!argument) return abandon();
            args[parsed++] = argument;
        }
        if (token_.kind != TokenKind::Close) {
            fail();
            return abandon();
        }
        next();
        ExpressionNode* node = call(builtin->function, builtin->arity, args);
        if (!node) return abandon();
        return node;
    }
};

// Arguments are computed before the call, with no short cut: if, and and or evaluate all of their
// arguments, including one whose value is then ignored.
double evaluate_call(const ExpressionNode* node) {
    switch (node->arity) {
        case 0: return reinterpret_cast<double (*)()>(node->function)();
        case 1: {
            double a = evaluate_expression_tree(node->children[0]);
            return reinterpret_cast<double (*)(double)>(node->function)(a);
        }
        case 2: {
            double a = evaluate_expression_tree(node->children[0]);
            double b = evaluate_expression_tree(node->children[1]);
            return reinterpret_cast<double (*)(double, double)>(node->function)(a, b);
        }
        default: {
            double a = evaluate_expression_tree(node->children[0]);
            double b = evaluate_expression_tree(node->children[1]);
            double c = evaluate_expression_tree(node->children[2]);
            return reinterpret_cast<double (*)(double, double, double)>(node->function)(a, b, c);
        }
    }
}

// Works from the leaves up: in 2 * 3 + x the product becomes 6 and the sum stays a call. x + 1 + 2
// does not shrink, since it groups as (x + 1) + 2. Calls without arguments, such as pi, count as
// constant. Depths further up are not updated; only the parser reads them.
void fold(ExpressionNode* node) {
    if (node->kind != ExpressionNode::Call) return;
    bool constant = true;
    for (uint8_t i = 0; i < node->arity; ++i) {
        fold(node->children[i]);
        constant = constant && node->children[i]->kind == ExpressionNode::Constant;
    }
    if (!node->pure || !constant) return;
    // The value has to be computed before the children are freed and before it is stored, because
    // value and function share the same storage in the node.
    double value = evaluate_call(node);
    for (uint8_t i = 0; i < node->arity; ++i) {
        free_expression_tree(node->children[i]);
        node->children[i] = nullptr;
    }
    node->kind = ExpressionNode::Constant;
    node->pure = false;
    node->arity = 0;
    node->depth = 1;
    node->value = value;
}

void print_node(const ExpressionNode* node, int depth) {
    // Pads an empty string to the width of depth, which indents each level by one space.
    std::printf("%*s", depth, "");
    switch (node->kind) {
        case ExpressionNode::Constant:
            std::printf("%s\n", format_fixed6(node->value).c_str());
            break;
        case ExpressionNode::Variable:
            std::printf("bound %p\n", static_cast<const void*>(node->slot));
            break;
        default:
            std::printf("f%d", static_cast<int>(node->arity));
            for (uint8_t i = 0; i < node->arity; ++i)
                std::printf(" %p", static_cast<const void*>(node->children[i]));
            std::printf("\n");
            for (uint8_t i = 0; i < node->arity; ++i) print_node(node->children[i], depth + 1);
    }
}

}  // namespace

ExpressionNode* compile_expression(const char* text, const ExpressionSymbol* symbols, size_t count,
                                   int* error_position) {
    // A null text is treated as an empty one, which is a syntax error at position 1.
    if (!text) text = "";
    Parser parser(text, symbols, count);
    ExpressionNode* root = parser.parse();
    if (!root) {
        if (error_position) *error_position = parser.error_position();
        return nullptr;
    }
    fold(root);
    if (error_position) *error_position = 0;
    return root;
}

double evaluate_expression_tree(const ExpressionNode* tree) {
    if (!tree) return std::nan("");
    switch (tree->kind) {
        case ExpressionNode::Constant: return tree->value;
        // Reads the slot at the time of the call, so a new parameter value takes effect without
        // compiling again. The slot must still be alive.
        case ExpressionNode::Variable: return *tree->slot;
        default: return evaluate_call(tree);
    }
}

void free_expression_tree(ExpressionNode* tree) {
    if (!tree) return;
    // Only calls own children. They are freed before the node, and null children left by a
    // detached operand are skipped.
    if (tree->kind == ExpressionNode::Call)
        for (int i = tree->arity - 1; i >= 0; --i) free_expression_tree(tree->children[i]);
    delete tree;
}

double evaluate_expression_text(const char* text, int* error_position) {
    ExpressionNode* tree = compile_expression(text, nullptr, 0, error_position);
    if (!tree) return std::nan("");
    double value = evaluate_expression_tree(tree);
    free_expression_tree(tree);
    return value;
}

void print_expression_tree(const ExpressionNode* tree) {
    if (tree) print_node(tree, 0);
    std::fflush(stdout);
}

}  // namespace velt
