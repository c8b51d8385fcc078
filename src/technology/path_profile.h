#pragma once
#include <cstdint>

#include "core/layer.h"

namespace velt {

// One waveguide profile of a port specification: width and offset in database units, and layer.
struct PathProfile {
    int64_t width = 0;
    int64_t offset = 0;
    Layer layer;
};

}  // namespace velt
