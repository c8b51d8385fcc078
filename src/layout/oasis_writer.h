#pragma once
// OASIS export of a component hierarchy: one file of version "1.0" with strict name tables in
// END, cell bodies raw or in one CBLOCK each, and no validation signature.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error_handler.h"
#include "hierarchy/export_preparation.h"
#include "layout/oasis_writer_primitives.h"

namespace velt {
class Component;
class Properties;
}  // namespace velt

namespace velt::layout {

// Writes the components and everything they reference. The file appears only when the whole
// export succeeded: it is written under a temporary name in the target's folder and renamed over
// the target at the end; on failure the temporary file is removed and the target is untouched.
bool write_oasis_file(const std::string& path, const std::vector<Component*>& components, bool paths_to_polygons,
                      uint8_t compression_level, std::shared_ptr<Properties> library_properties,
                      const PreExportFunction& pre_export, ErrorHandler& error);

// Writes prepared components (prepare_export_components) with a valid compression level, the
// same way; reference targets are looked up in the map. Calls no pre-export function and copies
// nothing, so it runs on any thread.
bool write_oasis(const std::string& path, const std::vector<std::shared_ptr<Component>>& prepared,
                 const ExportMap& preparation_map, bool paths_to_polygons, uint8_t compression_level,
                 std::shared_ptr<Properties> library_properties, ErrorHandler& error);

// The whole file through the context's stream; false at the first failure.
bool oasis_writer(OasWriterContext& context, OutputStream& stream);

// Visit states of the cycle search, shared by the searches of one export.
enum class OasVisit : uint8_t { OnPath = 1, Done = 2 };
using OasVisitStates = std::unordered_map<const Component*, OasVisit>;

// True when a reference cycle is reachable from `component`; `closing` is then the component at
// which it closes. References with an empty repetition are not followed. Iterative, so that the
// depth of the hierarchy is bounded by memory rather than by the call stack.
bool oasis_find_reference_cycle(const Component* component, const ExportMap& preparation_map, OasVisitStates& states,
                                const Component*& closing);

// Checks the names of one bag and gathers them with its string values (the scope's standard
// names are left out); false after reporting the first bad name.
bool oasis_collect_property_names(OasWriterContext& context, const Properties* properties,
                                  std::set<std::string>& propnames, std::set<std::string>& propstrings,
                                  OasPropertyScope scope = OasPropertyScope::Element);

// The body bytes of one cell into the file: nothing when empty, raw at level 0, else one CBLOCK
// within the export's work bound.
bool oasis_write_cell_body(OasWriterContext& context, const std::vector<uint8_t>& body);

}  // namespace velt::layout
