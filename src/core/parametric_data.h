#pragma once
#include <memory>
#include <string>

#include "base/error_handler.h"
#include "base/record_fwd.h"

namespace velt {

struct CopyContext;

// The function, keyword arguments and random variables that rebuild a parametric object. The
// readers (read_kvx, from_json) are factories called on the prototype held by the configuration
// record.
class ParametricData {
  public:
    virtual ~ParametricData() = default;
    virtual std::string function_name() const = 0;
    // A copy sharing (shallow) or copying (deep) the arguments; empty on failure.
    virtual std::shared_ptr<ParametricData> deep_copy(bool deep, CopyContext& context) const = 0;
    virtual bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler& error) const = 0;
    virtual bool write_kvx(ByteBuffer& out, KvxStream& stream, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<ParametricData> read_kvx(KvxStream& stream, ErrorHandler& error) const = 0;
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<ParametricData> from_json(const nlohmann::json& value, Store& store,
                                                      ErrorHandler& error) const = 0;
    // The legacy record (files of versions 1 to 6); a failure is reported on `error`. Prototypes
    // that cannot read it give nothing.
    virtual std::shared_ptr<ParametricData> from_kvx6(Kvx6Stream&, ErrorHandler&) const { return nullptr; }
};

}  // namespace velt
