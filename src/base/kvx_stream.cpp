/*
 * Writes and checks the common head of each record, and holds the table lookups and damage reports
 * that the templates of `KvxStream` and the record readers rely on. A head is the type byte and,
 * if `with_properties` is set, the location of the properties, so that flag must be the same for
 * reading as it was for writing. Failures go to the error handler and come back as false, or true
 * from `truncated`, so a reader has to test the result before using what it read.
 */
#include "base/kvx_stream.h"

#include <cstring>

#include "base/properties.h"

namespace velt {

void KvxStream::write_base(ByteBuffer& out, const BaseType& object, uint8_t class_version,
                           ErrorHandler& error) {
    type_versions[object.type_tag < type_tag_count ? object.type_tag : 0] = class_version;
    write_byte(out, object.type_tag);
    // `write_object` appends the properties' record to `output` while this record is still in its
    // own buffer, so the location written here points backwards.
    if (with_properties) write_varint(out, write_object(object.properties, error));
}

bool KvxStream::read_base(uint8_t expected, uint8_t max_version,
                          std::shared_ptr<Properties>& properties_, ErrorHandler& error) {
    uint8_t found = read_byte();
    // The version is the one noted for the type in `type_versions`, not part of the record, so
    // that table must be filled before records are read.
    if (!input.failed() && found == expected && type_versions[expected] <= max_version) {
        properties_ = with_properties ? read_object<Properties>(read_varint(), error) : nullptr;
        return true;
    }
    report_expected_type(expected, max_version, found, error);
    return false;
}

void KvxStream::report_expected_type(uint8_t expected, uint8_t max_version, uint8_t found,
                                     ErrorHandler& error) const {
    // A code outside the table has no recorded version; it is shown as 0.
    unsigned found_version = found < type_tag_count ? type_versions[found] : 0;
    error.error("Expected type '" + type_name(expected) + " <= " + std::to_string(max_version) +
                "' , found '" + type_name(found) + " == " + std::to_string(found_version) + "'.");
}

uint8_t KvxStream::peek_type() {
    uint64_t position = input.tell();
    uint8_t type = read_byte();
    input.seek(position);
    return type;
}

bool KvxStream::check_count(uint64_t count, uint64_t min_size, ErrorHandler& error) {
    uint64_t remaining = input.remaining();
    if (min_size == 0) min_size = 1;
    // Dividing avoids the overflow that `count * min_size` could have with a huge count. With 10
    // bytes left and items of 3, 10 / 3 gives 3, so a count of 4 is refused.
    if (count <= remaining / min_size) return true;
    input.set_failed();
    error.error("Invalid count in kvx stream: corrupted or invalid file.");
    return false;
}

bool KvxStream::truncated(ErrorHandler& error) {
    if (!input.failed()) return false;
    error.error("Unexpected end of data in kvx stream: corrupted or invalid file.");
    return true;
}

uint8_t KvxStream::type_at(uint64_t location) const {
    auto found = location_table.find(location);
    if (found == location_table.end()) return 0;
    // `read_object_with` zeroes the entry's type while its record is being read, so the type is 0
    // until an object is there to ask.
    return found->second.object ? found->second.object->type_tag : found->second.type;
}

void KvxStream::clear_tables() {
    written_objects.clear();
    id_owners_.clear();
    location_table.clear();
    explicit_objects.clear();
}

std::vector<KvxTableEntry> KvxStream::entries_of_type(bool only_explicit, uint8_t type) const {
    std::vector<Entry> entries;
    if (only_explicit) {
        for (const Entry& entry : explicit_objects)
            if (entry.type == type) entries.push_back(entry);
    } else {
        for (const auto& [location, entry] : location_table)
            if (entry.type == type) entries.push_back(Entry{location, entry.type});
    }
    return entries;
}

bool KvxStream::owns_id(const ObjectId& id, const std::shared_ptr<const BaseType>& object,
                        ErrorHandler& error) {
    // `emplace` leaves an existing owner in place, so `owner` is the first object seen with this
    // id. The table shares ownership of it, which keeps its address from being reused by another
    // object while the comparison still matters.
    auto [owner, first] = id_owners_.emplace(id, object);
    if (first || owner->second == object) return true;
    error.error("Two different objects share the id '" + id_to_text(id) + "'.");
    return false;
}

void KvxStream::report_location_error(const char* name, uint64_t location, const char* what,
                                      ErrorHandler& error) {
    std::string who = name ? name : "Object";
    if (std::strcmp(what, "required") == 0)
        error.error(who + " required, but no location provided. Invalid kvx file.");
    else if (std::strcmp(what, "unknown") == 0)
        error.error(who + " not found in data: unknown location 0x" + hex_text(location));
    else
        error.error(who + " at 0x" + hex_text(location) + " is self-referencing. Invalid file.");
}

}  // namespace velt
