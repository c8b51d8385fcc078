#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base_type.h"
#include "core/error_handler.h"
#include "store/byte_stream.h"
#include "store/varint.h"

namespace velt {

class Properties;

// Version-7 native object stream held in memory: a 26-byte header, records that refer to each
// other by location, and a trailer with the type versions, object tables and the configuration.
class KvxStream : public BaseType {
  public:
    static constexpr uint16_t current_version = 7;
    static constexpr uint64_t header_size = 26;

    struct Entry {
        uint64_t location = 0;
        uint8_t type = 0;
    };
    struct LocationEntry {
        std::shared_ptr<BaseType> object;
        uint8_t type = 0;
    };

    // A stream being written.
    KvxStream(bool with_properties, bool with_config, ErrorHandler& error);
    // A stream read from the bytes of a whole file.
    KvxStream(std::string bytes, ErrorHandler& error);

    bool writing;
    bool with_properties = true;
    bool with_config = true;
    bool closed = false;
    uint16_t version = current_version;

    ByteBuffer output;  // write mode: everything written so far
    ByteReader input;   // read mode: the current input (swapped for the configuration block)

    std::array<uint8_t, type_tag_count> type_versions{};
    std::map<ObjectId, Entry> written_objects;  // ordered by id: the object table's order
    std::vector<Entry> explicit_objects;
    std::unordered_map<uint64_t, LocationEntry> location_table;
    std::string config_bytes;
    uint64_t record_area_end = 0;  // read mode: the trailer offset

    // Writes the trailer and patches the header (write mode); afterwards `output` is final.
    bool close(ErrorHandler& error);

    void write_base(ByteBuffer& out, const BaseType& object, uint8_t version, ErrorHandler& error);
    bool read_base(uint8_t expected, uint8_t max_version, std::shared_ptr<Properties>& properties,
                   ErrorHandler& error);
    uint8_t peek_type();

    uint64_t read_varint() { return velt::read_varint(input); }
    int64_t read_signed_varint() { return velt::read_signed_varint(input); }
    std::string read_string() { return velt::read_string(input); }
    uint8_t read_byte() { return input.read_byte(); }
    double read_double() { return input.read_double(); }

    // Reading an untrusted count: true when `count` items of at least `min_size` bytes each can
    // still be in the input; otherwise the stream is marked failed and a corrupt-file error is set.
    bool check_count(uint64_t count, uint64_t min_size, ErrorHandler& error);

    // Writes the object's record once per object id and returns its location (0 for none).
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

    // Hook that fills the configuration block when a stream with configuration closes.
    using ConfigWriter = bool (*)(std::string& block, KvxStream& stream, ErrorHandler& error);
    static ConfigWriter config_writer;

    std::shared_ptr<Properties> root_properties;

    // Records refer backwards, so a damaged file can chain them arbitrarily deep.
    static constexpr int max_read_depth = 2000;
    int read_depth = 0;

  private:
    void write_header();
    void read_header_and_trailer(ErrorHandler& error);
    void report_location_error(const char* name, uint64_t location, const char* what,
                               ErrorHandler& error);
};

std::string hex_location(uint64_t location);

template <class T, class Writer>
uint64_t KvxStream::write_object_with(const std::shared_ptr<T>& object, bool is_explicit,
                                      Writer writer, ErrorHandler& error) {
    if (!object) return 0;
    const ObjectId& id = object->object_id();
    auto found = written_objects.find(id);
    if (found == written_objects.end()) {
        written_objects[id] = Entry{};  // being written: a cycle back to it gives location 0
        ByteBuffer buffer;
        writer(*this, buffer, object, error);
        Entry entry{output.size(), object->type_tag};
        written_objects[id] = entry;
        output += buffer;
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
        error.error("Records nested too deeply: corrupted or invalid file.");
        return nullptr;
    }
    found->second.type = 0;
    uint64_t position = input.tell();
    input.seek(location);
    ++read_depth;
    std::shared_ptr<T> object = reader(*this, error);
    --read_depth;
    input.seek(position);
    if (object) {
        auto& entry = location_table[location];
        entry.object = object;
        entry.type = object->type_tag;
    }
    return object;
}

}  // namespace velt
