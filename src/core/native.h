#pragma once
#include <memory>
#include <string>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"

namespace velt {

// A core value that carries one value of the host language. The factories (from_string, read,
// from_json) are called on the prototype held by the configuration record.
class Native : public BaseType {
  public:
    Native() : BaseType(NativeTag) {}
    virtual std::shared_ptr<Native> from_string(const std::string& text) const = 0;
    virtual bool write(ByteBuffer& out, KvxStream& stream, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> read(KvxStream& stream, ErrorHandler& error) const = 0;
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> from_json(const nlohmann::json& value, Store& store,
                                              ErrorHandler& error) const = 0;

    // The native-value record: the frame followed by the value record.
    static void write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Native>& value,
                          ErrorHandler& error);
    static std::shared_ptr<Native> read_kvx(KvxStream& stream, ErrorHandler& error);
};

// The JSON envelope of a native value in the store document: {"data", "type": 5, "type_version"}.
nlohmann::json native_to_json(Store& store, const std::shared_ptr<Native>& value, ErrorHandler& error);
std::shared_ptr<Native> native_from_json(Store& store, const nlohmann::json& value,
                                         ErrorHandler& error);

}  // namespace velt
