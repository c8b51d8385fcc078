// Route-section factories of automatic routing and the report of a batch routing run.
#include "python/routing/route_section_factories.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ctime>
#include <string>

#include "core/config.h"
#include "core/units.h"
#include "hierarchy/component.h"
#include "python/hierarchy/component_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/interpreter_lock.h"
#include "python/module/wrapper.h"
#include "python/routing/route_measures.h"
#include "python/technology/port_spec_type.h"
#include "technology/port_spec.h"

namespace kelvara {

// Lets the core routers build route sections through Python callables, and reports on a batch run.
// Three adapters feed one common call, each fixing which of `length`, `offset` and `endpoint`
// Python gets to see. That call takes the interpreter lock, stops if an exception is pending,
// looks in the cache and only then builds the keyword arguments and calls out. The adapters
// capture `function` and `kwargs` as borrowed pointers, so the caller must keep both alive while
// an adapter is in use. The rest turns a batch result into nested dictionaries and prints a
// progress line at intervals.
std::shared_ptr<velt::Component> call_route_section_factory(PyObject* function, PyObject* kwargs,
                                                            const std::shared_ptr<velt::PortSpec>& spec,
                                                            int64_t length, int64_t offset, bool has_offset,
                                                            const std::optional<velt::IntVec2>& endpoint,
                                                            RouteFactoryCache& cache, uint64_t& calls) {
    // The grid searches ask for S-bends without the interpreter lock: the lock is held for the
    // whole request, the cache and the call counter included, and given up again after it.
    InterpreterLockHold held;
    // The core may keep asking for sections after a factory raised; Python is not called again
    // with that exception still set.
    if (PyErr_Occurred()) return nullptr;
    // Fields that do not apply are zeroed, so that equal requests give equal keys. The callable
    // and its keyword arguments are not part of the key: one cache must serve a single pair of
    // them.
    RouteFactoryKey key;
    key.length = endpoint ? 0 : length;
    key.offset = has_offset ? offset : 0;
    key.end_x = endpoint ? (*endpoint)[0] : 0;
    key.end_y = endpoint ? (*endpoint)[1] : 0;
    // Tells a real zero from an unused field: an S-bend with offset 0 has kind 1, a plain length
    // kind 0 and an endpoint request kind 2.
    key.kind = uint8_t((has_offset ? 1 : 0) | (endpoint ? 2 : 0));
    // The spec counts by address and is not owned by the key, so it has to live as long as its
    // entries. Two equal specs in separate objects get separate sections.
    key.spec = reinterpret_cast<uintptr_t>(spec.get());
    if (auto found = cache.find(key); found != cache.end()) return found->second;

    // A copy, because the same `kwargs` serves every call. Entries set below replace the user's
    // own of the same name, such as `port_spec`.
    PyRef arguments(PyDict_Copy(kwargs));
    if (!arguments) return nullptr;
    if (endpoint) {
        PyRef point(Py_BuildValue("(dd)", velt::to_user((*endpoint)[0]), velt::to_user((*endpoint)[1])));
        if (!point || PyDict_SetItemString(arguments.get(), "endpoint", point.get()) < 0) return nullptr;
    } else {
        PyRef value(PyFloat_FromDouble(velt::to_user(length)));
        if (!value || PyDict_SetItemString(arguments.get(), "length", value.get()) < 0) return nullptr;
    }
    if (has_offset) {
        PyRef value(PyFloat_FromDouble(velt::to_user(offset)));
        if (!value || PyDict_SetItemString(arguments.get(), "offset", value.get()) < 0) return nullptr;
    }
    PyRef spec_object(spec ? port_spec_to_python(spec) : Py_NewRef(Py_None));
    if (!spec_object || PyDict_SetItemString(arguments.get(), "port_spec", spec_object.get()) < 0) return nullptr;

    PyRef empty(PyTuple_New(0));
    if (!empty) return nullptr;
    // Counts calls into Python: cache hits do not reach this line, while a factory that raises
    // does count.
    ++calls;
    PyRef result(PyObject_Call(function, empty.get(), arguments.get()));
    arguments = PyRef();
    if (!result) return nullptr;
    std::shared_ptr<velt::Component> component;
    if (!route_component_argument(result.get(), false, "Route section factory must return a Component instance.",
                                  component))
        return nullptr;
    // Only an accepted component is stored. A failed request leaves no entry; the pending
    // exception is what keeps the factory from being called again for it.
    cache.emplace(key, component);
    return component;
}

// The displacement travels as the endpoint, so the factory is handed `endpoint` and no computed
// `length`; the zeros are placeholders. The error handler is left unused, and a failure shows as a
// null component with the Python exception pending.
velt::RouteStraightFactory straight_section_adapter(PyObject* function, PyObject* kwargs,
                                                    std::shared_ptr<RouteFactoryCache> cache,
                                                    std::shared_ptr<uint64_t> calls) {
    return [function, kwargs, cache, calls](const velt::IntVec2& displacement,
                                            const std::shared_ptr<velt::PortSpec>& spec, velt::ErrorHandler&) {
        return call_route_section_factory(function, kwargs, spec, 0, 0, false, displacement, *cache, *calls);
    };
}

velt::LinkFactory s_bend_section_adapter(PyObject* function, PyObject* kwargs,
                                         std::shared_ptr<RouteFactoryCache> cache, std::shared_ptr<uint64_t> calls) {
    return [function, kwargs, cache, calls](int64_t length, int64_t offset,
                                            const std::shared_ptr<velt::PortSpec>& spec, velt::ErrorHandler&) {
        return call_route_section_factory(function, kwargs, spec, length, offset, true, std::nullopt, *cache,
                                          *calls);
    };
}

// Length of an S-bend made of two equal arcs: sqrt(m * (4r - m)) for offset m and radius r,
// rounded up to the grid. With r = 10, m = 4 and grid 5, the root of 36 * 4 is 12 and the result
// 15. The sign of the offset does not matter, and with a positive grid offset 0 gives 0.
int64_t router_s_bend_length(int64_t offset, int64_t radius, int64_t grid) {
    // Twice and four times a radius near the coordinate limit do not fit 64 bits: the bounds are
    // taken in 128 bits and a length beyond the 64-bit range saturates.
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    const __int128 magnitude = offset < 0 ? -__int128(offset) : __int128(offset);
    const __int128 diameter = 2 * __int128(radius);
    // From an offset of two radii on, the arcs are full quarter turns and the length stays at two
    // radii. A grid of zero or less takes the same way out, before the division by it.
    if (magnitude >= diameter || grid <= 0) return diameter > largest ? largest : int64_t(diameter);
    const double g = double(grid);
    // The factors become doubles before they are multiplied, since their product can exceed even
    // 128 bits.
    const double span = std::sqrt(double(2 * diameter - magnitude) * double(magnitude));
    const double length = g * std::ceil(span / g);
    // 2^63 is exact as a double, while the largest int64_t is not and would round up to it.
    // Converting a double at or beyond 2^63 is undefined, hence the strict comparison.
    return length < std::ldexp(1.0, 63) ? int64_t(length) : largest;
}

// The router gives only an offset. The length is worked out on each request from the grid set at
// that moment, while spec and radius stay as they were when the adapter was made.
velt::SBendFactory router_s_bend_adapter(PyObject* function, PyObject* kwargs, std::shared_ptr<velt::PortSpec> spec,
                                         int64_t radius, std::shared_ptr<RouteFactoryCache> cache,
                                         std::shared_ptr<uint64_t> calls) {
    return [function, kwargs, spec, radius, cache, calls](int64_t offset) {
        const int64_t length = router_s_bend_length(offset, radius, velt::config.grid);
        return call_route_section_factory(function, kwargs, spec, length, offset, true, std::nullopt, *cache,
                                          *calls);
    };
}

namespace {

// Inserts `value` (taken over) under `key`; false with a Python error.
bool statistics_put(PyObject* dict, const char* key, PyObject* value) {
    // A null value is a constructor that failed with its exception set, which lets the callers
    // build values right in the argument.
    if (!value) return false;
    const int status = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return status == 0;
}

PyObject* statistics_keys(const std::vector<uint64_t>& keys) { return list_of(keys, PyLong_FromUnsignedLongLong); }

PyObject* statistics_net(const velt::OpticalRouterResult& r) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    int64_t generated = 0, accepted = 0;
    for (size_t k = 0; k < velt::route_move_kinds; ++k) {
        generated += r.candidate_counts[k];
        accepted += r.accepted_counts[k];
    }
    // The positions below fix the order of move kinds in both arrays. The totals above follow
    // `route_move_kinds`, but a further kind would need its own pair of keys here.
    const auto& c = r.candidate_counts;
    const auto& a = r.accepted_counts;
    const bool ok =
        statistics_put(d, "net_key", PyLong_FromUnsignedLongLong(r.net_key)) &&
        statistics_put(d, "success", PyBool_FromLong(r.success)) &&
        statistics_put(d, "failure_message",
                       text_object(r.failure_message)) &&
        statistics_put(d, "iterations", PyLong_FromLong(r.iterations)) &&
        statistics_put(d, "num_crossings", PyLong_FromLong(r.num_crossings)) &&
        statistics_put(d, "num_bends_90", PyLong_FromLong(r.num_bends_90)) &&
        statistics_put(d, "num_bends_45", PyLong_FromLong(r.num_bends_45)) &&
        statistics_put(d, "total_cost", PyFloat_FromDouble(r.total_cost)) &&
        statistics_put(d, "route_time_us", PyLong_FromLongLong(r.route_time_us)) &&
        statistics_put(d, "setup_time_us", PyLong_FromLongLong(r.setup_time_us)) &&
        statistics_put(d, "search_time_us", PyLong_FromLongLong(r.search_time_us)) &&
        statistics_put(d, "reconstruct_time_us", PyLong_FromLongLong(r.reconstruct_time_us)) &&
        statistics_put(d, "graph_nodes", PyLong_FromLongLong(r.graph_nodes)) &&
        statistics_put(d, "queue_pushes", PyLong_FromLongLong(r.queue_pushes)) &&
        statistics_put(d, "max_queue_size", PyLong_FromLongLong(r.max_queue_size)) &&
        statistics_put(d, "stale_queue_pops", PyLong_FromLongLong(r.stale_queue_pops)) &&
        statistics_put(d, "dominated_candidates", PyLong_FromLongLong(r.dominated_candidates)) &&
        statistics_put(d, "crossing_limit_candidates", PyLong_FromLongLong(r.crossing_limit_candidates)) &&
        statistics_put(d, "candidates_generated", PyLong_FromLongLong(generated)) &&
        statistics_put(d, "candidates_accepted", PyLong_FromLongLong(accepted)) &&
        statistics_put(d, "candidate_straight", PyLong_FromLongLong(c[0])) &&
        statistics_put(d, "candidate_long_straight", PyLong_FromLongLong(c[1])) &&
        statistics_put(d, "candidate_bend90", PyLong_FromLongLong(c[2])) &&
        statistics_put(d, "candidate_bend45", PyLong_FromLongLong(c[3])) &&
        statistics_put(d, "candidate_crossing", PyLong_FromLongLong(c[4])) &&
        statistics_put(d, "candidate_s_bend", PyLong_FromLongLong(c[5])) &&
        statistics_put(d, "accepted_straight", PyLong_FromLongLong(a[0])) &&
        statistics_put(d, "accepted_long_straight", PyLong_FromLongLong(a[1])) &&
        statistics_put(d, "accepted_bend90", PyLong_FromLongLong(a[2])) &&
        statistics_put(d, "accepted_bend45", PyLong_FromLongLong(a[3])) &&
        statistics_put(d, "accepted_crossing", PyLong_FromLongLong(a[4])) &&
        statistics_put(d, "accepted_s_bend", PyLong_FromLongLong(a[5])) &&
        statistics_put(d, "blocking_nets", statistics_keys(r.blocking_nets)) &&
        statistics_put(d, "violating_nets", statistics_keys(r.violating_nets));
    return ok ? dict.release() : nullptr;
}

// Decimal digits of a non-negative count (1 for values below 10).
int32_t progress_digits(int64_t value) {
    int32_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

struct RouteProgressState {
    int64_t interval_ms = 500;
    int64_t next_print_ns = 0;
    int32_t count_width = 1;
    int32_t spinner = 0;
    int32_t round_width = 1;
    bool printed = false;
};

int64_t progress_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PyObject* router_statistics(const velt::BatchRouterResult& result) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyRef routes(list_of(result.routes, statistics_net));
    if (!routes) return nullptr;
    PyObject* d = dict.get();
    // `routes` is released in the last link: if an earlier one fails, it still owns the list and
    // frees it.
    const bool ok = statistics_put(d, "total_nets", PyLong_FromLong(result.total_nets)) &&
                    statistics_put(d, "successful_nets", PyLong_FromLong(result.successful_nets)) &&
                    statistics_put(d, "failed_nets", PyLong_FromLong(result.failed_nets)) &&
                    statistics_put(d, "total_crossings", PyLong_FromLong(result.total_crossings)) &&
                    statistics_put(d, "total_cost", PyFloat_FromDouble(result.total_cost)) &&
                    statistics_put(d, "worst_net_cost", PyFloat_FromDouble(result.worst_net_cost)) &&
                    statistics_put(d, "route_all_time_us", PyLong_FromLongLong(result.route_all_time_us)) &&
                    statistics_put(d, "prepare_time_us", PyLong_FromLongLong(result.prepare_time_us)) &&
                    statistics_put(d, "initial_route_time_us", PyLong_FromLongLong(result.initial_route_time_us)) &&
                    statistics_put(d, "reroute_time_us", PyLong_FromLongLong(result.reroute_time_us)) &&
                    statistics_put(d, "cleanup_time_us", PyLong_FromLongLong(result.cleanup_time_us)) &&
                    statistics_put(d, "routes", routes.release());
    return ok ? dict.release() : nullptr;
}

velt::BatchProgressSink route_progress_callback() {
    auto state = std::make_shared<RouteProgressState>();
    // The first line waits a full second, so a shorter run prints nothing at all.
    state->next_print_ns = progress_clock_ns() + 1000000000LL;
    return [state](const velt::BatchRouterProgress& p) {
        RouteProgressState& s = *state;
        const int64_t now = progress_clock_ns();
        const bool due = now >= s.next_print_ns;
        // Reports between two deadlines are dropped. The last one gets through early only if a
        // line is already on screen and has to be ended.
        if (!due && !(p.final && s.printed)) return;
        s.spinner = (s.spinner + 1) % 4;
        if (due && !p.final) s.next_print_ns = now + s.interval_ms * 1000000LL;
        const int32_t total = p.total > 0 ? p.total : 0;
        const int32_t done = std::min(p.done > 0 ? p.done : 0, total);
        const int32_t remaining = p.remaining > 0 ? p.remaining : 0;
        // Widths that only grow keep the columns in place: with 120 nets, 7 done is padded to
        // three characters.
        s.count_width = std::max(s.count_width, progress_digits(total));
        s.round_width = std::max(s.round_width, progress_digits(p.round > 0 ? p.round : 0));
        s.printed = true;
        static const char spinner_marks[4] = {'-', '\\', '|', '/'};
        char line[192];
        // The carriage return writes over the previous line. On the last report the blank covers
        // the spinner mark before the line ends.
        const int length = std::snprintf(line, sizeof(line), "\rRouting: round %*d, %*d/%*d nets (%*d remaining) %s",
                                         s.round_width, p.round, s.count_width, done, s.count_width, total,
                                         s.count_width, remaining, p.final ? " \n" : "");
        // `snprintf` returns the length it wanted, which may exceed the buffer; at most 191
        // characters are there to copy.
        std::string text(line, length > 0 ? std::min<size_t>(size_t(length), sizeof(line) - 1) : 0);
        if (!p.final) text += spinner_marks[s.spinner];
        // The searches report without the interpreter lock, other callers with it: either way the
        // line is written and the pause taken with the lock given up, so other threads run.
        InterpreterLockHold held;
        // Gives up the lock just taken, so it has to come second; on return it is taken back
        // before `held` ends.
        InterpreterLockRelease released;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        timespec pause{0, 10000000};
        // An interrupted sleep writes the time left into `pause`, so the loop goes on with the
        // rest of the 10 ms.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    };
}

}  // namespace kelvara
