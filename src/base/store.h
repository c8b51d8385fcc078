#pragma once
// The JSON side of the store document: what every class's JSON writer and reader use. The
// document itself (parsing, the configuration, writing) builds on this class in the store
// library.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace velt {

// Objects of a store document keyed by id: each saved once as its JSON text, each loaded once.
//
// Readers report a record they cannot use on the error handler and return an empty pointer; a
// member that is missing or of the wrong kind throws (the JSON library's exceptions, or
// "Expected integer 0 or 1." for flags). Both end here: `load_object_with` and
// `save_object_with` turn exceptions into an error on the handler.
class Store : public BaseType {
  public:
    enum Mode { Read = 0, Write = 1 };
    using ObjectMap = std::unordered_map<std::string, std::shared_ptr<BaseType>>;

    std::unordered_map<std::string, nlohmann::json> data;
    std::unordered_map<std::string, std::string> texts;
    ObjectMap objects;
    std::vector<std::pair<std::string, uint8_t>> top_content;
    nlohmann::json config;
    int mode;
    bool written = false;
    bool dependencies_only = false;

    // Adds the object's JSON (made by `to_json(object, store, error)`) once and returns its id;
    // an empty id (after an error) when another object was saved under the same id.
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

    // Loads in progress at once (each nested in the one before) at most.
    static constexpr size_t max_load_depth = 1000;

    // The id of the object whose JSON is being read (empty outside a load), for messages.
    const std::string& loading_id() const { return loading_id_; }
    // True when `value` is the stored JSON of that object itself, not a value nested in it.
    bool loading_itself(const nlohmann::json& value) const { return &value == loading_value_; }

    // Loads the top-level objects of a read document, choosing the loader by the stored type.
    std::vector<std::shared_ptr<BaseType>> load_by_type(ErrorHandler& error);

    // Loader of one stored class for `load_by_type`; classes join by registering one.
    using Loader = std::shared_ptr<BaseType> (*)(Store& store, const std::string& id,
                                                 const char* name, ErrorHandler& error);
    static void register_loader(uint8_t type, Loader loader);

    // The "type" of the stored object `id` (0 when it is not stored).
    uint8_t stored_type(const std::string& id, ErrorHandler& error);

  protected:
    Store(int mode_, bool dependencies_only_)
        : BaseType(StoreTag), mode(mode_), dependencies_only(dependencies_only_) {}

    // Empties the object tables (the document is done with them).
    void clear_tables();

  private:
    // False (after reporting) when another object was already saved under `id`.
    bool owns_id(const std::string& id, const std::shared_ptr<BaseType>& object, ErrorHandler& error);

    // The object saved under each id, so that another object with the same id is refused.
    ObjectMap id_owners_;
    std::string loading_id_;
    std::unordered_set<std::string> loading_ids_;
    size_t saving_depth_ = 0;
    const nlohmann::json* loading_value_ = nullptr;
};

// Registers a loader of top-level objects stored under type code `tag`, from a static object
// of the class's records file.
struct RegisteredLoader {
    RegisteredLoader(uint8_t tag, Store::Loader loader) { Store::register_loader(tag, loader); }
};

// Registers the loader of top-level objects of class T, read by `FromJson` (T::from_json unless
// given), stored under type code `tag`:
// `[[maybe_unused]] const TopLevelLoader<Label> label_loader(LabelTag);`
template <class T, std::shared_ptr<T> (*FromJson)(const nlohmann::json&, Store&, ErrorHandler&) = &T::from_json>
struct TopLevelLoader : RegisteredLoader {
    explicit TopLevelLoader(uint8_t tag)
        : RegisteredLoader(tag, [](Store& store, const std::string& id, const char* name,
                                   ErrorHandler& error) -> std::shared_ptr<BaseType> {
              return store.load_object_with<T>(id, true, name, FromJson, error);
          }) {}
};

template <class T, class ToJson>
std::string Store::save_object_with(const std::shared_ptr<T>& object, bool top, ToJson to_json,
                                    ErrorHandler& error) {
    if (!object) return {};
    std::string id;
    try {
        id = object->id_string();
        if (!owns_id(id, object, error)) return {};
        if (top) top_content.emplace_back(id, object->type_tag);
        if (texts.count(id)) return id;
        // Saves nest as the loads of what they save will: a document that could not be
        // loaded back within the same budget is refused.
        if (saving_depth_ >= max_load_depth) {
            std::string message = "Records nested too deeply: more than ";
            message += std::to_string(max_load_depth);
            message += " levels cannot be saved.";
            error.error(std::move(message));
            return {};
        }
        texts[id] = std::string();  // saving under way
        struct Level {
            size_t& depth;
            explicit Level(size_t& d) : depth(d) { ++depth; }
            ~Level() { --depth; }
        } level(saving_depth_);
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
    if (cached != objects.end()) {
        std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(cached->second);
        // An id that gives nothing says why: it is still being loaded (a cycle), or it failed
        // before or holds an object of another class.
        if (!object && !error.failed()) {
            if (!cached->second && loading_ids_.count(id))
                error.error(who + " " + id + " is self-referencing. Invalid file.");
            else
                error.error(who + " " + id + " could not be loaded: invalid or corrupted file.");
        }
        return object;
    }
    // Objects name each other by id, so a damaged document can chain loads arbitrarily deep.
    if (loading_ids_.size() >= max_load_depth) {
        error.error("Records nested too deeply: invalid or corrupted file.");
        return nullptr;
    }
    objects[id] = nullptr;  // loading under way (and stays empty when it fails)
    loading_ids_.insert(id);
    std::string outer_id = std::exchange(loading_id_, id);
    const nlohmann::json* outer_value = std::exchange(loading_value_, &found->second);
    std::shared_ptr<T> object;
    try {
        object = from_json(found->second, *this, error);
        if (object) objects[id] = object;
    } catch (const std::exception& e) {
        error.error(e.what());
        object = nullptr;
    }
    loading_ids_.erase(id);
    loading_id_ = std::move(outer_id);
    loading_value_ = outer_value;
    return object;
}

}  // namespace velt
