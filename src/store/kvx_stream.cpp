#include "store/kvx_stream.h"

#include <cstring>

#include "core/properties.h"

namespace velt {

namespace {
constexpr char magic[8] = {'D', 'O', 'R', 'N', 'K', 'V', 'X', '\0'};
}

KvxStream::ConfigWriter KvxStream::config_writer = nullptr;

std::string hex_location(uint64_t location) {
    static constexpr char digits[] = "0123456789abcdef";
    if (location == 0) return "0";
    std::string text;
    while (location) {
        text.insert(text.begin(), digits[location & 15]);
        location >>= 4;
    }
    return text;
}

KvxStream::KvxStream(bool with_properties_, bool with_config_, ErrorHandler&)
    : BaseType(StoreTag), writing(true), with_properties(with_properties_), with_config(with_config_) {
    write_header();
}

KvxStream::KvxStream(std::string bytes, ErrorHandler& error)
    : BaseType(StoreTag), writing(false), input(std::move(bytes)) {
    read_header_and_trailer(error);
}

void KvxStream::write_header() {
    output.assign(magic, sizeof magic);
    output.push_back(static_cast<char>(version & 0xFF));
    output.push_back(static_cast<char>(version >> 8));
    output.append(16, '\0');
}

void KvxStream::read_header_and_trailer(ErrorHandler& error) {
    uint64_t actual = input.size();
    if (actual < header_size) {
        error.error("Invalid header size for kvx stream.");
        return;
    }
    char header[header_size];
    input.read(header, header_size);
    version = static_cast<uint16_t>(uint8_t(header[8]) | (uint8_t(header[9]) << 8));
    if (std::memcmp(header, magic, sizeof magic) != 0) {
        error.error("Invalid identifier in kvx stream header.");
        return;
    }
    if (version == 0) {
        error.error(
            "This kvx file was created with a beta version of kelvara and it is not supported by "
            "this release.");
        return;
    }
    if (version < current_version) {
        error.error("This kvx file does not support this function.");
        return;
    }
    if (version > current_version) {
        error.error(
            "This kvx file was created with a more recent version of kelvara and cannot be loaded "
            "in this version.");
        return;
    }
    uint64_t size = 0, trailer = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | uint8_t(header[10 + i]);
    for (int i = 7; i >= 0; --i) trailer = (trailer << 8) | uint8_t(header[18 + i]);
    if (size != actual) {
        error.error("Invalid kvx stream size.");
        return;
    }
    record_area_end = trailer;
    input.seek(trailer);
    uint64_t root_location = read_varint();
    uint8_t count = read_byte();
    if (count > 36) {
        error.error("Invalid type version table size: corrupted or invalid file.");
        return;
    }
    for (int k = 1; k <= count; ++k) type_versions[k] = read_byte();
    uint64_t objects = read_varint();
    for (uint64_t i = 0; i < objects && !input.failed(); ++i) {
        uint64_t location = read_varint();
        uint8_t type = read_byte();
        location_table[location] = LocationEntry{nullptr, type};
    }
    uint64_t explicit_count = read_varint();
    for (uint64_t i = 0; i < explicit_count && !input.failed(); ++i) {
        uint64_t location = read_varint();
        uint8_t type = read_byte();
        explicit_objects.push_back(Entry{location, type});
    }
    config_bytes = read_string();
    // Records end where the trailer begins.
    input.set_limit(trailer);
    if (!input.failed())
        root_properties = read_object<Properties>(root_location, error, false, "Properties");
    if (input.failed()) error.error("Unable to read header from kvx stream.");
}

bool KvxStream::close(ErrorHandler& error) {
    if (!writing || closed) return true;
    closed = true;
    uint64_t trailer_offset = 0;
    if (with_config) {
        config_bytes.clear();
        if (config_writer && !config_writer(config_bytes, *this, error)) return false;
    }
    if (with_properties) {
        uint64_t root = write_object(root_properties, error);
        trailer_offset = output.size();
        write_varint(output, root);
        if (with_config) {
            write_byte(output, 36);
            for (int k = 1; k <= 36; ++k) write_byte(output, type_versions[k]);
            write_varint(output, written_objects.size());
            for (const auto& [id, entry] : written_objects) {
                write_varint(output, entry.location);
                write_byte(output, entry.type);
            }
            write_varint(output, explicit_objects.size());
            for (const Entry& entry : explicit_objects) {
                write_varint(output, entry.location);
                write_byte(output, entry.type);
            }
        }
    }
    if (with_config) write_string(output, config_bytes);
    uint64_t size = output.size();
    for (int i = 0; i < 8; ++i) output[10 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    for (int i = 0; i < 8; ++i) output[18 + i] = static_cast<char>((trailer_offset >> (8 * i)) & 0xFF);
    written_objects.clear();
    return true;
}

void KvxStream::write_base(ByteBuffer& out, const BaseType& object, uint8_t class_version,
                           ErrorHandler& error) {
    type_versions[object.type_tag < type_tag_count ? object.type_tag : 0] = class_version;
    write_byte(out, object.type_tag);
    if (with_properties) write_varint(out, write_object(object.properties, error));
}

bool KvxStream::read_base(uint8_t expected, uint8_t max_version,
                          std::shared_ptr<Properties>& properties, ErrorHandler& error) {
    uint8_t found = read_byte();
    if (!input.failed() && found == expected && type_versions[expected] <= max_version) {
        if (with_properties) properties = read_object<Properties>(read_varint(), error);
        return true;
    }
    // A code outside the table has no recorded version; it is shown as 0.
    unsigned found_version = found < type_tag_count ? type_versions[found] : 0;
    error.error("Expected type '" + type_name(expected) + " <= " + std::to_string(max_version) +
                "' , found '" + type_name(found) + " == " + std::to_string(found_version) + "'.");
    return false;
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
    if (count <= remaining / min_size) return true;
    input.set_failed();
    error.error("Invalid count in kvx stream: corrupted or invalid file.");
    return false;
}

void KvxStream::report_location_error(const char* name, uint64_t location, const char* what,
                                      ErrorHandler& error) {
    std::string who = name ? name : "Object";
    if (std::strcmp(what, "required") == 0)
        error.error(who + " required, but no location provided. Invalid kvx file.");
    else if (std::strcmp(what, "unknown") == 0)
        error.error(who + " not found in data: unknown location 0x" + hex_location(location));
    else
        error.error(who + " at 0x" + hex_location(location) + " is self-referencing. Invalid file.");
}

}  // namespace velt
