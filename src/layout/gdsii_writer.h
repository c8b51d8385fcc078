#pragma once
// Writing a component hierarchy as one GDSII Stream file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "hierarchy/export_preparation.h"

namespace velt {
class Component;
class Polygon;
}  // namespace velt

namespace velt::layout {

struct GdsiiWriterContext;

// Prepares the hierarchy below the components for export (unique names, the pre-export function
// on copies) and writes it; false with the reason in the handler (or none when the preparation
// stopped without one).
bool write_gdsii_file(const std::string& file_name, const std::vector<Component*>& components,
                      bool paths_to_polygons, uint64_t fracture_limit, const std::string& library_name,
                      const PreExportFunction& pre_export, ErrorHandler& error);

// Writes prepared components, one structure each, in list order; reference targets are looked up
// in the map. The file replaces an existing one only when everything was written.
bool write_gdsii(const std::string& file_name, const std::vector<std::shared_ptr<Component>>& components,
                 const ExportMap& preparation_map, bool paths_to_polygons, uint64_t fracture_limit,
                 const std::string& library_name, ErrorHandler& error);

// One polygon as BOUNDARY elements: holes opened by a union, fractured into triangles where that
// is not enough or the exterior exceeds the fracture limit.
bool gdsii_write_polygon(GdsiiWriterContext& context, const Polygon& polygon, Layer layer);

}  // namespace velt::layout
