/*
 * Keeps the loader table and the id bookkeeping behind the store's templates. Records files
 * register loaders by type code, and loading a document looks up the loader for each top-level
 * entry. Saving asks here first whether an id is already taken by another object.
 */
#include "base/store.h"

#include <array>

#include "base/json_records.h"

namespace velt {

namespace {

// A function-local static is built on first use, so static objects in other files can register
// before this file's own statics are initialised.
std::array<Store::Loader, type_tag_count>& loaders() {
    static std::array<Store::Loader, type_tag_count> table{};
    return table;
}

}  // namespace

void Store::register_loader(uint8_t type, Loader loader) {
    if (type < type_tag_count) loaders()[type] = loader;
}

void Store::clear_tables() {
    data.clear();
    texts.clear();
    objects.clear();
    top_content.clear();
    id_owners_.clear();
}

bool Store::owns_id(const std::string& id, const std::shared_ptr<BaseType>& object,
                    ErrorHandler& error) {
    // Emplace leaves an existing owner in place. The table's shared pointers keep owners alive, so
    // no new object can reuse an owner's address and pass for it.
    auto [owner, first] = id_owners_.emplace(id, object);
    if (first || owner->second == object) return true;
    // Objects that name themselves (a technology of a process kit) share that name by design.
    if (owner->second->object_id() != object->object_id()) return true;
    error.error("Two different objects share the id '" + id + "'.");
    return false;
}

uint8_t Store::stored_type(const std::string& id, ErrorHandler& error) {
    auto found = data.find(id);
    if (found == data.end()) return 0;
    try {
        return json_tag(found->second.at("type"));
    } catch (const std::exception& e) {
        error.error(e.what());
        return 0;
    }
}

std::vector<std::shared_ptr<BaseType>> Store::load_by_type(ErrorHandler& error) {
    std::vector<std::shared_ptr<BaseType>> result;
    for (const auto& [id, type] : top_content) {
        if (type < 2 || type >= type_tag_count) continue;
        Loader loader = loaders()[type];
        if (!loader) {
            error.error("Objects of type '" + type_name(type) + "' cannot be loaded by this build.");
            return {};
        }
        std::string name = type_name(type);
        std::shared_ptr<BaseType> object = loader(*this, id, name.c_str(), error);
        // One failure discards the objects loaded so far: the result is complete or empty.
        if (error.failed()) return {};
        if (object) result.push_back(std::move(object));
    }
    return result;
}

}  // namespace velt
