/*
 * Keeps an ordered list of named values, parameters first and expressions after them, and
 * recomputes the expressions when evaluate sets the parameters. Compiling turns a text into a tree
 * that points at the value fields of earlier entries, so evaluation is one forward pass with no
 * lookup by name. Entries are appended first, then compiled, then evaluated and read through
 * results or value_at.
 */
#include "core/expression.h"

#include <cstring>

#include "base/text_format.h"

namespace velt {

Expression::Expression(const std::vector<std::string>& parameters) : BaseType(ExpressionTag) {
    entries.reserve(parameters.size());
    for (const std::string& name : parameters) entries.emplace_back(name, std::string(), 0.0);
    parameter_count = parameters.size();
}

Expression::Expression(const Expression& other) : BaseType(other), parameter_count(other.parameter_count) {
    entries.reserve(other.entries.size());
    for (const ExpressionEntry& entry : other.entries) entries.emplace_back(entry.name, entry.text, entry.value);
    // The source's trees point into the source's entries, so the copy builds its own from the
    // texts. Errors are dropped: an entry that gets no tree keeps the copied value.
    ErrorHandler ignored;
    compile(ignored);
}

Expression::Expression(Expression&& other) noexcept
    : BaseType(std::move(other)),
      entries(std::move(other.entries)),
      parameter_count(other.parameter_count),
      compiled(other.compiled) {
    other.entries.clear();
    // to_string subtracts this count from the entry count in unsigned arithmetic, so a leftover
    // count over an empty list would wrap around.
    other.parameter_count = 0;
    other.compiled = false;
}

Expression::~Expression() {
    for (ExpressionEntry& entry : entries) entry.tree.reset();
}

std::shared_ptr<Expression> Expression::copy() const { return std::make_shared<Expression>(*this); }

void Expression::take_entries(Expression& other) noexcept {
    entries.swap(other.entries);
    std::swap(parameter_count, other.parameter_count);
    std::swap(compiled, other.compiled);
}

void Expression::append_entry(std::string name, std::string text, double value) {
    if (compiled) return;
    entries.emplace_back(std::move(name), std::move(text), value);
}

// An entry joins the symbol table only after its own text is compiled: with a, b = a + 1 and c = b
// * 2, c sees a and b, but b sees neither itself nor c. The first failing text ends the pass, yet
// the compiled flag stays set and appending remains blocked.
bool Expression::compile(ErrorHandler& error) {
    compiled = true;
    std::vector<ExpressionSymbol> symbols;
    symbols.reserve(entries.size());
    for (ExpressionEntry& entry : entries) {
        if (!entry.text.empty() && !entry.tree) {
            int position = 0;
            ExpressionNode* tree =
                compile_expression(entry.text.c_str(), symbols.data(), symbols.size(), &position);
            if (!tree) {
                error.error("Compilation error near position " + std::to_string(position) +
                            " in expression \"" + entry.text + "\".");
                return false;
            }
            entry.tree.reset(tree);
        }
        // A name holding a NUL byte is no identifier and must never match a shorter name.
        bool referable = std::memchr(entry.name.data(), 0, entry.name.size()) == nullptr;
        symbols.push_back(ExpressionSymbol{referable ? entry.name.c_str() : "", &entry.value});
    }
    return true;
}

void Expression::evaluate_expressions() {
    // Entry order is dependency order: with a = 3, b = a + 1 becomes 4 before c = b * 2 reads it
    // and becomes 8. Entries without a tree keep their value.
    for (size_t i = parameter_count; i < entries.size(); ++i) {
        ExpressionEntry& entry = entries[i];
        if (entry.tree) entry.value = evaluate_expression_tree(entry.tree.get());
    }
}

bool Expression::evaluate_single(double x) {
    if (parameter_count != 1) return false;
    entries[0].value = x;
    evaluate_expressions();
    return true;
}

bool Expression::evaluate(const double* values, uint64_t count) {
    if (count != parameter_count) return false;
    for (uint64_t i = 0; i < count; ++i) entries[i].value = values[i];
    evaluate_expressions();
    return true;
}

double* Expression::value_at(int64_t index) {
    if (entries.empty()) return nullptr;
    int64_t n = static_cast<int64_t>(entries.size());
    // The remainder takes the sign of the index: with 3 entries, -1 stays -1 and is then shifted
    // to 2, the last entry, while 4 gives 1.
    int64_t i = index % n;
    if (i < 0) i += n;
    return &entries[static_cast<size_t>(i)].value;
}

std::vector<double> Expression::results() const {
    std::vector<double> values;
    if (entries.size() > parameter_count) values.reserve(entries.size() - parameter_count);
    for (size_t i = parameter_count; i < entries.size(); ++i) values.push_back(entries[i].value);
    return values;
}

std::string Expression::to_string(bool repr) const {
    std::string out;
    size_t expressions = entries.size() - parameter_count;
    if (!repr) {
        for (size_t i = parameter_count; i < entries.size(); ++i) {
            const ExpressionEntry& entry = entries[i];
            if (i > parameter_count) out += '\n';
            out += entry.name;
            out += " = ";
            out += entry.text.empty() ? format_g(entry.value) : entry.text;
        }
        return out;
    }
    out = "Expression(parameter=";
    // Brackets appear from two names on: one parameter prints as x, two print as [x, y].
    if (parameter_count >= 2) out += '[';
    for (size_t i = 0; i < parameter_count; ++i) {
        if (i) out += ", ";
        out += entries[i].name;
    }
    if (parameter_count >= 2) out += ']';
    out += ", expression=";
    if (expressions >= 2) out += '[';
    for (size_t i = parameter_count; i < entries.size(); ++i) {
        const ExpressionEntry& entry = entries[i];
        if (i > parameter_count) out += ", ";
        out += "(\"" + entry.name + "\", ";
        if (entry.text.empty())
            out += format_g(entry.value) + ")";
        else
            out += "\"" + entry.text + "\")";
    }
    if (expressions >= 2) out += ']';
    out += ')';
    return out;
}

}  // namespace velt
