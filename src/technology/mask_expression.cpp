/*
 * Turns the text of a mask into a tree of nodes and the tree into a mask. The parsing rules call
 * one another from the loosest operator to the tightest, and a parenthesized group leads back to
 * the loosest. They share the text and one cursor, and a rule that fails rewinds so that its
 * caller can try another reading. Tree depth is checked before a node is put on top of others,
 * which bounds the recursion when the tree is built into a mask or destroyed.
 */
#include "technology/mask_expression.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/units.h"
#include "geometry/vector.h"
#include "technology/technology.h"

namespace velt {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// User units to database units, halves away from zero (the parser admits only values that fit).
int64_t database_value(double user) { return std::llround(to_database(user)); }

// The "C" locale, made once, so that numbers never depend on the process locale.
locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

DilationExpression::DilationExpression(std::unique_ptr<MaskExpression> child_, double dilation_)
    : child(std::move(child_)), dilation(dilation_) {
    // Read from the member, since the parameter has been moved from and is null by now. The child
    // itself must not be null.
    depth = child->depth + 1;
}

TranslationExpression::TranslationExpression(std::unique_ptr<MaskExpression> child_, double x_, double y_)
    : child(std::move(child_)), x(x_), y(y_) {
    depth = child->depth + 1;
}

OperationExpression::OperationExpression(int32_t operation_, std::unique_ptr<MaskExpression> left_,
                                         std::unique_ptr<MaskExpression> right_)
    : operation(operation_), left(std::move(left_)), right(std::move(right_)) {
    depth = std::max(left->depth, right->depth) + 1;
}

MaskSpec BoundsExpression::build_mask_spec() const { return MaskSpec(); }

MaskSpec LayerExpression::build_mask_spec() const { return MaskSpec(layer); }

MaskSpec DilationExpression::build_mask_spec() const {
    // The child's own dilation is kept by dilated_mask, which adds the two amounts or nests them
    // when one grows and the other shrinks.
    return dilated_mask(child->build_mask_spec(), database_value(dilation));
}

// Offsets add up through nested groups: a child moved by (1, 2) and then by (3, 4) ends up moved
// by (4, 6).
MaskSpec TranslationExpression::build_mask_spec() const {
    MaskSpec mask = child->build_mask_spec();
    mask.translation[0] = wrapping_add(mask.translation[0], database_value(x));
    mask.translation[1] = wrapping_add(mask.translation[1], database_value(y));
    return mask;
}

// Builds both sides first, then flattens them into operand lists, so that a chain of equal
// operators gives one wide mask and not a deep one.
MaskSpec OperationExpression::build_mask_spec() const {
    MaskSpec a = left->build_mask_spec();
    MaskSpec b = right->build_mask_spec();
    std::vector<MaskSpec> first, second;
    switch (operation) {
        case MaskUnion:
            // Both sides go into one list: in "(1,0)+(2,0)+(3,0)" the left side is already a union
            // of two, and its members are joined by the third.
            std::move(a).append_union_operands(first);
            std::move(b).append_union_operands(first);
            return MaskSpec(std::move(first), {}, MaskUnion, 0, 0, 0);
        case MaskDifference:
            // A chain of differences keeps one first list and gathers what it removes.
            if (a.operation == MaskDifference && a.dilation == 0 && a.translation[0] == 0 && a.translation[1] == 0) {
                // "(1,0)-(2,0)-(3,0)" arrives as {1}-{2} and leaves as {1}-{2,3}. The list is not
                // normalized again, so a repeated member may stay in it; comparison and hash count
                // distinct members only.
                std::move(b).append_union_operands(a.operands1);
                return a;
            }
            // A left side that is dilated, moved or not a difference has to stay whole as the
            // first operand.
            [[fallthrough]];
        case MaskIntersection:
        case MaskXor:
            std::move(a).append_union_operands(first);
            std::move(b).append_union_operands(second);
            return MaskSpec(std::move(first), std::move(second), static_cast<uint32_t>(operation), 0, 0, 0);
        default:
            return MaskSpec();
    }
}

void MaskSpec::parse(MaskExpressionParser& parser, const std::string& text, const Technology* technology) {
    parser.parse(text, technology);
}

// Resets the state left by an earlier text, so one parser can be used again. Cutting at the first
// NUL also lets match_char treat '\0' as the end of the text.
void MaskExpressionParser::parse(const std::string& expression, const Technology* technology_) {
    // The text ends at its first NUL, as a C string does.
    text = expression.substr(0, expression.find('\0'));
    cursor = 0;
    technology = technology_;
    root.reset();
    error = ErrorHandler();
    nesting_ = 0;
    // Empty or blank text stands for the bounds.
    if (match_char('\0')) {
        root = std::make_unique<BoundsExpression>();
        return;
    }
    root = parse_xor();
    // Text left over after a complete mask is a failure too. For "(1,0) +" the sum rewinds to just
    // after the pair, this match skips the blank, and the reported position is 7, that of the
    // plus.
    if (!root || !match_char('\0') || error.failed()) {
        root.reset();
        error.error("Failed parsing expression <" + text + "> at position " + std::to_string(cursor + 1) + ".");
    }
}

void MaskExpressionParser::skip_whitespace() {
    while (cursor < text.size() && is_space(text[cursor])) ++cursor;
}

// Skips blanks even when the character does not match, so callers that try alternatives save the
// cursor first. '\0' matches at the end of the text and consumes nothing.
bool MaskExpressionParser::match_char(char c) {
    skip_whitespace();
    if (c == '\0') return cursor == text.size();
    if (cursor < text.size() && text[cursor] == c) {
        ++cursor;
        return true;
    }
    return false;
}

// Gives -1 when no digit comes first. The cursor is not restored when a number is refused;
// parse_layer_pair does that.
int64_t MaskExpressionParser::parse_unsigned() {
    skip_whitespace();
    if (cursor >= text.size() || text[cursor] < '0' || text[cursor] > '9') return -1;
    // Layer and datatype numbers: a value beyond 32 bits is refused (-1), never wrapped.
    uint64_t value = 0;
    bool too_large = false;
    while (cursor < text.size() && text[cursor] >= '0' && text[cursor] <= '9') {
        value = value * 10 + static_cast<uint64_t>(text[cursor++] - '0');
        // Tested after each digit, so the 64-bit sum cannot overflow however long the number is:
        // 4294967295 passes and 4294967296 does not. The loop still runs over the remaining
        // digits.
        if (value > UINT32_MAX) {
            too_large = true;
            value = 0;
        }
    }
    return too_large ? -1 : static_cast<int64_t>(value);
}

// Also takes a number in parentheses, the form in which a negative dilation is written out, as in
// "**(-1)". The value is left alone on failure.
bool MaskExpressionParser::parse_number(double& value) {
    size_t start = cursor;
    bool parenthesized = match_char('(');
    const char* begin = text.c_str() + cursor;
    char* end = nullptr;
    double number = strtod_l(begin, &end, c_locale());
    // Not a number, as far as database units go: nothing converted, not finite, or beyond the
    // 64-bit range once scaled.
    const double scaled = to_database(number);
    // The lower limit is a valid 64-bit integer and is admitted; the upper one, 2^63, is one past
    // the largest and is not. This keeps std::llround within range when the mask is built.
    bool read = end != begin && std::isfinite(number) && scaled >= -9223372036854775808.0 &&
                scaled < 9223372036854775808.0;
    if (read) {
        cursor += static_cast<size_t>(end - begin);
        if (!parenthesized || match_char(')')) {
            value = number;
            return true;
        }
    }
    cursor = start;
    return false;
}

std::unique_ptr<MaskExpression> MaskExpressionParser::parse_bounds() {
    size_t start = cursor;
    if (match_char('(') && match_char(')')) return std::make_unique<BoundsExpression>();
    cursor = start;
    return nullptr;
}

std::unique_ptr<MaskExpression> MaskExpressionParser::parse_layer_pair() {
    size_t start = cursor;
    if (match_char('(')) {
        int64_t layer = parse_unsigned();
        if (layer >= 0 && match_char(',')) {
            int64_t datatype = parse_unsigned();
            if (datatype >= 0 && match_char(')'))
                return std::make_unique<LayerExpression>(
                    Layer{static_cast<uint32_t>(layer), static_cast<uint32_t>(datatype)});
        }
    }
    cursor = start;
    return nullptr;
}

// Failing to find a quoted name sets an error besides returning null, so the whole parse fails
// even if another rule could go on.
std::unique_ptr<MaskExpression> MaskExpressionParser::parse_layer_name() {
    skip_whitespace();
    size_t start = cursor;
    if (cursor >= text.size() || (text[cursor] != '\'' && text[cursor] != '"')) return nullptr;
    const char quote = text[cursor];
    size_t end = cursor + 1;
    while (end < text.size() && text[end] != quote) end += text[end] == '\\' ? 2 : 1;
    // A backslash as the last character carries the index one past the end, hence the test for at
    // least the size.
    if (end >= text.size()) return nullptr;  // no closing quote: not a name
    // The name is looked up as it is spelled between the quotes, with its backslashes left in.
    std::string name = text.substr(start + 1, end - start - 1);
    if (!technology) {
        error.error("Technology must be provided to parse layer name '" + name + "'.");
        return nullptr;
    }
    auto found = technology->layers.find(name);
    if (found == technology->layers.end()) {
        error.error("LayerSpec name '" + name + "' not found in technology '" + technology->name + "'.");
        return nullptr;
    }
    cursor = end + 1;
    return std::make_unique<LayerExpression>(found->second->layer);
}

std::unique_ptr<MaskExpression> MaskExpressionParser::parse_group() {
    size_t start = cursor;
    if (match_char('(')) {
        // Parentheses add no node, so they count toward the nesting limit but not toward the tree
        // depth.
        std::unique_ptr<MaskExpression> inner = parse_xor();
        if (inner && match_char(')')) return inner;
    }
    cursor = start;
    return nullptr;
}

// Bounds, pairs and groups all begin with "(", so the short forms are tried first. They read at
// most two numbers before giving up, and only the group recurses.
std::unique_ptr<MaskExpression> MaskExpressionParser::parse_primary() {
    if (auto node = parse_bounds()) return node;
    if (auto node = parse_layer_pair()) return node;
    if (auto node = parse_layer_name()) return node;
    return parse_group();
}

bool MaskExpressionParser::parse_pair(double& x, double& y) {
    size_t start = cursor;
    if (match_char('(') && parse_number(x) && match_char(',') && parse_number(y) && match_char(')')) return true;
    cursor = start;
    return false;
}

// The first "*" may turn out to be an intersection, as in "(1,0)*(2,0)"; the rewind then leaves it
// for parse_product.
bool MaskExpressionParser::parse_dilation(double& value) {
    size_t start = cursor;
    if (match_char('*') && match_char('*') && parse_number(value)) return true;
    cursor = start;
    return false;
}

// A term is a primary with at most one dilation and one translation, in either order; the
// dilation ends up outermost unless it was written first. The primary is read once whatever
// the order, so the work stays linear in the nesting.
std::unique_ptr<MaskExpression> MaskExpressionParser::parse_term() {
    std::unique_ptr<MaskExpression> node = parse_primary();
    if (!node) return nullptr;
    // A new node on top adds one level, so the present node must be below the limit.
    auto too_deep = [&] { return node->depth >= max_mask_depth; };
    double d, x, y;
    size_t start = cursor;
    if (!too_deep() && parse_dilation(d)) {
        node = std::make_unique<DilationExpression>(std::move(node), d);
        size_t after = cursor;
        // A "@" without a readable pair is left unread, so the failure is reported at the "@".
        if (!too_deep() && match_char('@') && parse_pair(x, y))
            node = std::make_unique<TranslationExpression>(std::move(node), x, y);
        else
            cursor = after;
        return node;
    }
    cursor = start;
    if (!too_deep() && match_char('@') && parse_pair(x, y))
        node = std::make_unique<TranslationExpression>(std::move(node), x, y);
    else
        cursor = start;
    size_t after = cursor;
    if (!too_deep() && parse_dilation(d))
        node = std::make_unique<DilationExpression>(std::move(node), d);
    else
        cursor = after;
    return node;
}

// The complement is the bounds minus one term. It binds tighter than "*": "-(1,0)*(2,0)"
// intersects the complement of the first layer with the second.
std::unique_ptr<MaskExpression> MaskExpressionParser::parse_unary() {
    size_t start = cursor;
    if (match_char('-')) {
        std::unique_ptr<MaskExpression> term = parse_term();
        if (term && term->depth < max_mask_depth)
            return std::make_unique<OperationExpression>(MaskDifference, std::make_unique<BoundsExpression>(),
                                                         std::move(term));
        cursor = start;
        return nullptr;
    }
    return parse_term();
}

namespace {

// Joins `left` and `right` under an operation node, unless the tree would grow too deep.
bool join(std::unique_ptr<MaskExpression>& left, std::unique_ptr<MaskExpression> right, int32_t operation) {
    // On failure the left side is untouched, so the caller can rewind to before the operator and
    // return what it had.
    if (!right || std::max(left->depth, right->depth) >= max_mask_depth) return false;
    left = std::make_unique<OperationExpression>(operation, std::move(left), std::move(right));
    return true;
}

}  // namespace

std::unique_ptr<MaskExpression> MaskExpressionParser::parse_product() {
    std::unique_ptr<MaskExpression> left = parse_unary();
    if (!left) return nullptr;
    while (true) {
        size_t last = cursor;
        if (!match_char('*') || !join(left, parse_unary(), MaskIntersection)) {
            cursor = last;
            return left;
        }
    }
}

// Looks past blanks without moving the cursor.
bool MaskExpressionParser::minus_follows(size_t position) const {
    while (position < text.size() && is_space(text[position])) ++position;
    return position < text.size() && text[position] == '-';
}

// Collects products from left to right, so "a-b-c" means "(a-b)-c". An operator without a readable
// right side is rewound and ends the sum.
std::unique_ptr<MaskExpression> MaskExpressionParser::parse_sum() {
    std::unique_ptr<MaskExpression> left = parse_product();
    if (!left) return nullptr;
    while (true) {
        size_t last = cursor;
        if (match_char('+')) {
            size_t after_plus = cursor;
            if (join(left, parse_product(), MaskUnion)) continue;
            // "+" then "-" and a product: a difference. Only worth trying when two "-" follow:
            // with a single one the product after it is the term that just failed.
            cursor = after_plus;
            if (minus_follows(after_plus)) {
                match_char('-');
                if (minus_follows(cursor) && join(left, parse_product(), MaskDifference)) continue;
            }
        } else if (match_char('-')) {
            if (join(left, parse_product(), MaskDifference)) continue;
        }
        cursor = last;
        return left;
    }
}

std::unique_ptr<MaskExpression> MaskExpressionParser::parse_xor() {
    // Tested before the count goes up, so that each increment below meets its decrement; the
    // function has no return between the two.
    if (nesting_ >= max_nesting) return nullptr;
    ++nesting_;
    std::unique_ptr<MaskExpression> left = parse_sum();
    while (left) {
        size_t last = cursor;
        if (!match_char('^') || !join(left, parse_sum(), MaskXor)) {
            cursor = last;
            break;
        }
    }
    --nesting_;
    return left;
}

bool parse_mask(const std::string& expression, const Technology* technology, MaskSpec& mask, ErrorHandler& error) {
    MaskExpressionParser parser;
    MaskSpec::parse(parser, expression, technology);
    if (parser.error.failed() || !parser.root) {
        error.error(parser.error.message);
        return false;
    }
    MaskSpec built = parser.root->build_mask_spec();
    // Swapped in only after success, so a text that fails leaves the caller's mask as it was. The
    // old contents are freed with the local.
    mask.swap_contents(built);
    return true;
}

}  // namespace velt
