#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace test_parallel {

using Workers = velt::OrderedWorkers<int>;

// Starts at most `allowed` threads, then refuses as the system does when it runs out.
Workers::StartThread refusing_after(size_t allowed) {
    auto started = std::make_shared<size_t>(0);
    return [started, allowed](std::function<void()> body) {
        if ((*started)++ >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
}

struct OrderCase {
    size_t workers;
    size_t allowed;  // threads the system lets start
};

// Items come back in the order they were added whatever order the workers finish them in (later
// items finish first here), with as many threads as the system let start, or none.
TEST(OrderedWorkers, ResultsComeBackInOrder) {
    for (const OrderCase c : {OrderCase{4, 4}, OrderCase{4, 1}, OrderCase{3, 0}, OrderCase{0, 0}}) {
        constexpr int count = 40;
        Workers workers(c.workers, 1000, [](int& item) {
            std::this_thread::sleep_for(std::chrono::microseconds(40 * (count - item % 8)));
            item = item * item;
        }, refusing_after(c.allowed));
        EXPECT_EQ(workers.threads(), std::min(c.workers, c.allowed));
        std::vector<int> taken;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            workers.add(i, 1);
            while (workers.next(value, false)) taken.push_back(value);
        }
        while (workers.next(value, true)) taken.push_back(value);
        ASSERT_EQ(taken.size(), size_t(count)) << c.workers << " workers, " << c.allowed << " allowed";
        for (int i = 0; i < count; ++i) EXPECT_EQ(taken[i], i * i);
        EXPECT_TRUE(workers.empty());
    }
}

// Below the bound `next` leaves an unfinished front item waiting; above it, it waits for it.
TEST(OrderedWorkers, WaitsOnlyAboveTheBound) {
    std::atomic<bool> open{false};
    Workers workers(2, 10, [&](int& item) {
        if (item == 0)
            while (!open) std::this_thread::yield();
    });
    ASSERT_EQ(workers.threads(), 2u);
    int value = -1;
    workers.add(0, 6);
    workers.add(1, 4);  // 10 waiting: at the bound, not above
    EXPECT_FALSE(workers.next(value, false));
    workers.add(2, 1);
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        opened = true;
        open = true;
    });
    ASSERT_TRUE(workers.next(value, false));
    EXPECT_TRUE(opened);
    EXPECT_EQ(value, 0);
    opener.join();
    // 5 waiting: the rest come back as they are done, all of them when asked.
    std::vector<int> rest;
    while (workers.next(value, true)) rest.push_back(value);
    EXPECT_EQ(rest, (std::vector<int>{1, 2}));
}

// The exception of the first failing item in item order is raised at that item, after the items
// before it, even when a later item failed first.
TEST(OrderedWorkers, FirstFailureInItemOrderIsRaisedAtItsItem) {
    for (size_t threads : {size_t(4), size_t(0)}) {
        Workers workers(threads, 1000, [](int& item) {
            if (item == 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw std::runtime_error("item 2");
            }
            if (item == 3) throw std::runtime_error("item 3");
        });
        for (int i = 0; i < 6; ++i) workers.add(i, 1);
        std::vector<int> taken;
        int value = 0;
        std::string failure;
        try {
            while (workers.next(value, true)) taken.push_back(value);
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        EXPECT_EQ(taken, (std::vector<int>{0, 1})) << threads;
        EXPECT_EQ(failure, "item 2") << threads;
        // Taking on goes past the failed item to the next.
        EXPECT_THROW(workers.next(value, true), std::runtime_error);
        ASSERT_TRUE(workers.next(value, true));
        EXPECT_EQ(value, 4);
    }
}

// With the weight held until worked, `add` waits while what the workers have not given back
// exceeds the bound; a worker gives its item's weight back bit by bit, and the rest when it
// returns. Items worked wait to be taken at the end, in order.
TEST(OrderedWorkers, WeightGivenBackAsWorkedBoundsTheAdding) {
    using Releasing = velt::OrderedWorkers<int>;
    std::atomic<int> gate{0};  // item 0 gives back 5 of its 8 once the gate reaches 1, returns at 2
    Releasing workers(1, 10, Releasing::WeightHeld::until_worked, [&](int& item, Releasing::Held& held) {
        if (item == 0) {
            while (gate < 1) std::this_thread::yield();
            held.release(5);
            while (gate < 2) std::this_thread::yield();
        }
        item += 100;
    });
    ASSERT_EQ(workers.threads(), 1u);
    workers.add(0, 8);
    workers.add(1, 2);  // 10 held: at the bound, not above
    workers.add(2, 3);  // 13 held, items 1 and 2 waiting behind item 0
    std::atomic<bool> added{false};
    std::thread adder([&] {
        workers.add(3, 1);  // waits until item 0 gives back 5 of its 8
        added = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(added);
    gate = 1;
    // Item 0 is still being worked on: only what it gave back lets the adding go on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!added && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(added);
    gate = 2;
    adder.join();
    workers.finish();
    std::vector<int> taken;
    int value = 0;
    while (workers.next(value, false)) taken.push_back(value);
    EXPECT_EQ(taken, (std::vector<int>{100, 101, 102, 103}));
    // After the finish an item is worked as it is added.
    workers.add(4, 50);
    ASSERT_TRUE(workers.next(value, false));
    EXPECT_EQ(value, 104);
}

// With every thread refused, each item is worked in `add`, whatever it gives back (more than it
// holds counts as all of it), and the adding never waits.
TEST(OrderedWorkers, WeightGivenBackAsWorkedWithoutThreads) {
    using Releasing = velt::OrderedWorkers<int>;
    Releasing workers(3, 4, Releasing::WeightHeld::until_worked, [](int& item, Releasing::Held& held) {
        held.release(uint64_t(item) * 3);
        item = -item;
    }, refusing_after(0));
    ASSERT_EQ(workers.threads(), 0u);
    for (int i = 0; i < 6; ++i) workers.add(i, 10);
    std::vector<int> taken;
    int value = 0;
    while (workers.next(value, false)) taken.push_back(value);
    EXPECT_EQ(taken, (std::vector<int>{0, -1, -2, -3, -4, -5}));
}

// A cancel drops the items no worker has started; the one being worked on still comes back, and
// items added later are worked as usual. Without threads every item is worked when added, so
// nothing is dropped.
TEST(OrderedWorkers, CancelSkipsTheItemsNotStarted) {
    for (const size_t allowed : {size_t(1), size_t(0)}) {
        std::atomic<bool> started{false}, open{false};
        std::atomic<int> worked{0};
        Workers workers(1, 1000, [&](int& item) {
            if (item == 0) {
                started = true;
                while (!open) std::this_thread::yield();
            }
            ++worked;
        }, refusing_after(allowed));
        if (allowed == 0) open = true;
        for (int i = 0; i < 5; ++i) workers.add(i, 1);
        while (allowed != 0 && !started) std::this_thread::yield();
        workers.cancel();
        open = true;
        workers.add(7, 1);
        std::vector<int> taken;
        int value = 0;
        while (workers.next(value, true)) taken.push_back(value);
        const std::vector<int> expected = allowed != 0 ? std::vector<int>{0, 7} : std::vector<int>{0, 1, 2, 3, 4, 7};
        EXPECT_EQ(taken, expected) << allowed;
        EXPECT_EQ(worked, int(expected.size())) << allowed;
    }
}

// Calls running at once share the usable cores out among them, each keeping at least one, and a
// call that ends gives its share back.
TEST(CoresForCall, UsableCoresSharedAmongRunningCalls) {
    const size_t cores = velt::usable_cores();
    EXPECT_EQ(velt::cores_for_call(), cores);
    {
        std::vector<std::unique_ptr<velt::RunningCall>> calls;
        for (size_t count = 1; count <= cores + 2; ++count) {
            calls.push_back(std::make_unique<velt::RunningCall>());
            EXPECT_EQ(velt::cores_for_call(), std::max<size_t>(cores / count, 1)) << count;
        }
    }
    EXPECT_EQ(velt::cores_for_call(), cores);
}

}  // namespace test_parallel
