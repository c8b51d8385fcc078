// Translation of the parametric expression language into Verilog-A expression texts: a
// recursive-descent parser that builds text instead of values. Conditionals become variables set
// by `select`; numbers go through the one number rule.
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <functional>
#include <map>

#include "core/expression.h"
#include "core/expression_language.h"
#include "timedomain/verilog_a_blocks.h"

namespace velt {

namespace {

using SymbolTable = std::map<std::string, std::string, std::less<>>;

// Number literals read the same in every process locale, as the evaluator reads them.
locale_t classic_number_locale() {
    // The locale object is made once, on the first call, and kept for the rest of the process.
    // Without it, a process locale with a decimal comma would make strtod stop at the point and
    // read "1.5" as 1.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Comparing ASCII ranges directly keeps these tests independent of the locale and defined for
// negative char values, which isdigit and isalpha are not.
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A translated value. `negation` marks a value that is the negation of `operand`: the evaluator
// lifts such a negation out of the base of a power chain ("(-2)^2" is -4), and so does the
// translation, so that both compute the same value.
struct Translated {
    std::string text;
    bool negation = false;
    // Has meaning only while `negation` is true; `text` is then "-(" + operand + ")". A
    // parenthesised list clears the flag but leaves the old operand behind, so read the flag
    // first.
    std::string operand;
};

Translated plain_text(std::string text) {
    Translated value;
    value.text = std::move(text);
    return value;
}

// One function per precedence level, from sum through term, power and signed_primary to primary,
// with one token of lookahead in kind_ and token_. Each starts on the first token of its construct
// and leaves the token after it as the current one. Returned texts have no protecting outer
// parentheses, so code that puts one into a larger text must wrap it.
class TinyExprParser {
  public:
    TinyExprParser(std::string_view source, const SymbolTable& symbols, VerilogABuilder& builder,
                   std::string_view prefix, ErrorHandler& error)
        : source_(source), symbols_(symbols), builder_(builder), prefix_(prefix), error_(error) {}

    // The text of the whole entry (a comma list takes its last element).
    std::string translate() {
        next();
        Translated value = sum();
        while (kind_ == ',') {
            next();
            value = sum();
        }
        // Leftover input, such as the second number in "1 2", is an error. After a failure the
        // returned text is of no use, and the caller learns of it from the error handler.
        if (kind_ != 'e') report("unexpected token " + quote_text(token_));
        return value.text;
    }

  private:
    std::string_view source_;
    const SymbolTable& symbols_;
    VerilogABuilder& builder_;
    std::string_view prefix_;
    ErrorHandler& error_;
    uint64_t position_ = 0;
    uint64_t token_start_ = 0;
    // Kind of the current token: 'n' number, 'a' name, 'e' end of input or failure, otherwise the
    // operator or punctuation character itself.
    char kind_ = 'e';
    std::string token_;
    bool failed_ = false;
    int nesting_ = 0;

    // Reading past the end gives '\0', which is no digit, point, sign or exponent letter, so the
    // number scanners need no bounds checks.
    char at(uint64_t index) const { return index < source_.size() ? source_[index] : '\0'; }

    // Only the first failure is reported, at a byte position counted from 1. Setting kind_ to 'e'
    // ends the parsing loops and next() does nothing from then on, so the recursion unwinds
    // without a check after each call.
    void report(const std::string& detail) {
        if (failed_) return;
        error_.error("Unsupported TinyExpr syntax at position " + std::to_string(token_start_ + 1) + ": " + detail +
                     ".");
        failed_ = true;
        kind_ = 'e';
        token_.clear();
    }

    void expect(char c) {
        if (kind_ == c) {
            next();
            return;
        }
        report("expected " + quote_text(std::string(1, c)));
    }

    // Length of a hexadecimal floating literal at `start`, 0 when there is none.
    uint64_t hex_number_length(uint64_t start) const {
        // "0x" without a hexadecimal digit after it also gives 0; next() then takes the decimal
        // literal "0" and reads the "x" as the start of a name.
        if (at(start) != '0' || (at(start + 1) != 'x' && at(start + 1) != 'X')) return 0;
        return number_length(start, start + 2, is_hex_digit, 'p', 'P');
    }

    // Length of a decimal literal at `start`, 0 when there is none (a lone ".").
    uint64_t decimal_number_length(uint64_t start) const {
        return number_length(start, start, is_decimal_digit, 'e', 'E');
    }

    // Length of the literal at `start` whose digits begin at `mantissa`: digits with an optional
    // fraction (or a fraction alone), then an optional exponent with decimal digits; 0 when there
    // are no digits.
    uint64_t number_length(uint64_t start, uint64_t mantissa, bool (*is_digit)(char), char exponent_lower,
                           char exponent_upper) const {
        // The length counts from `start`, so it includes a "0x" prefix: "0x1.8p3" starts its
        // digits at 2, ends at 7 and has length 7.
        uint64_t end = mantissa;
        if (is_digit(at(end))) {
            while (is_digit(at(end))) ++end;
            if (at(end) == '.') {
                ++end;
                while (is_digit(at(end))) ++end;
            }
        } else if (at(end) == '.' && is_digit(at(end + 1))) {
            ++end;
            while (is_digit(at(end))) ++end;
        } else {
            return 0;
        }
        // An exponent is taken only when it has a digit. "2e" and "2e+" both have length 1, and
        // the "e" becomes the next token.
        if (at(end) == exponent_lower || at(end) == exponent_upper) {
            uint64_t exponent = end + 1;
            if (at(exponent) == '+' || at(exponent) == '-') ++exponent;
            if (is_decimal_digit(at(exponent))) {
                while (is_decimal_digit(at(exponent))) ++exponent;
                end = exponent;
            }
        }
        return end - start;
    }

    void next() {
        if (failed_) return;
        while (position_ < source_.size()) {
            char c = source_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++position_;
        }
        token_start_ = position_;
        token_.clear();
        if (position_ >= source_.size()) {
            kind_ = 'e';
            return;
        }
        const char c = source_[position_];
        if (c == '.' || is_decimal_digit(c)) {
            uint64_t length = hex_number_length(position_);
            if (length == 0) length = decimal_number_length(position_);
            if (length == 0) {
                report("invalid number");
                return;
            }
            token_.assign(source_.substr(position_, length));
            position_ += length;
            kind_ = 'n';
            return;
        }
        if (is_ascii_letter(c)) {
            uint64_t end = position_ + 1;
            while (end < source_.size() &&
                   (is_ascii_letter(source_[end]) || is_decimal_digit(source_[end]) || source_[end] == '_'))
                ++end;
            token_.assign(source_.substr(position_, end - position_));
            position_ = end;
            kind_ = 'a';
            return;
        }
        if (c != '\0' && std::string_view("+-*/%^(),").find(c) != std::string_view::npos) {
            token_.assign(1, c);
            ++position_;
            kind_ = c;
            return;
        }
        // UTF-8 continuation bytes are gathered so that the message quotes a whole character
        // instead of its first byte.
        uint64_t end = position_ + 1;
        while (end < source_.size() && static_cast<unsigned char>(source_[end]) >= 0x80 &&
               static_cast<unsigned char>(source_[end]) <= 0xBF)
            ++end;
        report("unsupported character " + quote_text(source_.substr(position_, end - position_)));
    }

    // Chains group to the left: "a-b-c" becomes "((a) - (b)) - (c)".
    Translated sum() {
        Translated left = term();
        while (kind_ == '+' || kind_ == '-') {
            const char op = kind_;
            next();
            Translated right = term();
            left = plain_text("(" + left.text + ") " + op + " (" + right.text + ")");
        }
        return left;
    }

    Translated term() {
        Translated left = power();
        while (kind_ == '*' || kind_ == '/' || kind_ == '%') {
            const char op = kind_;
            next();
            if (op == '%') report("modulo operator is not supported");
            Translated right = power();
            left = plain_text("(" + left.text + ") " + op + " (" + right.text + ")");
        }
        return left;
    }

    // A signed base and a right-associative chain of powers. A negation of the base, by its sign
    // or by its value, is put around the finished chain.
    Translated power() {
        bool negative = false;
        Translated first = signed_primary(negative);
        bool lifted = negative;
        std::vector<std::string> operands;
        // In "(-2)^2" the base arrives as a negation with operand 2, so the chain is built on 2
        // and gives "-(pow((2), (2)))". If the base also has a sign of its own, only that sign is
        // lifted and the base keeps its negated text.
        if (!negative && first.negation) {
            lifted = true;
            operands.push_back(std::move(first.operand));
        } else {
            operands.push_back(std::move(first.text));
        }
        while (kind_ == '^') {
            next();
            bool operand_negative = false;
            Translated operand = signed_primary(operand_negative);
            // The sign of an exponent stays with that one operand: "2^-3^2" becomes "pow((2),
            // (pow((-(3)), (2))))".
            operands.push_back(operand_negative ? "-(" + operand.text + ")" : std::move(operand.text));
        }
        std::string value = std::move(operands.back());
        // Folding starts at the last operand, which makes the chain right-associative. With a
        // single operand the loop does not run and the value passes through.
        for (size_t k = operands.size() - 1; k-- > 0;) value = "pow((" + operands[k] + "), (" + value + "))";
        if (!lifted) return plain_text(std::move(value));
        // The signed text must be built before `value` is moved into `operand`, where an enclosing
        // power() finds it to lift the sign again.
        std::string text = "-(" + value + ")";
        Translated negation = plain_text(std::move(text));
        negation.negation = true;
        negation.operand = std::move(value);
        return negation;
    }

    // Signs cancel in pairs, so "--x" is not negative. The sign is only reported through
    // `negative`; the caller has to apply it.
    Translated signed_primary(bool& negative) {
        negative = false;
        while (kind_ == '+' || kind_ == '-') {
            if (kind_ == '-') negative = !negative;
            next();
        }
        return primary();
    }

    // The destructor takes the count back on each return path. Every recursive cycle of the parser
    // passes through primary(), so counting there bounds the whole depth.
    struct NestingGuard {
        int& nesting;
        explicit NestingGuard(int& n) : nesting(n) { ++nesting; }
        ~NestingGuard() { --nesting; }
    };

    Translated primary() {
        // Texts nested deeper than the evaluator accepts would only exhaust the stack.
        NestingGuard guard(nesting_);
        if (nesting_ > max_expression_nesting) {
            report("expression nested too deeply");
            return {};
        }
        if (kind_ == 'n') {
            double value = strtod_l(token_.c_str(), nullptr, classic_number_locale());
            // A literal beyond the range of double, such as "1e999", is read as infinity and stops
            // here.
            if (!std::isfinite(value)) {
                report("non-finite numbers are not supported");
                return {};
            }
            std::string text = render_number(error_, value);
            next();
            return plain_text(std::move(text));
        }
        if (kind_ == 'a') return identifier();
        if (kind_ == '(') {
            next();
            Translated value = sum();
            bool list = false;
            while (kind_ == ',') {
                next();
                value = sum();
                list = true;
            }
            expect(')');
            // The evaluator's comma list is a node of its own, never a negation.
            if (list) value.negation = false;
            return value;
        }
        report("unexpected token " + quote_text(token_));
        return {};
    }

    Translated identifier() {
        const std::string name = token_;
        // Symbols come first, so a parameter or earlier entry named "pi" or "log" hides the
        // built-in one. The inserted text is plain even when it reads "-(2)": squaring such a
        // symbol gives "pow((-(2)), (2))", which is 4.
        if (auto found = symbols_.find(name); found != symbols_.end()) {
            next();
            return plain_text(found->second);
        }
        if (name == "e" || name == "pi") {
            next();
            if (kind_ == '(') {
                next();
                expect(')');
            }
            return plain_text(render_number(error_, name == "e" ? 2.718281828459045 : 3.141592653589793));
        }
        const int arity = expression_builtin_arity(name);
        if (arity < 0) {
            report("unknown identifier " + quote_text(name));
            return {};
        }
        next();
        std::vector<std::string> arguments;
        // A one-argument function needs no parentheses and binds tighter than '^': "log x^2"
        // becomes "pow((ln(x)), (2))".
        if (arity == 1) {
            bool negative = false;
            Translated argument = signed_primary(negative);
            arguments.push_back(negative ? "-(" + argument.text + ")" : std::move(argument.text));
        } else {
            expect('(');
            for (int i = 0; i < arity; ++i) {
                if (i > 0) expect(',');
                arguments.push_back(sum().text);
            }
            expect(')');
        }
        // Stopping here keeps the arguments of a failed parse away from select and the builder.
        if (failed_) return {};
        return plain_text(call(name, arguments));
    }

    std::string call(const std::string& name, const std::vector<std::string>& a) {
        const std::string condition_name = std::string(prefix_) + "_condition";
        if (name == "if") return select(builder_, "(" + a[0] + ") > 0.0", a[1], a[2], condition_name);
        // A value counts as true when it is above zero. "and" yields its second operand if the
        // first is true and otherwise the first, "or" the reverse, so the result is an operand and
        // not 0 or 1.
        if (name == "and") return select(builder_, "(" + a[0] + ") > 0.0", a[1], a[0], condition_name);
        if (name == "or") return select(builder_, "(" + a[0] + ") > 0.0", a[0], a[1], condition_name);
        if (name == "ceil") return "-floor(-(" + a[0] + "))";
        // In Verilog-A `ln` is the natural logarithm and `log` the one to base 10, so both names
        // change.
        const std::string written = name == "log" ? "ln" : name == "log10" ? "log" : name;
        return written + "(" + join_texts(a, ", ") + ")";
    }
};

}  // namespace

bool expression(VerilogABuilder& builder, const Expression& source, const std::vector<VerilogASignal>& inputs,
                std::string_view prefix, std::vector<VerilogASignal>& outputs, ErrorHandler& error) {
    const uint64_t parameters = source.parameter_count;
    if (parameters != inputs.size() || parameters > source.entries.size()) {
        error.error("Expression parameters do not match the inputs.");
        return false;
    }
    SymbolTable symbols;
    // Parameters are matched to inputs by position, and only the real text is bound. emplace keeps
    // the first entry when a name occurs twice.
    for (uint64_t i = 0; i < parameters; ++i) symbols.emplace(source.entries[i].name, inputs[i].real);
    outputs.clear();
    for (uint64_t i = parameters; i < source.entries.size(); ++i) {
        const ExpressionEntry& entry = source.entries[i];
        std::string value;
        if (!entry.text.empty()) {
            TinyExprParser parser(entry.text, symbols, builder, prefix, error);
            value = parser.translate();
        } else {
            value = render_number(error, entry.value);
        }
        // On this path `outputs` may already hold the entries before the failing one.
        if (error.failed()) return false;
        outputs.push_back(VerilogASignal{value, ""});
        // A finished entry becomes a symbol for the entries after it, inserted as text, so an
        // entry cannot refer to itself or to a later one. The output above takes its copy before
        // this move empties `value`.
        symbols.emplace(entry.name, std::move(value));
    }
    return true;
}

}  // namespace velt
