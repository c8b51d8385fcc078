#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/expression_language.h"

namespace velt {

struct ExpressionTreeDeleter {
    void operator()(ExpressionNode* tree) const { free_expression_tree(tree); }
};
using ExpressionTree = std::unique_ptr<ExpressionNode, ExpressionTreeDeleter>;

// A parameter or a named expression. Trees are never shared: copies start without one.
struct ExpressionEntry {
    std::string name;
    std::string text;  // empty for parameters and value-only entries
    double value = 0.0;
    ExpressionTree tree;

    ExpressionEntry() = default;
    ExpressionEntry(std::string name_, std::string text_, double value_)
        : name(std::move(name_)), text(std::move(text_)), value(value_) {}
    ExpressionEntry(ExpressionEntry&&) noexcept = default;
    ExpressionEntry& operator=(ExpressionEntry&&) noexcept = default;
};

// Named parameters followed by named expressions, each compiled against the entries before it.
// Trees point at the value fields of earlier entries, so the entry storage never moves once
// compiled: appending is refused, moves hand the storage over whole, copies recompile.
class Expression : public BaseType {
  public:
    std::vector<ExpressionEntry> entries;
    uint64_t parameter_count = 0;
    bool compiled = false;

    Expression() : BaseType(ExpressionTag) {}
    explicit Expression(const std::vector<std::string>& parameters);
    Expression(const Expression& other);
    Expression(Expression&& other) noexcept;
    Expression& operator=(const Expression&) = delete;
    Expression& operator=(Expression&&) = delete;
    ~Expression() override;

    std::shared_ptr<Expression> copy() const;

    // Ignored once compiled.
    void append_entry(std::string name, std::string text, double value);
    bool compile(ErrorHandler& error);

    // Set the parameters and recompute the named expressions in order; false (and no change)
    // when the number of values differs from the parameter count.
    bool evaluate_single(double x);
    bool evaluate(const double* values, uint64_t count);
    bool evaluate(const std::vector<double>& values) { return evaluate(values.data(), values.size()); }

    // Address of an entry's value (index taken modulo the entry count); null without entries.
    double* value_at(int64_t index);
    std::vector<double> results() const;

    std::string to_string(bool repr) const override;

    // Hands another Expression's entries, parameter count and compiled flag over to this one
    // (the entry storage moves whole, so the trees stay valid).
    void take_entries(Expression& other) noexcept;

    // Records.
    KELVARA_RECORD_ENTRY_POINTS(Expression);

  private:
    void evaluate_expressions();
};

// The record body (parameters and named expressions) shared with the path records.
void write_expression_body(ByteBuffer& out, const Expression& expression);
// Reads a record body and compiles it; a damaged body leaves the stream failed and an error on
// the handler.
Expression make_expression(KvxStream& stream, ErrorHandler& error);
void expression_entries_to_json(nlohmann::json& out, const Expression& expression);
void expression_entries_from_json(const nlohmann::json& value, Expression& expression);

}  // namespace velt
