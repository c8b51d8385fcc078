#pragma once
// Regular expressions over names (of components, ports and terminals): ECMAScript grammar,
// case-sensitive, matched against the whole name. The matcher keeps its state on the heap, so
// no name or pattern can exhaust the stack; a match too costly to finish is reported as an error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error_handler.h"

namespace velt {

class NamePattern {
  public:
    // The compiled pattern, or empty after reporting why the text is not a valid expression.
    static std::shared_ptr<const NamePattern> compile(const std::string& text, ErrorHandler& error);
    // Whether the expression is valid; the message of the failure when it is not.
    static std::optional<std::string> check(const std::string& text);

    ~NamePattern();
    const std::string& text() const { return text_; }
    // Whether the pattern matches the whole name. A match that cannot be finished reports an
    // error (first error wins) and counts as no match.
    bool full_match(const std::string& name, ErrorHandler& error) const;

  private:
    struct Compiled;
    NamePattern(std::string text, std::unique_ptr<Compiled> compiled);
    std::string text_;
    std::unique_ptr<Compiled> compiled_;
};

// One step of a port and terminal query: a compiled name pattern and the index of the match to
// take (-1: every match), or the marker that lets the rest of the query match at any depth.
struct QueryEntry {
    static constexpr int64_t marker_index = INT64_MIN;

    std::shared_ptr<const NamePattern> pattern;
    int64_t index = -1;

    bool is_marker() const { return index == marker_index; }
    static QueryEntry marker() { return {nullptr, marker_index}; }
};
using QuerySpec = std::vector<QueryEntry>;

}  // namespace velt
