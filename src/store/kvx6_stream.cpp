/*
 * Reads kvx streams of format version 6 and older from a byte string or a file, and hands out the
 * components and technologies stored in them. Construction checks the header, then fills a table
 * keyed by stream location and two indexes that lead from a name, or a name and version, to such
 * locations. The loads look up locations in an index and pass them one by one to read_object, so
 * objects are decoded only on demand. The static read functions decode the primitives from a
 * ByteReader, whose failure flag carries damage up to the caller instead of exceptions or return
 * codes. In any mode but Read, nothing is parsed: the listings come back empty and the loads
 * report an error.
 */
#include "store/kvx6_stream.h"

#include <fstream>

#include "base/properties.h"
#include "core/hash.h"
#include "hierarchy/component.h"
#include "store/kvx_container.h"
#include "technology/technology.h"

namespace velt {

namespace {
// Highest version accepted by read_header; a file with a larger number is rejected before its
// tables are read.
constexpr uint16_t last_legacy_version = 6;
// A raw varint of a 64-bit value takes at most ten bytes.
constexpr int max_varint_bytes = 10;

// An element of a property array: the scalar types only; any other type byte gives 0.
PropertyScalar read_property_scalar(uint8_t type, ByteReader& in) {
    switch (type) {
        case 1: return Kvx6Stream::read_signed_varint(in);
        case 2: return in.read_double();
        case 3: return Kvx6Stream::read_string(in);
        // Only the type byte has been consumed at this point, so the next read starts directly
        // behind it.
        default: return int64_t(0);
    }
}

// Type 4 is an array: a count followed by elements that each carry their own type byte, so one
// array can mix integers, doubles and strings. Any other type is a single scalar.
PropertyValue read_property_value(ByteReader& in) {
    uint8_t type = in.read_byte();
    if (type != 4) {
        PropertyScalar scalar = read_property_scalar(type, in);
        // PropertyScalar and PropertyValue are different variants, so the visit unpacks the held
        // alternative and rebuilds it in the wider type.
        return std::visit([](auto&& value) -> PropertyValue { return value; }, std::move(scalar));
    }
    uint64_t count = Kvx6Stream::read_varint(in);
    std::vector<PropertyScalar> items;
    // Each element takes at least its type byte.
    if (count > in.remaining()) {
        // Checking before reserve keeps a damaged count from requesting a huge allocation. The
        // result is an empty array with the reader marked as failed.
        in.set_failed();
        return items;
    }
    items.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count && !in.failed(); ++i) items.push_back(read_property_scalar(in.read_byte(), in));
    return items;
}
}  // namespace

// Both parts of the key enter the hash, so two versions of one technology can land in different
// buckets of the index.
size_t Kvx6Stream::NameVersionHash::operator()(const std::pair<std::string, std::string>& key) const {
    uint64_t seed = std::hash<std::string>()(key.first);
    hash_combine(seed, std::hash<std::string>()(key.second));
    return static_cast<size_t>(seed);
}

Kvx6Stream::Kvx6Stream(std::shared_ptr<const std::string> bytes, int mode_, ErrorHandler& error)
    : AbstractKvxStream(mode_) {
    input = ByteReader(std::move(bytes));
    read_header(error);
}

// On an open failure the error is reported and the indexes stay empty, so later loads find
// nothing.
Kvx6Stream::Kvx6Stream(const std::filesystem::path& path, int mode_, ErrorHandler& error)
    : AbstractKvxStream(mode_) {
    // Nothing is ever written to a legacy file: in write mode it is not opened at all, so that
    // an existing file is left as it is.
    if (mode != Read) return;
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!file->is_open()) {
        error.error("Unable to open '" + path.string() + "'.");
        return;
    }
    // The reader takes over the shared pointer, which keeps the file stream alive after this
    // constructor returns.
    input = ByteReader(std::shared_ptr<std::istream>(std::move(file)));
    read_header(error);
}

// A destructor has no caller to report to, so a read failure is dropped here. Whoever needs to
// know about it must call close first; the call below then returns at once.
Kvx6Stream::~Kvx6Stream() {
    ErrorHandler ignored;
    close(ignored);
}

std::string Kvx6Stream::to_string(bool repr) const {
    if (repr) {
        const char* letter = mode == Read ? "r" : mode == Write ? "w" : "";
        return std::string("KvxStream(..., '") + letter + "')";
    }
    return std::string("KvxStream in ") + (mode == Read ? "read" : "write") + " mode";
}

void Kvx6Stream::close(ErrorHandler& error) {
    if (closed) return;
    // Set before the check so that a failure is reported by the first close only.
    closed = true;
    if (input.failed()) error.error("File I/O error.");
}

void Kvx6Stream::read_header(ErrorHandler& error) {
    if (mode != Read) return;
    KvxHeader header;
    bool readable = read_kvx_header(input, header, error);
    // Copied before the result is tested, so version holds what the header parser filled in even
    // when the header is rejected.
    version = header.version;
    if (!readable) return;
    if (version > last_legacy_version) {
        error.error("This kvx file is not supported by the KVX6 reader.");
        return;
    }
    // The recorded size must match the input exactly, which catches both truncated files and files
    // with extra bytes at the end.
    if (header.size != input.size()) {
        error.error("Invalid kvx stream size.");
        return;
    }
    // Database units; a grid of 4 or less becomes 4.
    uint64_t grid = read_varint();
    // Grid and tolerance directly follow the header, so both must be read before the seek to the
    // tables. read_varint yields at most 63 bits, so the casts to int64_t cannot turn negative.
    uint64_t tolerance = read_varint();
    file_config.grid = grid <= 4 ? 4 : static_cast<int64_t>(grid);
    file_config.tolerance = static_cast<int64_t>(tolerance);
    if (input.failed()) {
        error.error("Unable to read header from kvx stream.");
        return;
    }
    input.seek(header.offset);
    read_tables(error);
    // Damaged tables end the same way as a damaged header: the file cannot be trusted.
    if (input.failed()) error.error("Unable to read header from kvx stream.");
}

// Reads the component table, the technology table and then the properties of the stream itself, in
// file order. It reports nothing: damage leaves the input failed, and read_header turns that into
// an error.
void Kvx6Stream::read_tables(ErrorHandler&) {
    // A component entry takes at least 3 bytes (location, flag, name length), a technology
    // entry 4 (and a version length).
    uint64_t count = read_varint();
    if (!check_count(count, 3)) return;
    for (uint64_t i = 0; i < count && !input.failed(); ++i) {
        uint64_t location = read_varint();
        bool is_explicit = read_byte() != 0;
        std::string name = read_string();
        // Leaves before the inserts, so an entry that was cut off never reaches the table or the
        // index.
        if (input.failed()) return;
        // The name is copied here because the next statement moves it into the index. If a
        // location occurs twice, the first entry stays, including its explicit flag, while the
        // index may still receive the second name.
        table.try_emplace(location, TableEntry{nullptr, ComponentKind, is_explicit, false, name, {}});
        component_index.emplace(std::move(name), location);
    }
    count = read_varint();
    if (!check_count(count, 4)) return;
    for (uint64_t i = 0; i < count && !input.failed(); ++i) {
        uint64_t location = read_varint();
        bool is_explicit = read_byte() != 0;
        std::string name = read_string();
        std::string technology_version = read_string();
        if (input.failed()) return;
        table.try_emplace(location, TableEntry{nullptr, TechnologyKind, is_explicit, false, name,
                                               technology_version});
        technology_index.emplace(std::make_pair(std::move(name), std::move(technology_version)), location);
    }
    read_properties(*this);
}

// ---- Primitives ----

uint64_t Kvx6Stream::read_raw_varint(ByteReader& in) {
    uint64_t value = 0;
    for (int i = 0; i < max_varint_bytes; ++i) {
        uint8_t byte = in.read_byte();
        if (in.failed()) return 0;
        // Seven payload bits per byte, lowest group first; the high bit means another byte
        // follows. The bytes AC 02 give 0x2C + (2 << 7) = 300.
        value |= uint64_t(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    // Ten bytes that all ask for a continuation are no valid number.
    in.set_failed();
    return 0;
}

// The lowest bit is dropped, so a raw 300 reads as 150. Unsigned numbers use the same layout as
// signed ones, with the sign bit ignored.
uint64_t Kvx6Stream::read_varint(ByteReader& in) { return read_raw_varint(in) >> 1; }

// The lowest bit is the sign and the rest the magnitude: raw 300 gives 150, raw 301 gives -150.
// The magnitude fits in 63 bits, so the negation cannot overflow.
int64_t Kvx6Stream::read_signed_varint(ByteReader& in) {
    uint64_t raw = read_raw_varint(in);
    if ((raw & 1) == 0) return static_cast<int64_t>(raw / 2);
    return -static_cast<int64_t>(raw >> 1);
}

std::string Kvx6Stream::read_string(ByteReader& in) {
    // The length is a varint, so a 5-byte string starts with the byte 0x0A. Only the low 32 bits
    // of the length are used.
    uint64_t length = read_varint(in) & 0xFFFFFFFFu;
    if (in.failed()) return {};
    return in.read_bytes(length);
}

Layer Kvx6Stream::read_layer(ByteReader& in) {
    Layer layer;
    layer.layer = static_cast<uint32_t>(read_varint(in));
    layer.datatype = static_cast<uint32_t>(read_varint(in));
    return layer;
}

// Points are stored as steps from the previous point, starting at the origin: the steps (10,0),
// (0,5), (-10,0) give (10,0), (10,5), (0,5). The caller gets the complete list or, on failure, an
// empty one.
std::vector<IntVec2> Kvx6Stream::read_points(ByteReader& in) {
    uint64_t count = read_varint(in);
    std::vector<IntVec2> points;
    // Each step takes at least two bytes.
    if (in.failed() || count > in.remaining() / 2) {
        in.set_failed();
        return points;
    }
    points.reserve(static_cast<size_t>(count));
    int64_t x = 0, y = 0;
    for (uint64_t i = 0; i < count && !in.failed(); ++i) {
        // Damaged steps can run past the 64-bit range, and plain signed overflow is undefined in
        // C++.
        x = wrapping_add(x, read_signed_varint(in));
        y = wrapping_add(y, read_signed_varint(in));
        points.push_back(IntVec2{{x, y}});
    }
    if (in.failed()) points.clear();
    return points;
}

RealVec2 Kvx6Stream::read_real_point(ByteReader& in) {
    double x = in.read_double();
    double y = in.read_double();
    return RealVec2{{x, y}};
}

// Tests a count against the bytes left before a loop relies on it. With 10 bytes left and entries
// of at least 3, a count of 3 passes and 4 fails the input. Dividing the remainder avoids the
// overflow that multiplying the count could cause.
bool Kvx6Stream::check_count(uint64_t count, uint64_t min_size) {
    if (min_size == 0) min_size = 1;
    if (!input.failed() && count <= input.remaining() / min_size) return true;
    input.set_failed();
    return false;
}

// Bounds recursion so that a damaged file cannot exhaust the stack. depth_ rises only when true is
// returned, so only a successful call needs a matching decrement.
bool Kvx6Stream::enter(ErrorHandler& error) {
    if (depth_ >= max_depth) {
        error.error("Records nested too deeply: invalid or corrupted file.");
        return false;
    }
    ++depth_;
    return true;
}

// Replaces the properties of object with those read at the current position. If reading fails,
// object keeps what it had, since entries are collected in a local map first.
void Kvx6Stream::read_properties(BaseType& object, ByteReader& in, uint16_t file_version) {
    // These strings are consumed only to move past them; the second exists from version 2 on, and
    // skipping it wrongly would shift all later reads.
    read_string(in);
    if (file_version >= 2) read_string(in);
    Properties::Map entries;
    if (file_version >= 6) {
        uint64_t count = read_varint(in);
        // A property takes at least two bytes (key length and value count).
        if (in.failed() || count > in.remaining() / 2) {
            in.set_failed();
            return;
        }
        for (uint64_t i = 0; i < count && !in.failed(); ++i) {
            std::string key = read_string(in);
            uint64_t values = read_varint(in);
            // A value takes at least its type byte, so more values than remaining bytes means
            // damage.
            if (in.failed() || values > in.remaining()) {
                in.set_failed();
                return;
            }
            PropertyList list;
            list.reserve(static_cast<size_t>(values));
            for (uint64_t j = 0; j < values && !in.failed(); ++j) list.push_back(read_property_value(in));
            // A repeated key keeps its first list.
            entries.try_emplace(std::move(key), std::move(list));
        }
        if (in.failed()) return;
    }
    if (entries.empty()) {
        // An object without entries has a null pointer, not an empty map, so users must test it.
        // Files below version 6 always end up here.
        object.properties.reset();
        return;
    }
    // An existing Properties object is reused, so other holders of the same pointer see the new
    // entries.
    if (!object.properties) object.properties = std::make_shared<Properties>();
    object.properties->entries = std::move(entries);
}

// ---- Loads ----

template <class Index, class Key>
std::vector<uint64_t> Kvx6Stream::locations_of(const Index& index, const Key& key) const {
    // One key can lead to several locations, and all are returned. An unknown key gives an empty
    // list, so the load returns nothing without an error.
    std::vector<uint64_t> locations;
    auto [first, last] = index.equal_range(key);
    for (auto it = first; it != last; ++it) locations.push_back(it->second);
    return locations;
}

// The cast is unchecked: kind must be the one that belongs to T, as the callers below ensure.
// Objects that read_object returns as null are left out, so the result can be shorter than
// locations.
template <class T>
std::vector<std::shared_ptr<T>> Kvx6Stream::load_locations(const std::vector<uint64_t>& locations,
                                                           uint8_t kind, ErrorHandler& error) {
    std::vector<std::shared_ptr<T>> result;
    for (uint64_t location : locations)
        if (auto object = std::static_pointer_cast<T>(read_object(kind, location, error)))
            result.push_back(std::move(object));
    return result;
}

namespace {
// Locations of an index, all or only those whose table entry is explicit.
template <class Index>
std::vector<uint64_t> listed(const Index& index,
                             const std::unordered_map<uint64_t, Kvx6Stream::TableEntry>& table,
                             bool only_explicit) {
    std::vector<uint64_t> locations;
    for (const auto& [key, location] : index) {
        if (only_explicit) {
            auto entry = table.find(location);
            // A location without a table entry counts as not explicit.
            if (entry == table.end() || !entry->second.is_explicit) continue;
        }
        locations.push_back(location);
    }
    return locations;
}
}  // namespace

// Works from the tables alone and decodes no object. Entries sharing a name collapse into one, and
// with only_explicit a single explicit entry is enough to list it.
std::set<std::string> Kvx6Stream::components(bool only_explicit, ErrorHandler&) {
    std::set<std::string> names;
    if (mode != Read) return names;
    for (const auto& [name, location] : component_index) {
        auto entry = table.find(location);
        if (!only_explicit || (entry != table.end() && entry->second.is_explicit)) names.insert(name);
    }
    return names;
}

std::set<std::pair<std::string, std::string>> Kvx6Stream::technologies(bool only_explicit,
                                                                       ErrorHandler&) {
    std::set<std::pair<std::string, std::string>> keys;
    if (mode != Read) return keys;
    for (const auto& [key, location] : technology_index) {
        auto entry = table.find(location);
        if (!only_explicit || (entry != table.end() && entry->second.is_explicit)) keys.insert(key);
    }
    return keys;
}

namespace {
const char* const no_component_in_write_mode = "KvxStream in write mode: cannot load component from it.";
const char* const no_technology_in_write_mode = "KvxStream in write mode: cannot load technology from it.";
}  // namespace

std::vector<std::shared_ptr<Component>> Kvx6Stream::load_components(bool only_explicit,
                                                                    ErrorHandler& error) {
    if (mode != Read) {
        error.error(no_component_in_write_mode);
        return {};
    }
    // Goes by index entry rather than by distinct name, so components that share a name are each
    // loaded.
    return load_locations<Component>(listed(component_index, table, only_explicit), ComponentKind, error);
}

std::vector<std::shared_ptr<Component>> Kvx6Stream::load_component(const std::string& name,
                                                                   ErrorHandler& error) {
    if (mode != Read) {
        error.error(no_component_in_write_mode);
        return {};
    }
    return load_locations<Component>(locations_of(component_index, name), ComponentKind, error);
}

std::vector<std::shared_ptr<Technology>> Kvx6Stream::load_technologies(bool only_explicit,
                                                                       ErrorHandler& error) {
    if (mode != Read) {
        error.error(no_technology_in_write_mode);
        return {};
    }
    return load_locations<Technology>(listed(technology_index, table, only_explicit), TechnologyKind,
                                      error);
}

std::vector<std::shared_ptr<Technology>> Kvx6Stream::load_technology(const std::string& name,
                                                                     const std::string& technology_version,
                                                                     ErrorHandler& error) {
    if (mode != Read) {
        error.error(no_technology_in_write_mode);
        return {};
    }
    // Name and version must both match exactly; an empty version is compared like any other string
    // and does not act as a wildcard.
    return load_locations<Technology>(locations_of(technology_index, std::make_pair(name, technology_version)),
                                      TechnologyKind, error);
}

}  // namespace velt
