#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base_type.h"
#include "core/error_handler.h"

namespace velt {

// The JSON store document: the configuration, every stored object keyed by id, the top-level
// objects and the store's own properties.
class Store : public BaseType {
  public:
    enum Mode { Read = 0, Write = 1 };

    // Read mode over a document text (the document is parsed at once), or write mode.
    Store(const std::string& text, ErrorHandler& error);
    explicit Store(ErrorHandler& error);

    int mode;
    std::unordered_map<std::string, nlohmann::json> data;
    std::unordered_map<std::string, std::string> texts;
    std::unordered_map<std::string, std::shared_ptr<BaseType>> objects;
    std::vector<std::pair<std::string, uint8_t>> top_content;
    nlohmann::json config;

    // Adds the object's JSON (made by `to_json(object, store, error)`) once and returns its id.
    template <class T, class ToJson>
    std::string save_object_with(const std::shared_ptr<T>& object, ToJson to_json,
                                 ErrorHandler& error);
    template <class T>
    std::string save_object(const std::shared_ptr<T>& object, ErrorHandler& error) {
        return save_object_with(
            object, [](const T& o, Store& s, ErrorHandler& e) { return T::to_json(o, s, e); }, error);
    }

    // The object stored under `id`, built once by `from_json(value, store, error)`.
    template <class T, class FromJson>
    std::shared_ptr<T> load_object_with(const std::string& id, bool required, FromJson from_json,
                                        ErrorHandler& error);

    // Serialises the document (write mode).
    std::string write_document(ErrorHandler& error);

  private:
    void read_document(const std::string& text, ErrorHandler& error);
};

template <class T, class ToJson>
std::string Store::save_object_with(const std::shared_ptr<T>& object, ToJson to_json,
                                    ErrorHandler& error) {
    if (!object) return {};
    std::string id = object->id_string();
    if (texts.count(id)) return id;
    texts[id] = std::string();  // saving under way
    objects[id] = object;
    try {
        nlohmann::json value = to_json(*object, *this, error);
        texts[id] = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
    } catch (const std::exception& e) {
        error.error(e.what());
    }
    return id;
}

template <class T, class FromJson>
std::shared_ptr<T> Store::load_object_with(const std::string& id, bool required,
                                           FromJson from_json, ErrorHandler& error) {
    auto cached = objects.find(id);
    if (cached != objects.end()) return std::dynamic_pointer_cast<T>(cached->second);
    auto found = data.find(id);
    if (found == data.end()) {
        if (required) error.error("Object '" + id + "' not found in store data.");
        return nullptr;
    }
    objects[id] = nullptr;  // loading under way
    std::shared_ptr<T> object;
    try {
        object = from_json(found->second, *this, error);
    } catch (const std::exception& e) {
        error.error(e.what());
        object = nullptr;
    }
    objects[id] = object;
    return object;
}

}  // namespace velt
