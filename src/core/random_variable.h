#pragma once
#include "core/base_type.h"

namespace velt {

// A random variable of Monte Carlo and corner sweeps; the module supplies the implementation.
class RandomVariable : public BaseType {
  public:
    RandomVariable() : BaseType(RandomVariableTag) {}
};

}  // namespace velt
