/*
 * Reads and writes a JSON document holding a configuration, objects keyed by id, a list of
 * top-level objects and the store's own properties. When reading, the constructor parses the whole
 * document into data and top_content, and load_by_type later turns the listed ids into objects
 * through a table of loaders indexed by type code. When writing, saved objects collect in texts
 * and objects until write_document, called directly or by the destructor, puts them out in one
 * pass. A store without a stream only gathers the objects.
 */
#include "store/store.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/config.h"
#include "core/native.h"
#include "core/properties.h"
#include "technology/technology.h"

namespace velt {

namespace {

// The table is a local static, built on the first call, so static TopLevelLoader objects in other
// source files can register at start-up whatever the initialization order. Slots without a loader
// stay null, which load_by_type reports as an error.
std::array<Store::Loader, type_tag_count>& loaders() {
    static std::array<Store::Loader, type_tag_count> table = [] {
        std::array<Store::Loader, type_tag_count> t{};
        t[PropertiesTag] = [](Store& s, const std::string& id, const char* name, ErrorHandler& e) {
            return std::static_pointer_cast<BaseType>(s.load_object_with<Properties>(
                id, true, name,
                [](const nlohmann::json& v, Store&, ErrorHandler& h) {
                    return Properties::from_json(v, h);
                },
                e));
        };
        t[NativeTag] = [](Store& s, const std::string& id, const char* name, ErrorHandler& e) {
            return std::static_pointer_cast<BaseType>(s.load_object_with<Native>(
                id, true, name,
                [](const nlohmann::json& v, Store& st, ErrorHandler& h) {
                    return native_from_json(st, v, h);
                },
                e));
        };
        t[TechnologyTag] = [](Store& s, const std::string& id, const char* name, ErrorHandler& e) {
            return std::static_pointer_cast<BaseType>(s.load_object<Technology>(id, true, name, e));
        };
        return t;
    }();
    return table;
}

constexpr int max_document_depth = 2000;

// Compact output. Invalid UTF-8 bytes are dropped from strings, where the library's default would
// throw.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
}

}  // namespace

// Codes outside the table are ignored, and a second registration for a code replaces the first.
void Store::register_loader(uint8_t type, Loader loader) {
    if (type < type_tag_count) loaders()[type] = loader;
}

Store::Store(std::shared_ptr<std::iostream> stream_, int mode_, ErrorHandler& error)
    : BaseType(StoreTag), stream(std::move(stream_)), mode(mode_) {
    read_document(error);
}

Store::Store(const std::filesystem::path& path, int mode_, ErrorHandler& error)
    : BaseType(StoreTag), mode(mode_) {
    auto file = std::make_shared<std::fstream>(
        path, mode == Write ? std::ios::out | std::ios::trunc | std::ios::binary
                            : std::ios::in | std::ios::binary);
    stream = file;
    if (!file->is_open() || !*file) {
        error.error("Unable to open '" + path.string() + "'.");
        // Without a stream, write_document later has nothing to write to and just clears the
        // tables.
        stream.reset();
        return;
    }
    read_document(error);
}

Store::Store(ErrorHandler&) : BaseType(StoreTag), mode(Write), dependencies_only(true) {}

// Writes the document if write_document has not run yet. Errors are lost here, so callers who need
// them must call write_document first.
Store::~Store() {
    ErrorHandler ignored;
    try {
        write_document(ignored);
    } catch (...) {
        // A destructor must not throw; the outcome is dropped like the handler's.
    }
}

// Fills the tables from the stream. Each at() throws on a missing key, so a malformed document
// ends in the one handler below; entries stored before that point remain in the tables.
void Store::read_document(ErrorHandler& error) {
    if (mode != Read) return;
    try {
        if (!stream) return;
        // Copies and text forms of JSON values recurse, so damaged input may not nest deeply.
        nlohmann::json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t,
                                                           nlohmann::json&) {
            // The exception leaves the parser and is caught below, where its text becomes the
            // error message.
            if (depth > max_document_depth)
                throw std::runtime_error("JSON document nested too deeply: invalid or corrupted file.");
            return true;
        };
        nlohmann::json document = nlohmann::json::parse(*stream, limit_depth);
        stream.reset();
        uint8_t type = static_cast<uint8_t>(document.at("type").get<uint64_t>());
        if (type != StoreTag) {
            error.error("Expected type 'KelvaraStore', found '" + type_name(type) + "'.");
            return;
        }
        for (auto& [id, value] : document.at("data").items()) data[id] = value;
        // Each item is an array of id and type code, the same pair write_document puts out.
        for (const auto& item : document.at("top_content"))
            top_content.emplace_back(item.at(0).get<std::string>(),
                                     static_cast<uint8_t>(item.at(1).get<uint64_t>()));
        config = document.at("config");
        const nlohmann::json& own = document.at("properties");
        if (!own.is_null()) properties = Properties::from_json(own, error);
    } catch (const std::exception& e) {
        stream.reset();
        error.error(e.what());
    }
}

// Runs at most once, since written is set before anything can fail. In read mode it writes nothing
// and only releases the tables.
void Store::write_document(ErrorHandler& error, ObjectMap* result) {
    if (written) return;
    written = true;
    bool gathered = false;
    try {
        if (dependencies_only) {
            nlohmann::json config_json;
            if (!velt::config.to_json(config_json, *this, error)) return;
            config = std::move(config_json);
            if (properties) (void)Properties::to_json(*properties);
            gathered = true;
        } else if (mode == Write && stream && stream->good()) {
            nlohmann::json config_json;
            // The configuration comes first because it is given this store and can save further
            // objects into texts, which must be there before the ids are collected. A refusal
            // returns at once, leaving the tables and result untouched.
            if (!velt::config.to_json(config_json, *this, error)) return;
            config = std::move(config_json);
            nlohmann::json own = properties ? Properties::to_json(*properties) : nlohmann::json(nullptr);
            nlohmann::json top = nlohmann::json::array();
            for (const auto& [id, type] : top_content) top.push_back({id, type});
            std::vector<std::string> ids;
            ids.reserve(texts.size());
            for (const auto& entry : texts) ids.push_back(entry.first);
            // texts is a hash table; sorting the ids makes the order of the data section
            // independent of hashing.
            std::sort(ids.begin(), ids.end());
            std::ostream& out = *stream;
            out << "{\"config\":" << dump(config) << ",\"data\":{";
            for (size_t i = 0; i < ids.size(); ++i) {
                if (i) out << ',';
                // An object whose JSON could not be made is stored as null.
                const std::string& text = texts[ids[i]];
                // The texts are already serialized JSON, so they are inserted as they are, while
                // the ids still need quoting and escaping through dump.
                out << dump(nlohmann::json(ids[i])) << ':' << (text.empty() ? "null" : text);
            }
            out << "},\"properties\":" << dump(own) << ",\"top_content\":" << dump(top)
                << ",\"type\":" << int(StoreTag) << ",\"type_version\":\"0.0\"}";
            out.flush();
            if (out.fail() || out.bad()) error.error("File I/O error.");
            stream.reset();
            gathered = true;
        }
        // Copied before objects is cleared below. result stays unchanged if nothing was gathered,
        // as in read mode or after an exception.
        if (result && gathered) *result = objects;
    } catch (const std::exception& e) {
        error.error(e.what());
    }
    data.clear();
    texts.clear();
    objects.clear();
    top_content.clear();
}

// An id that is not stored gives 0 without an error; a stored value with a missing or non-numeric
// type gives 0 with one.
uint8_t Store::stored_type(const std::string& id, ErrorHandler& error) {
    auto found = data.find(id);
    if (found == data.end()) return 0;
    try {
        return static_cast<uint8_t>(found->second.at("type").get<uint64_t>());
    } catch (const std::exception& e) {
        error.error(e.what());
        return 0;
    }
}

// Loads in the order of top_content and is all or nothing: the first error discards what was
// loaded. Codes below 2 or beyond the table are skipped silently.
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
        // Tests the handler and not the pointer, so an error already set before the call also ends
        // the loop with an empty result.
        if (error.failed()) return {};
        if (object) result.push_back(std::move(object));
    }
    return result;
}

}  // namespace velt
