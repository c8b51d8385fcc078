// Records of the update dictionaries of a reference, for implementations without dictionaries.
#include <nlohmann/json.hpp>

#include "base/byte_stream.h"
#include "base/kvx_stream.h"
#include "hierarchy/update_kwargs.h"

namespace velt {

const char* const update_kwargs_json_keys[5] = {"technology", "component", "model", "s_matrix", "time_stepper"};

bool UpdateKwargs::write_kvx(ByteBuffer& out, KvxStream&, ErrorHandler&) const {
    // No value follows the zero byte, so read_kvx of this class can stop after one byte.
    write_byte(out, 0);
    return true;
}

std::shared_ptr<UpdateKwargs> UpdateKwargs::read_kvx(KvxStream& stream, ErrorHandler& error) const {
    const uint8_t flags = stream.read_byte();
    // Truncation is tested first, since the byte means nothing once the stream has ended. A set
    // bit, such as 4 for the third dictionary, announces a value this class cannot hold, so the
    // record is refused.
    if (stream.truncated(error) || flags != 0) return nullptr;
    return std::make_shared<UpdateKwargs>();
}

bool UpdateKwargs::to_json(nlohmann::json& out, Store&, ErrorHandler&) const {
    nlohmann::json result = nlohmann::json::object();
    for (const char* key : update_kwargs_json_keys) result[key] = nullptr;
    out = std::move(result);
    return true;
}

std::shared_ptr<UpdateKwargs> UpdateKwargs::from_json(const nlohmann::json& value, Store&, ErrorHandler&) const {
    // The five keys must be present: at() throws for an absent one, while null is the accepted
    // value.
    for (const char* key : update_kwargs_json_keys)
        if (!value.at(key).is_null()) return nullptr;
    return std::make_shared<UpdateKwargs>();
}

}  // namespace velt
