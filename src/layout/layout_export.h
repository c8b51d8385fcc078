#pragma once
// What every layout export writes, shared by the writers' contexts: the prepared components in
// writing order, the map from the originals to them, and whether paths go out as polygons.
#include <memory>
#include <vector>

#include "hierarchy/export_preparation.h"

namespace velt {
class Component;
}

namespace velt::layout {

struct LayoutExportContent {
    const std::vector<std::shared_ptr<Component>>* components = nullptr;
    const ExportMap* preparation_map = nullptr;
    bool paths_to_polygons = true;
};

}  // namespace velt::layout
