#pragma once
#include "base/base_type.h"

namespace velt {

// A medium backed by an object of the solver package.
class Medium : public BaseType {
  public:
    Medium() : BaseType(MediumTag) {}
};

}  // namespace velt
