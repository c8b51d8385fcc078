#pragma once
#include <memory>
#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"

namespace velt {

// A random variable of Monte Carlo and corner sweeps. Its content lives with the module's
// implementation; the core stores it through the field operations, whose readers are called
// on the prototype held by the configuration record and return a new variable.
class RandomVariable : public BaseType {
  public:
    RandomVariable() : BaseType(RandomVariableTag) {}

    virtual bool write_fields(ByteBuffer& out, KvxStream& stream, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<RandomVariable> read_fields(KvxStream& stream, ErrorHandler& error) const = 0;
    virtual bool fields_to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<RandomVariable> fields_from_json(const nlohmann::json& value, Store& store,
                                                             ErrorHandler& error) const = 0;

    // Records: the shared frame (type, class version, properties) around the fields.
    static bool write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<RandomVariable>& variable,
                          ErrorHandler& error);
    static std::shared_ptr<RandomVariable> read_kvx(KvxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const RandomVariable& variable, Store& store, ErrorHandler& error);
    static std::shared_ptr<RandomVariable> from_json(const nlohmann::json& value, Store& store,
                                                     ErrorHandler& error);
};

}  // namespace velt
