#pragma once
#include <string>

#include "base/base_type.h"

namespace velt {

// Base of circuit models.
class Model : public BaseType {
  public:
    Model() : BaseType(ModelTag) {}
    // Base of the automatic names a component gives its models.
    virtual std::string class_name() const { return "Model"; }
};

}  // namespace velt
