/*
 * Gives objects their identity and defines what copying, moving and swapping do to it. An id
 * belongs to one object: a copy takes properties but no id, while a move or swap carries the table
 * entry to the new address. The flag in each object mirrors the table, so objects without an id
 * can be destroyed, moved or swapped without taking the mutex.
 */
#include "base/base_type.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "base/properties.h"
#include "base/text_format.h"

namespace velt {

std::mutex id_mutex;

namespace {
// Ids of the objects that have one, by object address; guarded by id_mutex. Never destroyed, so
// that objects outliving the static destructors at exit can still drop their entries.
std::unordered_map<const BaseType*, ObjectId>& id_table() {
    static auto* table = new std::unordered_map<const BaseType*, ObjectId>();
    return *table;
}

// Moves the id entry of `from` to `to` (the caller holds id_mutex and `from` has an entry).
void rekey_id(const BaseType* from, const BaseType* to) {
    // Re-keying the extracted node moves the id without allocating a new node, which suits the
    // noexcept move constructor.
    auto& table = id_table();
    auto node = table.extract(from);
    node.key() = to;
    table.insert(std::move(node));
}

ObjectId random_id() {
    ObjectId bytes;
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at `filled`.
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<size_t>(got);
    }
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10: 0xAB becomes 0x4B
    // in byte 6, and 0xFF becomes 0xBF in byte 8.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    return bytes;
}
}  // namespace

BaseType::BaseType(const BaseType& other) : type_tag(other.type_tag) {
    copy_properties_from(other);
}

BaseType::BaseType(BaseType&& other) noexcept
    : properties(std::move(other.properties)), python_object(other.python_object), type_tag(other.type_tag) {
    other.python_object = nullptr;
    if (other.has_id_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(id_mutex);
        rekey_id(&other, this);
        other.has_id_.store(false, std::memory_order_release);
        has_id_.store(true, std::memory_order_release);
    }
}

// The target keeps its own id, type tag and Python pointer; only the properties are replaced.
BaseType& BaseType::operator=(const BaseType& other) {
    if (this != &other) copy_properties_from(other);
    return *this;
}

BaseType::~BaseType() {
    if (!has_id_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(id_mutex);
    // An entry left behind would pass its id to a later object at the same address, because
    // emplace in object_id keeps an existing entry.
    id_table().erase(this);
}

bool BaseType::append_content_key(std::string&, ContentKeyMemo&) const { return false; }

std::string BaseType::id_string() { return id_to_text(object_id()); }

std::string BaseType::to_string(bool) const { return type_name(type_tag); }

void BaseType::swap(BaseType& other) noexcept {
    if (this == &other) return;
    std::swap(type_tag, other.type_tag);
    properties.swap(other.properties);
    std::swap(python_object, other.python_object);
    bool mine = has_id_.load(std::memory_order_acquire);
    bool theirs = other.has_id_.load(std::memory_order_acquire);
    if (!mine && !theirs) return;
    std::lock_guard<std::mutex> lock(id_mutex);
    auto& table = id_table();
    // Both nodes come out before either goes back, since insert refuses a key that is still
    // present. An object without an id yields an empty node, which is skipped.
    auto my_node = table.extract(this);
    auto their_node = table.extract(&other);
    if (my_node) {
        my_node.key() = &other;
        table.insert(std::move(my_node));
    }
    if (their_node) {
        their_node.key() = this;
        table.insert(std::move(their_node));
    }
    has_id_.store(theirs, std::memory_order_release);
    other.has_id_.store(mine, std::memory_order_release);
}

void BaseType::copy_properties_from(const BaseType& source) {
    if (source.properties)
        properties = Properties::copy(*source.properties);
    else
        properties.reset();
}

Properties& BaseType::ensure_properties() {
    if (!properties) properties = std::make_shared<Properties>();
    return *properties;
}

const ObjectId& BaseType::object_id() {
    std::lock_guard<std::mutex> lock(id_mutex);
    auto& table = id_table();
    // Tested under the lock, so two threads making the first request get the same id.
    if (has_id_.load(std::memory_order_acquire)) return table.find(this)->second;
    const ObjectId& stored = table.emplace(this, random_id()).first->second;
    has_id_.store(true, std::memory_order_release);
    return stored;
}

void BaseType::set_id(const ObjectId& bytes) {
    // Under the id lock, so that an id being made at the same time cannot overwrite this one.
    std::lock_guard<std::mutex> lock(id_mutex);
    id_table()[this] = bytes;
    has_id_.store(true, std::memory_order_release);
}

std::string id_to_text(const ObjectId& id) {
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < id.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, so 32 digits and 4 dashes fill the 36 reserved
        // characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        append_hex_byte(text, id[i]);
    }
    return text;
}

}  // namespace velt
