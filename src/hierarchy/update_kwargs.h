#pragma once

namespace velt {

// The per-reference update dictionaries; the module supplies the implementation.
class UpdateKwargs {
  public:
    virtual ~UpdateKwargs() = default;
};

}  // namespace velt
