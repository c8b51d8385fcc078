#pragma once
#include <cstdint>
#include <memory>

#include "base/error_handler.h"
#include "base/record_fwd.h"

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

    // The record of the dictionaries: a presence byte (bit i for dictionary i) and one value per
    // dictionary present. This base holds none, so it writes a zero byte.
    virtual bool write_kvx(ByteBuffer& out, KvxStream& stream, ErrorHandler& error) const;
    // A new object from a record; called on the prototype. Empty on failure. This base reads
    // only records without dictionaries.
    virtual std::shared_ptr<UpdateKwargs> read_kvx(KvxStream& stream, ErrorHandler& error) const;
    // An object with the five keys "technology", "component", "model", "s_matrix" and
    // "time_stepper", null for a dictionary not set.
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const;
    virtual std::shared_ptr<UpdateKwargs> from_json(const nlohmann::json& value, Store& store,
                                                    ErrorHandler& error) const;
    // A new object from the record of a legacy file (versions 1 to 6); called on the prototype.
    // Empty after reporting an error. This base holds no dictionaries and reads none.
    virtual std::shared_ptr<UpdateKwargs> from_kvx6(Kvx6Stream& stream, ErrorHandler& error) const {
        (void)stream, (void)error;
        return nullptr;
    }
};

// The JSON keys of the five dictionaries, in their order.
extern const char* const update_kwargs_json_keys[5];

}  // namespace velt
