#include "viewport/cache/open_scene.h"

#include "base/properties.h"
#include "layout/layout_loading.h"
#include "viewport/stream/scene_builder.h"

namespace velt {

std::shared_ptr<ViewportScene> open_viewport_scene(const std::string& path, const std::shared_ptr<Technology>& technology,
                                                   const std::optional<std::string>& top_cell,
                                                   const std::optional<std::string>&, ErrorHandler& error) {
    ViewportSceneBuilder builder(error, technology, top_cell);
    std::shared_ptr<Properties> library_properties;
    if (!layout::read_layout_events(path, builder, library_properties, error)) return nullptr;
    std::shared_ptr<ViewportScene> scene = builder.build_scene(true);
    if (!scene) {
        if (!error.failed())
            error.error(top_cell ? "Viewport top cell '" + *top_cell + "' was not found in the layout."
                                 : std::string("Viewport layout contains no cells."));
        builder.flush_warnings(error);
        return nullptr;
    }
    builder.flush_warnings(error);
    if (error.failed()) return scene;
    try {
        scene->compute_direct_field();
    } catch (...) {
        scene->direct_field.reset();
    }
    return scene;
}

}  // namespace velt
