#pragma once
// Gathering the components of a hierarchy for a layout file, with non-empty unique cell names:
// the sources themselves when their names allow it and no pre-export function is given, else
// shallow copies that the function may edit and that are renamed instead of the user's
// components.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error_handler.h"

namespace velt {

class Component;
struct CopyContext;

// Called with each component to export before its references are followed; false aborts.
using PreExportFunction = std::function<bool(const std::shared_ptr<Component>&)>;
// Source component -> the component that stands for it in the file (itself, or its copy).
using ExportMap = std::unordered_map<const Component*, std::shared_ptr<Component>>;
// Name -> the component that holds it in the file (or set) being named.
using NamesMap = std::unordered_map<std::string, const Component*>;

// Adds `component` and everything below it, in pre-order, each once, without copying (the list
// and map hold it without owning it).
void collect_export_components(Component* component, std::vector<std::shared_ptr<Component>>& export_list,
                               ExportMap& export_map);
// The same with shallow copies, each handed to `pre_export` (when set) before its references
// are followed; false when a copy or the function failed.
bool copy_export_hierarchy(Component* component, std::vector<std::shared_ptr<Component>>& export_list,
                           ExportMap& export_map, CopyContext& context, const PreExportFunction& pre_export);
// The name `component` gets in the names map (its own when possible: "C_0" for an empty name,
// else the base followed by "_1", "_2", ...), entered there. The component is not renamed.
std::string unique_component_name(const Component& component, NamesMap& names);
// Fills the export list and map for the top components; false when the preparation failed (the
// cause, if any, was reported by the copy or the function). Renamed copies are listed in one
// warning.
bool prepare_export_components(const std::vector<Component*>& top_components,
                               std::vector<std::shared_ptr<Component>>& export_list, ExportMap& export_map,
                               const PreExportFunction& pre_export, ErrorHandler& error);
// Renames the components and their dependencies (depth first, in reference order) to
// non-empty unique names; returns the renamed ones in renaming order.
std::vector<std::shared_ptr<Component>> set_unique_names(const std::vector<std::shared_ptr<Component>>& components);
// Every printable ASCII byte of `name` but "/", ":" and "\", or "component" when none is left,
// followed by `extension` (".gds" or ".oas").
std::string layout_file_name(const std::string& name, const std::string& extension);

// The components that `component` places at any depth, each once, depth first in reference
// order; the component itself only when a reference chain leads back to it.
std::vector<std::shared_ptr<Component>> ordered_dependencies(const Component& component);

}  // namespace velt
