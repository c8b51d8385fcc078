/*
 * Writes and reads a version 7 stream, and picks the reader for a file of a given version. In
 * write mode the constructor puts out a header with empty size and offset, objects are then
 * appended as records, and `close` adds the trailer and patches the header. In read mode the
 * constructor checks the header, jumps to the trailer to fill the tables and then reads the root
 * Properties; the load methods later walk those tables and fetch objects by location. Calling
 * `close` explicitly matters when writing, since the destructor also closes but drops the errors.
 */
#include "store/kvx_container.h"

#include <cstring>
#include <fstream>

#include "base/byte_stream.h"
#include "base/properties.h"
#include "core/config.h"
#include "core/native.h"
#include "hierarchy/component.h"
#include "store/kvx6_stream.h"
#include "technology/technology.h"

namespace velt {

namespace {
// All eight bytes, the final zero included, are written and compared, so the version starts at
// byte 8 of the header.
constexpr char magic[8] = {'D', 'O', 'R', 'N', 'K', 'V', 'X', '\0'};

std::string u64_bytes(uint64_t value) {
    std::string out;
    write_u64_le(out, value);
    return out;
}

}  // namespace

KvxContainer::KvxContainer(ErrorHandler& error) : KvxStream(Write) { init_header(error); }

// The flags take effect in `write_trailer`: with both off nothing follows the records and the
// trailer offset in the header stays 0.
KvxContainer::KvxContainer(bool with_properties_, bool with_config_, ErrorHandler& error)
    : KvxStream(Write) {
    with_properties = with_properties_;
    with_config = with_config_;
    init_header(error);
}

KvxContainer::KvxContainer(std::shared_ptr<const std::string> bytes, ErrorHandler& error)
    : KvxStream(Read) {
    input = ByteReader(std::move(bytes));
    init_header(error);
}

// Any mode other than `Write` opens for reading; from here on the member `mode` decides, not the
// argument.
KvxContainer::KvxContainer(const std::filesystem::path& path, int mode_, ErrorHandler& error)
    : KvxStream(mode_ == Write ? Write : Read) {
    if (mode == Write) {
        // Written under a temporary name and put in place by close, so a failed write never
        // leaves the target truncated.
        path_text_ = path.string();
        replacement_ = std::make_unique<FileReplacement>();
        std::string reason;
        if (replacement_->open(path_text_, reason)) {
            output = ByteSink(replacement_->stream());
        } else {
            // Without a replacement `close` has nothing to put in place, and the sink gets a
            // stream already in the failed state so that later writes have somewhere to go and the
            // failure stays visible.
            replacement_.reset();
            auto unopened = std::make_shared<std::ofstream>();
            unopened->setstate(std::ios::failbit);
            output = ByteSink(std::move(unopened));
            error.error("Unable to open '" + path.string() + "'.");
        }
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

// Destroying an open writer finishes it: the trailer is written and the target file is put in
// place. A caller that wants neither has to call `abandon` or set `closed` first.
KvxContainer::~KvxContainer() {
    ErrorHandler ignored;
    close(ignored);
}

std::string KvxContainer::to_string(bool repr) const {
    if (repr) return std::string("KvxStream(..., '") + (mode == Read ? "r" : "w") + "')";
    return std::string("KvxStream in ") + (mode == Read ? "read" : "write") + " mode";
}

void KvxContainer::init_header(ErrorHandler& error) {
    // Versions start at 0 because a file may list fewer types than the table holds; the ones it
    // leaves out keep this value.
    type_versions.fill(0);
    if (mode == Write)
        write_header(error);
    else
        read_header_and_trailer(error);
}

void KvxContainer::write_header(ErrorHandler& error) {
    std::string header(magic, sizeof magic);
    char version_bytes[2];
    store_le16(version_bytes, version);
    header.append(version_bytes, 2);
    // Room for the stream size (bytes 10 to 17) and the trailer offset (bytes 18 to 25), both
    // unknown until `write_trailer` patches them.
    header.append(16, '\0');
    output.append(header);
    if (output.failed()) error.error("Unable to write header to kvx stream.");
}

// The fields are filled before the identifier and version are checked, so a refused header still
// shows the version it carried. A stream that is too short leaves `header` untouched, at its
// defaults if it is new.
bool read_kvx_header(ByteReader& input, KvxHeader& header, ErrorHandler& error) {
    if (input.size() < KvxContainer::header_size) {
        error.error("Invalid header size for kvx stream.");
        return false;
    }
    char bytes[KvxContainer::header_size];
    input.read(bytes, sizeof bytes);
    header.version = load_le16(bytes + 8);
    header.size = load_le64(bytes + 10);
    header.offset = load_le64(bytes + 18);
    if (std::memcmp(bytes, magic, sizeof magic) != 0) {
        error.error("Invalid identifier in kvx stream header.");
        return false;
    }
    if (header.version == 0) {
        error.error(
            "This kvx file was created with a beta version of kelvara and it is not supported by "
            "this release.");
        return false;
    }
    return true;
}

void KvxContainer::read_header_and_trailer(ErrorHandler& error) {
    KvxHeader header;
    bool readable = read_kvx_header(input, header, error);
    version = header.version;
    if (!readable) return;
    const uint64_t actual = input.size();
    // The version is judged before the size and the trailer, because the layout read below holds
    // for the current version alone.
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
    // The size is patched in as the last step of a write, so a stream that was cut short, extended
    // or never finished does not match: an unfinished one still says 0.
    if (header.size != actual) {
        error.error("Invalid kvx stream size.");
        return;
    }
    // From here the fields come in the order `write_trailer` puts them: root location, type
    // versions, written objects, explicit objects, configuration block.
    input.seek(header.offset);
    uint64_t root_location = read_varint();
    uint8_t count = read_byte();
    // Types are numbered 1 to 36, as in `write_trailer`; a larger count would index
    // `type_versions` beyond them.
    if (!input.failed() && count > 36) {
        error.error("Invalid type version table size: corrupted or invalid file.");
        return;
    }
    for (int k = 1; k <= count && !input.failed(); ++k) type_versions[k] = read_byte();
    // Each table entry takes at least two bytes: a count beyond that is damage, not a reason
    // to reserve anything.
    uint64_t objects = read_varint();
    // With 10 bytes remaining, for example, 5 entries pass and 6 fail the stream, which also skips
    // the loop below.
    if (objects > input.remaining() / 2) input.set_failed();
    for (uint64_t i = 0; i < objects && !input.failed(); ++i) {
        uint64_t location = read_varint();
        uint8_t type = read_byte();
        // The entry starts without an object; only its location and type are known until a read
        // asks for it.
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
    // The position has just been moved back from the trailer to the first record, so it lies
    // before the limit set here.
    input.set_limit(header.offset);
    // The root comes last, once the type versions and the location table are filled. Failures of
    // the byte stream anywhere above end up in the single message below.
    if (!input.failed()) properties = read_object<Properties>(root_location, error);
    if (input.failed()) error.error("Unable to read header from kvx stream.");
}

// Objects are stored as locations, not inline: `write_object` puts out their records, so this has
// to run while records can still be added, before the trailer offset is taken. The block is
// cleared first because `config_block` is reused.
bool KvxContainer::write_config(std::string& block, ErrorHandler& error) {
    block.clear();
    write_signed_varint(block, config.grid);
    write_signed_varint(block, config.tolerance);
    write_double(block, config.mesh_refinement);
    write_varint(block, write_object(config.default_technology, error));
    write_varint(block, write_object(config.default_time_steppers, error));
    write_varint(block, write_object(config.default_kwargs, error));
    return true;
}

// The order is fixed: configuration objects and root Properties go out as records first, then the
// output size gives the trailer offset. The tables are listed after that, so they include the
// objects these two steps added.
bool KvxContainer::write_trailer(ErrorHandler& error) {
    uint64_t trailer_offset = 0;
    if (with_config && !write_config(config_block, error)) return false;
    ByteBuffer trailer;
    if (with_properties) {
        uint64_t root = write_object(properties, error);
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
    // Taken after the trailer is appended, so it covers the whole stream, which is what the reader
    // compares. The patch overwrites 16 bytes in place: size at byte 10, offset at byte 18.
    uint64_t size = output.size();
    output.patch(10, u64_bytes(size) + u64_bytes(trailer_offset));
    output.flush();
    return true;
}

void KvxContainer::close(ErrorHandler& error) {
    if (closed) return;
    // Set before any work, so a close that fails is not tried again by the destructor.
    closed = true;
    if (mode == Write) {
        // A stream whose output had already failed gets no trailer, but the failure is reported.
        // When the configuration writer refuses, the tables and the stream stay as they are.
        if (!output.failed() && !write_trailer(error)) {
            if (replacement_) replacement_->discard();
            return;
        }
        // The state is read before the sink is let go. A failed output skips the commit, so the
        // target file keeps its earlier content.
        bool failed = output.failed();
        output.release();
        if (replacement_ && !failed) failed = !replacement_->commit();
        if (replacement_) replacement_->discard();
        if (failed) error.error("File I/O error.");
    }
    // The trailer lists these tables, so they can be emptied only now. `kvx_bytes_with` calls
    // `bytes()` after closing, so releasing the output must leave a result in memory readable.
    clear_tables();
    output.release();
    input = ByteReader();
}

// Marking the stream closed keeps the destructor from writing the trailer and committing the file.
void KvxContainer::abandon() {
    closed = true;
    output.release();
    if (replacement_) replacement_->discard();
    clear_tables();
}

// All or nothing: one unreadable object drops those already loaded. An empty result can therefore
// mean either no such objects or a failure, and the error handler tells which.
template <class T>
std::vector<std::shared_ptr<T>> KvxContainer::load_listed(bool only_explicit, uint8_t tag,
                                                          const char* name, ErrorHandler& error) {
    std::vector<std::shared_ptr<T>> result;
    for (const Entry& entry : entries_of_type(only_explicit, tag)) {
        auto object = read_object<T>(entry.location, error, true, name);
        if (!object) {
            // A location already loaded as an object of another class gives nothing without a
            // word: say what was expected and what is there.
            auto found = location_table.find(entry.location);
            if (found != location_table.end() && found->second.object)
                report_expected_type(tag, T::kvx_version, found->second.object->type_tag, error);
            return {};
        }
        result.push_back(std::move(object));
    }
    return result;
}

std::vector<std::shared_ptr<Technology>> KvxContainer::load_technologies(bool only_explicit,
                                                                        ErrorHandler& error) {
    return load_listed<Technology>(only_explicit, TechnologyTag, "Technology", error);
}

std::vector<std::shared_ptr<Component>> KvxContainer::load_components(bool only_explicit,
                                                                      ErrorHandler& error) {
    return load_listed<Component>(only_explicit, ComponentTag, "Component", error);
}

// Loads every listed component to learn its name. Components that share a name give one entry, and
// a failed load gives an empty set.
std::set<std::string> KvxContainer::components(bool only_explicit, ErrorHandler& error) {
    std::set<std::string> names;
    for (const auto& component : load_components(only_explicit, error)) names.insert(component->name);
    return names;
}

// Names need not be unique, so all matches are returned. Every component is loaded before
// filtering, so one damaged component empties the result even when the wanted one is readable.
std::vector<std::shared_ptr<Component>> KvxContainer::load_component(const std::string& name,
                                                                     ErrorHandler& error) {
    std::vector<std::shared_ptr<Component>> result;
    for (auto& component : load_components(false, error))
        if (component->name == name) result.push_back(std::move(component));
    return result;
}

std::set<std::pair<std::string, std::string>> KvxContainer::technologies(bool only_explicit,
                                                                         ErrorHandler& error) {
    std::set<std::pair<std::string, std::string>> names;
    for (const auto& technology : load_technologies(only_explicit, error))
        names.emplace(technology->name, technology->version);
    return names;
}

// Name and version must both match exactly; as with components, a failure in any listed technology
// leaves nothing to match.
std::vector<std::shared_ptr<Technology>> KvxContainer::load_technology(const std::string& name,
                                                                       const std::string& version_,
                                                                       ErrorHandler& error) {
    std::vector<std::shared_ptr<Technology>> result;
    for (auto& technology : load_technologies(false, error))
        if (technology->name == name && technology->version == version_)
            result.push_back(std::move(technology));
    return result;
}

// Only the two version bytes are looked at here; the chosen reader checks the rest. Version 6 goes
// to `Kvx6Stream`, while version 9 goes to `KvxContainer`, which reports it as too recent. A
// stream is returned even when its header is refused, so callers must check `error` as well as the
// pointer.
std::shared_ptr<AbstractKvxStream> open_kvx_stream(const std::filesystem::path& path,
                                                   ErrorHandler& error) {
    uint16_t version = KvxContainer::current_version;
    {
        std::ifstream probe(path, std::ios::binary);
        if (!probe.is_open()) {
            error.error("Unable to open '" + path.string() + "'.");
            return nullptr;
        }
        // A file too short to hold a version goes to the version-7 reader, which refuses it.
        char head[10];
        if (probe.read(head, sizeof head))
            version = load_le16(head + 8);
    }
    if (version < KvxContainer::current_version)
        return std::make_shared<Kvx6Stream>(path, AbstractKvxStream::Read, error);
    return std::make_shared<KvxContainer>(path, AbstractKvxStream::Read, error);
}

}  // namespace velt
