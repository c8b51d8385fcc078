/*
 * Checks how connectivity extraction results are cached under keys built from the content of a
 * component hierarchy. A small two-level hierarchy supplies a summary key and an extraction key,
 * and the key tests change its inputs to see which of the two reacts. The cache tests send
 * components through one helper and watch the counter raised by the store hook and the number of
 * cached entries. Cache, hook and counter are global, so a test that uses the cache first creates
 * a guard that resets them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "connectivity_test_support.h"
#include "hierarchy_test_support.h"
#include "core/config.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist_cache.h"
#include "hierarchy/port_summary.h"
#include "hierarchy/reference.h"

namespace test_netlist_cache {

using namespace velt;
using namespace hierarchy_test;

namespace {

// top places leaf, which holds a conductor, a port and a terminal.
struct Keyed {
    std::shared_ptr<Component> leaf = board("leaf");
    std::shared_ptr<Component> top = board("top");
    Keyed() {
        draw(*leaf, L(1, 0), 0, 0, 1000, 1000);
        pin(*leaf, "T", L(1, 0), 0, 0, 100, 100);
        leaf->ports["P0"] = port({0, 0}, 0.0);
        top->references.push_back(reference(leaf, {100, 200}));
    }
    std::string summary_key() const {
        std::string key;
        EXPECT_TRUE(connectivity_key(*top, key, false));
        return key;
    }
    std::string extraction(const ConnectivityOptions& options = {}) const {
        ConnectivityKey key = extraction_key(*top, options);
        EXPECT_TRUE(key.cacheable);
        return key.key;
    }
};

// Counts the computations that reach the store step (misses of cacheable keys).
int computations = 0;
void count_computation() { ++computations; }

// Gives a test an empty cache and a counter at zero, and leaves neither entries nor a store hook
// behind. The capacity is set to 64 again because a test may lower it, and a smaller limit would
// evict entries in later tests.
struct CacheGuard {
    CacheGuard() {
        clear_netlist_caches();
        computations = 0;
        set_netlist_cache_store_hook(count_computation);
    }
    ~CacheGuard() {
        set_netlist_cache_store_hook(nullptr);
        set_netlist_cache_capacity(64);
        clear_netlist_caches();
    }
};

// Uses default options, so calls for the same unchanged component share one key. The result is
// null when the extraction fails, and incomplete reports that no full key could be built.
std::shared_ptr<const ExtractionResult> extract_cached(const std::shared_ptr<Component>& c, ErrorHandler& error,
                                                       bool warn = false, bool* incomplete = nullptr) {
    return cached_extraction(c, {}, error, warn, incomplete);
}

int key_failures = 0;
void count_key_failure() { ++key_failures; }

}  // namespace

// A structure that cannot be serialised must not stop the extraction. It only makes the key
// unusable, so the result is computed, returned without an error and kept out of the cache.
TEST(ContentKey, FailedSerialisationMakesTheKeyIncomplete) {
    CacheGuard guard;
    set_content_key_failure_hook(count_key_failure);
    key_failures = 0;
    Keyed keyed;
    keyed.leaf->structures[L(7, 0)].push_back(std::make_shared<UnwritableStructure>());
    // The summary key leaves structures out and stays complete.
    keyed.summary_key();
    EXPECT_EQ(key_failures, 0);
    EXPECT_FALSE(extraction_key(*keyed.top, {}).cacheable);
    EXPECT_EQ(key_failures, 1);
    // The extraction still runs, uncached, and says so.
    ErrorHandler error;
    bool incomplete = false;
    EXPECT_TRUE(extract_cached(keyed.top, error, false, &incomplete));
    EXPECT_TRUE(incomplete);
    EXPECT_EQ(error.level, 0);
    EXPECT_EQ(netlist_cache_sizes().first, 0u);
    // CacheGuard resets only the store hook, so this one is removed by hand. The checks above are
    // EXPECTs, which do not return early, so a failed one still reaches this line.
    set_content_key_failure_hook(nullptr);
}

TEST(ContentKey, Deltas) {
    ConfigGuard config_guard;
    struct Case {
        const char* what;
        std::function<void(Keyed&)> change;
        bool summary_changes;
        bool extraction_changes;
    };
    const std::vector<Case> cases{
        {"nothing", [](Keyed&) {}, false, false},
        {"move a reference", [](Keyed& k) { k.top->references[0]->origin = {0, 0}; }, true, true},
        {"turn a reference", [](Keyed& k) { k.top->references[0]->rotation = 90; }, true, true},
        {"rename a port", [](Keyed& k) { k.leaf->rename_port("P0", "P9"); }, true, true},
        {"move a port", [](Keyed& k) { k.leaf->ports["P0"]->center = {0, 500}; }, true, true},
        {"terminal layer", [](Keyed& k) { k.leaf->terminals["T"]->routing_layer = L(2, 0); }, true, true},
        {"structure", [](Keyed& k) { draw(*k.leaf, L(2, 0), 0, 0, 10, 10); }, false, true},
        {"label", [](Keyed& k) { k.leaf->labels[L(1, 0)].push_back(label("x", {0, 0})); }, false, false},
        {"grid", [](Keyed&) { config.grid = 200; }, true, true},
        {"tolerance", [](Keyed&) { config.tolerance = 300; }, true, true},
        {"declared conductive layer", [](Keyed& k) { k.top->technology->layers["oxide"]->conductive = true; }, true,
         true},
        {"name", [](Keyed& k) { k.leaf->name = "other"; }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigGuard restore;
        Keyed keyed;
        // Both keys are taken from the same objects before and after the change. A rebuilt
        // hierarchy would differ anyway, since identity is part of the key.
        const std::string summary = keyed.summary_key(), extraction = keyed.extraction();
        c.change(keyed);
        EXPECT_EQ(keyed.summary_key() != summary, c.summary_changes);
        EXPECT_EQ(keyed.extraction() != extraction, c.extraction_changes);
    }

    // Options belong to the extraction key alone, in every field.
    Keyed keyed;
    const std::string plain = keyed.extraction();
    // Each variant sets a single field. The emplace() calls make a value that is present but
    // empty, which must not key like an absent one.
    std::vector<ConnectivityOptions> variants(6);
    variants[0].conductive_layers.emplace();
    variants[1].connected_layers = std::set<LayerPair>{{L(1, 0), L(2, 0)}};
    variants[2].device_layers.emplace();
    variants[3].excluded_layers = {L(1, 0)};
    variants[4].connect_by_abutment = false;
    variants[5].black_boxes = {keyed.leaf};
    // A set drops equal keys, so 7 entries prove that the plain key and the six variants all
    // differ from one another.
    std::set<std::string> keys{plain};
    for (const ConnectivityOptions& options : variants) keys.insert(keyed.extraction(options));
    EXPECT_EQ(keys.size(), variants.size() + 1);

    // Identity is part of the key: an equal but distinct hierarchy keys differently.
    Keyed twin;
    EXPECT_NE(twin.summary_key().substr(8), keyed.summary_key().substr(8));
}

TEST(ContentKey, ComponentsMetAgainAreBackReferences) {
    Keyed keyed;
    const size_t once = keyed.summary_key().size();
    for (int i = 0; i < 50; ++i) keyed.top->references.push_back(reference(keyed.leaf, {i * 10, 0}));
    // The bound allows 120 bytes for each of the 50 added placements, 6000 in all. The sizes are
    // unsigned, so a key that shrank would wrap to a huge difference and fail too.
    const size_t many = keyed.summary_key().size();
    // Each further placement adds its own fields and a back-reference, not the leaf again.
    EXPECT_LT(many - once, 50u * 120u);
}

// Following the references from a leads to b and back to a without end. The key is refused, the
// extraction fails with an error and a null result, and nothing is stored.
TEST(ContentKey, SelfContainingHierarchyHasNoKey) {
    CacheGuard guard;
    auto a = board("a");
    auto b = board("b");
    a->references.push_back(reference(b));
    b->references.push_back(reference(a));
    std::string key;
    EXPECT_FALSE(connectivity_key(*a, key, false));
    ErrorHandler error;
    bool incomplete = false;
    EXPECT_FALSE(extract_cached(a, error, false, &incomplete));
    EXPECT_TRUE(incomplete);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(netlist_cache_sizes(), (std::pair<uint64_t, uint64_t>{0, 0}));
    a->references.clear();  // break the cycle so both are released
}

// The order of use decides what is evicted. After three misses it is c0, c1, c2, and the hit on c0
// makes it c1, c2, c0. Storing c3 drops c1 and leaves c2, c0, c3. The next hit on c0 costs no
// computation, while c1 is a miss that drops c2.
TEST(ConnectivityCache, EvictsTheLeastRecentlyUsed) {
    CacheGuard guard;
    set_netlist_cache_capacity(3);
    std::vector<std::shared_ptr<Component>> parts;
    for (int i = 0; i < 4; ++i) {
        parts.push_back(board("c" + std::to_string(i)));
        draw(*parts.back(), L(1, 0), 0, 0, 10, 10);
    }
    ErrorHandler error;
    for (int i = 0; i < 3; ++i) extract_cached(parts[i], error);
    EXPECT_EQ(computations, 3);
    extract_cached(parts[0], error);  // a hit refreshes the oldest
    EXPECT_EQ(computations, 3);
    extract_cached(parts[3], error);  // evicts c1, the least recently used now
    EXPECT_EQ(netlist_cache_sizes().first, 3u);
    extract_cached(parts[0], error);
    EXPECT_EQ(computations, 4);
    extract_cached(parts[1], error);
    EXPECT_EQ(computations, 5);

    // Below 1 keeps everything and lets the cache grow; 1 evicts down to the most recent.
    set_netlist_cache_capacity(0);
    // Only c2 is missing at this point, so the pass adds one computation and brings the cache to 4
    // entries. c3 is used last, which is why it survives the capacity of 1.
    for (const auto& part : parts) extract_cached(part, error);
    EXPECT_EQ(netlist_cache_sizes().first, 4u);
    set_netlist_cache_capacity(1);
    EXPECT_EQ(netlist_cache_sizes().first, 1u);
    const int before = computations;
    extract_cached(parts[3], error);
    EXPECT_EQ(computations, before);
    clear_netlist_caches();
    EXPECT_EQ(netlist_cache_sizes(), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(error.level, 0);
}

namespace {
// Runs at the store step, when the result exists but is not yet in the cache.
void clear_while_computing() { clear_netlist_caches(); }
}  // namespace

TEST(ConnectivityCache, ResultsComputedAcrossAClearAreNotStored) {
    CacheGuard guard;
    set_netlist_cache_store_hook(clear_while_computing);
    auto part = board();
    draw(*part, L(1, 0), 0, 0, 10, 10);
    pin(*part, "A", L(1, 0), 0, 0, 1, 1);
    ErrorHandler error;
    auto result = extract_cached(part, error);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->nets.size(), 1u);
    EXPECT_EQ(netlist_cache_sizes().first, 0u);
}

TEST(ConnectivityCache, WarningsAreReplayedOnlyWhenAskedFor) {
    CacheGuard guard;
    auto part = board();
    draw(*part, L(1, 0), 0, 0, 1000, 1000);
    draw(*part, L(1, 0), 2000, 0, 3000, 1000);
    // The probe spans x from 500 to 2500 and so overlaps both islands, 0 to 1000 and 2000 to 3000.
    pin(*part, "W", L(1, 0), 500, 0, 2500, 1000);
    const std::vector<std::string> probe{
        "Terminal probe 'W' touches multiple disconnected conductor islands and will be ignored."};
    // The first pass fills the cache without asking for warnings, so the later ones can only get
    // the text from the stored entry. Asking twice shows that a replay does not use it up. One
    // computation in total means that warn does not lead to a separate entry.
    for (bool warn : {false, true, true, false}) {
        ErrorHandler error;
        ASSERT_TRUE(extract_cached(part, error, warn));
        EXPECT_EQ(error.warnings, warn ? probe : std::vector<std::string>{});
    }
    EXPECT_EQ(computations, 1);
}

TEST(ConnectivityCache, ErrorsAreNotStored) {
    CacheGuard guard;
    auto part = board();
    part->technology->layers["m1"]->device_marker = true;
    // The second call would expose a stored failure: it has to report the error again, to a new
    // handler.
    for (int call = 0; call < 2; ++call) {
        ErrorHandler error;
        EXPECT_FALSE(extract_cached(part, error));
        EXPECT_TRUE(error.failed());
    }
    EXPECT_EQ(netlist_cache_sizes().first, 0u);
}

}  // namespace test_netlist_cache
