#pragma once
#include <string>

namespace velt {

// The function, keyword arguments and random variables that rebuild a parametric object.
class ParametricData {
  public:
    virtual ~ParametricData() = default;
    virtual std::string function_name() const = 0;
};

}  // namespace velt
