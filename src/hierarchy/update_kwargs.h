#pragma once
#include <cstdint>
#include <memory>

namespace velt {

struct CopyContext;

// The per-reference update dictionaries; the module supplies the implementation.
class UpdateKwargs {
  public:
    virtual ~UpdateKwargs() = default;
    // A new object sharing (shallow) or copying (deep, through the context) the dictionaries;
    // empty on failure. This base holds no dictionaries.
    virtual std::shared_ptr<UpdateKwargs> copy(bool deep, CopyContext& context) const {
        (void)deep;
        (void)context;
        return std::make_shared<UpdateKwargs>();
    }
    // The dictionaries as seen by one repetition of an array: entries keyed by a plain name, and
    // entries keyed by (name, index) under the plain name. Never empty; this base holds no
    // dictionaries, so it selects a new empty set.
    virtual std::shared_ptr<UpdateKwargs> select_repetition(uint64_t index) const {
        (void)index;
        return std::make_shared<UpdateKwargs>();
    }
    // Whether the other reference's dictionaries are equal to these: never when it has none;
    // this base holds no dictionaries, so any other set counts as equal.
    virtual bool equals(const std::shared_ptr<UpdateKwargs>& other) const { return other != nullptr; }
};

}  // namespace velt
