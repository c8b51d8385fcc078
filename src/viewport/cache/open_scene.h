#pragma once
// Opening a GDSII or OASIS file as a viewport scene: the file is streamed through the layout-event
// builder and finished into an in-memory scene with its direct field.
#include <memory>
#include <optional>
#include <string>

#include "base/error_handler.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

class Technology;

// The scene of the layout file at `path`, empty on failure with the reason in `error`; the
// builder's warnings reach `error` as one joined warning. `cache_dir` is accepted for the
// caller's interface; every scene is built in memory.
std::shared_ptr<ViewportScene> open_viewport_scene(const std::string& path, const std::shared_ptr<Technology>& technology,
                                                   const std::optional<std::string>& top_cell,
                                                   const std::optional<std::string>& cache_dir, ErrorHandler& error);

}  // namespace velt
