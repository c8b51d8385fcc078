/*
 * Checks what the event records hold when nothing is set, and how an event sink hands its
 * collected warnings to an error handler. Warnings gather in the sink without repeats, and a flush
 * joins them into one text for the handler it is given. The sink used here ignores events, so only
 * that inherited behaviour is under test.
 */
#include <gtest/gtest.h>

#include "layout/layout_events.h"

namespace test_layout_events {

using velt::ErrorHandler;
using namespace velt::layout::detail;

namespace {

// A sink that accepts every event and keeps nothing.
struct NullSink : EventSink {
    // The tests call none of these overrides; they use add_warning and flush_warnings from the
    // base.
    bool set_units(const velt::layout::ExactRational&) override { return true; }
    uint64_t begin_cell(const std::string&) override { return 0; }
    bool polygon(uint64_t, bool, Layer, PointList&, const Repetition&,
                 std::shared_ptr<velt::Properties>, uint64_t) override { return true; }
    bool circle(uint64_t, Layer, int64_t, int64_t, uint64_t, const Repetition&,
                std::shared_ptr<velt::Properties>, uint64_t) override { return true; }
    bool path(uint64_t, Layer, PointList&, uint64_t, bool, uint32_t, int64_t, int64_t,
              const Repetition&, std::shared_ptr<velt::Properties>, uint64_t) override { return true; }
    bool text(uint64_t, Layer, PointList&, const std::string&, uint32_t, bool, const Repetition&,
              double, double, std::shared_ptr<velt::Properties>, uint64_t) override { return true; }
    bool placement(Placement&&) override { return true; }
    void cell_properties(uint64_t, std::shared_ptr<velt::Properties>&&) override {}
    void resolve_cell_names(const std::unordered_map<std::string, std::string>&) override {}
    bool has_dependency_cycle() const override { return false; }
};

}  // namespace

TEST(LayoutEvents, RecordDefaults) {
    Repetition r;
    // With both counts at 1 an untouched repetition stands for a single copy, and divisors of 1
    // leave the steps as they are.
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.count_a, 1u);
    EXPECT_EQ(r.count_b, 1u);
    EXPECT_EQ(r.divisor_a, 1u);
    EXPECT_EQ(r.divisor_b, 1u);
    EXPECT_TRUE(r.right_angle);
    EXPECT_EQ(r.step_a, (Point{{0, 0}}));
    Placement p;
    EXPECT_EQ(p.rotation, 0.0);
    EXPECT_EQ(p.magnification, 1.0);
    EXPECT_FALSE(p.x_reflection);
    EXPECT_EQ(p.properties, nullptr);
}

TEST(LayoutEvents, WarningsAreJoinedOnce) {
    NullSink sink;
    ErrorHandler empty;
    sink.flush_warnings(empty);
    EXPECT_EQ(empty.level, 0);

    sink.add_warning("A");
    sink.add_warning("A");
    sink.add_warning("A");
    ErrorHandler one;
    sink.flush_warnings(one);
    EXPECT_EQ(one.level, 1);
    EXPECT_EQ(one.message, "A");
    EXPECT_EQ(one.warnings, std::vector<std::string>{"A"});

    sink.add_warning("B");
    // A flush does not empty the sink: this new handler receives A again along with B.
    ErrorHandler two;
    sink.flush_warnings(two);
    EXPECT_EQ(two.message, "A; B");
    // Flushing again without new warnings adds nothing; after a new one, a second text.
    sink.flush_warnings(two);
    EXPECT_EQ(two.warnings.size(), 1u);
    sink.add_warning("C");
    sink.flush_warnings(two);
    EXPECT_EQ(two.warnings, (std::vector<std::string>{"A; B", "A; B; C"}));
    // The message keeps the first text, while the list of warnings grows by the full joined text.
    EXPECT_EQ(two.message, "A; B");

    ErrorHandler failed;
    // An earlier error wins: the flush neither replaces its message nor lowers the level, and the
    // warnings are not recorded.
    failed.error("broken");
    sink.flush_warnings(failed);
    EXPECT_EQ(failed.level, 2);
    EXPECT_EQ(failed.message, "broken");
    EXPECT_TRUE(failed.warnings.empty());
}

}  // namespace test_layout_events
