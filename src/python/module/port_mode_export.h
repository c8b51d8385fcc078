#pragma once
// The mode source and monitor of a port with a mode cross-section, shared by the planar ports and
// the fiber ports.
#include "python/module/common.h"
#include "python/module/module_state.h"
#include "python/module/zentrel_bridge.h"
#include "solid/axis_aligned_properties.h"

namespace kelvara {

// ModeSource or ModeMonitor (`kind`) of `port` (null when its lookup failed, the error set): with
// the solver package loaded and the export's arguments read, a source's mode index checked against
// `mode_count(port)`, and the modes and their plane given by `mode_spec(port, frequencies,
// technology, group_index, use_angle_rotation, plane)`.
template <class Port, class ModeCount, class ModeSpec>
PyObject* port_mode_export(Port* port, PyObject* args, PyObject* kwargs, ModeExport kind, ModeCount mode_count,
                           ModeSpec mode_spec) {
    if (!port) return nullptr;
    if (!solver_cache().loaded) return nullptr;
    KELVARA_TRY
    ModeExportArguments a;
    if (!parse_mode_export_arguments(args, kwargs, kind, a)) return nullptr;
    if (kind == ModeExport::source && !check_mode_index(a.mode_index, mode_count(*port))) return nullptr;
    velt::AxisAlignedProperties plane;
    PyRef spec(mode_spec(*port, a.frequencies, a.technology, false, a.use_angle_rotation != 0, plane));
    if (!spec) return nullptr;
    if (kind == ModeExport::source)
        return zentrel_mode_source(solver_cache(), a.frequencies, spec.get(), plane, a.mode_index, a.name);
    // The monitor keeps the caller's frequencies object itself.
    return zentrel_mode_monitor(solver_cache(), a.frequency_object, spec.get(), plane, a.name);
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
