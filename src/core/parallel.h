#pragma once
// Work shared by a few threads: the cores this process may use, one piece of work run on
// several threads at once, and items worked on by a pool of threads and taken back in order.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velt {

// The cores this process may run on: its affinity where the system tells it, at least 1.
inline size_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(CPU_COUNT(&set), 1));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// The core calls running at once on their callers' threads (the Python binding counts every call
// it runs without the interpreter lock).
inline std::atomic<size_t>& calls_running() {
    static std::atomic<size_t> calls{0};
    return calls;
}

// Counts a call as running for its scope.
class RunningCall {
  public:
    RunningCall() { calls_running().fetch_add(1, std::memory_order_relaxed); }
    ~RunningCall() { calls_running().fetch_sub(1, std::memory_order_relaxed); }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;
};

// The cores one call may share out among threads of its own: the usable cores divided among the
// calls running, at least 1. Calls made from several threads at once then start fewer threads
// each, instead of more threads in all than there are cores.
inline size_t cores_for_call() {
    const size_t calls = std::max<size_t>(calls_running().load(std::memory_order_relaxed), 1);
    return std::max<size_t>(usable_cores() / calls, 1);
}

// Calls `work` on this thread and on up to `workers - 1` more at once and returns when every call
// has returned; each call takes its share of the items itself (from a shared counter). Where the
// system refuses a thread, those already running share the work. The first exception a call
// throws is thrown here once all have returned.
template <class Work>
void run_in_parallel(size_t workers, Work&& work) {
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto guarded = [&]() {
        try {
            work();
        } catch (...) {
            std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    // Room for every thread before the first starts: a failure to grow the list afterwards would
    // leave running threads behind the exception.
    threads.reserve(workers > 1 ? workers - 1 : 0);
    for (size_t t = 1; t < workers; ++t) {
        try {
            threads.emplace_back(guarded);
        } catch (const std::exception&) {
            break;
        }
    }
    guarded();
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// Items handed to worker threads in the order they come and taken back in the same order: the
// caller queues an item with `add`, a worker calls `work(item)` on it, and `next` gives the items
// back front first, each once its work has returned. What waits is bounded by a weight the caller
// gives each item, held in one of two ways:
// - until taken (the default): the weight counts until `next` gives the item back, and `next`
//   waits for the front item while the weight waiting exceeds the bound;
// - until worked: the weight counts until the work gives it back, bit by bit as it goes through
//   the `Held` it is handed, or whole when it returns; `add` waits while the weight exceeds the
//   bound, so the items worked may wait to be taken until the end (`finish`).
// An exception thrown by `work` is kept with its item and thrown by the `next` that would have
// given that item back, so the first failure in item order is the one raised, at its item,
// whatever order the workers met them in. `cancel` drops the items no worker has started.
//
// Where the system refuses a worker thread, those started share the items; where it refuses them
// all, `add` works each item on the calling thread, so the results are the same either way.
template <class Item>
class OrderedWorkers {
    struct Entry;

  public:
    enum class WeightHeld { until_taken, until_worked };

    // The weight of the item being worked on, given back through `release` as the work goes.
    class Held {
      public:
        // Gives back `weight` of what the item still holds (no more than that).
        void release(uint64_t weight) { pool_.release(entry_, weight); }

      private:
        friend class OrderedWorkers;
        Held(OrderedWorkers& pool, Entry& entry) : pool_(pool), entry_(entry) {}
        OrderedWorkers& pool_;
        Entry& entry_;
    };

    using Work = std::function<void(Item&)>;
    using ReleasingWork = std::function<void(Item&, Held&)>;
    // How a worker thread is started; replaceable so that a refusal can be shown.
    using StartThread = std::function<std::thread(std::function<void()>)>;

    static std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

    // Weight held until taken.
    OrderedWorkers(size_t workers, uint64_t waiting_bound, Work work, const StartThread& start_thread = start_std_thread)
        : OrderedWorkers(workers, waiting_bound, WeightHeld::until_taken,
                         [work = std::move(work)](Item& item, Held&) { work(item); }, start_thread) {}

    OrderedWorkers(size_t workers, uint64_t waiting_bound, WeightHeld held, ReleasingWork work,
                   const StartThread& start_thread = start_std_thread)
        : work_(std::move(work)), waiting_bound_(waiting_bound), held_(held) {
        // Room for every thread before the first starts: a failure to grow the list afterwards
        // would leave a running thread outside it.
        threads_.reserve(workers);
        for (size_t i = 0; i < workers; ++i) {
            try {
                threads_.push_back(start_thread([this] { run(); }));
            } catch (const std::exception&) {
                break;
            }
        }
    }
    ~OrderedWorkers() { stop(); }
    OrderedWorkers(const OrderedWorkers&) = delete;
    OrderedWorkers& operator=(const OrderedWorkers&) = delete;

    // The worker threads running (0: every item is worked on in `add`).
    size_t threads() const { return threads_.size(); }

    // Queues `item`, weighing `weight` while it waits; with the weight held until worked, first
    // waits while the weight not yet given back exceeds the bound.
    void add(Item item, uint64_t weight) {
        auto entry = std::make_unique<Entry>(std::move(item), weight);
        if (threads_.empty()) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                waiting_ += weight;
            }
            perform(*entry);
            std::lock_guard<std::mutex> guard(lock_);
            entries_.push_back(std::move(entry));
            ++next_;
            return;
        }
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (held_ == WeightHeld::until_worked) changed_.wait(guard, [&] { return waiting_ <= waiting_bound_; });
            waiting_ += weight;
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }

    // The front item once its work has returned, waiting for it when `all` is set or while the
    // weight waiting exceeds the bound; else false when the front item is still being worked on
    // (or nothing waits). Throws the front item's exception in its place.
    bool next(Item& out, bool all) {
        std::unique_ptr<Entry> entry;
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (entries_.empty()) return false;
            if (!entries_.front()->done) {
                if (!all && waiting_ <= waiting_bound_) return false;
                changed_.wait(guard, [&] { return entries_.front()->done; });
            }
            entry = std::move(entries_.front());
            entries_.pop_front();
            if (next_ > 0) --next_;
            waiting_ -= entry->held;
        }
        if (entry->failure) std::rethrow_exception(entry->failure);
        out = std::move(entry->item);
        return true;
    }

    // Whether no item waits to be taken.
    bool empty() {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_.empty();
    }

    // Drops the items no worker has started; those being worked on are still given back.
    void cancel() {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t k = next_; k < entries_.size(); ++k) waiting_ -= entries_[k]->held;
        entries_.erase(entries_.begin() + std::ptrdiff_t(next_), entries_.end());
    }

    // Works every item queued and stops the workers: `next` then gives each back without waiting,
    // and a later `add` works its item on the calling thread.
    void finish() { stop(); }

  private:
    struct Entry {
        Entry(Item&& value, uint64_t w) : item(std::move(value)), held(w) {}
        Item item;
        uint64_t held;  // the weight still counted as waiting
        std::exception_ptr failure;
        bool done = false;
    };

    void release(Entry& entry, uint64_t weight) {
        if (held_ != WeightHeld::until_worked) return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            weight = std::min(weight, entry.held);
            entry.held -= weight;
            waiting_ -= weight;
        }
        changed_.notify_all();
    }

    // Works the entry and marks it done, giving back what it still holds when held until worked.
    void perform(Entry& entry) {
        Held held(*this, entry);
        try {
            work_(entry.item, held);
        } catch (...) {
            entry.failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (held_ == WeightHeld::until_worked) {
                waiting_ -= entry.held;
                entry.held = 0;
            }
            entry.done = true;
        }
        changed_.notify_all();
    }

    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            changed_.wait(guard, [&] { return next_ < entries_.size() || stopping_; });
            if (next_ == entries_.size()) return;
            Entry& entry = *entries_[next_++];
            guard.unlock();
            perform(entry);
            guard.lock();
        }
    }

    // Lets the workers finish what is queued, then joins them.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    ReleasingWork work_;
    const uint64_t waiting_bound_;
    const WeightHeld held_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Entry>> entries_;
    size_t next_ = 0;  // the first entry no worker has taken, counted from the front
    uint64_t waiting_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velt
