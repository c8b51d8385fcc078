#pragma once
// The record side of a native stream: what every class's record writer and reader use. The
// container around the records (header, trailer, configuration block, files) builds on this
// class in the store library.
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/byte_stream.h"
#include "base/error_handler.h"
#include "base/text_codes.h"
#include "base/varint.h"

namespace velt {

class Component;
class Properties;
class Technology;

// A place in the object tables of a native stream: a record's location and its type code.
struct KvxTableEntry {
    uint64_t location = 0;
    uint8_t type = 0;
};

// What every reader or writer of native streams offers, whatever the format version.
class AbstractKvxStream : public BaseType {
  public:
    enum Mode : int { Read = 0, Write = 1 };

    explicit AbstractKvxStream(int mode_) : BaseType(StoreTag), mode(mode_) {}

    uint16_t version = 7;
    int mode;
    bool closed = false;

    virtual void close(ErrorHandler& error) = 0;
    // Names of the components that load_components gives.
    virtual std::set<std::string> components(bool only_explicit, ErrorHandler& error) = 0;
    // (name, version) of the technologies that load_technologies gives.
    virtual std::set<std::pair<std::string, std::string>> technologies(bool only_explicit,
                                                                       ErrorHandler& error) = 0;
    virtual std::vector<std::shared_ptr<Component>> load_components(bool only_explicit,
                                                                    ErrorHandler& error) = 0;
    // The components of that name.
    virtual std::vector<std::shared_ptr<Component>> load_component(const std::string& name,
                                                                   ErrorHandler& error) = 0;
    virtual std::vector<std::shared_ptr<Technology>> load_technologies(bool only_explicit,
                                                                       ErrorHandler& error) = 0;
    virtual std::vector<std::shared_ptr<Technology>> load_technology(const std::string& name,
                                                                     const std::string& version,
                                                                     ErrorHandler& error) = 0;
};

// The overrides of the interface above, declared as one set by each format that implements it, so
// that a new query is declared in one place.
#define KELVARA_KVX_STREAM_OVERRIDES                                                                             \
    void close(ErrorHandler& error) override;                                                                    \
    std::set<std::string> components(bool only_explicit, ErrorHandler& error) override;                         \
    std::set<std::pair<std::string, std::string>> technologies(bool only_explicit, ErrorHandler& error) override; \
    std::vector<std::shared_ptr<Component>> load_components(bool only_explicit, ErrorHandler& error) override;    \
    std::vector<std::shared_ptr<Component>> load_component(const std::string& name, ErrorHandler& error) override; \
    std::vector<std::shared_ptr<Technology>> load_technologies(bool only_explicit, ErrorHandler& error) override; \
    std::vector<std::shared_ptr<Technology>> load_technology(const std::string& name, const std::string& version,  \
                                                             ErrorHandler& error) override;

// Version-7 records: each object is written once per object id and referred to by the location
// of its record; reading turns locations back into shared objects, each read once.
//
// A record reader reports a record it cannot use on the error handler and returns an empty
// pointer (damaged bytes: `truncated`, `check_count`); anything it throws is caught by
// `read_object_with` and reported the same way.
class KvxStream : public AbstractKvxStream {
  public:
    using Entry = KvxTableEntry;
    struct LocationEntry {
        std::shared_ptr<BaseType> object;
        uint8_t type = 0;
    };

    bool with_properties = true;
    bool with_config = true;

    ByteSink output;  // write mode
    ByteReader input;  // read mode: the current input (swapped for the configuration block)

    std::array<uint8_t, type_tag_count> type_versions{};
    std::map<ObjectId, Entry> written_objects;  // ordered by id: the object table's order
    std::vector<Entry> explicit_objects;
    std::unordered_map<uint64_t, LocationEntry> location_table;
    std::string config_block;

    // Everything written so far (in-memory write mode).
    const std::string& bytes() const { return output.content(); }

    void write_base(ByteBuffer& out, const BaseType& object, uint8_t version, ErrorHandler& error);
    bool read_base(uint8_t expected, uint8_t max_version, std::shared_ptr<Properties>& properties,
                   ErrorHandler& error);
    uint8_t peek_type();
    // read_base's refusal: "Expected type '<expected> <= <max>' , found '<found> == <version>'.".
    void report_expected_type(uint8_t expected, uint8_t max_version, uint8_t found,
                              ErrorHandler& error) const;

    uint64_t read_varint() { return velt::read_varint(input); }
    int64_t read_signed_varint() { return velt::read_signed_varint(input); }
    std::string read_string() { return velt::read_string(input); }
    // A text: the string up to its first NUL byte. Texts never hold one (they come from C strings),
    // so bytes after it would make a different key or name than any writer could have written.
    std::string read_text() {
        std::string text = velt::read_string(input);
        text.resize(std::char_traits<char>::length(text.c_str()));
        return text;
    }
    uint8_t read_byte() { return input.read_byte(); }
    double read_double() { return input.read_double(); }

    // Reading an untrusted count: true when `count` items of at least `min_size` bytes each can
    // still be in the input; otherwise the stream is marked failed and a corrupt-file error is set.
    bool check_count(uint64_t count, uint64_t min_size, ErrorHandler& error);
    // True (after reporting a corrupt-file error) when the input ran out of data.
    bool truncated(ErrorHandler& error);

    // Writes the object's record once per object id and returns its location (0 for none, for
    // an object whose writer wrote nothing, or after refusing a second object that carries the
    // id of one already written).
    // `Writer` is called as writer(stream, buffer, object, error).
    template <class T, class Writer>
    uint64_t write_object_with(const std::shared_ptr<T>& object, bool is_explicit, Writer writer,
                               ErrorHandler& error);
    template <class T>
    uint64_t write_object(const std::shared_ptr<T>& object, ErrorHandler& error,
                          bool is_explicit = false) {
        return write_object_with(
            object, is_explicit,
            [](KvxStream& s, ByteBuffer& b, const std::shared_ptr<T>& o, ErrorHandler& e) {
                T::write_kvx(s, b, o, e);
            },
            error);
    }

    // Reads (once per location) the record at `location`; `Reader` is called as reader(stream, error).
    template <class T, class Reader>
    std::shared_ptr<T> read_object_with(uint64_t location, bool required, const char* name,
                                        Reader reader, ErrorHandler& error);
    template <class T>
    std::shared_ptr<T> read_object(uint64_t location, ErrorHandler& error, bool required = false,
                                   const char* name = nullptr) {
        return read_object_with<T>(
            location, required, name, [](KvxStream& s, ErrorHandler& e) { return T::read_kvx(s, e); },
            error);
    }

    // The type code listed in the object table for a location (0 when it is not listed).
    uint8_t type_at(uint64_t location) const;

    // Records refer backwards and values nest, so a damaged file can chain reads arbitrarily
    // deep; record reads and nested value reads share this budget.
    static constexpr int max_read_depth = 1000;
    int read_depth = 0;
    // Writes nest as the reads of what they write will: a record that could not be read back
    // within the same budget is refused.
    int write_depth = 0;

  protected:
    explicit KvxStream(int mode_) : AbstractKvxStream(mode_) {}

    // Empties the object tables (the stream is done with them).
    void clear_tables();
    std::vector<Entry> entries_of_type(bool only_explicit, uint8_t type) const;

  private:
    // False (after reporting) when `object` is not the object already written under its id.
    bool owns_id(const ObjectId& id, const std::shared_ptr<const BaseType>& object,
                 ErrorHandler& error);
    void report_location_error(const char* name, uint64_t location, const char* what,
                               ErrorHandler& error);

    // The object written under each id, so that another object with the same id is refused.
    std::map<ObjectId, std::shared_ptr<const BaseType>> id_owners_;
};

// A name map of objects named by location: the count, then per entry in name order the name and
// the location that `locate(object)` gives.
template <class Map, class Locate>
void write_named_locations(ByteBuffer& out, const Map& map, Locate locate) {
    write_varint(out, map.size());
    for (const auto& [key, object] : map) {
        write_string(out, key);
        write_varint(out, locate(object));
    }
}

// Reads that form: the count (each entry takes at least a name length and a location byte), then
// per entry its name and location, handed to `entry(name, location)`. False after reporting damage
// or when `entry` refuses an entry (having reported why).
template <class Entry>
bool read_named_locations(KvxStream& stream, Entry entry, ErrorHandler& error) {
    const uint64_t count = stream.read_varint();
    if (stream.truncated(error) || !stream.check_count(count, 2, error)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = stream.read_string();
        const uint64_t location = stream.read_varint();
        if (stream.truncated(error)) return false;
        if (!entry(std::move(name), location)) return false;
    }
    return true;
}

// A list of objects named by location: the count (a location byte each at least), then each
// location, handed to `entry(location)`. False after reporting damage or when `entry` refuses one.
template <class Entry>
bool read_locations(KvxStream& stream, Entry entry, ErrorHandler& error) {
    const uint64_t count = stream.read_varint();
    if (stream.truncated(error) || !stream.check_count(count, 1, error)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t location = stream.read_varint();
        if (stream.truncated(error)) return false;
        if (!entry(location)) return false;
    }
    return true;
}

template <class T, class Writer>
uint64_t KvxStream::write_object_with(const std::shared_ptr<T>& object, bool is_explicit,
                                      Writer writer, ErrorHandler& error) {
    if (!object) return 0;
    const ObjectId& id = object->object_id();
    if (!owns_id(id, object, error)) return 0;
    auto found = written_objects.find(id);
    if (found == written_objects.end()) {
        if (write_depth >= max_read_depth) {
            std::string message = "Records nested too deeply: more than ";
            message += std::to_string(max_read_depth);
            message += " levels cannot be written.";
            error.error(std::move(message));
            return 0;
        }
        written_objects[id] = Entry{};  // being written: a cycle back to it gives location 0
        ByteBuffer buffer;
        struct Level {
            int& depth;
            explicit Level(int& d) : depth(d) { ++depth; }
            ~Level() { --depth; }
        } level(write_depth);
        try {
            writer(*this, buffer, object, error);
        } catch (const std::exception& e) {
            // A writer that throws (a text too long for its length field) wrote no usable record.
            error.error(e.what());
            buffer = ByteBuffer();
        }
        if (buffer.empty()) {
            // Every record starts with its type byte: a writer that wrote nothing refused the
            // object (and reported why), so no location may point at it.
            written_objects.erase(id);
            return 0;
        }
        Entry entry{output.size(), object->type_tag};
        written_objects[id] = entry;
        output.append(buffer);
        if (is_explicit) explicit_objects.push_back(entry);
        return entry.location;
    }
    Entry entry = found->second;
    if (is_explicit && entry.location != 0) {
        bool listed = false;
        for (const Entry& e : explicit_objects) listed = listed || e.location == entry.location;
        if (!listed) explicit_objects.push_back(entry);
    }
    return entry.location;
}

template <class T, class Reader>
std::shared_ptr<T> KvxStream::read_object_with(uint64_t location, bool required, const char* name,
                                               Reader reader, ErrorHandler& error) {
    if (location == 0) {
        if (required) report_location_error(name, location, "required", error);
        return nullptr;
    }
    auto found = location_table.find(location);
    if (found == location_table.end()) {
        report_location_error(name, location, "unknown", error);
        return nullptr;
    }
    if (found->second.object) return std::dynamic_pointer_cast<T>(found->second.object);
    if (found->second.type == 0) {
        report_location_error(name, location, "self", error);
        return nullptr;
    }
    if (read_depth >= max_read_depth) {
        error.error("Records nested too deeply: invalid or corrupted file.");
        return nullptr;
    }
    found->second.type = 0;
    uint64_t position = input.tell();
    input.seek(location);
    ++read_depth;
    std::shared_ptr<T> object;
    try {
        object = reader(*this, error);
    } catch (const std::exception& e) {
        error.error(e.what());
    }
    --read_depth;
    input.seek(position);
    if (object) {
        auto& entry = location_table[location];
        entry.object = object;
        entry.type = object->type_tag;
    }
    return object;
}

// The required object at `location`, read as `read_object` reads it. A location that gives
// nothing without saying why (an object of another kind read there before, or a reader that
// returned nothing silently) is reported too, so a failed read never looks like a success.
template <class T>
std::shared_ptr<T> read_required(KvxStream& stream, uint64_t location, const char* kind, ErrorHandler& error) {
    std::shared_ptr<T> object = stream.read_object<T>(location, error, true, kind);
    if (!object && !error.failed())
        error.error(std::string(kind) + " at 0x" + hex_text(location) +
                    " could not be read: invalid or corrupted file.");
    return object;
}

// The required object whose location is read here, as `read_required` reads it; empty after
// reporting a truncated stream or an unreadable object.
template <class T>
std::shared_ptr<T> read_required_here(KvxStream& stream, const char* kind, ErrorHandler& error) {
    const uint64_t location = stream.read_varint();
    if (stream.truncated(error)) return nullptr;
    return read_required<T>(stream, location, kind, error);
}

}  // namespace velt
