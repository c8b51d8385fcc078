/*
 * Loads and saves a whole store as one JSON object. Reading runs inside the constructors: the text
 * is taken whole, checked for depth, parsed and split into the tables, and the stream is dropped.
 * Writing waits for write_document or, failing that, the destructor, which converts the
 * configuration first and then prints the members piece by piece. The written flag is shared by
 * write_document, abandon and the destructor, so the first of them to run settles the outcome.
 */
#include "store/store_document.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/json_records.h"
#include "base/properties.h"
#include "core/config.h"
#include "core/native.h"
#include "technology/technology.h"

namespace velt {

namespace {

// A text nested exactly this deep is still accepted; 2001 open brackets are refused.
constexpr int max_document_depth = 2000;

// The greatest number of arrays and objects open at once in a JSON text (brackets inside strings
// do not count). Checked before parsing, in one pass: a parser callback would do the same check
// but makes the parser walk every object's members again each time a member object ends.
int json_nesting_depth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        // Inside a string only its end matters. The character after a backslash is skipped, so an
        // escaped quote does not end the string and brackets there stay uncounted.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // For {"a":[1,"]"]} the brace gives 1 and the bracket gives 2; the quoted bracket is
            // passed over, so the result is 2.
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // Closers are not matched with their openers and depth may drop below zero; the parser
            // rejects such text at the first stray closer.
            --depth;
        }
    }
    return deepest;
}

// Compact output in UTF-8. The ignore handler drops invalid bytes from strings, where the
// library's default would throw and stop a document half printed.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
}

}  // namespace

// In write mode read_document returns at once and the stream is kept for write_document.
StoreDocument::StoreDocument(std::shared_ptr<std::iostream> stream_, int mode_, ErrorHandler& error)
    : Store(mode_, false), stream(std::move(stream_)) {
    read_document(error);
}

StoreDocument::StoreDocument(const std::filesystem::path& path, int mode_, ErrorHandler& error)
    : Store(mode_, false) {
    if (mode == Write) {
        replacement_ = std::make_unique<FileReplacement>();
        std::string reason;
        if (!replacement_->open(path.string(), reason)) {
            // With no replacement and no stream, the later write_document has nowhere to write and
            // gathers nothing; the handler carries the failure.
            replacement_.reset();
            error.error("Unable to open '" + path.string() + "'.");
            return;
        }
        stream = replacement_->stream();
        return;
    }
    auto file = std::make_shared<std::fstream>(path, std::ios::in | std::ios::binary);
    stream = file;
    if (!file->is_open() || !*file) {
        error.error("Unable to open '" + path.string() + "'.");
        stream.reset();
        return;
    }
    read_document(error);
}

StoreDocument::StoreDocument(ErrorHandler&) : Store(Write, true) {}

StoreDocument::~StoreDocument() {
    // Errors raised here reach nobody, so a caller who needs the outcome must call write_document
    // first. After that call, or after abandon, this one returns immediately.
    ErrorHandler ignored;
    try {
        write_document(ignored);
    } catch (...) {
        // A destructor must not throw; the outcome is dropped like the handler's.
    }
}

void StoreDocument::read_document(ErrorHandler& error) {
    if (mode != Read) return;
    try {
        if (!stream) return;
        // Copies and text forms of JSON values recurse, so damaged input may not nest deeply.
        std::string text{std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>()};
        stream.reset();
        if (json_nesting_depth(text) > max_document_depth)
            throw std::runtime_error("JSON document nested too deeply: invalid or corrupted file.");
        nlohmann::json document = nlohmann::json::parse(text);
        // Frees the text before the tables are filled, so that a large document is not held both
        // as text and as values for longer than needed.
        text = std::string();
        // A missing member makes at() throw, and the handler below reports it like a syntax error.
        uint8_t type = json_tag(document.at("type"));
        if (type != StoreTag) {
            error.error("Expected type 'KelvaraStore', found '" + type_name(type) + "'.");
            return;
        }
        // Values are moved out of the parsed document to spare a deep copy; the members read
        // afterwards are separate and still intact.
        for (auto& [id, value] : document.at("data").items()) data[id] = std::move(value);
        for (const auto& item : document.at("top_content"))
            top_content.emplace_back(item.at(0).get<std::string>(), json_tag(item.at(1)));
        config = document.at("config");
        read_json_properties(document, properties, error);
    } catch (const std::exception& e) {
        // Entries stored before the exception stay in the tables, so the handler must be checked
        // before the store is used.
        stream.reset();
        error.error(e.what());
    }
}

void StoreDocument::write_document(ErrorHandler& error, ObjectMap* result) {
    if (written) return;
    // Set before any work, so a failed attempt is not repeated by the destructor.
    written = true;
    bool gathered = false;
    try {
        if (dependencies_only) {
            nlohmann::json config_json;
            if (!config_to_json(config_json, *this, error)) return;
            config = std::move(config_json);
            if (properties) (void)Properties::to_json(*properties);
            gathered = true;
        } else if (mode == Write && stream && stream->good()) {
            nlohmann::json config_json;
            // Must come before the ids are collected: converting the configuration saves the
            // default technology through this store, which may add objects. It also lets a failure
            // return before a single byte is printed.
            if (!config_to_json(config_json, *this, error)) return;
            config = std::move(config_json);
            nlohmann::json own = Properties::to_json(properties);
            nlohmann::json top = nlohmann::json::array();
            for (const auto& [id, type] : top_content) top.push_back({id, type});
            std::vector<std::string> ids;
            ids.reserve(texts.size());
            for (const auto& entry : texts) ids.push_back(entry.first);
            // Makes the order in the file depend on the ids alone and not on the table's own
            // order.
            std::sort(ids.begin(), ids.end());
            std::ostream& out = *stream;
            // The members are printed in alphabetical order, and the texts, already JSON, are
            // pasted in as they are. Ids b and a with texts {} and an empty one give
            // "a":null,"b":{}.
            out << "{\"config\":" << dump(config) << ",\"data\":{";
            for (size_t i = 0; i < ids.size(); ++i) {
                if (i) out << ',';
                // An object whose JSON could not be made is stored as null.
                const std::string& text = texts[ids[i]];
                out << dump(nlohmann::json(ids[i])) << ':' << (text.empty() ? "null" : text);
            }
            out << "},\"properties\":" << dump(own) << ",\"top_content\":" << dump(top)
                << ",\"type\":" << int(StoreTag) << ",\"type_version\":\"0.0\"}";
            // Buffered output can fail as late as here, so the state is tested only after the
            // flush.
            out.flush();
            bool failed = out.fail() || out.bad();
            stream.reset();
            // The commit is skipped after a failed write, so an incomplete document does not take
            // the target's place.
            if (replacement_ && !failed) failed = !replacement_->commit();
            if (failed) error.error("File I/O error.");
            gathered = true;
        }
        // Copied before the tables are cleared; if nothing was gathered, the caller's map stays as
        // it was.
        if (result && gathered) *result = objects;
    } catch (const std::exception& e) {
        error.error(e.what());
    }
    clear_tables();
}

void StoreDocument::abandon() {
    // Keeps the destructor from writing the document after all.
    written = true;
    stream.reset();
    if (replacement_) replacement_->discard();
    clear_tables();
}

bool config_to_json(nlohmann::json& out, Store& store, ErrorHandler& error) {
    try {
        // Built in a local object, so out is untouched when any part fails.
        nlohmann::json result = nlohmann::json::object();
        result["grid"] = config.grid.load();
        result["tolerance"] = config.tolerance.load();
        result["mesh_refinement"] = config.mesh_refinement;
        result["default_technology"] =
            config.default_technology
                ? nlohmann::json(store.save_object(config.default_technology, error))
                : nlohmann::json(nullptr);
        // An unset dictionary keeps this null and is stored as such; only a failed conversion of
        // one that is set ends the call.
        nlohmann::json steppers(nullptr), kwargs(nullptr);
        if (config.default_time_steppers &&
            !config.default_time_steppers->to_json(steppers, store, error)) {
            error.error("Error converting 'default_time_steppers'");
            return false;
        }
        if (config.default_kwargs && !config.default_kwargs->to_json(kwargs, store, error)) {
            error.error("Error converting 'default_kwargs'");
            return false;
        }
        result["default_time_steppers"] = std::move(steppers);
        result["default_kwargs"] = std::move(kwargs);
        out = std::move(result);
        return true;
    } catch (const std::exception& e) {
        error.error(e.what());
        return false;
    }
}

}  // namespace velt
