#pragma once
#include <memory>
#include <string>

#include "base/base_type.h"

namespace velt {

struct CopyContext;

// Base of circuit models.
class Model : public BaseType {
  public:
    Model() : BaseType(ModelTag) {}
    // Base of the automatic names a component gives its models.
    virtual std::string class_name() const { return "Model"; }
    // A new model of the same class; `deep` also copies what the model holds, through the
    // context. Empty on failure. The plain model holds nothing but its properties.
    virtual std::shared_ptr<Model> copy(bool deep, CopyContext& context) const {
        (void)deep;
        (void)context;
        return std::make_shared<Model>(*this);
    }
};

}  // namespace velt
