#pragma once
// Opening a GDSII or OASIS file as a viewport scene. With a cache directory the scene is served
// from a sidecar file named after the source, the top-cell request, the technology and the grid
// settings: mapped when one matches the unchanged source, else streamed, written, published and
// mapped. Without one the scene is built in memory.
#include <memory>
#include <optional>
#include <string>

#include "base/error_handler.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

class Technology;

// The scene of the layout file at `path`, empty on failure with the reason in `error`; the
// builder's warnings reach `error` as one joined warning. `cache_dir` absent means the default
// cache directory, empty means no caching.
std::shared_ptr<ViewportScene> open_viewport_scene(const std::string& path, const std::shared_ptr<Technology>& technology,
                                                   const std::optional<std::string>& top_cell,
                                                   const std::optional<std::string>& cache_dir, ErrorHandler& error);

}  // namespace velt
