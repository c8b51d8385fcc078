/*
 * Writes and reads a binary stream of linked objects, made of a 26-byte header, object records and
 * a trailer. In write mode the header goes out first with its size fields still zero, records are
 * appended as objects are saved, and close adds the trailer and fills those fields in. In read
 * mode the header leads to the trailer, whose tables fill location_table and type_versions; only
 * then can read_object find a record by its location and read_base check its version. The
 * destructor closes a stream that is still open.
 */
#include "store/kvx_stream.h"

#include "core/config.h"

#include <cstring>
#include <fstream>

#include "core/properties.h"
#include "technology/technology.h"

namespace velt {

namespace {
constexpr char magic[8] = {'D', 'O', 'R', 'N', 'K', 'V', 'X', '\0'};

std::string u64_bytes(uint64_t value) {
    std::string out;
    write_u64_le(out, value);
    return out;
}

// Walks from the last byte to the first, so bytes[0] ends up in the low eight bits: 0x2C 0x01
// followed by six zeros gives 0x012C, or 300. The cast to uint8_t keeps a negative char from
// spreading its sign into the higher bits.
uint64_t u64_from(const char* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
}
}  // namespace


// Takes four bits at a time from the low end and puts each digit in front: 418 yields 2, then a,
// then 1, which reads 1a2. Zero is handled apart because the loop would leave the text empty.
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

KvxStream::KvxStream(ErrorHandler& error) : AbstractKvxStream(Write) { init_header(error); }

KvxStream::KvxStream(bool with_properties_, bool with_config_, ErrorHandler& error)
    : AbstractKvxStream(Write) {
    with_properties = with_properties_;
    with_config = with_config_;
    init_header(error);
}

KvxStream::KvxStream(std::shared_ptr<const std::string> bytes, ErrorHandler& error)
    : AbstractKvxStream(Read), input(std::move(bytes)) {
    init_header(error);
}

// Any mode_ other than Write opens the file for reading. Opening for writing truncates an existing
// file at once, before any object has been saved.
KvxStream::KvxStream(const std::filesystem::path& path, int mode_, ErrorHandler& error)
    : AbstractKvxStream(mode_ == Write ? Write : Read) {
    if (mode == Write) {
        auto file = std::make_shared<std::ofstream>(path, std::ios::binary | std::ios::trunc);
        // Must be asked before std::move, which leaves file null.
        bool opened = file->is_open();
        output = ByteSink(std::move(file));
        if (!opened) error.error("Unable to open '" + path.string() + "'.");
    } else {
        auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
        bool opened = file->is_open();
        if (opened)
            input = ByteReader(std::shared_ptr<std::istream>(std::move(file)));
        else
            error.error("Unable to open '" + path.string() + "'.");
    }
    init_header(error);
}

// Errors from this late close are dropped. A writer that needs to know whether the trailer reached
// the file must call close itself; the closed flag then turns this call into a no-op.
KvxStream::~KvxStream() {
    ErrorHandler ignored;
    close(ignored);
}

std::string KvxStream::to_string(bool repr) const {
    if (repr) return std::string("KvxStream(..., '") + (mode == Read ? "r" : "w") + "')";
    return std::string("KvxStream in ") + (mode == Read ? "read" : "write") + " mode";
}

void KvxStream::init_header(ErrorHandler& error) {
    type_versions.fill(0);
    if (mode == Write)
        write_header(error);
    else
        read_header_and_trailer(error);
}

// Lays out 8 identifier bytes, the version with its low byte first (7 becomes 07 00) and 16 zero
// bytes. The zeros hold the places of the total size at offset 10 and the trailer offset at 18,
// neither of which is known until write_trailer patches them.
void KvxStream::write_header(ErrorHandler& error) {
    std::string header(magic, sizeof magic);
    header.push_back(static_cast<char>(version & 0xFF));
    header.push_back(static_cast<char>(version >> 8));
    header.append(16, '\0');
    output.append(header);
    if (output.failed()) error.error("Unable to write header to kvx stream.");
}

// Checks the fixed fields first, then loads the trailer tables, and reads the root properties
// last, because read_object can only resolve locations that are already in location_table. Each
// failed check returns with the tables as filled so far.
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
    // Catches truncated or extended files. It also refuses a stream that was never closed: its
    // size field is still 0, while at least 26 bytes are present here.
    if (u64_from(header + 10) != actual) {
        error.error("Invalid kvx stream size.");
        return;
    }
    input.seek(u64_from(header + 18));
    uint64_t root_location = read_varint();
    uint8_t count = read_byte();
    // The count is used as the upper index into type_versions, so it is limited before the loop
    // stores anything. The writer emits exactly 36 entries, for codes 1 to 36; slot 0 is never in
    // the file.
    if (!input.failed() && count > 36) {
        error.error("Invalid type version table size: corrupted or invalid file.");
        return;
    }
    for (int k = 1; k <= count && !input.failed(); ++k) type_versions[k] = read_byte();
    // Each table entry takes at least two bytes: a count beyond that is damage, not a reason
    // to reserve anything.
    uint64_t objects = read_varint();
    if (objects > input.remaining() / 2) input.set_failed();
    for (uint64_t i = 0; i < objects && !input.failed(); ++i) {
        uint64_t location = read_varint();
        uint8_t type = read_byte();
        // The object stays null until read_object first asks for this location. If a location is
        // listed twice, the later type replaces the earlier one.
        if (!input.failed()) location_table[location] = LocationEntry{nullptr, type};
    }
    uint64_t explicit_count = input.failed() ? 0 : read_varint();
    if (explicit_count > input.remaining() / 2) input.set_failed();
    for (uint64_t i = 0; i < explicit_count && !input.failed(); ++i) {
        uint64_t location = read_varint();
        uint8_t type = read_byte();
        if (!input.failed()) explicit_objects.push_back(Entry{location, type});
    }
    if (!input.failed()) config_block = read_string();
    // Records end where the trailer begins: a damaged record cannot read on into the tables.
    if (!input.failed()) input.seek(header_size);
    input.set_limit(u64_from(header + 18));
    // A root location of 0 means that no properties were saved and leaves the pointer null without
    // an error.
    if (!input.failed()) properties = read_object<Properties>(root_location, error);
    if (input.failed()) error.error("Unable to read header from kvx stream.");
}

bool KvxStream::write_config(std::string& block, ErrorHandler& error) {
    return velt::write_config(block, *this, error);
}

// Appends the trailer and completes the header. The order matters: the configuration and the root
// properties can still add records and change type_versions, so both are written before the
// trailer offset is taken and the tables are listed.
bool KvxStream::write_trailer(ErrorHandler& error) {
    uint64_t trailer_offset = 0;
    if (with_config && !write_config(config_block, error)) return false;
    ByteBuffer trailer;
    if (with_properties) {
        uint64_t root = write_object(properties, error);
        // Taken after the root record is in the output, so the offset marks the end of the
        // records. The reader uses it both to find the tables and as the limit for reading
        // records.
        trailer_offset = output.size();
        write_varint(trailer, root);
        if (with_config) {
            write_byte(trailer, 36);
            for (int k = 1; k <= 36; ++k) write_byte(trailer, type_versions[k]);
            write_varint(trailer, written_objects.size());
            for (const auto& [id, entry] : written_objects) {
                write_varint(trailer, entry.location);
                write_byte(trailer, entry.type);
            }
            write_varint(trailer, explicit_objects.size());
            for (const Entry& entry : explicit_objects) {
                write_varint(trailer, entry.location);
                write_byte(trailer, entry.type);
            }
        }
    }
    if (with_config) write_string(trailer, config_block);
    output.append(trailer);
    uint64_t size = output.size();
    // Overwrites the 16 zero bytes from write_header. With records ending at 100 and a trailer of
    // 50 bytes, the size becomes 150 and the trailer offset 100. The size must be taken after the
    // append, as the reader compares it with the whole length.
    output.patch(10, u64_bytes(size) + u64_bytes(trailer_offset));
    output.flush();
    return true;
}

void KvxStream::close(ErrorHandler& error) {
    if (closed) return;
    // Set before any work, so a later call, including the one from the destructor, does nothing
    // even if the trailer could not be written.
    closed = true;
    if (mode == Write) {
        // A stream whose output had already failed gets no trailer, but the failure is reported.
        // When the configuration writer refuses, the tables and the stream stay as they are.
        if (!output.failed() && !write_trailer(error)) return;
        if (output.failed()) error.error("File I/O error.");
    }
    written_objects.clear();
    location_table.clear();
    explicit_objects.clear();
    output.release();
    input = ByteReader();
}

// Returns copies, so a caller can load the objects, which alters location_table entries, without
// iterating over that table. Explicit entries keep their file order; the others come in the
// unspecified order of the hash table.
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

// Gives 0 for an unknown location, and also for a record that is being read or failed to load,
// since read_object_with clears the type before it calls the reader and restores it only on
// success.
uint8_t KvxStream::type_at(uint64_t location) const {
    auto found = location_table.find(location);
    if (found == location_table.end()) return 0;
    return found->second.object ? found->second.object->type_tag : found->second.type;
}

std::vector<std::shared_ptr<Technology>> KvxStream::load_technologies(bool only_explicit,
                                                                     ErrorHandler& error) {
    std::vector<std::shared_ptr<Technology>> result;
    for (const Entry& entry : entries_of_type(only_explicit, TechnologyTag)) {
        auto technology = read_object<Technology>(entry.location, error, true, "Technology");
        // One technology that cannot be loaded empties the whole result, so callers never get a
        // partial list.
        if (!technology) return {};
        result.push_back(std::move(technology));
    }
    return result;
}

// The set merges technologies with equal name and version and sorts the pairs. It is empty when
// there are none and also when loading fails; only the error handler tells the two apart.
std::set<std::pair<std::string, std::string>> KvxStream::technologies(bool only_explicit,
                                                                      ErrorHandler& error) {
    std::set<std::pair<std::string, std::string>> names;
    for (const auto& technology : load_technologies(only_explicit, error))
        names.emplace(technology->name, technology->version);
    return names;
}

std::vector<std::shared_ptr<Technology>> KvxStream::load_technology(const std::string& name,
                                                                    const std::string& version_,
                                                                    ErrorHandler& error) {
    std::vector<std::shared_ptr<Technology>> result;
    // Searches every technology in the object table, not just the explicit ones, and all of them
    // are loaded before names are compared.
    for (auto& technology : load_technologies(false, error))
        if (technology->name == name && technology->version == version_)
            result.push_back(std::move(technology));
    return result;
}

// Starts a record with its type byte and, if enabled, the location of its properties. The class
// version goes into type_versions instead of the record, so all records of a type share the
// version written last. The properties record lands in the output ahead of this one, which is
// still in its own buffer.
void KvxStream::write_base(ByteBuffer& out, const BaseType& object, uint8_t class_version,
                           ErrorHandler& error) {
    type_versions[object.type_tag < type_tag_count ? object.type_tag : 0] = class_version;
    write_byte(out, object.type_tag);
    if (with_properties) write_varint(out, write_object(object.properties, error));
}

// Counterpart of write_base: accepts the record only if its type matches and the version from the
// trailer is not above max_version. With version 3 in the table and max_version 2 it reports an
// error and returns false. Null properties do not count as a failure.
bool KvxStream::read_base(uint8_t expected, uint8_t max_version,
                          std::shared_ptr<Properties>& properties_, ErrorHandler& error) {
    uint8_t found = read_byte();
    if (!input.failed() && found == expected && type_versions[expected] <= max_version) {
        // The location varint is present only when properties are enabled, so it is consumed under
        // the same flag. read_object restores the position afterwards, and the caller goes on with
        // the field that follows.
        properties_ = with_properties ? read_object<Properties>(read_varint(), error) : nullptr;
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

// Call this before reserving memory for a count taken from the file. Dividing avoids the overflow
// that count * min_size could cause: with 100 bytes left and min_size 8, 12 items pass and 13
// fail. A min_size of 0 is raised to 1 to avoid dividing by zero.
bool KvxStream::check_count(uint64_t count, uint64_t min_size, ErrorHandler& error) {
    uint64_t remaining = input.remaining();
    if (min_size == 0) min_size = 1;
    if (count <= remaining / min_size) return true;
    input.set_failed();
    error.error("Invalid count in kvx stream: corrupted or invalid file.");
    return false;
}

// Any value of what other than required or unknown selects the self-reference message, which
// read_object_with uses when a record is reached again while it is still being read.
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

// Returns null only if the file cannot be opened. A bad header or trailer still yields a stream,
// so callers must check the error handler as well as the pointer.
std::shared_ptr<AbstractKvxStream> open_kvx_stream(const std::filesystem::path& path,
                                                   ErrorHandler& error) {
    {
        std::ifstream probe(path, std::ios::binary);
        if (!probe.is_open()) {
            error.error("Unable to open '" + path.string() + "'.");
            return nullptr;
        }
    }
    // Files of versions 1 to 6 are refused by the version-7 reader with its own message.
    return std::make_shared<KvxStream>(path, AbstractKvxStream::Read, error);
}

}  // namespace velt
