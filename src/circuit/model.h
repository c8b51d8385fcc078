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
    // Whether the model maps the component's terminals onto its own ports; connectivity
    // extraction treats a component with such an electrical model as a black box.
    virtual bool has_port_map() const { return false; }
};

}  // namespace velt
