#pragma once
// The two process-wide caches of connectivity results (electrical extraction results and port
// connectivity summaries), and the content keys that find their entries: bytes that encode the
// identity and the connectivity-relevant contents of a whole hierarchy.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace velt {

class Component;
class Reference;
struct ConnectivityOptions;
struct ExtractionResult;
struct PortConnectivitySummary;

// A content key; when `cacheable` is false the key could not be formed and its bytes mean nothing.
struct ConnectivityKey {
    std::string key;
    bool cacheable = false;
};

// The working state of one key walk.
struct ContentKeyState {
    std::unordered_map<const Component*, uint64_t> keyed;  // completed components, by completion order
    std::unordered_set<const Component*> visiting;          // the components on the walk's path
    ContentKeyMemo shared;                                   // sub-objects written once per walk
};

// Appends the content key of the hierarchy below `component` (its structures only with
// `with_structures`); false when the key could not be formed (a component that contains itself,
// or an object whose records could not be written).
bool connectivity_key(const Component& component, std::string& key, bool with_structures);
bool append_component_key(const Component& component, std::string& key, ContentKeyState& state,
                          bool with_structures);
// The key of an extraction: the content key with structures, then the options.
ConnectivityKey extraction_key(const Component& component, const ConnectivityOptions& options);

// Called, on the thread forming a key, right after an object's records failed to serialise,
// so that the host can drop what the failed write left pending there (and nothing else).
void set_content_key_failure_hook(void (*hook)());

// The extraction of `component` through the extraction cache; empty when it failed (the error
// stands in `error`). With `warn` the warnings of the extraction are reported, on hits too.
// `key_incomplete`, when given, is set when the key could not be formed (the call ran uncached).
std::shared_ptr<const ExtractionResult> cached_extraction(const std::shared_ptr<Component>& component,
                                                          const ConnectivityOptions& options, ErrorHandler& error,
                                                          bool warn, bool* key_incomplete);
// The port summary of `component` (whose instance list is `instances`) through the summary cache,
// under `key` (a content key without structures).
std::shared_ptr<const PortConnectivitySummary> cached_port_summary(const Component& component,
                                                                   const std::vector<Reference>& instances,
                                                                   ErrorHandler& error, bool* key_incomplete,
                                                                   const ConnectivityKey& key);

// Entries of the electrical-extraction cache, then of the port-summary cache.
std::pair<uint64_t, uint64_t> netlist_cache_sizes();
// Capacity of both caches; 1 or more evicts down to it, below 1 only stores it (unbounded).
void set_netlist_cache_capacity(int64_t capacity);
int64_t netlist_cache_capacity();
// Empties both caches; results being computed meanwhile are returned but not stored.
void clear_netlist_caches();

// Tests only: called after a cached computation and before its result is stored.
void set_netlist_cache_store_hook(void (*hook)());

}  // namespace velt
