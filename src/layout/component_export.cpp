// The component's own layout export, over the layout writers.
#include "hierarchy/component.h"
#include "layout/gdsii_writer.h"

namespace velt {

bool Component::write_gds(std::string& file_name, bool paths_to_polygons, uint64_t fracture_limit,
                          const PreExportFunction& pre_export, ErrorHandler& error) {
    if (file_name.empty()) file_name = layout_file_name(name, ".gds");
    return layout::write_gdsii_file(file_name, {this}, paths_to_polygons, fracture_limit, name, pre_export,
                                    error);
}

}  // namespace velt
