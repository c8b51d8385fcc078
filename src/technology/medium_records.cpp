/*
 * Writes and reads single media and optical/electrical pairs, as native stream records and as
 * JSON. A medium supplies its own bytes or JSON value, and the functions here wrap that with type,
 * version and properties. Reading goes through the prototype in the configuration, which must be
 * set beforehand because it alone builds the concrete medium. Pairs delegate each filled slot to
 * the single-medium functions, and problems are reported through the error handler.
 */
#include <cstdint>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "core/config.h"
#include "technology/medium.h"

namespace velt {

namespace {
constexpr uint8_t medium_version = 0;

// Each value is 1 << slot index, which Media::read_kvx relies on when it tests the bits in a loop.
enum : uint8_t { MediumFlagOptical = 1, MediumFlagElectrical = 2 };

const char* const not_initialized = "Media cannot be read before the module is initialized.";
}  // namespace

void Medium::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Medium>& medium,
                       ErrorHandler& error) {
    std::string bytes;
    // Without bytes (or with more than a 32-bit count can say) there is no record to point at:
    // nothing is written, so the stream keeps no location for it, and the write fails.
    if (!medium->to_bytes(bytes) || bytes.size() > UINT32_MAX) {
        error.error("Error in object serialization.");
        return;
    }
    stream.write_base(out, *medium, medium_version, error);
    write_varint32(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
}

std::shared_ptr<Medium> Medium::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(MediumTag, medium_version, properties, error)) return nullptr;
    auto size = static_cast<uint32_t>(stream.read_varint());
    std::string bytes = stream.input.read_bytes(size);  // the count is checked against the data first
    // Checked before the prototype sees the bytes, so a record cut short is never parsed as a
    // medium.
    if (stream.truncated(error)) return nullptr;
    if (!config.medium_prototype) {
        error.error(not_initialized);
        return nullptr;
    }
    std::shared_ptr<Medium> medium = config.medium_prototype->from_bytes(bytes);
    // The properties precede the bytes in the record, so they are held aside until there is a
    // medium to own them.
    if (medium) medium->properties = std::move(properties);
    return medium;
}

nlohmann::json medium_to_json(Store&, const std::shared_ptr<Medium>& medium, ErrorHandler& error) {
    nlohmann::json own;
    if (!medium->to_json(own)) {
        error.error("Error in object serialization.");
        return nlohmann::json(nullptr);
    }
    // The medium's own value sits under its own key, so its members cannot clash with the record's
    // type or properties.
    return {{"type", int(MediumTag)},
            {"type_version", "0.0"},
            {"medium", std::move(own)},
            {"properties", Properties::to_json(medium->properties)}};
}

std::shared_ptr<Medium> medium_from_json(Store&, const nlohmann::json& value, ErrorHandler& error) {
    if (!expect_json_type(value, MediumTag, error)) return nullptr;
    if (!config.medium_prototype) {
        error.error(not_initialized);
        return nullptr;
    }
    std::shared_ptr<Medium> medium = config.medium_prototype->from_json(value.at("medium"));
    if (!medium) {
        error.error("Error in object deserialization.");
        return nullptr;
    }
    read_json_properties(value, medium->properties, error);
    return medium;
}

void Media::write_kvx(KvxStream& stream, ByteBuffer& out, const Media& media, ErrorHandler& error) {
    // With only an electrical medium the byte is 2 and one location follows; with both it is 3 and
    // two follow, optical first.
    write_byte(out, (media.media[0] ? MediumFlagOptical : 0) | (media.media[1] ? MediumFlagElectrical : 0));
    for (const auto& medium : media.media)
        if (medium) write_varint(out, stream.write_object(medium, error));
}

bool Media::read_kvx(Media& media, KvxStream& stream, ErrorHandler& error) {
    uint8_t flags = stream.read_byte();
    if (stream.truncated(error)) return false;
    for (size_t i = 0; i < 2; ++i) {
        // A clear bit has no location in the stream and empties the slot, so nothing of the pair's
        // earlier content remains there.
        if (!(flags & (1u << i))) {
            media.media[i] = nullptr;
            continue;
        }
        uint64_t location = stream.read_varint();
        if (stream.truncated(error)) return false;
        auto medium = stream.read_object<Medium>(location, error, true, "Medium");
        // Failure on the electrical slot comes after the optical one was replaced, so the pair may
        // be half updated when this returns false.
        if (!medium) return false;
        media.media[i] = std::move(medium);
    }
    return true;
}

nlohmann::json Media::to_json(const Media& media, Store& store, ErrorHandler& error) {
    nlohmann::json result = nlohmann::json::object();
    // Both keys are written even for empty slots, since from_json looks up both; null stands for
    // an empty slot or a medium that failed to serialise.
    result["optical"] = media.media[0] ? medium_to_json(store, media.media[0], error) : nlohmann::json(nullptr);
    result["electrical"] = media.media[1] ? medium_to_json(store, media.media[1], error) : nlohmann::json(nullptr);
    return result;
}

void Media::from_json(Media& media, const nlohmann::json& value, Store& store, ErrorHandler& error) {
    // Both lookups come before any assignment: at() throws on a missing key, and the pair is then
    // still unchanged.
    const nlohmann::json& optical = value.at("optical");
    const nlohmann::json& electrical = value.at("electrical");
    // A medium that cannot be read leaves its slot empty, and the caller learns of it only through
    // the error handler.
    media.media[0] = optical.is_null() ? nullptr : medium_from_json(store, optical, error);
    media.media[1] = electrical.is_null() ? nullptr : medium_from_json(store, electrical, error);
}

}  // namespace velt
