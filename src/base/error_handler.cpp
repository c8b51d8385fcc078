/*
 * Keeps the highest severity reported and one message for it: the first warning's text stands
 * until an error takes its place, and from then on `error`, `warning` and `report_at_byte` change
 * nothing, while `set_error` still overwrites.
 */
#include "base/error_handler.h"

#include <algorithm>

namespace velt {

void ErrorHandler::error(std::string text) {
    if (level >= Error) return;
    level = Error;
    message = std::move(text);
}

void ErrorHandler::set_error(std::string_view text) {
    // Set before the copy, so the failure stands even if allocating the message throws.
    level = Error;
    try {
        message.assign(text);
    } catch (...) {
        message.clear();
    }
}

void ErrorHandler::report_at_byte(uint64_t position, std::string_view context,
                                  std::string_view message) {
    if (level >= Error) return;
    std::string text(context);
    text += " at byte ";
    text += std::to_string(position);
    text += ": ";
    text += message;
    error(std::move(text));
}

void ErrorHandler::warning(std::string text) {
    if (level >= Error) return;
    if (warnings.empty()) message = text;
    if (std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
    warnings.push_back(std::move(text));
    level = Warning;
}

}  // namespace velt
