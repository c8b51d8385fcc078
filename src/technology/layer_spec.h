#pragma once
#include "base/base_type.h"
#include "core/layer.h"

namespace velt {

// Specification of one named layer of a technology.
class LayerSpec : public BaseType {
  public:
    Layer layer;
    LayerSpec() : BaseType(LayerSpecTag) {}
};

}  // namespace velt
