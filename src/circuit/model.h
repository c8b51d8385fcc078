#pragma once
#include "base/base_type.h"

namespace velt {

// Base of circuit models.
class Model : public BaseType {
  public:
    Model() : BaseType(ModelTag) {}
};

}  // namespace velt
