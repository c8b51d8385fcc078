/*
 * Feeds sequences of warnings and errors to a fresh ErrorHandler and compares its final state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error_handler.h"

namespace test_error_handler {

namespace {

// Each case is a sequence of reports: "w:TEXT" for a warning, "e:TEXT" for an error.
struct Case {
    std::vector<std::string> reports;
    int level;
    std::string message;
    std::vector<std::string> warnings;
};

TEST(ErrorHandler, RecordingRules) {
    // Level 0 is no report, 1 warnings, 2 an error. The first warning supplies the message until
    // the first error replaces it; later errors change nothing. Repeated warnings are stored once,
    // and those arriving after an error are dropped.
    const Case cases[] = {
        {{}, 0, "", {}},
        {{"w:A", "w:B", "w:A"}, 1, "A", {"A", "B"}},
        {{"e:X", "e:Y"}, 2, "X", {}},
        {{"w:A", "e:X", "w:B"}, 2, "X", {"A"}},
        {{"e:X", "w:A"}, 2, "X", {}},
        {{"w:", "w:"}, 1, "", {""}},
        {{"w:A", "e:X", "e:Y"}, 2, "X", {"A"}},
    };
    for (const Case& c : cases) {
        velt::ErrorHandler handler;
        for (const std::string& report : c.reports) {
            if (report[0] == 'w')
                handler.warning(report.substr(2));
            else
                handler.error(report.substr(2));
        }
        EXPECT_EQ(handler.level, c.level);
        EXPECT_EQ(handler.message, c.message);
        EXPECT_EQ(handler.warnings, c.warnings);
    }
}

}  // namespace

}  // namespace test_error_handler
