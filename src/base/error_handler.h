#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

// Collects the outcome of a core operation: the first error wins, warnings are kept once each.
struct ErrorHandler {
    enum Level : int { None = 0, Warning = 1, Error = 2 };

    int level = None;
    std::string message;
    std::vector<std::string> warnings;

    void error(std::string text);
    // An error that replaces whatever the handler held before (an empty message if the copy fails).
    void set_error(std::string_view text);
    void warning(std::string text);
    // An error positioned in a byte stream: context + " at byte " + position + ": " + message.
    void report_at_byte(uint64_t position, std::string_view context, std::string_view message);
    bool failed() const { return level == Error; }
};

}  // namespace velt
