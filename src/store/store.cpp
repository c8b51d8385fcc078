#include "store/store.h"

#include <algorithm>

#include "core/config.h"
#include "core/properties.h"

namespace velt {

Store::Store(const std::string& text, ErrorHandler& error) : BaseType(StoreTag), mode(Read) {
    read_document(text, error);
}

Store::Store(ErrorHandler&) : BaseType(StoreTag), mode(Write) {}

void Store::read_document(const std::string& text, ErrorHandler& error) {
    try {
        nlohmann::json document = nlohmann::json::parse(text);
        uint8_t type = static_cast<uint8_t>(document.at("type").get<int64_t>());
        if (type != StoreTag) {
            error.error("Expected type 'KelvaraStore', found '" + type_name(type) + "'.");
            return;
        }
        for (auto& [id, value] : document.at("data").items()) data[id] = value;
        for (const auto& item : document.at("top_content"))
            top_content.emplace_back(item.at(0).get<std::string>(),
                                     static_cast<uint8_t>(item.at(1).get<int64_t>()));
        config = document.at("config");
        const nlohmann::json& own = document.at("properties");
        if (!own.is_null()) properties = Properties::from_json(own, error);
    } catch (const std::exception& e) {
        error.error(e.what());
    }
}

std::string Store::write_document(ErrorHandler& error) {
    nlohmann::json config_json;
    if (!velt::config.to_json(config_json, *this, error)) return {};
    nlohmann::json own = properties ? Properties::to_json(*properties) : nlohmann::json(nullptr);
    nlohmann::json top = nlohmann::json::array();
    for (const auto& [id, type] : top_content) top.push_back({id, type});
    std::vector<std::string> ids;
    ids.reserve(texts.size());
    for (const auto& entry : texts) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    auto dump = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
    };
    std::string out = "{\"config\":" + dump(config_json) + ",\"data\":{";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += dump(nlohmann::json(ids[i])) + ":" + texts[ids[i]];
    }
    out += "},\"properties\":" + dump(own) + ",\"top_content\":" + dump(top) +
           ",\"type\":1,\"type_version\":\"0.0\"}";
    return out;
}

}  // namespace velt
