/*
 * Moves host-language values between the binary stream, the store's JSON and memory, putting the
 * type frame or envelope around content that the value's own virtual methods write. Readers have
 * no value yet to call, so they go through config.native_prototype. Both check the type first and
 * then the prototype, and return null when either check fails.
 */
#include "core/native.h"

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "core/config.h"

namespace velt {

namespace {
constexpr uint8_t native_version = 0;

// Only reorders the parameters: the loader below passes the JSON before the store,
// native_from_json takes them the other way round.
std::shared_ptr<Native> from_store_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    return native_from_json(store, value, error);
}

// Top-level native values of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Native, &from_store_json> native_loader(NativeTag);
}  // namespace

void Native::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Native>& value,
                       ErrorHandler& error) {
    // A value that cannot be written leaves the host's exception pending for the caller and no
    // record: the stream then refuses the object instead of pointing at half a value.
    stream.write_base(out, *value, native_version, error);
    // Clearing removes the frame written just above along with the partial value, and also
    // anything the caller had already put in `out`.
    if (!value->write(out, stream, error)) out.clear();
}

std::shared_ptr<Native> Native::read_kvx(KvxStream& stream, ErrorHandler& error) {
    // Must be passed to read_base, but whatever it receives is dropped on return and not attached
    // to the value.
    std::shared_ptr<Properties> ignored;
    if (!stream.read_base(NativeTag, native_version, ignored, error)) return nullptr;
    if (!config.native_prototype) {
        error.error("Native values cannot be read before the module is initialized.");
        return nullptr;
    }
    return config.native_prototype->read(stream, error);
}

nlohmann::json native_to_json(Store& store, const std::shared_ptr<Native>& value,
                              ErrorHandler& error) {
    nlohmann::json data;
    // On failure the caller gets JSON null instead of an envelope, together with the reported
    // error.
    if (!value->to_json(data, store, error)) {
        error.error("Error in native object serialization.");
        return nlohmann::json(nullptr);
    }
    nlohmann::json result = nlohmann::json::object();
    result["data"] = std::move(data);
    result["type"] = int(value->type_tag);
    result["type_version"] = "0.0";
    return result;
}

std::shared_ptr<Native> native_from_json(Store& store, const nlohmann::json& value,
                                         ErrorHandler& error) {
    if (!expect_json_type(value, NativeTag, error)) return nullptr;
    if (!config.native_prototype) {
        error.error("Native values cannot be read before the module is initialized.");
        return nullptr;
    }
    std::shared_ptr<Native> result = config.native_prototype->from_json(value.at("data"), store, error);
    if (!result) error.error("Error in native object deserialization.");
    return result;
}

}  // namespace velt
