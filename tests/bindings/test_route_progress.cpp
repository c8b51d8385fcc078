/*
 * Checks three results that the Python layer derives from routing: progress lines on standard
 * output, a statistics dictionary and the length of an S bend in integer units. The progress tests
 * send hand-made reports to a callback while the stdout descriptor points at a temporary file,
 * then compare the exact text. The callback keeps its start time, last print and column widths
 * between calls, so these tests depend on real waiting and on the order of reports. The other
 * tests call plain functions and compare numbers, including some at the edge of the 64-bit range.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>

#include "python/routing/route_section_factories.h"
#include "python_helpers.h"

namespace test_route_progress {

using testing_support::take_error;

namespace {

// Standard output of the calls in `run`, read back from a temporary file.
template <class Run>
std::string captured_output(Run run) {
    // Text already buffered must go out first, or it would end up in the temporary file.
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    const int saved = dup(fileno(stdout));
    dup2(fileno(file), fileno(stdout));
    run();
    // The flush comes before the descriptor is restored, since text still in the buffer would
    // otherwise reach the real output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::string text;
    std::rewind(file);
    // An int holds EOF apart from the byte 0xFF, which a char could confuse with it.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += char(c);
    std::fclose(file);
    return text;
}

void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

velt::BatchRouterProgress progress(int32_t round, int32_t done, int32_t total, int32_t remaining, bool final) {
    return velt::BatchRouterProgress{round, done, total, remaining, final};
}

}  // namespace

TEST(RouteProgress, NothingInTheFirstSecond) {
    const std::string out = captured_output([] {
        auto sink = kelvara::route_progress_callback();
        sink(progress(1, 1, 3, 2, false));
        // Even a final report stays silent when no line has been printed before it.
        sink(progress(1, 3, 3, 0, true));
    });
    EXPECT_EQ(out, "");
}

TEST(RouteProgress, WidthsNeverShrinkAndCountsAreClamped) {
    const std::string out = captured_output([] {
        auto sink = kelvara::route_progress_callback();
        // Just past the silent first second, counted from the creation of the callback.
        wait_ms(1010);
        sink(progress(1, 6, 5, -2, false));   // printed: done clamped to the total, remaining to 0
        sink(progress(1, 5, 5, 0, false));    // within 500 ms: skipped
        wait_ms(510);
        sink(progress(2, 3, 10, 7, false));   // widths grow to 2
        wait_ms(510);
        sink(progress(3, 1, 4, 3, false));    // and stay 2
        sink(progress(3, 4, 4, 0, true));     // the final report always follows a printed line
    });
    // The last character of a line changes with each printed report, and the final line has a
    // space there and a newline. Total 10 widens the columns to two, so the later 1 of 4 prints as
    // " 1/ 4".
    EXPECT_EQ(out,
              "\rRouting: round 1, 5/5 nets (0 remaining) \\"
              "\rRouting: round 2,  3/10 nets ( 7 remaining) |"
              "\rRouting: round 3,  1/ 4 nets ( 3 remaining) /"
              "\rRouting: round 3,  4/ 4 nets ( 0 remaining)  \n");
}

TEST(RouteStatistics, KeysSumsAndNetKeys) {
    velt::BatchRouterResult result;
    result.total_nets = 1;
    velt::OpticalRouterResult net;
    // This key is above the signed range and would read as -16 if it were converted as a signed
    // number.
    net.net_key = 0xFFFFFFFFFFFFFFF0ULL;
    net.success = true;
    net.candidate_counts = {1, 2, 3, 4, 5, 6};
    net.accepted_counts = {1, 0, 1, 0, 1, 0};
    net.blocking_nets = {0x8000000000000000ULL};
    result.routes.push_back(net);
    kelvara::PyRef stats(kelvara::router_statistics(result));
    ASSERT_TRUE(stats) << take_error();
    kelvara::PyRef keys(PyDict_Keys(stats.get()));
    EXPECT_EQ(PyList_Size(keys.get()), 12);
    // Dictionary and list lookups give borrowed references, which hold while stats is alive.
    PyObject* routes = PyDict_GetItemString(stats.get(), "routes");
    ASSERT_TRUE(routes && PyList_Size(routes) == 1);
    PyObject* entry = PyList_GetItem(routes, 0);
    EXPECT_EQ(PyDict_Size(entry), 34);
    EXPECT_EQ(PyLong_AsUnsignedLongLong(PyDict_GetItemString(entry, "net_key")), 0xFFFFFFFFFFFFFFF0ULL);
    // The six counts are summed: 1+2+3+4+5+6 = 21 candidates, of which 1+0+1+0+1+0 = 3 were
    // accepted.
    EXPECT_EQ(PyLong_AsLongLong(PyDict_GetItemString(entry, "candidates_generated")), 21);
    EXPECT_EQ(PyLong_AsLongLong(PyDict_GetItemString(entry, "candidates_accepted")), 3);
    PyObject* blocking = PyDict_GetItemString(entry, "blocking_nets");
    EXPECT_EQ(PyLong_AsUnsignedLongLong(PyList_GetItem(blocking, 0)), 0x8000000000000000ULL);
}

TEST(RouteSectionLength, RouterSBendLength) {
    // Radius 10, grid 0.001: offset 5 needs ceil(sqrt(35 * 5) / 0.001) * 0.001 = 13.229.
    EXPECT_EQ(kelvara::router_s_bend_length(500000, 1000000, 100), 1322900);
    EXPECT_EQ(kelvara::router_s_bend_length(-500000, 1000000, 100), 1322900);
    // From an offset of twice the radius onwards the length stays at twice the radius: offsets 20
    // and 30 both give 20.
    EXPECT_EQ(kelvara::router_s_bend_length(2000000, 1000000, 100), 2000000);
    EXPECT_EQ(kelvara::router_s_bend_length(3000000, 1000000, 100), 2000000);
    // A radius whose diameter passes the 64-bit range: the length stays positive and exact.
    EXPECT_EQ(kelvara::router_s_bend_length(500000, 6000000000000000000, 100), 3464101615200);
    // The offset's magnitude is 2^63, twice the radius 2^62. A length of 2^63 is one past the
    // largest value, so the result is held at the maximum.
    EXPECT_EQ(kelvara::router_s_bend_length(std::numeric_limits<int64_t>::min(), 4611686018427387904, 100),
              std::numeric_limits<int64_t>::max());
}

}  // namespace test_route_progress
