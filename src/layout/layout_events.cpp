/*
 * Keeps each distinct warning once, in order of first arrival; flushing joins them but does not
 * clear them, so a second flush would hand them over again.
 */
#include "layout/layout_events.h"

namespace velt::layout::detail {

void EventSink::add_warning(const std::string& text) {
    if (seen_.insert(text).second) warnings_.push_back(text);
}

void EventSink::flush_warnings(ErrorHandler& error) const {
    if (warnings_.empty() || error.level >= ErrorHandler::Error) return;
    std::string joined;
    for (size_t i = 0; i < warnings_.size(); ++i) {
        if (i > 0) joined += "; ";
        joined += warnings_[i];
    }
    error.warning(std::move(joined));
}

}  // namespace velt::layout::detail
