#pragma once
#include <cstdint>
#include <filesystem>
#include <iosfwd>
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
    using ObjectMap = std::unordered_map<std::string, std::shared_ptr<BaseType>>;

    // Over a stream: read mode parses the document at once; write mode writes it on
    // `write_document` (or at destruction).
    Store(std::shared_ptr<std::iostream> stream, int mode, ErrorHandler& error);
    // Over a file: mode 1 opens it for output (truncating), any other mode for input.
    Store(const std::filesystem::path& path, int mode, ErrorHandler& error);
    // Without a stream: saving only gathers the objects that an export would reference.
    explicit Store(ErrorHandler& error);
    ~Store() override;

    std::shared_ptr<std::iostream> stream;
    std::unordered_map<std::string, nlohmann::json> data;
    std::unordered_map<std::string, std::string> texts;
    ObjectMap objects;
    std::vector<std::pair<std::string, uint8_t>> top_content;
    nlohmann::json config;
    int mode;
    bool written = false;
    bool dependencies_only = false;

    // Adds the object's JSON (made by `to_json(object, store, error)`) once and returns its id.
    template <class T, class ToJson>
    std::string save_object_with(const std::shared_ptr<T>& object, bool top, ToJson to_json,
                                 ErrorHandler& error);
    template <class T>
    std::string save_object(const std::shared_ptr<T>& object, bool top, ErrorHandler& error) {
        return save_object_with(
            object, top, [](const std::shared_ptr<T>& o, Store& s, ErrorHandler& e) {
                return T::to_json(*o, s, e);
            },
            error);
    }
    template <class T>
    std::string save_object(const std::shared_ptr<T>& object, ErrorHandler& error) {
        return save_object(object, false, error);
    }

    // The object stored under `id`, built once by `from_json(value, store, error)`.
    template <class T, class FromJson>
    std::shared_ptr<T> load_object_with(const std::string& id, bool required, const char* name,
                                        FromJson from_json, ErrorHandler& error);
    template <class T>
    std::shared_ptr<T> load_object(const std::string& id, bool required, const char* name,
                                   ErrorHandler& error) {
        return load_object_with<T>(
            id, required, name,
            [](const nlohmann::json& v, Store& s, ErrorHandler& e) { return T::from_json(v, s, e); },
            error);
    }

    // Loads the top-level objects of a read document, choosing the loader by the stored type.
    std::vector<std::shared_ptr<BaseType>> load_by_type(ErrorHandler& error);

    // Loader of one stored class for `load_by_type`; classes join by registering one.
    using Loader = std::shared_ptr<BaseType> (*)(Store& store, const std::string& id,
                                                 const char* name, ErrorHandler& error);
    static void register_loader(uint8_t type, Loader loader);

    // Writes the document (once) and releases the tables; `result` receives every saved object.
    void write_document(ErrorHandler& error, ObjectMap* result = nullptr);
    // The "type" of the stored object `id` (0 when it is not stored).
    uint8_t stored_type(const std::string& id, ErrorHandler& error);

  private:
    void read_document(ErrorHandler& error);
};

// Registers the loader of top-level objects of class T, stored under type code `tag`:
// `[[maybe_unused]] const TopLevelLoader<Polygon> polygon_loader(PolygonTag);`
template <class T>
struct TopLevelLoader {
    explicit TopLevelLoader(uint8_t tag) {
        Store::register_loader(tag, [](Store& store, const std::string& id, const char* name,
                                       ErrorHandler& error) -> std::shared_ptr<BaseType> {
            return store.load_object<T>(id, true, name, error);
        });
    }
};

template <class T, class ToJson>
std::string Store::save_object_with(const std::shared_ptr<T>& object, bool top, ToJson to_json,
                                    ErrorHandler& error) {
    if (!object) return {};
    std::string id;
    try {
        id = object->id_string();
        if (top) top_content.emplace_back(id, object->type_tag);
        if (texts.count(id)) return id;
        texts[id] = std::string();  // saving under way
        nlohmann::json value = to_json(object, *this, error);
        if (!dependencies_only)
            texts[id] = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
        objects[id] = object;
    } catch (const std::exception& e) {
        error.error(e.what());
    }
    return id;
}

template <class T, class FromJson>
std::shared_ptr<T> Store::load_object_with(const std::string& id, bool required, const char* name,
                                           FromJson from_json, ErrorHandler& error) {
    std::string who = name ? name : "Object";
    if (id.empty()) {
        if (required) error.error(who + " required, but missing in stored data.");
        return nullptr;
    }
    auto found = data.find(id);
    if (found == data.end()) {
        error.error(who + " not found in data: " + id);
        return nullptr;
    }
    auto cached = objects.find(id);
    if (cached != objects.end()) return std::dynamic_pointer_cast<T>(cached->second);
    objects[id] = nullptr;  // loading under way (and stays empty when it fails)
    try {
        std::shared_ptr<T> object = from_json(found->second, *this, error);
        if (object) objects[id] = object;
        return object;
    } catch (const std::exception& e) {
        error.error(e.what());
        return nullptr;
    }
}

}  // namespace velt
