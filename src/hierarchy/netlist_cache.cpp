// The two process-wide connectivity caches: least-recently-used maps from content keys to shared,
// immutable results. Keys are formed, values computed and evicted values released outside the
// locks; no operation holds both locks at once.
#include "hierarchy/netlist_cache.h"

#include <atomic>
#include <list>
#include <mutex>
#include <type_traits>

#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/port_summary.h"
#include "hierarchy/reference.h"

namespace velt {

namespace {

std::atomic<void (*)()> store_hook{nullptr};

template <class Value>
class ConnectivityCache {
  public:
    using Pointer = std::shared_ptr<const Value>;

    uint64_t generation() {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }

    uint64_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return index_.size();
    }

    int64_t capacity() {
        std::lock_guard<std::mutex> lock(mutex_);
        return capacity_;
    }

    // The stored value of `key`, now the most recently used; empty on a miss.
    Pointer find(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        touch(found->second);
        return found->second.value;
    }

    // Stores `value` under `key` unless the cache was cleared since `generation` was read; a
    // value stored meanwhile by another caller wins and is returned instead.
    Pointer store(std::string key, Pointer value, uint64_t generation) {
        std::vector<Node> evicted;  // released after the lock
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation_ != generation) return value;
        auto found = index_.find(key);
        if (found != index_.end()) {
            touch(found->second);
            return found->second.value;
        }
        auto inserted = index_.emplace(std::move(key), Entry{value, {}}).first;
        inserted->second.position = recency_.insert(recency_.end(), &inserted->first);
        evict(evicted);
        return value;
    }

    void set_capacity(int64_t capacity) {
        std::vector<Node> evicted;
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = capacity;
        evict(evicted);
    }

    void clear() {
        Index cleared;
        std::lock_guard<std::mutex> lock(mutex_);
        index_.swap(cleared);
        recency_.clear();
        ++generation_;
    }

  private:
    // The recency list refers to the keys held by the index, so each key is stored once.
    using Recency = std::list<const std::string*>;
    struct Entry {
        Pointer value;
        Recency::iterator position;
    };
    using Index = std::unordered_map<std::string, Entry>;
    using Node = typename Index::node_type;

    void touch(Entry& entry) { recency_.splice(recency_.end(), recency_, entry.position); }

    void evict(std::vector<Node>& evicted) {
        while (capacity_ >= 1 && index_.size() > static_cast<uint64_t>(capacity_)) {
            const std::string* oldest = recency_.front();
            recency_.pop_front();
            evicted.push_back(index_.extract(*oldest));
        }
    }

    std::mutex mutex_;
    Recency recency_;
    Index index_;
    int64_t capacity_ = 64;
    uint64_t generation_ = 0;
};

// Destroyed at process exit without taking their locks.
ConnectivityCache<ExtractionResult>& extraction_cache() {
    static auto* cache = new ConnectivityCache<ExtractionResult>();
    return *cache;
}

ConnectivityCache<PortConnectivitySummary>& port_summary_cache() {
    static auto* cache = new ConnectivityCache<PortConnectivitySummary>();
    return *cache;
}

// The cached call common to both caches: `make_key()` gives the key once the generation has been
// read, and `compute(local)` the value on a miss.
template <class Value, class MakeKey, class Compute>
std::shared_ptr<const Value> cached_call(ConnectivityCache<Value>& cache, MakeKey make_key, Compute compute,
                                         ErrorHandler& error, bool* key_incomplete) {
    const uint64_t generation = cache.generation();
    const ConnectivityKey& key = make_key();
    if (!key.cacheable) {
        if (key_incomplete) *key_incomplete = true;
    } else if (auto hit = cache.find(key.key)) {
        return hit;
    }
    ErrorHandler local;
    auto value = std::make_shared<Value>(compute(local));
    if (local.failed()) {
        error.error(local.message);
        return nullptr;
    }
    if constexpr (std::is_same_v<Value, ExtractionResult>) value->warnings = std::move(local.warnings);
    if (!key.cacheable) return value;
    if (void (*hook)() = store_hook.load()) hook();
    return cache.store(key.key, std::move(value), generation);
}

}  // namespace

std::shared_ptr<const ExtractionResult> cached_extraction(const std::shared_ptr<Component>& component,
                                                          const ConnectivityOptions& options, ErrorHandler& error,
                                                          bool warn, bool* key_incomplete) {
    ConnectivityKey key;
    auto result = cached_call(
        extraction_cache(),
        [&]() -> const ConnectivityKey& {
            key = extraction_key(*component, options);
            return key;
        },
        [&](ErrorHandler& local) { return extract_electrical_connectivity(component, options, local, false); },
        error, key_incomplete);
    if (result && warn)
        for (const std::string& warning : result->warnings) error.warning(warning);
    return result;
}

std::shared_ptr<const PortConnectivitySummary> cached_port_summary(const Component& component,
                                                                   const std::vector<Reference>& instances,
                                                                   ErrorHandler& error, bool* key_incomplete,
                                                                   const ConnectivityKey& key) {
    return cached_call(
        port_summary_cache(), [&]() -> const ConnectivityKey& { return key; },
        [&](ErrorHandler& local) { return build_port_summary(component, instances, local); }, error,
        key_incomplete);
}

std::pair<uint64_t, uint64_t> netlist_cache_sizes() {
    const uint64_t extraction = extraction_cache().size();
    return {extraction, port_summary_cache().size()};
}

void set_netlist_cache_capacity(int64_t capacity) {
    extraction_cache().set_capacity(capacity);
    port_summary_cache().set_capacity(capacity);
}

int64_t netlist_cache_capacity() { return extraction_cache().capacity(); }

void clear_netlist_caches() {
    extraction_cache().clear();
    port_summary_cache().clear();
}

void set_netlist_cache_store_hook(void (*hook)()) { store_hook.store(hook); }

}  // namespace velt
