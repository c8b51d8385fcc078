#pragma once
#include <memory>
#include <string>
#include <vector>

#include "python/module/common.h"
#include "hierarchy/component.h"

namespace kelvara {

// Calls `callable` with the component's Python wrapper and drops what it returns; true unless a
// Python exception is pending afterwards. The callable is borrowed.
bool call_component_callback(PyObject* callable, const std::shared_ptr<velt::Component>& component);

// The `pre_export_function` argument: None (or absent) gives no callback; any other value must be
// callable (TypeError "'pre_export_function' must be callable." otherwise) and becomes a callback
// that borrows it, so the caller keeps it alive while the export runs.
bool parse_pre_export_function(PyObject* object, velt::PreExportFunction& out);
// The `library_properties` argument: None (or absent) gives none; else a Properties instance,
// shared (TypeError "'library_properties' must be a Properties instance." otherwise).
bool parse_library_properties(PyObject* object, std::shared_ptr<velt::Properties>& out);
// The end of a layout export: false with the Python error set when the pre-export function raised
// (its exception wins) or the handler holds an error; a failed write that recorded nothing
// reports "Unable to prepare components for OASIS export." or "... GDSII export.".
bool finish_layout_export(bool written, bool oasis, velt::ErrorHandler& error);

// What a layout export writes and how.
struct LayoutExport {
    bool oasis = false;
    std::string file_name;
    std::vector<velt::Component*> components;
    bool paths_to_polygons = true;
    unsigned char compression_level = 9;
    // A negative limit converts to a huge one, which never fractures, as 0 does.
    long long fracture_limit = 0;
    std::string library_name = "LIBRARY";
    std::shared_ptr<velt::Properties> library_properties;
    velt::PreExportFunction pre_export;
};

// Writes the components and everything they reference as one GDSII or OASIS file; the result
// goes to finish_layout_export. The preparation runs with the interpreter lock held (the
// pre-export function, and the copies it is handed, whose models defined in Python copy
// themselves in Python); the file is written without the lock, and the prepared copies are
// dropped once it is back.
bool export_layout(const LayoutExport& options, velt::ErrorHandler& error);

}  // namespace kelvara
