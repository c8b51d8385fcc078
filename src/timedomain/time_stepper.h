#pragma once
#include "base/base_type.h"

namespace velt {

// Base of time steppers.
class TimeStepper : public BaseType {
  public:
    TimeStepper() : BaseType(TimeStepperTag) {}
};

}  // namespace velt
