#pragma once
// Route sections made by Python factories for automatic routing, each distinct section once per
// call, and the statistics and progress line of a batch routing run.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "python/module/common.h"
#include "routing/optical/batch_router.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/route_building.h"

namespace velt {
class Component;
class PortSpec;
}  // namespace velt

namespace kelvara {

// What one section request asks for; the port specification counts by identity.
struct RouteFactoryKey {
    int64_t length = 0;
    int64_t offset = 0;
    int64_t end_x = 0;
    int64_t end_y = 0;
    uint8_t kind = 0;  // bit 0: has an offset; bit 1: has an end point
    uintptr_t spec = 0;

    auto operator<=>(const RouteFactoryKey&) const = default;
};
using RouteFactoryCache = std::map<RouteFactoryKey, std::shared_ptr<velt::Component>>;

// Calls `function(**kwargs, length= or endpoint=, offset=, port_spec=)` once per distinct request
// and returns the Component it made; empty with a Python exception pending when that failed (or
// when an exception was already pending, in which case Python is not called). Each call into
// Python adds one to `calls`.
std::shared_ptr<velt::Component> call_route_section_factory(PyObject* function, PyObject* kwargs,
                                                            const std::shared_ptr<velt::PortSpec>& spec,
                                                            int64_t length, int64_t offset, bool has_offset,
                                                            const std::optional<velt::IntVec2>& endpoint,
                                                            RouteFactoryCache& cache, uint64_t& calls);

// The three adapters of the core's section requests. They keep borrowed references to the
// callables and dictionaries, which the calling function holds for as long as they live. `calls`
// counts their calls into Python (Python code may change a section it returned before).
velt::RouteStraightFactory straight_section_adapter(PyObject* function, PyObject* kwargs,
                                                    std::shared_ptr<RouteFactoryCache> cache,
                                                    std::shared_ptr<uint64_t> calls);
velt::LinkFactory s_bend_section_adapter(PyObject* function, PyObject* kwargs,
                                         std::shared_ptr<RouteFactoryCache> cache, std::shared_ptr<uint64_t> calls);
velt::SBendFactory router_s_bend_adapter(PyObject* function, PyObject* kwargs, std::shared_ptr<velt::PortSpec> spec,
                                         int64_t radius, std::shared_ptr<RouteFactoryCache> cache,
                                         std::shared_ptr<uint64_t> calls);
// The S-bend length the router asks for at a lateral offset: the grid multiple covering
// sqrt((4r - |o|)|o|) below 2r, else 2r.
int64_t router_s_bend_length(int64_t offset, int64_t radius, int64_t grid);

// The statistics dictionary of a batch run (new reference), or null with a Python error.
PyObject* router_statistics(const velt::BatchRouterResult& result);
// The progress line printer handed to the batch router.
velt::BatchProgressSink route_progress_callback();

}  // namespace kelvara
