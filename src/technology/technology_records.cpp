#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "technology/technology.h"

namespace velt {

namespace {
constexpr uint8_t technology_version = 0;

// Top-level technologies of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Technology> top_level_loader(TechnologyTag);
}  // namespace

void Technology::write_kvx(KvxStream& stream, ByteBuffer& out,
                           const std::shared_ptr<Technology>& technology, ErrorHandler& error) {
    stream.write_base(out, *technology, technology_version, error);
    write_string(out, technology->pda_id);
    write_string(out, technology->name);
    write_string(out, technology->version);
}

std::shared_ptr<Technology> Technology::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto technology = std::make_shared<Technology>();
    if (!stream.read_base(TechnologyTag, technology_version, technology->properties, error))
        return nullptr;
    technology->pda_id = stream.read_string();
    technology->name = stream.read_string();
    technology->version = stream.read_string();
    if (stream.truncated(error)) return nullptr;
    return technology;
}

}  // namespace velt

namespace velt {

nlohmann::json Technology::to_json(const Technology& technology, Store&, ErrorHandler&) {
    return {{"type", int(TechnologyTag)},
            {"type_version", "0.0"},
            {"pda_id", technology.pda_id},
            {"name", technology.name},
            {"version", technology.version},
            {"properties", technology.properties ? Properties::to_json(*technology.properties)
                                                 : nlohmann::json(nullptr)}};
}

std::shared_ptr<Technology> Technology::from_json(const nlohmann::json& value, Store&,
                                                  ErrorHandler& error) {
    uint8_t tag = json_type_tag(value);
    if (tag != TechnologyTag) {
        error.error("Expected type 'Technology', found '" + type_name(tag) + "'.");
        return nullptr;
    }
    auto technology = std::make_shared<Technology>();
    technology->pda_id = value.at("pda_id").get<std::string>();
    technology->name = value.at("name").get<std::string>();
    technology->version = value.at("version").get<std::string>();
    const nlohmann::json& own = value.at("properties");
    if (!own.is_null()) technology->properties = Properties::from_json(own, error);
    return technology;
}

}  // namespace velt
