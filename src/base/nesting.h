#pragma once
// The one bound on nesting that every walk over a hierarchy of components, a tree of solids or a
// tree of mask specifications follows, whether the walk reads, writes, copies or queries it: a
// file or a script may build any depth, but no walk recurses past this bound, so none can exhaust
// the call stack. Walks count their levels on the thread that runs them.
#include <cstdint>
#include <string>

namespace velt {

inline constexpr uint32_t max_nesting_depth = 1000;

// One level of a recursive walk, held for the duration of the level. `ok` is false when the
// level lies beyond the bound; the walk then reports `nesting_message()` and stops.
class NestingLevel {
  public:
    NestingLevel() : ok(depth() < max_nesting_depth) { ++depth(); }
    ~NestingLevel() { --depth(); }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

    const bool ok;

    // Levels entered on this thread and not yet left.
    static uint32_t& depth() {
        thread_local uint32_t levels = 0;
        return levels;
    }
};

// The error of a walk stopped at the bound; `what` names what is nested ("Hierarchy",
// "Solid", "Mask specification").
inline std::string nesting_message(const char* what) {
    std::string message(what);
    message += " nested too deeply: more than ";
    message += std::to_string(max_nesting_depth);
    message += " levels.";
    return message;
}

}  // namespace velt
