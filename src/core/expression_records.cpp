/*
 * Saves and loads expressions in two forms, a binary record body and JSON. Both readers collect
 * the entries in a separate Expression and hand them to the final object with take_entries.
 * Compiling waits until the entries are complete, because trees point into the entry storage. A
 * text that does not compile is reported on the handler, but the object is still returned with its
 * entries.
 */
#include <stdexcept>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "core/expression.h"

namespace velt {

namespace {
constexpr uint8_t expression_version = 0;
// A named expression takes at least a name length, a text length and eight value bytes.
constexpr uint64_t min_entry_size = 10;

// Top-level objects of this class in a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Expression> expression_loader(ExpressionTag);
}  // namespace

void write_expression_body(ByteBuffer& out, const Expression& expression) {
    write_varint(out, expression.parameter_count);
    // Parameters are stored by name only, so their current values are lost and read back as 0.
    for (uint64_t i = 0; i < expression.parameter_count; ++i) write_string(out, expression.entries[i].name);
    write_varint(out, expression.entries.size() - expression.parameter_count);
    for (size_t i = expression.parameter_count; i < expression.entries.size(); ++i) {
        const ExpressionEntry& entry = expression.entries[i];
        write_string(out, entry.name);
        write_string(out, entry.text);
        write_double(out, entry.value);
    }
}

void Expression::write_kvx(KvxStream& stream, ByteBuffer& out,
                           const std::shared_ptr<Expression>& expression, ErrorHandler& error) {
    stream.write_base(out, *expression, expression_version, error);
    write_expression_body(out, *expression);
}

Expression make_expression(KvxStream& stream, ErrorHandler& error) {
    std::vector<std::string> names;
    uint64_t parameters = stream.read_varint();
    // The count comes from the stream, so it has to pass check_count before it sizes a
    // reservation.
    if (!stream.check_count(parameters, 1, error)) return Expression();
    names.reserve(parameters);
    for (uint64_t i = 0; i < parameters && !stream.input.failed(); ++i) names.push_back(stream.read_string());
    Expression expression(names);
    uint64_t count = stream.read_varint();
    if (!stream.input.failed()) {
        if (!stream.check_count(count, min_entry_size, error)) return Expression();
        expression.entries.reserve(expression.entries.size() + count);
    }
    for (uint64_t i = 0; i < count && !stream.input.failed(); ++i) {
        std::string name = stream.read_string();
        std::string text = stream.read_string();
        double value = stream.read_double();
        expression.append_entry(std::move(name), std::move(text), value);
    }
    // Tested before compiling, so a body that was cut short is never compiled in part.
    if (stream.truncated(error)) return Expression();
    expression.compile(error);
    return expression;
}

std::shared_ptr<Expression> Expression::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto expression = std::make_shared<Expression>();
    if (!stream.read_base(ExpressionTag, expression_version, expression->properties, error)) return nullptr;
    Expression body = make_expression(stream, error);
    // A damaged body and a valid empty one both come back as an Expression without entries; the
    // state of the stream tells them apart.
    if (stream.input.failed()) return nullptr;
    // Swaps only entries, parameter count and compiled flag, so the properties read above stay in
    // place.
    expression->take_entries(body);
    return expression;
}

void expression_entries_to_json(nlohmann::json& out, const Expression& expression) {
    nlohmann::json parameters = nlohmann::json::array();
    for (uint64_t i = 0; i < expression.parameter_count; ++i) parameters.push_back(expression.entries[i].name);
    nlohmann::json expressions = nlohmann::json::array();
    for (size_t i = expression.parameter_count; i < expression.entries.size(); ++i) {
        const ExpressionEntry& entry = expression.entries[i];
        // A text is written without its computed value, so it reads back as 0 until it is
        // evaluated. The binary body stores both.
        if (entry.text.empty())
            expressions.push_back({{"name", entry.name}, {"variant", "float64"}, {"value", entry.value}});
        else
            expressions.push_back({{"name", entry.name}, {"variant", "str"}, {"value", entry.text}});
    }
    out = nlohmann::json{{"parameters", std::move(parameters)}, {"expressions", std::move(expressions)}};
}

nlohmann::json Expression::to_json(const Expression& expression, Store&, ErrorHandler&) {
    nlohmann::json out;
    // This call replaces the whole of out, so the keys below must be added after it.
    expression_entries_to_json(out, expression);
    out["type"] = static_cast<int>(ExpressionTag);
    out["type_version"] = "0.0";
    out["properties"] = Properties::to_json(expression.properties);
    return out;
}

void expression_entries_from_json(const nlohmann::json& value, Expression& expression) {
    // Filled separately because a missing key, a wrong type or an unknown variant throws. The
    // caller's expression is then left as it was, since the swap comes last.
    Expression temporary(value.at("parameters").get<std::vector<std::string>>());
    for (const nlohmann::json& item : value.at("expressions")) {
        std::string name = item.at("name").get<std::string>();
        std::string variant = item.at("variant").get<std::string>();
        const nlohmann::json& content = item.at("value");
        if (variant == "str")
            temporary.append_entry(std::move(name), content.get<std::string>(), 0.0);
        else if (variant == "float64")
            temporary.append_entry(std::move(name), std::string(), json_to_double(content));
        else
            throw std::runtime_error("Invalid expression variant: " + variant);
    }
    expression.take_entries(temporary);
}

std::shared_ptr<Expression> Expression::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    if (!expect_json_type(value, ExpressionTag, error)) return nullptr;
    auto expression = std::make_shared<Expression>();
    expression_entries_from_json(value, *expression);
    // The swapped-in entries are not compiled yet, so this step is needed before evaluation can
    // compute the texts.
    expression->compile(error);
    read_json_properties(value, expression->properties, error);
    return expression;
}

}  // namespace velt
