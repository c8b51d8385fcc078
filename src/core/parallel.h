#pragma once
// Work shared by a few threads: the cores this process may use, one piece of work run on
// several threads at once, and items worked on by a pool of threads and taken back in order.
#include <sched.h>

#include <algorithm>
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
// back front first, each once its work has returned. What waits (queued or worked and not yet
// taken) is bounded by a weight the caller gives each item: `next` waits for the front item while
// the weight waiting exceeds the bound. An exception thrown by `work` is kept with its item and
// thrown by the `next` that would have given that item back, so the first failure in item order
// is the one raised, at its item, whatever order the workers met them in.
//
// Where the system refuses a worker thread, those started share the items; where it refuses them
// all, `add` works each item on the calling thread, so the results are the same either way.
template <class Item>
class OrderedWorkers {
  public:
    using Work = std::function<void(Item&)>;
    // How a worker thread is started; replaceable so that a refusal can be shown.
    using StartThread = std::function<std::thread(std::function<void()>)>;

    OrderedWorkers(size_t workers, uint64_t waiting_bound, Work work,
                   const StartThread& start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); })
        : work_(std::move(work)), waiting_bound_(waiting_bound) {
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

    // The worker threads that started (0: every item is worked on in `add`).
    size_t threads() const { return threads_.size(); }

    // Queues `item`, weighing `weight` while it waits.
    void add(Item item, uint64_t weight) {
        auto entry = std::make_unique<Entry>(std::move(item), weight);
        if (threads_.empty()) {
            perform(*entry);
            entry->done = true;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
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
            waiting_ -= entry->weight;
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

  private:
    struct Entry {
        Entry(Item&& value, uint64_t w) : item(std::move(value)), weight(w) {}
        Item item;
        uint64_t weight;
        std::exception_ptr failure;
        bool done = false;
    };

    void perform(Entry& entry) {
        try {
            work_(entry.item);
        } catch (...) {
            entry.failure = std::current_exception();
        }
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
            entry.done = true;
            changed_.notify_all();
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

    Work work_;
    const uint64_t waiting_bound_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Entry>> entries_;
    size_t next_ = 0;  // the first entry no worker has taken, counted from the front
    uint64_t waiting_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velt
